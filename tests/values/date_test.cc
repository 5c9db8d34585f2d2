// Day numbers, the calendar and the date masks of DTN( and NTD(.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "values/date.h"
#include "values/tz.h"
#include "values/values.h"

namespace {

// Gives each test a fresh value stack, reset date settings and a clock fixed in June 2026, so
// results that depend on the present moment are repeatable. The helpers build the argument cells,
// call a handler directly and then reset the statement, so one test can make thousands of calls
// without using up the stack or the string area.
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

  // The stack grows downwards, and g_vstack_top is not moved here. The caller must pass the
  // returned pointer on, or the next push would overwrite this cell.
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
    // The cell is copied before the reset. A numeric result lies wholly in its cell, so the copy
    // stays usable afterwards.
    ValueCell out = *r;
    val_reset_statement();
    return out;
  }
  // Returns 0 when nothing was raised. A throw skips the reset inside dtn(), so the handler below
  // has to do it before the next call.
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
    // Offset plus length must equal the top of the string area: the result is the last thing in
    // it, with no spare bytes claimed behind it.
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
      // A cell that is not numeric gives a value far outside those expected here, so comparing it
      // with a real result fails.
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
    // There is no year 0, so negative years are shifted by one: -1 gives (1 - 1) % 4 = 0 and is a
    // leap year, as is -5.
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
        // The year after -1 is 1.
        year = year == -1 ? 1 : year + 1;
      }
    }
  }
  // Needs no case for September 1752, because the test walks backwards only from 31 December of
  // year -1.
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
    // The inverse is checked with the stepper's date rather than the one just computed, so
    // matching errors in the two conversions cannot cancel out.
    ASSERT_EQ(date_day_from_ymd(s.year, s.month, s.day), d);
    s.forward();
    weekday = (weekday + 1) % 7;
  }
  Stepper b{-1, 12, 31};
  weekday = 0;  // day -1 is a Friday
  // Day 0 is left out by both loops: day -1 is directly followed by day 1, which is why the
  // weekday goes from 0 to 1 between them.
  for (int32_t d = -1; d >= DAY_MIN; --d) {
    CivilDate cd;
    date_ymd_from_day(d, &cd);
    ASSERT_EQ(cd.year, b.year) << d;
    ASSERT_EQ(cd.month, b.month) << d;
    ASSERT_EQ(cd.day, b.day) << d;
    ASSERT_EQ(cd.weekday, weekday) << d;
    ASSERT_EQ(date_day_from_ymd(b.year, b.month, b.day), d);
    b.backward();
    // Adding 6 modulo 7 steps one weekday back without going negative: 0 becomes 6.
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
    // The offset differs by one on the two sides because there is no day 0. Julian Day Number
    // 1721424 minus 1721423 is day 1, and 1721423 minus 1721424 is day -1.
    int64_t off = c.y > 0 ? 1721423 : 1721424;
    EXPECT_EQ(date_day_from_ymd(c.y, c.m, c.d), c.jdn - off) << c.y << "-" << c.m << "-" << c.d;
  }
  // The Gregorian day numbers from 1970 agree with the C library's calendar.
  for (int64_t t = 0; t < 4102444800LL * 2; t += 86400 * 97 + 3600) {
    time_t tt = static_cast<time_t>(t);
    tm g;
    gmtime_r(&tt, &g);
    // 719165 is the day number of 1 January 1970, that is 2440588 - 1721423. The step of 97 days
    // and one hour also varies the time of day, which the integer division drops.
    EXPECT_EQ(date_day_from_ymd(g.tm_year + 1900, g.tm_mon + 1, g.tm_mday), 719165 + t / 86400);
  }
}

