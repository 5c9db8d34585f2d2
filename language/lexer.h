// The lexer of the line compiler: a table-driven automaton of 69 states
// over 36 character classes, with a checkpoint stack so that the parser can
// reject a token and be offered the next shorter reading of the same text.
//
// The parser asks for keywords first (keyword mode, blanks skipped inside
// the token) and for names and literals second (name mode). In long-name
// mode a keyword found by a shorter reading must end at a word boundary
// (blank, "(" or "="); in short-name mode (g_shortvar_mode) blanks are
// skipped everywhere and a variable name is one letter and an optional
// digit.
#pragma once

#include <cstdint>

// Terminal numbers of the tokens that end in the name and literal states.
// Keyword terminals come from language/keywords.txt and never collide with
// these (the generator checks it).
enum LexTerminal : uint16_t {
  TERM_LINE_NUMBER = 1,
  TERM_STRING_NAME = 6,
  TERM_TEXT = 13,  // the rest of the line
  TERM_NUMERIC_ARRAY_NAME = 14,
  TERM_INTEGER_ARRAY_NAME = 15,
  TERM_STRING_SUBSTRING_NAME = 16,
  TERM_EQUALS = 18,
  TERM_FORMAT_DATA_NAME = 19,
  TERM_FORMAT_DATA_NAME_OCCURRENCE = 20,
  TERM_FORMAT_NAME = 21,
  TERM_INTEGER_NAME = 22,
  TERM_NUMERIC_NAME = 23,
  TERM_STRING_ARRAY_NAME = 24,
  TERM_FORMAT_STRING_NAME = 25,
  TERM_NUMBER = 29,
  TERM_FN_CALL = 51,
  TERM_RELATION = 69,
  TERM_STRING = 111,
  TERM_HEX_PAIRS = 306,
  TERM_STRING_FN_CALL = 373,
  TERM_HEX_STRING = 374,
  TERM_MNEMONIC = 375,
};

// Start states chosen by the parser from the symbol it expects.
enum LexStartState : uint8_t {
  LEX_START_NORMAL = 1,
  LEX_START_HEX_PAIRS = 34,
  LEX_START_DIGITS = 37,  // a line number at the start of a line
  LEX_START_TEXT = 42,    // the rest of the line
  LEX_START_EQUALS = 47,
};

// Bits of the compiler's flag word that the lexer reads or writes; the
// other bits belong to the grammar engine and the actions.
constexpr uint32_t SYN_FLAG_LEVEL_PENDING = 0x10;
constexpr uint32_t SYN_FLAG_REJECTED = 0x20;  // offer the next shorter reading
constexpr uint32_t SYN_FLAG_KEYWORD = 0x80;   // keyword mode

// Results of lex_next_token.
enum LexResult : int {
  LEX_TOKEN = 0,     // terminal and code byte set, pos after the token
  LEX_END = 1,       // nothing left but blanks
  LEX_NO_TOKEN = 2,  // no reading of the text here
};

constexpr int LEX_BUFFER_MAX = 21;

struct LexCheckpoint {
  uint8_t state;
  uint8_t buffer_length;  // characters in the buffer when it was reached
  uint32_t pos;           // scan position after the character
};

// The lexer part of the compiler state. The grammar engine keeps one inside
// its CompilerState and uses `flags` as the compiler's shared flag word.
// Positions are byte indexes into `text`.
struct LexState {
  const uint8_t* text;
  uint32_t end;          // index of the end of the text
  uint32_t pos;          // scan position
  uint32_t token_start;  // first character of the current token
  uint32_t saved_pos;    // where name mode restarts after keyword mode
  uint32_t flags;
  uint16_t terminal;
  uint8_t code;
  uint8_t buffer_length;
  uint8_t buffer[LEX_BUFFER_MAX];
  int8_t checkpoint_top;  // -1: empty
  uint8_t top_tentative;  // the top entry holds a state that is no checkpoint
  LexCheckpoint checkpoints[LEX_BUFFER_MAX + 1];
};

extern uint8_t g_shortvar_mode;  // SHORTVAR in force

// Prepares a scan of text[start, end); the flags word is cleared.
void lex_begin(LexState* lx, const uint8_t* text, uint32_t start, uint32_t end);
// Reads the next token from lx->pos (or, with SYN_FLAG_REJECTED set, the
// next shorter reading of the previous one). *state is the start state on
// entry and the state of the token's reading on return.
int lex_next_token(LexState* lx, uint8_t* state);
// Looks the text buffer up in the keyword table: 1 and terminal/code set, or 0.
int kw_lookup(LexState* lx);
// One automaton step: 1 and the new state, or 0 when no transition accepts c.
int lex_step(uint8_t c, uint8_t* state);
// Whether c belongs to character class 0..35.
bool syn_char_class(uint8_t c, int cls);
// Code byte of a two-character relation ("<>", "=<", ">=", ...), 0 if none.
uint8_t lex_relation_code(const uint8_t* two);
// Whether the buffer is a variable name of short-name mode.
bool lex_short_name_ok(const LexState* lx);
