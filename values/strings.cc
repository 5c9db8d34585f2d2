// ASC( CHR( LEN( DIM( PAD( POS( CVT( SWP( NMV(.
#include "values/strings.h"

#include <cstring>

#include "values/charmask.h"
#include "values/errors.h"
#include "values/numtext.h"

// Evaluates the string built-ins on value-stack cells: measuring, building, searching and
// converting bytes. A handler checks its operands first and, on a bad one, raises an error without
// writing a result. POS( and CVT( pass raw bytes to str_position and str_convert, which know
// nothing of cells. New strings are reserved at the top of the work area and committed once
// filled, so the operands stay readable meanwhile. Handlers that turn strings into an integer
// first move g_strarea_top back to the operand's offset, because val_set_int then overwrites that
// offset in low.
uint8_t g_opt_cvtstrip = 0;
uint8_t g_opt_sep_char = 0x8A;

namespace {

bool is_string(const ValueCell* c) { return c->kind == VALUE_STRING; }

// An integer cell's value, or false when the cell is not VALUE_INT.
bool int_arg(const ValueCell* c, int32_t* out) {
  if (c->kind != VALUE_INT) return false;
  *out = val_int(c);
  return true;
}

bool is_blank_or_tab(uint8_t c) { return c == ' ' || c == '\t'; }

// Compares the pattern with the text at one position: 0 equal, 1 the
// pattern is greater (also when the text runs out first), -1 less.
int compare_at(const uint8_t* pattern, uint32_t plen, const uint8_t* at, uint32_t avail) {
  // Text left over beyond the pattern does not count: AB against ABC gives 0, while ABC against AB
  // gives 1.
  uint32_t k = plen < avail ? plen : avail;
  for (uint32_t i = 0; i < k; ++i) {
    if (pattern[i] != at[i]) return pattern[i] > at[i] ? 1 : -1;
  }
  return plen <= avail ? 0 : 1;
}

// cmp is seen from the pattern, so REL_GT holds where the pattern sorts after the text. An unknown
// code holds nowhere.
bool relation_holds(uint8_t relation, int cmp) {
  switch (relation) {
    case REL_EQ: return cmp == 0;
    case REL_GT: return cmp > 0;
    case REL_NE: return cmp != 0;
    case REL_LE: return cmp <= 0;
    case REL_GE: return cmp >= 0;
    case REL_LT: return cmp < 0;
    default: return false;
  }
}

// Exchanges neighbouring units in place. With n = 10 and unit 4, bytes 0-3 and 4-7 trade places
// and the last two stay, being less than a full pair. unit must not exceed 4, the size of tmp.
void swap_units(uint8_t* p, uint32_t n, uint32_t unit) {
  uint8_t tmp[4];
  for (uint32_t i = 0; i + 2 * unit <= n; i += 2 * unit) {
    std::memcpy(tmp, p + i, unit);
    std::memcpy(p + i, p + i + unit, unit);
    std::memcpy(p + i + unit, tmp, unit);
  }
}

}  // namespace

ValueCell* bif_asc(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  if (val_string_len(top) == 0) {
    err_raise(46);
    return top;
  }
  uint8_t b = val_string_bytes(top)[0];
  g_strarea_top = top->low;
  val_set_int(top, b);
  g_opt_err_line_fn = 0;
  return top;
}

ValueCell* bif_chr(ValueCell* top) {
  int32_t v;
  if (!int_arg(top, &v)) {
    err_raise(26);
    return top;
  }
  if (v < 0 || v > 255) {
    err_raise(41);
    return top;
  }
  uint8_t b = static_cast<uint8_t>(v);
  val_set_string(top, &b, 1);
  return top;
}

ValueCell* bif_len(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  // The length has to be read before val_set_int, which clears high.
  uint32_t n = val_string_len(top);
  g_strarea_top = top->low;
  val_set_int(top, static_cast<int32_t>(n));
  return top;
}

