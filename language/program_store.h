// The program store: one contiguous program record per program.
//
// Layout of a record (every position is an offset from its first byte, so
// the record may move when its block is reallocated):
//
//   OFFSET              SIZE  DESCRIPTION
//   0                   250   ProgramHeader (native-order words)
//   250                 ...   direct-statement area: at most one LineRecord
//                             with line 0 (108 bytes in a fresh record)
//   name_block_offset   12    name block: 0, 0, low byte of (used_end -
//                             name_block_offset) at initialisation, 8 name
//                             characters, DEF FN count (0..255)
//   +12                 3*n   DefFnEntry {key byte, BE16 line}
//   first_line_offset   ...   LineRecords in ascending order, ending with
//                             line 65535 END and the terminator 03 00 00
//   var_names_offset    ...   name lists: variables, labels, functions,
//                             formats, global-format bytes
//   (4-aligned)         ...   function line table, label table (8-byte
//                             entries), variable reference table (4-byte)
//   used_end
//
// A name list or table that does not exist yet has offset 0, and moving the
// regions leaves it 0 (only the variable-name list always exists); the
// binders create the others behind the last list that exists.
//
// LineRecord: length byte 1..255 (total, including itself), or 0 and a
// BE16 total length 1..32767 (long form); BE16 line number; statement code
// ending in 0xF2 (a line in error form has no final 0xF2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "values/errors.h"  // g_result_is_error: a lookup found another line
#include "values/memory.h"
#include "values/value_cell.h"

constexpr uint32_t PROGRAM_HEADER_SIZE = 250;
constexpr uint32_t PROGRAM_FRESH_FIRST_LINE = 370;
constexpr uint32_t PROGRAM_NAME_BLOCK_SIZE = 12;
constexpr uint32_t DEF_FN_ENTRY_SIZE = 3;
constexpr int DEF_FN_MAX = 255;
constexpr int LINE_CACHE_SIZE = 20;
constexpr uint32_t PROGRAM_LINES_LIMIT = 5242880;  // lines and tables, 5 MB
constexpr uint32_t LINE_CODE_MAX = 32760;          // a compiled line
constexpr uint16_t LINE_LAST = 65535;              // the closing END line
// Every record's lines end with these bytes: line 65535 holding END alone,
// then the 3-byte terminator. The loader refuses lines that end otherwise,
// and the run mode relies on it never to step past line 65535.
constexpr uint8_t PROGRAM_FINAL_LINES[] = {0x05, 0xFF, 0xFF, 0x34, 0xF2, 0x03, 0x00, 0x00};
constexpr uint32_t PROGRAM_FINAL_LINE_SIZE = 5;  // the END line's record, terminator excluded

struct LineCacheEntry {
  uint16_t line;    // the line asked for
  uint32_t offset;  // of the record found, from first_line_offset
} __attribute__((packed));

struct ProgramHeader {
  uint32_t used_end;
  uint32_t allocated;
  uint32_t saved_stmt_offset;
  uint32_t name_block_offset;
  uint32_t first_line_offset;
  uint32_t direct_stmt_offset;
  uint32_t var_names_offset, var_names_length;
  uint32_t var_refs_offset, var_refs_count;
  uint32_t label_names_offset, label_count, label_names_length;
  uint32_t label_table_offset, label_live_count;
  uint32_t function_names_offset, function_count, function_names_length;
  uint32_t function_table_offset, function_live_count;
  uint32_t format_names_offset, format_count, format_names_length;
  uint32_t global_format_offset, global_format_count;
  uint32_t line_cache_count;
  uint16_t escape_line;
  uint32_t escape_offset;
  LineCacheEntry line_cache[LINE_CACHE_SIZE];
  uint8_t keep_label_entry;
  uint8_t keep_function_entry;
  uint8_t direct_stmt_flag;
  uint8_t protected_flag;
  uint8_t cipher_block[15];
} __attribute__((packed));
static_assert(sizeof(ProgramHeader) <= PROGRAM_HEADER_SIZE);
static_assert(offsetof(ProgramHeader, line_cache_count) == 100);
static_assert(offsetof(ProgramHeader, line_cache) == 110);

inline ProgramHeader* prog_header(uint8_t* record) {
  return reinterpret_cast<ProgramHeader*>(record);
}

// Binds the variable reference entry at `entry` (4 bytes: slot, name
// offset) to `slot`. Every write of an entry's slot goes through here, so
// that no resolution remembered from the old binding outlives it.
inline void prog_set_ref_slot(uint8_t* entry, uint16_t slot) {
  std::memcpy(entry, &slot, 2);
  mem_bump_epoch();
}

// Session state of the store.
extern uint8_t* g_console_program;  // the work program
extern uint8_t* g_cur_program;      // the program being run
// The work program's name (PGN), 1..64 characters upper-cased, 0 = none:
// the IPL start program (line 1 of a fresh work program runs it), then
// the name a LOAD or RUN loaded it by or SAVE wrote it to. The name block
// of a program image holds only its first 8 characters.
constexpr uint32_t PROGRAM_NAME_MAX = 64;
extern uint8_t g_program_name[PROGRAM_NAME_MAX];
extern uint8_t g_program_name_len;
// Sets the work program's name, cut to PROGRAM_NAME_MAX characters.
void prog_set_name(const uint8_t* name, uint32_t length);
// The name of the program in `record`: for the work program its whole
// name when it has one, else the name block's 8 characters without
// trailing blanks.
std::string prog_name_of(uint8_t* record);

// End of a program's packed name lists: the first byte its tables may use.
uint32_t prog_lists_end(const ProgramHeader* h);

// LineRecord helpers: total length and header size (3 short, 5 long) of the
// record at p, or 0 when the length is damaged.
uint32_t prog_record_length(const uint8_t* p, uint32_t* header_size);
uint16_t prog_record_line(const uint8_t* p);

// Line lookup: offset (from the record's start) of line `line` or of the
// next higher line. Damage or the terminator: error 30 (under the guard the
// offset of line 65535's terminator is not defined: callers test the guard).
uint32_t prog_find_line(uint16_t line);
uint32_t prog_find_line_in(uint16_t line, uint8_t* record);

// Builds a fresh work program in g_console_program.
void prog_header_init();

// Stores, replaces, appends to or deletes a line from a string cell holding
// normalised source text; pops the cell. 1 stored without compile error
// (or deleted), 0 stored in error form.
int prog_insert_line(ValueCell* top, uint16_t line);
// Removes line `line` of g_cur_program and everything that points at it.
uint32_t prog_delete_line(uint16_t line);
// Pushes the ListedLine cell of the line record at `offset` of
// g_cur_program (lister core of the lister; error 33 when the string work
// area cannot hold the line).
ValueCell* lst_program_line(ValueCell* top, uint32_t offset);

void prog_realign_tables();
void prog_shift_label_lines(uint16_t line, int32_t delta);
// The line that label k (1-based) of a program record stands on, or 0 when
// the program has no such label.
uint32_t prog_label_line(const uint8_t* program, uint32_t k);
void prog_drop_function_line(uint16_t line);
