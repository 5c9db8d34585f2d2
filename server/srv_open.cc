// Requests 7 (OPEN) and 43 (ADD): the multi-part OPEN that runs the same
// request again for its next candidate name, the extended block with the
// client's DLINK link record, the second-channel form that installs a
// linked physical file, and the OPEN reply built from the description
// routines behind FID( and XFD( on the opened channel.
//
// The request is worked on in g_srv_request itself: a retried multi-part
// OPEN cuts the part it used last out of the frame (and lowers its total),
// so that the frame never holds bytes beyond what srv_request_check saw.
#include <cstring>
#include <vector>

#include "dictionary/journal/journal.h"
#include "dictionary/logical/dlink_code.h"
#include "files/files.h"
#include "files/names.h"
#include "files/open_verb.h"
#include "interpreter/channel_info.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/remote.h"
#include "remote/srv_codec.h"
#include "engines/wire/wire_reply.h"
#include "server/server.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/value_cell.h"
#include "values/values.h"

namespace {

constexpr size_t FID_ROOM = 64 + OFS_NAME_MAX;
constexpr size_t LINK_LENGTH_SIZE = 3;

struct OpenName {
  uint8_t tag = 0;
  const uint8_t* name = nullptr;
  uint8_t length = 0;
};

// Step 1: where the name (or the part list) starts.
size_t name_start(const uint8_t* f) {
  if ((f[RQ_OPTIONS] & RQ_OPEN_LINK_BLOCK) == 0) return WIRE_HEADER_SIZE;
  return WIRE_HEADER_SIZE + LINK_LENGTH_SIZE + wire_get24(f + WIRE_HEADER_SIZE);
}

// Step 2: a retried multi-part OPEN drops the part it tried last.
void cut_used_part(uint8_t* f) {
  const size_t at = name_start(f);
  const size_t total = wire_get24(f + RQ_TOTAL);
  if (at + 2 > total) return;
  const size_t cut = 2 + static_cast<size_t>(f[at + 1]);
  if (at + cut > total) return;
  std::memmove(f + at, f + at + cut, total - at - cut);
  std::memset(f + total - cut, 0, cut);
  wire_put24(f + RQ_TOTAL, static_cast<uint32_t>(total - cut));
  g_srv_request_len = total - cut;
}

ValueCell* push_name(const OpenName& n) {
  ValueCell* top = g_vstack_top - 1;
  if (top < g_vstack_limit) err_raise(33);
  val_set_string(top, n.name, n.length);
  g_vstack_top = top;
  return top;
}

void set_options(const uint8_t* f) {
  const uint8_t options = f[RQ_OPTIONS];
  const char* word = (options & RQ_OPEN_OLIB) ? "OLIB" : (options & RQ_OPEN_TEXT) ? "TEXT" : nullptr;
  if (word != nullptr) {
    const size_t n = std::strlen(word);
    std::memcpy(g_opt_opt, word, n + 1);
    g_opt_opt_len = static_cast<uint32_t>(n + 1);
    g_opt_opt_given = 1;
    g_opts_present = 1;
  }
  const uint32_t size = mem_load_be_dword(f + RQ_COUNT_B);
  if (size != 0) g_opt_siz = static_cast<uint16_t>(size);
}

// Step 10: the file description of the channel just opened.
std::vector<uint8_t> build_reply(const OpenName& n, bool parts) {
  if (chan_table_op(1) != 0 || g_cur_file == nullptr) err_raise(14);
  uint8_t fid[FID_ROOM];
  chan_fid_record(fid);
  std::vector<uint8_t> out(WIRE_PREFIX_SIZE);
  if (parts) {
    out.push_back(n.tag);
    out.push_back(n.length);
    out.insert(out.end(), n.name, n.name + n.length);
  }
  const uint8_t type = fid[9];
  const uint32_t max = wire_get24(fid + 11);
  uint8_t key = fid[10];
  if (key != 0) key = static_cast<uint8_t>(key - (max <= 32767 ? 4 : 6));
  uint8_t fixed[14];
  fixed[0] = type;
  be32_put(fixed + 1, max);
  fixed[5] = key;
  fixed[6] = fid[14];
  fixed[7] = fid[15];
  be16_put(fixed + 8, static_cast<uint16_t>(g_cur_file->block_size));
  be32_put(fixed + 10, g_cur_file->blocks);
  out.insert(out.end(), fixed, fixed + sizeof fixed);
  if (type == FILE_MSORT || type == FILE_SISAM) {
    std::vector<uint8_t> keys(WIRE_REPLY_BUFFER);
    const ErrorFlagWord saved = g_io_status;
    const int k = file_isam_os_fid_info(g_cur_file, keys.data());
    g_io_status = saved;
    if (k > 0) out.insert(out.end(), keys.begin(), keys.begin() + k);
  }
  wire_put_data_prefix(out.data(), static_cast<uint32_t>(out.size() - WIRE_PREFIX_SIZE));
  return out;
}

// Step 11: the link record stays with the channel's context.
void keep_link_record(const uint8_t* f) {
  const uint32_t n = wire_get24(f + WIRE_HEADER_SIZE);
  const uint8_t* link = f + WIRE_HEADER_SIZE + LINK_LENGTH_SIZE;
  g_cur_chan_dlink = 1;
  chan_table_op(7);
  uint8_t* block = dict_link_record_keep(link, n);
  if (block == nullptr) return;  // the OPEN succeeds without it
  // Above level 1 the code's cells come in wire order; a level-1 client
  // sends them as they lie in its memory.
  DlinkLinkView view;
  if (g_srv_wire.level > 1 && dict_link_record_view(block, &view)) {
    chan_dlink_keys_from_wire(const_cast<uint8_t*>(view.code), view.code_len);
  }
  mem_free(g_cur_chan_ctx.link_record);
  g_cur_chan_ctx.link_record = block;
  chan_table_op(7);
}

// Step 12: the file opened on the internal channel is the physical file
// behind the client's dictionary-linked channel. Its use goes with the
// copy to that channel, which lets go of it at its CLOSE: the internal
// channel keeps nothing of it, so that a later OPEN there neither closes
// it under the channel nor leaves it open for the session.
void install_physical(const uint8_t* f, uint16_t linked) {
  // A keyed 'I' file with secondary keys is both: its whole records lie
  // in the data file and its sort file is the second file.
  const uint8_t keyed = (f[RQ_OPTIONS] & RQ_OPEN_LINK_KEYED) != 0 ? 1 : 0;
  const uint8_t indexed = (f[RQ_OPTIONS] & RQ_OPEN_LINK_INDEXED) != 0 ? 1 : 0;
  g_cur_chan_link_keyed = keyed;
  g_cur_chan_link_indexed = indexed;
  g_cur_chan_link_physical = 1;
  g_cur_chan_dlink = 1;
  const ChannelContext physical = g_cur_chan_ctx;
  g_channel_no = linked;
  if (chan_index_lookup() == nullptr) {
    // No channel to hand the file to: it is closed again.
    g_channel_no = CHAN_INTERNAL;
    verb_close_srv(g_vstack_top);
    err_raise(14);
  }
  g_channel_no = CHAN_INTERNAL;
  chan_table_op(4);
  g_channel_no = linked;
  const int e = chan_table_op(1);
  if (e != 0) err_raise(e);
  g_cur_chan_link_keyed |= keyed;
  g_cur_chan_link_indexed |= indexed;
  g_cur_chan_ext = physical;
  chan_table_op(7);
}

struct LinkedOpen {
  LinkedOpen(uint16_t channel, bool indexed) {
    g_jrn_linked_channel = channel;
    g_jrn_linked_indexed = indexed ? 1 : 0;
  }
  ~LinkedOpen() { g_jrn_linked_channel = 0; }
  LinkedOpen(const LinkedOpen&) = delete;
  LinkedOpen& operator=(const LinkedOpen&) = delete;
};

}  // namespace

