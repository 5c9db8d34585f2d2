// The locks of a keyed file pair, all on the index file's handle:
//   - the use lock at 0x7FFFFFFF, held for each data operation;
//   - the header lock, the pair's file lock, emulated by the lock layer on
//     the file-lock byte 0x40000000 with its 0x3FFFFFFF-byte range;
//   - record locks at LOCK_PAIR_RECORD_BASE + the record's data offset, far
//     beyond the header lock's range, so that no record lock can fall on
//     the file-lock byte, another task's own byte or the use byte.
// Record locks go through the counted lock table, so that LOCK's
// whole-range lock and a record lock of the same handle never drop each
// other. No call is made while the pair is LOCKed.
//
// The pair's change segment (files/change_segment.h, on the index file)
// counts each record lock in its bucket before it is taken and after it is
// given back, so that a plain read's test of a record nobody near it holds
// needs no call; and it counts the writers inside a change, so that a read
// without the use lock learns without a call that the pair is whole.
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "engines/isam/isam.h"
#include "files/change_segment.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "files/pair.h"
#include "interpreter/main_loop.h"
#include "platform/os_clock.h"

namespace {

constexpr uint64_t USE_BYTE = 0x7FFFFFFF;

bool busy_errno(int e) { return e == EAGAIN || e == EACCES || e == EINTR || e == EDEADLK; }

int lock_failed() {
  g_os_errno = static_cast<uint32_t>(errno);
  g_io_status |= ERRF_FAILED | (busy_errno(errno) ? ERRF_BUSY : ERRF_GENERAL);
  return 1;
}

int default_type(const OpenFileState* state) { return state->read_only ? HOLD_READ : HOLD_WRITE; }

// The data offset of the current record-lock node's record.
uint64_t record_offset(const OpenFileState* state, uint64_t position) {
  if (state->access_kind == ACCESS_COBOL) return position;
  uint64_t n = position == 0 ? 0 : position - 1;
  return n * (static_cast<uint64_t>(state->rec_len) + 1);
}

// Takes a record range, waiting up to WAITLOCK seconds when asked: 0, or
// -1 with errno.
int take_record_range(int handle, uint64_t offset, uint64_t length, int type, bool wait) {
  if (!wait) return lock_os_call(handle, offset, length, type) == 0 ? 0 : -1;
  int32_t saved = g_lock_wait_count;
  g_lock_wait_count = g_waitlock;
  LockRequest r{static_cast<int16_t>(type == HOLD_WRITE ? LOCK_EXCLUSIVE : LOCK_SHARED), offset,
                static_cast<uint32_t>(length > 0xFFFFFFFF ? 0xFFFFFFFF : length)};
  int rc = 0;
  if (length <= 0xFFFFFFFF) {
    rc = lock_os_wait(handle, LOCK_CMD_WAIT, &r);
  } else {
    // A range beyond the request's 32-bit length: the waiting call's
    // loop over the counted call (a try every 0.2 s for WAITLOCK
    // seconds, ESCAPE ends it).
    for (int32_t tries = g_waitlock * 5;; --tries) {
      rc = lock_os_call(handle, offset, length, type) == 0 ? 0 : -1;
      if (rc == 0 || errno != EAGAIN) break;
      if (g_escape_pending != 0 || tries <= 0) {
        errno = EINTR;
        break;
      }
      os_pause_ms(LOCK_WAIT_PAUSE_MS);
      sys_pump_messages();
    }
  }
  const int e = errno;
  g_lock_wait_count = saved;
  errno = e;
  return rc == 0 ? 0 : -1;
}

}  // namespace

