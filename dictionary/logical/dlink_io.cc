// Record operations of a DLINK channel: the data file keyed by the primary
// key and the sort file holding one key-only record per secondary key
// value [key number][value][primary key]. WRITE and REMOVE keep the sort
// file in step; a keyed READ with SRT= finds the record through it.
//
// The statement leaves the I/O buffer laid out for the channel's key area
// (the larger of the two files' key lengths); each internal driver call
// lays it out again for the file it runs on, and a read's record is moved
// back to where the statement expects it.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

constexpr ErrorFlagWord DLINK_NO_KEY = ERRF_FAILED | ERRF_ACCESS;
constexpr ErrorFlagWord DLINK_KEY_NOT_FOUND = ERRF_FAILED | ERRF_KEY;
constexpr uint8_t DLINK_OUT_OF_STEP = 0x40;
constexpr int ERR_SORT_OUT_OF_SYNC = 107;

// One operation's view of the channel.
struct DlinkOp {
  const LogicalFileEntry* entry;
  const uint8_t* code;
  uint32_t code_len;
  uint32_t area;         // the statement's key area
  uint32_t primary_len;  // the data file's key length
  uint32_t sort_len;     // the sort file's key length
  uint8_t flags;
};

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

// Runs op on one side with the key (KEY=) and record laid out for that
// side's key length. The contexts stay on that side for the caller.
ErrorFlagWord side_call(uint8_t side, uint32_t op, uint8_t stmt, const std::string* key,
                        const std::string* rec) {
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
  g_opt_ind_given = 0;
  g_key_len_given = 0;
  g_io_data_len = key != nullptr ? kl : 0;
  g_io_status = 0;
  return chan_driver_call(op);
}

// The record a read left after the side's key area.
std::string side_record() {
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
  return std::string(reinterpret_cast<const char*>(g_io_buffer + g_cur_key_len + 2), n);
}

// Moves a data-file read's record to the statement's key area.
void record_to_statement(const DlinkOp& op) {
  if (op.area == op.primary_len) return;
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + op.primary_len, 2);
  if (buf_io_reserve(static_cast<size_t>(op.area) + 2 + n + CHAN_KEY_AREA) != 0) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  std::memmove(g_io_buffer + op.area, g_io_buffer + op.primary_len, static_cast<size_t>(n) + 2);
}

// The statement's record (after its key area and length word).
std::string statement_record(const DlinkOp& op) {
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + op.area, 2);
  return std::string(reinterpret_cast<const char*>(g_io_buffer + op.area + 2), n);
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Key 0 of the record, zero-padded to the primary key length: false when
// it cannot be built, begins with 0xFF or does not fit (a cut key would
// let two records share one).
bool primary_key_of(const DlinkOp& op, const std::string& rec, std::string* key) {
  if (dict_dlink_build_key(op.code, op.code_len, bytes(rec), static_cast<uint32_t>(rec.size()), 0,
                           key) != 0) {
    return false;
  }
  if (key->empty() || static_cast<uint8_t>((*key)[0]) == 0xFF || key->size() > op.primary_len)
    return false;
  key->resize(op.primary_len, '\0');
  return true;
}

// Secondary key i (1-based, table order) of a record followed by its
// primary key; empty when the record is absent or the build fails.
int sort_key_of(const DlinkOp& op, const std::string* rec, int i, const std::string& primary,
                std::string* out) {
  out->clear();
  if (rec == nullptr) {
    // Only whether key i exists matters.
    static const uint8_t none[1] = {0};
    std::string probe;
    return dict_dlink_build_key(op.code, op.code_len, none, 0, -i, &probe) == -1 ? -1 : 1;
  }
  const int rc = dict_dlink_build_key(op.code, op.code_len, bytes(*rec),
                                      static_cast<uint32_t>(rec->size()), -i, out);
  if (rc != 0) {
    out->clear();
    return rc;
  }
  *out += primary;
  return 0;
}

}  // namespace