// The two days around the September 1752 gap get consecutive numbers, and text left over after the
// mask ends (XYZ) is ignored. The three DDD cases for 1752 all satisfy day = 639541 + DDD: 258
// gives 639799, and 247, which would be 3 September, gives 639788. They therefore line up with the
// end of the year, not with its start.
TEST_F(DateTest, DtnReadsTheCalendarEdges) {
  struct {
    const char* text;
    const char* mask;
    int32_t day;
  } cases[] = {
      {"02091752", "DDMMYYYY", 639798}, {"14091752", "DDMMYYYY", 639799},
      {"01011753", "DDMMYYYY", 639908}, {"01010001", "DDMMYYYY", 1},
      {"31129999", "DDMMYYYY", 3652061}, {"-00011231", "YYYYMMDD", -1},
      {"-99990101", "YYYYMMDD", DAY_MIN}, {"29022000", "DDMMYYYY", 730181},
      {"01012020XYZ", "DDMMYYYY", 737427}, {"2581752", "DDDYYYY", 639799},
      {"2471752", "DDDYYYY", 639788},  // 23 August 1752
      {"3661752", "DDDYYYY", 639907},  // 31 December 1752
      {"060 2024", "DDD YYYY", 0},     // filled below
      {"15-Sep-2021 Wed", "DD-Mon-YYYY Dy", 0},
  };
  for (const auto& c : cases) {
    ValueCell r = dtn(c.text, c.mask);
    int32_t want = c.day;
    if (std::string(c.text) == "060 2024") want = date_day_from_ymd(2024, 3, 1) - 1;  // 29 Feb
    if (std::string(c.mask) == "DD-Mon-YYYY Dy") want = date_day_from_ymd(2021, 9, 15);
    EXPECT_EQ(r.kind, VALUE_INT) << c.text;
    EXPECT_EQ(val_int(&r), want) << c.text << " " << c.mask;
  }
  // val_int() takes a pointer, and the address of a returned temporary cannot be taken. The heap
  // copy provides one that lives until the end of the full expression.
  EXPECT_EQ(val_int(&*std::make_unique<ValueCell>(dtn("29021700", "DDMMYYYY"))),
            date_day_from_ymd(1700, 2, 29));
}

// Error 26 means the text does not fit the mask: a letter where a digit belongs, a wrong
// separator, an unknown name, or SEP where the mask asks for Sep. Error 41 means the fields were
// read but name no possible date or time, such as 31 April, hour 24, or Thursday for a date that
// was a Wednesday.
TEST_F(DateTest, DtnRejectsWhatTheMaskCannotRead) {
  struct {
    const char* text;
    const char* mask;
    int error;
  } cases[] = {
      {"03091752", "DDMMYYYY", 41},   {"13091752", "DDMMYYYY", 41},
      {"29021900", "DDMMYYYY", 41},   {"31-APR-2020", "DD-MON-YYYY", 41},
      {"31-ABC-2020", "DD-MON-YYYY", 26}, {"3A012020", "DDMMYYYY", 26},
      {"01/01", "DD-MM", 26},         {"0002020", "DDDYYYY", 41},
      {"3672020", "DDDYYYY", 41},     {"3662021", "DDDYYYY", 41},
      {"24:00", "HH:MI", 41},         {"12:60", "HH:MI", 41},
      {"00000000", "DDMMYYYY", 41},   {"01130000", "MMDDYYYY", 41},
      {"01010000", "DDMMYYYY", 41},   {"15-Sep-2021 Thu", "DD-Mon-YYYY Dy", 41},
      {"15-SEP-2021", "DD-Mon-YYYY", 26}, {"12:00 XM", "HH:MI AM", 26},
      {"001 03", "DDD MM", 26},       {"2020", "YYYYYY", 26},
  };
  for (const auto& c : cases) EXPECT_EQ(dtn_error(c.text, c.mask), c.error) << c.text << " " << c.mask;
  ValueCell n = integer(1);
  EXPECT_EQ(ntd_error(integer(DAY_MAX + 1), "YYYY"), 41);
  EXPECT_EQ(ntd_error(integer(DAY_MIN - 1), "YYYY"), 41);
  EXPECT_EQ(ntd_error(decimal(5000000, 0), "YYYY"), 41);
  // The arguments are placed by hand because ntd() can only pass a string as the mask. top[1] is
  // the value and top[0], the top of the stack, is the mask.
  ValueCell* top = g_vstack_top - 2;
  top[1] = n;
  val_set_int(&top[0], 3);
  EXPECT_THROW(bif_ntd(top), BasicError);  // mask not a string
  val_reset_statement();
}

