// PROGRAM, INDEXED, SERIAL, SORT, DIRECT, TEXT, FILE: a new empty file on a
// configured disk, made through the driver's create (operation 7) on the
// internal channel and closed again at once.
//
// Every path that got a resolved open-file state gives it back: kind 3
// when the name was refused as it stood (already open here), kind 2 after
// the disk work. The statement's own channel context is not touched.
#include "files/create.h"

#include <cstring>

#include "files/folder_listing.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/token_table.h"
#include "values/errors.h"

int32_t g_isam_variant = 0;
ErrorFlagWord g_create_status = 0;

namespace {

constexpr int ERR_RANGE = 41;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_EXISTS = 12;
constexpr int ERR_ROOM = 33;
constexpr int ERR_DESCRIPTION = 46;
constexpr uint32_t BELOW_2_24 = 0x1000000;
constexpr uint32_t PROGRAM_SIZE_MAX = 0x500000;
constexpr uint32_t RECORD_MAX = 65000;
constexpr uint32_t KEY_MAX = 144;
constexpr int DISK_MAX = 61;
// FILE's own token for a plain operating-system file (no statement has it).
constexpr uint8_t STMT_OS_FILE = 0xFF;

CreateDriverLookup g_driver_lookup = chan_driver_for;

}  // namespace

ValueCell* file_create_refuse(int error) {
  if (g_create_err_slot != 0) {
    g_create_err_slot = error;
    return nullptr;
  }
  err_raise(error);
  return nullptr;
}

namespace {

ValueCell* refuse(int error) { return file_create_refuse(error); }

// A cell's value: false when it is no integer.
bool int_cell(const ValueCell* c, int32_t* out) {
  if (c->kind != VALUE_INT) return false;
  *out = val_int(c);
  return true;
}

uint8_t file_type_of(uint8_t stmt) {
  switch (stmt) {
    case TOK_PROGRAM:
    case TOK_SAVE: return FILE_PROGRAM;
    case TOK_INDEXED: return FILE_INDEXED;
    case TOK_SERIAL: return FILE_SERIAL;
    case TOK_TEXT: return FILE_TEXT;
    case STMT_OS_FILE: return FILE_OS;
    default: return FILE_SORT;  // SORT, DIRECT
  }
}

}  // namespace

DeviceEntry* file_create_device(const OpenFileState* s, int disk, int* error) {
  DeviceEntry* d = nullptr;
  if (file_name_is_absolute(s->name, s->name_len)) d = file_prefix_dev();
  if (d == nullptr) d = file_dev_by_disk(disk);
  if (d == nullptr) {
    *error = ERR_PARAMETER;
  } else if (d->disabled != 0 || d->locked != 0) {
    *error = ERR_ZERO_CARRIER;
    d = nullptr;
  }
  return d;
}

OpenFileState* file_create_resolve_new(ValueCell* name, int* error) {
  const int r = file_resolve(name, -1);
  if (g_result_is_error) {
    *error = r;
    return nullptr;
  }
  OpenFileState* s = g_cur_file;
  if (r != 2) {
    file_state_unref(3, s);
    *error = ERR_EXISTS;
    return nullptr;
  }
  return s;
}

int file_create_on_device(OpenFileState* s, DeviceEntry* device, uint8_t type, ChannelDriver driver) {
  g_channel_no = CHAN_INTERNAL;
  g_cur_file = s;
  // The search's look for the name in every case serves the create too.
  struct MissMemo {
    MissMemo() { file_os_miss_memo(true); }
    ~MissMemo() { file_os_miss_memo(false); }
  } memo;
  // One reading of the folders' reports serves the search and the create.
  const FolderLiveSearch live;
  const int found = file_find_on_disks(0);
  if (found != ERR_EXISTS) {
    const bool busy = (g_io_status & ERRF_BUSY) != 0;
    if (found == 0 && g_cur_device != nullptr) chan_driver_call(CHAN_OP_CLOSE);
    s->device = nullptr;
    file_state_unref(2, s);
    return busy ? ERR_ZERO_CARRIER : ERR_EXISTS;
  }
  s->device = device;
  s->file_type = type;
  g_cur_file = s;
  g_cur_device = device;
  g_cur_file_type = type;
  g_cur_driver = driver;
  g_io_status = 0;
  g_opts_present = 1;
  if (driver == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
  } else {
    chan_driver_call(CHAN_OP_CREATE);
  }
  const ErrorFlagWord status = g_io_status;
  g_create_status = status;
  chan_driver_close(s);
  file_state_unref(2, s);
  return status != 0 ? err_flags_to_basic(status) : 0;
}

