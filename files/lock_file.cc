// File locks, the use lock, holds and record regions: the lock layer as the
// drivers see it. Every file-level request enters through lock_os_region,
// which emulates shared and exclusive file locks on the file-lock byte.
//
// Invariants of a state's lock emulation bits:
//   1. bit 1 set <=> the handle read-locks (or, under bit 2, write-locks)
//      the task's own byte L + (t mod R).
//   2. bit 2 set <=> the handle write-locks the whole range L .. L+R-1 (on
//      a read-only handle: read-locks it, and no other handle held any
//      lock there when it was taken).
//   3. A downgrade never leaves the own byte unlocked, not even for an
//      instant: the counted lock table turns it from write to read in one
//      kernel call before the rest of the range is freed.
//   4. bit 4 set => the read use lock is held as the shared open's span
//      B + 15 .. L + t (lock_file_open_shared), and its release frees the
//      span; no other lock of the state changes the bit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "values/errors.h"

#include "engines/isam/isam.h"
#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "files/pair.h"
#include "interpreter/main_loop.h"
#include "platform/os_clock.h"

namespace {

constexpr uint8_t EMU_OWN = 1;
constexpr uint8_t EMU_RANGE = 2;
// The read use lock is held as the span of the shared open
// (lock_file_open_shared): released by its own unlock call.
constexpr uint8_t EMU_USE_SPAN = 4;

bool is_pair_type(const OpenFileState* state) {
  return state->file_type == FILE_MSORT || state->file_type == FILE_SISAM ||
         state->file_type == FILE_COBOL_DATA;
}

uint64_t file_byte_of(const OpenFileState* state) {
  return is_pair_type(state) ? LOCK_PAIR_FILE_BYTE : lock_file_byte(state->lock_base);
}

uint32_t range_of(const OpenFileState* state) {
  return is_pair_type(state) ? LOCK_PAIR_RANGE : LOCK_TASK_RANGE;
}

// Lock failures the wait and the other task explain: the busy status.
bool errno_is_busy(int e) { return e == EAGAIN || e == EDEADLK || e == EINTR; }

void set_lock_failure_status() {
  if (errno_is_busy(errno)) {
    g_os_errno = static_cast<uint32_t>(errno);
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
  } else {
    file_os_errno_to_status();
  }
}

int take(int handle, int command, uint64_t offset, uint64_t length, int type) {
  if (command == LOCK_CMD_WAIT) {
    LockRequest r{static_cast<int16_t>(type == HOLD_READ ? LOCK_SHARED : LOCK_EXCLUSIVE), offset,
                  static_cast<uint32_t>(length)};
    return lock_os_wait(handle, LOCK_CMD_WAIT, &r);
  }
  return lock_os_call(handle, offset, length, type) == 0 ? 0 : -1;
}

// Exclusive file lock over the range, own byte included: a write lock over
// L .. L+R-1, and the own byte's read lock under it so that a downgrade
// keeps it.
int take_exclusive(OpenFileState* state, int command, uint64_t file_byte, uint32_t range,
                   uint64_t own) {
  int handle = state->data_handle;
  int type = state->read_only ? HOLD_READ : HOLD_WRITE;
  if (take(handle, command, file_byte, range, type) != 0) return -1;
  if (state->read_only) {
    // A read-only handle cannot write-lock. Its read lock over the range
    // shuts out every other exclusive holder; a probe proves that no other
    // handle holds anything there now.
    int other = lock_os_probe(handle, file_byte, range, HOLD_WRITE);
    if (other != 0) {
      int saved = other < 0 ? errno : EAGAIN;
      lock_os_unlock(handle, file_byte, range, type);
      errno = saved;
      return -1;
    }
  }
  if ((state->lock_emulation & EMU_OWN) == 0 && lock_os_call(handle, own, 1, HOLD_READ) != 0) {
    int saved = errno;
    lock_os_unlock(handle, file_byte, range, type);
    errno = saved;
    return -1;
  }
  return 0;
}

int record_lock_type(const OpenFileState* state) {
  return state->read_only ? HOLD_READ : HOLD_WRITE;
}

// Runs f with the wait count of WAITLOCK in force.
template <class F>
auto with_waitlock(F&& f) {
  int32_t saved = g_lock_wait_count;
  g_lock_wait_count = g_waitlock;
  auto result = f();
  g_lock_wait_count = saved;
  return result;
}

bool lock_file_mode_of(OpenFileState* state, int type) {
  // A release also drops a shared lock that a hold took on its own.
  if (type == state->file_lock_held && (type != 0 || state->lock_emulation == 0)) return true;
  if (state->directory || state->os_kind == FILE_DIRECTORY) {
    if (type == 1) {
      g_io_status |= ERRF_FAILED | ERRF_BUSY;
      return false;
    }
    state->file_lock_held = static_cast<uint8_t>(type);
    return true;
  }
  LockRequest r{LOCK_RELEASE, file_byte_of(state), 1};
  if (type == 1) r.state = LOCK_EXCLUSIVE;
  if (type == 2) r.state = state->file_lock_held == 1 ? LOCK_DOWNGRADE : LOCK_SHARED;
  if (lock_os_region(state, LOCK_CMD_TRY, &r) != 0) {
    if (type == 0 && !errno_is_busy(errno)) g_io_status |= ERRF_FAILED | ERRF_GENERAL;
    return false;
  }
  state->file_lock_held = static_cast<uint8_t>(type);
  return true;
}

uint64_t own_byte_of(const OpenFileState* state) {
  return lock_own_byte(file_byte_of(state), range_of(state), g_task_no);
}

void release_use_lock(OpenFileState* state) {
  if (state->use_lock_held == 0) return;
  const uint64_t use = lock_use_byte(state->lock_base);
  if (state->lock_emulation & EMU_USE_SPAN) {
    // One call frees the use byte and the bytes up to the own byte, which
    // the file lock's own request keeps while it is held.
    lock_os_unlock(state->data_handle, use, own_byte_of(state) + 1 - use, HOLD_READ);
  } else {
    lock_os_unlock(state->data_handle, use, 1,
                   state->use_lock_held == 1 && !state->read_only ? HOLD_WRITE : HOLD_READ);
  }
  state->lock_emulation &= static_cast<uint8_t>(~EMU_USE_SPAN);
  state->use_lock_held = 0;
}

// Record-lock nodes: the free list's head is always present and is the
// candidate of the next lookup.
void free_push(RecordLockNode* node) {
  node->owner = CHAN_FREE;
  node->mode = 0;
  node->file = nullptr;
  node->previous = nullptr;
  node->next = g_lock_free_list;
  if (g_lock_free_list != nullptr) g_lock_free_list->previous = node;
  g_lock_free_list = node;
}

// Each file's record locks by position, beside the file's list: finding
// one among the thousands a transaction holds is a hash probe, not a walk
// of the list. The list stays the record: an entry counts only while its
// node is linked for that file at that position, and the index of a file
// whose list is empty is dropped (so a state cleared for reuse starts
// without one). The maps live outside the session allocator, as the lock
// table does.
using PositionIndex = std::unordered_map<uint64_t, RecordLockNode*>;
std::unordered_map<const OpenFileState*, PositionIndex> g_lock_index;

bool node_is_at(const RecordLockNode* n, const OpenFileState* state, uint64_t position) {
  return n->owner != CHAN_FREE && n->file == state && n->position == position;
}

// The index of a file, made from its list when it has none or when an
// entry turned out stale. Throws std::bad_alloc.
PositionIndex& index_rebuilt(const OpenFileState* state) {
  PositionIndex& index = g_lock_index[state];
  index.clear();
  for (RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
    if (n->file == state) index.emplace(n->position, n);
  }
  return index;
}

RecordLockNode* list_find(const OpenFileState* state, uint64_t position) {
  if (state->lock_list == nullptr) {
    // Every READ asks; most files hold no lock and have no index to drop.
    if (!g_lock_index.empty()) g_lock_index.erase(state);
    return nullptr;
  }
  try {
    auto file = g_lock_index.find(state);
    PositionIndex& index = file != g_lock_index.end() ? file->second : index_rebuilt(state);
    auto hit = index.find(position);
    if (hit == index.end()) return nullptr;
    if (node_is_at(hit->second, state, position)) return hit->second;
    hit = index_rebuilt(state).find(position);
    return hit != index.end() && node_is_at(hit->second, state, position) ? hit->second : nullptr;
  } catch (const std::bad_alloc&) {
    g_lock_index.erase(state);
    for (RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
      if (n->position == position) return n;
    }
    return nullptr;
  }
}

bool in_file_list(const OpenFileState* state, const RecordLockNode* node) {
  if (node->file == state && list_find(state, node->position) == node) return true;
  for (RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
    if (n == node) return true;
  }
  return false;
}

void list_unlink(OpenFileState* state, RecordLockNode* node) {
  auto file = g_lock_index.find(state);
  if (file != g_lock_index.end()) {
    auto entry = file->second.find(node->position);
    if (entry != file->second.end() && entry->second == node) file->second.erase(entry);
  }
  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else if (state->lock_list == node) {
    state->lock_list = node->next;
  }
  if (node->next != nullptr) node->next->previous = node->previous;
  node->next = node->previous = nullptr;
  if (state->lock_list == nullptr) g_lock_index.erase(state);
}

uint32_t node_region_length(const OpenFileState* state) {
  if (state->file_type == FILE_SORT && state->lock_placement[0] == 'T') return 1;
  return state->rec_len != 0 ? state->rec_len : g_cur_rec_len;
}

// The record tokens a transaction takes, on a description of their own.
//
// The kernel keeps all byte locks of a file in one list and walks it
// whole for every lock asked, and walks a handle's own locks in offset
// order up to the bytes asked for every lock and unlock. A transaction
// holds one token per record it changed, below the lock base; the use byte
// above the base is taken and let go by every operation, so on the data
// handle each operation walked every token twice more. Held on a second
// description of the same file, the tokens lie after the data handle's few
// locks in the kernel's list: the use byte's lock and unlock stop before
// them.
//
// Other processes meet exactly the same bytes locked as before. Inside this
// process, the two descriptions exclude each other as two processes would,
// so every lock of a token that lives here goes through the token's entry
// below: a token is here from the take that puts it here to its release,
// and only tokens (one byte below the base of a SORT/DIRECT file on a 'T'
// disk, which no transfer and no file lock touches) ever are. The second
// description closes with the data handle (lock_forget_apart), or at once
// when it was just opened and its first take fails for want of memory.
struct TxnTokens {
  int data_handle = -1;  // the state's handle the tokens belong beside
  int handle = -1;       // the second description
  std::unordered_set<uint64_t> regions;
};
std::unordered_map<const OpenFileState*, TxnTokens> g_txn_tokens;

bool is_token_state(const OpenFileState* state) {
  return state->file_type == FILE_SORT && state->lock_placement[0] == 'T' && state->directory == 0 &&
         state->data_handle >= 0;
}

void txn_tokens_close(TxnTokens& t) {
  if (t.handle < 0) return;
  lock_os_forget(t.handle);
  close(t.handle);
  t.handle = -1;
}

// The entry of a state whose tokens lie apart, null when none does.
TxnTokens* txn_tokens_of(const OpenFileState* state) {
  auto it = g_txn_tokens.find(state);
  if (it == g_txn_tokens.end()) return nullptr;
  if (it->second.data_handle != state->data_handle) {
    // The state was closed and used again: its old description went with
    // the data handle (lock_forget_apart).
    txn_tokens_close(it->second);
    g_txn_tokens.erase(it);
    return nullptr;
  }
  return &it->second;
}

// The handle that holds or is to take the token `region` of the state:
// the second description for a token that lives there, or for a new take
// inside a transaction; else the data handle.
int token_handle(OpenFileState* state, uint64_t region, bool taking) {
  if (!is_token_state(state)) return state->data_handle;
  TxnTokens* t = txn_tokens_of(state);
  if (t != nullptr && t->regions.count(region) != 0) return t->handle;
  if (!taking || g_txn_records_apart == 0 || state->logging_file == 0) return state->data_handle;
  try {
    if (t == nullptr) {
      t = &g_txn_tokens[state];
      t->data_handle = state->data_handle;
    }
    if (t->handle < 0) {
      const int mode = fcntl(state->data_handle, F_GETFL);
      char path[40];
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", state->data_handle);
      t->handle = mode < 0 ? -1 : open(path, (mode & O_ACCMODE) | O_CLOEXEC);
      if (t->handle < 0) {
        g_txn_tokens.erase(state);
        return state->data_handle;
      }
    }
    t->regions.insert(region);
  } catch (const std::bad_alloc&) {
    if (t != nullptr && t->regions.empty()) {
      txn_tokens_close(*t);
      g_txn_tokens.erase(state);
    }
    return state->data_handle;
  }
  return t->handle;
}

// A take that failed, or a release that succeeded: the token no longer
// lives apart. The description stays open, holding nothing, for the next
// transaction of the file (an open and a close of it a COMMIT cost as much
// as its lock calls); it goes with the data handle.
void token_dropped(OpenFileState* state, uint64_t region) {
  TxnTokens* t = txn_tokens_of(state);
  if (t != nullptr) t->regions.erase(region);
}

}  // namespace

