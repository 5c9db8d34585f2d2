// Folder listings kept for the case-insensitive lookup (folder_listing.h).
#include "files/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/file_cache.h"

namespace {

constexpr int LISTINGS = 16;                 // folders kept at once
constexpr size_t LISTING_MAX_ENTRIES = 65536;  // a larger folder is scanned each time
constexpr int64_t NS = 1000000000;
// What the clock's step may hide at the least (a kernel's coarse clock
// ticks at 1 to 10 ms); clock_getres may say more.
constexpr int64_t STEP_FLOOR_NS = 20 * 1000000LL;
// A folder whose stamps carry no fraction of a second may sit on a file
// system that keeps whole (or even pairs of) seconds.
constexpr int64_t WHOLE_SECOND_STAMPS_NS = 2 * NS;
// The reports a live listing takes: entries coming and going, and the
// folder itself going away.
constexpr uint32_t LIVE_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                 IN_MOVE_SELF | IN_ONLYDIR;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t folded_hash_of(std::string_view s);

// The names of a listing by their folded form, looked up by a view of it.
struct FoldedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return folded_hash_of(s); }
};
using NameTable = std::unordered_map<std::string, std::vector<std::string>, FoldedHash, std::equal_to<>>;

struct Listing {
  std::string dir;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  uint64_t last_use = 0;
  // >= 0: the watch that keeps the listing live; the stamps are unused.
  int wd = -1;
  // A live listing's path: each folder above it is watched too, with the
  // name of the next component, so that a move, removal or replacement of
  // any of them (the path naming another folder) drops the listing.
  struct Above {
    int wd;
    std::string child;
  };
  std::vector<Above> above;
  // Each name folded to lower case -> its spellings in the folder, in
  // ascending order (the first is the one a lookup gives).
  // A name whose last spelling went keeps its (empty) node: a file made
  // and erased again and again, and the reports of it, then cost no
  // allocation. The empty nodes are swept when they outnumber the rest.
  NameTable names;
  size_t entries = 0;
  size_t emptied = 0;
};

// Empty nodes a listing keeps beyond one per entry before a sweep.
constexpr size_t EMPTIED_SPARE = 64;

Listing g_listings[LISTINGS];
uint64_t g_use_clock = 0;
FolderListingCounts g_counts{};

// The one inotify descriptor of the live listings: -1 until the first
// live scan; g_live_off once it cannot be had, or while tests say so.
int g_notify_fd = -1;
bool g_live_off = false;
bool g_atfork_set = false;
// Searches running (folder_live_search), and whether the reports have been
// read since the outermost one began and this process last changed a folder.
int g_search_depth = 0;
bool g_search_fresh = false;

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * NS + t.tv_nsec; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A lookup's folded name and its hash, kept: a disk search asks each
// disk's listing for the same name in turn, and the reports of a file made
// and erased name it again, so it is folded and hashed once.
struct FoldedName {
  char raw[NAME_MAX + 1];
  char folded[NAME_MAX + 1];
  size_t len = 0;
  size_t hash = 0;
  bool set = false;
};
FoldedName g_fold;

size_t folded_hash_of(std::string_view s) {
  if (s.data() == g_fold.folded && g_fold.set && s.size() == g_fold.len) return g_fold.hash;
  return std::hash<std::string_view>{}(s);
}

std::string_view folded_key(const char* name, size_t n) {
  if (n > NAME_MAX) {
    // Longer than any entry's name: folded apart, never kept.
    static std::string longer;
    longer.resize(n);
    for (size_t i = 0; i < n; ++i) longer[i] = lower(name[i]);
    return longer;
  }
  if (g_fold.set && n == g_fold.len && std::memcmp(g_fold.raw, name, n) == 0) return {g_fold.folded, n};
  for (size_t i = 0; i < n; ++i) g_fold.folded[i] = lower(name[i]);
  std::memcpy(g_fold.raw, name, n);
  g_fold.len = n;
  g_fold.hash = std::hash<std::string_view>{}(std::string_view(g_fold.folded, n));
  g_fold.set = true;
  return {g_fold.folded, n};
}

