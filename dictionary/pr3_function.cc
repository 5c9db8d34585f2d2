// PR3( and PR5( (see data_functions.h): the display text of a record field
// and the justification of typed text into it. Both are also the FPRINT
// field engine's entries, which is why they read the statement byte and,
// in dictionary state 2, the dictionary's current data name.
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/data_functions.h"
#include "dictionary/dataname_internal.h"
#include "dictionary/pr_internal.h"
#include "interpreter/cursor.h"
#include "interpreter/prm.h"
#include "interpreter/token_table.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/math.h"
#include "values/numtext.h"

uint8_t g_pr3_blank_mark = 0;

namespace {

constexpr int32_t DAY_1900 = 693597;  // day number of 31 December 1899
constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint32_t ATTR_MIN = 13;

// The attribute entry a call works with, copied so that no pointer into a
// string or a format block outlives a work-area change.
struct PrAttr {
  uint8_t a[ATTR_MIN];
  int stored_len, storage, scale, kind, justify;
  bool occurs, raw;
};

void decode(PrAttr* x) {
  const uint8_t* a = x->a;
  x->stored_len = a[0];
  x->storage = ((a[1] >> 1) & 7) + ((a[4] & 2) ? 8 : 0);
  x->scale = a[1] >> 4;
  x->kind = (a[2] & 7) + ((a[4] & 1) ? 7 : 0);
  x->justify = (a[2] >> 3) & 7;
  x->occurs = (a[4] & 0x10) != 0;
  x->raw = (a[4] & 0x80) != 0;
}

// State 2: the current data name of the current format; 0, 161 without a
// current format, or 47 when the entry is not in its attribute table.
int current_attr(PrAttr* x) {
  if (g_cur_format == nullptr) return 161;
  const uint8_t* a = g_cur_dataname != nullptr ? g_cur_dataname : dict_attr_of(g_cur_format, g_dataname_index);
  if (a == nullptr) return 47;
  std::memcpy(x->a, a, ATTR_MIN);
  decode(x);
  return 0;
}

// The pair's own entry: 0, or 47 when it is shorter than an entry.
int pair_attr(const PrPair& q, PrAttr* x) {
  uint8_t m;
  if (!pr_byte(q, q.n + 1, &m) || m < ATTR_MIN || q.len < q.n + 2 + ATTR_MIN) return 47;
  std::memcpy(x->a, q.p + q.n + 2, ATTR_MIN);
  decode(x);
  return 0;
}

bool fprint_running() { return g_stmt_opcode == TOK_FPRINT; }

uint32_t justify_width(const PrAttr& x, uint8_t display_width) {
  return x.kind == 6 || (x.storage >= 3 && x.storage <= 5) ? display_width : static_cast<uint32_t>(x.stored_len);
}

bool all_blank(const std::string& s) {
  for (char c : s) {
    if (c != ' ') return false;
  }
  return true;
}

std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", ((v % 100) + 100) % 100);
  return b;
}

// A scratch cell above the stack's top; null after 33.
ValueCell* scratch(int cells) { return dict_scratch(g_vstack_top, cells); }

// Number text of a typed field (step 3): true when the text is now the
// plain text of its number; false leaves the text.
bool number_text(const PrAttr& x, std::string* text) {
  ValueCell* s = scratch(1);
  if (s == nullptr) return false;
  val_set_string(s, text->data(), static_cast<uint32_t>(text->size()));
  ValueCell* keep = g_vstack_top;
  g_vstack_top = s;
  bool plain = false;
  if (dict_num_from_field(s, x.storage, x.scale == 0 ? 1 : x.scale)) {
    dict_to_text(s);
    if (s->kind == VALUE_STRING) {
      *text = pr_text(s);
      plain = true;
    }
  }
  g_vstack_top = keep;
  return plain;
}

// The date order's mask for kinds 5 and 8.
std::string date_mask(bool with_time, bool time_only) {
  if (time_only) return "HHMISS";
  const char order = static_cast<char>(g_date_order);
  std::string m = order == 'D' ? "DDMMYY" : order == 'Y' ? "YYMMDD" : "MMDDYY";
  if (with_time) m += "HHMISS";
  return m;
}

