// Day numbers, the calendar and the date masks of DTN( and NTD(.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "values/date.h"
#include "values/tz.h"
#include "values/values.h"

namespace {

class DateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(256 * 1024, 8192, 1024);
    date_session_reset();
    sys_clock_set(1781049600);  // 2026-06-10 00:00:00 UTC
  }
  void TearDown() override {
    sys_clock_release();
    val_session_free();
  }

  ValueCell* push_string(ValueCell* top, const std::string& s) {
    ValueCell* c = top - 1;
    val_set_string(c, s.data(), static_cast<uint32_t>(s.size()));
    return c;
  }
  // DTN( text, mask -> the result cell.
  ValueCell dtn(const std::string& text, const std::string& mask) {
    ValueCell* top = push_string(g_vstack_top, text);
    top = push_string(top, mask);
    ValueCell* r = bif_dtn(top);
    ValueCell out = *r;
    val_reset_statement();
    return out;
  }
  int dtn_error(const std::string& text, const std::string& mask) {
    try {
      dtn(text, mask);
    } catch (const BasicError& e) {
      val_reset_statement();
      return e.number;
    }
    return 0;
  }
  std::string ntd(const ValueCell& v, const std::string& mask) {
    ValueCell* top = g_vstack_top - 1;
    *top = v;
    top = push_string(top, mask);
    ValueCell* r = bif_ntd(top);
    EXPECT_EQ(r->kind, VALUE_STRING);
    std::string s(reinterpret_cast<char*>(val_string_bytes(r)), val_string_len(r));
    EXPECT_EQ(g_strarea_top, r->low + r->high);
    val_reset_statement();
    return s;
  }
  int ntd_error(const ValueCell& v, const std::string& mask) {
    try {
      ntd(v, mask);
    } catch (const BasicError& e) {
      val_reset_statement();
      return e.number;
    }
    return 0;
  }
  static ValueCell integer(int32_t v) {
    ValueCell c;
    val_set_int(&c, v);
    return c;
  }
  static ValueCell decimal(int64_t mant, int exp) {
    ValueCell c;
    val_set_decimal(&c, mant, exp);
    return c;
  }
};

// Value of a numeric cell as a long double, for comparisons.
long double value_of(const ValueCell& c) {
  switch (c.kind) {
    case VALUE_INT:
      return static_cast<int32_t>(c.low);
    case VALUE_HUNDREDTHS:
      return static_cast<int32_t>(c.low) / 100.0L;
    case VALUE_DECIMAL: {
      long double v = static_cast<long double>(num_mantissa(&c));
      for (int e = c.exponent; e > 0; --e) v *= 10;
      for (int e = c.exponent; e < 0; ++e) v /= 10;
      return v;
    }
    default:
      return -1e30L;
  }
}

}  // namespace

// An independent calendar: dates stepped one day at a time from known
// anchors, with the Julian leap rule up to 1752, the jump from 2 to 14
// September 1752 and the Gregorian rule after.
struct Stepper {
  int year, month, day;
  static bool leap(int y) {
    if (y < 0) return (-y - 1) % 4 == 0;
    if (y <= 1752) return y % 4 == 0;
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  }
  static int length(int y, int m) {
    static const int L[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : L[m - 1];
  }
  void forward() {
    if (year == 1752 && month == 9 && day == 2) {
      day = 14;
      return;
    }
    if (++day > length(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        year = year == -1 ? 1 : year + 1;
      }
    }
  }
  void backward() {
    if (--day < 1) {
      if (--month < 1) {
        month = 12;
        year = year == 1 ? -1 : year - 1;
      }
      day = length(year, month);
    }
  }
};

TEST_F(DateTest, DayNumbersFollowTheSteppedCalendarOverTheWholeRange) {
  Stepper s{1, 1, 1};
  int weekday = 1;  // day 1 is a Saturday
  for (int32_t d = 1; d <= DAY_MAX; ++d) {
    CivilDate cd;
    date_ymd_from_day(d, &cd);
    ASSERT_EQ(cd.year, s.year) << d;
    ASSERT_EQ(cd.month, s.month) << d;
    ASSERT_EQ(cd.day, s.day) << d;
    ASSERT_EQ(cd.weekday, weekday) << d;
    ASSERT_EQ(date_day_from_ymd(s.year, s.month, s.day), d);
    s.forward();
    weekday = (weekday + 1) % 7;
  }
  Stepper b{-1, 12, 31};
  weekday = 0;  // day -1 is a Friday
  for (int32_t d = -1; d >= DAY_MIN; --d) {
    CivilDate cd;
    date_ymd_from_day(d, &cd);
    ASSERT_EQ(cd.year, b.year) << d;
    ASSERT_EQ(cd.month, b.month) << d;
    ASSERT_EQ(cd.day, b.day) << d;
    ASSERT_EQ(cd.weekday, weekday) << d;
    ASSERT_EQ(date_day_from_ymd(b.year, b.month, b.day), d);
    b.backward();
    weekday = (weekday + 6) % 7;
  }
  EXPECT_EQ(b.year, -10000);  // one step past 1 January -9999
}

TEST_F(DateTest, DayNumbersAreJulianDayNumbersMinusAnOffset) {
  // Published Julian Day Numbers (noon) of well-known dates.
  struct {
    int y, m, d;
    int64_t jdn;
  } cases[] = {
      {2000, 1, 1, 2451545}, {1970, 1, 1, 2440588}, {1752, 9, 14, 2361222},
      {1752, 9, 2, 2361221}, {1, 1, 1, 1721424},    {-4713, 1, 1, 0},
      {1582, 10, 15, 2299171},  // Julian here: ten days after the Gregorian 15 October
  };
  for (const auto& c : cases) {
    int64_t off = c.y > 0 ? 1721423 : 1721424;
    EXPECT_EQ(date_day_from_ymd(c.y, c.m, c.d), c.jdn - off) << c.y << "-" << c.m << "-" << c.d;
  }
  // The Gregorian day numbers from 1970 agree with the C library's calendar.
  for (int64_t t = 0; t < 4102444800LL * 2; t += 86400 * 97 + 3600) {
    time_t tt = static_cast<time_t>(t);
    tm g;
    gmtime_r(&tt, &g);
    EXPECT_EQ(date_day_from_ymd(g.tm_year + 1900, g.tm_mon + 1, g.tm_mday), 719165 + t / 86400);
  }
}
