// The field descriptor functions as the FPRINT field engine calls them
// (statement byte and dictionary state set by hand), strings cut short
// under the error guard, the justification and name-list tables, and
// TFF("X") on a fixture format: output followed by input gives the record
// back, a failing store becomes an <ERR> element and the scan goes on.
#include <functional>
#include <vector>

#include "dictionary/data_functions.h"
#include "dictionary/pr_internal.h"
#include "interpreter/prm.h"
#include "interpreter/token_table.h"
#include "tests/dictionary/dict_fixture.h"
#include "values/date.h"

namespace {

// One argument of a handler call. is_int says which of the other two members counts: Push stores i
// as a number when it is set and the bytes of s when it is not, so the member left over is never
// looked at.
struct Arg {
  bool is_int;
  std::string s;
  int32_t i;
};
// S takes a std::string, so an argument with zero bytes in it must be passed as std::string(text,
// length); a bare literal would end at its first zero byte.
Arg S(const std::string& s) { return {false, s, 0}; }
Arg I(int32_t i) { return {true, "", i}; }

// A FieldDescriptorPair: a 6-byte item {0, 0, width, attribute number,
// occurrence} and a 13-byte attribute entry.
std::string Pair(uint8_t width, uint8_t attr_no, std::string attr, uint16_t occurrence = 0) {
  std::string p;
  // Both halves carry a length byte in front: 6 and six item bytes, then the entry's size and the
  // entry. With a 13-byte entry the pair has 1 + 6 + 1 + 13 = 21 bytes, which is why a cut at 20
  // leaves it one byte short.
  p.push_back(6);
  p += std::string("\0\0", 2);
  p.push_back(static_cast<char>(width));
  p.push_back(static_cast<char>(attr_no));
  // The occurrence is two bytes, high byte first, like the start position in the attribute entry.
  p.push_back(static_cast<char>(occurrence >> 8));
  p.push_back(static_cast<char>(occurrence & 0xFF));
  p.push_back(static_cast<char>(attr.size()));
  return p + attr;
}
// An attribute entry: stored length, byte 1, byte 2, byte 4, start.
std::string Attr(uint8_t len, uint8_t b1, uint8_t b2, uint8_t b4, uint16_t start, uint8_t b3 = 0) {
  // Bytes 5 to 10 keep the zeros they are filled with here. b3 comes last in the parameter list,
  // out of byte order, because it has a default value.
  std::string a(13, '\0');
  a[0] = static_cast<char>(len);
  a[1] = static_cast<char>(b1);
  a[2] = static_cast<char>(b2);
  a[3] = static_cast<char>(b3);
  a[4] = static_cast<char>(b4);
  a[11] = static_cast<char>(start >> 8);
  a[12] = static_cast<char>(start & 0xFF);
  return a;
}

// Base of the handler tests: it puts arguments straight onto the value stack and calls a handler
// without a running statement. The statement byte, the dictionary state and the date settings are
// globals that the tests change by hand.
class DataFunctions : public DictSession {
 protected:
  void TearDown() override {
    // These globals outlive a test, so they go back to their neutral values here; an FPRINT byte
    // left set would change how PR3( pads in the next test.
    g_stmt_opcode = 0;
    g_dict_state = 0;
    g_date_delimiter = '/';
    g_date_order = 'M';
    DictSession::TearDown();
  }
  // Pushes the arguments (first deepest) and runs the handler: the error
  // raised (0 none); the result as text ("#" and digits for a number).
  static ValueCell* Push(const std::vector<Arg>& args) {
    // Both the value stack and the string area start empty for each call. A result cell of an
    // earlier call is therefore overwritten, and has to be turned into text before the next Push.
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* top = g_vstack_base;
    for (const Arg& a : args) {
      // The stack grows towards lower addresses: the first argument lands just below the base and
      // the last one at the top, the cell whose address the handler receives.
      --top;
      if (a.is_int) {
        val_set_int(top, a.i);
      } else {
        val_set_string(top, a.s.data(), static_cast<uint32_t>(a.s.size()));
      }
    }
    g_vstack_top = top;
    return top;
  }
  int Call(ValueHandler h, const std::vector<Arg>& args, std::string* out) {
    // The result is turned into text inside the lambda, while its cell is still valid. Callers
    // that expect an error look at the code returned and leave out alone.
    return Raised([&] { *out = Text(h(Push(args))); });
  }
  std::string Ok(ValueHandler h, const std::vector<Arg>& args) {
    std::string out;
    EXPECT_EQ(Call(h, args, &out), 0);
    return out;
  }
};

TEST_F(DataFunctions, Pr3UnderFprintPadsToTheWidthAndMarksBlankFields) {
  const std::string text = Pair(12, 1, Attr(10, 0, 0, 0, 1));
  // A type 5 date of four stored bytes with a display width of 8. The attribute number 2 is also
  // the key under which the mask entries below are found.
  const std::string day5 = Pair(8, 2, Attr(4, 0, 5, 0, 1));
  const std::string day1 = Pair(8, 3, Attr(6, 0, 1, 0, 1));
  EXPECT_EQ(Ok(bif_pr3_handler, {S(text), S("SMITH     "), S(""), S("")}), "SMITH     ");
  // With no FPRINT byte set the width of the pair plays no part: the text stays at 10 characters
  // though the width is 12, and a blank date comes back as six blanks though the width is 8.
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day5), S("    "), S(""), S("")}), "      ");
  EXPECT_EQ(g_pr3_blank_mark, 0);
  // From here to the end of the test the handler sees an FPRINT statement, so the same SMITH field
  // now grows to its 12 columns.
  g_stmt_opcode = TOK_FPRINT;
  EXPECT_EQ(Ok(bif_pr3_handler, {S(text), S("SMITH     "), S(""), S("")}), "SMITH       ");
  // A blank date sets the blank mark, is padded to its mask, then to the width.
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day5), S("    "), S(std::string("\x02\0\x01\x05", 4)), S("00/00/00")}),
            "        ");
  EXPECT_EQ(g_pr3_blank_mark, 1);
  // These four bytes are how a type 5 field stores day 0. The handler treats that as a blank date
  // too: it returns blanks and sets the mark.
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day5), S(std::string("\x80\0\0\0", 4)), S(""), S("")}), "        ");
  EXPECT_EQ(g_pr3_blank_mark, 1);
  // A date with a mask goes through STR( under FPRINT, with the delimiter.
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day1), S("123105"), S(std::string("\x03\0\x01\x08", 4)), S("00/00/00")}),
            "12/31/05");
  // A date that is not blank puts the mark back to 0, so the mark describes the latest field and
  // does not pile up over a line.
  EXPECT_EQ(g_pr3_blank_mark, 0);
  g_date_delimiter = '.';
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day1), S("123105"), S(std::string("\x03\0\x01\x08", 4)), S("00/00/00")}),
            "12.31.05");
}

