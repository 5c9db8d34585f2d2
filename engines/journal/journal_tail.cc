// The check of a journal's tail before an append. A task remembers
// where its own last record ended (a record boundary) and walks only what
// other tasks appended since. Without such a boundary (its first record,
// or a file replaced by a switch) it looks at the last JRN_TAIL_WINDOW bytes:
// sound records that run exactly to the end show a sound tail. Only when
// none do is the journal walked from its header to the first record that
// is not sound, and cut there when what follows fits in the window (a
// torn record is never longer); bigger damage is left for the reader to
// step over.
#include "engines/journal/journal_tail.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engines/journal/journal_reader.h"

namespace {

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

}  // namespace

uint64_t jrn_tail_sound_end(int fd, uint64_t size, uint64_t known_end) {
  if (size <= LOGH_SIZE_BYTES) return size;
  const bool same = known_end >= LOGH_SIZE_BYTES && known_end <= size;
  if (same && known_end == size) return size;
  std::vector<uint8_t> buf;
  if (same && size - known_end <= JRN_TAIL_WINDOW) {
    // What the other tasks appended since this one's last record.
    buf.resize(size - known_end);
    if (read_at(fd, known_end, buf.data(), buf.size()) &&
        jrn_stretch_sound_end(buf.data(), buf.size()) == buf.size()) {
      return size;
    }
  }
  const uint64_t lo = size - LOGH_SIZE_BYTES <= JRN_TAIL_WINDOW ? LOGH_SIZE_BYTES : size - JRN_TAIL_WINDOW;
  buf.resize(size - lo);
  if (!read_at(fd, lo, buf.data(), buf.size())) return size;
  if (lo == LOGH_SIZE_BYTES) return lo + jrn_stretch_sound_end(buf.data(), buf.size());
  if (jrn_stretch_ends_sound(buf.data(), buf.size())) return size;
  const int64_t f = first_unsound(fd, same ? known_end : LOGH_SIZE_BYTES, size);
  if (f < 0 || size - static_cast<uint64_t>(f) > JRN_TAIL_WINDOW) return size;
  return static_cast<uint64_t>(f);
}
