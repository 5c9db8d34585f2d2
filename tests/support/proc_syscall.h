// What a process is blocked in: the number of the system call it sleeps
// in (its /proc/PID/syscall), for tests that wait until a process has
// reached a wait before they act.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace testsupport {

// The system call's number, or -1 when the process is gone or running.
inline long process_syscall(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  long number = -1;
  if (std::fscanf(f, "%ld", &number) != 1) number = -1;
  std::fclose(f);
  return number;
}

}  // namespace testsupport
