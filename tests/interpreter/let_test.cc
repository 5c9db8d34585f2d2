// LET and DIM on compiled programs: integer targets, substrings, fields,
// array elements and the DIM limits.
#include "interpreter/let.h"
#include "tests/interpreter/flow_fixture.h"

namespace {




// Programs compiled from source lines run to a stop here, and the tests then read the variables or
// array blocks that the run left in the session.
class LetDim : public CompiledSession {
 protected:
  // Gives g_last_error only when the run stopped with 1 and 0 for every other stop, so a case that
  // expects an error also fails when its program simply runs through.
  int ErrorOf(const std::vector<std::string>& lines) {
    Program(lines);
    int stop = RunProgram();
    return stop == 1 ? g_last_error : 0;
  }
};

// Assigning to a substring keeps the string's length. X$(3,4) covers positions 3 to 6 and pads
// "XY" with two blanks; Y$(2) runs to the end and takes five of the seven characters. A start one
// past the end, Z$(4) on three characters, is an empty target and changes nothing.
TEST_F(LetDim, SubstringTargets) {
  Program({"10 X$=\"ABCDEF\"; X$(3,4)=\"XY\"", "20 Y$=\"ABCDEF\"; Y$(2)=\"1234567\"", "30 Z$=\"ABC\"; Z$(4)=\"Q\"",
           "40 W$=\"ABC\"; W$(4,0)=\"Q\"", "50 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_failing_line;
  EXPECT_EQ(StrVar("X$"), "ABXY  ");
  EXPECT_EQ(StrVar("Y$"), "A12345");
  EXPECT_EQ(StrVar("Z$"), "ABC");
  EXPECT_EQ(StrVar("W$"), "ABC");
}

// On a three-character string, start 5 and a range reaching position 4 both give 47, but start 0
// gives 41. A subscript outside the array gives 42, a fractional one 41. DIM A(65000) fails
// because element 0 counts too, which makes 65001 elements.
TEST_F(LetDim, AssignmentErrors) {
  struct Case {
    std::vector<std::string> lines;
    int error;
  } cases[] = {
      {{"10 X$=\"ABC\"; X$(5)=\"Q\""}, 47},
      {{"10 X$=\"ABC\"; X$(0)=\"Q\""}, 41},
      {{"10 X$=\"ABC\"; X$(2,3)=\"Q\""}, 47},
      {{"10 A%=1.5"}, 41},
      {{"10 A(1)=1"}, 42},
      {{"10 DIM A(3); A(4)=1"}, 42},
      {{"10 DIM A(3); A(1.5)=1"}, 41},
      {{"10 DIM A(65000)"}, 41},
      {{"10 DIM A(99,99,99)"}, 41},
      {{"10 DIM A(10,32501)"}, 41},
      {{"10 DIM A(10,10,16251)"}, 41},
      {{"10 DIM A$(65001)"}, 41},
      // DIM B$[subscripts](element length, fill)
      {{"10 DIM B$[1](65001)"}, 41},
      {{"10 DIM B$[65000](1)"}, 41},
      {{"10 DIM B$[1](-1)"}, 41},
      {{"10 DIM B$[2](5); B$[3]=\"X\""}, 42},
      {{"10 DIM A(5:4)"}, 41},
      {{"10 DIM A(-1)"}, 41},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh session, so an array dimensioned by one line cannot change the
    // error of the next.
    SetUp();
    EXPECT_EQ(ErrorOf(c.lines), c.error) << c.lines[0];
    TearDown();
  }
  // The loop ends on a TearDown; this leaves a live session for the TearDown that googletest runs
  // after the body.
  SetUp();
}

TEST_F(LetDim, IntegerVariablesTakeIntegers) {
  Program({"10 A%=7; B%=A%*2", "20 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_failing_line;
  EXPECT_EQ(NumInt("A%"), 7);
  EXPECT_EQ(NumInt("B%"), 14);
}

TEST_F(LetDim, ArraysDimensionAndIndex) {
  Program({"10 DIM A(3,4), B$[2](1), C(2:4), F$[1,1](3,\"*\")", "20 FOR I=0 TO 3; FOR J=0 TO 4; A(I,J)=I*10+J; NEXT J; NEXT I",
           "30 S=A(2,3)+A(3,4); B$[0]=\"X\"", "40 C(4)=9; T=C(4)", "50 DIM A(64999)", "60 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_failing_line;
  EXPECT_EQ(NumInt("S"), 57);
  EXPECT_EQ(NumInt("T"), 9);
  uint32_t b = Block("B$[");
  ASSERT_NE(b, 0u);
  // three elements (0..2) of one blank each
  EXPECT_EQ(var_u32(b + VA_COUNT), 3u);
  // The data area holds one 4-byte offset per element, relative to the partition base, so element
  // 2 is found 8 bytes in.
  uint32_t e0 = var_u32(b + VA_DATA), e2 = var_u32(b + VA_DATA + 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_partition_base + e0 + VS_TEXT), var_u32(e0 + VS_LEN)), "X");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_partition_base + e2 + VS_TEXT), var_u32(e2 + VS_LEN)), " ");
  uint32_t f = Block("F$[");
  ASSERT_NE(f, 0u);
  EXPECT_EQ(var_u32(f + VA_COUNT), 4u);
  // F$[1,1] has 2*2 elements; the last one, index 3, sits 12 bytes in.
  uint32_t f3 = var_u32(f + VA_DATA + 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_partition_base + f3 + VS_TEXT), var_u32(f3 + VS_LEN)), "***");
  uint32_t a = Block("A[");
  // The second DIM replaced the two-dimensional A: one dimension, elements 0 to 64999.
  EXPECT_EQ(var_u32(a + VA_COUNT), 65000u);
  EXPECT_EQ(var_u32(a + VA_DIMS), 1u);
}

