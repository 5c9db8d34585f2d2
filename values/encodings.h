// Byte encodings and check values: bitwise string logic, parity and check
// bytes, the 16-bit hash, the CRC-16, hexadecimal text, the numeric image,
// the run-length form and the phonetic code. (BIN(, PCK( and UPK( live
// with the numeric text in values/bytes_numeric.h.)
//
// RunLengthString: a sequence of items, each led by a big-endian u16:
//   OFFSET SIZE DESCRIPTION
//   0      2    header: bit 15 set = literal item, bits 0-14 its length n;
//                bit 15 clear = run item, the header is the repeat count
//   2      n    literal item: the bytes as they are
//   2      1    run item: the byte to repeat
// Runs of 4 or more equal bytes become run items, everything else literal
// items; a run of 2 or 3 that ends the text with no literal pending is a run
// item. Runs and literal stretches longer than 32767 bytes are written as
// several items of at most 32767, so any string round-trips. The journal and
// PACKARRAY store this form.
//
// NumericImage (8 bytes, big-endian):
//   0 1 ValueKind (0x00, 0x20 or 0x40)
//   1 1 decimal: the signed power of ten; integers 0
//   2 2 decimal: bits 32-47 of the mantissa; integers 0
//   4 4 the low 32 bits (integers: the whole value)
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr uint32_t RLE_ITEM_MAX = 32767;
constexpr uint32_t RLE_RESULT_MAX = 65000;
constexpr uint32_t NUMERIC_IMAGE_LEN = 8;

ValueCell* bif_and(ValueCell* top);  // AND( a, b
ValueCell* bif_ior(ValueCell* top);  // IOR( a, b
ValueCell* bif_xor(ValueCell* top);  // XOR( a, b
ValueCell* bif_not(ValueCell* top);  // NOT( a
ValueCell* bif_ath(ValueCell* top);  // ATH( hexadecimal text
ValueCell* bif_gap(ValueCell* top);  // GAP( a: odd parity in bit 7
ValueCell* bif_lrc(ValueCell* top);  // LRC( a
ValueCell* bif_hsh(ValueCell* top);  // HSH( a, start
ValueCell* bif_crc(ValueCell* top);  // CRC( a, start
ValueCell* bif_hta(ValueCell* top);  // HTA( a
ValueCell* bif_tnb(ValueCell* top);  // TNB( number
ValueCell* bif_btn(ValueCell* top);  // BTN( image
ValueCell* bif_dcm(ValueCell* top);  // DCM( text
ValueCell* bif_ucm(ValueCell* top);  // UCM( run-length string
ValueCell* bif_sdx(ValueCell* top);  // SDX( text

uint16_t enc_hash16(const uint8_t* p, uint32_t n, uint16_t start);
// Compresses n bytes into out (capacity cap). Returns the length, or -1
// when the result would not fit cap.
int32_t enc_rle_compress(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap);
// Expands into out (capacity cap). Returns the length, -20 for a malformed
// input, or -1 when the result would not fit cap.
int32_t enc_rle_expand(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t cap);
// The numeric image of a numeric cell (false for any other kind) and back
// (false for a malformed image).
bool enc_numeric_image(const ValueCell* cell, uint8_t out[8]);
bool enc_numeric_from_image(const uint8_t in[8], ValueCell* out);
