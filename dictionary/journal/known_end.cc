// Where this task's last journal record ended, with the file's identity:
// the tail check before the next append walks only what other tasks
// appended behind it (engines/journal/journal_tail.h). A file replaced by
// a switch has another identity, and the boundary is not used there.
#include <sys/stat.h>

#include "dictionary/journal/journal.h"
#include "engines/journal/journal_tail.h"

namespace {

struct KnownEnd {
  bool valid;
  dev_t dev;
  ino_t ino;
  uint64_t end;
};
KnownEnd g_known{};

}  // namespace

uint64_t jrn_journal_sound_end(int fd, const struct stat& st) {
  const bool same = g_known.valid && g_known.dev == st.st_dev && g_known.ino == st.st_ino;
  return jrn_tail_sound_end(fd, static_cast<uint64_t>(st.st_size), same ? g_known.end : 0);
}

void jrn_journal_note_end(const struct stat& st, uint64_t end) {
  g_known = KnownEnd{true, st.st_dev, st.st_ino, end};
}

void jrn_journal_forget_end() { g_known = KnownEnd{}; }
