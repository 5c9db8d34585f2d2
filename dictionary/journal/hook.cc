// The logging hook: stands in for the current driver while g_log_flags is
// not 0, refuses file-level work inside a transaction, and writes the
// journal records of creates, erases, renames and the other file-level
// operations after the driver has done them.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/journal/transaction.h"
#include "files/held_writes.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"

uint16_t g_jrn_linked_channel = 0;
uint8_t g_jrn_linked_indexed = 0;

bool jrn_journaling() { return (g_log_flags & 0x08) != 0 && g_journal_active != 0; }

namespace {

constexpr uint8_t STMT_CALL = 0x05;
constexpr uint8_t STMT_PROGRAM = 0x11;
constexpr uint8_t STMT_OPEN = 0x20;
constexpr uint8_t RESUME_ENCRYPT = 0x50;
constexpr ErrorFlagWord REFUSED_IN_TXN = ERRF_FAILED | ERRF_TRANSACTION;

bool journaling() { return jrn_journaling(); }
bool in_txn() { return (g_log_flags & 0x02) != 0 || g_txn_in_progress != 0; }
bool encrypt_working() { return g_resume_opcode == RESUME_ENCRYPT; }

void call_driver() {
  if (g_cur_driver != nullptr) {
    g_cur_driver();
  } else {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
  }
}


// One record to one log, the current log restored after it.
void write_to(LogState* log, const char* type, const uint8_t* body, uint32_t length) {
  if (log->file == nullptr) return;
  LogState* saved = g_cur_log;
  g_cur_log = log;
  jrn_write_record(length, type, body, 0);
  g_cur_log = saved;
}

void journal_record(const char* type, const uint8_t* body, uint32_t length) {
  if (journaling()) write_to(&g_journal_log, type, body, length);
}

// "FX" and "EN" go to the transaction log inside a transaction, and to the
// journal.
void both_logs(const char* type, const uint8_t* body, uint32_t length) {
  if (in_txn() && (g_log_flags & 0x01) != 0) write_to(&g_txn_log, type, body, length);
  journal_record(type, body, length);
}

void outside_txn() {
  if (in_txn()) {
    g_io_status = REFUSED_IN_TXN;
    return;
  }
  call_driver();
}

void hook_close() {
  if (g_cur_file_type == FILE_TEXT) {
    outside_txn();
  } else {
    call_driver();
  }
}

// The largest body of "CM", "CT" and "AS": geometry, a full name, and a
// key description for every index.
constexpr uint32_t KEYS_BODY_MAX = 16 + OFS_FULL_PATH_MAX + ISAM_MAX_INDEXES * (22 + 8 * ISAM_MAX_PARTS);

// "CM"/"CT": the geometry and keys come from the create block the pair's
// create reads (the state's sort table while the create runs).
void log_pair_create(const char* type) {
  const auto* block = reinterpret_cast<const IsamCreateBlock*>(g_cur_file->sort_table);
  if (block == nullptr) return;
  uint8_t body[KEYS_BODY_MAX];
  uint8_t* p = body;
  be32_put(p, block->max_records);
  be32_put(p + 4, block->rec_len);
  be16_put(p + 8, block->node_size);
  p += 10;
  p += jrn_copy_file_name(p);
  *p++ = 0;
  const int indexes = block->indexes > ISAM_MAX_INDEXES ? ISAM_MAX_INDEXES : block->indexes;
  for (int i = 0; i < indexes; ++i) p += jrn_key_description(&block->keys[i], p);
  journal_record(type, body, static_cast<uint32_t>(p - body));
}

void hook_create() {
  if (in_txn()) {
    g_io_status = REFUSED_IN_TXN;
    return;
  }
  if (encrypt_working()) {
    call_driver();
    return;
  }
  jrn_call_driver_keeping();
  if (g_io_status != 0 || !journaling() || g_journal_log.begun == 0) return;
  OpenFileState* s = g_cur_file;
  uint8_t body[16 + OFS_FULL_PATH_MAX];
  uint8_t* p = body;
  const char* type = nullptr;
  switch (g_cur_file_type) {
    case FILE_INDEXED:
      type = "CI";
      be32_put(p, s->max_records);
      be32_put(p + 4, s->rec_len);
      p += 8;
      break;
    case FILE_SORT:
      type = s->rec_len == 0 ? "CS" : "CD";
      *p++ = s->key_len;
      be32_put(p, s->max_records);
      be32_put(p + 4, s->rec_len);
      p += 8;
      break;
    case FILE_TEXT:
      type = "CX";
      break;
    case FILE_PROGRAM:
      if (g_stmt_opcode != STMT_PROGRAM) return;
      type = "CP";
      be32_put(p, s->blocks * s->rec_len);
      p += 4;
      break;
    case FILE_MSORT:
    case FILE_SISAM:
      log_pair_create(g_cur_file_type == FILE_MSORT ? "CM" : "CT");
      return;
    default:
      return;
  }
  *p++ = 0;
  *p++ = 0;
  p += jrn_copy_file_name(p);
  journal_record(type, body, static_cast<uint32_t>(p - body));
}

// ERASE, INITFILE, RENAME, ADDSORT and REMSORT: refused inside a
// transaction; otherwise the driver, then one journal record.
void hook_file_level() {
  if (in_txn()) {
    g_io_status = REFUSED_IN_TXN;
    return;
  }
  const uint32_t op = g_io_op;
  if (encrypt_working() && (op == CHAN_OP_ERASE || op == CHAN_OP_RENAME)) {
    call_driver();
    return;
  }
  uint8_t body[2 * OFS_FULL_PATH_MAX + KEYS_BODY_MAX];
  uint32_t n = jrn_copy_file_name(body);  // the name before a rename
  jrn_call_driver_keeping();
  if (g_io_status != 0 || !journaling()) return;
  const char* type = nullptr;
  switch (op) {
    case CHAN_OP_ERASE: type = "ER"; break;
    case CHAN_OP_INITIALISE: type = "IF"; break;
    case CHAN_OP_RENAME:
      type = "RN";
      body[n++] = 0;
      n += jrn_copy_file_name(body + n);
      break;
    case CHAN_OP_REMOVE_SORT:
      type = "RS";
      std::memcpy(body + n, g_opt_srt, 20);
      n += 20;
      break;
    case CHAN_OP_ADD_SORT: {
      // The added sort is the first key of the create block ADDSORT built.
      const auto* block = reinterpret_cast<const IsamCreateBlock*>(g_cur_file->sort_table);
      if (block == nullptr) return;
      type = "AS";
      body[n++] = 0;
      n += jrn_key_description(&block->keys[0], body + n);
      break;
    }
    default:
      return;
  }
  journal_record(type, body, n);
}

void hook_reopen() {
  call_driver();
  if (journaling() && g_cur_file != nullptr && g_cur_file->type_flags == 'B') {
    g_cur_chan_ctx.journal_flag = 1;
    return;
  }
  // The data server learns that the file is a linked channel's physical
  // file from the OPEN request; its link flags are set after the open.
  const bool indexed_physical = g_jrn_linked_channel != 0 && g_channel_no == CHAN_INTERNAL
                                    ? g_jrn_linked_indexed != 0
                                    : g_cur_chan_ctx.dlink != 0 && g_cur_chan_ctx.link_indexed != 0 &&
                                          g_cur_chan_ctx.link_physical != 0;
  if (indexed_physical) {
    g_cur_chan_ctx.journal_flag = 1;
    return;
  }
  if (g_stmt_opcode == STMT_OPEN && g_io_status == 0 && (g_prm_notrans == 0 || journaling())) {
    jrn_log_open();
  }
}

void hook_encrypt() {
  if (!journaling() || encrypt_working()) {
    call_driver();
    return;
  }
  OpenFileState* s = g_cur_file;
  uint8_t body[2 * OFS_FULL_PATH_MAX + 16];
  uint32_t n = jrn_copy_file_name(body);
  body[n++] = 0;
  // The target: ENCRYPT puts its name in the source's new-name field;
  // without one, the last component of the full path.
  if (s->new_name[0] != 0) {
    const size_t len = strnlen(s->new_name, sizeof s->new_name);
    std::memcpy(body + n, s->new_name, len);
    n += static_cast<uint32_t>(len);
  } else {
    const char* full = s->full_path;
    const size_t len = strnlen(full, OFS_FULL_PATH_MAX);
    size_t start = len;
    while (start > 0 && full[start - 1] != '/' && full[start - 1] != '\\') --start;
    std::memcpy(body + n, full + start, len - start);
    n += static_cast<uint32_t>(len - start);
  }
  std::memcpy(body + n, s->short_name, OFS_SHORT_NAME);
  n += OFS_SHORT_NAME;
  std::memset(s->new_name, 0, sizeof s->new_name);
  std::memset(s->short_name, 0, sizeof s->short_name);
  g_io_status = 0;
  both_logs("EN", body, n);
}

void hook_fixup() {
  if (!journaling()) return;
  uint8_t body[OFS_FULL_PATH_MAX];
  const uint32_t n = jrn_copy_file_name(body);
  g_io_status = 0;
  both_logs("FX", body, n);
}

}  // namespace

