// Field kinds and text widths, numbers and dates between the text image
// and SQL values.
#include "remote/sql_convert.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "dictionary/dictionary.h"
#include "values/date.h"

namespace {

// The February entry is not used for checks: each user works out that month from the year.
constexpr int MONTH_DAYS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Two digits as a number, or -1 if either is not a digit. The caller makes sure that both bytes
// exist.
int two(const char* p) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Day of the year to month and day; February has 29 days in years
// divisible by 4, in both directions.
bool month_day_of(int year, int yday, int* month, int* day) {
  // Takes off whole months until the rest fits: day 60 of 2023 leaves 29 after January and 1 after
  // February, so 1 March; in 2024 it is 29 February.
  for (int m = 0; m < 12; ++m) {
    const int len = m == 1 ? (year % 4 == 0 ? 29 : 28) : MONTH_DAYS[m];
    if (yday <= len) {
      *month = m + 1;
      *day = yday;
      // Day 0 fits into January by the length test, so it is refused here. A day past the year's
      // end runs out of the loop.
      return yday >= 1;
    }
    yday -= len;
  }
  return false;
}

int day_of_year(int year, int month, int day) {
  int n = day;
  for (int m = 1; m < month; ++m) n += m == 2 ? (year % 4 == 0 ? 29 : 28) : MONTH_DAYS[m - 1];
  return n;
}

}  // namespace

// Date types are tested first, so a date field stays a date even if it has a decimals value. That
// value is one above the real count, so a whole number has 1 and still counts as numeric.
SqlColumnKind sql_column_kind(const uint8_t* desc) {
  const int date_type = dict_attr_value_kind(desc);
  if (date_type >= 1 && date_type <= 7) return SQL_KIND_DATE;
  if (dict_attr_decimals(desc) != 0) return SQL_KIND_NUMERIC;
  return SQL_KIND_TEXT;
}

uint16_t sql_text_width(const uint8_t* desc) {
  const int width = dict_attr_stored_len(desc);
  const int date_type = dict_attr_value_kind(desc);
  const int kind = dict_attr_storage_code(desc);
  if (date_type == 4) return 5;
  // Type 5 stored in 6 bytes also carries a time, hence 12 characters; other dates show 6, and
  // type 4 shows two year digits and three day digits.
  if (date_type >= 1 && date_type <= 7) return date_type == 5 && width == 6 ? 12 : 6;
  if (kind > 2) return dict_field_width(width, kind, 0, dict_attr_decimals(desc));
  return static_cast<uint16_t>(width);
}

// The base width depends on k, then two places are added independently: w 4, k 3, e 3 gives 10,
// then 11, then 12. With e 1 the last place is not added.
uint16_t sql_numeric_text_width(int w, int k, int e) {
  if (k == 0 && e == 0) return static_cast<uint16_t>(w);
  int base;
  switch (k) {
    case 3:
    case 5: base = w <= 3 ? 2 * w + 1 : w <= 5 ? 2 * w + 2 : 2 * w + 3; break;
    case 4: base = w <= 2 ? 2 * w + 1 : w <= 4 ? 2 * w + 2 : w <= 7 ? 2 * w + 3 : 2 * w + 4; break;
    case 6:
    case 12: base = 2 * w; break;
    case 7: base = w == 10 ? 16 : (e % 2 == 1 ? 2 * w - 2 : 2 * w - 3); break;
    case 8: base = 8; break;
    case 9: base = 14; break;
    case 10:
    case 11: base = 2 * w - 1; break;
    default: base = w; break;
  }
  if (k == 3 || (k >= 5 && k <= 10) || k == 13) ++base;
  if (k >= 3 && k <= 15 && e != 1) ++base;
  return static_cast<uint16_t>(base < 0 ? 0 : base);
}

// Gives -1 for a field without a decimals value and 0 for a whole number; callers treat both as no
// decimals.
int sql_field_decimals(const uint8_t* desc) { return dict_attr_decimals(desc) - 1; }

