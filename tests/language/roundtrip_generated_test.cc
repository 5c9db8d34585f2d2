// Round trip over lines derived at random from the grammar tables: a
// depth-bounded walk from the statement rule with random names, numbers,
// strings, hexadecimal strings and mnemonics for the lexer's tokens. Lines
// the compiler rejects are discarded. The seed is printed on failure and
// can be set with VELLUM_RT_SEED, the depth with VELLUM_RT_BUDGET, and
// VELLUM_RT_DUMP names a file that receives every failing line.
//
// Lines with a skip word right after an operator byte would be set aside
// and counted (no reader can read that code); the test expects none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "language/lexer.h"
#include "language/syntax_tables.h"
#include "tests/language/roundtrip_util.h"

namespace {

constexpr int kStatementRule = 216;

class Generator {
 public:
  int budget = 60;  // tokens before the walk takes the cheapest alternatives

  explicit Generator(uint64_t seed) : state_(seed * 2654435761u + 1) {
    for (int i = 0; i < g_syn_keyword_terminal_count; ++i) {
      keywords_[g_syn_keyword_terminals[i].terminal].push_back(g_syn_keyword_terminals[i].name);
    }
  }

  std::string line() {
    out_.clear();
    budget_ = budget;
    rule(kStatementRule, 0);
    return out_;
  }

 private:
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 11);
  }
  uint32_t pick(uint32_t n) { return n ? next() % n : 0; }

  // Tokens are separated by a blank only between two words, as listings
  // write them.
  static bool word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '%' || c == '.' || c == '"' || c == '\'' || c == '#';
  }
  void token(const std::string& t) {
    if (!out_.empty() && !t.empty() && word_char(out_.back()) && word_char(t[0])) out_ += ' ';
    out_ += t;
    --budget_;
  }

  std::string name(const char* suffix) {
    static const char* const kNames[] = {"A", "B", "X", "N1", "TOTAL", "K_2", "Z"};
    return std::string(kNames[pick(7)]) + suffix;
  }

  std::string number() {
    switch (pick(6)) {
      case 0: return std::to_string(pick(10));
      case 1: return std::to_string(pick(256));
      case 2: return std::to_string(pick(100000));
      case 3: return std::to_string(pick(1000)) + "." + std::to_string(pick(100));
      case 4: return "0." + std::to_string(1 + pick(999));
      default: return std::to_string(1 + pick(9)) + "E" + std::to_string(pick(20));
    }
  }

  void terminal(uint16_t t) {
    switch (t) {
      case TERM_LINE_NUMBER: token(std::to_string(1 + pick(9999))); return;
      case TERM_STRING_NAME: token(name("$")); return;
      case TERM_TEXT: token(pick(2) ? "SOME TEXT" : "X=1"); return;
      case TERM_NUMERIC_ARRAY_NAME: token(name(pick(2) ? "(" : "[")); return;
      case TERM_INTEGER_ARRAY_NAME: token(name("%[")); return;
      case TERM_STRING_SUBSTRING_NAME: token(name("$[")); return;
      case TERM_STRING_ARRAY_NAME: token(name("$(")); return;
      case TERM_EQUALS: token("="); return;
      case TERM_FORMAT_DATA_NAME: token("#FMT1.DN"); return;
      case TERM_FORMAT_DATA_NAME_OCCURRENCE: token("#FMT1.DN("); return;
      case TERM_FORMAT_NAME: token(pick(2) ? "#FMT1" : "%FMT2"); return;
      case TERM_INTEGER_NAME: token(name("%")); return;
      case TERM_NUMERIC_NAME: token(name("")); return;
      case TERM_FORMAT_STRING_NAME: token("#FMT1$"); return;
      case TERM_NUMBER: token(number()); return;
      case TERM_FN_CALL: token(pick(2) ? "FNA(" : "FNLONG("); return;
      case TERM_STRING_FN_CALL: token(pick(2) ? "FNB$(" : "FNSTR$("); return;
      case TERM_RELATION: {
        static const char* const kRel[] = {"=", "<", ">", "<>", "<=", ">=", "=<", "=>"};
        token(kRel[pick(8)]);
        return;
      }
      case TERM_STRING: {
        static const char* const kStr[] = {"\"\"", "\"A\"", "\"HELLO\"", "\"a b\"", "\"0\"", "\"10\"", "\" \""};
        token(kStr[pick(7)]);
        return;
      }
      case TERM_HEX_PAIRS: token("00FF10"); return;
      case TERM_HEX_STRING: token(pick(2) ? "$0A1B$" : "$$"); return;
      case TERM_MNEMONIC: token(pick(2) ? "'CS'" : "'LONGMN'"); return;
      default: {
        auto it = keywords_.find(t);
        if (it == keywords_.end()) {
          token("?");
          return;
        }
        token(it->second[pick(static_cast<uint32_t>(it->second.size()))]);
        return;
      }
    }
  }

  void symbol(uint16_t sym, int depth) {
    switch (sym & SYM_KIND_MASK) {
      case SYM_KIND_TERMINAL: terminal(sym & SYM_NUMBER_MASK); return;
      case SYM_KIND_NONTERMINAL: rule(sym & SYM_NUMBER_MASK, depth + 1); return;
      default: return;  // actions and the end symbol write nothing
    }
  }

  // Nonterminals in an alternative: its cost when the walk must end.
  static int weight(int alt) {
    int w = (g_syn_alt_first[alt] & SYM_KIND_MASK) == SYM_KIND_NONTERMINAL ? 2 : 0;
    const uint8_t* b = g_syn_alt_body + 3 * alt;
    const int first = (b[0] << 8) | b[1];
    for (int i = 0; i < b[2]; ++i)
      if ((syn_cell(first + i) & SYM_KIND_MASK) == SYM_KIND_NONTERMINAL) w += 2;
    return w + b[2] / 4;
  }

  void rule(int r, int depth) {
    const uint8_t* e = g_syn_rule_table + 3 * (r - 1);
    const int first = (e[0] << 8) | e[1];
    const int count = e[2];
    int alt = first + static_cast<int>(pick(static_cast<uint32_t>(count)));
    if (depth > 8 || budget_ <= 0) {
      int best = alt, best_w = weight(alt);
      for (int a = first; a < first + count; ++a) {
        const int w = weight(a);
        if (w < best_w) {
          best = a;
          best_w = w;
        }
      }
      alt = best;
    }
    if (depth > 40) return;
    symbol(g_syn_alt_first[alt], depth);
    const uint8_t* b = g_syn_alt_body + 3 * alt;
    const int cell = (b[0] << 8) | b[1];
    for (int i = 0; i < b[2]; ++i) symbol(syn_cell(cell + i), depth);
  }

  uint64_t state_;
  std::string out_;
  int budget_ = 0;
  std::map<uint16_t, std::vector<std::string>> keywords_;
};

