// Mathematical built-in functions and the power operator.
//
// Everything here is computed with the decimal operators of the value core:
// never binary floating point. The transcendental functions save the
// session precision, work at precision 127 on scratch cells below the
// stack top, restore the precision and round once at the end; their last
// digits follow from the truncating products of the decimal arithmetic.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr int MATH_CONSTANT_COUNT = 61;
// c0 .. c60: reduction bounds, constants and series coefficients.
extern const ValueCell g_math_constants[MATH_CONSTANT_COUNT];

// Random-number state (lives for the whole session).
extern ValueCell g_rnd_seed;     // initially VALUE_INT 100001
extern ValueCell g_rnd_modulus;  // VALUE_INT 2796203
extern ValueCell g_rnd_last;     // the previous result, initially 0
constexpr int32_t RND_MULTIPLIER = 32495;
void math_rnd_init();

// Scratch cells the series need below their cell.
constexpr int MATH_SCRATCH_CELLS = 5;

ValueCell* bif_abs(ValueCell* top);  // 0x61
ValueCell* bif_sgn(ValueCell* top);  // 0x7F
ValueCell* bif_int(ValueCell* top);  // 0x74
ValueCell* bif_fix(ValueCell* top);  // 0x8D 0x97
ValueCell* bif_fpt(ValueCell* top);  // 0x6E
ValueCell* bif_ept(ValueCell* top);  // 0x6B
ValueCell* bif_mod(ValueCell* top);  // 0x7A
ValueCell* bif_max(ValueCell* top);  // 0x8D 0xB3, count cell on top
ValueCell* bif_min(ValueCell* top);  // 0x8D 0xB2, count cell on top
ValueCell* bif_dec(ValueCell* top);  // 0x6A
// DEC('s conversion: n bytes as one signed big-endian integer into *out
// (any length; the bytes may lie outside the work area).
void num_from_signed_bytes(const uint8_t* b, uint32_t n, ValueCell* out);
ValueCell* bif_rnd(ValueCell* top);  // 0x8D 0x98
ValueCell* bif_sqr(ValueCell* top);  // 0x8B
ValueCell* bif_exp(ValueCell* top);  // 0x8C
ValueCell* bif_log(ValueCell* top);  // 0x89 (x, base)
ValueCell* bif_nlg(ValueCell* top);  // 0x8A
ValueCell* bif_sin(ValueCell* top);  // 0x8D 0x90
ValueCell* bif_cos(ValueCell* top);  // 0x8D 0x91
ValueCell* bif_tan(ValueCell* top);  // 0x8D 0x92
ValueCell* bif_atn(ValueCell* top);  // 0x8D 0x93
ValueCell* bif_acs(ValueCell* top);  // 0x8D 0x95
ValueCell* bif_asn(ValueCell* top);  // 0x8D 0x96
ValueCell* bif_atq(ValueCell* top);  // 0x8D 0x94 (y, x)
ValueCell* expr_op_power(ValueCell* top);  // 0x5A ^ **

// Cell-level helpers shared by the series and by other built-ins. They
// work in place and expect precision 127 where the series need it.
void num_int_cell(ValueCell* cell);       // INT( core: truncation toward 0
void num_fpt_cell(ValueCell* cell);       // FPT( core, before rounding
int num_ept_value(const ValueCell* cell); // EPT( of a numeric cell

// Internal routines of the series (cell in place, five free cells below).
void math_poly(int k, ValueCell* acc, const ValueCell* x, int n);
// When x < c[bound]: x times c[factor], `count` off the hundredths counter.
void math_log_reduce(ValueCell* x, int32_t* counter, int count, int bound, int factor);
void math_log10(ValueCell* cell);
void math_pow10(ValueCell* cell);
void math_sin_core(ValueCell* cell, int quadrant_offset);
void math_atan_core(ValueCell* cell, int sign);
void math_asin_core(ValueCell* cell);
