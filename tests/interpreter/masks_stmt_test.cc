// SETCMASK, SETDATEMASK and SETDATESTRINGS, and what they change in the
// formatting of numbers and dates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interpreter/masks_stmt.h"
#include "values/charmask.h"
#include "values/date.h"
#include "values/numtext.h"
#include "values/values.h"

namespace {

class MaskStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(256 * 1024, 8192, 1024);
    date_session_reset();
    num_cmask_init();
    g_err_guard = 0;
  }
  void TearDown() override {
    g_err_guard = 0;
    date_session_reset();
    num_cmask_init();
    val_session_free();
  }
  // Runs a statement on a string argument: its error or 0; checks that the
  // argument is popped and its bytes released.
  int run(ValueHandler verb, const std::string& arg) {
    ValueCell* top = g_vstack_top - 1;
    uint32_t mark = g_strarea_top;
    val_set_string(top, arg.data(), static_cast<uint32_t>(arg.size()));
    try {
      ValueCell* after = verb(top);
      EXPECT_EQ(after, top + 1);
      EXPECT_EQ(g_strarea_top, mark);
    } catch (const BasicError& e) {
      val_reset_statement();
      return static_cast<uint16_t>(e.number);
    }
    return 0;
  }
  static std::string currency() {
    const CharacterMask& m = num_char_mask();
    return std::string(reinterpret_cast<const char*>(m.currency), m.currency_len);
  }
  std::string ntd(int32_t day, const char* mask) {
    ValueCell* top = g_vstack_top - 2;
    val_set_int(&top[1], day);
    val_set_string(&top[0], mask, static_cast<uint32_t>(std::strlen(mask)));
    ValueCell* r = bif_ntd(top);
    std::string s(reinterpret_cast<char*>(val_string_bytes(r)), val_string_len(r));
    val_reset_statement();
    return s;
  }
};

TEST_F(MaskStatementTest, SetCmask) {
  EXPECT_EQ(run(verb_setcmask, "$=EUR|.=,"), 0);
  EXPECT_EQ(currency(), "EUR");
  EXPECT_EQ(num_char_mask().decimal_char, ',');
  EXPECT_EQ(num_char_mask().thousands_char, '.');
  EXPECT_EQ(num_char_mask().currency[3], 0);
  EXPECT_EQ(run(verb_setcmask, ".=."), 0);
  EXPECT_EQ(num_char_mask().decimal_char, '.');
  EXPECT_EQ(currency(), "EUR");
  EXPECT_EQ(run(verb_setcmask, "$=\xa3"), 0);
  EXPECT_EQ(currency(), "\xa3");
  // An empty text restores the start values (the IPL's, here the initial).
  num_char_mask_default().currency[0] = '#';
  EXPECT_EQ(run(verb_setcmask, ""), 0);
  EXPECT_EQ(currency(), "#");
  struct {
    const char* text;
    int error;
  } bad[] = {{"$=EURO12345", 17}, {"$", 46}, {".=;", 17}, {"$=", 46}, {"$=|", 17},
             {"X=1", 17}, {"$-EUR", 17}, {".=,X", 17}, {"$=E\tR", 17}, {".=,|$", 46},
             {"$=\x81", 17}};
  for (const auto& b : bad) {
    num_cmask_init();
    EXPECT_EQ(run(verb_setcmask, b.text), b.error) << b.text;
    EXPECT_EQ(currency(), "$") << b.text;  // nothing changed
    EXPECT_EQ(num_char_mask().decimal_char, '.');
  }
  // Under the guard the clauses read before the fault stay.
  num_cmask_init();
  g_err_guard = ERR_GUARD_ARMED;
  EXPECT_EQ(run(verb_setcmask, "$=EUR|.=;"), 0);
  EXPECT_EQ(g_err_guard, 17);
  EXPECT_EQ(currency(), "EUR");
}

TEST_F(MaskStatementTest, SetDateMaskChecksAndAssignsThroughTheVariableStore) {
  EXPECT_EQ(run(verb_setdatemask, "DD\tMM"), 17);
  EXPECT_EQ(run(verb_setdatemask, "DD\xe9MM"), 17);
  // The assignment to the DATEMASK slot is the variable store's; until it
  // exists it reports "not available" and the mask stays.
  EXPECT_EQ(run(verb_setdatemask, "YYYY"), 65535);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_date_mask), g_date_mask_len),
            DATE_MASK_DEFAULT);
  // The empty text stands for the default mask, built in the work area.
  g_strarea_limit = g_strarea_top + 10;
  EXPECT_EQ(run(verb_setdatemask, ""), 33);
}

TEST_F(MaskStatementTest, SetDateStrings) {
  const std::string french =
      "Janvier,Fevrier,Mars,Avril,Mai,Juin,Juillet,Aout,Septembre,Octobre,Novembre,Decembre,"
      "Dimanche,Lundi,Mardi,Mercredi,Jeudi,Vendredi,Samedi";
  ASSERT_EQ(run(verb_setdatestrings, french), 0);
  int32_t friday = date_day_from_ymd(2021, 9, 17);
  EXPECT_EQ(ntd(friday, "DAY"), "VENDREDI");
  EXPECT_EQ(ntd(date_day_from_ymd(2021, 2, 3), "Mon"), "Fev");
  EXPECT_EQ(ntd(date_day_from_ymd(2021, 2, 3), "Day Month"), "Mercredi Fevrier");
  EXPECT_EQ(ntd(date_day_from_ymd(2021, 9, 19), "dy"), "dim");
  // The names read back through DTN( as well, whatever their first letters.
  ValueCell* top = g_vstack_top - 2;
  val_set_string(&top[1], "17 AVRIL 2021", 13);
  val_set_string(&top[0], "DD MONTH YYYY", 13);
  ValueCell* r = bif_dtn(top);
  EXPECT_EQ(val_int(r), date_day_from_ymd(2021, 4, 17));
  val_reset_statement();

  std::string eleven = french.substr(french.find(',') + 1);
  const std::string bad17[] = {"", "Ja," + french.substr(french.find(',') + 1), eleven,
                               french + ",Extra", "A,B"};
  for (const std::string& b : bad17) {
    EXPECT_EQ(run(verb_setdatestrings, b), 17) << b;
    EXPECT_EQ(ntd(friday, "DAY"), "VENDREDI");  // nothing changed
  }
  // 121 bytes of month names with their terminators.
  std::string long_months;
  for (int i = 0; i < 12; ++i) long_months += std::string(i == 0 ? 10 : 9, 'M') + ",";
  EXPECT_EQ(run(verb_setdatestrings, long_months + "Sun,Mon,Tue,Wed,Thu,Fri,Sat"), 33);
  std::string long_days = "Jan,Feb,Mar,Apr,May,Jun,Jul,Aug,Sep,Oct,Nov,Dec,";
  for (int i = 0; i < 7; ++i) long_days += std::string(10, 'D') + (i < 6 ? "," : "");
  EXPECT_EQ(run(verb_setdatestrings, long_days), 33);
  EXPECT_EQ(ntd(friday, "DAY"), "VENDREDI");
}

}  // namespace
