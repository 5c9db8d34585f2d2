// The attribute and colour emitters: the sequences that take the terminal
// from the attribute and colour it last received to the ones a cell needs.
#include <cstring>

#include "terminal/window/twin_internal.h"

// Set by each twin_emit_attribute call: 1 if the change touched the bits 0x0E on a terminal with
// attr_cell, else 0. It must be read before the next call.
uint8_t g_twin_spot = 0;
uint8_t g_twin_colour_table_ok = 0;
uint8_t g_twin_table_ok = 0;
uint8_t g_twin_composed_ok = 0;
uint8_t g_twin_line_graphics = 0;

namespace {

// Appends at p + n without knowing the buffer's size, so the caller must provide room for the
// longest sequence. Absent capabilities add nothing.
struct Out {
  uint8_t* p;
  int n;
  void put(const CapSeq& c) {
    if (c.seq != nullptr && c.len > 0) put(c.seq, static_cast<int>(c.len));
  }
  void put(const uint8_t* b, int len) {
    std::memcpy(p + n, b, static_cast<size_t>(len));
    n += len;
  }
};

// Entry i of AB: {length, bytes} pairs, off then on per attribute bit.
bool composed_entry(int bit, int on, const uint8_t** seq, int* len) {
  const CapSeq& ab = twin_caps()->aa[1];
  // Bit 1 switched on is entry 3. The entries vary in length, so they are walked from the start,
  // and one that runs past the end stops the search.
  const int want = bit * 2 + on;
  uint32_t at = 0;
  for (int i = 0; at < ab.len; ++i) {
    const int l = ab.seq[at];
    if (at + 1 + l > ab.len) return false;
    if (i == want) {
      *seq = ab.seq + at + 1;
      *len = l;
      return true;
    }
    at += 1 + l;
  }
  return false;
}

void put_entry(Out& o, int bit, int on) {
  const uint8_t* seq = nullptr;
  int len = 0;
  if (composed_entry(bit, on, &seq, &len)) o.put(seq, len);
}

}  // namespace

// A colour without its own code falls back to the code of colour 15.
const CapSeq& twin_colour_code(int nibble) {
  const TerminalCapabilities* c = twin_caps();
  const CapSeq& code = c->k[nibble & 0x0F];
  return code.len > 0 ? code : c->k[15];
}

// Writes the change to out and returns its length. There are four ways, tried in order: a table
// entry per attribute, a composed sequence, switching off to plain high intensity, and single on
// and off sequences.
int twin_emit_attribute(uint8_t attribute, uint8_t* out) {
  const TerminalScreenState* s = twin_screen();
  const TerminalCapabilities* c = twin_caps();
  uint8_t a = attribute;
  // Bit 0x10 marks low intensity shown by colour, so the terminal itself gets high intensity: 0x12
  // is sent as 0x03.
  if (a & 0x10) a = static_cast<uint8_t>((a & ~0x10) | 0x01);
  const uint8_t cur = g_term_modes.attribute_sent;
  g_twin_spot = 0;
  if (a == cur) return 0;
  const uint8_t changed = static_cast<uint8_t>(a ^ cur);
  if (s->attr_cell && (changed & 0x0E)) g_twin_spot = 1;
  Out o{out, 0};
  // Table entries all have the size in attr_table[1] and are indexed by the attribute without bit
  // 0x20, which has its own sequences. With size 4, attribute 0x03 starts at offset 12.
  if (g_twin_table_ok && (a & ~0x20) <= s->attr_table[0]) {
    if (changed & 0x20) o.put(a & 0x20 ? c->bg : c->eg);
    if (changed != 0x20) {
      o.put(a & 0x01 ? c->sf : c->sb);
      o.put(c->a[0]);
      const int size = s->attr_table[1];
      const uint32_t at = static_cast<uint32_t>((a & ~0x20) * size);
      if (at + size <= c->a[2].len) o.put(c->a[2].seq + at, size);
      o.put(c->a[3]);
    }
  } else if (g_twin_composed_ok) {
    if (changed & 0x20) o.put(a & 0x20 ? c->bg : c->eg);
    if (changed != 0x20) {
      const bool was_on = (cur & 0x0E) != 0;
      const bool has_af = c->aa[5].seq != nullptr;
      if (was_on && has_af) o.put(c->aa[5]);
      o.put(a & 0x01 ? c->sf : c->sb);
      o.put(c->aa[0]);
      bool first = true;
      // Without aa[5] the old bits are switched off one by one. From 0x03 to 0x05 this sends entry
      // 2 (bit 1 off), entry 1 (bit 0 on) and entry 5 (bit 2 on), with aa[2] between them.
      if (was_on && !has_af) {
        for (int bit = 1; bit <= 3; ++bit) {
          if (!(cur & (1 << bit))) continue;
          if (!first) o.put(c->aa[2]);
          put_entry(o, bit, 0);
          first = false;
        }
      }
      if (!first) o.put(c->aa[2]);
      put_entry(o, 0, a & 0x01 ? 1 : 0);
      for (int bit = 1; bit <= 3; ++bit) {
        if (!(a & (1 << bit))) continue;
        o.put(c->aa[2]);
        put_entry(o, bit, 1);
      }
      o.put(c->aa[3]);
    }
  } else if ((a & ~0x20) == 0x01 && !(a & 0x20)) {
    // The target has nothing else on, so only what is now set needs undoing.
    if (!(cur & 0x01)) o.put(c->sf);
    if (cur & 0x02) o.put(c->er);
    if (cur & 0x08) o.put(c->eb);
    if (cur & 0x04) o.put(c->eu);
    if (cur & 0x20) o.put(c->eg);
  } else {
    bool resend_intensity = (changed & 0x01) != 0;
    // Reverse has one sequence for each intensity, so a change of intensity under reverse sends it
    // again. From 0x03 to 0x02 that is er and br, with no sb, as br brings the intensity with it.
    if (changed & 0x02 || ((a & 0x02) && (changed & 0x01))) {
      if (cur & 0x02) {
        o.put(c->er);
        if (!(a & 0x01)) resend_intensity = true;
      }
      if (a & 0x02) {
        o.put(a & 0x01 ? c->bf : c->br);
        resend_intensity = false;
      }
    }
    if (resend_intensity) o.put(a & 0x01 ? c->sf : c->sb);
    if (changed & 0x08) o.put(a & 0x08 ? c->bb : c->eb);
    if (changed & 0x04) o.put(a & 0x04 ? c->bu : c->eu);
    if (changed & 0x20) o.put(a & 0x20 ? c->bg : c->eg);
  }
  // Must be stored before the colour is sent, because twin_emit_colour reads it to decide on
  // swapping.
  g_term_modes.attribute_sent = a;
  // Terminals that show reverse by swapping the colours need the colour
  // again after every attribute change (bit 0) or intensity change (bit 1).
  if (s->colour_capable && ((s->a9_flags & 0x01) || ((s->a9_flags & 0x02) && (changed & 0x01)))) {
    const uint8_t colour = g_term_modes.colour_sent;
    // The complement differs in every bit, which makes twin_emit_colour send both halves.
    g_term_modes.colour_sent = static_cast<uint8_t>(~colour);
    o.n += twin_emit_colour(colour, o.p + o.n);
  }
  return o.n;
}

