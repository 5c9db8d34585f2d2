// The 8-byte value cell, the value stack and the string work area.
//
// Every expression is evaluated on one downward-growing stack of cells that
// lies at the top of the session partition; string bytes live in the string
// work area, which grows upward below the stack. A string cell holds the
// 32-bit offset of its first byte from the partition base, never a host
// pointer, so everything a program can observe about sizes comes out the
// same on every host.
#pragma once

#include <cstdint>
#include <cstring>

enum ValueKind : uint8_t {
  VALUE_INT = 0x00,         // signed 32-bit integer in low
  VALUE_HUNDREDTHS = 0x20,  // signed 32-bit count of hundredths in low
  VALUE_DECIMAL = 0x40,     // 48-bit mantissa (high:low) times 10^exponent
  VALUE_STRING = 0x80,      // high = length, low = partition offset
  VALUE_MARKER = 0xC0,      // selects an optional form of a built-in
  VALUE_REF = 0xE0,         // variable or element reference
};

// Exponent byte of a decimal zero inside a computation.
constexpr int8_t DECIMAL_ZERO_EXP = -128;
constexpr int64_t DECIMAL_MAX_MANT = 99999999999999LL;  // 10^14 - 1
constexpr uint32_t STRING_MAX_LEN = 65000;

struct ValueCell {
  uint8_t kind;
  int8_t exponent;
  uint16_t high;
  uint32_t low;
};
static_assert(sizeof(ValueCell) == 8, "a value cell is 8 bytes");
static_assert(alignof(ValueCell) <= 4);

// Operators and built-ins take the top cell and return the new top.
using ValueHandler = ValueCell* (*)(ValueCell* top);

// ---- the session partition -------------------------------------------------
extern uint8_t* g_partition_base;
extern uint32_t g_partition_size;

inline uint8_t* val_addr(uint32_t offset) { return g_partition_base + offset; }
inline uint32_t val_offset(const void* p) {
  return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - g_partition_base);
}

// ---- value stack ------------------------------------------------------------
extern ValueCell* g_vstack_base;   // just above the first cell (empty stack)
extern ValueCell* g_vstack_top;    // the top cell; a push moves it down by one
extern ValueCell* g_vstack_limit;  // the lowest cell a push may occupy

// ---- string work area -------------------------------------------------------
extern uint32_t g_strarea_base;   // first byte (moves with the variable heap)
extern uint32_t g_strarea_top;    // next free byte; grows upward
extern uint32_t g_strarea_limit;  // end of the area

// Session set-up: a partition of the given size whose top stack_bytes hold
// the value stack; the string area spans from heap_bytes to the stack. The
// IPL reader calls it with the PTN line's sizes; tests call it directly.
// False when the sizes do not nest or there is no memory.
bool val_session_init(uint32_t partition_bytes, uint32_t stack_bytes, uint32_t heap_bytes);
void val_session_free();
// The after-statement reset: empty stack and work area.
void val_reset_statement();
// Zeroed cells kept behind the stack's base, outside the partition: a
// handler that pops more operands than damaged code pushed reads integer
// zeros there instead of memory it does not own. After a handler the
// callers test whether the top passed the base; this restores the guard
// cells and the empty stack and reports it (the caller raises the error).
constexpr uint32_t VSTACK_GUARD_CELLS = 64;
bool val_stack_restore_guard();
// Tested after every operand and handler: the usual answer costs one compare.
inline bool val_stack_underflowed(ValueCell* top) { return top > g_vstack_base && val_stack_restore_guard(); }

// ---- cell helpers -----------------------------------------------------------
inline bool val_is_number(const ValueCell* c) {
  return c->kind == VALUE_INT || c->kind == VALUE_HUNDREDTHS || c->kind == VALUE_DECIMAL;
}
inline void val_set_int(ValueCell* c, int32_t v) {
  c->kind = VALUE_INT;
  c->exponent = 0;
  c->high = 0;
  c->low = static_cast<uint32_t>(v);
}
inline int32_t val_int(const ValueCell* c) { return static_cast<int32_t>(c->low); }

// The 48-bit two's-complement mantissa of a decimal cell, sign-extended.
inline int64_t num_mantissa(const ValueCell* c) {
  uint64_t m = (static_cast<uint64_t>(c->high) << 32) | c->low;
  return static_cast<int64_t>(m << 16) >> 16;
}
inline void num_set_mantissa(ValueCell* c, int64_t m) {
  uint64_t u = static_cast<uint64_t>(m);
  c->high = static_cast<uint16_t>(u >> 32);
  c->low = static_cast<uint32_t>(u);
}
inline void val_set_decimal(ValueCell* c, int64_t mant, int exponent) {
  c->kind = VALUE_DECIMAL;
  c->exponent = static_cast<int8_t>(exponent);
  num_set_mantissa(c, mant);
}

inline int num_sign_extend_byte(uint8_t b) { return static_cast<int8_t>(b); }

// The sign of a numeric cell: -1, 0 or 1; a decimal is compared with zero at
// the session precision (a decimal below its last unit has sign 0); any
// other kind gives 1.
int num_sign(ValueCell* cell);

// Handler that leaves the stack as it is (AND, OR and unused slots).
ValueCell* expr_op_noop(ValueCell* top);

// Strings: the bytes of a string cell, and the writer every string-producing
// handler uses. val_string_reserve checks room for n bytes at the work
// area's top (error 33 and nullptr when they do not fit) without moving it;
// val_string_commit stores length and address in the cell and advances.
inline uint8_t* val_string_bytes(const ValueCell* c) { return val_addr(c->low); }
inline uint16_t val_string_len(const ValueCell* c) { return c->high; }
inline bool val_string_fits(uint32_t n) { return !(g_strarea_limit - n < g_strarea_top || n > g_strarea_limit); }
uint8_t* val_string_reserve(uint32_t n);
inline void val_string_commit(ValueCell* cell, uint32_t n) {
  cell->kind = VALUE_STRING;
  cell->exponent = 0;
  cell->high = static_cast<uint16_t>(n);
  cell->low = g_strarea_top;
  g_strarea_top += n;
}
// Copies n bytes into the work area as a new string in cell (error 33 when
// they do not fit; the cell is then left as it was).
void val_set_string(ValueCell* cell, const void* bytes, uint32_t n);
// val_set_string made in place, for its hottest caller (the decoder, which
// pushes every string literal of the code through it).
inline void val_set_string_inline(ValueCell* cell, const void* bytes, uint32_t n) {
  if (!val_string_fits(n)) {
    val_string_reserve(n);  // raises 33
    return;
  }
  if (n != 0) std::memmove(val_addr(g_strarea_top), bytes, n);
  val_string_commit(cell, n);
}
// Concatenation: right's bytes follow left's. When they already lie end to
// end (strings pushed in order) only left's length grows and no byte moves;
// otherwise the joined string is built at the work area's top. 46 when the
// sum exceeds 65000, 33 when it does not fit; left is unchanged on error.
void val_string_join(ValueCell* left, const ValueCell* right);
// A handler that consumed string operands and produced no string gives
// their bytes back: the work area's top returns to its first (lowest)
// string operand's address.
void val_string_release(const ValueCell* first);
// Scratch cells below top: raises 33 unless `count` cells fit above the limit.
bool val_check_scratch(ValueCell* top, int count);