TEST_F(DataFunctions, Pr3ReadsTheDecadeLetterFromTheBaseYear) {
  const std::string day2 = Pair(10, 1, Attr(6, 0, 2, 0, 1));
  // The letter A counts as decade 10 after the base year: A5 is 1900 + 100 + 5 = 2005, shown with
  // four year digits. A plain digit, as in 051231, keeps a two-digit year.
  g_base_year = 1900;
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day2), S("A51231"), S(""), S("")}), "12312005");
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day2), S("051231"), S(""), S("")}), "123105");
  // With the base moved to 2000, B0 is 2000 + 110 + 0 = 2110, and A5 below becomes 2105. The same
  // stored bytes mean another year when the base year changes.
  g_base_year = 2000;
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day2), S("B01231"), S(""), S("")}), "12312110");
  g_date_order = 'Y';
  EXPECT_EQ(Ok(bif_pr3_handler, {S(day2), S("A51231"), S(""), S("")}), "21051231");
  g_base_year = 1900;
  std::string out;
  // A type 2 field of five bytes cannot hold the decade, year, month and day, and is refused with
  // 46.
  EXPECT_EQ(Call(bif_pr3_handler, {S(Pair(10, 1, Attr(5, 0, 2, 0, 1))), S("A5123"), S(""), S("")}, &out), 46);
}

