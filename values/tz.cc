// The TZ rule scanners, the daylight-saving window and local time.
//
// The three scanners are table-driven: a state table gives the next state
// for each character class (98 malformed, 99 done) and the work belongs to
// the state entered. The window is computed for the year of the time being
// converted, so conversions stay right across New Year and in any century.
#include <cstring>

#include "values/date.h"
#include "values/tz.h"

// Parses a time zone text into g_tz_rule, derives from it the daylight-saving window of a year and
// converts clock seconds to local date and time. date_tz_parse walks the zone text and hands times
// and rules to two sub-scanners, which store their results straight into g_tz_rule.
// date_from_epoch fills g_dst_window through date_dst_init_year when the year differs, so code
// that changes the rule sets the window's year to 0. A fixed window bypasses that calculation.
// Offsets count west as positive, so local time is the clock minus the offset.
TimeZoneRule g_tz_rule;
DstWindow g_dst_window{0, 0, 120, 120, 60, 0, 0};
int16_t g_tz_minutes_west = 0;
int16_t g_tz_daylight = 0;

namespace {

constexpr uint8_t BAD = 98;
constexpr uint8_t DONE = 99;

// clang-format off
// Zone text: 8 states x 7 classes (other, digit, -, +, /, ",", ";").
const uint8_t ZONE_NEXT[8][7] = {
    {0, 1, 1, 1, BAD, BAD, BAD},          // 0 std name
    {2, 1, BAD, BAD, BAD, BAD, BAD},      // 1 std offset
    {2, 3, 3, 3, BAD, 4, 4},              // 2 dst name
    {BAD, 3, BAD, BAD, BAD, 4, 4},        // 3 dst offset
    {4, 4, BAD, BAD, 5, 6, BAD},          // 4 start rule
    {BAD, 5, BAD, BAD, BAD, 6, BAD},      // 5 start time
    {6, 6, BAD, BAD, 7, BAD, BAD},        // 6 end rule
    {BAD, 7, BAD, BAD, BAD, BAD, BAD},    // 7 end time
};
// Rule: 9 states x 6 classes (digit, J, W, M, ".", other).
const uint8_t RULE_NEXT[9][6] = {
    {3, 1, 2, 5, BAD, BAD},               // 0 start
    {3, 1, BAD, BAD, BAD, BAD},           // 1 after J
    {3, BAD, 2, BAD, BAD, BAD},           // 2 after W
    {3, BAD, BAD, BAD, 4, DONE},          // 3 number
    {4, BAD, BAD, BAD, BAD, DONE},        // 4 weekday
    {6, BAD, BAD, 5, BAD, BAD},           // 5 after M
    {6, BAD, BAD, BAD, 7, BAD},           // 6 month
    {7, BAD, BAD, BAD, 8, DONE},          // 7 week
    {8, BAD, BAD, BAD, BAD, DONE},        // 8 weekday
};
// Time: 3 states x 3 classes (digit, ":", other).
const uint8_t TIME_NEXT[3][3] = {
    {0, 1, DONE},
    {1, 2, DONE},
    {2, BAD, DONE},
};
// clang-format on

const uint16_t DAYS_BEFORE[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Day number of 1 January 1970.
constexpr int32_t EPOCH_DAY = 719165;

// Shared by the zone scanner and its two sub-scanners. A set fault ends the main loop, and
// negative carries a minus sign to the next offset parsed.
struct TzParser {
  const uint8_t* text;
  uint32_t n;
  bool fault;
  bool negative;  // pending sign of an offset
};

uint8_t char_at(const TzParser* p, uint32_t i) { return i < p->n ? p->text[i] : 0; }

bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Parses a time from position i; stores it by target; returns the position
// of its last character.
uint32_t date_tz_parse_time(TzParser* p, uint32_t i, int target) {
  // Indexed by state: 0 hours, 1 minutes, 2 seconds. Parts that are not given stay 0, so 5:30
  // gives 5 * 3600 + 30 * 60 = 19800.
  uint32_t part[3] = {0, 0, 0};
  uint32_t digits[3] = {0, 0, 0};
  int state = 0;
  uint32_t pos = i;
  for (;;) {
    uint8_t c = char_at(p, pos);
    // The end of the text counts as class 2, which ends the time in whatever state it is.
    int cls = pos < p->n ? date_tz_char_class(2, c) : 2;
    uint8_t next = TIME_NEXT[state][cls];
    if (next == DONE) break;
    if (next == BAD) {
      p->fault = true;
      return pos;
    }
    if (cls == 0) {
      // Digits past the third are counted but not added, so part cannot overflow and the length
      // checks below still reject them.
      if (digits[next] < 3) part[next] = part[next] * 10 + (c - '0');
      ++digits[next];
    }
    state = next;
    ++pos;
  }
  if (digits[0] < 1 || digits[0] > 2 || part[0] > 24) p->fault = true;
  if (state >= 1 && (digits[1] != 2 || part[1] > 59)) p->fault = true;
  if (state >= 2 && (digits[2] != 2 || part[2] > 59)) p->fault = true;
  int32_t v = static_cast<int32_t>(part[0] * 3600 + part[1] * 60 + part[2]);
  switch (target) {
    case 1:
      g_tz_rule.std_offset = p->negative ? -v : v;
      // The sign is used up here, so that it cannot carry over to the daylight offset.
      p->negative = false;
      break;
    case 3:
      g_tz_rule.dst_offset = p->negative ? -v : v;
      p->negative = false;
      break;
    case 5:
      g_tz_rule.start_time = v;
      break;
    case 7:
      g_tz_rule.end_time = v;
      break;
    default:
      break;
  }
  // The caller's loop adds 1 to its index, so the last character used is returned, not the one
  // after it.
  return pos == i ? i : pos - 1;
}

// Parses one change rule from position i and stores it as the start when which is 1, else as the
// end. M3.2.0 passes states 5, 6, 7 and 8 and gives month 3, week 2, weekday 0. A weekday left out
// stays 0, Sunday.
uint32_t date_tz_parse_rule(TzParser* p, uint32_t i, int which) {
  TzRuleDay r{' ', 0, 0, 0};
  bool weekday_part = false;
  uint32_t week = 0, number = 0, weekday = 0, month = 0;
  int state = 0;
  uint32_t pos = i;
  for (;;) {
    uint8_t c = char_at(p, pos);
    int cls = pos < p->n ? date_tz_char_class(1, c) : 5;
    uint8_t next = RULE_NEXT[state][cls];
    if (next == DONE) break;
    if (next == BAD) {
      p->fault = true;
      return pos;
    }
    uint32_t d = cls == 0 ? static_cast<uint32_t>(c - '0') : 0;
    switch (next) {
      case 1:
        r.kind = 'J';
        break;
      case 2:
        r.kind = 'W';
        break;
      case 3:
        // The cap prevents overflow, and a number that reaches it is still far outside the ranges
        // checked below.
        if (number < 100000) number = number * 10 + d;
        break;
      case 4:
        // The table lets a point follow any number, but only a W number may have a weekday here; M
        // takes its weekday in state 8.
        if (r.kind != 'M' && r.kind != 'W') {
          p->fault = true;
          return pos;
        }
        weekday_part = true;
        if (cls == 0 && weekday < 1000) weekday = weekday * 10 + d;
        break;
      case 5:
        r.kind = 'M';
        break;
      case 6:
        if (month < 1000) month = month * 10 + d;
        break;
      case 7:
        if (cls == 0 && week < 1000) week = week * 10 + d;
        break;
      case 8:
        weekday_part = true;
        if (cls == 0 && weekday < 1000) weekday = weekday * 10 + d;
        break;
      default:
        break;
    }
    state = next;
    ++pos;
  }
  switch (r.kind) {
    case ' ':
      // Plain day numbers start at 0 for 1 January, so 365 is the last day of a leap year.
      if (number > 365 || weekday_part) p->fault = true;
      r.number = static_cast<uint16_t>(number);
      break;
    case 'J':
      if (number < 1 || number > 365 || weekday_part) p->fault = true;
      r.number = static_cast<uint16_t>(number);
      break;
    case 'M':
      if (month < 1 || month > 12 || week < 1 || week > 5 || weekday > 6) p->fault = true;
      r.month = static_cast<uint8_t>(month);
      r.number = static_cast<uint16_t>(week);
      r.weekday = static_cast<uint8_t>(weekday);
      break;
    case 'W':
      if (number < 1 || number > 52 || weekday > 6) p->fault = true;
      r.number = static_cast<uint16_t>(number);
      r.weekday = static_cast<uint8_t>(weekday);
      break;
    default:
      p->fault = true;
      break;
  }
  if (which == 1) {
    g_tz_rule.start = r;
  } else {
    g_tz_rule.end = r;
  }
  return pos == i ? i : pos - 1;
}

// Splits local seconds into a calendar date and the second of that day.
void local_civil(int64_t local_seconds, LocalDate* out, int32_t* secs) {
  int64_t days = local_seconds / 86400;
  int64_t rem = local_seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1, second
  // 86399, the last second of 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilDate cd;
  date_ymd_from_day(static_cast<int32_t>(EPOCH_DAY + days), &cd);
  out->year = cd.year;
  out->month = cd.month;
  out->day = cd.day;
  out->yday = cd.yday;
  *secs = static_cast<int32_t>(rem);
}

// Fills in what the zone text left out, recognised by the values date_tz_reset stores. The default
// window runs from the second Sunday of March to the first Sunday of November, both at 02:00.
void apply_dst_defaults() {
  TimeZoneRule& r = g_tz_rule;
  // One hour ahead means 3600 seconds less west: EST5EDT has 18000 as standard offset and gets
  // 14400.
  if (r.dst_offset == 0) r.dst_offset = r.std_offset - 3600;
  if (r.start.kind == 0) r.start = TzRuleDay{'M', 3, 0, 2};
  if (r.start_time < 0) r.start_time = 7200;
  if (r.end.kind == 0) r.end = TzRuleDay{'M', 11, 0, 1};
  if (r.end_time < 0) r.end_time = 7200;
}

}  // namespace

void date_tz_reset() {
  // The times start at -1 because 0 is a valid time, midnight.
  g_tz_rule = TimeZoneRule{0, 0, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, -1, -1};
}

// The class is a column of the table that goes with the mode: 0 zone, 1 rule, otherwise time.
// Digits are column 1 in the zone table but column 0 in the other two, so tables and classes must
// change together.
int date_tz_char_class(int mode, uint8_t c) {
  bool digit = c >= '0' && c <= '9';
  switch (mode) {
    case 0:
      if (digit) return 1;
      switch (c) {
        case '-': return 2;
        case '+': return 3;
        case '/': return 4;
        case ',': return 5;
        case ';': return 6;
        default: return 0;
      }
    case 1:
      if (digit) return 0;
      switch (c) {
        case 'J': case 'j': return 1;
        case 'W': case 'w': return 2;
        case 'M': case 'm': return 3;
        case '.': return 4;
        default: return 5;
      }
    default:
      if (digit) return 0;
      return c == ':' ? 1 : 2;
  }
}

// In EST5EDT,M3.2.0,M11.1.0 the 5 sets the standard offset to 18000, EDT marks daylight saving,
// the commas lead to states 4 and 6, and the two rules are read there. The sub-scanners move i to
// their last character, so the loop goes on right behind it.
int date_tz_parse(const char* text) {
  date_tz_reset();
  TzParser p{reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)),
             false, false};
  int state = 0;
  uint32_t letters = 0;
  bool start_rule = false, end_rule = false;
  bool start_slash = false, end_slash = false;  // a "/" still waiting for its time
  for (uint32_t i = 0; i < p.n && !p.fault; ++i) {
    uint8_t c = p.text[i];
    int cls = date_tz_char_class(0, c);
    uint8_t next = ZONE_NEXT[state][cls];
    if (next == BAD) return BAD;
    state = next;
    switch (state) {
      case 0:
        if (!is_letter(c)) return BAD;
        ++letters;
        break;
      case 1:
        if (letters == 0) return BAD;
        if (c == '-') {
          p.negative = true;
        } else if (c != '+') {
          i = date_tz_parse_time(&p, i, 1);
        }
        break;
      case 2:
        if (!is_letter(c)) return BAD;
        g_tz_rule.dst_present = 1;
        break;
      case 3:
        if (c == '-') {
          p.negative = true;
        } else if (c != '+') {
          i = date_tz_parse_time(&p, i, 3);
        }
        break;
      case 4:
        // A separator only opens the state; the next character begins the rule itself.
        if (c != ',' && c != ';') {
          i = date_tz_parse_rule(&p, i, 1);
          start_rule = true;
        }
        break;
      case 5:
        if (!start_rule) return BAD;
        if (c == '/') {
          start_slash = true;
        } else {
          i = date_tz_parse_time(&p, i, 5);
          start_slash = false;
        }
        break;
      case 6:
        if (!start_rule) return BAD;
        if (c != ',') {
          i = date_tz_parse_rule(&p, i, 0);
          end_rule = true;
        }
        break;
      case 7:
        if (!end_rule) return BAD;
        if (c == '/') {
          end_slash = true;
        } else {
          i = date_tz_parse_time(&p, i, 7);
          end_slash = false;
        }
        break;
      default:
        break;
    }
  }
  if (p.fault) return BAD;
  // The text may not end in the zone name or after a start rule without an end rule. Ending after
  // the daylight name is fine, since the defaults then supply both rules.
  if (state == 0 || state == 4 || state == 5 || (state == 6 && !end_rule)) return BAD;
  if (start_slash || end_slash) return BAD;
  if (g_tz_rule.dst_present) apply_dst_defaults();
  // The session values change only after all checks have passed. EST5EDT gives 300 minutes west.
  g_tz_minutes_west = static_cast<int16_t>(g_tz_rule.std_offset / 60);
  g_tz_daylight = g_tz_rule.dst_present;
  // No real year matches 0, so the next daylight conversion computes the window from the new rule.
  g_dst_window.year = 0;
  return 0;
}

