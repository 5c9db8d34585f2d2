// Statement code: the compiled, postfix form of a program line.
//
// A line's code is the 16-bit big-endian line number, one or more statements
// separated by 0xE7, then 0xF2. Every code byte has a class fixed by its
// value, and every class a fixed rule for its operand bytes, so any reader
// can step over a statement without understanding it. The readers differ in
// a few lengths (see CodeByte); everything that steps over code uses
// stmt_operand_length with its reader so that the rules live in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/memory.h"

// Code bytes named by more than one reader.
enum : uint8_t {
  CODE_ON_GOTO = 0x00,  // after the expression of ON
  CODE_ON_GOSUB = 0x01,
  STMT_RUN = 0x04,
  STMT_EDIT = 0x0D,
  STMT_LIST = 0x0F,
  STMT_END = 0x34,
  STMT_GOTO = 0x36,
  STMT_GOSUB = 0x37,
  STMT_NEXT = 0x3D,
  STMT_EXECUTE = 0x3F,
  STMT_REM = 0x40,
  STMT_TABLE = 0x42,
  STMT_DEF = 0x44,
  STMT_IF = 0x58,      // written after CODE_STMT_PREFIX
  STMT_LABEL = 0x6B,   // written after CODE_STMT_PREFIX
  STMT_FORMAT = 0x7D,  // written after CODE_STMT_PREFIX
  CODE_GROUP_OPEN = 0x50,
  CODE_GROUP_CLOSE = 0x51,
  CODE_EQ_ALL = 0x53,
  CODE_REL_EQ = 0x54,
  CODE_REL_GT = 0x55,
  CODE_REL_NE = 0x56,
  CODE_REL_LE = 0x57,
  CODE_REL_GE = 0x58,
  CODE_REL_LT = 0x59,
  CODE_CONCAT = 0x5F,
  CODE_NEGATE = 0x60,
  CODE_EXTENDED = 0x8D,     // extended function, system value or keyword x
  CODE_STMT_PREFIX = 0x8E,  // statement token x of 0x50..0x94 follows
  CODE_FN_CALL = 0x8F,      // one-letter user function, key follows
  CODE_FAST_NEXT = 0xA0,    // NEXT rewritten by the run time
  CODE_LABEL_REF = 0xA1,
  CODE_CONST16 = 0xE0,
  CODE_CHANNEL = 0xE1,
  CODE_ELSE = 0xE2,
  CODE_STRING_SHORT = 0xE3,
  CODE_STRING_LONG = 0xE4,
  CODE_HEX_SHORT = 0xE5,
  CODE_HEX_LONG = 0xE6,
  CODE_SEPARATOR = 0xE7,
  CODE_INT32 = 0xE8,
  CODE_HUNDREDTHS = 0xE9,
  CODE_DECIMAL = 0xEA,
  CODE_BYTE = 0xEB,
  CODE_ITEM_SEPARATOR = 0xEC,
  CODE_ASTERISK = 0xED,
  CODE_MNEMONIC = 0xEE,
  CODE_PAREN_OPEN = 0xEF,
  CODE_LIST_SEP = 0xF0,
  CODE_LIST_SEP_FIRST = 0xF1,
  CODE_END_OF_LINE = 0xF2,
  CODE_ERROR = 0xF3,
  CODE_INNER_SEPARATOR = 0xF4,
  CODE_TEXT = 0xF5,
  CODE_AT = 0xF6,
  CODE_FI = 0xF8,
  CODE_LEN_EQ = 0xF9,
  CODE_PAREN_CLOSE = 0xFA,
  CODE_HEX_DATA = 0xFB,
};
// Bytes after CODE_EXTENDED with operands of their own.
enum : uint8_t {
  EXT_LIKE = 0xB1,        // skip word may follow
  EXT_TRUTH_TEST = 0xBA,  // skip word may follow
  EXT_LONG_FN = 0xC9,     // BE16 function number follows
};

