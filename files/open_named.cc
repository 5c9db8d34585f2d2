// A file opened by name on a channel from code rather than by a
// statement: the tools and benchmarks that work through the channel layer
// (the DLINK check, the benchmarks of linked channels).
#include <cstring>

#include "files/files.h"
#include "values/value_cell.h"

int chan_open_named(uint16_t channel, const char* name, uint32_t n) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = channel;
  ValueCell cell;
  val_set_string(&cell, name, n);
  g_result_is_error = 0;
  const int r = file_resolve(&cell, -1);
  g_channel_no = channel;
  if (g_result_is_error) {
    g_result_is_error = 0;
    return r != 0 ? r : 12;
  }
  // A state the search makes new is opened and the channel saved; a state
  // another channel holds is shared.
  if (const int e = file_find_on_disks(r == 1 ? 2 : 1); e != 0) return e;
  return chan_table_op(1);
}
