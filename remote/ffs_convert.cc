// Records and keys of a foreign-file channel against their wire form:
// numeric fields travel as their formatted text, dates as 14 characters
// "MMDDYYYYHHMISS", other fields as they are (see ffs_driver.h).
//
// The format's record area (global variant) is the scratch of every
// conversion: FMT( reads a field's text from it and LETFMT stores a text
// there. The value stack and the string area are put back as they were
// after every call, so conversions may run inside an expression (the key
// functions) without disturbing it. Nothing here raises.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "interpreter/prm.h"
#include "remote/ffs_driver.h"
#include "remote/format_calls.h"
#include "values/charmask.h"
#include "values/date.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/numtext.h"

namespace {

constexpr char WIRE_DATE_MASK[] = "MMDDYYYYHHMISS";
constexpr uint8_t WIDTH6_BOUND[6] = {0x00, 0x08, 0x80, 0xCC, 0x48, 0xD0};  // day 3652061 x 10000
constexpr uint8_t WIDTH4_BOUND[4] = {0x00, 0x37, 0xB9, 0xDD};              // day 3652061
constexpr uint8_t EMPTY_DAY[4] = {0x80, 0x00, 0x00, 0x00};

// Date conversions run at a working precision of 6, put back after.
struct DatePrecision {
  uint8_t saved = g_precision;
  DatePrecision() { g_precision = 6; }
  ~DatePrecision() { g_precision = saved; }
};

// The record area of the variant the format has: global, else local,
// else the link variant of a DLINK channel without ALIAS=.
int variant_of(const FormatBlock* f) {
  if (f == nullptr) return -1;
  for (int v : {FSEC_RECORD_GLOBAL, FSEC_RECORD_LOCAL, FSEC_RECORD_LINK}) {
    if (f->sec[v] != nullptr) return v;
  }
  return -1;
}

uint8_t* area_of(FormatBlock* f, uint32_t* len) {
  const int v = variant_of(f);
  if (v < 0) return nullptr;
  *len = f->sec_len[v];
  return f->sec[v];
}

// The name FMT( and LETFMT take for the format's area; empty for the link
// variant, which they cannot address (its numbers and dates cannot be
// converted: the program includes the format for that).
std::string format_name(const FormatBlock* f) {
  const int v = variant_of(f);
  if (v != FSEC_RECORD_GLOBAL && v != FSEC_RECORD_LOCAL) return std::string();
  std::string name(f->name, FMT_NAME_LEN);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return (v == FSEC_RECORD_LOCAL ? "%" : "#") + name;
}

bool all_of(const uint8_t* p, size_t n, uint8_t b) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != b) return false;
  }
  return true;
}

bool blank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

const std::string BLANK_DATE(FFS_DATE_TEXT, ' ');

// FMT( of element `occ` (0: not an array) of the field, from the area.
bool fmt_text(FormatBlock* f, const FfsConvField& s, uint32_t occ, std::string* out) {
  const std::string name = format_name(f);
  return !name.empty() && fmt_call_text(name, s.n, occ, -1, out);
}

// LETFMT of a text to element `occ` of the field, into the area; dates at
// a precision of 6.
bool letfmt_text(FormatBlock* f, const FfsConvField& s, uint32_t occ, std::string_view text) {
  const int v = variant_of(f);
  if (v != FSEC_RECORD_GLOBAL && v != FSEC_RECORD_LOCAL) return false;
  return fmt_call_assign_to(f, v == FSEC_RECORD_LOCAL, s.n, occ, s.date_kind != 0 ? 6 : -1,
                            reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// The six-character order mask of the date order, or its four-digit-year
// form for a text of eight characters.
std::string order_mask(size_t text_len) {
  const char* m = g_date_order == 'D' ? "DDMMYY" : g_date_order == 'Y' ? "YYMMDD" : "MMDDYY";
  std::string mask = m;
  if (text_len == 8) mask.insert(mask.find("YY"), "YY");
  return mask;
}

// A day number written as the wire's 14 characters; a day of 0 is blank.
bool wire_date(const ValueCell& day, std::string* out) {
  if (day.kind == VALUE_INT && day.low == 0) {
    *out = BLANK_DATE;
    return true;
  }
  ErrGuard guard;
  uint8_t text[64];
  const int32_t n = date_format(&day, reinterpret_cast<const uint8_t*>(WIRE_DATE_MASK),
                                FFS_DATE_TEXT, text, sizeof text);
  if (guard.failed() || n != static_cast<int32_t>(FFS_DATE_TEXT)) return false;
  out->assign(reinterpret_cast<const char*>(text), FFS_DATE_TEXT);
  return true;
}

// DTN( of a text by a mask.
bool parse_day(const std::string& text, const std::string& mask, ValueCell* day) {
  ErrGuard guard;
  date_parse(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()),
             reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()),
             day);
  return !guard.failed();
}

