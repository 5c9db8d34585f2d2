// Public interface of the data server program QVSERV as the shared code
// sees it.
#pragma once

#include <cstdint>

// Takes the first task number at or above the client's proposal by holding
// a one-byte lock at that offset of the file "TERMINAL" in the working
// folder, for as long as the process runs. Returns the number taken, or 0
// when none could be taken (no "TERMINAL" file, no free number).
uint32_t srv_take_task_number(uint32_t proposed);
