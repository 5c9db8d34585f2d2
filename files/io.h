// The record I/O statements: one handler (verb_io) for PRINT, WRITE, INPUT,
// READ, EXTRACT, FIND, their RECORD forms, PREAD, PEXTRACT, INPUTEDT,
// FINPUT and FPRINT, and the I/O-list code that builds an output record
// from the items and splits an input record over them.
//
// The I/O buffer holds one record operation: the channel's key area
// (key_len bytes, zero-padded), the record length as a 16-bit number in
// machine order, then the record bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/files.h"
#include "values/value_cell.h"

// IoItemClass.
enum IoItemClass : uint8_t {
  IO_RECORD = 0,  // the whole record is one item
  IO_INPUT = 1,   // one read per input item; prompts allowed
  IO_READ = 2,    // one read split into fields
  IO_PRINT = 3,
  IO_WRITE = 4,
  IO_FORM = 5,    // FINPUT / FPRINT
  IO_BUILD = 7,   // build a record as WRITE would, without a driver call
};

// Statement bytes of the I/O statements.
enum : uint8_t {
  STMT_PRINT = 0x25,
  STMT_WRITE = 0x26,
  STMT_INPUT = 0x29,
  STMT_READ = 0x2A,
  STMT_EXTRACT = 0x2B,
  STMT_FIND = 0x2C,
  STMT_IOLIST = 0x43,
  STMT_INPUT_RECORD = 0x4A,
  STMT_READ_RECORD = 0x4B,
  STMT_EXTRACT_RECORD = 0x4C,
  STMT_FIND_RECORD = 0x4D,
  STMT_PRINT_RECORD = 0x4E,
  STMT_WRITE_RECORD = 0x4F,
  STMT_PREAD = 0x54,
  STMT_PREAD_RECORD = 0x55,
  STMT_PEXTRACT = 0x56,
  STMT_PEXTRACT_RECORD = 0x57,
  STMT_FINPUT = 0x59,
  STMT_FPRINT = 0x5B,
  STMT_INPUTEDT = 0x5F,
  STMT_INPUTEDT_RECORD = 0x60,
};

constexpr uint32_t IO_RECORD_MAX = 65000;  // an output record's item text
constexpr uint8_t IO_FLAG_SIGNAL = 0x01;   // OPT="SIGNAL=..."
constexpr uint8_t IO_FLAG_NOBLOCK = 0x04;  // OPT="NOBLOCK"
constexpr int IO_QUIET_END = 127;          // ends the statement as if no error
// Internal result of a read or write whose driver status failed: the
// status word in g_io_status decides the error.
constexpr int IO_DRIVER_FAILED = -2;

// IoStatementState: per-statement state of the I/O handler.
struct IoStatementState {
  uint8_t item_class;
  uint8_t output;         // 1 for output statements
  uint8_t opt_lock;       // OPT="LOCK": drivers keep the record locked
  uint8_t opt_append;     // OPT="APPEND" on a text-type channel
  uint8_t io_flags;       // IO_FLAG_*
  uint32_t key_given;     // a KEY= key was placed in the I/O buffer
  uint32_t items_done;    // input items completed (kept across a hot key)
  uint8_t no_line_end;    // the list ended with a separator
  uint8_t more_items;     // items remain for the list walker
  uint8_t escape_stop;    // terminal input ended by ESCAPE
  // FINPUT / FPRINT hand-over.
  uint32_t form_desc;     // offset of the descriptor string, its length
  uint16_t form_desc_len;
  uint8_t edit_options[5];
  uint8_t edit_given;
  // The field cursor over the record in the I/O buffer.
  int32_t field_rest;     // bytes not yet taken; -1 = used up
  uint32_t field_next;    // offset in the I/O buffer of the next field
  uint32_t field_start;   // the field just taken
  uint16_t field_len;
  // Dictionary-link item state.
  uint8_t dlink_mode;
  uint32_t dlink_field_no;
  // The walk consumed the list's end marker (g_code_ptr stands after it).
  uint8_t list_done;
  // INPUT: the item whose read is under way (an OOIO read method resumes
  // the statement there); null for an empty item.
  const uint8_t* input_item;
};
extern IoStatementState g_io_state;
// The statement's key length (g_io_data_len) is sent instead of the
// file's: set where KEY= is taken, cleared at the end of the statement.
inline uint32_t& g_key_len_given = g_io_state.key_given;

