// Time-zone rules, the daylight-saving window and local time from the clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "values/date.h"
#include "values/tz.h"

namespace {

// Checks zone handling in three stages: date_tz_parse fills g_tz_rule and the values derived from
// it, date_dst_rule_day turns a rule into a day of the year, and date_from_epoch applies both to a
// clock value. The conversions are compared with localtime_r over many years and zones. Rule, zone
// and window are shared globals, so the fixture resets them before and after each test, and a zone
// must be set before times are converted.
class TzTest : public ::testing::Test {
 protected:
  void SetUp() override { date_session_reset(); }
  void TearDown() override { date_session_reset(); }
};

TEST_F(TzTest, ParsesZoneTexts) {
  ASSERT_EQ(date_tz_parse("EST5EDT"), 0);
  EXPECT_EQ(g_tz_rule.std_offset, 18000);
  EXPECT_EQ(g_tz_rule.dst_offset, 14400);
  // The text names a summer zone but gives no rules, so the defaults apply: second Sunday of March
  // to first Sunday of November, both at 02:00.
  EXPECT_EQ(g_tz_rule.start.kind, 'M');
  EXPECT_EQ(g_tz_rule.start.month, 3);
  EXPECT_EQ(g_tz_rule.start.number, 2);
  EXPECT_EQ(g_tz_rule.start.weekday, 0);
  EXPECT_EQ(g_tz_rule.start_time, 7200);
  EXPECT_EQ(g_tz_rule.end.month, 11);
  EXPECT_EQ(g_tz_rule.end.number, 1);
  EXPECT_EQ(g_tz_rule.end_time, 7200);
  EXPECT_EQ(g_tz_minutes_west, 300);
  EXPECT_EQ(g_tz_daylight, 1);

  ASSERT_EQ(date_tz_parse("CET-1CEST,M3.5.0/2,M10.5.0/3"), 0);
  // Offsets are seconds west of UTC, so zones to the east are negative, and summer time defaults
  // to one hour less.
  EXPECT_EQ(g_tz_rule.std_offset, -3600);
  EXPECT_EQ(g_tz_rule.dst_offset, -7200);
  EXPECT_EQ(g_tz_rule.start.number, 5);
  EXPECT_EQ(g_tz_rule.start_time, 7200);
  EXPECT_EQ(g_tz_rule.end.month, 10);
  EXPECT_EQ(g_tz_rule.end_time, 10800);

  ASSERT_EQ(date_tz_parse("IST-5:30"), 0);
  EXPECT_EQ(g_tz_rule.std_offset, -19800);
  EXPECT_EQ(g_tz_daylight, 0);
  ASSERT_EQ(date_tz_parse("XYZ5:30:15"), 0);
  // 5 hours, 30 minutes and 15 seconds: 18000 + 1800 + 15.
  EXPECT_EQ(g_tz_rule.std_offset, 19815);
  ASSERT_EQ(date_tz_parse("A+3B;J60/1:30,W40.3"), 0);
  EXPECT_EQ(g_tz_rule.start.kind, 'J');
  EXPECT_EQ(g_tz_rule.start.number, 60);
  EXPECT_EQ(g_tz_rule.start_time, 5400);
  EXPECT_EQ(g_tz_rule.end.kind, 'W');
  EXPECT_EQ(g_tz_rule.end.number, 40);
  EXPECT_EQ(g_tz_rule.end.weekday, 3);

  // Among the refusals are a zone with no offset, a single rule instead of a pair, a slash with no
  // time, day 366 in the zero-based form, one-digit minutes and seconds of 60.
  const char* bad[] = {"EST", "EST5EDT,M3.2.0", "EST5EDT,M3.2.0/", "5EST", "EST5EDT,M13.1.0,M11.1.0",
                       "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,J0,J100", "EST5EDT,366,100",
                       "EST25", "EST5:3", "EST5:30:60", "EST5EDT,M3.2.0,M11.1.0/", "E/5",
                       "EST5EDT,J10.2,J20", "EST5EDT,W53.0,W1.0", "EST5EDT,M3,M11.1.0", ""};
  for (const char* t : bad) {
    date_session_reset();
    // A known zone is set first, so a refused text that had changed the session would show up as
    // something other than 480.
    ASSERT_EQ(date_tz_parse("PST8"), 0);
    EXPECT_EQ(date_tz_parse(t), 98) << t;
    EXPECT_EQ(g_tz_minutes_west, 480) << t;  // the session keeps its zone
  }
}

TEST_F(TzTest, RuleDays) {
  for (int year : {1970, 2023, 2024, 2100}) {
    int leap = date_is_leap_year(year) ? 1 : 0;
    int32_t jan1 = date_day_from_ymd(year, 1, 1);
    int32_t mar1 = date_day_from_ymd(year, 3, 1) - jan1 + 1;
    // The J form leaves out 29 February, so J60 is 1 March in leap years too. The plain form
    // counts from 0 and includes it: 59 is day 60, which is 29 February in a leap year.
    EXPECT_EQ(date_dst_rule_day('J', 0, 0, 60, leap, jan1), mar1) << year;
    EXPECT_EQ(date_dst_rule_day(' ', 0, 0, 59, leap, jan1), leap ? 60 : mar1) << year;
    // Number 5 means the last such weekday of the month; a week later must therefore fall in
    // March.
    int32_t last_feb_sunday = date_dst_rule_day('M', 2, 0, 5, leap, jan1);
    int32_t d = jan1 + last_feb_sunday - 1;
    CivilDate cd;
    date_ymd_from_day(d, &cd);
    EXPECT_EQ(cd.month, 2);
    // CivilDate numbers weekdays two higher than the rules do: Sunday is 2 here and 0 there.
    EXPECT_EQ(cd.weekday, 2);  // Sunday
    date_ymd_from_day(d + 7, &cd);
    EXPECT_EQ(cd.month, 3);
    int32_t w = date_dst_rule_day('W', 0, 3, 2, leap, jan1);  // week 2, Wednesday
    date_ymd_from_day(jan1 + w - 1, &cd);
    EXPECT_EQ(cd.weekday, 5);  // Wednesday
    EXPECT_GE(w, 8);
    EXPECT_LE(w, 14);
  }
}

// The C library evaluates POSIX rule texts itself; it serves as the oracle
// wherever the rule is written out in full.
struct Zone {
  // May leave out rules or change times that the oracle text spells out, which puts the defaults
  // under test as well.
  const char* ours;
  const char* oracle;
};

// The caller must have parsed z.ours already, because the conversion reads the session's globals.
// TZ is changed for the whole process, so callers restore it afterwards.
void check_against_oracle(const Zone& z, int64_t t) {
  setenv("TZ", z.oracle, 1);
  // localtime_r need not look at TZ again by itself.
  tzset();
  time_t tt = static_cast<time_t>(t);
  tm lt;
  localtime_r(&tt, &lt);
  LocalDate ld;
  int32_t secs = date_from_epoch(t, g_tz_minutes_west, g_tz_daylight, &ld);
  ASSERT_EQ(ld.year, lt.tm_year + 1900) << z.ours << " " << t;
  ASSERT_EQ(ld.month, lt.tm_mon + 1) << z.ours << " " << t;
  ASSERT_EQ(ld.day, lt.tm_mday) << z.ours << " " << t;
  ASSERT_EQ(ld.yday, lt.tm_yday + 1) << z.ours << " " << t;
  ASSERT_EQ(secs, lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) << z.ours << " " << t;
  ASSERT_EQ(ld.in_dst, lt.tm_isdst > 0 ? 1 : 0) << z.ours << " " << t;
}

TEST_F(TzTest, LocalTimeMatchesTheRuleAcrossYearsAndHemispheres) {
  const Zone zones[] = {
      {"EST5EDT", "EST5EDT,M3.2.0/2,M11.1.0/2"},
      {"CET-1CEST,M3.5.0/2,M10.5.0/3", "CET-1CEST,M3.5.0/2,M10.5.0/3"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "AEST-10AEDT,M10.1.0/2,M4.1.0/3"},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", "NZST-12NZDT,M9.5.0/2,M4.1.0/3"},
      {"IST-5:30", "IST-5:30"},
      {"UTC0", "UTC0"},
      {"HST10", "HST10"},
  };
  const char* saved = std::getenv("TZ");
  // Copied because a later setenv may invalidate the pointer from getenv.
  std::string saved_tz = saved ? saved : "";
  const int years[] = {1970, 1999, 2024, 2037, 2038, 2099, 2100, 2101};
  for (const Zone& z : zones) {
    date_session_reset();
    ASSERT_EQ(date_tz_parse(z.ours), 0) << z.ours;
    for (int y : years) {
      // 719165 is the day number of 1 January 1970, so this is the UTC start of the year in epoch
      // seconds.
      int64_t jan1 = (static_cast<int64_t>(date_day_from_ymd(y, 1, 1)) - 719165) * 86400;
      // Every half hour of the year would be slow under the sanitizers: step
      // by 10 h 17 min, then look closely at the days of the changes.
      for (int64_t t = jan1; t < jan1 + 366 * 86400LL; t += 37020) check_against_oracle(z, t);
      if (!g_tz_daylight) continue;
      // The scan may have left the window on a neighbouring year, so it is set again before its
      // days are read.
      date_dst_init_year(y);
      for (int32_t doy : {g_dst_window.start_day, g_dst_window.end_day}) {
        // Starts a day early: three UTC days hold the local change for zones on both sides of UTC.
        int64_t day0 = jan1 + (doy - 1) * 86400LL - 86400;
        for (int64_t t = day0; t < day0 + 3 * 86400; t += 900) check_against_oracle(z, t);
        for (int64_t t = day0 + 86400 - 1; t < day0 + 86400 + 1; ++t) check_against_oracle(z, t);
      }
    }
  }
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(TzTest, WindowFollowsTheYearBeingConverted) {
  ASSERT_EQ(date_tz_parse("EST5EDT"), 0);
  LocalDate ld;
  // 1 July 2026 12:00 UTC is 08:00 EDT; 1 July 2100 likewise.
  EXPECT_EQ(date_from_epoch(1782907200, 300, 1, &ld), 8 * 3600);
  EXPECT_EQ(ld.in_dst, 1);
  EXPECT_EQ(g_dst_window.year, 2026);
  int64_t t2100 = (static_cast<int64_t>(date_day_from_ymd(2100, 7, 1)) - 719165) * 86400 + 43200;
  EXPECT_EQ(date_from_epoch(t2100, 300, 1, &ld), 8 * 3600);
  EXPECT_EQ(ld.month, 7);
  EXPECT_EQ(ld.day, 1);
  // 2100 is not a leap year: 1 March is day 60.
  int64_t mar1 = (static_cast<int64_t>(date_day_from_ymd(2100, 3, 1)) - 719165) * 86400 + 43200;
  date_from_epoch(mar1, 0, 0, &ld);
  EXPECT_EQ(ld.yday, 60);
  EXPECT_EQ(ld.month, 3);
}

TEST_F(TzTest, Pre2007RuleAndFixedWindow) {
  ASSERT_EQ(date_tz_parse("EST5"), 0);
  date_dst_pre2007();
  // The first text is just a label for messages here; the rule comes from date_dst_pre2007, and
  // 2026 shows that it applies to later years too.
  const Zone z{"EST5 + DSTPRE2007", "EST5EDT,M4.1.0/2,M10.5.0/2"};
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  for (int y : {1987, 2006, 2026}) {
    int64_t jan1 = (static_cast<int64_t>(date_day_from_ymd(y, 1, 1)) - 719165) * 86400;
    for (int64_t t = jan1; t < jan1 + 366 * 86400LL; t += 1800 * 7 + 13) check_against_oracle(z, t);
  }
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
  // A CNF window: day 300 to day 90 (southern), kept for every year.
  date_dst_set_fixed(300, 120, 90, 180);
  LocalDate ld;
  int64_t jan1 = (static_cast<int64_t>(date_day_from_ymd(2031, 1, 1)) - 719165) * 86400;
  // 05:00 UTC is midnight standard time, or 01:00 in summer time. The window starts after it ends,
  // so it wraps over the new year and includes January.
  EXPECT_EQ(date_from_epoch(jan1 + 18000, 300, 1, &ld), 3600);  // 01:00 DST on 1 January
  EXPECT_EQ(ld.in_dst, 1);
  int64_t jun1 = (static_cast<int64_t>(date_day_from_ymd(2031, 6, 1)) - 719165) * 86400;
  date_from_epoch(jun1 + 18000, 300, 1, &ld);
  EXPECT_EQ(ld.in_dst, 0);
  // Unlike a rule, the fixed window is not recomputed for the year being converted.
  EXPECT_EQ(g_dst_window.start_day, 300);
}

}  // namespace
