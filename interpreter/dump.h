// DUMP: a readable report of the session's state (CALL levels, loops,
// variables, channels, configuration), written line by line to a channel
// or into a string array.
//
// One statement opcode (0x78) serves every DUMP keyword; the compiler
// leaves the section number at the bottom of the statement's cells, then
// the target (a reference cell for a string array; a channel is taken by
// the channel marker), then up to two option strings.
//
// The report is assembled through dump_put, which owns the current line
// and the target; the section writers only append pieces and end lines.
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

ValueCell* verb_dump(ValueCell* top);  // 0x78

// ---- the line writer ------------------------------------------------------------
enum DumpPutMode : int {
  DUMP_APPEND = 0,     // `length` bytes
  DUMP_PAD = 1,        // blanks up to column `length` (columns from 1)
  DUMP_CSTRING = 2,    // a zero-terminated text
  DUMP_PRINTABLE = 3,  // `length` bytes, each outside 0x20..0x7E as '.'
  DUMP_EOL = 4,        // end of line
  DUMP_END = 5,        // end of report
};
void dump_put(const char* text, uint32_t length, int mode);
inline void dump_text(const char* s) { dump_put(s, 0, DUMP_CSTRING); }
inline void dump_text(const std::string& s) { dump_put(s.data(), static_cast<uint32_t>(s.size()), DUMP_APPEND); }
inline void dump_pad(uint32_t column) { dump_put(nullptr, column, DUMP_PAD); }
inline void dump_eol() { dump_put(nullptr, 0, DUMP_EOL); }
// Column of the next character (1 on an empty line).
uint32_t dump_column();
// True once the report stopped (ESCAPE): writers may stop early.
bool dump_stopped();

void dump_put_number(const ValueCell* number);
void dump_put_int(int64_t value);
void dump_put_on_off(bool on);
void dump_put_yes_no(bool yes);
// " = " and the number, end of line.
void dump_put_numeric_value(const ValueCell* number);
// Column 40 "Length = ", then the text in pieces of 20 bytes.
void dump_put_string_value(const uint8_t* text, uint32_t length);

// ---- options --------------------------------------------------------------------
enum DumpOptionCode : uint8_t {
  DUMP_OPT_NAME = 0,
  DUMP_OPT_TASK = 1,
  DUMP_OPT_OPTIONS = 2,
  DUMP_OPT_LEVEL = 3,
  DUMP_OPT_LOCKS = 4,
  DUMP_OPT_STATS = 5,
};
constexpr uint16_t DUMP_LEVEL_TOP = 0xFFFF;
// The entry of `code`: its value bytes (LEVEL: two bytes, high first), or
// null when the statement has none.
const std::string* dump_find_option(uint8_t code);
// A text option counts as set when its first character is 'Y'.
bool dump_option_set(uint8_t code);

// ---- sections ---------------------------------------------------------------
// Per level (dump_levels.cc).
void dump_level_block(int section, uint32_t level, uint32_t depth);
void dump_active_programs();
// Slot of the statement's own target array (skipped by VARS), 0 none.
extern uint16_t g_dump_target_slot;
// Global parts (dump_sections.cc).
void dump_global_part(int section);
void dump_escape_when();
void dump_global_vars();
void dump_formats();
// The formats section's body, the dictionary's to write
// (dict_dump_formats, installed at start-up by apps/wiring.h): every
// format in use with its data names and values, or the one named. None by
// default: a session without a dictionary has no formats to show.
extern void (*dump_format_values)(const std::string* name);
void dump_system_vars(bool common_only);
void dump_addr_programs();
void dump_windows();
void dump_channels(int section);
void dump_ipl_section(int section);
void dump_ipl_file();
void dump_ipl_config();
void dump_ipl_prms();
void dump_ipl_devs();
void dump_help(const std::string* search);
void dump_version();
// The help search text (DUMPHELP's option string), or null.
extern const std::string* g_dump_help_search;
