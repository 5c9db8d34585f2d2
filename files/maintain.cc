// ERASE, INITFILE, RENAME, SETDIR and SYNC: statements on whole files and
// on the current directory, run on the internal channel.
//
// With OPT= LINK or DLINK the name is a logical file's, and the statement
// works on its physical files. Data-server disks wait for their layer and
// answer "not available"; a shared-memory name (SHMEM) is only checked.
#include "files/maintain.h"

#include <cstring>
#include <string>

#include "files/create.h"
#include "files/device_hooks.h"
#include "files/folder_listing.h"
#include "files/names.h"
#include "files/native.h"
#include "files/open_options.h"
#include "files/open_verb.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/set_verbs.h"
#include "interpreter/token_table.h"
#include "values/errors.h"

namespace {

constexpr int ERR_NAME = 10;
constexpr int ERR_NOT_FOUND = 12;
constexpr int ERR_DEVICE = 13;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_SHMEM_INITFILE = 20;
constexpr int ERR_RANGE = 41;
constexpr int ERR_STRING_SIZE = 46;

bool is_string(const ValueCell* c) { return (c->kind & 0xE0) == VALUE_STRING; }

bool all_blank(const ValueCell* c) {
  const uint8_t* p = val_string_bytes(c);
  for (uint32_t i = 0; i < val_string_len(c); ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

// The statement's OPT= words: 0 to go on, or the error (unknown words are
// ignored). *bits gets the words.
int statement_options(OpenOptionBits* bits) {
  *bits = 0;
  if (!g_opt_opt_given || g_opt_opt_len <= 1) return 0;  // the text stays after its statement
  *bits = chan_open_parse_options();
  if ((*bits & OPT_ERR_CONFLICT) != 0) return ERR_PARAMETER;
  if ((*bits & OPT_ERR_NOT_AVAILABLE) != 0) return ERR_NOT_AVAILABLE;
  if ((*bits & OPT_ERR_TOO_LONG) != 0) return ERR_STRING_SIZE;
  return 0;
}

bool disk_usable(const DeviceEntry* d) {
  return d->in_use && d->disabled == 0 && d->locked == 0 &&
         (d->device_class == DEVCLASS_DISK || (d->device_class == DEVCLASS_SERVER && d->foreign_type == 0));
}

bool is_prefix_device(const DeviceEntry* d) {
  return d->device_class == DEVCLASS_DISK && d->prefix_or_links != 0;
}

}  // namespace

OpenFileState* file_resolve_unused(ValueCell* name, int device_error, int* error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int r = file_resolve(name, -1);
    if (g_result_is_error) {
      *error = r;
      return nullptr;
    }
    OpenFileState* s = g_cur_file;
    if (r == 2) return s;
    if (r == 0) {
      file_state_unref(3, s);
      *error = device_error;
      return nullptr;
    }
    const bool cache_only = s->reopened != 0 && s->use_count == 1;
    if (!cache_only || attempt == 1) {
      file_state_unref(3, s);
      *error = ERR_ZERO_CARRIER;
      return nullptr;
    }
    // Closed and given back to the pool (the use the resolution took is
    // its last one), then the name is resolved afresh.
    chan_driver_close(s);
    file_state_unref(0, s);
  }
  *error = ERR_ZERO_CARRIER;
  return nullptr;
}

namespace {

// Opens the state's file on one disk (operation 1; the PREFIX search on
// the PREFIX device). The status.
ErrorFlagWord open_on(OpenFileState* s, DeviceEntry* d) {
  s->device = d;
  g_cur_file = s;
  g_cur_device = d;
  // A record-manager session opens keyed files through the access method,
  // which hands the local types back to the local driver.
  g_cur_driver = s->access_kind == ACCESS_BTRIEVE ? chan_driver_for(ACCESS_BTRIEVE, FILE_MSORT) : file_local_driver;
  g_io_status = 0;
  if (is_prefix_device(d)) {
    g_io_op = CHAN_OP_OPEN;
    file_prefix_search(d);
  } else if (!file_open_known_missing(s)) {
    chan_driver_call(CHAN_OP_OPEN);
  }
  return g_io_status;
}

// ERASE / INITFILE over the disks in table order: 0 or the error.
int erase_on_disks(OpenFileState* s, uint32_t op, bool initfile) {
  const bool absolute = file_name_is_absolute(s->name, s->name_len);
  // One reading of the folders' reports serves the walk (the erase itself
  // is a change, after which the next lookup reads them again).
  const FolderLiveSearch live;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!disk_usable(d) || (absolute && !is_prefix_device(d))) continue;
    const ErrorFlagWord opened = open_on(s, d);
    if ((opened & (ERRF_BUSY | ERRF_TIMEOUT)) != 0) return ERR_ZERO_CARRIER;
    if (opened != 0) continue;  // not on this disk
    if (d->device_class == DEVCLASS_SERVER) chan_driver_call(CHAN_OP_CLOSE);
    g_io_status = 0;
    const ErrorFlagWord status = chan_driver_call(op);
    if (status == 0) return 0;
    chan_driver_call(CHAN_OP_CLOSE);
    if ((status & (ERRF_BUSY | ERRF_TIMEOUT)) != 0) return ERR_ZERO_CARRIER;
    // Refused inside a transaction: the same on every disk.
    if (initfile || (status & ERRF_TRANSACTION) != 0) return err_flags_to_basic(status);
  }
  return ERR_NOT_FOUND;
}