// Finds the day number of the change and returns it as day of the year, counted from 1. For kind
// M, month must be 1 to 12, as it indexes DAYS_BEFORE.
int32_t date_dst_rule_day(uint8_t kind, int month, int weekday, int number, int leap,
                          int32_t jan1_day) {
  int32_t day;
  switch (kind) {
    case 'J':
      // J numbers skip 29 February: J60 is 1 March in every year, which is day 61 of a leap year.
      day = jan1_day + number - 1 + (leap && number >= 60 ? 1 : 0);
      break;
    case 'M': {
      int32_t first = jan1_day + DAYS_BEFORE[month - 1] + (leap && month > 2 ? 1 : 0);
      int wd = (date_weekday_index(first) + 5) % 7;  // 0 = Sunday
      // Goes to the first wanted weekday of the month, then on by whole weeks. In 2024, 1 March is
      // a Friday (5), so M3.2.0 adds 2 days and 7 more to reach 10 March, day 70.
      day = first + (weekday - wd + 7) % 7 + 7 * (number - 1);
      // Week 5 means the last such weekday. If October starts on a Monday, Sunday gives 6 + 28 =
      // 34, beyond its 31 days, so one week is taken off to reach the 28th. One step is enough, as
      // 34 is the largest value possible.
      if (number == 5) {
        // 2001 is a common year; the leap day is added from the flag, because the real year is not
        // passed in.
        int len = date_month_length(2001, month) + (leap && month == 2 ? 1 : 0);
        if (day - first >= len) day -= 7;
      }
      break;
    }
    case 'W': {
      // Week n starts 7 * (n - 1) days after 1 January, whatever weekday that is, and the first
      // wanted weekday from there on is taken.
      int32_t d0 = jan1_day + 7 * (number - 1);
      int wd = (date_weekday_index(d0) + 5) % 7;
      day = d0 + (weekday - wd + 7) % 7;
      break;
    }
    default:  // plain day number, 29 February counted
      day = jan1_day + number;
      break;
  }
  return day - jan1_day + 1;
}