// Whether spellings holds name as written.
bool spelled(const std::vector<std::string>& spellings, const char* name, size_t n) {
  for (const std::string& s : spellings) {
    if (s.size() == n && std::memcmp(s.data(), name, n) == 0) return true;
  }
  return false;
}

int64_t clock_step_ns(const struct stat& folder) {
  int64_t step = STEP_FLOOR_NS;
  timespec res{};
  if (clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 && 2 * ns_of(res) > step) step = 2 * ns_of(res);
  if (folder.st_mtim.tv_nsec == 0 && folder.st_ctim.tv_nsec == 0) step += WHOLE_SECOND_STAMPS_NS;
  return step;
}

bool unchanged(const Listing& l, const struct stat& folder) {
  return l.dev == folder.st_dev && l.ino == folder.st_ino && same_time(l.mtime, folder.st_mtim) &&
         same_time(l.ctime, folder.st_ctim);
}

// Each slot's folder by its length and last byte (0: empty), searched
// before the folders themselves: a disk search asks several listings in
// turn, and most slots differ there.
uint32_t g_dir_keys[LISTINGS] = {};

uint32_t dir_key(const char* dir, size_t n) {
  return n == 0 ? 0 : static_cast<uint32_t>(n << 8) | static_cast<uint8_t>(dir[n - 1]);
}

// Names slot l's folder (empty: none).
void set_dir(Listing* l, const char* dir, size_t n) {
  l->dir.assign(dir, n);
  g_dir_keys[l - g_listings] = dir_key(dir, n);
}

Listing* find(const char* dir, size_t n) {
  const uint32_t key = dir_key(dir, n);
  if (key == 0) return nullptr;
  for (int i = 0; i < LISTINGS; ++i) {
    if (g_dir_keys[i] == key && std::memcmp(g_listings[i].dir.data(), dir, n) == 0) return &g_listings[i];
  }
  return nullptr;
}

Listing* find(const char* dir) { return find(dir, std::strlen(dir)); }

void add_name(Listing* l, const char* name, size_t n) {
  const std::string_view key = folded_key(name, n);
  auto found = l->names.find(key);
  const bool made = found == l->names.end();
  if (made) found = l->names.emplace(std::string(key), std::vector<std::string>()).first;
  std::vector<std::string>& spellings = found->second;
  auto at = std::lower_bound(spellings.begin(), spellings.end(), std::string_view(name, n),
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (at != spellings.end() && std::string_view(*at) == std::string_view(name, n)) return;
  if (!made && spellings.empty()) --l->emptied;
  spellings.emplace(at, name, n);
  ++l->entries;
}

void sweep_emptied(Listing* l) {
  for (auto it = l->names.begin(); it != l->names.end();) {
    it = it->second.empty() ? l->names.erase(it) : std::next(it);
  }
  l->emptied = 0;
}

void remove_name(Listing* l, const char* name, size_t n) {
  auto it = l->names.find(folded_key(name, n));
  if (it == l->names.end()) return;
  std::vector<std::string>& spellings = it->second;
  auto at = std::find_if(spellings.begin(), spellings.end(), [&](const std::string& s) {
    return s.size() == n && std::memcmp(s.data(), name, n) == 0;
  });
  if (at == spellings.end()) return;
  spellings.erase(at);
  --l->entries;
  if (spellings.empty() && ++l->emptied > l->entries + EMPTIED_SPARE) sweep_emptied(l);
}

// Whether a listing other than except uses the watch (as its folder's or
// one above it: the kernel gives one watch per folder).
bool watch_used(int wd, const Listing* except) {
  for (const Listing& o : g_listings) {
    if (&o == except || o.dir.empty()) continue;
    if (o.wd == wd) return true;
    for (const Listing::Above& a : o.above) {
      if (a.wd == wd) return true;
    }
  }
  return false;
}

void unwatch(int wd, const Listing* except) {
  if (wd >= 0 && g_notify_fd >= 0 && !watch_used(wd, except)) inotify_rm_watch(g_notify_fd, wd);
}

void drop(Listing* l) {
  unwatch(l->wd, l);
  for (const Listing::Above& a : l->above) unwatch(a.wd, l);
  l->wd = -1;
  l->above.clear();
  set_dir(l, "", 0);
  l->names.clear();
  l->entries = 0;
  l->emptied = 0;
}

void drop_live() {
  for (Listing& l : g_listings) {
    if (!l.dir.empty() && l.wd >= 0) drop(&l);
  }
}

// A forked child shares the parent's inotify queue: a report one of them
// reads is lost to the other. The child lets go of it and of what it kept.
void live_after_fork() {
  for (Listing& l : g_listings) {
    if (l.wd >= 0) {
      l.wd = -1;
      l.above.clear();
      set_dir(&l, "", 0);
      l.names.clear();
      l.entries = 0;
      l.emptied = 0;
    }
  }
  if (g_notify_fd >= 0) close(g_notify_fd);
  g_notify_fd = -1;
}

bool notify_ready() {
  if (g_live_off) return false;
  if (g_notify_fd >= 0) return true;
  if (!g_atfork_set) {
    g_atfork_set = true;
    if (pthread_atfork(nullptr, nullptr, live_after_fork) != 0) {
      g_live_off = true;
      return false;
    }
  }
  g_notify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_notify_fd < 0) g_live_off = true;
  return g_notify_fd >= 0;
}

