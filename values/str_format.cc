// STR( with and without a mask, and localising formatted text.
//
// A mask is a picture of the result: digit positions "#" and "0", a
// decimal point, fill and check protection, floating sign, currency and
// parenthesis characters, and the CR/DR marks. The number is rounded to
// the mask's decimals, laid out digit by digit over a copy of the mask,
// and finally localised through the character mask.
#include <cstring>
#include <vector>

#include "values/numtext.h"
#include "values/values.h"

namespace {

constexpr int FLOAT_MAX = 20;
constexpr size_t SMALL_MASK = 480;

// NOROUND is off for the whole of STR( (it always rounds).
struct NoRoundOff {
  uint8_t saved = g_opt_noround;
  NoRoundOff() { g_opt_noround = 0; }
  ~NoRoundOff() { g_opt_noround = saved; }
  NoRoundOff(const NoRoundOff&) = delete;
  NoRoundOff& operator=(const NoRoundOff&) = delete;
};

// The number rounded at `precision` (127: not rounded), in a copy.
ValueCell rounded_copy(const ValueCell* num, uint8_t precision) {
  ValueCell c = *num;
  uint8_t saved = g_precision;
  g_precision = precision;
  try {
    num_round_precision(&c);
  } catch (const BasicError&) {
    g_precision = saved;
    throw;
  }
  g_precision = saved;
  return c;
}

void release_to(const ValueCell* str) {
  if (str->low >= g_strarea_base && str->low <= g_strarea_top) g_strarea_top = str->low;
}

struct MaskScan {
  int int_pos = 0;
  int dec_pos = 0;
  bool point = false;
  bool sign = false;
  bool paren = false;
  int float_dollar = -1;  // index of the floating "$", -1 none
  bool plain = true;      // digit positions, "," and "." alone
};

// Counts the positions; non-floating "$" are rewritten to "#" in `mask`.
MaskScan num_mask_scan(uint8_t* mask, size_t n) {
  MaskScan s;
  bool dollar_seen = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = mask[i];
    // Digit positions make up most masks: tested before the switch, whose
    // jump per character costs more than the test.
    if (c == '#' || c == '0') {
      (s.point ? s.dec_pos : s.int_pos)++;
      continue;
    }
    switch (c) {
      case '$':
        if (!dollar_seen && s.int_pos == 0 && !s.point) {
          s.float_dollar = static_cast<int>(i);
        } else {
          mask[i] = '#';
          (s.point ? s.dec_pos : s.int_pos)++;
        }
        dollar_seen = true;
        break;
      case '(': s.paren = true; break;
      case ',': continue;
      case '+':
      case '-': s.sign = true; break;
      case '.': s.point = true; continue;
      default: break;
    }
    s.plain = false;
  }
  return s;
}

// The number in positional form: integer digits (no leading zeros) and
// exactly `dec` decimal digits, the cut rounded half up on the text. The
// decimal digits past `dec_have` are zeros and are not stored, so a mask
// with thousands of decimal places costs nothing here.
constexpr int FIT_DIGITS = 160;  // 20 digits, an exponent up to 127 and a carry
struct Fitted {
  bool negative;
  int int_len;
  int dec_len;
  int dec_have;
  uint8_t int_digits[FIT_DIGITS];
  uint8_t dec_digits[FIT_DIGITS];
  uint8_t dec_at(int k) const { return k < dec_have ? dec_digits[k] : '0'; }
  // Every decimal digit from k on is a zero.
  bool zeros_from(int k) const {
    for (; k < dec_have; ++k)
      if (dec_digits[k] != '0') return false;
    return true;
  }
};

void num_mask_fit_text(const ValueCell* c, int dec, Fitted* f) {
  NumDigits nd;
  num_cell_digits(c, &nd);
  f->negative = nd.negative;
  f->int_len = 0;
  f->dec_have = 0;
  // The digits are copied whole (a fixed size, no library call): the
  // bytes past the count are never read.
  static_assert(sizeof nd.digits <= FIT_DIGITS);
  if (nd.exponent >= 0) {
    if (nd.count != 0) {
      std::memcpy(f->int_digits, nd.digits, sizeof nd.digits);
      if (nd.exponent > 0) std::memset(f->int_digits + nd.count, '0', static_cast<size_t>(nd.exponent));
      f->int_len = nd.count + nd.exponent;
    }
  } else {
    int k = -nd.exponent;
    if (nd.count > k) {
      f->int_len = nd.count - k;
      std::memcpy(f->int_digits, nd.digits, sizeof nd.digits);
      for (int i = 0; i < k; ++i) f->dec_digits[i] = nd.digits[f->int_len + i];
    } else {
      std::memset(f->dec_digits, '0', static_cast<size_t>(k - nd.count));
      std::memcpy(f->dec_digits + (k - nd.count), nd.digits, static_cast<size_t>(nd.count));
    }
    f->dec_have = k;
  }
  if (f->dec_have > dec) {
    bool up = f->dec_digits[dec] >= '5';
    f->dec_have = dec;
    if (up) {
      int i = dec - 1;
      for (; i >= 0 && f->dec_digits[i] == '9'; --i) f->dec_digits[i] = '0';
      if (i >= 0) {
        f->dec_digits[i]++;
      } else {
        int j = f->int_len - 1;
        for (; j >= 0 && f->int_digits[j] == '9'; --j) f->int_digits[j] = '0';
        if (j >= 0) {
          f->int_digits[j]++;
        } else {
          std::memmove(f->int_digits + 1, f->int_digits, static_cast<size_t>(f->int_len));
          f->int_digits[0] = '1';
          f->int_len++;
        }
      }
    }
  }
  f->dec_len = dec;
}

