// The transaction log read back: the state of its latest transaction and
// the parts of a change record.
#include "dictionary/journal/txn_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dictionary/journal/journal.h"
#include "dictionary/journal/journal_reader.h"
#include "files/lock_format.h"
#include "files/native.h"

namespace {

bool type_is(const uint8_t* p, const char* want) { return p[0] == want[0] && p[1] == want[1]; }

// The log through its open state: its file, or the data server it lies on.
int64_t read_state(void* context, uint64_t offset, uint8_t* out, uint32_t n) {
  return jrn_log_read_at(static_cast<OpenFileState*>(context), offset, out, n);
}

int64_t read_fd(void* context, uint64_t offset, uint8_t* out, uint32_t n) {
  const int fd = *static_cast<int*>(context);
  uint32_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<uint32_t>(r);
  }
  return done;
}

// Another task's open log is LOCKed: its exclusive range is held, on
// whichever lock base its disk uses.
bool held_elsewhere(int fd) {
  for (uint64_t base : {LOCK_BASE_DEFAULT, LOCK_BASE_HIGH}) {
    if (lock_os_probe(fd, lock_file_byte(base), LOCK_TASK_RANGE, 1) == 1) return true;
  }
  return false;
}

}  // namespace

bool txn_is_change_type(const char type[2]) {
  const auto* t = reinterpret_cast<const uint8_t*>(type);
  return type_is(t, "WR") || type_is(t, "IN") || type_is(t, "RM");
}

int txn_scan_log(TxnReadFn read, void* context, uint64_t size, TxnLogReport* report) {
  std::memset(report, 0, sizeof *report);
  report->state = TXN_LOG_NONE;
  if (size == 0) return TXN_LOG_NONE;
  uint8_t header[LOGH_SIZE_BYTES];
  if (size < LOGH_SIZE_BYTES || read(context, 0, header, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES ||
      header[LOGH_M] != 'M' || header[LOGH_KIND] != 'r') {
    report->state = TXN_LOG_NOT_A_LOG;
    return report->state;
  }
  bool begun = false;
  bool ended = false;
  uint64_t at = LOGH_SIZE_BYTES;
  // A torn or stale record ends the walk as the end marker does.
  while (size - at >= JRN_END_MARKER) {
    uint8_t head[JRH_SIZE];
    const uint32_t want = size - at >= JRH_SIZE ? JRH_SIZE : JRN_END_MARKER;
    if (read(context, at, head, want) != want) break;
    const uint32_t length = mem_load_be_dword(head + JRH_LENGTH);
    if (length == 0xFFFFFFFF || want < JRH_SIZE) break;
    if (length < JRN_RECORD_MIN || length > size - at) break;
    const char type[2] = {static_cast<char>(head[JRH_TYPE]), static_cast<char>(head[JRH_TYPE + 1])};
    if (!jrn_known_record_type(type)) break;
    if (type_is(head + JRH_TYPE, "TB")) {
      begun = true;
      ended = false;
      report->tb_offset = at;
      report->tb_time = mem_load_be_dword(head + JRH_TIME);
      report->changes = 0;
    } else if (type_is(head + JRH_TYPE, "TC") || type_is(head + JRH_TYPE, "TR")) {
      ended = true;
    } else if (begun && txn_is_change_type(type)) {
      ++report->changes;
    }
    at += length;
  }
  report->end = at;
  if (begun && ended) report->state = TXN_LOG_FINISHED;
  if (begun && !ended && report->changes > 0) report->state = TXN_LOG_UNFINISHED;
  return report->state;
}

int txn_check_open_log(OpenFileState* state) {
  const int64_t size = jrn_log_size(state);
  if (size <= 0) return TXN_LOG_NONE;
  TxnLogReport report;
  return txn_scan_log(read_state, state, static_cast<uint64_t>(size), &report);
}

bool txn_log_name_is_remote(const char* name, size_t length) {
  return length >= 4 && name[2] == ':' && name[0] != ':' && name[1] != ':';
}

int txn_check_log_path(const char* name, size_t length, bool skip_held, TxnLogReport* report) {
  std::memset(report, 0, sizeof *report);
  if (txn_log_name_is_remote(name, length)) return TXN_LOG_NONE;
  char native[OS_PATH_MAX];
  if (file_os_native_path(name, length, native, sizeof native) != 0) return TXN_LOG_NONE;
  int fd = ::open(native, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TXN_LOG_NONE;
  int result = TXN_LOG_NONE;
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size > 0 && !(skip_held && held_elsewhere(fd))) {
    result = txn_scan_log(read_fd, &fd, static_cast<uint64_t>(size), report);
  }
  ::close(fd);
  return result;
}

bool txn_parse_image(const uint8_t* r, uint32_t length, TxnImage* v) {
  std::memset(v, 0, sizeof *v);
  if (length < JRN_RECORD_MIN || mem_load_be_dword(r + JRH_LENGTH) != length) return false;
  std::memcpy(v->type, r + JRH_TYPE, 2);
  if (!txn_is_change_type(v->type)) return false;
  v->channel = mem_load_be_word(r + JRH_CHANNEL);
  v->op_channel = mem_load_be_word(r + JRH_OP_CHANNEL);
  const uint32_t trailer = r[length - 1] + 3u;
  if (trailer > length - JRH_SIZE) return false;
  const uint8_t* body = r + JRH_SIZE;
  const uint32_t n = length - JRH_SIZE - trailer;
  if (n < 7 + 2) return false;
  v->letter = body[0] & 0x7F;
  v->lock_text = (body[0] & 0x80) != 0 ? 1 : 0;
  if (v->letter != 'T' && v->letter != 'W' && v->letter != 'U' && v->letter != 'V') return false;
  const bool by_key = v->letter == 'T' || v->letter == 'W';
  if (by_key) {
    v->key_len = body[6];
  } else {
    for (int i = 1; i <= 6; ++i) v->position = v->position << 8 | body[i];
  }
  uint32_t p = 7;
  if (v->lock_text != 0) {
    const void* zero = std::memchr(body + p, 0, n - p);
    if (zero == nullptr) return false;
    p = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - body) + 1;
  }
  if (n - p < 2) return false;
  const uint32_t s1 = mem_load_be_word(body + p);
  if (s1 < 2 || s1 > n - p) return false;
  v->section1 = body + p + 2;
  v->section1_len = s1 - 2;
  p += s1;
  if (by_key && (v->key_len > v->section1_len || v->key_len > CHAN_KEY_AREA)) return false;
  if (p < n) {
    if (n - p < 2) return false;
    const uint32_t s2 = mem_load_be_word(body + p);
    if (s2 < 2 || s2 != n - p) return false;
    v->section2 = body + p + 2;
    v->section2_len = s2 - 2;
  }
  return true;
}
