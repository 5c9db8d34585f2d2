// Request dispatch: one row per request code (handler and channel rule),
// expanded from the code list that the client's builder and the codec
// share, so that no code can be missing. Every handler runs after
// srv_request_check has verified the request's lengths; errors are raised
// and answered by the session loop's recovery point.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/logical/dlink_code.h"
#include "files/files.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "files/open_verb.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/server_requests.h"
#include "remote/srv_codec.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "server/server.h"
#include "values/cipher.h"
#include "values/errors.h"
#include "values/memory.h"

uint8_t g_srv_session_info[WIRE_INFO_SIZE];

namespace {

struct Request {
  const uint8_t* frame;
  size_t length;
  ServerRequestHeader h;
  WireRequestParts parts;
};

enum ChannelRule : uint8_t {
  CH_NONE,        // no channel
  CH_SELECT,      // 0 -> 65534; a failed selection is answered at once
  CH_SELECT_32763,  // 0 -> 32763 (SAVE, truncate)
  CH_UNCHECKED,   // 0 -> 65534; the selection's result is not answered
  CH_RAW,         // bytes 8-9 as they stand, result not answered (57)
  CH_LOG,         // the transaction log's channel
};

using Handler = void (*)(Request& rq);
struct DispatchRow {
  Handler handler;
  ChannelRule rule;
};

uint8_t s_password[WIRE_PASSWORD_SIZE];
ChannelContext s_saved_context[2];
bool s_context_saved[2] = {false, false};
bool s_kept_internal = false;  // s_saved_context[0] holds the use of a file of the internal channel
uint8_t s_reply[64];

// ---- helpers ------------------------------------------------------------------------
void reply_empty() {
  const size_t n = wire_put_empty_reply(s_reply);
  srv_send_reply(s_reply, n);
}

void reply_value(uint32_t value) {
  const size_t n = wire_put_value_reply(s_reply, value);
  srv_send_reply(s_reply, n);
}

// Raises the error of a failed driver call (bit 30 of g_io_status).
void raise_status() {
  if (g_io_status & ERRF_FAILED) err_raise_from_flags(0);
}

ErrorFlagWord run_driver(uint32_t op) {
  g_opts_present = 1;
  return chan_driver_call(op);
}

// The file a request needs: an unopened channel answers 14 rather than
// reaching a missing state or a closed handle.
void need_file() {
  if (g_cur_file == nullptr || g_cur_driver == nullptr) err_raise(14);
}

// The key area, its length word and the longer of SIZ= and the record.
void reserve_io(uint32_t extra) {
  uint32_t rec = g_opt_siz > g_cur_rec_len ? g_opt_siz : g_cur_rec_len;
  if (rec < extra) rec = extra;
  if (rec < 256) rec = 256;
  const uint32_t need = g_cur_key_len + 2 + rec + 256;
  if (g_io_buffer != nullptr && g_io_buffer_cap >= need) return;
  const int e = buf_io_reserve(need);
  if (e != 0) err_raise(e);
}

// KEY= at the buffer start, zero-padded to the channel's key length.
void place_key(const Request& rq) {
  const size_t n = rq.parts.key.n;
  const size_t area = g_cur_key_len > n ? g_cur_key_len : n;
  std::memset(g_io_buffer, 0, area);
  std::memcpy(g_io_buffer, rq.parts.key.p, n);
  g_opt_key_given = 1;
  g_io_data_len = static_cast<uint32_t>(n);
}

void set_position(const Request& rq) {
  g_cur_rec_index = static_cast<uint32_t>(rq.h.position);
  g_cur_rec_index_hi = 0;
}

void set_srt(const Request& rq) {
  std::memset(g_opt_srt, 0, OPT_SRT_SIZE);
  const size_t n = rq.parts.srt.n < OPT_SRT_SIZE ? rq.parts.srt.n : OPT_SRT_SIZE;
  std::memcpy(g_opt_srt, rq.parts.srt.p, n);
  g_opt_srt_given = 1;
}

// ---- handlers -------------------------------------------------------------------------
// Statements and services whose server forms come with later work.
void not_available(Request&) { err_raise(-1); }

constexpr uint8_t READ_STATEMENTS[] = {
    STMT_FIND,  STMT_FIND_RECORD,  STMT_PREAD,    STMT_PREAD_RECORD,    STMT_READ,
    STMT_READ_RECORD, STMT_PEXTRACT, STMT_PEXTRACT_RECORD, STMT_EXTRACT, STMT_EXTRACT_RECORD,
};

void h_read(Request& rq) {
  const unsigned index = rq.h.code - DS_REQUEST_FIND;
  g_stmt_opcode = READ_STATEMENTS[index];
  need_file();
  g_io_data_len = 0;
  g_opt_siz = rq.h.siz;
  reserve_io(0);
  if (g_cur_file_type == FILE_TEXT || (rq.h.options & RQ_OPT_IND)) set_position(rq);
  if (rq.h.options & RQ_OPT_KEY) {
    place_key(rq);
  } else if (rq.h.options & RQ_OPT_IND) {
    g_opt_ind_given = 1;
  }
  if (rq.h.options & RQ_OPT_SRT) set_srt(rq);
  run_driver(index % 2 == 0 ? CHAN_OP_READ : CHAN_OP_READ_RECORD);
  raise_status();
  srv_reply_data();
}

void h_write(Request& rq) {
  g_stmt_opcode = rq.h.code == DS_REQUEST_WRITE ? STMT_WRITE : STMT_WRITE_RECORD;
  need_file();
  g_io_data_len = 0;
  const size_t n = rq.parts.data.n;
  if (n > 0xFFFF) err_raise(32);
  reserve_io(static_cast<uint32_t>(n));
  if (rq.h.options & RQ_OPT_KEY) {
    place_key(rq);
  } else if (rq.h.options & RQ_OPT_IND) {
    set_position(rq);
    g_opt_ind_given = 1;
  }
  g_io_state.opt_append = (rq.h.options & RQ_OPT_APPEND) ? 1 : 0;
  g_io_state.opt_lock = (rq.h.options & RQ_OPT_LOCK) ? 1 : 0;
  if (rq.h.options & RQ_OPT_DOM) g_opt_dom_line = 1;
  const uint16_t len16 = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer + g_cur_key_len, &len16, 2);
  std::memcpy(g_io_buffer + g_cur_key_len + 2, rq.parts.data.p, n);
  run_driver(CHAN_OP_WRITE);
  raise_status();
  reply_empty();
}