// The shared statements carry the server's differences as profile
// branches (srv_profile_install sets the profile): no channel-number test,
// a full index refused with 16, ADD opened as OPEN, SHMEM not available and
// SOCKET ignored; CLOSE keeps its deferred close in a transaction and ERR=.
ValueCell* verb_open_srv(ValueCell* top) { return verb_open(top); }

ValueCell* verb_close_srv(ValueCell* top) { return verb_close(top); }

void srv_serve_open(bool add) {
  uint8_t* f = g_srv_request;
  const uint16_t wire_channel = mem_load_be_word(f + RQ_CHANNEL);
  const bool second_channel = (f[RQ_OPTIONS] & (RQ_OPEN_LINK_INDEXED | RQ_OPEN_LINK_KEYED)) != 0;
  // An OPEN of a channel this session has open (other than the internal
  // one) is refused as vellum refuses it: the open channel keeps its use
  // and record locks.
  if (!second_channel && g_srv_open_pending == 0 && wire_channel != 0 && wire_channel != CHAN_INTERNAL) {
    g_channel_no = wire_channel;
    if (chan_index_lookup() != nullptr) err_raise(14);
  }
  if (g_srv_open_pending != 0) {
    cut_used_part(f);
  } else if (second_channel || wire_channel == 0 || wire_channel == CHAN_INTERNAL) {
    // The internal channel is reused: what an earlier OPEN left there is
    // closed first, never overwritten while it holds its use and locks.
    net_internal_release_srv();
  }
  g_stmt_opcode = STMT_OPEN;
  if (f[RQ_OPTIONS] & RQ_OPEN_CANDIDATES) {
    f[RQ_OPTIONS] = static_cast<uint8_t>(f[RQ_OPTIONS] & ~RQ_OPEN_CANDIDATES);
    g_srv_open_pending = f[RQ_NAME_LEN];
  }
  const bool parts = g_srv_open_pending != 0;
  const size_t at = name_start(f);
  OpenName name;
  if (g_srv_open_pending != 0) {
    --g_srv_open_pending;
    name.tag = f[at];
    name.length = f[at + 1];
    name.name = f + at + 2;
  } else {
    name.length = f[RQ_NAME_LEN];
    name.name = f + at;
  }
  ValueCell* top = push_name(name);
  const uint16_t channel = second_channel ? CHAN_INTERNAL : (wire_channel == 0 ? CHAN_INTERNAL : wire_channel);
  g_channel_no = channel;
  set_options(f);
  {
    // A linked channel's physical file: its open passes the logging hook,
    // and its records name the channel (cleared however the open ends).
    const LinkedOpen linked(second_channel ? wire_channel : 0, (f[RQ_OPTIONS] & RQ_OPEN_LINK_INDEXED) != 0);
    verb_open_srv(top);
  }
  g_srv_open_pending = 0;
  g_channel_no = channel;
  std::vector<uint8_t> reply = build_reply(name, parts);
  if (f[RQ_OPTIONS] & RQ_OPEN_LINK_BLOCK) {
    keep_link_record(f);
  } else if (second_channel) {
    install_physical(f, wire_channel);
  }
  if (add) {
    // ADD: the file is closed again and opened with the ADD statement,
    // the name found as the first OPEN found it; its reply is the first's.
    g_channel_no = channel;
    verb_close_srv(g_vstack_top);
    g_vstack_top = g_vstack_base;
    top = push_name(name);
    g_stmt_opcode = STMT_ADD;
    g_channel_no = wire_channel;
    set_options(f);
    verb_open_srv(top);
  }
  srv_send_reply(reply.data(), reply.size());
}
