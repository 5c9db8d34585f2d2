// Sessions registered in the working folder, for request 71. A client may
// only end a session of its own: a QVSERV registered here for the same
// client address and, when this session holds a task number, the same
// number. Each process writes one entry file (mode 0600) in the folder
// SRV_REGISTRY_DIR and removes it at its end; an entry whose start time no
// longer matches the kernel's for its pid belongs to a process that is
// gone (the pid may be another process's now) and is never acted on. A
// process killed with -9 cannot remove its entry: the listener sweeps such
// entries away (srv_registry_sweep) at its start and before it counts its
// sessions once one has ended by a signal.
//
// Entry: one line "pid starttime address task".
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server/server.h"

namespace {

constexpr const char* SRV_REGISTRY_DIR = ".qvserv-sessions";

std::string entry_path(long pid) { return std::string(SRV_REGISTRY_DIR) + "/" + std::to_string(pid); }

// Field 22 of /proc/<pid>/stat: the start time in clock ticks; 0 when the
// process does not exist.
unsigned long long start_time(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return 0;
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  // The command name may hold blanks and parentheses: count from the last ')'.
  const char* p = std::strrchr(buffer, ')');
  if (p == nullptr) return 0;
  ++p;
  for (int field = 2; field < 22 && *p != 0; ++p) {
    if (*p == ' ') ++field;
  }
  return std::strtoull(p, nullptr, 10);
}

bool s_written = false;

// The target of a /proc link ("" when it cannot be read), without the
// mark the kernel adds for a file removed since.
std::string proc_link(long pid, const char* what) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/%s", pid, what);
  char target[PATH_MAX];
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return std::string();
  std::string t(target, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (t.size() > deleted.size() && t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0) {
    t.erase(t.size() - deleted.size());
  }
  return t;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the entry's process is alive and a QVSERV of this folder: the
// start time it recorded (none yet in a ".new" file) is the kernel's for
// its pid, its program is the listener's and its folder is ours.
bool entry_is_live(long pid, const std::string& file, bool complete, const std::string& program,
                   const std::string& here) {
  const unsigned long long now = start_time(pid);
  if (now == 0) return false;
  if (complete) {
    FILE* f = std::fopen(file.c_str(), "re");
    if (f == nullptr) return false;
    long e_pid = 0;
    unsigned long long e_start = 0;
    const int fields = std::fscanf(f, "%ld %llu", &e_pid, &e_start);
    std::fclose(f);
    if (fields != 2 || e_pid != pid || e_start != now) return false;
  }
  return base_name(proc_link(pid, "exe")) == program && proc_link(pid, "cwd") == here;
}

}  // namespace

size_t srv_registry_sweep(const char* program) {
  DIR* d = opendir(SRV_REGISTRY_DIR);
  if (d == nullptr) return 0;
  char here_buffer[PATH_MAX];
  const std::string here = getcwd(here_buffer, sizeof here_buffer) != nullptr ? here_buffer : "";
  const std::string wanted = base_name(program);
  size_t live = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    const bool complete = end != nullptr && *end == 0;
    const bool temporary = end != nullptr && std::strcmp(end, ".new") == 0;
    if (pid <= 0 || end == name.c_str() || (!complete && !temporary)) continue;
    const std::string file = std::string(SRV_REGISTRY_DIR) + "/" + name;
    if (entry_is_live(pid, file, complete, wanted, here)) {
      if (complete) ++live;
      continue;
    }
    unlink(file.c_str());
  }
  closedir(d);
  return live;
}

bool srv_registry_write() {
  char address[64] = "-";
  srv_peer_address(address, sizeof address);
  mkdir(SRV_REGISTRY_DIR, 0700);
  const long pid = static_cast<long>(getpid());
  const std::string path = entry_path(pid);
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%ld %llu %s %u\n", pid, start_time(pid), address,
                              g_srv_task_number);
  const bool ok = write(fd, line, static_cast<size_t>(n)) == n;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  s_written = true;
  return true;
}

void srv_registry_remove() {
  if (!s_written) return;
  unlink(entry_path(static_cast<long>(getpid())).c_str());
  s_written = false;
}

bool srv_kill_process(uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFF || static_cast<pid_t>(pid) == getpid()) return false;
  char mine[64] = "-";
  srv_peer_address(mine, sizeof mine);
  FILE* f = std::fopen(entry_path(static_cast<long>(pid)).c_str(), "re");
  if (f == nullptr) return false;
  long e_pid = 0;
  unsigned long long e_start = 0;
  char e_address[64] = {};
  unsigned e_task = 0;
  const int fields = std::fscanf(f, "%ld %llu %63s %u", &e_pid, &e_start, e_address, &e_task);
  std::fclose(f);
  if (fields != 4 || e_pid != static_cast<long>(pid)) return false;
  if (e_start == 0 || e_start != start_time(e_pid)) return false;
  if (std::strcmp(e_address, mine) != 0) return false;
  if (g_srv_task_number != 0 && e_task != g_srv_task_number) return false;
  return kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}