// num_mask_apply for a plain mask (digit positions, "," and "." alone):
// no sign, fill, float or mark to place, so each position is one test.
void num_mask_apply_plain(uint8_t* out, size_t n, const MaskScan& s, const Fitted& f) {
  const int pad = s.int_pos - f.int_len;
  int ii = 0;
  int fi = 0;
  bool in_dec = false;
  bool placed = false;
  int point_pos = -1;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = out[i];
    if (c == ',') {
      if (!placed) out[i] = ' ';
    } else if (c == '.') {
      if (!in_dec) {
        in_dec = true;
        point_pos = static_cast<int>(i);
      }
    } else if (!in_dec) {
      const int k = ii++;
      const uint8_t d = k < pad ? '0' : f.int_digits[k - pad];
      if (c == '#' && !placed && d == '0') {
        out[i] = ' ';
      } else {
        out[i] = d;
        placed = true;
      }
    } else if (c == '0') {
      out[i] = f.dec_at(fi++);
      placed = true;
    } else {
      if (f.zeros_from(fi)) {
        out[i] = ' ';
      } else {
        out[i] = f.dec_at(fi);
        placed = true;
      }
      ++fi;
    }
  }
  if (!placed && point_pos >= 0) out[point_pos] = ' ';
}

// Moves the floating characters (collected from the positions float_at,
// which printed blank) to stand immediately before `target`, the first
// digit or the point; what stood between them moves in front, in order.
void num_mask_place_float(uint8_t* out, const uint8_t* floats, const int* float_at, int nfloat, int target) {
  int start = float_at[0];
  if (target <= start) {
    for (int j = 0; j < nfloat; ++j) out[float_at[j]] = floats[j];
    return;
  }
  uint8_t seg[SMALL_MASK];
  std::vector<uint8_t> big;
  uint8_t* tmp = seg;
  size_t len = static_cast<size_t>(target - start);
  if (len > SMALL_MASK) {
    big.resize(len);
    tmp = big.data();
  }
  size_t w = 0;
  int k = 0;
  for (int i = start; i < target; ++i) {
    if (k < nfloat && float_at[k] == i) {
      ++k;
      continue;
    }
    tmp[w++] = out[i];
  }
  for (int j = 0; j < k; ++j) tmp[w++] = floats[j];
  std::memcpy(out + start, tmp, w);
  // Floating characters recorded beyond the target (none in a well-formed
  // mask) print in their own places.
  for (int j = k; j < nfloat; ++j) out[float_at[j]] = floats[j];
}

