// Terminal input of windowed terminals: one input line from the terminal's
// input ring (operations 4 and 5), recognising the hot key and the input
// keys of the definition, the erase character, SIZ=, LEN=, TIM=, echo and
// type-ahead; and the one-key read of operation 24.
//
// Characters that key recognition read ahead go back into the ring through
// its bounds-checked push-back, however long the hot key or key entry.
//
// A line read (INPUT and the console's own prompt) recognises every entry
// of the key list, also those the statement does not take as input keys,
// so that no key's bytes are ever stored as text: Left, Right, Home, End,
// Delete and the backspace key edit the line at a cursor inside it (typed
// characters are inserted there); a key whose one byte has a meaning of its
// own in the line (CR, LF, the erase character, Ctrl-D) keeps that meaning;
// any other ends a program's INPUT with its code, and the console's own
// reads pass it by with a bell. Ctrl-D, unless the statement takes it as an
// input key, ends the session on an empty line of the console terminal (as
// the end of standard input does in line mode) and is dropped elsewhere.
#include <cstring>
#include <vector>

#include "files/console.h"
#include "files/files.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/cursor.h"
#include "interpreter/console_io.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/token_table.h"
#include "terminal/serial.h"
#include "terminal/term_output_internal.h"
#include "terminal/window/twin_internal.h"
#include "values/value_cell.h"

// The clock (g_term_clock_ms), the echo switch (g_term_echo) and the wait
// for a character are the terminal device layer's (term_device.cc).
TermReadChar g_term_read_char = term_dev_wait_char;

void term_purge_input(DeviceEntry* device) {
  uint8_t k;
  if (device != nullptr && device->port <= 0) {
    while (gui_term_read_key(g_term_instance, &k) == 1) {
    }
  }
}

