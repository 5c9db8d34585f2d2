// The input decoder: bytes from the host terminal become the terminal
// window's keys and events. CSI and SS3 sequences are read whole, with
// their parameters and intermediates, so an unknown one is dropped whole
// and never typed. A lone ESC is the Escape key once the escape time has
// passed; ESC + key within it is Alt+key.
#include <cstdlib>
#include <cstring>

#include "files/console.h"
#include "terminal/host/host.h"
#include "terminal/terminal.h"

void host_mouse_event(int button, bool motion, bool release, int column, int row, uint8_t modifiers);

namespace {

// A CSI or SS3 sequence split into its parts.
struct Seq {
  bool ss3;
  bool private_lt;  // '<' before the parameters (SGR mouse)
  int params[4];
  int count;
  char final_byte;
};

// xterm's modifier parameter (1 + bits: 1 Shift, 2 Alt, 4 Control).
uint8_t modifiers_of(int param) {
  if (param < 2) return 0;
  const int bits = param - 1;
  uint8_t m = 0;
  if (bits & 1) m |= HOST_MOD_SHIFT;
  if (bits & 2) m |= HOST_MOD_ALT;
  if (bits & 4) m |= HOST_MOD_CONTROL;
  return m;
}

int tilde_key(int code) {
  switch (code) {
    case 1: case 7: return HKEY_HOME;
    case 2: return HKEY_INSERT;
    case 3: return HKEY_DELETE;
    case 4: case 8: return HKEY_END;
    case 5: return HKEY_PAGE_UP;
    case 6: return HKEY_PAGE_DOWN;
    case 11: case 12: case 13: case 14: case 15: return HKEY_F1 + code - 11;
    case 17: case 18: case 19: case 20: case 21: return HKEY_F1 + 5 + code - 17;
    case 23: case 24: return HKEY_F1 + 10 + code - 23;
    default: return 0;
  }
}

int letter_key(char f) {
  switch (f) {
    case 'A': return HKEY_UP;
    case 'B': return HKEY_DOWN;
    case 'C': return HKEY_RIGHT;
    case 'D': return HKEY_LEFT;
    case 'H': return HKEY_HOME;
    case 'F': return HKEY_END;
    case 'P': case 'Q': case 'R': case 'S': return HKEY_F1 + (f - 'P');
    default: return 0;
  }
}

void paste_text(HostInput* in);

void dispatch(HostInput* in, const Seq& s) {
  TermInstance* t = g_term_instance;
  if (s.private_lt) {
    if ((s.final_byte == 'M' || s.final_byte == 'm') && s.count == 3) {
      const int b = s.params[0];
      uint8_t m = 0;
      if (b & 4) m |= HOST_MOD_SHIFT;
      if (b & 8) m |= HOST_MOD_ALT;
      if (b & 16) m |= HOST_MOD_CONTROL;
      const int view_left = t != nullptr ? t->view_left : 0, view_top = t != nullptr ? t->view_top : 0;
      host_mouse_event(b & 3, (b & 32) != 0, s.final_byte == 'm', s.params[1] - 1 + view_left,
                       s.params[2] - 1 + view_top, m);
    }
    return;
  }
  if (s.ss3) {
    if (const int key = letter_key(s.final_byte)) gui_term_key(key, 0, &in->events);
    return;
  }
  const uint8_t mods = s.count >= 2 ? modifiers_of(s.params[1]) : 0;
  if (s.final_byte == '~') {
    if (s.count >= 1 && s.params[0] == 200) {
      in->in_paste = true;
      in->paste.clear();
    } else if (s.count >= 1) {
      if (const int key = tilde_key(s.params[0])) gui_term_key(key, mods, &in->events);
    }
  } else if (s.final_byte == 'Z' && s.count == 0) {
    gui_term_char(9, HOST_MOD_SHIFT);
  } else if ((s.final_byte == 'I' || s.final_byte == 'O') && s.count == 0) {
    // Focus in and out: the program sees the caret state change; a key
    // released outside the window leaves no modifier held.
    const uint8_t seq[3] = {27, '7', static_cast<uint8_t>(s.final_byte == 'I' ? 1 : 0)};
    if (t != nullptr) {
      gui_term_write(t, seq, 3);
      if (s.final_byte == 'O') gui_term_clear_modifiers(t);
    }
  } else if (const int key = letter_key(s.final_byte)) {
    gui_term_key(key, mods, &in->events);
  }
}

// Parses a whole sequence at p (after ESC): the bytes used, 0 when more
// are needed, -1 when it is no CSI/SS3.
long parse_seq(const uint8_t* p, size_t n, Seq* s) {
  std::memset(s, 0, sizeof *s);
  if (n < 1) return 0;
  if (p[0] == 'O') {
    if (n < 2) return 0;
    s->ss3 = true;
    s->final_byte = static_cast<char>(p[1]);
    return 2;
  }
  if (p[0] != '[') return -1;
  size_t i = 1;
  int value = -1;
  if (i < n && p[i] == '<') {
    s->private_lt = true;
    ++i;
  }
  for (; i < n; ++i) {
    const uint8_t c = p[i];
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 99999) value = 99999;
    } else if (c == ';' || c == ':') {
      if (s->count < 4) s->params[s->count++] = value < 0 ? 1 : value;
      value = -1;
    } else if (c >= 0x20 && c <= 0x3F) {
      s->final_byte = 0x7F;  // private marks and intermediates: no key of ours
    } else if (c >= 0x40 && c <= 0x7E) {
      if (value >= 0 && s->count < 4) s->params[s->count++] = value;
      if (s->final_byte != 0x7F) s->final_byte = static_cast<char>(c);
      return static_cast<long>(i + 1);
    } else {
      return static_cast<long>(i);  // a control byte cuts the sequence: dropped
    }
  }
  return 0;
}

