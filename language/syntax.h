// The line compiler: a predictive, table-driven parser over the grammar
// tables (language/syntax_tables.h) whose action symbols write postfix
// statement code (language/stmt_code.h).
//
// The engine never backs up over consumed text: when a token fits nowhere
// the lexer is asked for a shorter reading of the same text, and when no
// reading fits, the line is rejected with an error number and the column of
// the last token read. Actions keep their bookkeeping in CompilerState.
#pragma once

#include <cstdint>

#include "language/lexer.h"
#include "values/value_cell.h"

// Flag bits of the shared flag word (lex.flags) owned by the actions; the
// engine's and lexer's bits are in language/lexer.h.
constexpr uint32_t SYN_FLAG_KEEP_LAST = 0x1;        // action 124, tested by 37
constexpr uint32_t SYN_FLAG_SEPARATOR = 0x2;        // separator context (after 0xF4)
constexpr uint32_t SYN_FLAG_ONCE_4 = 0x4;           // once per statement (50)
constexpr uint32_t SYN_FLAG_TEXT_MODE = 0x8;        // rest of the line is text
constexpr uint32_t SYN_FLAG_EMITTED = 0x40;         // a byte was emitted
constexpr uint32_t SYN_FLAG_ONCE_100 = 0x100;       // once per statement (142)
constexpr uint32_t SYN_FLAG_LABEL_JUST = 0x200;     // a label definition was just emitted
constexpr uint32_t SYN_FLAG_ONCE_400 = 0x400;       // once (125/126)
constexpr uint32_t SYN_FLAG_CLAUSE_1000 = 0x1000;
constexpr uint32_t SYN_FLAG_CLAUSE_2000 = 0x2000;
constexpr uint32_t SYN_FLAG_LABEL_LINE = 0x4000;    // the line starts with a label
constexpr uint32_t SYN_FLAG_FMT_PAIR = 0x8000;
constexpr uint32_t SYN_FLAG_FMT_COND = 0x10000;
constexpr uint32_t SYN_FLAG_ARRAY_FORM = 0x20000;
constexpr uint32_t SYN_FLAG_PERCENT = 0x40000;      // a % name was read

// Limits of the state's stacks.
// The level log takes one entry per open operand. It holds more than the
// 20 entries of the original layout so that expressions nested as deep as
// the argument counters allow keep exact precedence; a full log is 35.
constexpr int SYN_LEVEL_LOG_MAX = 128;
constexpr int SYN_OPSTACK_SIZE = 48;
constexpr int SYN_STRUCT_MAX = 40;
constexpr int SYN_BLOCK_MAX = 40;
constexpr int SYN_ARGS_MAX = 48;
constexpr int SYN_SMALL_COUNTERS_MAX = 20;
constexpr int SYN_OPTIONAL_SLOTS = 3;
constexpr int SYN_MARKS_MAX = 8;
constexpr int SYN_NAME_MAX_VARIABLES = 255;  // reference numbers stay in one byte

// Kinds of structure stack entries.
enum SynStructKind : uint8_t {
  SYN_STRUCT_LEVEL = 0,        // expression level
  SYN_STRUCT_OR_SKIP = 1,      // open OR skip word (jump when true)
  SYN_STRUCT_AND_SKIP = 2,     // open AND skip word (jump when false)
  SYN_STRUCT_GROUP_OPEN = 3,   // 0x50 emitted
  SYN_STRUCT_GROUP_CLOSE = 4,  // 0x51 emitted
};

struct SynStructEntry {
  uint8_t kind;
  uint32_t pos;  // output offset
};

// Name lists of a statement, in the order of their kinds in references.
enum SynNameKind : int {
  SYN_NAMES_VARIABLES = 0,
  SYN_NAMES_LABELS = 1,
  SYN_NAMES_FUNCTIONS = 2,
  SYN_NAMES_FORMATS = 3,
};

// One compilation. Output positions are offsets from the partition base
// (the code buffer starts at the top of the string work area); the four
// private name lists live at the end of the string work area.
struct CompilerState {
  LexState lex;  // lex.flags is the shared flag word
  uint32_t text_cell;  // partition offset of the normalised source text

  // precedence machinery
  uint8_t level_log[SYN_LEVEL_LOG_MAX];
  uint8_t level_count;
  uint8_t context_level;
  uint8_t limit_level;

