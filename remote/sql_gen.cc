// Statement text of the mapper: every value a '?' with its parameter,
// every identifier quoted.
#include <cstdio>

#include "remote/sql_mapper.h"

namespace {

// A key segment as an expression: the column, or a substring of it.
std::string seg_expr(const SqlTableState& st, const SqlKeySeg& s, char q) {
  // Segment positions count from 1 and a start of 0 means the whole column, so start 3 and length
  // 4 give SUBSTRING(column,3,4). A length of 0 leaves the third argument out, which takes
  // everything to the end of the column.
  const std::string col = sql_quote(st.cols[s.col].name, q);
  if (s.start == 0) return col;
  std::string e = "{ fn SUBSTRING(" + col;
  e += ',';
  e += std::to_string(s.start);
  if (s.len != 0) {
    e += ',';
    e += std::to_string(s.len);
  }
  e += ") }";
  return e;
}

// "COL = ?" or "COL IS NULL": an equality never compares with NULL.
void add_equal(SqlStatement* out, const std::string& expr, const SqlValue& v, int col) {
  // NULL adds no parameter, so the '?' marks and the params list stay in step only if callers do
  // not count on one parameter per segment.
  if (v.null) {
    out->text += expr + " IS NULL";
    return;
  }
  out->text += expr + " = ?";
  out->params.push_back(SqlParam{v, col});
}

// A value of INSERT or SET: "NULL" in the text, or '?' and its parameter.
void add_value(SqlStatement* out, const SqlValue& v, int col) {
  if (v.null) {
    out->text += "NULL";
    return;
  }
  out->text += "?";
  out->params.push_back(SqlParam{v, col});
}

std::string column_list(const SqlTableState& st, char q, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    out += sql_quote(st.cols[i].name, q);
  }
  return out;
}

// The lowest value a key column compares above (first record of key 0).
SqlValue lowest(const SqlColumn& c) {
  // A text column keeps the default value, whose text is empty.
  SqlValue v;
  if (c.kind == SQL_KIND_NUMERIC) {
    v.text = "-99999999999999999";
  } else if (c.kind == SQL_KIND_DATE) {
    // The nonzero year also makes display() treat the value as a date rather than as text.
    v.ts.year = 100;
    v.ts.month = 1;
    v.ts.day = 1;
  }
  return v;
}

// The caller shares one flag between calls, so a second key's segments continue the same ORDER BY
// list instead of starting another.
void order_by(const SqlTableState& st, const SqlKey& k, bool backwards, char q, std::string* out, bool* first) {
  for (int i = 0; i < k.nseg; ++i) {
    *out += *first ? " ORDER BY " : ",";
    *first = false;
    *out += seg_expr(st, k.seg[i], q);
    // Flag bit 0 marks a descending segment and a backward read flips every direction: a
    // descending segment read backwards gets no DESC, an ascending one does.
    if (((k.seg[i].flags & 1) != 0) != backwards) *out += " DESC";
  }
}

