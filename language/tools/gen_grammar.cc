// Host tool: turns the grammar listing (language/grammar.txt) and the keyword
// data into the static tables of the grammar engine, and refuses to do so
// when the grammar breaks an invariant the engine relies on.
//
//   gen_grammar <grammar.txt> <keywords> <out.cc>
//
// The engine reads the tables in their packed forms (see
// language/syntax_tables.h): a 3-byte entry per rule (BE16 first alternative,
// count), a native 16-bit first symbol per alternative, a 3-byte entry per
// alternative (BE16 1-based first body cell, cell count) and the body cells
// packed as 12-bit symbols, two to three bytes.
//
// Exit status 0 on success (totals printed on standard output), 1 with one
// line per broken invariant on standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int RULE_COUNT = 317;
constexpr int ACTION_COUNT = 187;
constexpr int KIND_TERMINAL = 0;
constexpr int KIND_NONTERMINAL = 1;
constexpr int KIND_ACTION = 2;
constexpr int KIND_END = 3;
constexpr uint16_t SYM_EMPTY = 0xC00;
constexpr int EXPRESSION_RULE = 85;

// The lexer's name and literal tokens keep these numbers; keywords take the
// other numbers below 1024.
const std::map<std::string, int> kTokenTerminals = {
    {"line-number", 1},
    {"numeric-name", 23},
    {"integer-name", 22},
    {"string-name", 6},
    {"numeric-array-name", 14},
    {"integer-array-name", 15},
    {"string-array-name", 24},
    {"string-substring-name", 16},
    {"fn-call", 51},
    {"string-fn-call", 373},
    {"number", 29},
    {"string", 111},
    {"hex-string", 374},
    {"hex-pairs", 306},
    {"mnemonic", 375},
    {"relation", 69},
    {"text", 13},
    {"equals", 18},
    {"format-name", 21},
    {"format-data-name", 19},
    {"format-data-name-occurrence", 20},
    {"format-string-name", 25},
};

struct Keyword {
  int terminal;
  int token;
  bool shared;  // another keyword has the same terminal
};

int g_errors = 0;

void fail(const std::string& msg) {
  std::fprintf(stderr, "gen_grammar: %s\n", msg.c_str());
  ++g_errors;
}

uint16_t sym(int kind, int number) { return static_cast<uint16_t>((kind << 10) | number); }
int sym_kind(uint16_t s) { return (s >> 10) & 3; }
int sym_number(uint16_t s) { return s & 0x3FF; }

// Keyword data: one keyword a line, "NAME TERMINAL TOKEN-HEX KIND"; blank
// lines and lines starting with '#' are skipped.
std::map<std::string, Keyword> read_keywords(const char* path) {
  std::map<std::string, Keyword> out;
  std::ifstream in(path);
  if (!in) {
    fail(std::string("cannot read keyword data ") + path);
    return out;
  }
  std::map<int, int> per_terminal;
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name, token, kind;
    int terminal = -1;
    if (!(ls >> name >> terminal >> token >> kind) || terminal <= 0 || terminal > 1023) {
      fail("keyword data line " + std::to_string(lineno) + " unreadable");
      continue;
    }
    for (const auto& t : kTokenTerminals) {
      if (t.second == terminal) fail("keyword " + name + " uses token terminal " + std::to_string(terminal));
    }
    if (out.count(name)) fail("keyword " + name + " listed twice");
    out[name] = Keyword{terminal, static_cast<int>(std::strtol(token.c_str(), nullptr, 16)), false};
    ++per_terminal[terminal];
  }
  for (auto& [name, kw] : out) kw.shared = per_terminal[kw.terminal] > 1;
  return out;
}

struct Alternative {
  std::vector<uint16_t> symbols;  // first symbol, then the body
  std::string text;
};

