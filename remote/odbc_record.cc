// Record and key conversions of ODBC-linked channels: the stored record of
// the dictionary format against its text image.
#include "remote/odbc_record.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dictionary/data_functions.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "files/files.h"
#include "files/io.h"
#include "remote/format_calls.h"
#include "remote/sql_convert.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

// One field of the file record.
struct FieldSpan {
  int n;             // data-name number
  uint32_t at;       // offset in the file record
  uint32_t width;    // stored width of one element
  uint32_t count;    // elements (1 unless an array)
  uint32_t text;     // text width of one element
  bool array;        // elements addressed by occurrence number
  bool converts;     // numeric or date: written out as text
  bool date;
  bool date_hours;   // type 5 of width 6: the date with its time, 12 characters
  bool four_digit;   // types 6 and 7: assigned MMDDYYYY
  bool empty_marker; // type 5 of width 4: a blank date is stored 80 00 00 00
};

// The global variant's record area of the format and where the file
// record starts in it.
struct Area {
  uint8_t* bytes = nullptr;
  uint32_t start = 0;  // the format's record data start
  uint32_t len = 0;    // the file record's length
};

bool area_of(FormatBlock* f, Area* a) {
  if (f == nullptr || f->sec[FSEC_RECORD_GLOBAL] == nullptr) return false;
  const uint32_t total = f->sec_len[FSEC_RECORD_GLOBAL];
  a->bytes = f->sec[FSEC_RECORD_GLOBAL];
  a->start = f->data_start < total ? f->data_start : total;
  a->len = total - a->start;
  return true;
}

// Field n's place and kinds; false when it has no descriptor, an array
// has no occurrence count or the field lies outside the record. *found
// false for a field before the record data (not part of the record).
bool field_span(const FormatBlock* f, const Area& area, uint32_t n, FieldSpan* s, bool* found) {
  *found = false;
  const uint8_t* a = dict_attr_of(f, n);
  if (a == nullptr) return false;
  const uint32_t start = dict_attr_start(a);
  if (start == 0 || start - 1 < area.start) return true;
  *s = FieldSpan{};
  s->n = static_cast<int>(n);
  s->at = start - 1 - area.start;
  s->width = dict_attr_stored_len(a);
  s->count = 1;
  if ((a[4] & 0x10) != 0) {
    const int c = dict_occurrences_of(f, n);
    if (c < 0) return false;
    s->count = static_cast<uint32_t>(c);
    s->array = true;
  }
  const int type = dict_attr_value_kind(a);
  s->date = type >= 5 && type <= 7;
  s->converts = dict_attr_storage_code(a) > 2 || s->date;
  s->text = s->converts ? sql_text_width(a) : s->width;
  s->date_hours = type == 5 && s->width == 6;
  s->four_digit = type == 6 || type == 7;
  s->empty_marker = type == 5 && s->width == 4;
  if (s->at + s->width * s->count > area.len) return false;
  *found = true;
  return true;
}

// The fields of the format last described, and what they were made from:
// a sequential read converts every record of the same format, and the
// description is worth more than the conversion of a short record. Any
// change of the format's attributes or item lists (a reload, a refresh)
// shows in the bytes compared, so a stale description is never used.
struct FieldCache {
  const FormatBlock* f = nullptr;
  uint32_t start = 0, len = 0;
  std::string made_from;  // attribute and item-list bytes
  std::vector<FieldSpan> fields;
};

std::string description_bytes(const FormatBlock* f) {
  std::string b;
  const uint32_t attrs = static_cast<uint32_t>(f->count) * f->attr_width;
  if (f->sec[FSEC_ATTRIBUTES] != nullptr && attrs <= f->sec_len[FSEC_ATTRIBUTES]) {
    b.assign(reinterpret_cast<const char*>(f->sec[FSEC_ATTRIBUTES]), attrs);
  }
  b.push_back('|');
  if (f->sec[FSEC_ITEM_LISTS] != nullptr) {
    b.append(reinterpret_cast<const char*>(f->sec[FSEC_ITEM_LISTS]), f->sec_len[FSEC_ITEM_LISTS]);
  }
  return b;
}

