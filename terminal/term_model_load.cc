// Choosing and loading terminal models from the terminal configuration
// file at session start.
#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/local_driver.h"
#include "interpreter/cursor.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/task_id.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "values/errors.h"
#include "values/strings.h"
#include "values/value_cell.h"

// Picks a model name for each terminal, fetches its record from the configuration file and
// installs the definition on the device. A session load opens the file on the internal channel,
// reads the map record, then for each terminal in use chooses, reads, parses and installs, and
// finally restores the caller's channel. Reads go through the shared I/O buffer, so one record's
// data must be used or copied before the next read. A separate lookup returns the definition bytes
// of one named model without touching a device, falling back to a shipped text file.
bool term_choose_model(const DeviceEntry* device, const uint8_t* map, size_t map_len, char model[8]) {
  const bool blank_map_model = std::memcmp(g_terminal_id, "        ", 8) == 0;
  // A nonblank g_terminal_id takes precedence over the map, but only for the device named like the
  // current task.
  if (std::memcmp(device->name, g_task_id, TASK_ID_SIZE) == 0 && !blank_map_model) {
    std::memcpy(model, g_terminal_id, 8);
    return true;
  }
  // Map entries hold two id bytes, so a task id with a nonzero third byte cannot be matched there.
  if (g_task_id[2] != 0 || map == nullptr) return false;
  // An entry is two id bytes followed by the eight-byte model name. A zero first byte ends the
  // list, and a partial entry at the end is ignored.
  for (size_t p = 0; p + TCFG_MAP_ENTRY <= map_len; p += TCFG_MAP_ENTRY) {
    if (map[p] == 0) break;
    if (map[p] == static_cast<uint8_t>(g_task_id[0]) && map[p + 1] == static_cast<uint8_t>(g_task_id[1])) {
      std::memcpy(model, map + p + 2, 8);
      return true;
    }
  }
  return false;
}

int term_model_install(DeviceEntry* device, const uint8_t* def, size_t n) {
  const int check = term_definition_check(def, n, device->window_mode == 1 ? 1 : 0);
  if (check == TDEF_INVALID) return TDEF_INVALID;
  // A refused count leaves the device as it was: the raise comes first.
  if (check == TDEF_COUNT_REFUSED) err_raise(33);
  if (!term_definition_install(device, def, n)) {
    err_raise(33);
    return TDEF_INVALID;
  }
  // When setup fails, the device is reset and set up again so that it is not left half configured;
  // the result is still TDEF_INVALID, so the caller does not count it as loaded.
  if (!term_definition_setup(device)) {
    term_definition_reset(device);
    term_definition_setup(device);
    return TDEF_INVALID;
  }
  term_slave_print_setup(device);
  return 0;
}

namespace {

// Keyed read of `key` on the current channel (the configuration file):
// the record data and its length, or false.
bool config_read(const char key[TCFG_KEY_LEN], const uint8_t** data, size_t* length) {
  // Room for the key, the two-byte length, the record and some slack must be reserved before the
  // buffer is written.
  if (buf_io_reserve(TCFG_KEY_LEN + 2 + static_cast<size_t>(g_cur_rec_len) + 16) != 0) return false;
  std::memset(g_io_buffer, 0, TCFG_KEY_LEN + 2);
  std::memcpy(g_io_buffer, key, TCFG_KEY_LEN);
  // The driver call takes its statement and key option from globals. Both are put back before the
  // status is tested, so success and failure alike leave the running statement's values intact.
  const uint8_t saved_stmt = g_stmt_opcode;
  const uint8_t saved_key = g_opt_key_given;
  g_stmt_opcode = local_stmt::READ;
  g_opt_key_given = 1;
  g_io_status = 0;
  const ErrorFlagWord status = chan_driver_call(CHAN_OP_READ_RECORD);
  g_stmt_opcode = saved_stmt;
  g_opt_key_given = saved_key;
  g_io_status = 0;
  if (status != 0) return false;
  uint16_t a;
  std::memcpy(&a, g_io_buffer + TCFG_KEY_LEN, 2);
  // The stored length comes from the record, so it is checked against the buffer capacity before a
  // caller relies on it. The returned pointer is good only until the buffer is next used.
  if (static_cast<size_t>(a) + TCFG_KEY_LEN + 2 > g_io_buffer_cap) return false;
  *data = g_io_buffer + TCFG_KEY_LEN + 2;
  *length = a;
  return true;
}

}  // namespace

