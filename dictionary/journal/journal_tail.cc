// The writer's check of the journal's tail before it appends: a task
// killed in the middle of a record write leaves that record torn at the
// end of the file, and a record appended behind it would be read as part
// of it. The tail is cut back to the last sound record first, under the
// journal's use lock, so that no writer is in the middle of a record.
//
// Each task remembers where its own last record ended (a record
// boundary) with the file's identity, and walks only what other tasks
// appended since. Without such a boundary (its first record, or a file
// replaced by a switch) it looks at the last JRN_TAIL_WINDOW bytes:
// sound records that run exactly to the end show a sound tail. Only when
// none do is the journal walked from its header to the first record that
// is not sound, and cut there when what follows fits in the window (a
// torn record is never longer); bigger damage is left for the reader to
// step over.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "dictionary/journal/journal.h"
#include "dictionary/journal/journal_reader.h"

namespace {

constexpr uint64_t JRN_TAIL_WINDOW = 1u << 20;

struct KnownEnd {
  bool valid;
  dev_t dev;
  ino_t ino;
  uint64_t end;
};
KnownEnd g_known{};

bool read_at(int fd, uint64_t at, uint8_t* out, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<uint64_t>(r);
  }
  return true;
}

// The first record from `at` on that is not sound (a record boundary is
// assumed at `at`), or size; read through a window-sized buffer. -1 when
// the file cannot be read.
int64_t first_unsound(int fd, uint64_t at, uint64_t size) {
  std::vector<uint8_t> buf;
  uint64_t base = 0;
  uint64_t len = 0;
  while (at < size) {
    if (at < base || at >= base + len || base + len - at < JRN_RECORD_MIN) {
      base = at;
      len = size - at < JRN_TAIL_WINDOW ? size - at : JRN_TAIL_WINDOW;
      buf.resize(len);
      if (!read_at(fd, base, buf.data(), len)) return -1;
    }
    uint32_t length = 0;
    bool past_end = false;
    if (jrn_record_frame(buf.data(), len, at - base, &length, &past_end) == JRN_READ_OK) {
      at += length;
      continue;
    }
    // Past the buffer but not the file: read again from the record.
    if (past_end && base + len < size && at != base) {
      len = 0;
      continue;
    }
    return static_cast<int64_t>(at);
  }
  return static_cast<int64_t>(size);
}

uint64_t checked_end(int fd, const struct stat& st) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= LOGH_SIZE_BYTES) return size;
  const bool same = g_known.valid && g_known.dev == st.st_dev && g_known.ino == st.st_ino &&
                    g_known.end >= LOGH_SIZE_BYTES && g_known.end <= size;
  if (same && g_known.end == size) return size;
  std::vector<uint8_t> buf;
  if (same && size - g_known.end <= JRN_TAIL_WINDOW) {
    // What the other tasks appended since this one's last record.
    buf.resize(size - g_known.end);
    if (read_at(fd, g_known.end, buf.data(), buf.size()) &&
        jrn_stretch_sound_end(buf.data(), buf.size()) == buf.size()) {
      return size;
    }
  }
  const uint64_t lo = size - LOGH_SIZE_BYTES <= JRN_TAIL_WINDOW ? LOGH_SIZE_BYTES : size - JRN_TAIL_WINDOW;
  buf.resize(size - lo);
  if (!read_at(fd, lo, buf.data(), buf.size())) return size;
  if (lo == LOGH_SIZE_BYTES) return lo + jrn_stretch_sound_end(buf.data(), buf.size());
  if (jrn_stretch_ends_sound(buf.data(), buf.size())) return size;
  const int64_t f = first_unsound(fd, same ? g_known.end : LOGH_SIZE_BYTES, size);
  if (f < 0 || size - static_cast<uint64_t>(f) > JRN_TAIL_WINDOW) return size;
  return static_cast<uint64_t>(f);
}

}  // namespace

uint64_t jrn_journal_sound_end(int fd, const struct stat& st) { return checked_end(fd, st); }

void jrn_journal_note_end(const struct stat& st, uint64_t end) {
  g_known = KnownEnd{true, st.st_dev, st.st_ino, end};
}

void jrn_journal_forget_end() { g_known = KnownEnd{}; }
