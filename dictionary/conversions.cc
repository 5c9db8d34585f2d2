// Typed field conversions between the stored and the external form of a
// data name, the SQL text forms, the change stamp, and the value-stack
// helpers the data-name routines share.
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/data_functions.h"
#include "dictionary/dataname_internal.h"
#include "files/files.h"
#include "interpreter/prm.h"
#include "platform/os_clock.h"
#include "values/date.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/numtext.h"
#include "values/strings.h"

// Converts one field value at a time, in place in its value cell, between stored bytes, program
// form and SQL text. dict_convert_type_code picks the direction from g_dict_assigning:
// fetch_type_code decodes, assign_type_code encodes. The numeric helpers borrow scratch cells
// below the value stack's top, move g_vstack_top there for the call and put it back.
// dict_cell_parts splits a number into whole part and millionths, for range checks and for the
// change stamp that dict_stamp_from_text leaves in the two globals here.
int32_t g_def_change_day = 0;
int32_t g_def_change_millionths = 0;

namespace {

// Four-byte type 5 fields hold days counted from this number: a stored 1 is fetched as 693598, and
// assignment subtracts the same constant.
constexpr int32_t DAY_1900 = 693597;  // day number of 31 December 1899
constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";


bool all_blank(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

bool digits(const uint8_t* p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

int field_length() { return g_cur_dataname != nullptr ? g_cur_dataname[0] : 0; }

}  // namespace

// Works on the magnitude and puts the sign back on the whole part alone, so the fraction is not
// negative: mantissa -15 with exponent -1 gives -1 and 500000.
bool dict_cell_parts(const ValueCell* c, int64_t* whole, int64_t* millionths) {
  int64_t m;
  int e;
  switch (c->kind) {
    case VALUE_INT: m = val_int(c); e = 0; break;
    case VALUE_HUNDREDTHS: m = val_int(c); e = -2; break;
    case VALUE_DECIMAL:
      m = num_mantissa(c);
      e = c->exponent == DECIMAL_ZERO_EXP ? 0 : c->exponent;
      // DECIMAL_ZERO_EXP marks zero and is no real power of ten, so neither it nor the mantissa is
      // used.
      if (c->exponent == DECIMAL_ZERO_EXP) m = 0;
      break;
    default: return false;
  }
  const bool negative = m < 0;
  uint64_t mag = static_cast<uint64_t>(negative ? -m : m);
  uint64_t w = mag, frac = 0;
  if (e > 0) {
    for (int i = 0; i < e; ++i) {
      // The limit is a tenth of the largest int64, so the multiplication below cannot overflow.
      if (w > 922337203685477580ULL) return false;
      w *= 10;
    }
  } else if (e < 0) {
    if (e < -18) {
      w = 0;
    } else {
      uint64_t p = 1;
      for (int i = 0; i < -e; ++i) p *= 10;
      w = mag / p;
      const uint64_t rest = mag % p;
      // The rest scaled to millionths, rounded half up at the sixth place.
      if (-e <= 6) {
        frac = rest;
        for (int i = -e; i < 6; ++i) frac *= 10;
      } else {
        uint64_t q = 1;
        for (int i = 6; i < -e; ++i) q *= 10;
        frac = (rest + q / 2) / q;
      }
      // Rounding can reach a full unit: 1.9999999 has the rest 9999999, which rounds to 1000000
      // and is carried, giving 2 and 0.
      if (frac >= 1000000) {
        frac -= 1000000;
        ++w;
      }
    }
  }
  *whole = negative ? -static_cast<int64_t>(w) : static_cast<int64_t>(w);
  if (millionths != nullptr) *millionths = static_cast<int64_t>(frac);
  return true;
}

namespace {

bool int_part(const ValueCell* c, int64_t* out) { return dict_cell_parts(c, out, nullptr); }

bool split_millionths(const ValueCell* value, int64_t* whole, int64_t* millionths) {
  return dict_cell_parts(value, whole, millionths);
}

void set_text(ValueCell* cell, const void* bytes, uint32_t n) { val_set_string(cell, bytes, n); }

// Text too short or not in the stored shape comes back unchanged. Each new value is built outside
// the cell first, because p still points at the cell's string.
ValueCell* fetch_type_code(int k, ValueCell* cell) {
  const uint8_t* p = val_string_bytes(cell);
  const uint32_t n = val_string_len(cell);
  if (all_blank(p, n)) {
    if (k == 5) {
      val_set_int(cell, 0);
    } else if (k == 6 || k == 7) {
      uint8_t b[16];
      // Blanks grow to the length of the external date: 6 stored bytes to 8 for type 6, 3 to 6 for
      // type 7.
      const uint32_t m = n + (k == 6 ? 2 : 3) < sizeof b ? n + (k == 6 ? 2 : 3) : sizeof b;
      std::memset(b, ' ', m);
      set_text(cell, b, m);
    }
    return cell;
  }
  switch (k) {
    case 2: {
      if (n < 2) return cell;
      const char* at = std::strchr(ALPHABET, p[0]);
      if (p[0] >= '0' && p[0] <= '9') return cell;
      if (at == nullptr || p[0] == 0 || p[1] < '0' || p[1] > '9') return cell;
      // With a base year of 1900, "A5" is 1900 + 100 + 5, so "A51231" becomes "20051231". Text
      // with a leading decimal digit has already been returned as it stands.
      const int year = g_base_year + 10 * static_cast<int>(at - ALPHABET) + (p[1] - '0');
      char b[80];
      const int m = std::snprintf(b, sizeof b, "%04d%.*s", year, static_cast<int>(n - 2), p + 2);
      set_text(cell, b, static_cast<uint32_t>(m));
      return cell;
    }
    case 5: {
      if (n == 0 || n > 8) return cell;
      // This pattern stands for the number 0, as assign_type_code writes it; decoded as a day
      // count it would give a large negative number.
      if (n == 4 && p[0] == 0x80 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
        val_set_int(cell, 0);
        return cell;
      }
      // Starting from all ones extends the sign: FF FE reads as -2. The shift is done unsigned
      // because v may be negative.
      int64_t v = (p[0] & 0x80) ? -1 : 0;
      for (uint32_t i = 0; i < n; ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8 | p[i]);
      if (n == 4) {
        val_set_decimal(cell, v + DAY_1900, 0);
      } else {
        if (v > DECIMAL_MAX_MANT || v < -DECIMAL_MAX_MANT) {
          dict_error(40);
          return cell;
        }
        // Lengths other than 4 count ten-thousandths: 12345 is 1.2345.
        val_set_decimal(cell, v, -4);
      }
      num_normalise(cell);
      num_round_precision(cell);
      num_demote(cell);
      return cell;
    }
    case 6: {
      if (n < 6) return cell;
      char b[16];
      int m;
      // The stored bytes are century, year in the century, then month and day as text: 19, 95,
      // "1231" gives "123195", while 20, 5, "1231" gives "12312005".
      if (p[0] == 19) m = std::snprintf(b, sizeof b, "%.4s%02d", p + 2, p[1] % 100);
      else m = std::snprintf(b, sizeof b, "%.4s%02d%02d", p + 2, p[0] % 100, p[1] % 100);
      set_text(cell, b, static_cast<uint32_t>(m));
      return cell;
    }
    case 7: {
      if (n < 3) return cell;
      // Each byte is stored one higher than its value: 106, 13, 32 is year 105, month 12, day 31
      // and gives "12312005". Years below 100 give the six-digit form.
      const int year = p[0] - 1, month = p[1] - 1, day = p[2] - 1;
      char b[16];
      int m;
      if (year < 100) m = std::snprintf(b, sizeof b, "%02d%02d%02d", month % 100, day % 100, year < 0 ? 0 : year);
      else m = std::snprintf(b, sizeof b, "%02d%02d%04d", month % 100, day % 100, year + 1900);
      set_text(cell, b, static_cast<uint32_t>(m));
      return cell;
    }
    default: return cell;
  }
}

// Numbers pass through unchanged except for type 5, which turns text or number into big-endian
// two's complement bytes of the field's length. For the other types, text of an unexpected length
// is left for the caller to store.
ValueCell* assign_type_code(int k, ValueCell* cell) {
  if (k == 5) {
    if (cell->kind == VALUE_STRING) {
      if (all_blank(val_string_bytes(cell), val_string_len(cell))) return cell;
      if (!dict_num_from_field(cell, 0, 0)) {
        dict_error(166);
        return cell;
      }
    }
    const int L = field_length();
    int64_t v;
    ValueCell scaled = *cell;
    // Applies the factor 10000 that the fetch undoes with exponent -4. The product is formed in
    // scratch cells, so *cell is unchanged after an error.
    if (L != 4) {
      ValueCell* s = dict_scratch(g_vstack_top, 2);
      if (s == nullptr) return cell;
      s[1] = *cell;
      val_set_int(&s[0], 10000);
      if (const int e = num_mul_cells(s); e != 0) {
        dict_error(e);
        return cell;
      }
      scaled = s[1];
    }
    if (!int_part(&scaled, &v)) {
      dict_error(167);
      return cell;
    }
    uint8_t b[8];
    if (L == 4) {
      if (v == 0) {
        b[0] = 0x80;
        b[1] = b[2] = b[3] = 0;
        set_text(cell, b, 4);
        return cell;
      }
      v -= DAY_1900;
    }
    if (L < 1 || L > 8) {
      dict_error(167);
      return cell;
    }
    // The value must fit the field's L bytes of two's complement.
    if (L < 8) {
      // For two bytes lim is 32768, so the largest scaled value is 32767, or 3.2767. Eight bytes
      // hold any int64, and there the shift would reach the sign bit.
      const int64_t lim = static_cast<int64_t>(1) << (8 * L - 1);
      if (v >= lim || v < -lim) {
        dict_error(167);
        return cell;
      }
    }
    for (int i = L - 1; i >= 0; --i) {
      b[i] = static_cast<uint8_t>(v & 0xFF);
      v >>= 8;
    }
    set_text(cell, b, static_cast<uint32_t>(L));
    return cell;
  }
  if (cell->kind != VALUE_STRING) return cell;
  const uint8_t* p = val_string_bytes(cell);
  const uint32_t n = val_string_len(cell);
  if (n == 0 || all_blank(p, n)) return cell;
  switch (k) {
    case 2: {
      int year;
      if (n != 8 || !digits(p, 4, &year)) return cell;
      // A year without a decade digit in the alphabet cannot be stored.
      if (year < g_base_year || year >= g_base_year + 360) {
        dict_error(167);
        return cell;
      }
      // With base year 1900, 2005 gives 105 / 10 = 10, the digit 'A', and '5'. The units digit is
      // the year's own, which matches the fetch when g_base_year ends in 0.
      uint8_t b[6] = {static_cast<uint8_t>(ALPHABET[(year - g_base_year) / 10]),
                      static_cast<uint8_t>('0' + year % 10), p[4], p[5], p[6], p[7]};
      set_text(cell, b, 6);
      return cell;
    }
    case 6: {
      int yy, cc = 19;
      if (n == 6) {
        if (!digits(p + 4, 2, &yy)) return cell;
      } else if (n == 8) {
        if (!digits(p + 4, 2, &cc) || !digits(p + 6, 2, &yy)) return cell;
      } else {
        return cell;
      }
      uint8_t b[6] = {static_cast<uint8_t>(cc), static_cast<uint8_t>(yy), p[0], p[1], p[2], p[3]};
      set_text(cell, b, 6);
      return cell;
    }
    case 7: {
      int year, month, day;
      if ((n != 6 && n != 8) || !digits(p, 2, &month) || !digits(p + 2, 2, &day) ||
          !digits(p + 4, static_cast<int>(n) - 4, &year)) {
        return cell;
      }
      // One byte holds (year modulo 1900) + 1: only 1900-2154 round-trip.
      if (n == 8 && (year < 1900 || year > 2154)) {
        dict_error(167);
        return cell;
      }
      // 2005 gives 105 + 1 = 106; a six-digit date's year such as 95 is below 1900 and gives 96.
      uint8_t b[3] = {static_cast<uint8_t>(year % 1900 + 1), static_cast<uint8_t>(month + 1),
                      static_cast<uint8_t>(day + 1)};
      set_text(cell, b, 3);
      return cell;
    }
    default: return cell;
  }
}

}  // namespace

// Returns the lowest of the cells without moving g_vstack_top; a caller whose callee uses the
// stack must set the top itself.
ValueCell* dict_scratch(ValueCell* top, int cells) {
  if (top - cells < g_vstack_limit) {
    err_raise(33);
    return nullptr;
  }
  return top - cells;
}

bool dict_num_from_field(ValueCell* cell, int storage, int scale) {
  // The cell may lie above or below the stack's top; starting under the lower of the two keeps the
  // scratch cells off it.
  ValueCell* s = dict_scratch(g_vstack_top < cell ? g_vstack_top : cell, 2);
  if (s == nullptr) return false;
  ValueCell* saved_top = g_vstack_top;
  // The field text, its code and its scale right above one another.
  s[1] = *cell;
  val_set_int(&s[0], storage);
  ValueCell* top = s;
  ValueCell* code = s;
  ValueCell* args = s - 1;
  if (scale > 0) {
    if (args < g_vstack_limit) {
      err_raise(33);
      return false;
    }
    args->kind = VALUE_HUNDREDTHS;
    args->exponent = 0;
    args->high = 0;
    args->low = static_cast<uint32_t>(scale);
    top = args;
  }
  (void)code;
  const uint8_t saved_error = g_result_is_error;
  g_result_is_error = 0;
  const uint8_t saved_state = g_dict_state;
  g_dict_state = 11;  // the long NUM( reports a bad text instead of raising
  g_vstack_top = top;
  ValueCell* r = num_from_field(top);
  g_dict_state = saved_state;
  g_vstack_top = saved_top;
  const bool failed = g_result_is_error != 0;
  g_result_is_error = saved_error;
  if (failed || !val_is_number(r)) return false;
  *cell = *r;
  return true;
}

void dict_num_to_field(ValueCell* cell, int storage, int length, int scale) {
  ValueCell* s = dict_scratch(g_vstack_top < cell ? g_vstack_top : cell, 3);
  if (s == nullptr) return;
  ValueCell* saved_top = g_vstack_top;
  s[2] = *cell;
  val_set_int(&s[1], storage);
  if (scale > 0) {
    s[0].kind = VALUE_HUNDREDTHS;
    s[0].exponent = 0;
    s[0].high = 0;
    // Length and scale share one number: length 10 with scale 3 is 1003 hundredths, or 10.03.
    s[0].low = static_cast<uint32_t>(length * 100 + scale);
  } else {
    val_set_int(&s[0], length);
  }
  g_vstack_top = s;
  ValueCell* r = num_format_core(s);
  g_vstack_top = saved_top;
  *cell = *r;
}

void dict_to_text(ValueCell* cell) {
  if (!val_is_number(cell)) return;
  uint8_t buf[NUM_TEXT_MAX];
  const size_t n = num_str_text(cell, buf, false);
  val_set_string(cell, buf, static_cast<uint32_t>(n));
}

int dict_attr_width(const DnAttr& d) {
  return dict_field_width(d.length, d.storage, d.type_code, d.scale);
}

bool dict_date_parse(const uint8_t* text, uint32_t len, const char* mask, ValueCell* out) {
  int32_t e;
  {
    // The inner block ends the guard before dict_error runs, so 167 is not caught by it.
    ErrGuard guard;
    date_parse(text, len, reinterpret_cast<const uint8_t*>(mask), static_cast<uint32_t>(std::strlen(mask)), out);
    e = guard.result();
  }
  if (e == ERR_GUARD_ARMED) return true;
  dict_error(167);
  return false;
}

ValueCell* dict_convert_type_code(int type_code, ValueCell* cell) {
  if (type_code != 2 && type_code != 5 && type_code != 6 && type_code != 7) return cell;
  if (g_dict_assigning) return assign_type_code(type_code, cell);
  if (cell->kind != VALUE_STRING) return cell;
  return fetch_type_code(type_code, cell);
}

ValueCell* dict_convert_sql_text(ValueCell* cell, int type_code) {
  if (type_code >= 1 && type_code <= 3) {
    if (cell->kind == VALUE_STRING) date_reorder_fields(cell, type_code, g_dict_assigning ? 1 : 0);
    return cell;
  }
  if (type_code != 5 && type_code != 8) return cell;
  const DnAttr d = g_cur_dataname != nullptr ? dict_attr_decode(g_cur_dataname) : DnAttr{};
  const char order = static_cast<char>(g_date_order);
  const char* date_mask = order == 'D' ? "DDMMYY" : order == 'M' ? "MMDDYY" : order == 'Y' ? "YYMMDD" : "";
  // A type 8 field whose scale equals its length holds a time without a date, the same test
  // atr_display_rule makes.
  const bool time_only = type_code == 8 && d.scale == d.length;
  if (!g_dict_assigning) {
    if (!val_is_number(cell)) return cell;
    if (num_sign(cell) == 0) {
      set_text(cell, "      ", 6);
      return cell;
    }
    NumDigits nd;
    const bool fraction = num_cell_digits(cell, &nd) && nd.exponent < 0;
    // Scale is decimals + 1, so above 1 a type 8 field has a fraction to show as time. Type 5
    // shows one for 6-byte fields when the value has decimals.
    const bool with_time = (type_code == 8 && d.scale > 1) || (type_code == 5 && d.length == 6 && fraction);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%s%s", time_only ? "" : date_mask, with_time || time_only ? "HHMISS" : "");
    uint8_t out[64];
    const int32_t n = date_format(cell, reinterpret_cast<const uint8_t*>(mask),
                                  static_cast<uint32_t>(std::strlen(mask)), out, sizeof out);
    if (n >= 0) set_text(cell, out, static_cast<uint32_t>(n));
    return cell;
  }
  if (cell->kind != VALUE_STRING) return cell;
  const uint32_t n = val_string_len(cell);
  if (n == 0) {
    val_set_int(cell, 0);
    return cell;
  }
  DictSettingsHold hold;
  // Type 5 keeps four decimals, type 8 as many as its scale gives; hold restores the session's
  // precision on every return.
  g_precision = static_cast<uint8_t>(type_code == 5 ? 4 : (d.scale > 0 ? d.scale - 1 : 0));
  char mask[20];
  // Fourteen characters are read month first whatever g_date_order says; twelve follow it unless
  // the field is time only.
  if (n == 14) {
    std::snprintf(mask, sizeof mask, "MMDDYYYYHHMISS");
  } else if (time_only) {
    std::snprintf(mask, sizeof mask, "HHMISS");
  } else if (n == 12) {
    std::snprintf(mask, sizeof mask, "%sHHMISS", date_mask);
  } else {
    std::snprintf(mask, sizeof mask, "%s", date_mask);
  }
  ValueCell r;
  std::string text(reinterpret_cast<const char*>(val_string_bytes(cell)), n);
  if (!dict_date_parse(reinterpret_cast<const uint8_t*>(text.data()), n, mask, &r)) return cell;
  num_round_precision(&r);
  *cell = r;
  return cell;
}

bool dict_now_stamp(int32_t* day, int32_t* millionths) {
  ValueCell now;
  date_now_number(&now, 0);
  DictSettingsHold hold;
  g_precision = 6;
  g_opt_noround = 0;
  int64_t whole, frac;
  if (!split_millionths(&now, &whole, &frac)) return false;
  *day = static_cast<int32_t>(whole);
  *millionths = static_cast<int32_t>(frac);
  return true;
}

void dict_stamp_from_text() {
  DictSettingsHold hold;
  g_precision = 6;
  uint32_t len;
  const uint8_t* rec = dict_record_data(&len);
  uint8_t t[24];
  std::memset(t, ' ', sizeof t);
  // Up to 24 bytes from offset 66, in three columns of 8: two dates and a time. A shorter record
  // leaves blanks.
  if (len > 66) std::memcpy(t, rec + 66, len - 66 < 24 ? len - 66 : 24);
  ValueCell value;
  val_set_int(&value, 0);
  const bool slashed = t[2] == '/' && t[5] == '/';
  if (slashed) {
    uint8_t date[8];
    std::memcpy(date, t, 8);
    // The second date wins when it is filled in; without slashes, "123195" becomes "12/31/95".
    if (t[8] != ' ') {
      std::memcpy(date, t + 8, 8);
      if (date[2] != '/') {
        uint8_t d2[8] = {date[0], date[1], '/', date[2], date[3], '/', date[4], date[5]};
        std::memcpy(date, d2, 8);
      }
    }
    uint8_t text[17];
    std::memcpy(text, date, 8);
    text[8] = ' ';
    if (all_blank(t + 16, 8)) std::memcpy(text + 9, "00:00:00", 8);
    else std::memcpy(text + 9, t + 16, 8);
    {
      ErrGuard guard;
      date_parse(text, 17, reinterpret_cast<const uint8_t*>("MM/DD/YY HH:MI:SS"), 17, &value);
      if (guard.failed()) val_set_int(&value, 0);
    }
  } else {
    // Without slashes the date is a day number of six digits, again from the second column if that
    // is filled.
    const uint8_t* day_text = t[8] != ' ' ? t + 8 : t;
    ValueCell day;
    if (num_parse_text(day_text, 6, &day) != 0) val_set_int(&day, 0);
    value = day;
    if (!all_blank(t + 16, 8)) {
      ValueCell time;
      ErrGuard guard;
      date_parse(t + 16, 8, reinterpret_cast<const uint8_t*>("HH:MI:SS"), 8, &time);
      if (!guard.failed()) {
        ValueCell* s = dict_scratch(g_vstack_top, 2);
        if (s != nullptr) {
          s[1] = day;
          s[0] = time;
          // expr_op_add takes its operands from the top of the stack and leaves the sum in the
          // deeper cell, s[1]; the top then returns to where it was.
          g_vstack_top = s;
          expr_op_add(s);
          g_vstack_top = s + 2;
          value = s[1];
        }
      }
    }
  }
  int64_t whole = 0, frac = 0;
  if (!split_millionths(&value, &whole, &frac)) {
    dict_error(103);
    return;
  }
  g_def_change_day = static_cast<int32_t>(whole);
  g_def_change_millionths = static_cast<int32_t>(frac);
}