void h_key(Request& rq) {
  static const uint32_t OPS[] = {CHAN_OP_FIRST_KEY, CHAN_OP_PREVIOUS_KEY, CHAN_OP_NEXT_KEY,
                                 CHAN_OP_LAST_KEY};
  need_file();
  reserve_io(0);
  size_t n;
  const uint8_t* key;
  if (g_cur_key_valid && !g_cur_chan_pos_flag && g_cur_file_type != FILE_MSORT &&
      g_cur_file_type != FILE_SISAM) {
    key = g_cur_key;
    n = g_cur_key_len < CHAN_KEY_AREA ? g_cur_key_len : CHAN_KEY_AREA;
  } else {
    if (rq.parts.srt.n != 0) set_srt(rq);
    run_driver(OPS[rq.h.code - DS_REQUEST_FKY]);
    raise_status();
    key = g_io_buffer;
    n = g_io_data_len < g_io_buffer_cap ? g_io_data_len : g_io_buffer_cap;
  }
  chan_table_op(7);
  std::vector<uint8_t> frame(4 + n);
  wire_put_data_prefix(frame.data(), static_cast<uint32_t>(n));
  std::memcpy(frame.data() + 4, key, n);
  srv_send_reply(frame.data(), frame.size());
}

void h_close(Request&) {
  if (g_channel_no == CHAN_INTERNAL && g_cur_file == nullptr && s_kept_internal) {
    // ENCRYPT's source, kept aside by request 47, is the client's other
    // file of the internal channel: its CLOSE comes when nothing else is
    // open there.
    s_kept_internal = false;
    g_cur_chan_ctx = s_saved_context[0];
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
    chan_table_op(7);
  }
  verb_close_srv(g_vstack_top);
  reply_empty();
}

