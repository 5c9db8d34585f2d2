// The bytes another process's TCP sockets have carried, read from the
// kernel's counters of each socket (a copy of the descriptor taken with
// pidfd_getfd, so the process is not disturbed). Apart from the
// benchmark's own file: linux/tcp.h's tcp_info, which holds these
// counters, cannot share a unit with netinet/tcp.h.
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

bool bench_process_tcp_bytes(pid_t pid, uint64_t* sent, uint64_t* received) {
  *sent = *received = 0;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  bool ok = d != nullptr;
  char target[64];
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    const std::string link = dir + "/" + e->d_name;
    const ssize_t k = readlink(link.c_str(), target, sizeof target - 1);
    if (k <= 0 || std::strncmp(target, "socket:", 7) != 0) continue;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
    if (fd < 0) {
      ok = false;
      continue;
    }
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) {
      *sent += info.tcpi_bytes_sent;
      *received += info.tcpi_bytes_received;
    }
    close(fd);
  }
  if (d != nullptr) closedir(d);
  close(pidfd);
  return ok;
}