// Writes the fitted number over `out` (a copy of the scanned mask).
void num_mask_apply(uint8_t* out, size_t n, const MaskScan& s, const Fitted& f) {
  const bool neg = f.negative;
  const int pad = s.int_pos - f.int_len;
  int ii = 0;  // integer position being filled
  int fi = 0;
  bool in_dec = false;
  bool placed = false;
  int first_int_digit = -1;
  int point_pos = -1;
  int last_int_pos = -1;
  uint8_t fill = ' ';
  uint8_t floats[FLOAT_MAX];
  int float_at[FLOAT_MAX];
  int nfloat = 0;
  bool blank_close_paren = false;

  auto next_int_digit = [&]() -> uint8_t {
    int k = ii++;
    return k < pad ? '0' : f.int_digits[k - pad];
  };
  auto add_float = [&](size_t i, uint8_t ch) {
    out[i] = ' ';
    if (nfloat < FLOAT_MAX) {
      floats[nfloat] = ch;
      float_at[nfloat++] = static_cast<int>(i);
    }
  };
  auto mark_placed = [&](size_t i) {
    if (!placed && !in_dec) first_int_digit = static_cast<int>(i);
    placed = true;
  };

  for (size_t i = 0; i < n; ++i) {
    uint8_t c = out[i];
    if (static_cast<int>(i) == s.float_dollar) {
      if (!placed)
        add_float(i, '$');
      continue;
    }
    // Digit positions first, as in the scan.
    if (c == '#') {
      if (!in_dec) {
        uint8_t d = next_int_digit();
        last_int_pos = static_cast<int>(i);
        if (!placed && d == '0') {
          out[i] = fill;
        } else {
          out[i] = d;
          mark_placed(i);
        }
      } else {
        if (f.zeros_from(fi)) {
          out[i] = ' ';
        } else {
          out[i] = f.dec_at(fi);
          mark_placed(i);
        }
        ++fi;
      }
      continue;
    }
    if (c == '0') {
      if (!in_dec) {
        out[i] = next_int_digit();
        last_int_pos = static_cast<int>(i);
      } else {
        out[i] = f.dec_at(fi++);
      }
      mark_placed(i);
      continue;
    }
    switch (c) {
      case ',':
        out[i] = placed ? ',' : fill;
        break;
      case '.':
        if (!in_dec) {
          in_dec = true;
          point_pos = static_cast<int>(i);
        }
        fill = ' ';
        break;
      case '*':
        fill = '*';
        break;
      case 'B':
        out[i] = ' ';
        break;
      case '+':
        if (!placed)
          add_float(i, neg ? '-' : '+');
        else if (neg)
          out[i] = '-';
        break;
      case '-':
        if (g_mask_literal_minus) break;
        if (!neg)
          out[i] = ' ';
        else if (!placed)
          add_float(i, '-');
        break;
      case '(':
        if (!neg) {
          out[i] = ' ';
          blank_close_paren = true;
        } else if (!s.sign) {
          if (!placed)
            add_float(i, '(');
          else
            out[i] = '-';
        }
        break;
      case 'C':
      case 'D':
        if (i + 1 < n && out[i + 1] == 'R') {
          if (neg) {
            out[i] = 'C';
          } else if (c == 'C') {
            out[i] = ' ';
            out[i + 1] = ' ';
          }
          ++i;
        }
        break;
      default:
        break;
    }
  }
  if (blank_close_paren) {
    for (size_t i = n; i-- > 0;) {
      if (out[i] == ')') {
        out[i] = ' ';
        break;
      }
    }
  }
  if (nfloat > 0) {
    int target = first_int_digit >= 0 ? first_int_digit : (point_pos >= 0 ? point_pos : last_int_pos + 1);
    num_mask_place_float(out, floats, float_at, nfloat, target);
  }
  if (!placed && point_pos >= 0) {
    out[point_pos] = ' ';
    if (point_pos > 0 && out[point_pos - 1] == '$' && s.float_dollar >= 0) out[point_pos - 1] = ' ';
  }
}

// Localises n bytes into `out` (room for n + 7): returns the new length.
size_t localise_bytes(const uint8_t* in, size_t n, uint8_t* out) {
  const CharacterMask& m = num_char_mask();
  std::memcpy(out, in, n);
  if (m.decimal_char != '.') {
    uint8_t* point = static_cast<uint8_t*>(std::memchr(out, '.', n));
    for (size_t i = 0; i < n; ++i)
      if (out[i] == ',') out[i] = '.';
    if (point != nullptr) *point = ',';
  }
  if (!(m.currency_len == 1 && m.currency[0] == '$')) {
    uint8_t* dollar = static_cast<uint8_t*>(std::memchr(out, '$', n));
    if (dollar != nullptr) {
      size_t clen = m.currency_len;
      if (clen < 1 || clen > 8) clen = 1;
      size_t at = static_cast<size_t>(dollar - out);
      std::memmove(out + at + clen, out + at + 1, n - at - 1);
      std::memcpy(out + at, m.currency, clen);
      n += clen - 1;
    }
  }
  return n;
}

// Stores text as the string result in `cell`, localised, bounded by the
// 65000-byte string limit.
void store_localised(ValueCell* cell, const uint8_t* text, size_t n) {
  if (n <= STRING_MAX_LEN && num_cmask_is_plain(num_char_mask())) {
    // Nothing to localise: the text goes to the work area as it is.
    val_set_string_inline(cell, text, static_cast<uint32_t>(n));
    return;
  }
  uint8_t small[SMALL_MASK + 8];
  std::vector<uint8_t> big;
  uint8_t* out = small;
  if (n > SMALL_MASK) {
    big.resize(n + 8);
    out = big.data();
  }
  size_t len = localise_bytes(text, n, out);
  if (len > STRING_MAX_LEN) {
    err_raise(46);
    len = STRING_MAX_LEN;
  }
  val_set_string(cell, out, static_cast<uint32_t>(len));
}