uint32_t jrn_key_description(const IsamKeyDescriptor* key, uint8_t* out) {
  std::memcpy(out, key->name, 20);
  out[20] = (key->flags & KEY_DUPLICATES) != 0 ? 'D' : 'U';
  const int parts = key->parts < 0 ? 0 : key->parts > ISAM_MAX_PARTS ? ISAM_MAX_PARTS : key->parts;
  out[21] = static_cast<uint8_t>(parts);
  uint8_t* p = out + 22;
  for (int i = 0; i < parts; ++i) {
    const IsamKeyPart& part = key->part[i];
    p[0] = static_cast<uint8_t>(part.field);
    be16_put(p + 1, static_cast<uint32_t>(part.start + 1));
    p[3] = static_cast<uint8_t>(part.length);
    p[4] = (part.type & PART_DESCENDING) != 0 ? 'D' : 'A';
    p[5] = p[6] = p[7] = 0;
    p += 8;
  }
  return 22 + 8 * static_cast<uint32_t>(parts);
}

namespace {

using HookFn = void (*)();
// Indexed by ChannelOp; null rows go straight to the driver.
HookFn g_hooks[33] = {};

struct HookTableInit {
  HookTableInit() {
    g_hooks[CHAN_OP_CLOSE] = hook_close;
    g_hooks[CHAN_OP_WRITE] = jrn_hook_write;
    g_hooks[CHAN_OP_REMOVE] = jrn_hook_remove;
    g_hooks[CHAN_OP_CREATE] = hook_create;
    g_hooks[CHAN_OP_ERASE] = hook_file_level;
    g_hooks[CHAN_OP_COMPLETE_OPEN] = hook_reopen;
    g_hooks[CHAN_OP_RENAME] = hook_file_level;
    g_hooks[CHAN_OP_ENCRYPT] = hook_encrypt;
    g_hooks[CHAN_OP_END_OF_USE] = outside_txn;
    g_hooks[CHAN_OP_INITIALISE] = hook_file_level;
    g_hooks[CHAN_OP_ADD_SORT] = hook_file_level;
    g_hooks[CHAN_OP_REMOVE_SORT] = hook_file_level;
    g_hooks[CHAN_OP_FIXUP] = hook_fixup;
  }
} g_hook_table_init;

// The five cases that are never logged.
bool bypassed() {
  const OpenFileState* s = g_cur_file;
  if (s == nullptr || s->device_class != 0) return true;
  if (g_stmt_opcode == STMT_CALL) return true;
  if (s->access_kind == ACCESS_FOREIGN || s->access_kind == ACCESS_DDE) return true;
  return g_channel_no == CHAN_INTERNAL && g_stmt_opcode == STMT_OPEN && g_jrn_linked_channel == 0;
}

}  // namespace