TEST_F(DataFunctions, Pr3AndPr5InTheConversionStateTakeTheCurrentDataName) {
  Dictionary(R"(format CUST
  name NAME length=10
  name AMT length=5 storage=3 scale=3
  name SSN length=9 justify=5
end
)");
  ASSERT_EQ(Format("#CUST"), 0);
  const uint8_t cust = BlockOf("CUST");
  std::string v;
  ASSERT_EQ(Fetch(cust, 2, &v), 0);  // AMT becomes the current data name
  // The state is set after the fetch, so that the handler runs in state 2 whatever the fetch left
  // behind. In this state the first argument is a bare four-byte item with no attribute entry;
  // scale and justification come from the current data name.
  g_dict_state = 2;
  const std::string small = std::string("\x04\0\0\x0A", 4);
  // The second argument is the field's text; the mask entry is keyed by
  // the current data name's number.
  EXPECT_EQ(Ok(bif_pr3_handler, {S(small), S("12.5"), S(std::string("\x02\0\x01\x07", 4)), S("##0.00-")}),
            " 12.50 ");
  // The fetch makes SSN the current data name. Its justify=5 is what turns the nine digits into
  // 123-45-6789 below, as nothing in the arguments asks for it.
  ASSERT_EQ(Fetch(cust, 3, &v), 0);
  g_dict_state = 2;
  EXPECT_EQ(Ok(bif_pr5_handler, {S(small), S("123456789")}), "123-45-6789");
  // With no current data name and an index of 9, beyond the three names of CUST, the handler has
  // no attributes to work with and gives 47. Without a current format the error is 161, for PR5(
  // as well.
  g_cur_dataname = nullptr;
  g_dataname_index = 9;
  std::string out;
  EXPECT_EQ(Call(bif_pr3_handler, {S(small), S("X"), S(""), S("")}, &out), 47);
  g_cur_format = nullptr;
  EXPECT_EQ(Call(bif_pr3_handler, {S(small), S("X"), S(""), S("")}, &out), 161);
  EXPECT_EQ(Call(bif_pr5_handler, {S(small), S("X")}, &out), 161);
}

TEST_F(DataFunctions, StringsCutShortGive47AndReadNothingPastThemUnderTheGuard) {
  // The field starts at position 3 and is 5 bytes long, so a record needs 3 + 5 - 1 = 7 bytes.
  // AB1234 has six and must fail, while AB12345 is just long enough and lets the mask case reach
  // its own check.
  const std::string amt = Pair(10, 2, Attr(5, 0x36, 0, 0, 3, 0x08));
  // The literal is split before ABC because a hex escape takes in all hex digits that follow;
  // unsplit, A, B and C would become part of the last escape.
  const std::string blocks = std::string("\0\0\0\0\0\0\0\0\0\x06\xFF\x02\x03" "ABC", 16) + std::string(6, '\0');
  struct Case {
    const char* what;
    ValueHandler h;
    std::vector<Arg> args;
  };
  // Most cases miss their limit by one byte. The mask entry starts at 2 with length 8 and so ends
  // at 9 in a text of 8 characters; the attribute table has 25 bytes where entry 2 of 13 bytes
  // ends at 26.
  const std::vector<Case> cases = {
      {"pair without its last attribute byte", bif_pr1_handler, {S(amt.substr(0, amt.size() - 1)), I(3)}},
      {"pair of PR8( cut before its start bytes", bif_pr8_handler, {S(amt.substr(0, 20)), I(3)}},
      {"pair of PR2( one byte short", bif_pr2_handler, {S(amt.substr(0, amt.size() - 1)), S(blocks), I(1)}},
      {"value one byte short", bif_pr2_handler, {S(amt), S(blocks.substr(0, 15)), I(1)}},
      {"block length past the string", bif_pr2_handler, {S(amt), S(blocks.substr(0, 9)), I(1)}},
      {"record one byte short", bif_pr3_handler, {S(amt), S("AB1234"), S(""), S("")}},
      {"kind-7 field of two bytes", bif_pr3_handler, {S(Pair(8, 1, Attr(2, 0, 7, 0, 1))), S("AB"), S(""), S("")}},
      {"mask entry past the mask text", bif_pr3_handler,
       {S(amt), S("AB12345"), S(std::string("\x02\0\x02\x08", 4)), S("###0.00-")}},
      {"pair of PR5( short", bif_pr5_handler, {S(amt.substr(0, 4)), S("X")}},
      {"layout entry one byte short", bif_pr7_handler, {S(amt), S("\xFF\x02\x05" "ABCD"), I(1)}},
      {"attribute entry past the table", bif_pr0_handler,
       {S(std::string("\0\0\x05\x02", 4)), I(4), S(std::string(25, '\0')), I(13), I(1)}},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Call(c.h, c.args, &out), 47) << c.what;
    // The same call again with a guard in place: the error is now read from the guard and the
    // handler's return value is ignored. The guard lives for one turn of the loop, so no case sees
    // the error of the one before.
    ErrGuard guard;
    c.h(Push(c.args));
    EXPECT_EQ(guard.result(), 47) << c.what << " (guarded)";
  }
}

