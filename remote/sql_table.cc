// The mapper's table states: the open payload read into columns and keys,
// the text table's fixed columns, and the identifiers of both.
#include <cstdio>
#include <cstring>

#include "dictionary/dictionary.h"
#include "remote/sql_mapper.h"

namespace {

constexpr ErrorFlagWord BAD_STATE = ERRF_FAILED | ERRF_FOREIGN;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A length byte and a name; false past the end.
bool take_name(const uint8_t* p, size_t n, size_t* at, std::string* out) {
  // A zero length byte is valid and yields an empty name, which is how an open without a text
  // table passes. On failure *at is unchanged.
  if (*at >= n) return false;
  const size_t len = p[*at];
  if (*at + 1 + len > n) return false;
  out->assign(reinterpret_cast<const char*>(p + *at + 1), len);
  *at += 1 + len;
  return true;
}

// The text table's name: up to its first blank, ".TXT" written "_TXT".
std::string text_table_name(std::string name) {
  const size_t blank = name.find(' ');
  if (blank != std::string::npos) name.resize(blank);
  // Each dot is replaced, wherever it stands: "AB.C.TXT X" becomes "AB_C_TXT".
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// Fills the descriptor bytes first, because kind and width are derived from them exactly as for
// parsed columns.
SqlColumn make_column(const std::string& name, uint8_t width, uint8_t kind_byte, uint8_t date_type, uint8_t flags) {
  SqlColumn c{};
  c.name = name;
  c.desc[0] = width;
  c.desc[1] = kind_byte;
  c.desc[2] = date_type;
  c.desc[4] = flags;
  c.kind = sql_column_kind(c.desc);
  c.width = sql_text_width(c.desc);
  return c;
}

}  // namespace

int sql_identifier_ok(const std::string& name) {
  if (name.empty()) return 0;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '$' || c == '#';
    if (!ok) return 0;
  }
  return 1;
}

// The name is copied unescaped, so it must not contain the quote character; sql_identifier_ok
// admits neither '"' nor a backtick.
std::string sql_quote(const std::string& name, char quote) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote);
  out += name;
  out.push_back(quote);
  return out;
}

std::string sql_column_name(const char* name, size_t width, int index, int max_len) {
  size_t n = 0;
  while (n < width && name[n] != ' ' && name[n] != 0) ++n;
  std::string out(name, n);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  // A name of exactly max_len is shortened too. Only the low byte of index enters the suffix, and
  // a max_len of 2 or less turns shortening off.
  if (max_len > 2 && static_cast<int>(out.size()) >= max_len) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", index & 0xFF);
    out.resize(static_cast<size_t>(max_len - 2));
    out += hex;
  }
  return out;
}

