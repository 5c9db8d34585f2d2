// The server's two status translations. They differ on purpose: the
// raise after a driver call matches one exact cause value (0x200 is error
// 1 there), the table that replaces err_flags_to_basic takes the first row
// that shares a bit (0x200 is error 32 there) and has none of vellum's
// numbered-error rows (107, 161, 169, 179).
#include "files/files.h"
#include "server/server.h"
#include "values/errors.h"

namespace {

struct StatusRow {
  uint32_t cause;
  int error;  // ERR_ZERO_CARRIER stands for error 0; -1 for 65535
};

// clang-format off
constexpr StatusRow EXACT[] = {
    {0x1, 103},     {0x2, 13},       {0x8, 10},        {0x10, 17},      {0x40, 16},
    {0x80, 29},     {0x100, 11},     {0x200, 1},       {0x400, 2},      {0x800, 12},
    {0x1000, ERR_ZERO_CARRIER},      {0x2000, ERR_ZERO_CARRIER},        {0x4000, 7},
    {0x20000, 58},  {0x80000, 167},  {0x100000, 15},   {0x200000, 150}, {0x20000000, -1},
};

constexpr StatusRow FIRST_SHARED[18] = {
    {0x3000, ERR_ZERO_CARRIER}, {0x800, 12},   {0x200, 32},     {0x20, 19},      {0x4000, 7},
    {0x40, 16},                 {0x100, 11},   {0x8, 10},       {0x10, 17},      {0x10000, 50},
    {0x20000, 58},              {0x400, 2},    {0x2, 13},       {0x40000, 61},   {0x80000, 167},
    {0x100000, 15},             {0x20000000, -1}, {0x200000, 150},
};
// clang-format on

}  // namespace

int err_raise_from_flags(int fallback) {
  if ((g_io_status & ERRF_FAILED) == 0) return 0;
  const uint32_t cause = g_io_status & ~ERRF_FAILED;
  int error = fallback;
  if (cause == 0x8000) {
    error = g_last_error;
  } else {
    for (const StatusRow& row : EXACT) {
      if (row.cause == cause) error = row.error;
    }
  }
  if (g_err_guard == 0) err_raise(error);
  // Under the guard the number is kept there and the context saved, as
  // after any guarded raise of a channel statement.
  err_raise(error);
  if (g_cur_device != nullptr) chan_table_op(7);
  return 0;
}

int err_flags_to_basic_srv(ErrorFlagWord status) {
  if ((status & ERRF_FAILED) == 0) return 103;
  for (const StatusRow& row : FIRST_SHARED) {
    if ((row.cause & status) != 0) return row.error;
  }
  return 103;
}
