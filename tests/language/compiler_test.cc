// Line compiler: source lines against their exact statement code, the
// private name lists of the image, error forms with their columns, the
// limits of the compiler's stacks and the corpus of statement forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "language/keyword.h"
#include "language/lexer.h"
#include "language/syntax.h"
#include "language/syntax_tables.h"
#include "values/values.h"

namespace {

class Compiler : public ::testing::Test {
 protected:
  void SetUp() override { val_session_init(4u << 20, 256u << 10, 64u << 10); }
  void TearDown() override { val_session_free(); }

  // Compiles `text` as line `line` and returns the whole image.
  std::vector<uint8_t> image(int line, const std::string& text) {
    val_reset_statement();
    char head[16];
    std::snprintf(head, sizeof head, "%05d ", line);
    std::string src = std::string(3, '\0') + head + text;
    ValueCell* cell = --g_vstack_top;
    val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
    ValueCell* r = syn_compile_line(cell);
    EXPECT_EQ(r, cell);
    const uint8_t* p = val_string_bytes(cell);
    return std::vector<uint8_t>(p, p + val_string_len(cell));
  }

  static std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02X", p[i]);
      s += b;
    }
    return s;
  }

  // The code part of the image (line number through 0xF2), or "ERR n @col".
  std::string code(int line, const std::string& text) {
    std::vector<uint8_t> img = image(line, text);
    if (img.size() >= 6 && img[2] == 0xF3)
      return "ERR " + std::to_string(img[3]) + " @" + std::to_string((img[4] << 8) | img[5]);
    size_t n = 0;
    while (n < img.size() && img[n] != 0xF2) ++n;
    // the code length that follows the 0xF2 says where the code really ends
    for (size_t end = 3; end + 2 < img.size(); ++end) {
      if (img[end - 1] == 0xF2 && static_cast<size_t>((img[end] << 8) | img[end + 1]) == end) return hex(img.data(), end);
    }
    return "NOCODE";
  }
};

TEST_F(Compiler, LetCompilesToPostfixWithItsNameLists) {
  std::vector<uint8_t> img = image(10, "LET A=B+1");
  EXPECT_EQ(hex(img.data(), img.size()),
            "000A49CA0001C80002EB015EF2"
            "000D"
            "01410142000005"
            "000001000001000001");
}

struct CodeCase {
  const char* text;
  const char* code;
};

