// The value check of every converted assignment to a data name.
#include <cstring>

#include "dictionary/dataname_internal.h"
#include "interpreter/cursor.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/numtext.h"
#include "values/strings.h"

// Set by FORMAT's record initialisation while it assigns: the emptiness
// tests of required levels 2 and 3 are skipped then.
uint8_t g_dict_initialising = 0;
// The statement byte of FINPUT, whose rules the check follows.
constexpr uint8_t STMT_FINPUT = 0x59;

namespace {


// Only the space character counts as blank, so a tab makes the text non-blank. Empty text is
// blank.
bool blank_text(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

// Trailing blanks and tabs go (CVT( option 128).
void strip_trailing(ValueCell* v) {
  // Shortening the value means lowering its length in high; the bytes stay where they are.
  uint32_t n = val_string_len(v);
  const uint8_t* p = val_string_bytes(v);
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  v->high = static_cast<uint16_t>(n);
}

// Level 1 accepts empty text or exactly wprime characters, level 2 refuses blank text, and level 3
// wants non-blank text of exact length. With wprime 6 at level 3, "ABC" fails, and six spaces pass
// only while g_dict_initialising is set.
void required_check(const ValueCell* v, int level, int wprime) {
  if (level == 0) return;
  const uint32_t n = val_string_len(v);
  const bool empty = n == 0;
  const bool blank = empty || (level >= 2 && blank_text(val_string_bytes(v), n));
  const bool exact = n == static_cast<uint32_t>(wprime);
  bool ok = true;
  switch (level) {
    case 1: ok = empty || exact; break;
    case 2: ok = g_dict_initialising || !blank; break;
    case 3: ok = (g_dict_initialising || !blank) && (exact || (g_dict_initialising && empty)); break;
    default: break;
  }
  if (!ok) dict_error(167);
}

// The first character of QKSV's data name `name` when a program has
// included QKSV in its global variant; 0 without QKSV, ' ' without the
// data name. The current format and data name are left as they were.
uint8_t qksv_char(const char* name, bool* included) {
  *included = false;
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* b = g_format_table[i];
    // A block that does not qualify is skipped and the search goes on; the first one that
    // qualifies settles the answer, even when it lacks the data name.
    if (std::memcmp(b->name, "QKSV    ", FMT_NAME_LEN) != 0 || dict_variant_released(b, FVAR_GLOBAL) ||
        (b->users & FUSE_GLOBAL_PROGRAM) == 0) {
      continue;
    }
    *included = true;
    const int n = dict_find_dataname_quietly(b, name);
    if (n == 0) return ' ';
    const DnAttr d = dict_attr_decode(dict_attr_of(b, static_cast<uint32_t>(n)));
    const uint8_t* rec = b->sec[FSEC_RECORD_GLOBAL];
    // start counts from 1, so 0 means no position and a start equal to the section length is still
    // the last valid byte.
    if (rec == nullptr || d.start == 0 || d.length == 0 || d.start > b->sec_len[FSEC_RECORD_GLOBAL]) return ' ';
    return rec[d.start - 1];
  }
  return 0;
}

// The mask and accepted lengths of a date type code; false for 9-14 (any
// text DTN( reads without a mask).
bool date_layout(int k, int L, const char** mask_a, int* len_a, const char** mask_b, int* len_b) {
  *mask_b = nullptr;
  *len_b = -1;
  switch (k) {
    case 1: *mask_a = "MMDDYY"; *len_a = L; return true;
    case 2: *mask_a = "YYMMDD"; *len_a = L; *mask_b = "YYYYMMDD"; *len_b = L + 2; return true;
    case 3: *mask_a = "DDMMYY"; *len_a = L; return true;
    case 4: *mask_a = "YYDDD"; *len_a = L; return true;
    case 6: *mask_a = "MMDDYY"; *len_a = L; *mask_b = "MMDDYYYY"; *len_b = L + 2; return true;
    // The lengths come from the stored length plus an offset: a stored length of 3 accepts 6
    // characters as MMDDYY or 8 as MMDDYYYY.
    case 7: *mask_a = "MMDDYY"; *len_a = L + 3; *mask_b = "MMDDYYYY"; *len_b = L + 5; return true;
    // The outputs are filled even on false, because the FINPUT branch of check_date takes strlen
    // of the mask without looking at the result.
    default: *mask_a = ""; *len_a = -1; return false;
  }
}

ValueCell* check_date(ValueCell* v, const DnAttr& d, int wprime) {
  // A number becomes text first, since the mask is chosen by character count.
  if (val_is_number(v)) dict_to_text(v);
  if (v->kind != VALUE_STRING) {
    dict_error(166);
    return v;
  }
  strip_trailing(v);
  const uint32_t n = val_string_len(v);
  if (n == 0) {
    if (g_stmt_opcode == STMT_FINPUT) {
      // An empty entry stands for day 0 under FINPUT.
      const char* ma;
      const char* mb;
      int la, lb;
      date_layout(d.type_code, d.length, &ma, &la, &mb, &lb);
      ValueCell zero;
      val_set_int(&zero, 0);
      uint8_t out[32];
      const int32_t m = date_format(&zero, reinterpret_cast<const uint8_t*>(ma),
                                    static_cast<uint32_t>(std::strlen(ma)), out, sizeof out);
      if (m >= 0) val_set_string(v, out, static_cast<uint32_t>(m));
    }
    // This runs after the day 0 text has been put in, so under FINPUT a successful format is what
    // gets tested, not the empty entry.
    required_check(v, d.required, wprime);
    return v;
  }
  const char* ma;
  const char* mb;
  int la, lb;
  const char* mask = "";
  if (date_layout(d.type_code, d.length, &ma, &la, &mb, &lb)) {
    // The length picks the mask. For type code 2 with length 6, six characters are read as YYMMDD,
    // eight as YYYYMMDD, and seven give error 167.
    if (static_cast<int>(n) == la) mask = ma;
    else if (mb != nullptr && static_cast<int>(n) == lb) mask = mb;
    else {
      dict_error(167);
      return v;
    }
  }
  ValueCell day;
  // Parsing serves only as a validity test: day is dropped and the value stays text.
  if (!dict_date_parse(val_string_bytes(v), n, mask, &day)) return v;
  required_check(v, d.required, wprime);
  return v;
}

ValueCell* check_number(ValueCell* v, int storage, int scale, int level, int W) {
  if (v->kind == VALUE_STRING) {
    const uint8_t* p = val_string_bytes(v);
    const uint32_t n = val_string_len(v);
    ValueCell num;
    // The result goes into a separate cell, so the text is still in v when parsing fails.
    if (num_parse_text(p, static_cast<uint16_t>(n), &num) != 0) {
      dict_error(166);
      return v;
    }
    *v = num;
  }
  if (!val_is_number(v)) {
    dict_error(166);
    return v;
  }
  // scale is one more than the number of decimals. With W 8 and scale 3, m is 2 and 8 - 2 - 1 for
  // the point leaves 5 integer digits, or 4 where the storage type also gives up a position for
  // the sign.
  const int m = scale > 0 ? scale - 1 : 0;
  int allowed = W - m - (m != 0 ? 1 : 0);
  switch (storage) {
    case 0: case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 13: case 14: case 15:
      --allowed;
      break;
    default: break;
  }
  const int sign = num_sign(v);
  // For a number, zero plays the part of blank text at levels 2 and 3.
  if ((level == 2 || level == 3) && sign == 0 && !g_dict_initialising) {
    dict_error(167);
    return v;
  }
  // These are the four storage types that kept their full width above, having no room for a sign.
  if (sign < 0 && (storage == 1 || storage == 4 || storage == 11 || storage == 12)) {
    dict_error(167);
    return v;
  }
  // Storage types 2 and 5 are the "not positive" forms.
  if (sign > 0 && (storage == 2 || storage == 5)) {
    dict_error(167);
    return v;
  }
  NumDigits nd;
  if (num_cell_digits(v, &nd)) {
    // 123.45 has 5 digits and exponent -2, giving 3 integer digits; 0.05 gives 1 - 2, which is
    // held at 0.
    const int int_digits = nd.count + nd.exponent > 0 ? nd.count + nd.exponent : 0;
    if (int_digits > allowed) {
      dict_error(167);
      return v;
    }
    // FINPUT refuses surplus decimals, while other statements round them below: with m 2, 1.234
    // has exponent -3 and is an error here.
    if (g_stmt_opcode == STMT_FINPUT && nd.exponent < -m) {
      dict_error(167);
      return v;
    }
  }
  if (g_stmt_opcode != STMT_FINPUT) {
    g_precision = static_cast<uint8_t>(m);
    g_opt_noround = 0;
    num_round_precision(v);
  }
  return v;
}

}  // namespace