int lock_isam_file(int command) {
  OpenFileState* state = g_cur_file;
  if (state->locked != 0) return 0;
  LockRequest r{LOCK_RELEASE, USE_BYTE, 1};
  int rc;
  switch (command) {
    case 1:
    case 2:
      rc = pair_wait_use_byte(state->data_handle, USE_BYTE, command == 2 && !state->read_only ? HOLD_WRITE : HOLD_READ);
      if (rc == 0) chg_pair_settle(state);
      break;
    case 3:
      // The operation's change (if it made one) is over before the byte
      // goes: nobody holds the byte while a live change still counts.
      if (state->change_flags & CHG_CHANGING) chg_op_end(state);
      if (g_keep_use_lock != 0) return 0;
      // Both kinds may be held by one handle over time: drop whichever.
      lock_os_unlock(state->data_handle, USE_BYTE, 1, HOLD_WRITE);
      rc = 0;
      break;
    case 17:
    case 18:
    case 19: {
      r.offset = LOCK_PAIR_FILE_BYTE;
      r.state = command == 17 ? LOCK_DOWNGRADE : command == 18 ? LOCK_EXCLUSIVE : LOCK_RELEASE;
      ErrorFlagWord before = g_io_status;
      rc = lock_os_region(state, LOCK_CMD_TRY, &r);
      if (rc != 0) g_io_status = before;  // the status is set below
      break;
    }
    default:
      errno = EINVAL;
      rc = -1;
      break;
  }
  return rc == 0 ? 0 : lock_failed();
}

