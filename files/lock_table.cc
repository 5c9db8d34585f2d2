// The counted lock table of the handles: lock_os_call, lock_os_unlock,
// lock_os_forget and lock_os_holds (files/native.h).
//
// Locks are open-file-description locks: they belong to the handle, as the
// layout requires, and two handles of one process exclude each other just
// as two processes do. The kernel merges the locks of one handle byte by
// byte, so an unlock of a short range would drop a longer lock over the
// same bytes. The table keeps every request of a handle with a count; the
// kernel is asked only for the bytes whose strongest covering request
// changes.
//
// Conflicts come back as EAGAIN or EACCES; both mean "held" and are
// reported as EAGAIN. EBADF (a write lock on a read-only handle) is an
// error of its own and never "busy".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files/file_cache.h"
#include "files/native.h"

namespace {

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

// The table of a handle that holds many requests: the counted requests,
// and the bytes' holders by cut point. Every lookup is a search of one of
// the two ordered maps, so a handle keeping a lock on every record a
// transaction changed pays O(log n) a call, not a pass over all it holds.
struct HandleLocks {
  std::map<RangeKey, uint32_t> requests;
  std::map<uint64_t, Segment> cuts;
};

// A handle's entry. Nearly every handle holds a few requests at most (an
// open's file lock, with the own byte under an exclusive one; a record's
// region; a transfer lock): up to SMALL of them are kept here in place,
// and the holders of their bytes worked out at each call, so a take and a
// release allocate nothing. One more moves them all into `full`, which is
// kept until the handle holds nothing.
constexpr int SMALL = 4;
struct HandleSlot {
  RangeKey keys[SMALL];
  uint32_t counts[SMALL];
  uint8_t n = 0;  // requests in keys/counts
  HandleLocks* full = nullptr;
};

// Per handle: descriptors are small numbers, the lowest free one first,
// so the usual ones index a vector directly; any beyond it go in a map.
// The tables live outside the session allocator, whose sweep must not
// take them while locks are held.
constexpr int DIRECT_HANDLES = 65536;
std::vector<HandleSlot> g_slots;
std::unordered_map<int, HandleSlot> g_far_slots;

// The handle's entry, made when `make` (may throw std::bad_alloc); null
// when there is none.
HandleSlot* slot_of(int handle, bool make) {
  if (handle < 0) return nullptr;
  if (handle < DIRECT_HANDLES) {
    const size_t at = static_cast<size_t>(handle);
    if (at >= g_slots.size()) {
      if (!make) return nullptr;
      g_slots.resize(std::max<size_t>(at + 1, std::min<size_t>(DIRECT_HANDLES, g_slots.size() * 2)));
    }
    return &g_slots[at];
  }
  if (make) return &g_far_slots[handle];
  auto found = g_far_slots.find(handle);
  return found == g_far_slots.end() ? nullptr : &found->second;
}

bool slot_empty(const HandleSlot& s) { return s.n == 0 && s.full == nullptr; }

// Forgets all the handle holds. The slot is gone after it.
void slot_clear(HandleSlot& s, int handle) {
  delete s.full;
  s.full = nullptr;
  s.n = 0;
  if (handle >= DIRECT_HANDLES) g_far_slots.erase(handle);
}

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
  ++g_stat_os_calls;
  if (fcntl(handle, F_OFD_SETLK, &fl) == 0) return 0;
  if (errno == EACCES) errno = EAGAIN;
  return -1;
}

int strongest(uint32_t reads, uint32_t writes) {
  return writes != 0 ? HOLD_WRITE : reads != 0 ? HOLD_READ : HOLD_NONE;
}

bool same_holders(const Segment& a, const Segment& b) { return a.reads == b.reads && a.writes == b.writes; }

// The cuts of a slot's few requests, with the ends of one more range,
// worked out for one call: the same pieces the map of a full table would
// hand the kernel calls below.
struct SmallCuts {
  using Cut = std::pair<uint64_t, Segment>;
  Cut at[2 * SMALL + 2];
  int n = 0;