// A mask without date items yields just the fraction of a day, so noon is 0.5 and midnight is the
// integer 0.
TEST_F(DateTest, DtnTimesAndMeridiem) {
  EXPECT_EQ(value_of(dtn("12:00", "HH:MI")), 0.5L);
  ValueCell midnight = dtn("12:00 AM", "HH:MI AM");
  EXPECT_EQ(midnight.kind, VALUE_INT);
  EXPECT_EQ(val_int(&midnight), 0);
  ValueCell one_pm = dtn("01:00 PM", "HH:MI AM");
  EXPECT_EQ(one_pm.kind, VALUE_DECIMAL);
  // 13/24 as the language divides it: the short division keeps 13 digits
  EXPECT_EQ(num_mantissa(&one_pm), 5416666666667LL);
  EXPECT_EQ(one_pm.exponent, -13);
  ValueCell t = dtn("01012000 06:00:00.250000", "DDMMYYYY HH:MI:SS.SSSSSS");
  // The mantissa has 14 digits: six for the day number leave eight decimals, which is why a
  // quarter of a second survives only as 0.00000289.
  EXPECT_EQ(num_mantissa(&t), 73012225000289LL);  // 730122.25000289 (0.25 s = 2.89e-6 day)
  EXPECT_EQ(t.exponent, -8);
}

// A two-digit year falls in a window of 100 years that moves with the clock. For 2026 and 2100 it
// reaches 49 years back and 50 ahead; for 1999 and 2050 it is 50 back and 49 ahead. YY alone means
// 1 January of the year found.
TEST_F(DateTest, TwoDigitYearsFallAroundTheCurrentYear) {
  // 2026: 1977 to 2076.
  EXPECT_EQ(val_int(&*std::make_unique<ValueCell>(dtn("76", "YY"))), date_day_from_ymd(2076, 1, 1));
  EXPECT_EQ(val_int(&*std::make_unique<ValueCell>(dtn("77", "YY"))), date_day_from_ymd(1977, 1, 1));
  struct {
    int64_t clock;
    const char* text;
    int year;
  } cases[] = {
      {915148800, "48", 2048},    // 1999: 1949 to 2048
      {915148800, "49", 1949},    {915148800, "50", 1950},
      {2524608000LL, "99", 2099},  // 2050: 2000 to 2099 (the old rule gave 1950 for "now")
      {2524608000LL, "00", 2000}, {4102444800LL, "50", 2150},  // 2100: 2051 to 2150
      {4102444800LL, "51", 2051},
  };
  for (const auto& c : cases) {
    // The clock must be set before the conversion, since the window is taken from the current
    // year.
    sys_clock_set(c.clock);
    ValueCell r = dtn(c.text, "YY");
    EXPECT_EQ(val_int(&r), date_day_from_ymd(c.year, 1, 1)) << c.clock << " " << c.text;
  }
}

