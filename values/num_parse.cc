// Numeric text to cells: the parser and NUM(.
#include "values/numtext.h"
#include "values/values.h"

namespace {

constexpr int PARSE_MAX_CHARS = 21;
constexpr int PARSE_MAX_DIGITS = 14;

// Character classes of the state machine.
enum ParseClass { PC_DIGIT, PC_MINUS, PC_PLUS, PC_POINT, PC_E, PC_COUNT };
// What a transition does besides changing state.
enum ParseAction : uint8_t {
  PA_NONE,
  PA_MANT,       // a mantissa digit
  PA_NEG,        // the number is negative
  PA_POINT,      // fraction digits follow
  PA_EXP,        // an exponent digit
  PA_NEG_EXP,    // the exponent is negative
};
struct ParseStep {
  int8_t next;  // -1: the character is not accepted here
  ParseAction action;
};

// clang-format off
constexpr ParseStep PARSE_TABLE[10][PC_COUNT] = {
  //  digit          "-"            "+"           "."             "E"
  {{1, PA_MANT}, {2, PA_NEG},     {2, PA_NONE}, {3, PA_POINT}, {-1, PA_NONE}},  // 0 start
  {{1, PA_MANT}, {-1, PA_NONE},   {-1, PA_NONE}, {4, PA_POINT}, {5, PA_NONE}},  // 1 integer digits
  {{1, PA_MANT}, {-1, PA_NONE},   {-1, PA_NONE}, {3, PA_POINT}, {-1, PA_NONE}}, // 2 after the sign
  {{4, PA_MANT}, {-1, PA_NONE},   {-1, PA_NONE}, {-1, PA_NONE}, {-1, PA_NONE}}, // 3 after a leading point
  {{4, PA_MANT}, {-1, PA_NONE},   {-1, PA_NONE}, {-1, PA_NONE}, {5, PA_NONE}},  // 4 fraction digits
  {{7, PA_EXP},  {6, PA_NEG_EXP}, {6, PA_NONE},  {-1, PA_NONE}, {-1, PA_NONE}}, // 5 after "E"
  {{7, PA_EXP},  {-1, PA_NONE},   {-1, PA_NONE}, {-1, PA_NONE}, {-1, PA_NONE}}, // 6 after the exponent sign
  {{8, PA_EXP},  {-1, PA_NONE},   {-1, PA_NONE}, {-1, PA_NONE}, {-1, PA_NONE}}, // 7 one exponent digit
  {{9, PA_EXP},  {-1, PA_NONE},   {-1, PA_NONE}, {-1, PA_NONE}, {-1, PA_NONE}}, // 8 two exponent digits
  {{-1, PA_NONE},{-1, PA_NONE},   {-1, PA_NONE}, {-1, PA_NONE}, {-1, PA_NONE}}, // 9 three exponent digits
};
// clang-format on

int parse_class(uint8_t c) {
  if (c >= '0' && c <= '9') return PC_DIGIT;
  switch (c) {
    case '-': return PC_MINUS;
    case '+': return PC_PLUS;
    case '.': return PC_POINT;
    case 'E': return PC_E;
    default: return -1;
  }
}

}  // namespace

// The parser proper; the first `decimal` byte of the text (when it is not
// ".") reads as ".", so that localised text is parsed without rewriting
// the caller's bytes.
int num_parse_text_localised(const uint8_t* text, uint16_t length, uint8_t decimal, ValueCell* out) {
  // Gather the non-blank characters; anything outside the set is refused
  // before the state machine sees it.
  uint8_t chars[PARSE_MAX_CHARS];
  int n = 0;
  bool decimal_seen = decimal == '.';
  for (uint16_t i = 0; i < length; ++i) {
    uint8_t c = text[i];
    if (!decimal_seen && c == decimal) {
      c = '.';
      decimal_seen = true;
    }
    if (c == ' ') continue;
    if (parse_class(c) < 0 || n == PARSE_MAX_CHARS) return 26;
    chars[n++] = c;
  }
  if (n == 0) {
    val_set_int(out, 0);
    return 0;
  }
  // Leading zeros beyond 14 characters (a leading sign not counted) go.
  // A leading "+" is passed over like "-", so that a zero-filled field
  // written with its sign in front (typed code 14) reads back.
  int first = (chars[0] == '-' || chars[0] == '+') ? 1 : 0;
  int start = first;
  while (n - start > PARSE_MAX_DIGITS && chars[start] == '0') ++start;

  int state = 0;
  int64_t mant = 0;
  int digits = 0;
  int fraction_digits = 0;
  int exp_written = 0;
  bool negative = false;
  bool neg_exp = false;
  bool in_fraction = false;
  bool nonzero = false;
  for (int i = 0; i < n; ++i) {
    if (i >= first && i < start) continue;
    uint8_t c = chars[i];
    const ParseStep& step = PARSE_TABLE[state][parse_class(c)];
    if (step.next < 0) return 26;
    switch (step.action) {
      case PA_MANT:
        if (++digits > PARSE_MAX_DIGITS) return 26;
        mant = mant * 10 + (c - '0');
        if (c != '0') nonzero = true;
        if (in_fraction) ++fraction_digits;
        break;
      case PA_NEG: negative = true; break;
      case PA_POINT: in_fraction = true; break;
      case PA_EXP: exp_written = exp_written * 10 + (c - '0'); break;
      case PA_NEG_EXP: neg_exp = true; break;
      case PA_NONE: break;
    }
    state = step.next;
  }
  if (state == 5 || digits == 0) return 26;
  if (!nonzero) {
    val_set_int(out, 0);
    return 0;
  }
  int exponent = (neg_exp ? -exp_written : exp_written) - fraction_digits;
  if (exponent < -128) return 40;
  // Above 127 the mantissa takes the excess; the bound is checked before
  // every multiply so that the 48-bit mantissa can never wrap.
  while (exponent > 127) {
    if (mant >= DECIMAL_MAX_MANT / 10 + 1) return 40;
    mant *= 10;
    --exponent;
  }
  if (negative) mant = -mant;
  if (exponent == 0 && mant >= INT32_MIN && mant <= INT32_MAX) {
    val_set_int(out, static_cast<int32_t>(mant));
    return 0;
  }
  ValueCell cell;
  val_set_decimal(&cell, mant, exponent);
  num_normalise(&cell);
  num_demote(&cell);
  *out = cell;
  return 0;
}

int num_parse_text(const uint8_t* text, uint16_t length, ValueCell* out) {
  return num_parse_text_localised(text, length, '.', out);
}

void num_text_fix_decimal(ValueCell* str) {
  uint8_t dec = num_char_mask().decimal_char;
  if (dec == '.') return;
  uint8_t* p = val_string_bytes(str);
  for (uint16_t i = 0; i < val_string_len(str); ++i) {
    if (p[i] == dec) {
      p[i] = '.';
      return;
    }
  }
}

ValueCell* bif_num(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  // The text may be a variable's own bytes: the decimal character is
  // read as "." without being rewritten.
  uint32_t address = top->low;
  int err = num_parse_text_localised(val_string_bytes(top), val_string_len(top),
                                     num_char_mask().decimal_char, top);
  if (err != 0) {
    err_raise(err);
    val_set_int(top, 0);
  }
  if (address >= g_strarea_base && address <= g_strarea_top) g_strarea_top = address;
  g_opt_err_line_fn = 0;
  return top;
}
