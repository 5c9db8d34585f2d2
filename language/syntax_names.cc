// The private name lists of a statement under compilation, and the name
// references the actions write.
//
// The four lists lie at the end of the string work area in the memory order
// functions, labels, formats, variables; each is a run of entries {length
// byte, name} closed by a 0 byte. They start 128 bytes below the end of the
// area and move down 64 bytes at a time when an append does not fit; they
// may never reach the code output (error 33). A name's number is its
// 1-based position in its list.
#include <cstring>

#include "language/syntax.h"
#include "language/syntax_internal.h"
#include "language/stmt_code.h"
#include "values/values.h"

namespace {

constexpr uint32_t NAMES_INITIAL_ROOM = 128;
constexpr uint32_t NAMES_MOVE_STEP = 64;
constexpr int MAX_TOKEN_NAME = 255;

// Memory order of the lists, by kind.
constexpr int kMemoryOrder[4] = {SYN_NAMES_FUNCTIONS, SYN_NAMES_LABELS, SYN_NAMES_FORMATS, SYN_NAMES_VARIABLES};

uint32_t names_used_end(const CompilerState* st) {
  return st->names_start[SYN_NAMES_VARIABLES] + st->names_len[SYN_NAMES_VARIABLES];
}

// Tokens whose reference waits on the operator stack for its subscripts.
bool is_subscripted_terminal(uint16_t terminal) {
  return terminal == TERM_NUMERIC_ARRAY_NAME || terminal == TERM_INTEGER_ARRAY_NAME ||
         terminal == TERM_STRING_ARRAY_NAME || terminal == TERM_STRING_SUBSTRING_NAME;
}

// Finds a name: its 1-based number, or 0.
int names_find(const CompilerState* st, int kind, const uint8_t* name, int n) {
  const uint8_t* p = val_addr(st->names_start[kind]);
  for (int number = 1;; ++number) {
    int len = *p;
    if (len == 0) return 0;
    if (len == n && std::memcmp(p + 1, name, n) == 0) return number;
    p += 1 + len;
  }
}

int names_count(const CompilerState* st, int kind) {
  const uint8_t* p = val_addr(st->names_start[kind]);
  int count = 0;
  while (*p != 0) {
    p += 1 + *p;
    ++count;
  }
  return count;
}

// Makes room for m more bytes at the end of the lists, moving all four
// down when needed.
bool names_make_room(CompilerState* st, uint32_t m) {
  while (names_used_end(st) + m > st->names_end) {
    if (st->names_floor < st->out_pos + NAMES_MOVE_STEP) {
      syn_set_error(st, 33);
      return false;
    }
    uint32_t used = names_used_end(st) - st->names_floor;
    std::memmove(val_addr(st->names_floor - NAMES_MOVE_STEP), val_addr(st->names_floor), used);
    st->names_floor -= NAMES_MOVE_STEP;
    for (int k = 0; k < 4; ++k) st->names_start[k] -= NAMES_MOVE_STEP;
  }
  return true;
}

}  // namespace

void syn_names_init(CompilerState* st) {
  st->names_end = g_strarea_limit;
  st->names_floor = st->names_end - NAMES_INITIAL_ROOM;
  for (int i = 0; i < 4; ++i) {
    int kind = kMemoryOrder[i];
    st->names_start[kind] = st->names_floor + i;
    st->names_len[kind] = 1;
    *val_addr(st->names_floor + i) = 0;
  }
}

int syn_names_add(CompilerState* st, int kind, const uint8_t* name, int n) {
  if (n <= 0 || n > MAX_TOKEN_NAME) {
    syn_set_error(st, 20);
    return 0;
  }
  int found = names_find(st, kind, name, n);
  if (found) return found;
  uint32_t m = static_cast<uint32_t>(n) + 1;
  if (!names_make_room(st, m)) return 0;
  // The new entry goes over the list's closing 0; the lists after it move up.
  uint32_t at = st->names_start[kind] + st->names_len[kind] - 1;
  uint32_t end = names_used_end(st);
  std::memmove(val_addr(at + m), val_addr(at), end - at);
  uint8_t* p = val_addr(at);
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, name, n);
  st->names_len[kind] += m;
  bool after = false;
  for (int i = 0; i < 4; ++i) {
    if (after) st->names_start[kMemoryOrder[i]] += m;
    if (kMemoryOrder[i] == kind) after = true;
  }
  return names_count(st, kind);
}

int syn_token_name(const CompilerState* st, uint8_t* out, int max) {
  int n = 0;
  for (uint32_t i = st->lex.token_start; i < st->lex.pos && i < st->lex.end; ++i) {
    uint8_t c = st->lex.text[i];
    if (c == ' ') continue;
    if (n < max) out[n] = c;
    ++n;
  }
  return n;
}

int syn_add_variable_name(CompilerState* st, const uint8_t* name, int n) {
  int number = syn_names_add(st, SYN_NAMES_VARIABLES, name, n);
  if (number > SYN_NAME_MAX_VARIABLES) {
    // The reference holds the number in one byte: the 256th distinct name
    // is refused rather than allowed to wrap onto the first.
    syn_set_error(st, 20);
    return 0;
  }
  return number;
}

