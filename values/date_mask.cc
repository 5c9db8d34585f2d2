// DTN(, NTD(, CDN and CDS: date text to day numbers and back through date
// masks.
//
// Both directions read the mask with one item reader, so that a mask means
// the same thing whichever way it is used (the one difference: NTD( takes
// "MP" as two literals, DTN( reads the "P" afresh). Numbers are taken apart
// and built exactly in 128-bit integers; the result of DTN( is rounded once
// to 14 significant digits.
#include <cstdint>
#include <cstring>

#include "values/date.h"
#include "values/errors.h"
#include "values/math_internal.h"
#include "values/tz.h"

namespace {

enum MaskItem : uint8_t {
  ITEM_END,
  ITEM_LITERAL,  // `len` bytes of the mask from `start`
  ITEM_HH,
  ITEM_MI,
  ITEM_SS,  // `len` fraction digits (0-6) after a point
  ITEM_MM,
  ITEM_MON_U,
  ITEM_MON_M,
  ITEM_MONTH_U,
  ITEM_MONTH_M,
  ITEM_DD,
  ITEM_DDD,
  ITEM_DY_U,
  ITEM_DY_M,
  ITEM_DY_L,
  ITEM_DAY_U,
  ITEM_DAY_M,
  ITEM_DAY_L,
  ITEM_YY,
  ITEM_YYY,
  ITEM_YYYY,
  ITEM_AMPM,
};

struct Item {
  uint32_t kind;  // a MaskItem; a full word keeps the record out of partial stores
  uint32_t start;
  uint32_t len;
};

// Reads a mask item by item. Literals that an unfinished item turns into
// ("MO" and the next byte, "MONT" and the next byte) are handed out as a
// pending literal run after the item.
struct MaskReader {
  const uint8_t* m;
  uint32_t n;
  uint32_t pos;
  uint32_t pend_start;
  uint32_t pend_len;
  bool for_ntd;
  Item cur;  // the item last read; next() returns a reference to it

  uint8_t at(uint32_t i) const { return i < n ? m[i] : 0; }

  static bool begins_item(uint8_t c) {
    return c == 'A' || c == 'D' || c == 'H' || c == 'M' || c == 'P' || c == 'S' || c == 'Y' ||
           c == 'd';
  }

  const Item& set(uint32_t kind, uint32_t start, uint32_t len) {
    cur.kind = kind;
    cur.start = start;
    cur.len = len;
    return cur;
  }
  const Item& literal(uint32_t count) {
    if (pos + count > n) count = n - pos;
    pos += count;
    return set(ITEM_LITERAL, pos - count, count);
  }
  const Item& item(MaskItem k, uint32_t width, uint32_t extra = 0) {
    pos += width;
    return set(k, pos - width, extra);
  }

