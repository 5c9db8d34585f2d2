// Lister: golden listings of the canonical form, error lines, LST( and the
// limits of the item stack and the image checks.
#include <gtest/gtest.h>

#include <string>

#include "language/image.h"
#include "language/lister.h"
#include "tests/language/roundtrip_util.h"
#include "values/values.h"

namespace {

class Lister : public ::testing::Test {
 protected:
  void SetUp() override { val_session_init(4u << 20, 256u << 10, 64u << 10); }
  void TearDown() override {
    g_prm_listparen = 0;
    val_session_free();
  }
  static std::string list(const std::string& src) { return rt_lst(rt_cpl(src)); }
};

struct Golden {
  const char* src;
  const char* listed;
};

TEST_F(Lister, CanonicalForms) {
  const Golden cases[] = {
      {"10 GOTO 100", "00010 GOTO 00100"},
      {"10 PRINT X", "00010 PRINT X"},
      {"10 X=A-(B-C)", "00010 LET X=A-(B-C)"},
      {"10 X=A-(B+C)", "00010 LET X=A-(B+C)"},
      {"10 X=(A-B)-C", "00010 LET X=A-B-C"},
      {"10 X=A*(B+C)", "00010 LET X=A*(B+C)"},
      {"10 X=A*(-B)", "00010 LET X=A*(-B)"},
      {"10 IF A=-B THEN STOP", "00010 IF A=-B THEN STOP"},
      {"10 LOOP: PRINT X", "00010 LOOP: PRINT X"},
      {"10 FOR I=1 TO 10 STEP 1", "00010 FOR I=1 TO 10"},
      {"10 FOR I=1 TO 10 STEP 2", "00010 FOR I=1 TO 10 STEP 2"},
      {"10 LIST 100,100", "00010 LIST 00100"},
      {"10 LIST 100,200", "00010 LIST 00100,00200"},
      {"10 X=LOG(X,10)", "00010 LET X=LOG(X)"},
      {"10 X=POS(\"A\"=B$,1,1)", "00010 LET X=POS(\"A\"=B$)"},
      {"10 IF A=1 OR B=2 AND C=3 THEN X=1", "00010 IF A=1 OR B=2 AND C=3 THEN LET X=1"},
      {"10 MSORT \"F\",[0:1:10],1,2", "00010 MSORT \"F\",[1:10],1,2"},
      {"10 INSERT ARRAY A((1,2),(0,0),(0,0))", "00010 INSERT ARRAY A[(1,2)]"},
      {"10 WINDOW PUSH", "00010 WINDOW PUSH"},
      {"10 DUMP (1)", "00010 DUMP ALL (1)"},
      {"10 CLOSE (1,ERR=100)", "00010 CLOSE (1,ERR=00100)"},
      {"10 OPEN (1)\"F\"", "00010 OPEN (1) \"F\""},
      {"10 GET 1,2,A$,PHYSICAL", "00010 GET 1,2,A$,PHYSICAL"},
      {"10 PUT 1,2,A$,FORMAT", "00010 PUT 1,2,A$,FORMAT"},
      {"10 LET FMT (\"A\",1)=\"B\"", "00010 LET FMT (\"A\",1)=\"B\""},
      {"10 FORMAT DELETE ALL", "00010 FORMAT DELETE ALL"},
      {"10 A$=$0A1B$+'CS'", "00010 LET A$=$0A1B$+'CS'"},
      {"10 DIM A(1:10),B(0:5)", "00010 DIM A[1:10],B[5]"},
      {"10 X=1;Y=2", "00010 LET X=1; LET Y=2"},
      {"10 IF A THEN B=1 ELSE B=2 FI; C=3", "00010 IF A THEN LET B=1 ELSE LET B=2 FI; LET C=3"},
      // a data name followed by a minus keeps a blank in front of it
      {"10 X=#FMT1.DN -1", "00010 LET X=#FMT1.DN -1"},
      // a negation is parenthesised as the operand of an arithmetic
      // operator on either side, never as the operand of a relation
      {"10 X=-A+B", "00010 LET X=(-A)+B"},
      {"10 X=(-A)^2", "00010 LET X=(-A)**2"},
      {"10 X=(-A)*B", "00010 LET X=(-A)*B"},
      {"10 X=(-A)/B", "00010 LET X=(-A)/B"},
      {"10 X=A*(-B)", "00010 LET X=A*(-B)"},
      {"10 X=A-(-B)", "00010 LET X=A-(-B)"},
      {"10 IF -A=B THEN STOP", "00010 IF -A=B THEN STOP"},
      {"10 IF (A+B<C) AND D THEN STOP", "00010 IF (A+B<C) AND D THEN STOP"},
  };
  for (const Golden& g : cases) EXPECT_EQ(list(g.src), g.listed) << g.src;
}

TEST_F(Lister, LineNumber65535ListsWithoutANumber) {
  EXPECT_EQ(list("65534 END").substr(0, 6), "65534 ");
  // an image of line 65535 (the closing END line) has no number in its text
  std::string img = rt_cpl("10 END");
  img[0] = static_cast<char>(0xFF);
  img[1] = static_cast<char>(0xFF);
  EXPECT_EQ(rt_lst(img), " END");
}

TEST_F(Lister, BracketsListWithParenthesesUnderListparen) {
  EXPECT_EQ(list("10 X=A(1)+LEN(B$[2])"), "00010 LET X=A[1]+LEN(B$[2])");
  g_prm_listparen = 1;
  EXPECT_EQ(list("10 X=A(1)+LEN(B$[2])"), "00010 LET X=A(1)+LEN(B$[2])");
}

TEST_F(Lister, ErrorLineIsReturnedAsTyped) {
  std::string img = rt_cpl("10 PRINT X Y");
  ASSERT_TRUE(rt_is_error(img));
  val_reset_statement();
  ValueCell* cell = --g_vstack_top;
  val_set_string(cell, img.data(), static_cast<uint32_t>(img.size()));
  lst_list_statement(cell);
  std::string out(reinterpret_cast<const char*>(val_string_bytes(cell)), val_string_len(cell));
  ++g_vstack_top;
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(((unsigned char)out[1] << 8) | (unsigned char)out[2], 17);
  EXPECT_EQ(out.substr(3), "00010 PRINT X Y");
}

TEST_F(Lister, Items550RaiseError35) {
  // 549 pending operands fit, the 550th does not (the compiler refuses
  // such nesting, so the code is built by hand: PRINT and constants)
  std::string code;
  code += static_cast<char>(0x25);  // PRINT
  for (int i = 0; i < 550; ++i) code += std::string("\xEB\x01", 2);
  code += static_cast<char>(0xF2);
  std::string img = std::string("\x00\x0A", 2) + code;
  const size_t n = img.size();
  img += static_cast<char>(n >> 8);
  img += static_cast<char>(n & 0xFF);
  for (int i = 0; i < 4; ++i) img += std::string("\x00\x00\x01", 3);
  try {
    rt_lst(img);
    FAIL() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 35);
  }
  // 549 are fine
  std::string ok = std::string("\x00\x0A", 2) + static_cast<char>(0x25);
  for (int i = 0; i < 548; ++i) ok += std::string("\xEB\x01", 2);
  ok += static_cast<char>(0xF2);
  const size_t m = ok.size();
  ok += static_cast<char>(m >> 8);
  ok += static_cast<char>(m & 0xFF);
  for (int i = 0; i < 4; ++i) ok += std::string("\x00\x00\x01", 3);
  EXPECT_NO_THROW(rt_lst(ok));
}

