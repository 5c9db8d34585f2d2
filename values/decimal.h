// Exact decimal numbers of 14 significant digits and the arithmetic operators.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr uint8_t PRECISION_FLOATING = 127;

extern uint8_t g_precision;          // decimals results round to, or 127
extern uint8_t g_default_precision;  // restored after an error
extern uint8_t g_saved_precision;    // held by the transcendental functions
extern uint8_t g_opt_noround;        // PRM NOROUND
extern uint8_t g_round_skipped;      // rounding skipped under NOROUND
extern uint8_t g_opt_full_compare;   // PRM FULL-COMPARE

// 48-bit mantissa primitives, in place on a decimal cell.
// num_mant_add returns 2 for a signed overflow plus 1 for a carry out of
// bit 47; num_mant_div10 treats the mantissa as unsigned and returns the
// remainder of the last of its n divisions.
int num_mant_add(ValueCell* dst, const ValueCell* src);
void num_mant_negate(ValueCell* cell);
void num_mant_mul10(ValueCell* cell, int n);
int num_mant_div10(ValueCell* cell, int n);

// Normal form of a decimal cell: no trailing zero digit below exponent 127,
// at most 14 digits (a 15th is truncated; at exponent 127 error 40), zero
// with exponent 0x80.
void num_normalise(ValueCell* cell);
// A numeric cell in its most compact kind (integer, hundredths, decimal).
void num_demote(ValueCell* cell);
// Gives the two top cells one numeric kind.
void num_unify_operands(ValueCell* top);
// Rounds half away from zero at g_precision (not under NOROUND, which sets
// g_round_skipped instead), then demotes; VALUE_INT is left as it is.
void num_round_precision(ValueCell* cell);

// The product and the quotient of the two top cells into the lower one,
// normalised but not rounded (the short integer division rounds at
// `precision`). They return 0, or 40 for an exponent out of range or a
// zero divisor of any kind; a zero factor or dividend gives 0.
int num_mul_cells(ValueCell* top);
int num_div_cells(ValueCell* top, int precision);

ValueCell* expr_op_add(ValueCell* top);       // 0x5E
ValueCell* expr_op_concat(ValueCell* top);    // 0x5F
ValueCell* expr_op_subtract(ValueCell* top);  // 0x5D
ValueCell* expr_op_multiply(ValueCell* top);  // 0x5C
ValueCell* expr_op_divide(ValueCell* top);    // 0x5B
ValueCell* expr_op_negate(ValueCell* top);    // 0x60

// The absolute value of a numeric cell in place, not rounded (the core of
// ABS(): -2147483648 of either integer kind becomes the decimal
// +2147483648, exponent -2 for hundredths; a non-number raises 20.
void num_abs_cell(ValueCell* cell);
// Compares the left operand (top + 1) with the right one (top): -1, 0 or 1.
// Two strings compare bytewise without padding, the work area released to
// the left string. Two numbers are compared by the sign of left - right,
// which the subtraction leaves in the left cell, rounded at g_precision
// (at 127 while FULL-COMPARE is set). A string with a number raises 20.
int expr_compare_operands(ValueCell* top);