// Splits one alternative's text into symbols.
bool parse_alternative(const std::string& text, int rule, const std::map<std::string, Keyword>& kws,
                       Alternative& alt) {
  alt.text = text;
  size_t i = 0;
  const size_t n = text.size();
  auto where = [&]() { return "R" + std::to_string(rule) + " alternative '" + text + "'"; };
  while (i < n) {
    char c = text[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t e = text.find('"', i + 1);
      if (e == std::string::npos || e == i + 1) {
        fail(where() + ": bad keyword");
        return false;
      }
      std::string word = text.substr(i + 1, e - i - 1);
      i = e + 1;
      bool group = i < n && text[i] == '+';
      if (group) ++i;
      auto it = kws.find(word);
      if (it == kws.end()) {
        fail(where() + ": unknown keyword " + word);
        return false;
      }
      if (group && !it->second.shared) fail(where() + ": " + word + "+ names no shared terminal");
      alt.symbols.push_back(sym(KIND_TERMINAL, it->second.terminal));
    } else if (c == '{') {
      size_t e = text.find('}', i);
      std::string name = e == std::string::npos ? "" : text.substr(i + 1, e - i - 1);
      auto it = kTokenTerminals.find(name);
      if (it == kTokenTerminals.end()) {
        fail(where() + ": unknown token {" + name + "}");
        return false;
      }
      alt.symbols.push_back(sym(KIND_TERMINAL, it->second));
      i = e + 1;
    } else if (c == '[') {
      size_t e = text.find(']', i);
      int a = e == std::string::npos ? 0 : std::atoi(text.substr(i + 1, e - i - 1).c_str());
      if (a < 1 || a > ACTION_COUNT) {
        fail(where() + ": action out of range");
        return false;
      }
      alt.symbols.push_back(sym(KIND_ACTION, a));
      i = e + 1;
    } else if (c == 'R' && i + 1 < n && text[i + 1] >= '0' && text[i + 1] <= '9') {
      size_t e = i + 1;
      while (e < n && text[e] >= '0' && text[e] <= '9') ++e;
      int r = std::atoi(text.substr(i + 1, e - i - 1).c_str());
      if (r < 1 || r > RULE_COUNT) {
        fail(where() + ": rule out of range");
        return false;
      }
      alt.symbols.push_back(sym(KIND_NONTERMINAL, r));
      i = e;
    } else if (text.compare(i, 7, "(empty)") == 0) {
      if (!alt.symbols.empty()) fail(where() + ": (empty) must stand first");
      alt.symbols.push_back(SYM_EMPTY);
      i += 7;
    } else {
      fail(where() + ": unreadable at '" + text.substr(i, 10) + "'");
      return false;
    }
  }
  if (alt.symbols.empty()) fail(where() + ": no symbols");
  return !alt.symbols.empty();
}

