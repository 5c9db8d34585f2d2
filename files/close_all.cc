// Closing every channel at END, STOP, BEGIN, EDITF, CLOSE without a
// channel and RELEASE. The callers run the pending CLOSE methods first
// (except RELEASE); this routine closes what is left.
#include <cstring>

#include "files/device_hooks.h"
#include "files/files.h"
#include "files/ooio_internal.h"

void chan_close_all() {
  // A begun transaction is rolled back before its files go.
  if (g_log_flags & 0x02) g_file_dict_hooks.rollback_silent();
  if (g_chan_index == nullptr) return;
  // Channel 0 (first) and the internal channel (last) are spared; so are
  // the journal channel and channels holding a table loaded at OPEN.
  ChannelIndexEntry* at = g_chan_index + 1;
  while (at < g_chan_index_end - 1) {
    uint16_t channel = at->channel;
    if (channel == CHAN_JOURNAL || at->block->table_ref) {
      ++at;
      continue;
    }
    ptrdiff_t place = at - g_chan_index;
    g_channel_no = channel;
    int err = chan_table_op(6);
    bool removed = false;
    if (err == 0) {
      if (channel == CHAN_TXN_LOG) {
        g_file_dict_hooks.log_close();
        // The transaction log is closed by its own statement; when that
        // cannot run its entry stays, and the walk must not loop on it.
        removed = chan_index_lookup() == nullptr;
        if (!removed) std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
      } else if (g_cur_file == nullptr) {
        chan_table_op(4);
        removed = true;
      } else {
        // A channel closed here without its CLOSE method leaves the list of
        // channels using a definition.
        if (g_cur_chan_ctx.ooio_active) chan_ooio_unlist_channel(channel);
        chan_close_current();
        removed = chan_index_lookup() == nullptr;
      }
    }
    g_channel_no = 0;
    at = g_chan_index + place;
    // Closing removes the entry, so the walk stays at the same place; an
    // entry that could not be removed is passed over.
    if (!removed) ++at;
  }
}
