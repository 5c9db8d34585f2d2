// Reads and key functions of a DLINK channel. The channel reads in the
// order of one key at a time, its key number (0 the primary key, else a
// secondary key read through the sort file), which SRT= switches. A sort
// file's key [k][value][identity] leads to the data record by the identity
// found at the key's extent.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/dlink_internal.h"
#include "files/files.h"
#include "files/io.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

constexpr int ERR_KEY_ACCESS = 13;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_STRING_SIZE = 46;

bool pread_family(uint8_t stmt) {
  return stmt == STMT_PREAD || stmt == STMT_PREAD_RECORD || stmt == STMT_PEXTRACT ||
         stmt == STMT_PEXTRACT_RECORD;
}

bool extract_family(uint8_t stmt) {
  return stmt == STMT_EXTRACT || stmt == STMT_EXTRACT_RECORD || stmt == STMT_PEXTRACT ||
         stmt == STMT_PEXTRACT_RECORD;
}

uint8_t& channel_key_no() {
  dict_swap_link_context(0);
  return g_cur_chan_ctx.dlink_state_a;
}

uint32_t key_extent(const DlinkOp& op, int k) {
  return dict_dlink_key_extent(op.code, op.code_len, k, op.primary_len);
}

// Key 255 walks the whole records of a keyed channel: in its data file,
// or in the text file beside a pair.
bool whole_records(int k) { return k == DK_WHOLE_RECORD; }

bool pair(const DlinkOp& op) { return (op.flags & DLINK_PAIR) != 0; }

// The file that holds the keys of key number c: the data file for the
// primary key and the whole records of an 'I' file, the second file (sort
// file, or a pair's text file) otherwise.
uint8_t side_of(const DlinkOp& op, int c) { return c == 0 || (whole_records(c) && !pair(op)) ? 0 : 1; }

// Whether the second file holds the keys of c: the sort file of an
// indexed channel, or the text file of a keyed pair for key 255.
bool second_file_usable(int c) {
  return whole_records(c) ? g_cur_chan_link_keyed != 0 : g_cur_chan_link_indexed != 0;
}

uint32_t second_key_len() {
  dict_swap_link_context(1);
  const uint32_t n = g_cur_key_len;
  dict_swap_link_context(0);
  return n;
}

// The key length of key number c in the file that holds it (but a
// secondary key's, which is the sort file's).
uint32_t data_key_len(const DlinkOp& op, int c) {
  if (!whole_records(c)) return op.primary_len;
  return pair(op) ? second_key_len() : op.primary_len + DLINK_WHOLE_SUFFIX;
}

// Moves a record read on `side` to the statement's key area.
void side_record_to_statement(const DlinkOp& op, uint8_t side) {
  if (side == 0) {
    dlink_record_to_statement(op);
    return;
  }
  dict_swap_link_context(1);
  const uint32_t from = g_cur_key_len;
  dict_swap_link_context(0);
  if (from == op.area) return;
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + from, 2);
  if (buf_io_reserve(static_cast<size_t>(op.area > from ? op.area : from) + 2 + n + CHAN_KEY_AREA) != 0) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  std::memmove(g_io_buffer + op.area, g_io_buffer + from, static_cast<size_t>(n) + 2);
}

// The current side's key as a string (its full key length).
std::string current_key() {
  return std::string(reinterpret_cast<const char*>(g_cur_key), g_cur_key_len);
}