// Applies one report to every live listing of its watch.
void apply(const inotify_event* e) {
  if (e->wd < 0) {
    if ((e->mask & IN_Q_OVERFLOW) != 0) drop_live();
    return;
  }
  const size_t n = e->len > 0 ? strnlen(e->name, e->len) : 0;
  const bool gone = (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
  for (Listing& l : g_listings) {
    if (l.dir.empty() || l.wd < 0) continue;
    bool path_changed = false;
    for (const Listing::Above& a : l.above) {
      if (a.wd == e->wd && (gone || (n == a.child.size() && std::memcmp(e->name, a.child.data(), n) == 0))) {
        path_changed = true;
      }
    }
    if (path_changed || (l.wd == e->wd && gone)) {
      drop(&l);
      continue;
    }
    if (l.wd != e->wd) continue;
    if (n == 0) continue;
    if ((e->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      add_name(&l, e->name, n);
      if (l.entries > LISTING_MAX_ENTRIES) drop(&l);
    } else if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      remove_name(&l, e->name, n);
    }
  }
}

// Takes every report queued so far. A failed read drops the live
// listings: they can no longer be known current.
void drain() {
  if (g_notify_fd < 0) return;
  if (g_search_depth > 0) {
    if (g_search_fresh) return;
    g_search_fresh = true;
  }
  constexpr size_t EVENT_MAX = sizeof(inotify_event) + NAME_MAX + 1;
  alignas(inotify_event) static char buffer[64 * EVENT_MAX];
  for (;;) {
    const ssize_t got = read(g_notify_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      drop_live();
      return;
    }
    const size_t size = static_cast<size_t>(got);
    for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > size - at - sizeof(inotify_event)) {
        drop_live();
        return;
      }
      apply(e);
      at += sizeof(inotify_event) + e->len;
    }
    // A read returns every report that fits: room left for one more of
    // the largest size means the queue was empty.
    if (size + EVENT_MAX <= sizeof buffer) return;
  }
}

// Whether drain() would take nothing: a search running has read the
// reports since this process last changed a folder.
bool reports_taken() { return g_notify_fd < 0 || (g_search_depth > 0 && g_search_fresh); }

Listing* slot_for(const char* dir) {
  if (Listing* l = find(dir)) return l;
  Listing* oldest = &g_listings[0];
  for (Listing& l : g_listings) {
    if (l.dir.empty()) return &l;
    if (l.last_use < oldest->last_use) oldest = &l;
  }
  return oldest;
}

// The folders above dir (an absolute path) are watched, from the root
// down, before dir is opened: a change of the path after its watch is
// reported. False (the watches taken given back) when one cannot be had.
bool watch_above(const std::string& dir, std::vector<Listing::Above>* above) {
  for (size_t at = 0; at < dir.size();) {
    const size_t next = dir.find('/', at + 1);
    const size_t end = next == std::string::npos ? dir.size() : next;
    const std::string parent = at == 0 ? std::string("/") : dir.substr(0, at);
    const int wd = inotify_add_watch(g_notify_fd, parent.c_str(), LIVE_EVENTS);
    if (wd < 0) {
      for (const Listing::Above& a : *above) unwatch(a.wd, nullptr);
      above->clear();
      return false;
    }
    above->push_back({wd, dir.substr(at + 1, end - at - 1)});
    at = end;
  }
  return true;
}