// LOCK takes the channel as the other requests do (0 is the internal
// channel); UNLOCK numbers 0 as 32763 and the internal channel as 32764,
// as the protocol has always done.
void h_lock(Request& rq) {
  g_channel_no = rq.h.channel == 0 ? CHAN_INTERNAL : rq.h.channel;
  verb_lock(g_vstack_top);
  reply_empty();
}

void h_unlock(Request& rq) {
  const uint16_t c = rq.h.channel;
  g_channel_no = c == 0 ? 32763 : c == CHAN_INTERNAL ? 32764 : c;
  verb_unlock(g_vstack_top);
  reply_empty();
}

void h_open(Request& rq) { srv_serve_open(rq.h.code == DS_REQUEST_ADD); }

void h_remove(Request& rq) {
  need_file();
  reserve_io(0);
  place_key(rq);
  run_driver(CHAN_OP_REMOVE);
  raise_status();
  reply_empty();
}

void h_save(Request& rq) {
  need_file();
  const uint32_t n = static_cast<uint32_t>(rq.parts.data.n);
  if (n != 0 && file_os_write_at(rq.h.position, rq.parts.data.p, n) != n) {
    srv_reply_status(0);
    return;
  }
  reply_empty();
}

void h_load(Request& rq) {
  need_file();
  if (rq.h.count_b != 0) g_cur_rec_len = rq.h.count_b;
  const uint32_t size = rq.h.size;
  if (buf_io_reserve(static_cast<size_t>(size) + 4) != 0 || g_io_buffer_cap < size + 4) err_raise(32);
  g_prog_xfer = g_io_buffer + 4;
  g_prog_xfer_len = size;
  run_driver(CHAN_OP_LOAD);
  raise_status();
  g_io_buffer[0] = 0;
  wire_put24(g_io_buffer + 1, size);
  srv_send_reply(g_io_buffer, 4 + static_cast<size_t>(size), true);
}

void h_list(Request&) {}

void h_release(Request&) {
  srv_report_event(SRV_EVENT_END, 0, nullptr, 0);
  g_srv_session_over = 1;
}

void h_before_image(Request& rq) {
  need_file();
  g_opt_key_given = rq.frame[RQ_SELECTOR + 1];  // byte 24
  const size_t n = rq.parts.data.n;
  if (buf_io_reserve(n + 256) != 0) err_raise(32);
  std::memcpy(g_io_buffer, rq.parts.data.p, n);
  const ErrorFlagWord status = run_driver(CHAN_OP_BEFORE_IMAGE);
  const size_t data = g_cur_rec_len + 2 + g_cur_key_len;
  const size_t shown = data < g_io_buffer_cap ? data : g_io_buffer_cap;
  std::vector<uint8_t> frame;
  if (status & ERRF_FAILED) {
    frame.resize(12 + shown);
    wire_put_data_prefix(frame.data(), static_cast<uint32_t>(shown + 8));
    frame[4] = 1;
    wire_put24(frame.data() + 5, static_cast<uint32_t>(err_flags_to_basic_srv(status)) & 0xFFFFFF);
    wire_put_data_prefix(frame.data() + 8, static_cast<uint32_t>(shown));
    std::memcpy(frame.data() + 12, g_io_buffer, shown);
  } else {
    frame.resize(8 + shown);
    wire_put_data_prefix(frame.data(), static_cast<uint32_t>(shown + 4));
    wire_put_data_prefix(frame.data() + 4, static_cast<uint32_t>(shown));
    std::memcpy(frame.data() + 8, g_io_buffer, shown);
  }
  srv_send_reply(frame.data(), frame.size());
}