// The result replaces the count cell, and the fill string is repeated and cut off at n bytes. An
// empty fill gives zero bytes, not blanks.
ValueCell* bif_dim(ValueCell* top) {
  ValueCell* count = top + 1;
  int32_t n;
  if (!int_arg(count, &n) || n < 0 || n >= static_cast<int32_t>(STRING_MAX_LEN)) {
    err_raise(41);
    return count;
  }
  if (!is_string(top)) {
    err_raise(20);
    return count;
  }
  uint32_t flen = val_string_len(top);
  const uint8_t* fill = val_string_bytes(top);
  uint8_t* out = val_string_reserve(static_cast<uint32_t>(n));
  if (out == nullptr) return count;
  if (flen == 0) {
    std::memset(out, 0, static_cast<size_t>(n));
  } else if (flen == 1) {
    std::memset(out, fill[0], static_cast<size_t>(n));
  } else {
    uint32_t done = flen < static_cast<uint32_t>(n) ? flen : static_cast<uint32_t>(n);
    std::memcpy(out, fill, done);
    while (done < static_cast<uint32_t>(n)) {  // double the copied run each time
      // k never exceeds done, so the two memcpy ranges cannot overlap. Fill AB with n = 7 grows
      // from 2 to 4 to 7 bytes and ends as ABABABA.
      uint32_t k = done < static_cast<uint32_t>(n) - done ? done : static_cast<uint32_t>(n) - done;
      std::memcpy(out + done, out, k);
      done += k;
    }
  }
  val_string_commit(count, static_cast<uint32_t>(n));
  return count;
}

// Brings the text to exactly n bytes, cutting its end or adding pad bytes. An empty side means L
// and an empty pad means a blank. The letter tells where the text goes, so L puts the padding on
// its right.
ValueCell* bif_pad(ValueCell* top) {
  ValueCell* padc = top;
  ValueCell* side = top + 1;
  ValueCell* length = top + 2;
  ValueCell* text = top + 3;
  int32_t n;
  if (!int_arg(length, &n) || n < 0 || n > static_cast<int32_t>(STRING_MAX_LEN)) {
    err_raise(41);
    return text;
  }
  if (!is_string(text) || !is_string(side) || !is_string(padc)) {
    err_raise(20);
    return text;
  }
  bool pad_given = val_string_len(padc) != 0;
  uint8_t pad = pad_given ? val_string_bytes(padc)[0] : ' ';
  uint8_t s = val_string_len(side) != 0 ? val_string_bytes(side)[0] : 'L';
  char where;
  switch (s) {
    case 'L': case 'l': where = 'L'; break;
    case 'R': case 'r': where = 'R'; break;
    case 'C': case 'c': where = 'C'; break;
    default:
      where = 'L';
      // A side that is no known letter serves as the pad byte itself, unless a pad was given: side
      // * with an empty pad aligns left and fills with *.
      if (!pad_given) pad = s;
      break;
  }
  uint32_t want = static_cast<uint32_t>(n);
  uint32_t tlen = val_string_len(text);
  uint8_t* out = val_string_reserve(want);
  if (out == nullptr) return text;
  const uint8_t* src = val_string_bytes(text);
  if (tlen >= want) {
    std::memmove(out, src, want);
  } else {
    uint32_t missing = want - tlen;
    // When centring, an odd byte goes to the right: 5 missing bytes become 2 on the left and 3 on
    // the right.
    uint32_t left = where == 'L' ? 0 : where == 'R' ? missing : missing / 2;
    std::memmove(out + left, src, tlen);
    std::memset(out, pad, left);
    std::memset(out + left + tlen, pad, missing - left);
  }
  val_string_commit(text, want);
  return text;
}