// The folder open on fd gets a watch, when a live listing is allowed for
// it: the watch names the folder through its descriptor, so that it is
// the very folder scanned. -1 when none.
int watch_folder(int fd) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return inotify_add_watch(g_notify_fd, self, LIVE_EVENTS);
}

// Live listings are kept for absolute paths only: a relative one names
// another folder after a change of directory.
bool live_allowed(const char* dir) { return dir[0] == '/' && file_cache_enabled() && notify_ready(); }

// Scans the folder open on fd: the smallest entry matching name into best
// (found), and every entry into the listing unless the folder is too large
// to keep (keep false). False when the folder cannot be read. The entries
// are read straight from the folder's descriptor (no stat of it, which
// opendir would add).
bool scan(int fd, const char* name, size_t name_len, bool* found, char* best, Listing* into, bool* keep) {
  ++g_counts.scans;
  *keep = true;
  *found = false;
  alignas(dirent64) static char buffer[32768];
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const dirent64* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      const size_t n = std::strlen(e->d_name);
      if (n == name_len && strncasecmp(e->d_name, name, name_len) == 0 &&
          (!*found || std::strcmp(e->d_name, best) < 0)) {
        std::memcpy(best, e->d_name, n + 1);
        *found = true;
      }
      if (!*keep) continue;
      if (into->entries >= LISTING_MAX_ENTRIES) {
        *keep = false;
        into->names.clear();
        into->entries = 0;
        into->emptied = 0;
        continue;
      }
      add_name(into, e->d_name, n);
    }
  }
  return true;
}

// The spellings a listing holds for name in any case, or null.
const std::vector<std::string>* held(Listing* l, const char* name, size_t name_len) {
  auto it = l->names.find(folded_key(name, name_len));
  return it == l->names.end() || it->second.empty() ? nullptr : &it->second;
}

// A listing that answered a lookup.
void used(Listing* l) {
  ++g_counts.reused;
  l->last_use = ++g_use_clock;
}

// The answer of a listing for name: 1 with its spelling (the first in
// order) written over name, or 0.
int answer(Listing* l, char* name, size_t name_len) {
  used(l);
  const std::vector<std::string>* spellings = held(l, name, name_len);
  if (spellings == nullptr) return 0;
  std::memcpy(name, spellings->front().data(), name_len);
  return 1;
}

}  // namespace

int folder_match_case(const char* dir, const struct stat& folder, char* name, size_t name_len) {
  drain();
  Listing* l = find(dir);
  if (l != nullptr && (l->wd >= 0 || unchanged(*l, folder))) return answer(l, name, name_len);
  if (l != nullptr) drop(l);
  char best[256];
  if (name_len >= sizeof best) return 0;  // longer than any entry name
  // The time is taken before the scan: a change made after it stamps the
  // folder later than a stamp this far behind it.
  timespec began{};
  const bool timed = clock_gettime(CLOCK_REALTIME, &began) == 0;
  Listing scanned;
  // The watches come before the open and the scan: a change of the path
  // or of the folder that they miss is reported.
  const bool watching = live_allowed(dir) && watch_above(dir, &scanned.above);
  const int fd = open(dir[0] != 0 ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    for (const Listing::Above& a : scanned.above) unwatch(a.wd, nullptr);
    return -1;
  }
  const int wd = watching && file_cache_local_fs(fd) ? watch_folder(fd) : -1;
  bool found = false;
  bool keep = false;
  const bool read = scan(fd, name, name_len, &found, best, &scanned, &keep);
  close(fd);
  const int64_t limit = ns_of(began) - clock_step_ns(folder);
  const bool live = read && wd >= 0 && keep;
  if (live || (read && keep && timed && ns_of(folder.st_ctim) < limit && ns_of(folder.st_mtim) < limit)) {
    Listing* slot = slot_for(dir);
    // The listing put out of its slot gives back the watches no other
    // listing (the new one included) uses.
    const int old_wd = slot->dir.empty() ? -1 : slot->wd;
    std::vector<Listing::Above> old_above;
    if (!slot->dir.empty()) old_above.swap(slot->above);
    set_dir(slot, dir, std::strlen(dir));
    slot->dev = folder.st_dev;
    slot->ino = folder.st_ino;
    slot->mtime = folder.st_mtim;
    slot->ctime = folder.st_ctim;
    slot->last_use = ++g_use_clock;
    slot->wd = live ? wd : -1;
    slot->above.clear();
    if (live) slot->above = scanned.above;
    slot->names = std::move(scanned.names);
    slot->entries = scanned.entries;
    slot->emptied = 0;
    unwatch(old_wd, nullptr);
    for (const Listing::Above& a : old_above) unwatch(a.wd, nullptr);
    if (live) ++g_counts.live;
  }
  if (!live) {
    unwatch(wd, nullptr);
    for (const Listing::Above& a : scanned.above) unwatch(a.wd, nullptr);
  }
  if (!read) return -1;
  if (!found) return 0;
  std::memcpy(name, best, name_len);
  return 1;
}

