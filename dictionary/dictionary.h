// Public interface of the data dictionary and the journal: formats and data
// names, logical files, the logging hook through which every channel
// operation passes while logging is on, and the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "values/date.h"
#include "values/dictionary_refs.h"
#include "values/value_cell.h"

struct FormatBlock;       // one in-memory format (the format table's entries)
struct LogicalFileEntry;  // one logical file

constexpr int DICT_ERROR_TEXT_LEN = 30;

// Logging state: bit 0 transaction log open, bit 1 transaction begun,
// bit 3 journal open. Non-zero routes every driver call through
// jrn_driver_call.
extern uint8_t g_log_flags;
extern char g_dict_error_text[DICT_ERROR_TEXT_LEN];  // blank-filled
extern uint8_t g_dict_state;
// Set while an assignment converts a data-name value: the date routines
// then report an invalid date as 167, which the dictionary raises through
// dict_error. One flag under three names.
inline uint8_t& g_dict_value_check = g_date_value_check;
inline uint8_t& g_dict_assigning = g_date_value_check;
extern uint32_t g_dict_occurrence;   // operand byte 0xA6 adds 1
// The variant selectors: local ('%') when g_fmt_local is set, else link
// ('&') when g_fmt_link is set, else global ('#').
extern uint8_t g_fmt_local;
extern uint8_t g_fmt_link;
extern uint8_t g_cur_format_no;
extern uint16_t g_fmt_copy_count;    // source formats of a state-1 copy
extern const uint8_t* g_dict_walk;   // state 6: the next field-walk entry
extern uint8_t g_fmt_refreshing;
// Set while SAVE, FIXUP or CPL( check a program's references: a data name
// whose definition does not fit then releases its block and sets
// g_result_is_error instead of raising 169.
extern uint8_t g_dict_checking_program;
// Dictionary file QKDBD (dict_file_access).
extern uint8_t g_qkdbd_open;
extern uintptr_t g_qkdbd_server;     // data-server disk + 1, 0 local
extern uintptr_t g_qkdbd_disk;
extern uint8_t g_qkdbd_request[11];  // the key of the next access, blank-filled
// The dictionary's requests to a data server: QKDBD opened again there,
// the includes of formats and links, a DLINK file's I/O (net_request once
// wired, dictionary/device_hooks.h; tests answer for a server).
extern uint32_t (*g_qkdbd_server_request)(void* block, int request_code);
// The change stamp of the last definition read (dict_stamp_from_text).
extern int32_t g_def_change_day;
extern int32_t g_def_change_millionths;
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

// ---- the dictionary file QKDBD -------------------------------------------------
// Operation 0 open-read-join-close, 1 open, 2 close, 3 keyed read and join,
// 4 keyed read or the next record of the same 9-byte prefix, 5 note the
// disk. Status in g_io_status, record in the I/O buffer; the caller's
// channel is current again afterwards, a raised error included.
void dict_file_access(int op);
// Fills the request block (blank-padded) and g_io_data_len.
void dict_request_key(const uint8_t* key, uint32_t significant);
// The data bytes of the record the last access left in the I/O buffer.
const uint8_t* dict_record_data(uint32_t* length);

// ---- formats and data names ---------------------------------------------------
int dict_find_format_name(const uint8_t* list, const uint8_t* name, size_t length);
void dict_copy_dataname(FormatBlock* target, FormatBlock* source, int target_local, int source_local,
                        int target_link, int source_link, int target_number, int source_number);
// Binds the long form of a data-name reference at run time: finds the
// format of the reference cell on top (161), the data name named by
// list entry `name_index` of the program's format-name list (30 when the
// entry is missing, 163 when the format lacks it), checks the occurrence
// form (164, 165) and pushes the VALUE_DATANAME_REF cell. The new top.
ValueCell* dict_bind_format_ref(ValueCell* top, uint16_t name_index, bool has_occurrence);
// Checks and normalises the value on top for the current data name; raises
// 166 or 167 through dict_error. The (possibly replaced) top.
ValueCell* dict_check_value(ValueCell* top);
// Typed conversions of the current data name (Part of the fetch and the
// assignment); direction from g_dict_assigning.
ValueCell* dict_convert_type_code(int type_code, ValueCell* cell);
ValueCell* dict_convert_sql_text(ValueCell* cell, int type_code);
// Reads the change stamp from bytes 66-89 of the main record in the I/O
// buffer into g_def_change_day / g_def_change_millionths.
void dict_stamp_from_text();
// Loads the current variant of the current block (mode 0 only here).
void dict_read_format(ValueCell* reference, int mode);
void dict_format_create(int mode);
// Refreshes the current block from the local dictionary: 0, or 170 when
// logical files use it, 169 when the new definition does not include; an
// error raised meanwhile leaves the old block whole.
int dict_refresh_format();
// While a refresh runs: gives the old block its name back and releases the
// new one (dict_error, and any way out of the refresh).
void dict_refresh_unwind();
// Hundredths of a second a refresh waits at its end, pumping messages.
extern uint32_t g_fmt_refresh_wait;
// 0 valid, 1 invalid.
int dict_check_dataname_def(uint32_t record_len, int length, int scale, int storage, int type_code,
                            uint32_t offset, uint32_t occurrences);
