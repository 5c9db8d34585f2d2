// What a data server holds on its internal channel (65534), on both ends
// of the wire: the one place that knows it.
//
// Invariants:
//  1. The server keeps one internal channel per session and holds a file
//     there for the one use in progress only. This side records, per
//     connection, the open-file state whose file the server holds there
//     (NetConnection::internal_state), or null.
//  2. A state this side keeps cached between uses is not held by the
//     server: each internal use that finds it cached opens it there again
//     (net_internal_reuse), unless the server holds it already.
//  3. The end of an internal use closes the server's internal channel when
//     it holds the file of that use (net_internal_end_of_use), so no use
//     of the file stays behind on the server (busy ERASE, RENAME, LOCK).
//  4. The server closes what its internal channel holds before another
//     OPEN takes it (net_internal_release_srv): a file there is never
//     overwritten while it holds its use and record locks.
#include <cstring>

#include "files/files.h"
#include "files/open_verb.h"
#include "remote/net_client.h"
#include "remote/remote.h"

bool net_internal_holds(OpenFileState* state) {
  const NetConnection* conn = net_state_conn(state);
  return state != nullptr && conn != nullptr && conn->internal_state == state;
}

void net_internal_note(NetConnection* conn, int code, OpenFileState* state, bool answered) {
  if (conn == nullptr || g_channel_no != CHAN_INTERNAL) return;
  if (code == DS_REQUEST_CLOSE && (state == nullptr || !net_file_memo(state)->has_channel)) {
    // Whatever the answer, the server lets go of its internal channel.
    conn->internal_state = nullptr;
  } else if (answered && (code == DS_REQUEST_OPEN || code == DS_REQUEST_ADD)) {
    conn->internal_state = state;
  }
}

void net_internal_created(OpenFileState* state) {
  // The server's create leaves the new file on its internal channel, as
  // the open of this use.
  if (NetConnection* conn = net_state_conn(state); conn != nullptr) conn->internal_state = state;
}

ErrorFlagWord net_internal_reuse(OpenFileState* state) {
  if (g_channel_no != CHAN_INTERNAL || state == nullptr || state->device == nullptr ||
      state->device->device_class != DEVCLASS_SERVER) {
    return 0;  // g_io_status as it was
  }
  g_cur_device = state->device;
  g_io_status = 0;
  return chan_driver_call(CHAN_OP_OPEN);
}

void net_internal_end_of_use(OpenFileState* state) {
  if (net_internal_holds(state)) net_request(state, DS_REQUEST_CLOSE);
  g_io_status = 0;
}

void net_internal_release_srv() {
  g_channel_no = CHAN_INTERNAL;
  const ChannelIndexEntry* entry = chan_index_lookup();
  if (entry != nullptr && entry->block->file != nullptr) verb_close(g_vstack_top);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
}
