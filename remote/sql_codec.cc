// The in-process record form: the text image of a record (every field at
// its text width, numbers and dates as text), read into column values and
// written back from them.
#include <cstring>

#include "dictionary/dictionary.h"
#include "remote/sql_mapper.h"

namespace {

constexpr ErrorFlagWord BAD_VALUE = ERRF_FAILED | ERRF_DATANAME_VALUE;
constexpr uint8_t FIELD_END = 0x8A;

// A text value reaches SQL whole or not at all: a zero byte would end it
// early in every driver.
bool has_zero(const uint8_t* p, size_t n) { return std::memchr(p, 0, n) != nullptr; }

ErrorFlagWord value_of(const SqlColumn& c, const uint8_t* p, size_t n, bool key, SqlValue* v) {
  switch (c.kind) {
    case SQL_KIND_TEXT:
      if (has_zero(p, n)) return BAD_VALUE;
      v->null = n == 0 && !key;
      v->text.assign(reinterpret_cast<const char*>(p), n);
      return 0;
    case SQL_KIND_NUMERIC:
      if (key && n > 0 && p[0] > '}') {
        // High values: the largest number the field shows.
        const int d = sql_field_decimals(c.desc);
        v->text.assign(n, '9');
        if (d > 0 && static_cast<size_t>(d) < n) v->text[n - static_cast<size_t>(d) - 1] = '.';
        return 0;
      }
      v->text = sql_number_for_sql(reinterpret_cast<const char*>(p), n);
      return v->text.empty() ? BAD_VALUE : 0;
    case SQL_KIND_DATE: {
      const int r = sql_date_from_text(reinterpret_cast<const char*>(p), n, dict_attr_value_kind(c.desc), &v->ts);
      if (r < 0) return BAD_VALUE;
      if (r == 0) {
        if (!key) {
          v->null = 1;
        } else {
          v->ts.year = 100;  // a blank key date compares as the lowest date
          v->ts.month = 1;
          v->ts.day = 1;
        }
      }
      return 0;
    }
  }
  return BAD_VALUE;
}

ErrorFlagWord image_record_to_row(const SqlTableState& st, const uint8_t* p, size_t n, SqlRow* out) {
  out->assign(st.cols.size(), SqlValue{});
  size_t at = 0;
  const std::string blanks(1024, ' ');
  for (size_t i = 0; i < st.cols.size(); ++i) {
    const SqlColumn& c = st.cols[i];
    size_t len;
    const uint8_t* from = p + at;
    if (c.long_text) {
      len = at < n ? n - at : 0;
      while (len > 0 && from[len - 1] == ' ') --len;
      at = n;
    } else {
      const size_t room = at < n ? n - at : 0;
      len = c.width < room ? c.width : room;
      const void* end = std::memchr(from, FIELD_END, len);
      if (end != nullptr) {
        len = static_cast<size_t>(static_cast<const uint8_t*>(end) - from);
        at += len + 1;
      } else {
        at += len;
        if (len < c.width && c.kind != SQL_KIND_TEXT) {
          // A record cut short: the missing bytes are blanks.
          from = reinterpret_cast<const uint8_t*>(blanks.data());
          len = c.width < blanks.size() ? c.width : blanks.size();
        }
      }
    }
    const ErrorFlagWord e = value_of(c, from, len, false, &(*out)[i]);
    if (e != 0) return e;
  }
  return 0;
}

size_t image_seg_width(const SqlColumn& c, const SqlKeySeg& s) {
  if (s.len != 0) return s.len;
  return s.start != 0 && s.start <= c.width ? c.width - s.start + 1u : c.width;
}

ErrorFlagWord image_key_value(const SqlColumn& c, const uint8_t* p, size_t n, SqlValue* v) {
  return value_of(c, p, n, true, v);
}

ErrorFlagWord image_key_to_values(const SqlTableState& st, const SqlKey& key, const uint8_t* p, size_t n,
                                  SqlRow* out) {
  return sql_key_to_values(st, key, p, n, image_seg_width, image_key_value, out);
}

bool image_row_to_record(const SqlTableState& st, const SqlRow& row, std::string* out) {
  // Each field is written in place at its width: a sequential read runs
  // this per record.
  for (size_t i = 0; i < st.cols.size() && i < row.size(); ++i) {
    const SqlColumn& c = st.cols[i];
    const SqlValue& v = row[i];
    if (c.long_text) {
      if (!v.null) *out += v.text;
      continue;
    }
    const size_t at = out->size();
    if (v.null) {
      out->append(c.width, ' ');
    } else if (c.kind == SQL_KIND_NUMERIC) {
      *out += sql_number_to_text(v.text.c_str(), c.desc, c.width);
    } else if (c.kind == SQL_KIND_DATE && !(c.sql_type == SQL_TIME || c.sql_type == SQL_TYPE_TIME)) {
      *out += sql_date_to_text(v.ts, dict_attr_value_kind(c.desc), c.width);
    } else {
      // Text, or a time column's structure as it came: cut or padded to
      // the field's width.
      out->append(v.text, 0, c.width);
      out->resize(at + c.width, ' ');
    }
  }
  return true;
}

}  // namespace

const SqlCodec g_sql_image_codec = {image_record_to_row, image_key_to_values, image_row_to_record, image_seg_width};

ErrorFlagWord sql_image_value_of(const SqlColumn& c, const uint8_t* p, size_t n, bool key, SqlValue* v) {
  return value_of(c, p, n, key, v);
}

ErrorFlagWord sql_key_to_values(const SqlTableState& st, const SqlKey& key, const uint8_t* p, size_t n,
                                SqlSegWidth width, SqlKeyValue value, SqlRow* out) {
  out->clear();
  size_t at = 0;
  for (int i = 0; i < key.nseg; ++i) {
    const SqlKeySeg& s = key.seg[i];
    const SqlColumn& c = st.cols[s.col];
    const size_t w = width(c, s);
    std::string bytes(w, ' ');
    if (at < n) std::memcpy(bytes.data(), p + at, w < n - at ? w : n - at);
    at += w;
    SqlValue v;
    const ErrorFlagWord e = value(c, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &v);
    if (e != 0) return e;
    out->push_back(v);
  }
  return 0;
}

bool SqlValue::operator==(const SqlValue& o) const {
  return null == o.null && text == o.text && ts.year == o.ts.year && ts.month == o.ts.month && ts.day == o.ts.day &&
         ts.hour == o.ts.hour && ts.minute == o.ts.minute && ts.second == o.ts.second;
}
