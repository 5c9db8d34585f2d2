// The fault seam of the native file layer: a hook that tests install to
// fail chosen system calls, and a plan over the writes that follow, with
// which crash loops stop a process at every write of an operation.
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "files/native.h"

namespace {

LocalFaultHook g_fault_hook = nullptr;
FaultPlanMode g_plan_mode = FAULT_PLAN_NONE;
uint32_t g_plan_k = 0;
uint32_t g_plan_writes = 0;

}  // namespace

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
      if (g_plan_writes >= g_plan_k) raise(SIGKILL);
      break;
    case FAULT_PLAN_NONE:
      break;
  }
  return length;
}

int os_fsync(int fd) {
  if (int e = file_local_fault(LOCAL_FAULT_SYNC); e != 0) return e;
  return fsync(fd) == 0 ? 0 : errno;
}

int os_rename_replacing(const char* from, const char* to) {
  if (int e = file_local_fault(LOCAL_FAULT_RENAME); e != 0) return e;
  return std::rename(from, to) == 0 ? 0 : errno;
}