bool same_description(const FieldCache& c, const FormatBlock* f, const Area& area) {
  if (c.f != f || c.start != area.start || c.len != area.len) return false;
  const uint32_t attrs = static_cast<uint32_t>(f->count) * f->attr_width;
  const uint32_t items = f->sec[FSEC_ITEM_LISTS] != nullptr ? f->sec_len[FSEC_ITEM_LISTS] : 0;
  if (f->sec[FSEC_ATTRIBUTES] == nullptr || attrs > f->sec_len[FSEC_ATTRIBUTES] ||
      c.made_from.size() != attrs + 1 + items) {
    return false;
  }
  return std::memcmp(c.made_from.data(), f->sec[FSEC_ATTRIBUTES], attrs) == 0 &&
         (items == 0 || std::memcmp(c.made_from.data() + attrs + 1, f->sec[FSEC_ITEM_LISTS], items) == 0);
}

// The fields in record order; null when a field's span cannot be had. The
// result lasts until the next call.
const std::vector<FieldSpan>* record_fields(const FormatBlock* f, const Area& area) {
  static FieldCache cache;
  if (same_description(cache, f, area)) return &cache.fields;
  cache.f = nullptr;
  std::vector<FieldSpan>& out = cache.fields;
  out.clear();
  for (uint32_t n = 1; n <= f->count; ++n) {
    FieldSpan s{};
    bool found;
    if (!field_span(f, area, n, &s, &found)) return nullptr;
    if (found) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const FieldSpan& x, const FieldSpan& y) { return x.at < y.at; });
  cache.f = f;
  cache.start = area.start;
  cache.len = area.len;
  cache.made_from = description_bytes(f);
  return &cache.fields;
}

// The two dates of a text-linked row: fields 2 and 3 of QKSV1, single
// fields inside its record.
bool text_dates(FormatBlock* f, Area* area, FieldSpan* d) {
  if (!area_of(f, area) || f->count < 3) return false;
  for (uint32_t i = 0; i < 2; ++i) {
    bool found;
    if (!field_span(f, *area, i + 2, &d[i], &found) || !found || d[i].array) return false;
  }
  return true;
}

std::string format_name(const FormatBlock* f) {
  std::string name(f->name, FMT_NAME_LEN);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return "#" + name;
}

// FMT( of element `occ` (0: not an array) of the field, from the record
// area, as text of the field's text width.
bool field_text(FormatBlock* f, const FieldSpan& s, uint32_t occ, std::string* out) {
  std::string text;
  if (!fmt_call_text(format_name(f), static_cast<uint32_t>(s.n), occ, s.date_hours ? 4 : -1, &text)) return false;
  // Dates of types 6 and 7 past 1999 come as MMDDYYYY: the image holds
  // MMDDYY (the century follows from the year's window when read back),
  // never a text cut inside its year.
  if (s.date && s.text == 6 && text.size() == 8) text.erase(4, 2);
  if (s.date_hours && text.size() == 6) {
    const bool blank = text.find_first_not_of(' ') == std::string::npos;
    text.append(6, blank ? ' ' : '0');
  }
  text.resize(s.text, ' ');
  *out = std::move(text);
  return true;
}

// LETFMT of a text to element `occ` of the field, into the record area of
// the global variant; the format is named by its block, not looked up by
// name for every field.
bool assign_text(FormatBlock* f, const FieldSpan& s, uint32_t occ, const uint8_t* text, uint32_t n) {
  return fmt_call_assign_to(f, false, static_cast<uint32_t>(s.n), occ, s.date_hours ? 4 : -1, text, n);
}

