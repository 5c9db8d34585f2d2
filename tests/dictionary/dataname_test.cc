// Data names: fetch and assignment in their states, the errors, the copy
// between formats, the value checks and the typed conversions, on a
// dictionary with every storage form.
#include "tests/dictionary/dict_fixture.h"
#include "dictionary/qkdbd_format.h"
#include "interpreter/prm.h"
#include "values/date.h"

namespace {

const char* TABLE = R"(file direct 256
format CUST
  name NAME length=10
  name C0 length=4
  name C1 length=4 justify=1
  name C2 length=4 justify=2
  name C3 length=4 justify=3
  name AMT length=5 storage=3 scale=3
  name QTY length=3 scale=1
  name ITEMS length=2 occurs=3
  name DAY2 length=6 type=2
  name DAY5 length=4 type=5
  name STAMP5 length=6 type=5
  name DAY6 length=6 type=6
  name DAY7 length=3 type=7
  name DAY1 length=6 type=1
  name NEG length=3 storage=2 scale=1
  name UNS length=3 storage=4 scale=1
  name R0 length=3
  name R1 length=3 required=1
  name R2 length=3 required=2
  name R3 length=3 required=3
  name FLAG length=1 yesno
  name W2 length=2 storage=3 scale=3
end
format QKSV
  name YES-CHAR length=1
  name NO-CHAR length=1
end
format OTHER
  name NAME length=6
  name AMT length=8 scale=3
  name ITEMS length=2 occurs=2
  name EXTRA length=3
end
)";

enum Dn { NAME = 1, C0, C1, C2, C3, AMT, QTY, ITEMS, DAY2, DAY5, STAMP5, DAY6, DAY7, DAY1, NEG, UNS, R0, R1, R2, R3, FLAG, W2 };

class DataNames : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    Dictionary(TABLE);
    ASSERT_EQ(Format("#CUST"), 0);
    cust_ = BlockOf("CUST");
    ASSERT_NE(cust_, 0);
    g_base_year = 1900;
  }
  // Offset of data name n in CUST's record.
  uint32_t Offset(int n) {
    const uint8_t* a = dict_attr_of(dict_format_by_number(cust_), static_cast<uint32_t>(n));
    return static_cast<uint32_t>(a[11] << 8 | a[12]) - 1;
  }
  std::string Stored(int n, size_t len) { return Record(cust_).substr(Offset(n), len); }
  std::string Get(int n, int occurrence = 0) {
    std::string v;
    EXPECT_EQ(Fetch(cust_, n, &v, occurrence), 0);
    return v;
  }
  uint8_t cust_ = 0;
};

TEST_F(DataNames, JustificationClassesOfTextFields) {
  struct Case {
    int dn;
    const char* value;
    const char* stored;
  };
  const Case cases[] = {{C1, "ABCDEF", "CDEF"}, {C0, "ABCDEF", "ABCD"}, {C3, "7", "0007"},
                        {C2, "7", "7000"},      {C0, "7", "7   "},      {C1, "7", "   7"}};
  for (const Case& c : cases) {
    ASSERT_EQ(Assign(cust_, c.dn, c.value), 0);
    EXPECT_EQ(Stored(c.dn, 4), c.stored) << c.value;
  }
}