void date_dst_init_year(int32_t year) {
  if (g_dst_window.fixed) return;
  int leap = date_is_leap_year(year) ? 1 : 0;
  int32_t jan1 = date_day_from_ymd(year, 1, 1);
  const TimeZoneRule& r = g_tz_rule;
  g_dst_window.start_day =
      date_dst_rule_day(r.start.kind, r.start.month, r.start.weekday, r.start.number, leap, jan1);
  g_dst_window.start_minute = r.start_time / 60;
  g_dst_window.end_day =
      date_dst_rule_day(r.end.kind, r.end.month, r.end.weekday, r.end.number, leap, jan1);
  g_dst_window.end_minute = r.end_time / 60;
  // Both offsets count west, so standard minus daylight gives the minutes to add: (18000 - 14400)
  // / 60 = 60.
  g_dst_window.adjustment = (r.std_offset - r.dst_offset) / 60;
  g_dst_window.year = year;
}

// Works out standard time first, tests that against the window and shifts it only when inside.
// With daylight 0 the window is neither read nor computed.
int32_t date_from_epoch(int64_t seconds, int minutes_west, int daylight, LocalDate* out) {
  int64_t local = seconds - static_cast<int64_t>(minutes_west) * 60;
  int32_t secs;
  local_civil(local, out, &secs);
  out->in_dst = 0;
  if (!daylight) return secs;
  DstWindow& w = g_dst_window;
  if (!w.fixed && w.year != out->year) date_dst_init_year(out->year);
  int32_t doy = out->yday;
  int32_t minute = secs / 60;
  // A start later than the end means daylight saving runs across New Year: with start 280 and end
  // 95, day 10 is inside.
  bool in = w.start_day <= w.end_day ? (doy >= w.start_day && doy <= w.end_day)
                                     : (doy >= w.start_day || doy <= w.end_day);
  if (in && doy == w.start_day && minute < w.start_minute) in = false;
  // The end is given in daylight time while minute is standard time. An end at minute 120 with
  // adjustment 60 is therefore reached at standard minute 60.
  if (in && doy == w.end_day && minute >= w.end_minute - w.adjustment) in = false;
  if (!in) return secs;
  // The date is worked out again because the added minutes can pass midnight and change day, month
  // or year.
  local_civil(local + static_cast<int64_t>(w.adjustment) * 60, out, &secs);
  out->in_dst = 1;
  return secs;
}

