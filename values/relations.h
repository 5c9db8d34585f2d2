// Relational operators, the truth test, =ALL and LIKE.
//
// Every relation leaves VALUE_INT 1 or 0 in the left operand's cell. When
// the relation stands in a condition the compiler puts a skip word after it
// (first byte below 0x50): bit 0x40 of the first byte asks to skip when the
// outcome is true (OR), clear when it is false (AND, IF); the low 14 bits
// are the number of code bytes to jump over after the skip word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/value_cell.h"

ValueCell* expr_op_equal(ValueCell* top);          // 0x54 =
ValueCell* expr_op_greater(ValueCell* top);        // 0x55 >
ValueCell* expr_op_not_equal(ValueCell* top);      // 0x56 <> ><
ValueCell* expr_op_less_equal(ValueCell* top);     // 0x57 <= =<
ValueCell* expr_op_greater_equal(ValueCell* top);  // 0x58 >= =>
ValueCell* expr_op_less(ValueCell* top);           // 0x59 <
ValueCell* expr_op_equal_all(ValueCell* top);      // 0x53 =ALL
ValueCell* expr_op_like(ValueCell* top);           // 0x8D 0xB1 LIKE
ValueCell* expr_test_truth(ValueCell* top);        // 0x8D 0xBA

constexpr uint8_t SKIP_WORD_LIMIT = 0x50;  // a byte at or above: no skip word
constexpr uint8_t SKIP_ON_TRUE = 0x40;

// Reads the skip word at g_code_ptr (when there is one) and either jumps
// over the rest of the condition, leaving `cell` as its value, or pops
// `cell`. Returns the new top.
ValueCell* expr_cond_skip(ValueCell* cell, bool truth);

// The LIKE matcher's working record.
constexpr int LIKE_MAX_STARS = 50;
constexpr int LIKE_MAX_BRACKETS = 50;
struct LikeState {
  const uint8_t* pat;
  const uint8_t* subj;
  const uint8_t* pat_start;
  const uint8_t* subj_start;
  const uint8_t* pat_end;
  const uint8_t* subj_end;
  uint16_t star_counts[LIKE_MAX_STARS];
  int star_top;  // index of the latest star's counter, -1 = none
  const uint8_t* bracket_starts[LIKE_MAX_BRACKETS];
  const uint8_t* bracket_ends[LIKE_MAX_BRACKETS];
  int bracket_index;  // latest pending pair, -1 = none
};

// One backtracking step: returns true when matching can resume (a star
// absorbed one more byte), false when the match has failed.
bool expr_like_backtrack(LikeState* st);
// Tests the subject byte against the bracket set at the pattern cursor:
// returns the length of the set (from "[" to "]" inclusive) on a match,
// 0 otherwise; -1 when the "[" has no closing "]" (an ordinary byte).
// Raises 34 when more than 50 pairs would be pending.
int expr_like_bracket(LikeState* st);
// Whole match of subject against pattern: 1 or 0 (error 34 raised; under
// the guard the result is then 0).
int expr_like_match(const uint8_t* subj, size_t subj_len, const uint8_t* pat, size_t pat_len);
