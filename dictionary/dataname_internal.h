// Shared by the data-name routines of the dictionary (not a public interface).
#pragma once

#include <cstdint>

#include "dictionary/format_table.h"
#include "values/decimal.h"

// Set while FORMAT initialises a record by assignment.
extern uint8_t g_dict_initialising;

// The current data name's attributes, as the checks and conversions read them.
struct DnAttr {
  int length;     // one occurrence
  int scale;      // decimal places + 1; 0 text (a numeric storage type counts 1)
  int storage;    // 0-15
  int type_code;  // 0-14
  int justify;    // 0-7
  int required;   // 0-3
  bool occurs;
  bool yes_no;
  bool has_default;
  uint16_t start;  // 1-based
};

inline DnAttr dict_attr_decode(const uint8_t* a) {
  DnAttr d;
  d.length = a[0];
  d.storage = ((a[1] >> 1) & 7) + ((a[4] & 2) ? 8 : 0);
  d.scale = a[1] >> 4;
  if (d.storage != 0 && d.scale == 0) d.scale = 1;
  d.type_code = (a[2] & 7) + ((a[4] & 1) ? 7 : 0);
  d.justify = (a[2] >> 3) & 7;
  d.required = a[2] >> 6;
  d.occurs = (a[4] & 0x10) != 0;
  d.yes_no = (a[4] & 0x80) != 0;
  d.has_default = (a[3] & 0x10) != 0;
  d.start = static_cast<uint16_t>(a[11] << 8 | a[12]);
  return d;
}

inline bool dict_is_numeric(const DnAttr& d) { return d.scale != 0 || d.storage != 0; }

// A cell of scratch space below `top` for the value-stack handlers; raises
// 33 and returns null when the stack is full.
ValueCell* dict_scratch(ValueCell* top, int cells);
// Replaces *cell by the number its text holds (long NUM( of a storage type
// and scale); false when the text is not such a number (*cell unchanged).
bool dict_num_from_field(ValueCell* cell, int storage, int scale);
// Replaces the number in *cell by its external field text of `length`
// bytes (long STR( of a storage type and scale).
void dict_num_to_field(ValueCell* cell, int storage, int length, int scale);
// STR( of a number into *cell (a string stays as it is).
void dict_to_text(ValueCell* cell);
// The data name's display width.
int dict_attr_width(const DnAttr& d);
// Runs a date routine under the guard; a failure is raised as 167 through
// dict_error. mask_len 0: the session's mask.
bool dict_date_parse(const uint8_t* text, uint32_t len, const char* mask, ValueCell* out);
// The current data name's name entry (20 bytes), or null.
const uint8_t* dict_cur_dataname_text();
// The integer part of a number and its first six decimals (rounded at the
// sixth); false when the integer part does not fit 63 bits.
bool dict_cell_parts(const ValueCell* c, int64_t* whole, int64_t* millionths);

// A format or one of its data names named by a string at run time (FMD(,
// FMT(, LETFMT, LETFMD): "#" or "%", the format, optionally "." and a data
// name; or the data name by its number.
struct NamedTarget {
  FormatBlock* block;
  int dataname;        // 0: the whole format record
  int32_t occurrence;  // 0: none
  bool local;          // the "%" variant
};
// Checks the occurrence (0-32767) and number (0-255) cells (null: 0; 41
// also when negative), the name (161, 17), the format (161), the data name
// (163) and an occurrence without a data name (17); `need_dataname` makes
// a bare format with number 0 error 17. Sets the variant selectors. False
// after a raised error.
bool dict_resolve_named(ValueCell* name_cell, const ValueCell* number_cell, const ValueCell* occ_cell,
                        bool need_dataname, NamedTarget* out);
// Lays the reference cells of the target from `base` upward (occurrence
// deepest, the format cell, the data-name cell on top) with `flags` added
// to the format cell's; the top cell.
ValueCell* dict_push_named_refs(ValueCell* base, const NamedTarget& tg, uint16_t flags);

// The dictionary state and the variant selectors go back to 0 however a
// statement or function that set them ends.
class DictStateReset {
 public:
  DictStateReset() = default;
  ~DictStateReset() {
    g_dict_state = 0;
    g_fmt_local = g_fmt_link = 0;
  }
  DictStateReset(const DictStateReset&) = delete;
  DictStateReset& operator=(const DictStateReset&) = delete;
};

// Keeps the working precision and PRM NOROUND for a scope: whatever a
// routine switches for its duration is back on every way out, a raised
// error included.
class DictSettingsHold {
 public:
  DictSettingsHold() : precision_(g_precision), noround_(g_opt_noround) {}
  ~DictSettingsHold() {
    g_precision = precision_;
    g_opt_noround = noround_;
  }
  DictSettingsHold(const DictSettingsHold&) = delete;
  DictSettingsHold& operator=(const DictSettingsHold&) = delete;

 private:
  uint8_t precision_;
  uint8_t noround_;
};