// Kinds 5 and 8 (step 5): NTD( of the day number; 0 or the error.
int day_number_text(const PrAttr& x, std::string* text) {
  ValueCell* s = scratch(2);
  if (s == nullptr) return 33;
  ValueCell* keep = g_vstack_top;
  bool with_time;
  if (x.kind == 5) {
    val_set_string(&s[1], text->data(), static_cast<uint32_t>(text->size()));
    g_vstack_top = &s[1];
    ValueCell* v = bif_dec(&s[1]);
    if (!val_is_number(v)) {
      g_vstack_top = keep;
      return 26;
    }
    if (text->size() == 4) {
      val_set_int(&s[0], DAY_1900);
      g_vstack_top = &s[0];
      expr_op_add(&s[0]);
    } else {
      val_set_int(&s[0], 10000);
      if (int e = num_div_cells(&s[0], 4)) {
        g_vstack_top = keep;
        return e;
      }
      num_round_precision(&s[1]);
    }
    NumDigits nd;
    with_time = text->size() == 6 && num_cell_digits(&s[1], &nd) && nd.exponent < 0;
  } else {
    val_set_string(&s[1], text->data(), static_cast<uint32_t>(text->size()));
    g_vstack_top = &s[1];
    bif_num(&s[1]);
    with_time = x.scale > 1;
  }
  g_vstack_top = keep;
  const std::string mask = date_mask(with_time, x.kind == 8 && x.scale == x.stored_len);
  uint8_t out[64];
  const int32_t n = date_format(&s[1], reinterpret_cast<const uint8_t*>(mask.data()),
                                static_cast<uint32_t>(mask.size()), out, sizeof out);
  if (n < 0) return 46;
  text->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  return 0;
}