void jrn_call_driver_keeping() {
  if (journaling()) g_keep_use_lock = 1;
  call_driver();
}

void jrn_driver_call() {
  if (bypassed()) {
    call_driver();
    return;
  }
  // Record writes held back for this file are seen by its READs and
  // WRITEs (files/held_writes.h); any other operation may read or write
  // past them, so they go out first.
  if (held_by(g_cur_file) && g_io_op != CHAN_OP_WRITE && g_io_op != CHAN_OP_READ && g_io_op != CHAN_OP_READ_RECORD) {
    if (const ErrorFlagWord status = txn_write_held(); status != 0) {
      g_io_status = status;
      return;
    }
  }
  bool direct = false;
  if (journaling() && g_cur_chan_ctx.journal_flag != 0) {
    if (g_io_op == CHAN_OP_CLOSE) g_cur_chan_ctx.journal_flag = 0;
    if (!in_txn()) {
      call_driver();
      direct = true;
    }
  }
  if (!direct) {
    if (jrn_grow_buffers() != 0) {
      g_io_status = ERRF_FAILED | ERRF_CAPACITY;
      return;
    }
    const HookFn hook = g_io_op < 33 ? g_hooks[g_io_op] : nullptr;
    if (hook != nullptr) {
      hook();
    } else {
      call_driver();
    }
  }
  g_keep_use_lock = 0;
  OpenFileState* s = g_cur_file;
  if (s != nullptr && s->use_lock_held != 0 && s->data_handle >= 0) lock_file_use(0);
}
