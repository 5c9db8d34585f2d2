// The two channel contexts of a linked channel: the data file's and its
// second file's, exchanged between the working copy and the second
// working copy through a swap area.
#include "dictionary/logical/logical_file.h"
#include "files/files.h"

uint8_t g_link_side = 0;

void dict_swap_link_context(uint8_t side) {
  if (side == g_link_side) return;
  const ChannelContext swap = g_cur_chan_ctx;
  g_cur_chan_ctx = g_cur_chan_ext;
  g_cur_chan_ext = swap;
  g_link_side = side;
}