namespace {

// A change takes a writer a few microseconds: a reader that finds one in
// progress gives way to it for about this long before it asks the use byte.
constexpr int WRITER_YIELDS = 64;
constexpr int64_t WRITER_YIELD_NS = 200000;

// The segment's writers stayed up while the use byte was free: a writer
// died inside a change. Until the count falls the probe decides alone.
const void* s_writer_stuck = nullptr;

int64_t steady_ns() {
  struct timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool segment_writers_idle(OpenFileState* state) {
  chg_op_start(state, CHG_PROOF_NONE);
  return (state->change_flags & CHG_SEEN) != 0;
}

}  // namespace

bool lock_isam_use_idle() {
  OpenFileState* state = g_cur_file;
  if (state->locked != 0) return false;
  // Every process that writes the pair announces its change in the
  // segment before its first byte and after its last (pair_write_at, the
  // driver's end): no writer there, none inside a change.
  if (state->change_segment != nullptr && (state->change_flags & CHG_TRUSTED) != 0) {
    if (segment_writers_idle(state)) {
      if (s_writer_stuck == state->change_segment) s_writer_stuck = nullptr;
      return true;
    }
    if (s_writer_stuck != state->change_segment) {
      const int64_t end = steady_ns() + WRITER_YIELD_NS;
      for (int i = 0; i < WRITER_YIELDS && steady_ns() < end; ++i) {
        sched_yield();
        if (segment_writers_idle(state)) return true;
      }
    }
  }
  if (lock_os_probe(state->data_handle, USE_BYTE, 1, HOLD_READ) != 0) return false;
  if (state->change_segment != nullptr) s_writer_stuck = state->change_segment;
  return true;
}

int lock_isam_record(int command) {
  OpenFileState* state = g_cur_file;
  if (state->locked != 0) {
    // A record taken before the LOCK keeps its own lock beneath the whole
    // range: its release gives that back (no call: the range still covers
    // the byte), or the record would stay locked after UNLOCK.
    const RecordLockNode* node = g_cur_lock_node;
    if ((command & 0x0F) != 4 || node == nullptr ||
        !lock_os_holds(state->data_handle, LOCK_PAIR_RECORD_BASE + record_offset(state, node->position), 1)) {
      return 0;
    }
  }
  bool wait = (command & 0x10) != 0;
  int c = command & 0x0F;
  uint64_t offset = LOCK_PAIR_RECORD_BASE;
  uint64_t length = LOCK_PAIR_RECORD_RANGE;
  if (c <= 4) {
    const RecordLockNode* node = g_cur_lock_node;
    if (node == nullptr) {
      errno = EINVAL;
      return lock_failed();
    }
    offset = LOCK_PAIR_RECORD_BASE + record_offset(state, node->position);
    length = 1;
  }
  int handle = state->data_handle;
  int type = c == 1 ? HOLD_READ : default_type(state);
  // One record's region, counted in the segment while this handle holds it.
  const uint64_t region = c <= 4 ? g_cur_lock_node->region : 0;
  switch (c) {
    case 1:
    case 2:
    case 5: {
      if (c != 5) chg_region_count(state, region, 1);
      int rc = take_record_range(handle, offset, length, type, wait);
      if (rc != 0 && c != 5) chg_region_count(state, region, -1);
      return rc == 0 ? 0 : lock_failed();
    }
    case 3:
    case 7: {
      // Nobody holds a record in this one's bucket: the probe would find
      // it free.
      if (c == 3 && chg_region_free(state, region)) return 0;
      // One probe: none of this handle's own locks moves.
      int held = lock_os_probe(handle, offset, length, HOLD_WRITE);
      if (held == 0) return 0;
      if (held > 0) {
        g_io_status |= ERRF_FAILED | ERRF_BUSY;
        return -1;
      }
      g_os_errno = static_cast<uint32_t>(errno);
      g_io_status |= ERRF_FAILED | ERRF_GENERAL;
      return -1;
    }
    case 4:
    case 6: {
      // Only a release that gives back a take this handle made is counted.
      const bool held = c == 4 && lock_os_holds(handle, offset, length);
      if (lock_os_unlock(handle, offset, length, HOLD_WRITE) != 0 &&
          lock_os_unlock(handle, offset, length, HOLD_READ) != 0) {
        return lock_failed();
      }
      if (held) chg_region_count(state, region, -1);
      return 0;
    }
    default:
      errno = EINVAL;
      return lock_failed();
  }
}

bool lock_isam_records_apply() {
  OpenFileState* state = g_cur_file;
  if (state->locked != 0) return true;
  RecordLockNode* saved = g_cur_lock_node;
  bool ok = true;
  for (RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
    if (n->mode == 0) continue;
    // One taken before the LOCK is held still, beneath the whole range.
    if (lock_os_holds(state->data_handle, LOCK_PAIR_RECORD_BASE + record_offset(state, n->position), 1)) continue;
    g_cur_lock_node = n;
    ok = lock_isam_record(2) == 0 && ok;
  }
  g_cur_lock_node = saved;
  return ok;
}

void pair_segment_detach(OpenFileState* state) {
  if (state->change_segment == nullptr) {
    state->change_flags = 0;
    return;
  }
  // Each record lock the handle holds was counted at its take (one taken
  // while the pair was LOCKed has no lock of its own, and no count): the
  // counts go with the handle, or every other process's plain read near
  // them would keep asking the lock layer after this close.
  for (const RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
    if (n->mode != 0 &&
        lock_os_holds(state->data_handle, LOCK_PAIR_RECORD_BASE + record_offset(state, n->position), 1)) {
      chg_region_count(state, n->region, -1);
    }
  }
  // The segment's own detach counts a keyed file's listed regions down:
  // it must not see the pair's list a second time.
  RecordLockNode* listed = state->lock_list;
  state->lock_list = nullptr;
  // The engine may still point at this segment's stretch counts: they go
  // with the mapping.
  isam_regions_forget();
  chg_detach(state);
  state->lock_list = listed;
}

bool lock_isam_record_take(int wait) { return lock_isam_record(wait ? 0x12 : 2) == 0; }

bool lock_isam_record_release() { return lock_isam_record(4) == 0; }

bool lock_isam_file_mode(int mode) {
  OpenFileState* state = g_cur_file;
  if (lock_isam_file(1) != 0) return false;
  bool ok = true;
  if (mode == 1) {
    ok = lock_isam_file(18) == 0;
    if (ok) state->file_lock_held = 1;
  } else if (mode == 2) {
    ok = lock_isam_file(17) == 0;
    if (ok) state->file_lock_held = 2;
  } else if (mode == 5) {
    ok = lock_isam_file(19) == 0;
    state->file_lock_held = 0;
    state->os_mode = 5;
  }
  uint8_t keep = g_keep_use_lock;
  g_keep_use_lock = 0;
  lock_isam_file(3);
  g_keep_use_lock = keep;
  return ok;
}