// A SQL table's state on the disk that serves it, for its driver's rename
// or erase: the table opens only through its logical file, so the driver
// is asked without an open.
void on_sql_disk(OpenFileState* s, DeviceEntry* d) {
  s->device = d;
  s->access_kind = d->device_class == DEVCLASS_ODBC ? ACCESS_ODBC : ACCESS_FOREIGN;
  g_cur_file = s;
  g_cur_device = d;
  g_cur_driver = d->driver;
}

// RENAME's file work: the new name resolved first and kept, the old file
// found (on disk, when given), closed and renamed; a SQL table (sql_disk)
// is renamed by its disk's driver at once: it opens only through its
// logical file. 0 or the error.
int rename_file(ValueCell* new_name, ValueCell* old_name, DeviceEntry* disk, DeviceEntry* sql_disk) {
  int error = 0;
  char target[OFS_NAME_MAX] = {};
  OpenFileState* s = file_resolve_unused(new_name, ERR_DEVICE, &error);
  if (s == nullptr) return error;
  std::memcpy(target, s->name, s->name_len);
  file_state_unref(3, s);
  s = file_resolve_unused(old_name, ERR_DEVICE, &error);
  if (s == nullptr) return error;
  g_cur_file = s;
  if (sql_disk != nullptr) on_sql_disk(s, sql_disk);
  const int found = sql_disk != nullptr ? 0
                    : disk == nullptr   ? file_find_on_disks(0)
                                        : (open_on(s, disk) == 0 ? 0 : err_flags_to_basic(g_io_status));
  if (found == 0) {
    if (sql_disk == nullptr) chan_driver_call(CHAN_OP_CLOSE);
    std::memcpy(s->new_name, target, sizeof target);
    g_io_status = 0;
    const ErrorFlagWord status = chan_driver_call(CHAN_OP_RENAME);
    error = status != 0 ? err_flags_to_basic(status) : 0;
  } else {
    error = found;
  }
  chan_driver_close(s);
  s->device = nullptr;
  file_state_unref(2, s);
  return error;
}

ValueCell* fail(int error, ValueCell* top) {
  if (error != 0) err_raise(error);
  return error != 0 ? nullptr : top;
}

}  // namespace

ValueCell* verb_erase(ValueCell* top) {
  const bool initfile = g_stmt_opcode == TOK_INITFILE;
  if (!is_string(top) || val_string_len(top) == 0 || all_blank(top)) return fail(ERR_NAME, top);
  OpenOptionBits bits = 0;
  int error = statement_options(&bits);
  if (error != 0) return fail(error, top);
  if ((bits & OPT_SHMEM) != 0) {
    // The data server has no shared memory of a client to remove.
    if (g_files_server_profile) return fail(ERR_NOT_AVAILABLE, top);
    if (initfile) return fail(ERR_SHMEM_INITFILE, top);
    // The shared-memory road checks the name and does nothing more; the
    // working channel keeps its records.
    DeviceEntry* keep_device = g_cur_device;
    OpenFileState* keep_file = g_cur_file;
    ChannelDriver keep_driver = g_cur_driver;
    error = chan_open_shmem(top);
    g_cur_device = keep_device;
    g_cur_file = keep_file;
    g_cur_driver = keep_driver;
    return fail(error, top);
  }
  std::string names[3];
  int count = 1;
  DeviceEntry* sql_disk = nullptr;
  if ((bits & (OPT_LINK | OPT_DLINK)) != 0) {
    error = g_file_dict_hooks.logical_names(top, bits, names, &count, &sql_disk);
    if (error != 0) return fail(error, top);
    if (sql_disk != nullptr) count = 1;  // the table alone
  }
  for (int i = 0; i < count && error == 0; ++i) {
    if ((bits & (OPT_LINK | OPT_DLINK)) != 0) val_set_string(top, names[i].data(), static_cast<uint32_t>(names[i].size()));
    error = file_run_internal([&] {
      int e = 0;
      OpenFileState* s = file_resolve_unused(top, ERR_NOT_FOUND, &e);
      if (s == nullptr) return e;
      if (!initfile) g_opt_siz = 1;
      const uint32_t op = initfile ? CHAN_OP_INITIALISE : CHAN_OP_ERASE;
      if (sql_disk != nullptr) {
        on_sql_disk(s, sql_disk);
        g_io_status = 0;
        const ErrorFlagWord status = chan_driver_call(op);
        e = status != 0 ? err_flags_to_basic(status) : 0;
      } else {
        e = erase_on_disks(s, op, initfile);
      }
      chan_driver_close(s);
      file_state_unref(2, s);
      return e;
    });
  }
  return fail(error, top);
}