// The sort-file update of one record: for each secondary key whose value
// moved, the old key goes and the new one comes. A key that cannot be
// built or does not fit, a failed write, or a removal failing for any
// reason but "not found" leaves the sort file out of step (flag 0x40, with
// the reply values naming the key).
static void update_secondary_keys(DlinkOp& op, const std::string* old_rec,
                                  const std::string& primary, const std::string* new_rec) {
  for (int i = 1;; ++i) {
    std::string old_key;
    std::string new_key;
    const int old_rc = sort_key_of(op, old_rec, i, primary, &old_key);
    const int new_rc = sort_key_of(op, new_rec, i, primary, &new_key);
    if (old_rc == -1 || new_rc == -1) break;
    if (new_rec != nullptr && new_rc != 0) op.flags |= DLINK_OUT_OF_STEP;
    if (new_key.size() > op.sort_len) {
      op.flags |= DLINK_OUT_OF_STEP;
      dict_dlink_set_reply(i, 0, -4, 46);
      new_key.clear();
    }
    if (old_key.size() > op.sort_len) old_key.clear();
    if (old_key == new_key) continue;
    if (!old_key.empty()) {
      const ErrorFlagWord st = side_call(1, CHAN_OP_REMOVE, STMT_WRITE, &old_key, nullptr);
      if (st != 0 && st != DLINK_KEY_NOT_FOUND) {
        op.flags |= DLINK_OUT_OF_STEP;
        dict_dlink_set_reply(i, 0, -4, err_flags_to_basic(st));
      }
    }
    if (!new_key.empty()) {
      const std::string empty;
      const ErrorFlagWord st = side_call(1, CHAN_OP_WRITE, STMT_WRITE, &new_key, &empty);
      if (st != 0) {
        op.flags |= DLINK_OUT_OF_STEP;
        dict_dlink_set_reply(i, 0, -4, err_flags_to_basic(st));
      }
    }
  }
  dict_swap_link_context(0);
}