ChannelDriver file_create_driver(int access_kind, int file_type) {
  return g_driver_lookup(access_kind, file_type);
}

namespace {

// The checks of the lengths against the statement (steps of the record
// length, the records and the key length). 0 or 41.
int check_lengths(uint8_t stmt, uint32_t rec_len, uint32_t records, uint32_t key_len) {
  const bool program = stmt == TOK_PROGRAM || stmt == TOK_SAVE;
  const bool sort = stmt == TOK_SORT;
  const bool direct = stmt == TOK_DIRECT;
  if (rec_len > (program ? PROGRAM_SIZE_MAX : RECORD_MAX)) return ERR_RANGE;
  if (rec_len == 0 && !(program || sort || stmt == TOK_SERIAL)) return ERR_RANGE;
  if (direct && rec_len < 4) return ERR_RANGE;
  if (records == 0 && !(sort || (direct && rec_len >= 6))) return ERR_RANGE;
  if (key_len > KEY_MAX) return ERR_RANGE;
  if (key_len == 0 && (sort || direct)) return ERR_RANGE;
  return 0;
}

// file_create_common's work for the statement `stmt` (a token, or the OS
// file marker of FILE): 0 or the error.
int create_single(ValueCell* top, uint8_t stmt) {
  uint8_t access = g_btrieve_mode ? ACCESS_BTRIEVE : g_cobol_mode ? ACCESS_COBOL : ACCESS_LOCAL;
  g_isam_variant = 0;
  int32_t variant = 0, disk = 0, rec_len = 0, records = 0, key_len = 0;
  if (!int_cell(&top[0], &variant) || !int_cell(&top[1], &disk) || !int_cell(&top[2], &rec_len) ||
      !int_cell(&top[3], &records) || !int_cell(&top[4], &key_len)) {
    return ERR_RANGE;
  }
  if (variant < 0) {
    const int lowest = stmt == TOK_SERIAL ? -6 : (stmt == TOK_SORT || stmt == TOK_DIRECT) ? -5 : 0;
    if (variant < lowest) return ERR_RANGE;
    g_isam_variant = variant;
  }
  // Negative lengths are out of range as huge unsigned values.
  const uint32_t u_disk = static_cast<uint32_t>(disk), u_rec = static_cast<uint32_t>(rec_len);
  const uint32_t u_records = static_cast<uint32_t>(records), u_key = static_cast<uint32_t>(key_len);
  if (u_disk >= BELOW_2_24 || u_rec >= BELOW_2_24 || u_records >= BELOW_2_24) return ERR_RANGE;

  int error = 0;
  OpenFileState* s = file_create_resolve_new(&top[5], &error);
  if (s == nullptr) return error;
  const int disk_no = static_cast<int8_t>(u_disk & 0xFF);
  DeviceEntry* device = disk_no > DISK_MAX ? nullptr : file_create_device(s, disk_no, &error);
  if (disk_no > DISK_MAX) error = ERR_RANGE;
  if (device == nullptr) {
    file_state_unref(2, s);
    return error;
  }
  error = check_lengths(stmt, u_rec, u_records, u_key);
  if (error != 0) {
    file_state_unref(2, s);
    return error;
  }
  const uint8_t type = file_type_of(stmt);
  if (access == ACCESS_BTRIEVE && type == FILE_SORT && u_rec > 4000) access = ACCESS_LOCAL;
  s->access_kind = access;
  s->rec_len = u_rec;
  s->max_records = u_records;
  s->key_len = static_cast<uint8_t>(u_key);
  return file_create_on_device(s, device, type, g_driver_lookup(access, type));
}

// Runs a creator and turns its result into the handler's answer.
ValueCell* finish(ValueCell* top, int error) {
  if (error != 0) return refuse(error);
  g_opt_err_line_fn = 0;
  return top;
}

// Supplied cells of verb_create_file: {cells moved, cells inserted}.
bool create_counts(uint8_t stmt, int* moved, int* inserted) {
  switch (stmt) {
    case TOK_PROGRAM:
    case TOK_SAVE: *moved = 3; *inserted = 2; return true;
    case TOK_INDEXED:
    case TOK_SERIAL: *moved = 4; *inserted = 1; return true;
    case TOK_SORT: *moved = 2; *inserted = 1; return true;
    default: return false;
  }
}

// FILE's name: the long form takes bytes 32 to the end, the short form
// bytes 3-8 and 20 to the end without trailing blanks and zero bytes. The
// name is rewritten in place of the description (never longer than it).
void description_to_name(ValueCell* cell, uint32_t end) {
  uint8_t* d = val_string_bytes(cell);
  const uint32_t n = val_string_len(cell) < end ? val_string_len(cell) : end;
  uint32_t len = 0;
  if (n >= 7 && d[3] == 0xFF && d[4] == 0xFF && d[5] == 0xFF && d[6] == 0xFF) {
    len = n > 32 ? n - 32 : 0;
    std::memmove(d, d + 32, len);
  } else {
    // Each move goes to lower addresses than the bytes still to be read.
    std::memmove(d, d + 3, 6);
    std::memmove(d + 6, d + 20, n - 20);
    len = 6 + n - 20;
    while (len > 0 && (d[len - 1] == ' ' || d[len - 1] == 0)) --len;
  }
  cell->high = static_cast<uint16_t>(len);
}

// FILE's last step: the name rewritten in place of the description, the
// creator's cells pushed above it (cells[0] on top), and the creator run
// as the statement stmt.
ValueCell* run_description(ValueCell* top, uint32_t end, uint8_t stmt, ValueHandler creator,
                           const int32_t* cells, int count) {
  if (top - count < g_vstack_limit) return refuse(ERR_ROOM);
  description_to_name(top, end);
  ValueCell* t = top - count;
  for (int i = 0; i < count; ++i) val_set_int(&t[i], cells[i]);
  const uint8_t saved = g_stmt_opcode;
  g_stmt_opcode = stmt;
  ValueCell* r = creator(t);
  g_stmt_opcode = saved;
  return r == nullptr ? nullptr : top;
}

}  // namespace