// The cipher pass on the target: the source is the context request 47
// kept, the key the password of request 46 enciphered with itself, as
// vellum makes it for its own pass.
void h_encrypt(Request&) {
  need_file();
  g_encrypt_source = s_context_saved[0] ? &s_saved_context[0] : nullptr;
  std::memcpy(g_encrypt_key, s_password, sizeof g_encrypt_key);
  crypt_des_encrypt_block(g_encrypt_key, g_encrypt_key);
  run_driver(CHAN_OP_ENCRYPT);
  g_encrypt_source = nullptr;
  std::memset(g_encrypt_key, 0, sizeof g_encrypt_key);
  raise_status();
  reply_empty();
}

void h_password(Request& rq) {
  std::memcpy(s_password, rq.parts.fixed.p, WIRE_PASSWORD_SIZE);
  reply_empty();
}

void h_save_context(Request&) {
  need_file();
  if (g_channel_no == CHAN_INTERNAL && s_kept_internal) {
    // A source kept by an earlier request 47 that was never closed.
    const ChannelContext source = g_cur_chan_ctx;
    g_cur_chan_ctx = s_saved_context[0];
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
    chan_table_op(7);
    verb_close_srv(g_vstack_top);
    g_cur_chan_ctx = source;
    chan_table_op(7);
  }
  s_saved_context[0] = g_cur_chan_ctx;
  s_context_saved[0] = true;
  if (g_channel_no == CHAN_INTERNAL) {
    // The client opens ENCRYPT's target on the internal channel as well:
    // the kept context holds the source's use from here, so that the
    // target's OPEN, which closes what the channel holds, leaves it open.
    s_kept_internal = true;
    chan_table_op(4);
  }
  reply_empty();
}

void h_swap_files(Request&) {
  need_file();
  if (!s_context_saved[0] || s_saved_context[0].file == nullptr) err_raise(14);
  std::memcpy(g_cur_file->new_name, s_saved_context[0].file->name, sizeof g_cur_file->new_name);
  s_saved_context[1] = g_cur_chan_ctx;
  s_context_saved[1] = true;
  g_cur_chan_ctx = s_saved_context[0];
  // The kept source is the channel's context from here: its use goes with
  // the channel, never closed a second time as the kept one.
  s_kept_internal = false;
  reply_empty();
}

void h_restore_context(Request&) {
  if (!s_context_saved[1]) err_raise(14);
  g_cur_chan_ctx = s_saved_context[1];
  reply_empty();
}

void h_log(Request& rq) {
  need_file();
  switch (rq.h.code) {
    case DS_REQUEST_LOG_LOCK: reply_value(lock_file_use(1) ? 1 : 0); return;
    case DS_REQUEST_LOG_UNLOCK: reply_value(lock_file_use(0) ? 1 : 0); return;
    case DS_REQUEST_LOG_SEEK: reply_value(file_os_seek(g_cur_file, rq.h.size) ? 1 : 0); return;
    case DS_REQUEST_LOG_SIZE: reply_value(static_cast<uint32_t>(file_os_size(g_cur_file))); return;
    case DS_REQUEST_LOG_WRITE:
      reply_value(static_cast<uint32_t>(
          file_os_write_at(rq.h.position, rq.parts.data.p, static_cast<uint32_t>(rq.parts.data.n))));
      return;
    default: break;
  }
  // 54: the count is bounded by the buffer after the key area and its
  // length word, and a failed read is answered as an error, never with
  // stale bytes (a ROLLBACK would write them into data files).
  const size_t at = g_cur_key_len + 2;
  const size_t count = rq.h.data_len;
  if (count > 0xFFFF) err_raise(32);
  if (g_io_buffer == nullptr || g_io_buffer_cap < at + count) {
    if (buf_io_reserve(at + count) != 0 || g_io_buffer_cap < at + count) err_raise(32);
  }
  g_io_status = 0;
  int64_t got;
  if (g_cur_file->directory) {
    got = file_os_read_or_dir(rq.h.position, g_io_buffer + at, static_cast<uint32_t>(count)) ? static_cast<int64_t>(count) : -1;
  } else {
    got = count == 0 ? 0 : file_os_read_at(rq.h.position, g_io_buffer + at, static_cast<uint32_t>(count));
  }
  if (got < 0 || static_cast<size_t>(got) != count) {
    if ((g_io_status & ERRF_FAILED) == 0) g_io_status = ERRF_FAILED | 0x400;
    raise_status();
  }
  const uint16_t n = static_cast<uint16_t>(count);
  std::memcpy(g_io_buffer + g_cur_key_len, &n, 2);
  srv_reply_data();
}