// The letter case of an item sets the case of the name written. Letters that form no item are
// copied: MONTY is MON followed by TY, while MOD and DAX stay as they are. An AM item anywhere in
// the mask, before or after HH, switches the hour to the 12-hour form.
TEST_F(DateTest, NtdWritesEveryItem) {
  int32_t sep15 = date_day_from_ymd(2021, 9, 15);  // a Wednesday
  // 15:30:45 as hundredths of a day would lose the seconds; use the exact decimal.
  ValueCell v = dtn("15092021 153045", "DDMMYYYY HHMISS");
  struct {
    const char* mask;
    const char* text;
  } cases[] = {
      {"MONTH", "SEPTEMBER"},       {"Month", "September"},    {"Mon", "Sep"},
      {"MON", "SEP"},               {"Day", "Wednesday"},      {"DAY", "WEDNESDAY"},
      {"day", "wednesday"},         {"DY Dy dy", "WED Wed wed"}, {"DDD", "258"},
      {"YY YYY YYYY", "21 021 2021"}, {"HH:MI AM", "03:30 PM"}, {"AM HH", "PM 03"},
      {"HH AM HH", "03 PM 03"},     {"DD-MM-YYYY HH:MI:SS", "15-09-2021 15:30:45"},
      {"MOD", "MOD"},               {"MONTY", "SEPTY"},        {"DAX", "DAX"},
      {"MP", "MP"},                 {"Q", "Q"},                {"MO", "MO"},
      {"MONT", "SEPT"},             {"DD", "15"},              {"Y-D", "Y-D"},
  };
  for (const auto& c : cases) EXPECT_EQ(ntd(v, c.mask), c.text) << c.mask;
  EXPECT_EQ(ntd(integer(sep15), "DD/MM/YYYY HH:MI:SS"), "15/09/2021 00:00:00");
  EXPECT_EQ(ntd(integer(-1), "YYYY"), "-0001");
  EXPECT_EQ(ntd(integer(-1), "YY"), "-01");
  EXPECT_EQ(ntd(integer(639799), "DDD DAY"), "258 THURSDAY");
  EXPECT_EQ(ntd(integer(639798), "DDD Day"), "246 Wednesday");
  ValueCell hours0 = dtn("00:15", "HH:MI");
  // The hour after midnight is written as 00, not 12, although DTN( takes 12:00 AM as midnight.
  // Noon keeps its 12.
  EXPECT_EQ(ntd(hours0, "HH:MI AM"), "00:15 AM");
  ValueCell noon = dtn("12:15", "HH:MI");
  EXPECT_EQ(ntd(noon, "HH:MI AM"), "12:15 PM");
}

TEST_F(DateTest, NtdNeverWrapsTheTimeWithoutTheDate) {
  // 23:59:59.6 on 1 January 2000 rounds to the second but stays on its day.
  int32_t d = date_day_from_ymd(2000, 1, 1);
  ValueCell late = dtn("01012000 23:59:59.600000", "DDMMYYYY HH:MI:SS.SSSSSS");
  EXPECT_EQ(ntd(late, "DD/MM/YYYY HH:MI:SS"), "01/01/2000 23:59:59");
  EXPECT_EQ(ntd(late, "HH:MI:SS.S"), "23:59:59.6");
  ValueCell early = dtn("01012000 23:59:59.400000", "DDMMYYYY HH:MI:SS.SSSSSS");
  EXPECT_EQ(ntd(early, "HH:MI:SS"), "23:59:59");
  (void)d;
}

// No date has day number 0, so NTD( can take it to mean the present moment. The number, the text
// and DTN( of two empty strings are all read from the same fixed clock, so they must agree to the
// second.
TEST_F(DateTest, NtdOfZeroIsNowAndAnEmptyMaskIsTheDateMask) {
  sys_clock_set(1781098245);  // 2026-06-10 13:30:45 UTC
  EXPECT_EQ(ntd(integer(0), ""), "10-JUN-2026 13:30:45");
  ValueCell d = dtn("10062026 133045", "DDMMYYYY HHMISS");
  EXPECT_EQ(ntd(d, ""), ntd(d, "DD-MON-YYYY HH:MI:SS"));
  // CDN and CDS.
  ValueCell* top = bif_cdn(g_vstack_top);
  EXPECT_EQ(value_of(*top), value_of(d));
  val_reset_statement();
  top = bif_cds(g_vstack_top);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top)),
            "10-JUN-2026 13:30:45");
  val_reset_statement();
  // An empty DTN( text reads CDS with the mask.
  EXPECT_EQ(value_of(dtn("", "")), value_of(d));
  // From 2050 on the current date keeps its century.
  sys_clock_set(2550787200LL);  // 2050-10-31
  top = bif_cds(g_vstack_top);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top)),
            "31-OCT-2050 00:00:00");
  val_reset_statement();
}

// The time is added to the day number even when that is negative, so the day has to be found by
// rounding down: -0.75 is day -1 plus 0.25. Cutting towards zero would give 0, which is no day.
TEST_F(DateTest, NegativeDatesWithATimeKeepTheirDay) {
  ValueCell v = dtn("-00011231 06:00", "YYYYMMDD HH:MI");  // -1 + 0.25
  EXPECT_EQ(value_of(v), -0.75L);
  EXPECT_EQ(ntd(v, "YYYYMMDD HH:MI"), "-00011231 06:00");
  ValueCell w = dtn("-00450315 18:00", "YYYYMMDD HH:MI");
  EXPECT_EQ(ntd(w, "YYYYMMDD HH:MI"), "-00450315 18:00");
}

