// ATR( (see data_functions.h): the attributes of an included format and of
// its data names, read from the format block's sections. The name parser
// and the display rules of codes 23 to 26 are the interpreter's
// (dictionary/attribute_rules.h), shared with FMT( and FMD(.
//
// Every section read is bounded by its recorded length: a record, value or
// table entry that should lie inside a section but does not is a damaged
// block (169), never a read past it.
#include <string>

#include "dictionary/data_functions.h"
#include "dictionary/dataname_internal.h"
#include "dictionary/attribute_rules.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr int ATR_CODE_MAX = 29;
constexpr int ATR_NUMBER_MAX = 255;
constexpr int ATR_CORRUPT = 169;

// Codes defined on a format itself (number 0, no data name).
bool format_code(int code) {
  return code == 0 || code == 4 || (code >= 8 && code <= 15) || code == 21 || code == 27 || code == 28;
}

// Codes 8 to 15 name the attribute value blocks in this order; the
// presence bit of code c is 0x80 >> (c - 8) of attribute byte 3.
constexpr int BLOCK_OF_CODE[8] = {1, 8, 3, 4, 5, 6, 7, 2};

struct AtrOut {
  std::string text;
  int error = 0;
};

std::string bytes_of(const uint8_t* p, uint32_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Section s whole, or "" when absent.
std::string section_text(const FormatBlock* b, int s) {
  return b->sec[s] != nullptr ? bytes_of(b->sec[s], b->sec_len[s]) : std::string();
}

// Entry n (1-based) of width w of section s: "" when the section is
// absent, false when it is too short to hold the entry.
bool section_entry(const FormatBlock* b, int s, uint32_t n, uint32_t w, std::string* out) {
  out->clear();
  if (b->sec[s] == nullptr || b->sec_len[s] == 0) return true;
  const uint64_t at = static_cast<uint64_t>(n - 1) * w;
  if (at + w > b->sec_len[s]) return false;
  *out = bytes_of(b->sec[s] + at, w);
  return true;
}

// The record of data name n in item list k: the value {length, bytes} of
// its 0xFF record (tag 0xFF) or the {BE16 count, flag} of its 0xFE record
// (tag 0xFE); null when the list or the record is missing.
const uint8_t* block_record(const FormatBlock* b, int k, uint32_t n, uint8_t tag) {
  const uint8_t* items;
  uint32_t len;
  if (!dict_item_list(b, k, &items, &len)) return nullptr;
  return dict_find_section_item(items - 2, static_cast<int>(n), tag == 0xFE ? 1 : 0);
}

AtrOut format_attribute(const FormatBlock* b, FormatVariant v, int code) {
  AtrOut r;
  switch (code) {
    case 0: r.text = std::to_string(b->count); break;
    case 4: r.text = section_text(b, FSEC_FIELD_PAIRS); break;
    case 21: r.text = section_text(b, FSEC_NAMES); break;
    case 27: r.text = section_text(b, FSEC_LANGUAGE_GLOBAL + v); break;
    case 28:
      if (b->sec_len[FSEC_LANGUAGE_GLOBAL + v] != 0) r.text.assign(1, static_cast<char>(b->lang_flag[v]));
      break;
    default: {
      // Codes 8 to 15: an attribute value block without its length word,
      // only while the item lists exist.
      if (b->sec_len[FSEC_ITEM_LISTS] == 0) break;
      const uint8_t* items;
      uint32_t len;
      if (!dict_item_list(b, BLOCK_OF_CODE[code - 8] - 1, &items, &len)) {
        r.error = ATR_CORRUPT;
        break;
      }
      r.text = bytes_of(items, len);
      break;
    }
  }
  return r;
}

AtrOut dataname_attribute(const FormatBlock* b, FormatVariant v, uint32_t n, int code) {
  AtrOut r;
  const uint8_t* a = dict_attr_of(b, n);
  if (a == nullptr || b->attr_width < FMT_ATTR_MIN) {
    r.error = ATR_CORRUPT;
    return r;
  }
  const DnAttr d = dict_attr_decode(a);
  const int scale_nibble = a[1] >> 4;
  // The occurrence record {count, flag} of a repeating data name.
  const uint8_t* occ = nullptr;
  if (d.occurs && (code == 0 || code == 18 || code == 22)) {
    occ = block_record(b, 0, n, 0xFE);
    if (occ == nullptr) {
      r.error = ATR_CORRUPT;
      return r;
    }
  }
  switch (code) {
    case 0: {
      const uint32_t count = occ != nullptr ? static_cast<uint32_t>(occ[0] << 8 | occ[1]) : 1;
      const uint64_t len = static_cast<uint64_t>(d.length) * count;
      const int s = FSEC_RECORD_GLOBAL + v;
      if (d.start == 0 || b->sec[s] == nullptr || d.start - 1u + len > b->sec_len[s]) {
        r.error = ATR_CORRUPT;
        break;
      }
      r.text = bytes_of(b->sec[s] + d.start - 1, static_cast<uint32_t>(len));
      break;
    }
    case 1: r.text = std::to_string(d.length); break;
    case 2: r.text = std::to_string(scale_nibble); break;
    case 3: r.text = std::to_string(d.storage); break;
    case 4: r.text = std::to_string(a[1] & 1); break;
    case 5: r.text = std::to_string(d.required); break;
    case 6: r.text = std::to_string(d.justify); break;
    case 7: r.text = std::to_string(d.type_code); break;
    case 16: r.text = std::to_string(a[4] >> 7); break;
    case 17: r.text = std::to_string((a[4] >> 6) & 1); break;
    case 18:
      if (occ != nullptr) r.text = std::to_string(occ[0] << 8 | occ[1]);
      break;
    case 19: r.text = bytes_of(a + 5, 6); break;
    case 20: r.text = std::to_string(static_cast<int32_t>(d.start) - b->main_word); break;
    case 21:
      if (!section_entry(b, FSEC_NAMES, n, b->name_width, &r.text)) r.error = ATR_CORRUPT;
      break;
    case 22:
      if (occ != nullptr) r.text.assign(1, static_cast<char>(occ[2]));
      break;
    case 23:
    case 24:
    case 25:
    case 26: {
      const AtrField f{d.length, d.storage, d.type_code, d.justify, scale_nibble};
      r.text = atr_display_rule(code, f, AtrDateSetting{g_dict_state, g_date_order, g_date_delimiter});
      break;
    }
    case 27:
      if (!section_entry(b, FSEC_LANGUAGE_GLOBAL + v, n, b->lang_width, &r.text)) r.error = ATR_CORRUPT;
      break;
    case 28:
      if (b->sec_len[FSEC_LANGUAGE_GLOBAL + v] != 0) r.text.assign(1, static_cast<char>(b->lang_flag[v]));
      break;
    case 29: r.text = std::to_string(n); break;
    default: {
      // Codes 8 to 15: the data name's value in one attribute value block,
      // present when its bit says so.
      if ((a[3] & (0x80 >> (code - 8))) == 0) break;
      const uint8_t* rec = block_record(b, BLOCK_OF_CODE[code - 8] - 1, n, 0xFF);
      if (rec == nullptr) {
        r.error = ATR_CORRUPT;
        break;
      }
      r.text = bytes_of(rec + 1, rec[0]);
      break;
    }
  }
  return r;
}

// The variant selectors are the caller's again however a lookup ends.
class VariantHold {
 public:
  VariantHold() : local_(g_fmt_local), link_(g_fmt_link) {}
  ~VariantHold() {
    g_fmt_local = local_;
    g_fmt_link = link_;
  }
  VariantHold(const VariantHold&) = delete;
  VariantHold& operator=(const VariantHold&) = delete;

 private:
  uint8_t local_, link_;
};

}  // namespace

