// Session setting statements: SETCTC, SETCTL, SETDRIVE, SETDAY, SETTIME
// and SETTERM.
#include "interpreter/set_verbs.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "files/io.h"
#include "interpreter/console_io.h"
#include "interpreter/device_functions.h"
#include "interpreter/program_verbs.h"
#include "remote/remote.h"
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

// The whole value of an integer operand; false for a string or a fraction.
bool integer_value(const ValueCell* c, int64_t* out) {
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

int32_t seconds_of_day_now() {
  LocalDate today{};
  return date_local_now(&today);
}

}  // namespace

int32_t sys_time_of_day() {
  int32_t s = (seconds_of_day_now() + g_time_offset) % SECONDS_PER_DAY;
  return s < 0 ? s + SECONDS_PER_DAY : s;
}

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
  if (!integer_value(top, &v) || v < INT32_MIN || v > INT32_MAX) {
    err_raise(41);
    return top;
  }
  g_ctl_value = static_cast<int32_t>(v);
  return top + 1;
}

ValueCell* verb_setdrive(ValueCell* top) {
  int drive = -1;
  if (top->kind == VALUE_STRING) {
    const uint8_t* t = val_string_bytes(top);
    const uint32_t n = val_string_len(top);
    uint8_t letter = n >= 1 ? static_cast<uint8_t>(t[0] & ~0x20) : 0;
    if (n == 0 || n > 2 || (n == 2 && t[1] != ':') || letter < 'A' || letter > 'Z') {
      err_raise(17);
      return top;
    }
    drive = letter - 'A';
  } else {
    int64_t v;
    if (!integer_value(top, &v)) {
      err_raise(41);
      return top;
    }
    drive = v < 0 || v > 25 ? -1 : static_cast<int>(v);
  }
  if (drive < 0 || os_set_drive(drive + 1) != 0) {
    err_raise(17);
    return top;
  }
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
  return top + 1;
}

ValueCell* verb_setctc(ValueCell* top) {
  int64_t v;
  if (!integer_value(top, &v) || v < 0 || v > UINT16_MAX) {
    err_raise(41);
    return top;
  }
  DeviceEntry* device = dev_find_foreign_disk(top + 1);
  if (device == nullptr) {
    err_raise(14);
    return top;
  }
  // The request goes to the named disk's server; the current device is
  // put back before any error is raised.
  DeviceEntry* const saved = g_cur_device;
  g_cur_device = device;
  g_io_status = 0;
  const int failed = net_ffs_set_ctc(static_cast<uint16_t>(v));
  g_cur_device = saved;
  if (failed != 0) {
    err_raise(150);
    return top;
  }
  return top + 2;
}

ValueCell* verb_setterm(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(41);
    return top;
  }
  // 1-3. The model's definition from the configuration file, which is
  // closed again whatever happens.
  std::vector<uint8_t> def;
  const int error = term_config_model(val_string_bytes(top), val_string_len(top), &def);
  if (error != 0) {
    err_raise(error);
    return top;
  }
  // 4. Channel 0 again: it must be the control terminal.
  g_channel_no = 0;
  const uint32_t previous = chan_select(0);
  if (g_result_is_error || g_cur_file == nullptr || g_cur_file->device_class != DEVCLASS_TERMINAL ||
      g_cur_device == nullptr || !g_cur_device->control_terminal) {
    g_result_is_error = 0;
    chan_select(previous);
    err_raise(14);
    return top;
  }
  // 5. ESC "SL", the definition in hexadecimal, ESC "EL" as one write.
  static const char DIGITS[] = "0123456789ABCDEF";
  const size_t n = 4 + 2 * def.size() + 3;
  if (n > 0xFFFF || buf_io_reserve(g_cur_key_len + 2 + n) != 0) {
    chan_select(previous);
    err_raise(33);
    return top;
  }
  uint8_t* out = g_io_buffer + g_cur_key_len + 2;
  size_t at = 0;
  out[at++] = 0x1B;
  out[at++] = 'S';
  out[at++] = 'L';
  for (uint8_t b : def) {
    out[at++] = static_cast<uint8_t>(DIGITS[b >> 4]);
    out[at++] = static_cast<uint8_t>(DIGITS[b & 15]);
  }
  out[at++] = 0x1B;
  out[at++] = 'E';
  out[at++] = 'L';
  const uint16_t len = static_cast<uint16_t>(at);
  std::memcpy(g_io_buffer + g_cur_key_len, &len, 2);
  const uint8_t internal = g_term_internal_write;
  g_term_internal_write = 1;
  const ErrorFlagWord status = chan_driver_call(CHAN_OP_WRITE);
  g_term_internal_write = internal;
  chan_table_op(7);
  chan_select(previous);
  if (status != 0) err_raise(chan_io_status_error(status, 103));
  return top;
}