TEST_F(DateTest, EveryMaskRoundTrips) {
  const char* masks[] = {
      "DD-MON-YYYY HH:MI:SS", "MM/DD/YY",  "YYYYMMDD",       "DDMMYYYY HHMISS",
      "Day, DD Month YYYY",   "dy DD Mon YYYY HH:MI AM", "DDD YYYY", "YYYY-MM-DD HH:MI:SS.SSS",
      "MONTH DD, YYYY",       "DAY DD/MM/YYYY", "YYY MM DD",
  };
  // Chosen around the edges: the end of February in year 1, both sides of the 1752 gap, 1 January
  // 1753, the last day of 9999, and days before year 1. The seconds below straddle noon and
  // include the last one of a day.
  int32_t days[] = {1, 59, 60, 639798, 639799, 639908, 730485, 737427, 3652061, -1, -366,
                    -3652135, 700000, 766000};
  uint32_t seconds[] = {0, 1, 43199, 43200, 45296, 86399};
  for (const char* mask : masks) {
    bool has_time = std::strstr(mask, "HH") != nullptr;
    bool two_digit = std::strstr(mask, "YY") != nullptr && std::strstr(mask, "YYY") == nullptr;
    bool three_digit = std::strstr(mask, "YYY ") != nullptr;
    for (int32_t d : days) {
      CivilDate cd;
      date_ymd_from_day(d, &cd);
      // With the clock in 2026, YY reads back as 1977 to 2076, so a date outside that range could
      // not return to its own year.
      if (two_digit && (cd.year < 1977 || cd.year > 2076)) continue;
      if (three_digit && (cd.year < 1 || cd.year > 999)) continue;
      for (uint32_t s : seconds) {
        if (!has_time && s != 0) continue;
        ValueCell text_v;
        {
          // Build the value exactly as DTN( would, through a fixed mask.
          char buf[64];
          // The sign is printed apart from the digits because %04d counts it in the width: year -1
          // would come out as -001 instead of -0001.
          std::snprintf(buf, sizeof buf, "%s%04d%02d%02d %02u%02u%02u", cd.year < 0 ? "-" : "",
                        cd.year < 0 ? -cd.year : cd.year, cd.month, cd.day, s / 3600, s / 60 % 60,
                        s % 60);
          text_v = dtn(buf, "YYYYMMDD HHMISS");
        }
        std::string shown = ntd(text_v, mask);
        ValueCell back = dtn(shown, mask);
        // A 14-digit day number holds the time of a 7-digit day to 8.64 ms,
        // and DTN('s additions may round its last digit either way: such
        // days read back milliseconds only to within that step.
        const bool coarse = std::strstr(mask, ".S") != nullptr && (d >= 1000000 || d <= -1000000);
        if (!coarse) {
          EXPECT_EQ(ntd(back, mask), shown) << mask << " day " << d << " s " << s;
        }
        // The value itself is compared only when the mask shows all of it down to the second.
        // HH:MI AM turns 45296 (12:34:56) into 12:34 PM, so the 56 seconds cannot come back.
        if (std::strstr(mask, "SS") != nullptr || !has_time) {
          EXPECT_EQ(ntd(back, has_time ? "YYYYMMDD HHMISS" : "YYYYMMDD"),
                    ntd(text_v, has_time ? "YYYYMMDD HHMISS" : "YYYYMMDD"))
            << mask << " day " << d << " s " << s << " " << shown;
        }
      }
    }
  }
}