namespace {

constexpr uint8_t ESC = 0x1B;

constexpr uint8_t CTRL_D = 0x04;

// Codes of the keys that edit a line (the label codes of the definitions).
constexpr int32_t KEY_RIGHT = -1;
constexpr int32_t KEY_LEFT = -2;
constexpr int32_t KEY_BACKSPACE = -5;
constexpr int32_t KEY_DELETE = -6;
constexpr int32_t KEY_HOME = -14;
constexpr int32_t KEY_END = -15;

struct KeyEntry {
  int32_t code;
  const uint8_t* seq;
  int len;
  bool hot;
  bool active;  // an input key of the statement: it ends the input
};
constexpr int KEY_ENTRIES_MAX = 256;

enum KeyResult { KEY_NONE = -1, KEY_CHAR = 0, KEY_ENTRY = 1, KEY_HOT = 2 };

// One character: from the ring, else from the device. 1, 0 (time-out or
// escape) or -2 (quit).
int next_char(DeviceEntry* d, uint8_t* c, int seconds, int look_once) {
  TermInputRing* ring = &d->term_input;
  if (term_ring_get(ring, c)) return 1;
  term_ring_clear(ring);
  return g_term_read_char(d, c, seconds, look_once);
}

// Whether the entry at byte offset `at` of the key list is an input key of
// a statement other than INPUTEDT: the entries from the first positive
// code on (every entry when the list has none before it).
bool input_key_at(const uint8_t* def, int at) {
  const int first_offset = static_cast<int16_t>(tdef_word(def, TDEF_WORD_FIRST_POSITIVE));
  return first_offset < 1 || at >= first_offset;
}

// The hot key first, then every entry of the definition, those the
// statement takes as input keys marked active (all of them with `all`).
int key_entries(const DeviceEntry* d, bool all, KeyEntry* out) {
  int n = 0;
  if (g_hotkey_seq_len > 0) out[n++] = {0, g_hotkey_seq, g_hotkey_seq_len, true, true};
  const uint8_t* def = g_term_cur.def;
  if (def == nullptr) return n;
  const uint8_t* list = def + tdef_word(def, TDEF_WORD_KEYS);
  const int total = tdef_be16(list);
  const bool positive = d->term_screen == nullptr || d->term_screen->positive_keys > 0;
  for (int at = 0; at < total && n < KEY_ENTRIES_MAX;) {
    const int len = list[2 + at];
    if (len < 4 || at + len > total) break;
    const bool active = all || !positive || input_key_at(def, at);
    out[n++] = {static_cast<int16_t>(tdef_be16(list + 2 + at + 1)), list + 2 + at + 3, len - 3, false, active};
    at += len;
  }
  return n;
}

// Matches the character against the entries in order: a whole sequence
// gives its entry; a mismatch pushes the character and the bytes matched
// so far back and tries the next entry from the first of them. There is
// no time limit between the characters of a sequence.
int match_key(DeviceEntry* d, const KeyEntry* e, int n, uint8_t* c, const KeyEntry** hit) {
  TermInputRing* ring = &d->term_input;
  for (int i = 0; i < n; ++i) {
    if (e[i].len < 1 || e[i].seq[0] != *c) continue;
    int matched = 1;
    uint8_t next = *c;
    while (matched < e[i].len) {
      if (next_char(d, &next, 0, 0) != 1) return KEY_NONE;
      if (next != e[i].seq[matched]) break;
      ++matched;
    }
    if (matched == e[i].len) {
      *hit = &e[i];
      return e[i].hot ? KEY_HOT : KEY_ENTRY;
    }
    term_ring_push_back(ring, next);
    for (int k = matched - 1; k >= 1; --k) term_ring_push_back(ring, e[i].seq[k]);
    // *c (the sequence's first byte) stays the character being matched.
  }
  return KEY_CHAR;
}

// Echo goes through the window output, or a serial terminal's own writer;
// either way the input's status is kept.
void echo_text(const void* text, int n, bool serial) {
  const uint8_t internal = g_term_internal_write;
  g_term_internal_write = 1;
  const uint32_t status = g_io_status;
  g_io_status = 0;
  if (serial) {
    const uint8_t* bytes = static_cast<const uint8_t*>(text);
    std::vector<uint8_t> copy(bytes, bytes + n);
    serial_write(g_term_cur.device, copy.data(), copy.size());
  } else {
    term_write(static_cast<const uint8_t*>(text), n, n * 3 + 2);
  }
  g_io_status = status;
  g_term_internal_write = internal;
}

bool in_ignore_list(uint8_t c) {
  const uint8_t* def = g_term_cur.def;
  if (def == nullptr) return false;
  const uint8_t* list = def + tdef_word(def, TDEF_WORD_IGNORE);
  for (int i = 0; i < list[0]; ++i) {
    if (list[1 + i] == c) return true;
  }
  return false;
}

void send_capability(const CapSeq& c) {
  if (c.len > 0) {
    term_send(c.seq, static_cast<int>(c.len));
    twin_paint_flush();
  }
}

// The line being typed and its cursor, with the echo that keeps the
// terminal's cursor at the line's: moving left is the backspace mnemonic
// (which goes back over a wrap), moving right writes the character again.
// A control character (raw input, READ RECORD) is stored but takes no cell
// (output drops it).
struct InputLine {
  uint8_t* bytes;
  int count;
  int pos;
  bool echo;
  bool serial;