ValueCell* verb_format(ValueCell* top);
ValueCell* verb_letpr3(ValueCell* top);
// LETFMT / LETFMD name$[, data-name number[, occurrence]], value.
ValueCell* verb_letfmt(ValueCell* top);
ValueCell* verb_letfmd(ValueCell* top);
// The format table: its first 100 blocks (false without memory), made by
// the IPL's END line; and forgetting it (the tracked sweep frees blocks).
bool dict_format_table_init();
void dict_format_table_reset();
// The logical-file table: 100 entries at the IPL's end, entry 1 in use.
bool dict_logical_table_init();
void dict_logical_table_reset();
// Appends a zeroed entry and makes it current (33 without memory).
void dict_append_logical_file();
// A logical file for the current channel (g_channel_no): in dictionary
// state 4 opens it by name (the cell on top, 3 to 8 characters) and
// returns the cell holding the physical data-file name; in state 5 closes
// it by name or entry number. Errors go through dict_error, which undoes a
// failed open.
ValueCell* dict_logical_file_open_close(ValueCell* cell);
// The physical name of a logical file's file: the link program may run
// (link state 0 with a program, or 1), '@' takes QKSV's FILE-SUFFIX, the
// first '#' the task id, and "]PFX$" goes in front. With the link
// program running (state 3) leaves status 0x41000000 and the name as it is.
ValueCell* dict_resolve_physical_name(ValueCell* cell, const char* link_program, uint8_t* link_state);
// Undoes the open of the current logical file for the current channel
// (dict_error in state 4).
void dict_logical_open_undo();
// Which context of a linked channel is in the working copy: 0 the data
// file's, 1 the second file's (sort or text file).
extern uint8_t g_link_side;
// Brings side 0 or 1 into the working copy; the other goes to the second
// working copy.
void dict_swap_link_context(uint8_t side);
// Forgets every format and resets the dictionary state (unit tests).
void dict_session_reset();

// ---- the data server's forms -------------------------------------------------
// A data server answers its clients' FORMAT INCLUDE and LINK INCLUDE
// (requests 66 and 67) with these routines under the server profile
// (g_files_server_profile). The request's block stays here for the one
// request; the session loop clears it at the end of every request, errors
// included, so that no later load reads a stale language letter or mark.
struct DictServerRequest {
  uint8_t language;      // section letter of the client's LANGUAGE-SUFFIX, 0 none
  uint8_t client_flags;  // users bits of the client's block (0x01 '#', 0x04 '%', 0x10 '&')
  uint8_t first_attr;
  uint8_t local;         // '%' selector
  uint8_t link;          // '&' selector (with '%' clear)
  uint8_t state;         // the client's dictionary state
  uint8_t reload;        // the client is replacing a changed format
  uint8_t name_len;
  char name[9];
  int32_t stamp_day;     // the client's load stamp of its copy
  int32_t stamp_millionths;
  uint32_t mode;         // 0 plain, 5 description tables, 7 check a loaded format, 8 alias
};
extern DictServerRequest g_srv_dict_request;
// The folder of the client's QKDBD on the server's disks ("" the disks'
// own folders); the dictionary opens folder + '\' + "QKDBD".
constexpr size_t DICT_SERVER_FOLDER_MAX = 132;
extern char g_srv_dict_folder[DICT_SERVER_FOLDER_MAX + 1];
void dict_server_request_clear();
// The bytes of the reply to request 66 for block b: the
// FormatDefinitionRecord (108 bytes and the non-empty sections).
std::string dict_format_definition_record(const FormatBlock* b);
// The bytes of the reply to request 67 for entry e: the 93-byte head, the
// four default names and the five tables.
std::string dict_link_definition_record(const LogicalFileEntry* e);
// The server's short open (state 4) and close (state 5) of a logical
// file's definition by name or number: no channel node, no names from
// OPT=, no formats, no link program, no physical file.
ValueCell* dict_logical_file_open_close_srv(ValueCell* cell);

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
// Replaces the list by `length` bytes of entries, ended by 0x0000, or by
// 0xFFFF when `overflow` says an entry did not fit: 0, or 33.
int dict_report_set(const uint8_t* entries, uint32_t length, bool overflow);

// XFD( 4 of the current channel, opened through a dictionary link: the
// option letters, the logical file's names, kind and key geometry, the
// open file's name and the linked file's; at most DICT_LINK_DESC_MAX bytes
// into out, the length returned.
constexpr uint32_t DICT_LINK_DESC_MAX = 79 + 2 * 256 + 3;
uint32_t dict_link_description(uint8_t* out);
// The name of logical file `number` (a channel's dictionary reference) cut
// at its first blank, at most 8 characters into out: its length, 0 when
// no logical file has that number.
uint32_t dict_logical_name(uint16_t number, char* out);