TEST_F(DateTest, GroupsReorderBetweenTheSessionOrderAndFixedOrders) {
  // The second argument selects the fixed order: 1 is MMDDYY, 2 is YYMMDD and 3 is DDMMYY. With
  // to_fixed 1 the text goes from the session order to that order, with 0 the other way. Eight
  // digits carry a four-digit year, so 31122024 becomes 20241231.
  auto reorder = [&](uint8_t order, const char* text, int dir, int to_fixed) {
    g_date_order = order;
    ValueCell c;
    val_set_string(&c, text, static_cast<uint32_t>(std::strlen(text)));
    date_reorder_fields(&c, dir, to_fixed);
    return std::string(reinterpret_cast<char*>(val_string_bytes(&c)), val_string_len(&c));
  };
  // Session order D (DDMMYY): 31 December 2024.
  EXPECT_EQ(reorder('D', "311224", 1, 1), "123124");
  EXPECT_EQ(reorder('D', "311224", 2, 1), "241231");
  EXPECT_EQ(reorder('D', "31122024", 2, 1), "20241231");
  EXPECT_EQ(reorder('D', "20241231", 2, 0), "31122024");
  EXPECT_EQ(reorder('D', "311224", 3, 1), "311224");
  // Session order M (MMDDYY).
  EXPECT_EQ(reorder('M', "123124", 2, 1), "241231");
  EXPECT_EQ(reorder('M', "241231", 2, 0), "123124");
  EXPECT_EQ(reorder('M', "12312024", 2, 1), "20241231");
  EXPECT_EQ(reorder('M', "123124", 3, 1), "311224");
  // Session order Y (YYMMDD).
  EXPECT_EQ(reorder('Y', "241231", 1, 1), "123124");
  EXPECT_EQ(reorder('Y', "123124", 1, 0), "241231");
  EXPECT_EQ(reorder('Y', "241231", 3, 1), "311224");
  EXPECT_EQ(reorder('Y', "241231", 2, 1), "241231");
  g_date_order = 'M';
  val_reset_statement();
}

// With the dictionary check on, an impossible date or time raises 167 in place of 41, while
// unreadable text still raises 26. Under an ErrGuard nothing is thrown: the handler returns an
// integer cell or an empty string, and the number is fetched from the guard.
TEST_F(DateTest, ErrorsUnderTheGuardAndTheDictionaryCheck) {
  g_date_value_check = 1;
  EXPECT_EQ(dtn_error("31042020", "DDMMYYYY"), 167);
  EXPECT_EQ(dtn_error("25:00", "HH:MI"), 167);
  EXPECT_EQ(dtn_error("3X042020", "DDMMYYYY"), 26);
  g_date_value_check = 0;
  {
    ErrGuard guard;
    ValueCell r = dtn("31042020", "DDMMYYYY");
    EXPECT_EQ(guard.result(), 41);
    EXPECT_EQ(r.kind, VALUE_INT);
  }
  {
    ErrGuard guard;
    std::string s = ntd(integer(DAY_MAX + 1), "YYYY");
    EXPECT_EQ(guard.result(), 41);
    EXPECT_EQ(s, "");
  }
  // A result that does not fit the work area is 33 and leaves it as it was.
  ValueCell* num = g_vstack_top - 1;
  *num = integer(700000);
  ValueCell* top = num - 1;
  val_set_string(top, "Day Month YYYY", 14);
  // The limit is lowered only after the mask cell has been made, so the failure comes from the
  // result. That needs at least 15 bytes, as in "Monday May 2021", and 8 are left.
  g_strarea_limit = g_strarea_top + 8;
  uint32_t before = g_strarea_top;
  EXPECT_THROW(bif_ntd(top), BasicError);
  EXPECT_EQ(g_strarea_top, before);
  val_reset_statement();
  ValueCell* t2 = g_vstack_top - 2;
  val_set_int(&t2[1], 5);
  val_set_string(&t2[0], "YYYY", 4);
  EXPECT_THROW(bif_dtn(t2), BasicError);  // the text is not a string
}

// The result is exactly 8 bytes with no terminator, hence the explicit length in each comparison.
// The session's order, delimiter and zone all take effect.
TEST_F(DateTest, DayTextFollowsTheDateOrderAndTheZone) {
  sys_clock_set(1781049600 + 3 * 3600);  // 2026-06-10 03:00 UTC
  uint8_t t[8];
  date_day_text(t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t), 8), "06/10/26");
  g_date_order = 'D';
  g_date_delimiter = '.';
  date_day_text(t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t), 8), "10.06.26");
  g_date_order = 'Y';
  ASSERT_EQ(date_tz_parse("EST5EDT"), 0);  // 23:00 EDT the day before
  date_day_text(t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t), 8), "26.06.09");
  ValueCell* top = bif_cds(g_vstack_top);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top)),
            "09-JUN-2026 23:00:00");
  val_reset_statement();
}

