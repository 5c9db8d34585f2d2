// PR7( (see prompt_function.h). A layout entry is {0xFF, attribute number,
// length, text}; a text that starts with "@" opens with a position clause
// "@(col,row)" or "@(col,row,letter)" (blanks allowed around the parts).
// Whatever the result, the terminal is told that special output follows.
#include "terminal/prompt_function.h"

#include <cstring>
#include <string>

#include "terminal/terminal.h"
#include "values/errors.h"

namespace {

constexpr char ESC = 0x1B;

struct PromptClause {
  bool positioned;
  int column, row;
  char letter;  // 0 none
  size_t label_at;
};

size_t skip_blanks(const std::string& t, size_t i) {
  while (i < t.size() && t[i] == ' ') ++i;
  return i;
}

// One or two digits at i; false without a digit.
bool digits(const std::string& t, size_t* i, int* v) {
  if (*i >= t.size() || t[*i] < '0' || t[*i] > '9') return false;
  *v = t[(*i)++] - '0';
  if (*i < t.size() && t[*i] >= '0' && t[*i] <= '9') *v = *v * 10 + (t[(*i)++] - '0');
  return true;
}

// False for an incomplete or unknown clause (the result is then empty).
bool parse_clause(const std::string& t, PromptClause* c) {
  *c = PromptClause{false, 0, 0, 0, 0};
  if (t.empty() || t[0] != '@') return true;
  size_t i = skip_blanks(t, 1);
  if (i >= t.size() || t[i] != '(') return false;
  i = skip_blanks(t, i + 1);
  if (!digits(t, &i, &c->column)) return false;
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] != ',') return false;
  i = skip_blanks(t, i + 1);
  if (!digits(t, &i, &c->row)) return false;
  i = skip_blanks(t, i);
  if (i < t.size() && t[i] == ',') {
    i = skip_blanks(t, i + 1);
    if (i >= t.size() || std::strchr("BFRUr", t[i]) == nullptr || t[i] == '\0') return false;
    c->letter = t[i];
    i = skip_blanks(t, i + 1);
  }
  if (i >= t.size() || t[i] != ')') return false;
  c->positioned = true;
  c->label_at = i + 1;
  return true;
}

void mnemonic(std::string* out, const char* two) {
  out->push_back(ESC);
  out->append(two, 2);
}

// The output for one entry's text.
std::string paint(const std::string& text, int mode) {
  PromptClause c;
  if (!parse_clause(text, &c)) return "";
  std::string out;
  out.push_back(ESC);
  out.push_back(0x02);
  out.push_back(static_cast<char>(c.column));
  out.push_back(static_cast<char>(c.row));
  const char l = c.letter;
  mnemonic(&out, l == 'B' ? "SB" : l == 'R' ? "BF" : l == 'U' ? "BU" : l == 'r' ? "BR" : "SF");
  const std::string label = text.substr(c.label_at);
  if (mode == 2) {
    mnemonic(&out, "SF");
    out.append(label.size(), ' ');
  } else {
    out += label;
  }
  if (l == 'R' || l == 'r') mnemonic(&out, "ER");
  if (l == 'U') mnemonic(&out, "EU");
  mnemonic(&out, "SF");
  return out;
}

// The result replaces the pair (a new string; the operands stay below).
ValueCell* give(ValueCell* pair, const std::string& out) {
  val_set_string(pair, out.data(), static_cast<uint32_t>(out.size()));
  return pair;
}

}  // namespace

ValueCell* bif_pr7_handler(ValueCell* top) {
  ValueCell* pair = top + 2;
  ValueCell* layout = top + 1;
  g_term_raw_io = 1;
  if (top->kind != VALUE_INT) return give(pair, "");
  if (pair->kind != VALUE_STRING || layout->kind != VALUE_STRING || val_string_len(pair) < 5u) {
    err_raise(47);
    return pair;
  }
  const uint8_t key = val_string_bytes(pair)[4];
  const uint8_t* p = val_string_bytes(layout);
  const uint32_t n = val_string_len(layout);
  for (uint32_t i = 0; i < n;) {
    if (n - i < 3 || n - i - 3 < p[i + 2]) {
      err_raise(47);
      return pair;
    }
    if (p[i] == 0xFF && p[i + 1] == key) {
      const std::string text(reinterpret_cast<const char*>(p + i + 3), p[i + 2]);
      return give(pair, paint(text, val_int(top)));
    }
    i += 3u + p[i + 2];
  }
  return give(pair, "");
}