// ---- text-linked channels of SQL disks ----------------------------------------
// A WRITE on a text-linked channel of a foreign file server's or an ODBC
// source's disk keeps each item's text apart, for its driver to pack into
// batches: the record itself stays empty. Cleared at the start of every
// output list.
extern std::vector<std::string> g_io_text_items;
constexpr uint64_t IO_TEXT_ITEMS_MAX = 16u << 20;  // bytes of one WRITE's items
// A read of such a channel whose first item is a whole one-dimensional
// string array: the driver leaves the parts of the text here, and the
// item walk puts them into the array, from its first element on (the
// array grows to hold them, up to IO_TEXT_PARTS_MAX elements; an element
// past the parts keeps its value).
constexpr uint32_t IO_TEXT_PARTS_MAX = 65000;
// The first item of the list at g_code_ptr: 1 a whole one-dimensional
// string array, -1 a whole array of another shape, 0 anything else.
int chan_io_text_array_at();

// ---- handlers and steps ------------------------------------------------------
// The channel's key area in the I/O buffer, in bytes.
uint32_t chan_io_key_area();
// The longest record a write may give the current channel, 0 = no limit.
// A SERIAL channel's record length follows the last record it read or
// wrote, but its records are variable: each may be as long as the file's
// declared record length.
uint32_t chan_io_record_limit();
// Run at the start of every I/O statement while set: the journal installs
// its periodic re-check of the journal file here.
extern void (*g_io_recheck)();
ValueCell* verb_io(ValueCell* top);
int chan_io_list();
// One read of the statement; with distribute set the record goes on to
// the input items. 0, 127 (quiet end) or a BASIC error.
int chan_io_perform(int distribute);
// The default-key rule, then builds and writes the record: 0 or an error.
int chan_io_output();
// Ends the statement: maps the driver status, takes the DOM=/END= branch,
// saves the channel. Raises (or, under the guard, stores) the error and
// returns 0.
int chan_io_finish(int code);
// The cause of a status -> BASIC error, with the DOM=/END= capture into
// the ERR= line. The cause bit is the one the status map's first matching
// row names; a status without causes gives `code`.
int chan_io_status_error(ErrorFlagWord status, int code);

// ---- the list code -------------------------------------------------------------
// Builds the record from the items at g_code_ptr and writes it.
int chan_io_output_items();
// Distributes the record in the I/O buffer over the input items (for the
// INPUT class: over the one item chan_io_input_step evaluated).
int chan_io_input_items();
// INPUT class: writes the prompts up to the next input item, reads it and
// assigns it; more_items is set while items remain.
int chan_io_input_step();
// INPUT after an OOIO read method let its read go on: assigns the record
// in the I/O buffer to the item at g_code_ptr (when `assign`), then reads
// the statement's remaining items. 0, 127 (a further method took over) or
// an error.
int chan_io_input_resume(int assign);
// Moves g_code_ptr past the end of the statement's list (after 0xF2 or
// the separator) for the main loop to go on there.
void chan_io_leave_statement();
int chan_io_next_field();
// The item after the marker at g_code_ptr evaluated in a main-loop mode:
// the cells it pushed (g_code_ptr left on the marker that ended it), -1
// when a guarded error stopped it.
int chan_io_evaluate_item(int mode);
// Assigns text to the input target whose reference is `ref` (numbers
// parsed for numeric targets, data names converted by the dictionary):
// 0, an error, or -1 under a tripped guard.
int chan_io_assign_text(ValueCell* ref, const uint8_t* text, uint32_t len);
int chan_iol_enter_line(ValueCell* operand);
// IOL(: builds the record a WRITE of the IOLIST line at operand would
// write, with terminator between the fields, into result (the string work
// area); the statement the call runs inside keeps its own record. 0, or
// 21 / 45 for the line, 32 for a record over 65000 bytes, another item
// error, -1 when an item raised under the error guard.
int chan_io_build_iolist(ValueCell* operand, uint8_t terminator, ValueCell* result);
int chan_iol_return();
int chan_input_verify(ValueCell* item);
// REMOVE on the channel in g_channel_no: the record of the KEY= value on
// top, of the channel's current key, or (IND= on a dictionary-linked file
// without a key) of a record number.
ValueCell* verb_remove(ValueCell* top);
// REMOVE's IND= on a linked channel without a key: the format's default
// record gives the key in the I/O buffer and the index becomes the record
// index. 0, 13 when the channel's logical file or format is gone, or a
// DTR( error of the format's key-field table.
int chan_remove_index_key(int32_t index);
