// The format table: one FormatBlock per included format, shared by every
// program and logical file of the session, and the routines that allocate,
// scan, release and retype blocks.
//
// Invariants:
//  1. Block n (1-based) is g_format_table[n - 1]; its number never changes
//     and its address never changes for the session: the table grows by
//     adding blocks, never by moving them, so a block pointer held across an
//     allocation (aliases, a refresh, g_cur_format) stays valid.
//  2. Blocks 1 .. g_formats_in_use are in the table; the last of them has
//     `last` set. At most FMT_TABLE_MAX blocks are ever in the table.
//  3. A block is free when its global state is 0 or 4; a variant is in use
//     when its state is neither 0 nor 4.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dictionary/dictionary.h"

constexpr int FMT_SECTIONS = 12;
constexpr int FMT_ITEM_LISTS = 8;
constexpr int FMT_TABLE_START = 100;
constexpr int FMT_TABLE_MAX = 255;
constexpr int FMT_NAME_LEN = 8;
constexpr int FMT_DATANAME_LEN = 20;
constexpr int FMT_ATTR_MIN = 13;

// Sections of a block (record buffers first, one per variant, so that
// FSEC_RECORD_GLOBAL + variant is the variant's buffer).
constexpr int FSEC_RECORD_GLOBAL = 0;
constexpr int FSEC_RECORD_LOCAL = 1;
constexpr int FSEC_RECORD_LINK = 2;
constexpr int FSEC_ATTRIBUTES = 3;
constexpr int FSEC_ITEM_LISTS = 4;
constexpr int FSEC_NAMES = 5;
constexpr int FSEC_LANGUAGE_GLOBAL = 6;  // + variant
constexpr int FSEC_SERVER_A = 9;
constexpr int FSEC_FIELD_PAIRS = 10;
constexpr int FSEC_SERVER_B = 11;

// Variants: index into the state, language-flag and use-count arrays.
enum FormatVariant : uint8_t { FVAR_GLOBAL = 0, FVAR_LOCAL = 1, FVAR_LINK = 2 };

// The users bits.
constexpr uint8_t FUSE_GLOBAL_PROGRAM = 0x01;
constexpr uint8_t FUSE_GLOBAL_LOGICAL = 0x02;
constexpr uint8_t FUSE_LOCAL_PROGRAM = 0x04;
constexpr uint8_t FUSE_LOCAL_LOGICAL = 0x08;
constexpr uint8_t FUSE_LINK_LOGICAL = 0x20;
constexpr uint8_t FUSE_REPLACING = 0x80;

// One loaded format. An in-memory record only: nothing copies it to a file
// or a wire (the data-server reply has its own layout).
struct FormatBlock {
  uint8_t number;
  uint8_t last;
  uint8_t state[3];  // FormatVariantState per variant; [0] doubles as the combined state
  uint8_t users;
  uint8_t alias;
  uint8_t count;       // data names
  uint8_t attr_width;  // DataNameAttr entry width
  uint8_t name_width;  // names table entry width
  uint8_t lang_width;
  uint8_t reserved;
  uint8_t main_byte;      // main record byte 90
  uint8_t flagged_count;  // data names with attribute flag bit 6
  uint8_t pair_count;     // field-pair table entries
  uint8_t lang_flag[3];
  uint8_t y_flag;
  uint16_t lf_uses[3];
  uint16_t data_start;  // record data start
  int16_t main_word;    // main record bytes 91-92
  int32_t stamp_day;
  int32_t stamp_millionths;
  uint32_t sec_len[FMT_SECTIONS];
  uint8_t* sec[FMT_SECTIONS];  // tracked blocks, null when absent
  uint16_t item_off[FMT_ITEM_LISTS];
  char name[FMT_NAME_LEN];  // blank-padded, without the prefix
  char alias_of[FMT_NAME_LEN];  // an alias: its source format's name
};

extern FormatBlock* g_format_table[FMT_TABLE_MAX];
extern uint32_t g_format_blocks;   // blocks allocated
extern uint32_t g_formats_in_use;  // blocks in the table


