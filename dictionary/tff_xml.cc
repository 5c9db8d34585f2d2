// TFF( "XO" and "XI": a format's current record as a flat run of
// <NAME>value</NAME> elements, and back. The text is not XML: it has no
// root element, values are escaped only under E or e, e writes "&lt"
// without ";", and "-" is written "_" — programs and peers parse exactly
// this form, so it is kept.
//
// Each "XI" store runs behind a recovery point of its own: an error raised
// while converting or storing one value becomes that element's <ERR>
// element and the scan goes on; the session's recovery point never sees it.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dictionary/dataname_internal.h"
#include "dictionary/pr_internal.h"
#include "dictionary/tff_internal.h"
#include "interpreter/prm.h"
#include "values/date.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/math.h"
#include "values/numtext.h"

namespace {

// Bytes of the string area that tff_output leaves free when it works out how long its text may
// get.
constexpr uint32_t WORK_AREA_RESERVE = 512;
constexpr uint32_t NAME_LEN = FMT_DATANAME_LEN;
constexpr int32_t DAY_1900 = 693597;
constexpr int VALUE_BLOCK_MASKS = 4;  // item list of attribute value block 5
// The place of a character in this row is its value, so A is 10. Dates of kind 2 write their
// decade this way.
constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct TffOptions {
  bool output = false;
  bool four_digit_years = false;  // C
  bool alt_names = false;         // D
  bool escape = false;            // E or e
  bool semicolon = false;         // E
  bool update_list = false;       // L
  bool keep_empty = false;        // Y
  std::vector<std::pair<std::string, std::string>> translate;  // R
};

// 0, or 17 for an unknown option or a malformed R.
int parse_options(const std::string& s, TffOptions* o) {
  // The X itself was checked by the caller; here the direction must follow it directly.
  if (s.size() < 2 || (s[1] != 'O' && s[1] != 'I')) return 17;
  o->output = s[1] == 'O';
  // The loop has no step of its own, because an R takes as many characters as its two texts need.
  for (size_t i = 2; i < s.size();) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == ',') {
      ++i;
      continue;
    }
    if (c == 'R') {
      if (i + 1 >= s.size()) return 17;
      // The character after R is the delimiter: R/ab/xy/ turns a into x and b into y. The second
      // delimiter is required; without the third, the target text runs to the end of the selector
      // and no option can follow.
      const char d = s[i + 1];
      const size_t second = s.find(d, i + 2);
      if (second == std::string::npos) return 17;
      const std::string from = s.substr(i + 2, second - (i + 2));
      size_t third = s.find(d, second + 1);
      const std::string to = s.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
      o->translate.emplace_back(from, to);
      i = third == std::string::npos ? s.size() : third + 1;
      continue;
    }
    switch (c) {
      case 'C': o->four_digit_years = true; break;
      case 'D': o->alt_names = true; break;
      case 'E': o->escape = o->semicolon = true; break;
      case 'e': o->escape = true; break;
      // L is for input only and Y for output only; the other direction answers 17.
      case 'L': if (o->output) return 17; o->update_list = true; break;
      case 'Y': if (!o->output) return 17; o->keep_empty = true; break;
      default: return 17;
    }
    ++i;
  }
  return 0;
}

void translate(const TffOptions& o, std::string* v) {
  // The pairs run one after the other, so a later one sees what an earlier one made. A character
  // with no partner in the target is dropped: from ab to x turns cab into cx.
  for (const auto& [from, to] : o.translate) {
    std::string out;
    for (const char c : *v) {
      const size_t k = from.find(c);
      if (k == std::string::npos) {
        out.push_back(c);
      } else if (k < to.size()) {
        out.push_back(to[k]);
      }
    }
    *v = out;
  }
}

void escape(std::string* v, bool semicolon, bool name) {
  // A text with nothing to change is left untouched. The blank is in the list for names only,
  // because a blank would end the tag name when the text is read back.
  if (v->find_first_of(name ? "<>&'\"- " : "<>&'\"-") == std::string::npos) return;
  std::string out;
  const char* end = semicolon ? ";" : "";
  for (const char c : *v) {
    switch (c) {
      case '<': out += "&lt"; out += end; break;
      case '>': out += "&gt"; out += end; break;
      case '&': out += "&amp"; out += end; break;
      case '\'': out += "&apos"; out += end; break;
      case '"': out += "&quot"; out += end; break;
      case '-': out.push_back('_'); break;
      case ' ': out.push_back(name ? '_' : ' '); break;
      default: out.push_back(c); break;
    }
  }
  *v = out;
}