// An element of a numeric array of one or two dimensions takes its number
// at every bound and refuses everything past them, whatever the lower
// bounds.
TEST_F(LetDim, ElementsAtAndPastTheirBounds) {
  // V gives each corner of G its own decimal digit (4, 6, 1, 2), so two corners sharing a cell
  // would show in the sum. The factors 4 and 2 turn 12.25 and 14.5 into the whole numbers that
  // NumInt reads.
  Program({"10 DIM C(2:4), D%[3], E(3), G(1:2,2:6)", "20 C(2)=5; C(4)=7.25; D%[0]=-3; D%[3]=9; E(3)=C(4)*2",
           "25 G(1,2)=4; G(2,6)=6; G(2,2)=1; G(1,6)=2",
           "30 S=(C(2)+C(4))*4; T=D%[0]+D%[3]; U=E(3)*2; V=G(1,2)*1000+G(2,6)*100+G(2,2)*10+G(1,6)", "40 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_failing_line;
  EXPECT_EQ(NumInt("T"), 6);
  EXPECT_EQ(NumInt("S"), 49);
  EXPECT_EQ(NumInt("U"), 29);
  EXPECT_EQ(NumInt("V"), 4612);
  struct Case {
    const char* line;
    int error;
  } cases[] = {
      {"10 DIM C(2:4); C(1)=1", 42}, {"10 DIM C(2:4); C(5)=1", 42}, {"10 DIM C(2:4); C(-1)=1", 42},
      {"10 DIM D%[3]; D%[1]=1.5", 41}, {"10 DIM E(3); E(-1)=1", 42},
      {"10 DIM F(2,2); F(1)=1", 42}, {"10 DIM G(1:2,3); G(0,1)=1", 42}, {"10 DIM G(1:2,3); G(3,1)=1", 42},
      {"10 DIM G(1:2,3); G(1,4)=1", 42}, {"10 DIM G(1:2,3); G(1,-1)=1", 42}, {"10 DIM G(2,3); G(1,1.5)=1", 41},
      {"10 DIM G%[2,3]; G%[1,1]=0.5", 41},
  };
  for (const Case& c : cases) {
    SetUp();
    EXPECT_EQ(ErrorOf({c.line}), c.error) << c.line;
    TearDown();
  }
  SetUp();
}

TEST_F(LetDim, DimStringScalarWithFill) {
  Program({"10 DIM A$(4), B$(3,\"*\"), C$(2,\"\"), D$(0)", "20 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_failing_line;
  EXPECT_EQ(StrVar("A$"), "    ");
  EXPECT_EQ(StrVar("B$"), "***");
  EXPECT_EQ(StrVar("C$"), std::string(2, '\0'));
  EXPECT_EQ(StrVar("D$"), "");
}

TEST_F(LetDim, DimZeroLeavesTheArrayUndimensioned) {
  EXPECT_EQ(ErrorOf({"10 DIM A(0)", "20 A(0)=1"}), 42);
}

TEST_F(LetDim, StringGrowsAndShrinks) {
  // Ending on one character after 300 appends shows that nothing of the longer text remains.
  Program({"10 A$=\"\"", "20 FOR I=1 TO 300; A$=A$+\"X\"; NEXT I", "30 A$=\"Z\"", "40 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_failing_line;
  EXPECT_EQ(StrVar("A$"), "Z");
}

}  // namespace
