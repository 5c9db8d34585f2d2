// RTD(, DTR( and TBL( (see record_text.h). The separator of the statement
// (SEP=, else the PRM default) serves one call: both functions put the PRM
// default back before they work, so a later call of the same statement
// without SEP= uses the default.
#include "interpreter/record_text.h"

#include <cstring>
#include <string>

#include "interpreter/channel.h"
#include "interpreter/tbl_translate.h"
#include "values/errors.h"
#include "values/strings.h"
#include "values/values.h"

namespace {

constexpr uint32_t ENTRY = 4;


// The separator of this call; the next call starts from the PRM default.
uint8_t take_separator() {
  const uint8_t sep = g_field_separator;
  g_field_separator = g_opt_sep_char;
  return sep;
}

// Checks the two string operands and the table's form; 0 or the error.
int check_operands(const ValueCell* first, const ValueCell* table) {
  if (first->kind != VALUE_STRING || table->kind != VALUE_STRING) return 20;
  const uint32_t n = val_string_len(table);
  if (n < ENTRY || n % ENTRY != 0) return 41;
  return 0;
}

// The result replaces the first operand: copied down to its address, the
// work area ending after it.
ValueCell* finish(ValueCell* first, const std::string& out) {
  if (out.size() > STRING_MAX_LEN) {
    err_raise(46);
    return first;
  }
  const uint32_t n = static_cast<uint32_t>(out.size());
  if (first->low < g_strarea_base || first->low > g_strarea_limit || g_strarea_limit - first->low < n) {
    err_raise(33);
    return first;
  }
  std::memmove(val_addr(first->low), out.data(), n);
  first->high = static_cast<uint16_t>(n);
  g_strarea_top = first->low + n;
  return first;
}

}  // namespace

ValueCell* bif_rtd(ValueCell* top) {
  ValueCell* text_cell = top + 1;
  const uint8_t sep = take_separator();
  if (int e = check_operands(text_cell, top)) {
    err_raise(e);
    return text_cell;
  }
  const uint8_t* table = val_string_bytes(top);
  uint32_t entries = val_string_len(top) / ENTRY;
  const bool lenient = mem_load_be_word(table) == 0 && mem_load_be_word(table + 2) == 0;
  if (lenient) {
    table += ENTRY;
    --entries;
  }
  const uint8_t* text = val_string_bytes(text_cell);
  uint32_t n = val_string_len(text_cell);
  if (const void* z = std::memchr(text, 0, n)) n = static_cast<uint32_t>(static_cast<const uint8_t*>(z) - text);

  std::string out;
  uint32_t pos = 0;
  bool used_up = false;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t width = mem_load_be_word(table + ENTRY * i + 2);
    if (out.size() + width > STRING_MAX_LEN) {
      err_raise(46);
      return text_cell;
    }
    const size_t slot = out.size();
    out.append(width, ' ');
    if (used_up) continue;  // lenient only: the rest are blank
    const uint8_t* at = text + pos;
    const void* q = std::memchr(at, sep, n - pos);
    const uint32_t field = q != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(q) - at) : n - pos;
    if (q == nullptr) {
      // The text ends with this field: only the last entry may take it,
      // unless lenient, where the rest of the text is the last field.
      used_up = true;
      if (i + 1 < entries && !lenient) {
        err_raise(1);
        return text_cell;
      }
    }
    if (field > width && !lenient) {
      err_raise(1);
      return text_cell;
    }
    const uint32_t len = field > width ? width : field;
    out.replace(slot, len, reinterpret_cast<const char*>(at), len);
    pos += field + (q != nullptr ? 1 : 0);
  }
  // Each field took its own separator, so the text DTR( makes (and a
  // record read back with its terminator) ends cleanly; only text that
  // still holds a separator is a field too many.
  if (!lenient && pos < n && std::memchr(text + pos, sep, n - pos) != nullptr) {
    err_raise(1);
    return text_cell;
  }
  return finish(text_cell, out);
}

int rec_fields_joined(const uint8_t* record, uint32_t reclen, const uint8_t* table, uint32_t table_len,
                      uint8_t sep, std::string* out) {
  if (table_len < ENTRY || table_len % ENTRY != 0) return 41;
  const uint32_t entries = table_len / ENTRY;
  out->clear();
  uint32_t end = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t start = mem_load_be_word(table + ENTRY * i);
    const uint32_t len = mem_load_be_word(table + ENTRY * i + 2);
    // Positions count from 1: a start of 0 names no byte of the record.
    if (start == 0 || start + len > reclen + 1) return 47;
    if (out->size() + len + 1 > STRING_MAX_LEN) return 46;
    out->append(reinterpret_cast<const char*>(record + start - 1), len);
    out->push_back(static_cast<char>(sep));
    end = start + len;
  }
  return end != reclen + 1 ? 1 : 0;
}

