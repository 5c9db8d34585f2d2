// The DLINK check and rebuild: the sort file of a logical file against the
// keys its data records derive. A sort-file key is [key number][secondary
// value][identity], the identity being the record's primary key, or the
// six digits of its number in a data file without one; the data file is
// walked in key (number) order (the whole records of a keyed channel, keys
// 0xFF..., have no sort-file keys), the sort file likewise. The rebuild
// LOCKs both files first, so that no writer changes them meanwhile.
#include "dictionary/logical/dlink_check.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/dlink_internal.h"
#include "dictionary/logical/logical_file.h"
#include "dictionary/printable.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

constexpr uint16_t CHECK_CHANNEL = 1;
constexpr uint16_t DATA_CHANNEL = 2, SORT_CHANNEL = 3;

// The physical data-file name the open gave.
std::string s_data_name;

constexpr uint32_t LOCKED_BY_CHECK = 1;  // as LOCK marks the state

// One file of the check on a channel of its own, opened as any task
// opens it (shared, record locks); the rebuild LOCKs it besides.
struct CheckFile {
  uint16_t channel;
  bool open = false;
  bool locked = false;
  explicit CheckFile(uint16_t c) : channel(c) {}
  ~CheckFile() {
    if (!open) return;
    g_channel_no = channel;
    if (chan_table_op(1) != 0) return;
    if (locked) {
      g_io_status = 0;
      chan_driver_call(CHAN_OP_UNLOCK);
      g_cur_file->locked = 0;
    }
    chan_close_current();
  }
};

// The file opened: keyed (a SORT or DIRECT file), or by record number (an
// INDEXED file) when `numbered`.
bool open_file(CheckFile* f, const std::string& name, bool numbered = false) {
  if (chan_open_named(f->channel, name.data(), static_cast<uint32_t>(name.size())) != 0) return false;
  f->open = true;
  const bool fits = numbered ? g_cur_file_type == FILE_INDEXED : g_cur_file_type == FILE_SORT && g_cur_key_len != 0;
  chan_table_op(7);
  return fits;
}

// The rebuild has the file alone: no other task may write it meanwhile
// (a writer's record would miss its keys). A file another task has open
// cannot be locked.
bool lock_file(CheckFile* f) {
  g_channel_no = f->channel;
  if (chan_table_op(1) != 0) return false;
  g_io_status = 0;
  const bool ok = chan_driver_call(CHAN_OP_LOCK) == 0;
  g_io_status = 0;
  if (ok) {
    g_cur_file->locked = LOCKED_BY_CHECK;
    g_cur_file->lock_owner = f->channel;
    f->locked = true;
  }
  chan_table_op(7);
  return ok;
}

// One driver call with the key (null: by position) and the record laid
// out for the file's key length; the status. The channel keeps its
// position.
ErrorFlagWord call(CheckFile* f, uint32_t op, uint8_t stmt, const std::string* key, const std::string* rec) {
  g_channel_no = f->channel;
  if (chan_table_op(1) != 0) return ERRF_FAILED | ERRF_GENERAL;
  const uint32_t kl = g_cur_key_len;
  const size_t n = rec != nullptr ? rec->size() : 0;
  if (buf_io_reserve(static_cast<size_t>(CHAN_KEY_AREA) + 2 + n + g_cur_rec_len) != 0) return ERRF_FAILED | ERRF_CAPACITY;
  std::memset(g_io_buffer, 0, kl);
  if (key != nullptr) std::memcpy(g_io_buffer, key->data(), key->size() < kl ? key->size() : kl);
  const uint16_t n16 = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer + kl, &n16, 2);
  if (n != 0) std::memcpy(g_io_buffer + kl + 2, rec->data(), n);
  g_stmt_opcode = stmt;
  g_opt_key_given = key != nullptr ? 1 : 0;
  g_opt_ind_given = 0;
  g_key_len_given = 0;
  g_io_data_len = key != nullptr ? kl : 0;
  g_io_status = 0;
  const ErrorFlagWord st = chan_driver_call(op);
  chan_table_op(7);
  g_io_status = st;
  return st;
}