// Decodes the five references; with `semicolon` a ";" after one is taken too.
std::string unescape(const std::string& v, bool semicolon) {
  static const struct {
    const char* ref;
    char c;
  } REFS[5] = {{"&lt", '<'}, {"&gt", '>'}, {"&amp", '&'}, {"&apos", '\''}, {"&quot", '"'}};
  if (v.find('&') == std::string::npos) return v;
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool hit = false;
    for (const auto& r : REFS) {
      const size_t n = std::strlen(r.ref);
      // No reference is the beginning of another, so the order of the table does not matter. Near
      // the end of the text compare sees fewer characters and finds no match.
      if (v.compare(i, n, r.ref) == 0) {
        out.push_back(r.c);
        // The scan goes on behind the reference, so a decoded character is not read again: with
        // semicolons, &amp;lt; becomes &lt; and no further.
        i += n;
        if (semicolon && i < v.size() && v[i] == ';') ++i;
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(v[i++]);
  }
  return out;
}

void trim(std::string* s) {
  size_t b = 0, e = s->size();
  while (b < e && ((*s)[b] == ' ' || (*s)[b] == '\t')) ++b;
  while (e > b && ((*s)[e - 1] == ' ' || (*s)[e - 1] == '\t')) --e;
  // The tail goes first, while e still fits the positions of the string.
  s->erase(e);
  s->erase(0, b);
}

bool all_blank(const std::string& s) {
  for (const char c : s) {
    // An empty text counts as blank, since the loop finds nothing against it.
    if (c != ' ') return false;
  }
  return true;
}

std::string digits(int64_t v, int width) {
  char b[32];
  // The width is a minimum: 7 in two places gives 07, while a longer number is not cut.
  std::snprintf(b, sizeof b, "%0*lld", width, static_cast<long long>(v));
  return b;
}

// The mask after "DM=" in a text (optionally in double quotes), or "".
std::string dm_mask(const std::string& t) {
  const size_t at = t.find("DM=");
  if (at == std::string::npos) return "";
  size_t i = at + 3;
  // In quotes a mask may hold blanks, and without a closing quote it runs to the end. Without
  // quotes it ends at the first blank, tab or quote.
  if (i < t.size() && t[i] == '"') {
    const size_t end = t.find('"', i + 1);
    return t.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
  }
  size_t end = i;
  while (end < t.size() && t[end] != ' ' && t[end] != '\t' && t[end] != '"') ++end;
  return t.substr(i, end - i);
}

// The DM= mask of data name n in attribute value block 5, or "".
std::string block_mask(const FormatBlock* b, const uint8_t* attr, uint32_t n) {
  if ((attr[3] & 0x08) == 0) return "";
  const uint8_t* p;
  uint32_t len;
  if (!dict_item_list(b, VALUE_BLOCK_MASKS, &p, &len)) return "";
  // An entry's first three bytes must lie inside the list before they are read.
  for (uint32_t i = 0; i + 2 < len;) {
    if (p[i] == 0xFF) {
      const uint32_t vlen = p[i + 2];
      // The text has to fit the rest of the list. The test subtracts from len instead of adding to
      // i, so it cannot wrap around.
      if (len - (i + 3) < vlen) return "";
      if (p[i + 1] == n) return dm_mask(std::string(reinterpret_cast<const char*>(p + i + 3), vlen));
      i += 3 + vlen;
    } else if (p[i] == 0xFE) {
      // Entries that begin with 0xFE are five bytes long and hold no mask, so they are stepped
      // over whole.
      i += 5;
    } else {
      ++i;
    }
  }
  return "";
}

// Value-stack work: a scratch cell pair below the top, given back on exit.
class Scratch {
 public:
  // keep_ is declared first and so takes the old top before dict_scratch runs. cells() can be
  // null, which each user has to test before writing.
  explicit Scratch(int cells) : keep_(g_vstack_top), cells_(dict_scratch(g_vstack_top, cells)) {}
  ~Scratch() { g_vstack_top = keep_; }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ValueCell* cells() const { return cells_; }

 private:
  ValueCell* keep_;
  ValueCell* cells_;
};

std::string ntd(const ValueCell* v, const std::string& mask) {
  uint8_t out[128];
  const int32_t n = date_format(v, reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()),
                                out, sizeof out);
  // A mask whose result cannot be formatted raises 46. During XI this happens inside a store and
  // ends as that element's error.
  if (n < 0) {
    err_raise(46);
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// A number from a field by a typed-field code (false when it is none).
bool field_number(const std::string& field, int storage, int scale, ValueCell* out) {
  Scratch s(1);
  if (s.cells() == nullptr) return false;
  ValueCell* c = s.cells();
  val_set_string(c, field.data(), static_cast<uint32_t>(field.size()));
  // On false, *out is not set; field_text then shows the field as it stands, or nothing for a
  // date.
  if (!dict_num_from_field(c, storage, scale) || !val_is_number(c)) return false;
  *out = *c;
  return true;
}

// The day number of a kind-5 field.
bool kind5_day(const std::string& field, ValueCell* out) {
  Scratch s(2);
  if (s.cells() == nullptr) return false;
  ValueCell* c = s.cells();
  // The stack grows downwards: the field lies in c[1] and the second operand goes into c[0], on
  // top of it. The result is read from c[1] in both branches.
  val_set_string(&c[1], field.data(), static_cast<uint32_t>(field.size()));
  g_vstack_top = &c[1];
  if (!val_is_number(bif_dec(&c[1]))) return false;
  // Four-byte fields count days from DAY_1900, which is added. Longer ones carry four more decimal
  // digits and are divided by 10000, so the fraction keeps the time of day.
  if (field.size() == 4) {
    val_set_int(&c[0], DAY_1900);
    g_vstack_top = &c[0];
    expr_op_add(&c[0]);
  } else {
    val_set_int(&c[0], 10000);
    if (num_div_cells(&c[0], 4) != 0) return false;
    num_round_precision(&c[1]);
  }
  *out = c[1];
  return true;
}

std::string plain_text(const ValueCell* v) {
  uint8_t buf[NUM_TEXT_MAX];
  const size_t n = num_str_text(v, buf, false);
  return std::string(reinterpret_cast<const char*>(buf), n);
}

std::string masked(const ValueCell* v, const char* mask, size_t mask_len) {
  Scratch s(2);
  if (s.cells() == nullptr) return "";
  ValueCell* c = s.cells();
  // The value lies below the mask, the order in which bif_str takes them from the stack. The text
  // is copied out before the scratch cells are given back.
  c[1] = *v;
  val_set_string(&c[0], mask, static_cast<uint32_t>(mask_len));
  g_vstack_top = &c[0];
  ValueCell* r = bif_str(&c[0]);
  return r->kind == VALUE_STRING ? pr_text(r) : "";
}

// Storage codes 3-5: a big-endian integer of up to 9 bytes in decimal.
std::string binary_text(const std::string& f, int storage, int places, bool keep_zero) {
  // Nine bytes are 72 bits, so the value and the power of two used for the sign both fit in 128
  // bits.
  unsigned __int128 mag = 0;
  bool zero = true;
  for (const char ch : f) {
    mag = mag << 8 | static_cast<uint8_t>(ch);
    if (ch != 0) zero = false;
  }
  if (zero && !keep_zero) return "";
  bool negative = false;
  const size_t bits = 8 * f.size();
  // Storage 4 has no sign. Otherwise a set top bit means two's complement: FF 9C is 65436, and
  // 65536 - 65436 gives -100, or -1.00 with two places.
  if (storage != 4 && !f.empty() && (static_cast<uint8_t>(f[0]) & 0x80) != 0) {
    negative = true;
    mag = (static_cast<unsigned __int128>(1) << bits) - mag;
  }
  std::string d;
  do {
    d.insert(d.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  if (places > 0) {
    // Zeros are put in front until all decimal places are filled, so 5 with two places becomes
    // .05. No zero is written before the point.
    if (static_cast<int>(d.size()) < places) d.insert(0, static_cast<size_t>(places) - d.size(), '0');
    d.insert(d.size() - static_cast<size_t>(places), ".");
  }
  if (negative) d.insert(d.begin(), '-');
  return d;
}

// Date text (MMDDYY, MMDDYYYY, or either with " HH:MI:SS") with the
// locale's order and separator.
std::string with_separator(const std::string& t) {
  // The length tells the year's digits: 6, or 15 with a time, means two and otherwise four. So
  // 03251999 in day order becomes 25, 03, 1999 with the separator between.
  const size_t date_len = t.size() == 15 || t.size() == 6 ? 6 : 8;
  const std::string mm = t.substr(0, 2), dd = t.substr(2, 2), yy = t.substr(4, date_len - 4);
  const std::string rest = t.substr(date_len);
  const char sep = static_cast<char>(g_date_delimiter);
  if (g_date_order == 'D') return dd + sep + mm + sep + yy + rest;
  if (g_date_order == 'Y') return yy + sep + mm + sep + dd + rest;
  return mm + sep + dd + sep + yy + rest;
}

// The value text of data name n ("XO").
std::string field_text(const FormatBlock* b, const uint8_t* attr, uint32_t n, const std::string& f,
                       const TffOptions& o) {
  const DnAttr d = dict_attr_decode(attr);
  const int kind = d.type_code;
  // Justify 6 gives the field's bytes as they are, whatever its type; input refuses such a name.
  if (d.justify == 6) return f;
  // 5551234567 becomes 555 123-4567. If the first six characters are blank, a blank stands in
  // place of the dash.
  if (d.justify == 4 && f.size() == 10 && !all_blank(f)) {
    std::string t = f.substr(0, 3) + " " + f.substr(3, 3);
    t += (all_blank(f.substr(0, 6)) ? " " : "-") + f.substr(6);
    return t;
  }
  if (d.justify == 5 && f.size() == 9 && !all_blank(f)) {
    // 123456789 becomes 123-45-6789. Each dash is left out when everything before it is blank.
    const bool dash1 = !all_blank(f.substr(0, 3)), dash2 = !all_blank(f.substr(0, 5));
    return f.substr(0, 3) + (dash1 ? "-" : "") + f.substr(3, 2) + (dash2 ? "-" : "") + f.substr(5);
  }
  if (d.justify == 4 || d.justify == 5) return f;
  if (d.scale == 0 && kind == 0) return all_blank(f) ? "" : f;
  if (kind == 0) {
    // The scale is one more than the decimal places: 3 means two places, while 0 means no scale is
    // set.
    const int places = d.scale > 0 ? d.scale - 1 : 0;
    if (d.storage >= 3 && d.storage <= 5) return binary_text(f, d.storage, places, o.keep_empty);
    ValueCell v;
    if (!field_number(f, d.storage, d.scale, &v)) return f;
    // A zero gives no text, and so no element, unless Y asks for empty ones.
    if (num_sign(&v) == 0 && !o.keep_empty) return "";
    if (places == 0) return plain_text(&v);
    char mask[64];
    // The mask is 28 number signs, a zero and a point, then one zero for each place. With at most
    // 30 places and the minus it takes 61 of the 64 bytes.
    const size_t digits_end = 28 + 2 + static_cast<size_t>(places < 30 ? places : 30);
    std::memset(mask, '#', 28);
    std::memcpy(mask + 28, "0.", 2);
    std::memset(mask + 30, '0', digits_end - 30);
    size_t mask_len = digits_end;
    if (num_sign(&v) < 0) mask[mask_len++] = '-';
    return masked(&v, mask, mask_len);
  }
  // Dates, first as month, day, year.
  std::string t;
  ValueCell day{};
  bool have_day = false;
  const auto* u = reinterpret_cast<const uint8_t*>(f.data());
  switch (kind) {
    case 1: t = f; break;
    case 2:
      // Six characters that start with a letter and a digit carry the year as decade and year from
      // g_base_year: A5 is the base plus 105. The test against zero is needed because strchr also
      // finds the end of the row.
      if (f.size() == 6 && !(f[0] >= '0' && f[0] <= '9') && std::strchr(ALPHABET, f[0]) != nullptr && f[0] != 0 &&
          f[1] >= '0' && f[1] <= '9') {
        const int year = g_base_year + 10 * static_cast<int>(std::strchr(ALPHABET, f[0]) - ALPHABET) + (f[1] - '0');
        t = f.substr(2, 4) + (o.four_digit_years ? digits(year, 4) : digits(year % 100, 2));
      } else if (f.size() == 8) {
        // Eight characters hold the year first: 19990325 is turned into 03251999.
        t = f.substr(4, 4) + f.substr(0, 4);
      } else {
        t = f.size() >= 6 ? f.substr(2, 4) + f.substr(0, 2) : f;
      }
      break;
    // Day and month change places, and the year stays behind them: 250399 becomes 032599.
    case 3: t = f.size() >= 4 ? f.substr(2, 2) + f.substr(0, 2) + f.substr(4) : f; break;
    case 4: t = f; break;
    case 6:
      if (all_blank(f) || f.size() < 6) return "";
      // The year lies in two binary bytes, century and year, and month and day follow as text:
      // bytes 19 and 99 give 1999.
      t = f.substr(2, 4) + (o.four_digit_years ? digits(u[0] * 100 + u[1], 4) : digits(u[1] % 100, 2));
      break;
    case 7:
      if (all_blank(f) || f.size() < 3) return "";
      // Each byte is one more than its value, the year counted from 1900. Bytes 100, 4 and 26 are
      // the 25th of March 1999; adding 99 and taking the rest of 100 subtracts the one without
      // going below zero.
      t = digits((u[1] + 99) % 100, 2) + digits((u[2] + 99) % 100, 2) +
          (o.four_digit_years ? digits(u[0] + 1899, 4) : digits((u[0] + 99) % 100, 2));
      break;
    case 5:
      // Three forms mean no date: 80 00 00 00 in four bytes, all zero bytes and all blanks.
      if ((f.size() == 4 && std::memcmp(f.data(), "\x80\0\0\0", 4) == 0) || f.find_first_not_of('\0') == std::string::npos ||
          all_blank(f)) {
        return "";
      }
      if (!kind5_day(f, &day)) return "";
      have_day = true;
      break;
    case 8:
      if (!field_number(f, 0, 0, &day) || num_sign(&day) == 0) return "";
      have_day = true;
      break;
    default: return all_blank(f) ? "" : f;
  }
  if (!have_day && all_blank(t)) return "";
  const std::string dm = block_mask(b, attr, n);
  // The name's own mask goes before the locale's order. It is applied to a day number, so a date
  // held as text is parsed into one first.
  if (!dm.empty()) {
    if (!have_day) {
      Scratch s(1);
      if (s.cells() == nullptr) return "";
      const char* m = t.size() == 8 ? "MMDDYYYY" : "MMDDYY";
      date_parse(reinterpret_cast<const uint8_t*>(t.data()), static_cast<uint32_t>(t.size()),
                 reinterpret_cast<const uint8_t*>(m), static_cast<uint32_t>(std::strlen(m)), s.cells());
      day = *s.cells();
    }
    return ntd(&day, dm);
  }
  if (have_day) {
    // Scale equal to length marks a time without a date. It is returned here, because its 8
    // characters would be taken for a date below.
    if (kind == 8 && d.scale == d.length) return ntd(&day, "HH:MI:SS");
    std::string mask = o.four_digit_years ? "MMDDYYYY" : "MMDDYY";
    if ((kind == 5 && d.length == 6) || (kind == 8 && d.scale > 1)) mask += " HH:MI:SS";
    t = ntd(&day, mask);
  }
  // The lengths are those of a date with or without a time. Kind 4 text is left in the order it
  // was stored.
  if (kind != 4 && (t.size() == 6 || t.size() == 8 || t.size() == 15 || t.size() == 17)) t = with_separator(t);
  return t;
}

// The format of the first argument: 0, or 17 / 162.
int find_format(const ValueCell* name, FormatBlock** out) {
  if (name->kind != VALUE_STRING) return 17;
  const uint32_t n = val_string_len(name);
  const uint8_t* t = val_string_bytes(name);
  // The sign and three to eight characters of name are accepted; anything else is 17, and a
  // well-formed name that is not found is 162.
  if (n < 4 || n > 9 || (t[0] != '#' && t[0] != '%')) return 17;
  g_fmt_local = t[0] == '%';  // the format's variant flags for the lookup
  g_fmt_link = 0;
  ValueCell c = *name;
  *out = dict_find_format(&c);
  return *out == nullptr ? 162 : 0;
}

std::string name_entry(const FormatBlock* b, uint32_t k) {
  return std::string(reinterpret_cast<const char*>(b->sec[FSEC_NAMES] + (k - 1) * b->name_width), NAME_LEN);
}

// The alternative name of data name k, or "" when it begins with a blank.
std::string alt_name(const FormatBlock* b, uint32_t k) {
  const int s = FSEC_LANGUAGE_GLOBAL + dict_cur_variant();
  const uint32_t w = b->lang_width;
  // Names count from 1, so the entry ends at k times w. The product is taken in 64 bits so that it
  // cannot wrap and pass the test.
  if (b->sec[s] == nullptr || w == 0 || static_cast<uint64_t>(k) * w > b->sec_len[s]) return "";
  std::string a(reinterpret_cast<const char*>(b->sec[s] + (k - 1) * w), w);
  return a[0] == ' ' ? "" : a;
}

uint32_t lookup_name(const FormatBlock* b, const std::string& name20, bool alt) {
  // Alternative names are tried first, filled or cut to the length of a name. If none matches, the
  // ordinary name is still accepted.
  if (alt) {
    for (uint32_t k = 1; k <= b->count; ++k) {
      std::string a = alt_name(b, k);
      if (a.empty()) continue;
      a.resize(NAME_LEN, ' ');
      if (a == name20) return k;
    }
  }
  if (name20.find('\0') != std::string::npos) return 0;  // no name holds a zero byte
  FormatBlock* fb = const_cast<FormatBlock*>(b);
  return static_cast<uint32_t>(dict_find_dataname_quietly(fb, name20.c_str()));
}

bool in_list(const std::string& list, const std::string& name20) {
  // The list is a row of fixed-length names, so it is compared only at whole steps; a match across
  // two entries does not count.
  for (size_t i = 0; i + NAME_LEN <= list.size(); i += NAME_LEN) {
    if (list.compare(i, NAME_LEN, name20) == 0) return true;
  }
  return false;
}

int tff_output(FormatBlock* b, const std::string& list, const TffOptions& o, std::string* out) {
  uint32_t rec_len = b->sec_len[FSEC_RECORD_GLOBAL + dict_cur_variant()];
  const uint8_t* rec = b->sec[FSEC_RECORD_GLOBAL + dict_cur_variant()];
  // Without a record the length is 0, so the first name that needs any bytes ends with 169.
  if (rec == nullptr) rec_len = 0;
  std::vector<uint32_t> order;
  if (list.empty()) {
    for (uint32_t k = 1; k <= b->count; ++k) order.push_back(k);
  } else {
    for (size_t i = 0; i + NAME_LEN <= list.size(); i += NAME_LEN) {
      // The list sets the order of the output. Names the format does not have are left out, and
      // one listed twice is written twice.
      const uint32_t k = lookup_name(b, list.substr(i, NAME_LEN), false);
      if (k != 0) order.push_back(k);
    }
  }
  const uint32_t free_bytes = g_strarea_limit - g_strarea_top;
  uint32_t room = free_bytes > WORK_AREA_RESERVE ? free_bytes - WORK_AREA_RESERVE : 0;
  if (room > STRING_MAX_LEN) room = STRING_MAX_LEN;
  for (const uint32_t k : order) {
    // Room is tested before an element is built, and fewer than six free bytes give 46.
    if (room <= out->size() || room - out->size() <= 5) return 46;
    const uint8_t* attr = dict_attr_of(b, k);
    if (attr == nullptr) continue;
    // Starts are stored from 1 and used from 0; a stored 0 also means the first byte.
    const uint32_t start = dict_attr_start(attr) == 0 ? 0 : dict_attr_start(attr) - 1u;
    const uint32_t len = attr[0];
    // The field must lie wholly in the record. The length is compared with what is left after the
    // start, so no sum can overflow.
    if (start > rec_len || rec_len - start < len) return 169;
    std::string tag;
    if (o.alt_names) tag = alt_name(b, k);
    if (tag.empty()) {
      const char* name = reinterpret_cast<const char*>(b->sec[FSEC_NAMES] + (k - 1) * b->name_width);
      size_t n = NAME_LEN;
      while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t')) --n;
      tag.assign(name, n);
    }
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.pop_back();
    // The name is escaped with or without E, as a blank or an angle bracket in it would break the
    // tag. The value is escaped only on request.
    escape(&tag, o.semicolon, true);
    std::string v = field_text(b, attr, k, std::string(reinterpret_cast<const char*>(rec + start), len), o);
    // The order matters: blanks made by a translation are trimmed, and angle brackets made by it
    // are still escaped. Input goes the other way, unescaping first and then translating.
    translate(o, &v);
    trim(&v);
    if (o.escape) escape(&v, o.semicolon, false);
    if (v.empty() && !o.keep_empty) continue;
    out->push_back('<');
    *out += tag;
    out->push_back('>');
    *out += v;
    *out += "</";
    *out += tag;
    out->push_back('>');
    if (out->size() > STRING_MAX_LEN) return 46;
  }
  return 0;
}

// The text a store hands to the assignment (steps 1-4); false with *error.
bool input_text(const FormatBlock* b, const uint8_t* attr, uint32_t k, const std::string& tag_attrs, std::string* v,
                int* error) {
  const DnAttr d = dict_attr_decode(attr);
  // Such a name cannot be stored from text. The negative number appears as -01 in its error
  // element.
  if (d.justify == 6) {
    *error = -1;
    return false;
  }
  // Takes away the separators that output puts in: 555 123-4567 goes back to 5551234567.
  if (d.justify == 4 || d.justify == 5) {
    std::string t;
    for (const char c : *v) {
      if (c != ' ' && c != '\t' && c != '-' && c != '/') t.push_back(c);
    }
    *v = t;
  }
  if (d.type_code == 0) {
    // A minus at the end is moved to the front, 12.50- to -12.50, but only for numbers; in plain
    // text it may belong to the value.
    if (d.scale != 0 && !v->empty() && v->back() == '-') {
      v->pop_back();
      v->insert(v->begin(), '-');
    }
    return true;
  }
  std::string mask = dm_mask(tag_attrs);
  // A mask in the element's own tag goes before the one kept in the format.
  if (mask.empty()) mask = block_mask(b, attr, k);
  if (mask.empty()) {
    std::string t;
    // Without a mask the digits alone are kept, 03/25/99 as 032599, so they must already stand in
    // the order the assignment expects.
    for (const char c : *v) {
      if (c >= '0' && c <= '9') t.push_back(c);
    }
    *v = t;
    return true;
  }
  const int kind = d.type_code;
  const bool time_only = kind == 8 && d.scale == d.length;
  // The precision decides how much of the time fraction the rounding below keeps. store() puts the
  // default back afterwards for each date type.
  g_precision = static_cast<uint8_t>(kind == 5 && d.length == 6 ? 4 : (d.scale > 0 ? d.scale - 1 : 0));
  Scratch s(1);
  if (s.cells() == nullptr) return false;
  date_parse(reinterpret_cast<const uint8_t*>(v->data()), static_cast<uint32_t>(v->size()),
             reinterpret_cast<const uint8_t*>(mask.data()), static_cast<uint32_t>(mask.size()), s.cells());
  num_round_precision(s.cells());
  std::string out_mask;
  // The parsed day is written again in the locale's order with a two-digit year, whatever order
  // the incoming mask had.
  if (!time_only) out_mask = g_date_order == 'D' ? "DDMMYY" : g_date_order == 'Y' ? "YYMMDD" : "MMDDYY";
  if (time_only || (kind == 5 && d.length == 6) || (kind == 8 && d.scale != d.length)) out_mask += "HHMISS";
  *v = ntd(s.cells(), out_mask);
  return true;
}

// Assigns the text to data name k through the dictionary (state 7).
void assign(FormatBlock* b, const uint8_t* attr, uint32_t k, const std::string& v) {
  Scratch s(4);
  ValueCell* c = s.cells();
  if (c == nullptr) return;
  const bool occurs = (attr[4] & 0x10) != 0;
  // The cells are filled downwards from the end: the occurrence if there is one, the format, the
  // data name and last the value, which becomes the top. A name with occurrences uses all four,
  // and its first one is stored.
  ValueCell* at = c + 4;
  uint16_t flags = FREF_TARGET | FREF_DIRECT | FREF_DATANAME | FREF_FROM_ATTR;
  if (g_fmt_local) flags |= FREF_LOCAL;
  if (occurs) {
    --at;
    val_set_int(at, 1);
    flags |= FREF_OCCURRENCE;
  }
  --at;
  dict_make_format_ref(at, 0, b->number, flags);
  --at;
  dict_make_dataname_ref(at, static_cast<uint8_t>(k), 0, 0, 1, 0);
  --at;
  val_set_string(at, v.data(), static_cast<uint32_t>(v.size()));
  g_vstack_top = at;
  // The evaluation may change the variant flag, which the next element's lookup needs, so it is
  // kept and put back.
  const uint8_t local = g_fmt_local;
  g_dict_state = 7;
  dict_eval_dataname(at);
  g_dict_state = 0;
  g_fmt_local = local;
  g_fmt_link = 0;
}

// One store behind its own recovery point: 0 (stored) or the error number.
int store(FormatBlock* b, uint32_t k, const std::string& tag_attrs, std::string v) {
  const uint8_t* attr = dict_attr_of(b, k);
  if (attr == nullptr) return 163;
  // What an error could leave half changed is noted before the try and put back after it, on
  // success as well as on failure.
  const int32_t guard = g_err_guard;
  const uint32_t area_top = g_strarea_top;
  ValueCell* stack_top = g_vstack_top;
  const uint8_t local = g_fmt_local;
  int error = 0;
  g_err_guard = 0;
  try {
    if (input_text(b, attr, k, tag_attrs, &v, &error)) assign(b, attr, k, v);
  } catch (const BasicError& e) {
    // An error numbered 0 is reported as ERR_ZERO_CARRIER, because a plain 0 would tell the caller
    // that the value was stored.
    error = e.number == ERR_ZERO_CARRIER ? 0 : e.number;
    if (error == 0) error = ERR_ZERO_CARRIER;
  }
  g_err_guard = guard;
  const DnAttr d = dict_attr_decode(attr);
  if (error != 0 || d.type_code != 0) g_precision = g_default_precision;
  g_dict_state = 0;
  g_dict_assigning = 0;
  g_fmt_local = local;
  g_fmt_link = 0;
  g_vstack_top = stack_top;
  // The string area goes back to its old top after each store, so a long text with many elements
  // does not fill it up.
  g_strarea_top = area_top;
  return error;
}

std::string tag_error(int number, const std::string& tag) {
  std::string out = "<ERR>";
  // Negative numbers get a sign and two digits, others three digits: -1 gives -01 and 20 gives
  // 020, followed by the tag.
  if (number < 0) {
    out.push_back('-');
    out += digits(-number % 100, 2);
  } else {
    out += digits(number % 1000, 3);
  }
  out += tag;
  out += "</ERR>";
  return out;
}

// Goes from one tag to the next, looks up its name and stores its value. A failed store is noted
// and the scan goes on; a broken element ends it, and what was stored before stays stored.
int tff_input(FormatBlock* b, const std::string& text, const std::string& list, const TffOptions& o,
              std::string* out) {
  std::string result = o.update_list ? "<updatelist>" : "";
  std::string errors;
  size_t i = 0;
  for (;;) {
    const size_t lt = text.find('<', i);
    if (lt == std::string::npos) break;
    if (lt + 1 < text.size() && text[lt + 1] == '/') {
      i = lt + 2;
      continue;
    }
    size_t e = lt + 1;
    while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != '>') ++e;
    const std::string raw = text.substr(lt + 1, e - lt - 1);
    std::string name = unescape(raw, false);
    // A name too long for the dictionary is no element; the scan goes on just behind its bracket,
    // so later tags are still found.
    if (name.size() > NAME_LEN) {
      i = lt + 1;
      continue;
    }
    const size_t gt = text.find('>', e);
    const size_t value_at = gt == std::string::npos ? text.size() : gt + 1;
    const std::string tag_attrs = gt == std::string::npos ? "" : text.substr(e, gt - e);
    const size_t next = text.find('<', value_at);
    // A tag without an end, or with no further tag behind it, is noted as error 20 and ends the
    // scan.
    if (gt == std::string::npos || next == std::string::npos) {
      errors = tag_error(20, "") + errors;
      break;
    }
    // Another opening tag follows, so this one only encloses others, as a root element would. It
    // is passed over, and the scan goes on with the inner tag.
    if (next + 1 >= text.size() || text[next + 1] != '/') {
      i = next;
      continue;
    }
    // The closing tag has to repeat the opening name exactly as written, before any decoding, and
    // end directly with its bracket.
    const size_t close_end = next + 2 + raw.size();
    if (text.compare(next + 2, raw.size(), raw) != 0 || close_end >= text.size() || text[close_end] != '>') {
      errors = tag_error(20, "") + errors;
      break;
    }
    std::string value = text.substr(value_at, next - value_at);
    // Moved on before the name is looked up, so the skips below cannot meet the same element
    // again.
    i = close_end + 1;
    name.resize(NAME_LEN, ' ');
    uint32_t k = lookup_name(b, name, o.alt_names);
    // Output writes a dash as an underscore, so a name that is not found is tried with the two
    // exchanged: CUST_NO finds CUST-NO. Among alternative names an underscore stands for a blank.
    if (k == 0 && name.find_first_of("-_") != std::string::npos) {
      for (char& c : name) {
        if (c == '-') {
          c = '_';
        } else if (c == '_') {
          c = o.alt_names ? ' ' : '-';
        }
      }
      k = lookup_name(b, name, o.alt_names);
    }
    if (k == 0) continue;
    // The list holds the format's ordinary names, so the entry of the name found is compared and
    // not the tag.
    if (!list.empty() && !in_list(list, name_entry(b, k))) continue;
    if (o.escape) value = unescape(value, o.semicolon);
    translate(o, &value);
    if (const int err = store(b, k, tag_attrs, std::move(value))) {
      // Each error goes in front of those before it, so the last one comes first. The tag is shown
      // as it was written.
      errors = tag_error(err, raw) + errors;
    } else if (o.update_list) {
      // Stored names are listed at their full fixed length, the form in which a list argument is
      // read.
      result += name_entry(b, k);
    }
  }
  if (o.update_list) result += "</updatelist>";
  *out = errors + result;
  return out->size() > STRING_MAX_LEN ? 46 : 0;
}

}  // namespace

int tff_tagged(const TffArgs& a, const std::string& selector, std::string* out) {
  TffOptions o;
  if (int e = parse_options(selector, &o)) return e;
  FormatBlock* b = nullptr;
  if (int e = find_format(a.arg[0], &b)) return e;
  int next = 1;
  const int last = a.count - 1;  // the selector
  // An integer as second argument is allowed for output and stepped over unread; for input it is
  // error 20.
  if (next < last && a.arg[next]->kind == VALUE_INT) {
    if (!o.output) return 20;
    ++next;
  }
  std::string text;
  if (!o.output) {
    if (next >= last || a.arg[next]->kind != VALUE_STRING) return 20;
    text = pr_text(a.arg[next++]);
  }
  std::string list;
  if (next < last) {
    // A list has to be the last argument before the selector, so one argument too many is refused.
    if (a.arg[next]->kind != VALUE_STRING || next + 1 != last) return 20;
    list = pr_text(a.arg[next]);
    // A length that is no whole number of names gives 46. An empty list passes and means every
    // name.
    if (list.size() % NAME_LEN != 0) return 46;
  }
  const int e = o.output ? tff_output(b, list, o, out) : tff_input(b, text, list, o, out);
  // The flags set for the format lookup are cleared whether the transform succeeded or not, so
  // they do not reach the next statement.
  g_fmt_local = g_fmt_link = 0;
  return e;
}