// The key a key operation left in the I/O buffer.
std::string returned_key() {
  return std::string(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
}

// The identity a sort-file key carries after the key's value.
bool identity_of(const DlinkOp& op, const std::string& sort_key, int k, std::string* identity) {
  if (whole_records(k)) {
    // 0xFF, the primary key, the suffix.
    if (1 + op.primary_len > sort_key.size()) return false;
    identity->assign(sort_key, 1, op.primary_len);
    return true;
  }
  const uint32_t extent = key_extent(op, k);
  const uint32_t n = dlink_identity_len(op);
  if (extent == 0 || extent + n > sort_key.size()) return false;
  identity->assign(sort_key, extent, n);
  return true;
}

// Both contexts as a statement found them: a read that ends at end of
// file leaves the channel where it was (the record lock as it is now).
struct ChannelSnapshot {
  ChannelContext data;
  ChannelContext sort;
  ChannelSnapshot() {
    dict_swap_link_context(0);
    data = g_cur_chan_ctx;
    sort = g_cur_chan_ext;
  }
  // Exactly as found: the internal reads took no lock.
  void restore() const {
    dict_swap_link_context(0);
    g_cur_chan_ctx = data;
    g_cur_chan_ext = sort;
  }
  void put_back() const {
    dict_swap_link_context(0);
    const ChannelContext live = g_cur_chan_ctx;
    g_cur_chan_ctx = data;
    g_cur_chan_ext = sort;
    g_cur_key_valid = live.key_valid;
    g_cur_chan_lock_lo = live.lock_lo;
    g_cur_chan_lock_hi = live.lock_hi;
    g_cur_lock_node = live.lock_node;
  }
};

int end_of_file(const ChannelSnapshot& snap) {
  dict_swap_link_context(0);
  if (g_cur_key_valid) dlink_release_lock();
  snap.put_back();
  g_io_status = DLINK_END_OF_FILE;
  return 0;
}

// Positions the side of key k before (or, REVERSED, after) its first key:
// a read of [k, 0, ...], whose status tells nothing.
void position_at_key(const DlinkOp& op, int k) {
  dict_swap_link_context(0);
  const bool reversed = g_cur_chan_ctx.reversed != 0;
  if (k == 0 && op.primary_len == 0) {
    dlink_set_record_number(~uint64_t{0});
    g_cur_key_valid = 0;
    return;
  }
  const uint32_t n = side_of(op, k) == 0 || whole_records(k) ? data_key_len(op, k) : op.sort_len;
  std::string key(n, '\0');
  if (k != 0) {
    if (reversed) key.assign(n, '\xFF');
    key[0] = static_cast<char>(k);
  } else if (reversed) {
    key[0] = '\xFF';  // whole-record keys (0xFF first) lie past every primary key
  }
  dlink_side_call(side_of(op, k), CHAN_OP_READ_RECORD, STMT_READ_RECORD, &key, nullptr);
  dict_swap_link_context(0);
  g_io_status = 0;
}

// The next (PREAD: previous) record of the second file: false with the
// status of a failed read; else its key. The contexts are back on the data
// file.
bool read_second_file(const DlinkOp& op, std::string* found) {
  const uint8_t stmt = pread_family(op.stmt) ? STMT_PREAD_RECORD : STMT_READ_RECORD;
  const ErrorFlagWord st = dlink_side_call(1, CHAN_OP_READ_RECORD, stmt, nullptr, nullptr);
  if (st == 0) *found = current_key();
  dict_swap_link_context(0);
  g_io_status = st;
  return st == 0;
}

// The data record whose identity was found in the sort file, read with
// the statement's operation.
int read_found(const DlinkOp& op, const std::string& identity, uint8_t stmt) {
  if (dlink_read_by_identity(op, op.io_op, stmt, identity) == 0) dlink_record_to_statement(op);
  return 0;
}

}  // namespace