void h_logging(Request& rq) {
  g_txn_client_state = rq.frame[RQ_DATA_LEN + 3];
  reply_empty();
}

// 57: the record locks the channel holds (a transaction's end); other
// channels of the same file keep theirs.
void h_release_locks(Request&) {
  if (g_cur_file != nullptr) {
    std::vector<RecordLockNode*> nodes;
    for (RecordLockNode* n = g_cur_file->lock_list; n != nullptr; n = n->next) {
      if (n->owner == g_channel_no) nodes.push_back(n);
    }
    RecordLockNode* saved = g_cur_lock_node;
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      g_cur_lock_node = *it;
      lock_release_node(2);
      if (saved == *it && g_cur_lock_node == nullptr) saved = nullptr;
    }
    g_cur_lock_node = saved;
  }
  reply_empty();
}

void h_task_number(Request& rq) {
  const uint32_t n = srv_take_task_number(rq.h.data_len);
  reply_value(n);
  srv_registry_write();
}

void h_start(Request&) {
  reply_empty();
  srv_report_event(SRV_EVENT_START, 0, nullptr, 0);
}

void h_truncate(Request&) {
  need_file();
  if (!file_os_truncate(g_cur_file)) raise_status();
  reply_empty();
}

void h_session_options(Request& rq) {
  g_waitlock = static_cast<uint8_t>(rq.h.size > 255 ? 255 : rq.h.size);
  for (int i = 0; i < PRM_FLAG_COUNT; ++i) {
    if (i == PRM_JOURNALING) continue;
    *prm_flag(i) = rq.parts.fixed.p[i] != 0 ? 1 : 0;
  }
  reply_empty();
}

void h_logon(Request& rq) {
  g_srv_wire.level = rq.h.selector;
  if (!srv_load_client_access()) {
    const size_t n = wire_put_logon_refusal(s_reply);
    srv_send_reply(s_reply, n);
    srv_report_event(SRV_EVENT_END, 0, nullptr, 0);
    g_srv_session_over = 1;
    return;
  }
  const std::vector<uint8_t>& list = srv_access_list();
  std::vector<uint8_t> frame(LOGON_LIST + list.size());
  const size_t n = wire_put_logon_reply(frame.data(), frame.size(), g_srv_wire.seed, list.data(), list.size());
  srv_send_reply(frame.data(), n);
  srv_registry_write();
}

// Who the client is, kept for the session and journaled as "BI" while
// the server journals.
void h_client_info(Request& rq) {
  std::memset(g_srv_session_info, 0, sizeof g_srv_session_info);
  const size_t n = rq.parts.fixed.n < WIRE_INFO_SIZE ? rq.parts.fixed.n : WIRE_INFO_SIZE;
  std::memcpy(g_srv_session_info, rq.parts.fixed.p, n);
  if (g_journal_active) jrn_write_session_info(g_srv_session_info);
  reply_empty();
}

}  // namespace

// The server's DLINK layer is the shared one: it takes the link data from
// the channel's link record under the profile.
void dict_dlink_io_srv() { dict_dlink_io(); }