ValueCell* bif_dtr(ValueCell* top) {
  ValueCell* record_cell = top + 1;
  const uint8_t sep = take_separator();
  if (int e = check_operands(record_cell, top)) {
    err_raise(e);
    return record_cell;
  }
  std::string out;
  if (int e = rec_fields_joined(val_string_bytes(record_cell), val_string_len(record_cell), val_string_bytes(top),
                                val_string_len(top), sep, &out)) {
    err_raise(e);
    return record_cell;
  }
  return finish(record_cell, out);
}

ValueCell* bif_tbl(ValueCell* top) {
  ValueCell* text = top + 1;
  if (text->kind != VALUE_STRING) {
    err_raise(20);
    return text;
  }
  if (top->kind == VALUE_STRING) {
    const uint32_t n = val_string_len(top);
    if (n == 0) {
      err_raise(46);
      return text;
    }
    const uint8_t* table = val_string_bytes(top);
    const uint8_t mask = table[0];
    const uint32_t entries = n - 1;
    uint8_t* bytes = val_string_bytes(text);
    for (uint32_t i = val_string_len(text); i-- > 0;) {
      const uint8_t b = bytes[i] & mask;
      bytes[i] = b < entries ? table[1 + b] : b;
    }
    return text;
  }
  if (top->kind != VALUE_INT) {
    err_raise(41);
    return text;
  }
  // The TABLE line goes through the TBL= translation, which names a
  // missing line 21; for the function every line without a table is 45.
  const int32_t saved = g_opt_tbl;
  g_opt_tbl = val_int(top);
  int32_t error;
  {
    ErrGuard guard;
    exec_tbl_translate(text);
    error = guard.failed() ? guard.result() : 0;
  }
  g_opt_tbl = saved;
  if (error != 0) err_raise(error == 21 ? 45 : error);
  return text;
}

namespace {

constexpr uint32_t ATTR_MIN = 13;  // a DataNameAttr reaches its start word

// The occurrence record {0xFE, k, BE16 count, flag} of entry k: 0, 17 when
// there is none, 47 when the one found is cut short by the string's end.
int occurrence_record(const uint8_t* p, uint32_t n, uint8_t k, uint32_t* count, uint8_t* flag) {
  for (uint32_t i = 0; i + 1 < n; ++i) {
    if (p[i] != 0xFE || p[i + 1] != k) continue;
    if (i + 5 > n) return 47;
    *count = mem_load_be_word(p + i + 2);
    *flag = p[i + 4];
    return 0;
  }
  return 17;
}

}  // namespace

int rec_field_positions(const uint8_t* table, uint32_t n, int32_t size, const uint8_t* occ, uint32_t occ_len,
                        std::string* out) {
  if (size <= 0 || n < static_cast<uint32_t>(size) || n % static_cast<uint32_t>(size) != 0) return 41;
  if (static_cast<uint32_t>(size) < ATTR_MIN) return 47;
  out->clear();
  auto emit = [out](uint32_t start, uint32_t length) {
    const uint8_t e[ENTRY] = {static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out->append(reinterpret_cast<const char*>(e), ENTRY);
  };
  uint32_t acc = 0, s = 0, base = 0;
  const uint32_t entries = n / static_cast<uint32_t>(size);
  for (uint32_t k = 1; k <= entries; ++k) {
    const uint8_t* a = table + (k - 1) * static_cast<uint32_t>(size);
    const uint32_t length = a[0];
    const uint32_t start = mem_load_be_word(a + 11);
    const bool field_end = (a[1] & 1) != 0;
    acc += length;
    if (k == 1) base = (a[4] & 0x40) != 0 || start == 1 ? 0 : start - 1;
    if (s == 0) s = (start - base) & 0xFFFF;
    if ((a[4] & 0x10) == 0) {
      if (field_end) {
        emit(s, acc);
        acc = s = 0;
      }
      continue;
    }
    uint32_t count = 0;
    uint8_t flag = 0;
    if (int e = occurrence_record(occ, occ_len, static_cast<uint8_t>(k), &count, &flag)) return e;
    if (flag == 'Y') {
      for (uint32_t i = 0; i < count && out->size() <= STRING_MAX_LEN; ++i) {
        emit(s, acc);
        s = (s + acc) & 0xFFFF;
        acc = length;
      }
      acc = s = 0;
    } else {
      // A count of 0 adds nothing (the field keeps its first occurrence).
      acc += (count == 0 ? 0 : count - 1) * length;
      if (field_end) {
        emit(s, acc);
        acc = s = 0;
      }
    }
  }
  if (acc + s != 0) emit(s, acc);
  return out->size() > STRING_MAX_LEN ? 46 : 0;
}

ValueCell* bif_pra(ValueCell* top) {
  ValueCell* table_cell = top + 2;
  ValueCell* size_cell = top + 1;
  if (table_cell->kind != VALUE_STRING || top->kind != VALUE_STRING) {
    err_raise(20);
    return table_cell;
  }
  const int32_t size = size_cell->kind == VALUE_INT ? val_int(size_cell) : 0;
  std::string out;
  if (int e = rec_field_positions(val_string_bytes(table_cell), val_string_len(table_cell), size,
                                  val_string_bytes(top), val_string_len(top), &out)) {
    err_raise(e);
    return table_cell;
  }
  return finish(table_cell, out);
}