// READ with KEY= (or IND=): by the primary key or record number, or with
// SRT= through the sort file.
int dlink_read_keyed(DlinkOp& op) {
  int k = op.srt_given ? op.k : channel_key_no();
  std::string key(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
  if (g_opt_ind_given && !g_opt_key_given) {
    if (k != 0) return ERR_PARAMETER;
    if (op.srt_given) channel_key_no() = 0;
    if (dlink_side_call(0, op.io_op, op.stmt, nullptr, nullptr, true) == 0) dlink_record_to_statement(op);
    return 0;
  }
  if (whole_records(k)) {
    // A whole record by its own key, on a channel reading key 255.
    if (!g_cur_chan_link_keyed) return ERR_PARAMETER;
    if (key.size() > data_key_len(op, k)) return ERR_STRING_SIZE;
    if (key.empty()) key.assign(1, '\xFF');
    if (static_cast<uint8_t>(key[0]) != 0xFF) return ERR_PARAMETER;
    if (op.srt_given) {
      channel_key_no() = DK_WHOLE_RECORD;
      g_cur_chan_ctx.dlink_state_b = static_cast<uint8_t>(data_key_len(op, k));
    }
    const uint8_t side = side_of(op, k);
    // The data file reads with the statement's own operation; the text
    // file beside a pair as READ RECORD.
    const uint32_t io_op = side == 0 ? op.io_op : static_cast<uint32_t>(CHAN_OP_READ_RECORD);
    const uint8_t stmt = side == 0 ? op.stmt : static_cast<uint8_t>(STMT_READ_RECORD);
    if (dlink_side_call(side, io_op, stmt, &key, nullptr) == 0) {
      side_record_to_statement(op, side);
    }
    return 0;
  }
  if (k != 0) {
    if (!g_cur_chan_link_indexed) return ERR_PARAMETER;
    const uint32_t extent = key_extent(op, k);
    if (extent == 0) return ERR_PARAMETER;
    if (key.size() > op.sort_len) return ERR_STRING_SIZE;
    if (key.empty()) key.assign(1, static_cast<char>(k));
    if (static_cast<uint8_t>(key[0]) != k) return ERR_PARAMETER;
    if (op.srt_given) {
      channel_key_no() = static_cast<uint8_t>(k);
      g_cur_chan_ctx.dlink_state_b = static_cast<uint8_t>(extent > 255 ? 255 : extent);
    }
    if (dlink_side_call(1, CHAN_OP_READ_RECORD, STMT_READ_RECORD, &key, nullptr) != 0) return 0;
    std::string identity;
    if (!identity_of(op, current_key(), k, &identity)) {
      g_io_status = DLINK_NO_KEY;
      return 0;
    }
    return read_found(op, identity, op.stmt);
  }
  if (op.primary_len == 0) return ERR_PARAMETER;
  if (key.size() > op.primary_len) return ERR_STRING_SIZE;
  if (op.srt_given) channel_key_no() = 0;
  if (dlink_side_call(0, op.io_op, op.stmt, &key, nullptr) == 0) dlink_record_to_statement(op);
  return 0;
}

// READ without KEY= and IND=: the next (PREAD: previous) record in the
// order of the channel's key. A record the channel holds (EXTRACT) is
// read again from the data file whatever the key.
int dlink_read(DlinkOp& op) {
  const ChannelSnapshot snap;
  int k = channel_key_no();
  bool switched = false;
  if (op.srt_given && op.k != k) {
    k = op.k;
    uint32_t extent = data_key_len(op, k);
    if (whole_records(k) && !g_cur_chan_link_keyed) return ERR_PARAMETER;
    if (k != 0 && !whole_records(k)) {
      if (!g_cur_chan_link_indexed) return ERR_PARAMETER;
      extent = key_extent(op, k);
      if (extent == 0) return ERR_PARAMETER;
    }
    channel_key_no() = static_cast<uint8_t>(k);
    g_cur_chan_ctx.dlink_state_b = static_cast<uint8_t>(extent > 255 ? 255 : extent);
    if (g_cur_key_valid) {
      dlink_release_lock();
      if (g_io_status != 0) return 0;
    }
    switched = true;
  }
  if (switched) position_at_key(op, k);
  dict_swap_link_context(0);
  if (whole_records(k) && pair(op)) {
    // The whole records themselves, in the text file beside the pair.
    std::string found;
    if (!read_second_file(op, &found)) return 0;
    if (found.empty() || static_cast<uint8_t>(found[0]) != 0xFF) return end_of_file(snap);
    side_record_to_statement(op, 1);
    return 0;
  }
  if (side_of(op, k) == 0 || g_cur_key_valid) {
    if (dlink_side_call(0, op.io_op, op.stmt, nullptr, nullptr) != 0) return 0;
    // The whole records lie after every primary key.
    if (k == 0 && op.primary_len != 0 && g_cur_key[0] == 0xFF) return end_of_file(snap);
    if (whole_records(k) && g_cur_key[0] != 0xFF) return end_of_file(snap);
    dlink_record_to_statement(op);
    return 0;
  }
  std::string found;
  if (!read_second_file(op, &found)) return 0;
  if (found.empty() || static_cast<uint8_t>(found[0]) != k) return end_of_file(snap);
  std::string identity;
  if (!identity_of(op, found, k, &identity)) {
    g_io_status = DLINK_NO_KEY;
    return 0;
  }
  return read_found(op, identity, extract_family(op.stmt) ? STMT_EXTRACT_RECORD : STMT_READ_RECORD);
}

// KEY( and PKY( without SRT=: the next or previous key of the channel's
// key, a secondary key as the sort file holds it.
int dlink_key_next(DlinkOp& op) {
  const int c = channel_key_no();
  if (g_files_server_profile && g_cur_key_valid) {
    // The data server answers a held record's key without a read: its
    // client's KEY( would have answered it from its own context. A
    // secondary key is the sort file's current key, the primary key the
    // data file's, each as long as its file's key.
    const bool secondary = c >= 1 && c <= 254;
    const uint8_t* key = secondary ? g_cur_chan_ext.key : g_cur_key;
    const uint32_t len = secondary ? g_cur_chan_ext_keylen : g_cur_key_len;
    const uint32_t n = len < CHAN_KEY_AREA ? len : CHAN_KEY_AREA;
    if (buf_io_reserve(CHAN_KEY_AREA + 2) != 0) return 33;
    std::memcpy(g_io_buffer, key, n);
    g_io_data_len = n;
    return 0;
  }
  if (c == 0 && op.primary_len == 0) return ERR_KEY_ACCESS;
  const uint8_t side = side_of(op, c);
  if (side == 1 && !second_file_usable(c)) return ERR_KEY_ACCESS;
  dlink_side_call(side, op.io_op, op.stmt, nullptr, nullptr);
  const ErrorFlagWord st = g_io_status;
  dict_swap_link_context(0);
  g_io_status = st;
  if (st != 0) return 0;
  const uint8_t first = g_io_data_len != 0 ? g_io_buffer[0] : 0;
  if (g_io_data_len == 0 || (c == 0 ? first == 0xFF : first != c)) g_io_status = DLINK_END_OF_FILE;
  return 0;
}

namespace {

// Key k of the record with the identity, into the start of the I/O
// buffer; the data file's position and lock stay as they are.
int key_of_record(const DlinkOp& op, const std::string& identity, int k) {
  dict_swap_link_context(0);
  const ChannelContext keep = g_cur_chan_ctx;
  const uint8_t readonly = g_opt_readonly;
  g_cur_key_valid = 0;
  g_cur_lock_node = nullptr;
  g_cur_chan_key_no = 0;
  g_cur_chan_key_flag = 0;
  g_opt_readonly = 1;
  const ErrorFlagWord st = dlink_read_by_identity(op, CHAN_OP_READ_RECORD, STMT_READ_RECORD, identity);
  g_opt_readonly = readonly;
  dict_swap_link_context(0);
  std::string rec;
  if (st == 0) rec = dlink_side_record();
  g_cur_chan_ctx = keep;
  if (st != 0) {
    g_io_status = st;
    return 0;
  }
  const uint64_t number = op.primary_len == 0 ? std::stoull(identity) : 0;
  rec = dlink_key_record(op, rec);
  return dict_dlink_make_key(op.code, op.code_len, dlink_bytes(rec), static_cast<uint32_t>(rec.size()), k,
                             op.primary_len != 0, number);
}

// The identity of the record after (before) the channel's position in
// the order of key c, as KEY( (PKY() steps there.
int step_identity(const DlinkOp& op, int c, uint32_t io_op, std::string* identity,
                  std::string* key = nullptr) {
  dlink_side_call(side_of(op, c), io_op, STMT_READ_RECORD, nullptr, nullptr);
  const ErrorFlagWord st = g_io_status;
  const std::string found = returned_key();
  if (key != nullptr) *key = found;
  dict_swap_link_context(0);
  g_io_status = st;
  if (st != 0) return 0;
  if (found.empty() || (c == 0 ? static_cast<uint8_t>(found[0]) == 0xFF : static_cast<uint8_t>(found[0]) != c)) {
    g_io_status = DLINK_END_OF_FILE;
    return 0;
  }
  if (c == 0) {
    identity->assign(found, 0, op.primary_len);
    return 0;
  }
  if (!identity_of(op, found, c, identity)) g_io_status = DLINK_NO_KEY;
  return 0;
}

}  // namespace

// KEY( and PKY( with SRT=k: key k of the record the channel's key would
// read next (previous); an empty key when k has no expression.
int dlink_key_named(DlinkOp& op) {
  const int k = op.k;
  if ((k == 0 && op.primary_len == 0) || k == DK_WHOLE_RECORD) return ERR_KEY_ACCESS;
  if (k != 0 && key_extent(op, k) == 0) {
    g_io_data_len = 0;
    return 0;
  }
  const int c = channel_key_no();
  std::string identity;
  if (g_cur_key_valid) {
    // The record the channel holds.
    if (op.primary_len == 0) {
      identity = dlink_record_digits(dlink_record_number());
    } else {
      identity = current_key().substr(0, op.primary_len);
    }
  } else {
    if (side_of(op, c) == 1 && !second_file_usable(c)) return ERR_KEY_ACCESS;
    if (c == 0 && op.primary_len == 0) return ERR_KEY_ACCESS;
    step_identity(op, c, op.io_op, &identity);
    if (g_io_status != 0) return 0;
  }
  return key_of_record(op, identity, k);
}

// FKY( and LKY(: the first or last key of the channel's key (with SRT=k
// converted to key k of that record). The channel's position stays.
int dlink_key_first_last(DlinkOp& op) {
  if (op.srt_given && op.k == DK_WHOLE_RECORD) return ERR_KEY_ACCESS;
  const int c = channel_key_no();
  if (op.primary_len == 0 && (c == 0 || (op.srt_given && op.k == 0))) return ERR_KEY_ACCESS;
  if (side_of(op, c) == 1 && !second_file_usable(c)) return ERR_KEY_ACCESS;
  if (op.srt_given && op.k != 0 && key_extent(op, op.k) == 0) {
    g_io_data_len = 0;
    return 0;
  }
  const ChannelSnapshot snap;
  const bool first = op.io_op == CHAN_OP_FIRST_KEY;
  const uint8_t side = side_of(op, c);
  const uint32_t n = side == 0 || whole_records(c) ? data_key_len(op, c) : op.sort_len;
  std::string key(n, first ? '\0' : '\xFF');
  if (c != 0) {
    key[0] = static_cast<char>(c);
  } else if (!first) {
    key.assign(n, '\0');
    key[0] = '\xFF';  // before the whole-record keys
  }
  // The channel's held record and its lock are not the positioning's.
  dict_swap_link_context(0);
  g_cur_key_valid = 0;
  g_cur_lock_node = nullptr;
  dict_swap_link_context(side);
  g_cur_chan_key_no = 0;
  g_cur_chan_key_flag = 0;
  const uint8_t readonly = g_opt_readonly;
  g_opt_readonly = 1;
  const ErrorFlagWord st = dlink_side_call(side, CHAN_OP_READ_RECORD, STMT_READ_RECORD, &key, nullptr);
  std::string identity;
  std::string found_key;
  if (st == 0 || st == DLINK_KEY_NOT_FOUND) {
    dict_swap_link_context(0);
    step_identity(op, c, first ? CHAN_OP_NEXT_KEY : CHAN_OP_PREVIOUS_KEY, &identity, &found_key);
  }
  g_opt_readonly = readonly;
  const ErrorFlagWord result = st == 0 || st == DLINK_KEY_NOT_FOUND ? g_io_status : st;
  snap.restore();
  g_io_status = result;
  if (result != 0) return 0;
  if (op.srt_given) return key_of_record(op, identity, op.k);
  // The key as the channel's file holds it.
  if (buf_io_reserve(found_key.size() + 2) != 0) return 33;
  std::memcpy(g_io_buffer, found_key.data(), found_key.size());
  g_io_data_len = static_cast<uint32_t>(found_key.size());
  return 0;
}
