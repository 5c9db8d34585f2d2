// The grammar engine's static tables, generated from language/grammar.txt by
// language/tools/gen_grammar.cc (which checks the invariants stated below).
//
// Symbols are 12-bit values inside rule bodies, 16-bit elsewhere:
//   bits 10-11  kind: 0 terminal, 1 nonterminal (rule), 2 action, 3 end
//   bits 0-9    terminal number, rule number 1..317 or action number 1..187
// The end symbol 0xC00 stands first in an empty alternative.
//
// Tables:
//   g_syn_rule_table   3 bytes per rule 1..317: BE16 index (0-based) of the
//                      rule's first alternative, number of alternatives
//   g_syn_alt_first    per alternative, its first symbol (native order)
//   g_syn_alt_body     3 bytes per alternative: BE16 1-based index of its
//                      first body cell, number of body cells
//   g_syn_body_cells   12-bit cells packed two to three bytes: cell i is the
//                      big-endian word at byte (3*(i-1))/2, odd i its top
//                      12 bits, even i its low 12 bits
//
// Invariants the engine relies on (it takes the first alternative of each
// kind it finds): within one rule no two alternatives start with the same
// terminal, at most one starts with a nonterminal, at most one with an
// action and at most one is empty; every action-first alternative starts
// with [1] followed by the numeric expression R85.
#pragma once

#include <cstdint>

constexpr int SYN_RULE_COUNT = 317;
constexpr int SYN_ACTION_COUNT = 187;
constexpr int SYN_START_RULE = 2;
constexpr int SYN_EXPRESSION_RULE = 85;

constexpr uint16_t SYM_KIND_TERMINAL = 0x000;
constexpr uint16_t SYM_KIND_NONTERMINAL = 0x400;
constexpr uint16_t SYM_KIND_ACTION = 0x800;
constexpr uint16_t SYM_KIND_END = 0xC00;
constexpr uint16_t SYM_KIND_MASK = 0xC00;
constexpr uint16_t SYM_NUMBER_MASK = 0x3FF;
constexpr uint16_t SYM_EMPTY = 0xC00;

extern const uint8_t g_syn_rule_table[SYN_RULE_COUNT * 3];
extern const uint16_t g_syn_alt_first[];
extern const uint8_t g_syn_alt_body[];
extern const uint8_t g_syn_body_cells[];
extern const int g_syn_alt_count;
extern const int g_syn_cell_count;

// The keyword terminals the tables were generated with, so that a test can
// hold them against the lexer's keyword table.
struct SynKeywordTerminal {
  const char* name;
  uint16_t terminal;
  uint8_t token;
};
extern const SynKeywordTerminal g_syn_keyword_terminals[];
extern const int g_syn_keyword_terminal_count;

// Cell i (1-based) of the body table.
inline uint16_t syn_cell(int i) {
  const uint8_t* p = g_syn_body_cells + (3 * (i - 1)) / 2;
  uint16_t w = static_cast<uint16_t>((p[0] << 8) | p[1]);
  return (i & 1) ? static_cast<uint16_t>(w >> 4) : static_cast<uint16_t>(w & 0xFFF);
}