int folder_live_lookup(char* path, bool fresh) {
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path || slash[1] == 0) return -1;
  const size_t dir_len = static_cast<size_t>(slash - path);
  Listing* l = find(path, dir_len);
  if (l == nullptr || l->wd < 0) return -1;
  char* name = slash + 1;
  const size_t name_len = std::strlen(name);
  // A name held as written is answered at once, inside a search too: the
  // open that follows decides, and a file found on the first disk it is
  // looked for on (ERASE's usual case) costs no read of the reports. A
  // miss always reads them first.
  const std::vector<std::string>* spellings = nullptr;
  bool looked = false;
  if (!fresh) {
    spellings = held(l, name, name_len);
    looked = true;
    if (spellings != nullptr && spelled(*spellings, name, name_len)) {
      used(l);
      return 1;
    }
  }
  // Inside a search that has read the reports, the look above stands.
  if (!reports_taken()) {
    drain();
    l = find(path, dir_len);
    if (l == nullptr || l->wd < 0) return -1;
    looked = false;
  }
  if (!looked) spellings = held(l, name, name_len);
  used(l);
  if (spellings == nullptr) return 0;
  if (spelled(*spellings, name, name_len)) return 1;
  // Another spelling: the first in order, as answer() gives it.
  std::memcpy(name, spellings->front().data(), name_len);
  return 2;
}

void folder_listing_live(bool on) {
  if (!on) {
    drain();
    drop_live();
  }
  g_live_off = !on;
}

void folder_live_search(bool on) {
  if (on) {
    if (g_search_depth++ == 0) g_search_fresh = false;
  } else if (g_search_depth > 0 && --g_search_depth == 0) {
    g_search_fresh = false;
  }
}

bool folder_live_search_fresh() { return g_notify_fd >= 0 && g_search_depth > 0 && g_search_fresh; }

void folder_listing_forget(const char* path) {
  g_search_fresh = false;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return;  // a bare name: its folder is never kept
  // The folder as fold_case names it: the path before the last '/'.
  const size_t n = static_cast<size_t>(slash - path);
  for (Listing& l : g_listings) {
    if (l.wd < 0 && l.dir.size() == n && n > 0 && std::memcmp(l.dir.data(), path, n) == 0) drop(&l);
  }
}

void folder_listing_made(const char* path, bool there) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path || slash[1] == 0) return;
  Listing* l = find(path, static_cast<size_t>(slash - path));
  if (l == nullptr || l->wd < 0) return;
  if (!there) {
    remove_name(l, slash + 1, std::strlen(slash + 1));
    return;
  }
  add_name(l, slash + 1, std::strlen(slash + 1));
  if (l->entries > LISTING_MAX_ENTRIES) drop(l);
}

void folder_listing_clear() {
  drain();
  for (Listing& l : g_listings) {
    if (!l.dir.empty()) drop(&l);
  }
}

FolderListingCounts folder_listing_counts() { return g_counts; }
