// Byte-range locks on open handles: the counted lock table, the waiting
// lock call, and the emulation of shared and exclusive file locks on the
// file-lock byte (layout in files/lock_format.h).
//
// Locks are open-file-description locks: they belong to the handle, as the
// layout requires, and two handles of one process exclude each other just
// as two processes do. The kernel merges the locks of one handle byte by
// byte, so an unlock of a short range would drop a longer lock over the
// same bytes. The lock table below keeps every request of a handle with a
// count; the kernel is asked only for the bytes whose strongest covering
// request changes.
//
// Conflicts come back as EAGAIN or EACCES; both mean "held" and are
// reported as EAGAIN. EBADF (a write lock on a read-only handle) is an
// error of its own and never "busy".
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <unordered_map>

#include "files/file_cache.h"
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

constexpr int HOLD_NONE = 0;
constexpr int HOLD_READ = 1;
constexpr int HOLD_WRITE = 2;

// One request held on a handle: requests with the same range and type share
// an entry and count.
struct RangeKey {
  uint64_t offset;
  uint64_t length;
  uint8_t type;
  bool operator<(const RangeKey& o) const {
    if (offset != o.offset) return offset < o.offset;
    if (length != o.length) return length < o.length;
    return type < o.type;
  }
};

// The bytes from one cut point up to the next: how many requests of each
// type cover them, and how many requests start or end at the cut. A cut
// that no request starts or ends at, with the same holders as the bytes
// before it, is removed, so the cuts stay the requests' own ends.
struct Segment {
  uint32_t reads = 0;
  uint32_t writes = 0;
  uint32_t ends = 0;
};

// What one handle holds: the counted requests, and the bytes' holders by
// cut point. Every lookup is a search of one of the two ordered maps, so a
// handle keeping a lock on every record a transaction changed pays
// O(log n) a call, not a pass over all it holds.
struct HandleLocks {
  std::map<RangeKey, uint32_t> requests;
  std::map<uint64_t, Segment> cuts;
};

// Per handle. The tables live outside the session allocator, whose sweep
// must not take them while locks are held.
std::unordered_map<int, HandleLocks> g_handles;

uint64_t range_end(uint64_t offset, uint64_t length) {
  constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFF;
  return length > kMax - offset ? kMax : offset + length;
}