CreateDriverLookup file_create_set_driver_lookup(CreateDriverLookup lookup) {
  CreateDriverLookup previous = g_driver_lookup;
  g_driver_lookup = lookup != nullptr ? lookup : chan_driver_for;
  return previous;
}

ValueCell* verb_create_file(ValueCell* top) {
  int moved = 0, inserted = 0;
  if (!create_counts(g_stmt_opcode, &moved, &inserted)) return refuse(ERR_PARAMETER);
  if (top - inserted < g_vstack_limit) return refuse(ERR_ROOM);
  ValueCell* new_top = top - inserted;
  std::memmove(new_top, top, sizeof(ValueCell) * static_cast<size_t>(moved));
  for (int i = 0; i < inserted; ++i) val_set_int(&new_top[moved + i], 0);
  if (g_stmt_opcode == TOK_PROGRAM || g_stmt_opcode == TOK_SAVE) val_set_int(&new_top[3], 1);
  ValueCell* r = file_create_common(new_top);
  return r == nullptr ? nullptr : top;
}

ValueCell* file_create_common(ValueCell* top) {
  const uint8_t stmt = g_stmt_opcode;
  return finish(top, file_run_internal([&] { return create_single(top, stmt); }));
}

ValueCell* verb_text(ValueCell* top) {
  int32_t disk = 0;
  if (!int_cell(&top[1], &disk)) return refuse(ERR_RANGE);
  const int disk_no = static_cast<int8_t>(static_cast<uint32_t>(disk) & 0xFF);
  if (disk_no > DISK_MAX) return refuse(ERR_RANGE);
  return finish(top, file_run_internal([&] {
                  int error = 0;
                  OpenFileState* s = file_create_resolve_new(&top[2], &error);
                  if (s == nullptr) return error;
                  DeviceEntry* device = file_create_device(s, disk_no, &error);
                  if (device == nullptr) {
                    file_state_unref(2, s);
                    return error;
                  }
                  // Text files have one driver whatever the access kind.
                  s->access_kind = ACCESS_LOCAL;
                  return file_create_on_device(s, device, FILE_TEXT, g_driver_lookup(ACCESS_LOCAL, FILE_TEXT));
                }));
}