bool number_of(const std::string& text, ValueCell* v) {
  ErrGuard guard;
  const int r = num_parse_text(reinterpret_cast<const uint8_t*>(text.data()),
                               static_cast<uint16_t>(text.size()), v);
  return r == 0 && !guard.failed();
}

// A formatted date text (FMT() read by a mask and written as the wire's
// 14 characters.
bool date_text_to_wire(const std::string& text, const std::string& mask, std::string* out) {
  if (blank(text)) {
    *out = BLANK_DATE;
    return true;
  }
  ValueCell day;
  if (!parse_day(text, mask, &day)) return false;
  return wire_date(day, out);
}

bool comma_decimal() { return num_char_mask().decimal_char == ','; }

void comma_to_point(std::string* text) {
  const size_t at = text->find(',');
  if (at != std::string::npos) (*text)[at] = '.';
}

// The wire text of element `occ` of a field whose stored bytes lie in the
// area (`bytes` points at them). `key` selects the key's rules for dates.
bool element_text(FormatBlock* f, const FfsConvField& s, uint32_t occ, uint8_t* bytes, bool key,
                  std::string* out) {
  const size_t w = s.width;
  if (s.date_kind == 0 && s.numeric_kind <= 2) {
    out->assign(reinterpret_cast<const char*>(bytes), w);
    if (s.numeric_kind != 0 && comma_decimal()) comma_to_point(out);
    return true;
  }
  if (s.date_kind == 0) {
    if (!fmt_text(f, s, occ, out)) return false;
    out->resize(s.text, ' ');
    if (comma_decimal()) comma_to_point(out);
    return true;
  }
  DatePrecision precision;
  switch (s.date_kind) {
    case 8: {
      if (all_of(bytes, w, ' ') || all_of(bytes, w, 0)) {
        *out = BLANK_DATE;
        return true;
      }
      ValueCell day;
      if (!number_of(std::string(reinterpret_cast<const char*>(bytes), w), &day)) return false;
      return wire_date(day, out);
    }
    case 5:
      if (key && !all_of(bytes, w, ' ')) {
        // Out-of-range stored values are bounded before they are shown.
        if (w == 6 && std::memcmp(bytes, WIDTH6_BOUND, 6) > 0) std::memcpy(bytes, WIDTH6_BOUND, 6);
        if (w == 4 && all_of(bytes, 4, 0)) std::memcpy(bytes, EMPTY_DAY, 4);
        if (w == 4 && std::memcmp(bytes, EMPTY_DAY, 4) != 0 &&
            std::memcmp(bytes, WIDTH4_BOUND, 4) > 0) {
          std::memcpy(bytes, WIDTH4_BOUND, 4);
        }
      }
      if (w == 6 && !key) {
        // A binary day number with the time of day as its fraction.
        if (all_of(bytes, 6, 0) || all_of(bytes, 6, ' ')) {
          *out = BLANK_DATE;
          return true;
        }
        int64_t v = (bytes[0] & 0x80) ? -1 : 0;
        for (size_t i = 0; i < 6; ++i)
          v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8 | bytes[i]);
        const uint64_t mag = v < 0 ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
        char text[40];
        std::snprintf(text, sizeof text, "%s%llu.%04llu", v < 0 ? "-" : "",
                      static_cast<unsigned long long>(mag / 10000),
                      static_cast<unsigned long long>(mag % 10000));
        ValueCell day;
        if (!number_of(text, &day)) return false;
        return wire_date(day, out);
      }
      break;
    case 7:
      if (all_of(bytes, w, 0x01)) {
        *out = BLANK_DATE;
        return true;
      }
      break;
    default:
      break;
  }
  std::string text;
  if (!fmt_text(f, s, occ, &text)) return false;
  if (blank(text)) {
    *out = BLANK_DATE;
    return true;
  }
  if (s.date_kind == 4) return date_text_to_wire(text, "YYDDD", out);
  if (key && s.date_kind == 5 && w == 6) {
    if (text.size() == 6) text.append(6, '0');
    return date_text_to_wire(text, order_mask(6) + "HHMISS", out);
  }
  return date_text_to_wire(text, order_mask(text.size()), out);
}

