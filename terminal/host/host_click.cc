// Clicks of the terminal window: labels drawn on the screen between the
// [MOUSE] delimiters send the terminal definition's keys, answer patterns
// type the clicked letter, otherwise the click key with the position; a
// double click sends the double-click key; a right click types the hot key.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/console.h"
#include "interpreter/os_env.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "terminal/host/host.h"
#include "terminal/term_def.h"
#include "terminal/term_def_format.h"
#include "terminal/terminal.h"

// Turns mouse presses, releases and moves into queued key bytes. With double clicks off, a release
// is resolved at once; with them on, it is stored with its cell and a deadline, and a tick, a
// second press or further movement decides what becomes of it. A single click tries the labels
// first, then the answer pattern, then the plain click key, and the first one that applies ends
// the search. The file-level timer state is shared by all these steps, so the press must be
// reported before its release.
HostClickSettings g_host_click;

namespace {

// These two codes lie outside the LABELS table, so no label on the screen can send them.
constexpr int CLICK_KEY = -20;
constexpr int DOUBLE_CLICK_KEY = -21;

struct Label {
  const char* name;
  int code;
};
const Label LABELS[] = {{"RA", -1},  {"LA", -2},  {"DA", -3},  {"UA", -4},  {"CD", -6},  {"CI", -7},  {"LI", -8},
                        {"LD", -9},  {"TR", -12}, {"TL", -13}, {"HM", -14}, {"PD", -16}, {"PU", -17}, {"SD", -18},
                        {"SU", -19}};

// -1 means no click is waiting; otherwise the time in milliseconds at which the stored click
// becomes a single click.
int64_t s_timer_at = -1;      // timer 2: the single click waits for it
int s_click_col = 0, s_click_row = 0;
// Set by the second press and consumed by its release, so it outlives a timer that runs out while
// the button is down.
bool s_double_seen = false;
int s_moves_after = 0;
int64_t s_last_release = -1;

// Rows lie grid_cols apart in the cell array, while the tests below stop at columns. There is no
// range check here, so callers must pass a cell inside the grid.
uint8_t cell_char(const TermInstance* t, int row, int col) {
  return t->cells[static_cast<size_t>(row) * t->grid_cols + col].ch;
}

// Always six digits and a carriage return: column 12, row 5 gives "012005". The remainder keeps
// each number to three digits.
void send_position(int col, int row) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d%03d", col % 1000, row % 1000);
  for (int i = 0; i < 6; ++i) gui_term_queue_key(static_cast<uint8_t>(text[i]));
  gui_term_queue_key(13);
}

// The label test: 1 when a label decided (a key sent or none), else 0.
int label_test(const TermInstance* t, int col, int row) {
  for (int p = 0; p < g_host_click.pair_count; ++p) {
    const char open = g_host_click.pairs[p][0], close = g_host_click.pairs[p][1];
    int start = -1;
    // The opening delimiter may be the clicked cell itself or up to four cells to its left.
    for (int c = col; c >= 0 && c >= col - 4; --c) {
      if (cell_char(t, row, c) == static_cast<uint8_t>(open)) {
        start = c;
        break;
      }
    }
    if (start < 0) continue;
    // The label ends at the row's last column: it never spans rows.
    char label[8] = {};
    int n = 0;
    // An opening F is both delimiter and first letter of the name, so the F of "F10" is kept and
    // the label does not read as "10".
    if (open == 'F') label[n++] = 'F';
    bool closed = false;
    // The closing delimiter must be among the five cells after the opening one, which leaves at
    // most four characters between them.
    for (int c = start + 1, read = 0; c < t->columns && read < 5; ++c, ++read) {
      const uint8_t ch = cell_char(t, row, c);
      if (ch == static_cast<uint8_t>(close)) {
        closed = true;
        break;
      }
      if (n < 6) label[n++] = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    }
    // Without a closing delimiter this pair decides nothing, and the next pair gets its turn.
    if (!closed) continue;
    if (n == 2 && std::strcmp(label, "CR") == 0) {
      gui_term_queue_key(13);
      return 1;
    }
    // Function labels use their number as the key code: "F5" gives 5 and "F12" gives 12. A
    // two-digit number may start with 0 to 3 only, so "F40" sends nothing.
    if (label[0] == 'F' && (n == 2 || n == 3) && label[1] >= '0' && label[1] <= '9' &&
        (n == 2 || (label[1] <= '3' && label[2] >= '0' && label[2] <= '9'))) {
      host_send_definition_key(n == 2 ? label[1] - '0' : (label[1] - '0') * 10 + label[2] - '0');
      return 1;
    }
    if (n == 2) {
      for (const Label& l : LABELS) {
        if (std::strcmp(label, l.name) == 0) {
          host_send_definition_key(l.code);
          return 1;
        }
      }
    }
    return 1;  // another label: the test ends with no key
  }
  return 0;
}