// An image of IF with `terms` relations 1=1, each but the last followed by
// an OR skip to the THEN: all of them pending at once.
std::string pending_conditions(int terms) {
  std::string code = "\x8E\x58";
  for (int i = 0; i < terms; ++i) {
    code += std::string("\xEB\x01\xEB\x01\x54", 5);
    if (i + 1 < terms) {
      const int distance = (terms - i - 1) * 7 - 2;
      code += static_cast<char>(0x40 | (distance >> 8));
      code += static_cast<char>(distance & 0xFF);
    }
  }
  code += std::string("\xE7\xEB\x00\x33\xF2", 5);
  std::string img = std::string("\x00\x0A", 2) + code;
  const size_t n = img.size();
  img += static_cast<char>(n >> 8);
  img += static_cast<char>(n & 0xFF);
  for (int i = 0; i < 4; ++i) img += std::string("\x00\x00\x01", 3);
  return img;
}

TEST_F(Lister, PendingConditionsBeyond41RaiseError35) {
  EXPECT_EQ(rt_lst(pending_conditions(3)), "00010 IF 1=1 OR 1=1 OR 1=1 THEN STOP");
  EXPECT_NO_THROW(rt_lst(pending_conditions(42)));
  try {
    rt_lst(pending_conditions(43));
    FAIL() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 35);
  }
}

TEST_F(Lister, DamagedImagesRaiseError30) {
  std::string img = rt_cpl("10 PRINT X");
  // the last list's length word no longer leads back to the code
  std::string broken = img;
  broken[img.size() - 1] = 9;
  try {
    rt_lst(broken);
    FAIL();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 30);
  }
  std::string shortimg = img.substr(0, 10);
  try {
    rt_lst(shortimg);
    FAIL();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 30);
  }
  // a variable reference past its list
  std::string badref = rt_cpl("10 X=1");
  badref[5] = 9;  // variable number 9 of a one-name list
  try {
    rt_lst(badref);
    FAIL();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 30);
  }
}

TEST_F(Lister, NormalisationAndCpl) {
  EXPECT_EQ(rt_cpl("100 PRINT X"), rt_cpl(" 00100 PRINT X"));
  std::string direct = rt_cpl("PRINT X");
  EXPECT_EQ(direct[0], 0);
  EXPECT_EQ(direct[1], 0);
  std::string err = rt_cpl("10 )");
  ASSERT_TRUE(rt_is_error(err));
  EXPECT_EQ(((unsigned char)err[4] << 8) | (unsigned char)err[5], 9);
  g_opt_upper = 1;
  EXPECT_EQ(rt_lst(rt_cpl("10 print \"abc\"")), "00010 PRINT \"abc\"");
  g_opt_upper = 0;
  try {
    rt_cpl("70000 PRINT");
    FAIL();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 21);
  }
}

}  // namespace