// Step 5 for the date kinds 1, 2, 3, 6 and 7: 0 or the error.
int date_text(const PrAttr& x, std::string* text) {
  std::string& t = *text;
  if (x.kind >= 1 && x.kind <= 3) {
    if (t.size() != 6) return 46;
    if (x.kind == 2 && (t[0] < '0' || t[0] > '9')) {
      const char* at = std::strchr(ALPHABET, t[0]);
      if (at != nullptr && t[0] != '\0' && t[1] >= '0' && t[1] <= '9') {
        const int year = g_base_year + 10 * static_cast<int>(at - ALPHABET) + (t[1] - '0');
        char b[16];
        std::snprintf(b, sizeof b, "%04d", year % 10000);
        t = std::string(b) + t.substr(2);
      }
    }
    ValueCell* s = scratch(1);
    if (s == nullptr) return 33;
    val_set_string(s, t.data(), static_cast<uint32_t>(t.size()));
    date_reorder_fields(s, x.kind, 0);
    t = pr_text(s);
    return 0;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(t.data());
  if (x.kind == 6) {
    if (t.size() < 6) return 47;
    std::string out = t.substr(2, 4);
    out += b[0] == 19 ? two(b[1]) : two(b[0]) + two(b[1]);
    t = out;
    return 0;
  }
  if (t.size() < 3) return 47;
  std::string out = two(b[1] - 1) + two(b[2] - 1);
  const int year = b[0] - 1;
  if (year < 100) {
    out += two(year);
  } else {
    char y[8];
    std::snprintf(y, sizeof y, "%04d", b[0] + 1899);
    out += y;
  }
  t = out;
  return 0;
}

// Step 6: the mask entry of the key; 0 (found or not), or the error.
int find_mask(const ValueCell* table, const ValueCell* text, uint8_t key, bool* found, std::string* mask) {
  *found = false;
  if (table->kind != VALUE_STRING || text->kind != VALUE_STRING) return 0;
  const uint8_t* t = val_string_bytes(table);
  const uint32_t n = val_string_len(table);
  for (uint32_t i = 0; i + 4 <= n; i += 4) {
    if (t[i] != key) continue;
    const uint32_t pos = static_cast<uint32_t>(t[i + 1] << 8 | t[i + 2]);
    const uint32_t len = t[i + 3];
    if (pos == 0 || pos - 1 > val_string_len(text) || val_string_len(text) - (pos - 1) < len) return 47;
    mask->assign(reinterpret_cast<const char*>(val_string_bytes(text)) + pos - 1, len);
    *found = true;
    return 0;
  }
  return 0;
}

// STR( of NUM( text) with the mask (plain text for an empty one).
int masked_number(std::string* text, const std::string& mask) {
  ValueCell* s = scratch(2);
  if (s == nullptr) return 33;
  ValueCell* keep = g_vstack_top;
  val_set_string(&s[1], text->data(), static_cast<uint32_t>(text->size()));
  g_vstack_top = &s[1];
  ValueCell* v = bif_num(&s[1]);
  if (mask.empty()) {
    dict_to_text(v);
  } else {
    val_set_string(&s[0], mask.data(), static_cast<uint32_t>(mask.size()));
    g_vstack_top = &s[0];
    v = bif_str(&s[0]);
  }
  g_vstack_top = keep;
  if (v->kind != VALUE_STRING) return 26;
  *text = pr_text(v);
  return 0;
}

// Step 8.2: the mask of a date kind, fitted to the text.
void date_kind_mask(int kind, size_t text_len, std::string* mask) {
  std::string& m = *mask;
  const auto take = [&m](size_t from, size_t len) {
    m = from < m.size() ? m.substr(from, len) : std::string();
  };
  if (kind == 2) {
    if (text_len == 6) {
      take(2, 8);
    } else {
      take(0, 10);
      if (g_date_order != 'Y') {
        m.resize(10, '0');
        m = m.substr(2, 8) + "00";
        m[6] = m[7] = '0';
      }
    }
  } else if (kind == 6 || kind == 7) {
    take(0, text_len == 6 ? 8 : 10);
  }
}

// The PR3( steps on the field text; 0 or the error.
int pr3_text(const PrAttr& x, uint8_t width, uint8_t key, bool state2, const ValueCell* mask_table,
             const ValueCell* mask_text, std::string* text) {
  std::string& t = *text;
  const bool fprint = fprint_running();
  bool blank = false;
  bool plain_number = false;  // t is still the plain text of step 3's number
  if (x.raw) return 0;
  int kind = x.kind;
  if (!state2) {
    if (kind != 8 && (x.storage != 0 || x.scale != 0)) plain_number = number_text(x, &t);
    const bool zero5 = kind == 5 && t.size() == 4 && std::memcmp(t.data(), "\x80\0\0\0", 4) == 0;
    const bool zero6 = kind == 5 && t.size() == 6 && std::memcmp(t.data(), "\0\0\0\0\0\0", 6) == 0;
    if (kind != 0 && (all_blank(t) || zero5 || zero6)) {
      if (fprint && kind != 4) {
        // The engine paints the field empty: no stored zero bytes reach it.
        blank = true;
        g_pr3_blank_mark = 1;
        t.assign(t.size(), ' ');
      } else {
        if (zero6) {
          t.clear();
        } else if (kind == 5 && t.size() == 4) {
          t.assign(6, ' ');
        } else if (kind == 6) {
          t.append(2, ' ');
        } else if (kind == 7) {
          t.append(3, ' ');
        }
        return 0;
      }
    }
    if (!blank) {
      int e = 0;
      if (kind == 5 || kind == 8) {
        e = day_number_text(x, &t);
      } else if ((kind >= 1 && kind <= 3) || kind == 6 || kind == 7) {
        e = date_text(x, &t);
      }
      if (e != 0) return e;
    }
  }
  bool found;
  std::string mask;
  if (int e = find_mask(mask_table, mask_text, key, &found, &mask)) return e;
  if (found && x.scale == 0 && kind == 0 && x.justify != 4 && x.justify != 5) return 26;
  if (blank) {
    if (found && t.size() < mask.size()) t.resize(mask.size(), ' ');
    return 0;
  }
  if (kind != 0 && !found) kind = 0;
  if (found) date_kind_mask(kind, t.size(), &mask);
  int justify = x.justify;
  if (justify != 0) {
    if (kind == 0 && (x.storage != 0 || x.scale != 0) && found) {
      justify = 0;
    } else if (int e = pr_justify(&t, justify, justify_width(x, width))) {
      return e;
    } else {
      plain_number = false;
    }
  }
  if ((x.scale != 0 && justify == 0) || (kind != 0 && fprint)) {
    const std::string m = found ? mask : (mask_table->kind == VALUE_STRING ? pr_text(mask_table) : std::string());
    // STR( of NUM( of a number's own plain text gives that text again.
    if (!(m.empty() && plain_number)) {
      if (int e = masked_number(&t, m)) return e;
    }
    if (g_date_delimiter != '/' && kind != 0 && kind != 4) {
      for (char& c : t) {
        if (c == '/') c = static_cast<char>(g_date_delimiter);
      }
    }
  }
  return 0;
}

}  // namespace