// ---- services of the later dictionary and journal issues ---------------------
// Each reports "not available" until built (see README, Placeholders).
void dict_dlink_io();
// The items of an I/O list on a dictionary-linked channel, matched in
// order with the linked format's fields (chan_io_output_items and
// chan_io_input_items). Each returns 0 or a BASIC error. Begin finds the
// channel's logical file (171) and, for input, stores the record read
// into the format; -1 when the format has no field table (the items are
// then the record's separated fields).
int chan_dlink_items_begin(const uint8_t* record, uint32_t len, bool input);
int chan_dlink_next_field(const ValueCell* value);  // assigns the next field
int chan_dlink_input_field(ValueCell* out);         // the next field's value
// RTD( (or DTR() of `in` with a format's field table and a separator: 0
// or the conversion's error; the separator in force is kept.
int dict_dlink_convert(ValueCell* (*fn)(ValueCell*), const uint8_t* fields, uint32_t fields_len, uint8_t separator,
                       const std::string& in, std::string* out);
// The fields of a delimited record as stored: up to any zero padding,
// without the separator that ends the last field.
std::string dict_dlink_fields_text(const std::string& record, uint8_t separator);
// An input target naming the linked format itself takes the record read
// as a whole (a DLINK channel without ALIAS=): 0, or 172 for any other
// format or data-name target.
int chan_dlink_input_record(ValueCell* target);
void chan_dlink_skip_field();
// The format's record to write (joined by the channel's separator when
// the format has a field table).
int chan_dlink_items_record(std::string* out);
// Names the data name in g_dict_error_text and raises the error; returns
// only under the error guard.
void dict_error(int error);
// The load stamp: now as a day number and millionths of the day; false
// when the millionths cannot be formed.
bool dict_now_stamp(int32_t* day, int32_t* millionths);
ValueCell* dict_eval_dataname(ValueCell* top);
ValueCell* dict_fetch_dataname(ValueCell* top);
// Pushes the FMTNL text: the names of the defined formats, 8 bytes each,
// blank-padded: every format of the first name kind, then, when any
// exists, eight "%" and every format of the second kind.
ValueCell* dict_push_format_names(ValueCell* top);
// DUMP's formats section after its heading: every '#' format in use, then
// every '%' one, each with its data names and their values; with a name
// ("#" or "%" and the format's name), only that format.
void dict_dump_formats(const std::string* name);
int dict_find_dataname_index(FormatBlock* format, const uint8_t* text, size_t length);
// The number of the data name `name` (a plain name, blank-filled here) in
// format, or 0; leaves the current format and data name as they were.
int dict_find_dataname_quietly(FormatBlock* format, const char* name);
FormatBlock* dict_find_format(ValueCell* cell);
// Item list 3's item of data name `id` in the list's `length` bytes
// (after its count word): a pointer to the item's length byte, the text
// after it; null when absent or cut short.
const uint8_t* dict_find_item_by_id(const uint8_t* items, uint32_t length, int id);
// The default text of data name n of format b and its length; null when
// item list 3 has none for it.
const uint8_t* dict_default_item(const FormatBlock* b, uint32_t n, int* len);
// A default of w + 1 bytes, w blanks and a printable byte, is a marker,
// not a value: FORMAT initialisation skips it (for type codes other than
// 0) and FINPUT's field then leaves an all-blank input unassigned. w by
// the type code (and the scale of type 8).
int dict_blank_default_width(int type_code, int scale);
bool dict_default_is_blank_marker(int type_code, int scale, const uint8_t* text, int len);
LogicalFileEntry* dict_find_logical_file(ValueCell* cell);
const uint8_t* dict_find_section_item(const uint8_t* block, int attribute, int mode);
// The format-reference check of SAVE and FIXUP (the current program) or,
// in dictionary state 9, of CPL('s image on top: non-zero when it recorded
// errors in the report list. Raises only 30 (damaged code) and 33.
int dict_fixup_program();
// The CPL( built-in (and CPP('s compiler, through the CPL( slot of the
// token table): the line compiler's bif_cpl, then the check above of the
// image's format references, which binds them; error 160 when one does
// not resolve.
ValueCell* bif_cpl_checked(ValueCell* top);
const uint8_t* dict_nth_name(const uint8_t* list, int n);
// Prints the report list on the console (console mode, a non-empty list).
void dict_report_bad_refs();
// Closes the logical file of the current linked channel (its close state
// with the two variant flags of the channel).
void dict_logical_close(int flag_a, int flag_b);
// ROLLBACK of the open transaction and LOGCLOSE, as the close-all routine
// runs them; each leaves its status like a driver.
void jrn_rollback_silent();
void jrn_logclose();
// LOGOPEN (name, mode), LOGCLOSE, TRANSACTIONBEGIN, COMMIT and ROLLBACK.
ValueCell* verb_logopen(ValueCell* top);
ValueCell* verb_logclose(ValueCell* top);
ValueCell* verb_transactionbegin(ValueCell* top);
ValueCell* verb_commit(ValueCell* top);
ValueCell* verb_rollback(ValueCell* top);
void jrn_close_journal();
// Performs the current channel operation through the journal and
// transaction hooks; status in g_io_status like a driver.
void jrn_driver_call();
void jrn_start();