ValueCell* verb_rename(ValueCell* top) {
  ValueCell* new_name = &top[0];
  ValueCell* old_name = &top[1];
  const bool disk_given = top + 2 < g_vstack_base && !is_string(&top[2]);
  OpenOptionBits bits = 0;
  int error = statement_options(&bits);
  if (error != 0) return fail(error, top);
  DeviceEntry* sql_disk = nullptr;
  // The data server renames the file the statement names, never a
  // dictionary's: LINK and DLINK count only for the parser's errors there.
  if ((bits & (OPT_LINK | OPT_DLINK)) != 0 && !g_files_server_profile) {
    // The rename applies to the logical file's physical data file.
    std::string names[3];
    int count = 0;
    error = g_file_dict_hooks.logical_names(old_name, bits, names, &count, &sql_disk);
    if (error != 0) return fail(error, top);
    val_set_string(old_name, names[0].data(), static_cast<uint32_t>(names[0].size()));
  }
  DeviceEntry* disk = nullptr;
  if (disk_given) {
    if (top[2].kind != VALUE_INT || val_int(&top[2]) < 0 || val_int(&top[2]) > 61) return fail(ERR_RANGE, top);
    disk = file_dev_by_disk(val_int(&top[2]));
    if (disk == nullptr) return fail(ERR_PARAMETER, top);
    if (disk->disabled != 0 || disk->locked != 0) return fail(ERR_NOT_FOUND, top);
    if (disk->device_class != DEVCLASS_DISK) return fail(ERR_NOT_AVAILABLE, top);
  }
  error = file_run_internal([&] { return rename_file(new_name, old_name, disk, sql_disk); });
  return fail(error, top);
}

ValueCell* verb_setdir(ValueCell* top) {
  if (!is_string(top)) return fail(ERR_RANGE, top);
  const uint8_t* p = val_string_bytes(top);
  const uint32_t n = val_string_len(top);
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) return fail(ERR_PARAMETER, top);
  }
  if (n == 0 || all_blank(top)) return top;
  if (os_chdir(reinterpret_cast<const char*>(p), n) != 0) return fail(ERR_NOT_FOUND, top);
  return top;
}

ValueCell* verb_setdrive(ValueCell* top) {
  int drive = -1;
  if (top->kind == VALUE_STRING) {
    const uint8_t* t = val_string_bytes(top);
    const uint32_t n = val_string_len(top);
    uint8_t letter = n >= 1 ? static_cast<uint8_t>(t[0] & ~0x20) : 0;
    if (n == 0 || n > 2 || (n == 2 && t[1] != ':') || letter < 'A' || letter > 'Z') {
      err_raise(17);
      return top;
    }
    drive = letter - 'A';
  } else {
    int64_t v;
    if (!set_integer_operand(top, &v)) {
      err_raise(41);
      return top;
    }
    drive = v < 0 || v > 25 ? -1 : static_cast<int>(v);
  }
  if (drive < 0 || os_set_drive(drive + 1) != 0) {
    err_raise(17);
    return top;
  }
  return top + 1;
}

ValueCell* verb_sync(ValueCell* top) { return top; }

ValueCell* verb_remsort(ValueCell* top) {
  const ValueCell* sort = &top[0];
  if (!is_string(sort) || val_string_len(sort) < 1 || val_string_len(sort) > OPT_SRT_SIZE) {
    return fail(ERR_RANGE, top);
  }
  std::memset(g_opt_srt, 0, sizeof g_opt_srt);
  std::memcpy(g_opt_srt, val_string_bytes(sort), val_string_len(sort));
  const int error = file_run_internal([&] {
    // A file this task closed keeps its state in the close cache (a data
    // server keeps the one its client's close left): that is not a file in
    // use, and only a channel holding the file refuses the statement.
    int e = 0;
    OpenFileState* s = file_resolve_unused(&top[1], ERR_NOT_FOUND, &e);
    if (s == nullptr) return e == ERR_ZERO_CARRIER ? ERR_NOT_FOUND : e;
    const int found = file_find_on_disks(3);  // not found gives the state back
    if (found != 0) return found;
    // A data server runs the whole statement and finds the file by name:
    // closed there first and opened there again for the closing below.
    const bool on_server = s->device != nullptr && s->device->device_class == DEVCLASS_SERVER;
    if (on_server) chan_driver_call(CHAN_OP_CLOSE);
    g_io_status = 0;
    const ErrorFlagWord status = chan_driver_call(CHAN_OP_REMOVE_SORT);
    if (on_server) chan_driver_call(CHAN_OP_OPEN);
    chan_driver_call(CHAN_OP_END_OF_USE);
    chan_driver_call(CHAN_OP_CLOSE);
    chan_driver_close(s);
    file_state_unref(2, s);
    return status != 0 ? err_flags_to_basic(status) : 0;
  });
  return fail(error, top);
}
