// Sessions registered in the working folder, for request 71. A client may
// only end a session of its own: a QVSERV registered here for the same
// client address and, when this session holds a task number, the same
// number. Each process writes one entry file (mode 0600) in the folder
// SRV_REGISTRY_DIR and removes it at its end; an entry whose start time no
// longer matches the kernel's for its pid belongs to a process that is
// gone (the pid may be another process's now) and is never acted on.
//
// Entry: one line "pid starttime address task".
#include <fcntl.h>
#include <signal.h>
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

}  // namespace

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