void date_dst_init_year() {
  LocalDate ld;
  // Only the year is wanted, so daylight is passed as 0 and this call does not compute a window
  // itself.
  date_from_epoch(sys_clock_now(), g_tz_minutes_west, 0, &ld);
  date_dst_init_year(ld.year);
}

int32_t date_local_now(LocalDate* out) {
  return date_from_epoch(sys_clock_now(), g_tz_minutes_west, g_tz_daylight, out);
}

int32_t (*g_date_session_now)(LocalDate* out) = date_local_now;

// Replaces the rules but keeps std_offset, so it must follow date_tz_parse, which resets the whole
// rule. A fixed window stays in force.
void date_dst_pre2007() {
  TimeZoneRule& r = g_tz_rule;
  r.start = TzRuleDay{'M', 4, 0, 1};
  r.end = TzRuleDay{'M', 10, 0, 5};
  r.start_time = 7200;
  r.end_time = 7200;
  r.dst_offset = r.std_offset - 3600;
  r.dst_present = 1;
  g_tz_daylight = 1;
  g_dst_window.year = 0;
}

// Days count from 1 and the minutes from midnight, with the end minute in daylight time, as
// date_from_epoch expects. g_tz_daylight is not touched, so conversions using that flag apply the
// window only if it is already set.
void date_dst_set_fixed(int32_t start_day, int32_t start_minute, int32_t end_day,
                        int32_t end_minute) {
  g_dst_window.start_day = start_day;
  g_dst_window.end_day = end_day;
  g_dst_window.start_minute = start_minute;
  g_dst_window.end_minute = end_minute;
  // The shift is taken from the rule at this moment, so a zone parsed later does not change it.
  // Without daylight saving in the rule it is one hour.
  g_dst_window.adjustment =
      g_tz_rule.dst_present ? (g_tz_rule.std_offset - g_tz_rule.dst_offset) / 60 : 60;
  g_dst_window.fixed = 1;
}
