// The grammar engine: predictive selection over the generated tables, the
// prediction stack in the value-stack area, token reading with keyword mode
// first and name mode second, and the end-of-line finish.
//
// Selection order for a nonterminal on top (each table invariant guarantees
// that at most one alternative of a kind qualifies):
//   a. the alternative that starts with the token's terminal; while a level
//      action is pending its second symbol runs first as the level test and
//      is consumed by it;
//   b. the action-first alternative ([1] R85) when R85 can start with the
//      token; the engine opens the expression level itself;
//   c. the nonterminal-first alternative when that nonterminal can start
//      with the token (one level deep);
//   d. the empty alternative: in keyword mode only when the symbols below
//      could take the token, in name mode at once.
// Nothing is ever undone: a token that fits nowhere is rejected and the
// lexer offers a shorter reading of the same text.
#include <cstring>
#include <vector>

#include "language/keyword.h"
#include "language/syntax.h"
#include "language/syntax_internal.h"
#include "language/syntax_tables.h"
#include "values/values.h"

namespace {

enum ParseResult { PARSE_CONSUMED, PARSE_REJECTED, PARSE_FAILED };

inline int rule_first_alt(int rule) {
  const uint8_t* p = g_syn_rule_table + 3 * (rule - 1);
  return (p[0] << 8) | p[1];
}
inline int rule_alt_count(int rule) { return g_syn_rule_table[3 * (rule - 1) + 2]; }
inline int alt_body_start(int alt) {
  const uint8_t* p = g_syn_alt_body + 3 * alt;
  return (p[0] << 8) | p[1];
}
inline int alt_body_count(int alt) { return g_syn_alt_body[3 * alt + 2]; }

inline bool pstack_empty(const CompilerState* st) { return st->pstack == st->pstack_base; }

bool pstack_push(CompilerState* st, uint16_t sym) {
  if (reinterpret_cast<uint8_t*>(st->pstack - 1) < reinterpret_cast<uint8_t*>(g_vstack_limit)) {
    syn_set_error(st, 33);
    return false;
  }
  *--st->pstack = sym;
  return true;
}

// Pushes the current alternative: its first symbol on top, the body cells
// below it in order. `skip` body cells at the front are left out (the
// level test consumed them).
bool push_current_alternative(CompilerState* st, bool with_first, int skip) {
  for (int i = st->alt_cells_left - 1; i >= skip; --i) {
    if (!pstack_push(st, syn_cell(st->alt_next_cell + i))) return false;
  }
  if (with_first && !pstack_push(st, st->alt_symbol)) return false;
  return true;
}

// Runs the actions on top of the prediction stack.
bool run_actions(CompilerState* st) {
  while (!pstack_empty(st) && (*st->pstack & SYM_KIND_MASK) == SYM_KIND_ACTION) {
    int action = *st->pstack++ & SYM_NUMBER_MASK;
    int r = syn_call_action(st, action);
    if (r == SYN_PUSH_ALTERNATIVE) {
      if (!push_current_alternative(st, true, 0)) return false;
    } else if (r == SYN_FAIL) {
      if (st->error == 0) st->error = 20;
      return false;
    }
  }
  return true;
}

int find_alt_index(int rule, uint16_t symbol, uint16_t mask) {
  int first = rule_first_alt(rule);
  int n = rule_alt_count(rule);
  for (int a = first; a < first + n; ++a) {
    if ((g_syn_alt_first[a] & static_cast<uint16_t>(~mask)) == symbol) return a;
  }
  return -1;
}

void select_alt(CompilerState* st, int alt) {
  st->alt_symbol = g_syn_alt_first[alt];
  st->alt_next_cell = alt_body_start(alt);
  st->alt_cells_left = alt_body_count(alt);
}

bool can_start_terminal(int rule, uint16_t terminal) { return find_alt_index(rule, terminal, 0) >= 0; }

// The level test of the alternative just selected: its second symbol runs as
// an action; 0 clears the pending flag and logs the context level.
// Returns 0 passed (the test consumed its cell), 1 refused.
int level_test(CompilerState* st) {
  if (st->alt_cells_left == 0) return 0;
  uint16_t second = syn_cell(st->alt_next_cell);
  if ((second & SYM_KIND_MASK) != SYM_KIND_ACTION) return 0;
  int r = syn_call_action(st, second & SYM_NUMBER_MASK);
  if (r != SYN_DONE) return 1;
  st->lex.flags &= ~SYN_FLAG_LEVEL_PENDING;
  if (!syn_log_level(st, st->context_level)) return 1;
  return 0;
}

// Whether the symbols below the top could take the token (keyword mode's
// guard before an empty alternative).
bool empty_lookahead(CompilerState* st) {
  uint16_t terminal = st->lex.terminal;
  for (uint16_t* p = st->pstack + 1; p < st->pstack_base; ++p) {
    uint16_t s = *p;
    uint16_t kind = s & SYM_KIND_MASK;
    if (kind == SYM_KIND_ACTION) continue;
    if (kind == SYM_KIND_TERMINAL) return s == terminal;
    if (kind != SYM_KIND_NONTERMINAL) return false;
    int rule = s & SYM_NUMBER_MASK;
    if (can_start_terminal(rule, terminal)) return true;
    int a = find_alt_index(rule, SYM_KIND_NONTERMINAL, SYM_NUMBER_MASK);
    if (a >= 0 && can_start_terminal(g_syn_alt_first[a] & SYM_NUMBER_MASK, terminal)) return true;
    a = find_alt_index(rule, SYM_KIND_ACTION, SYM_NUMBER_MASK);
    if (a >= 0 && alt_body_count(a) > 0) {
      uint16_t next = syn_cell(alt_body_start(a));
      if ((next & SYM_KIND_MASK) == SYM_KIND_NONTERMINAL && can_start_terminal(next & SYM_NUMBER_MASK, terminal))
        return true;
    }
    if (find_alt_index(rule, SYM_EMPTY, 0) < 0) return false;
  }
  return false;
}

// Takes the empty alternative of the nonterminal on top. Returns 0 taken,
// 1 refused by the level test, -1 failed.
int take_empty(CompilerState* st, int alt) {
  select_alt(st, alt);
  int skip = 0;
  if (st->lex.flags & SYN_FLAG_LEVEL_PENDING) {
    if (level_test(st) != 0) return st->error ? -1 : 1;
    skip = st->alt_cells_left > 0 ? 1 : 0;
  }
  ++st->pstack;  // pop the nonterminal
  if (!push_current_alternative(st, false, skip)) return -1;
  return run_actions(st) ? 0 : -1;
}

ParseResult parse_token(CompilerState* st) {
  const uint16_t terminal = st->lex.terminal;
  for (;;) {
    if (pstack_empty(st)) {
      if (st->error == 0) st->error = 20;
      return PARSE_FAILED;
    }
    uint16_t top = *st->pstack;
    uint16_t kind = top & SYM_KIND_MASK;
    if (kind == SYM_KIND_TERMINAL) {
      if (top != terminal) {
        st->lex.flags |= SYN_FLAG_REJECTED;
        return PARSE_REJECTED;
      }
      ++st->pstack;
      return run_actions(st) ? PARSE_CONSUMED : PARSE_FAILED;
    }
    if (kind != SYM_KIND_NONTERMINAL) {
      if (st->error == 0) st->error = 20;
      return PARSE_FAILED;
    }
    int rule = top & SYM_NUMBER_MASK;

    // a. terminal-first
    int a = find_alt_index(rule, terminal, 0);
    if (a >= 0) {
      select_alt(st, a);
      int skip = 0;
      bool ok = true;
      if (st->lex.flags & SYN_FLAG_LEVEL_PENDING) {
        ok = level_test(st) == 0;
        skip = (ok && st->alt_cells_left > 0 &&
                (syn_cell(st->alt_next_cell) & SYM_KIND_MASK) == SYM_KIND_ACTION)
                   ? 1
                   : 0;
      }
      if (ok) {
        ++st->pstack;
        if (!push_current_alternative(st, true, skip)) return PARSE_FAILED;
        continue;
      }
      if (st->error) return PARSE_FAILED;
    }
    // b. action-first: [1] R85 with R85 able to start with the token
    a = find_alt_index(rule, SYM_KIND_ACTION, SYM_NUMBER_MASK);
    if (a >= 0 && alt_body_count(a) > 0) {
      uint16_t next = syn_cell(alt_body_start(a));
      if ((next & SYM_KIND_MASK) == SYM_KIND_NONTERMINAL &&
          can_start_terminal(next & SYM_NUMBER_MASK, terminal)) {
        select_alt(st, a);
        if (!syn_open_level(st, false)) return PARSE_FAILED;
        ++st->pstack;
        if (!push_current_alternative(st, false, 0)) return PARSE_FAILED;
        continue;
      }
    }
    // c. nonterminal-first
    a = find_alt_index(rule, SYM_KIND_NONTERMINAL, SYM_NUMBER_MASK);
    if (a >= 0 && can_start_terminal(g_syn_alt_first[a] & SYM_NUMBER_MASK, terminal)) {
      select_alt(st, a);
      ++st->pstack;
      if (!push_current_alternative(st, true, 0)) return PARSE_FAILED;
      continue;
    }
    // d. empty
    a = find_alt_index(rule, SYM_EMPTY, 0);
    if (a >= 0 && (!(st->lex.flags & SYN_FLAG_KEYWORD) || empty_lookahead(st))) {
      int r = take_empty(st, a);
      if (r < 0) return PARSE_FAILED;
      if (r == 0) continue;
    }
    if (st->error) return PARSE_FAILED;
    st->lex.flags |= SYN_FLAG_REJECTED;
    return PARSE_REJECTED;
  }
}

// End of the text: every symbol left must be a nonterminal that can be
// empty.
bool finish(CompilerState* st) {
  while (!pstack_empty(st)) {
    uint16_t top = *st->pstack;
    if ((top & SYM_KIND_MASK) != SYM_KIND_NONTERMINAL) return false;
    int a = find_alt_index(top & SYM_NUMBER_MASK, SYM_EMPTY, 0);
    if (a < 0) return false;
    if (take_empty(st, a) != 0) return false;
  }
  return true;
}

uint8_t start_state_for(const CompilerState* st) {
  if (pstack_empty(st)) return LEX_START_NORMAL;
  uint16_t top = *st->pstack;
  if (top == (SYM_KIND_NONTERMINAL | SYN_START_RULE)) return LEX_START_DIGITS;
  if (st->lex.flags & SYN_FLAG_TEXT_MODE) return LEX_START_TEXT;
  if (top == TERM_HEX_PAIRS) return LEX_START_HEX_PAIRS;
  if (top == TERM_TEXT) return LEX_START_TEXT;
  if (top == TERM_EQUALS) return LEX_START_EQUALS;
  return LEX_START_NORMAL;
}

// The normalised text is parsed from a private copy, so that the =: form
// can grow it without moving the code buffer behind the source cell.
std::vector<uint8_t>& text_copy() {
  static std::vector<uint8_t> buf;
  return buf;
}

}  // namespace