RecordLockNode* g_lock_free_list = nullptr;

int lock_os_region(OpenFileState* state, int command, LockRequest* request) {
  int handle = state->data_handle;
  uint64_t file_byte = file_byte_of(state);
  if (request->offset != file_byte) return lock_os_wait(handle, command, request);
  uint32_t range = range_of(state);
  uint64_t own = lock_own_byte(file_byte, range, g_task_no);
  int try_command = command == LOCK_CMD_WAIT ? LOCK_CMD_WAIT : LOCK_CMD_TRY;
  int rc = 0;
  switch (request->state) {
    case LOCK_SHARED:
      if ((state->lock_emulation & EMU_OWN) == 0) {
        rc = take(handle, try_command, own, 1, HOLD_READ);
        if (rc == 0) state->lock_emulation |= EMU_OWN;
      }
      break;
    case LOCK_EXCLUSIVE:
      if ((state->lock_emulation & EMU_RANGE) == 0) {
        rc = take_exclusive(state, try_command, file_byte, range, own);
        if (rc == 0) state->lock_emulation |= EMU_OWN | EMU_RANGE;
      }
      break;
    case LOCK_RELEASE: {
      int type = state->read_only ? HOLD_READ : HOLD_WRITE;
      if (state->lock_emulation & EMU_RANGE) {
        if (lock_os_unlock(handle, file_byte, range, type) != 0) rc = -1;
      }
      if (state->lock_emulation & EMU_OWN) {
        if (lock_os_unlock(handle, own, 1, HOLD_READ) != 0) rc = -1;
      }
      state->lock_emulation &= EMU_USE_SPAN;
      if (rc != 0) file_os_errno_to_status();
      return rc;
    }
    case LOCK_DOWNGRADE: {
      int type = state->read_only ? HOLD_READ : HOLD_WRITE;
      if ((state->lock_emulation & EMU_OWN) == 0) {
        // Under the range the own byte is already ours: no other handle
        // can hold it, so this cannot fail for a conflict.
        rc = lock_os_call(handle, own, 1, HOLD_READ);
        if (rc != 0) break;
        state->lock_emulation |= EMU_OWN;
      }
      if (state->lock_emulation & EMU_RANGE) {
        if (lock_os_unlock(handle, file_byte, range, type) != 0) {
          file_os_errno_to_status();
          return -1;
        }
      }
      state->lock_emulation = static_cast<uint8_t>(EMU_OWN | (state->lock_emulation & EMU_USE_SPAN));
      return 0;
    }
    default:
      errno = EINVAL;
      g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
      return -1;
  }
  if (rc != 0) {
    set_lock_failure_status();
    return -1;
  }
  return 0;
}

