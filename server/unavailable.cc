// Data-server services that later work builds. Until then they answer as
// the real code answers when nothing can be done.
#include "server/server.h"

// 0: no task number taken, as when "TERMINAL" cannot be opened.
uint32_t srv_take_task_number(uint32_t) { return 0; }