TEST_F(DataNames, FetchStatesArraysAndTheWholeRecord) {
  // A numeric field whose bytes are no number comes back as its text.
  FormatBlock* b = dict_format_by_number(cust_);
  std::memcpy(b->sec[0] + Offset(QTY), "A?C", 3);
  EXPECT_EQ(Get(QTY), "A?C");
  ASSERT_EQ(Assign(cust_, ITEMS, "AA", 1), 0);
  ASSERT_EQ(Assign(cust_, ITEMS, "CC", 3), 0);
  std::string v;
  EXPECT_EQ(Fetch(cust_, ITEMS, &v), 165);
  g_dict_state = 3;
  EXPECT_EQ(Fetch(cust_, ITEMS, &v), 0);
  EXPECT_EQ(v, "AA  CC");
  g_dict_state = 0;
  EXPECT_EQ(Fetch(cust_, ITEMS, &v, 4), 165);
  EXPECT_EQ(Fetch(cust_, NAME, &v, 1), 164);
  EXPECT_EQ(Fetch(cust_, 99, &v), 163);
  EXPECT_EQ(Fetch(77, NAME, &v), 161);
  // A whole-format assignment of a shorter string changes the leading bytes.
  const std::string before = Record(cust_);
  g_vstack_top = g_vstack_base - 2;
  dict_make_format_ref(g_vstack_top + 1, 0, cust_, FREF_DIRECT | FREF_TARGET);
  val_set_string(g_vstack_top, "XYZ", 3);
  ASSERT_EQ(Raised([] { dict_eval_dataname(g_vstack_top); }), 0);
  EXPECT_EQ(Record(cust_), "XYZ" + before.substr(3));
}

TEST_F(DataNames, ErrorTextNamesTheDataName) {
  EXPECT_EQ(Assign(cust_, DAY2, "2005061"), 167);
  EXPECT_EQ(std::string(g_dict_error_text, 30), "#CUST.DAY2" + std::string(20, ' '));
  EXPECT_EQ(Assign(cust_, AMT, "ABC"), 166);
  EXPECT_EQ(std::string(g_dict_error_text, 30), "#CUST.AMT" + std::string(21, ' '));
  // The format stays included after an assignment error.
  EXPECT_EQ(Assign(cust_, AMT, "1", 0, true), 0);
  EXPECT_FALSE(g_qkdbd_open);
}

TEST_F(DataNames, ValueChecks) {
  struct Case {
    int dn;
    const char* value;
    bool numeric;
    int error;
  };
  const Case cases[] = {
      // a width-7 amount of storage type 3 with two decimals: 4 integer digits
      {W2, "123.45", true, 0}, {W2, "1234.5", true, 167}, {W2, "-99.99", true, 0},
      // type code 2 of length 6 takes 6 and 8 characters
      {DAY2, "050612", false, 0}, {DAY2, "20050612", false, 0}, {DAY2, "2005061", false, 167},
      {DAY2, "051341", false, 167},
      // required levels on empty, blank, short and exact values
      {R0, "", false, 0}, {R0, "   ", false, 0}, {R0, "A", false, 0},
      {R1, "", false, 0}, {R1, "A", false, 167}, {R1, "ABC", false, 0},
      {R2, "", false, 167}, {R2, "   ", false, 167}, {R2, "A", false, 0},
      {R3, "", false, 167}, {R3, "   ", false, 167}, {R3, "A", false, 167}, {R3, "ABC", false, 0},
      // the sign tests: types 1, 4, 11, 12 refuse negatives, 2 and 5 positives
      {UNS, "-1", true, 167}, {UNS, "1", true, 0}, {NEG, "1", true, 167}, {NEG, "-1", true, 0},
      // 166 for text that is no number, 167 for a number that does not fit
      {AMT, "12X", false, 166}, {AMT, "99999999999", true, 167},
      // yes/no without QKSV
      {FLAG, "Y", false, 0}, {FLAG, "N", false, 0}, {FLAG, "y", false, 167}, {FLAG, " ", false, 0},
      {FLAG, "YY", false, 167},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Assign(cust_, c.dn, c.value, 0, c.numeric), c.error) << "data name " << c.dn << " value '" << c.value << "'";
  }
}

TEST_F(DataNames, YesNoCharactersComeFromQksvWhenAProgramIncludedIt) {
  ASSERT_EQ(Format("#QKSV"), 0);
  const uint8_t qksv = BlockOf("QKSV");
  ASSERT_EQ(Assign(qksv, 1, "J"), 0);
  ASSERT_EQ(Assign(qksv, 2, "X"), 0);
  EXPECT_EQ(Assign(cust_, FLAG, "J"), 0);
  EXPECT_EQ(Assign(cust_, FLAG, "X"), 0);
  EXPECT_EQ(Assign(cust_, FLAG, "Y"), 167);
  ASSERT_EQ(Format("#QKSV", 3), 0);
  EXPECT_EQ(Assign(cust_, FLAG, "Y"), 0);
}

