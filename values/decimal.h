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
int num_mant_add(ValueCell* dst, const ValueCell* src);
void num_mant_negate(ValueCell* cell);
void num_mant_mul10(ValueCell* cell, int n);
int num_mant_div10(ValueCell* cell, int n);

void num_normalise(ValueCell* cell);
void num_demote(ValueCell* cell);
void num_unify_operands(ValueCell* top);
void num_round_precision(ValueCell* cell);

int num_mul_cells(ValueCell* top);
int num_div_cells(ValueCell* top, int precision);

ValueCell* expr_op_add(ValueCell* top);       // 0x5E
ValueCell* expr_op_concat(ValueCell* top);    // 0x5F
ValueCell* expr_op_subtract(ValueCell* top);  // 0x5D
ValueCell* expr_op_multiply(ValueCell* top);  // 0x5C
ValueCell* expr_op_divide(ValueCell* top);    // 0x5B
ValueCell* expr_op_negate(ValueCell* top);    // 0x60

// The absolute value of a numeric cell in place (ABS( without the argument
// checks): -2147483648 becomes the decimal +2147483648.
void num_abs_cell(ValueCell* cell);
// Compares two numeric or two string cells (top = right operand):
// -1, 0 or 1. Numbers are compared by a subtraction rounded at the session
// precision unless FULL-COMPARE is set; strings bytewise without padding.
int expr_compare_operands(ValueCell* top);
