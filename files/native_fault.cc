// The fault seam of the native file layer: a hook that tests install to
// fail chosen system calls, and a plan over the writes that follow, with
// which crash loops stop a process at every write of an operation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/folder_listing.h"
#include "files/native.h"

namespace {

LocalFaultHook g_fault_hook = nullptr;
FaultPlanMode g_plan_mode = FAULT_PLAN_NONE;
uint32_t g_plan_k = 0;
uint32_t g_plan_writes = 0;

// Power loss: the bytes each write replaced, kept until its file's next
// sync, for the files whose names are in the lose list.
struct Replaced {
  int fd;
  uint64_t position;
  uint64_t size_before;
  std::vector<uint8_t> bytes;
};
std::vector<Replaced> g_replaced;
std::string g_lose_names;  // ",NAME,NAME," or empty (off)

std::string base_name_of(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = 0;
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

// The lost writes undone, newest first, each file cut back to its size
// before them.
void lose_unsynced_writes() {
  for (size_t i = g_replaced.size(); i-- > 0;) {
    const Replaced& r = g_replaced[i];
    if (!r.bytes.empty() && pwrite(r.fd, r.bytes.data(), r.bytes.size(), static_cast<off_t>(r.position)) < 0) continue;
    if (ftruncate(r.fd, static_cast<off_t>(r.size_before)) != 0) continue;
  }
  g_replaced.clear();
}

}  // namespace

void file_fault_power_loss(const char* names) {
  g_replaced.clear();
  g_lose_names.clear();
  if (names != nullptr && *names != 0) {
    g_lose_names.assign(1, ',');
    g_lose_names += names;
    g_lose_names += ',';
  }
}

void file_fault_note_write(int fd, uint64_t position, uint32_t length) {
  if (g_lose_names.empty()) return;
  std::string needle(1, ',');
  needle += base_name_of(fd);
  needle += ',';
  if (g_lose_names.find(needle) == std::string::npos) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  Replaced r{fd, position, static_cast<uint64_t>(st.st_size), {}};
  if (position < r.size_before) {
    const uint64_t n = r.size_before - position < length ? r.size_before - position : length;
    r.bytes.resize(n);
    const ssize_t got = pread(fd, r.bytes.data(), n, static_cast<off_t>(position));
    r.bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  g_replaced.push_back(std::move(r));
}

LocalFaultHook file_local_set_fault_hook(LocalFaultHook hook) {
  LocalFaultHook old = g_fault_hook;
  g_fault_hook = hook;
  return old;
}

int file_local_fault(LocalFaultPoint point) {
  return g_fault_hook != nullptr ? g_fault_hook(point) : 0;
}

void file_fault_plan(FaultPlanMode mode, uint32_t k) {
  g_plan_mode = mode;
  g_plan_k = k;
  g_plan_writes = 0;
}

uint32_t file_fault_writes() { return g_plan_writes; }

int64_t file_os_fault_write(uint32_t length) {
  if (int e = file_local_fault(LOCAL_FAULT_WRITE); e != 0) {
    errno = e;
    return -1;
  }
  ++g_plan_writes;
  switch (g_plan_mode) {
    case FAULT_PLAN_CUT_NEXT:
      g_plan_mode = FAULT_PLAN_NONE;
      return length / 2;
    case FAULT_PLAN_FAIL_FROM:
      if (g_plan_writes >= g_plan_k) {
        errno = EIO;
        return -1;
      }
      break;
    case FAULT_PLAN_CUT_AT:
      if (g_plan_writes == g_plan_k) return length / 2;
      if (g_plan_writes > g_plan_k) {
        errno = EIO;
        return -1;
      }
      break;
    case FAULT_PLAN_KILL_AT:
      if (g_plan_writes >= g_plan_k) {
        lose_unsynced_writes();
        raise(SIGKILL);
      }
      break;
    case FAULT_PLAN_NONE:
      break;
  }
  return length;
}

// The data and the size of a file, not its times: every sync of the file
// layer makes bytes durable that a later read must find (a log's records,
// a data file's changes before "TC", a side file before its rename), and
// fdatasync writes all of that, the size of a grown file included, while
// a change of the modification time alone no longer costs a journal
// commit of its own. Folders are synced with fsync by their callers.
int os_fsync(int fd) {
  if (int e = file_local_fault(LOCAL_FAULT_SYNC); e != 0) return e == FAULT_SKIP_SYNC ? 0 : e;
  if (fdatasync(fd) != 0) return errno;
  // What a sync made durable can no longer be lost.
  if (!g_replaced.empty()) {
    std::vector<Replaced> kept;
    for (Replaced& r : g_replaced) {
      if (r.fd != fd) kept.push_back(std::move(r));
    }
    g_replaced.swap(kept);
  }
  return 0;
}

int os_rename_replacing(const char* from, const char* to) {
  if (int e = file_local_fault(LOCAL_FAULT_RENAME); e != 0) return e;
  folder_listing_forget(from);
  folder_listing_forget(to);
  return std::rename(from, to) == 0 ? 0 : errno;
}