ValueCell* dict_check_value(ValueCell* top) {
  if (g_cur_dataname == nullptr) return top;
  const DnAttr d = dict_attr_decode(g_cur_dataname);
  // A plain text field without a rule takes any text as it is.
  if (d.type_code == 0 && !dict_is_numeric(d) && !d.yes_no && d.required != 1 && d.required != 3 &&
      top->kind == VALUE_STRING && (d.required == 0 || g_dict_initialising)) {
    return top;
  }
  DictSettingsHold hold;
  g_precision = 127;
  const int W = dict_attr_width(d);
  const int k = d.type_code;
  // This is the exact length that required levels 1 and 3 compare with; for the remaining date
  // codes it is two below the width, so W 8 gives 6.
  const int wprime = (k == 0 || k == 4 || k == 5 || k == 8) ? W : W - 2;
  int level = d.required;
  // These types are checked as numbers, where a text length means nothing, so the exact-length
  // half of the level is dropped: 1 becomes 0 and 3 becomes 2.
  if (k == 5 || k == 8) {
    if (level == 1) level = 0;
    if (level == 3) level = 2;
  }
  ValueCell* v = top;
  if (k != 0 && k != 5 && k != 8) return check_date(v, d, wprime);
  if (k == 5 || k == 8) {
    if (v->kind == VALUE_STRING) strip_trailing(v);
    // Type 5 ignores the declared storage and scale: length 4 is an unsigned whole number, other
    // lengths are signed with four decimals.
    if (k == 5) {
      const int t = d.length == 4 ? 4 : 3;
      const int s = d.length == 4 ? 1 : 5;
      return check_number(v, t, s, level, dict_field_width(d.length, t, 0, s));
    }
    return check_number(v, d.storage, d.scale, level, W);
  }
  if (!dict_is_numeric(d)) {
    if (val_is_number(v)) dict_to_text(v);
    if (v->kind != VALUE_STRING) {
      dict_error(167);
      return v;
    }
    if (d.yes_no) {
      const uint32_t n = val_string_len(v);
      const uint8_t c = n > 0 ? val_string_bytes(v)[0] : 0;
      if (n != 1) {
        dict_error(167);
        return v;
      }
      // A single blank passes at levels 0 and 1 without consulting QKSV.
      if (!(c == ' ' && level <= 1)) {
        bool qksv;
        const uint8_t yes = qksv_char("YES-CHAR", &qksv);
        const uint8_t no = qksv ? qksv_char("NO-CHAR", &qksv) : 0;
        // The test against blank matters because qksv_char answers ' ' for a missing data name,
        // which a blank entry would otherwise match. Y and N, in capitals, count only when QKSV is
        // not included.
        const bool ok = qksv ? (c != ' ' && (c == yes || c == no)) : (c == 'Y' || c == 'N');
        if (!ok) {
          dict_error(167);
          return v;
        }
      }
    }
    required_check(v, level, wprime);
    return v;
  }
  return check_number(v, d.storage, d.scale, level, W);
}