// Classes 0 and 1 move the text left and right, 2 and 3 fill with zeros on the right and left,
// with the minus sign kept in front. Classes 4 and 5 insert separators, so their results are
// longer than the width: 10 digits become 12 characters and 9 become 11. Missing digits are blanks
// in class 4 and zeros in class 5. Any other width for these two, an unknown class or a text
// longer than the width gives 47.
TEST(PrJustify, ClassesPlaceTheTextAsTheirLayoutsSay) {
  struct Case {
    int cls;
    uint32_t width;
    const char* in;
    const char* out;
    int error;
  } cases[] = {
      {0, 5, "  AB ", "AB   ", 0},       {1, 5, " AB  ", "   AB", 0},        {2, 5, "42", "42000", 0},
      {3, 5, "42", "00042", 0},          {3, 5, "-42", "-0042", 0},          {4, 10, "1234567890", "123 456-7890", 0},
      {4, 10, "4567890", "    456-7890", 0}, {5, 9, "123456789", "123-45-6789", 0}, {5, 9, "6789", "000-00-6789", 0},
      {4, 9, "1", "", 47},               {5, 10, "1", "", 47},               {6, 5, "1", "", 47},
      {0, 2, "ABC", "", 47},
  };
  for (const Case& c : cases) {
    // pr_justify rewrites the string it is given, so it works on a copy.
    std::string t = c.in;
    EXPECT_EQ(pr_justify(&t, c.cls, c.width), c.error) << c.cls << " " << c.in;
    if (c.error == 0) {
      EXPECT_EQ(t, c.out) << c.cls << " " << c.in;
    }
  }
}

// The lists and summaries contain zero bytes and are built with explicit lengths. A list that
// stops before its contents are complete gives 30, a wholly empty one 46.
TEST_F(DataFunctions, Pr9SummarisesNameListsInTheirOrder) {
  struct Case {
    std::string list;
    std::string summary;
    int error;
  } cases[] = {
      {std::string("\0", 1), std::string("\0\0\0\x01", 4), 0},
      {std::string("\x01" "A\0\xFF\xFF\0\0\x01" "B1234\0", 14), std::string("\x80\0\0\x03", 4), 0},
      {std::string("\0\xFF\xFE\0\0\0\xFF\xFD\0\0\0\0", 12), std::string("\x60\0\0\x01", 4), 0},
      {std::string("\0\xFF\xFE\0\0\0\xFF\xFF\0\0\0", 11), "", 30},
      {std::string("\x05" "A", 2), "", 30},
      {std::string("\0\xFF\xFF\0\0\x01" "B12", 9), "", 30},
      {"", "", 46},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Call(bif_pr9_handler, {S(c.list)}, &out), c.error);
    if (c.error == 0) {
      EXPECT_EQ(out, c.summary);
    }
  }
}