ValueCell* bif_pr3_handler(ValueCell* top) {
  ValueCell* pair = top + 3;
  ValueCell* record = top + 2;
  g_pr3_blank_mark = 0;
  if (pair->kind != VALUE_STRING || record->kind != VALUE_STRING) {
    err_raise(20);
    return pair;
  }
  const PrPair q = pr_pair_of(pair);
  const bool state2 = g_dict_state == 2;
  uint8_t width, key = 0;
  PrAttr x;
  int e = 0;
  if (!pr_byte(q, 3, &width) || (!state2 && !pr_byte(q, 4, &key))) {
    e = 47;
  } else if (state2) {
    e = current_attr(&x);
    key = static_cast<uint8_t>(g_dataname_index);
  } else {
    e = pair_attr(q, &x);
  }
  if (e != 0) {
    err_raise(e);
    return pair;
  }
  std::string t;
  if (state2) {
    t = pr_text(record);
  } else {
    uint32_t start = static_cast<uint32_t>(x.a[11] << 8 | x.a[12]);
    start = start == 0 ? 0 : start - 1;
    uint8_t hi = 0, lo = 0;
    if (x.occurs && q.n != 4 && pr_byte(q, 5, &hi) && pr_byte(q, 6, &lo) && (hi | lo) != 0) {
      start += static_cast<uint32_t>((hi << 8 | lo) - 1) * static_cast<uint32_t>(x.stored_len);
    }
    const uint32_t rlen = val_string_len(record);
    if (start > rlen || rlen - start < static_cast<uint32_t>(x.stored_len)) {
      err_raise(47);
      return pair;
    }
    t.assign(reinterpret_cast<const char*>(val_string_bytes(record)) + start, static_cast<size_t>(x.stored_len));
  }
  g_vstack_top = top;
  if ((e = pr3_text(x, width, key, state2, top + 1, top, &t)) != 0) {
    err_raise(e);
    return pair;
  }
  if (t.size() > width) t.resize(width);
  if (fprint_running() && t.size() < width) t.resize(width, ' ');
  return pr_set_result(pair, t);
}

ValueCell* bif_pr5_handler(ValueCell* top) {
  ValueCell* pair = top + 1;
  const PrPair q = pr_pair_of(pair);
  PrAttr x;
  uint8_t width;
  int e = 0;
  if (pair->kind != VALUE_STRING || top->kind != VALUE_STRING) {
    e = 20;
  } else if (g_dict_state == 2) {
    e = q.len < 4 ? 47 : current_attr(&x);
  } else {
    e = q.len <= 4 || q.len < q.n + 3 ? 47 : pair_attr(q, &x);
  }
  if (e == 0 && !pr_byte(q, 3, &width)) e = 47;
  if (e != 0) {
    err_raise(e);
    return pair;
  }
  std::string t = pr_text(top);
  if ((e = pr_justify(&t, x.justify, justify_width(x, width))) != 0) {
    err_raise(e);
    return pair;
  }
  return pr_set_result(pair, t);
}