TEST_F(Compiler, ExactStatementCode) {
  const CodeCase cases[] = {
      // no truth test after a relation, THEN length 0 without ELSE or FI
      {"IF A=1 THEN B=2", "000A8E58C80001EB0154E7EB0049CA0002EB02F2"},
      // precedence: * before +, whichever comes first
      {"X=A+B*C", "000A49CA0001C80002C80003C800045C5EF2"},
      {"X=A*B+C", "000A49CA0001C80002C800035CC800045EF2"},
      {"X=A-B-C", "000A49CA0001C80002C800035DC800045DF2"},
      {"X=-A^2", "000A49CA0001C8000260EB025AF2"},
      // (A AND B) OR C: the group is bracketed by 50/51; a false A skips B
      // (00 05) to the truth test of the group, a true group skips C (40 06)
      {"IF (A AND B) OR C THEN X=1",
       "000A8E5850C800018DBA0005C800028DBA8DBA400651C800038DBAE7EB0049CA0004EB01F2"},
      // AND and OR at one level: each resolves the other's open skips
      {"IF A=1 OR B=2 AND C=3 THEN X=1",
       "000A8E58C80001EB01544008C80002EB02540006C80003EB0354E7EB0049CA0004EB01F2"},
      // the first ELSE belongs to the inner IF, the second to the outer one
      {"IF A THEN IF B THEN X=1 ELSE Y=2 ELSE Z=3",
       "000A8E58C800018DBAE7EB1E8E58C800028DBAE7EB0A49CA0003EB01E7E2EB0049CA0004EB02E7E2EB0049CA0005EB03F2"},
      // FI closes the block and lets the line go on
      {"IF A THEN B=1 FI; C=2", "000A8E58C800018DBAE7EB0749CA0002EB01F8E749CA0003EB02F2"},
      {"L1: PRINT 1", "000A8E6BF4A1000125F4F1EB01F2"},
      {"GOTO 100", "000A36E00064F2"},
      {"ON X GOTO 10,20,30", "000A35C8000100F4E0000AE00014E0001EF2"},
      {"FOR I=1 TO 10 STEP 2", "000A3ACA0001EB01EB0AEB02F2"},
      {"DIM A(10),B$(20)", "000A41EB0ACA8001ECEB14CE2002F2"},
      {"REM HI", "000A40F500024849F2"},
      {"TABLE 0102FF", "000A42F5FB00030102FFF2"},
      {"A$=$414243$", "000A49CE0001E503414243F2"},
      {"PRINT 'CS','ABC'", "000A25F4F0EE4353F0EE03414243F2"},
      {"X=1234567", "000A49CA0001E80012D687F2"},
      // constants in their most compact form
      {"X=1.5", "000A49CA0001E900000096F2"},
      {"X=255", "000A49CA0001EBFFF2"},
      {"X=256", "000A49CA0001E800000100F2"},
      {"X=.05", "000A49CA0001E900000005F2"},
      {"X=2147483648", "000A49CA0001EA00000080000000F2"},
      {"X=1E20", "000A49CA0001EA140000000000" "01F2"},
      {"X=ABS(-1)+SIN(X)", "000A49CA0001EB016061C800018D905EF2"},
      {"X=FNA(1,2)", "000A49CA00018F00EB01F0EB02F0F8F2"},
      {"DEF FNA(X)=X*2", "000A44F58F00CA0001F0F8C80001EB025CF2"},
      {"A$=B$(1,3)", "000A49CE0001EB01EB03CC4002F2"},
      {"PRINT \"HI\",X", "000A25F4F0E3024849F0CA0001F2"},
      // GET/PUT with ERC=: the clause closes its expression level and takes
      // the option byte with its 0x8E mark, as every other ERC= clause does
      {"GET 1,2,ERC=5,A$", "000A28EB01EB02EB05B58ECE0001F2"},
      {"PUT 1,2,ERC=5+1,A$,PHYSICAL", "000A24EB01EB02EB05EB015EB58ECE0001FDF2"},
      {"ADD \"F\",ERC=5", "000A19E30146EB05B58EF2"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(code(10, c.text), c.code) << c.text;
}

TEST_F(Compiler, EqualsColonRepeatsTheTarget) {
  EXPECT_EQ(code(10, "X=:+1"), code(10, "X=X+1"));
  EXPECT_EQ(code(10, "LET A$=:+\"Z\""), code(10, "LET A$=A$+\"Z\""));
}

TEST_F(Compiler, SameVariableTwiceIsListedOnce) {
  // both references carry number 1; the list holds X once
  std::vector<uint8_t> img = image(100, "X=X+1");
  EXPECT_EQ(hex(img.data(), img.size()),
            "006449CA0001C80001EB015EF2"
            "000D"
            "0158000003"
            "000001000001000001");
}

// Repeats a statement n times, separated by ";".
std::string repeat(const std::string& stmt, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ";" : "") + stmt;
  return s;
}

TEST_F(Compiler, BlockLengthsWidenAt256) {
  // THEN part: 37 x (49 CA 00 02 EB 01) + 36 separators + E7 E2 EB 00 = 262
  std::string c = code(10, "IF A THEN " + repeat("X=1", 37) + " ELSE Y=2");
  EXPECT_EQ(c.substr(0, 28), "000A8E58C800018DBAE7E8000001") << c;
  EXPECT_EQ(c.substr(28, 2), "06");
  // 35 statements stay below 256 in one byte: 35*6 + 34 + 4 = 248
  c = code(10, "IF A THEN " + repeat("X=1", 35) + " ELSE Y=2");
  EXPECT_EQ(c.substr(0, 22), "000A8E58C800018DBAE7EB");
  EXPECT_EQ(c.substr(22, 2), "F8");
  // ELSE part widened at FI: 37*6 + 36 + F8 = 259; the THEN length grows by
  // the three bytes inserted behind it (10 -> 13)
  c = code(10, "IF A THEN X=1 ELSE " + repeat("X=1", 37) + " FI");
  EXPECT_EQ(c.substr(0, 24), "000A8E58C800018DBAE7EB0D") << c;
  EXPECT_EQ(c.substr(24, 12 + 12), "49CA0002EB01E7E2E8000001");
  EXPECT_EQ(c.substr(48, 2), "03");
}

// The string constant action on its own: the lexer hands it the quoted
// text of the token.
std::string string_constant(const std::string& quoted) {
  CompilerState st{};
  st.lex.text = reinterpret_cast<const uint8_t*>(quoted.data());
  st.lex.end = static_cast<uint32_t>(quoted.size());
  st.lex.token_start = 0;
  st.lex.pos = st.lex.end;
  st.op_top = SYN_OPSTACK_SIZE;
  st.out_start = st.out_pos = g_strarea_top;
  st.names_floor = g_strarea_limit;
  EXPECT_EQ(syn_call_action(&st, 137), SYN_DONE);
  const uint8_t* p = val_addr(st.out_start);
  char b[3];
  std::string s;
  for (uint32_t i = 0; i < 3 && i < st.out_pos - st.out_start; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  EXPECT_EQ(st.out_pos - st.out_start, quoted.size() - 2 + (quoted.size() - 2 < 256 ? 2 : 3));
  return s;
}

TEST_F(Compiler, LongStringConstantsUseTheLongClass) {
  EXPECT_EQ(string_constant("\"" + std::string(255, 'Z') + "\""), "E3FF5A");
  EXPECT_EQ(string_constant("\"" + std::string(256, 'Z') + "\""), "E40100");
  EXPECT_EQ(string_constant("\"\""), "E300");
  EXPECT_EQ(code(10, "A$=\"" + std::string(19, 'Z') + "\"").substr(12, 4), "E313");
  // Tokens longer than the lexer's recorded prefix still end where the scan stopped.
  EXPECT_EQ(code(10, "A$=\"" + std::string(40, 'Z') + "\"").substr(12, 4), "E328");
  EXPECT_EQ(code(10, "A$=\"" + std::string(300, 'Z') + "\"").substr(12, 6), "E4012C");
  EXPECT_EQ(code(10, "A$=$" + std::string(60, 'A') + "$").substr(12, 4), "E51E");
}

struct ErrorCase {
  const char* text;
  const char* result;
};

TEST_F(Compiler, ErrorsCarryTheColumnOfTheLastTokenRead) {
  // columns count from the first byte of the normalised text: 3 header
  // bytes, 5 digits and a blank put the first statement token at 9
  const ErrorCase cases[] = {
      {")", "ERR 20 @9"},
      {"PRINT X Y", "ERR 20 @17"},        // trailing text after a statement
      {"X=(1+2", "ERR 20 @11"},            // the group does not close
      {"GOTO", "ERR 20 @9"},               // a line number is missing
      {"X=123456789012345", "ERR 20 @11"},  // a 15th digit
      {"X=1+", "ERR 20 @12"},              // the expression is incomplete
      {"X=1; L1: PRINT 1", "ERR 20 @16"},  // a label after code
      {"X=1;DEF FNA(X)=X", "ERR 20 @13"},  // DEF only at the start of a line
      {"READ (1,KEY=K$,IND=5)A$", "ERR 20 @24"},  // KEY= and IND= exclude each other
      // a parenthesis or bracket past a name's 21st character leaves a plain
      // name that cannot take subscripts: refused at the name, never
      // compiled into a relation or an assignment short of an operand
      {"PRINT ABCDEFGHIJKLMNOPQRSTUVWX(>U", "ERR 20 @15"},
      {"PRINT TCT22222222222222PRUND2B(>U", "ERR 20 @15"},
      {"PRINT ABCDEFGHIJKLMNOPQRSTU(>U", "ERR 20 @15"},  // 21 letters
      {"PRINT ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG(>U", "ERR 20 @15"},  // 33 letters
      {"PRINT ABCDEFGHIJKLMNOPQRSTUVWX[>U", "ERR 20 @15"},
      {"PRINT ABCDEFGHIJKLMNOPQRSTUVWX$(>U", "ERR 20 @15"},
      {"PRINT ABCDEFGHIJKLMNOPQRSTU$(1,2)", "ERR 20 @15"},
      {"PRINT ABCDEFGHIJKLMNOPQRSTU%[1]", "ERR 20 @15"},
      {"PRINT ABCDEFGHIJKLMNOPQRSTUVWX(", "ERR 20 @15"},
      {"PRINT 1+ABCDEFGHIJKLMNOPQRSTUVWX(", "ERR 20 @17"},
      {"ABCDEFGHIJKLMNOPQRSTUVWX(=1", "ERR 20 @9"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(code(10, c.text), c.result) << c.text;
}

TEST_F(Compiler, KeywordReadingOnlyWhereItFits) {
  // PRINTX is a variable in long-name mode: the keyword must end at a word
  // boundary
  EXPECT_EQ(code(10, "PRINTX=1"), "000A49CA0001EB01F2");
  EXPECT_EQ(code(10, "PRINT X"), "000A25F4F0CA0001F2");
  // a keyword where the grammar has no place for it is read as a name
  EXPECT_EQ(code(10, "PRINT ON"), "000A25F4F0CA0001F2");
  EXPECT_EQ(code(10, "TO=1"), "000A49CA0001EB01F2");
  EXPECT_EQ(code(10, "X=ERR"), "000A49CA000193F2");
  EXPECT_EQ(code(10, "X=ERRS"), "000A49CA0001C80002F2");
  // ...but a keyword that fits is never given back: STOP is the statement
  EXPECT_EQ(code(10, "STOP=1"), "ERR 20 @13");
}

TEST_F(Compiler, ShortNameModeReadsKeywordsInsideWords) {
  g_shortvar_mode = 1;
  EXPECT_EQ(code(10, "PRINTX"), "000A25F4F0CA0001F2");
  EXPECT_EQ(code(10, "GOTO100"), "000A36E00064F2");
  // AND/OR groups are found from the letters alone
  EXPECT_EQ(code(10, "IF(AANDB)ORCTHENX=1"), code(10, "IF (A AND B) OR C THEN X=1"));
  g_shortvar_mode = 0;
  // in long-name mode GOTO100 is one name, and no statement
  EXPECT_EQ(code(10, "GOTO100").substr(0, 3), "ERR");
}

TEST_F(Compiler, NameListsMeetingTheCodeFailWith33) {
  val_session_free();
  // a string work area of 400 bytes: the lists start 128 bytes below its end
  val_session_init(64u << 10, 8u << 10, (56u << 10) - 400);
  EXPECT_EQ(code(10, "X=" + std::string("N1+N2+N3")).substr(0, 3), "000");
  std::string many = "X=N1";
  for (int i = 2; i <= 60; ++i) many += "+N" + std::to_string(i);
  EXPECT_EQ(code(10, many).substr(0, 6), "ERR 33");
}

TEST_F(Compiler, StructureStackHoldsForty) {
  std::string open39(39, '('), close39(39, ')');
  EXPECT_EQ(code(10, "X=" + open39 + "1" + close39), "000A49CA0001EB01F2");
  EXPECT_EQ(code(10, "X=((" + open39 + "1" + close39 + "))").substr(0, 6), "ERR 35");
}

std::string names(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i > from ? "+N" : "N") + std::to_string(i);
  return s;
}

TEST_F(Compiler, The256thDistinctVariableFails) {
  // X and N1..N254: 255 names
  std::string ok = code(10, "X=" + names(1, 254));
  EXPECT_NE(ok.substr(0, 3), "ERR");
  EXPECT_EQ(ok.substr(ok.size() - 10), "C800FF5EF2");
  // the 256th never wraps onto number 0 or 1
  std::string text = "X=" + names(1, 255);
  EXPECT_EQ(code(10, text), "ERR 20 @" + std::to_string(9 + text.size() - 4));
}

TEST_F(Compiler, SkipDistancesBeyondTheWordFail) {
  // an OR skip (jump when true) must stay below 0x1000 bytes, an AND skip
  // below 0x4000: 1100 terms of 4 bytes lie between them
  std::string chain = "1";
  for (int i = 0; i < 1100; ++i) chain += "+B";
  EXPECT_EQ(code(10, "IF A OR " + chain + " THEN X=1").substr(0, 6), "ERR 20");
  EXPECT_NE(code(10, "IF A AND " + chain + " THEN X=1").substr(0, 3), "ERR");
}

TEST_F(Compiler, MnemonicsLongerThanTheLimitAreRefused) {
  EXPECT_EQ(code(10, "PRINT 'ABCDEFGHIJKLMNOPQ'"), "000A25F4F0EE114142434445464748494A4B4C4D4E4F5051F2");
  EXPECT_EQ(code(10, "PRINT '" + std::string(32, 'M') + "'").substr(0, 6), "ERR 20");
}

TEST_F(Compiler, PredictionStackStopsAtTheValueStackLimit) {
  val_session_free();
  val_session_init(1u << 20, 96, 64u << 10);
  EXPECT_EQ(code(10, "X=((((((((1))))))))").substr(0, 6), "ERR 33");
}

TEST_F(Compiler, EveryCorpusLineCompiles) {
  const char* dir = std::getenv("VELLUM_SOURCE_DIR");
  std::string path = std::string(dir ? dir : VELLUM_SOURCE_ROOT) + "/tests/language/corpus.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++count;
    EXPECT_NE(code(100, line).substr(0, 3), "ERR") << line << " -> " << code(100, line);
  }
  EXPECT_GE(count, 237);
}

// Checks the shape of an image: the error form, or code ending in 0xF2 with
// its length, then four lists each closed by 0 and followed by its length.
bool well_formed(const std::vector<uint8_t>& img) {
  size_t n = img.size();
  if (n >= 6 && img[2] == 0xF3) {
    size_t len = n - 14;
    return static_cast<size_t>((img[len] << 8) | img[len + 1]) == len;
  }
  size_t end = 0;
  for (size_t i = 3; i + 2 <= n; ++i) {
    if (img[i - 1] == 0xF2 && static_cast<size_t>((img[i] << 8) | img[i + 1]) == i) {
      end = i;
      break;
    }
  }
  if (end == 0) return false;
  size_t p = end + 2;
  for (int list = 0; list < 4; ++list) {
    size_t start = p;
    while (p < n && img[p] != 0) p += 1 + img[p];
    if (p + 3 > n) return false;
    ++p;
    if (static_cast<size_t>((img[p] << 8) | img[p + 1]) != p - start) return false;
    p += 2;
  }
  return p == n;
}

TEST_F(Compiler, MutatedCorpusLinesGiveWellFormedImages) {
  std::string path = VELLUM_SOURCE_ROOT "/tests/language/corpus.txt";
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  const std::string alphabet = "AZ09$%#.:;,()[]\"'=<>+-*/^& ";
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) & 0xFFFFFF;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string s = lines[next() % lines.size()];
    int edits = 1 + next() % 3;
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = next() % s.size();
      switch (next() % 4) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, alphabet[next() % alphabet.size()]); break;
        case 2: s = s.substr(0, at); break;
        default: s.insert(at, s.substr(at, next() % 8)); break;
      }
    }
    std::vector<uint8_t> img = image(10, s);
    ASSERT_TRUE(well_formed(img)) << "seed round " << round << ": " << s;
  }
}

TEST(GrammarTables, KeywordTerminalsMatchTheKeywordTable) {
  ASSERT_EQ(g_syn_keyword_terminal_count, KEYWORD_COUNT);
  for (int i = 0; i < g_syn_keyword_terminal_count; ++i) {
    const SynKeywordTerminal& k = g_syn_keyword_terminals[i];
    EXPECT_EQ(kw_terminal_of(k.name), k.terminal) << k.name;
  }
  // the listing's totals, with R78's first alternative completed, the
  // string operand's relation mark moved into R228's three relations, and
  // CLOSE's channel made optional (R317, two alternatives)
  EXPECT_EQ(g_syn_alt_count, 1176);
  EXPECT_EQ(g_syn_cell_count, 4514);
}

}  // namespace
