// The lister's display rules of built-in functions and the finishing rules
// of the statements whose code keeps their arguments in another order or
// form than the source: counts placed after the arguments, defaults filled
// in, keywords coded as numbers, punctuation left out.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "language/lister_internal.h"
#include "values/errors.h"

namespace {

using Args = std::vector<std::string>;

// The rule decides two things in lst_function_arguments: how many items the first switch takes off
// the stack, and how the second switch arranges them. A new rule needs a case in both, and its
// spelling must match the one used in lister_functions.def.
enum FnRule : uint8_t {
  ONE, TWO, TWO_PLAIN, ERR, CHANNEL, POS, COLON, LOG, PGM, PFL, FIVE, PR3, WIN, THREE,
  COUNTED, STL, SWP, TBL, PAD, ZERO_DEFAULT, STR_SIZES, NUM_SIZES, SEP, FMD, FMT, FIXED,
};

// A null name marks a byte without a function. The rule cannot tell, because a zeroed row reads as
// ONE.
struct FnRow {
  const char* name;
  FnRule rule;
};

// Built at compile time: each X line of the .def file becomes one assignment to rows[byte], so a
// second line for the same byte would replace the first. Bytes not mentioned keep a null name.
struct FnTable {
  FnRow rows[256] = {};
  constexpr FnTable() {
#define X(byte, name, rule) rows[byte] = FnRow{name, rule};
#include "language/lister_functions.def"
#undef X
  }
};
constexpr FnTable kFunctions;

bool is_clause(const std::string& t, bool channel_clauses) {
  // Comparing a text shorter than the prefix yields unequal, so short and empty items need no
  // length check.
  auto starts = [&t](const char* p) { return t.compare(0, std::strlen(p), p) == 0; };
  if (starts(",ERR=") || starts(",ERC=")) return true;
  return channel_clauses && (starts(",END=") || starts(",SRT="));
}

// Counts the clause items on top of the stack.
int clause_items(LstState* s, bool channel_clauses) {
  int c = 0;
  // The scan runs from the top downwards and ends at the first item that is no clause; a clause
  // lying under an ordinary argument is not counted.
  while (c < s->ni) {
    const uint8_t* t = lst_item_text(s, 1 + c);
    std::string text(reinterpret_cast<const char*>(t), lst_item_len(s, 1 + c));
    if (!is_clause(text, channel_clauses)) break;
    ++c;
  }
  return c;
}

// Whether item i is a clause item.
int clause_items_below(LstState* s, int i) {
  // Without this bound the item index ni - i would become negative.
  if (i > s->ni) return 0;
  return lst_item_begins(s, i, ",ERR=") || lst_item_begins(s, i, ",ERC=") ? 1 : 0;
}

// The number in an item of digits, or -1.
int item_number(LstState* s, int i) {
  if (i < 1 || i > s->ni) return -1;
  const uint8_t* t = lst_item_text(s, i);
  const uint32_t k = lst_item_len(s, i);
  // Five digits cap the value at 99999, so the sum below cannot overflow; an empty item is no
  // number either.
  if (k == 0 || k > 5) return -1;
  int v = 0;
  for (uint32_t j = 0; j < k; ++j) {
    if (t[j] < '0' || t[j] > '9') return -1;
    v = v * 10 + (t[j] - '0');
  }
  return v;
}

// Tells a bare line number or label from an expression: "0100" and "DONE_1" pass, while "1A",
// "X+1", a quoted string and an empty text do not. Lower-case letters are refused as well.
bool all_digits_or_name(const std::string& t) {
  if (t.empty()) return false;
  bool digits = true;
  for (char c : t) digits = digits && c >= '0' && c <= '9';
  if (digits) return true;
  if (!(t[0] >= 'A' && t[0] <= 'Z')) return false;
  for (char c : t)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Indexed by the low seven bits of the query number. The null slot makes the WIN rule refuse that
// number.
const char* const kWinQueries[17] = {"GET LIST", "GET CURSOR", nullptr, "GET", "GET SCREEN", "GET SAVEDLIST",
                                      "GET TEXT", "GET TEXT ROW", "GET TEXT CHAR", "GET ATTR", "GET ATTR ROW",
                                      "GET ATTR CHAR", "GET COLOR", "GET COLOR ROW", "GET COLOR CHAR", "GET ROW",
                                      "GET CHAR"};

// Argument slots (bit k: the k-th argument in source order, before the
// display rule) whose string operand must stay in parentheses.
uint8_t numeric_string_slots(uint8_t f) {
  // The masks count from bit 0, so 0x06 marks the second and third arguments and 0x02 only the
  // second.
  switch (f) {
    case 0x6D: case 0x70: case 0x83:  // FID( HSA( SSZ(
    case 0xB2: case 0xB3:              // MIN( MAX(
      return 0x01;
    case 0x89: case 0x9F:  // LOG( base, MNE( second argument
      return 0x02;
    case 0xDB: case 0xDF:  // FMD( FMT( numbers
      return 0x06;
    default:
      return 0;
  }
}

}  // namespace

// Works in two passes over the rule: the first finds the item count n, the second builds the
// source order from the popped texts. Clauses lie above the arguments, so they come off first and
// are put back at the end. A false result may come after items were already popped; the stack is
// not restored.
bool lst_function_arguments(LstState* s, uint8_t f, const char** name, Args* out) {
  const FnRow& row = kFunctions.rows[f];
  if (row.name == nullptr) return false;
  *name = row.name;
  const bool channel = row.rule == CHANNEL;
  std::string fmt_tail;
  bool fmt_tail_taken = false;
  // With FMT the text part can lie above the clauses. It is taken off first so that the clause
  // count below starts at a clause; n is then 3 instead of 4, and the text rejoins the arguments
  // as a[3].
  if (row.rule == FMT && s->ni >= 2 && clause_items_below(s, 2) > 0) {
    fmt_tail = lst_pop(s, 1)[0];
    fmt_tail_taken = true;
  }
  // SEP has its own loop because ",SEP=" counts as a clause only there. ",END=" and ",SRT=" are
  // accepted only for CHANNEL functions.
  int c = row.rule == SEP ? 0 : clause_items(s, channel);
  if (row.rule == SEP) {
    while (c < s->ni && (lst_item_begins(s, 1 + c, ",SEP=") || lst_item_begins(s, 1 + c, ",ERR=") ||
                         lst_item_begins(s, 1 + c, ",ERC=")))
      ++c;
  }
  if (s->ni < c) return false;
  Args clauses = lst_pop(s, c);
  int n = 0;
  switch (row.rule) {
    case ONE: case CHANNEL: n = 1; break;
    case PGM:
      // the program's line, and "MAIN" when it was given
      n = lst_item_is(s, 1, "MAIN") ? 2 : 1;
      break;
    case TWO: case TWO_PLAIN: case COLON: case LOG: case PFL: case TBL: case ZERO_DEFAULT:
    case SEP: case FIXED: n = 2; break;
    case THREE: case FMD: case STR_SIZES: n = 3; break;
    case FMT: n = fmt_tail_taken ? 3 : 4; break;
    case PR3: case PAD: n = 4; break;
    case POS: case FIVE: n = 5; break;
    // The flag serves one function only and is cleared here, otherwise the following NUM( would
    // take a third item that is not its own.
    case NUM_SIZES: n = s->num_sizes ? 3 : 2; s->num_sizes = false; break;
    case ERR: case COUNTED: case SWP: {
      // The top item holds the number of arguments below it. With "3" on top, n is 4: three
      // arguments and the count, which the second switch drops again.
      const int k = item_number(s, 1);
      if (k < 0) return false;
      n = k + 1;
      break;
    }
    case WIN: {
      // Here the count includes the query number, so it must be at least 1. With "3" on top, four
      // items go: the query number, two arguments and the count.
      const int k = item_number(s, 1);
      if (k < 1) return false;
      n = k + 1;  // the query number, k - 1 arguments and the count item
      break;
    }
    case STL: n = 1; break;
  }
  if (s->ni < n) return false;
  // The class of the top item has to be read now, since lst_pop hands back texts only. TBL uses
  // it, and with its two items the top one is the second argument.
  const bool second_is_reference = n >= 1 && s->cls[s->ni - 1] == LST_LINE_REF;
  // The parenthesis helpers work on items of the stack, so they must run before lst_pop turns the
  // arguments into plain strings.
  for (int i = 1; i <= n; ++i) lst_keep_string_relation_parens(s, i);
  if (channel && n >= 1) lst_keep_numeric_string_parens(s, n);
  // Numeric arguments that the compiler reads through a rule of their own:
  // there a bare word such as CDS is read as a numeric variable's name, so
  // a string operand standing for the number keeps its parentheses.
  const uint8_t numeric_slots = numeric_string_slots(f);
  // Slots count from the first argument but items from the top, hence n - k: with n = 3, slot 1 is
  // item 2. The mask has eight bits, which bounds k.
  for (int k = 0; k < n && k < 8; ++k)
    if (numeric_slots & (1u << k)) lst_keep_numeric_string_parens(s, n - k);
  Args a = lst_pop(s, n);
  Args& r = *out;
  r.clear();
  switch (row.rule) {
    case ONE: case CHANNEL: case TWO_PLAIN: case THREE: case FIVE: case FIXED: case STL:
      r = a;
      break;
    case TWO: {
      r = a;
      // only a second argument the compiler fills in when it is left out
      // is left out again; DIM('s fill may not be left out before ERC=
      const bool optional = f == 0x69 || f == 0x71 || f == 0xA9 || f == 0xAA || f == 0xAB ||
                            (f == 0xA7 && (clauses.empty() || clauses[0].compare(0, 5, ",ERC=") != 0));
      // The filled-in value is a string of one blank for 0xA7 and an empty string for the others;
      // when the second argument equals it, only the first is listed.
      if (optional && r[1] == (f == 0xA7 ? "\" \"" : "\"\"")) r.pop_back();
      break;
    }
    case ERR: case COUNTED: case SWP:
      a.pop_back();
      r = a;
      break;
    case POS: {
      static const char* const kRel[6] = {"=", ">", "<>", "<=", ">=", "<"};
      // The second item is the relation coded as 84 to 89, an index into kRel after subtracting
      // 84: 86 gives "<>", so the first two operands become one entry such as A$<>B$.
      const int code = std::atoi(a[1].c_str());
      if (code < 84 || code > 89) return false;
      r.push_back(a[0] + kRel[code - 84] + a[2]);
      // Both trailing numbers default to 1. The first must be written whenever the second differs,
      // because position alone tells them apart: 1 and 2 are listed as ",1,2", 2 and 1 as ",2", 1
      // and 1 not at all.
      if (!(a[3] == "1" && a[4] == "1")) {
        r.push_back(a[3]);
        if (a[4] != "1") r.push_back(a[4]);
      }
      break;
    }
    case COLON:
      // The two parts form a single entry, so no comma comes between them; an empty string as
      // second part drops the colon too.
      r.push_back(a[1] == "\"\"" ? a[0] : a[0] + ":" + a[1]);
      break;
    case LOG:
      r.push_back(a[0]);
      if (a[1] != "10") r.push_back(a[1]);
      break;
    case PGM:
      r = a;
      break;
    case PFL:
      r = a;
      if (!r[1].empty() && r[1].back() == '=') r[1].pop_back();
      break;
    case PR3:
      // The last two items are left out only as a pair. Otherwise all four go into one entry with
      // its own commas, as in A,B:(C,D), even when one of the pair is an empty string.
      if (a[2] == "\"\"" && a[3] == "\"\"") {
        r.push_back(a[0]);
        r.push_back(a[1]);
      } else {
        r.push_back(a[0] + "," + a[1] + ":(" + a[2] + "," + a[3] + ")");
      }
      break;
    case WIN: {
      a.pop_back();
      const int q = std::atoi(a[0].c_str());
      // The low seven bits select the query and the top bit is a variant flag: 129 is query 1 with
      // the flag, listed as GET CURSOR,PHYSICAL, and the argument after the query number is
      // skipped.
      const int base = q & 0x7F;
      if (base > 16 || kWinQueries[base] == nullptr) return false;
      r.push_back(kWinQueries[base]);
      size_t from = 1;
      if (q >= 128 && base == 1) {
        // GET CURSOR,PHYSICAL: the word stands for the argument it sets
        r.push_back("PHYSICAL");
        from = 2;
      }
      for (size_t i = from; i < a.size(); ++i) r.push_back(a[i]);
      break;
    }
    // TBL= is added only when the item was classed as a line reference and its text is still a
    // bare number or label; any other second argument is listed as it stands.
    case TBL:
      r.push_back(a[0]);
      // a line number or label given with TBL=
      r.push_back(second_is_reference && all_digits_or_name(a[1]) ? "TBL=" + a[1] : a[1]);
      break;
    case PAD:
      r = a;
      // At most two trailing empty strings go, so the first two arguments stay. The loop ends at
      // the first other value: an empty third argument is kept when the fourth is given.
      for (int k = 0; k < 2 && r.back() == "\"\""; ++k) r.pop_back();
      break;
    case ZERO_DEFAULT:
      r = a;
      if (r[1] == "0") r.pop_back();
      break;
    case STR_SIZES:
      r.push_back(a[0]);
      r.push_back("NTP=" + a[1]);
      r.push_back("SIZ=" + a[2]);
      break;
    case NUM_SIZES:
      r.push_back(a[0]);
      r.push_back("NTP=" + a[1]);
      // The third item exists only when num_sizes was set at the count above.
      if (a.size() > 2) r.push_back("SIZ=" + a[2]);
      break;
    case SEP:
      r = a;
      break;
    case FMD:
      r = a;
      // Zeros are removed from the end only, since a zero in front of a given number holds its
      // place: X,2,0 becomes X,2 but X,0,2 stays whole.
      for (int k = 0; k < 2 && r.size() > 1 && r.back() == "0"; ++k) r.pop_back();
      break;
    case FMT: {
      // value, two numbers, then the text after the parenthesis; clauses
      // stand between the numbers and that text
      if (fmt_tail_taken) a.push_back(fmt_tail);
      // There are four entries by now, whether the text came with the pop or from fmt_tail, so
      // a[3] exists below. This case returns by itself because its clauses must stand before the
      // text part.
      r.assign(a.begin(), a.begin() + 3);
      for (int k = 0; k < 2 && r.size() > 1 && r.back() == "0"; ++k) r.pop_back();
      for (std::string& t : clauses) r.push_back(t);
      if (a[3] != "\"\"") r.push_back(std::string(LST_AFTER_PARENTHESIS) + ":" + a[3]);
      return true;
    }
  }
  // Clauses carry their own comma and come from lst_pop oldest first, so they are appended
  // unchanged and in source order.
  for (std::string& t : clauses) r.push_back(t);
  return true;
}

namespace {

// Indexed by the section number, 0 to 38; the order is part of the coding.
const char* const kDumpWords[39] = {
    "ALL", "ENVIRONMENT", "STACKINFO", "CALLSTACK", "FORLOOPS", "WHILELOOPS", "GOSUBS", "VARS",
    "NUM VARS", "STR VARS", "INT VARS", "ARRAYS", "NUM ARRAYS", "STR ARRAYS", "INT ARRAYS", "USER FNS",
    "NUM USER FNS", "STR USER FNS", "ADDR PROGRAMS", "GHOSTS", "WINDOWS", "CHANNELS", "FILES", "PRINTERS",
    "TERMINALS", "IPLINFO", "IPLFILE", "IPLCONFIG", "IPLPRMS", "IPLDEVS", "SYSTEM", "SYSCOMMON",
    "GLOBAL VARS", "RETRY", "FORMATS", "ACTIVE PROGRAMS", "ESCAPE WHEN", "HELP", "VERSION"};
// Indexed by the operation number without its top bit. An entry ending in "(" relies on its case
// in window_rule to write the closing parenthesis.
const char* const kWindowOps[32] = {
    "CREATE (", "DELETE (", "SELECT (", "PUSH ", "POP", "MOVE (", "SAVE (", "WRAP (", "FKEYS (",
    "SHAPE (", "RESIZE (", "SCROLL (", "REFRESH", "RESTORE (", "IOREGION (", "PANEL (", "PUT (", "SWAP",
    "ATTR (", "PUT TEXT (", "PUT TEXT ROW (", "PUT TEXT CHAR (", "PUT ATTR (", "PUT ATTR ROW (",
    "PUT ATTR CHAR (", "PUT COLOR (", "PUT COLOR ROW (", "PUT COLOR CHAR (", "PUT ROW (", "PUT CHAR (",
    "GETINFO (", "COLOR ("};
const char* const kWindowWords[17] = {"OFF", "ON", "ALL", "CREATE", "DELETE", "BOX", "UP", "DOWN", "LEFT",
                                      "RIGHT", "NOUPDATE", "SELECT", "ALLCLEAR", "LINE", "HORIZONTAL",
                                      "VERTICAL", "POP"};

// Turns a coded keyword back into its word: "9" gives RIGHT. Whatever is not one or two digits
// with a value up to 16 comes back unchanged, so "17" and "A1" stay.
std::string word_of(const std::string& t) {
  const int v = std::atoi(t.c_str());
  if (t.empty() || t.size() > 2 || v < 0 || v > 16) return t;
  for (char ch : t)
    if (ch < '0' || ch > '9') return t;
  return kWindowWords[v];
}

// The end is clipped to the list, so callers may pass a fixed split such as 4 for a shorter list.
// An entry that starts with a comma gets no separator in front.
std::string join(const Args& a, size_t from, size_t to, const char* sep) {
  std::string r;
  for (size_t i = from; i < to && i < a.size(); ++i) {
    if (i > from && !(a[i].size() > 0 && a[i][0] == ',')) r += sep;
    r += a[i];
  }
  return r;
}

// A key definition stands as its prefix, segments of four items (three
// numbers and a text part), its suffix and its segment count; a region of
// definitions is split where a count item k ends a definition of 4k + 3
// items. Writes the definitions joined by "," and returns false when the
// region cannot be split.
std::string key_definition_text(const Args& a, size_t at, size_t segments) {
  // Empty strings and a zero first number stand for parts that were not given and are left out.
  // Prefix "", segment 1,2,3,"" and suffix "" give [1:2:3]; with 0 in place of 1 the result is
  // [2:3].
  std::string r;
  if (a[at] != "\"\"") r += a[at] + ":";
  r += "[";
  for (size_t g = 0; g < segments; ++g) {
    const size_t b = at + 1 + 4 * g;
    if (g > 0) r += "]+[";
    if (a[b] != "0") r += a[b] + ":";
    r += a[b + 1] + ":" + a[b + 2];
    if (a[b + 3] != "\"\"") r += ":" + a[b + 3];
  }
  r += "]";
  const std::string& suffix = a[at + 1 + 4 * segments];
  if (suffix != "\"\"") r += ":" + suffix;
  return r;
}

bool key_definitions(const Args& a, size_t at, size_t end, std::string* out) {
  if (at == end) return true;
  // A definition takes 4k + 3 items: prefix, 4k segment items, suffix and count. For k = 1
  // starting at index 1 the count is at index 7 and the next definition begins at 8.
  for (size_t k = 1; at + 4 * k + 3 <= end; ++k) {
    const size_t count_at = at + 4 * k + 2;
    if (a[count_at] != std::to_string(k)) continue;
    std::string rest;
    // A number inside a definition may happen to equal k, so a match counts only if the rest of
    // the region can be split as well; if not, the next larger k is tried. The output is written
    // only on success.
    if (key_definitions(a, count_at + 1, end, &rest)) {
      *out = key_definition_text(a, at, k) + (rest.empty() ? "" : "," + rest);
      return true;
    }
  }
  return false;
}

// Reduces the items of the statement to one text in a[0], which the caller pushes. The first item
// is the operation number, the others its arguments in source order.
void window_rule(LstState* s, Args& a) {
  std::string clause;
  if (!a.empty() && (a.back().rfind(",ERR=", 0) == 0 || a.back().rfind(",ERC=", 0) == 0)) {
    clause = a.back();
    a.pop_back();
  }
  if (a.empty()) return;
  const int opn = std::atoi(a[0].c_str());
  // The top bit says that one argument is a coded keyword; the operation decides which. 130 is
  // operation 2 with a keyword. Without the bit the argument is an ordinary number and must not be
  // turned into a word.
  const bool kw = opn >= 128;
  const int op = opn & 0x7F;
  if (op > 31) return;
  Args b(a.begin() + 1, a.end());
  const size_t n = b.size();
  auto rep = [&](size_t i) {
    if (i < n) b[i] = word_of(b[i]);
  };
  std::string r = kWindowOps[op];
  auto plain = [&](const char* tail) { r += join(b, 0, n, ",") + tail; };
  switch (op) {
    case 0:  // CREATE
      r += join(b, 0, 4, ",") + ") " + join(b, 4, n, ",");
      break;
    case 9:  // SHAPE
      rep(0);
      // The second argument is a keyword only after LINE: 13,14 becomes LINE,HORIZONTAL, while
      // after another shape it remains a number.
      if (n > 0 && b[0] == "LINE") rep(1);
      r += join(b, 0, 5, ",") + ") " + join(b, 5, n, ",");
      break;
    case 15:  // PANEL
      // The first word decides how many arguments stand inside the parentheses: one for OFF, six
      // for CREATE, two otherwise.
      rep(0);
      if (n > 0 && b[0] == "OFF") {
        r += b[0] + ") " + join(b, 1, n, ",");
      } else if (n > 0 && b[0] == "CREATE") {
        r += join(b, 0, 6, ",") + ") " + join(b, 6, n, ",");
      } else {
        r += join(b, 0, 2, ",") + ") " + join(b, 2, n, ",");
      }
      break;
    case 10:  // RESIZE
      r += join(b, 0, 2, ",") + ") " + join(b, 2, n, ",");
      break;
    case 1: case 7: case 13: case 18: case 19: case 22: case 25: case 31:
      // For these operations the coded keyword is the last argument; in the next group it is the
      // last but one.
      if (kw && n > 0) rep(n - 1);
      plain(")");
      break;
    case 2: case 6:
      if (kw && n > 1) rep(n - 2);
      plain(")");
      break;
    case 11:  // SCROLL
      // The keyword's place follows from the argument count alone, without the top bit: the only
      // argument, or the last but one.
      if (n == 1) rep(0); else if (n > 1) rep(n - 2);
      plain(")");
      break;
    case 14:  // IOREGION
      // The keyword is the only argument or the fifth from the end. The n > 4 test also keeps the
      // unsigned n - 5 from wrapping.
      if (n == 1) rep(0); else if (n > 4) rep(n - 5);
      plain(")");
      break;
    case 5:  // MOVE
      if (n >= 3) r += join(b, 0, n - 1, ",") + ") " + b[n - 1];
      else plain(")");
      break;
    case 8: case 16: case 30:
      if (n >= 2) r += join(b, 0, n - 1, ",") + ") " + b[n - 1];
      else plain(")");
      break;
    case 3:  // PUSH
      // The table entry ends in a blank meant for an argument, so the bare form replaces it.
      if (n == 0) r = "PUSH";
      else r += b[0];
      break;
    case 4: case 12: case 17:
      break;
    default:
      plain(")");
      break;
  }
  r += clause;
  a.assign(1, r);
  (void)s;
}

}  // namespace

// Rewrites what the walk left on the item stack for the current token. Most cases pop the operands
// as strings and push one finished item. Only items above stmt_base count, so the line number
// below stays untouched.
void lst_finish_statement(LstState* s) {
  const uint8_t t = s->token;
  const int k = s->ni - s->stmt_base;
  auto trailing = [s](const char* text) {
    lst_write(s, text);
    // Recording the length here marks the final blank as one written by the lister, not part of an
    // operand.
    s->auto_blank = s->n;
  };
  switch (t) {
    case 0x08: case 0x0E: case 0x21: case 0x27: case 0x22: case 0x23:
      // SETTRACE and CLOSE may stand without a channel.
      if (s->channel_open || (t != 0x08 && t != 0x21)) trailing(") ");
      return;
    case 0x0C: case 0x0F: {
      if (k < 2) return;
      Args a = lst_pop(s, 2);
      std::string r = s->channel_open ? ") " : "";
      // A single line is coded as a range with equal ends: 100 and 100 are listed as 100, 100 and
      // 200 as 100,200. The parenthesis closes the channel when one was opened.
      r += a[0] == a[1] ? a[0] : a[0] + "," + a[1];
      lst_push_string(s, r, LST_PLAIN);
      return;
    }
    case 0x20: case 0x93:
      if (k >= 1) lst_insert_before(s, 1, ") ");
      return;
    case 0x3A: {
      // Three items are the start, limit and step; the fourth one required lies below them and
      // stays on the stack.
      if (k < 4) return;
      Args a = lst_pop(s, 3);
      std::string r = a[0] + " TO " + a[1];
      // A step of 1 is the default and is not written: 1, 10, 1 gives "1 TO 10".
      if (a[2] != "1") r += " STEP " + a[2];
      lst_push_string(s, r, LST_PLAIN);
      return;
    }
    case 0x02: {
      // Only the items pushed since START was met are joined; earlier ones remain separate.
      const int m = s->ni - s->start_items;
      if (m > 1) {
        Args a = lst_pop(s, m);
        lst_push_string(s, join(a, 0, a.size(), ","), LST_PLAIN);
      }
      return;
    }
    case 0x5C: case 0x84: case 0x8A: {
      if (k < 2) return;
      Args a = lst_pop(s, k);
      std::string clause;
      // Clauses come off last first, so each is put in front of those already collected. Two items
      // are held back for the part in parentheses and the value after "=".
      while (a.size() > 2 && !a.back().empty() && a.back()[0] == ',') {
        clause = a.back() + clause;
        a.pop_back();
      }
      if (t == 0x5C && s->n > 0 && s->out[s->n - 1] == ' ') {
        // the blank in front of the arguments becomes "("
        --s->n;
        // The blank belongs to the text of the last item, so its length must shrink together with
        // s->n.
        if (s->ni > 0) --s->len[s->ni - 1];
      }
      std::string r(1, '(');
      r.append(join(a, 0, a.size() - 1, ",")).append(")=").append(a.back()).append(clause);
      lst_push_string(s, r, LST_PLAIN);
      return;
    }
    case 0x5B: {
      if (k < 3) return;
      Args a = lst_pop(s, 3);
      lst_push_string(s, ") " + a[0] + ":(" + a[1] + "," + a[2] + ")", LST_PLAIN);
      return;
    }
    case 0x61: {
      Args a = lst_pop(s, k);
      window_rule(s, a);
      if (!a.empty()) lst_push_string(s, a[0], LST_PLAIN);
      return;
    }
    case 0x62: case 0x6E: case 0x63: {
      Args a = lst_pop(s, k);
      std::string clause;
      while (!a.empty() && a.back().size() > 0 && a.back()[0] == ',') {
        clause = a.back() + clause;
        a.pop_back();
      }
      if (a.empty()) return;
      std::string r = a[0];
      if (t == 0x63) {
        // file, one definition, the number after it
        std::string def;
        // The last item is the number after the definition, so the region ends before it. If it
        // cannot be split, the items are listed flat.
        if (a.size() >= 5 && key_definitions(a, 1, a.size() - 1, &def)) {
          r += "," + def + "," + a.back();
        } else {
          r = join(a, 0, a.size(), ",");
        }
      } else if (a.size() < 6) {
        r = join(a, 0, a.size(), ",");
      } else {
        // definitions, their count, then four numbers (0 and 0 when the
        // last two were not given)
        const std::string count = a[a.size() - 5];
        Args nums(a.end() - 4, a.end());
        if (nums[2] == "0" && nums[3] == "0") nums.resize(2);
        std::string defs;
        // With a count of -1 the items are listed as they stand, without looking for segments.
        if (count == "-1") {
          defs = join(a, 1, a.size() - 5, ",");
        } else if (!key_definitions(a, 1, a.size() - 5, &defs)) {
          defs = join(a, 1, a.size() - 5, ",");
        }
        r += "," + defs + "," + join(nums, 0, nums.size(), ",");
      }
      lst_push_string(s, r + clause, LST_PLAIN);
      return;
    }
    case 0x64: {
      int i = 1;
      while (i < k && lst_item_begins(s, i, ",")) ++i;
      // The loop has passed the trailing clauses, so the keyword goes in front of the last
      // ordinary item.
      if (k >= i) lst_insert_before(s, i, ",SRT=");
      return;
    }
    case 0x65: {
      Args a = lst_pop(s, k);
      if (a.empty()) return;
      std::string r(1, '(');
      r.append(join(a, 0, a.size() - 1, ",")).append(") ").append(a.back());
      lst_push_string(s, r, LST_PLAIN);
      return;
    }
    case 0x6C: case 0x6D: {
      Args a = lst_pop(s, k);
      std::string clause;
      if (!a.empty() && a.back().size() > 0 && a.back()[0] == ',') {
        clause = a.back();
        a.pop_back();
      }
      if (a.size() < 7) {
        lst_push_string(s, join(a, 0, a.size(), ",") + clause, LST_PLAIN);
        return;
      }
      // The last six items are three pairs of numbers; everything before them is the head of the
      // list.
      const size_t base = a.size() - 6;
      int groups = 3;
      // Pairs of zeros are dropped from the end only, and the first pair is kept: 1,80,0,0,0,0
      // gives (1,80), but a zero pair in the middle stays when the last one is set.
      if (a[base + 4] == "0" && a[base + 5] == "0") {
        groups = 2;
        if (a[base + 2] == "0" && a[base + 3] == "0") groups = 1;
      }
      std::string r = join(a, 0, base, ",");
      // No comma is due directly after the opening bracket.
      if (!r.empty() && r.back() != '[') r += ",";
      for (int g = 0; g < groups; ++g) {
        if (g > 0) r += ",";
        r += "(" + a[base + 2 * g] + "," + a[base + 2 * g + 1] + ")";
      }
      lst_push_string(s, r + "]" + clause, LST_PLAIN);
      return;
    }
    case 0x78: {
      // section number, then the channel "(n" when one was given
      Args a = lst_pop(s, k);
      if (a.empty()) return;
      const int v = std::atoi(a[0].c_str());
      std::string r = v >= 0 && v <= 38 ? kDumpWords[v] : a[0];
      size_t from = 1;
      // Clauses starting with a comma belong to the channel and must be written before its closing
      // parenthesis; the remaining items follow after a blank.
      if (s->channel_open && a.size() > 1) {
        r += " " + a[1];
        from = 2;
        while (from < a.size() && a[from].size() > 0 && a[from][0] == ',') r += a[from++];
        r += ")";
      }
      if (a.size() > from) r += " " + join(a, from, a.size(), ",");
      lst_push_string(s, r, LST_PLAIN);
      return;
    }
    case 0x7D: {
      Args a = lst_pop(s, k);
      if (a.empty()) return;
      static const char* const kOps[4] = {"INCLUDE ", "INIT ", "DEFAULT ", "DELETE "};
      const int v = std::atoi(a[0].c_str());
      std::string r = v >= 0 && v <= 3 ? kOps[v] : a[0];
      // A second item of a single character is listed as ALL; a longer one is the text itself.
      if (a.size() > 1) r += a[1].size() == 1 ? std::string("ALL") : a[1];
      for (size_t i = 2; i < a.size(); ++i) r += (a[i].size() > 0 && a[i][0] == ',' ? "" : ",") + a[i];
      lst_push_string(s, r, LST_PLAIN);
      return;
    }
    default:
      return;
  }
}
