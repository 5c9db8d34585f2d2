// The calendar behind day numbers, the name tables and the clock seam.
#include <cstring>
#include <ctime>

#include "values/date.h"
#include "values/errors.h"
#include "values/tz.h"

// Converts calendar dates to day numbers and back, holds the names, order, delimiter and mask that
// the date text code reads, and supplies the time in seconds. Both conversions pass through Julian
// Day Numbers, on the Julian calendar up to 2 September 1752 and the Gregorian one from 14
// September. Parsed fields enter through date_fields_to_day, which checks them before
// date_day_from_ymd does the arithmetic; formatting takes the opposite path through
// date_ymd_from_day. The settings are shared globals that date_session_reset puts back to their
// defaults.
uint8_t g_month_name_buf[MONTH_NAME_BUF];
uint8_t g_day_name_buf[DAY_NAME_BUF];
const uint8_t* g_month_names[12];
uint8_t g_month_name_lengths[12];
const uint8_t* g_day_names[7];
uint8_t g_day_name_lengths[7];
uint8_t g_date_order = 'M';
uint8_t g_date_delimiter = '/';
uint8_t g_date_mask[DATE_MASK_MAX];
uint16_t g_date_mask_len = 0;
uint8_t g_date_value_check = 0;

namespace {

const char* const DEFAULT_MONTHS[12] = {"JANUARY", "FEBRUARY", "MARCH",     "APRIL",
                                        "MAY",     "JUNE",     "JULY",      "AUGUST",
                                        "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};
const char* const DEFAULT_DAYS[7] = {"FRIDAY",    "SATURDAY", "SUNDAY", "MONDAY",
                                     "TUESDAY", "WEDNESDAY", "THURSDAY"};

// Julian Day Numbers are computed with the years moved up by 12000 (a whole
// number of 4- and 400-year cycles) so that every division is on positive
// values; 12000 Julian years are 4383000 days.
constexpr int32_t YEAR_SHIFT = 12000;
constexpr int32_t JULIAN_SHIFT_DAYS = 4383000;
// 12000 Gregorian years (30 cycles of 146097 days).
constexpr int32_t GREGORIAN_SHIFT_DAYS = 4382910;

bool g_clock_frozen = false;
int64_t g_clock_value = 0;

// Years start in March here: January and February get a = 1 and belong to the year before, so a
// leap day comes last and shifts no later month. (153 * mm + 2) / 5 is the number of days before
// the month: March 0, April 31, May 61.
int64_t jdn_julian(int32_t astro_year, int m, int d) {
  int a = (14 - m) / 12;
  int64_t y = static_cast<int64_t>(astro_year) + YEAR_SHIFT + 4800 - a;
  int mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * y + y / 4 - 32083 - JULIAN_SHIFT_DAYS;
}

int64_t jdn_gregorian(int32_t astro_year, int m, int d) {
  int a = (14 - m) / 12;
  int64_t y = static_cast<int64_t>(astro_year) + YEAR_SHIFT + 4800 - a;
  int mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045 -
         GREGORIAN_SHIFT_DAYS;
}

// Inverse of the two functions above, with the same March-based year: m = 0 is March and m = 10 is
// January, so m / 10 is 1 just for January and February and moves them into the next civil year.
void civil_from_jdn(int64_t jdn, bool gregorian, int32_t* astro_year, int* month, int* day) {
  int64_t c, yy;
  if (gregorian) {
    int64_t a = jdn + GREGORIAN_SHIFT_DAYS + 32044;
    // b counts whole centuries and c the days left in that century; from there the steps equal the
    // Julian branch.
    int64_t b = (4 * a + 3) / 146097;
    c = a - 146097 * b / 4;
    int64_t d = (4 * c + 3) / 1461;
    int64_t e = c - 1461 * d / 4;
    int64_t m = (5 * e + 2) / 153;
    *day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
    *month = static_cast<int>(m + 3 - 12 * (m / 10));
    yy = 100 * b + d - 4800 + m / 10;
  } else {
    c = jdn + JULIAN_SHIFT_DAYS + 32082;
    int64_t d = (4 * c + 3) / 1461;
    int64_t e = c - 1461 * d / 4;
    int64_t m = (5 * e + 2) / 153;
    *day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
    *month = static_cast<int>(m + 3 - 12 * (m / 10));
    yy = d - 4800 + m / 10;
  }
  *astro_year = static_cast<int32_t>(yy - YEAR_SHIFT);
}

// Packs the names end to end in buf, which must hold each length plus one byte: 86 bytes for the
// default months, 57 for the days. The pointers lead into buf, so rewriting it changes the names
// behind them. The closing 0 lets three-letter output pad a shorter name with blanks.
void store_names(const char* const* names, int count, uint8_t* buf, const uint8_t** ptrs,
                 uint8_t* lens) {
  uint8_t* p = buf;
  for (int i = 0; i < count; ++i) {
    size_t n = std::strlen(names[i]);
    std::memcpy(p, names[i], n);
    p[n] = 0;
    ptrs[i] = p;
    lens[i] = static_cast<uint8_t>(n);
    p += n + 1;
  }
}

uint8_t upper_byte(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  // 0xF7 and 0xFF are left alone because in Latin-1 they have no capital 32 places lower.
  if (c >= 0xE0 && c != 0xF7 && c != 0xFF) return static_cast<uint8_t>(c - 32);
  return c;
}

void raise_invalid() { err_raise(g_date_value_check ? 167 : 41); }

}  // namespace

void date_session_reset() {
  store_names(DEFAULT_MONTHS, 12, g_month_name_buf, g_month_names, g_month_name_lengths);
  store_names(DEFAULT_DAYS, 7, g_day_name_buf, g_day_names, g_day_name_lengths);
  g_date_order = 'M';
  g_date_delimiter = '/';
  // The size less one keeps the terminating 0 out of the mask.
  date_set_mask(reinterpret_cast<const uint8_t*>(DATE_MASK_DEFAULT),
                static_cast<uint16_t>(sizeof(DATE_MASK_DEFAULT) - 1));
  g_date_value_check = 0;
  date_tz_reset();
  g_tz_minutes_west = 0;
  g_tz_daylight = 0;
  g_dst_window = DstWindow{0, 0, 120, 120, 60, 0, 0};
}

namespace {
// The tables hold their defaults before any session start runs.
struct DateStartValues {
  DateStartValues() { date_session_reset(); }
} g_date_start_values;
}  // namespace

void date_set_mask(const uint8_t* text, uint16_t len) {
  if (len > DATE_MASK_MAX) len = DATE_MASK_MAX;
  // memmove allows a source that overlaps the stored mask; when the source is the mask itself,
  // just the length changes.
  if (text != g_date_mask) std::memmove(g_date_mask, text, len);
  g_date_mask_len = len;
}

int64_t sys_clock_now() {
  if (g_clock_frozen) return g_clock_value;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}
// Until sys_clock_release is called, sys_clock_now keeps returning this one value; it does not
// tick on.
void sys_clock_set(int64_t seconds) {
  g_clock_frozen = true;
  g_clock_value = seconds;
}
void sys_clock_release() { g_clock_frozen = false; }

bool date_is_leap_year(int32_t year) {
  if (year < 0) return ((year + 1) & 3) == 0;  // -1, -5, ... (astronomical 0, -4)
  // Julian rule: 1700 is a leap year here, while 1800 falls to the Gregorian rule below and is
  // not.
  if (year <= 1752) return (year & 3) == 0;
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int date_month_length(int32_t year, int month) {
  static const uint8_t LEN[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) return date_is_leap_year(year) ? 29 : 28;
  // A count of days, not the last day's number: September 1752 still ends on the 30th.
  if (year == 1752 && month == 9) return 19;
  return LEN[month - 1];
}

// There is no year 0 between -1 and 1, so negative years move up by one to astronomical numbering.
// Their offset differs by one as well: 31 December of year -1 is day -1, and 1 January of year 1
// is day 1.
int32_t date_day_from_ymd(int32_t year, int month, int day) {
  if (year < 0) return static_cast<int32_t>(jdn_julian(year + 1, month, day) - 1721424);
  // 2 September 1752 gives 639798 and 14 September 639799, so the numbers run on without a gap.
  // The skipped 3-13 September would take the Julian branch and collide with later dates;
  // date_fields_to_day refuses them first.
  bool greg = year > 1752 || (year == 1752 && (month > 9 || (month == 9 && day >= 14)));
  int64_t jdn = greg ? jdn_gregorian(year, month, day) : jdn_julian(year, month, day);
  return static_cast<int32_t>(jdn - 1721423);
}

// Index 0 is Friday, as in DEFAULT_DAYS. Days 0 and -1 are the same date, so the negative side is
// shifted by one: -1 gives (8 - 1) % 7 = 0, also Friday, and -2 gives 6, Thursday.
int date_weekday_index(int32_t day) {
  if (day >= 0) return day % 7;
  return (8 - ((-day) % 7)) % 7;
}

void date_ymd_from_day(int32_t day, CivilDate* out) {
  // Days 0 and -1 both become 1721423, 31 December; they differ only in the year reported, 0
  // against -1.
  int64_t jdn = day >= 0 ? day + 1721423LL : day + 1721424LL;
  int32_t astro;
  int m, d;
  civil_from_jdn(jdn, day >= DAY_GREGORIAN_FIRST, &astro, &m, &d);
  int32_t year = day >= 0 ? astro : astro - 1;  // day 0: 31 December of year 0
  out->year = year;
  out->month = static_cast<uint8_t>(m);
  out->day = static_cast<uint8_t>(d);
  // The table count gives 1752 the day numbers DDD shows: from 14
  // September on it runs as if 3-13 September were there (258 = 14 Sep).
  static const uint16_t DAYS_BEFORE[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int32_t yday = DAYS_BEFORE[m - 1] + d + (m > 2 && date_is_leap_year(year) ? 1 : 0);
  out->yday = static_cast<uint16_t>(yday);
  out->weekday = static_cast<uint8_t>(date_weekday_index(day));
}

// Returns 0 after most errors, but 0 is also a valid day number, so date_parse compares
// g_err_guard before and after the call instead of testing the result.
int32_t date_fields_to_day(const DateFields* f) {
  if (f->yday_given && f->month_given) {
    err_raise(26);
    return 0;
  }
  // Without a year the date falls in year 1, which is not a leap year, so 29 February is then
  // refused.
  int32_t year = f->year_given ? f->year : 1;
  int month = f->month;
  int mday = f->mday;
  if (!f->mday_given && !f->yday_given) mday = 1;
  bool bad = false;
  if (!f->yday_given) {
    // The month counts from 0 here, unlike in date_day_from_ymd, hence the month + 1 in the calls
    // below.
    if (mday < 1 || mday > 31 || month >= 12) bad = true;
  } else if (month >= 12) {
    bad = true;
  }
  if (f->year_given && year == 0) bad = true;
  if (bad) {
    raise_invalid();
    return 0;
  }
  bool leap = date_is_leap_year(year);
  int32_t jan1 = date_day_from_ymd(year, 1, 1);
  int32_t result;
  if (f->yday_given) {
    int32_t yd = f->yday;
    int32_t max = leap ? 366 : 365;
    if (yd < 1 || yd > max) {
      raise_invalid();
      return 0;
    }
    // 1752 counts its days of the year as if 3-13 September existed: from
    // 247 on eleven come off, so 247-257 name 23 August to 2 September and
    // 258 is 14 September.
    result = jan1 + yd - 1 - (year == 1752 && yd > 246 ? 11 : 0);
  } else {
    int len = date_month_length(year, month + 1);
    if (year == 1752 && month == 8) {
      if (mday >= 3 && mday <= 13) {
        raise_invalid();
        return 0;
      }
      // The length of 19 would refuse 20-30 September, which did exist.
      len = 30;
    }
    if (mday > len) {
      raise_invalid();
      return 0;
    }
    result = date_day_from_ymd(year, month + 1, mday);
  }
  if (f->weekday_given && date_weekday_index(result) != f->weekday - 1) {
    raise_invalid();
    return result;
  }
  return result;
}

// The longest matching name wins, and of equally long ones the first. Only the text is raised to
// upper case, so stored names must already be in capitals. Without a match the result is 12 and
// the length 0.
int date_month_index(const uint8_t* text, uint32_t avail, uint32_t* name_len) {
  int best = 12;
  uint32_t best_len = 0;
  for (int i = 0; i < 12; ++i) {
    uint32_t n = g_month_name_lengths[i];
    // Also skips empty names, which would otherwise match any text.
    if (n > avail || n <= best_len) continue;
    uint32_t k = 0;
    while (k < n && upper_byte(text[k]) == g_month_names[i][k]) ++k;
    if (k == n) {
      best = i;
      best_len = n;
    }
  }
  if (name_len != nullptr) *name_len = best_len;
  return best;
}

// ---- date group reordering -------------------------------------------------

void date_swap_groups(ValueCell* text, int kind) {
  uint8_t* p = val_string_bytes(text);
  uint32_t n = val_string_len(text);
  auto swap_range = [&](uint32_t a, uint32_t b, uint32_t len) {
    // A text too short for both groups stays as it is.
    if (a + len > n || b + len > n) return;
    for (uint32_t i = 0; i < len; ++i) {
      uint8_t t = p[a + i];
      p[a + i] = p[b + i];
      p[b + i] = t;
    }
  };
  uint8_t tmp[8];
  switch (kind) {
    case 0:
    case 4:
      swap_range(0, 2, 2);
      break;
    case 1:  // AABBCC -> BBCCAA
      if (n < 6) return;
      std::memcpy(tmp, p, 2);
      std::memmove(p, p + 2, 4);
      std::memcpy(p + 4, tmp, 2);
      break;
    case 2:  // AABBCC -> CCAABB
      if (n < 6) return;
      std::memcpy(tmp, p + 4, 2);
      std::memmove(p + 2, p, 4);
      std::memcpy(p, tmp, 2);
      break;
    case 3:
      swap_range(0, 4, 2);
      break;
    case 5:
      swap_range(0, 4, 4);
      break;
    // Day-month-year to year-month-day, where the order of the swaps matters: 24121999 becomes
    // 12241999, then 19991224. Case 7 undoes this by swapping in reverse order.
    case 6:
      date_swap_groups(text, 0);
      date_swap_groups(text, 5);
      break;
    case 7:
      date_swap_groups(text, 5);
      date_swap_groups(text, 0);
      break;
    default:
      break;
  }
}

// Direction 1 stands for month-day-year, 2 for year-month-day and 3 for day-month-year; to_fixed
// converts from the session's order into that form, otherwise back. Where both already agree, kind
// stays -1 and the text is untouched.
void date_reorder_fields(ValueCell* text, int direction, int to_fixed) {
  uint32_t n = val_string_len(text);
  int kind = -1;
  switch (g_date_order) {
    case 'M':
      // Six digits need a rotation, which has a direction: 122499 becomes 991224 with kind 2 and
      // returns with kind 1. With eight digits, swapping the halves is its own inverse.
      if (direction == 2) kind = n == 8 ? 5 : (to_fixed ? 2 : 1);
      else if (direction == 3) kind = 0;
      break;
    case 'D':
      if (direction == 1) kind = 0;
      else if (direction == 2) kind = n == 8 ? (to_fixed ? 6 : 7) : 3;
      break;
    case 'Y':
      if (direction == 1) kind = to_fixed ? 1 : 2;
      else if (direction == 3) kind = 3;
      break;
    default:
      break;
  }
  if (kind >= 0) date_swap_groups(text, kind);
}
