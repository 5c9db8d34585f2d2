// Record operations of a DLINK channel: the data file keyed by the primary
// key (or addressed by record number when it has none) and the sort file
// holding one key-only record per secondary key value [key number][value]
// [primary key or six-digit record number]. This file holds the dispatch
// and the internal driver calls; the handlers live in dlink_update.cc
// (WRITE, REMOVE) and dlink_read.cc (reads and the key functions).
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/dlink_internal.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "files/io.h"
#include "files/sisam.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/record_text.h"
#include "interpreter/server_requests.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

// Puts back what the internal calls change, on every way out.
struct DlinkRestore {
  uint8_t stmt = g_stmt_opcode;
  uint8_t key_given = g_opt_key_given;
  uint8_t ind_given = g_opt_ind_given;
  uint32_t key_len_given = g_key_len_given;
  ~DlinkRestore() {
    dict_swap_link_context(0);
    g_stmt_opcode = stmt;
    g_opt_key_given = key_given;
    g_opt_ind_given = ind_given;
    g_key_len_given = key_len_given;
  }
};

// Roads of the dispatch beside the operation codes.
constexpr uint32_t DLINK_WHOLE_IO = 0x10000;
constexpr uint32_t DLINK_DRIVER_IO = 0x10001;

// A read or key function of key 255 on a keyed pair: the channel's key
// number, or the one SRT= names.
bool pair_whole_records(const DlinkOp& op) {
  if (!g_cur_chan_link_keyed) return false;
  switch (op.io_op) {
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
    case CHAN_OP_NEXT_KEY:
    case CHAN_OP_PREVIOUS_KEY:
    case CHAN_OP_FIRST_KEY:
    case CHAN_OP_LAST_KEY:
      return (op.srt_given ? op.k : g_cur_chan_ctx.dlink_state_a) == DK_WHOLE_RECORD;
    default:
      return false;
  }
}

}  // namespace

uint64_t dlink_record_number() {
  dict_swap_link_context(0);
  return static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index;
}

void dlink_set_record_number(uint64_t n) {
  dict_swap_link_context(0);
  g_cur_rec_index = static_cast<uint32_t>(n);
  g_cur_rec_index_hi = static_cast<uint32_t>(n >> 32);
}

std::string dlink_record_digits(uint64_t n) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(n % 1000000));
  return std::string(digits, DLINK_RECORD_DIGITS);
}

ErrorFlagWord dlink_side_call(uint8_t side, uint32_t op, uint8_t stmt, const std::string* key,
                              const std::string* rec, bool index) {
  dict_swap_link_context(side);
  const uint32_t kl = g_cur_key_len;
  const size_t rec_room =
      rec != nullptr && rec->size() > g_cur_rec_len ? rec->size() : g_cur_rec_len;
  if (buf_io_reserve(static_cast<size_t>(CHAN_KEY_AREA) + 2 + rec_room) != 0) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return g_io_status;
  }
  std::memset(g_io_buffer, 0, kl);
  if (key != nullptr) std::memcpy(g_io_buffer, key->data(), key->size() < kl ? key->size() : kl);
  const uint16_t n = rec != nullptr ? static_cast<uint16_t>(rec->size()) : 0;
  std::memcpy(g_io_buffer + kl, &n, 2);
  if (n != 0) std::memcpy(g_io_buffer + kl + 2, rec->data(), n);
  g_stmt_opcode = stmt;
  g_opt_key_given = key != nullptr ? 1 : 0;
  g_opt_ind_given = key == nullptr && index ? 1 : 0;
  g_key_len_given = 0;
  g_io_data_len = key != nullptr ? kl : 0;
  g_io_status = 0;
  return chan_driver_call(op);
}

std::string dlink_side_record() {
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
  return std::string(reinterpret_cast<const char*>(g_io_buffer + g_cur_key_len + 2), n);
}

void dlink_record_to_statement(const DlinkOp& op) {
  // After the data file's key area (on a keyed channel longer than the
  // primary key: it also holds the whole records' keys).
  dict_swap_link_context(0);
  const uint32_t from = g_cur_key_len;
  if (op.area == from) return;
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + from, 2);
  if (buf_io_reserve(static_cast<size_t>(op.area) + 2 + n + CHAN_KEY_AREA) != 0) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  std::memmove(g_io_buffer + op.area, g_io_buffer + from, static_cast<size_t>(n) + 2);
}