namespace {

// Request 69: one operation of a DLINK channel, run by the DLINK layer on
// the link data the channel's OPEN kept.
void h_dlink(Request& rq) {
  need_file();
  g_io_data_len = 0;
  g_opts_present = 1;
  const uint8_t o = rq.h.options;
  if (o & RQ_OPT_DOM) g_opt_dom_line = 1;
  g_io_state.opt_lock = (o & RQ_OPT_LOCK) ? 1 : 0;
  g_io_state.opt_append = (o & RQ_OPT_APPEND) ? 1 : 0;
  if (o & RQ_OPT_IND) {
    set_position(rq);
    g_opt_ind_given = 1;
  }
  g_stmt_opcode = rq.h.selector;
  const uint32_t op = rq.h.count_b;
  g_io_op = op;
  g_opt_siz = rq.h.siz;
  g_cur_chan_link_keyed = rq.h.link_keyed;
  g_cur_chan_link_indexed = rq.h.link_indexed;
  const uint32_t area = chan_io_key_area();
  const size_t n = rq.parts.data.n;
  reserve_io(static_cast<uint32_t>(area + n));
  if (o & RQ_OPT_KEY) place_key(rq);
  if (o & RQ_OPT_SRT) set_srt(rq);
  if (op == CHAN_OP_REMOVE && g_cur_key_len == 0) {
    // A data file without a key: the default record that takes the
    // removed record's place, where REMOVE lays it out.
    std::memcpy(g_io_buffer, rq.parts.data.p, n);
    g_io_data_len = static_cast<uint32_t>(n);
  } else if (op == CHAN_OP_REMOVE && (o & (RQ_OPT_KEY | RQ_OPT_IND)) == 0) {
    // REMOVE of the held record: its key is this side's.
    if (!g_cur_key_valid) err_raise(13);
    std::memcpy(g_io_buffer, g_cur_key, area < CHAN_KEY_AREA ? area : CHAN_KEY_AREA);
  } else if (op == CHAN_OP_WRITE) {
    // The record behind the key area and its length word; with no record
    // length the record is the key area itself.
    uint16_t len16 = static_cast<uint16_t>(n);
    if (g_cur_rec_len == 0) {
      std::memcpy(g_io_buffer, rq.parts.data.p, n);
      len16 = 0;
    } else {
      std::memcpy(g_io_buffer + area + 2, rq.parts.data.p, n);
    }
    std::memcpy(g_io_buffer + area, &len16, 2);
  }
  // Clients of level 1 send their key code's cells in their own order.
  g_dlink_key_order_rule = g_srv_wire.level <= 1 ? 1 : 0;
  g_io_status = 0;
  dict_dlink_io_srv();
  raise_status();
  if (op == CHAN_OP_WRITE || op == CHAN_OP_REMOVE) {
    reply_empty();
    return;
  }
  const bool key_op = op == CHAN_OP_NEXT_KEY || op == CHAN_OP_PREVIOUS_KEY || op == CHAN_OP_FIRST_KEY ||
                      op == CHAN_OP_LAST_KEY;
  std::vector<uint8_t> frame;
  if (key_op) {
    if (g_cur_chan_link_keyed && g_cur_chan_ctx.dlink_state_a == 0 && g_io_data_len != 0 && g_io_buffer[0] == 0xFF) {
      g_io_status = ERRF_FAILED | ERRF_END_OF_FILE;
      raise_status();
    }
    chan_table_op(7);
    const size_t k = g_io_data_len < g_io_buffer_cap ? g_io_data_len : g_io_buffer_cap;
    frame.resize(WIRE_PREFIX_SIZE + k);
    std::memcpy(frame.data() + WIRE_PREFIX_SIZE, g_io_buffer, k);
  } else {
    uint16_t len16 = 0;
    std::memcpy(&len16, g_io_buffer + area, 2);
    if (area + 2 + static_cast<size_t>(len16) > g_io_buffer_cap) err_raise(32);
    frame.resize(WIRE_PREFIX_SIZE + len16);
    std::memcpy(frame.data() + WIRE_PREFIX_SIZE, g_io_buffer + area + 2, len16);
  }
  wire_put_data_prefix(frame.data(), static_cast<uint32_t>(frame.size() - WIRE_PREFIX_SIZE));
  srv_send_reply(frame.data(), frame.size());
}

void h_format_include(Request& rq) { srv_serve_format_include(rq.parts); }
void h_link_include(Request& rq) { srv_serve_link_include(rq.parts); }
void h_printer_table(Request& rq) { srv_serve_printer_table(rq.h, rq.parts); }

void h_file_info(Request& rq) { srv_serve_file_info({&rq.h, &rq.parts}); }
void h_file_statement(Request& rq) { srv_serve_file_statement({&rq.h, &rq.parts}); }

void h_process_id(Request& rq) {
  if (rq.h.data_len != 0) srv_kill_process(rq.h.data_len);
  reply_value(static_cast<uint32_t>(getpid()));
}

// ---- the table ---------------------------------------------------------------------------
constexpr DispatchRow row_for(int code) {
  switch (code) {
    case DS_REQUEST_OPEN:
    case DS_REQUEST_ADD: return {h_open, CH_NONE};
    case DS_REQUEST_CLOSE: return {h_close, CH_SELECT};
    case DS_REQUEST_FIND: case DS_REQUEST_FIND_RECORD: case DS_REQUEST_PREAD:
    case DS_REQUEST_PREAD_RECORD: case DS_REQUEST_READ: case DS_REQUEST_READ_RECORD:
    case DS_REQUEST_PEXTRACT: case DS_REQUEST_PEXTRACT_RECORD: case DS_REQUEST_EXTRACT:
    case DS_REQUEST_EXTRACT_RECORD: return {h_read, CH_SELECT};
    case DS_REQUEST_WRITE_RECORD: case DS_REQUEST_WRITE: return {h_write, CH_SELECT};
    case DS_REQUEST_FKY: case DS_REQUEST_PKY: case DS_REQUEST_KEY:
    case DS_REQUEST_LKY: return {h_key, CH_UNCHECKED};
    case DS_REQUEST_LOCK: return {h_lock, CH_NONE};
    case DS_REQUEST_UNLOCK: return {h_unlock, CH_NONE};
    case DS_REQUEST_REMOVE: return {h_remove, CH_SELECT};
    case DS_REQUEST_SAVE: return {h_save, CH_SELECT_32763};
    case DS_REQUEST_LOAD: return {h_load, CH_SELECT};
    case DS_REQUEST_LIST: return {h_list, CH_NONE};
    case DS_REQUEST_RELEASE: return {h_release, CH_NONE};
    case DS_REQUEST_RESTORE_ACCESS: return {h_before_image, CH_SELECT};
    case DS_REQUEST_ENCRYPT: return {h_encrypt, CH_UNCHECKED};
    case DS_REQUEST_PASSWORD: return {h_password, CH_NONE};
    case DS_REQUEST_SAVE_CONTEXT: return {h_save_context, CH_UNCHECKED};
    case DS_REQUEST_SWAP_FILES: return {h_swap_files, CH_UNCHECKED};
    case DS_REQUEST_RESTORE_CONTEXT: return {h_restore_context, CH_UNCHECKED};
    case DS_REQUEST_LOG_LOCK: case DS_REQUEST_LOG_UNLOCK: case DS_REQUEST_LOG_SEEK:
    case DS_REQUEST_LOG_SIZE: case DS_REQUEST_LOG_READ: case DS_REQUEST_LOG_WRITE: return {h_log, CH_LOG};
    case DS_REQUEST_LOGGING_FLAGS: return {h_logging, CH_NONE};
    case DS_REQUEST_RELEASE_LOCKS: return {h_release_locks, CH_RAW};
    case DS_REQUEST_TASK_NUMBER: return {h_task_number, CH_NONE};
    case DS_REQUEST_START: return {h_start, CH_NONE};
    case DS_REQUEST_TRUNCATE: return {h_truncate, CH_SELECT_32763};
    case DS_REQUEST_SESSION_OPTIONS: return {h_session_options, CH_NONE};
    case DS_REQUEST_LOGON: return {h_logon, CH_NONE};
    case DS_REQUEST_CLIENT_INFO: return {h_client_info, CH_NONE};
    case DS_REQUEST_PROCESS_ID: return {h_process_id, CH_NONE};
    case DS_REQUEST_UNUSED_58: case DS_REQUEST_UNUSED_59:
    case DS_REQUEST_UNUSED_60: return {nullptr, CH_NONE};
    case DS_REQUEST_IND: case DS_REQUEST_FID: case DS_REQUEST_FST:
    case DS_REQUEST_XFD: return {h_file_info, CH_NONE};
    case DS_REQUEST_DIRECT: case DS_REQUEST_INDEXED: case DS_REQUEST_SERIAL: case DS_REQUEST_SORT:
    case DS_REQUEST_MSORT: case DS_REQUEST_SISAM: case DS_REQUEST_TEXT: case DS_REQUEST_PROGRAM:
    case DS_REQUEST_ERASE: case DS_REQUEST_RENAME: case DS_REQUEST_INITFILE: case DS_REQUEST_ADDSORT:
    case DS_REQUEST_REMSORT: case DS_REQUEST_DROP: return {h_file_statement, CH_NONE};
    case DS_REQUEST_FORMAT_INCLUDE: return {h_format_include, CH_NONE};
    case DS_REQUEST_LINK_INCLUDE: return {h_link_include, CH_NONE};
    case DS_REQUEST_PRINTER_TABLE: return {h_printer_table, CH_NONE};
    case DS_REQUEST_DLINK_IO: return {h_dlink, CH_SELECT};
    default: return {not_available, CH_NONE};
  }
}

const DispatchRow DISPATCH[] = {
#define X(id, code, name, fields, payload, reply) row_for(code),
#include "engines/wire/request_codes.def"
#undef X
};
static_assert(sizeof DISPATCH / sizeof DISPATCH[0] == DS_REQUEST_COUNT);

// Selection by the row's rule: false when a failed selection was answered.
bool select_channel(ChannelRule rule, uint16_t channel) {
  switch (rule) {
    case CH_NONE: return true;
    case CH_SELECT:
    case CH_UNCHECKED: g_channel_no = channel == 0 ? CHAN_INTERNAL : channel; break;
    case CH_SELECT_32763: g_channel_no = channel == 0 ? 32763 : channel; break;
    case CH_RAW: g_channel_no = channel; break;
    case CH_LOG: g_channel_no = CHAN_TXN_LOG; break;
  }
  const int e = chan_table_op(1);
  if (e == 0 || rule == CH_UNCHECKED || rule == CH_RAW || rule == CH_LOG) {
    if (e != 0) std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return true;
  }
  srv_reply_status(e);
  return false;
}

}  // namespace

