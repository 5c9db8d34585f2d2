// The foreign file server's record form for the SQL mapper: records and
// keys as svsqlgate receives and answers them (remote/ffs_format.h).
// Fields travel in their text form: text at its width, numbers in their
// display width, dates as the 14 characters "MMDDYYYYHHMISS" (14 blanks for
// none); a record's fields are cut after their last non-blank character and
// ended by 0x8A, and a text table's record travels whole.
//
// A value is stored exactly as the in-process text image stores it (text
// padded to its width, numbers as decimal text, dates as timestamps), so
// one table serves the in-process driver and svsqlgate alike. Every value
// is checked before anything reaches SQL: a number is sign, digits and
// point (grouping commas and blanks dropped), a date 14 digits of a real
// date or 14 blanks; anything else is a conversion failure.
#include <cstring>
#include <vector>

#include "dictionary/dictionary.h"
#include "remote/ffs_format.h"
#include "remote/sql_mapper.h"

uint8_t g_sql_wire_full_width = 0;

namespace {

constexpr ErrorFlagWord BAD_VALUE = ERRF_FAILED | ERRF_DATANAME_VALUE;
constexpr size_t DATE = FFS_DATE_TEXT;
constexpr int MONTH_DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// "MMDDYYYYHHMISS": 1 a date, 0 blank, -1 neither.
int wire_date(const char* p, TIMESTAMP_STRUCT* ts) {
  *ts = TIMESTAMP_STRUCT{};
  size_t blank = 0;
  while (blank < DATE && p[blank] == ' ') ++blank;
  if (blank == DATE) return 0;
  const int m = digits(p, 2), d = digits(p + 2, 2), y = digits(p + 4, 4);
  const int hh = digits(p + 8, 2), mi = digits(p + 10, 2), ss = digits(p + 12, 2);
  if (m < 1 || m > 12 || d < 1 || y < 1 || hh < 0 || hh > 23 || mi < 0 || mi > 59 || ss < 0 || ss > 59) return -1;
  if (d > (m == 2 ? (y % 4 == 0 ? 29 : 28) : MONTH_DAYS[m - 1])) return -1;
  ts->year = static_cast<SQLSMALLINT>(y);
  ts->month = static_cast<SQLUSMALLINT>(m);
  ts->day = static_cast<SQLUSMALLINT>(d);
  ts->hour = static_cast<SQLUSMALLINT>(hh);
  ts->minute = static_cast<SQLUSMALLINT>(mi);
  ts->second = static_cast<SQLUSMALLINT>(ss);
  return 1;
}

void put_digits(char* p, int v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::string date_text(const TIMESTAMP_STRUCT& ts) {
  std::string t(DATE, ' ');
  if (ts.year <= 0 || ts.month == 0 || ts.day == 0) return t;
  put_digits(t.data(), ts.month, 2);
  put_digits(t.data() + 2, ts.day, 2);
  put_digits(t.data() + 4, ts.year, 4);
  put_digits(t.data() + 8, ts.hour, 2);
  put_digits(t.data() + 10, ts.minute, 2);
  put_digits(t.data() + 12, ts.second, 2);
  return t;
}

size_t wire_width(const SqlColumn& c) { return c.kind == SQL_KIND_DATE ? DATE : c.width; }

std::vector<FfsWireField> wire_fields(const SqlTableState& st) {
  std::vector<FfsWireField> f;
  f.reserve(st.cols.size());
  for (const SqlColumn& c : st.cols) {
    const uint8_t full = g_sql_wire_full_width != 0 && ((c.desc[2] >> 6) == 1 || (c.desc[2] >> 6) == 3);
    f.push_back(FfsWireField{static_cast<uint16_t>(wire_width(c)), full});
  }
  return f;
}

// One field's text (its whole width) as a column value: text and numbers
// as in the text image, dates from their 14 characters.
ErrorFlagWord value_of(const SqlColumn& c, const char* p, size_t n, bool key, SqlValue* v) {
  if (c.kind != SQL_KIND_DATE) return sql_image_value_of(c, reinterpret_cast<const uint8_t*>(p), n, key, v);
  if (n != DATE) return BAD_VALUE;
  const int r = wire_date(p, &v->ts);
  if (r == 0) {
    // Blank: NULL, or in a key the lowest date, as the text image has it.
    return sql_image_value_of(c, reinterpret_cast<const uint8_t*>("      "), 6, key, v);
  }
  return r < 0 ? BAD_VALUE : 0;
}

ErrorFlagWord wire_record_to_row(const SqlTableState& st, const uint8_t* p, size_t n, SqlRow* out) {
  out->assign(st.cols.size(), SqlValue{});
  std::string image;
  if (st.text) {
    image.assign(reinterpret_cast<const char*>(p), n);
  } else {
    const std::vector<FfsWireField> f = wire_fields(st);
    size_t total = 0;
    for (const FfsWireField& w : f) total += w.width;
    image.assign(total, ' ');
    if (net_ffs_expand_record(f.data(), f.size(), p, n, reinterpret_cast<uint8_t*>(image.data()), total) < 0) {
      return BAD_VALUE;
    }
  }
  size_t at = 0;
  for (size_t i = 0; i < st.cols.size(); ++i) {
    const SqlColumn& c = st.cols[i];
    std::string field;
    if (c.long_text) {
      field = at < image.size() ? image.substr(at) : std::string();
      while (!field.empty() && field.back() == ' ') field.pop_back();
      at = image.size();
      SqlValue& v = (*out)[i];
      if (field.find('\0') != std::string::npos) return BAD_VALUE;
      v.null = field.empty();
      v.text = field;
      continue;
    }
    const size_t w = wire_width(c);
    field.assign(w, ' ');
    if (at < image.size()) image.copy(field.data(), w < image.size() - at ? w : image.size() - at, at);
    at += w;
    const ErrorFlagWord e = value_of(c, field.data(), field.size(), false, &(*out)[i]);
    if (e != 0) return e;
  }
  return 0;
}

// Key bytes: each segment of a text field is its own bytes; a numeric or
// date segment stands for its whole field in text form.
size_t seg_width(const SqlColumn& c, const SqlKeySeg& s) {
  if (c.kind == SQL_KIND_DATE) return DATE;
  if (c.kind == SQL_KIND_NUMERIC) return c.width;
  if (s.len != 0) return s.len;
  return s.start != 0 && s.start <= c.width ? c.width - s.start + 1u : c.width;
}

ErrorFlagWord wire_key_value(const SqlColumn& c, const uint8_t* p, size_t n, SqlValue* v) {
  return value_of(c, reinterpret_cast<const char*>(p), n, true, v);
}

ErrorFlagWord wire_key_to_values(const SqlTableState& st, const SqlKey& key, const uint8_t* p, size_t n,
                                 SqlRow* out) {
  return sql_key_to_values(st, key, p, n, seg_width, wire_key_value, out);
}

std::string field_text(const SqlColumn& c, const SqlValue& v) {
  if (c.kind == SQL_KIND_DATE) return v.null ? std::string(DATE, ' ') : date_text(v.ts);
  std::string t;
  if (v.null) {
    t.assign(c.width, ' ');
  } else if (c.kind == SQL_KIND_NUMERIC) {
    t = sql_number_to_text(v.text.c_str(), c.desc, c.width);
  } else {
    t = v.text;
  }
  t.resize(c.width, ' ');
  return t;
}

bool wire_row_to_record(const SqlTableState& st, const SqlRow& row, std::string* out) {
  std::string image;
  for (size_t i = 0; i < st.cols.size() && i < row.size(); ++i) {
    const SqlColumn& c = st.cols[i];
    if (c.long_text) {
      if (!row[i].null) image += row[i].text;
      continue;
    }
    image += field_text(c, row[i]);
  }
  if (st.text) {
    *out += image;
    return true;
  }
  const std::vector<FfsWireField> f = wire_fields(st);
  std::string wire(image.size(), '\0');
  const long n = net_ffs_compress_record(f.data(), f.size(), reinterpret_cast<const uint8_t*>(image.data()),
                                         image.size(), reinterpret_cast<uint8_t*>(wire.data()), wire.size());
  if (n < 0) return false;
  out->append(wire.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

const SqlCodec g_sql_wire_codec = {wire_record_to_row, wire_key_to_values, wire_row_to_record, seg_width};

std::string sql_wire_key_of_row(const SqlTableState& st, const SqlKey& key, const SqlRow& row) {
  std::string out;
  const SqlRow values = sql_key_from_row(st, key, row);
  for (int i = 0; i < key.nseg && static_cast<size_t>(i) < values.size(); ++i) {
    const SqlKeySeg& s = key.seg[i];
    const SqlColumn& c = st.cols[s.col];
    std::string t = field_text(c, values[static_cast<size_t>(i)]);
    t.resize(seg_width(c, s), ' ');
    out += t;
  }
  return out;
}