// Assigns a reply's text of element `occ` to the field in the area.
bool take_text(FormatBlock* f, const FfsConvField& s, uint32_t occ, uint8_t* bytes,
               std::string_view text) {
  if (s.date_kind == 0 && s.numeric_kind <= 2) {
    std::memcpy(bytes, text.data(), s.width < text.size() ? s.width : text.size());
    return true;
  }
  if (s.date_kind == 0) return letfmt_text(f, s, occ, text);
  if (blank(text)) {
    std::memset(bytes, ' ', s.width);
    if (s.date_kind == 5 && s.width == 4) std::memcpy(bytes, EMPTY_DAY, 4);
    if (s.date_kind == 8 && s.width == 6) bytes[5] = '0';
    return true;
  }
  if (s.date_kind == 5 || s.date_kind == 8) return letfmt_text(f, s, occ, text);
  DatePrecision precision;
  ValueCell day;
  if (!parse_day(std::string(text), WIRE_DATE_MASK, &day)) return false;
  const std::string mask = s.date_kind == 4   ? "YYDDD"
                           : s.date_kind >= 6 ? "MMDDYYYY"
                                              : order_mask(6);
  uint8_t out[64];
  ErrGuard guard;
  const int32_t n = date_format(&day, reinterpret_cast<const uint8_t*>(mask.data()),
                                static_cast<uint32_t>(mask.size()), out, sizeof out);
  if (guard.failed() || n < 0) return false;
  return letfmt_text(f, s, occ,
                     std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)));
}

}  // namespace

bool net_ffs_format_fields(FormatBlock* f, std::vector<FfsConvField>* out, uint32_t* rec_len) {
  out->clear();
  uint32_t area_len = 0;
  uint8_t* area = area_of(f, &area_len);
  if (area == nullptr) return false;
  uint32_t at = 0, part_at = 0;
  uint16_t part = 0;
  for (uint32_t n = 1; n <= f->count; ++n) {
    const uint8_t* a = dict_attr_of(f, n);
    if (a == nullptr) return false;
    FfsConvField s{};
    s.n = static_cast<uint16_t>(n);
    s.width = dict_attr_stored_len(a);
    s.count = 1;
    if ((a[4] & 0x10) != 0) {
      const int c = dict_occurrences_of(f, n);
      if (c <= 0) return false;
      s.count = static_cast<uint16_t>(c);
    }
    s.numeric_kind = net_ffs_numeric_kind(a);
    s.date_kind = net_ffs_date_kind(a);
    if (s.date_kind != 0) {
      s.text = FFS_DATE_TEXT;
    } else if (s.numeric_kind > 2) {
      s.text = dict_field_width(s.width, dict_attr_storage_code(a), dict_attr_value_kind(a),
                                dict_attr_decimals(a));
    } else {
      s.text = s.width;
    }
    s.full = g_prm_creatwdbattr != 0 && ((a[2] >> 6) == 1 || (a[2] >> 6) == 3);
    const uint16_t start = dict_attr_start(a);
    s.area_at = start > 0 ? start - 1u : 0;
    if (s.area_at + uint32_t{s.width} * s.count > area_len) return false;
    s.at = at;
    s.part = part;
    s.part_at = part_at;
    at += uint32_t{s.width} * s.count;
    part_at += uint32_t{s.width} * s.count;
    if (a[1] & 1) {  // the field ends a record part
      ++part;
      part_at = 0;
    }
    out->push_back(s);
  }
  *rec_len = at;
  return true;
}