int kernel_lock(int handle, uint64_t from, uint64_t to, int type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(type == HOLD_WRITE ? F_WRLCK : type == HOLD_READ ? F_RDLCK : F_UNLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(from);
  fl.l_len = static_cast<off_t>(to - from);
  if (fcntl(handle, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EACCES) errno = EAGAIN;
  return -1;
}

int strongest(uint32_t reads, uint32_t writes) {
  return writes != 0 ? HOLD_WRITE : reads != 0 ? HOLD_READ : HOLD_NONE;
}

bool same_holders(const Segment& a, const Segment& b) { return a.reads == b.reads && a.writes == b.writes; }

// Makes `at` a cut point, its bytes held as the bytes before it were.
// Throws std::bad_alloc without memory.
void cut_at(HandleLocks& h, uint64_t at) {
  auto next = h.cuts.lower_bound(at);
  if (next != h.cuts.end() && next->first == at) return;
  Segment s;
  if (next != h.cuts.begin()) {
    const Segment& before = std::prev(next)->second;
    s.reads = before.reads;
    s.writes = before.writes;
  }
  h.cuts.emplace_hint(next, at, s);
}

// Removes the cut at `at` when no request ends there and it changes nothing.
void tidy_at(HandleLocks& h, uint64_t at) {
  auto it = h.cuts.find(at);
  if (it == h.cuts.end() || it->second.ends != 0) return;
  const Segment none;
  const Segment& before = it == h.cuts.begin() ? none : std::prev(it)->second;
  if (same_holders(before, it->second)) h.cuts.erase(it);
}

void add_holders(HandleLocks& h, uint64_t from, uint64_t to, int type, int delta) {
  for (auto it = h.cuts.find(from); it != h.cuts.end() && it->first < to; ++it) {
    uint32_t& n = type == HOLD_WRITE ? it->second.writes : it->second.reads;
    n = static_cast<uint32_t>(static_cast<int64_t>(n) + delta);
  }
}

// The request of the handle over exactly [offset, offset+length): of
// `type` when there is one, else of any type.
std::map<RangeKey, uint32_t>::iterator request_find(HandleLocks& h, uint64_t offset, uint64_t length,
                                                    int type) {
  auto exact = h.requests.find(RangeKey{offset, length, static_cast<uint8_t>(type)});
  if (exact != h.requests.end()) return exact;
  auto any = h.requests.lower_bound(RangeKey{offset, length, 0});
  if (any != h.requests.end() && any->first.offset == offset && any->first.length == length) return any;
  return h.requests.end();
}

// Sets the kernel's lock of [from, to) piece by piece: `want(segment)` is
// the type a piece must get, or -1 to leave it; neighbouring pieces that
// get the same type go in one call. Stops at the first refusal and returns
// the start of the piece refused (with errno), else `to`.
template <class Want>
uint64_t set_pieces(int handle, HandleLocks& h, uint64_t from, uint64_t to, Want want) {
  uint64_t run_from = 0;
  int run_type = -1;
  auto it = h.cuts.find(from);
  while (true) {
    const bool at_end = it == h.cuts.end() || it->first >= to;
    const int type = at_end ? -1 : want(it->second);
    if (run_type >= 0 && (at_end || type != run_type)) {
      if (kernel_lock(handle, run_from, it == h.cuts.end() ? to : std::min(it->first, to), run_type) != 0) {
        return run_from;
      }
      run_type = -1;
    }
    if (at_end) return to;
    if (type >= 0 && run_type < 0) {
      run_from = it->first;
      run_type = type;
    }
    ++it;
  }
}

}  // namespace

int lock_os_call(int handle, uint64_t offset, uint64_t length, int type) {
  if (type != HOLD_NONE && unlocked_read_refuses()) {
    errno = EAGAIN;
    return 1;
  }
  ++g_stat_lock_calls;
  if (type == HOLD_NONE) return lock_os_unlock(handle, offset, length, HOLD_NONE);
  if (length == 0) return 0;
  const uint64_t end = range_end(offset, length);
  HandleLocks* h = nullptr;
  std::map<RangeKey, uint32_t>::iterator req;
  try {
    h = &g_handles[handle];
    req = h->requests.try_emplace(RangeKey{offset, length, static_cast<uint8_t>(type)}, 0).first;
    if (req->second > 0) {
      ++req->second;
      return 0;
    }
    cut_at(*h, offset);
    cut_at(*h, end);
  } catch (const std::bad_alloc&) {
    if (h != nullptr) {
      auto pending = h->requests.find(RangeKey{offset, length, static_cast<uint8_t>(type)});
      if (pending != h->requests.end() && pending->second == 0) h->requests.erase(pending);
      tidy_at(*h, offset);
    }
    errno = ENOLCK;
    return 1;
  }
  // Raise every piece that is held weaker than asked; on a refusal put the
  // pieces already raised back as they were.
  const uint64_t refused = set_pieces(handle, *h, offset, end, [type](const Segment& s) {
    return strongest(s.reads, s.writes) < type ? type : -1;
  });
  if (refused != end) {
    const int saved = errno;
    set_pieces(handle, *h, offset, refused, [type](const Segment& s) {
      const int was = strongest(s.reads, s.writes);
      return was < type ? was : -1;
    });
    h->requests.erase(req);
    tidy_at(*h, offset);
    tidy_at(*h, end);
    errno = saved;
    return 1;
  }
  req->second = 1;
  ++h->cuts[offset].ends;
  ++h->cuts[end].ends;
  add_holders(*h, offset, end, type, 1);
  return 0;
}

int lock_os_unlock(int handle, uint64_t offset, uint64_t length, int type) {
  ++g_stat_lock_calls;
  if (length == 0) return 0;
  auto found = g_handles.find(handle);
  if (found == g_handles.end()) return 0;  // nothing of ours there
  HandleLocks& h = found->second;
  auto req = request_find(h, offset, length, type);
  if (req == h.requests.end()) return 0;
  if (--req->second > 0) return 0;
  const uint64_t end = range_end(offset, length);
  const int dropped = req->first.type;
  // What each piece keeps once this request is gone.
  auto kept = [dropped](const Segment& s) {
    return strongest(s.reads - (dropped == HOLD_READ ? 1 : 0), s.writes - (dropped == HOLD_WRITE ? 1 : 0));
  };
  // Weaken what read locks keep first, then unlock the rest, so that a byte
  // that stays read-locked (the own byte on a downgrade) is never free in
  // between. A refused call is reported, and the rest still done.
  int failed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t from = offset; from != end;) {
      uint64_t stop = set_pieces(handle, h, from, end, [&](const Segment& s) {
        const int keep = kept(s);
        if (keep >= dropped || (pass == 0) != (keep == HOLD_READ)) return -1;
        return keep;
      });
      if (stop == end) break;
      failed = errno;
      auto next = h.cuts.upper_bound(stop);
      from = next == h.cuts.end() ? end : std::min(next->first, end);
    }
  }
  add_holders(h, offset, end, dropped, -1);
  h.requests.erase(req);
  --h.cuts[offset].ends;
  --h.cuts[end].ends;
  tidy_at(h, offset);
  tidy_at(h, end);
  if (h.requests.empty()) g_handles.erase(found);
  if (failed != 0) {
    errno = failed;
    return 1;
  }
  return 0;
}

void lock_os_forget(int handle) {
  g_handles.erase(handle);
  lock_forget_apart(handle);
}

bool lock_os_holds(int handle, uint64_t offset, uint64_t length) {
  auto found = g_handles.find(handle);
  if (found == g_handles.end()) return false;
  auto any = found->second.requests.lower_bound(RangeKey{offset, length, 0});
  return any != found->second.requests.end() && any->first.offset == offset && any->first.length == length;
}

int lock_os_probe(int handle, uint64_t offset, uint64_t length, int type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = static_cast<short>(type == HOLD_WRITE ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(range_end(offset, length) - offset);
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
