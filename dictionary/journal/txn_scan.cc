// A transaction log read back from its open state or by its name; the
// walk itself is the journal engine's.
#include "dictionary/journal/txn_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dictionary/journal/journal.h"
#include "files/lock_format.h"
#include "files/native.h"

static_assert(TXN_KEY_MAX == CHAN_KEY_AREA, "a change record's key fits the channel's key area");

namespace {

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