std::string sql_number_to_text(const char* number, const uint8_t* desc, int w) {
  const int d = sql_field_decimals(desc);
  std::string t = number;
  const size_t point = t.find('.');
  if (d <= 0) {
    if (point != std::string::npos) t.resize(point);
  } else {
    // Integer text meeting a field with decimals gets the point and d zeros.
    if (point == std::string::npos) t += '.';
    const size_t have = t.size() - t.find('.') - 1;
    if (have < static_cast<size_t>(d)) t.append(static_cast<size_t>(d) - have, '0');
    // Extra decimals are cut, not rounded: "12.345" with two decimals becomes "12.34".
    if (have > static_cast<size_t>(d)) t.resize(t.find('.') + 1 + static_cast<size_t>(d));
  }
  // Runs after the cut, because "-0.004" only turns into a zero, "-0.00", once its last digit is
  // gone.
  if (t == "-0" || t.find_first_not_of("-0.") == std::string::npos) {
    if (!t.empty() && t[0] == '-') t.erase(0, 1);  // no negative zero
  }
  const bool numeric_kind = dict_attr_storage_code(desc) > 2;
  if (static_cast<int>(t.size()) < w) t.insert(0, static_cast<size_t>(w) - t.size(), numeric_kind ? '0' : ' ');
  if (static_cast<int>(t.size()) < w) t.append(static_cast<size_t>(w) - t.size(), '0');
  if (numeric_kind) {
    // Zero filling puts the zeros before the sign, so it is moved to the front: "-5" at width 5
    // becomes "000-5", then "-0005".
    const size_t minus = t.find('-');
    if (minus != std::string::npos && minus != 0) {
      t[minus] = '0';
      t[0] = '-';
    }
  }
  t.resize(static_cast<size_t>(w < 0 ? 0 : w));
  return t;
}

// The value is copied out with memcpy, so the buffer needs no alignment. Each type without a case
// of its own is read as a double, so the buffer must hold one.
std::string sql_number_from_c(SQLSMALLINT c_type, const void* value, int decimals) {
  char buf[64];
  switch (c_type) {
    case SQL_C_LONG: {
      SQLINTEGER v;
      std::memcpy(&v, value, sizeof v);
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v));
      break;
    }
    case SQL_C_SHORT: {
      SQLSMALLINT v;
      std::memcpy(&v, value, sizeof v);
      std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
      break;
    }
    case SQL_C_FLOAT: {
      float v;
      std::memcpy(&v, value, sizeof v);
      std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, static_cast<double>(v));
      break;
    }
    default: {
      double v;
      std::memcpy(&v, value, sizeof v);
      // Rounded to the field's decimals: significant digits alone would
      // keep binary noise in the last places.
      std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, v);
      break;
    }
  }
  return buf;
}

// Drops blanks and commas, so "1,234.50" becomes "1234.50". Blank text is "0", while an empty
// result means not a number, as for "12-", a second point or a sign alone.
std::string sql_number_for_sql(const char* text, size_t len) {
  std::string out;
  bool digit = false, point = false, sign = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (c == ' ' || c == ',') continue;
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else if ((c == '-' || c == '+') && !sign && out.empty()) {
      sign = true;
    } else {
      return std::string();
    }
    out.push_back(c);
  }
  if (out.empty()) return "0";
  return digit ? out : std::string();
}

// Gives the order of the parts: 0 month-day-year, 1 day-month-year, 2 year-month-day, 3 year and
// day of the year. Types without a fixed order follow g_date_order.
int sql_date_layout(int date_type) {
  switch (date_type) {
    case 2: return 2;
    case 4: return 3;
    case 5:
    case 6:
    case 7: return 0;
    default: return g_date_order == 'D' ? 1 : g_date_order == 'Y' ? 2 : 0;
  }
}

// Picks the century by a window around the current UTC year. If that ends in 25, then 10 gives
// 2010, 75 gives 2075 and 76 gives 1976.
int sql_full_year(int y) {
  std::time_t now = static_cast<std::time_t>(sys_clock_now());
  std::tm tm {};
  gmtime_r(&now, &tm);
  const int c = (tm.tm_year + 1900) % 100;
  if (y < c) return (c < 50 || c - y > 49) ? 2000 + y : 1900 + y;
  if (c >= 50) return 1900 + y;
  return y - c > 50 ? 1900 + y : 2000 + y;
}

