// DUMP FORMATS: every format in use with its data names and their values,
// written through the report's line writer (interpreter/dump.h).
//
// Values are fetched as an expression reads a data name, under the error
// guard: a field whose bytes do not read as its type is marked and shown
// as its bytes.
// The fetch leaves nothing behind: the value stack, the string work area,
// the selectors and the data-name error text are as they were.
#include <algorithm>
#include <cstring>
#include <string>

#include "dictionary/dataname_internal.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "files/files.h"
#include "interpreter/dump.h"
#include "values/errors.h"
#include "values/strings.h"
#include "values/values.h"

namespace {

bool shown(const FormatBlock* b, FormatVariant v) { return !dict_variant_released(b, v); }

std::string dataname_text(const FormatBlock* b, uint32_t n) {
  const uint8_t* names = b->sec[FSEC_NAMES];
  const uint64_t at = static_cast<uint64_t>(n - 1) * b->name_width;
  if (names == nullptr || b->name_width == 0 || at + b->name_width > b->sec_len[FSEC_NAMES]) return std::string();
  size_t len = std::min<size_t>(b->name_width, FMT_DATANAME_LEN);
  const char* p = reinterpret_cast<const char*>(names + at);
  while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == 0)) --len;
  return std::string(p, len);
}

// The stored bytes of one occurrence (0: a data name without
// occurrences), cut to the variant's record.
std::string field_bytes(const FormatBlock* b, FormatVariant v, const DnAttr& d, int occurrence) {
  const uint8_t* rec = b->sec[FSEC_RECORD_GLOBAL + v];
  const uint32_t rec_len = b->sec_len[FSEC_RECORD_GLOBAL + v];
  if (rec == nullptr || d.start == 0) return std::string();
  const uint64_t at = d.start - 1u + static_cast<uint64_t>(occurrence > 1 ? occurrence - 1 : 0) * d.length;
  if (at >= rec_len) return std::string();
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(d.length), rec_len - at);
  return std::string(reinterpret_cast<const char*>(rec + at), n);
}

// The value display of data name n (of one occurrence) after the text
// already on the line; `indent` blanks go before the invalid-data marker.
void put_value(FormatBlock* b, FormatVariant v, uint32_t n, const DnAttr& d, int occurrence, int indent) {
  ValueCell* const saved_top = g_vstack_top;
  const auto saved_strings = g_strarea_top;
  char saved_error_text[DICT_ERROR_TEXT_LEN];
  std::memcpy(saved_error_text, g_dict_error_text, sizeof saved_error_text);
  bool ok = false;
  bool number = false;
  ValueCell value{};
  std::string text;
  {
    ErrGuard guard;
    DictStateReset reset;
    ValueCell* base = dict_scratch(g_vstack_top, 3);
    if (base != nullptr) {
      // Three cells from base + 2 down: occurrence, format, data name.
      const NamedTarget tg{b, static_cast<int>(n), occurrence, v == FVAR_LOCAL};
      g_result_is_error = 0;
      g_dict_state = 0;
      g_vstack_top = dict_push_named_refs(base + 2, tg, 0);
      ValueCell* r = dict_fetch_dataname(g_vstack_top);
      ok = !guard.failed() && !g_result_is_error && r != nullptr;
      if (ok) {
        number = val_is_number(r);
        if (number) {
          value = *r;
        } else if (r->kind == VALUE_STRING && !dict_is_numeric(d)) {
          // A numeric data name whose bytes hold no number comes back as
          // its text: that is no value of its type.
          text.assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
        } else {
          ok = false;
        }
      }
    }
    g_result_is_error = 0;
  }
  g_vstack_top = saved_top;
  g_strarea_top = saved_strings;
  std::memcpy(g_dict_error_text, saved_error_text, sizeof saved_error_text);
  if (ok && number) {
    dump_put_numeric_value(&value);
    return;
  }
  if (!ok) {
    dump_eol();
    dump_text(std::string(static_cast<size_t>(indent), ' ') + ">> Invalid data <<");
    text = field_bytes(b, v, d, occurrence);
  }
  dump_put_string_value(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

void dump_one(FormatBlock* b, FormatVariant v) {
  dump_eol();
  dump_text(v == FVAR_LOCAL ? "%" : "#");
  dump_text(std::string(b->name, FMT_NAME_LEN));
  dump_pad(40);
  dump_text("Number of data elements = ");
  dump_put_int(b->count);
  dump_eol();
  for (uint32_t n = 1; n <= b->count && !dump_stopped(); ++n) {
    const uint8_t* a = dict_attr_of(b, n);
    if (a == nullptr) break;
    const DnAttr d = dict_attr_decode(a);
    dump_text("  ." + dataname_text(b, n));
    if (!d.occurs) {
      put_value(b, v, n, d, 0, 3);
      continue;
    }
    const int count = dict_occurrences_of(b, n);
    dump_text("()");
    dump_pad(40);
    dump_text("Number of occurrences = ");
    dump_put_int(count < 0 ? 0 : count);
    dump_eol();
    for (int k = 1; k <= count && !dump_stopped(); ++k) {
      dump_text("    (" + std::to_string(k) + ")");
      put_value(b, v, n, d, k, 5);
    }
  }
}

}  // namespace

void dict_dump_formats(const std::string* name) {
  // NAME: "#" or "%" and the format's name, which is compared blank-padded.
  FormatVariant only = FVAR_GLOBAL;
  std::string wanted;
  if (name != nullptr && !name->empty()) {
    only = (*name)[0] == '%' ? FVAR_LOCAL : FVAR_GLOBAL;
    wanted = name->substr(1, FMT_NAME_LEN);
    wanted.resize(FMT_NAME_LEN, ' ');
  }
  for (const FormatVariant v : {FVAR_GLOBAL, FVAR_LOCAL}) {
    if (name != nullptr && v != only) continue;
    for (uint32_t i = 0; i < g_formats_in_use && !dump_stopped(); ++i) {
      FormatBlock* b = g_format_table[i];
      if (!shown(b, v)) continue;
      if (name != nullptr && std::memcmp(b->name, wanted.data(), FMT_NAME_LEN) != 0) continue;
      dump_one(b, v);
      if (name != nullptr) return;
    }
  }
}