bool net_ffs_record_to_wire(const FfsChannel& ch, const uint8_t* rec, uint32_t n, bool compress,
                            std::string* out) {
  uint32_t area_len = 0;
  uint8_t* area = area_of(ch.format, &area_len);
  if (area == nullptr) return false;
  std::string r(reinterpret_cast<const char*>(rec), n < ch.rec_len ? n : ch.rec_len);
  r.resize(ch.rec_len, ' ');
  // Every field in its place first: FMT( of one may read its neighbours.
  for (const FfsConvField& s : ch.fields) {
    std::memcpy(area + s.area_at, r.data() + s.at, uint32_t{s.width} * s.count);
  }
  std::string image;
  std::vector<FfsWireField> wire;
  for (const FfsConvField& s : ch.fields) {
    for (uint32_t e = 0; e < s.count; ++e) {
      std::string t;
      if (!element_text(ch.format, s, s.count > 1 ? e + 1 : 0, area + s.area_at + e * s.width,
                        false, &t)) {
        return false;
      }
      t.resize(s.text, ' ');
      image += t;
      wire.push_back({s.text, s.full});
    }
  }
  // Bytes 1-31 travel as they are (the table keeps them exactly); a zero
  // byte is refused by the server where the value meets SQL.
  if (!compress) {
    *out = std::move(image);
    return true;
  }
  out->assign(image.size() + wire.size(), '\0');
  const long len = net_ffs_compress_record(
      wire.data(), wire.size(), reinterpret_cast<const uint8_t*>(image.data()), image.size(),
      reinterpret_cast<uint8_t*>(out->data()), out->size());
  if (len < 0) return false;
  out->resize(static_cast<size_t>(len));
  return true;
}

bool net_ffs_record_from_wire(const FfsChannel& ch, const uint8_t* wire, uint32_t n,
                              bool first_only, std::string* rec) {
  uint32_t area_len = 0;
  uint8_t* area = area_of(ch.format, &area_len);
  if (area == nullptr) return false;
  std::vector<FfsWireField> widths;
  size_t image_len = 0;
  for (const FfsConvField& s : ch.fields) {
    for (uint32_t e = 0; e < s.count; ++e) {
      widths.push_back({s.text, s.full});
      image_len += s.text;
    }
    if (first_only) break;
  }
  std::string image(image_len, ' ');
  if (net_ffs_expand_record(widths.data(), widths.size(), wire, n,
                            reinterpret_cast<uint8_t*>(image.data()), image.size()) < 0) {
    return false;
  }
  for (const FfsConvField& s : ch.fields)
    std::memset(area + s.area_at, ' ', uint32_t{s.width} * s.count);
  size_t q = 0;
  for (const FfsConvField& s : ch.fields) {
    for (uint32_t e = 0; e < s.count; ++e) {
      if (!take_text(ch.format, s, s.count > 1 ? e + 1 : 0, area + s.area_at + e * s.width,
                     std::string_view(image).substr(q, s.text))) {
        return false;
      }
      q += s.text;
    }
    if (first_only) break;
  }
  rec->assign(ch.rec_len, ' ');
  for (const FfsConvField& s : ch.fields) {
    std::memcpy(rec->data() + s.at, area + s.area_at, uint32_t{s.width} * s.count);
  }
  return true;
}

bool net_ffs_key_to_wire(const FfsChannel& ch, const FfsKeyEntry& entry, uint8_t* key,
                         uint32_t* len, uint32_t prefix) {
  if (*len > FFS_KEY_AREA || prefix > *len) return false;
  std::string text(reinterpret_cast<const char*>(key), prefix);
  if ((entry.flags & FFS_KEY_CONVERTS) == 0 && !comma_decimal()) {
    text.append(reinterpret_cast<const char*>(key + prefix), *len - prefix);
  } else {
    uint32_t area_len = 0;
    uint8_t* area = area_of(ch.format, &area_len);
    if (area == nullptr) return false;
    uint32_t at = prefix;
    for (int i = 0; i < entry.segments; ++i) {
      const FfsKeySegment& g = entry.seg[i];
      if (g.field == 0 || g.field > ch.fields.size()) return false;
      const FfsConvField& s = ch.fields[g.field - 1u];
      if (s.date_kind == 0 && s.numeric_kind <= 2) {
        const uint32_t take = g.length < *len - at ? g.length : *len - at;
        std::string t(reinterpret_cast<const char*>(key + at), take);
        if (s.numeric_kind != 0 && comma_decimal()) comma_to_point(&t);
        text += t;
        at += take;
        continue;
      }
      // A converted segment stands for its whole field.
      const uint32_t whole = uint32_t{s.width} * s.count;
      if (*len - at < whole) return false;
      std::memcpy(area + s.area_at, key + at, whole);
      for (uint32_t e = 0; e < s.count; ++e) {
        std::string t;
        if (!element_text(ch.format, s, s.count > 1 ? e + 1 : 0, area + s.area_at + e * s.width,
                          true, &t)) {
          return false;
        }
        if (t.size() < s.width) t.resize(s.width, ' ');
        text += t;
      }
      at += whole;
    }
    if (at < *len) text.append(reinterpret_cast<const char*>(key + at), *len - at);
  }
  if (text.size() > FFS_KEY_AREA) return false;
  std::memset(key, 0, FFS_KEY_AREA);
  std::memcpy(key, text.data(), text.size());
  *len = static_cast<uint32_t>(text.size());
  return true;
}

