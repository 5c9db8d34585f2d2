// Numbers as big-endian binary integers and packed decimal pairs.
//
// PackedNumber (1..6 bytes): the integer's decimal digits in pairs, most
// significant pair first, each byte holding pair p (00..99) as p + 1 so
// that no byte is zero; a negative number adds 150 to the first byte.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

ValueCell* bif_bin(ValueCell* top);  // BIN(number, length)
ValueCell* bif_pck(ValueCell* top);  // PCK(number, length)
// UPK(packed) without its error policy: the number in place of the
// string, or the string's cell with *read_error set to the error its
// bytes give (the caller raises or reports it). A cell that is no string
// raises 26 here.
ValueCell* num_upk_core(ValueCell* top, int* read_error);

constexpr int PCK_MAX_LEN = 6;
constexpr uint8_t PCK_NEGATIVE_BIAS = 150;

// The non-raising cores that the typed field codes share. Each returns 0
// or the BASIC error number and leaves the cell as it was on an error.
// `bin` writes `len` bytes at `out` from a numeric cell.
int num_to_binary(const ValueCell* cell, uint8_t* out, uint32_t len);
int num_to_packed(const ValueCell* cell, uint8_t* out, uint32_t len);
int num_from_packed(const uint8_t* bytes, uint32_t len, ValueCell* out);