std::string printable(const std::string& s) { return dict_printable(dlink_bytes(s), static_cast<uint32_t>(s.size())); }

class Report {
 public:
  Report(DlinkCheckSink sink, void* context) : sink_(sink), context_(context) {}
  void line(const std::string& text) {
    if (sink_ != nullptr) sink_(context_, text.c_str());
  }

 private:
  DlinkCheckSink sink_;
  void* context_;
};

std::string text_of(const ValueCell* cell) {
  if (cell == nullptr || (cell->kind & 0xE0) != VALUE_STRING) return {};
  return std::string(reinterpret_cast<const char*>(val_string_bytes(cell)), val_string_len(cell));
}

// The sort-file name by the dictionary's name rules, as OPEN resolves a
// linked channel's second file.
std::string resolved(const char* name, uint8_t len) {
  // The second file of the channel: "]PFX$" as the link program left it.
  g_cur_chan_ctx.link_physical = 1;
  ValueCell* cell = g_vstack_top - 1;
  val_set_string(cell, name, len);
  g_vstack_top = cell;
  const std::string out = text_of(dict_resolve_physical_name(cell, nullptr, nullptr));
  g_vstack_top = g_vstack_base;
  return out;
}

// What the check walks: the logical file's key code, and its records'
// layout (a format with a field table keeps delimited records).
struct Walk {
  DlinkOp op{};
  std::set<std::string> identities;  // of the data records
  std::set<std::string> derived;     // their sort-file keys, padded
  // Keys of the numbered records that hold the format's default record
  // or were never written: a REMOVE leaves the default record behind
  // without keys, a WRITE of it adds them, so either is in step.
  std::set<std::string> optional;
  std::string removed;  // the default record (records by number)
  uint32_t sort_len = 0;
  uint32_t broken = 0;  // records with a key that cannot be built
};

// A record without the zero bytes that fill it to the file's length.
std::string without_padding(std::string rec) {
  while (!rec.empty() && rec.back() == '\0') rec.pop_back();
  return rec;
}

// The identity of the record a read just gave: its primary key, or the
// six digits of its number.
std::string read_identity(const Walk& w) {
  if (w.op.primary_len != 0) return std::string(reinterpret_cast<const char*>(g_cur_key), g_cur_key_len).substr(0, w.op.primary_len);
  return dlink_record_digits(static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index);
}

// Walks the data file: every record's identity and derived keys.
bool walk_data(CheckFile* data, Walk* w, Report* report) {
  for (;;) {
    const ErrorFlagWord st = call(data, CHAN_OP_READ_RECORD, STMT_READ_RECORD, nullptr, nullptr);
    if (st == (ERRF_FAILED | ERRF_END_OF_FILE)) return true;
    if (st != 0) {
      report->line("data file: read failed (status " + std::to_string(st) + ")");
      return false;
    }
    if (w->op.primary_len != 0 && g_cur_key_len != 0 && g_cur_key[0] == 0xFF) continue;  // a whole record
    const std::string identity = read_identity(*w);
    w->identities.insert(identity);
    const std::string stored = dlink_side_record();
    // A record never written is zeros: no keys either.
    const std::string bare = without_padding(stored);
    const bool removed = w->op.primary_len == 0 && (bare.empty() || bare == without_padding(w->removed));
    const std::string rec = dlink_key_record(w->op, stored);
    for (int i = 1;; ++i) {
      std::string value;
      const int rc = dict_dlink_build_key(w->op.code, w->op.code_len, dlink_bytes(rec),
                                          static_cast<uint32_t>(rec.size()), -i, &value);
      if (rc == -1) break;
      if (rc != 0 || value.size() + identity.size() > w->sort_len) {
        ++w->broken;
        report->line("record " + printable(identity) + ": secondary key " + std::to_string(i) +
                     (rc != 0 ? " cannot be built" : " does not fit the sort file's key"));
        continue;
      }
      std::string sort_key = value + identity;
      sort_key.resize(w->sort_len, '\0');
      (removed ? w->optional : w->derived).insert(sort_key);
    }
  }
}