// Byte classes. ORDER CodeClass: g_code_bytes and stmt_operand_length.
enum CodeClass : uint8_t {
  CC_TOKEN,           // statement token, or ON's GOTO/GOSUB byte
  CC_GROUP,           // 0x50, 0x51: condition parentheses
  CC_RELATION,        // 0x53..0x59: skip word when the next byte < 0x50
  CC_OPERATOR,        // arithmetic operators, unary minus, 0x52
  CC_FUNCTION,        // 0x61..0x8C built-in functions
  CC_EXTENDED,        // 0x8D x
  CC_STMT_PREFIX,     // 0x8E x
  CC_FN_CALL,         // 0x8F k
  CC_SYSTEM_VALUE,    // 0x90..0x9F
  CC_FAST_NEXT,       // 0xA0
  CC_LABEL_REF,       // 0xA1 BE16
  CC_OPERAND_MARK,    // 0xA2..0xA7
  CC_FORMAT_REF,      // 0xA8, 0xA9: 3 (+1 when 0x8E follows)
  CC_FORMAT_OCC,      // 0xAA..0xAD: 11 (+1)
  CC_DATANAME_REF,    // 0xAE, 0xAF: 3 (+1)
  CC_OPTION,          // 0xB0..0xBF (+1 when 0x8E follows)
  CC_VARIABLE,        // 0xC8..0xCF BE16
  CC_SHORT_VARIABLE,  // 0xC0..0xC7, 0xD0..0xDF (images without name tables)
  CC_CONST16,         // 0xE0
  CC_STRING,          // 0xE3..0xE6
  CC_CONSTANT,        // 0xE8..0xEB fixed-size numbers
  CC_MNEMONIC,        // 0xEE
  CC_SEPARATOR,       // 0xE7, 0xEC
  CC_END,             // 0xF2
  CC_ERROR,           // 0xF3: to the end of the line
  CC_PLAIN,           // every other byte: no operands
};

// The readers whose operand lengths differ.
enum CodeReader : uint8_t {
  READER_WALKER = 0,   // stmt_next_ref, prog_restore_next_opcodes, binders
  READER_DECODER = 1,  // the main loop's operand decoder
  READER_LISTER = 2,
};

// One row per byte value: its class and the fixed operand lengths each
// reader takes. Rows whose length depends on the following bytes (strings,
// mnemonics, skip words, the 0x8E mark after options and format
// references, EDIT text) hold the fixed part; stmt_operand_length adds the
// rest.
struct CodeByte {
  CodeClass cls;
  uint8_t operands[3];  // by CodeReader
};
extern const CodeByte* const g_code_bytes;  // 256 rows, by byte value

// Bytes after the class byte at p that `reader` passes over, or -1 when the
// operands would run past `end`. For the walkers the tokens of REM, TABLE
// and EDIT take their counted text with them, so that text bytes (0xA0,
// 0xF2...) are never read as code; the decoder and the lister read those
// texts themselves.
long stmt_operand_length(const uint8_t* p, const uint8_t* end, CodeReader reader);

// ---- skip words -------------------------------------------------------------
// The BE16 word after a relation, LIKE or the truth test: low 14 bits the
// distance counted from the byte after the word, bit 0x4000 = jump when
// true. It is present only when the byte after the operator is below 0x50,
// so a word must never have a high byte of 0x50 or more.
constexpr uint16_t SKIP_WHEN_TRUE = 0x4000;
constexpr uint16_t SKIP_DISTANCE_MASK = 0x3FFF;
inline bool stmt_has_skip_word(const uint8_t* after_operator) { return *after_operator < 0x50; }
// Encodes a skip word: 1 and the two bytes, or 0 when the distance cannot be
// encoded (0x1000 or more with SKIP_WHEN_TRUE, 0x4000 or more without).
int stmt_encode_skip(uint32_t distance, bool when_true, uint8_t out[2]);
// Whether a jump taken by a skip word, from `from` (the byte after the
// word) to `to`, lands on a further operand of the same condition rather
// than at its end. An AND followed by an OR (or an OR by an AND) jumps
// over its right operand and the other operator's skip word to the next
// operand, whose value will stand for the condition; the bytes jumped over
// then end in a skip word (and any closing group bytes). A jump to the end
// of a condition ends behind an operand that carries none.
bool stmt_skip_lands_on_operand(const uint8_t* from, const uint8_t* to);