// The answer test: the pattern's positions 2 and 4 are the answers.
int answer_test(const TermInstance* t, int col, int row) {
  const char* y = g_host_click.yesno;
  const int len = static_cast<int>(std::strlen(y));
  // The pattern must reach its second answer at index 3, and the cell to the left of the click
  // must exist.
  if (len < 4 || col < 1) return 0;
  const uint8_t left = cell_char(t, row, col - 1);
  int at;  // the pattern position of the clicked cell
  if (left == static_cast<uint8_t>(y[0])) {
    at = 1;
  } else if (left == static_cast<uint8_t>(y[2])) {
    at = 3;
  } else {
    return 0;
  }
  // With the pattern "(Y/N)", a click on N at column 13 finds "/" on its left, so at is 3 and the
  // pattern starts at column 10. The cells at 10, 12 and 14 must then match; the two answer cells
  // are not compared.
  for (int i = 0; i < len; ++i) {
    if (i == 1 || i == 3) continue;
    const int c = col - at + i;
    if (c < 0 || c >= t->columns || cell_char(t, row, c) != static_cast<uint8_t>(y[i])) return 0;
  }
  gui_term_queue_key(cell_char(t, row, col));
  return 1;
}

void single_click(int col, int row) {
  TermInstance* t = g_term_instance;
  if (t == nullptr) return;
  if (label_test(t, col, row)) return;
  if (answer_test(t, col, row)) return;
  if (g_host_mouse.click) {
    host_send_definition_key(CLICK_KEY);
    send_position(col, row);
  }
}

}  // namespace

bool host_clicks_on() {
  const TermInstance* t = g_term_instance;
  return t != nullptr && g_host_mouse.actions && t->mouse_actions != 0 && g_console_mode == 0;
}

int host_definition_key(int code, const uint8_t** bytes) {
  const uint8_t* def = g_term_cur.def;
  const DeviceEntry* device = g_term_cur.device;
  if (def == nullptr || device == nullptr) return 0;
  // The larger of the two lengths bounds every read of the definition below.
  const int32_t held = std::max(device->term_def_length, device->term_def_size);
  const size_t size = static_cast<size_t>(held > 0 ? held : 0);
  const size_t list = tdef_word(def, TDEF_WORD_KEYS);
  if (list == 0 || list + 2 > size) return 0;
  // The list's count word counts the entries' bytes, not itself.
  size_t end = list + 2 + tdef_be16(def + list);
  if (end > size) end = size;
  for (size_t at = list + 2; at + 3 <= end;) {
    const size_t len = def[at];
    // An entry's length counts itself and the two code bytes, so 5 means two key bytes. A length
    // under 3 ends the search; a zero would never advance it.
    if (len < 3 || at + len > end) return 0;
    // Codes are signed 16-bit values: 0xFFEC matches -20.
    if (static_cast<int16_t>(tdef_be16(def + at + 1)) == code) {
      *bytes = def + at + 3;
      return static_cast<int>(len - 3);
    }
    at += len;
  }
  return 0;
}

void host_send_definition_key(int code) {
  const uint8_t* bytes = nullptr;
  const int n = host_definition_key(code, &bytes);
  for (int i = 0; i < n; ++i) gui_term_queue_key(bytes[i]);
}

void host_click_press(int64_t now_ms) {
  // With a 500 ms limit, a release at 1000 lets a press up to 1500 count as the second one.
  if (s_timer_at >= 0 && g_host_mouse.dblclick && now_ms - s_last_release <= g_host_click.double_click_ms) {
    s_double_seen = true;
  }
}