bool walk_sort(CheckFile* sort, std::set<std::string>* keys, Report* report) {
  for (;;) {
    const ErrorFlagWord st = call(sort, CHAN_OP_READ_RECORD, STMT_READ_RECORD, nullptr, nullptr);
    if (st == (ERRF_FAILED | ERRF_END_OF_FILE)) return true;
    if (st != 0) {
      report->line("sort file: read failed (status " + std::to_string(st) + ")");
      return false;
    }
    keys->insert(std::string(reinterpret_cast<const char*>(g_cur_key), g_cur_key_len));
  }
}

// A sort-file key no record derives: whether its identity names a record.
std::string extra_reason(const Walk& w, const std::string& key) {
  const int k = static_cast<uint8_t>(key[0]);
  const uint32_t extent = dict_dlink_key_extent(w.op.code, w.op.code_len, k, w.op.primary_len);
  if (k == 0 || extent == 0) return "extra key " + printable(key) + " (no secondary key " + std::to_string(k) + ")";
  const uint32_t n = dlink_identity_len(w.op);
  if (extent + n > key.size() || w.identities.count(key.substr(extent, n)) == 0)
    return "key " + printable(key) + " points at no record";
  return "extra key " + printable(key);
}

int compare(const Walk& w, const std::set<std::string>& found, Report* report) {
  int result = w.broken != 0 ? DLINK_CHECK_DIFFERENT : DLINK_CHECK_CLEAN;
  for (const std::string& k : w.derived) {
    if (found.count(k) != 0) continue;
    report->line("missing key " + printable(k));
    result = DLINK_CHECK_DIFFERENT;
  }
  for (const std::string& k : found) {
    if (w.derived.count(k) != 0 || w.optional.count(k) != 0) continue;
    report->line(extra_reason(w, k));
    result = DLINK_CHECK_DIFFERENT;
  }
  return result;
}

// The record a REMOVE leaves in place of a numbered record: the format's
// default record, laid out as REMOVE lays it out for the channel.
bool default_record(const LogicalFileEntry* e, std::string* out) {
  g_channel_no = CHECK_CHANNEL;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_chan_ctx.dict_id = e->number;
  g_cur_chan_ctx.dlink = 1;
  g_cur_chan_ctx.link_flag_b = 1;
  int error = 0;
  try {
    error = chan_remove_index_key(0);
  } catch (const BasicError& x) {
    error = x.number;
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  if (error != 0) return false;
  out->assign(reinterpret_cast<const char*>(g_io_buffer), g_io_data_len);
  return true;
}

}  // namespace

int dict_dlink_check_open(const std::string& link, DlinkCheckLinkProgram program) {
  g_channel_no = CHECK_CHANNEL;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  // Not run: as if the physical file were open, so the link program is
  // not run and "]PFX$" stays as the session has it.
  g_cur_chan_ctx.link_physical = program == DLINK_PROGRAM_RUN ? 0 : 1;
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  g_fmt_local = 0;
  g_fmt_link = 1;
  g_dict_state = 4;
  g_io_status = 0;
  int error = 0;
  try {
    ValueCell* cell = g_vstack_top - 1;
    val_set_string(cell, link.data(), static_cast<uint32_t>(link.size()));
    g_vstack_top = cell;
    s_data_name = text_of(dict_logical_file_open_close(cell));
    if (g_io_status != 0) error = err_flags_to_basic(g_io_status);
    const LogicalFileEntry* e = g_cur_logical_file;
    if (error == 0 && program == DLINK_PROGRAM_REFUSED && e != nullptr &&
        std::memcmp(e->link_program, "        ", sizeof e->link_program) != 0) {
      error = DLINK_CHECK_NEEDS_SESSION;
    }
    if (error == 0) error = dict_dlink_compile_keys();
  } catch (const BasicError& e) {
    error = e.number;
  }
  g_dict_state = 0;
  g_fmt_link = 0;
  g_vstack_top = g_vstack_base;
  return error;
}