  SmallCuts(const HandleSlot& s, uint64_t offset, uint64_t end) {
    uint64_t points[2 * SMALL + 2];
    int k = 0;
    points[k++] = offset;
    points[k++] = end;
    for (int i = 0; i < s.n; ++i) {
      points[k++] = s.keys[i].offset;
      points[k++] = range_end(s.keys[i].offset, s.keys[i].length);
    }
    std::sort(points, points + k);
    for (int i = 0; i < k; ++i) {
      if (n > 0 && at[n - 1].first == points[i]) continue;
      Segment seg;
      for (int r = 0; r < s.n; ++r) {
        const uint64_t from = s.keys[r].offset;
        const uint64_t to = range_end(from, s.keys[r].length);
        if (points[i] >= from && points[i] < to) {
          ++(s.keys[r].type == HOLD_WRITE ? seg.writes : seg.reads);
        }
      }
      at[n++] = Cut{points[i], seg};
    }
  }
  Cut* begin() { return at; }
  Cut* end() { return at + n; }
  Cut* find(uint64_t point) {
    Cut* c = std::lower_bound(begin(), end(), point, [](const Cut& a, uint64_t p) { return a.first < p; });
    return c != end() && c->first == point ? c : end();
  }
  Cut* upper_bound(uint64_t point) {
    return std::upper_bound(begin(), end(), point, [](uint64_t p, const Cut& a) { return p < a.first; });
  }
};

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

// The same for a slot's few requests: the index, or -1.
int small_find(const HandleSlot& s, uint64_t offset, uint64_t length, int type) {
  int any = -1;
  for (int i = 0; i < s.n; ++i) {
    const RangeKey& k = s.keys[i];
    if (k.offset != offset || k.length != length) continue;
    if (k.type == type) return i;
    if (any < 0 || k.type < s.keys[any].type) any = i;
  }
  return any;
}