// Binding bytes stored in the code are checked against the record at
// every use: a field past the record's end is refused with 169.
TEST_F(DataNames, StoredBindingBytesPastTheRecord) {
  g_vstack_top = g_vstack_base - 2;
  dict_make_format_ref(g_vstack_top + 1, 0, cust_, FREF_DIRECT | FREF_DATANAME);
  dict_make_dataname_ref(g_vstack_top, NAME, 0, 0, 10, 0xFFF0);
  EXPECT_EQ(Raised([] { dict_fetch_dataname(g_vstack_top); }), 169);
  g_vstack_top = g_vstack_base - 3;
  dict_make_format_ref(g_vstack_top + 2, 0, cust_, FREF_DIRECT | FREF_DATANAME | FREF_TARGET);
  dict_make_dataname_ref(g_vstack_top + 1, NAME, 0, 0, 200, 0);
  val_set_string(g_vstack_top, "X", 1);
  EXPECT_EQ(Raised([] { dict_eval_dataname(g_vstack_top); }), 169);
  EXPECT_EQ(BlockOf("CUST"), cust_);
}

// State 6: the walk list chooses the data name: {0, n} data name n,
// {a, a, occurrence} an occurrence of a, {a, b} the field-pair entry of the
// cell's number; a number past the field-pair table is error 1.
TEST_F(DataNames, FieldWalkOfStateSix) {
  FormatBlock* b = dict_format_by_number(cust_);
  const uint8_t pairs[] = {0, 1, 0, 3, 0, 4, 0, 2};  // {start 1, length 3}, {start 4, length 2}
  b->sec[FSEC_FIELD_PAIRS] = static_cast<uint8_t*>(mem_alloc(sizeof pairs));
  std::memcpy(b->sec[FSEC_FIELD_PAIRS], pairs, sizeof pairs);
  b->sec_len[FSEC_FIELD_PAIRS] = sizeof pairs;
  b->pair_count = 2;
  ASSERT_EQ(Assign(cust_, NAME, "ABCDEFGHIJ"), 0);
  ASSERT_EQ(Assign(cust_, ITEMS, "I2", 2), 0);
  ASSERT_EQ(Assign(cust_, C1, "WXYZ"), 0);
  const uint8_t walk[] = {0, C1, ITEMS, ITEMS, 0, 2, NAME, C0, NAME, C0};
  auto step = [&](int number, std::string* out) {
    g_vstack_top = g_vstack_base - 2;
    dict_make_format_ref(g_vstack_top + 1, 0, cust_, FREF_DIRECT | FREF_DATANAME);
    dict_make_dataname_ref(g_vstack_top, static_cast<uint8_t>(number), 0, 0, 1, 0);
    const int e = Raised([&] { *out = Text(dict_fetch_dataname(g_vstack_top)); });
    g_dict_state = 6;
    return e;
  };
  std::string v;
  g_dict_state = 6;
  g_dict_walk = walk;
  EXPECT_EQ(step(1, &v), 0);
  EXPECT_EQ(v, "WXYZ");
  EXPECT_EQ(step(1, &v), 0);
  EXPECT_EQ(v, "I2");
  EXPECT_EQ(step(2, &v), 0);
  EXPECT_EQ(v, "DE");  // pair 2 of the record: start 4, length 2
  EXPECT_EQ(step(3, &v), 1);
  g_dict_state = 0;
  g_dict_walk = nullptr;
}

// Under FINPUT a number with more decimals than its field is refused, not
// rounded.
TEST_F(DataNames, FinputRulesFollowTheStatementByte) {
  g_stmt_opcode = 0x59;
  EXPECT_EQ(Assign(cust_, AMT, "1.234", 0, true), 167);
  EXPECT_EQ(Assign(cust_, AMT, "1.23", 0, true), 0);
  g_stmt_opcode = 0;
  EXPECT_EQ(Assign(cust_, AMT, "1.234", 0, true), 0);
  EXPECT_EQ(Get(AMT), "#1.23");
}

