// WRITE and REMOVE on a DLINK channel: the data record and, in step with
// it, the record's keys in the sort file. A sort file left out of step
// (a key that cannot be built or does not fit, a failed write, a removal
// failing for any reason but "not found") is reported as error 107 once the
// data file's change is done, with the session's reply values naming the
// key.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/dlink_internal.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

constexpr int ERR_SORT_OUT_OF_SYNC = 107;
constexpr uint64_t DLINK_RECORD_MAX = 999999;
// A new record another writer makes first turns the WRITE into an update;
// that record removed again meanwhile makes it a new record once more.
constexpr int DLINK_WRITE_ATTEMPTS = 8;

// Key 0 of the record, zero-padded to the primary key length: false when
// it cannot be built, begins with 0xFF or does not fit (a cut key would
// let two records share one).
bool primary_key_of(const DlinkOp& op, const std::string& stored, std::string* key) {
  const std::string rec = dlink_key_record(op, stored);
  if (dict_dlink_build_key(op.code, op.code_len, dlink_bytes(rec), static_cast<uint32_t>(rec.size()), 0,
                           key) != 0) {
    return false;
  }
  if (key->empty() || static_cast<uint8_t>((*key)[0]) == 0xFF || key->size() > op.primary_len)
    return false;
  key->resize(op.primary_len, '\0');
  return true;
}

// Secondary key i (1-based, table order) of a record followed by its
// identity; empty when the record is absent or the build fails.
int sort_key_of(const DlinkOp& op, const std::string* rec, int i, const std::string& identity,
                std::string* out) {
  out->clear();
  if (rec == nullptr) {
    // Only whether key i exists matters.
    static const uint8_t none[1] = {0};
    std::string probe;
    return dict_dlink_build_key(op.code, op.code_len, none, 0, -i, &probe) == -1 ? -1 : 1;
  }
  const int rc = dict_dlink_build_key(op.code, op.code_len, dlink_bytes(*rec),
                                      static_cast<uint32_t>(rec->size()), -i, out);
  if (rc != 0) {
    out->clear();
    return rc;
  }
  *out += identity;
  return 0;
}

// The sort-file update of one record: for each secondary key whose value
// moved, the old key goes and the new one comes.
void update_secondary_keys(DlinkOp& op, const std::string* old_stored, const std::string& identity,
                           const std::string* new_stored) {
  // The keys read the records in the format's layout.
  std::string old_form, new_form;
  if (old_stored != nullptr) old_form = dlink_key_record(op, *old_stored);
  if (new_stored != nullptr) new_form = dlink_key_record(op, *new_stored);
  const std::string* old_rec = old_stored != nullptr ? &old_form : nullptr;
  const std::string* new_rec = new_stored != nullptr ? &new_form : nullptr;
  // The channel may be reading the sort file in the order of a key: the
  // update's own calls must not move it onto another key's entries.
  dict_swap_link_context(0);
  const ChannelContext sort_position = g_cur_chan_ext;
  for (int i = 1;; ++i) {
    std::string old_key;
    std::string new_key;
    const int old_rc = sort_key_of(op, old_rec, i, identity, &old_key);
    const int new_rc = sort_key_of(op, new_rec, i, identity, &new_key);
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
      const ErrorFlagWord st = dlink_side_call(1, CHAN_OP_REMOVE, STMT_WRITE, &old_key, nullptr);
      if (st != 0 && st != DLINK_KEY_NOT_FOUND) {
        op.flags |= DLINK_OUT_OF_STEP;
        dict_dlink_set_reply(i, 0, -4, err_flags_to_basic(st));
      }
    }
    if (!new_key.empty()) {
      const std::string empty;
      const ErrorFlagWord st = dlink_side_call(1, CHAN_OP_WRITE, STMT_WRITE, &new_key, &empty);
      if (st != 0) {
        op.flags |= DLINK_OUT_OF_STEP;
        dict_dlink_set_reply(i, 0, -4, err_flags_to_basic(st));
      }
    }
  }
  dict_swap_link_context(0);
  g_cur_chan_ext = sort_position;
  g_io_status = 0;
}

// The statement's record (after its key area and length word).
std::string statement_record(const DlinkOp& op) {
  uint16_t n = 0;
  std::memcpy(&n, g_io_buffer + op.area, 2);
  return std::string(reinterpret_cast<const char*>(g_io_buffer + op.area + 2), n);
}

struct ReleaseOnExit {
  ~ReleaseOnExit() { dlink_release_lock(); }
};

int out_of_step_error(const DlinkOp& op) {
  return g_io_status == 0 && (op.flags & DLINK_OUT_OF_STEP) ? ERR_SORT_OUT_OF_SYNC : 0;
}

// WRITE to a data file without a primary key: the record at the number
// IND= names (else the held record, else the next one, as a WRITE of the
// file itself would take) is replaced; its six digits stand for the
// primary key in the sort file.
int write_by_number(DlinkOp& op, const std::string& rec) {
  if (g_opt_dom_line != 0) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return 0;
  }
  uint64_t n = dlink_record_number();
  if (!g_opt_ind_given && !g_cur_key_valid) ++n;
  if (n > DLINK_RECORD_MAX) return 41;
  ReleaseOnExit release;
  dlink_set_record_number(n);
  if (dlink_side_call(0, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, nullptr, nullptr, true) != 0) return 0;
  const std::string old_rec = dlink_side_record();
  const std::string digits = dlink_record_digits(n);
  update_secondary_keys(op, &old_rec, digits, &rec);
  dlink_set_record_number(n);
  dlink_side_call(0, CHAN_OP_WRITE, STMT_WRITE_RECORD, nullptr, &rec, true);
  dict_swap_link_context(0);
  return out_of_step_error(op);
}