bool lock_file_mode(int type) { return lock_file_mode_of(g_cur_file, type); }

// The shared file lock and the read use lock of an open that reads the
// header next, in one call while they are free: the use byte lies at
// B + 15 and the own byte at L + t = B + 16 + t, so one read lock over
// B + 15 .. L + t holds both (and the own bytes of lower tasks, which read
// locks share with their holders and which no exclusive lock can take
// while the own byte is held anyway). The use lock's release frees the
// span up to the own byte again in one call. A span refused for any
// reason falls back to the two locks one by one, which tell what is busy
// as before.
bool lock_file_open_shared(OpenFileState* state) {
  const int handle = state->data_handle;
  if (is_pair_type(state) || state->directory || state->os_kind != FILE_OS || state->locked != 0 ||
      state->lock_emulation != 0 || state->use_lock_held != 0 || state->file_lock_held != 0) {
    return lock_file_mode_of(state, 2);
  }
  const uint64_t use = lock_use_byte(state->lock_base);
  const uint64_t own = own_byte_of(state);
  if (lock_os_call(handle, use, own + 1 - use, HOLD_READ) != 0) return lock_file_mode_of(state, 2);
  // Inside the span: only a table without memory refuses it.
  if (lock_os_call(handle, own, 1, HOLD_READ) != 0) {
    const int saved = errno;
    lock_os_unlock(handle, use, own + 1 - use, HOLD_READ);
    errno = saved;
    set_lock_failure_status();
    return false;
  }
  state->lock_emulation = EMU_OWN | EMU_USE_SPAN;
  state->file_lock_held = 2;
  state->use_lock_held = 2;
  return true;
}