std::string display(const SqlStatement& s, size_t i) {
  const SqlParam& p = s.params[i];
  if (p.value.null) return "NULL";
  // Only date values carry a year.
  if (p.value.ts.year != 0 || p.value.ts.month != 0) return sql_date_to_literal(p.value.ts, 12, SQL_TIMESTAMP);
  std::string out = "'";
  // A quote inside the text is doubled, so O'Neil shows as 'O''Neil'. This is display text only;
  // execution binds the parameter itself.
  for (const char c : p.value.text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

}  // namespace

SqlStatement sql_gen_read(const SqlTableState& st, int code, uint32_t key_no, int nsegs, const SqlRow& key,
                          int lock, char q) {
  SqlStatement out;
  const SqlKey& k = st.keys[key_no];
  // Code 22 fetches the first column alone. start_read asks for the same number of columns, so the
  // two must change together.
  out.text = "SELECT " + column_list(st, q, code == 22 ? 1 : st.cols.size()) + " FROM " + sql_quote(st.table, q);
  const bool backwards = code == 10 || code == 11 || code == 13;
  // A first read on key 0 puts a strict lower bound on every segment. On another key, as for code
  // 13, there is no WHERE and the ORDER BY alone decides which row comes first.
  if (code == 12 && key_no == 0) {
    for (int i = 0; i < k.nseg; ++i) {
      out.text += i == 0 ? " WHERE " : " AND ";
      out.text += seg_expr(st, k.seg[i], q) + " > ?";
      out.params.push_back(SqlParam{lowest(st.cols[k.seg[i].col]), k.seg[i].col});
    }
  } else if (code != 12 && code != 13) {
    // An exact read compares every segment for equality. Other reads fix the leading segments and
    // range over the last: code 8 with two segments gives A = ? AND B > ?. When that finds
    // nothing, run_read comes back with one segment, giving A > ?.
    const bool exact = code == 5 || code == 22;
    const int n = exact ? k.nseg : nsegs;
    for (int i = 0; i < n && i < static_cast<int>(key.size()); ++i) {
      out.text += i == 0 ? " WHERE " : " AND ";
      const std::string expr = seg_expr(st, k.seg[i], q);
      const int col = k.seg[i].col;
      if (exact || i < n - 1) {
        add_equal(&out, expr, key[i], col);
        // The index lets read_statement put new key values into a cached statement. A null segment
        // pushed no parameter, so marking back() would then hit an earlier segment's parameter, or
        // an empty list.
        if (!key[i].null) out.params.back().key_index = i;
        continue;
      }
      // A descending segment turns the comparison round, because the rows after a key in reading
      // order hold smaller values.
      const bool desc = (k.seg[i].flags & 1) != 0;
      const char* op = " = ";
      switch (code) {
        case 8: op = desc ? " < " : " > "; break;
        case 9: op = desc ? " <= " : " >= "; break;
        case 10: op = desc ? " > " : " < "; break;
        case 11: op = desc ? " >= " : " <= "; break;
        default: break;
      }
      out.text += expr + op + "?";
      out.params.push_back(SqlParam{key[i], col, i});
    }
  }
  // An exact read on a key 0 of one segment needs no order, as its index is unique. For other
  // keys, key 0 follows as a tie-breaker: duplicates then come in a fixed order, which first_row
  // relies on when it skips to the remembered row.
  if (!(code == 5 && key_no == 0 && k.nseg <= 1)) {
    bool first = true;
    order_by(st, k, backwards, q, &out.text, &first);
    if (key_no != 0) order_by(st, st.keys[0], backwards, q, &out.text, &first);
  }
  // start_read tries lock form 1 first and then form 2, which names the columns, for databases
  // that refuse the plain clause.
  if (lock != 0 && (code == 5 || code == 22)) {
    out.text += " FOR UPDATE";
    if (lock == 2) out.text += " OF " + column_list(st, q, st.cols.size());
  }
  return out;
}

SqlStatement sql_gen_insert(const SqlTableState& st, const SqlRow& row, char q) {
  SqlStatement out;
  // No column names are listed, so st.cols must be in the table's own column order and row must
  // hold a value for each of them.
  out.text = "INSERT INTO " + sql_quote(st.table, q) + " VALUES (";
  for (size_t i = 0; i < st.cols.size(); ++i) {
    if (i != 0) out.text += ",";
    add_value(&out, row[i], static_cast<int>(i));
  }
  out.text += ")";
  return out;
}

SqlStatement sql_gen_update(const SqlTableState& st, const SqlRow& row, char q) {
  SqlStatement out;
  out.text = "UPDATE " + sql_quote(st.table, q) + " SET ";
  for (size_t i = 0; i < st.cols.size(); ++i) {
    if (i != 0) out.text += ",";
    out.text += sql_quote(st.cols[i].name, q) + "=";
    add_value(&out, row[i], static_cast<int>(i));
  }
  // The key comes from the new row itself, so an update finds the row by the values it writes and
  // cannot move a row to another key. Its parameters follow those of SET, in the order of the '?'
  // marks.
  const SqlRow key = sql_key_from_row(st, st.keys[0], row);
  for (int i = 0; i < st.keys[0].nseg; ++i) {
    out.text += i == 0 ? " WHERE " : " AND ";
    add_equal(&out, seg_expr(st, st.keys[0].seg[i], q), key[i], st.keys[0].seg[i].col);
  }
  return out;
}

SqlStatement sql_gen_delete(const SqlTableState& st, const SqlRow& key, char q) {
  SqlStatement out;
  out.text = "DELETE FROM " + sql_quote(st.table, q);
  // With no segments or an empty key the text has no WHERE and would delete every row; delete_row
  // refuses a key 0 without segments before calling this.
  for (int i = 0; i < st.keys[0].nseg && i < static_cast<int>(key.size()); ++i) {
    out.text += i == 0 ? " WHERE " : " AND ";
    add_equal(&out, seg_expr(st, st.keys[0].seg[i], q), key[i], st.keys[0].seg[i].col);
  }
  return out;
}

namespace {

// The text table of a table with text-link fields, or of a text-linked
// channel alone: five fixed columns, its key a unique KEY_FIELD. key_len:
// the key fields' width (the prefix byte and a line number's room added).
void text_table_create(const std::string& name, uint32_t key_len, const SqlTypeNames& types, char q,
                       std::vector<SqlStatement>* out) {
  // The two added characters are the prefix byte and the line number's room: key fields of 8
  // characters give CHAR(10).
  SqlStatement x;
  x.text = "CREATE TABLE " + sql_quote(name, q) + " (" + sql_quote("KEY_FIELD", q) + " CHAR(" +
           std::to_string(key_len + 2) + ")" + types.key_collation + "," + sql_quote("CREATE_DATE", q) + " " +
           types.date + "," + sql_quote("CHANGE_DATE", q) + " " + types.date + "," + sql_quote("TEXT_WIDTH", q) +
           " CHAR(3)," + sql_quote("TEXT_FIELD", q) + " " + types.long_text + ")";
  out->push_back(x);
  SqlStatement xi;
  xi.text = "CREATE UNIQUE INDEX " + sql_quote("I_" + name, q) + " ON " + sql_quote(name, q) + " (" +
            sql_quote("KEY_FIELD", q) + ")";
  out->push_back(xi);
}

}  // namespace

std::vector<SqlStatement> sql_gen_create(const SqlTableState& st, const SqlTypeNames& types, int not_null, char q) {
  std::vector<SqlStatement> out;
  // One is taken off here because text_table_create adds the prefix byte again: a length of 9
  // passes 8 and gives CHAR(10).
  if (st.text) {
    // A text table's key length counts the prefix byte already.
    text_table_create(st.table, st.text_key_len > 0 ? st.text_key_len - 1u : 0, types, q, &out);
    return out;
  }
  SqlStatement t;
  t.text = "CREATE TABLE " + sql_quote(st.table, q) + " (";
  // Text key columns compare bytes, so that keys run in the order of
  // local files whatever the database's locale.
  std::vector<bool> in_key(st.cols.size(), false);
  for (int k = 0; k < st.nkeys; ++k) {
    for (int g = 0; g < st.keys[k].nseg; ++g) {
      if (st.keys[k].seg[g].col < in_key.size()) in_key[st.keys[k].seg[g].col] = true;
    }
  }
  for (size_t i = 0; i < st.cols.size(); ++i) {
    const SqlColumn& c = st.cols[i];
    if (i != 0) t.text += ",";
    t.text += sql_quote(c.name, q) + " ";
    if (c.kind == SQL_KIND_NUMERIC) {
      t.text += types.numeric;
    } else if (c.kind == SQL_KIND_DATE) {
      t.text += types.date;
    } else if (c.long_text) {
      t.text += types.long_text;
    } else {
      t.text += "CHAR(" + std::to_string(c.width) + ")";
      if (in_key[i]) t.text += types.key_collation;
    }
    if (c.not_null && not_null) t.text += " NOT NULL";
  }
  t.text += ")";
  // The table must precede its indexes in the list, since open_table runs and commits the
  // statements one by one in this order.
  out.push_back(t);
  if (!st.text_table.empty()) {
    uint32_t key_len = 0;
    for (int i = 0; i < st.keys[0].nseg; ++i) {
      const SqlKeySeg& s = st.keys[0].seg[i];
      // A segment without a length counts its column's full width: a whole column of 6 and a part
      // of 4 make 10.
      key_len += s.len != 0 ? s.len : st.cols[s.col].width;
    }
    text_table_create(st.text_table, key_len, types, q, &out);
  }
  for (int k = 0; k < st.nkeys; ++k) {
    const SqlKey& key = st.keys[k];
    // A key without segments gets no index, but later indexes keep their own key number in the
    // name.
    if (key.nseg == 0) continue;
    SqlStatement ix;
    ix.text = std::string(k == 0 ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
              sql_quote("I_" + st.table + "_" + std::to_string(k), q) + " ON " + sql_quote(st.table, q) + " (";
    // Two segments may be parts of one column, while the index names whole columns, so a repeated
    // column is listed once, at its first place.
    std::vector<uint16_t> seen;
    for (int i = 0; i < key.nseg; ++i) {
      bool dup = false;
      for (const uint16_t c : seen) dup = dup || c == key.seg[i].col;
      if (dup) continue;
      if (!seen.empty()) ix.text += ",";
      seen.push_back(key.seg[i].col);
      ix.text += sql_quote(st.cols[key.seg[i].col].name, q);
    }
    ix.text += ")";
    out.push_back(ix);
  }
  return out;
}

SqlRow sql_key_from_row(const SqlTableState& st, const SqlKey& key, const SqlRow& row) {
  SqlRow out;
  for (int i = 0; i < key.nseg; ++i) {
    const SqlKeySeg& s = key.seg[i];
    // A column beyond the end of the row yields a default value, so the result still has one entry
    // per segment and can be indexed like key.seg.
    SqlValue v = s.col < row.size() ? row[s.col] : SqlValue{};
    // This cuts the same part that seg_expr selects in SQL, so the values compare alike: start 3
    // and length 2 of ABCDEF give CD. A start past the end gives empty text, and numbers and dates
    // stay whole.
    if (s.start != 0 && !v.null && st.cols[s.col].kind == SQL_KIND_TEXT) {
      const size_t from = s.start - 1u;
      v.text = from < v.text.size() ? v.text.substr(from, s.len != 0 ? s.len : std::string::npos) : std::string();
    }
    out.push_back(v);
  }
  return out;
}

std::string sql_debug_text(const SqlStatement& s) {
  std::string out = s.text;
  if (s.params.empty()) return out;
  out += "\nValues: ";
  // Values follow in parameter order, so the first matches the first '?'. Nulls written into the
  // text as NULL or IS NULL are not listed again.
  for (size_t i = 0; i < s.params.size(); ++i) {
    if (i != 0) out += ", ";
    out += display(s, i);
  }
  return out;
}