namespace {

void release_lock() {
  const ErrorFlagWord keep = g_io_status;
  dict_swap_link_context(0);
  chan_driver_call(CHAN_OP_RELEASE_LOCK);
  g_io_status = keep;
}

// WRITE: the data record by its primary key (built from the record when
// KEY= is absent), then the sort file.
int dlink_write(DlinkOp& op) {
  const std::string rec = statement_record(op);
  std::string primary;
  if (g_opt_key_given) {
    if (g_io_data_len > op.primary_len) return 46;
    primary.assign(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
    primary.resize(op.primary_len, '\0');
  } else if (!primary_key_of(op, rec, &primary)) {
    g_io_status = DLINK_NO_KEY;
    return 0;
  }
  if (!g_cur_chan_link_indexed) {
    side_call(0, CHAN_OP_WRITE, STMT_WRITE, &primary, &rec);
    return 0;
  }
  // Every field a key refers to must be in the record.
  const uint32_t reach = static_cast<uint32_t>(op.code[1]) << 8 | op.code[2];
  if (g_cur_rec_len != 0 && rec.size() < reach) return 1;
  struct ReleaseOnExit {
    ~ReleaseOnExit() { release_lock(); }
  } release;
  std::string old_rec;
  bool have_old = false;
  if (g_opt_dom_line == 0) {
    const ErrorFlagWord st =
        side_call(0, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, &primary, nullptr);
    if (st == 0) {
      old_rec = side_record();
      have_old = true;
    } else if (st != DLINK_KEY_NOT_FOUND) {
      return 0;
    }
  }
  g_io_status = 0;
  if (!have_old) {
    if (side_call(0, CHAN_OP_WRITE, STMT_WRITE, &primary, &rec) != 0) return 0;
    update_secondary_keys(op, nullptr, primary, &rec);
  } else {
    update_secondary_keys(op, &old_rec, primary, &rec);
    side_call(0, CHAN_OP_WRITE, STMT_WRITE_RECORD, &primary, &rec);
  }
  dict_swap_link_context(0);
  return g_io_status == 0 && (op.flags & DLINK_OUT_OF_STEP) ? ERR_SORT_OUT_OF_SYNC : 0;
}

// REMOVE: the record's sort-file keys, then the record.
int dlink_remove(DlinkOp& op) {
  if (op.primary_len == 0) {
    g_io_status = STATUS_NOT_AVAILABLE;
    return 0;
  }
  std::string primary(reinterpret_cast<const char*>(g_io_buffer), op.primary_len);
  if (g_cur_chan_link_indexed) {
    if (side_call(0, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, &primary, nullptr) != 0) return 0;
    const std::string old_rec = side_record();
    update_secondary_keys(op, &old_rec, primary, nullptr);
  }
  side_call(0, CHAN_OP_REMOVE, STMT_WRITE, &primary, nullptr);
  return g_io_status == 0 && (op.flags & DLINK_OUT_OF_STEP) ? ERR_SORT_OUT_OF_SYNC : 0;
}

// READ with KEY=: by the primary key, or with SRT= through the sort file.
int dlink_read_keyed(DlinkOp& op, int k, uint32_t io_op, uint8_t stmt) {
  std::string key(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
  if (k != 0) {
    if (g_opt_ind_given || !g_cur_chan_link_indexed) return 17;
    const uint32_t extent = dict_dlink_key_extent(op.code, op.code_len, k, op.primary_len);
    if (extent == 0) return 17;
    if (key.size() > op.sort_len) return 46;
    if (key.empty()) key.assign(1, static_cast<char>(k));
    if (static_cast<uint8_t>(key[0]) != k) return 17;
    if (side_call(1, CHAN_OP_READ_RECORD, STMT_READ_RECORD, &key, nullptr) != 0) return 0;
    if (extent + op.primary_len > g_cur_key_len) {
      g_io_status = DLINK_NO_KEY;
      return 0;
    }
    key.assign(reinterpret_cast<const char*>(g_cur_key + extent), op.primary_len);
  } else {
    if (op.primary_len == 0) return 17;
    if (key.size() > op.primary_len) return 46;
  }
  if (side_call(0, io_op, stmt, &key, nullptr) == 0) record_to_statement(op);
  return 0;
}

}  // namespace

void dict_dlink_io() {
  if (!g_cur_chan_dlink) {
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
  const LogicalFileEntry* e = dict_logical_by_number(g_cur_chan_dict_id);
  if (e == nullptr) {
    g_io_status = DLINK_NO_KEY;
    return;
  }
  DlinkOp op{};
  op.entry = e;
  op.code = e->table[LF_T1_KEYS];
  op.code_len = e->table_len[LF_T1_KEYS];
  if (g_cur_chan_link_indexed &&
      (op.code == nullptr || op.code_len < DK_HEADER || op.code[0] != 1)) {
    g_io_status = DLINK_NO_KEY;
    return;
  }
  // MSORT and SISAM data files, whole-record keys and data-server disks
  // come with their engines.
  if (g_cur_file_type == FILE_MSORT || g_cur_file_type == FILE_SISAM || g_cur_chan_link_keyed ||
      g_cur_chan_dlink_text) {
    g_io_status = STATUS_NOT_AVAILABLE;
    return;
  }
  op.area = chan_io_key_area();
  op.primary_len = g_cur_key_len;
  op.sort_len = g_cur_chan_link_indexed ? g_cur_chan_ext_keylen : 0;
  int err = 0;
  {
    DlinkRestore restore;
    switch (io_op) {
      case CHAN_OP_WRITE:
        err = dlink_write(op);
        break;
      case CHAN_OP_READ:
      case CHAN_OP_READ_RECORD:
        if (g_opt_key_given) {
          err = dlink_read_keyed(op, k, io_op, restore.stmt);
        } else {
          g_io_status = STATUS_NOT_AVAILABLE;
        }
        break;
      case CHAN_OP_REMOVE:
        err = dlink_remove(op);
        break;
      default:
        g_io_status = STATUS_NOT_AVAILABLE;
        break;
    }
  }
  g_io_op = io_op;
  if (err != 0) err_raise(err);
}
