// The lister walk: one pass over a statement image's code, keeping the text
// of pending operands as items at the end of the output so that operators,
// references and rules can join and punctuate them.
//
// Invariant: every byte written after the first pending item belongs to an
// item (lst_write attaches text to the last item), so item i always starts
// at the output length minus the lengths of the last i items.
#include "language/lister.h"

#include <cstring>
#include <string>
#include <vector>

#include "language/image.h"
#include "language/lister_internal.h"
#include "language/stmt_code.h"
#include "language/syntax.h"
#include "values/numtext.h"
#include "values/values.h"

uint8_t g_prm_listparen = 0;
uint8_t g_lst_trace_mode = 0;

namespace {

// clang-format off
const char* const kStatementNames[0x95] = {
  "GOTO", "GOSUB", "START", "RELEASE", "RUN", "CALL", "ENTER", "EXIT",
  "SETTRACE", "ENDTRACE", "ESCAPE", "LOAD", "DELETE", "EDIT", "MERGE", "LIST",
  "SAVE", "PROGRAM", "INDEXED", "SERIAL", "SORT", "DIRECT", "SYSTEM", "FILE",
  "ERASE", "ADD", "ADDR", "DROP", "ENABLE", "DISABLE", "RESERVE", "IGNORE",
  "OPEN", "CLOSE", "LOCK", "UNLOCK", "PUT", "PRINT", "WRITE", "REMOVE",
  "GET", "INPUT", "READ", "EXTRACT", "FIND", "RENAME", "FLOATING POINT", "PRECISION",
  "RESET", "CLEAR", "BEGIN", "STOP", "END", "ON", "GOTO", "GOSUB",
  "SETERR", "SETESC", "FOR", "EXITTO", "RETURN", "NEXT", "RETRY", "EXECUTE",
  "REM", "DIM", "TABLE", "IOLIST", "DEF", "SETTIME", "SETDAY", "WAIT",
  "IF", "LET", "INPUT RECORD", "READ RECORD", "EXTRACT RECORD", "FIND RECORD", "PRINT RECORD", "WRITE RECORD",
  "ENCRYPT", "PSAVE", "NOOP", "SYNC", "PREAD", "PREAD RECORD", "PEXTRACT", "PEXTRACT RECORD",
  "IF", "FINPUT", "INITFILE", "FPRINT", "LET PR3", "SHORTVAR", "LONGVAR", "INPUT EDT",
  "INPUT EDT RECORD", "WINDOW", "MSORT", "ADDSORT", "REMSORT", "OPEN COMMAND", "DROP ALL", "WHILE",
  "WEND", "ESCON", "ESCOFF", "", "INSERT ARRAY", "DELETE ARRAY", "SISAM", "EDITF",
  "SET PREFIX", "SET DIR", "TEXT", "SET DATESTRINGS", "FIXUP", "SYMTAB", "FCREATE", "DIM",
  "DUMP", "SET DRIVE", "SET TRACEMODE", "ESCAPE WHEN", "XCALL", "FORMAT", "SET PRM", "LOG OPEN",
  "LOG CLOSE", "TRANSACTION BEGIN", "COMMIT", "ROLLBACK", "LET FMD", "SET DATEMASK", "SET CMASK", "SET HOTKEY",
  "SETERR ON", "SETERR OFF", "LET FMT", "PACK ARRAY", "UNPACK ARRAY", "END ESCAPE WHEN", "GLOBAL ESCAPE WHEN", "SET ERC",
  "CLEAR ERC", "SET CTL", "SET TERM", "SET TCB", "SET CTC",
};
const char* const kOptionNames[23] = {
  "BLK=", "BNK=", "DOM=", "END=", "ERR=", "IND=", "IOL=", "ISZ=", "KEY=", "SIZ=", "TBL=", "TIM=",
  "ERR=", "LEN=", "PWD=", "ATR=", "SRT=", "OPT=", "EDT=", "SEP=", "DEV=", "ERC=", "ERC=",
};
const char* const kSystemValues[16] = {
  "DAY", "TIM", "CTL", "ERR", "DSZ", "PSZ", nullptr, "TSM", "QUO", "ESC", "SEP", "PGN", "SYS", "OCH", "UNT", "PRC",
};
struct ExtName { uint8_t x; const char* name; };
const ExtName kExtSystemValues[] = {
  {0xAD, "CDN"}, {0xAE, "CDS"}, {0xB6, "FDT"}, {0xB7, "PTN"}, {0xB9, "PREFIX"}, {0xC4, "DIR"},
  {0xC6, "DATESTRINGS"}, {0xCE, "ARGC"}, {0xD1, "PGCHARBASE"}, {0xD2, "TRACEMODE"}, {0xD5, "PRM"},
  {0xD6, "DNE"}, {0xD8, "ERRBUF"}, {0xD9, "FMTNL"}, {0xDC, "DATEMASK"}, {0xDD, "CMASK"},
  {0xDE, "HOTKEY"}, {0xE1, "ERC"},
};
// clang-format on

// Statements whose arguments are joined with "," at their end.
bool comma_list(uint8_t t) {
  switch (t) {
    case 0x06: case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16:
    case 0x17: case 0x1A: case 0x1C: case 0x24: case 0x28: case 0x2D: case 0x50: case 0x51:
    case 0x72: case 0x75: case 0x76: case 0x7F: case 0x87: case 0x8B: case 0x8C: case 0x94:
      return true;
    default:
      return false;
  }
}

bool finishing_rule(uint8_t t) {
  switch (t) {
    case 0x02: case 0x08: case 0x0C: case 0x0E: case 0x0F: case 0x20: case 0x21: case 0x22:
    case 0x23: case 0x27: case 0x3A: case 0x5B: case 0x5C: case 0x61: case 0x62: case 0x63:
    case 0x64: case 0x65: case 0x6C: case 0x6D: case 0x6E: case 0x78: case 0x7D: case 0x84:
    case 0x8A: case 0x93:
      return true;
    default:
      return false;
  }
}


void damaged() { err_raise(30); }

// One list of the image: its entries and its end.
struct NameList {
  const uint8_t* start;
  const uint8_t* end;
};

// The k-th name of a list (1-based); error 30 when missing.
bool list_name(const NameList& l, uint32_t k, const uint8_t** name, uint32_t* len) {
  const uint8_t* p = l.start;
  for (uint32_t i = 1; p < l.end && *p != 0; ++i) {
    if (p + 1 + *p > l.end) break;
    if (i == k) {
      *name = p + 1;
      *len = *p;
      return true;
    }
    p += 1 + *p;
  }
  damaged();
  return false;
}

struct Walk {
  LstState s;
  NameList lists[4];
  const uint8_t* code;  // first code byte (after the line number)
  const uint8_t* end;   // one past the 0xF2
  uint32_t skips[LST_SKIPS_MAX];
  int nskip;
  int open_parens;
  bool ended;
  bool stm_form;  // SET TRACEMODE whose clause only its short form takes
  uint32_t raw_from;  // output offset where remark or EDIT text begins
};

// Whether the statement from p on (to its separator) holds one of the
// option bytes of the short STM form.
bool stm_clause_ahead(const uint8_t* p, const uint8_t* end) {
  const uint8_t* last = nullptr;
  int fn_calls = 0;  // open user function calls, whose 0xF8 is no FI
  while (p < end) {
    const uint8_t b = *p;
    if (b == CODE_SEPARATOR || b == CODE_END_OF_LINE) break;
    if (b == CODE_FI && fn_calls-- == 0) break;
    if (b == 0x8F || (b == CODE_EXTENDED && p + 1 < end && p[1] == EXT_LONG_FN)) ++fn_calls;
    const long n = stmt_operand_length(p, end, READER_LISTER);
    if (n < 0) return false;
    last = p;
    p += 1 + n;
  }
  if (last == nullptr) return false;
  // the statement's own clause is its last code (0xB6 0x8E is one step
  // for the walker only when the lister's reader takes the mark with it)
  if (*last == 0xBC) return true;
  if (*last == CODE_STMT_PREFIX && last > p - 3 && last[-1] == 0xB6) return true;
  return *last == 0xB6 && last + 1 < end && last[1] == CODE_STMT_PREFIX;
}

void write_blank_end(LstState* s) {
  lst_write(s, " ");
  s->auto_blank = s->n;
}

void trim_auto_blank(LstState* s) {
  if (s->n > 0 && s->n == s->auto_blank && s->out[s->n - 1] == ' ') {
    if (s->ni > 0) --s->len[s->ni - 1];
    --s->n;
  }
}

void reset_items(LstState* s) {
  s->pending_open = 0;
  s->ni = 0;
  s->stmt_base = 0;
}

// Bytes that end an outermost expression, whose trailing 0x51 bytes the
// compiler drops once an IF or WHILE condition stood on the line: no group
// reaches past them.
bool condition_end(const LstState* s, uint8_t b) {
  switch (b) {
    case CODE_ITEM_SEPARATOR:
    case CODE_END_OF_LINE:
    case CODE_SEPARATOR:
    case CODE_CHANNEL:
    case CODE_INNER_SEPARATOR:
      return true;
    case CODE_LIST_SEP:
    case CODE_LIST_SEP_FIRST:
    case CODE_FI:  // also the end of a user function's arguments
      return s->fn_depth == 0;
    default:
      return false;
  }
}

void close_parens(Walk* w) {
  while (w->open_parens > 0) {
    lst_open_group(&w->s);
    lst_write(&w->s, ")");
    --w->open_parens;
  }
}

// Ends a statement: closing parentheses, list joins and the finishing rule.
// Statements whose expression is compiled where a string relation may
// stand bare (and where IF, WHILE and the ESCAPE WHEN forms test the
// expression's relation mark, which parentheses would change).
bool bare_string_relations(uint8_t t) {
  return t == 0x48 || t == 0x49 || t == 0x58 || t == 0x3A || t == 0x67 || t == 0x7B || t == 0x8E;
}

// The statement's pending items are whole expressions now.
void keep_statement_relations(LstState* s) {
  if (bare_string_relations(s->token)) return;
  for (int i = 1; i <= lst_items(s); ++i) lst_keep_string_relation_parens(s, i);
}

void end_statement(Walk* w) {
  LstState* s = &w->s;
  const uint8_t t = s->token;
  if (t == 0x49 || t == 0x67 || t == 0x7B) close_parens(w);
  keep_statement_relations(s);
  if (s->list_seen && lst_items(s) == 2) lst_join(s, 2, ":", LST_PLAIN);
  if (t == 0x75 && lst_items(s) >= 2) {
    // SYMTAB CURRENT and SYMTAB MAIN keep their program as a number
    if (lst_item_is(s, lst_items(s), "1")) lst_replace_item(s, lst_items(s), "CURRENT ", 8);
    else if (lst_item_is(s, lst_items(s), "0")) lst_replace_item(s, lst_items(s), "MAIN ", 5);
  }
  if (comma_list(t) && lst_items(s) > 1) lst_join(s, lst_items(s), ",", LST_PLAIN);
  if (s->needs_finish && finishing_rule(t)) lst_finish_statement(s);
  reset_items(s);
  s->needs_finish = false;
  s->comma_due = false;
  s->channel_open = false;
  s->has_options = false;
  s->list_seen = false;
  s->option_count = 0;
  s->def_head = false;
}

void statement(Walk* w, uint8_t t) {
  LstState* s = &w->s;
  if (t == CODE_FAST_NEXT) t = STMT_NEXT;
  if (s->token == STMT_LABEL && t != STMT_LABEL) {
    // the statement after a label prefix starts a fresh item stack
    reset_items(s);
  }
  s->stmt_base = s->ni;
  if (t == STMT_LABEL) {
    lst_write(s, " ");
  } else {
    lst_write(s, " ");
    lst_write(s, t == 0x7A && w->stm_form ? "STM" : kStatementNames[t]);
    if (t != 0x66) write_blank_end(s);
  }
  s->token = t;
  s->needs_finish = true;
  s->comma_due = false;
  s->channel_open = false;
  s->has_options = false;
  s->list_seen = false;
  s->option_count = 0;
  s->def_head = t == STMT_DEF;
  if (t == 0x02) s->start_items = s->ni;
}

// Whether parentheses written around item i would be read back as a
// condition group (0x50/0x51) because its text holds the word AND or OR.
// Code without those markers was compiled from text without parentheses
// there: relations that bind to the operand before them (string relations,
// and LIKE or =ALL after a format reference) are such operands, so the
// item is written bare, as it was typed.
bool reads_as_group(const LstState* s, int i) {
  std::string t(reinterpret_cast<const char*>(lst_item_text(s, i)), lst_item_len(s, i));
  t += ')';
  return syn_group_has_and_or(reinterpret_cast<const uint8_t*>(t.data()), 0, static_cast<uint32_t>(t.size())) == 1;
}

// Whether the text starts with an operand that only a string operand can
// begin with.
bool starts_string(const uint8_t* t, uint32_t n, bool variable) {
  if (n == 0) return false;
  const uint8_t c = t[0];
  if (c == '"' || c == '$' || c == '\'' || c == '@') return true;
  auto name_char = [](uint8_t x) {
    return (x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9') || x == '_' || x == '.';
  };
  uint32_t k = 0;
  if (c == '#' || c == '%') {
    k = 1;
    while (k < n && name_char(t[k])) ++k;
    return k < n && t[k] == '$';  // a format string; format data names are numeric
  }
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  while (k < n && name_char(t[k])) ++k;
  if (k < n && t[k] == '$') return true;
  // a variable named like a keyword is read as a variable where it stands
  if (variable || k > 18) return false;
  char word[21];
  std::memcpy(word, t, k);
  word[k] = 0;
  if (syn_word_starts_string_only(word)) return true;
  if (k < n && t[k] == '(') {
    word[k] = '(';
    word[k + 1] = 0;
    return syn_word_starts_string_only(word);
  }
  return false;
}

// Whether the text starts with an operand that only a numeric expression
// can begin with (so a relation before it compares numbers).
bool starts_numeric(const uint8_t* t, uint32_t n, bool variable) {
  if (n == 0) return false;
  const uint8_t c = t[0];
  if ((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '(') return true;
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  uint32_t k = 0;
  while (k < n && ((t[k] >= 'A' && t[k] <= 'Z') || (t[k] >= 'a' && t[k] <= 'z') || (t[k] >= '0' && t[k] <= '9') ||
                   t[k] == '_' || t[k] == '.'))
    ++k;
  if (k < n && (t[k] == '$' || t[k] == '%')) return k < n && t[k] == '%';
  if (variable) return true;
  if (k > 18) return false;
  char word[21];
  std::memcpy(word, t, k);
  word[k] = 0;
  if (k < n && t[k] == '(') {
    word[k] = '(';
    word[k + 1] = 0;
  }
  return syn_word_starts_numeric_only(word);
}

}  // namespace

void lst_keep_string_relation_parens(LstState* s, int i) {
  if (i > s->ni || s->cls[s->ni - i] != LST_RELATION) return;
  if (!starts_string(lst_item_text(s, i), lst_item_len(s, i), s->var_first[s->ni - i]) || reads_as_group(s, i)) return;
  lst_insert_before(s, i, "(");
  lst_append_to(s, i, ")");
  s->cls[s->ni - i] = LST_PLAIN;
}

void lst_keep_numeric_string_parens(LstState* s, int i) {
  if (i > s->ni) return;
  const uint8_t c = s->cls[s->ni - i];
  if (c != LST_PLAIN && c != LST_CONCAT) return;
  const uint8_t* t = lst_item_text(s, i);
  const uint32_t n = lst_item_len(s, i);
  if (n == 0 || t[0] == '(' || !starts_string(t, n, s->var_first[s->ni - i]) || reads_as_group(s, i)) return;
  lst_insert_before(s, i, "(");
  lst_append_to(s, i, ")");
  s->cls[s->ni - i] = LST_PLAIN;
}

namespace {

// A LIKE or =ALL led by a variable named like a keyword: in parentheses the
// name would be read as the keyword, and bare the relation binds as it was
// compiled (to the operand just before it), except in front of a numeric
// "+", which would read its right operand as part of the string.
bool bare_tight_relation(const LstState* s, int i, bool before_plus) {
  if (s->cls[s->ni - i] != LST_RELATION || !s->tight[s->ni - i] || !s->var_first[s->ni - i]) return false;
  // a string variable leads a string relation, whose parentheses count
  if (starts_string(lst_item_text(s, i), lst_item_len(s, i), true)) return false;
  // any other variable reads back as itself in parentheses, which keep the
  // relation from taking a following "+" into its string
  const uint8_t* t = lst_item_text(s, i);
  const uint32_t n = lst_item_len(s, i);
  uint32_t k = 0;
  while (k < n && ((t[k] >= 'A' && t[k] <= 'Z') || (t[k] >= 'a' && t[k] <= 'z') || (t[k] >= '0' && t[k] <= '9') ||
                   t[k] == '_' || t[k] == '.'))
    ++k;
  if (k < n && t[k] == '%') return false;  // an integer variable is no keyword
  if (!starts_string(t, n, false) && !starts_numeric(t, n, false)) return false;
  return !before_plus;
}

// Parenthesises operand i for an operator of class c (left: i = 2).
void paren_operand(LstState* s, int i, uint8_t c, bool left, bool plus = false) {
  const uint8_t oc = s->cls[s->ni - i];
  bool wrap = false;
  if (oc == LST_NEGATION) {
    // a negation is shown in parentheses as the operand of any arithmetic
    // or boolean operator, on either side: (-A)**2, (-A)*B, A*(-B). The
    // code is the same without them (the negation binds first), but the
    // listing says it plainly; a relation takes it bare (A=-B)
    wrap = c > LST_RELATION;
  } else if (oc != LST_PLAIN && oc != LST_LINE_REF) {
    wrap = left ? oc < c : oc <= c;
  }
  // a unary minus may not follow an arithmetic operator, so a right
  // operand that begins with one is parenthesised (A+(-B**C))
  if (!left && c > LST_RELATION && lst_item_text(s, i)[0] == '-') wrap = true;
  if (!wrap || reads_as_group(s, i) || bare_tight_relation(s, i, left && plus)) return;
  lst_insert_before(s, i, "(");
  lst_append_to(s, i, ")");
}

// LIKE and =ALL bind to the operand just before them, whatever its
// precedence: after a string operand (a string and its concatenations) and
// after a numeric operand in a format context alike. Any other left operand
// is parenthesised.
void tight_left_operand(LstState* s) {
  const uint8_t oc = s->cls[s->ni - 2];
  if (oc == LST_PLAIN || oc == LST_LINE_REF || oc == LST_CONCAT || reads_as_group(s, 2)) return;
  // a string relation is the operand just before: LIKE takes it whole. A
  // relation led by a string but ending in a comparison with a number is
  // none: bare, the LIKE or =ALL would take only that number.
  if (oc == LST_RELATION && !s->num_tail[s->ni - 2] &&
      starts_string(lst_item_text(s, 2), lst_item_len(s, 2), s->var_first[s->ni - 2]))
    return;
  // so is a LIKE or =ALL before it
  if (oc == LST_RELATION && s->tight[s->ni - 2]) return;
  lst_insert_before(s, 2, "(");
  lst_append_to(s, 2, ")");
}

void binary(Walk* w, const char* text, uint8_t c, bool tight = false) {
  LstState* s = &w->s;
  if (lst_items(s) < 2 && s->ni < 2) {
    if (s->token == 0x58 || s->token == 0x67) return;
    damaged();
    return;
  }
  if (tight) tight_left_operand(s);
  // A comparison of numbers whose left operand begins with a string: the
  // string stood in parentheses of its own (bare, the relation would have
  // been read as one between strings).
  if (c == LST_RELATION && !tight && s->cls[s->ni - 2] == LST_PLAIN &&
      starts_string(lst_item_text(s, 2), lst_item_len(s, 2), s->var_first[s->ni - 2]) &&
      starts_numeric(lst_item_text(s, 1), lst_item_len(s, 1), s->var_first[s->ni - 1])) {
    lst_insert_before(s, 2, "(");
    lst_append_to(s, 2, ")");
  }
  // The mirror case: a string right operand of a comparison of numbers.
  if (c == LST_RELATION && !tight && s->cls[s->ni - 1] == LST_PLAIN &&
      starts_string(lst_item_text(s, 1), lst_item_len(s, 1), s->var_first[s->ni - 1]) &&
      starts_numeric(lst_item_text(s, 2), lst_item_len(s, 2), s->var_first[s->ni - 2])) {
    lst_keep_numeric_string_parens(s, 1);
  }
  // A relation whose right operand begins with a string, as the left
  // operand of another relation: bare, the string and the relation after
  // it would be read as a string relation of their own.
  const bool right_string = c == LST_RELATION && s->cls[s->ni - 1] != LST_RELATION &&
                            starts_string(lst_item_text(s, 1), lst_item_len(s, 1), s->var_first[s->ni - 1]);
  const bool right_concat = c == LST_RELATION && s->cls[s->ni - 1] == LST_CONCAT;
  const bool right_number =
      c == LST_RELATION && !tight &&
      (s->cls[s->ni - 1] == LST_RELATION ||
       starts_numeric(lst_item_text(s, 1), lst_item_len(s, 1), s->var_first[s->ni - 1]));
  if (c == LST_RELATION && !tight && s->cls[s->ni - 2] == LST_RELATION && s->str_tail[s->ni - 2] &&
      !s->tight[s->ni - 2] && !reads_as_group(s, 2)) {
    lst_insert_before(s, 2, "(");
    lst_append_to(s, 2, ")");
    s->cls[s->ni - 2] = LST_PLAIN;
  }
  // A string operand of a numeric operator stood in parentheses of its
  // own: bare, a word such as CDS or PAD( would be read as the name of a
  // numeric variable or array, and a concatenation would take the
  // operator's right operand into the string.
  if (c == LST_SUM || c == LST_PRODUCT || c == LST_POWER) {
    lst_keep_numeric_string_parens(s, 2);
    lst_keep_numeric_string_parens(s, 1);
  }
  // The first item of an INPUT may not begin with "(", which would be read
  // as its channel. A LIKE or =ALL with a concatenation on its right ends
  // before "*", "/" or "**", which no string takes: there it stays bare as
  // it was typed, and is still their left operand.
  const uint32_t at = lst_item_start(s, 2);
  const bool ends_before = s->token == 0x29 && at >= 6 && std::memcmp(s->out + at - 6, "INPUT ", 6) == 0 &&
                           (text[0] == '*' || text[0] == '/') && s->cls[s->ni - 2] == LST_RELATION &&
                           s->tight[s->ni - 2] && s->str_tail[s->ni - 2] == 2;
  if (!ends_before) paren_operand(s, 2, c, true, text[0] == '+' && c == LST_SUM);
  paren_operand(s, 1, c, false);
  // "-" after a data name keeps a blank in front, so that it is not read
  // as part of the name
  if (text[0] == '-' && (lst_item_text(s, 2)[0] == '#' || s->dn_end[s->ni - 2])) text = " -";
  lst_insert_before(s, 1, text);
  lst_join(s, 2, "", c);
  s->tight[s->ni - 1] = tight;
  s->str_tail[s->ni - 1] = right_concat ? 2 : right_string;
  s->num_tail[s->ni - 1] = right_number;
}

// A skip word after a relation, LIKE or the truth test: an AND or OR
// whose right operand ends where the skip leads.
const uint8_t* condition_skip(Walk* w, const uint8_t* p) {
  LstState* s = &w->s;
  if (p + 2 > w->end || !stmt_has_skip_word(p)) return p;
  if (s->token == 0x35 && (p[0] == 0 || p[0] == 1) && p[1] == CODE_INNER_SEPARATOR) return p;
  const uint16_t word = mem_load_be_word(p);
  if (w->nskip >= LST_SKIPS_MAX) {
    err_raise(35);
    return p + 2;
  }
  w->skips[w->nskip++] = static_cast<uint32_t>(p + 2 - w->code) + (word & SKIP_DISTANCE_MASK);
  p += 2;
  while (p < w->end && *p == CODE_GROUP_CLOSE) {
    lst_open_group(s);
    lst_write(s, ")");
    if (s->ni > 0) s->cls[s->ni - 1] = LST_PLAIN;
    if (w->open_parens > 0) --w->open_parens;
    ++p;
  }
  lst_write(s, (word & SKIP_WHEN_TRUE) ? " OR " : " AND ");
  return p;
}

void push_text(LstState* s, const char* text, uint32_t k, uint8_t cls) {
  lst_room(s, k);
  std::memcpy(s->out + s->n, text, k);
  s->n += k;
  lst_push_item(s, k, cls);
}

void push_number(LstState* s, const ValueCell& c) {
  uint8_t buf[NUM_TEXT_MAX + 2];
  const uint8_t* last = num_to_text(&c, buf);
  push_text(s, reinterpret_cast<const char*>(buf), static_cast<uint32_t>(last - buf + 1), LST_PLAIN);
}

// Whether the reference at p (three bytes) is an entry of a reference group
// (written "=ref,"): in the LEN= form, and as the value of an option clause
// (a function's ERR=, TBL=) and as the line argument of TBL(, it is an
// operand.
bool group_entry(const Walk* w, const uint8_t* p) {
  if (!w->s.in_group || w->s.len_group) return false;
  if (p + 3 < w->end && p[3] >= 0xB0 && p[3] <= 0xBF) return false;
  return !(p + 4 < w->end && p[3] == 0x8D && p[4] == 0xBF);  // TBL('s line
}

void push_line_number(Walk* w, uint16_t line, bool entry = false) {
  LstState* s = &w->s;
  char buf[6];
  uint32_t k = 0;
  if (line != 65535) {
    uint32_t v = line;
    for (int i = 4; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    k = 5;
  }
  if (entry) {
    lst_write(s, "=");
    lst_write(s, buf, k);
    lst_write(s, ",");
    return;
  }
  push_text(s, buf, k, LST_LINE_REF);
  if ((s->token == 0x00 || s->token == 0x01) && lst_items(s) >= 2) lst_join(s, 2, ",", LST_PLAIN);
}

// The reference of a variable: its name and the subscript items in front
// of it (the array group, then the substring group).
void variable(Walk* w, const uint8_t* p) {
  LstState* s = &w->s;
  const uint8_t cb = p[0];
  const uint16_t word = mem_load_be_word(p + 1);
  const uint8_t* name;
  uint32_t len;
  if (!list_name(w->lists[0], word & VAR_NUMBER_MASK, &name, &len)) return;
  const bool bracket = len > 0 && name[len - 1] == '[';
  const bool all = (word >> 13) == 7 && !(cb & 1);
  const int a = bracket && !all ? (((cb & 1) << 1) | (word >> 15)) : 0;
  int sub = all ? 0 : (word >> 13) & 3;
  if (!bracket && sub == 0) sub = ((cb & 1) << 1) | (word >> 15);
  // DIM with ranges gives each dimension two items; the length of a
  // bracketed string array stays one
  const int per = s->token == 0x77 && (cb & 0x02) ? 2 : 1;
  const int per_sub = bracket ? 1 : per;
  const int total = a * per + sub * per_sub;
  if (s->ni < total) {
    damaged();
    return;
  }
  if (per == 1) {
    for (int i = 1; i <= total; ++i) {
      lst_keep_string_relation_parens(s, i);
      // (a dimensioned string array's second item is its fill text)
      if (!(cb & 0x02)) lst_keep_numeric_string_parens(s, i);
    }
  }
  std::vector<std::string> items = lst_pop(s, total);
  std::vector<std::string> subs;
  for (size_t i = 0; i < items.size(); i += (static_cast<int>(i) < a * per ? per : per_sub)) {
    if (static_cast<int>(i) < a * per && per == 2) {
      // DIM with ranges: lower ":" upper; a range 0:u lists as u
      if (items[i] == "0:" && items[i + 1] != "0") {
        subs.push_back(items[i + 1]);
      } else {
        subs.push_back(items[i] + items[i + 1]);
      }
    } else {
      subs.push_back(items[i]);
    }
  }
  const uint32_t nlen = bracket ? len - 1 : len;
  const bool paren = bracket && g_prm_listparen && !(cb & 0x04) && !(nlen > 0 && name[nlen - 1] == '%');
  // a bracketed name without subscripts keeps its bracket (INSERT ARRAY)
  std::string text(reinterpret_cast<const char*>(name), a + sub == 0 && !all ? len : nlen);
  size_t k = 0;
  if (bracket && (a > 0 || all)) {
    text += paren ? "(" : "[";
    if (all) text += "ALL";
    for (int i = 0; i < a; ++i) text += (i ? "," : "") + subs[k++];
    text += paren ? ")" : "]";
  }
  if (sub > 0) {
    text += "(";
    for (int i = 0; i < sub; ++i) text += (i ? "," : "") + subs[k++];
    text += ")";
  }
  lst_push_string(s, text, LST_PLAIN);
  s->var_first[s->ni - 1] = 1;
  if ((cb & 0x02) && (s->token == 0x49 || s->token == 0x3A)) lst_write(s, "=");
}

// Short variable forms of images without name tables.
void short_variable(Walk* w, const uint8_t* p) {
  LstState* s = &w->s;
  const uint16_t v = static_cast<uint16_t>((p[0] << 8) | p[1]);
  char name[4];
  uint32_t k = 0;
  name[k++] = static_cast<char>('A' + ((v >> 4) & 0x1F));
  int count = 0;
  const char* close = ")";
  bool all = false;
  if (!(v & 0x400) && (v & 0x1000)) {
    if (v & 0x800) name[k++] = static_cast<char>('0' + (p[2] - 0 + 48 - 48));
    count = v & 0xF;
    all = count == 0;
  } else {
    if ((v & 0xF) != 11) name[k++] = static_cast<char>('0' + (v & 0xF));
    if (v & 0x400) {
      name[k++] = '$';
      count = ((v >> 11) & 3) == 3 ? 2 : (((v >> 11) & 3) ? 1 : 0);
    }
  }
  if (count > 0) {
    if (s->ni < count) {
      damaged();
      return;
    }
    std::vector<std::string> subs = lst_pop(s, count);
    std::string text(name, k);
    text += "(";
    for (int i = 0; i < count; ++i) text += (i ? "," : "") + subs[i];
    text += close;
    lst_push_string(s, text, LST_PLAIN);
    s->var_first[s->ni - 1] = 1;
  } else {
    push_text(s, name, k, LST_PLAIN);
    s->var_first[s->ni - 1] = 1;
    if (all) lst_write(s, "(ALL)");
  }
  if ((v & 0x200) && (s->token == 0x49 || s->token == 0x3A)) lst_write(s, "=");
}

void option(Walk* w, uint8_t b, bool second) {
  LstState* s = &w->s;
  int row = b - 0xB0;
  if (second && row <= 6) row += 16;
  if (b == 0xB6 && !second) {
    // an item with its format ("X:F") ends at the clause as at a separator
    if (s->list_seen && lst_items(s) == 2) lst_join(s, 2, ":", LST_PLAIN);
    lst_write(s, s->comma_due ? ",IOL=" : "IOL=");
    // the I/O list that follows is listed on its own
    reset_items(s);
    s->comma_due = true;
    return;
  }
  const char* name = kOptionNames[row];
  const uint8_t t = s->token;
  if (b == 0xBC || (b == 0xB6 && second)) {
    // the ERR= and ERC= forms of functions and of a few statements always
    // carry their comma and stay with the item they follow
    if (s->ni == 0) {
      damaged();
      return;
    }
    char fbuf[6] = {','};
    std::memcpy(fbuf + 1, name, 4);
    lst_insert_before(s, 1, fbuf, 5);
    return;
  }
  ++s->option_count;
  // GET, PUT and START join their items with "," at the end; a clause
  // that carries its comma is kept as it is by that join
  bool comma = true;
  // an option of ENCRYPT or PSAVE whose value stands alone has no comma
  if ((t == 0x50 || t == 0x51) && lst_items(s) == 1) comma = false;
  if (t == 0x52 && s->option_count == 1 && lst_items(s) == 2) comma = false;
  if (t != 0x28 && t != 0x24) s->has_options = true;
  if (s->ni == 0) {
    damaged();
    return;
  }
  char buf[8];
  uint32_t k = 0;
  if (comma) buf[k++] = ',';
  std::memcpy(buf + k, name, 4);
  k += 4;
  lst_insert_before(s, 1, buf, k);
  if (s->ni == 1 && s->stmt_base == 0 && !(t == 0x28 || t == 0x24 || t == 0x02) && !comma_list(t)) {
    // the value was the only item: the clause stands where it is written
    reset_items(s);
  }
}

void user_fn_open(Walk* w, const uint8_t* name, uint32_t len, bool letter, uint8_t key) {
  LstState* s = &w->s;
  char buf[48];
  uint32_t k = 0;
  buf[k++] = 'F';
  buf[k++] = 'N';
  if (letter) {
    buf[k++] = static_cast<char>('A' + (key & 0x7F));
    if (key & 0x80) buf[k++] = '$';
  } else {
    if (len > 40) len = 40;
    std::memcpy(buf + k, name, len);
    k += len;
  }
  buf[k++] = '(';
  push_text(s, buf, k, LST_FN_OPEN);
  ++s->fn_depth;
}

void user_fn_close(Walk* w) {
  LstState* s = &w->s;
  int i = 1;
  while (i <= s->ni && s->cls[s->ni - i] != LST_FN_OPEN) ++i;
  if (i > s->ni) {
    damaged();
    return;
  }
  if (s->n > 0 && s->out[s->n - 1] == ',') {
    s->out[s->n - 1] = ')';
  } else {
    if (i > 1) lst_keep_string_relation_parens(s, 1);
    lst_write(s, ")");
  }
  lst_join(s, i, "", LST_PLAIN);
  --s->fn_depth;
  if (s->def_head && s->fn_depth == 0) {
    lst_write(s, "=");
    s->def_head = false;
  }
}

void function(Walk* w, uint8_t f) {
  LstState* s = &w->s;
  const char* name = nullptr;
  std::vector<std::string> args;
  if (!lst_function_arguments(s, f, &name, &args) || name == nullptr) {
    damaged();
    return;
  }
  std::string after;
  if (!args.empty() && !args.back().empty() && args.back()[0] == LST_AFTER_PARENTHESIS[0]) {
    after = args.back().substr(1);
    args.pop_back();
  }
  std::string text = name;
  text += "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !(args[i].size() > 0 && args[i][0] == ',')) text += ",";
    text += args[i];
  }
  text += ")" + after;
  lst_push_string(s, text, LST_PLAIN);
}

// The format and data-name references.
void format_ref(Walk* w, const uint8_t* p, bool percent) {
  LstState* s = &w->s;
  const uint8_t b = p[0];
  const uint8_t* fname;
  uint32_t flen;
  if (b >= 0xAE) {
    // a format named by a string variable: the operand is the variable's
    // reference, whose name carries its "#" or "%"
    const uint8_t* vname;
    uint32_t vlen;
    if (!list_name(w->lists[0], mem_load_be_word(p + 2) & VAR_NUMBER_MASK, &vname, &vlen)) return;
    if (vlen == 0 || (vname[0] != '#' && vname[0] != '%')) push_text(s, percent ? "%" : "#", 1, LST_PLAIN);
    else push_text(s, "", 0, LST_PLAIN);
    lst_write(s, reinterpret_cast<const char*>(vname), vlen);
    if ((b & 1) && s->token == 0x49) lst_write(s, "=");
    return;
  }
  if (!list_name(w->lists[3], mem_load_be_word(p + 2), &fname, &flen)) return;
  if (b <= 0xA9) {
    push_text(s, reinterpret_cast<const char*>(fname), flen, LST_PLAIN);
    lst_write(s, " ");
    if ((b & 1) && s->token == 0x49) lst_write(s, "=");
    return;
  }
  const uint8_t* dname;
  uint32_t dlen;
  if (!list_name(w->lists[3], mem_load_be_word(p + 9), &dname, &dlen)) return;
  const bool occ = b >= 0xAC;
  if (occ) {
    if (s->ni < 1) {
      damaged();
      return;
    }
    lst_insert_before(s, 1, "(");
    lst_append_to(s, 1, ")");
    lst_insert_before(s, 1, reinterpret_cast<const char*>(dname), dlen);
    lst_insert_before(s, 1, ".");
    lst_insert_before(s, 1, reinterpret_cast<const char*>(fname), flen);
    s->cls[s->ni - 1] = LST_PLAIN;
  } else {
    push_text(s, reinterpret_cast<const char*>(fname), flen, LST_PLAIN);
    lst_write(s, ".");
    lst_write(s, reinterpret_cast<const char*>(dname), dlen);
    if (std::memchr(dname, '-', dlen) != nullptr) lst_write(s, " ");
    s->dn_end[s->ni - 1] = 1;
  }
  if ((b & 1) && s->token == 0x49) lst_write(s, "=");
}

void cursor(Walk* w, int coords) {
  LstState* s = &w->s;
  if (s->ni < coords) {
    damaged();
    return;
  }
  static const char* const kBorders[4][2] = {
      {"\"B\"", "BOTTOMBORDER"}, {"\"L\"", "LEFTBORDER"}, {"\"R\"", "RIGHTBORDER"}, {"\"T\"", "TOPBORDER"}};
  for (const auto& b : kBorders) {
    if (lst_item_is(s, coords, b[0])) {
      lst_replace_item(s, coords, b[1], static_cast<uint32_t>(std::strlen(b[1])));
      break;
    }
  }
  for (int i = 1; i <= coords; ++i) lst_keep_string_relation_parens(s, i);
  lst_join(s, coords, ",", LST_PLAIN);
  lst_insert_before(s, 1, "@(");
  lst_append_to(s, 1, ")");
}

// Copies the finished text down over the image: the ListedLine.
// The lexer skips blanks inside keywords, so a variable X or I written
// before " OR (" would be read as the function XOR( or IOR(. Such a name
// gets parentheses of its own, which leave no trace in the code.
void protect_names_before_or(Walk* w) {
  LstState* s = &w->s;
  const uint32_t limit = s->n < w->raw_from ? s->n : w->raw_from;
  const char* t = reinterpret_cast<const char*>(s->out);
  auto name_char = [](char x) {
    return (x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9') || x == '_' || x == '$' ||
           x == '%' || x == '#' || x == '.';
  };
  std::string r;
  char quote = 0;
  bool changed = false;
  for (uint32_t i = 0; i < s->n; ++i) {
    const char c = t[i];
    if (i < limit && quote == 0 && (c == 'X' || c == 'I') && i + 6 <= limit &&
        std::memcmp(t + i + 1, " OR (", 5) == 0 && (i == 0 || !name_char(t[i - 1]))) {
      if (!changed) r.assign(t, i);
      changed = true;
      r += '(';
      r += c;
      r += ')';
      continue;
    }
    if (i < limit) {
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      }
    }
    if (changed) r += c;
  }
  if (!changed) return;
  if (r.size() > s->cap) {
    err_raise(33);
    return;
  }
  std::memcpy(s->out, r.data(), r.size());
  s->n = static_cast<uint32_t>(r.size());
}

ValueCell* finish_line(Walk* w, ValueCell* cell) {
  LstState* s = &w->s;
  trim_auto_blank(s);
  protect_names_before_or(w);
  // blanks at the end are the lister's own unless the text is a remark's
  if (s->token != STMT_REM && s->token != STMT_EDIT)
    while (s->n > 0 && s->out[s->n - 1] == ' ') --s->n;
  uint8_t* dst = val_string_bytes(cell);
  if (s->n + 3 > STRING_MAX_LEN) {
    err_raise(33);
    return cell;
  }
  dst[0] = dst[1] = dst[2] = 0;
  std::memmove(dst + 3, s->out, s->n);
  cell->high = static_cast<uint16_t>(s->n + 3);
  g_strarea_top = cell->low + s->n + 3;
  return cell;
}

// Checks the layout of an image: its four lists from the end, the 0xF2
// and code length, and the first code byte.
bool check_image(const uint8_t* img, uint32_t n, NameList lists[4], uint32_t* code_len) {
  uint32_t end = n;
  for (int k = 3; k >= 0; --k) {
    if (end < 3) return false;
    const uint32_t len = mem_load_be_word(img + end - 2);
    if (len < 1 || len + 2 > end) return false;
    const uint32_t start = end - 2 - len;
    if (img[end - 3] != 0) return false;
    lists[k].start = img + start;
    lists[k].end = img + end - 3;
    end = start;
  }
  if (end < 5) return false;
  const uint32_t cl = mem_load_be_word(img + end - 2);
  if (cl + 2 != end || img[cl - 1] != CODE_END_OF_LINE) return false;
  const uint8_t first = img[2];
  if (!(first < 0x80 || first == CODE_STMT_PREFIX || (first >= 0xA0 && first <= 0xAF))) return false;
  *code_len = cl;
  return true;
}

}  // namespace

// ---- item operations ---------------------------------------------------------

void lst_room(LstState* s, uint32_t k) {
  if (s->n + k > s->cap) err_raise(33);
}

void lst_write(LstState* s, const char* text, uint32_t k) {
  if (s->n + k > s->cap) {
    err_raise(33);
    return;
  }
  std::memcpy(s->out + s->n, text, k);
  s->n += k;
  if (s->ni > 0) s->len[s->ni - 1] = static_cast<uint16_t>(s->len[s->ni - 1] + k);
}

void lst_push_item(LstState* s, uint32_t k, uint8_t cls) {
  if (s->ni >= LST_ITEMS_MAX) {
    err_raise(35);
    // under the guard the text joins the last item instead
    if (s->ni > 0) s->len[s->ni - 1] = static_cast<uint16_t>(s->len[s->ni - 1] + k);
    return;
  }
  s->len[s->ni] = static_cast<uint16_t>(k);
  s->cls[s->ni] = cls;
  // condition groups opened in front of this operand (or of the operands
  // it was made from)
  s->opens[s->ni] = static_cast<uint8_t>(s->pending_open);
  s->dn_end[s->ni] = 0;
  s->var_first[s->ni] = 0;
  s->tight[s->ni] = 0;
  s->str_tail[s->ni] = 0;
  s->num_tail[s->ni] = 0;
  s->pending_open = 0;
  ++s->ni;
}

void lst_open_group(LstState* s) {
  for (int i = 1; i <= s->ni; ++i) {
    if (s->opens[s->ni - i] > 0) {
      --s->opens[s->ni - i];
      lst_insert_before(s, i, "(");
      return;
    }
  }
  if (s->pending_open > 0) --s->pending_open;
  lst_write(s, "(");
}

uint32_t lst_item_start(const LstState* s, int i) {
  uint32_t at = s->n;
  for (int k = 1; k <= i && k <= s->ni; ++k) at -= s->len[s->ni - k];
  return at;
}

bool lst_item_is(const LstState* s, int i, const char* text) {
  if (i < 1 || i > s->ni) return false;
  const uint32_t k = static_cast<uint32_t>(std::strlen(text));
  return lst_item_len(s, i) == k && std::memcmp(lst_item_text(s, i), text, k) == 0;
}

bool lst_item_begins(const LstState* s, int i, const char* text) {
  if (i < 1 || i > s->ni) return false;
  const uint32_t k = static_cast<uint32_t>(std::strlen(text));
  return lst_item_len(s, i) >= k && std::memcmp(lst_item_text(s, i), text, k) == 0;
}

void lst_insert_before(LstState* s, int i, const char* text, uint32_t k) {
  if (i < 1 || i > s->ni) {
    damaged();
    return;
  }
  if (s->n + k > s->cap) {
    err_raise(33);
    return;
  }
  const uint32_t at = lst_item_start(s, i);
  std::memmove(s->out + at + k, s->out + at, s->n - at);
  std::memcpy(s->out + at, text, k);
  s->n += k;
  s->len[s->ni - i] = static_cast<uint16_t>(s->len[s->ni - i] + k);
  if (k > 0) s->var_first[s->ni - i] = 0;
}

void lst_append_to(LstState* s, int i, const char* text) {
  if (i < 1 || i > s->ni) {
    damaged();
    return;
  }
  const uint32_t k = static_cast<uint32_t>(std::strlen(text));
  if (s->n + k > s->cap) {
    err_raise(33);
    return;
  }
  const uint32_t at = lst_item_start(s, i) + lst_item_len(s, i);
  std::memmove(s->out + at + k, s->out + at, s->n - at);
  std::memcpy(s->out + at, text, k);
  s->n += k;
  s->len[s->ni - i] = static_cast<uint16_t>(s->len[s->ni - i] + k);
  if (k > 0) s->dn_end[s->ni - i] = 0;
}

void lst_replace_item(LstState* s, int i, const char* text, uint32_t k) {
  if (i < 1 || i > s->ni) {
    damaged();
    return;
  }
  const uint32_t at = lst_item_start(s, i);
  const uint32_t old = lst_item_len(s, i);
  if (s->n - old + k > s->cap) {
    err_raise(33);
    return;
  }
  std::memmove(s->out + at + k, s->out + at + old, s->n - at - old);
  std::memcpy(s->out + at, text, k);
  s->n = s->n - old + k;
  s->len[s->ni - i] = static_cast<uint16_t>(k);
}

void lst_drop_item(LstState* s, int i) {
  if (i < 1 || i > s->ni) {
    damaged();
    return;
  }
  const uint32_t at = lst_item_start(s, i);
  const uint32_t old = lst_item_len(s, i);
  std::memmove(s->out + at, s->out + at + old, s->n - at - old);
  s->n -= old;
  for (int k = s->ni - i; k < s->ni - 1; ++k) {
    s->len[k] = s->len[k + 1];
    s->cls[k] = s->cls[k + 1];
    s->opens[k] = s->opens[k + 1];
    s->dn_end[k] = s->dn_end[k + 1];
    s->var_first[k] = s->var_first[k + 1];
    s->tight[k] = s->tight[k + 1];
    s->str_tail[k] = s->str_tail[k + 1];
    s->num_tail[k] = s->num_tail[k + 1];
  }
  --s->ni;
}

void lst_join(LstState* s, int k, const char* sep, uint8_t cls) {
  if (k < 1 || k > s->ni) {
    damaged();
    return;
  }
  const uint32_t sl = static_cast<uint32_t>(std::strlen(sep));
  if (sl > 0) {
    for (int i = k - 1; i >= 1; --i) {
      if (lst_item_len(s, i) > 0 && lst_item_text(s, i)[0] == ',' && sep[0] == ',') continue;
      lst_insert_before(s, i, sep, sl);
    }
  }
  uint32_t total = 0;
  uint32_t opens = 0;
  for (int i = 1; i <= k; ++i) {
    total += lst_item_len(s, i);
    opens += s->opens[s->ni - i];
  }
  const uint8_t dn = s->dn_end[s->ni - 1];
  const uint8_t vf = s->var_first[s->ni - k];
  s->ni -= k - 1;
  s->len[s->ni - 1] = static_cast<uint16_t>(total);
  s->cls[s->ni - 1] = cls;
  s->opens[s->ni - 1] = static_cast<uint8_t>(opens);
  s->dn_end[s->ni - 1] = dn;
  s->var_first[s->ni - 1] = vf;
  s->tight[s->ni - 1] = 0;
  s->str_tail[s->ni - 1] = 0;
  s->num_tail[s->ni - 1] = 0;
}

std::vector<std::string> lst_pop(LstState* s, int k) {
  std::vector<std::string> v;
  if (k < 0 || k > s->ni) {
    damaged();
    return v;
  }
  v.reserve(k);
  for (int i = k; i >= 1; --i) {
    v.emplace_back(reinterpret_cast<const char*>(lst_item_text(s, i)), lst_item_len(s, i));
    s->pending_open += s->opens[s->ni - i];  // they go to the item made from these
  }
  s->n = lst_item_start(s, k);
  s->ni -= k;
  if (s->stmt_base > s->ni) s->stmt_base = s->ni;
  return v;
}

void lst_push_string(LstState* s, const std::string& text, uint8_t cls) {
  const uint32_t k = static_cast<uint32_t>(text.size());
  if (s->n + k > s->cap) {
    err_raise(33);
    return;
  }
  std::memcpy(s->out + s->n, text.data(), k);
  s->n += k;
  lst_push_item(s, k, cls);
}

// ---- the walk ----------------------------------------------------------------

ValueCell* lst_list_statement(ValueCell* top) {
  ValueCell* cell = top;
  if (cell->kind != VALUE_STRING) {
    err_raise(236);
    return top;
  }
  const uint32_t n = val_string_len(cell);
  if (n < 15) {
    damaged();
    return top;
  }
  uint8_t* img = val_string_bytes(cell);
  static Walk w;
  std::memset(&w.s, 0, sizeof w.s);
  w.nskip = 0;
  w.open_parens = 0;
  w.raw_from = UINT32_MAX;
  w.ended = false;
  LstState* s = &w.s;
  s->token = 0xFF;
  // the text is built behind the image
  const uint32_t out_at = cell->low + n;
  if (out_at > g_strarea_limit) {
    err_raise(33);
    return top;
  }
  s->out = val_addr(out_at);
  s->cap = g_strarea_limit - out_at;
  if (s->cap > STRING_MAX_LEN) s->cap = STRING_MAX_LEN;
  const uint16_t line = mem_load_be_word(img);

  if (img[2] == CODE_ERROR) {
    // an error line: the stored text as typed, its error in the header
    if (n < 6 + IMAGE_ERROR_TAIL) {
      damaged();
      return top;
    }
    const uint8_t err = img[3];
    const uint8_t pos_hi = img[4], pos_lo = img[5];
    char digits[5];
    uint32_t v = line;
    for (int i = 4; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    img[0] = err;
    img[1] = pos_hi;
    img[2] = pos_lo;
    std::memcpy(img + 3, digits, 4);
    cell->high = static_cast<uint16_t>(n - IMAGE_ERROR_TAIL);
    g_strarea_top = cell->low + n - IMAGE_ERROR_TAIL;
    return top;
  }

  uint32_t code_len = 0;
  if (!check_image(img, n, w.lists, &code_len)) {
    damaged();
    return top;
  }
  w.code = img + 2;
  w.end = img + code_len;
  push_line_number(&w, line);

  const uint8_t* p = w.code;
  while (p < w.end) {
    // The compiler drops the 0x51 bytes that end a condition; its groups
    // close here, before the AND/OR operands that end here are joined (so
    // that "(" stays in front of the group's first operand).
    if (w.open_parens > 0 && condition_end(s, *p)) {
      close_parens(&w);
      if (s->ni > 0) s->cls[s->ni - 1] = LST_PLAIN;
    }
    // pending AND/OR right operands that end here
    const uint32_t off = static_cast<uint32_t>(p - w.code);
    for (int i = w.nskip - 1; i >= 0; --i) {
      if (w.skips[i] <= off) {
        for (int k = i; k < w.nskip - 1; ++k) w.skips[k] = w.skips[k + 1];
        --w.nskip;
        if (s->ni >= 2) lst_join(s, 2, "", LST_POWER);
      }
    }
    // A statement's option clause after its only value: that value was an
    // outermost expression, so its dropped closing bytes fall here too. (An
    // option of a function stands behind the function's other arguments.)
    if (w.open_parens > 0 && s->fn_depth == 0 && lst_items(s) == 1 &&
        *p >= 0xB0 && *p <= 0xBF) {
      close_parens(&w);
      s->cls[s->ni - 1] = LST_PLAIN;
    }
    const uint8_t b = *p;
    const long opl = stmt_operand_length(p, w.end, READER_LISTER);
    if (opl < 0) {
      damaged();
      return top;
    }
    const uint8_t* next = p + 1 + opl;
    switch (g_code_bytes[b].cls) {
      case CC_TOKEN:
        if (s->token == 0x35 && (b == 0 || b == 1) && p + 1 < w.end && p[1] == CODE_INNER_SEPARATOR) {
          lst_write(s, " ");
          lst_write(s, kStatementNames[b]);
          write_blank_end(s);
          s->token = b;
          break;
        }
        statement(&w, b);
        if (b == STMT_REM || b == STMT_EDIT) {
          // REM: 0xF5 and the counted text; EDIT: one byte, then the text
          if (p + 4 > w.end) {
            damaged();
            return top;
          }
          const uint16_t k = mem_load_be_word(p + 2);
          if (p + 4 + k > w.end) {
            damaged();
            return top;
          }
          if (w.raw_from > s->n) w.raw_from = s->n;
          lst_write(s, reinterpret_cast<const char*>(p + 4), k);
          next = p + 4 + k;
        }
        break;
      case CC_GROUP:
        if (s->token == 0x48) {
          if (s->ni < 2) {
            damaged();
            return top;
          }
          if (s->cls[s->ni - 1] == LST_POWER) {
            lst_insert_before(s, 1, "(");
            lst_append_to(s, 1, ")");
          }
          lst_insert_before(s, 1, b == CODE_GROUP_OPEN ? " OR " : " AND ");
          lst_join(s, 2, "", LST_POWER);
        } else if (b == CODE_GROUP_OPEN) {
          // the parenthesis belongs to the operand that follows
          ++s->pending_open;
          ++w.open_parens;
        } else {
          lst_open_group(s);
          lst_write(s, ")");
          if (s->ni > 0) s->cls[s->ni - 1] = LST_PLAIN;
          if (w.open_parens > 0) --w.open_parens;
        }
        break;
      case CC_RELATION: {
        static const char* const kRel[7] = {"= ALL ", "=", ">", "<>", "<=", ">=", "<"};
        binary(&w, kRel[b - 0x53], LST_RELATION, b == 0x53);
        s->like_last = false;
        next = condition_skip(&w, p + 1);
        break;
      }
      case CC_OPERATOR:
        switch (b) {
          case 0x52: damaged(); return top;
          case 0x5A: binary(&w, "**", LST_POWER); break;
          case 0x5B: binary(&w, "/", LST_PRODUCT); break;
          case 0x5C: binary(&w, "*", LST_PRODUCT); break;
          case 0x5D: binary(&w, "-", LST_SUM); break;
          case 0x5E: binary(&w, "+", LST_SUM); break;
          case 0x5F: binary(&w, "+", LST_CONCAT); break;
          default:  // 0x60 unary minus
            if (s->ni < 1) {
              damaged();
              return top;
            }
            if (s->cls[s->ni - 1] != LST_PLAIN && !reads_as_group(s, 1) &&
                !bare_tight_relation(s, 1, false)) {
              lst_insert_before(s, 1, "(");
              lst_append_to(s, 1, ")");
            }
            lst_insert_before(s, 1, "-");
            s->cls[s->ni - 1] = LST_NEGATION;
            break;
        }
        break;
      case CC_FUNCTION:
        function(&w, b);
        break;
      case CC_EXTENDED: {
        if (p + 1 >= w.end) {
          damaged();
          return top;
        }
        const uint8_t x = p[1];
        if (x == EXT_LIKE) {
          binary(&w, " LIKE ", LST_RELATION, true);
          s->like_last = true;
          next = condition_skip(&w, p + 2);
        } else if (x == EXT_TRUTH_TEST) {
          // a truth test after a relation: the relation stood in
          // parentheses of its own, which the code keeps only this way
          // (a LIKE or =ALL after a numeric operand never marks its level,
          // so it takes the truth test bare)
          const bool numeric_tight = s->ni > 0 && s->tight[s->ni - 1] &&
                                     !starts_string(lst_item_text(s, 1), lst_item_len(s, 1), s->var_first[s->ni - 1]);
          if (s->ni > 0 && s->cls[s->ni - 1] == LST_RELATION && !reads_as_group(s, 1) && !numeric_tight) {
            lst_insert_before(s, 1, "(");
            lst_append_to(s, 1, ")");
            s->cls[s->ni - 1] = LST_PLAIN;
          }
          // a string operand of AND or OR in a statement's argument stood
          // in parentheses (bare, CALL X,CDS AND D does not compile)
          if (!bare_string_relations(s->token)) lst_keep_numeric_string_parens(s, 1);
          next = condition_skip(&w, p + 2);
        } else if (x == EXT_LONG_FN) {
          const uint8_t* name;
          uint32_t len;
          if (!list_name(w.lists[2], mem_load_be_word(p + 2), &name, &len)) return top;
          user_fn_open(&w, name, len, false, 0);
          next = p + 4;
        } else {
          const char* sv = nullptr;
          for (const ExtName& e : kExtSystemValues)
            if (e.x == x) sv = e.name;
          if (sv != nullptr) {
            push_text(s, sv, static_cast<uint32_t>(std::strlen(sv)), LST_PLAIN);
          } else if (x == 0xBB && p + 5 <= w.end && g_code_bytes[p[2]].cls == CC_VARIABLE) {
            // STL( names its variable in the three code bytes that follow
            const uint8_t* name;
            uint32_t len;
            if (!list_name(w.lists[0], mem_load_be_word(p + 3) & VAR_NUMBER_MASK, &name, &len)) return top;
            std::string text = "STL(" + std::string(reinterpret_cast<const char*>(name), len) + ")";
            lst_push_string(s, text, LST_PLAIN);
            next = p + 5;
            break;
          } else if (x <= 0xE6) {
            function(&w, x);
          }
          next = p + 2;
        }
        break;
      }
      case CC_STMT_PREFIX:
        if (p + 1 >= w.end || p[1] > 0x94 || p[1] < 0x50) {
          damaged();
          return top;
        }
        w.stm_form = p[1] == 0x7A && stm_clause_ahead(p + 2, w.end);
        statement(&w, p[1]);
        break;
      case CC_FN_CALL:
        user_fn_open(&w, nullptr, 0, true, p[1]);
        break;
      case CC_SYSTEM_VALUE: {
        const char* sv = kSystemValues[b - 0x90];
        if (sv != nullptr) push_text(s, sv, 3, LST_PLAIN);
        break;
      }
      case CC_FAST_NEXT:
        statement(&w, STMT_NEXT);
        break;
      case CC_LABEL_REF: {
        const uint8_t* name;
        uint32_t len;
        if (!list_name(w.lists[1], mem_load_be_word(p + 1), &name, &len)) return top;
        if (len > 32) {
          damaged();
          return top;
        }
        if (s->token == STMT_LABEL) {
          lst_write(s, reinterpret_cast<const char*>(name), len);
          lst_write(s, ":");
        } else if (group_entry(&w, p)) {
          lst_write(s, "=");
          lst_write(s, reinterpret_cast<const char*>(name), len);
          lst_write(s, ",");
        } else {
          push_text(s, reinterpret_cast<const char*>(name), len, LST_LINE_REF);
          if ((s->token == 0x00 || s->token == 0x01) && lst_items(s) >= 2) lst_join(s, 2, ",", LST_PLAIN);
        }
        break;
      }
      case CC_OPERAND_MARK:
        if (b == 0xA5) {
          lst_write(s, ":");
          s->token = 0x77;
        } else if (b == 0xA6) {
          lst_write(s, (p > w.code && (p[-1] == 0xAE || p[-1] == 0xAF)) ? " & " : "& ");
        } else if (b == 0xA7) {
          s->num_sizes = true;
        }
        break;
      case CC_FORMAT_REF:
      case CC_FORMAT_OCC:
      case CC_DATANAME_REF:
        format_ref(&w, p, next > p + 1 + g_code_bytes[b].operands[READER_LISTER]);
        break;
      case CC_OPTION: {
        const bool second = p + 1 < w.end && p[1] == CODE_STMT_PREFIX;
        option(&w, b, second);
        if (second) next = p + 2;
        break;
      }
      case CC_VARIABLE:
        variable(&w, p);
        break;
      case CC_SHORT_VARIABLE: {
        uint8_t tmp[3] = {b, p + 1 < w.end ? p[1] : uint8_t{0}, p + 2 < w.end ? p[2] : uint8_t{0}};
        short_variable(&w, tmp);
        break;
      }
      case CC_CONST16:
        push_line_number(&w, mem_load_be_word(p + 1), group_entry(&w, p));
        break;
      case CC_STRING: {
        const bool shortform = b == CODE_STRING_SHORT || b == CODE_HEX_SHORT;
        const uint32_t hdr = shortform ? 2 : 3;
        if (p + hdr > w.end) {
          damaged();
          return top;
        }
        const uint32_t k = shortform ? p[1] : mem_load_be_word(p + 1);
        if (p + hdr + k > w.end) {
          damaged();
          return top;
        }
        const uint8_t* t = p + hdr;
        next = t + k;
        if (b == CODE_STRING_SHORT || b == CODE_STRING_LONG) {
          lst_room(s, k + 2);
          push_text(s, "\"", 1, LST_PLAIN);
          lst_write(s, reinterpret_cast<const char*>(t), k);
          lst_write(s, "\"");
        } else {
          static const char kHex[] = "0123456789ABCDEF";
          push_text(s, "$", 1, LST_PLAIN);
          for (uint32_t i = 0; i < k; ++i) {
            const char h[2] = {kHex[t[i] >> 4], kHex[t[i] & 15]};
            lst_write(s, h, 2);
          }
          lst_write(s, "$");
        }
        break;
      }
      case CC_CONSTANT: {
        ValueCell c{};
        if (b == CODE_INT32) {
          c.kind = VALUE_INT;
          c.low = mem_load_be_dword(p + 1);
        } else if (b == CODE_HUNDREDTHS) {
          c.kind = VALUE_HUNDREDTHS;
          c.low = mem_load_be_dword(p + 1);
        } else if (b == CODE_DECIMAL) {
          c.kind = VALUE_DECIMAL;
          c.exponent = static_cast<int8_t>(p[1]);
          c.high = mem_load_be_word(p + 2);
          c.low = mem_load_be_dword(p + 4);
        } else {
          c.kind = VALUE_INT;
          c.low = p[1];
        }
        push_number(s, c);
        break;
      }
      case CC_MNEMONIC: {
        const uint32_t k = p + 1 < w.end && p[1] < 0x20 ? p[1] : 2;
        const uint8_t* t = p[1] < 0x20 ? p + 2 : p + 1;
        if (t + k > w.end) {
          damaged();
          return top;
        }
        push_text(s, "'", 1, LST_PLAIN);
        lst_write(s, reinterpret_cast<const char*>(t), k);
        lst_write(s, "'");
        break;
      }
      case CC_SEPARATOR:
        if (b == CODE_ITEM_SEPARATOR) {
          if (s->token == 0x49 || s->token == 0x67 || s->token == 0x7B) close_parens(&w);
          const uint8_t t = s->token == 0x77 ? 0x41 : s->token;
          end_statement(&w);
          if (g_lst_trace_mode) return finish_line(&w, cell);
          s->token = t;
          s->needs_finish = finishing_rule(t);
          lst_write(s, ",");
          break;
        }
        // 0xE7
        if (s->token == 0x67) close_parens(&w);
        if (s->token == 0x58 || s->token == 0x48) {
          if (s->token == 0x58) close_parens(&w);
          uint32_t k = 0;
          const int sz = stmt_get_block_length(p + 1, w.end, &k);
          end_statement(&w);
          trim_auto_blank(s);
          lst_write(s, " THEN");
          s->token = 0xFF;
          if (sz > 0) next = p + 1 + sz;
          if (g_lst_trace_mode) return finish_line(&w, cell);
          break;
        }
        end_statement(&w);
        if (g_lst_trace_mode) return finish_line(&w, cell);
        trim_auto_blank(s);
        if (p + 1 < w.end && p[1] == CODE_ELSE) {
          uint32_t k = 0;
          const int sz = stmt_get_block_length(p + 2, w.end, &k);
          lst_write(s, " ELSE");
          next = p + 2 + sz;
        } else if (s->token != STMT_LABEL) {
          lst_write(s, ";");
        }
        s->token = 0xFF;
        break;
      case CC_END:
        if (w.open_parens > 0 && (s->token == 0x49 || s->token == 0x67 || s->token == 0x7B)) close_parens(&w);
        end_statement(&w);
        return finish_line(&w, cell);
      case CC_ERROR:
        damaged();
        return top;
      default:
        switch (b) {
          case CODE_CHANNEL:
            if (s->ni < 1) {
              damaged();
              return top;
            }
            lst_keep_string_relation_parens(s, 1);
            if (s->cls[s->ni - 1] == LST_RELATION && s->like_last && !reads_as_group(s, 1)) {
              // a LIKE as the channel keeps parentheses of its own: the
              // channel clause reads no LIKE at its top level. Around text
              // holding AND or OR they would read back as a condition group
              // the code does not have; such a LIKE was typed bare.
              lst_insert_before(s, 1, "(");
              lst_append_to(s, 1, ")");
            }
            lst_insert_before(s, 1, "(");
            s->channel_open = true;
            if (s->token != 0x78) reset_items(s);
            break;
          case CODE_ELSE: {
            end_statement(&w);
            if (g_lst_trace_mode) return finish_line(&w, cell);
            trim_auto_blank(s);
            uint32_t k = 0;
            const int sz = stmt_get_block_length(p + 1, w.end, &k);
            lst_write(s, " ELSE");
            next = p + 1 + sz;
            s->token = 0xFF;
            break;
          }
          case CODE_ASTERISK:
            if (s->comma_due) lst_write(s, ",");
            s->comma_due = true;
            s->list_seen = true;
            lst_write(s, "*");
            break;
          case CODE_PAREN_OPEN:
            lst_write(s, ":(");
            s->in_group = true;
            break;
          case CODE_LIST_SEP:
          case CODE_LIST_SEP_FIRST:
            if (s->fn_depth > 0 || s->token == 0x05 || s->token == 0x7C) {
              if (s->fn_depth > 0 && s->ni > 0 && s->cls[s->ni - 1] != LST_FN_OPEN)
                lst_keep_string_relation_parens(s, 1);
              lst_write(s, ",");
              break;
            }
            keep_statement_relations(s);
            if (lst_items(s) == 2) lst_join(s, 2, ":", LST_PLAIN);
            reset_items(s);
            if (s->comma_due) lst_write(s, ",");
            s->comma_due = true;
            s->list_seen = true;
            break;
          case CODE_INNER_SEPARATOR:
            reset_items(s);
            if (s->token == 0x31 || s->token == 0x32) lst_write(s, "EXCEPT ");
            if (s->channel_open) {
              lst_write(s, ") ");
              s->channel_open = false;
            }
            break;
          case CODE_TEXT:
            break;
          case 0xF6:
            cursor(&w, 1);
            break;
          case 0xF7:
            cursor(&w, 2);
            break;
          case CODE_FI:
            if (s->fn_depth > 0) {
              user_fn_close(&w);
              break;
            }
            end_statement(&w);
            if (g_lst_trace_mode) return finish_line(&w, cell);
            trim_auto_blank(s);
            lst_write(s, " FI");
            s->token = 0xFF;
            break;
          case CODE_LEN_EQ:
            s->len_group = s->in_group;
            lst_write(s, "LEN=");
            reset_items(s);
            break;
          case CODE_PAREN_CLOSE:
            if (s->in_group) {
              // LEN=, then the two operands of the length form
              if (s->len_group && lst_items(s) > 1) lst_join(s, lst_items(s), ",", LST_PLAIN);
              s->len_group = false;
              if (s->n > 0 && s->out[s->n - 1] == ',') {
                s->out[s->n - 1] = ')';
              } else {
                lst_write(s, ")");
              }
              s->in_group = false;
            } else {
              if (lst_items(s) > 0) lst_join(s, lst_items(s), ",", LST_PLAIN);
              if (s->n > 0 && s->out[s->n - 1] == ',') {
                s->out[s->n - 1] = ')';
              } else {
                lst_write(s, ")");
              }
            }
            reset_items(s);
            break;
          case CODE_HEX_DATA: {
            if (p + 3 > w.end) {
              damaged();
              return top;
            }
            const uint32_t k = mem_load_be_word(p + 1);
            if (p + 3 + k > w.end) {
              damaged();
              return top;
            }
            static const char kHex[] = "0123456789ABCDEF";
            for (uint32_t i = 0; i < k; ++i) {
              const char h[2] = {kHex[p[3 + i] >> 4], kHex[p[3 + i] & 15]};
              lst_write(s, h, 2);
            }
            next = p + 3 + k;
            break;
          }
          case 0xFC:
            lst_write(s, (s->token == 0x24 || s->token == 0x28) ? ",FORMAT" : ",LOCAL");
            break;
          case 0xFD:
            // listed so that GET/PUT ...,PHYSICAL keeps its clause
            if (s->token == 0x24 || s->token == 0x28) lst_write(s, ",PHYSICAL");
            break;
          case 0xFE:
            push_text(s, "MAIN", 4, LST_PLAIN);
            break;
          default:
            break;
        }
        break;
    }
    p = next;
  }
  damaged();
  return top;
}

ValueCell* bif_lst(ValueCell* top) {
  ValueCell* cell = lst_list_statement(top);
  if (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) return cell;
  const uint32_t n = val_string_len(cell);
  if (n < 3) return cell;
  uint8_t* s = val_string_bytes(cell);
  std::memmove(s, s + 3, n - 3);
  cell->high = static_cast<uint16_t>(n - 3);
  g_strarea_top -= 3;
  return cell;
}