bool syn_variable_ref(CompilerState* st, bool by_reference) {
  uint8_t name[MAX_TOKEN_NAME + 1];
  int n = syn_token_name(st, name, MAX_TOKEN_NAME);
  if (n > MAX_TOKEN_NAME) {
    syn_set_error(st, 20);
    return false;
  }
  bool deferred = false;
  int base = n;
  if (base > 0 && (name[base - 1] == '(' || name[base - 1] == '[')) {
    deferred = true;
    --base;
  }
  if (deferred && !is_subscripted_terminal(st->lex.terminal)) {
    // Past the lexer's recorded prefix a name keeps the kind its 21st
    // character gave it, so its text can end in "(" or "[" while the token
    // is a plain name. The grammar then expects no subscripts: deferring the
    // reference would leave it on the operator stack, behind whatever the
    // expression writes next, and the statement would run an operator short
    // of an operand. Such a name is a syntax error at the name.
    syn_set_error(st, 20);
    return false;
  }
  if (base > 0 && (name[base - 1] == '$' || name[base - 1] == '%')) --base;
  if (base > 33 || base == 0) {
    syn_set_error(st, 20);
    return false;
  }
  if (n >= 2 && name[n - 1] == '(' && name[n - 2] == '$') {
    --n;  // a string with a parenthesised substring is the string itself
  } else if (name[n - 1] == '(') {
    name[n - 1] = '[';  // arrays are kept under their bracket form
  }
  int number = syn_add_variable_name(st, name, n);
  if (number == 0) return false;
  uint8_t ref[3] = {static_cast<uint8_t>(st->lex.code + (by_reference ? 2 : 0)), 0,
                    static_cast<uint8_t>(number)};
  if (deferred) return syn_op_push_block(st, ref, 3);
  return syn_emit_bytes(st, ref, 3);
}

bool syn_add_label_name(CompilerState* st, const uint8_t* name, int n) {
  if (n <= 0 || n > 32) return false;  // refused: the line fails with 20
  int number = syn_names_add(st, SYN_NAMES_LABELS, name, n);
  if (number == 0) return false;
  if (st->out_pos < st->out_start + 2) return false;
  uint8_t* p = val_addr(st->out_pos - 2);
  p[0] = static_cast<uint8_t>(number >> 8);
  p[1] = static_cast<uint8_t>(number);
  return true;
}

bool syn_add_function_name(CompilerState* st, const uint8_t* name, int n) {
  int base = (n > 0 && name[n - 1] == '$') ? n - 1 : n;
  if (base <= 0 || base > 32) {
    syn_set_error(st, 20);
    return false;
  }
  int number = syn_names_add(st, SYN_NAMES_FUNCTIONS, name, n);
  if (number == 0) return false;
  uint8_t* p = val_addr(st->out_pos - 2);
  p[0] = static_cast<uint8_t>(number >> 8);
  p[1] = static_cast<uint8_t>(number);
  return true;
}

bool syn_add_format_ref(CompilerState* st, bool by_reference) {
  uint8_t text[MAX_TOKEN_NAME + 1];
  int n = syn_token_name(st, text, MAX_TOKEN_NAME);
  if (n > MAX_TOKEN_NAME || n < 2) {
    syn_set_error(st, 20);
    return false;
  }
  uint8_t cls = st->lex.code;
  bool occurrence = text[n - 1] == '(';
  if (occurrence) --n;
  int dot = -1;
  if (cls == 0xAA || cls == 0xAC) {
    for (int i = 0; i < n; ++i) {
      if (text[i] == '.') {
        dot = i;
        break;
      }
    }
    if (dot < 0 || dot == n - 1) {
      syn_set_error(st, 20);
      return false;
    }
  }
  int fmt_len = dot >= 0 ? dot : n;
  if (fmt_len < 2 || fmt_len > 21) {
    syn_set_error(st, 20);
    return false;
  }
  bool percent = text[0] == '%';
  int fmt = syn_names_add(st, SYN_NAMES_FORMATS, text, fmt_len);
  if (fmt == 0) return false;
  uint8_t ref[12] = {};
  ref[0] = static_cast<uint8_t>(cls + (by_reference ? 1 : 0));
  ref[2] = static_cast<uint8_t>(fmt >> 8);
  ref[3] = static_cast<uint8_t>(fmt);
  int size = 4;
  if (dot >= 0) {
    int dn = syn_names_add(st, SYN_NAMES_FORMATS, text + dot + 1, n - dot - 1);
    if (dn == 0) return false;
    ref[9] = static_cast<uint8_t>(dn >> 8);
    ref[10] = static_cast<uint8_t>(dn);
    size = 12;
  }
  if (occurrence) {
    // Deferred until the occurrence is written; the % mark travels in the
    // ordinal byte and becomes the 0x8E suffix when the reference is placed.
    if (percent) ref[1] = 0xFF;
    return syn_op_push_block(st, ref, size);
  }
  if (!syn_emit_bytes(st, ref, size)) return false;
  if (percent) return syn_emit(st, CODE_STMT_PREFIX);
  return true;
}