bool lock_file_use(int type) {
  OpenFileState* state = g_cur_file;
  if (state->os_kind != FILE_OS || state->locked != 0) return true;
  if (type == 0) {
    if (g_keep_use_lock != 0) return true;
    release_use_lock(state);
    return true;
  }
  if (state->use_lock_held == type) return true;
  // A kept exclusive lock serves the reads of the statement that keeps it.
  if (type == 2 && state->use_lock_held == 1 && g_keep_use_lock != 0) return true;
  release_use_lock(state);
  int lock_type = (type == 1 && !state->read_only) ? HOLD_WRITE : HOLD_READ;
  const uint64_t use = lock_use_byte(state->lock_base);
  for (int attempt = 0; attempt < 10; ++attempt) {
    int rc = with_waitlock([&] { return lock_os_wait_brief(state->data_handle, use, 1, lock_type); });
    if (rc == 0) {
      state->use_lock_held = static_cast<uint8_t>(type);
      return true;
    }
    if (!errno_is_busy(errno) || g_escape_pending != 0) break;
    if (attempt + 1 < 10) os_pause_ms(OS_RETRY_PAUSE_MS);
  }
  set_lock_failure_status();
  return false;
}

bool lock_file_set(int kind) {
  OpenFileState* state = g_cur_file;
  if (kind == 1 || kind == 2) return lock_file_mode_of(state, kind);
  if (kind != 5) {
    g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
    return false;
  }
  uint8_t keep = g_keep_use_lock;
  g_keep_use_lock = 0;
  release_use_lock(state);
  g_keep_use_lock = keep;
  bool ok = lock_file_mode_of(state, 0);
  state->os_mode = 5;
  return ok;
}

