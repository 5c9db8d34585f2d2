// The format-reference name parser that ATR(, FMT( and FMD( share, and
// the display width and default edit mask rules of ATR('s codes 23 to 26
// as one pure function (FMT('s "DNM" and "DCM" masks).
#pragma once

#include <cstdint>
#include <string>


// A format reference "#NAME" or "%NAME", optionally ".DATANAME".
struct FormatRef {
  uint32_t length;        // of the text after trailing blanks and tabs
  uint32_t format_len;    // the format part with its prefix
  uint32_t dataname_at;   // offset of the '.', or 0 without a data name
  uint32_t dataname_len;  // the data-name part with its point
  bool percent;           // the "%" record form
};
// Parses a format reference: 0, 161 without a "#" or "%" prefix, 17 for a
// format part outside 4..9 or a data-name part outside 2..21 characters.
int fmt_parse_name(const uint8_t* text, uint32_t length, FormatRef* out);

// The field a display rule is asked about: stored length L, storage code
// S, value kind K, justify class J, scale D (decimals + 1, 0 not numeric).
struct AtrField {
  int stored_len, storage_code, value_kind, justify, scale;
};
// The dictionary's state (7 lays out dates and times in text form), the
// date order letter and the date delimiter.
struct AtrDateSetting {
  int dict_state;
  uint8_t date_order;
  uint8_t date_delimiter;
};
// Codes 23 (display width), 24 (width with thousands separators), 25
// (default edit mask) and 26 (mask with separators): the text ATR( gives.
std::string atr_display_rule(int code, AtrField f, const AtrDateSetting& d);