bool all_blank(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

// A field's text of its text width assigned to element `occ`. A date text
// of blanks only (a NULL column) leaves the date blank, as the foreign file
// server's client leaves it: kept from the format's record area, it would
// show the date of whatever record the area held before.
bool take_text(FormatBlock* f, const FieldSpan& s, uint32_t occ, const uint8_t* p, uint32_t take, uint8_t* area) {
  if (s.date && all_blank(p, take)) {
    uint8_t* bytes = area + s.at + (occ > 0 ? (occ - 1) * s.width : 0);
    std::memset(bytes, ' ', s.width);
    if (s.empty_marker) {
      static constexpr uint8_t EMPTY_DAY[4] = {0x80, 0, 0, 0};
      std::memcpy(bytes, EMPTY_DAY, 4);
    }
    return true;
  }
  std::string text(reinterpret_cast<const char*>(p), take);
  // The image's MMDDYY of types 6 and 7 gets its century back from the
  // year's window: those types store the year as given.
  if (s.four_digit && take == 6 && text[4] >= '0' && text[4] <= '9' && text[5] >= '0' && text[5] <= '9') {
    text = text.substr(0, 4) + std::to_string(sql_full_year((text[4] - '0') * 10 + (text[5] - '0')));
  }
  return assign_text(f, s, occ, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

const FieldSpan* field_numbered(const std::vector<FieldSpan>& fields, int n) {
  for (const FieldSpan& s : fields) {
    if (s.n == n) return &s;
  }
  return nullptr;
}

// The record after the key area of the I/O buffer: its length word and
// bytes.
uint8_t* buffer_record(uint32_t* n) {
  const uint32_t at = chan_io_key_area();
  uint16_t len;
  std::memcpy(&len, g_io_buffer + at, 2);
  *n = len;
  return g_io_buffer + at + 2;
}

// Puts a record after the key area, growing the buffer (the key area and
// everything before the record kept): 1, or 0 when it cannot grow or the
// record passes the 16-bit length word.
int put_buffer_record(const std::string& rec) {
  const uint32_t at = chan_io_key_area();
  if (rec.size() > 0xFFFF) return 0;
  const uint32_t need = at + 2 + static_cast<uint32_t>(rec.size());
  if (g_io_buffer_cap < need) {
    std::vector<uint8_t> key(g_io_buffer, g_io_buffer + at);
    if (buf_io_reserve(need) != 0) return 0;
    std::memcpy(g_io_buffer, key.data(), at);
  }
  const uint16_t len = static_cast<uint16_t>(rec.size());
  std::memcpy(g_io_buffer + at, &len, 2);
  std::memcpy(g_io_buffer + at + 2, rec.data(), rec.size());
  return 1;
}

}  // namespace

int sql_record_to_text(FormatBlock* f, const uint8_t* rec, uint32_t n, std::string* image) {
  Area area;
  const std::vector<FieldSpan>* fields = area_of(f, &area) ? record_fields(f, area) : nullptr;
  if (fields == nullptr) return 0;
  std::string r(reinterpret_cast<const char*>(rec), n < area.len ? n : area.len);
  r.resize(area.len, ' ');
  std::memcpy(area.bytes + area.start, r.data(), area.len);
  image->clear();
  uint32_t p = 0;
  for (const FieldSpan& s : *fields) {
    if (s.at < p) continue;  // a field inside one already taken
    image->append(r, p, s.at - p);
    for (uint32_t e = 0; e < s.count; ++e) {
      if (!s.converts) {
        image->append(r, s.at + e * s.width, s.width);
        continue;
      }
      std::string text;
      if (!field_text(f, s, s.array ? e + 1 : 0, &text)) return 0;
      image->append(text);
    }
    p = s.at + s.width * s.count;
  }
  if (p < area.len) image->append(r, p, std::string::npos);
  return 1;
}

int sql_record_from_text(FormatBlock* f, const uint8_t* image, uint32_t n, int first_only, std::string* rec) {
  Area area;
  const std::vector<FieldSpan>* fields = area_of(f, &area) ? record_fields(f, area) : nullptr;
  if (fields == nullptr) return 0;
  uint32_t p = 0;  // in the record
  uint32_t q = 0;  // in the image
  for (const FieldSpan& s : *fields) {
    if (s.at < p) continue;
    const uint32_t gap = first_only ? 0 : s.at - p;
    if (q + gap > n) return 0;
    std::memcpy(area.bytes + area.start + p, image + q, gap);
    q += gap;
    for (uint32_t e = 0; e < s.count; ++e) {
      const uint32_t take = s.converts ? s.text : s.width;
      if (q + take > n) return 0;
      if (!s.converts) {
        std::memcpy(area.bytes + area.start + s.at + e * s.width, image + q, s.width);
      } else if (!take_text(f, s, s.array ? e + 1 : 0, image + q, take, area.bytes + area.start)) {
        return 0;
      }
      q += take;
    }
    p = s.at + s.width * s.count;
    if (first_only) break;
  }
  if (!first_only && p < area.len) {
    const uint32_t rest = area.len - p;
    if (q + rest > n) return 0;
    std::memcpy(area.bytes + area.start + p, image + q, rest);
  }
  rec->assign(reinterpret_cast<const char*>(area.bytes + area.start), area.len);
  return 1;
}

uint16_t sql_key_from_record(FormatBlock* f, const OdbcKeyEntry& entry, const uint8_t* rec, uint32_t n,
                             uint8_t* out) {
  std::memset(out, 0, ODBC_KEY_AREA);
  uint32_t len = 0;
  for (uint16_t i = 0; i < entry.nseg && i < ODBC_KEY_SEGS; ++i) {
    const OdbcKeySeg& g = entry.seg[i];
    uint32_t take = g.len;
    if (take == 0) {
      const uint8_t* a = dict_attr_of(f, g.field);
      take = a != nullptr ? dict_attr_stored_len(a) : 0;
    }
    if (len + take > ODBC_KEY_AREA) take = ODBC_KEY_AREA - len;
    // Bytes past the record's end stay zero.
    for (uint32_t k = 0; k < take; ++k) out[len + k] = g.pos + k < n ? rec[g.pos + k] : 0;
    len += take;
  }
  return static_cast<uint16_t>(len);
}

int sql_key_to_text(FormatBlock* f, const OdbcKeyEntry& entry, uint8_t* key, uint16_t* len) {
  std::string text;
  if ((entry.flags & ODBC_KEY_CONVERTS) == 0) {
    text.assign(reinterpret_cast<const char*>(key), *len);
  } else {
    Area area;
    const std::vector<FieldSpan>* fields = area_of(f, &area) ? record_fields(f, area) : nullptr;
    if (fields == nullptr) return 0;
    uint32_t at = 0;
    for (uint16_t i = 0; i < entry.nseg && i < ODBC_KEY_SEGS; ++i) {
      const OdbcKeySeg& g = entry.seg[i];
      const FieldSpan* s = field_numbered(*fields, g.field);
      if (s == nullptr) return 0;
      const uint32_t take = g.len != 0 ? g.len : s->width;
      if (at + take > *len) return 0;
      if (!s->converts) {
        text.append(reinterpret_cast<const char*>(key + at), take);
      } else {
        // The stored bytes in the field's place, then the field's text.
        if (g.start + take > s->width) return 0;
        std::memcpy(area.bytes + area.start + s->at + g.start, key + at, take);
        std::string t;
        if (!field_text(f, *s, 0, &t)) return 0;
        text.append(t);
      }
      at += take;
    }
  }
  if (text.size() > ODBC_KEY_AREA) return 0;
  std::memset(key, 0, ODBC_KEY_AREA);
  // Control bytes stay as they are: a key blanked here would name another
  // row than the record's own (bytes 1-31 are stored exactly; a zero byte
  // is refused where the value meets SQL).
  std::memcpy(key, text.data(), text.size());
  *len = static_cast<uint16_t>(text.size());
  return 1;
}

int sql_text_record_to_text(FormatBlock* f, const uint8_t* rec, uint32_t n, std::string* image) {
  Area area;
  FieldSpan d[2];
  if (!text_dates(f, &area, d)) return 0;
  image->clear();
  uint32_t p = 0;
  for (const FieldSpan& s : d) {
    if (n - p < s.width) return 0;
    // Each date in its field's place, formatted from there before the next
    // is placed (the two may share bytes of the area).
    std::memcpy(area.bytes + area.start + s.at, rec + p, s.width);
    if (s.converts) {
      std::string text;
      if (!field_text(f, s, 0, &text)) return 0;
      image->append(text);
    } else {
      image->append(reinterpret_cast<const char*>(rec + p), s.width);
    }
    p += s.width;
  }
  image->append(reinterpret_cast<const char*>(rec + p), n - p);
  return 1;
}

int sql_text_record_from_text(FormatBlock* f, uint32_t key, const uint8_t* image, uint32_t n, int first_only,
                              std::string* rec) {
  Area area;
  FieldSpan d[2];
  if (!text_dates(f, &area, d)) return 0;
  if (n < key) return 0;
  if (first_only) {
    rec->assign(reinterpret_cast<const char*>(image), n);
    return 1;
  }
  std::string out(reinterpret_cast<const char*>(image), key);
  uint32_t q = key;
  for (const FieldSpan& s : d) {
    const uint32_t take = s.converts ? s.text : s.width;
    if (n - q < take) return 0;
    if (!s.converts) {
      out.append(reinterpret_cast<const char*>(image + q), take);
    } else {
      if (!take_text(f, s, 0, image + q, take, area.bytes + area.start)) return 0;
      out.append(reinterpret_cast<const char*>(area.bytes + area.start + s.at), s.width);
    }
    q += take;
  }
  out.append(reinterpret_cast<const char*>(image + q), n - q);
  *rec = std::move(out);
  return 1;
}

uint16_t sql_text_key_from_record(const uint8_t* rec, uint32_t n, uint32_t key_len, uint8_t* out) {
  std::memset(out, 0, ODBC_KEY_AREA);
  if (key_len == 0 || key_len > ODBC_KEY_AREA) return 0;
  out[0] = 255;
  for (uint32_t k = 0; k + 1 < key_len; ++k) out[k + 1] = k < n ? rec[k] : 0;
  return static_cast<uint16_t>(key_len);
}

uint32_t sql_odbc_text_key_width() { return g_cur_key_len > 0 ? g_cur_key_len - 1 : 0; }

int sql_odbc_record_to_text(FormatBlock* f) {
  uint32_t n;
  const uint8_t* rec = buffer_record(&n);
  std::string image;
  const int ok = g_cur_chan_dlink_text ? sql_text_record_to_text(f, rec, n, &image)
                                       : sql_record_to_text(f, rec, n, &image);
  if (!ok) return 0;
  return put_buffer_record(image);
}

int sql_odbc_record_from_text(FormatBlock* f, int code) {
  uint32_t n;
  const uint8_t* image = buffer_record(&n);
  std::string rec;
  const int first_only = code == 22 || code == 222;
  const int ok = g_cur_chan_dlink_text ? sql_text_record_from_text(f, sql_odbc_text_key_width(), image, n, first_only, &rec)
                                       : sql_record_from_text(f, image, n, first_only, &rec);
  if (!ok) return 0;
  return put_buffer_record(rec);
}

int sql_odbc_key_to_text(FormatBlock* f, const OdbcKeyEntry& entry) {
  // A text-linked key's text is its bytes after the prefix, as they are.
  if (g_cur_chan_dlink_text) return 1;
  uint16_t len = static_cast<uint16_t>(g_cur_key_len);
  if (!sql_key_to_text(f, entry, g_cur_key, &len)) return 0;
  g_cur_key_len = len;
  return 1;
}

uint16_t sql_odbc_key_from_record(FormatBlock* f, const OdbcKeyEntry* table, int key_no, const uint8_t* rec,
                                  uint32_t n) {
  if (g_cur_chan_dlink_text) return sql_text_key_from_record(rec, n, g_cur_key_len, g_cur_key);
  if (table == nullptr || key_no < 0 || key_no >= ODBC_KEYS) return 0;
  return sql_key_from_record(f, table[key_no], rec, n, g_cur_key);
}
