// The format-reference parser and the display rules of ATR( (see
// attribute_rules.h); ATR( itself reads the format table
// (attribute_function.cc).
#include "dictionary/attribute_rules.h"

#include <string>

#include "dictionary/dictionary.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

// Splits a format reference into its parts and works out the display width or edit mask of a
// field. fmt_parse_name fills a FormatRef with lengths and offsets into the caller's text and
// copies none of it. atr_display_rule first settles the fixed shapes and date texts, using
// date_text to cut a pattern and swap its slashes, then derives a numeric width or mask from what
// dict_field_width gives. Neither keeps state between calls.
std::string date_text(const char* pattern, int width, uint8_t delimiter) {
  std::string t(pattern);
  if (width >= 0 && static_cast<size_t>(width) < t.size()) t.resize(static_cast<size_t>(width));
  if (delimiter != '/') {
    for (char& c : t) {
      if (c == '/') c = static_cast<char>(delimiter);
    }
  }
  return t;
}

}  // namespace

int fmt_parse_name(const uint8_t* text, uint32_t length, FormatRef* out) {
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) --length;
  *out = FormatRef{};
  out->length = length;
  if (length == 0 || (text[0] != '#' && text[0] != '%')) return 161;
  out->percent = text[0] == '%';
  uint32_t dot = 0;
  for (uint32_t i = 1; i < length; ++i) {
    if (text[i] == '.') {
      dot = i;
      break;
    }
  }
  // For "#ABC.NAME" dot is 4, so the format part is 4 long and the data-name part 5, point
  // included. Offset 0 holds the prefix, which is why dot 0 can mean no data name.
  out->format_len = dot != 0 ? dot : length;
  if (dot != 0) {
    out->dataname_at = dot;
    out->dataname_len = length - dot;
    if (out->dataname_len < 2 || out->dataname_len > 21) return 17;
  }
  if (out->format_len < 4 || out->format_len > 9) return 17;
  return 0;
}

std::string atr_display_rule(int code, AtrField f, const AtrDateSetting& d) {
  int L = f.stored_len, S = f.storage_code, K = f.value_kind, J = f.justify, D = f.scale;
  if (S != 0 && D == 0) D = 1;
  if ((code == 25 || code == 26) && S == 0 && D == 0 && (K == 0 || K == 4) && J != 4 && J != 5) return "";
  int W = dict_field_width(L, S, K, D);
  if (code == 23) return std::to_string(W);
  if (code == 24 && ((S == 0 && D == 0) || K == 8)) return std::to_string(W);
  if (J == 5) return "000-00-0000";
  if (J == 4) return "### 000-0000";
  const bool text_dates = d.dict_state == 7;
  if (K == 2) {
    return date_text(text_dates && d.date_order != 'Y' ? "00/00/0000" : "0000/00/00", W, d.date_delimiter);
  }
  if (K == 5 || K == 8) {
    if (text_dates) {
      if (K == 8 && D == L) return "00:00:00";
      return date_text("00/00/00 00:00:00", L == 4 ? 8 : -1, d.date_delimiter);
    }
    if (K == 8) {
      S = 1;
    } else if (L == 4) {
      S = 4;
      D = 1;
    } else {
      S = 3;
      D = 5;
    }
    W = dict_field_width(L, S, K, D);
  } else if (K != 0) {
    return date_text("00/00/0000", W, d.date_delimiter);
  }
  const int decimals = D > 0 ? D - 1 : 0;
  int I = W - decimals - (decimals > 0 ? 1 : 0);
  const bool sign = S != 1 && S != 4 && S != 11 && S != 12;
  if (sign) --I;
  if (I < 0) I = 0;
  int C = 0;
  // One separator for each full group of three that still has a digit to its left: 6 digits give
  // 1, 7 give 2.
  if (code == 24 || code == 26) C = I <= 3 ? 0 : I / 3 - (I % 3 == 0 ? 1 : 0);
  if (code == 24) return std::to_string(W + C);
  // Written from the right: sign, decimals, then the digits with a
  // separator after every third while separators remain.
  std::string mask;
  if (sign) mask.push_back('-');
  for (int i = 0; i < decimals; ++i) mask.push_back('0');
  if (decimals > 0) mask.push_back('.');
  const char digit = J == 3 ? '0' : '#';
  for (int i = 1; i <= I; ++i) {
    mask.push_back(digit);
    if (i % 3 == 0 && C > 0 && i < I) {
      mask.push_back(',');
      --C;
    }
  }
  return std::string(mask.rbegin(), mask.rend());
}
