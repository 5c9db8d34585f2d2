// The 80-byte header every log file begins with.
#include <cstring>

#include "engines/journal/journal_format.h"
#include "values/memory.h"

// Builds the fixed header of a log and recognises it again. The buffer is zeroed before the fields
// go in, so bytes no field covers are 0. Of the two checks, jrn_log_header_is looks at size, 'M'
// and kind, and jrn_log_header_sound also wants the magic.
void jrn_put_log_header(uint8_t out[LOGH_SIZE_BYTES], const LogHeaderFields& f) {
  std::memset(out, 0, LOGH_SIZE_BYTES);
  jrn_put32(out + LOGH_COUNTER, f.counter);
  jrn_put32(out + LOGH_MAGIC, LOGH_MAGIC_VALUE);
  out[LOGH_M] = 'M';
  out[LOGH_KIND] = f.kind;
  jrn_put32(out + LOGH_CREATED, f.created);
  std::memcpy(out + LOGH_OS_NAME, f.os_name, LOGH_NAME_SIZE);
  std::memcpy(out + LOGH_COMPUTER, f.computer, LOGH_NAME_SIZE);
  std::memcpy(out + LOGH_TASK_ID, f.task_id, LOGH_TASK_ID_SIZE);
  jrn_put16(out + LOGH_LIMIT_MB, f.limit_mb);
  out[LOGH_COMPRESSION] = f.compression;
  jrn_put32(out + LOGH_PID, f.pid);
  std::memset(out + LOGH_FILLER, 0xFF, LOGH_SIZE_BYTES - LOGH_FILLER);
}

bool jrn_log_header_is(const uint8_t* b, uint64_t n, uint8_t kind) {
  return n >= LOGH_SIZE_BYTES && b[LOGH_M] == 'M' && b[LOGH_KIND] == kind;
}

bool jrn_log_header_sound(const uint8_t* b, uint64_t n, uint8_t kind) {
  // The first test also bounds n, so the magic is read only when a whole header is there.
  return jrn_log_header_is(b, n, kind) && mem_load_be_dword(b + LOGH_MAGIC) == LOGH_MAGIC_VALUE;
}
