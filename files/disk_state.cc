// ENABLE, DISABLE and RESERVE: the state of a configured disk for the rest
// of this process (never stored, never seen by other processes).
//
// The states are byte flags of the device entry: disabled and locked disks
// are skipped by the disk search and refused by the creators; reserved is
// only a mark. The marked form (LOCAL) works on the locked flag.
#include "files/maintain.h"

#include <cstring>

#include "files/device_hooks.h"
#include "files/names.h"
#include "interpreter/cursor.h"
#include "interpreter/prm.h"
#include "interpreter/server_requests.h"
#include "interpreter/token_table.h"
#include "values/errors.h"

namespace {

constexpr int ERR_STATE = 14;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_RANGE = 41;
constexpr int ERR_DESCRIPTION = 46;
constexpr uint32_t DESCRIPTION_MIN = 23;
constexpr uint32_t DESCRIPTION_MAX = 172;
constexpr uint32_t DESCRIPTION_PATH = 22;

// The disk a cell names: its two-character name or its path (exactly), or
// its number. Null with *error set.
DeviceEntry* disk_of(const ValueCell* c, int* error) {
  if ((c->kind & 0xE0) == VALUE_STRING) {
    const char* p = reinterpret_cast<const char*>(val_string_bytes(c));
    const uint32_t n = val_string_len(c);
    for (uint32_t i = 0; i < g_device_count; ++i) {
      DeviceEntry* d = &g_device_table[i];
      if (!d->in_use || !file_dev_is_disk(d)) continue;
      const bool by_name = n == 2 && std::memcmp(p, d->name, 2) == 0;
      const bool by_path = n == d->argument_length && std::memcmp(p, d->argument, n) == 0;
      if (by_name || by_path) return d;
    }
  } else if (c->kind == VALUE_INT && val_int(c) >= 0 && val_int(c) <= 61) {
    DeviceEntry* d = file_dev_by_disk(val_int(c));
    if (d != nullptr) return d;
  } else {
    *error = ERR_RANGE;
    return nullptr;
  }
  *error = ERR_PARAMETER;
  return nullptr;
}

// ENABLE with a disk description: the entry takes its sub-directory
// digits, its close flag and its path (the path's case is kept: the file
// system tells cases apart). 0 or the error.
int take_description(DeviceEntry* d, const uint8_t* desc, uint32_t n) {
  if (desc[5] > 9 || d->device_class != DEVCLASS_DISK || d->prefix_or_links != 0) return ERR_STATE;
  uint32_t len = n - DESCRIPTION_PATH;
  while (len > 0 && desc[DESCRIPTION_PATH + len - 1] == ' ') --len;
  // An all-blank path would leave the disk without a folder.
  if (len == 0 || len > DEVICE_ARGUMENT_MAX) return ERR_DESCRIPTION;
  d->subdir_chars = desc[5] == 1 ? 3 : desc[5];
  d->close_on_last_use = desc[11] == 0 ? 1 : 0;
  std::memcpy(d->argument, desc + DESCRIPTION_PATH, len);
  d->argument[len] = 0;
  d->argument_length = static_cast<uint8_t>(len);
  return 0;
}

// Closes the files of the disk that only the deferred-close cache holds.
void close_cached_files(const DeviceEntry* d) {
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    OpenFileState* s = &g_fdt_table[i];
    if (!s->in_use && s->deferred_close && s->device == d) chan_driver_close(s);
  }
}

int change_state(DeviceEntry* d, bool marked, const ValueCell* text) {
  const uint8_t stmt = g_stmt_opcode;
  if (text != nullptr) {
    const uint8_t* p = val_string_bytes(text);
    const uint32_t n = val_string_len(text);
    if (n == 9 && std::memcmp(p, "RECONNECT", 9) == 0) {
      // A data server's disks are its own: nothing to connect again.
      if (g_files_server_profile) return 0;
      if (d->device_class != DEVCLASS_FOREIGN && d->device_class != DEVCLASS_SERVER) return ERR_PARAMETER;
      if (dev_check_disk_idle(static_cast<uint8_t>(d->name[1])) != 0) return ERR_ZERO_CARRIER;
      return g_file_remote_hooks.reconnect(d);
    }
    if (n < DESCRIPTION_MIN || n > DESCRIPTION_MAX) return ERR_DESCRIPTION;
  }
  const uint8_t id = static_cast<uint8_t>(d->name[1]);
  if (stmt == TOK_DISABLE && marked) {
    if (d->locked) return ERR_STATE;
    if (!g_prm_disable && dev_check_disk_idle(id) != 0) return ERR_ZERO_CARRIER;
    d->locked = 1;
  } else if (stmt == TOK_DISABLE) {
    if (d->disabled) return ERR_STATE;
    if (dev_check_disk_idle(id) != 0) return ERR_ZERO_CARRIER;
    d->disabled = 1;
    d->reserved = 0;
    close_cached_files(d);
  } else if (stmt == TOK_RESERVE) {
    if (d->reserved) return ERR_STATE;
    d->reserved = 1;
    d->disabled = 0;
  } else if (marked) {
    if (!d->locked) return ERR_STATE;
    d->locked = 0;
  } else {
    if (!d->disabled && !d->reserved) return ERR_STATE;
    if (text != nullptr) {
      const int e = take_description(d, val_string_bytes(text), val_string_len(text));
      if (e != 0) return e;
    }
    d->disabled = 0;
    d->reserved = 0;
  }
  d->access_flag = 0;
  return 0;
}

}  // namespace

int dev_check_disk_idle(uint8_t disk_id) {
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    const OpenFileState* s = &g_fdt_table[i];
    if (!s->in_use || s->device == nullptr || s->table_refs != 0) continue;
    if (s->device->name[0] == 'D' && static_cast<uint8_t>(s->device->name[1]) == disk_id &&
        file_dev_is_disk(s->device)) {
      return ERR_ZERO_CARRIER;
    }
  }
  return 0;
}

ValueCell* verb_enable(ValueCell* top) {
  // From the top: a description or "RECONNECT" and the LOCAL marker, each
  // optional, above the disk, which is always the deepest cell.
  ValueCell* disk_cell = g_vstack_base - 1;
  const ValueCell* text = nullptr;
  bool marked = false;
  for (ValueCell* c = top; c < disk_cell; ++c) {
    if (c->kind == VALUE_MARKER) marked = true;
    if ((c->kind & 0xE0) == VALUE_STRING) text = c;
  }
  int error = 0;
  DeviceEntry* d = disk_of(disk_cell, &error);
  if (d != nullptr) error = change_state(d, marked, text);
  if (error != 0) {
    err_raise(error);
    return nullptr;
  }
  return top;
}