std::string sql_date_to_text(const TIMESTAMP_STRUCT& ts, int date_type, int width) {
  std::string out(static_cast<size_t>(width), ' ');
  // An all-zero date becomes blanks, the counterpart of sql_date_from_text, which reads blanks as
  // an all-zero date.
  if (ts.year == 0 && ts.month == 0 && ts.day == 0) return out;
  char t[12];
  const int yy = ts.year % 100;
  switch (sql_date_layout(date_type)) {
    case 1: put2(t, ts.day), put2(t + 2, ts.month), put2(t + 4, yy); break;
    case 2: put2(t, yy), put2(t + 2, ts.month), put2(t + 4, ts.day); break;
    case 3: {
      const int n = day_of_year(ts.year, ts.month, ts.day);
      put2(t, yy);
      // put2 writes only two digits, so the hundreds go separately: 1 March 2024 is day 61 and
      // gives "24061".
      t[2] = static_cast<char>('0' + n / 100);
      put2(t + 3, n % 100);
      t[5] = ' ';
      break;
    }
    default: put2(t, ts.month), put2(t + 2, ts.day), put2(t + 4, yy); break;
  }
  put2(t + 6, ts.hour), put2(t + 8, ts.minute), put2(t + 10, ts.second);
  // All 12 characters are built each time and the width decides how many are used: 6 leaves out
  // the time, and places beyond 12 stay blank.
  std::memcpy(out.data(), t, static_cast<size_t>(width < 12 ? width : 12));
  return out;
}

// Returns 1 for a date, 0 for blank or empty text and -1 for an invalid one. After -1 the
// structure may be partly filled and must not be used.
int sql_date_from_text(const char* text, size_t len, int date_type, TIMESTAMP_STRUCT* ts) {
  *ts = TIMESTAMP_STRUCT{};
  size_t blank = 0;
  while (blank < len && text[blank] == ' ') ++blank;
  if (blank == len) return 0;
  const int layout = sql_date_layout(date_type);
  // The length is checked before the digits are read, since two() does not know where the text
  // ends.
  if (len < (layout == 3 ? 5u : 6u)) return -1;
  int y, m, d;
  if (layout == 3) {
    y = two(text);
    const int hi = text[2] >= '0' && text[2] <= '9' ? text[2] - '0' : -1;
    const int lo = two(text + 3);
    if (y < 0 || hi < 0 || lo < 0) return -1;
    if (!month_day_of(sql_full_year(y), hi * 100 + lo, &m, &d)) return -1;
  } else {
    const int a = two(text), b = two(text + 2), c = two(text + 4);
    if (a < 0 || b < 0 || c < 0) return -1;
    if (layout == 1) {
      d = a, m = b, y = c;
    } else if (layout == 2) {
      y = a, m = b, d = c;
    } else {
      m = a, d = b, y = c;
    }
  }
  const int year = sql_full_year(y);
  if (m < 1 || m > 12 || d < 1 || d > (m == 2 ? (year % 4 == 0 ? 29 : 28) : MONTH_DAYS[m - 1])) return -1;
  ts->year = static_cast<SQLSMALLINT>(year);
  ts->month = static_cast<SQLUSMALLINT>(m);
  ts->day = static_cast<SQLUSMALLINT>(d);
  // The time is read only when all 12 characters are there; a shorter text leaves it at midnight.
  if (len >= 12 && layout != 3) {
    const int hh = two(text + 6), mi = two(text + 8), ss = two(text + 10);
    if (hh < 0 || mi < 0 || ss < 0 || hh > 23 || mi > 59 || ss > 59) return -1;
    ts->hour = static_cast<SQLUSMALLINT>(hh);
    ts->minute = static_cast<SQLUSMALLINT>(mi);
    ts->second = static_cast<SQLUSMALLINT>(ss);
  }
  return 1;
}

// Writes an ODBC escape literal. The time is included only for a 12-character field on a column
// that is not a plain date.
std::string sql_date_to_literal(const TIMESTAMP_STRUCT& ts, int width, SQLSMALLINT sql_type) {
  char buf[80];
  const bool date_only = sql_type == SQL_DATE || sql_type == SQL_TYPE_DATE;
  if (date_only || width != 12) {
    std::snprintf(buf, sizeof buf, "{d '%04d-%02d-%02d'}", ts.year, ts.month, ts.day);
  } else {
    std::snprintf(buf, sizeof buf, "{ts '%04d-%02d-%02d %02d:%02d:%02d'}", ts.year, ts.month, ts.day, ts.hour,
                  ts.minute, ts.second);
  }
  return buf;
}