TEST_F(DateTest, LongMasksReadAsTheyGo) {
  // More items than the mask cache holds, and longer than its text.
  std::string mask, want, text;
  // Repeating an item is allowed as long as its values agree; the same text is read back through
  // this mask below.
  for (int i = 0; i < 40; ++i) {
    mask += "DD/MON ";
    want += "15/SEP ";
  }
  mask += "YYYY";
  want += "2021";
  ValueCell v = integer(date_day_from_ymd(2021, 9, 15));
  EXPECT_EQ(ntd(v, mask), want);
  EXPECT_EQ(val_int(&*std::make_unique<ValueCell>(dtn(want, mask))), date_day_from_ymd(2021, 9, 15));
  // A short mask after it is cached again and gives the same results.
  EXPECT_EQ(ntd(v, "DD/MON YYYY"), "15/SEP 2021");
  // The repeat is deliberate: the first call stores the mask in the cache and this one can be
  // served from it.
  EXPECT_EQ(ntd(v, "DD/MON YYYY"), "15/SEP 2021");
  // A missing year counts as year 1, and a number may have fewer digits than its item, as the 9
  // for DD shows.
  EXPECT_EQ(val_int(&*std::make_unique<ValueCell>(dtn("07/9", "MM/DD"))), date_day_from_ymd(1, 7, 9));
  // A mask short enough for the cache's text but with more items than it
  // holds is read as it goes, and leaves the cached mask as it was.
  std::string many, many_want;
  for (int i = 0; i < 32; ++i) {
    many += "DDx";
    many_want += "15x";
  }
  EXPECT_EQ(ntd(v, many), many_want);
  EXPECT_EQ(ntd(v, "DD/MON YYYY"), "15/SEP 2021");
}

// Feeds random masks, texts, numbers and zone strings from a fixed seed, so a failure can be
// repeated. DTN( may end only in success, 26 or 41. NTD( may not give 26, since any mask can be
// written out and only the value can be out of range.
TEST_F(DateTest, RandomMasksTextsAndNumbersNeverBreakTheWorkArea) {
  std::mt19937 rng(4242);
  const char alphabet[] = "ADHMPSYdaoyniNOTHIM.S-/: 0123456789";
  for (int round = 0; round < 3000; ++round) {
    std::string mask, text;
    int ml = static_cast<int>(rng() % 24), tl = static_cast<int>(rng() % 24);
    for (int i = 0; i < ml; ++i) mask += alphabet[rng() % (sizeof alphabet - 1)];
    for (int i = 0; i < tl; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    uint32_t mark = g_strarea_top;
    int e = dtn_error(text, mask);
    EXPECT_TRUE(e == 0 || e == 26 || e == 41) << text << " | " << mask << " " << e;
    EXPECT_EQ(g_strarea_top, mark);
    ValueCell v;
    switch (rng() % 3) {
      // Covers -4000000 to 3999999, which goes past the last day, 3652061, so that the range error
      // is met as well.
      case 0: v = integer(static_cast<int32_t>(rng() % 8000000) - 4000000); break;
      case 1: v = decimal(static_cast<int64_t>(rng()) * 1000 - (1LL << 40), -static_cast<int>(rng() % 20)); break;
      default: v.kind = VALUE_HUNDREDTHS; v.exponent = 0; v.high = 0; v.low = rng(); break;
    }
    e = ntd_error(v, mask);
    EXPECT_TRUE(e == 0 || e == 41) << mask << " " << e;
    val_reset_statement();
    std::string zone;
    // The literal has 23 characters, so the terminator is never picked.
    for (int i = 0; i < ml; ++i) zone += "ESTMJW0123456789,;.:/+-"[rng() % 23];
    int rc = date_tz_parse(zone.c_str());
    EXPECT_TRUE(rc == 0 || rc == 98);
  }
  // A random zone that was accepted stays in force, so the settings are cleared at the end.
  date_session_reset();
}
