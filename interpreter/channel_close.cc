// Closing the working channel. What a close lets go of (the file's uses,
// locks and holds, its library entry, a logical file, a printer's
// settings) is the file layer's, which apps/wiring.cc installs in
// g_chan_close_file; unwired, only the channel's driver and the index
// entry are there to close.
#include "interpreter/channel.h"

int (*g_chan_close_file)() = nullptr;

int chan_close_current() {
  if (g_chan_close_file != nullptr) return g_chan_close_file();
  if (g_cur_driver != nullptr && (g_cur_file != nullptr || g_cur_device != nullptr)) {
    g_io_status = 0;
    chan_driver_call(CHAN_OP_CLOSE);
  }
  g_cur_file = nullptr;
  g_cur_device = nullptr;
  return chan_table_op(4);
}