int32_t str_position(const uint8_t* pattern, uint32_t plen, uint8_t relation, const uint8_t* text,
                     uint32_t tlen, int32_t step, int32_t occurrence) {
  if (plen == 0 || tlen == 0) return 0;
  int32_t found = 0;
  // pos counts from 1 and starts at the end the step moves away from. For BC in ABCABC, step 1
  // finds positions 2 and 5, while step -1 finds 5 first.
  int64_t pos = step > 0 ? 1 : static_cast<int64_t>(tlen);
  bool fast_eq = relation == REL_EQ;
  for (; pos >= 1 && pos <= static_cast<int64_t>(tlen); pos += step) {
    const uint8_t* at = text + pos - 1;
    uint32_t avail = tlen - static_cast<uint32_t>(pos) + 1;
    // A wrong first byte rules out equality only; for the other relations it may be just what
    // makes them hold, so they need the full comparison.
    if (fast_eq && *at != pattern[0]) continue;
    if (!relation_holds(relation, compare_at(pattern, plen, at, avail))) continue;
    ++found;
    if (occurrence != 0 && found == occurrence) return static_cast<int32_t>(pos);
  }
  // An occurrence that was asked for but not reached gives 0, which is no valid position.
  return occurrence == 0 ? found : 0;
}

ValueCell* bif_pos(ValueCell* top) {
  ValueCell* occ = top;
  ValueCell* step = top + 1;
  ValueCell* text = top + 2;
  ValueCell* rel = top + 3;
  ValueCell* pattern = top + 4;
  int32_t st, oc;
  if (!int_arg(step, &st) || st == 0 || st < -32767 || st > 32767 || !int_arg(occ, &oc) ||
      oc < 0 || oc > 32767) {
    err_raise(41);
    return pattern;
  }
  int32_t r;
  if (!int_arg(rel, &r) || r < REL_EQ || r > REL_LT) {
    err_raise(26);
    return pattern;
  }
  if (!is_string(pattern) || !is_string(text)) {
    err_raise(20);
    return pattern;
  }
  int32_t result =
      str_position(val_string_bytes(pattern), val_string_len(pattern), static_cast<uint8_t>(r),
                   val_string_bytes(text), val_string_len(text), st, oc);
  // The operands may lie in either order in the work area, so the lower offset is the one that
  // frees both.
  g_strarea_top = pattern->low < text->low ? pattern->low : text->low;
  val_set_int(pattern, result);
  return pattern;
}

// The whole-string steps run first in a fixed order, each on the result of the one before; the
// rest is done in a single pass. No step adds bytes, so the result fits in place. With
// g_opt_cvtstrip set, t() clears bit 7 for the tests made through it but leaves the stored byte
// alone.
uint32_t str_convert(uint8_t* p, uint32_t n, uint32_t opt) {
  const uint8_t strip = g_opt_cvtstrip ? 0x7F : 0xFF;
  auto t = [strip](uint8_t c) { return static_cast<uint8_t>(c & strip); };
  if (opt & 0x2000) {
    for (uint32_t i = 0, j = n; i + 1 < j; ++i, --j) {
      uint8_t x = p[i];
      p[i] = p[j - 1];
      p[j - 1] = x;
    }
  }
  if (opt & 0x8000) {
    while (n > 0 && p[n - 1] == 0) --n;
    // Takes off repeated line ends, each LF with a CR before it; a CR without LF stays. Trailing
    // zero bytes had to go first, or they would hide the line end.
    while (n > 0 && t(p[n - 1]) == '\n') {
      --n;
      if (n > 0 && t(p[n - 1]) == '\r') --n;
    }
  }
  if (opt & 0x0080) {
    while (n > 0 && is_blank_or_tab(t(p[n - 1]))) --n;
  }
  if (opt & 0x0008) {
    uint32_t k = 0;
    while (k < n && is_blank_or_tab(t(p[k]))) ++k;
    if (k != 0) {
      std::memmove(p, p + k, n - k);
      n -= k;
    }
  }
  if (opt & 0x0001) {
    for (uint32_t i = 0; i < n; ++i) p[i] &= 0x7F;
  }
  // An odd length leaves the first byte in place and swaps the pairs after it: ABCDE becomes
  // ACBED.
  if (opt & 0x0200) swap_units(p + (n & 1), n - (n & 1), 1);
  if (opt & 0x4000) {
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t c = t(p[i]);
      if (c < 0x20 || c > 0x7E) p[i] = ' ';
    }
  }
  // The mask holds the options that the loop below applies. 0x0100 is left out because it only
  // shields quoted text from them and changes nothing alone.
  if ((opt & 0x1C76) == 0) return n;
  uint32_t o = 0;
  uint8_t quote = 0;
  bool in_run = false;  // the last byte written came from a run of blanks and tabs
  // o never passes i, so writing cannot destroy a byte that is still to be read.
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    uint8_t c = t(b);
    if (opt & 0x0100) {
      // Quoted bytes are copied untouched until the same quote character returns; an unclosed
      // quote shields the rest of the string.
      if (quote != 0) {
        p[o++] = b;
        if (c == quote) quote = 0;
        in_run = false;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        p[o++] = b;
        in_run = false;
        continue;
      }
    }
    if ((opt & 0x0004) && c < 0x20) continue;
    if ((opt & 0x0002) && is_blank_or_tab(c)) continue;
    if (opt & 0x0010) {
      if (is_blank_or_tab(c)) {
        if (in_run) continue;
        in_run = true;
        b = ' ';
        c = ' ';
      } else {
        in_run = false;
      }
    }
    if (opt & 0x0400) {
      bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  is_blank_or_tab(c);
      if (!keep) continue;
    }
    if ((opt & 0x0020) && c >= 'a' && c <= 'z') {
      // c picks the letter but b is changed, so bit 7 survives: with the strip option on, 0xE1
      // tests as a and becomes 0xC1.
      b = static_cast<uint8_t>(b - 32);
    } else if ((opt & 0x1000) && !(opt & 0x0020) && c >= 'A' && c <= 'Z') {
      b = static_cast<uint8_t>(b + 32);
    }
    if (opt & 0x0040) {
      if (c == '[') b = '(';
      else if (c == ']') b = ')';
    }
    // The current separator keeps its bit 7; with the default 0x8A it would otherwise turn into a
    // line feed.
    if ((opt & 0x0800) && b != g_opt_sep_char) b &= 0x7F;
    p[o++] = b;
  }
  return o;
}

