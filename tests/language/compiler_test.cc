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
      {"IF A=1 THEN B=2", "000A8E58C80001EB0154E7EB0049CA0002EB02F2"},
      {"X=A+B*C", "000A49CA0001C80002C80003C800045C5EF2"},
      {"X=A*B+C", "000A49CA0001C80002C800035CC800045EF2"},
  };
  for (const CodeCase& c : cases) EXPECT_EQ(code(10, c.text), c.code) << c.text;
}

TEST_F(Compiler, EqualsColonRepeatsTheTarget) {
  EXPECT_EQ(code(10, "X=:+1"), code(10, "X=X+1"));
  EXPECT_EQ(code(10, "LET A$=:+\"Z\""), code(10, "LET A$=A$+\"Z\""));
}

}  // namespace