TEST_F(DataFunctions, Pr6ChecksNumbersAtFullPrecision) {
  // Folds both outcomes into one string: E and the error number when the handler raises one,
  // otherwise its result, where # marks a number.
  const auto pr6 = [&](uint8_t b1, const std::string& text) {
    std::string out;
    const int e = Call(bif_pr6_handler, {S(Pair(8, 1, Attr(6, b1, 0, 0, 1))), S(text)}, &out);
    return e != 0 ? "E" + std::to_string(e) : out;
  };
  // The low digit of byte 1 selects the sign check: 0x12 answers 2 to a negative number, 0x14
  // answers 3 to a positive one, and both answer 0 to the other sign.
  EXPECT_EQ(pr6(0x12, "-5"), "#2");
  EXPECT_EQ(pr6(0x12, "5"), "#0");
  EXPECT_EQ(pr6(0x14, "5"), "#3");
  EXPECT_EQ(pr6(0x14, "-5"), "#0");
  // The high digit 3 stands for two decimals, so 1.234 has one too many and gives 4. It is not
  // rounded to fit.
  EXPECT_EQ(pr6(0x30, "1.234"), "#4");
  EXPECT_EQ(pr6(0x30, "1.23"), "#0");
  EXPECT_EQ(pr6(0x30, "X1"), "#1");
  // With byte 1 zero the field is text, and the same X1 that gave 1 above passes.
  EXPECT_EQ(pr6(0x00, "X1"), "#0");
  EXPECT_EQ(pr6(0x1C, "5"), "E41");
  // Here the value is binary: the two bytes are -5 as a signed number, high byte first, and are
  // not read as digits.
  EXPECT_EQ(pr6(0x16, std::string("\xFF\xFB", 2)), "#0");
  EXPECT_EQ(pr6(0x30, "1E999"), "E40");
  // The session's precision still reads 2 after all these calls, the last of which ended in an
  // error.
  EXPECT_EQ(g_precision, 2);
}

// Tn has storage form n and, by its place in the list, data name number n + 3; NAME is 1, CODE 2,
// and SSN to MARK are 19 to 23. The tests address fields by these numbers, so a name added before
// the end shifts them.
const char* TAGGED = R"(format CUST
  name NAME length=10
  name CODE length=4 justify=1
  name T0 length=8 scale=3
  name T1 length=6 storage=1 scale=1
  name T2 length=6 storage=2 scale=1
  name T3 length=5 storage=3 scale=3
  name T4 length=4 storage=4 scale=1
  name T5 length=4 storage=5 scale=1
  name T6 length=4 storage=6 scale=2
  name T7 length=5 storage=7 scale=1
  name T8 length=4 storage=8 scale=1
  name T9 length=8 storage=9 scale=3
  name T10 length=4 storage=10 scale=1
  name T11 length=4 storage=11 scale=1
  name T12 length=4 storage=12 scale=1
  name T13 length=5 storage=13 scale=1
  name T14 length=5 storage=14 scale=1
  name T15 length=5 storage=15 scale=1
  name SSN length=9 justify=5
  name PHONE length=10 justify=4
  name DAY1 length=6 type=1
  name DAY5 length=4 type=5
  name MARK length=8
end
)";

// Fixture for TFF("X"): the CUST format with a value in each of its 23 data names, so a round trip
// passes through all storage forms.
class Tagged : public DataFunctions {
 protected:
  void SetUp() override {
    DataFunctions::SetUp();
    Dictionary(TAGGED);
    ASSERT_EQ(Format("#CUST"), 0);
    cust_ = BlockOf("CUST");
    ASSERT_NE(cust_, 0);
    const std::vector<std::pair<int, std::string>> values = {
        {1, "ALPHA"}, {2, "42"}, {3, "-12.5"}, {4, "123"}, {5, "-77"}, {6, "-12.75"}, {7, "321"},
        {8, "-9"}, {9, "4.5"}, {10, "1234"}, {11, "2.5"}, {12, "-3.25"}, {13, "-17"}, {14, "18"},
        {15, "19"}, {16, "-20"}, {17, "21"}, {18, "-22"}, {19, "123456789"}, {20, "5551234567"},
        {21, "123105"}, {23, "NOTE"}};
    for (const auto& [n, v] : values) {
      // T0 to T15 are numbers 3 to 18 and are assigned as numbers; the rest in this list are
      // assigned as text.
      const bool numeric = n >= 3 && n <= 18;
      ASSERT_EQ(Assign(cust_, n, v, 0, numeric), 0) << n;
    }
    // DAY5 takes a day number. 693597 is the day before 1900-01-01, so adding 38716 gives
    // 2005-12-31, the same date as the 123105 in DAY1.
    ASSERT_EQ(Assign(cust_, 22, std::to_string(693597 + 38716), 0, true), 0);
  }
  std::string Tff(const std::vector<Arg>& args, int* error = nullptr) {
    std::vector<Arg> a = args;
    // TFF( takes its argument count as one more number on top of the stack; it is added here so
    // that the tests list just the real arguments.
    a.push_back(I(static_cast<int32_t>(args.size())));
    std::string out;
    const int e = Call(bif_tff, a, &out);
    // A caller that passes error checks the code itself; without it the call has to succeed.
    if (error != nullptr) {
      *error = e;
    } else {
      EXPECT_EQ(e, 0);
    }
    return out;
  }
  void Clear() {
    FormatBlock* b = dict_format_by_number(cust_);
    // Blanks the whole record, so that whatever is in it after an input call must have come from
    // the text.
    std::memset(b->sec[0], ' ', b->sec_len[0]);
  }
  uint8_t cust_ = 0;
};

