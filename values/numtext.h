// Numbers as text: parsing, plain text, STR( masks and the typed fields.
//
// Text goes to and from numeric cells in four ways: num_parse_text reads
// program text and NUM( arguments; num_to_text writes the plain form that
// PRINT and STR( use; STR( with a mask lays a number out for reports; and
// the long forms of NUM( and STR( read and write the sixteen typed field
// layouts that records, the dictionary and foreign files store.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/charmask.h"
#include "values/value_cell.h"

// Session options read here (PRM flags; 0 = off).
extern uint8_t g_opt_errmask;         // a number too wide for its mask: 43
extern uint8_t g_opt_nostrerr;        // long STR( skips its width/sign checks
extern uint8_t g_opt_ieeeswap;        // IEEE fields hold big-endian bytes
extern uint8_t g_mask_literal_minus;  // "-" in a mask prints as a hyphen

// Typed field codes of the long forms of NUM( and STR(.
enum FieldCode : uint8_t {
  FIELD_TEXT = 0,
  FIELD_TEXT_NONNEG = 1,
  FIELD_TEXT_NONPOS = 2,
  FIELD_BINARY = 3,
  FIELD_BINARY_UNSIGNED = 4,
  FIELD_BINARY_NONPOS = 5,
  FIELD_PACKED_PAIRS = 6,
  FIELD_BASE100 = 7,
  FIELD_IEEE_SINGLE = 8,
  FIELD_IEEE_DOUBLE = 9,
  FIELD_PACKED_SIGNED = 10,
  FIELD_PACKED_F = 11,
  FIELD_PACKED_UNSIGNED = 12,
  FIELD_ZONED_OVERPUNCH = 13,
  FIELD_ZONED_LEADING = 14,
  FIELD_ZONED_TRAILING = 15,
};
constexpr int FIELD_CODE_COUNT = 16;

// The longest plain text of a number ("-.12345678901234E-128" is 21).
constexpr int NUM_TEXT_MAX = 22;

// Parses text (blanks ignored) into the most compact numeric cell.
// Returns 0, or the error number (26 malformed, 40 exponent out of range)
// with `out` untouched.
int num_parse_text(const uint8_t* text, uint16_t length, ValueCell* out);
// As num_parse_text, with the first `decimal` byte read as "." (the
// session's decimal character; "." leaves the text as it is).
int num_parse_text_localised(const uint8_t* text, uint16_t length, uint8_t decimal, ValueCell* out);
// When the session decimal character is not ".", its first occurrence in
// the string's bytes becomes ".".
void num_text_fix_decimal(ValueCell* str);

// Writes the plain text of a numeric cell at `buffer` (at most
// NUM_TEXT_MAX bytes) and returns the address of the last byte written.
uint8_t* num_to_text(const ValueCell* cell, uint8_t* buffer);
// Writes a 48-bit magnitude right-aligned in 14 characters pre-filled with
// "0"; returns the first significant digit, or nullptr for zero.
uint8_t* num_digits_text(uint16_t high, uint32_t low, uint8_t* buffer);
// The decimal digits of a numeric cell's magnitude, most significant
// first, with the power of ten of the last one (zero: no digits).
struct NumDigits {
  bool negative;
  int count;
  int exponent;
  uint8_t digits[20];
};
// Fills `out` from a numeric cell; false for any other kind.
bool num_cell_digits(const ValueCell* cell, NumDigits* out);
// Replaces a numeric cell by its plain text as a string in the work area
// (error 33 when NUM_TEXT_MAX bytes are not free).
void num_cell_to_string(ValueCell* cell);
// The text one-argument STR( gives for a number, written into `buf`
// (NUM_TEXT_MAX bytes): rounded at the session precision with NOROUND off,
// then localised through the character mask when `localise` is set.
// Returns its length. Output lists print lone numbers through it.
size_t num_str_text(const ValueCell* num, uint8_t* buf, bool localise);
// Applies the character mask to a string cell that holds formatted text.
void num_text_localise(ValueCell* str);

// Handlers (value stack convention).
ValueCell* bif_num(ValueCell* top);          // NUM(text)
// NUM(field, code [, scale]) without its error policy: the result cell
// (the field's place) holding the number, or holding the field still with
// *read_error set to the error the bytes, code or scale give (the caller
// raises or reports it). Operands of the wrong kind raise 20 here.
ValueCell* num_from_field_core(ValueCell* top, int* read_error);
ValueCell* bif_str(ValueCell* top);          // STR(number [, mask])
ValueCell* num_format_core(ValueCell* top);  // STR(number, code, width[.scale])

// NUM(field, code, scale)'s reader on bytes outside the work area (scale
// 0: none): 0 and the number in *out, or the error the handler would give.
int num_read_field(const uint8_t* field, size_t n, int code, int scale, ValueCell* out);


// The decimal scaling of a typed field: `scale` is 1..15 (one more than
// the implied decimals). Reading divides by 10^(scale-1) for the codes
// that store integers; writing multiplies and rounds to an integer.
bool num_field_code_is_scaled(int code);
// The display width of a number in a field of stored length c, storage
// code t and decimals d (the attribute nibble, places + 1): its digits,
// sign and decimal point. The dictionary's field widths build on it.
int num_field_digits_width(int c, int t, int d);
