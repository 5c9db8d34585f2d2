// The mask statements. Each checks its whole text before it changes
// anything; under the error guard a statement keeps what it could store.
#include "interpreter/masks_stmt.h"

#include <cstring>

#include "interpreter/var_pending.h"
#include "values/charmask.h"
#include "values/date.h"
#include "values/errors.h"

namespace {

// Accepts printable ASCII and three high bytes; parse_cmask refuses a text holding anything else
// before it reads a clause.
bool cmask_byte_ok(uint8_t c) { return (c >= 0x20 && c <= 0x7E) || c == 0x80 || c == 0xA3 || c == 0xA5; }

// Lower to upper case in a Latin-1 layout, where the two cases lie 32 apart: 0xE9 becomes 0xC9.
// 0xF7 is the division sign, not a letter, and 0xFF has no capital in this set, so both pass
// unchanged.
uint8_t upper_byte(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<uint8_t>(c - 32);
  return c;
}

// Cuts the string work area back to where this argument's text begins, which also drops whatever
// was placed after it. Nothing may read the text once this has run.
ValueCell* pop_argument(ValueCell* top) {
  if (top->kind == VALUE_STRING) g_strarea_top = top->low;
  return top + 1;
}

// Reads the clauses of a SETCMASK text into `m`; 0 or the error number
// (with `m` holding the clauses read before it).
int parse_cmask(const uint8_t* p, uint32_t n, CharacterMask* m) {
  for (uint32_t i = 0; i < n; ++i)
    if (!cmask_byte_ok(p[i])) return 17;
  uint32_t i = 0;
  while (i < n) {
    // The shortest clause is three bytes, such as ".=,", so the reads of p[i + 1] and of the first
    // value byte below stay inside the text.
    if (n - i < 3) return 46;
    if (p[i + 1] != '=') return 17;
    uint8_t letter = p[i];
    i += 2;
    if (letter == '$') {
      uint32_t e = i;
      while (e < n && p[e] != '|') ++e;
      uint32_t len = e - i;
      if (len == 0 || len > 8) return 17;
      std::memset(m->currency, 0, sizeof m->currency);
      std::memcpy(m->currency, p + i, len);
      m->currency_len = static_cast<uint16_t>(len);
      i = e;
    } else if (letter == '.') {
      if (p[i] == '.') {
        m->decimal_char = '.';
        m->thousands_char = ',';
      } else if (p[i] == ',') {
        m->decimal_char = ',';
        m->thousands_char = '.';
      } else {
        return 17;
      }
      ++i;
    } else {
      return 17;
    }
    // A separator must follow a clause unless the text ends there. One trailing '|' is accepted,
    // because the loop then finds i == n.
    if (i < n) {
      if (p[i] != '|') return 17;
      ++i;
    }
  }
  return 0;
}

}  // namespace

ValueCell* verb_setcmask(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(17);
    return top + 1;
  }
  uint32_t n = val_string_len(top);
  if (n == 0) {
    num_cmask_restore_default();
    return pop_argument(top);
  }
  // Parsing works on a copy, so an unguarded error leaves the live mask as it was. Under the guard
  // "$=EUR|.=x" raises 17, yet the copy already holds EUR and is stored.
  CharacterMask m = num_char_mask();
  int rc = parse_cmask(val_string_bytes(top), n, &m);
  if (rc != 0) {
    err_raise(rc);  // returns only under the guard: keep the clauses read
  }
  num_char_mask() = m;
  return pop_argument(top);
}

ValueCell* verb_setdatemask(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(17);
    return top + 1;
  }
  uint32_t n = val_string_len(top);
  const uint8_t* p = val_string_bytes(top);
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) {
      err_raise(17);
      return pop_argument(top);
    }
  }
  // Taken before the default mask can be committed into the cell, since the final release must go
  // back to where the original argument began.
  uint32_t release = top->low;
  if (n == 0) {
    uint32_t dn = sizeof(DATE_MASK_DEFAULT) - 1;
    uint8_t* d = val_string_reserve(dn);
    if (d == nullptr) return pop_argument(top);
    std::memcpy(d, DATE_MASK_DEFAULT, dn);
    val_string_commit(top, dn);
  }
  // An error raised under the guard shows as a change in g_err_guard; the date mask then stays as
  // it was, in step with the slot that refused the text.
  int32_t before = g_err_guard;
  var_let_system_slot(SYS_SLOT_DATEMASK, top);
  if (g_err_guard == before) date_set_mask(val_string_bytes(top), val_string_len(top));
  g_strarea_top = release;
  return top + 1;
}

// Expects 19 comma-separated names, twelve months and then seven days, each at least three bytes
// long. Everything is split and measured first, so an error leaves the old names in place.
ValueCell* verb_setdatestrings(ValueCell* top) {
  if (top->kind != VALUE_STRING || val_string_len(top) == 0) {
    err_raise(17);
    return pop_argument(top);
  }
  const uint8_t* p = val_string_bytes(top);
  uint32_t n = val_string_len(top);
  uint32_t start[19], len[19];
  uint32_t count = 0;
  uint32_t i = 0;
  for (;;) {
    uint32_t e = i;
    while (e < n && p[e] != ',') ++e;
    // The count test comes before the store and keeps start and len within bounds. It also refuses
    // a comma after the last name, which would open a twentieth.
    if (count == 19 || e - i < 3) {
      err_raise(17);
      return pop_argument(top);
    }
    start[count] = i;
    len[count] = e - i;
    ++count;
    if (e >= n) break;
    i = e + 1;
  }
  if (count != 19) {
    err_raise(17);
    return pop_argument(top);
  }
  uint32_t month_bytes = 0, day_bytes = 0;
  // Each name takes its length plus a closing zero, so "January" needs 8 bytes.
  for (uint32_t k = 0; k < 12; ++k) month_bytes += len[k] + 1;
  for (uint32_t k = 12; k < 19; ++k) day_bytes += len[k] + 1;
  if (month_bytes > MONTH_NAME_BUF || day_bytes > DAY_NAME_BUF) {
    err_raise(33);
    return pop_argument(top);
  }
  uint8_t* o = g_month_name_buf;
  for (uint32_t k = 0; k < 12; ++k) {
    g_month_names[k] = o;
    g_month_name_lengths[k] = static_cast<uint8_t>(len[k]);
    for (uint32_t j = 0; j < len[k]; ++j) *o++ = upper_byte(p[start[k] + j]);
    *o++ = 0;
  }
  // Given Sunday first; kept in the weekday-index order, Friday first.
  static const uint32_t GIVEN[7] = {17, 18, 12, 13, 14, 15, 16};
  o = g_day_name_buf;
  for (uint32_t k = 0; k < 7; ++k) {
    // Maps the stored index to the position in the text: k = 0 takes entry 17, the sixth day
    // given, which is Friday when the list starts with Sunday at 12.
    uint32_t g = GIVEN[k];
    g_day_names[k] = o;
    g_day_name_lengths[k] = static_cast<uint8_t>(len[g]);
    for (uint32_t j = 0; j < len[g]; ++j) *o++ = upper_byte(p[start[g] + j]);
    *o++ = 0;
  }
  return pop_argument(top);
}
