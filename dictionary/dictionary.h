// Public interface of the data dictionary and the journal: formats and data
// names, logical files, the logging hook through which every channel
// operation passes while logging is on, and the journal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/value_cell.h"

struct FormatBlock;       // one in-memory format (the format table's entries)
struct LogicalFileEntry;  // one logical file

// Reference kinds the dictionary adds to the value cell kinds.
constexpr uint8_t VALUE_FORMAT_REF = 0xF0;
constexpr uint8_t VALUE_DATANAME_REF = 0xF8;

constexpr int DICT_ERROR_TEXT_LEN = 30;

// Logging state: bit 0 transaction log open, bit 1 transaction begun,
// bit 3 journal open. Non-zero routes every driver call through
// jrn_driver_call.
extern uint8_t g_log_flags;
extern char g_dict_error_text[DICT_ERROR_TEXT_LEN];  // blank-filled
extern uint8_t g_dict_state;
extern uint8_t g_dict_value_check;   // converting a data-name value (dates: 167)
extern uint32_t g_dict_occurrence;   // operand byte 0xA6 adds 1
extern uint8_t g_format_flag_a;      // 0 "#" form, 1 "%" form
extern uint32_t g_dataname_index;    // 1-based number of the current data name
extern const uint8_t* g_cur_dataname;  // its DataNameAttr entry
extern FormatBlock* g_cur_format;
extern LogicalFileEntry* g_cur_logical_file;

// ---- DataNameAttr -------------------------------------------------------------
// One data name's attribute entry:
//   OFFSET SIZE DESCRIPTION
//        0    1 stored length
//        1    1 bit 0 field end, bits 1-3 storage code, bits 4-7 decimals + 1
//               (0 = not numeric)
//        2    1 bits 0-2 value kind, bits 3-5 justify class, bits 6-7 entry rule
//        3    1 presence bits of the attribute value blocks
//        4    1 bit 0 adds 7 to the value kind, bit 1 adds 8 to the storage
//               code, bit 4 repeats, bit 6 absolute positions, bit 7 raw
//    11-12    2 start position, big-endian
inline uint8_t dict_attr_stored_len(const uint8_t* a) { return a[0]; }
inline uint8_t dict_attr_storage_code(const uint8_t* a) {
  return static_cast<uint8_t>(((a[1] >> 1) & 7) + ((a[4] & 2) ? 8 : 0));
}
inline uint8_t dict_attr_decimals(const uint8_t* a) { return static_cast<uint8_t>(a[1] >> 4); }
inline uint8_t dict_attr_value_kind(const uint8_t* a) {
  return static_cast<uint8_t>((a[2] & 7) + ((a[4] & 1) ? 7 : 0));
}
inline uint16_t dict_attr_start(const uint8_t* a) {
  return static_cast<uint16_t>(a[11] << 8 | a[12]);
}

// ---- built --------------------------------------------------------------------
// Display width of a data name from its stored length, storage code, value
// kind and decimals (the attribute nibble: decimal places + 1).
uint16_t dict_field_width(int stored_len, int storage_code, int value_kind, int decimals);

// ---- the report list ----------------------------------------------------------
// Failures of the format-reference check and FIXUP's duplicate definitions,
// in a tracked block: entries {BE16 line number, BE16 error number, length
// byte, text}, ended by two 0 bytes. Null until the first use.
extern uint8_t* g_program_list;
extern uint32_t g_program_list_cap;  // bytes the block holds
// Appends one entry: 0, or 33 when the list cannot grow (it is then left as
// it was).
int dict_report_add(uint16_t line, uint16_t error, const char* text, uint8_t length);
// Cuts the list back to its two end bytes: 0, or 33 without memory.
int dict_report_clear();
// Bytes of the entries in front of the two end bytes.
uint32_t dict_report_length();

// ---- services of the later dictionary and journal issues ---------------------
// Each reports "not available" until built (see README, Placeholders).
void dict_dlink_io();
// Names the data name in g_dict_error_text and raises the error; returns
// only under the error guard.
void dict_error(int error);
ValueCell* dict_eval_dataname(ValueCell* top);
ValueCell* dict_fetch_dataname(ValueCell* top);
int dict_find_dataname_index(FormatBlock* format, const uint8_t* text, size_t length);
FormatBlock* dict_find_format(ValueCell* cell);
const uint8_t* dict_find_item_by_id(const uint8_t* list, int id);
LogicalFileEntry* dict_find_logical_file(ValueCell* cell);
const uint8_t* dict_find_section_item(const uint8_t* block, int attribute, int mode);
int dict_fixup_program();
const uint8_t* dict_nth_name(const uint8_t* list, int n);
void dict_report_bad_refs();
void dict_run_link_program();
// Closes the logical file of the current linked channel (its close state
// with the two variant flags of the channel).
void dict_logical_close(int flag_a, int flag_b);
// ROLLBACK of the open transaction and LOGCLOSE, as the close-all routine
// runs them; each leaves its status like a driver.
void jrn_rollback_silent();
void jrn_logclose();
void jrn_close_journal();
// Performs the current channel operation through the journal and
// transaction hooks; status in g_io_status like a driver.
void jrn_driver_call();
void jrn_start();