  const Item& next() {
    if (pend_len != 0) {
      uint32_t k = pend_len;
      pend_len = 0;
      return set(ITEM_LITERAL, pend_start, k);
    }
    if (pos >= n) return set(ITEM_END, pos, 0);
    uint8_t c = m[pos];
    uint8_t c1 = at(pos + 1);
    switch (c) {
      case 'A':
      case 'P':
        if (c1 == 'M') return item(ITEM_AMPM, 2);
        return literal(1);
      case 'H':
        if (c1 == 'H') return item(ITEM_HH, 2);
        return literal(1);
      case 'S': {
        if (c1 != 'S') return literal(1);
        uint32_t digits = 0;
        if (at(pos + 2) == '.' && at(pos + 3) == 'S') {
          while (digits < 6 && at(pos + 3 + digits) == 'S') ++digits;
          return item(ITEM_SS, 3 + digits, digits);
        }
        return item(ITEM_SS, 2, 0);
      }
      case 'M': {
        if (c1 == 'I') return item(ITEM_MI, 2);
        if (c1 == 'M') return item(ITEM_MM, 2);
        if (c1 == 'O' || c1 == 'o') {
          bool upper = c1 == 'O';
          uint8_t want_n = upper ? 'N' : 'n', want_t = upper ? 'T' : 't', want_h = upper ? 'H' : 'h';
          if (pos + 2 >= n) return literal(2);
          if (m[pos + 2] != want_n) return literal(3);
          MaskItem mon = upper ? ITEM_MON_U : ITEM_MON_M;
          if (at(pos + 3) != want_t || pos + 3 >= n) return item(mon, 3);
          if (at(pos + 4) == want_h && pos + 4 < n) return item(upper ? ITEM_MONTH_U : ITEM_MONTH_M, 5);
          // "MONT" and a byte other than "H": the month item, then "T" and
          // that byte as literals.
          item(mon, 3);
          pend_start = pos;
          pend_len = pos + 2 <= n ? 2 : n - pos;
          pos += pend_len;
          return cur;
        }
        if (c1 == 'P' && for_ntd) return literal(2);
        return literal(1);
      }
      case 'D':
        if (c1 == 'D') {
          if (at(pos + 2) == 'D' && pos + 2 < n) return item(ITEM_DDD, 3);
          return item(ITEM_DD, 2);
        }
        if (c1 == 'Y') return item(ITEM_DY_U, 2);
        if (c1 == 'y') return item(ITEM_DY_M, 2);
        if (c1 == 'A' || c1 == 'a') {
          uint8_t want = c1 == 'A' ? 'Y' : 'y';
          if (pos + 2 >= n) return literal(2);
          if (m[pos + 2] == want) return item(c1 == 'A' ? ITEM_DAY_U : ITEM_DAY_M, 3);
          return literal(3);
        }
        return literal(1);
      case 'd':
        if (c1 == 'y') return item(ITEM_DY_L, 2);
        if (c1 == 'a') {
          if (pos + 2 >= n) return literal(2);
          if (m[pos + 2] == 'y') return item(ITEM_DAY_L, 3);
          return literal(3);
        }
        return literal(1);
      case 'Y':
        if (c1 != 'Y') return literal(1);
        if (at(pos + 2) != 'Y' || pos + 2 >= n) return item(ITEM_YY, 2);
        if (at(pos + 3) != 'Y' || pos + 3 >= n) return item(ITEM_YYY, 3);
        return item(ITEM_YYYY, 4);
      default: {
        // A run of bytes that cannot begin an item is one literal.
        uint32_t e = pos + 1;
        while (e < n && !begins_item(m[e])) ++e;
        return literal(e - pos);
      }
    }
  }
};

// The items of a mask, from the cache of the last mask read in that
// direction when it is short, else read as the loop goes. A DD item that
// ends the mask carries len 1 (DTN( then reads one or two digits).
constexpr uint32_t MASK_CACHE_TEXT = 96;
constexpr uint32_t MASK_CACHE_ITEMS = 64;

struct CompiledMask {
  uint8_t text[MASK_CACHE_TEXT];
  uint32_t len;
  uint32_t count;  // items including the final ITEM_END; 0 = empty cache
  Item items[MASK_CACHE_ITEMS];
};
CompiledMask g_mask_cache[2];  // [0] DTN(, [1] NTD(

const Item& reader_next(MaskReader* rd) {
  const Item& it = rd->next();
  if (it.kind == ITEM_DD && rd->pos >= rd->n && rd->pend_len == 0) rd->cur.len = 1;
  return rd->cur;
}

struct ItemSource {
  const Item* items;  // cached items, or nullptr to read as we go
  uint32_t i;
  MaskReader rd;