inline FormatBlock* dict_format_by_number(uint32_t n) {
  return n >= 1 && n <= g_formats_in_use ? g_format_table[n - 1] : nullptr;
}

// The current variant from the selectors: local, else link, else global.
inline FormatVariant dict_cur_variant() {
  return g_fmt_local ? FVAR_LOCAL : g_fmt_link ? FVAR_LINK : FVAR_GLOBAL;
}
inline bool dict_state_free(uint8_t s) { return s == 0 || s == 4; }
// A variant's state byte reads "not in use" (the global byte also 6-8).
inline bool dict_variant_released(const FormatBlock* b, FormatVariant v) {
  uint8_t s = b->state[v];
  return s == 0 || s == 4 || (v == FVAR_GLOBAL && s >= 6 && s <= 8);
}
inline uint8_t dict_program_bit(FormatVariant v) {
  return v == FVAR_GLOBAL ? FUSE_GLOBAL_PROGRAM : v == FVAR_LOCAL ? FUSE_LOCAL_PROGRAM : 0x10;
}
inline uint8_t dict_logical_bit(FormatVariant v) {
  return v == FVAR_GLOBAL ? FUSE_GLOBAL_LOGICAL : v == FVAR_LOCAL ? FUSE_LOCAL_LOGICAL : FUSE_LINK_LOGICAL;
}

void dict_alloc_format();
void dict_append_format();
void dict_set_format_type(uint8_t state);
FormatBlock* dict_next_format_of_kind(uint32_t start, int kind);
void dict_format_release_buffers();
void dict_format_drop_variant();
// Release when no users bit is left on the block, else drop the variant.
void dict_format_release_or_drop();

// Was the block loaded after the definition's change stamp last read
// (g_def_change_day / g_def_change_millionths)? Only when the load lies
// past the end of the change's second.
bool dict_loaded_after_change(const FormatBlock* b);
// The language letter QKSV chooses (its LANGUAGE-SUFFIX's first character
// plus 4), or 0; reads no dictionary.
uint8_t dict_language_letter();
// The data-server load of the current variant of the current block (from
// dict_read_format, QKDBD on a data-server disk), and the refresh that
// completes a reply asking to replace the block: 0 or an error number.
extern uint32_t g_fmt_server_disk;
void dict_load_format_remote(ValueCell* reference, int mode);
int dict_refresh_format_remote(FormatBlock* old_block, FormatBlock* new_block, int mode);
// Marks the use of variant v by the program, or in state 4 by a logical
// file (with its use count).
void dict_format_mark_use(FormatBlock* b, FormatVariant v);
// Fills a new block as an alias ('#' or '%' and 3 to 8 characters) of the
// bound source block in the current variant, binds the alias name's
// program slot when `ref` has one, marks the use and initialises the
// record. Raises 162, 175-178, 168 or 33.
void dict_format_make_alias(const uint8_t* alias, uint32_t alias_len, FormatBlock* source, ValueCell* ref);

// The attribute entry of data name n (1-based) of a block, or null.
inline const uint8_t* dict_attr_of(const FormatBlock* b, uint32_t n) {
  if (b == nullptr || n < 1 || n > b->count || b->sec[FSEC_ATTRIBUTES] == nullptr) return nullptr;
  return b->sec[FSEC_ATTRIBUTES] + (n - 1) * b->attr_width;
}
// The occurrence count of data name n from item list 0, or -1 when the
// list has no entry for it.
int dict_occurrences_of(const FormatBlock* b, uint32_t n);
// Item list k: its bytes (after the count word) and length; false when absent.
bool dict_item_list(const FormatBlock* b, int k, const uint8_t** items, uint32_t* length);

// The current program's binding byte of a global format ordinal, or null.
uint8_t* dict_program_slot(uint8_t slot);
// Computes the current variant's record length from the attribute table
// and item list 0 and allocates its zero-filled buffer; false after a
// raised error (169 for a missing count or a record above 65,535 bytes).
bool dict_alloc_record(FormatBlock* b);
