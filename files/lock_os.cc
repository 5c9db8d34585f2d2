// The waiting lock calls, the probe, and the emulation of shared and
// exclusive file locks on the file-lock byte (layout in
// files/lock_format.h). The counted lock table itself is files/lock_table.cc.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/lock_format.h"
#include "files/native.h"
#include "interpreter/main_loop.h"
#include "platform/os_clock.h"

int32_t g_lock_wait_count = -1;
// The journal sets both: a logged change keeps its use lock until its
// record is written, and a file opened after LOGOPEN carries the mark.
uint8_t g_keep_use_lock = 0;
uint8_t g_txn_open_mark = 0;
uint8_t g_txn_records_apart = 0;

// The message pump of the interpreter; until it is linked, waiting has no
// events to process.
__attribute__((weak)) void sys_pump_messages() {}

namespace {

uint64_t range_end(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFF;
  return length > kMax - offset ? kMax : offset + length;
}

}  // namespace

int lock_os_probe(int handle, uint64_t offset, uint64_t length, int type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(type == HOLD_WRITE ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(range_end(offset, length) - offset);
  ++g_stat_os_calls;
  if (fcntl(handle, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : 1;
}

namespace {

// The wait of lock_os_wait: tries, and while the lock is held elsewhere
// pauses LOCK_WAIT_PAUSE_MS pumping messages, until ESCAPE or `pauses`
// pauses have passed.
int poll_lock(int handle, uint64_t offset, uint64_t length, int type, int32_t pauses) {
  for (;;) {
    if (lock_os_call(handle, offset, length, type) == 0) return 0;
    if (errno != EAGAIN) return -1;
    if (g_escape_pending != 0) {
      errno = EINTR;
      return -1;
    }
    os_pause_ms(LOCK_WAIT_PAUSE_MS);
    sys_pump_messages();
    if (--pauses <= 0) break;
  }
  errno = (g_lock_wait_count >= 0 || g_escape_pending != 0) ? EINTR : EDEADLK;
  return -1;
}

int32_t wait_pauses() { return g_lock_wait_count < 0 ? LOCK_UNLIMITED_TRIES : g_lock_wait_count * 5; }

// A use byte is held for one operation, a few microseconds: a process
// that finds it held looks again after a pause that starts short and
// grows, so that processes sharing a file do not lose a fifth of a second
// at every meeting. After the first 0.2 s the wait goes on as
// lock_os_wait's, with its first pause spent.
constexpr uint32_t FIRST_PAUSE_US = 10;
constexpr uint32_t LONGEST_SHORT_PAUSE_US = 2000;

}  // namespace

int lock_os_wait_brief(int handle, uint64_t offset, uint64_t length, int type) {
  if (lock_os_call(handle, offset, length, type) == 0) return 0;
  if (errno != EAGAIN) return -1;
  const int64_t short_end = os_steady_ms() + LOCK_WAIT_PAUSE_MS;
  for (uint32_t pause = FIRST_PAUSE_US; os_steady_ms() < short_end;
       pause = pause * 2 > LONGEST_SHORT_PAUSE_US ? LONGEST_SHORT_PAUSE_US : pause * 2) {
    if (g_escape_pending != 0) {
      errno = EINTR;
      return -1;
    }
    struct timespec ts{0, static_cast<long>(pause) * 1000};
    nanosleep(&ts, nullptr);
    if (lock_os_call(handle, offset, length, type) == 0) return 0;
    if (errno != EAGAIN) return -1;
  }
  sys_pump_messages();
  const int32_t pauses = wait_pauses() - 1;
  if (pauses > 0) return poll_lock(handle, offset, length, type, pauses);
  errno = (g_lock_wait_count >= 0 || g_escape_pending != 0) ? EINTR : EDEADLK;
  return -1;
}

int lock_os_wait(int handle, int command, LockRequest* request) {
  if (request->length == 0) return 0;
  int type = request->state == LOCK_SHARED ? HOLD_READ : HOLD_WRITE;
  if (command == LOCK_CMD_TEST) {
    if (lock_os_call(handle, request->offset, request->length, type) == 0) {
      lock_os_unlock(handle, request->offset, request->length, type);
      request->state = LOCK_RELEASE;
      return 0;
    }
    if (errno != EAGAIN) return -1;
    request->state = LOCK_HELD;
    return 0;
  }
  if (request->state == LOCK_RELEASE) {
    return lock_os_unlock(handle, request->offset, request->length, HOLD_NONE) == 0 ? 0 : -1;
  }
  if (command == LOCK_CMD_TRY) {
    return lock_os_call(handle, request->offset, request->length, type) == 0 ? 0 : -1;
  }
  if (command != LOCK_CMD_WAIT) {
    errno = EINVAL;
    return -1;
  }
  return poll_lock(handle, request->offset, request->length, type, wait_pauses());
}