TEST_F(Tagged, OutputThenInputGivesTheRecordBack) {
  const std::pair<const char*, const char*> rounds[] = {{"", ""}, {"D", "D"}, {"EY", "E"}};
  for (const auto& [out_option, in_option] : rounds) {
    if (std::string(in_option) == "E") {
      // Escaping writes "-" as "_", which input keeps: no minus signs here
      // (the non-positive forms hold 0, written under Y as an empty
      // value), and a text holding the five escaped characters.
      for (int n : {3, 6, 12, 13, 16, 18}) ASSERT_EQ(Assign(cust_, n, "5", 0, true), 0) << n;
      for (int n : {5, 8}) ASSERT_EQ(Assign(cust_, n, "0", 0, true), 0) << n;
      ASSERT_EQ(Assign(cust_, 1, "A<B>&'\"Z"), 0);
      // The separators of classes 4 and 5 are "-" too.
      for (int n : {19, 20}) ASSERT_EQ(Assign(cust_, n, ""), 0) << n;
    }
    // Taken after the changes for the escaping round and before the output, so it is the exact
    // state the input has to rebuild.
    const std::string record = Record(cust_);
    const std::string text = Tff({S("#CUST"), S(std::string("XO") + out_option)});
    // Shows that the output got as far as T9, which keeps the comparison below from resting on a
    // text that stopped early.
    EXPECT_NE(text.find("<T9>"), std::string::npos) << text;
    Clear();
    EXPECT_EQ(Tff({S("#CUST"), S(text), S(std::string("XI") + in_option)}), "") << in_option;
    EXPECT_EQ(Record(cust_), record) << in_option;
  }
}

TEST_F(Tagged, OutputLayoutsAndOptions) {
  const std::string out = Tff({S("#CUST"), S("XO")});
  // The place of the minus sign depends on the storage form: T0 and T9 write it after the digits,
  // T2 and T3 before them.
  for (const char* element : {"<T0>12.50-</T0>", "<T3>-12.75</T3>", "<T2>-77</T2>", "<T9>3.25-</T9>",
                              "<SSN>123-45-6789</SSN>", "<PHONE>555 123-4567</PHONE>", "<DAY1>12/31/05</DAY1>",
                              "<DAY5>12/31/05</DAY5>"}) {
    EXPECT_NE(out.find(element), std::string::npos) << element << " in " << out;
  }
  ASSERT_EQ(Assign(cust_, 1, "A<B>&'\"-Z"), 0);
  EXPECT_NE(Tff({S("#CUST"), S("XOE")}).find("<NAME>A&lt;B&gt;&amp;&apos;&quot;_Z</NAME><CODE>42</CODE><T0>12.50_</T0>"),
            std::string::npos);
  // The small e writes the same entities as E but without their closing semicolon.
  EXPECT_NE(Tff({S("#CUST"), S("XOe")}).find("A&ltB&gt&amp&apos&quot_Z"), std::string::npos);
  // The blank between the options is skipped. C gives DAY5 a four-digit year, while DAY1, which
  // stores two year digits, stays as it was.
  EXPECT_NE(Tff({S("#CUST"), S("XO C")}).find("<DAY1>12/31/05</DAY1><DAY5>12/31/2005</DAY5>"), std::string::npos);
  // R: "1" becomes "X", "2" is dropped.
  EXPECT_NE(Tff({S("#CUST"), S("XOR/12/X/")}).find("<T1>X3</T1>"), std::string::npos);
  // An element with the value zero is left out of the output unless Y asks for it.
  ASSERT_EQ(Assign(cust_, 7, "0", 0, true), 0);
  EXPECT_EQ(Tff({S("#CUST"), S("XO")}).find("<T4>"), std::string::npos);
  EXPECT_NE(Tff({S("#CUST"), S("XOY")}).find("<T4>0</T4>"), std::string::npos);
  // A name list is made of 20-character entries padded with blanks. NOPE is not in the format and
  // is passed over without an error; the unpadded T1 below is no whole entry and gives 46.
  std::string names = "T1                  NOPE                SSN                 ";
  EXPECT_EQ(Tff({S("#CUST"), I(5), S(names), S("XO")}), "<T1>123</T1><SSN>123-45-6789</SSN>");
  int e;
  Tff({S("#CUST"), S("T1"), S("XO")}, &e);
  EXPECT_EQ(e, 46);
  Tff({S("#CUST"), S("XOL")}, &e);
  EXPECT_EQ(e, 17);
  Tff({S("#CUST"), S("XOR/12")}, &e);
  EXPECT_EQ(e, 17);
  Tff({S("#NONE"), S("XO")}, &e);
  EXPECT_EQ(e, 162);
}

