// Session start: the terminal models of every terminal device from the
// terminal configuration file, with the start-up messages that report what
// could not be loaded, and the start-up message writer itself.
#include <cstdio>
#include <cstring>
#include <string>

#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/ipl.h"
#include "interpreter/os_env.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "values/memory.h"

namespace {

constexpr uint8_t ESC = 0x1B;

// Clamps n to the room left, so *at never passes cap and later pieces simply add nothing once the
// buffer is full: with cap 1024 and *at 1020, a 6-byte piece is cut to 4. A null text is skipped.
void append(uint8_t* out, size_t cap, size_t* at, const char* text, size_t n) {
  if (text == nullptr) return;
  if (*at + n > cap) n = cap > *at ? cap - *at : 0;
  std::memcpy(out + *at, text, n);
  *at += n;
}

// The key is blank-padded to 8 bytes without a terminator, hence the explicit length; an all-blank
// key gives an empty string.
std::string model_text(const char model[8]) {
  std::string s(model, 8);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// File name for the messages of report(), whose callback signature has no room for it;
// term_session_load sets it before any load starts.
const char* s_file = "";

// Serves both as the callback of term_load_models and as load_shipped's own reporter. A null model
// reads as an empty name, and events without a case are passed over silently.
void report(int event, const char model[8]) {
  const std::string m = model != nullptr ? model_text(model) : "";
  switch (event) {
    case TERM_LOAD_NO_MAP:
      ipl_start_message("Missing terminal/model map record in configuration file ", s_file, "");
      break;
    case TERM_LOAD_NO_RECORD:
      ipl_start_message(("No record for '" + m + "' in configuration file ").c_str(), s_file, "");
      break;
    case TERM_LOAD_INVALID:
      ipl_start_message(("Invalid record '" + m + "' in terminal configuration file ").c_str(), s_file, "");
      break;
    case TERM_LOAD_LEVEL:
      ipl_start_message("Level 8 TCONFIG required.", "", "");
      break;
    default:
      break;
  }
}

// The copy of the configuration that ships with the program: the models
// of every terminal device through its map, with the same messages.
int load_shipped(const std::string& path) {
  TcfgConfig config;
  std::string error;
  // -1 keeps an unreadable file apart from 0, a file that was read but gave no device a model.
  if (!tcfg_read_file(path, &config, &error)) return -1;
  const std::vector<uint8_t> map = tcfg_map_record(config);
  int loaded = 0;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || d->device_class != DEVCLASS_TERMINAL) continue;
    char model[TCFG_KEY_LEN];
    if (!term_choose_model(d, map.empty() ? nullptr : map.data(), map.size(), model)) continue;
    const TcfgModel* found = nullptr;
    for (const TcfgModel& m : config.models) {
      // The size test comes first so that memcmp stays inside the name. The search runs on after a
      // match, so the last of duplicate records wins.
      if (m.name.size() == TCFG_KEY_LEN && std::memcmp(m.name.data(), model, TCFG_KEY_LEN) == 0) found = &m;
    }
    if (found == nullptr) {
      report(TERM_LOAD_NO_RECORD, model);
      continue;
    }
    // Success is 0 here. A failure is reported and the loop goes on, so the result counts devices
    // given a model.
    if (term_model_install(d, found->def.data(), found->def.size()) == 0) {
      ++loaded;
    } else {
      report(TERM_LOAD_INVALID, model);
    }
  }
  return loaded;
}

}  // namespace

int ipl_build_message(const char* first, const char* name, int n, const char* second, const char* name2, int m) {
  const size_t cap = 1024;
  // The 2 extra bytes hold the length word in front of the text. A result of 0 makes
  // ipl_start_message skip the write.
  if (buf_io_reserve(cap + 2) != 0) return 0;
  uint8_t* out = g_io_buffer + 2;
  size_t at = 0;
  append(out, cap, &at, first, first != nullptr ? std::strlen(first) : 0);
  // The name may lack a terminator: it ends at n bytes or at the first null, and a negative n
  // counts as 0.
  append(out, cap, &at, name, name != nullptr ? strnlen(name, static_cast<size_t>(n > 0 ? n : 0)) : 0);
  append(out, cap, &at, second, second != nullptr ? std::strlen(second) : 0);
  append(out, cap, &at, name2, name2 != nullptr ? strnlen(name2, static_cast<size_t>(m > 0 ? m : 0)) : 0);
  const char tail[] = {static_cast<char>(ESC), 'L', 'F', static_cast<char>(ESC), 'R', 'B'};
  append(out, cap, &at, tail, sizeof tail);
  // The length word excludes itself but includes the 6-byte tail: "Level 8 TCONFIG required." has
  // 25 bytes, so 31 is stored.
  const uint16_t len = static_cast<uint16_t>(at);
  std::memcpy(g_io_buffer, &len, 2);
  return static_cast<int>(at);
}

void ipl_start_message(const char* first, const char* name, int n, const char* second, const char* name2, int m) {
  const uint16_t saved_channel = g_channel_no;
  const uint32_t previous = chan_select(0);
  // Without channel 0 the message is dropped and the error cleared, so that start-up goes on.
  if (g_result_is_error) {
    g_result_is_error = 0;
    g_channel_no = saved_channel;
    return;
  }
  // The driver looks for the length word after the key area, and ipl_build_message puts it at the
  // buffer's start, so the key length must be 0.
  g_cur_key_len = 0;
  if (ipl_build_message(first, name, n, second, name2, m) > 0) {
    const uint8_t internal = g_term_internal_write;
    // Marks the text as the system's own, so its mnemonics are interpreted even under a WRITE
    // RECORD statement.
    g_term_internal_write = 1;
    chan_driver_call(CHAN_OP_WRITE);
    g_term_internal_write = internal;
  }
  // A failed message write must not leave its status to whatever runs next.
  g_io_status = 0;
  chan_select(previous);
  g_channel_no = saved_channel;
}

void ipl_start_message(const char* a, const char* b, const char* c) {
  ipl_start_message(a, b, b != nullptr ? static_cast<int>(std::strlen(b)) : 0, c, nullptr, 0);
}

int term_session_load(const char* shipped_dir) {
  const char* name = g_term_windowed_defs ? "TCONFIGW" : "TCONFIG8";
  s_file = name;
  g_term_shipped_dir = shipped_dir != nullptr ? shipped_dir : "";
  term_info_install();
  int result = term_load_models(report);
  // Only a missing file falls back to the shipped copy; an invalid one is reported below instead.
  if (result == TERM_LOAD_NO_FILE && shipped_dir != nullptr && shipped_dir[0] != 0) {
    result = load_shipped(std::string(shipped_dir) + "/" + name);
    if (result < 0) result = TERM_LOAD_NO_FILE;
  }
  if (result == TERM_LOAD_NO_FILE) {
    const std::string text = std::string("Cannot open terminal configuration file ") + name;
    if (g_term_windowed_defs) {
      sys_error_box(text.c_str(), text.size());
      sys_exit_phase(5);
    }
    ipl_start_message("Cannot open terminal configuration file ", name, "");
  } else if (result == TERM_LOAD_BAD_FILE) {
    ipl_start_message("Invalid configuration file ", name, "");
  }
  return result;
}