void dlink_release_lock() {
  const ErrorFlagWord keep = g_io_status;
  dict_swap_link_context(0);
  chan_driver_call(CHAN_OP_RELEASE_LOCK);
  g_io_status = keep;
}

ErrorFlagWord dlink_read_by_identity(const DlinkOp& op, uint32_t io_op, uint8_t stmt,
                                     const std::string& identity) {
  if (op.primary_len != 0) return dlink_side_call(0, io_op, stmt, &identity, nullptr);
  uint64_t n = 0;
  for (char c : identity) {
    if (c < '0' || c > '9') {
      g_io_status = DLINK_NO_KEY;
      return g_io_status;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  dlink_set_record_number(n);
  return dlink_side_call(0, io_op, stmt, nullptr, nullptr, true);
}

std::string dlink_key_record(const DlinkOp& op, const std::string& rec) {
  if (op.fields == nullptr || rec.empty()) return rec;
  std::string out;
  if (dict_dlink_convert(bif_rtd, op.fields, op.fields_len, op.separator, dict_dlink_fields_text(rec, op.separator),
                         &out) != 0) {
    return rec;
  }
  return out;
}

void dict_dlink_io() {
  // A table behind a foreign server or an ODBC source keeps its own keys:
  // its driver takes the operation as it stands. So does the text file of
  // a text-linked channel, whose keys (0xFF first) the program gives.
  const bool sql_table = g_cur_file != nullptr &&
                         (g_cur_file->access_kind == ACCESS_FOREIGN || g_cur_file->access_kind == ACCESS_ODBC);
  if (!g_cur_chan_dlink || sql_table || g_cur_chan_dlink_text) {
    chan_driver_call(g_io_op);
    return;
  }
  const uint32_t io_op = g_io_op;
  int k = 0;
  if (g_opt_srt_given) {
    uint32_t v = 0;
    size_t i = 0;
    for (; i < OPT_SRT_SIZE && g_opt_srt[i] != 0; ++i) {
      if (g_opt_srt[i] < '0' || g_opt_srt[i] > '9') return err_raise(41);
      v = v * 10 + (g_opt_srt[i] - '0');
      if (v > 255) return err_raise(41);
    }
    if (i == 0) return err_raise(41);
    k = static_cast<int>(v);
  }
  // A channel on a data-server disk: the server runs this layer on the
  // link data the channel's OPEN sent it.
  const DeviceEntry* device = g_cur_device != nullptr ? g_cur_device : g_cur_file != nullptr ? g_cur_file->device : nullptr;
  if (device != nullptr && device->device_class == DEVCLASS_SERVER) {
    // The server has no format: a REMOVE of the held record of a data
    // file without a key sends the default record that takes its place,
    // as REMOVE's IND= lays it out.
    if (io_op == CHAN_OP_REMOVE && !g_opt_ind_given && !g_opt_key_given && g_cur_key_len == 0) {
      const uint32_t lo = g_cur_rec_index, hi = g_cur_rec_index_hi;
      const int e = chan_remove_index_key(0);
      g_cur_rec_index = lo;
      g_cur_rec_index_hi = hi;
      if (e != 0) return err_raise(e);
    }
    g_cur_key_valid = 0;
    g_qkdbd_server_request(g_cur_file, DS_REQUEST_DLINK_IO);
    return;
  }
  DlinkOp op{};
  if (g_files_server_profile) {
    // The data server has no logical file: the channel's link record
    // holds the statement's separator and the compiled key code.
    DlinkLinkView link;
    if (!dict_link_record_view(g_cur_chan_ctx.link_record, &link)) {
      g_io_status = DLINK_NO_KEY;
      return;
    }
    g_field_separator = link.separator;
    op.code = link.code;
    op.code_len = link.code_len;
    // The format's field table came with it: delimited records are laid
    // out for their keys here as in the client.
    if (link.fields_len != 0) {
      op.fields = link.fields;
      op.fields_len = link.fields_len;
      op.separator = link.separator;
    }
  } else {
    const LogicalFileEntry* e = dict_logical_by_number(g_cur_chan_dict_id);
    if (e == nullptr) {
      g_io_status = DLINK_NO_KEY;
      return;
    }
    op.entry = e;
    op.code = e->table[LF_T1_KEYS];
    op.code_len = e->table_len[LF_T1_KEYS];
  }
  op.io_op = io_op;
  op.stmt = g_stmt_opcode;
  op.srt_given = g_opt_srt_given;
  op.k = k;
  // Delimited records are turned back into the format's layout for their
  // keys by the format's field table.
  if (const LogicalFileChannelNode* node = op.entry != nullptr ? op.entry->cached_node : nullptr;
      node != nullptr && node->channel == g_channel_no &&
      node->format != nullptr && node->format->sec[FSEC_FIELD_PAIRS] != nullptr &&
      node->format->sec_len[FSEC_FIELD_PAIRS] != 0) {
    op.fields = node->format->sec[FSEC_FIELD_PAIRS];
    op.fields_len = node->format->sec_len[FSEC_FIELD_PAIRS];
    op.separator = g_cur_chan_ctx.terminator;
  }
  if (g_cur_chan_link_indexed &&
      (op.code == nullptr || op.code_len < DK_HEADER || op.code[0] != 1)) {
    g_io_status = DLINK_NO_KEY;
    return;
  }
  const bool pair = g_cur_file_type == FILE_MSORT || g_cur_file_type == FILE_SISAM;
  if (pair) op.flags |= DLINK_PAIR;
  op.area = chan_io_key_area();
  op.primary_len = g_cur_key_len;
  if (pair) {
    // An MSORT or SISAM pair keys its records by its first sort.
    if (const IsamFileControl* fc = sisam_control(); fc != nullptr && fc->indexes > 0 && fc->desc[0] != nullptr)
      op.primary_len = static_cast<uint32_t>(fc->desc[0]->key_len);
  } else if (g_cur_chan_link_keyed && g_cur_key_len > DLINK_WHOLE_SUFFIX) {
    // The data file's key also holds the whole records' keys: 0xFF, the
    // primary key and a suffix.
    op.primary_len = g_cur_key_len - DLINK_WHOLE_SUFFIX;
  }
  op.sort_len = g_cur_chan_link_indexed ? g_cur_chan_ext_keylen : 0;
  int err = 0;
  {
    DlinkRestore restore;
    // A pair keeps every sort itself: only a REMOVE has whole records to
    // take with it, and key 255 (the whole records in its text file) is
    // read here.
    const bool pair_whole = pair && pair_whole_records(op);
    if (pair && !pair_whole && op.srt_given) g_cur_chan_ctx.dlink_state_a = static_cast<uint8_t>(k);
    const uint32_t handler = dlink_whole_record_key(op) ? DLINK_WHOLE_IO
                             : pair && !pair_whole && (io_op != CHAN_OP_REMOVE || !g_cur_chan_link_keyed)
                                 ? DLINK_DRIVER_IO
                                 : io_op;
    switch (handler) {
      case DLINK_WHOLE_IO:
        err = dlink_whole_record_io(op);
        break;
      case CHAN_OP_WRITE:
        err = dlink_write(op);
        break;
      case CHAN_OP_READ:
      case CHAN_OP_READ_RECORD:
        err = g_opt_key_given || g_opt_ind_given ? dlink_read_keyed(op) : dlink_read(op);
        break;
      case CHAN_OP_REMOVE:
        err = dlink_remove(op);
        break;
      case CHAN_OP_NEXT_KEY:
      case CHAN_OP_PREVIOUS_KEY:
        err = op.srt_given ? dlink_key_named(op) : dlink_key_next(op);
        break;
      case CHAN_OP_FIRST_KEY:
      case CHAN_OP_LAST_KEY:
        err = dlink_key_first_last(op);
        break;
      default:
        chan_driver_call(io_op);
        break;
    }
  }
  g_io_op = io_op;
  if (err != 0) err_raise(err);
}