TEST_F(Tagged, DatesFollowTheDateOrderOutAndIn) {
  struct Case {
    uint8_t order, delimiter;
    const char* options;
    const char* day1;  // MMDDYY 123105 as written
    const char* day5;  // 2005-12-31 as written
  } cases[] = {
      {'M', '/', "XO", "12/31/05", "12/31/05"},   {'M', '/', "XOC", "12/31/05", "12/31/2005"},
      {'D', '.', "XO", "31.12.05", "31.12.05"},   {'D', '.', "XOC", "31.12.05", "31.12.2005"},
      {'Y', '-', "XO", "05-12-31", "05-12-31"},   {'Y', '-', "XOC", "05-12-31", "2005-12-31"},
  };
  for (const Case& c : cases) {
    // The order and delimiter are read when TFF( runs, so one record gives all six layouts without
    // being assigned again.
    g_date_order = c.order;
    g_date_delimiter = c.delimiter;
    const std::string out = Tff({S("#CUST"), S(c.options)});
    EXPECT_NE(out.find(std::string("<DAY1>") + c.day1 + "</DAY1>"), std::string::npos) << c.order << c.options << out;
    EXPECT_NE(out.find(std::string("<DAY5>") + c.day5 + "</DAY5>"), std::string::npos) << c.order << c.options << out;
    // What input stores from it: the digits in the session's order.
    const std::string record = Record(cust_);
    EXPECT_EQ(Tff({S("#CUST"), S(std::string("<DAY1>") + c.day1 + "</DAY1>"), S("XI")}), "") << c.order;
    EXPECT_EQ(Record(cust_), record) << c.order << " " << c.options;
  }
}

TEST_F(Tagged, InputStoresWhatItCanAndReportsTheRest) {
  const std::string in =
      "<T1>5</T1><DAY1>133105</DAY1><NOPE>9</NOPE><T3>1.5-</T3><MY-NAME>1</MY-NAME><T4>7</T4>";
  // Month 13 is refused, and becomes an ERR element with code and name while the scan goes on. The
  // names unknown to CUST leave no trace. L adds the list of fields that were stored, in
  // 20-character entries, so DAY1 is absent from it.
  EXPECT_EQ(Tff({S("#CUST"), S(in), S("XIL")}),
            "<ERR>167DAY1</ERR><updatelist>T1                  T3                  T4                  "
            "</updatelist>");
  std::string v;
  ASSERT_EQ(Fetch(cust_, 6, &v), 0);
  // Input accepts the sign after the digits: 1.5- is stored as -1.5.
  EXPECT_EQ(v, "#-1.5");
  ASSERT_EQ(Fetch(cust_, 7, &v), 0);
  EXPECT_EQ(v, "#7");
  // A closing tag of another name ends the scan with error 20.
  EXPECT_EQ(Tff({S("#CUST"), S("<T1>6</T1><T4>8</T1><T1>9</T1>"), S("XI")}), "<ERR>020</ERR>");
  // T1 holds 6: the store made before the faulty tag is kept, and the 9 behind it is never
  // reached.
  ASSERT_EQ(Fetch(cust_, 4, &v), 0);
  EXPECT_EQ(v, "#6");
  // An outer element is skipped; DM= reads a date in its own mask.
  EXPECT_EQ(Tff({S("#CUST"), S("<X><T1>4</T1></X><DAY5 DM=\"YYYY-MM-DD\">2006-01-02</DAY5>"), S("XI")}), "");
  ASSERT_EQ(Fetch(cust_, 4, &v), 0);
  EXPECT_EQ(v, "#4");
  ASSERT_EQ(Fetch(cust_, 22, &v), 0);
  // 2006-01-02 is two days after the date from SetUp, hence 38718 in place of 38716.
  EXPECT_EQ(v, "#" + std::to_string(693597 + 38718));
  EXPECT_EQ(g_precision, g_default_precision);
  // Under the guard the store errors stay elements and the call succeeds.
  {
    ErrGuard guard;
    // Called directly with the count 3 written out, since Tff would run it through Raised and not
    // under this guard.
    EXPECT_EQ(Text(bif_tff(Push({S("#CUST"), S("<DAY1>991399</DAY1>"), S("XI"), I(3)}))), "<ERR>167DAY1</ERR>");
    // The guard is still in its armed state: the failed store was reported in the text and did not
    // reach it.
    EXPECT_EQ(guard.result(), ERR_GUARD_ARMED);
  }
}