// REMOVE from a data file without a primary key: a numbered record cannot
// go, so its sort-file keys go and the format's default record takes its
// place. The default record is in the I/O buffer as the statement laid it
// out (IND=), or is laid out here for the held record.
int remove_by_number(DlinkOp& op) {
  const uint64_t n = dlink_record_number();
  if (n > DLINK_RECORD_MAX) return 41;
  // The data server has no format: its client sent the default record.
  if (!g_opt_ind_given && !g_files_server_profile) {
    if (int e = chan_remove_index_key(static_cast<int32_t>(n)); e != 0) return e;
  }
  const std::string blank(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
  ReleaseOnExit release;
  if (g_cur_chan_link_indexed) {
    dlink_set_record_number(n);
    if (dlink_side_call(0, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, nullptr, nullptr, true) != 0)
      return 0;
    const std::string old_rec = dlink_side_record();
    update_secondary_keys(op, &old_rec, dlink_record_digits(n), nullptr);
  }
  dlink_set_record_number(n);
  dlink_side_call(0, CHAN_OP_WRITE, STMT_WRITE_RECORD, nullptr, &blank, true);
  dict_swap_link_context(0);
  return out_of_step_error(op);
}

// REMOVE of a pair's record on a keyed channel: the pair removes the
// record from every sort (refusing a record another channel holds), and
// only then go its whole records in the text file, so that a refused
// REMOVE leaves them. A failure there leaves whole records of a removed
// record: the removal answers it.
int remove_from_pair(DlinkOp& op, std::string primary) {
  dict_swap_link_context(0);
  if (chan_driver_call(CHAN_OP_REMOVE) != 0) return 0;
  // Without KEY= the buffer held the current sort's key; the pair put the
  // removed record's primary key in its place.
  if (!g_opt_key_given) primary.assign(reinterpret_cast<const char*>(g_io_buffer), op.primary_len);
  const ErrorFlagWord st = dlink_remove_whole_records(op, primary);
  dict_swap_link_context(0);
  g_io_status = st;
  return 0;
}

}  // namespace

// WRITE: the data record by its primary key (built from the record when
// KEY= is absent), then the sort file.
int dlink_write(DlinkOp& op) {
  const std::string rec = statement_record(op);
  if (g_cur_chan_link_indexed) {
    // Every field a key refers to must be in the record.
    const uint32_t reach = static_cast<uint32_t>(op.code[1]) << 8 | op.code[2];
    if (g_cur_rec_len != 0 && dlink_key_record(op, rec).size() < reach) return 1;
  }
  if (op.primary_len == 0) {
    if (!g_cur_chan_link_indexed) {
      chan_driver_call(CHAN_OP_WRITE);
      return 0;
    }
    return write_by_number(op, rec);
  }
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
    dlink_side_call(0, CHAN_OP_WRITE, STMT_WRITE, &primary, &rec);
    return 0;
  }
  ReleaseOnExit release;
  std::string old_rec;
  bool have_old = false;
  const int32_t dom = g_opt_dom_line;
  for (int attempt = 0;; ++attempt) {
    if (dom == 0) {
      const ErrorFlagWord st =
          dlink_side_call(0, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, &primary, nullptr);
      if (st == 0) {
        old_rec = dlink_side_record();
        have_old = true;
      } else if (st != DLINK_KEY_NOT_FOUND) {
        return 0;
      }
    }
    g_io_status = 0;
    if (have_old) break;
    // A new record is written only where no record is (another writer may
    // have made it since the extract found none: then it is an update),
    // and stays locked until its sort-file keys are in.
    g_opt_dom_line = dom != 0 ? dom : 1;
    g_io_state.opt_lock = 1;
    const ErrorFlagWord st = dlink_side_call(0, CHAN_OP_WRITE, STMT_WRITE, &primary, &rec);
    g_opt_dom_line = dom;
    g_io_state.opt_lock = 0;
    if (st == DLINK_KEY_NOT_FOUND && dom == 0 && attempt < DLINK_WRITE_ATTEMPTS) continue;
    if (st != 0) return 0;
    update_secondary_keys(op, nullptr, primary, &rec);
    break;
  }
  if (have_old) {
    update_secondary_keys(op, &old_rec, primary, &rec);
    dlink_side_call(0, CHAN_OP_WRITE, STMT_WRITE_RECORD, &primary, &rec);
  }
  dict_swap_link_context(0);
  return out_of_step_error(op);
}

// REMOVE: the record's sort-file keys, then the record. The record is
// extracted first so that no other writer moves its keys meanwhile; its
// lock goes on every way out.
int dlink_remove(DlinkOp& op) {
  if (op.primary_len == 0) return remove_by_number(op);
  const std::string primary(reinterpret_cast<const char*>(g_io_buffer), op.primary_len);
  if ((op.flags & DLINK_PAIR) != 0) return remove_from_pair(op, primary);
  ReleaseOnExit release;
  if (g_cur_chan_link_indexed || g_cur_chan_link_keyed) {
    if (dlink_side_call(0, CHAN_OP_READ_RECORD, STMT_EXTRACT_RECORD, &primary, nullptr) != 0) return 0;
    const std::string old_rec = dlink_side_record();
    if (g_cur_chan_link_keyed) {
      const ErrorFlagWord st = dlink_remove_whole_records(op, primary);
      if (st != 0) {
        g_io_status = st;
        return 0;
      }
    }
    if (g_cur_chan_link_indexed) update_secondary_keys(op, &old_rec, primary, nullptr);
  }
  dlink_side_call(0, CHAN_OP_REMOVE, STMT_WRITE, &primary, nullptr);
  dict_swap_link_context(0);
  return out_of_step_error(op);
}