// ---- block length constants of IF -----------------------------------------
// 0xEB n below 256, else 0xE8 00 00 and the BE16 length.
inline int stmt_block_length_size(uint32_t length) { return length < 256 ? 2 : 5; }
// Writes the constant; returns its size, or 0 when length > 0xFFFF.
int stmt_put_block_length(uint8_t* p, uint32_t length);
// Reads a constant at p: its size (2 or 5) and *length, or 0 when p holds none.
int stmt_get_block_length(const uint8_t* p, const uint8_t* end, uint32_t* length);

// ---- labels -----------------------------------------------------------------
constexpr int LABEL_PREFIX_SIZE = 6;  // 8E 6B F4 A1 and the BE16 label number
inline bool stmt_has_label_prefix(const uint8_t* code) {
  return code[0] == CODE_STMT_PREFIX && code[1] == STMT_LABEL && code[2] == CODE_INNER_SEPARATOR &&
         code[3] == CODE_LABEL_REF;
}
// The first statement token of a line's code (after the line number).
inline const uint8_t* stmt_first_token(const uint8_t* code) {
  return stmt_has_label_prefix(code) ? code + LABEL_PREFIX_SIZE : code;
}

// ---- big-endian helpers -----------------------------------------------------
inline uint16_t stmt_get16(const uint8_t* p) { return mem_load_be_word(p); }
inline void stmt_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// ---- variable references ---------------------------------------------------
// 0xC8..0xCF and a BE16 word: the low 13 bits the variable number, the top
// 3 bits flags that a binder rewriting the number must keep.
constexpr uint16_t VAR_NUMBER_MASK = 0x1FFF;
inline uint16_t stmt_var_number(const uint8_t* ref) {
  return stmt_get16(ref + 1) & VAR_NUMBER_MASK;
}
inline void stmt_set_var_number(uint8_t* ref, uint16_t number) {
  const uint16_t flags = stmt_get16(ref + 1) & static_cast<uint16_t>(~VAR_NUMBER_MASK);
  stmt_put16(ref + 1, static_cast<uint16_t>(flags | (number & VAR_NUMBER_MASK)));
}

// ---- walkers ----------------------------------------------------------------
enum RefKind : int {
  REF_VARIABLE = 0,     // 0xC0..0xDF; for 0xAE/0xAF the byte after the class
  REF_LABEL = 1,        // 0xA1
  REF_FUNCTION = 2,     // the 0xC9 of 0x8D 0xC9
  REF_FORMAT = 3,       // 0xA8..0xAD
  REF_DICT_FORMAT = 4,  // format references of 8E 7D 00 statements
  REF_SEPARATOR = 5,    // the next 0xE7 or 0xEC
  REF_AFTER_IF = 6,     // the next separator after an IF's blocks
};
// Position of the next reference of `kind` at or after pos, or nullptr at
// 0xF2, at `end`, in REM/TABLE statements and lines in error form.
// *out_flag is 1 when an extra 0x8E byte follows the reference's operands.
uint8_t* stmt_next_ref(uint8_t* pos, const uint8_t* end, int* out_flag, int kind);

// Turns every 0xA0 statement byte of g_cur_program back into 0x3D and
// clears g_program_changed.
void prog_restore_next_opcodes();
extern uint8_t g_program_changed;  // a NEXT was switched to its fast form

// ---- the loader's check of stored code --------------------------------------
// What the references of a program's lines may name: the sizes of its
// variable, label, long-function and format lists. short_names: an image
// without name tables, whose lines name variables by letter (converted by
// recompiling) and may use no numbered reference.
struct CodeLimits {
  uint32_t variables;
  uint32_t labels;
  uint32_t functions;
  uint32_t formats;
  bool short_names;
};
// Whether the code of one line (after its line number, up to the record's
// end) can be run and listed without reading outside it: every operand
// fits, the line ends with its one 0xF2, skip words and IF/ELSE block
// lengths land inside the line, in-line GOTO/GOSUB carry their target,
// statement prefixes name statements, the references fall inside the
// program's lists, and no run-time NEXT form is stored. A line in error
// form needs only its error number and column.
bool stmt_code_intact(const uint8_t* code, const uint8_t* end, const CodeLimits& limits);
