// Terminal input of windowed terminals: one input line from the terminal's
// input ring (operations 4 and 5), recognising the hot key and the input
// keys of the definition, the erase character, SIZ=, LEN=, TIM=, echo and
// type-ahead; and the one-key read of operation 24.
//
// Characters that key recognition read ahead go back into the ring through
// its bounds-checked push-back, however long the hot key or key entry.
#include <cstring>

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

struct KeyEntry {
  int32_t code;
  const uint8_t* seq;
  int len;
  bool hot;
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

// The hot key first, then the definition's entries from `first` on.
int key_entries(const DeviceEntry* d, bool all, KeyEntry* out) {
  int n = 0;
  if (g_hotkey_seq_len > 0) out[n++] = {0, g_hotkey_seq, g_hotkey_seq_len, true};
  const uint8_t* def = g_term_cur.def;
  if (def == nullptr) return n;
  const uint8_t* list = def + tdef_word(def, TDEF_WORD_KEYS);
  const int total = tdef_be16(list);
  const int first_offset = static_cast<int16_t>(tdef_word(def, TDEF_WORD_FIRST_POSITIVE));
  const bool positive = d->term_screen == nullptr || d->term_screen->positive_keys > 0;
  int skip = all || !positive || first_offset < 1 ? 0 : first_offset;
  for (int at = 0; at < total && n < KEY_ENTRIES_MAX;) {
    const int len = list[2 + at];
    if (len < 4 || at + len > total) break;
    if (at >= skip) {
      out[n++] = {static_cast<int16_t>(tdef_be16(list + 2 + at + 1)), list + 2 + at + 3, len - 3, false};
    }
    at += len;
  }
  return n;
}

// Matches the character against the entries in order: a whole sequence
// gives its entry; a mismatch pushes the character and the bytes matched
// so far back and tries the next entry from the first of them. There is
// no time limit between the characters of a sequence.
int match_key(DeviceEntry* d, const KeyEntry* e, int n, uint8_t* c, int32_t* code) {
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
      *code = e[i].code;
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
    uint8_t copy[8];
    std::memcpy(copy, text, static_cast<size_t>(n));
    serial_write(g_term_cur.device, copy, static_cast<size_t>(n));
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
  uint8_t* line = g_io_buffer + at + 2;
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
  int count = 0, result = 0;
  const auto store = [&](uint8_t c) {
    if (!serial && m.upper_case && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
    if (count < len_limit) {
      line[count++] = c;
      if (echo && c != ESC) echo_text(&c, 1, serial);
      if (size_limit > 0 && count >= size_limit) result = 3;
    } else if (echo) {
      echo_text("\033RB", 3, serial);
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
      result = g_escape_pending ? 6 : (look_once && count > 0 ? 8 : 4);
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
    int32_t code = 0;
    const int k = match_key(d, keys, nkeys, &c, &code);
    if (k == KEY_NONE) {
      result = g_escape_pending ? 6 : 4;
      break;
    }
    if (k == KEY_HOT || (k == KEY_ENTRY && g_hotkey_seq_len > 0 && code == static_cast<int8_t>(g_hotkey_code))) {
      result = 7;
      g_hotkey_pending = 1;
      g_term_raw_io = 1;
      break;
    }
    if (k == KEY_ENTRY) {
      g_ctl_value = code;
      if (!serial && code > 0 && twin_fkey_text(&d->term_input, code)) continue;
      result = 2;
      break;
    }
    if (in_ignore_list(c)) continue;
    if (c == erase) {
      if (count > 0) {
        --count;
        if (echo) echo_text("\033BS \033BS", 7, serial);
      }
      continue;
    }
    if (c == ESC) continue;
    if (c == 13 || c == 10) {
      result = 1;
      break;
    }
    store(c);
  }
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
    int32_t code = 0;
    const int k = match_key(d, keys, nkeys, &c, &code);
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
      g_ctl_value = code;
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
