// The lexer automaton and its checkpoint stack.
//
// Checkpoints: the state after the first character and every checkpoint
// state push an entry {state, buffer length, position}. A state that is no
// checkpoint is held in one tentative entry above the last checkpoint, which
// the next such state overwrites; so a rejected reading falls back to the
// last checkpoint (F N X without a parenthesis falls back to the name F).
#include "language/lexer.h"

#include "language/keyword.h"

uint8_t g_shortvar_mode = 0;

namespace {

struct Transition {
  uint8_t cls;
  uint8_t to;
};

// clang-format off
// Transitions per state, tried in order; {0, 0} ends a row.
constexpr int kStates = 70;
constexpr Transition kRows[kStates][18] = {
  /* 0 */ {},
  /* 1 */ {{0,13},{2,27},{3,23},{7,2},{8,12},{9,4},{10,6},{11,8},{12,10},{13,11},
           {14,32},{15,43},{23,49},{24,7},{26,58},{31,64},{33,64}},
  /* 2 */ {{6,2},{7,3}},
  /* 3 */ {},
  /* 4 */ {{20,5}},
  /* 5 */ {},
  /* 6 */ {{10,7}},
  /* 7 */ {},
  /* 8 */ {{12,9},{13,9}},
  /* 9 */ {},
  /* 10 */ {{11,9},{13,9}},
  /* 11 */ {{1,61},{11,9},{12,9}},
  /* 12 */ {},
  /* 13 */ {{1,18},{15,16},{27,15},{29,14},{31,62}},
  /* 14 */ {},
  /* 15 */ {{15,16},{28,15},{29,14},{31,62}},
  /* 16 */ {{20,17},{30,59}},
  /* 17 */ {},
  /* 18 */ {{15,16},{28,19},{29,14},{31,62}},
  /* 19 */ {{1,22},{13,21},{15,16},{20,20},{27,15},{30,14},{31,62}},
  /* 20 */ {},
  /* 21 */ {},
  /* 22 */ {{15,16},{28,22},{29,14},{31,62}},
  /* 23 */ {{15,16},{16,18},{17,24},{27,15},{29,14},{31,62}},
  /* 24 */ {{1,25}},
  /* 25 */ {{15,53},{20,26},{28,25}},
  /* 26 */ {},
  /* 27 */ {{2,27},{14,33},{18,28}},
  /* 28 */ {{2,31},{4,30},{21,29}},
  /* 29 */ {{2,31}},
  /* 30 */ {{2,31}},
  /* 31 */ {{2,31}},
  /* 32 */ {{2,33}},
  /* 33 */ {{2,33},{18,28}},
  /* 34 */ {{5,35}},
  /* 35 */ {{5,36}},
  /* 36 */ {{5,35}},
  /* 37 */ {{2,37}},
  /* 38 */ {}, /* 39 */ {}, /* 40 */ {}, /* 41 */ {},
  /* 42 */ {{19,42}},
  /* 43 */ {{5,44},{15,46}},
  /* 44 */ {{5,45}},
  /* 45 */ {{5,44},{15,46}},
  /* 46 */ {},
  /* 47 */ {{13,48}},
  /* 48 */ {},
  /* 49 */ {{32,50}},
  /* 50 */ {{32,51}},
  /* 51 */ {{23,52},{32,51}},
  /* 52 */ {},
  /* 53 */ {{20,54}},
  /* 54 */ {}, /* 55 */ {}, /* 56 */ {}, /* 57 */ {},
  /* 58 */ {{15,16},{28,15},{29,14}},
  /* 59 */ {}, /* 60 */ {},
  /* 61 */ {{1,61}},
  /* 62 */ {{30,63}},
  /* 63 */ {},
  /* 64 */ {{35,65}},
  /* 65 */ {{14,66},{15,69},{35,65}},
  /* 66 */ {{34,67}},
  /* 67 */ {{20,68},{34,67}},
  /* 68 */ {}, /* 69 */ {},
};

// Tokens of the name and literal states: terminal and code byte; code 0 with
// terminal TERM_RELATION in state 9 is computed from the pair.
struct NameToken {
  uint8_t state;
  uint16_t terminal;
  uint8_t code;
};
const NameToken kNameTokens[] = {
  {3, TERM_STRING, 0xE3},        {8, TERM_RELATION, 0x55},
  {9, TERM_RELATION, 0},         {10, TERM_RELATION, 0x59},
  {11, TERM_RELATION, 0x54},     {13, TERM_NUMERIC_NAME, 0xC8},
  {15, TERM_NUMERIC_NAME, 0xC8}, {18, TERM_NUMERIC_NAME, 0xC8},
  {19, TERM_NUMERIC_NAME, 0xC8}, {22, TERM_NUMERIC_NAME, 0xC8},
  {23, TERM_NUMERIC_NAME, 0xC8}, {14, TERM_NUMERIC_ARRAY_NAME, 0xC8},
  {20, TERM_NUMERIC_ARRAY_NAME, 0xC8}, {16, TERM_STRING_NAME, 0xCC},
  {17, TERM_STRING_ARRAY_NAME, 0xCC},  {59, TERM_STRING_SUBSTRING_NAME, 0xCC},
  {62, TERM_INTEGER_NAME, 0xC8}, {63, TERM_INTEGER_ARRAY_NAME, 0xC8},
  {26, TERM_FN_CALL, 0x8F},      {54, TERM_STRING_FN_CALL, 0x8F},
  {27, TERM_NUMBER, 0},          {31, TERM_NUMBER, 0},
  {32, TERM_NUMBER, 0},          {33, TERM_NUMBER, 0},
  {36, TERM_HEX_PAIRS, 0xFB},    {37, TERM_LINE_NUMBER, 0xE0},
  {42, TERM_TEXT, 0x00},         {46, TERM_HEX_STRING, 0xE5},
  {48, TERM_EQUALS, 0x00},       {52, TERM_MNEMONIC, 0xFF},
  {65, TERM_FORMAT_NAME, 0xA8},  {67, TERM_FORMAT_DATA_NAME, 0xAA},
  {68, TERM_FORMAT_DATA_NAME_OCCURRENCE, 0xAC},
  {69, TERM_FORMAT_STRING_NAME, 0xAE},
};
// clang-format on

constexpr bool letter(uint8_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

// clang-format off
constexpr bool char_in_class(uint8_t c, int cls) {
  switch (cls) {
    case 0: return letter(c) && c != 'F';
    case 1: return letter(c);
    case 2: return digit(c);
    case 3: return c == 'F';
    case 4: return c == '-';
    case 5: return digit(c) || (c >= 'A' && c <= 'F');
    case 6: return c != '"';
    case 7: return c == '"';
    case 8:
      switch (c) {
        case ')': case '(': case ':': case '+': case '/': case ',': case ';':
        case '-': case '?': case '!': case '[': case '&':
          return true;
        default:
          return false;
      }
    case 9: return c == '@';
    case 10: return c == '*';
    case 11: return c == '>';
    case 12: return c == '<';
    case 13: return c == '=';
    case 14: return c == '.';
    case 15: return c == '$';
    case 16: return letter(c) && c != 'N';
    case 17: return c == 'N';
    case 18: return c == 'E';
    case 19: return true;
    case 20: return c == '(';
    case 21: return c == '+';
    case 22: return letter(c) || digit(c);
    case 23: return c == '\'';
    case 24: return c == '^';
    case 25: return false;
    case 26: return c == ']';
    case 27: return digit(c) || c == '_';
    case 28: return letter(c) || digit(c) || c == '_';
    case 29: return c == '(' || c == '[';
    case 30: return c == '[';
    case 31: return c == '%';
    case 32:
      return letter(c) || digit(c) || c == '_' || c == '+' || c == '-' || c == '.';
    case 33: return c == '#';
    case 34:
      return letter(c) || digit(c) || c == '%' || c == '-' || c == '_' || c >= 0x80;
    case 35:
      if (c < 0x20 || c > 0x7E) return false;
      switch (c) {
        case '=': case '.': case ';': case ',': case '$': case '&': case ' ':
          return false;
        default:
          return true;
      }
    default:
      return false;
  }
}

// clang-format on

// Next state for every (state, character): the transitions tried in order,
// folded into one lookup; 0 = no transition. The classes are tabulated first
// and each row is laid down from its last transition to its first, so the
// first transition that matches wins; this keeps the constant evaluation
// within clang's default step limit.
struct NextTable {
  uint8_t next[kStates][256];
};
constexpr int kClasses = 36;
struct ClassTable {
  bool in[kClasses][256];
};
constexpr ClassTable build_classes() {
  ClassTable t{};
  for (int cls = 0; cls < kClasses; ++cls) {
    for (int c = 0; c < 256; ++c) t.in[cls][c] = char_in_class(static_cast<uint8_t>(c), cls);
  }
  return t;
}
constexpr NextTable build_next() {
  constexpr ClassTable classes = build_classes();
  NextTable t{};
  for (int st = 0; st < kStates; ++st) {
    int n = 0;
    while (n < 18 && kRows[st][n].to != 0) ++n;
    for (int i = n - 1; i >= 0; --i) {
      const bool* in = classes.in[kRows[st][i].cls];
      for (int c = 0; c < 256; ++c) {
        if (in[c]) t.next[st][c] = kRows[st][i].to;
      }
    }
  }
  return t;
}
constexpr NextTable kNext = build_next();

bool is_checkpoint_state(uint8_t s) {
  return (s >= 13 && s <= 23) || s == 28 || s == 58 || s == 59 || s == 61 || s == 62 || s == 63 ||
         s == 65 || s == 67 || s == 68;
}

// clang-format off
bool is_keyword_state(uint8_t s) {
  switch (s) {
    case 5: case 6: case 7: case 11: case 12: case 18: case 19: case 20:
    case 21: case 22: case 58: case 61:
      return true;
    default:
      return false;
  }
}

// clang-format on

const NameToken* name_token(uint8_t s) {
  for (const NameToken& t : kNameTokens) {
    if (t.state == s) return &t;
  }
  return nullptr;
}

// States inside or at the end of a literal token, whose text the actions
// read from the line rather than from the recorded buffer.
bool is_literal_state(uint8_t s) {
  return (s >= 2 && s <= 3) || (s >= 27 && s <= 37) || (s >= 42 && s <= 46) ||
         (s >= 49 && s <= 52);
}

void push_entry(LexState* lx, uint8_t state, bool checkpoint) {
  if (lx->top_tentative) {
    // The tentative entry is overwritten, or kept under a new checkpoint.
    if (!checkpoint) {
      lx->checkpoints[lx->checkpoint_top] = {state, lx->buffer_length, lx->pos};
      return;
    }
    lx->top_tentative = 0;
  }
  ++lx->checkpoint_top;
  lx->checkpoints[lx->checkpoint_top] = {state, lx->buffer_length, lx->pos};
  lx->top_tentative = checkpoint ? 0 : 1;
}

// Step 5 of the reading: does the top entry name a token in this mode?
bool interpret_top(LexState* lx) {
  const LexCheckpoint& top = lx->checkpoints[lx->checkpoint_top];
  if (lx->flags & SYN_FLAG_KEYWORD) {
    return is_keyword_state(top.state) && kw_lookup(lx) == 1;
  }
  const NameToken* t = name_token(top.state);
  if (t == nullptr) return false;
  uint8_t code = t->code;
  if (top.state == 9) code = lex_relation_code(lx->buffer);
  if (g_shortvar_mode && (code == 0xC8 || code == 0xCC) && !lex_short_name_ok(lx)) {
    return false;
  }
  lx->terminal = t->terminal;
  lx->code = code;
  return true;
}

bool at_word_boundary(const LexState* lx) {
  if (lx->pos >= lx->end) return true;
  uint8_t c = lx->text[lx->pos];
  return c == ' ' || c == '(' || c == '=';
}

// Steps 6 and 5: drop readings until one names a token (0) or none is left (2).
int offer_shorter(LexState* lx, uint8_t* state) {
  const bool boundary = (lx->flags & SYN_FLAG_KEYWORD) && !g_shortvar_mode;
  for (;;) {
    if (lx->checkpoint_top <= 0) return LEX_NO_TOKEN;
    do {
      --lx->checkpoint_top;
      lx->top_tentative = 0;
      const LexCheckpoint& top = lx->checkpoints[lx->checkpoint_top];
      lx->buffer_length = top.buffer_length;
      lx->pos = top.pos;
    } while (boundary && lx->checkpoint_top > 0 && !at_word_boundary(lx));
    if (interpret_top(lx)) {
      *state = lx->checkpoints[lx->checkpoint_top].state;
      return LEX_TOKEN;
    }
  }
}

}  // namespace

bool syn_char_class(uint8_t c, int cls) { return char_in_class(c, cls); }

int lex_step(uint8_t c, uint8_t* state) {
  if (*state >= kStates) return 0;
  const uint8_t to = kNext.next[*state][c];
  if (to == 0) return 0;
  *state = to;
  return 1;
}

uint8_t lex_relation_code(const uint8_t* two) {
  static const char kPairs[] = "><V<>V=<W<=W=>X>=X";
  for (int i = 0; i + 2 < static_cast<int>(sizeof kPairs); i += 3) {
    if (two[0] == kPairs[i] && two[1] == kPairs[i + 1]) {
      return static_cast<uint8_t>(kPairs[i + 2]);
    }
  }
  return 0;
}

bool lex_short_name_ok(const LexState* lx) {
  int n = lx->buffer_length;
  const uint8_t* b = lx->buffer;
  if (n > 0 && b[n - 1] == '[') {
    --n;  // a "$" before "[" stays, and so refuses the name
  } else {
    if (n > 0 && b[n - 1] == '(') --n;
    if (n > 0 && b[n - 1] == '$') --n;
  }
  if (n == 1) return true;
  return n == 2 && digit(b[1]);
}

void lex_begin(LexState* lx, const uint8_t* text, uint32_t start, uint32_t end) {
  *lx = LexState{};
  lx->text = text;
  lx->pos = start;
  lx->token_start = start;
  lx->saved_pos = start;
  lx->end = end;
  lx->checkpoint_top = -1;
}

int lex_next_token(LexState* lx, uint8_t* state) {
  if (lx->flags & SYN_FLAG_REJECTED) {
    lx->flags &= ~SYN_FLAG_REJECTED;
    return offer_shorter(lx, state);
  }
  const bool skip_blanks = (lx->flags & SYN_FLAG_KEYWORD) || g_shortvar_mode;
  while (lx->pos < lx->end && lx->text[lx->pos] == ' ') ++lx->pos;
  lx->token_start = lx->pos;
  lx->buffer_length = 0;
  lx->checkpoint_top = -1;
  lx->top_tentative = 0;

  uint8_t st = *state;
  int recorded = 0;
  bool consumed = false;
  while (lx->pos < lx->end) {
    uint8_t c = lx->text[lx->pos];
    if (c == ' ') {
      uint32_t q = lx->pos;
      while (q < lx->end && lx->text[q] == ' ') ++q;
      // Blanks inside a token: in keyword and short-name mode always; in
      // long-name mode only between the two characters of a relation.
      bool inside = skip_blanks;
      if (!inside && (st == 8 || st == 10 || st == 11) && q < lx->end) {
        uint8_t probe = st;
        inside = lex_step(lx->text[q], &probe) == 1 && probe == 9;
      }
      if (inside && st != 2 && st != 42 && q < lx->end) {
        uint8_t probe = st;
        if (lex_step(lx->text[q], &probe) == 0) break;  // blanks end the token
        lx->pos = q;
        continue;
      }
    }
    if (lex_step(c, &st) == 0) break;
    ++lx->pos;
    consumed = true;
    if (recorded < LEX_BUFFER_MAX) {
      lx->buffer[lx->buffer_length++] = c;
      ++recorded;
      push_entry(lx, st, recorded == 1 || is_checkpoint_state(st));
    } else if (is_literal_state(st)) {
      // Past the recorded prefix a name keeps the kind its 21st character
      // gave it, but a literal (string, hex string, mnemonic, number, text)
      // must follow the automaton to its end, or no string constant longer
      // than the prefix could ever be read. Its bytes come from the text.
      LexCheckpoint& top = lx->checkpoints[lx->checkpoint_top];
      top.state = st;
      top.pos = lx->pos;
    }
  }
  if (!consumed) return lx->pos >= lx->end ? LEX_END : LEX_NO_TOKEN;

  // The token ends where the scan stopped, also past the 21st character.
  if (interpret_top(lx)) {
    *state = lx->checkpoints[lx->checkpoint_top].state;
    return LEX_TOKEN;
  }
  return offer_shorter(lx, state);
}