TEST_F(DataFunctions, TransformsCipherSubstitutionAndUrlText) {
  // Like Tff of the Tagged fixture, but it needs no format in the dictionary and always hands the
  // error code back.
  const auto tff = [&](std::vector<Arg> args, int* e) {
    args.push_back(I(static_cast<int32_t>(args.size())));
    std::string out;
    *e = Call(bif_tff, args, &out);
    return out;
  };
  int e;
  const std::string c = tff({S("SECRET TEXT"), S("KEY1"), S("C")}, &e);
  ASSERT_EQ(e, 0);
  EXPECT_NE(c, "SECRET TEXT");
  // The cipher is its own inverse: the same call with the same key brings the text back.
  EXPECT_EQ(tff({S(c), S("KEY1"), S("C")}, &e), "SECRET TEXT");
  tff({S("X"), S("KEY"), S("C")}, &e);
  EXPECT_EQ(e, 17);
  tff({S("X"), S("KEY1"), S(""), S("C")}, &e);
  EXPECT_EQ(e, 20);
  // S replaces all occurrences and s the first one. Replaced text is not searched again.
  EXPECT_EQ(tff({S("aaa"), S("a"), S("bb"), S("S")}, &e), "bbbbbb");
  EXPECT_EQ(tff({S("aaa"), S("a"), S("bb"), S("s")}, &e), "bbaa");
  // With a separator argument the two strings are lists matched by position, a with 1 and b with
  // 2; under S+ the blanks around the entries are dropped. Two search entries against one
  // replacement give 20.
  EXPECT_EQ(tff({S("a-b"), S("a,b"), S(" 1 , 2 "), S(","), S("S+")}, &e), "1-2");
  tff({S("aaa"), S("a,b"), S("1"), S(","), S("S")}, &e);
  EXPECT_EQ(e, 20);
  EXPECT_EQ(tff({S("A B&~"), S("E")}, &e), "A%20B%26~");
  EXPECT_EQ(tff({S("A B"), S("E+")}, &e), "A+B");
  // Both cases of hex digits are decoded. A plus sign stays a plus sign unless the option is D+,
  // which mirrors E+ writing a blank as one.
  EXPECT_EQ(tff({S("A+B%41%6a"), S("D")}, &e), "A+BAj");
  EXPECT_EQ(tff({S("A+B"), S("D+")}, &e), "A B");
  // An escape cut off by the end of the text gives 46, one with a character that is no hex digit
  // gives 26.
  tff({S("A%4"), S("D")}, &e);
  EXPECT_EQ(e, 46);
  tff({S("A%4G"), S("D")}, &e);
  EXPECT_EQ(e, 26);
  tff({S("A"), S("Q")}, &e);
  EXPECT_EQ(e, 17);
  tff({S("A"), S("")}, &e);
  EXPECT_EQ(e, 17);
  tff({S("A"), I(1), S("E")}, &e);
  EXPECT_EQ(e, 20);
}

}  // namespace