int syn_find_alternative(CompilerState* st, int nonterminal, uint16_t symbol, uint16_t mask) {
  int a = find_alt_index(nonterminal, symbol, mask);
  if (a < 0) return 0;
  select_alt(st, a);
  return 1;
}

int syn_can_start(CompilerState* st, int nonterminal) {
  return can_start_terminal(nonterminal, st->lex.terminal) ? 1 : 0;
}

void syn_set_error(CompilerState* st, int error) {
  if (st->error == 0) st->error = static_cast<uint8_t>(error);
}

bool syn_replace_text(CompilerState* st, uint32_t pos, uint32_t remove, const uint8_t* insert, uint32_t n) {
  std::vector<uint8_t>& buf = text_copy();
  uint32_t end = st->lex.end;
  if (pos + remove > end || end - remove + n > 0xFFF0) {
    syn_set_error(st, 20);
    return false;
  }
  std::vector<uint8_t> tail(buf.begin() + pos + remove, buf.begin() + end);
  buf.resize(pos);
  buf.insert(buf.end(), insert, insert + n);
  buf.insert(buf.end(), tail.begin(), tail.end());
  st->lex.text = buf.data();
  st->lex.end = static_cast<uint32_t>(buf.size());
  return true;
}

ValueCell* syn_compile_line(ValueCell* top) {
  CompilerState st;
  std::memset(&st, 0, sizeof st);
  ValueCell* cell = top;
  const uint8_t* src = val_string_bytes(cell);
  uint32_t len = val_string_len(cell);
  std::vector<uint8_t>& buf = text_copy();
  buf.assign(src, src + len);
  lex_begin(&st.lex, buf.data(), len < 3 ? len : 3, len);
  st.text_cell = cell->low;
  syn_state_init(&st);

  st.pstack_base = reinterpret_cast<uint16_t*>(cell);
  st.pstack = st.pstack_base;
  bool ok = pstack_push(&st, SYM_KIND_NONTERMINAL | SYN_START_RULE);
  bool clean_end = false;
  uint32_t error_column = st.lex.pos;
  while (ok) {
    bool rejected = st.lex.flags & SYN_FLAG_REJECTED;
    if (!rejected) {
      st.lex.saved_pos = st.lex.pos;
      st.lex.flags |= SYN_FLAG_KEYWORD;
    }
    uint8_t state = start_state_for(&st);
    int r = lex_next_token(&st.lex, &state);
    if (r == LEX_NO_TOKEN && (st.lex.flags & SYN_FLAG_KEYWORD)) {
      // keyword readings exhausted: name mode from the saved position
      st.lex.flags &= ~(SYN_FLAG_KEYWORD | SYN_FLAG_REJECTED);
      st.lex.pos = st.lex.saved_pos;
      state = start_state_for(&st);
      r = lex_next_token(&st.lex, &state);
    }
    if (r == LEX_END) {
      clean_end = finish(&st);
      break;
    }
    // the error column: the last token read, or where no token could be
    error_column = st.lex.token_start;
    if (r != LEX_TOKEN) break;
    ParseResult p = parse_token(&st);
    if (p == PARSE_FAILED) break;
    if (p == PARSE_CONSUMED) st.lex.flags &= ~SYN_FLAG_REJECTED;
  }
  if (clean_end && st.error == 0 && syn_room(&st, 1)) {
    syn_build_image(&st, cell);
  } else {
    syn_build_error_image(&st, cell, st.error ? st.error : 20, error_column);
  }
  return cell;
}

bool syn_word_starts_numeric_only(const char* word) {
  constexpr int kNumericExpression = 85;
  constexpr int kStringOperand = 222;
  const uint16_t t = kw_terminal_of(word);
  if (t == 0) return false;
  return find_alt_index(kNumericExpression, t, 0) >= 0 && find_alt_index(kStringOperand, t, 0) < 0;
}

bool syn_word_starts_string_only(const char* word) {
  constexpr int kNumericExpression = 85;
  constexpr int kStringOperand = 222;
  const uint16_t t = kw_terminal_of(word);
  if (t == 0) return false;
  return find_alt_index(kStringOperand, t, 0) >= 0 && find_alt_index(kNumericExpression, t, 0) < 0;
}
