// Logical files: one LogicalFileEntry per dictionary link name in use, with
// one LogicalFileChannelNode per channel that has it open, and the key
// layout and geometry derived from the definition and its format.
//
// Invariants:
//  1. Tables T0..T4 are tracked blocks owned by their entry; a length of 0
//     goes with a null pointer.
//  2. T0, once compiled, is a sequence of complete keys, each a header
//     FF FF number, its segments and an end byte 0, with key 0 (when any)
//     first. A key cut short by an unexpected character is never stored.
//  3. A node's format pointer names a block of the format table, whose
//     blocks never move.
#pragma once

#include <cstdint>
#include <string>

#include "dictionary/format_table.h"

constexpr int LF_TABLES = 5;
constexpr int LF_T0_LAYOUT = 0;
constexpr int LF_T1_KEYS = 1;
constexpr int LF_T2_COLUMNS = 2;
constexpr int LF_T3_NAME_MAP = 3;
constexpr int LF_T4_FIELDS = 4;
constexpr int LF_NAME_FIELD = 256;
constexpr int LF_TABLE_NAME_FIELD = 64;

// Key-layout element bytes.
constexpr uint8_t KL_HEADER = 0xFF;
constexpr uint8_t KL_SEG_DATANAME = 1;
constexpr uint8_t KL_SEG_TEXT = 2;
constexpr uint8_t KL_SEG_HEX = 3;
constexpr uint8_t KL_OPT_C = 2;
constexpr uint8_t KL_OPT_D = 1;

// The names a logical file's channel opens: the entry's defaults, which a
// node copies and the OPEN options then override.
struct LogicalFileNames {
  uint8_t name_len[4];  // data, sort, text, table
  char format_name[8];
  char data_file[LF_NAME_FIELD];
  char sort_file[LF_NAME_FIELD];
  char text_file[LF_NAME_FIELD];
  char table_name[LF_TABLE_NAME_FIELD];
};

struct LogicalFileChannelNode {
  LogicalFileChannelNode* prev;
  LogicalFileChannelNode* next;
  uint16_t channel;
  uint8_t uses_alias;
  LogicalFileNames names;
  FormatBlock* format;
};

// An in-memory record: request 67's reply has its own layout.
struct LogicalFileEntry {
  uint16_t number;
  uint8_t last;
  uint8_t kind;  // 0 never used, 1 free again, 2 defined
  uint8_t data_name_long;
  uint8_t sort_name_long;
  uint8_t sql_link;
  uint8_t layout_built;
  uint8_t fixed_flag;
  uint8_t geometry_done;
  uint8_t link_state;
  uint8_t t2_entry_size;
  uint8_t primary_len;
  uint8_t sort_key_len;
  uint8_t max_secondary_len;
  uint8_t key_count;
  uint8_t max_segments;
  uint8_t data_key_len;
  char code3[3];
  uint8_t type_letter;
  uint16_t data_rec_len;
  uint16_t node_count;
  uint32_t table_len[LF_TABLES];
  uint32_t file_size;
  char logical_name[8];
  char name_b[8];
  char name_c[8];
  char link_program[8];
  char server_name[2];
  uint8_t* table[LF_TABLES];
  LogicalFileChannelNode* nodes;
  LogicalFileChannelNode* cached_node;
  LogicalFileNames names;  // the defaults
};

// Character class of the key-layout text: 0 letter, 1 digit, 2 '%' '-' '_',
// 3 blank, 4 '(', 5 ',', 6 ')', 7 '+', 8 ';', 9 '"', 10 '$', 11 other.
int dict_key_layout_char_class(uint8_t c);
// Compiles T0 of the current entry (its text) in place against the cached
// node's format and fills the key geometry. Raises 174 for a definition
// outside the grammar's limits, 33 without memory (through dict_error).
void dict_compile_key_layout();
// Derives the physical geometry, T4 and the default second-file names of
// the current entry; raises 169 for a repeated item without its count.
void dict_logical_file_geometry();
// The node's sort-file or text-file name derived from its data-file name
// when the definition and the OPEN gave none (every channel's node).
void dict_default_second_names(const LogicalFileEntry* e, LogicalFileChannelNode* node);
// Builds section 11 (field groups) of the cached node's format.
void dict_build_field_groups();
// Builds T3 (the data-name map) of the current entry.
void dict_build_dataname_map();

// ---- the entry table ----------------------------------------------------------
// Entry n (1-based) is g_logical_table[n - 1]; entries never move (the first
// LF_TABLE_START share one block, each later one has its own).
constexpr int LF_TABLE_START = 100;
constexpr int LF_TABLE_MAX = 255;
extern LogicalFileEntry* g_logical_table[LF_TABLE_MAX];
extern uint32_t g_logical_entries;  // entries allocated
extern uint32_t g_logicals_in_use;  // entries in the table (at least 1)

inline LogicalFileEntry* dict_logical_by_number(uint32_t n) {
  return n >= 1 && n <= g_logicals_in_use ? g_logical_table[n - 1] : nullptr;
}
// Makes the first entry never used or free again current, else appends one
// (37 with 255 in use, 33 without memory).
void dict_get_free_logical_file();
// Allocates and links the channel's node from the entry's defaults (32
// without memory); the node is cached.
LogicalFileChannelNode* dict_add_channel_node(LogicalFileEntry* e, uint16_t channel);
LogicalFileChannelNode* dict_find_channel_node(LogicalFileEntry* e, uint16_t channel);
// The channel's node must exist.
void dict_delete_channel_node(LogicalFileEntry* e, uint16_t channel);
// Frees the current entry's tables and nodes and marks it free again.
void dict_logical_file_reset();

// ---- definitions, names and link programs -------------------------------------
// Loads the definition named by the cell into the current entry, from the
// local QKDBD or, on a data-server disk, by request 67 (errors 168, 171,
// 173, 33 through dict_error; a key section that cannot be read leaves its
// status).
void dict_read_link(ValueCell* name);
void dict_read_file_definition(ValueCell* name, uint32_t disk);
// Replaces the first '@' of the name by QKSV's FILE-SUFFIX.
void dict_apply_file_suffix(std::string* name);
// A field of the global QKSV format's record when the format is in the
// table and holds the data name within its record: true with its bytes.
bool dict_qksv_field(const char* dataname, const uint8_t** bytes, uint32_t* length);
// Runs the logical file's link program while its physical name is built
// (loading it with ADDR the first time); its "ERROR n" answer, an error it
// does not handle or an EXIT with an error fails the open (undone).
void dict_link_program_for_name(const char* link_program, uint8_t* link_state);
// At the close of its last channel: drops a loaded link program (state 1
// becomes 0, or 2 when the DROP fails).
void dict_link_program_drop(const char* link_program, uint8_t* link_state);
// The pieces of the run: the statement context saved around a link
// program (0, or 32 without memory for a nested save), loading by ADDR
// (state 1 loaded, 2 failed), the run (0 or the error number the open
// fails with) and its own main loop over the CALL level above `depth`.
extern uint8_t g_link_depth;
int dict_link_context_push();
void dict_link_context_pop();
void dict_link_program_load(const char* name, uint32_t length, uint8_t* state);
int dict_link_program_run(const char* name, uint32_t length);
int dict_link_main_loop(uint16_t depth);
