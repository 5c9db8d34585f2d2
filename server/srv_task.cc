// Task numbers: the number a session runs under is held as a locked byte
// of "TERMINAL" in the working folder, at the offset equal to the number,
// for as long as the process lives (the system frees the lock when it
// ends). Locks are open-file-description locks on the one descriptor this
// process keeps; F_WRLCK needs it writable, so the file is opened
// read-write and created when missing: a server without "TERMINAL" would
// hand every client task 0, one journal slot and one lock-holder value.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "files/native.h"
#include "interpreter/task_id.h"
#include "server/server.h"

uint32_t g_srv_task_number = 0;

namespace {

constexpr uint32_t TASK_CANDIDATE_MAX = 10089198;

int s_terminal = -1;
bool s_first_request = true;
bool s_holding = false;

bool lock_byte(uint32_t offset) { return lock_os_call(s_terminal, offset, 1, 2) == 0; }
void unlock_byte(uint32_t offset) { lock_os_unlock(s_terminal, offset, 1, 2); }

}  // namespace

uint32_t srv_take_task_number(uint32_t proposed) {
  if (s_terminal < 0) {
    s_terminal = open("TERMINAL", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (s_terminal < 0) {
      srv_report_event(SRV_EVENT_NO_TERMINAL, 0, nullptr, 0);
      std::fprintf(stderr, "QVSERV: \"TERMINAL\" can be neither opened nor created: task number 0\n");
      return 0;
    }
  }
  if (!s_first_request) {
    g_task_id_given = 0;
    if (s_holding) unlock_byte(g_srv_task_number);
    s_holding = false;
  }
  s_first_request = false;
  for (uint32_t candidate = proposed; candidate <= TASK_CANDIDATE_MAX; ++candidate) {
    if (task_set_own_id(static_cast<int32_t>(candidate)) && lock_byte(candidate)) {
      g_srv_task_number = candidate;
      s_holding = true;
      return candidate;
    }
    if (g_task_id_given) break;
  }
  lock_os_forget(s_terminal);
  close(s_terminal);
  s_terminal = -1;
  return 0;
}