int twin_emit_colour(uint8_t colour, uint8_t* out) {
  const TerminalScreenState* s = twin_screen();
  const TerminalCapabilities* c = twin_caps();
  uint8_t changed = static_cast<uint8_t>(colour ^ g_term_modes.colour_sent);
  g_term_modes.colour_sent = colour;
  if (!s->colour_capable || changed == 0) return 0;
  int fg = colour & 0x0F, bg = colour >> 4;
  // When reverse is shown by swapped colours, the halves trade places: 0x17 goes out as foreground
  // 1 on background 7. The change bits no longer match the halves, so both are sent.
  if ((s->a9_flags & 0x01) && (g_term_modes.attribute_sent & 0x02)) {
    const int t = fg;
    fg = bg;
    bg = t;
    changed = 0xFF;
  }
  Out o{out, 0};
  if ((changed & 0xF0) && c->ky.len > 0) {
    o.put(c->ky);
    o.put(twin_colour_code(bg));
    o.put(c->kz);
  }
  if ((changed & 0x0F) && c->kw.len > 0) {
    o.put(c->kw);
    o.put(twin_colour_code(fg));
    o.put(c->kx);
  }
  return o.n;
}

int twin_background_sequence(uint8_t colour, uint8_t* out) {
  if (!g_twin_colour_table_ok) return 0;
  const TerminalCapabilities* c = twin_caps();
  const int bg = colour >> 4;
  uint32_t at = 0;
  // ks holds the codes end to end and kt their lengths: with lengths 2, 3, 2, background 2 starts
  // at offset 5. colour_sent is not updated here.
  for (int i = 0; i < bg; ++i) at += c->kt.seq[i];
  Out o{out, 0};
  o.put(c->ku);
  o.put(c->ks.seq + at, c->kt.seq[bg]);
  o.put(c->kv);
  return o.n;
}

int twin_find_colour(const uint8_t* text, int length) {
  int best = -1;
  uint32_t best_len = 0;
  for (int i = 0; i < 16; ++i) {
    const CapSeq& k = twin_caps()->k[i];
    // The longest match wins, so a code that begins another does not hide it; between equal
    // lengths the lower colour stays.
    if (k.len == 0 || static_cast<int>(k.len) > length || k.len <= best_len) continue;
    if (std::memcmp(text, k.seq, k.len) == 0) {
      best = i;
      best_len = k.len;
    }
  }
  return best;
}

// Finds which resolved mnemonics set a colour themselves: bit 1 of colour_mode for the foreground,
// bit 2 for the background. Only the half of colour that is flagged has a meaning.
void twin_mark_colour_mnemonics() {
  TerminalScreenState* s = twin_screen();
  const TerminalCapabilities* c = twin_caps();
  for (int i = 0; i < s->mnemonic_count; ++i) {
    ResolvedMnemonic& m = s->resolved[i];
    m.colour_mode = 0;
    if (m.seq == nullptr) continue;
    const CapSeq* prefixes[2] = {&c->kw, &c->ky};
    for (int which = 0; which < 2; ++which) {
      const CapSeq& p = *prefixes[which];
      if (p.len == 0) continue;
      // At least one byte must follow the prefix. If no known colour follows, the search goes on
      // to the next occurrence, and the first one that fits decides.
      for (uint32_t at = 0; at + p.len < m.len; ++at) {
        if (std::memcmp(m.seq + at, p.seq, p.len) != 0) continue;
        const int colour = twin_find_colour(m.seq + at + p.len, static_cast<int>(m.len - at - p.len));
        if (colour < 0) continue;
        m.colour_mode = static_cast<uint8_t>(m.colour_mode | (which == 0 ? 1 : 2));
        m.colour = which == 0 ? static_cast<uint8_t>((m.colour & 0xF0) | colour)
                              : static_cast<uint8_t>((m.colour & 0x0F) | (colour << 4));
        break;
      }
    }
  }
  s->colour_marks = 1;
}