size_t utf8_length(uint8_t lead) {
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// One UTF-8 character as its code page byte; false when it has none.
bool decode_utf8(const uint8_t* p, size_t len, uint8_t* out) {
  uint32_t cp = p[0] & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  const uint8_t b = con_unicode_to_cp1252(cp);
  if (b == '?' && cp != '?') return false;
  *out = b;
  return true;
}

// The pasted text, UTF-8 decoded into the code page, typed.
void paste_text(HostInput* in) {
  std::string text;
  const std::string& s = in->paste;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      text += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = utf8_length(c);
    uint8_t b = 0;
    if (len == 0 || i + len > s.size()) {
      ++i;
      continue;
    }
    if (decode_utf8(reinterpret_cast<const uint8_t*>(s.data()) + i, len, &b)) text += static_cast<char>(b);
    i += len;
  }
  gui_term_paste(g_term_instance, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  in->paste.clear();
}

const char PASTE_END[] = "\x1b[201~";

// Consumes what it can of in->pending; leaves an incomplete tail.
void run(HostInput* in, int64_t now_ms, bool flush_escape) {
  uint8_t* p = in->pending;
  size_t n = in->pending_length;
  size_t i = 0;
  while (i < n) {
    if (in->in_paste) {
      // Paste text is typed as it is, up to the closing marker.
      const size_t end_len = sizeof PASTE_END - 1;
      if (p[i] == 0x1b) {
        const size_t have = n - i < end_len ? n - i : end_len;
        if (std::memcmp(p + i, PASTE_END, have) != 0) {
          in->paste += static_cast<char>(p[i++]);
        } else if (have < end_len) {
          break;
        } else {
          in->in_paste = false;
          paste_text(in);
          i += end_len;
        }
      } else {
        if (in->paste.size() < (1u << 20)) in->paste += static_cast<char>(p[i]);
        ++i;
      }
      continue;
    }
    const uint8_t c = p[i];
    if (c == 0x1b) {
      if (i + 1 >= n) {
        if (flush_escape) {
          gui_term_char(27, 0);
          ++i;
          in->esc_since_ms = -1;
          continue;
        }
        if (in->esc_since_ms < 0) in->esc_since_ms = now_ms;
        break;
      }
      Seq s;
      const long used = parse_seq(p + i + 1, n - i - 1, &s);
      if (used == 0) {
        if (n - i >= sizeof in->pending) {
          i = n;  // an endless sequence: dropped whole
          break;
        }
        break;
      }
      if (used > 0) {
        dispatch(in, s);
        i += 1 + static_cast<size_t>(used);
        in->esc_since_ms = -1;
        continue;
      }
      // ESC + key within the escape time: Alt+key, which types nothing.
      const uint8_t next = p[i + 1];
      if (next >= 0xC2) {
        const size_t len = utf8_length(next);
        if (len != 0 && i + 1 + len > n) break;
        i += 1 + (len == 0 ? 1 : len);
      } else {
        i += 2;
      }
      in->esc_since_ms = -1;
      continue;
    }
    if (c == 0x7F || c == 0x08) {
      gui_term_char(8, 0);
      ++i;
    } else if (c < 0x80) {
      gui_term_char(c, 0);
      ++i;
    } else {
      const size_t len = utf8_length(c);
      if (len == 0) {
        ++i;  // a stray continuation or invalid lead: dropped
        continue;
      }
      if (i + len > n) break;
      uint8_t b = 0;
      if (decode_utf8(p + i, len, &b)) gui_term_char(b, 0);
      i += len;
    }
  }
  std::memmove(p, p + i, n - i);
  in->pending_length = n - i;
  if (in->pending_length == 0 || p[0] != 0x1b) in->esc_since_ms = -1;
}

}  // namespace

void host_input_feed(HostInput* in, const uint8_t* bytes, size_t n, int64_t now_ms) {
  while (n > 0) {
    size_t room = sizeof in->pending - in->pending_length;
    if (room == 0) {
      // Nothing complete in a full buffer: no sequence of ours is this
      // long, so the buffer is dropped whole.
      in->pending_length = 0;
      room = sizeof in->pending;
    }
    const size_t take = n < room ? n : room;
    std::memcpy(in->pending + in->pending_length, bytes, take);
    in->pending_length += take;
    bytes += take;
    n -= take;
    run(in, now_ms, false);
  }
}

void host_input_tick(HostInput* in, int64_t now_ms) {
  if (in->esc_since_ms >= 0 && in->pending_length == 1 && now_ms - in->esc_since_ms >= in->escape_time_ms) {
    run(in, now_ms, true);
  }
}

int host_input_deadline(const HostInput* in, int64_t now_ms) {
  if (in->esc_since_ms < 0 || in->pending_length != 1) return -1;
  const int64_t left = in->esc_since_ms + in->escape_time_ms - now_ms;
  return left < 0 ? 0 : static_cast<int>(left);
}
