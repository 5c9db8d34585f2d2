// LETPR3: stores a value into a field of a string variable with the
// attributes of a data name, without a format.
//
// The descriptor is a field descriptor pair the program supplies: byte 0
// n, the item entry, byte n + 1 m, the attribute entry from byte n + 2;
// when n is not 4, bytes 5 and 6 hold the occurrence. Every byte read from
// it is checked to lie inside it (46 otherwise).
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/dataname_internal.h"
#include "interpreter/prm.h"
#include "interpreter/var_store.h"
#include "values/decimal.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/numtext.h"

namespace {

// Day number that the four-byte form of type code 5 counts from: that form stores the day minus
// this, so the first day it accepts is 693598, stored as 1.
constexpr int32_t DAY_1900 = 693597;
// Decade digits for the type code 2 year: 36 of them, ten years each, which is where the 360-year
// limit in case 2 comes from.
constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A number is turned into text in its own cell, so the caller's cell changes kind. A cell that is
// still no string gives an empty text.
std::string text_of(ValueCell* v) {
  if (val_is_number(v)) dict_to_text(v);
  if (v->kind != VALUE_STRING) return std::string();
  return std::string(reinterpret_cast<const char*>(val_string_bytes(v)), val_string_len(v));
}

// True for an empty text as well; case 6/7 therefore tests for empty first.
bool is_blank(const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; }

// Reorders the date groups of a 6- or 8-character text from the session
// order into the field's order (type code 1 MMDDYY, 2 YYMMDD, 3 DDMMYY).
bool reorder(std::string* s, int type_code) {
  // The text is worked on in a scratch cell and copied back only on success, so a failed reorder
  // leaves it as it was.
  ValueCell* c = dict_scratch(g_vstack_top, 1);
  if (c == nullptr) return false;
  val_set_string(c, s->data(), static_cast<uint32_t>(s->size()));
  if (c->kind != VALUE_STRING) return false;
  {
    // Keeps the error of the reordering from reaching the program; the callers raise 46 instead.
    ErrGuard guard;
    date_reorder_fields(c, type_code, 1);
    if (guard.failed()) return false;
  }
  *s = std::string(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
  return true;
}

// A date value read with the session order's mask: the day number; false
// with the error raised.
bool read_date(const std::string& text, const char* extra, bool time_only, ValueCell* out) {
  const char* order = g_date_order == 'D' ? "DDMMYY" : g_date_order == 'M' ? "MMDDYY" : "YYMMDD";
  char mask[20];
  std::snprintf(mask, sizeof mask, "%s%s", time_only ? "" : order, extra);
  ErrGuard guard;
  date_parse(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
             reinterpret_cast<const uint8_t*>(mask), static_cast<uint32_t>(std::strlen(mask)), out);
  const int32_t e = guard.result();
  // The guard is cleared before the raise so that the error goes to the program and is not caught
  // here. 167 is reported as 41, other errors under their own number.
  if (e != ERR_GUARD_ARMED) {
    g_err_guard = 0;
    err_raise(e == 167 ? 41 : e);
    return false;
  }
  return true;
}

// The low L bytes of v, high byte first: 258 with L = 4 gives 00 00 01 02. Bits above the field
// are dropped without an error.
std::string binary(int64_t v, int L) {
  std::string b(static_cast<size_t>(L), '\0');
  for (int i = L - 1; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return b;
}

bool int_of(const ValueCell* c, int64_t* out) { return dict_cell_parts(c, out, nullptr); }

}  // namespace

// Checks the operands and locates the field, builds its bytes in out by storage and type code,
// then stores them in one place at the end. Every error exit comes before that store, so a failed
// call leaves the field unchanged, and each exit returns the cell past the three operands.
ValueCell* verb_letpr3(ValueCell* top) {
  ValueCell* value = top;
  ValueCell* ref = top + 1;
  ValueCell* desc = top + 2;
  ValueCell* after = top + 3;
  const uint32_t mark = g_strarea_top;
  if (ref->kind != VALUE_REF || desc->kind != VALUE_STRING) {
    err_raise(46);
    return after;
  }
  const uint8_t* p = val_string_bytes(desc);
  const uint32_t plen = val_string_len(desc);
  if (plen < 1) {
    err_raise(46);
    return after;
  }
  const uint32_t n = p[0];
  // The bounds are checked before anything past byte 0 is read: the attribute entry must fit, and
  // without n = 4 bytes 5 and 6 must exist too.
  if (n + 2u + FMT_ATTR_MIN > plen || (n != 4 && plen < 7)) {
    err_raise(46);
    return after;
  }
  uint8_t attr[FMT_ATTR_MIN];
  std::memcpy(attr, p + n + 2, sizeof attr);
  const DnAttr d = dict_attr_decode(attr);
  const uint32_t occurrence = n != 4 ? static_cast<uint32_t>(p[5] << 8 | p[6]) : 0;
  const uint16_t slot = var_ref_slot(ref);
  // Slot 0 or one past the highest in use gives b = 0, refused below with 46.
  const uint32_t b = slot != 0 && slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
  if (b == 0 || var_block_type(b) != VAR_STRING || d.start == 0) {
    err_raise(46);
    return after;
  }
  // Start counts from 1, and occurrence 0 means the first. Start 11, length 4, occurrence 3 gives
  // 10 + 2 * 4 = 18, so the variable must be at least 22 long. The sum is 64-bit so that it cannot
  // wrap before the length check.
  uint64_t pos = d.start - 1u;
  if (d.occurs && occurrence != 0) pos += static_cast<uint64_t>(occurrence - 1) * static_cast<uint32_t>(d.length);
  const uint32_t var_len = var_u32(b + VS_LEN);
  if (pos + static_cast<uint32_t>(d.length) > var_len) {
    err_raise(46);
    return after;
  }
  const int L = d.length;
  const int k = d.type_code;
  std::string out;
  // Scratch cells are taken from this top, which must lie at the value while the operands are
  // still being read.
  g_vstack_top = value;
  // Storage or scale makes the field numeric whatever its type code. Code 8 is the exception,
  // since there the scale gives the length of the time part.
  if ((d.storage != 0 || d.scale != 0) && k != 8) {
    if (value->kind == VALUE_STRING) {
      ValueCell num;
      if (num_parse_text(val_string_bytes(value), val_string_len(value), &num) != 0) {
        err_raise(26);
        return after;
      }
      *value = num;
    }
    if (!val_is_number(value)) {
      err_raise(20);
      return after;
    }
    dict_num_to_field(value, d.storage, L, d.scale);
    // On success the cell holds the field's bytes as a string; anything else ends the call without
    // a store.
    if (value->kind != VALUE_STRING) return after;
    out = text_of(value);
  } else {
    // For codes 5 and 8 a number is already a day number and is used directly below, so no text is
    // made of it.
    std::string v = val_is_number(value) && (k == 5 || k == 8) ? std::string() : text_of(value);
    if (k != 0) {
      const size_t w = k == 4 ? 5 : k == 6 ? 8 : 6;
      // Blanks of the type's full width followed by one printable character count as a blank
      // value: the extra character is dropped before the length checks.
      if (v.size() == w + 1 && v.compare(0, w, std::string(w, ' ')) == 0 && v[w] >= 0x20 && v[w] <= 0x7E) {
        v.resize(w);
      }
    }
    switch (k) {
      case 1:
      case 3:
        if (v.size() != 6 || !reorder(&v, k)) {
          err_raise(46);
          return after;
        }
        out = v;
        break;
      case 2: {
        if ((v.size() != 6 && v.size() != 8) || !reorder(&v, k)) {
          err_raise(46);
          return after;
        }
        if (v.size() == 8) {
          const int year = std::atoi(v.substr(0, 4).c_str());
          // Years without a decade digit in the alphabet do not fit.
          if (year < g_base_year || year >= g_base_year + 360) {
            err_raise(41);
            return after;
          }
          // The first two characters become one decade digit and the year's last digit. With base
          // year 1900, "20240315" gives 124 / 10 = 12, "C", then "4" and "0315": "C40315".
          v = std::string(1, ALPHABET[(year - g_base_year) / 10]) + std::string(1, static_cast<char>('0' + year % 10)) +
              v.substr(4);
        }
        out = v;
        break;
      }
      case 6:
      case 7: {
        if (v.empty()) {
          out = std::string(k == 6 ? 6 : 3, ' ');
          break;
        }
        if (is_blank(v)) {
          out = v;
          break;
        }
        if ((v.size() != 6 && v.size() != 8) || v.find_first_not_of("0123456789") != std::string::npos) {
          err_raise(46);
          return after;
        }
        // The year is read from the fifth character on, the text being taken as it comes without a
        // reorder.
        const int year = std::atoi(v.substr(4).c_str());
        if (k == 6) {
          const int cc = v.size() == 8 ? year / 100 : 19;
          // Century and year are one binary byte each, the other four digits stay text: "03152024"
          // gives 20, 24, "0315". A six-digit text gets century 19.
          out = std::string(1, static_cast<char>(cc)) + std::string(1, static_cast<char>(year % 100)) + v.substr(0, 4);
        } else {
          if (v.size() == 8 && (year < 1900 || year > 2154)) {
            err_raise(41);
            return after;
          }
          // Three binary bytes, each one higher than its value, so year 1900 is stored as 1 and
          // 2154 as 255, the most a byte holds. "03152024" gives 125, 4, 16; a six-digit year 24
          // gives 25, the same as 1924.
          out = std::string(1, static_cast<char>(year % 1900 + 1)) +
                std::string(1, static_cast<char>(std::atoi(v.substr(0, 2).c_str()) + 1)) +
                std::string(1, static_cast<char>(std::atoi(v.substr(2, 2).c_str()) + 1));
        }
        break;
      }
      case 5:
      case 8: {
        ValueCell day;
        val_set_int(&day, 0);
        if (val_is_number(value)) {
          day = *value;
        } else if (!v.empty() && !is_blank(v)) {
          const bool time_only = k == 8 && d.scale == L;
          bool with_time = (k == 8 && d.scale > 1) || (k == 5 && L == 6 && v.find('.') != std::string::npos);
          // A six-character date has no time of day; zeros are added for the hours, minutes and
          // seconds.
          if (k == 8 && v.size() == 6 && L - d.scale > 1) v += "000000";
          if (!read_date(v, with_time || time_only ? "HHMISS" : "", time_only, &day)) return after;
        }
        int64_t whole;
        if (!int_of(&day, &whole)) whole = 0;
        if (k == 5 && L == 4) {
          if (num_sign(&day) == 0) {
            // An empty, blank or zero date has its own pattern here, not blanks. The length is
            // passed because the literal contains zero bytes.
            out = std::string("\x80\0\0\0", 4);
          } else if (whole <= DAY_1900) {
            err_raise(41);
            return after;
          } else {
            out = binary(whole - DAY_1900, 4);
          }
        } else if (k == 5) {
          if (num_sign(&day) == 0) {
            out = std::string(static_cast<size_t>(L), ' ');
          } else {
            // Day times 10000, which keeps four decimals of the time of day: 2.5 becomes 25000,
            // stored in six bytes as 00 00 00 00 61 A8. The product is left in s[1].
            ValueCell* s = dict_scratch(g_vstack_top, 2);
            if (s == nullptr) return after;
            s[1] = day;
            val_set_int(&s[0], 10000);
            num_mul_cells(s);
            int64_t scaled;
            if (!int_of(&s[1], &scaled)) scaled = 0;
            out = binary(scaled, L);
          }
        } else {
          if (num_sign(&day) == 0) {
            out = std::string(static_cast<size_t>(L), ' ');
          } else {
            // L "0" characters with a "." after the sixth (in front when
            // the field holds a time only).
            const int dot = L - d.scale <= 1 ? 0 : (L < 6 ? L : 6);
            std::string mask;
            // L = 12 with scale 6 gives "000000.000000", L = 6 with scale 6 gives ".000000". When
            // the point belongs after the last digit the loop ends too early to place it, so it is
            // added below.
            for (int i = 0; i < L; ++i) {
              if (i == dot) mask.push_back('.');
              mask.push_back('0');
            }
            if (dot == L) mask.push_back('.');
            ValueCell* s = dict_scratch(g_vstack_top, 2);
            if (s == nullptr) return after;
            s[1] = day;
            val_set_string(&s[0], mask.data(), static_cast<uint32_t>(mask.size()));
            // The string function takes its operands from the stack, mask on top and day below it,
            // so the top must be moved to them first.
            g_vstack_top = s;
            ValueCell* r = bif_str(s);
            out = text_of(r);
          }
        }
        break;
      }
      default: out = v; break;
    }
  }
  // A longer result loses its right end and a shorter one is padded with blanks, so exactly L
  // bytes are written and the neighbouring fields stay untouched.
  if (out.size() > static_cast<size_t>(L)) out.resize(static_cast<size_t>(L));
  uint8_t* field = g_partition_base + b + VS_TEXT + pos;
  std::memset(field, ' ', static_cast<size_t>(L));
  std::memcpy(field, out.data(), out.size());
  // Gives back the string space used since entry, unless the top is already below the mark.
  g_strarea_top = mark < g_strarea_top ? mark : g_strarea_top;
  return after;
}