// The scans of the last few short masks: a report formats every line
// through the same handful, and the scan depends on the mask's bytes
// alone. Entries are replaced in turn.
constexpr size_t SCANNED_MASK_MAX = 32;
constexpr int SCANNED_MASKS = 4;
struct ScannedMask {
  uint32_t len = 0;  // 0: unused
  uint8_t text[SCANNED_MASK_MAX];
  uint8_t scanned[SCANNED_MASK_MAX];
  MaskScan scan;
};
ScannedMask s_scanned[SCANNED_MASKS];
int s_scanned_next = 0;

// Copies the mask into `out` as num_mask_scan leaves it, and returns its scan.
MaskScan scan_mask_into(const uint8_t* mask, size_t n, uint8_t* out) {
  if (n > SCANNED_MASK_MAX) {
    std::memcpy(out, mask, n);
    return num_mask_scan(out, n);
  }
  for (const ScannedMask& e : s_scanned) {
    if (e.len == n && std::memcmp(e.text, mask, n) == 0) {
      std::memcpy(out, e.scanned, n);
      return e.scan;
    }
  }
  std::memcpy(out, mask, n);
  MaskScan s = num_mask_scan(out, n);
  ScannedMask& e = s_scanned[s_scanned_next];
  s_scanned_next = (s_scanned_next + 1) % SCANNED_MASKS;
  std::memcpy(e.text, mask, n);
  std::memcpy(e.scanned, out, n);
  e.scan = s;
  e.len = static_cast<uint32_t>(n);
  return s;
}

size_t plain_text(const ValueCell* c, uint8_t* buf) {
  return static_cast<size_t>(num_to_text(c, buf) - buf) + 1;
}

}  // namespace

void num_text_localise(ValueCell* str) {
  if (num_cmask_is_plain(num_char_mask())) return;
  size_t n = val_string_len(str);
  std::vector<uint8_t> copy(val_string_bytes(str), val_string_bytes(str) + n);
  if (str->low + n == g_strarea_top && str->low >= g_strarea_base) g_strarea_top = str->low;
  ValueCell saved = *str;
  store_localised(str, copy.data(), n);
  if (str->kind != VALUE_STRING) *str = saved;
}

size_t num_str_text(const ValueCell* num, uint8_t* buf, bool localise) {
  NoRoundOff noround;
  ValueCell c = rounded_copy(num, g_precision);
  size_t n = plain_text(&c, buf);
  if (!localise || num_cmask_is_plain(num_char_mask())) return n;
  // A plain number holds neither "," nor "$": localising keeps its length.
  uint8_t out[NUM_TEXT_MAX + 8];
  n = localise_bytes(buf, n, out);
  std::memcpy(buf, out, n);
  return n;
}

ValueCell* bif_str(ValueCell* top) {
  NoRoundOff noround;
  uint8_t text[NUM_TEXT_MAX];
  if (top->kind != VALUE_STRING) {
    if (!val_is_number(top)) {
      err_raise(20);
      return top;
    }
    ValueCell c = rounded_copy(top, g_precision);
    store_localised(top, text, plain_text(&c, text));
    g_opt_err_line_fn = 0;
    return top;
  }

  ValueCell* mask_cell = top;
  ValueCell* num = top + 1;
  if (num >= g_vstack_base || !val_is_number(num)) {
    err_raise(20);
    return num < g_vstack_base ? num : top;
  }
  size_t mlen = val_string_len(mask_cell);
  uint8_t small[SMALL_MASK];
  std::vector<uint8_t> big;
  uint8_t* out = small;
  if (mlen > SMALL_MASK) {
    big.resize(mlen);
    out = big.data();
  }
  const uint8_t* mask = val_string_bytes(mask_cell);
  release_to(mask_cell);

  if (mlen == 0) {
    // The compiler gives STR(x) an empty mask, so this is the one-argument
    // form: rounded at the session precision like any other STR( text.
    ValueCell c = rounded_copy(num, g_precision);
    store_localised(num, text, plain_text(&c, text));
  } else {
    MaskScan s = scan_mask_into(mask, mlen, out);
    if (s.int_pos + s.dec_pos == 0) {
      ValueCell c = rounded_copy(num, g_precision);
      store_localised(num, text, plain_text(&c, text));
    } else {
      // An integer has nothing to round.
      ValueCell c = s.dec_pos < 14 && num->kind != VALUE_INT ? rounded_copy(num, static_cast<uint8_t>(s.dec_pos)) : *num;
      Fitted f;
      num_mask_fit_text(&c, s.dec_pos, &f);
      if (f.int_len > s.int_pos) {
        if (g_opt_errmask || g_opt_err_line_fn != 0) err_raise(43);
        store_localised(num, text, plain_text(&c, text));
      } else {
        if (s.plain) {
          num_mask_apply_plain(out, mlen, s, f);
        } else {
          num_mask_apply(out, mlen, s, f);
        }
        store_localised(num, out, mlen);
      }
    }
  }
  g_opt_err_line_fn = 0;
  return num;
}
