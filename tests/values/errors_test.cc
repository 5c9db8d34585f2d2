/*
 * Checks how numbered errors are raised, collected, turned into text and matched against a list.
 * An unguarded err_raise throws BasicError, which recover turns back into a number; under
 * err_guarded the raise stores its number in the global g_err_guard and returns, so the code after
 * it still runs. The catalogue tests read the message table directly. The fixture tests push cells
 * onto the value stack and run bif_erm and bif_err, mostly in both modes, since a refusal must
 * leave a usable stack when nothing unwinds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "values/values.h"

namespace {

// A recovery point as the main loop keeps one: runs body, returns the
// number it unwound with, or 0 when it ran to its end.
template <class F>
int recover(F body) {
  // Other exception types pass through. The result 0 is unambiguous because err_raise(0) arrives
  // as 32767.
  try {
    body();
  } catch (const BasicError& e) {
    return e.number;
  }
  return 0;
}

TEST(ErrRaise, UnwindsToTheRecoveryPoint) {
  // With a guard armed, err_raise would return instead of throwing, and the checks below would
  // mean nothing.
  ASSERT_EQ(g_err_guard, 0);
  bool went_on = false;
  auto nested = [&] {
    err_raise(11);
    went_on = true;
  };
  EXPECT_EQ(recover([&] { nested(); }), 11);
  EXPECT_FALSE(went_on);
  // Reserved numbers travel as signed 16-bit values.
  EXPECT_EQ(recover([] { err_raise(0); }), 32767);
  // Numbers above 32767 wrap when taken as signed 16-bit: 65535 - 65536 = -1.
  EXPECT_EQ(recover([] { err_raise(ERR_RESTART); }), 32766);
  EXPECT_EQ(recover([] { err_raise(ERR_NOT_AVAILABLE); }), -1);
  EXPECT_EQ(recover([] { err_raise(-5); }), -5);
}

TEST(ErrRaise, GuardedRaisesAreCollectedAndTheCodeGoesOn) {
  int steps = 0;
  int32_t got = err_guarded([&] {
    err_raise(26);
    ++steps;
    err_raise(41);  // each guarded raise overwrites the last
    ++steps;
  });
  EXPECT_EQ(got, 41);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(g_err_guard, 0);  // the guard is given back

  // A body that raises nothing yields the armed marker, not 0, so callers must compare with
  // ERR_GUARD_ARMED to detect success.
  EXPECT_EQ(err_guarded([] {}), ERR_GUARD_ARMED);
  // 65535 must never read as "no error".
  EXPECT_EQ(err_guarded([] { err_raise(ERR_NOT_AVAILABLE); }), -1);
  // Error 0 keeps the guard armed for the raises that follow.
  int32_t after_zero = err_guarded([] {
    err_raise(0);
    // A stored 0 would read as "no guard", and the next raise would unwind out of the guarded
    // body.
    EXPECT_NE(g_err_guard, 0);
    err_raise(12);
  });
  EXPECT_EQ(after_zero, 12);
}

TEST(ErrRaise, NestedGuardRestoresTheOuterState) {
  int32_t outer = err_guarded([] {
    err_raise(20);
    // The inner guard must save the 20 already collected and put it back, or the outer caller
    // would lose its error.
    EXPECT_EQ(err_guarded([] { err_raise(33); }), 33);
    EXPECT_EQ(g_err_guard, 20);
  });
  EXPECT_EQ(outer, 20);
  // Once the guarded call is over, a raise unwinds again: 7 is collected, 2 reaches recover.
  EXPECT_EQ(recover([] { err_guarded([] { err_raise(7); }); err_raise(2); }), 2);
}

TEST(Catalogue, HoldsEveryNumberInAscendingOrderEndingWith65535) {
  ASSERT_EQ(ERROR_CATALOGUE_COUNT, 111);
  for (int i = 1; i < ERROR_CATALOGUE_COUNT; ++i) {
    // The strict comparison also rules out duplicate numbers.
    EXPECT_LT(g_error_catalogue[i - 1].number, g_error_catalogue[i].number) << i;
  }
  EXPECT_EQ(g_error_catalogue[110].number, 65535);
  EXPECT_STREQ(g_error_catalogue[110].text, "Directive or Function not available in this version of BASIC");
  for (int i = 0; i < ERROR_CATALOGUE_COUNT; ++i) {
    const char* t = g_error_catalogue[i].text;
    EXPECT_EQ(std::strpbrk(t, "\r\n"), nullptr) << i;
  }
}

TEST(Catalogue, KeepsItsOddities) {
  // These texts are compared byte for byte, including the trailing blank of 89, so tidying the
  // wording in the table breaks the test.
  EXPECT_STREQ(err_message_text(65), "Transaction \"IN PROGRESS\" File Exists");
  EXPECT_STREQ(err_message_text(85), err_message_text(82));
  EXPECT_STREQ(err_message_text(85), "Windows Error: Illegal Window Command Option Keyword Value");
  EXPECT_STREQ(err_message_text(89), "Windows Error: Wrong Format for Window Contents Maps(s) ");
  EXPECT_STREQ(err_message_text(0), "File or Record or Device Busy/Timeout Error");
  EXPECT_STREQ(err_message_text(179), "Illegal Link Reference in File Suffix Method");
  // A number that falls between entries gives a null pointer, which callers must test for before
  // using the text.
  EXPECT_EQ(err_message_text(4), nullptr);
  EXPECT_EQ(err_message_text(65535), nullptr);  // found as -1 only
}

class ErrorBuiltins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(val_session_init(8192, 512, 0));
    g_last_error = 0;
  }
  void TearDown() override {
    // A guard left armed would make raises in the next test return instead of throw.
    g_err_guard = 0;
    g_last_error = 0;
    val_session_free();
  }
  // The stack grows downwards, so the pointer is lowered first and the new cell becomes the top.
  static ValueCell* push(ValueCell c) {
    *--g_vstack_top = c;
    return g_vstack_top;
  }
  static ValueCell* push_int(int32_t v) {
    ValueCell c{};
    val_set_int(&c, v);
    return push(c);
  }
  // ERR( with its count cell on top; returns the new top.
  static ValueCell* call_err(const std::vector<ValueCell>& args) {
    // Pushing in order puts the first argument deepest and the last one next to the count;
    // positions are counted from the first.
    for (const ValueCell& a : args) push(a);
    push_int(static_cast<int32_t>(args.size()));
    return bif_err(g_vstack_top);
  }
  static ValueCell integer(int32_t v) {
    ValueCell c{};
    val_set_int(&c, v);
    return c;
  }
};

TEST_F(ErrorBuiltins, ErmGivesTheCatalogueText) {
  ValueCell* top = bif_erm(push_int(33));
  ASSERT_EQ(top->kind, VALUE_STRING);
  EXPECT_EQ(val_string_len(top), 15);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(val_string_bytes(top)), 15), "Memory Capacity");
  EXPECT_EQ(g_strarea_top, top->low + 15);

  top = bif_erm(push_int(-1));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top)),
            "Directive or Function not available in this version of BASIC");
}

TEST_F(ErrorBuiltins, ErmRefusesWhatItCannotAnswer) {
  // 3300 hundredths and the decimal below both equal 33, which has an entry, yet they are refused:
  // the kind must be VALUE_INT, not just the value right.
  ValueCell hundredths{VALUE_HUNDREDTHS, 0, 0, 3300};
  ValueCell decimal{};
  val_set_decimal(&decimal, 33, 0);
  ValueCell string{VALUE_STRING, 0, 0, 0};
  struct Case {
    ValueCell arg;
    int error;
  } cases[] = {
      {integer(4), 41},      // between two entries
      {integer(65535), 41},  // the last entry answers to -1 only
      {integer(180), 41},
      {hundredths, 41},
      {decimal, 41},
      {string, 41},
  };
  for (const Case& c : cases) {
    ValueCell* cell = push(c.arg);
    EXPECT_EQ(recover([&] { bif_erm(cell); }), c.error);
    // With the raise returning, bif_erm must hand back the same cell, and the comparison below
    // shows that neither attempt altered it.
    EXPECT_EQ(err_guarded([&] { EXPECT_EQ(bif_erm(cell), cell); }), c.error);
    EXPECT_EQ(std::memcmp(cell, &c.arg, sizeof(ValueCell)), 0);
  }
}

TEST_F(ErrorBuiltins, ErmWithoutRoomForTheTextIs33) {
  // One byte too few. The room has to be checked before the cell or the area top is changed, which
  // the last two checks confirm.
  g_strarea_top = g_strarea_limit - 14;  // "Memory Capacity" needs 15
  ValueCell* cell = push_int(33);
  EXPECT_EQ(recover([&] { bif_erm(cell); }), 33);
  EXPECT_EQ(cell->kind, VALUE_INT);
  EXPECT_EQ(g_strarea_top, g_strarea_limit - 14);
}

TEST_F(ErrorBuiltins, ErrFindsTheErrorBeingHandled) {
  struct Case {
    int16_t last;
    std::vector<int32_t> args;
    int32_t position;
  } cases[] = {
      {11, {11, 2, 11}, 1},
      {0, {11, 2, 11}, 0},
      {2, {11, 2, 11}, 2},
      {-1, {0, -1}, 2},  // 65535 is handled as -1
      {0, {0}, 1},
      {255, {-2147483647 - 1, 255}, 2},
  };
  // The first match wins, and 0 means no match. Values far below zero are accepted and simply do
  // not match, unlike 256, which the next test shows refused.
  for (const Case& c : cases) {
    g_last_error = c.last;
    std::vector<ValueCell> args;
    for (int32_t v : c.args) args.push_back(integer(v));
    ValueCell* base = g_vstack_top;
    ValueCell* top = call_err(args);
    // Three arguments and a count make four cells; three are dropped and the remaining one holds
    // the position.
    EXPECT_EQ(top, base - 1);  // count and all but the first consumed
    EXPECT_EQ(top->kind, VALUE_INT);
    EXPECT_EQ(val_int(top), c.position) << "last error " << c.last;
    g_vstack_top = base;
  }
}

TEST_F(ErrorBuiltins, ErrRefusesArgumentsOutsideItsRange) {
  g_last_error = 11;
  ValueCell hundredths{VALUE_HUNDREDTHS, 0, 0, 1100};
  ValueCell string{VALUE_STRING, 0, 0, 0};
  std::vector<ValueCell> bad[] = {
      {integer(11), integer(256)},  // checked even after a match
      {hundredths},
      {integer(1), string},
  };
  for (const auto& args : bad) {
    ValueCell* base = g_vstack_top;
    EXPECT_EQ(recover([&] { call_err(args); }), 41);
    // The unwound call may leave its cells behind, so the top is put back by hand before the
    // guarded attempt.
    g_vstack_top = base;
    ValueCell* top = nullptr;
    EXPECT_EQ(err_guarded([&] { top = call_err(args); }), 41);
    EXPECT_EQ(top, base - 1);
    g_vstack_top = base;
  }
  // A count that claims more cells than the stack holds.
  push_int(11);
  // Only one argument lies below a count of 5, so the count must be checked against the stack
  // before the cells are read.
  ValueCell* count = push_int(5);
  EXPECT_EQ(recover([&] { bif_err(count); }), 41);
}

}  // namespace