// Splits a rule's right-hand side at the bars that stand outside quotes.
std::vector<std::string> split_alternatives(const std::string& rhs) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < rhs.size(); ++i) {
    char c = rhs[i];
    if (c == '"') quoted = !quoted;
    if (c == '|' && !quoted) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  for (auto& s : out) {
    size_t b = s.find_first_not_of(' ');
    size_t e = s.find_last_not_of(' ');
    s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gen_grammar <grammar.txt> <keywords> <out.cc>\n");
    return 2;
  }
  std::map<std::string, Keyword> kws = read_keywords(argv[2]);
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "gen_grammar: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::vector<Alternative>> rules(RULE_COUNT + 1);
  std::vector<bool> defined(RULE_COUNT + 1, false);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("- R", 0) != 0) {
      fail("unreadable line: " + line.substr(0, 40));
      continue;
    }
    size_t sep = line.find(" ::= ");
    if (sep == std::string::npos) {
      fail("rule without ::= : " + line.substr(0, 40));
      continue;
    }
    int r = std::atoi(line.substr(3, sep - 3).c_str());
    if (r < 1 || r > RULE_COUNT || defined[r]) {
      fail("rule number missing, out of range or repeated: " + line.substr(0, 40));
      continue;
    }
    defined[r] = true;
    for (const std::string& text : split_alternatives(line.substr(sep + 5))) {
      Alternative alt;
      if (parse_alternative(text, r, kws, alt)) rules[r].push_back(alt);
    }
  }
  for (int r = 1; r <= RULE_COUNT; ++r) {
    if (!defined[r]) fail("rule R" + std::to_string(r) + " is not defined");
  }

  // Invariants the engine relies on: it takes the first alternative of each
  // kind it finds, so each kind must be unambiguous within a rule.
  int first_kind_count[4] = {0, 0, 0, 0};
  size_t alt_total = 0, cell_total = 0;
  std::set<int> used_rules = {2};
  std::set<int> used_actions;
  for (int r = 1; r <= RULE_COUNT; ++r) {
    const auto& alts = rules[r];
    std::string rn = "R" + std::to_string(r);
    if (alts.empty() || alts.size() > 255) fail(rn + ": alternative count out of range");
    std::set<int> first_terminals;
    int nonterminal_first = 0, action_first = 0, empty = 0;
    for (const Alternative& alt : alts) {
      uint16_t f = alt.symbols[0];
      int kind = sym_kind(f);
      ++first_kind_count[kind];
      if (kind == KIND_TERMINAL && !first_terminals.insert(sym_number(f)).second)
        fail(rn + ": two alternatives start with terminal " + std::to_string(sym_number(f)));
      if (kind == KIND_NONTERMINAL) ++nonterminal_first;
      if (kind == KIND_ACTION) {
        ++action_first;
        if (f != sym(KIND_ACTION, 1) || alt.symbols.size() < 2 ||
            alt.symbols[1] != sym(KIND_NONTERMINAL, EXPRESSION_RULE))
          fail(rn + ": an action-first alternative must start with [1] R85: " + alt.text);
      }
      if (f == SYM_EMPTY) {
        ++empty;
        for (size_t k = 1; k < alt.symbols.size(); ++k)
          if (sym_kind(alt.symbols[k]) != KIND_ACTION) fail(rn + ": empty alternative followed by a non-action");
      }
      for (uint16_t s : alt.symbols) {
        if (sym_kind(s) == KIND_NONTERMINAL) used_rules.insert(sym_number(s));
        if (sym_kind(s) == KIND_ACTION) used_actions.insert(sym_number(s));
        if (sym_kind(s) == KIND_END && s != SYM_EMPTY) fail(rn + ": stray end symbol");
      }
      ++alt_total;
      cell_total += alt.symbols.size() - 1;
    }
    if (nonterminal_first > 1) fail(rn + ": more than one alternative starts with a nonterminal");
    if (action_first > 1) fail(rn + ": more than one alternative starts with an action");
    if (empty > 1) fail(rn + ": more than one empty alternative");
  }
  // Rules that nothing refers to are legal (the engine never reaches them);
  // they are listed so that a change which orphans a rule is noticed.
  std::string unused;
  for (int r = 1; r <= RULE_COUNT; ++r)
    if (!used_rules.count(r)) unused += " R" + std::to_string(r);
  if (alt_total > 0xFFFF || cell_total > 0xFFFF) fail("tables exceed 16-bit indexes");
  // An alternative whose body ends with an open expression level would leave
  // the engine's level bookkeeping unbalanced: [1] must be followed by R85.
  for (int r = 1; r <= RULE_COUNT; ++r) {
    for (const Alternative& alt : rules[r]) {
      for (size_t k = 0; k < alt.symbols.size(); ++k) {
        if (alt.symbols[k] == sym(KIND_ACTION, 1) &&
            (k + 1 >= alt.symbols.size() || alt.symbols[k + 1] != sym(KIND_NONTERMINAL, EXPRESSION_RULE)))
          fail("R" + std::to_string(r) + ": [1] not followed by R85 in '" + alt.text + "'");
      }
    }
  }
  if (g_errors) {
    std::fprintf(stderr, "gen_grammar: %d invariant(s) broken; no tables written\n", g_errors);
    return 1;
  }

  // Packed tables.
  std::vector<uint8_t> rule_table, alt_body;
  std::vector<uint16_t> alt_first;
  std::vector<uint16_t> cells;
  for (int r = 1; r <= RULE_COUNT; ++r) {
    size_t first = alt_first.size();
    rule_table.push_back(static_cast<uint8_t>(first >> 8));
    rule_table.push_back(static_cast<uint8_t>(first));
    rule_table.push_back(static_cast<uint8_t>(rules[r].size()));
    for (const Alternative& alt : rules[r]) {
      alt_first.push_back(alt.symbols[0]);
      size_t start = cells.size() + 1;
      size_t count = alt.symbols.size() - 1;
      alt_body.push_back(static_cast<uint8_t>(start >> 8));
      alt_body.push_back(static_cast<uint8_t>(start));
      alt_body.push_back(static_cast<uint8_t>(count));
      if (count > 255) {
        std::fprintf(stderr, "gen_grammar: R%d: body longer than 255 cells\n", r);
        return 1;
      }
      for (size_t k = 1; k < alt.symbols.size(); ++k) cells.push_back(alt.symbols[k]);
    }
  }
  // Cell i (1-based) is the big-endian word at byte (3*(i-1))/2: odd i its top
  // 12 bits, even i its low 12 bits. Two spare bytes keep every read in range.
  std::vector<uint8_t> packed((3 * cells.size() + 1) / 2 + 2, 0);
  for (size_t i = 1; i <= cells.size(); ++i) {
    size_t off = (3 * (i - 1)) / 2;
    uint16_t v = cells[i - 1] & 0xFFF;
    uint16_t w = static_cast<uint16_t>((packed[off] << 8) | packed[off + 1]);
    if (i % 2 == 1)
      w = static_cast<uint16_t>((w & 0x000F) | (v << 4));
    else
      w = static_cast<uint16_t>((w & 0xF000) | v);
    packed[off] = static_cast<uint8_t>(w >> 8);
    packed[off + 1] = static_cast<uint8_t>(w);
  }
  // Self-check of the packing against the reading rule.
  for (size_t i = 1; i <= cells.size(); ++i) {
    size_t off = (3 * (i - 1)) / 2;
    uint16_t w = static_cast<uint16_t>((packed[off] << 8) | packed[off + 1]);
    uint16_t v = i % 2 == 1 ? static_cast<uint16_t>(w >> 4) : static_cast<uint16_t>(w & 0xFFF);
    if (v != cells[i - 1]) {
      std::fprintf(stderr, "gen_grammar: cell packing failed at %zu\n", i);
      return 1;
    }
  }

  std::ofstream out(argv[3]);
  out << "// Generated by language/tools/gen_grammar.cc from language/grammar.txt. Do not edit.\n"
      << "#include \"language/syntax_tables.h\"\n\n"
      << "// clang-format off\n";
  auto dump_bytes = [&](const char* decl, const std::vector<uint8_t>& v) {
    out << decl << " = {";
    for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << (i % 24 ? "" : "\n ") << static_cast<int>(v[i]);
    out << "\n};\n";
  };
  dump_bytes("const uint8_t g_syn_rule_table[SYN_RULE_COUNT * 3]", rule_table);
  out << "const uint16_t g_syn_alt_first[] = {";
  for (size_t i = 0; i < alt_first.size(); ++i) out << (i ? "," : "") << (i % 16 ? "" : "\n ") << alt_first[i];
  out << "\n};\n";
  dump_bytes("const uint8_t g_syn_alt_body[]", alt_body);
  dump_bytes("const uint8_t g_syn_body_cells[]", packed);
  out << "const int g_syn_alt_count = " << alt_first.size() << ";\n"
      << "const int g_syn_cell_count = " << cells.size() << ";\n";
  // Keyword terminals, for the tests that tie the tables to the keyword table.
  out << "const SynKeywordTerminal g_syn_keyword_terminals[] = {";
  size_t k = 0;
  for (const auto& [name, kw] : kws) {
    out << (k++ % 4 ? " " : "\n ") << "{\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out << '\\';
      out << c;
    }
    out << "\", " << kw.terminal << ", " << kw.token << "},";
  }
  out << "\n};\nconst int g_syn_keyword_terminal_count = " << kws.size() << ";\n"
      << "// clang-format on\n";
  if (!out) {
    std::fprintf(stderr, "gen_grammar: cannot write %s\n", argv[3]);
    return 1;
  }
  std::set<int> kw_terms;
  for (const auto& [name, kw] : kws) kw_terms.insert(kw.terminal);
  std::printf(
      "gen_grammar: %d rules, %zu alternatives (%d terminal-first, %d nonterminal-first, %d action-first, "
      "%d empty), %zu body cells, %zu actions used, %zu keywords on %zu terminals\n",
      RULE_COUNT, alt_total, first_kind_count[0], first_kind_count[1], first_kind_count[2], first_kind_count[3],
      cell_total, used_actions.size(), kws.size(), kw_terms.size());
  if (!unused.empty()) std::printf("gen_grammar: rules no other rule uses:%s\n", unused.c_str());
  return 0;
}