bool file_hold(OpenFileState* state) {
  bool is_file = !state->directory && state->os_kind != FILE_DIRECTORY &&
                 state->device_class != DEVCLASS_PRINTER;
  if (is_file && state->os_mode != 5) {
    LockRequest r{LOCK_SHARED, file_byte_of(state), 1};
    ErrorFlagWord saved = g_io_status;
    const bool held_elsewhere = lock_os_region(state, LOCK_CMD_TRY, &r) != 0 && errno_is_busy(errno);
    g_io_status = saved;
    // Another task holds the file exclusively (LOCK): a state kept open
    // here between uses must not read on while that task changes it.
    if (held_elsewhere) {
      g_io_status |= ERRF_FAILED | ERRF_BUSY;
      return false;
    }
  }
  if (state->os_mode == 1 && state->holds > 0) {
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  if (state->os_mode == 5) {
    OpenFileState* cur = g_cur_file;
    g_cur_file = state;
    bool ok = is_pair_type(state) ? lock_isam_file_mode(2) : lock_file_set(2);
    g_cur_file = cur;
    if (!ok) {
      g_io_status |= ERRF_FAILED | ERRF_BUSY;
      return false;
    }
    state->os_mode = 2;
  }
  if (g_channel_no != CHAN_INTERNAL) ++state->holds;
  state->hold_marker = '$';
  return true;
}

bool file_unhold() {
  OpenFileState* state = g_cur_file;
  if (state == nullptr) return true;
  if (!state->directory && state->os_kind != FILE_DIRECTORY && state->use_count <= 1 &&
      state->data_handle >= 0) {
    LockRequest r{LOCK_RELEASE, file_byte_of(state), 1};
    if (lock_os_region(state, LOCK_CMD_TRY, &r) == 0) state->file_lock_held = 0;
  }
  if (g_channel_no != CHAN_INTERNAL && state->holds > 0) --state->holds;
  if (state->holds == 0) state->hold_marker = 0;
  return true;
}

bool lock_record_region(int wait) {
  OpenFileState* state = g_cur_file;
  RecordLockNode* node = g_cur_lock_node;
  if (state->directory || state->locked != 0 || node == nullptr) return true;
  int type = record_lock_type(state);
  LockRequest r{static_cast<int16_t>(type == HOLD_WRITE ? LOCK_EXCLUSIVE : LOCK_SHARED),
                node->region, node_region_length(state)};
  // Counted before it is taken: a reader that finds the count at 0 would
  // also have found the region free.
  chg_region_count(state, node->region, 1);
  const int handle = token_handle(state, node->region, true);
  int rc = wait ? with_waitlock([&] { return lock_os_wait(handle, LOCK_CMD_WAIT, &r); })
                : lock_os_wait(handle, LOCK_CMD_TRY, &r);
  if (rc == 0) return true;
  const int failed = errno;
  if (handle != state->data_handle && !lock_os_holds(handle, node->region, r.length)) {
    token_dropped(state, node->region);
  }
  chg_region_count(state, node->region, -1);
  errno = failed;
  if (errno_is_busy(errno)) {
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
  } else {
    g_os_errno = static_cast<uint32_t>(errno);
    g_io_status |= ERRF_FAILED | ERRF_GENERAL;
  }
  return false;
}

bool lock_record_region_needless(OpenFileState* state, uint64_t region) {
  return state->locked == 0 && !state->directory && !state->read_only && state->use_lock_held == 1 &&
         chg_region_free(state, region);
}

bool lock_record_unregion() {
  OpenFileState* state = g_cur_file;
  RecordLockNode* node = g_cur_lock_node;
  if (state->directory || state->locked != 0 || node == nullptr) return true;
  const int handle = token_handle(state, node->region, false);
  if (lock_os_unlock(handle, node->region, node_region_length(state), record_lock_type(state)) != 0) {
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
    return false;
  }
  if (handle != state->data_handle && !lock_os_holds(handle, node->region, node_region_length(state))) {
    token_dropped(state, node->region);
  }
  chg_region_count(state, node->region, -1);
  return true;
}

bool lock_os_range(OpenFileState* state, uint64_t offset, uint32_t length, bool write) {
  const int type = write ? record_lock_type(state) : HOLD_READ;
  return lock_os_call(state->data_handle, offset, length, type) == 0;
}

bool lock_os_unrange(OpenFileState* state, uint64_t offset, uint32_t length, bool write) {
  const int type = write ? record_lock_type(state) : HOLD_READ;
  return lock_os_unlock(state->data_handle, offset, length, type) == 0;
}

TransferCoverKind g_transfer_cover = TRANSFER_UNCOVERED;

// A transfer of a SORT/DIRECT file (on a device not marked shared) keeps
// other writers of its bytes out for its duration. Its own lock is needed
// only where the locks the handle already holds do not do that:
//   - the exclusive file lock: no other handle has the file open (on a
//     read-only handle the range is only read-locked, which others share);
//   - the update use lock: no other handle runs a data operation, and every
//     write to a data file other than its create (made under the exclusive
//     file lock) is one;
//   - for a read, the read use lock over index bytes, which only data
//     operations under the update use lock write;
//   - for a read, the record lock of the record read: every record write
//     takes it first.
// Readers share: a read takes a read lock, which excludes only writers.
int lock_transfer_type(const OpenFileState* state, bool write) {
  if (state->file_type != FILE_SORT || (state->device != nullptr && state->device->share != 0)) return 0;
  if (!state->read_only && (state->file_lock_held == 1 || state->use_lock_held == 1)) return 0;
  if (write) return record_lock_type(state);
  // The unlocked road keeps its answer only when no process wrote the file
  // while it ran (every writer announces before its first byte).
  if (g_unlocked_read != 0) return 0;
  if (g_transfer_cover == TRANSFER_HELD_RECORD) return 0;
  if (g_transfer_cover == TRANSFER_INDEX && state->use_lock_held != 0) return 0;
  return HOLD_READ;
}

// ---- the record-lock list -------------------------------------------------------

bool lock_pool_refill() {
  uint32_t count = g_fdt_count != 0 ? g_fdt_count : 16;
  auto* nodes = static_cast<RecordLockNode*>(mem_alloc(sizeof(RecordLockNode) * count));
  if (nodes == nullptr) return false;
  for (uint32_t i = count; i-- > 0;) free_push(&nodes[i]);
  return true;
}

LockLookup lock_lookup(uint64_t position) {
  OpenFileState* state = g_cur_file;
  RecordLockNode* cur = g_cur_lock_node;
  if (cur != nullptr && (cur->mode & 1) != 0 && cur->owner == g_channel_no) {
    if (cur->position == position) return {cur, 1};
    lock_release_node(1);
    g_cur_key_valid = 0;
  }
  if (RecordLockNode* n = list_find(state, position); n != nullptr) {
    if (n->owner != g_channel_no) {
      if (g_opt_readonly != 0 && (g_io_op_flags.bits & 7) == 0) {
        g_cur_lock_node = nullptr;
        return {nullptr, 2};
      }
      return {n, 0};
    }
    g_cur_lock_node = n;
    return {n, 1};
  }
  if (g_lock_free_list == nullptr && !lock_pool_refill()) {
    err_raise(33);
    return {nullptr, 2};
  }
  RecordLockNode* candidate = g_lock_free_list;
  candidate->position = position;
  candidate->region = position;
  g_cur_lock_node = candidate;
  return {candidate, 2};
}

RecordLockNode* lock_add_current() {
  RecordLockNode* node = g_cur_lock_node;
  if (node == nullptr) return nullptr;
  if (node->owner == CHAN_FREE) {
    if (node->next == nullptr && !lock_pool_refill()) {
      err_raise(33);
      return nullptr;
    }
    OpenFileState* state = g_cur_file;
    try {
      // A file with an empty list has no index yet: it starts now.
      if (state->lock_list == nullptr) g_lock_index[state].clear();
      auto file = g_lock_index.find(state);
      if (file != g_lock_index.end()) file->second[node->position] = node;
    } catch (const std::bad_alloc&) {
      g_lock_index.erase(state);  // found by the list's walk instead
    }
    // A refill pushes new nodes in front of the candidate: unlink it from
    // wherever it now is.
    if (node->previous != nullptr) {
      node->previous->next = node->next;
    } else {
      g_lock_free_list = node->next;
    }
    if (node->next != nullptr) node->next->previous = node->previous;
    node->owner = g_channel_no;
    node->file = state;
    node->previous = nullptr;
    node->next = state->lock_list;
    if (node->next != nullptr) node->next->previous = node;
    state->lock_list = node;
  }
  node->mode = static_cast<uint16_t>(node->mode | (g_io_op_flags.bits & 7));
  return node;
}

void (*g_lock_release_foreign)(uint16_t bits) = nullptr;

void lock_release_node(uint16_t bits) {
  RecordLockNode* node = g_cur_lock_node;
  if (node == nullptr || node->owner == CHAN_FREE) return;
  if (g_cur_file != nullptr && g_cur_file->access_kind == ACCESS_BTRIEVE && g_lock_release_foreign != nullptr) {
    g_lock_release_foreign(bits);  // the access method's own list and locks
    return;
  }
  node->mode = static_cast<uint16_t>(node->mode & ~bits);
  if (node->mode != 0) return;
  if (g_cur_rec_len != 0) {
    const RecordLockOps* ops = g_cur_lock_ops != nullptr ? g_cur_lock_ops : lock_pair_for_type(g_cur_file->file_type);
    ops->release();
  }
  list_unlink(g_cur_file, node);
  free_push(node);
  g_cur_lock_node = nullptr;
}

void lock_release_checked(uint16_t mode) {
  RecordLockNode* node = g_cur_lock_node;
  if (node == nullptr || (node->mode & 1) == 0) return;
  if (!in_file_list(g_cur_file, node)) {
    err_raise(103);
    return;
  }
  lock_release_node(mode);
}

void lock_release_channel(uint16_t bits) {
  RecordLockNode* saved = g_cur_lock_node;
  RecordLockNode* n = g_cur_file->lock_list;
  while (n != nullptr) {
    RecordLockNode* next = n->next;
    if (n->owner == g_channel_no) {
      g_cur_lock_node = n;
      lock_release_node(bits);
      if (saved == n && g_cur_lock_node == nullptr) saved = nullptr;
    }
    n = next;
  }
  g_cur_lock_node = saved;
}

void lock_unapply_all() {
  OpenFileState* state = g_cur_file;
  uint32_t length = node_region_length(state);
  int type = record_lock_type(state);
  for (RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
    const int handle = token_handle(state, n->region, false);
    if (lock_os_unlock(handle, n->region, length, type) == 0) chg_region_count(state, n->region, -1);
  }
}

void lock_apply_all() {
  OpenFileState* state = g_cur_file;
  uint32_t length = node_region_length(state);
  int type = record_lock_type(state);
  for (RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
    chg_region_count(state, n->region, 1);
    if (lock_os_call(token_handle(state, n->region, false), n->region, length, type) != 0) {
      chg_region_count(state, n->region, -1);
      set_lock_failure_status();
    }
  }
}

// ---- the lock-pair table ----------------------------------------------------------
namespace {
const RecordLockOps kLockPairs[2] = {
    {lock_record_region, lock_record_unregion},
    {lock_isam_record_take, lock_isam_record_release},
};
}  // namespace

const RecordLockOps* lock_pair_for_type(int file_type) {
  return (file_type == 6 || file_type == 7 || file_type == 9) ? &kLockPairs[1] : &kLockPairs[0];
}

void lock_forget_apart(int data_handle) {
  for (auto it = g_txn_tokens.begin(); it != g_txn_tokens.end();) {
    if (it->second.data_handle == data_handle) {
      txn_tokens_close(it->second);
      it = g_txn_tokens.erase(it);
    } else {
      ++it;
    }
  }
}

void lock_session_reset() {
  for (auto& [state, tokens] : g_txn_tokens) txn_tokens_close(tokens);
  g_txn_tokens.clear();
  g_txn_records_apart = 0;
  g_lock_index.clear();
  g_lock_free_list = nullptr;
  g_lock_wait_count = -1;
}