// Sets the kernel's lock of [from, to) piece by piece: `want(segment)` is
// the type a piece must get, or -1 to leave it; neighbouring pieces that
// get the same type go in one call. Stops at the first refusal and returns
// the start of the piece refused (with errno), else `to`. `cuts` holds a
// cut at `from`.
template <class Cuts, class Want>
uint64_t set_pieces(int handle, Cuts& cuts, uint64_t from, uint64_t to, Want want) {
  uint64_t run_from = 0;
  int run_type = -1;
  auto it = cuts.find(from);
  while (true) {
    const bool at_end = it == cuts.end() || it->first >= to;
    const int type = at_end ? -1 : want(it->second);
    if (run_type >= 0 && (at_end || type != run_type)) {
      if (kernel_lock(handle, run_from, it == cuts.end() ? to : std::min(it->first, to), run_type) != 0) {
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

// Raises every piece of [offset, end) that is held weaker than `type`. On
// a refusal puts the pieces already raised back as they were and returns
// 1 with errno; else 0. The holders of `cuts` are those before the take.
template <class Cuts>
int raise_pieces(int handle, Cuts& cuts, uint64_t offset, uint64_t end, int type) {
  const uint64_t refused = set_pieces(handle, cuts, offset, end, [type](const Segment& s) {
    return strongest(s.reads, s.writes) < type ? type : -1;
  });
  if (refused == end) return 0;
  const int saved = errno;
  set_pieces(handle, cuts, offset, refused, [type](const Segment& s) {
    const int was = strongest(s.reads, s.writes);
    return was < type ? was : -1;
  });
  errno = saved;
  return 1;
}

// Gives the kernel back what a `dropped` request alone held of [offset,
// end): weakens what read locks keep first, then unlocks the rest, so that
// a byte that stays read-locked (the own byte on a downgrade) is never
// free in between. A refused call is reported (its errno returned), and
// the rest still done; else 0. The holders of `cuts` still count the
// request.
template <class Cuts>
int drop_pieces(int handle, Cuts& cuts, uint64_t offset, uint64_t end, int dropped) {
  // What each piece keeps once this request is gone.
  auto kept = [dropped](const Segment& s) {
    return strongest(s.reads - (dropped == HOLD_READ ? 1 : 0), s.writes - (dropped == HOLD_WRITE ? 1 : 0));
  };
  int failed = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t from = offset; from != end;) {
      uint64_t stop = set_pieces(handle, cuts, from, end, [&](const Segment& s) {
        const int keep = kept(s);
        if (keep >= dropped || (pass == 0) != (keep == HOLD_READ)) return -1;
        return keep;
      });
      if (stop == end) break;
      failed = errno;
      auto next = cuts.upper_bound(stop);
      from = next == cuts.end() ? end : std::min(next->first, end);
    }
  }
  return failed;
}

// Moves the slot's few requests into a table of their own, as the table
// would hold them had they been taken there. Throws std::bad_alloc
// without memory, leaving the slot as it was.
HandleLocks& make_full(HandleSlot& slot) {
  if (slot.full != nullptr) return *slot.full;
  auto* h = new HandleLocks;
  try {
    for (int i = 0; i < slot.n; ++i) {
      const RangeKey& k = slot.keys[i];
      const uint64_t end = range_end(k.offset, k.length);
      h->requests.emplace(k, slot.counts[i]);
      cut_at(*h, k.offset);
      cut_at(*h, end);
      ++h->cuts[k.offset].ends;
      ++h->cuts[end].ends;
      add_holders(*h, k.offset, end, k.type, 1);
    }
  } catch (const std::bad_alloc&) {
    delete h;
    throw;
  }
  slot.full = h;
  slot.n = 0;
  return *h;
}

// Whether a request of the slot other than `skip` covers all of [offset,
// end) at least as strongly as `type`: then the kernel's lock of those
// bytes stays as it is (the own byte under an exclusive file lock).
bool small_covered(const HandleSlot& s, uint64_t offset, uint64_t end, int type, int skip) {
  for (int i = 0; i < s.n; ++i) {
    if (i != skip && s.keys[i].type >= type && s.keys[i].offset <= offset &&
        range_end(s.keys[i].offset, s.keys[i].length) >= end) {
      return true;
    }
  }
  return false;
}

// Whether a request of the slot other than `skip` shares a byte with
// [offset, end). When none does, the kernel's lock of those bytes is the
// request's alone (the use byte beside the own byte of the file lock).
bool small_overlaps(const HandleSlot& s, uint64_t offset, uint64_t end, int skip) {
  for (int i = 0; i < s.n; ++i) {
    if (i != skip && s.keys[i].offset < end && offset < range_end(s.keys[i].offset, s.keys[i].length)) return true;
  }
  return false;
}

// The take of a request new to the slot, its bytes worked out from the
// slot's few requests.
int small_call(int handle, HandleSlot& slot, const RangeKey& key) {
  const uint64_t end = range_end(key.offset, key.length);
  if (slot.n == 0 || !small_overlaps(slot, key.offset, end, -1)) {
    // Nothing else held there: the kernel gets the request's bytes as they are.
    if (kernel_lock(handle, key.offset, end, key.type) != 0) return 1;
  } else if (!small_covered(slot, key.offset, end, key.type, -1)) {
    SmallCuts cuts(slot, key.offset, end);
    if (raise_pieces(handle, cuts, key.offset, end, key.type) != 0) return 1;
  }
  slot.keys[slot.n] = key;
  slot.counts[slot.n] = 1;
  ++slot.n;
  return 0;
}

int small_unlock(int handle, HandleSlot& slot, uint64_t offset, uint64_t length, int type) {
  const int i = small_find(slot, offset, length, type);
  if (i < 0) return 0;
  if (--slot.counts[i] > 0) return 0;
  const uint64_t end = range_end(offset, length);
  const int dropped = slot.keys[i].type;
  int failed = 0;
  if (slot.n == 1 || !small_overlaps(slot, offset, end, i)) {
    if (kernel_lock(handle, offset, end, HOLD_NONE) != 0) failed = errno;
  } else if (!small_covered(slot, offset, end, dropped, i)) {
    SmallCuts cuts(slot, offset, end);
    failed = drop_pieces(handle, cuts, offset, end, dropped);
  }
  --slot.n;
  slot.keys[i] = slot.keys[slot.n];
  slot.counts[i] = slot.counts[slot.n];
  if (slot.n == 0) slot_clear(slot, handle);
  if (failed != 0) {
    errno = failed;
    return 1;
  }
  return 0;
}

// The take of a request on a handle that holds many.
int full_call(int handle, HandleLocks& h, const RangeKey& key) {
  const uint64_t offset = key.offset;
  const uint64_t end = range_end(offset, key.length);
  std::map<RangeKey, uint32_t>::iterator req;
  try {
    req = h.requests.try_emplace(key, 0).first;
    if (req->second > 0) {
      ++req->second;
      return 0;
    }
    cut_at(h, offset);
    cut_at(h, end);
  } catch (const std::bad_alloc&) {
    auto pending = h.requests.find(key);
    if (pending != h.requests.end() && pending->second == 0) h.requests.erase(pending);
    tidy_at(h, offset);
    errno = ENOLCK;
    return 1;
  }
  if (raise_pieces(handle, h.cuts, offset, end, key.type) != 0) {
    const int saved = errno;
    h.requests.erase(req);
    tidy_at(h, offset);
    tidy_at(h, end);
    errno = saved;
    return 1;
  }
  req->second = 1;
  ++h.cuts[offset].ends;
  ++h.cuts[end].ends;
  add_holders(h, offset, end, key.type, 1);
  return 0;
}

int full_unlock(int handle, HandleSlot& slot, uint64_t offset, uint64_t length, int type) {
  HandleLocks& h = *slot.full;
  auto req = request_find(h, offset, length, type);
  if (req == h.requests.end()) return 0;
  if (--req->second > 0) return 0;
  const uint64_t end = range_end(offset, length);
  const int dropped = req->first.type;
  const int failed = drop_pieces(handle, h.cuts, offset, end, dropped);
  add_holders(h, offset, end, dropped, -1);
  h.requests.erase(req);
  --h.cuts[offset].ends;
  --h.cuts[end].ends;
  tidy_at(h, offset);
  tidy_at(h, end);
  if (h.requests.empty()) slot_clear(slot, handle);
  if (failed != 0) {
    errno = failed;
    return 1;
  }
  return 0;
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
  if (handle < 0) return kernel_lock(handle, offset, range_end(offset, length), type) == 0 ? 0 : 1;
  const RangeKey key{offset, length, static_cast<uint8_t>(type)};
  HandleSlot* slot;
  try {
    slot = slot_of(handle, true);
    if (slot->full == nullptr) {
      for (int i = 0; i < slot->n; ++i) {
        const RangeKey& k = slot->keys[i];
        if (k.offset == offset && k.length == length && k.type == key.type) {
          ++slot->counts[i];
          return 0;
        }
      }
      if (slot->n < SMALL) {
        const int rc = small_call(handle, *slot, key);
        if (rc != 0 && slot->n == 0) {
          const int saved = errno;
          slot_clear(*slot, handle);
          errno = saved;
        }
        return rc;
      }
    }
    make_full(*slot);
  } catch (const std::bad_alloc&) {
    errno = ENOLCK;
    return 1;
  }
  return full_call(handle, *slot->full, key);
}

int lock_os_unlock(int handle, uint64_t offset, uint64_t length, int type) {
  ++g_stat_lock_calls;
  if (length == 0) return 0;
  HandleSlot* slot = slot_of(handle, false);
  if (slot == nullptr || slot_empty(*slot)) return 0;  // nothing of ours there
  if (slot->full != nullptr) return full_unlock(handle, *slot, offset, length, type);
  return small_unlock(handle, *slot, offset, length, type);
}

void lock_os_forget(int handle) {
  if (HandleSlot* slot = slot_of(handle, false)) slot_clear(*slot, handle);
  lock_forget_apart(handle);
}

bool lock_os_holds(int handle, uint64_t offset, uint64_t length) {
  const HandleSlot* slot = slot_of(handle, false);
  if (slot == nullptr) return false;
  if (slot->full == nullptr) {
    for (int i = 0; i < slot->n; ++i) {
      if (slot->keys[i].offset == offset && slot->keys[i].length == length) return true;
    }
    return false;
  }
  const auto& requests = slot->full->requests;
  auto any = requests.lower_bound(RangeKey{offset, length, 0});
  return any != requests.end() && any->first.offset == offset && any->first.length == length;
}