int term_load_models_current(TermLoadReport report) {
  // Works on whatever file is current, so it insists on a keyed file with the expected key length
  // and a nonzero record length.
  const OpenFileState* f = g_cur_file;
  if (f == nullptr || f->device_class != 0 || f->file_type != FILE_SORT || f->key_len != TCFG_KEY_LEN ||
      f->rec_len == 0) {
    return TERM_LOAD_BAD_FILE;
  }
  g_cur_key_len = TCFG_KEY_LEN;
  // The map record is copied out: every model read reuses the I/O buffer.
  std::vector<uint8_t> map;
  size_t map_len = 0;
  const uint8_t* data = nullptr;
  // The map sits under the all-blank key. Its absence is reported but not fatal, because
  // g_terminal_id can still supply a model.
  if (config_read("        ", &data, &map_len)) {
    map.assign(data, data + map_len);
  } else if (report != nullptr) {
    report(TERM_LOAD_NO_MAP, nullptr);
  }
  int loaded = 0;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || d->device_class != DEVCLASS_TERMINAL) continue;
    // Filled to its full width with no terminating zero, so a report callback must not treat it as
    // a C string.
    char model[TCFG_KEY_LEN];
    if (!term_choose_model(d, map_len > 0 ? map.data() : nullptr, map_len, model)) continue;
    size_t length = 0;
    if (!config_read(model, &data, &length)) {
      if (report != nullptr) report(TERM_LOAD_NO_RECORD, model);
      continue;
    }
    int n = 0;
    // The parser is handed no record pointer, so it has to run straight after the read that
    // fetched the record. A negative n is an error code; TDEF_LEVEL produces a second, more
    // specific report.
    const uint8_t* def = term_model_record_parse(&n);
    if (def == nullptr || n < 0) {
      if (report != nullptr) report(TERM_LOAD_INVALID, model);
      if (report != nullptr && n == TDEF_LEVEL) report(TERM_LOAD_LEVEL, model);
      continue;
    }
    if (term_model_install(d, def, static_cast<size_t>(n)) == 0) {
      ++loaded;
    } else if (report != nullptr) {
      report(TERM_LOAD_INVALID, model);
    }
  }
  return loaded;
}

namespace {

// Opens the session's configuration file on the internal channel: 0, or
// -1 when no disk holds it (the internal channel is current either way).
int config_open(uint32_t* previous, uint16_t* saved_channel) {
  const char* name = g_term_windowed_defs ? "TCONFIGW" : "TCONFIG8";
  *saved_channel = g_channel_no;
  *previous = chan_select(CHAN_INTERNAL | CHAN_SELECT_CLEAR);
  g_channel_no = CHAN_INTERNAL;
  ValueCell cell{};
  val_set_string(&cell, name, 8);
  const int r = file_resolve(&cell, -1);
  if (g_result_is_error || g_cur_file == nullptr || g_cur_file->device_class != 0 || r == 0) return -1;
  // Only a resolve result of 1 selects mode 2, and only that mode needs the extra chan_table_op
  // step after the file is found.
  const int mode = r == 1 ? 2 : 3;
  int e = file_find_on_disks(mode);
  if (e == 0 && mode == 2) e = chan_table_op(1);
  return e == 0 ? 0 : -1;
}

// Must follow every config_open, even a failed one, since the channel has been switched by then.
// The file is closed while its channel is still current; the error state is then cleared and the
// previous channel selected again.
void config_close(bool opened, uint32_t previous, uint16_t saved_channel) {
  if (opened && g_cur_file != nullptr) chan_close_current();
  g_result_is_error = 0;
  g_io_status = 0;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  chan_select(previous);
  g_channel_no = saved_channel;
}

}  // namespace

// Directory of the shipped text configuration, without a trailing slash; empty turns the fallback
// off.
std::string g_term_shipped_dir;

int term_load_models(TermLoadReport report) {
  uint32_t previous = 0;
  uint16_t saved_channel = 0;
  const bool opened = config_open(&previous, &saved_channel) == 0;
  const int result = opened ? term_load_models_current(report) : TERM_LOAD_NO_FILE;
  config_close(opened, previous, saved_channel);
  return result;
}

// Returns 0 with the definition in def, or 12, 13 or 46 with def empty. Shorter names are padded
// with blanks to the key width before the lookup.
int term_config_model(const uint8_t* name, size_t length, std::vector<uint8_t>* def) {
  def->clear();
  char key[TCFG_KEY_LEN];
  std::memset(key, ' ', sizeof key);
  uint32_t previous = 0;
  uint16_t saved_channel = 0;
  const bool opened = config_open(&previous, &saved_channel) == 0;
  int error = 0;
  if (opened) {
    const OpenFileState* f = g_cur_file;
    if (f == nullptr || f->device_class != 0 || f->file_type != FILE_SORT || f->key_len != TCFG_KEY_LEN) {
      error = 13;
    } else if (length < 1 || length > TCFG_KEY_LEN) {
      error = 46;
    } else {
      std::memcpy(key, name, length);
      g_cur_key_len = TCFG_KEY_LEN;
      const uint8_t* data = nullptr;
      size_t n = 0;
      int def_len = 0;
      const uint8_t* start = config_read(key, &data, &n) ? term_model_record_parse(&def_len) : nullptr;
      if (start == nullptr || def_len < 0) {
        error = 13;
      } else {
        // Copied before config_close, as the parsed bytes may lie in the shared I/O buffer.
        def->assign(start, start + def_len);
      }
    }
  }
  config_close(opened, previous, saved_channel);
  // A file found on disk is decisive: if it lacks the model, the error is returned and the shipped
  // copy is not consulted.
  if (opened) return error;
  // No disk holds the file: the copy shipped with the program.
  if (g_term_shipped_dir.empty()) return 12;
  // The length test is repeated because the earlier one runs only when the disk file opened; it
  // guards the copy into key.
  if (length < 1 || length > TCFG_KEY_LEN) return 46;
  std::memcpy(key, name, length);
  TcfgConfig config;
  std::string message;
  const std::string path = g_term_shipped_dir + (g_term_windowed_defs ? "/TCONFIGW" : "/TCONFIG8");
  if (!tcfg_read_file(path, &config, &message)) return 12;
  for (const TcfgModel& m : config.models) {
    // The size test keeps memcmp within the name; only names stored at full key width can match.
    if (m.name.size() == TCFG_KEY_LEN && std::memcmp(m.name.data(), key, TCFG_KEY_LEN) == 0) {
      *def = m.def;
      return 0;
    }
  }
  return 13;
}