TEST_F(DataNames, TypedEdgeCasesStoreTheirBytes) {
  ASSERT_EQ(Assign(cust_, AMT, "12.34", 0, true), 0);
  EXPECT_EQ(Stored(AMT, 5), std::string("\0\0\0\x04\xD2", 5));
  EXPECT_EQ(Get(AMT), "#12.34");
  ASSERT_EQ(Assign(cust_, DAY2, "20050612"), 0);
  EXPECT_EQ(Stored(DAY2, 6), "A50612");
  EXPECT_EQ(Get(DAY2), "20050612");
  ASSERT_EQ(Assign(cust_, DAY2, "991231"), 0);
  EXPECT_EQ(Get(DAY2), "991231");
  ASSERT_EQ(Assign(cust_, DAY5, "693598", 0, true), 0);
  EXPECT_EQ(Stored(DAY5, 4), std::string("\0\0\0\1", 4));
  ASSERT_EQ(Assign(cust_, DAY5, "0", 0, true), 0);
  EXPECT_EQ(Stored(DAY5, 4), std::string("\x80\0\0\0", 4));
  EXPECT_EQ(Get(DAY5), "#0");
  ASSERT_EQ(Assign(cust_, DAY6, "12312005"), 0);
  EXPECT_EQ(Stored(DAY6, 6), std::string("\x14\x05" "1231", 6));
  EXPECT_EQ(Get(DAY6), "12312005");
  ASSERT_EQ(Assign(cust_, DAY6, "123199"), 0);
  EXPECT_EQ(Stored(DAY6, 6), std::string("\x13\x63" "1231", 6));
  EXPECT_EQ(Get(DAY6), "123199");
  ASSERT_EQ(Assign(cust_, DAY7, "12312005"), 0);
  EXPECT_EQ(Stored(DAY7, 3), std::string("\x6A\x0D\x20", 3));
  EXPECT_EQ(Get(DAY7), "12312005");
  ASSERT_EQ(Assign(cust_, DAY7, "   "), 0);
  EXPECT_EQ(Get(DAY7), "      ");
  // Years outside the stored forms.
  EXPECT_EQ(Assign(cust_, DAY2, "18991231"), 167);
  EXPECT_EQ(Assign(cust_, DAY2, "22600101"), 167);
  EXPECT_EQ(Assign(cust_, DAY7, "12311899"), 167);
  EXPECT_EQ(Assign(cust_, DAY7, "01012155"), 167);
  EXPECT_EQ(Assign(cust_, DAY7, "12312154"), 0);
  EXPECT_EQ(Get(DAY7), "12312154");
}