bool srv_dispatch(const uint8_t* frame, size_t length) {
  Request rq;
  rq.frame = frame;
  rq.length = length;
  // A multi-part OPEN that runs again was checked on its first run; its
  // cuts keep it inside what was checked.
  WireDecodeResult decoded;
  int check = 0;
  if (g_srv_open_pending != 0) {
    decoded = wire_decode_request(frame, length, &rq.h, &rq.parts);
  } else {
    check = srv_request_check(frame, length, &rq.h, &rq.parts, &decoded);
  }
  if (check != 0) {
    srv_reply_status(check);
    return true;
  }
  if (decoded != WIRE_DECODE_OK) {
    srv_report_event(SRV_EVENT_FAILURE, 0, nullptr, 0);
    return false;
  }
  const DispatchRow& row = DISPATCH[rq.h.code];
  if (row.handler == nullptr) {
    srv_report_event(SRV_EVENT_FAILURE, 0, nullptr, 0);
    return false;
  }
  // A session that starts without a log-on (a reconnected client sends
  // 71 first) runs under its address's list all the same.
  if (!srv_access_loaded() && rq.h.code != DS_REQUEST_LOGON && rq.h.code != DS_REQUEST_RELEASE &&
      !srv_load_client_access()) {
    srv_reply_status(13);
    srv_report_event(SRV_EVENT_END, 0, nullptr, 0);
    g_srv_session_over = 1;
    return true;
  }
  if (!select_channel(row.rule, rq.h.channel)) return true;
  row.handler(rq);
  return true;
}

void srv_dispatch_reset() {
  s_context_saved[0] = s_context_saved[1] = false;
  s_kept_internal = false;
  srv_access_reset();
  g_txn_client_state = 0;
}
