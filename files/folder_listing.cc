// Folder listings kept for the case-insensitive lookup (folder_listing.h).
#include "files/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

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

struct Listing {
  std::string dir;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  uint64_t last_use = 0;
  // Each name folded to lower case -> the smallest spelling in the folder.
  std::unordered_map<std::string, std::string> names;
};

Listing g_listings[LISTINGS];
uint64_t g_use_clock = 0;
FolderListingCounts g_counts{};

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * NS + t.tv_nsec; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(const char* name, size_t n) {
  std::string s(name, n);
  for (char& c : s) c = lower(c);
  return s;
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

Listing* find(const char* dir) {
  for (Listing& l : g_listings) {
    if (!l.dir.empty() && l.dir == dir) return &l;
  }
  return nullptr;
}

Listing* slot_for(const char* dir) {
  if (Listing* l = find(dir)) return l;
  Listing* oldest = &g_listings[0];
  for (Listing& l : g_listings) {
    if (l.dir.empty()) return &l;
    if (l.last_use < oldest->last_use) oldest = &l;
  }
  return oldest;
}

void drop(Listing* l) {
  l->dir.clear();
  l->names.clear();
}

// Scans dir: the smallest entry matching name into best (found), and every
// entry into names unless the folder is too large to keep (keep false).
// False when the folder cannot be read. The entries are read straight from
// the folder's descriptor (no stat of it, which opendir would add).
bool scan(const char* dir, const char* name, size_t name_len, bool* found, char* best,
          std::unordered_map<std::string, std::string>* names, bool* keep) {
  const int fd = open(dir[0] != 0 ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  ++g_counts.scans;
  *keep = true;
  *found = false;
  alignas(dirent64) static char buffer[32768];
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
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
      if (names->size() >= LISTING_MAX_ENTRIES) {
        *keep = false;
        names->clear();
        continue;
      }
      auto [it, added] = names->try_emplace(folded(e->d_name, n), e->d_name);
      if (!added && std::strcmp(e->d_name, it->second.c_str()) < 0) it->second = e->d_name;
    }
  }
  close(fd);
  return true;
}

}  // namespace

int folder_match_case(const char* dir, const struct stat& folder, char* name, size_t name_len) {
  Listing* l = find(dir);
  if (l != nullptr && unchanged(*l, folder)) {
    ++g_counts.reused;
    l->last_use = ++g_use_clock;
    auto it = l->names.find(folded(name, name_len));
    if (it == l->names.end()) return 0;
    std::memcpy(name, it->second.data(), name_len);
    return 1;
  }
  if (l != nullptr) drop(l);
  char best[256];
  if (name_len >= sizeof best) return 0;  // longer than any entry name
  // The time is taken before the scan: a change made after it stamps the
  // folder later than a stamp this far behind it.
  timespec began{};
  const bool timed = clock_gettime(CLOCK_REALTIME, &began) == 0;
  std::unordered_map<std::string, std::string> names;
  bool found = false;
  bool keep = false;
  if (!scan(dir, name, name_len, &found, best, &names, &keep)) return -1;
  const int64_t limit = ns_of(began) - clock_step_ns(folder);
  if (keep && timed && ns_of(folder.st_ctim) < limit && ns_of(folder.st_mtim) < limit) {
    Listing* slot = slot_for(dir);
    slot->dir = dir;
    slot->dev = folder.st_dev;
    slot->ino = folder.st_ino;
    slot->mtime = folder.st_mtim;
    slot->ctime = folder.st_ctim;
    slot->last_use = ++g_use_clock;
    slot->names = std::move(names);
  }
  if (!found) return 0;
  std::memcpy(name, best, name_len);
  return 1;
}

void folder_listing_forget(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return;  // a bare name: its folder is never kept
  // The folder as fold_case names it: the path before the last '/'.
  const size_t n = static_cast<size_t>(slash - path);
  for (Listing& l : g_listings) {
    if (l.dir.size() == n && n > 0 && std::memcmp(l.dir.data(), path, n) == 0) drop(&l);
  }
}

void folder_listing_clear() {
  for (Listing& l : g_listings) drop(&l);
}

FolderListingCounts folder_listing_counts() { return g_counts; }