// Every day of the ranges the stored forms hold comes back in the external
// form: type 2 from BASE-YEAR for 360 years, type 5 from 1900, types 6 and
// 7 over their years.
TEST_F(DataNames, RoundTripsOverWholeRanges) {
  ValueCell day, text;
  auto external = [&](int32_t d, const char* mask) {
    val_set_int(&day, d);
    uint8_t out[16];
    const int32_t n = date_format(&day, reinterpret_cast<const uint8_t*>(mask), static_cast<uint32_t>(std::strlen(mask)), out, sizeof out);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  };
  auto day_of = [&](const char* t) {
    date_parse(reinterpret_cast<const uint8_t*>(t), 8, reinterpret_cast<const uint8_t*>("YYYYMMDD"), 8, &text);
    return val_int(&text);
  };
  const int32_t first = day_of("19000101");
  const int32_t end2 = day_of("22600101");
  const int32_t end7 = day_of("21550101");
  int failures = 0;
  for (int32_t d = first; d < end2 && failures < 5; ++d) {
    const std::string ymd = external(d, "YYYYMMDD");
    const std::string mdy = external(d, "MMDDYYYY");
    std::string v;
    ASSERT_EQ(Assign(cust_, DAY2, ymd), 0) << ymd;
    // Decades 0-9 keep their digit and come back as YYMMDD.
    const std::string want2 = ymd < "2000" ? ymd.substr(2) : ymd;
    if (Get(DAY2) != want2) ++failures;
    if (d < end7) {
      ASSERT_EQ(Assign(cust_, DAY7, mdy), 0) << mdy;
      const std::string want7 = d < day_of("20000101") ? mdy.substr(0, 4) + mdy.substr(6) : mdy;
      if (Get(DAY7) != want7) ++failures;
      ASSERT_EQ(Assign(cust_, DAY6, mdy), 0) << mdy;
      const std::string want6 = mdy.substr(4, 2) == "19" ? mdy.substr(0, 4) + mdy.substr(6) : mdy;
      if (Get(DAY6) != want6) ++failures;
      ASSERT_EQ(Assign(cust_, DAY5, std::to_string(d), 0, true), 0);
      if (Get(DAY5) != "#" + std::to_string(d)) ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
  // A day with its fraction in a 6-byte type-5 field.
  ASSERT_EQ(Assign(cust_, STAMP5, "700000.25", 0, true), 0);
  EXPECT_EQ(Get(STAMP5), "#700000.25");
}

TEST_F(DataNames, CopyBetweenFormatsConvertsWhereAttributesDiffer) {
  ASSERT_EQ(Format("#OTHER"), 0);
  const uint8_t other = BlockOf("OTHER");
  ASSERT_EQ(Assign(cust_, NAME, "ABCDEFGHIJ"), 0);
  ASSERT_EQ(Assign(cust_, AMT, "-12.5", 0, true), 0);
  ASSERT_EQ(Assign(cust_, ITEMS, "X1", 1), 0);
  ASSERT_EQ(Assign(cust_, ITEMS, "X2", 2), 0);
  ASSERT_EQ(Assign(other, 4, "KEP"), 0);
  // LET #OTHER=#CUST: the target beneath one source.
  g_vstack_top = g_vstack_base - 2;
  dict_make_format_ref(g_vstack_top + 1, 0, other, FREF_DIRECT | FREF_TARGET);
  dict_make_format_ref(g_vstack_top, 0, cust_, FREF_DIRECT);
  g_dict_state = 1;
  g_fmt_copy_count = 1;
  ASSERT_EQ(Raised([] { dict_eval_dataname(g_vstack_top); }), 0);
  EXPECT_EQ(g_dict_state, 0);
  std::string v;
  ASSERT_EQ(Fetch(other, 1, &v), 0);
  EXPECT_EQ(v, "ABCDEF");
  ASSERT_EQ(Fetch(other, 2, &v), 0);
  EXPECT_EQ(v, "#-12.5");
  EXPECT_EQ(Record(other).substr(6, 8), "   -12.5");
  ASSERT_EQ(Fetch(other, 3, &v, 2), 0);
  EXPECT_EQ(v, "X2");
  ASSERT_EQ(Fetch(other, 4, &v), 0);
  EXPECT_EQ(v, "KEP");
}

TEST_F(DataNames, ChangeStampAndTheSettingsItSwitches) {
  auto stamp = [](const std::string& text) {
    std::string rec(96, ' ');
    rec.replace(66, text.size(), text);
    const uint32_t kl = QKDBD_KEY_LEN;
    std::memset(g_io_buffer, 0, kl);
    const uint16_t n = 96;
    std::memcpy(g_io_buffer + kl, &n, 2);
    std::memcpy(g_io_buffer + kl + 2, rec.data(), rec.size());
    dict_stamp_from_text();
  };
  g_opt_noround = 1;
  g_precision = 2;
  stamp("12/31/05");
  EXPECT_EQ(g_def_change_millionths, 0);
  const int32_t day = g_def_change_day;
  stamp("12/31/05        12:00:00");
  EXPECT_EQ(g_def_change_day, day);
  EXPECT_EQ(g_def_change_millionths, 500000);
  stamp("732000          06:00:00");
  EXPECT_EQ(g_def_change_day, 732000);
  EXPECT_EQ(g_def_change_millionths, 250000);
  EXPECT_EQ(g_opt_noround, 1);
  EXPECT_EQ(g_precision, 2);
}

}  // namespace