ValueCell* verb_file(ValueCell* top) {
  ValueCell* desc = top;
  if ((desc->kind & 0xE0) != VALUE_STRING) return refuse(ERR_RANGE);
  const uint32_t n = val_string_len(desc);
  if (n < 20 || n == 21) return refuse(ERR_DESCRIPTION);
  const uint8_t* d = val_string_bytes(desc);
  const bool long_form = n >= 7 && d[3] == 0xFF && d[4] == 0xFF && d[5] == 0xFF && d[6] == 0xFF;
  if (long_form && n < 32) return refuse(ERR_DESCRIPTION);
  uint8_t type = d[9];
  uint32_t end = n;
  if (n >= 23) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(d + 20, 0, n - 20));
    if (zero != nullptr) {
      const uint32_t at = static_cast<uint32_t>(zero - d);
      // Key records follow a zero byte: the indexed engine's create.
      if (n - at >= 91) {
        ValueCell* r = file_create_from_description(desc, at);
        return r == nullptr ? nullptr : top;
      }
      if (at + 1 >= n || d[at + 1] != 0) return refuse(ERR_PARAMETER);
      if (type == 0xFE) type = FILE_OS;
      else if (type == 8) type = FILE_SORT;
      else if (type == 0x12) type = FILE_MSORT;
    }
  }
  const uint8_t disk = d[19];
  if (type == FILE_TEXT) {
    const int32_t cells[] = {0, disk};  // from the top: variant, disk
    return run_description(top, end, TOK_TEXT, verb_text, cells, 2);
  }
  const uint32_t records_field = (uint32_t{d[11]} << 16) | (uint32_t{d[12]} << 8) | d[13];
  const uint32_t rec_len = (uint32_t{d[14]} << 8) | d[15];
  uint8_t stmt = 0;
  switch (type) {
    case FILE_INDEXED: stmt = TOK_INDEXED; break;
    case FILE_SERIAL: stmt = TOK_SERIAL; break;
    case FILE_SORT: stmt = rec_len != 0 ? TOK_DIRECT : TOK_SORT; break;
    case FILE_PROGRAM: stmt = TOK_PROGRAM; break;
    case FILE_OS: stmt = STMT_OS_FILE; break;
    default: return refuse(ERR_PARAMETER);
  }
  const uint32_t records = records_field == 0 && d[0] == 'B' ? 1 : records_field;
  const uint32_t entry = d[10];
  const uint32_t key_len = entry == 0 ? 0 : entry - (records_field > 32767 ? 6 : 4);
  const int32_t cells[] = {0, disk, static_cast<int32_t>(rec_len), static_cast<int32_t>(records),
                           static_cast<int32_t>(key_len)};
  return run_description(top, end, stmt, file_create_common, cells, 5);
}
