// Session setting statements: SETCTC, SETCTL, SETDRIVE, SETDAY, SETTIME
// and SETTERM.
#include "interpreter/set_verbs.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "interpreter/program_verbs.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/tz.h"
#include "values/values.h"

int32_t g_time_offset = 0;
uint8_t g_day_text[8] = {};
uint8_t g_day_text_set = 0;

namespace {

constexpr int32_t SECONDS_PER_DAY = 86400;

// A number as mantissa times a power of ten.
bool number_parts(const ValueCell* c, int64_t* mantissa, int* exponent) {
  switch (c->kind) {
    case VALUE_INT: *mantissa = val_int(c); *exponent = 0; return true;
    case VALUE_HUNDREDTHS: *mantissa = val_int(c); *exponent = -2; return true;
    case VALUE_DECIMAL: *mantissa = num_mantissa(c); *exponent = static_cast<int8_t>(c->exponent); return true;
    default: return false;
  }
}

}  // namespace

bool set_integer_operand(const ValueCell* c, int64_t* out) {
  int64_t m;
  int e;
  if (!number_parts(c, &m, &e)) return false;
  for (; e > 0; --e) {
    if (m > (int64_t{1} << 40) || m < -(int64_t{1} << 40)) return false;
    m *= 10;
  }
  for (; e < 0; ++e) {
    if (m % 10 != 0) return false;
    m /= 10;
  }
  *out = m;
  return true;
}

namespace {

int32_t seconds_of_day_now() {
  LocalDate today{};
  return date_local_now(&today);
}

int32_t shifted_time_of_day(int32_t clock_seconds) {
  int32_t s = (clock_seconds + g_time_offset) % SECONDS_PER_DAY;
  return s < 0 ? s + SECONDS_PER_DAY : s;
}

int two_digits(const uint8_t* t) { return (t[0] - '0') * 10 + (t[1] - '0'); }

// DAY and TIM as the date functions read them, from one clock reading: the
// SETDAY date (month first, as SETDAY checked it; years 50-99 in the
// 1900s, like any two-digit DAY year) and the clock's time moved by
// SETTIME.
int32_t session_now(LocalDate* out) {
  const int32_t clock_seconds = date_local_now(out);
  if (g_day_text_set) {
    const int yy = two_digits(g_day_text + 6);
    out->year = (yy >= 50 ? 1900 : 2000) + yy;
    out->month = static_cast<uint8_t>(two_digits(g_day_text));
    out->day = static_cast<uint8_t>(two_digits(g_day_text + 3));
    out->yday = static_cast<uint16_t>(date_day_from_ymd(out->year, out->month, out->day) -
                                      date_day_from_ymd(out->year, 1, 1) + 1);
  }
  return shifted_time_of_day(clock_seconds);
}

}  // namespace

int32_t sys_time_of_day() { return shifted_time_of_day(seconds_of_day_now()); }

int set_day_check(const uint8_t* t, uint32_t n) {
  if (n != 8) return 46;
  if (t[2] != t[5] || (t[2] >= '0' && t[2] <= '9')) return 20;
  for (int i : {0, 1, 3, 4, 6, 7}) {
    if (t[i] < '0' || t[i] > '9') return 20;
  }
  const int month = (t[0] - '0') * 10 + (t[1] - '0');
  const int day = (t[3] - '0') * 10 + (t[4] - '0');
  const int year = (t[6] - '0') * 10 + (t[7] - '0');
  static const int LENGTHS[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > LENGTHS[month - 1]) return 40;
  if (month == 2 && day == 29 && year % 4 != 0) return 40;
  return 0;
}

ValueCell* verb_setctl(ValueCell* top) {
  int64_t v;
  // Any integer: CTL also holds the negative codes of the cursor and
  // function keys, which a program may set to simulate such a key.
  if (!set_integer_operand(top, &v) || v < INT32_MIN || v > INT32_MAX) {
    err_raise(41);
    return top;
  }
  g_ctl_value = static_cast<int32_t>(v);
  return top + 1;
}

ValueCell* verb_setday(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(41);
    return top;
  }
  const uint8_t* t = val_string_bytes(top);
  const uint32_t n = val_string_len(top);
  const int err = set_day_check(t, n);
  if (err != 0) {
    err_raise(err);
    return top;
  }
  g_date_delimiter = t[2];
  std::memcpy(g_day_text, t, 8);
  g_day_text_set = 1;
  g_date_session_now = session_now;
  // The daylight-saving window follows the year of the offset clock.
  LocalDate now{};
  date_from_epoch(sys_clock_now() + g_time_offset, g_tz_minutes_west, 0, &now);
  if (g_dst_window.year != now.year && !g_dst_window.fixed) date_dst_init_year(now.year);
  return top + 1;
}

ValueCell* verb_settime(ValueCell* top) {
  int64_t m;
  int e;
  if (!number_parts(top, &m, &e)) {
    err_raise(41);
    return top;
  }
  // Hours times 3600, cut to whole seconds; far out of range stays out.
  if (m > (int64_t{1} << 46) || m < -(int64_t{1} << 46)) {
    err_raise(40);
    return top;
  }
  int64_t seconds = m * 3600;
  for (; e > 0; --e) {
    if (seconds > SECONDS_PER_DAY || seconds < 0) break;
    seconds *= 10;
  }
  for (; e < 0; ++e) seconds /= 10;
  if (seconds < 0 || seconds >= SECONDS_PER_DAY) {
    err_raise(40);
    return top;
  }
  g_time_offset = static_cast<int32_t>(seconds) - seconds_of_day_now();
  g_date_session_now = session_now;
  return top + 1;
}