ValueCell* bif_atr(ValueCell* top) {
  VariantHold hold;
  ValueCell* name = top + 2;
  ValueCell* number = top + 1;
  if (top->kind != VALUE_INT || val_int(top) < 0) {
    err_raise(41);
    return name;
  }
  const int32_t code = val_int(top);
  if (code > ATR_CODE_MAX) {
    err_raise(17);
    return name;
  }
  if (number->kind != VALUE_INT || val_int(number) < 0) {
    err_raise(41);
    return name;
  }
  const int32_t n = val_int(number);
  if (n > ATR_NUMBER_MAX) {
    err_raise(163);
    return name;
  }
  if (name->kind != VALUE_STRING) {
    err_raise(161);
    return name;
  }
  const uint8_t* text = val_string_bytes(name);
  FormatRef ref;
  const int e = fmt_parse_name(text, val_string_len(name), &ref);
  if (e != 0) {
    err_raise(e);
    return name;
  }
  if (ref.dataname_at != 0 && n != 0) {
    err_raise(17);
    return name;
  }
  if (ref.dataname_at == 0 && n == 0 && !format_code(code)) {
    err_raise(17);
    return name;
  }
  g_fmt_local = ref.percent;
  g_fmt_link = 0;
  const FormatVariant v = dict_cur_variant();
  ValueCell format_name = *name;
  format_name.high = static_cast<uint16_t>(ref.format_len);
  FormatBlock* b = dict_find_format(&format_name);
  if (b == nullptr) {
    err_raise(161);
    return name;
  }
  uint32_t dn = static_cast<uint32_t>(n);
  if (ref.dataname_at != 0) {
    dn = static_cast<uint32_t>(dict_find_dataname_index(b, text + ref.dataname_at, ref.dataname_len));
    if (dn == 0) {
      err_raise(163);
      return name;
    }
  } else if (dn > b->count) {
    err_raise(163);
    return name;
  } else if (dn != 0) {
    g_dataname_index = dn;
    g_cur_dataname = dict_attr_of(b, dn);
  }
  const AtrOut r = dn == 0 ? format_attribute(b, v, code) : dataname_attribute(b, v, dn, code);
  if (r.error != 0) {
    err_raise(r.error);
    return name;
  }
  val_set_string(name, r.text.data(), static_cast<uint32_t>(r.text.size()));
  return name;
}

const uint8_t* dict_format_positions(ValueCell* format_ref, uint32_t* length) {
  VariantHold hold;
  g_fmt_local = (dict_ref_flags(format_ref) & FREF_LOCAL) != 0;
  g_fmt_link = 0;
  ValueCell ref = *format_ref;
  const FormatBlock* b = dict_find_format(&ref);
  if (b == nullptr) {
    err_raise(161);
    return nullptr;
  }
  *length = b->sec[FSEC_FIELD_PAIRS] != nullptr ? b->sec_len[FSEC_FIELD_PAIRS] : 0;
  return b->sec[FSEC_FIELD_PAIRS] != nullptr ? b->sec[FSEC_FIELD_PAIRS] : reinterpret_cast<const uint8_t*>("");
}
