// Keyword table and lexer: table shape against the data file, relation
// pairs, keyword/name readings in both name modes, literals and the
// shorter readings offered after a rejection.
#include "language/lexer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "language/keyword.h"

namespace {

// Feeds short source strings to lex_next_token and compares the result code, terminal, code byte
// and token text it leaves behind, and checks the keyword table against keywords.txt. Two helpers
// run the lexer: one tries the keyword reading and then the name reading, the other makes a single
// pass without asking for keywords. Tests about rejected readings drive a LexState themselves,
// because they need repeated calls on one state. g_shortvar_mode is global and outlives a test, so
// whatever switches it on has to set it back to 0.
struct Reading {
  int result;
  uint16_t terminal;
  uint8_t code;
  std::string text;  // source text of the token
};

// One token as the grammar engine reads it: keyword mode first, then name
// mode from the same position.
Reading read_token(const std::string& src, bool keyword_only = false, uint8_t start = 1) {
  // The lexer is given a raw pointer into this copy, so the bytes must stay in place until the
  // token text is cut out. The next call overwrites the copy, which is why Reading holds its text
  // by value.
  static std::string keep;
  keep = src;
  LexState lx;
  lex_begin(&lx, reinterpret_cast<const uint8_t*>(keep.data()), 0,
            static_cast<uint32_t>(keep.size()));
  uint8_t state = start;
  lx.flags |= SYN_FLAG_KEYWORD;
  int r = lex_next_token(&lx, &state);
  // Only LEX_NO_TOKEN leads to the name pass; LEX_END is returned as it is. "PRINTX" in long-name
  // mode fails as a keyword and is then read whole as a name. With keyword_only the miss itself is
  // the result.
  if (r == LEX_NO_TOKEN && !keyword_only) {
    lx.flags &= ~SYN_FLAG_KEYWORD;
    // The first pass may have moved both the position and the state, so both go back before the
    // second reading.
    lx.pos = lx.saved_pos;
    state = start;
    r = lex_next_token(&lx, &state);
  }
  Reading out{r, 0, 0, ""};
  if (r == LEX_TOKEN) {
    out.terminal = lx.terminal;
    out.code = lx.code;
    out.text = keep.substr(lx.token_start, lx.pos - lx.token_start);
  }
  return out;
}

// The terminal and code are copied whatever the result, so they mean something only after
// LEX_TOKEN.
Reading read_name(const std::string& src) {
  static std::string keep;
  keep = src;
  LexState lx;
  lex_begin(&lx, reinterpret_cast<const uint8_t*>(keep.data()), 0,
            static_cast<uint32_t>(keep.size()));
  uint8_t state = LEX_START_NORMAL;
  int r = lex_next_token(&lx, &state);
  Reading out{r, lx.terminal, lx.code, ""};
  if (r == LEX_TOKEN) out.text = keep.substr(lx.token_start, lx.pos - lx.token_start);
  return out;
}

// Switches short-name mode on for a scope. The destructor also runs when a failed ASSERT leaves
// the test early; it sets 0 rather than the earlier value, so scopes must not be nested.
struct ShortVar {
  ShortVar() { g_shortvar_mode = 1; }
  ~ShortVar() { g_shortvar_mode = 0; }
};

TEST(KeywordTable, EveryDataFileEntryIsFoundWithItsTerminalAndToken) {
  const char* root = std::getenv("VELLUM_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : VELLUM_SOURCE_ROOT) + "/language/keywords.txt");
  ASSERT_TRUE(in);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // A data line holds the name, a decimal terminal, a hexadecimal token and a kind, of which
    // only the first letter is compared.
    std::istringstream ss(line);
    std::string name, token, kind;
    int terminal = 0;
    ss >> name >> terminal >> token >> kind;
    int pos = kw_find(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    // A miss is a negative position, which must not reach kw_entry_at.
    ASSERT_GE(pos, 0) << name;
    KeywordEntry e = kw_entry_at(pos);
    EXPECT_EQ(e.terminal, terminal) << name;
    EXPECT_EQ(e.token, std::stoi(token, nullptr, 16)) << name;
    EXPECT_EQ(e.kind, kind[0]) << name;
    ++count;
  }
  // The loop shows that the file's entries are in the table; equal totals show that the table
  // holds nothing more, provided no two lines find the same entry.
  EXPECT_EQ(count, KEYWORD_COUNT);
  // Groups ascend by length, then by bytes: the bisection depends on it.
  for (int i = 1; i < KEYWORD_COUNT; ++i) {
    KeywordEntry a = kw_entry(i - 1), b = kw_entry(i);
    // With equal lengths one memcmp covers both names, and demanding strictly less also rules out
    // duplicates.
    if (a.length == b.length) {
      EXPECT_LT(std::memcmp(a.name, b.name, a.length), 0) << i;
    } else {
      EXPECT_LT(a.length, b.length);
    }
  }
}

TEST(KeywordTable, MissesAndSharedEntries) {
  EXPECT_LT(kw_find(reinterpret_cast<const uint8_t*>("PRNT"), 4), 0);
  EXPECT_LT(kw_find(reinterpret_cast<const uint8_t*>(""), 0), 0);
  EXPECT_LT(kw_find(reinterpret_cast<const uint8_t*>("WINDOWPUTCOLORCHARX"), 19), 0);
  EXPECT_EQ(kw_terminal_of("ABS("), kw_terminal_of("TCB("));  // one terminal, one grammar use
  EXPECT_NE(kw_terminal_of("LIST"), 0);
  // LIST and LSIT are separate spellings that carry the same token, 0x0F.
  int list = kw_find(reinterpret_cast<const uint8_t*>("LIST"), 4);
  int lsit = kw_find(reinterpret_cast<const uint8_t*>("LSIT"), 4);
  EXPECT_EQ(kw_entry_at(list).token, 0x0F);
  EXPECT_EQ(kw_entry_at(lsit).token, 0x0F);
}

// The two characters of a pair may come in either order, and a blank may stand between them: ">=",
// "=>" and "> =" all give 0x58.
TEST(Lexer, RelationPairs) {
  struct Case {
    const char* text;
    uint8_t code;
  } cases[] = {{"<>", 0x56},  {"><", 0x56},  {"<=", 0x57}, {"=<", 0x57}, {">=", 0x58}, {"=>", 0x58},
               {"< >", 0x56}, {"> =", 0x58}, {">", 0x55},  {"<", 0x59},  {"=", 0x54}};
  for (const Case& c : cases) {
    Reading r = read_name(c.text);
    ASSERT_EQ(r.result, LEX_TOKEN) << c.text;
    EXPECT_EQ(r.terminal, TERM_RELATION) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
  }
  // "= B": the relation ends at the blank, the letter is not taken in.
  Reading r = read_name("= B");
  EXPECT_EQ(r.text, "=");
}

TEST(Lexer, KeywordsAndNamesInLongNameMode) {
  struct Case {
    const char* text;
    int result;
    uint16_t terminal;  // 0: a keyword, compared by its name below
    const char* keyword;
    const char* token_text;
  } cases[] = {
      {"GOTO100", LEX_TOKEN, TERM_NUMERIC_NAME, nullptr, "GOTO100"},
      {"GOTO 100", LEX_TOKEN, 0, "GOTO", "GOTO"},
      {"PRINTX", LEX_TOKEN, TERM_NUMERIC_NAME, nullptr, "PRINTX"},
      {"PRINT X", LEX_TOKEN, 0, "PRINT", "PRINT"},
      {"PRNT X", LEX_TOKEN, TERM_NUMERIC_NAME, nullptr, "PRNT"},
      {"READ RECORD(1)", LEX_TOKEN, 0, "READRECORD", "READ RECORD"},
      {"FOR I=1", LEX_TOKEN, 0, "FOR", "FOR"},
      {"ABS(X)", LEX_TOKEN, 0, "ABS(", "ABS("},
      {"ERR=100", LEX_TOKEN, 0, "ERR=", "ERR="},
      {"=ALL", LEX_TOKEN, 0, "=ALL", "=ALL"},
      {"@(10)", LEX_TOKEN, 0, "@(", "@("},
      {"**2", LEX_TOKEN, 0, "**", "**"},
      {"FNX(1)", LEX_TOKEN, TERM_FN_CALL, nullptr, "FNX("},
      {"FNX$(1)", LEX_TOKEN, TERM_STRING_FN_CALL, nullptr, "FNX$("},
      {"FNX=1", LEX_TOKEN, TERM_NUMERIC_NAME, nullptr, "F"},
      {"\"AB C\"", LEX_TOKEN, TERM_STRING, nullptr, "\"AB C\""},
      {"\"ABC", LEX_NO_TOKEN, 0, nullptr, ""},
      {"A$", LEX_TOKEN, TERM_STRING_NAME, nullptr, "A$"},
      {"A$(1)", LEX_TOKEN, TERM_STRING_ARRAY_NAME, nullptr, "A$("},
      {"A$[1]", LEX_TOKEN, TERM_STRING_SUBSTRING_NAME, nullptr, "A$["},
      {"AB(1)", LEX_TOKEN, TERM_NUMERIC_ARRAY_NAME, nullptr, "AB("},
      {"I%", LEX_TOKEN, TERM_INTEGER_NAME, nullptr, "I%"},
      {"I%[2]", LEX_TOKEN, TERM_INTEGER_ARRAY_NAME, nullptr, "I%["},
      {"1.5E+3 ", LEX_TOKEN, TERM_NUMBER, nullptr, "1.5E+3"},
      {"1.5E", LEX_TOKEN, TERM_NUMBER, nullptr, "1.5"},
      {".25", LEX_TOKEN, TERM_NUMBER, nullptr, ".25"},
      {"$0A1B$", LEX_TOKEN, TERM_HEX_STRING, nullptr, "$0A1B$"},
      {"$0A1$", LEX_NO_TOKEN, 0, nullptr, ""},
      {"'CS'", LEX_TOKEN, TERM_MNEMONIC, nullptr, "'CS'"},
      {"#CUST", LEX_TOKEN, TERM_FORMAT_NAME, nullptr, "#CUST"},
      {"#CUST.NAME", LEX_TOKEN, TERM_FORMAT_DATA_NAME, nullptr, "#CUST.NAME"},
      {"#CUST.NAME(2)", LEX_TOKEN, TERM_FORMAT_DATA_NAME_OCCURRENCE, nullptr, "#CUST.NAME("},
      {"%CUST$", LEX_TOKEN, TERM_FORMAT_STRING_NAME, nullptr, "%CUST$"},
      {"   ", LEX_END, 0, nullptr, ""},
      {"\x01", LEX_NO_TOKEN, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    Reading r = read_token(c.text);
    ASSERT_EQ(r.result, c.result) << c.text;
    // Without a token the other fields stay 0 and empty, so only the result is compared.
    if (c.result != LEX_TOKEN) continue;
    // Keyword rows look their terminal up by name, which keeps terminal numbers out of the table.
    uint16_t want = c.keyword ? kw_terminal_of(c.keyword) : c.terminal;
    ASSERT_NE(want, 0) << c.text;
    EXPECT_EQ(r.terminal, want) << c.text;
    EXPECT_EQ(r.text, c.token_text) << c.text;
  }
  EXPECT_EQ(read_token("A$").code, 0xCC);
  EXPECT_EQ(read_token("FNX(").code, 0x8F);
  EXPECT_EQ(read_token("#C.D(").code, 0xAC);
}

TEST(Lexer, ShortNameMode) {
  ShortVar on;
  // No word boundary is needed in this mode: GOTO is taken and 100 is left for the next token.
  EXPECT_EQ(read_token("GOTO100").terminal, kw_terminal_of("GOTO"));
  EXPECT_EQ(read_token("GOTO100").text, "GOTO");
  EXPECT_EQ(read_token("PRINTX").terminal, kw_terminal_of("PRINT"));
  // Names are one letter and an optional digit; blanks are skipped.
  Reading r = read_token("AB=1");
  EXPECT_EQ(r.terminal, TERM_NUMERIC_NAME);
  EXPECT_EQ(r.text, "A");
  r = read_token("A1$ =");
  EXPECT_EQ(r.terminal, TERM_STRING_NAME);
  EXPECT_EQ(r.text, "A1$");
  // The blank between the letter and "$(" does not end the name.
  r = read_token("A $(1)");
  EXPECT_EQ(r.terminal, TERM_STRING_ARRAY_NAME);
}

TEST(Lexer, NamesBeyondTwentyOneCharacters) {
  // The state after the 21st character decides the kind; the token still
  // runs to the end of the scan.
  const std::string twenty(20, 'A');
  // Here "$" is the 21st character and still makes a string name. In the next case B takes that
  // place, so the name stays numeric although the token text includes the "$".
  Reading r = read_token(twenty + "$ ");
  EXPECT_EQ(r.terminal, TERM_STRING_NAME);
  EXPECT_EQ(r.text, twenty + "$");
  r = read_token(twenty + "B$ ");
  EXPECT_EQ(r.terminal, TERM_NUMERIC_NAME);
  EXPECT_EQ(r.text, twenty + "B$");
  r = read_token(twenty + "BC(1)");
  EXPECT_EQ(r.terminal, TERM_NUMERIC_NAME);
  EXPECT_EQ(r.text, twenty + "BC(");
}

TEST(Lexer, RejectionOffersShorterReadings) {
  std::string src = "ABC+1";
  LexState lx;
  lex_begin(&lx, reinterpret_cast<const uint8_t*>(src.data()), 0,
            static_cast<uint32_t>(src.size()));
  uint8_t state = LEX_START_NORMAL;
  ASSERT_EQ(lex_next_token(&lx, &state), LEX_TOKEN);
  EXPECT_EQ(lx.pos, 3u);
  // Each rejection gives up one character: ABC, then AB, then A. A successful call clears the
  // flag, so it has to be set again before the next one.
  for (uint32_t want : {2u, 1u}) {
    lx.flags |= SYN_FLAG_REJECTED;
    ASSERT_EQ(lex_next_token(&lx, &state), LEX_TOKEN);
    EXPECT_EQ(lx.pos, want);
    EXPECT_EQ(lx.terminal, TERM_NUMERIC_NAME);
    EXPECT_EQ(lx.flags & SYN_FLAG_REJECTED, 0u);
  }
  lx.flags |= SYN_FLAG_REJECTED;
  // After the one-letter reading nothing shorter is left.
  EXPECT_EQ(lex_next_token(&lx, &state), LEX_NO_TOKEN);

  // A keyword's shorter reading must end at a word boundary in long-name
  // mode: DIM is not found inside DIMX.
  EXPECT_EQ(read_token("DIMX", true).result, LEX_NO_TOKEN);
  // Both calls stop after the keyword pass; otherwise DIMX would come back as a name and hide the
  // miss.
  EXPECT_EQ(read_token("DIM X", true).result, LEX_TOKEN);
}

// The third argument picks the lexer's starting state, which decides how the same characters are
// read.
TEST(Lexer, StartStates) {
  Reading r = read_token("00100 PRINT", false, LEX_START_DIGITS);
  EXPECT_EQ(r.terminal, TERM_LINE_NUMBER);
  EXPECT_EQ(r.text, "00100");
  // From the text state the semicolon and the unclosed quote are plain characters, and the token
  // runs to the end.
  r = read_token("any text; \"here", false, LEX_START_TEXT);
  EXPECT_EQ(r.terminal, TERM_TEXT);
  EXPECT_EQ(r.text, "any text; \"here");
  r = read_token("0A1B2C", false, LEX_START_HEX_PAIRS);
  EXPECT_EQ(r.terminal, TERM_HEX_PAIRS);
  EXPECT_EQ(r.text, "0A1B2C");
  // An odd run names nothing: the reading in between ends in state 35.
  EXPECT_EQ(read_token("0A1", false, LEX_START_HEX_PAIRS).result, LEX_NO_TOKEN);
  // From the normal start the same "=" is a TERM_RELATION.
  r = read_token("=", false, LEX_START_EQUALS);
  EXPECT_EQ(r.terminal, TERM_EQUALS);
}

}  // namespace

namespace {

TEST(Lexer, EveryKeywordIsReadAsItselfInBothNameModes) {
  for (int shortvar = 0; shortvar <= 1; ++shortvar) {
    g_shortvar_mode = static_cast<uint8_t>(shortvar);
    for (int i = 0; i < KEYWORD_COUNT; ++i) {
      KeywordEntry e = kw_entry(i);
      std::string name(reinterpret_cast<const char*>(e.name), e.length);
      // The blank after the name gives the word boundary that long-name mode asks for, and
      // keyword_only keeps a name reading from standing in for a missed keyword.
      Reading r = read_token(name + " 1", true);
      ASSERT_EQ(r.result, LEX_TOKEN) << name << " shortvar " << shortvar;
      EXPECT_EQ(r.terminal, e.terminal) << name;
      EXPECT_EQ(r.code, e.token) << name;
      // Comparing the text catches a keyword cut short, such as "ERR=" read without its "=".
      EXPECT_EQ(r.text, name) << name;
    }
  }
  g_shortvar_mode = 0;
}

}  // namespace