ValueCell* bif_cvt(ValueCell* top) {
  ValueCell* text = top + 1;
  int32_t opt;
  if (!int_arg(top, &opt) || opt < 0 || opt > 65535) {
    err_raise(41);
    return text;
  }
  if (!is_string(text)) {
    err_raise(20);
    return text;
  }
  uint32_t n = str_convert(val_string_bytes(text), val_string_len(text), static_cast<uint32_t>(opt));
  // Only the length changes; the bytes stay at the same offset and g_strarea_top does not move.
  text->high = static_cast<uint16_t>(n);
  return text;
}

ValueCell* bif_swp(ValueCell* top) {
  int32_t count;
  if (!int_arg(top, &count) || count < 1 || count > 2) {
    err_raise(41);
    return top;
  }
  ValueCell* text = top + count;
  uint8_t code = 7;
  if (count == 2) {
    if (!is_string(top + 1) || val_string_len(top + 1) != 1) {
      err_raise(46);
      return text;
    }
    // The low three bits select the unit sizes, so the digits 0 to 7 stand for their own value.
    code = val_string_bytes(top + 1)[0] & 7;
  }
  if (!is_string(text)) {
    err_raise(20);
    return text;
  }
  uint8_t* p = val_string_bytes(text);
  uint32_t n = val_string_len(text);
  // Takes the selected sizes from large to small. Code 7 swaps units of 4, 2 and 1, turning
  // ABCDEFGH into EFGHABCD, GHEFCDAB and finally HGFEDCBA.
  while (code != 0 && n >= 2) {
    uint32_t unit = (code & 4) ? 4 : (code & 2) ? 2 : 1;
    swap_units(p, n, unit);
    code = static_cast<uint8_t>(code - unit);
  }
  return text;
}

ValueCell* bif_nmv(ValueCell* top) {
  if (!is_string(top)) {
    err_raise(20);
    return top;
  }
  // The parsed number is dropped; only the return code decides between 1 and 0.
  ValueCell scratch;
  int rc = num_parse_text_localised(val_string_bytes(top), val_string_len(top),
                                    num_char_mask().decimal_char, &scratch);
  g_strarea_top = top->low;
  val_set_int(top, rc == 0 ? 1 : 0);
  return top;
}