void run_generated(int budget) {
  val_session_init(4u << 20, 256u << 10, 64u << 10);
  const char* env = std::getenv("VELLUM_RT_SEED");
  const uint64_t seed = env ? std::strtoull(env, nullptr, 10) : 20261214;
  Generator gen(seed);
  gen.budget = budget;
  if (const char* b = std::getenv("VELLUM_RT_BUDGET")) gen.budget = std::atoi(b);
  int compiled = 0, failures = 0, unreadable = 0;
  const char* dump_path = std::getenv("VELLUM_RT_DUMP");
  FILE* dump = dump_path ? std::fopen(dump_path, "w") : nullptr;
  for (int attempt = 0; attempt < 400000 && compiled < 10000; ++attempt) {
    const std::string line = gen.line();
    RoundTripResult r = rt_check("100 " + line);
    if (!r.compiled) continue;
    if (r.unreadable) {
      if (dump != nullptr) std::fprintf(dump, "UNREADABLE %s\n", line.c_str());
      ++unreadable;
      continue;
    }
    ++compiled;
    if (!r.ok && dump != nullptr) std::fprintf(dump, "%s\n  %s\n  %s\n", line.c_str(), r.text.c_str(), r.detail.c_str());
    if (!r.ok && ++failures <= 40) {
      ADD_FAILURE() << "seed " << seed << ": " << line << "\n  listed: " << r.text << "\n  " << r.detail;
    }
  }
  if (dump != nullptr) std::fclose(dump);
  EXPECT_GE(compiled, 10000) << "seed " << seed;
  EXPECT_EQ(unreadable, 0) << "seed " << seed;
  std::printf("round trip: %d lines, %d set aside as unreadable code, seed %llu\n", compiled, unreadable,
              static_cast<unsigned long long>(seed));
  EXPECT_EQ(failures, 0) << "seed " << seed;
  val_session_free();
}

// Lines of up to about eight tokens before the walk closes its rules.
TEST(RoundTripGenerated, TenThousandLinesFromTheGrammar) { run_generated(8); }

// Deeper lines (about sixty tokens).
TEST(RoundTripGenerated, TenThousandDeepLines) { run_generated(60); }

}  // namespace