  // operator stack, filled downward: op_top == SYN_OPSTACK_SIZE is empty
  uint8_t opstack[SYN_OPSTACK_SIZE];
  uint8_t op_top;

  SynStructEntry structs[SYN_STRUCT_MAX];
  int struct_top;  // -1: empty
  uint32_t blocks[SYN_BLOCK_MAX];  // output offsets of open block constants
  int block_count;
  bool condition_mark;
  uint16_t args[SYN_ARGS_MAX];
  int arg_top;  // -1: empty

  // parenthesis groups opened by action 53 (1) or not (0)
  uint8_t paren_groups[64];
  int paren_depth;

  // code buffer
  uint32_t out_start;   // the leading 0xE0 of the line number
  uint32_t out_pos;     // next free byte
  int64_t pending_pos;  // the pending 0xF0, -1 none
  // Bytes marked by action 104, each with the operator-stack top at the
  // time: a WIN( query nested in the arguments of another marks its own
  // byte, and action 119 of the outer one must still reach the outer byte.
  uint32_t marked[SYN_MARKS_MAX];
  uint8_t marked_op_top[SYN_MARKS_MAX];
  int marked_count;
  uint32_t insert_point;
  uint32_t ref_start;
  uint32_t optional_slots[SYN_OPTIONAL_SLOTS];
  uint8_t optional_count;
  uint8_t a5_count;
  int item_counter;  // 0: not counting
  // key definitions of MSORT, SISAM and ADDSORT: A the definitions, B the
  // parts of the current one
  uint8_t option_a, option_b;
  uint8_t small_counters[SYN_SMALL_COUNTERS_MAX];
  uint8_t small_count;
  uint32_t target_pos;  // source position of an assignment target (=: form)
  uint32_t label_pos;   // source position of a label definition's name
  uint16_t last_outer_args;  // the outermost argument counter when it closed

  // private name lists: start offsets and lengths (each ends with its 0)
  uint32_t names_start[4];
  uint32_t names_len[4];
  uint32_t names_floor;  // lowest offset the lists occupy
  uint32_t names_end;    // end of the string work area

  // prediction stack in the value-stack area, growing downward
  uint16_t* pstack_base;  // empty when pstack == pstack_base
  uint16_t* pstack;

  // current alternative
  int alt_next_cell;
  int alt_cells_left;
  uint16_t alt_symbol;

  uint8_t error;  // 0 until an error is recorded
};

// Action results.
enum SynActionResult : int {
  SYN_DONE = 0,
  SYN_NOT_APPLICABLE = 1,
  SYN_PUSH_ALTERNATIVE = 2,
  SYN_FAIL = 3,
};

// Compiles the normalised source text in the top cell of the value stack;
// the cell then holds the StatementImage (success or error form) and the
// string work area ends after it. Syntax errors do not raise: they give the
// error form (20 syntax, 33 memory, 35 nesting).
ValueCell* syn_compile_line(ValueCell* top);

// Engine operations the actions use.
int syn_find_alternative(CompilerState* st, int nonterminal, uint16_t symbol, uint16_t mask);
int syn_can_start(CompilerState* st, int nonterminal);
int syn_call_action(CompilerState* st, int action);
// 1 when n more code bytes fit below the name lists, else 0 with error 33.
int syn_room(CompilerState* st, uint32_t n);

// Image builders: the success image or the error form in the source cell.
void syn_build_image(CompilerState* st, ValueCell* cell);
void syn_build_error_image(CompilerState* st, ValueCell* cell, int error, uint32_t column);

// Whether the parenthesised group whose text starts at pos (just after its
// "(") holds the word AND or OR, as the compiler decides where 0x50/0x51
// stand: 1 yes, 0 no, -1 when no closing parenthesis comes before a ";"
// or the end. The lister asks the same question of the text it writes.
int syn_group_has_and_or(const uint8_t* text, uint32_t pos, uint32_t end);

// Whether a word (a keyword as typed, such as "CDS" or "PAD(") can start a
// string operand but not, by its own token, a numeric expression. Where the
// grammar offers a numeric expression through an action-first alternative,
// such a word is taken as a string and a relation after it does not parse;
// the lister keeps parentheses around such relations there.
bool syn_word_starts_string_only(const char* word);
// The converse: a word that starts a numeric expression and no string operand.
bool syn_word_starts_numeric_only(const char* word);