// Columns are appended and nkeys only grows, so st must arrive without columns or keys. After an
// error it is left partly filled and must not be used.
ErrorFlagWord sql_table_parse_open(const uint8_t* p, size_t n, int max_name, SqlTableState* st) {
  size_t at = 0;
  std::string second;
  if (!take_name(p, n, &at, &st->table) || !take_name(p, n, &at, &second)) return BAD_STATE;
  if (at + 11 > n) return BAD_STATE;
  const size_t count = p[at], name_w = p[at + 1], desc_w = p[at + 2];
  const uint32_t occ_len = be32(p + at + 3), keys_len = be32(p + at + 7);
  at += 11;
  if (desc_w < 13 || count == 0) return ERRF_FAILED | ERRF_KEY;
  // Summed in 64 bits, so two lengths near 4 GB cannot wrap and slip past the check below.
  const uint64_t need = static_cast<uint64_t>(count) * name_w + occ_len + static_cast<uint64_t>(count) * desc_w + keys_len;
  if (at + need > n) return BAD_STATE;
  const uint8_t* names = p + at;
  const uint8_t* occ = names + count * name_w;
  const uint8_t* descs = occ + occ_len;
  const uint8_t* keys = descs + count * desc_w;
  st->text_table = second.empty() ? std::string() : text_table_name(second);
  // Field number (1-based) -> its first spread column.
  std::vector<uint16_t> first_col(count + 1, 0);
  std::vector<uint16_t> occurs(count + 1, 1);
  size_t occ_at = 0;
  bool any_text_link = false;
  for (size_t f = 0; f < count; ++f) {
    const uint8_t* d = descs + f * desc_w;
    uint16_t times = 1;
    // Only fields with this bit own a two-byte count, so occ_at advances in field order. A count
    // of 00 03 spreads TEL into TEL_1, TEL_2 and TEL_3.
    if ((d[4] & 0x10) != 0) {
      if (occ_at + 2 > occ_len) return ERRF_FAILED | ERRF_DATANAME_VALUE;
      times = be16(occ + occ_at);
      occ_at += 2;
      if (times == 0) return ERRF_FAILED | ERRF_DATANAME_VALUE;
    }
    // No SQL server takes a table this wide; a payload asking for more
    // (a few bytes can ask for billions of columns) is refused before any
    // is made.
    if (st->cols.size() + times > SQL_COLUMNS_MAX) return BAD_STATE;
    // Taken before the field's columns are added, so a key segment on a spread field resolves to
    // its first element.
    first_col[f + 1] = static_cast<uint16_t>(st->cols.size());
    occurs[f + 1] = times;
    const std::string base(reinterpret_cast<const char*>(names + f * name_w), name_w);
    for (uint16_t e = 1; e <= times; ++e) {
      std::string full = base.substr(0, base.find(' '));
      if ((d[4] & 0x10) != 0) {
        full += '_';
        full += std::to_string(e);
      }
      SqlColumn c{};
      std::memcpy(c.desc, d, desc_w < SQL_DESC_MAX ? desc_w : SQL_DESC_MAX);
      // The index is the spread column's number, not the field's, which keeps shortened elements
      // apart: with max_name 10, TELEPHONE_1 as column 5 becomes TELEPHON05 and TELEPHONE_2
      // becomes TELEPHON06.
      c.name = sql_column_name(full.c_str(), full.size(), static_cast<int>(st->cols.size() + 1), max_name);
      c.kind = sql_column_kind(d);
      c.width = sql_text_width(d);
      c.not_null = (d[2] >> 6) >= 2;
      c.text_link = (d[2] & 0x38) == 0x30;
      any_text_link = any_text_link || c.text_link;
      // Checked after '-' has become '_', so hyphenated field names pass.
      if (!sql_identifier_ok(c.name)) return BAD_STATE;
      st->cols.push_back(c);
    }
  }
  // The second name counts only if some column links to text; clearing it here also exempts it
  // from the identifier check at the end.
  if (!any_text_link) st->text_table.clear();
  // Key descriptions: FF FF, the key number, 5-byte segments, a 0 byte.
  size_t k = 0;
  while (k < keys_len) {
    if (k + 3 > keys_len || keys[k] != 0xFF || keys[k + 1] != 0xFF) return BAD_STATE;
    const uint8_t key_no = keys[k + 2];
    if (key_no >= SQL_KEYS_MAX) return BAD_STATE;
    k += 3;
    SqlKey key;
    // A zero in the field position ends the key. FF FF 00, then 02 00 00 00 00, then 00 gives key
    // 0 one segment on field 2. The last key may also end with the data.
    while (k < keys_len && keys[k] != 0) {
      if (k + 5 > keys_len || key.nseg >= SQL_SEGS_MAX) return BAD_STATE;
      const uint8_t field = keys[k];
      if (field > count) return BAD_STATE;
      SqlKeySeg& s = key.seg[key.nseg++];
      s.col = first_col[field];
      s.flags = keys[k + 2];
      s.start = keys[k + 3];
      s.len = keys[k + 4];
      k += 5;
    }
    ++k;  // the 0 byte
    st->keys[key_no] = key;
    // The highest key number plus one, not a tally: keys 0 and 3 give 4, with 1 and 2 left empty.
    if (key_no + 1 > st->nkeys) st->nkeys = static_cast<uint8_t>(key_no + 1);
  }
  // Without a description of key 0, the columns flagged 0x40 form it in column order, each as a
  // whole-column segment.
  if (st->keys[0].nseg == 0) {
    for (size_t c = 0; c < st->cols.size() && st->keys[0].nseg < SQL_SEGS_MAX; ++c) {
      if ((st->cols[c].desc[4] & 0x40) == 0) continue;
      st->keys[0].seg[st->keys[0].nseg++] = SqlKeySeg{static_cast<uint16_t>(c), 0, 0, 0};
    }
    if (st->nkeys == 0) st->nkeys = 1;
  }
  if (st->keys[0].nseg == 0) return ERRF_FAILED | ERRF_KEY;
  if (!sql_identifier_ok(st->table) || (!st->text_table.empty() && !sql_identifier_ok(st->text_table))) {
    return BAD_STATE;
  }
  return 0;
}

void sql_table_make_text(const std::string& name, uint16_t text_key_len, SqlTableState* st) {
  st->table = text_table_name(name);
  st->text = 1;
  st->text_key_len = text_key_len;
  st->cols.clear();
  // The descriptor holds the width in one byte, so a key length of 300 gives a 255-wide column
  // while text_key_len stays 300.
  const uint8_t key_w = static_cast<uint8_t>(text_key_len > 255 ? 255 : text_key_len);
  st->cols.push_back(make_column("KEY_FIELD", key_w, 0, 0, 0x40));
  st->cols.push_back(make_column("CREATE_DATE", 6, 0, 5, 0));
  st->cols.push_back(make_column("CHANGE_DATE", 6, 0, 5, 0));
  st->cols.push_back(make_column("TEXT_WIDTH", 3, 0, 0, 0));
  // Must stay the last column: the wire codec gives a long text everything left in the record.
  SqlColumn text = make_column("TEXT_FIELD", 255, 0, 0, 0);
  text.long_text = 1;
  st->cols.push_back(text);
  st->keys[0] = SqlKey{};
  st->keys[0].nseg = 1;
  st->keys[0].seg[0] = SqlKeySeg{0, 0, 0, 0};
  st->nkeys = 1;
}