  static bool shown(uint8_t c) { return c >= 0x20; }
  int cells(int from, int to) const {
    int n = 0;
    for (int i = from; i < to; ++i) n += shown(bytes[i]) ? 1 : 0;
    return n;
  }
  // Back over `lead` cells, the text bytes[from, to) (ESC never: it would
  // start a mnemonic), `blanks` blanks, then back over `back` cells.
  void draw(int lead, int from, int to, int blanks, int back) const {
    if (!echo) return;
    std::vector<uint8_t> out;
    for (int i = 0; i < lead; ++i) out.insert(out.end(), {ESC, 'B', 'S'});
    for (int i = from; i < to; ++i) {
      if (bytes[i] != ESC) out.push_back(bytes[i]);
    }
    out.insert(out.end(), static_cast<size_t>(blanks), ' ');
    for (int i = 0; i < back; ++i) out.insert(out.end(), {ESC, 'B', 'S'});
    if (!out.empty()) echo_text(out.data(), static_cast<int>(out.size()), serial);
  }
  void bell() const {
    if (echo) echo_text("\033RB", 3, serial);
  }
  void insert(uint8_t c) {
    std::memmove(bytes + pos + 1, bytes + pos, static_cast<size_t>(count - pos));
    bytes[pos] = c;
    ++count;
    draw(0, pos, count, 0, cells(pos + 1, count));
    ++pos;
  }
  // Takes out the character at `at` (the cursor is there or just after
  // it) and draws the rest of the line over it.
  void remove(int at) {
    const int gone = shown(bytes[at]) ? 1 : 0;
    const int lead = at < pos ? gone : 0;
    pos = at;
    std::memmove(bytes + at, bytes + at + 1, static_cast<size_t>(count - at - 1));
    --count;
    draw(lead, pos, count, gone, cells(pos, count) + gone);
  }
  void left() {
    if (pos == 0) return bell();
    --pos;
    draw(cells(pos, pos + 1), 0, 0, 0, 0);
  }
  void right() {
    if (pos == count) return bell();
    draw(0, pos, pos + 1, 0, 0);
    ++pos;
  }
  void home() {
    draw(cells(0, pos), 0, 0, 0, 0);
    pos = 0;
  }
  void end() {
    draw(0, pos, count, 0, 0);
    pos = count;
  }
  // An editing key: false when the code is no such key.
  bool edit(int32_t code) {
    switch (code) {
      case KEY_LEFT: left(); return true;
      case KEY_RIGHT: right(); return true;
      case KEY_HOME: home(); return true;
      case KEY_END: end(); return true;
      case KEY_DELETE:
        if (pos == count) {
          bell();
        } else {
          remove(pos);
        }
        return true;
      case KEY_BACKSPACE:
        if (pos > 0) remove(pos - 1);
        return true;
      default: return false;
    }
  }
};

// The end of input typed on the console: the session ends as RELEASE ends
// it, as the end of standard input ends it in line mode.
void end_of_input() {
  if (g_con_end_of_input != nullptr) {
    g_con_end_of_input();
  } else {
    verb_release(g_vstack_base);
  }
}

// One input line. A serial terminal (DEV type 7) reads the same way with
// fewer features: no cursor sequences or type-ahead purge, echo on channel 0
// by the echo switch alone (EE does not apply), no raw or upper-case input,
// and an input key always ends the line (no window key handler).
void read_line(bool serial) {
  DeviceEntry* d = g_term_cur.device;
  const TerminalCapabilities* caps = g_term_cur.caps;
  TerminalOutputModes& m = g_term_modes;
  const bool read_record = g_io_op == CHAN_OP_READ_RECORD;
  // 1. Cursor and type-ahead.
  if (!serial && !m.program_cursor && caps != nullptr) send_capability(caps->cn);
  if (!serial && m.discard_typeahead) {
    term_purge_input(d);
    term_ring_clear(&d->term_input);
  }
  // 2, 3. Limits: the line goes after the key area as {length, bytes}.
  g_ctl_value = 0;
  const uint32_t at = g_cur_key_len;
  if (g_io_buffer == nullptr || g_io_buffer_cap < at + 4) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  const int cap = static_cast<int>(g_io_buffer_cap - at - 2) - 2;
  const int size_limit = g_opt_siz > 0 ? (g_opt_siz < cap ? g_opt_siz : cap) : 0;
  const int len_limit = g_opt_len == 0 || g_opt_len > cap ? cap : g_opt_len;
  int seconds = 0, look_once = 0;
  if (g_opt_tim_given) {
    seconds = g_opt_tim;
    if (seconds == 0) {
      if (read_record) look_once = 1;
      else seconds = 1;
    }
  }
  // 4, 5. Echo and the key list.
  const bool echo = g_channel_no == 0 && (serial || !m.echo_off) && g_term_echo;
  const uint8_t op = g_stmt_opcode;
  const bool all_keys = op == TOK_INPUTEDT || op == TOK_INPUTEDTRECORD;
  KeyEntry keys[KEY_ENTRIES_MAX + 1];
  const int nkeys = key_entries(d, all_keys, keys);
  const uint8_t erase = g_term_cur.def != nullptr ? g_term_cur.def[TDEF_ERASE] : 8;
  // The console's own reads (the prompt, an answer) take no key as input.
  const bool own_read = g_con_own_read != 0;
  InputLine line{g_io_buffer + at + 2, 0, 0, echo, serial};
  int result = 0;
  const auto store = [&](uint8_t c) {
    if (!serial && m.upper_case && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
    if (line.count < len_limit) {
      line.insert(c);
      if (size_limit > 0 && line.count >= size_limit) result = 3;
    } else {
      line.bell();
    }
  };
  // 6. One character at a time.
  while (result == 0) {
    if (g_escape_pending) {
      result = 6;
      break;
    }
    uint8_t c = 0;
    const int got = next_char(d, &c, seconds, look_once);
    if (got == -2) {
      verb_release(g_vstack_base);
      result = 6;
      break;
    }
    if (got != 1) {
      // Read record that only looks takes what was waiting.
      result = g_escape_pending ? 6 : (look_once && line.count > 0 ? 8 : 4);
      break;
    }
    if (read_record && op != TOK_INPUTRECORD) {
      store(c);
      continue;
    }
    if (!serial && m.raw_input) {
      if (c == 13 || c == 10) {
        result = 1;
      } else {
        store(c);
      }
      continue;
    }
    const KeyEntry* hit = nullptr;
    const int k = match_key(d, keys, nkeys, &c, &hit);
    if (k == KEY_NONE) {
      result = g_escape_pending ? 6 : 4;
      break;
    }
    if (k == KEY_HOT ||
        (k == KEY_ENTRY && hit->active && g_hotkey_seq_len > 0 && hit->code == static_cast<int8_t>(g_hotkey_code))) {
      result = 7;
      g_hotkey_pending = 1;
      g_term_raw_io = 1;
      break;
    }
    if (k == KEY_ENTRY && hit->active) {
      g_ctl_value = hit->code;
      if (!serial && hit->code > 0 && twin_fkey_text(&d->term_input, hit->code)) continue;
      result = 2;
      break;
    }
    if (k == KEY_ENTRY) {
      // A key the read does not take as input: never text.
      if (line.edit(hit->code)) continue;
      const uint8_t b = hit->seq[0];
      const bool line_byte = hit->len == 1 && (b == 13 || b == 10 || b == erase || b == CTRL_D || in_ignore_list(b));
      if (!line_byte) {
        if (own_read) {
          line.bell();
          continue;
        }
        g_ctl_value = hit->code;
        result = 2;
        break;
      }
      c = b;
    }
    if (in_ignore_list(c)) continue;
    if (c == erase) {
      if (line.pos > 0) line.remove(line.pos - 1);
      continue;
    }
    if (c == ESC) continue;
    if (c == 13 || c == 10) {
      result = 1;
      break;
    }
    if (c == CTRL_D) {
      if (line.count == 0 && d->control_terminal != 0) {
        end_of_input();
        result = 6;
        break;
      }
      continue;
    }
    if (!serial && c < 0x20) {
      // A control letter the model binds to no key (Ctrl-U, Ctrl-K, ...):
      // it would be an invisible byte of the line, so it is refused with
      // a bell. A model gives such a letter to programs by naming it as
      // a key; READ RECORD and raw input take every byte.
      line.bell();
      continue;
    }
    store(c);
  }
  int count = line.count;
  // 7. The line and the status.
  if (result == 4 || result == 6) {
    count = 0;
    term_ring_clear(&d->term_input);
  }
  const uint16_t len = static_cast<uint16_t>(count);
  std::memcpy(g_io_buffer + at, &len, 2);
  if (result == 4 && g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_TIMEOUT;
  // 8. The line end's echo.
  if (echo) {
    bool line_feed = result == 4 || result == 6;
    if (result == 1 || result == 2) line_feed = !g_term_raw_io;
    if (result == 7) {
      if (g_console_mode) {
        g_term_raw_io = 0;
        line_feed = true;
      } else {
        line_feed = !g_term_raw_io;
      }
    }
    if (line_feed) echo_text("\033LF", 3, serial);
  }
  if (!serial && g_term_raw_io) twin_paint_flush();
  // 9, 10. CTL, options, the cursor.
  if (result != 2) g_ctl_value = result == 3 ? 5 : 0;
  g_opt_siz = 0;
  g_opt_len = 0;
  g_opt_tim = 0;
  g_opt_tim_given = 0;
  g_term_raw_io = 0;
  if (!serial && !m.program_cursor && caps != nullptr) send_capability(caps->co);
}

}  // namespace

void term_input() { read_line(false); }

bool term_input_key_byte(const DeviceEntry* device, uint8_t byte) {
  if (device == nullptr) return false;
  const uint8_t* def = term_device_definition(device);
  const uint8_t* list = def + tdef_word(def, TDEF_WORD_KEYS);
  const int total = tdef_be16(list);
  const bool positive = device->term_screen == nullptr || device->term_screen->positive_keys > 0;
  for (int at = 0; at < total;) {
    const int len = list[2 + at];
    if (len < 4 || at + len > total) break;
    if (len == 4 && list[2 + at + 3] == byte && (!positive || input_key_at(def, at))) return true;
    at += len;
  }
  return false;
}

void serial_input() { read_line(true); }

void term_read_key() {
  DeviceEntry* d = g_term_cur.device;
  const uint32_t at = g_cur_key_len;
  if (g_io_buffer == nullptr || g_io_buffer_cap < at + 3) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  g_ctl_value = 0;
  int seconds = 0;
  if (g_opt_tim_given) seconds = g_opt_tim > 0 ? g_opt_tim : 1;
  KeyEntry keys[KEY_ENTRIES_MAX + 1];
  const int nkeys = key_entries(d, true, keys);
  uint16_t len = 0;
  bool recognised = false, timed_out = false;
  for (;;) {
    uint8_t c = 0;
    const int got = next_char(d, &c, seconds, 0);
    if (got == -2) verb_release(g_vstack_base);
    if (got != 1) {
      timed_out = !g_escape_pending;
      break;
    }
    const KeyEntry* hit = nullptr;
    const int k = match_key(d, keys, nkeys, &c, &hit);
    if (k == KEY_NONE) {
      timed_out = !g_escape_pending;
      break;
    }
    if (k == KEY_HOT) {
      g_hotkey_pending = 1;
      g_term_raw_io = 1;
      break;
    }
    if (k == KEY_ENTRY) {
      g_ctl_value = hit->code;
      recognised = true;
      break;
    }
    if (in_ignore_list(c) || c == ESC) continue;
    g_io_buffer[at + 2] = c;
    len = 1;
    break;
  }
  if (timed_out) {
    g_ctl_value = -99;
    g_io_status = ERRF_FAILED | ERRF_TIMEOUT;
    term_ring_clear(&d->term_input);
  } else if (!recognised) {
    g_ctl_value = 0;
  }
  std::memcpy(g_io_buffer + at, &len, 2);
}

int serial_reset_input() {
  g_opt_len = 0;
  g_opt_tim = 0;
  g_opt_tim_given = 0;
  g_term_raw_io = 0;
  return 0;
}