  ItemSource(const uint8_t* mask, uint32_t len, bool for_ntd)
      : items(nullptr), i(0), rd{mask, len, 0, 0, 0, for_ntd, {0, 0, 0}} {
    if (len > MASK_CACHE_TEXT) return;
    CompiledMask& c = g_mask_cache[for_ntd ? 1 : 0];
    if (c.count != 0 && c.len == len && std::memcmp(c.text, mask, len) == 0) {
      items = c.items;
      return;
    }
    MaskReader probe{mask, len, 0, 0, 0, for_ntd, {0, 0, 0}};
    // The probe overwrites the cached items: the cache holds nothing until
    // it has read the whole mask.
    c.count = 0;
    uint32_t n = 0;
    for (;;) {
      if (n == MASK_CACHE_ITEMS) return;  // too many items: read as we go
      c.items[n++] = reader_next(&probe);
      if (probe.cur.kind == ITEM_END) break;
    }
    std::memcpy(c.text, mask, len);
    c.len = len;
    c.count = n;
    items = c.items;
  }
  const Item& next() { return items != nullptr ? items[i++] : reader_next(&rd); }
};

uint8_t lower_byte(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<uint8_t>(c + 32);
  return c;
}
uint8_t upper_byte(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint8_t>(c - 32);
  return c;
}
bool is_upper(uint8_t c) { return upper_byte(c) == c && lower_byte(c) != c; }
bool is_lower(uint8_t c) { return lower_byte(c) == c && upper_byte(c) != c; }

void raise_invalid() { err_raise(g_date_value_check ? 167 : 41); }

constexpr __int128 pow10_128(int k) {
  __int128 r = 1;
  for (int i = 0; i < k; ++i) r *= 10;
  return r;
}

// A numeric cell as floor(value) and the remaining fraction rem/den.
struct SplitValue {
  int64_t floor;
  __int128 rem;  // 0 <= rem < den
  __int128 den;
};

bool split_cell(const ValueCell* c, SplitValue* out) {
  __int128 num;
  __int128 den = 1;
  switch (c->kind) {
    case VALUE_INT:
      num = val_int(c);
      break;
    case VALUE_HUNDREDTHS:
      num = val_int(c);
      den = 100;
      break;
    case VALUE_DECIMAL: {
      num = num_mantissa(c);
      int e = c->exponent;
      if (num == 0 || e == DECIMAL_ZERO_EXP) {
        num = 0;
      } else if (e > 0) {
        if (e > 10) return false;  // far beyond any day number
        num *= pow10_128(e);
      } else if (e < 0) {
        int k = -e;
        if (k > 24) {  // below a microsecond: only the sign of the value matters
          num /= pow10_128(k - 24);
          k = 24;
        }
        den = pow10_128(k);
      }
      break;
    }
    default:
      return false;
  }
  __int128 q, r;
  if (den <= static_cast<__int128>(100000000000000LL) && num <= INT64_MAX && num >= INT64_MIN) {
    // The usual case: 64-bit division is several times faster.
    int64_t n64 = static_cast<int64_t>(num), d64 = static_cast<int64_t>(den);
    q = n64 / d64;
    r = n64 % d64;
  } else {
    q = num / den;
    r = num % den;
  }
  if (r < 0) {
    r += den;
    q -= 1;
  }
  if (q > 2147483647 || q < -2147483648LL) return false;
  out->floor = static_cast<int64_t>(q);
  out->rem = r;
  out->den = den;
  return true;
}

uint8_t* put_digits(uint8_t* p, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// The full current year and the window of two-digit years around it.
int32_t current_year() {
  LocalDate ld;
  g_date_session_now(&ld);
  return ld.year;
}

// ---- NTD( -------------------------------------------------------------------

struct NtdTime {
  uint32_t hour, minute, second, micro;
};

int32_t format_fields(int32_t day, const NtdTime& t, const uint8_t* mask, uint32_t mask_len,
                      uint8_t* out, uint32_t cap) {
  CivilDate cd;
  date_ymd_from_day(day, &cd);
  ItemSource rd(mask, mask_len, true);
  uint32_t o = 0;
  int32_t last_hh = -1;
  bool after_ampm = false;
  for (;;) {
    const Item& it = rd.next();
    if (it.kind == ITEM_END) break;
    // The widest item: a name (up to 255 bytes) or SS with six digits.
    uint32_t need;
    switch (it.kind) {
      case ITEM_LITERAL:
        need = it.len;
        break;
      case ITEM_MONTH_U:
      case ITEM_MONTH_M:
        need = g_month_name_lengths[cd.month - 1];
        break;
      case ITEM_DAY_U:
      case ITEM_DAY_M:
      case ITEM_DAY_L:
        need = g_day_name_lengths[cd.weekday];
        break;
      default:
        need = 9;
        break;
    }
    if (o + need > cap) return -1;
    uint8_t* p = out + o;
    const uint8_t* name;
    uint32_t year_abs = cd.year < 0 ? static_cast<uint32_t>(-cd.year) : static_cast<uint32_t>(cd.year);
    switch (it.kind) {
      case ITEM_LITERAL:
        std::memcpy(p, mask + it.start, it.len);
        p += it.len;
        break;
      case ITEM_HH: {
        uint32_t h = t.hour;
        if (after_ampm && h > 12) h -= 12;
        last_hh = static_cast<int32_t>(o);
        p = put_digits(p, h, 2);
        break;
      }
      case ITEM_MI:
        p = put_digits(p, t.minute, 2);
        break;
      case ITEM_SS:
        p = put_digits(p, t.second, 2);
        if (it.len != 0) {
          *p++ = '.';
          uint32_t us = t.micro;
          uint8_t digits[6];
          put_digits(digits, us, 6);
          std::memcpy(p, digits, it.len);
          p += it.len;
        }
        break;
      case ITEM_MM:
        p = put_digits(p, cd.month, 2);
        break;
      case ITEM_MON_U:
      case ITEM_MON_M:
        name = g_month_names[cd.month - 1];
        for (int i = 0; i < 3; ++i) {
          uint8_t ch = name[i] != 0 ? name[i] : ' ';
          *p++ = (it.kind == ITEM_MON_M && i > 0) ? lower_byte(ch) : ch;
        }
        break;
      case ITEM_MONTH_U:
      case ITEM_MONTH_M:
        name = g_month_names[cd.month - 1];
        for (uint32_t i = 0; i < need; ++i)
          *p++ = (it.kind == ITEM_MONTH_M && i > 0) ? lower_byte(name[i]) : name[i];
        break;
      case ITEM_DD:
        p = put_digits(p, cd.day, 2);
        break;
      case ITEM_DDD:
        p = put_digits(p, cd.yday, 3);
        break;
      case ITEM_DY_U:
      case ITEM_DY_M:
      case ITEM_DY_L:
        name = g_day_names[cd.weekday];
        for (int i = 0; i < 3; ++i) {
          uint8_t ch = name[i] != 0 ? name[i] : ' ';
          if (it.kind == ITEM_DY_L || (it.kind == ITEM_DY_M && i > 0)) ch = lower_byte(ch);
          *p++ = ch;
        }
        break;
      case ITEM_DAY_U:
      case ITEM_DAY_M:
      case ITEM_DAY_L:
        name = g_day_names[cd.weekday];
        for (uint32_t i = 0; i < need; ++i) {
          uint8_t ch = name[i];
          if (it.kind == ITEM_DAY_L || (it.kind == ITEM_DAY_M && i > 0)) ch = lower_byte(ch);
          *p++ = ch;
        }
        break;
      case ITEM_YY:
      case ITEM_YYY:
      case ITEM_YYYY: {
        if (cd.year < 0) *p++ = '-';
        int w = it.kind == ITEM_YY ? 2 : it.kind == ITEM_YYY ? 3 : 4;
        uint32_t mod = w == 2 ? 100 : w == 3 ? 1000 : 10000;
        p = put_digits(p, year_abs % mod, w);
        break;
      }
      case ITEM_AMPM:
        *p++ = t.hour < 12 ? 'A' : 'P';
        *p++ = 'M';
        if (t.hour > 12 && last_hh >= 0) put_digits(out + last_hh, t.hour - 12, 2);
        after_ampm = true;
        break;
      case ITEM_END:
        break;
    }
    o = static_cast<uint32_t>(p - out);
  }
  return static_cast<int32_t>(o);
}

// The most fraction-of-second digits an SS item of the mask shows (0-6).
uint32_t mask_fraction_digits(const uint8_t* mask, uint32_t n) {
  uint32_t most = 0;
  for (uint32_t i = 0; i + 3 < n; ++i) {
    if (mask[i] != 'S' || mask[i + 1] != 'S' || mask[i + 2] != '.' || mask[i + 3] != 'S') continue;
    uint32_t k = 0;
    while (k < 6 && i + 3 + k < n && mask[i + 3 + k] == 'S') ++k;
    if (k > most) most = k;
  }
  return most;
}

// The day number of a date and time as the language's own arithmetic
// gives it: at precision 127, hour/24, minute/1440, second/86400 and
// microseconds/86400000000 are each divided to 14 digits and added in
// turn, each only when not 0. Every addition rounds the smaller addend
// digit by digit, so the last digit can differ from the exact time of day;
// stored day numbers are compared and exchanged, so they must come out
// digit for digit the same as on every other installation.
ValueCell day_with_time(int32_t day, uint32_t hour, uint32_t minute, uint32_t second, int32_t micro) {
  struct FloatingPrecision {
    uint8_t saved = g_precision;
    FloatingPrecision() { g_precision = PRECISION_FLOATING; }
    ~FloatingPrecision() { g_precision = saved; }
  } floating;
  ValueCell us_per_day;  // 86400000000 = 864E8, beyond a 32-bit integer
  us_per_day.kind = VALUE_DECIMAL;
  us_per_day.exponent = 8;
  us_per_day.high = 0;
  us_per_day.low = 864;
  const struct {
    int32_t amount;
    ValueCell per_day;
  } parts[] = {{static_cast<int32_t>(hour), math_cells::integer(24)},
               {static_cast<int32_t>(minute), math_cells::integer(1440)},
               {static_cast<int32_t>(second), math_cells::integer(86400)},
               {micro, us_per_day}};
  ValueCell r = math_cells::integer(day);
  for (const auto& part : parts) {
    if (part.amount != 0) r = math_cells::add(r, math_cells::div(math_cells::integer(part.amount), part.per_day));
  }
  return r;
}

void now_cell(ValueCell* cell) {
  LocalDate ld;
  int32_t secs = g_date_session_now(&ld);
  int32_t day = date_day_from_ymd(ld.year, ld.month, ld.day);
  // As DTN( reads the date and time, so that CDN equals the DTN( of the
  // same moment digit for digit.
  *cell = day_with_time(day, static_cast<uint32_t>(secs / 3600), static_cast<uint32_t>(secs / 60 % 60),
                        static_cast<uint32_t>(secs % 60), 0);
}

bool is_integer_zero(const ValueCell* c) { return c->kind == VALUE_INT && c->low == 0; }

// ---- DTN( -------------------------------------------------------------------

struct TextReader {
  const uint8_t* t;
  uint32_t n;
  uint32_t pos;
};

// Reads exactly `count` digits (or between `min` and `count`).
bool read_digits(TextReader* r, uint32_t min, uint32_t count, uint32_t* value) {
  uint32_t v = 0, k = 0;
  while (k < count && r->pos < r->n && r->t[r->pos] >= '0' && r->t[r->pos] <= '9') {
    v = v * 10 + (r->t[r->pos] - '0');
    ++r->pos;
    ++k;
  }
  if (k < min) return false;
  *value = v;
  return true;
}

// Compares `len` text bytes with a stored upper-case name under a case form:
// 0 exact upper, 1 first upper then lower, 2 lower, 3 any case.
bool name_matches(const uint8_t* text, const uint8_t* name, uint32_t len, int form) {
  for (uint32_t i = 0; i < len; ++i) {
    uint8_t c = text[i];
    if (upper_byte(c) != name[i]) return false;
    bool letter = is_upper(c) || is_lower(c);
    if (!letter || form == 3) continue;
    if (form == 0 && !is_upper(c)) return false;
    if (form == 1 && (i == 0 ? !is_upper(c) : !is_lower(c))) return false;
    if (form == 2 && !is_lower(c)) return false;
  }
  return true;
}

// Reads the text with the mask into f; false after an error was raised.
bool read_fields(TextReader* r, const uint8_t* mask, uint32_t mask_len, DateFields* f,
                 bool* yy_window) {
  ItemSource rd(mask, mask_len, false);
  for (;;) {
    const Item& it = rd.next();
    if (it.kind == ITEM_END) return true;
    uint32_t v = 0;
    bool ok = true;
    switch (it.kind) {
      case ITEM_LITERAL:
        if (r->pos + it.len > r->n || std::memcmp(r->t + r->pos, mask + it.start, it.len) != 0) {
          ok = false;
        } else {
          r->pos += it.len;
        }
        break;
      case ITEM_HH:
        ok = read_digits(r, 2, 2, &v);
        f->hour = static_cast<uint16_t>(v);
        break;
      case ITEM_MI:
        ok = read_digits(r, 2, 2, &v);
        f->minute = static_cast<uint16_t>(v);
        break;
      case ITEM_SS:
        ok = read_digits(r, 2, 2, &v);
        f->second = static_cast<uint16_t>(v);
        if (ok && it.len != 0) {
          if (r->pos >= r->n) {
            ok = false;
            break;
          }
          ++r->pos;  // the character under the point
          static const int32_t WEIGHT[6] = {100000, 10000, 1000, 100, 10, 1};
          for (uint32_t i = 0; i < it.len && ok; ++i) {
            ok = read_digits(r, 1, 1, &v);
            f->micro += static_cast<int32_t>(v) * WEIGHT[i];
          }
        }
        break;
      case ITEM_MM:
        ok = read_digits(r, 2, 2, &v);
        f->month = static_cast<uint16_t>(v - 1);
        f->month_given = 1;
        break;
      case ITEM_DD: {
        bool last = it.len == 1;
        ok = read_digits(r, last ? 1 : 2, 2, &v);
        f->mday = static_cast<uint16_t>(v);
        f->mday_given = 1;
        break;
      }
      case ITEM_DDD:
        ok = read_digits(r, 1, 3, &v);
        if (ok && v == 0) {
          raise_invalid();
          return false;
        }
        f->yday = static_cast<uint16_t>(v);
        f->yday_given = 1;
        break;
      case ITEM_YY:
      case ITEM_YYY:
      case ITEM_YYYY: {
        bool neg = r->pos < r->n && r->t[r->pos] == '-';
        if (neg) ++r->pos;
        uint32_t w = it.kind == ITEM_YY ? 2 : it.kind == ITEM_YYY ? 3 : 4;
        ok = read_digits(r, w, w, &v);
        f->year = static_cast<int16_t>(neg ? -static_cast<int32_t>(v) : static_cast<int32_t>(v));
        f->year_given = 1;
        *yy_window = it.kind == ITEM_YY && !neg;
        break;
      }
      case ITEM_AMPM:
        if (r->pos + 2 <= r->n && r->t[r->pos + 1] == 'M' &&
            (r->t[r->pos] == 'A' || r->t[r->pos] == 'P')) {
          f->meridiem = r->t[r->pos] == 'A' ? 1 : 2;
          r->pos += 2;
        } else {
          ok = false;
        }
        break;
      case ITEM_MON_U:
      case ITEM_MON_M: {
        ok = false;
        if (r->pos + 3 <= r->n) {
          int form = it.kind == ITEM_MON_U ? 0 : 1;
          for (int i = 0; i < 12; ++i) {
            if (g_month_name_lengths[i] >= 3 &&
                name_matches(r->t + r->pos, g_month_names[i], 3, form)) {
              f->month = static_cast<uint16_t>(i);
              f->month_given = 1;
              r->pos += 3;
              ok = true;
              break;
            }
          }
        }
        break;
      }
      case ITEM_MONTH_U:
      case ITEM_MONTH_M: {
        uint32_t len = 0;
        int m = date_month_index(r->t + r->pos, r->n - r->pos, &len);
        ok = m < 12 && (it.kind == ITEM_MONTH_U || is_upper(r->t[r->pos]));
        if (ok) {
          f->month = static_cast<uint16_t>(m);
          f->month_given = 1;
          r->pos += len;
        }
        break;
      }
      case ITEM_DY_U:
      case ITEM_DY_M:
      case ITEM_DY_L:
      case ITEM_DAY_U:
      case ITEM_DAY_M:
      case ITEM_DAY_L: {
        bool full = it.kind >= ITEM_DAY_U;
        int form = (it.kind == ITEM_DY_U || it.kind == ITEM_DAY_U) ? 0
                   : (it.kind == ITEM_DY_M || it.kind == ITEM_DAY_M) ? 1
                                                                    : 2;
        ok = false;
        for (int i = 0; i < 7; ++i) {
          uint32_t len = full ? g_day_name_lengths[i] : 3;
          if (len > g_day_name_lengths[i] || r->pos + len > r->n) continue;
          if (name_matches(r->t + r->pos, g_day_names[i], len, form)) {
            f->weekday = static_cast<uint16_t>(i + 1);
            f->weekday_given = 1;
            r->pos += len;
            ok = true;
            break;
          }
        }
        break;
      }
      case ITEM_END:
        break;
    }
    if (!ok) {
      err_raise(26);
      return false;
    }
  }
}

// Scratch for texts that do not live in the work area (CDS for an empty
// DTN( text).
uint8_t g_date_scratch[STRING_MAX_LEN];

}  // namespace

// ---- public entries ----------------------------------------------------------

int32_t date_format(const ValueCell* value, const uint8_t* mask, uint32_t mask_len, uint8_t* out,
                    uint32_t cap) {
  if (mask_len == 0) {
    mask = g_date_mask;
    mask_len = g_date_mask_len;
  }
  uint32_t frac_digits = mask_fraction_digits(mask, mask_len);
  ValueCell now;
  if (is_integer_zero(value)) {
    now_cell(&now);
    value = &now;
  }
  SplitValue sv;
  if (!split_cell(value, &sv) || sv.floor < DAY_MIN || sv.floor > DAY_MAX) {
    raise_invalid();
    return 0;
  }
  NtdTime t{0, 0, 0, 0};
  if (sv.rem != 0) {
    uint32_t secs;
    if (frac_digits != 0) {
      // Rounded to the last digit shown: a 14-digit day number holds the
      // time to about a millisecond, and one second must not show as 0.999.
      __int128 unit = pow10_128(6 - static_cast<int>(frac_digits));
      __int128 us = (sv.rem * 86400000000LL * 2 / unit + sv.den) / (2 * sv.den) * unit;
      if (us >= 86400000000LL) us = 86400000000LL - unit;
      secs = static_cast<uint32_t>(us / 1000000);
      t.micro = static_cast<uint32_t>(us % 1000000);
    } else {
      // Rounded to the second, but never past the end of the day: a time
      // that would round up to midnight stays on its own date at 23:59:59.
      if (sv.den <= static_cast<__int128>(100000000000000LL)) {
        // rem * 172800 < 1.73e19 fits 64 unsigned bits.
        uint64_t rem = static_cast<uint64_t>(sv.rem), den = static_cast<uint64_t>(sv.den);
        secs = static_cast<uint32_t>((rem * 172800 + den) / (2 * den));
      } else {
        secs = static_cast<uint32_t>((sv.rem * 86400 * 2 + sv.den) / (2 * sv.den));
      }
      if (secs >= 86400) secs = 86399;
    }
    t.hour = secs / 3600;
    t.minute = secs / 60 % 60;
    t.second = secs % 60;
  }
  return format_fields(static_cast<int32_t>(sv.floor), t, mask, mask_len, out, cap);
}

void date_parse(const uint8_t* text, uint32_t text_len, const uint8_t* mask, uint32_t mask_len,
                ValueCell* result) {
  if (mask_len == 0) {
    mask = g_date_mask;
    mask_len = g_date_mask_len;
  }
  val_set_int(result, 0);
  if (text_len == 0) {
    ValueCell now;
    now_cell(&now);
    int32_t n = date_format(&now, g_date_mask, g_date_mask_len, g_date_scratch,
                            sizeof g_date_scratch);
    if (n < 0) {
      err_raise(33);
      return;
    }
    text = g_date_scratch;
    text_len = static_cast<uint32_t>(n);
  }
  DateFields f;
  std::memset(&f, 0, sizeof f);
  TextReader r{text, text_len, 0};
  bool yy_window = false;
  if (!read_fields(&r, mask, mask_len, &f, &yy_window)) return;
  if (yy_window) {
    // Two-digit years fall in the hundred years around the current year:
    // Y-49..Y+50 while Y mod 100 < 50, else Y-50..Y+49.
    int32_t y = current_year();
    int32_t lo = y - ((y % 100 + 100) % 100 < 50 ? 49 : 50);
    int32_t two = f.year;
    f.year = static_cast<int16_t>(lo + ((two - lo) % 100 + 100) % 100);
  }
  int32_t day = 0;
  if (f.year_given || f.month_given || f.mday_given || f.yday_given || f.weekday_given) {
    int32_t before = g_err_guard;
    day = date_fields_to_day(&f);
    if (g_err_guard != before) return;  // guarded error: keep the first one
  }
  if (f.hour >= 24 || f.minute >= 60 || f.second >= 60) {
    raise_invalid();
    return;
  }
  uint32_t hour = f.hour;
  if (hour != 0) {
    if (f.meridiem == 2 && hour < 12) hour += 12;
    if (f.meridiem == 1 && hour == 12) hour = 0;
  }
  *result = day_with_time(day, hour, f.minute, f.second, f.micro);
}

ValueCell* bif_dtn(ValueCell* top) {
  ValueCell* text = top + 1;
  if (top->kind != VALUE_STRING || text->kind != VALUE_STRING) {
    err_raise(26);
    return text;
  }
  uint32_t release = text->low < top->low ? text->low : top->low;
  ValueCell result;
  date_parse(val_string_bytes(text), val_string_len(text), val_string_bytes(top),
             val_string_len(top), &result);
  *text = result;
  g_strarea_top = release;
  return text;
}

ValueCell* bif_ntd(ValueCell* top) {
  ValueCell* num = top + 1;
  if (top->kind != VALUE_STRING) {
    err_raise(26);
    return num;
  }
  if (!val_is_number(num)) {
    err_raise(26);
    return num;
  }
  uint32_t dest = top->low;
  uint32_t room = g_strarea_limit > g_strarea_top ? g_strarea_limit - g_strarea_top : 0;
  if (room > STRING_MAX_LEN) room = STRING_MAX_LEN;
  uint8_t* out = val_addr(g_strarea_top);
  int32_t n = date_format(num, val_string_bytes(top), val_string_len(top), out, room);
  if (n < 0) {
    err_raise(33);
    return num;
  }
  std::memmove(val_addr(dest), out, static_cast<uint32_t>(n));
  g_strarea_top = dest;
  val_string_commit(num, static_cast<uint32_t>(n));
  return num;
}

void date_now_number(ValueCell* cell, int as_text) {
  now_cell(cell);
  if (!as_text) return;
  uint32_t room = g_strarea_limit > g_strarea_top ? g_strarea_limit - g_strarea_top : 0;
  if (room > STRING_MAX_LEN) room = STRING_MAX_LEN;
  int32_t n = date_format(cell, g_date_mask, g_date_mask_len, val_addr(g_strarea_top), room);
  if (n < 0) {
    err_raise(33);
    val_set_int(cell, 0);
    return;
  }
  val_string_commit(cell, static_cast<uint32_t>(n));
}

void date_day_text(uint8_t out[8]) {
  LocalDate ld;
  date_local_now(&ld);
  uint32_t yy = static_cast<uint32_t>((ld.year % 100 + 100) % 100);
  uint32_t g[3];
  switch (g_date_order) {
    case 'D':
      g[0] = ld.day, g[1] = ld.month, g[2] = yy;
      break;
    case 'Y':
      g[0] = yy, g[1] = ld.month, g[2] = ld.day;
      break;
    default:
      g[0] = ld.month, g[1] = ld.day, g[2] = yy;
      break;
  }
  put_digits(out, g[0], 2);
  out[2] = g_date_delimiter;
  put_digits(out + 3, g[1], 2);
  out[5] = g_date_delimiter;
  put_digits(out + 6, g[2], 2);
}

ValueCell* bif_cdn_cds(ValueCell* top, uint8_t function_byte) {
  if (!val_check_scratch(top, 1)) return top;
  ValueCell* cell = top - 1;
  date_now_number(cell, function_byte == 0xAD ? 0 : 1);
  return cell;
}
ValueCell* bif_cdn(ValueCell* top) { return bif_cdn_cds(top, 0xAD); }
ValueCell* bif_cds(ValueCell* top) { return bif_cdn_cds(top, 0xAE); }