int dict_dlink_check(const std::string& data, const std::string& sort, bool rebuild, DlinkCheckSink sink,
                     void* context) {
  Report report(sink, context);
  LogicalFileEntry* e = g_cur_logical_file;
  LogicalFileChannelNode* node = e != nullptr ? dict_find_channel_node(e, CHECK_CHANNEL) : nullptr;
  if (node == nullptr || e->type_letter != 'I' || e->sort_key_len == 0) {
    report.line("not a logical file of type I with secondary keys");
    return DLINK_CHECK_UNUSABLE;
  }
  Walk w;
  w.op.entry = e;
  w.op.code = e->table[LF_T1_KEYS];
  w.op.code_len = e->table_len[LF_T1_KEYS];
  w.op.primary_len = e->primary_len;
  if (node->format != nullptr && node->format->sec[FSEC_FIELD_PAIRS] != nullptr) {
    w.op.fields = node->format->sec[FSEC_FIELD_PAIRS];
    w.op.fields_len = node->format->sec_len[FSEC_FIELD_PAIRS];
    w.op.separator = g_field_separator;
  }
  const bool numbered = e->primary_len == 0;
  if (numbered && !default_record(e, &w.removed)) {
    report.line("the format's default record cannot be laid out");
    return DLINK_CHECK_UNUSABLE;
  }
  const std::string data_name = data.empty() ? s_data_name : data;
  const std::string sort_name = sort.empty() ? resolved(node->names.sort_file, node->names.name_len[1]) : sort;
  CheckFile data_file(DATA_CHANNEL), sort_file(SORT_CHANNEL);
  if (!open_file(&data_file, data_name, numbered)) {
    report.line("data file " + data_name + (numbered ? ": cannot be opened as an indexed file" : ": cannot be opened as a keyed file"));
    return DLINK_CHECK_UNUSABLE;
  }
  if (!open_file(&sort_file, sort_name)) {
    report.line("sort file " + sort_name + ": cannot be opened as a keyed file");
    return DLINK_CHECK_UNUSABLE;
  }
  if (rebuild && (!lock_file(&data_file) || !lock_file(&sort_file))) {
    report.line("in use by another task: the rebuild needs the data and sort files alone");
    return DLINK_CHECK_UNUSABLE;
  }
  g_channel_no = SORT_CHANNEL;
  chan_table_op(1);
  w.sort_len = g_cur_key_len;
  std::set<std::string> found;
  if (!walk_data(&data_file, &w, &report) || !walk_sort(&sort_file, &found, &report)) return DLINK_CHECK_UNUSABLE;
  report.line(std::to_string(w.identities.size()) + " records, " + std::to_string(w.derived.size()) +
              " derived keys, " + std::to_string(found.size()) + " sort-file keys");
  const int result = compare(w, found, &report);
  if (!rebuild || result == DLINK_CHECK_CLEAN) return result;
  // The sort file emptied, then the derived keys written (and the keys of
  // default records kept as they were).
  std::set<std::string> wanted = w.derived;
  for (const std::string& k : found) {
    if (w.optional.count(k) != 0) wanted.insert(k);
  }
  for (const std::string& k : found) {
    if (call(&sort_file, CHAN_OP_REMOVE, STMT_WRITE, &k, nullptr) != 0) {
      report.line("rebuild: key " + printable(k) + " cannot be removed");
      return DLINK_CHECK_UNUSABLE;
    }
  }
  const std::string empty;
  for (const std::string& k : wanted) {
    if (call(&sort_file, CHAN_OP_WRITE, STMT_WRITE, &k, &empty) != 0) {
      report.line("rebuild: key " + printable(k) + " cannot be written");
      return DLINK_CHECK_UNUSABLE;
    }
  }
  report.line("rebuilt: " + std::to_string(wanted.size()) + " keys written");
  return w.broken != 0 ? DLINK_CHECK_DIFFERENT : DLINK_CHECK_CLEAN;
}
