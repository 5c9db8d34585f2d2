// String built-in functions: measure, build, search and convert strings.
//
// All follow the value-stack convention: the last argument on top, the
// result in place of the first. Results that are new strings are written at
// the top of the string work area; results that fit in their operand's
// bytes (CVT(, SWP() are changed in place.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Session options read here.
extern uint8_t g_opt_cvtstrip;  // PRM CVTSTRIP: CVT( tests bytes with bit 7 cleared
extern uint8_t g_opt_sep_char;  // PRM SEP=: the default field separator (0x8A)

// Relation code bytes (the operators' tokens) that POS( receives.
constexpr uint8_t REL_EQ = 0x54, REL_GT = 0x55, REL_NE = 0x56, REL_LE = 0x57, REL_GE = 0x58,
                  REL_LT = 0x59;

ValueCell* bif_asc(ValueCell* top);  // ASC( string
ValueCell* bif_chr(ValueCell* top);  // CHR( integer
ValueCell* bif_len(ValueCell* top);  // LEN( string
ValueCell* bif_dim(ValueCell* top);  // DIM( count, fill
ValueCell* bif_pad(ValueCell* top);  // PAD( string, length, side, pad character
ValueCell* bif_pos(ValueCell* top);  // POS( pattern, relation, string, step, occurrence
ValueCell* bif_cvt(ValueCell* top);  // CVT( string, options
ValueCell* bif_swp(ValueCell* top);  // SWP( string [, code], count cell on top
ValueCell* bif_nmv(ValueCell* top);  // NMV( string

// The CVT( conversion on bytes in place; returns the new length.
uint32_t str_convert(uint8_t* text, uint32_t len, uint32_t options);
// POS( on bytes: the position (1-based) of the occurrence-th position that
// satisfies the relation, or their count when occurrence is 0.
int32_t str_position(const uint8_t* pattern, uint32_t plen, uint8_t relation, const uint8_t* text,
                     uint32_t tlen, int32_t step, int32_t occurrence);