void host_click_release(int col, int row, int64_t now_ms) {
  if (!host_clicks_on()) return;
  s_last_release = now_ms;
  if (g_host_mouse.dblclick) {
    if (s_double_seen) {
      s_double_seen = false;
      // Disarming the timer drops the stored first click and keeps a third press from counting as
      // another double click.
      s_timer_at = -1;
      host_send_definition_key(DOUBLE_CLICK_KEY);
      send_position(col, row);
      return;
    }
    s_click_col = col;
    s_click_row = row;
    s_moves_after = 0;
    s_timer_at = now_ms + g_host_click.double_click_ms;
  } else {
    single_click(col, row);
  }
}

void host_click_moved() {
  // One move after the release is tolerated; the second makes the stored click due at once.
  if (s_timer_at >= 0 && ++s_moves_after >= 2) host_click_tick(INT64_MAX);
}

void host_click_tick(int64_t now_ms) {
  if (s_timer_at < 0 || now_ms < s_timer_at) return;
  s_timer_at = -1;
  // The second press has already come, so its release sends the double-click key instead.
  if (s_double_seen) return;
  // Clicks may have been switched off during the wait, so this is checked again.
  if (host_clicks_on()) single_click(s_click_col, s_click_row);
}

int host_click_deadline(int64_t now_ms) {
  if (s_timer_at < 0) return -1;
  return s_timer_at <= now_ms ? 0 : static_cast<int>(s_timer_at - now_ms);
}

void host_click_right() {
  if (!host_clicks_on() || !g_host_mouse.rightclick) return;
  // A stored key sequence takes precedence over the key code.
  if (g_hotkey_seq_len > 0) {
    for (int i = 0; i < g_hotkey_seq_len && i < HOTKEY_SEQ_SIZE; ++i) gui_term_queue_key(g_hotkey_seq[i]);
  } else if (g_hotkey_code != 0) {
    host_send_definition_key(static_cast<int8_t>(g_hotkey_code));  // stored as its low byte
  }
}

void host_click_reset() {
  s_timer_at = -1;
  s_double_seen = false;
  s_moves_after = 0;
  s_last_release = -1;
}

void host_mouse_read_settings(const char* ini) {
  // Resetting first means that an early return leaves the defaults, not the previous settings.
  g_host_mouse = HostMouseSettings{};
  g_host_click = HostClickSettings{};
  if (ini == nullptr || ini[0] == 0) return;
  // Passed as the default value, this marker tells an absent key from one that is present but
  // empty.
  static const char MISSING[] = "\x01";
  char v[64];
  bool any = false;
  auto get = [&](const char* key) {
    os_ini_get(ini, "MOUSE", key, MISSING, v, sizeof v);
    const bool there = std::strcmp(v, MISSING) != 0;
    any = any || there;
    return there;
  };
  // Both helpers read the value that get just left in v, so each result must be used before the
  // next key is read.
  auto on_unless_off = [&](const char* key) { return !get(key) || strcasecmp(v, "OFF") != 0; };
  auto off_unless_on = [&](const char* key) { return get(key) && strcasecmp(v, "ON") == 0; };
  HostMouseSettings m;
  m.actions = on_unless_off("mouse");
  m.click = on_unless_off("click");
  m.rightclick = on_unless_off("rightclick");
  m.dblclick = on_unless_off("dblclick");
  m.smartcopy = off_unless_on("smartcopy");
  m.controlc = off_unless_on("controlc");
  m.controlv = off_unless_on("controlv");
  HostClickSettings c;
  if (get("controlkey")) {
    // Up to 8 pairs of two characters, separated by commas.
    for (const char* p = v; *p != 0 && c.pair_count < 8;) {
      // A single leftover character is no pair and ends the list.
      if (p[1] == 0) break;
      c.pairs[c.pair_count][0] = p[0];
      c.pairs[c.pair_count][1] = p[1];
      ++c.pair_count;
      p += 2;
      if (*p == ',') ++p;
    }
  }
  if (get("yesno")) std::snprintf(c.yesno, sizeof c.yesno, "%.6s", v);
  char host_value[32];
  os_ini_get(ini, "Host", "double_click_time", "500", host_value, sizeof host_value);
  const int ms = std::atoi(host_value);
  // A value outside 1 to 5000 keeps the default of 500.
  if (ms > 0 && ms <= 5000) c.double_click_ms = ms;
  // Without the section every mouse feature stays off.
  if (!any) return;
  g_host_mouse = m;
  g_host_click = c;
}