uint32_t net_ffs_key_from_record(const FfsChannel& ch, const FfsKeyEntry& entry, const uint8_t* rec,
                                 uint32_t n, uint8_t* out) {
  std::memset(out, 0, FFS_KEY_AREA);
  uint32_t len = 0;
  for (int i = 0; i < entry.segments; ++i) {
    const FfsKeySegment& g = entry.seg[i];
    if (g.field == 0 || g.field > ch.fields.size()) continue;
    const FfsConvField& s = ch.fields[g.field - 1u];
    uint32_t take = g.length != 0 ? g.length : s.width;
    if (len + take > FFS_KEY_AREA) take = FFS_KEY_AREA - len;
    const uint32_t from = s.at + g.start;
    for (uint32_t k = 0; k < take; ++k) out[len + k] = from + k < n ? rec[from + k] : ' ';
    len += take;
  }
  return len;
}

namespace {

// Fields 2 and 3 of the reserved format: the row's two dates.
bool text_dates(FormatBlock* q, FfsConvField* d, uint8_t** area) {
  std::vector<FfsConvField> fields;
  uint32_t len = 0, area_len = 0;
  if (q == nullptr || !net_ffs_format_fields(q, &fields, &len) || fields.size() < 3) return false;
  *area = area_of(q, &area_len);
  d[0] = fields[1];
  d[1] = fields[2];
  return *area != nullptr && d[0].count == 1 && d[1].count == 1 && d[0].date_kind != 0 &&
         d[1].date_kind != 0;
}

}  // namespace

bool net_ffs_text_to_wire(FormatBlock* q, const uint8_t* rec, uint32_t n, std::string* out) {
  FfsConvField d[2];
  uint8_t* area = nullptr;
  if (!text_dates(q, d, &area)) return false;
  out->clear();
  uint32_t at = 0;
  for (const FfsConvField& s : d) {
    // Each date in its field's place, converted before the next is placed;
    // a record cut short has blank dates.
    uint8_t* bytes = area + s.area_at;
    std::memset(bytes, ' ', s.width);
    if (at < n) std::memcpy(bytes, rec + at, n - at < s.width ? n - at : s.width);
    std::string t;
    if (!element_text(q, s, 0, bytes, false, &t)) return false;
    t.resize(FFS_DATE_TEXT, ' ');
    *out += t;
    at += s.width;
  }
  if (at < n) out->append(reinterpret_cast<const char*>(rec + at), n - at);
  return true;
}

bool net_ffs_text_from_wire(FormatBlock* q, const uint8_t* wire, uint32_t n, std::string* rec) {
  FfsConvField d[2];
  uint8_t* area = nullptr;
  if (!text_dates(q, d, &area) || n < 2 * FFS_DATE_TEXT) return false;
  rec->clear();
  uint32_t at = 0;
  for (const FfsConvField& s : d) {
    uint8_t* bytes = area + s.area_at;
    if (!take_text(q, s, 0, bytes,
                   std::string_view(reinterpret_cast<const char*>(wire + at), FFS_DATE_TEXT))) {
      return false;
    }
    rec->append(reinterpret_cast<const char*>(bytes), s.width);
    at += FFS_DATE_TEXT;
  }
  rec->append(reinterpret_cast<const char*>(wire + at), n - at);
  return true;
}
