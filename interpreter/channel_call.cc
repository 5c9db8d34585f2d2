// The one driver call every caller of the current driver uses, and the
// mapping of the status word it leaves to a BASIC error number.
#include "interpreter/channel.h"

// clang-format off
// Searched in this order: busy or time-out wins over everything, not-found
// over record size, and so on.
const ErrorFlagMapEntry ErrorFlagMap[ERROR_FLAG_MAP_ROWS] = {
    {0x3000,     32767},  // error 0, busy or time-out
    {0x800,      12},
    {0x200,      32},
    {0x20,       19},
    {0x4000,     7},
    {0x40,       16},
    {0x100,      11},
    {0x8,        10},
    {0x10,       17},
    {0x10000,    50},
    {0x20000,    58},
    {0x400,      2},
    {0x2,        13},
    {0x40000,    61},
    {0x80000,    167},
    {0x100000,   15},
    {0x20000000, -1},     // 65535
    {0x200000,   150},
    {0x2000000,  107},    // the failing layer's number is in g_io_error_number
    {0x400000,   161},
    {0x800000,   169},
    {0x1000000,  179},
};
// clang-format on

void (*g_chan_journal_call)() = nullptr;

// Every READ, WRITE and PRINT passes here: while logging is off the cost
// is one test of g_log_flags before the driver.
ErrorFlagWord chan_driver_call(uint32_t op) {
  g_io_op = op;
  if (g_log_flags != 0 && g_chan_journal_call != nullptr) {
    g_chan_journal_call();
  } else if (g_cur_driver != nullptr) {
    g_cur_driver();
  } else {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;  // no driver is current
  }
  return g_io_status;
}

int (*g_err_flags_to_basic_profile)(ErrorFlagWord status) = nullptr;

int err_flags_to_basic(ErrorFlagWord status) {
  if (g_err_flags_to_basic_profile != nullptr) return g_err_flags_to_basic_profile(status);
  if ((status & ERRF_FAILED) == 0) return 103;
  status &= ~ERRF_FAILED;
  for (const ErrorFlagMapEntry& row : ErrorFlagMap) {
    if ((row.mask & status) == 0) continue;
    if (row.mask == ERRF_NUMBER_A || row.mask == ERRF_NUMBER_B || row.mask == ERRF_NUMBER_C) {
      return g_io_error_number;
    }
    return row.error;
  }
  return 103;
}
