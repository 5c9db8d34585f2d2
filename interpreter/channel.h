// The channel interface: what the interpreter knows of channels and
// devices. A program reaches files and devices through numbered channels.
// Each open channel has a saved ChannelContext block found through the
// sorted channel index; the current channel's state lives in one working
// copy (g_cur_chan_ctx) that every handler and driver reads and writes, and
// is copied in and out of the saved block by chan_table_op / chan_select.
// The drivers behind it (files/, dictionary/, remote/, terminal/) fill the
// driver table and the device table; nothing here knows one of them.
//
// Drivers never raise: they leave an ErrorFlagWord in g_io_status, which the
// statement maps with err_flags_to_basic and raises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/channel_types.h"
#include "interpreter/device.h"
#include "values/errors.h"  // g_result_is_error
#include "values/value_cell.h"

struct RecordLockNode;
struct RecordLockOps;

constexpr int CHAN_KEY_AREA = 144;           // each of the three key areas
constexpr uint16_t CHAN_CONSOLE = 0;         // always the first index entry
constexpr uint16_t CHAN_INTERNAL = 0xFFFE;   // system's one-off file work; always last
constexpr uint16_t CHAN_JOURNAL = 0xFFFD;
constexpr uint16_t CHAN_TXN_LOG = 0xFFFC;
constexpr uint16_t CHAN_FREE = 0xFFFF;       // marks a free index entry
constexpr uint16_t CHAN_PROGRAM_MAX = 32764;
constexpr uint16_t CHAN_OOIO_MAX = 65531;    // while an OOIO method runs
constexpr uint32_t CHAN_INDEX_MAX_GROW = 1000;  // no growth beyond this capacity
constexpr uint32_t CHAN_INDEX_STEP = 10;
constexpr uint32_t CHAN_SELECT_CLEAR = 0x10000;  // chan_select: clear, don't load

// ---- ChannelContext ----------------------------------------------------------
// A control part followed by three 144-byte key areas. The order and widths
// of the fields are fixed; the saved blocks and working copies live in
// memory only, so pointer fields hold host pointers.
struct ChannelContext {
  ChannelContext* free_link;   // free-block list link; meaningless in a working copy
  uint8_t size_given;          // record length from SIZ=, device-level or PROGRAM open
  uint8_t pos_state;           // position state of the keyed drivers
  uint8_t key_changed;         // g_cur_chan_key_changed
  uint8_t key_valid;           // g_cur_key_valid
  uint8_t pos_valid;           // g_cur_chan_pos_flag
  uint8_t key_no;              // g_cur_chan_key_no: prior_key valid
  uint8_t key_pos_flag;        // g_cur_chan_key_flag: next_key valid
  uint8_t linked;              // g_cur_chan_linked
  uint8_t dlink_text;          // g_cur_chan_dlink_text
  uint8_t dlink;               // g_cur_chan_dlink
  uint8_t link_create;         // g_cur_chan_link_create
  uint8_t opt_data_file;       // DATA-FILE= given
  uint8_t opt_sort_file;       // SORT-FILE= given
  uint8_t opt_text_file;       // TEXT-FILE= given
  uint8_t reversed;            // opened REVERSED (READ acts as PREAD)
  uint8_t opt_alias;           // ALIAS= given
  uint8_t link_flag_a;         // g_cur_chan_link_opt: ALIAS= name begins with '%'
  uint8_t link_flag_b;         // DLINK without ALIAS=
  uint8_t link_keyed;          // g_cur_chan_link_keyed
  uint8_t link_indexed;        // g_cur_chan_link_indexed
  uint8_t link_physical;       // g_cur_chan_link_physical; in the second copy: in use
  uint8_t close_pending;       // CLOSE during a transaction: counts as closed
  uint8_t table_ref;           // holds an object-library table reference
  uint8_t journal_flag;
  uint8_t link_field_flag;
  uint8_t terminator;          // record terminator and field separator (SEP)
  uint8_t file_type;           // g_cur_file_type (FileType)
  uint16_t dict_id;            // g_cur_chan_dict_id
  uint16_t sql_key_no;
  uint8_t key_count;
  uint8_t dlink_state_a;
  uint8_t dlink_state_b;
  uint8_t ooio_active;         // the file has OOIO methods
  uint8_t link_state;
  uint32_t key_len;            // g_cur_key_len, 0 = no key
  uint32_t rec_len;            // g_cur_rec_len
  uint64_t rec_number;
  uint32_t foreign_value;
  DeviceEntry* device;         // g_cur_device; null = no channel current
  OpenFileState* file;         // g_cur_file
  uint32_t rec_index;          // g_cur_rec_index: low half of the 64-bit position
  uint32_t rec_index_hi;       // g_cur_rec_index_hi
  uint64_t seq_pos;            // 0x7FFFFFFFFFFFFFFF = not started
  uint32_t lock_lo;            // g_cur_chan_lock_lo: current record lock position
  uint32_t lock_hi;            // g_cur_chan_lock_hi
  RecordLockNode* lock_node;   // g_cur_lock_node
  uint8_t sisam_state[7];
  void* btr_block;             // Btrieve position block
  uint8_t* key_descs;          // g_cur_key_descs
  uint8_t* btr_keys;           // g_cur_btr_keys: 184-byte key descriptors
  void* foreign_keys;
  ChannelDriver driver;        // g_cur_driver
  const RecordLockOps* lock_ops;  // g_cur_lock_ops
  uint32_t foreign_handles[3]; // g_cur_odbc_conn, g_cur_odbc_stmt, g_cur_sql_stmt_limit
  uint8_t* link_record;        // data server: the client's DLINK link record (tracked block)
  uint8_t key[CHAN_KEY_AREA];        // g_cur_key
  uint8_t next_key[CHAN_KEY_AREA];   // g_cur_next_key
  uint8_t prior_key[CHAN_KEY_AREA];  // g_cur_prior_key
};
// Everything before the key areas is the control part, copied whole.
constexpr size_t CHAN_CONTROL_SIZE = offsetof(ChannelContext, key);

// ---- OpenFileState -----------------------------------------------------------
constexpr int OFS_NAME_MAX = 65;
constexpr int OFS_SHORT_NAME = 8;
constexpr int OFS_FULL_PATH_MAX = 260;

struct OpenFileState {
  uint8_t in_use;
  uint8_t added;              // opened by ADD: keeps one use of its own
  uint8_t reserved_byte;
  uint8_t created;
  uint8_t device_owned;       // the device's own state
  uint8_t directory;
  uint8_t deferred_close;     // on the free list with its file still open
  uint8_t reopened;
  uint32_t locked;            // LOCK holds the file exclusively
  uint32_t device_class;      // device-level class; 0 for files
  uint32_t state_no;          // 1-based number in g_fdt_table; survives clearing
  uint32_t use_count;
  uint16_t table_refs;
  uint16_t lock_owner;        // channel that holds LOCK
  DeviceEntry* device;
  OpenFileState* free_link;
  uint8_t* table_entry;
  uint8_t os_mode;            // 0 closed, 1 exclusive, 2 shared, 5 locks released
  uint8_t file_lock_held;
  uint8_t use_lock_held;
  uint8_t lock_emulation;
  uint8_t subdir_state;
  uint8_t os_kind;            // 10 directory, 11 regular file
  uint8_t read_only;
  uint32_t holds;
  int32_t data_handle;        // -1 closed
  int32_t index_handle;
  uint16_t hold_marker;       // '$' while a hold is taken
  uint8_t* cache;             // small-file cache
  uint32_t cache_len;
  uint32_t cache_pos;
  uint8_t name_len;
  char name[OFS_NAME_MAX];
  char new_name[OFS_NAME_MAX];
  char short_name[OFS_SHORT_NAME];
  char full_path[OFS_FULL_PATH_MAX];
  uint8_t access_kind;        // AccessKind
  uint8_t file_type;          // FileType
  uint8_t type_flags;
  uint8_t key_len;
  uint8_t index_type;
  uint8_t format_letter;
  uint32_t rec_len;
  uint16_t block_size;
  uint8_t logging_file;
  uint32_t max_records;
  uint32_t keyed_state[9];
  uint32_t blocks;
  uint32_t index_blocks;
  uint32_t count;             // record count (left by operation 28)
  uint64_t lock_base;
  uint8_t lock_placement[2];
  uint8_t key_cache[32];
  RecordLockNode* lock_list;
  uint8_t* sort_table;
  // The file's change segment (files/change_segment.h): what other
  // processes announce, and what this process knows of it.
  struct ChangeSegment* change_segment;  // null: none mapped
  int32_t change_fd;      // the segment's descriptor (its shared lock)
  uint64_t change_seen;   // its change number at the start of this operation
  uint64_t change_begun;  // the number this process's change began at
  uint64_t cache_epoch;   // the change number the caches of this file hold
  uint8_t change_flags;   // CHG_* of files/change_segment.h
  // The counts of the record regions that processes only allowed to read
  // the file hold (they cannot write the change segment).
  struct ReaderCounts* reader_counts;  // null: none mapped
  int32_t reader_fd;                   // their descriptor (its shared lock), when mapped
  uint8_t reader_state;                // RDC_* of files/change_segment.h
  // The file's first page mapped shared for writing (files/header_map.h).
  uint8_t* header_map;       // null: not mapped
  uint16_t header_map_len;   // the bytes of it the file held when mapped
  uint8_t header_map_tried;  // mapped, or tried to: not again until the close
  // What the file looked like when this process last looked (files/file_stamp.h):
  // what it keeps of the file holds only while the file still looks so.
  uint64_t stamp_words[5];   // device, inode, size, change and modification times
  uint64_t stamp_calls;      // the system calls counted when it was taken
  uint8_t stamp_state;       // STAMP_* of files/file_stamp.h
  int64_t trusted_until;     // monotonic ns: the last look vouches for reads until then
  // This process holds the file's dispute byte (files/change_segment.cc):
  // when it took it, in monotonic ns; 0 once it has waited out the lease.
  int64_t dispute_since;
  uint8_t dispute_held;
  // The segment this process maps is not the one every writer announces
  // through (disputed at the attach, or a dispute found since): its
  // counts prove nothing about others' changes until the close.
  uint8_t segment_doubted;
};

// ---- ChannelIndexEntry -------------------------------------------------------
// The index is an array sorted by channel; channel 0 is always first and
// 0xFFFE always the last used entry. Entries past the end are free
// (channel 0xFFFF, null blocks).
struct ChannelIndexEntry {
  uint16_t channel;
  ChannelContext* block;          // saved context
  ChannelContext* second_block;   // linked physical file's context, or null
};

// ---- program libraries and open aliases ----------------------------------------
// One library opened by OPEN ... OLIB. Its sorted entries are {name padded
// to name_width, u32 BE record position, [extra byte,] u16 BE record size}.
struct ProgramLibraryIndex {
  int32_t index_bytes;    // total bytes of the entries
  int16_t name_width;
  uint16_t channel;
  uint8_t size_prefixed;  // each size is preceded by one extra byte
  uint8_t* entries;
};

// The open alias table: allocated at the END line, filled by OPEN, which
// raises 16 when every entry is in use.
constexpr int OPEN_ALIAS_ENTRIES = 48;
constexpr int OPEN_ALIAS_ENTRY_SIZE = 20;

// ---- session state -------------------------------------------------------------
extern ChannelContext g_cur_chan_ctx;  // the working copy
extern ChannelContext g_cur_chan_ext;  // second working copy (linked physical file)

extern ChannelIndexEntry* g_chan_index;      // the array
extern ChannelIndexEntry* g_chan_index_end;  // past the last used entry
extern uint32_t g_chan_index_cap;            // entries allocated
extern ChannelIndexEntry* g_chan_insert_at;  // insertion point of the last lookup
extern ChannelContext* g_chan_free_blocks;   // free saved blocks

extern uint32_t g_fdt_count;               // fourth CNF number, set by the IPL reader
extern OpenFileState* g_fdt_table;         // g_fdt_count states
extern OpenFileState* g_fdt_free_head;
extern OpenFileState* g_fdt_free_tail;
extern uint8_t g_releasing;  // RELEASE is closing the session: last uses close files

extern uint16_t g_channel_no;      // channel of the current statement
extern uint32_t g_io_op;           // ChannelOp of the next driver call
extern ErrorFlagWord g_io_status;  // result of the last driver call
extern uint32_t g_io_data_len;     // key bytes given / key data returned
extern int16_t g_io_error_number;  // with cause bits 0x400000/0x800000/0x2000000
extern uint32_t g_os_errno;        // last OS, engine or socket error
extern OpModifierBits g_io_op_flags;
extern uint16_t g_ooio_depth;      // nesting of running OOIO methods
extern uint8_t g_field_separator;  // SEP=; reset to '|' by the channel layer
extern int32_t g_opt_tbl;          // TBL= table reference of the statement, 0 none
extern uint8_t g_escape_rerun;     // an ESCAPE during input reruns the statement
// Set non-zero by an internal caller of a creating statement or of CGV(:
// the error number is stored here instead of raised; the caller reads and
// clears it.
extern int32_t g_create_err_slot;

// Names by which other areas reach fields of the working copy. They are
// references bound at compile time, so they cost nothing.
// clang-format off
inline uint8_t& g_cur_chan_flag_a        = g_cur_chan_ctx.size_given;
inline uint8_t& g_cur_chan_key_changed   = g_cur_chan_ctx.key_changed;
inline uint8_t& g_cur_key_valid          = g_cur_chan_ctx.key_valid;
inline uint8_t& g_cur_chan_pos_flag      = g_cur_chan_ctx.pos_valid;
inline uint8_t& g_cur_chan_key_no        = g_cur_chan_ctx.key_no;
inline uint8_t& g_cur_chan_key_flag      = g_cur_chan_ctx.key_pos_flag;
inline uint8_t& g_cur_chan_linked        = g_cur_chan_ctx.linked;
inline uint8_t& g_cur_chan_dlink_text    = g_cur_chan_ctx.dlink_text;
inline uint8_t& g_cur_chan_dlink         = g_cur_chan_ctx.dlink;
inline uint8_t& g_cur_chan_link_create   = g_cur_chan_ctx.link_create;
inline uint8_t& g_cur_chan_link_opt      = g_cur_chan_ctx.link_flag_a;
inline uint8_t& g_cur_chan_link_keyed    = g_cur_chan_ctx.link_keyed;
inline uint8_t& g_cur_chan_link_indexed  = g_cur_chan_ctx.link_indexed;
inline uint8_t& g_cur_chan_link_physical = g_cur_chan_ctx.link_physical;
inline uint8_t& g_cur_file_type          = g_cur_chan_ctx.file_type;
inline uint16_t& g_cur_chan_dict_id      = g_cur_chan_ctx.dict_id;
inline uint32_t& g_cur_key_len           = g_cur_chan_ctx.key_len;
inline uint32_t& g_cur_rec_len           = g_cur_chan_ctx.rec_len;
inline DeviceEntry*& g_cur_device        = g_cur_chan_ctx.device;
inline OpenFileState*& g_cur_file        = g_cur_chan_ctx.file;
inline uint32_t& g_cur_rec_index         = g_cur_chan_ctx.rec_index;
inline uint32_t& g_cur_rec_index_hi      = g_cur_chan_ctx.rec_index_hi;
inline uint32_t& g_cur_chan_lock_lo      = g_cur_chan_ctx.lock_lo;
inline uint32_t& g_cur_chan_lock_hi      = g_cur_chan_ctx.lock_hi;
inline RecordLockNode*& g_cur_lock_node  = g_cur_chan_ctx.lock_node;
inline uint8_t*& g_cur_key_descs         = g_cur_chan_ctx.key_descs;
inline uint8_t*& g_cur_btr_keys          = g_cur_chan_ctx.btr_keys;
inline ChannelDriver& g_cur_driver       = g_cur_chan_ctx.driver;
inline const RecordLockOps*& g_cur_lock_ops = g_cur_chan_ctx.lock_ops;
inline uint32_t& g_cur_odbc_conn         = g_cur_chan_ctx.foreign_handles[0];
inline uint32_t& g_cur_odbc_stmt         = g_cur_chan_ctx.foreign_handles[1];
inline uint32_t& g_cur_sql_stmt_limit    = g_cur_chan_ctx.foreign_handles[2];
inline uint8_t (&g_cur_key)[CHAN_KEY_AREA]       = g_cur_chan_ctx.key;
inline uint8_t (&g_cur_next_key)[CHAN_KEY_AREA]  = g_cur_chan_ctx.next_key;
inline uint8_t (&g_cur_prior_key)[CHAN_KEY_AREA] = g_cur_chan_ctx.prior_key;
// The linked physical file's context: its key size and open-file state.
inline uint32_t& g_cur_chan_ext_keylen   = g_cur_chan_ext.key_len;
inline OpenFileState*& g_cur_chan_ext_name = g_cur_chan_ext.file;
// clang-format on

// ---- the channel index (built) -------------------------------------------------
// Allocates the index (capacity count, at least 2) and count preallocated
// saved blocks (at least 2), then initialises the index as op 5 does. The
// IPL reader calls it for the CNF line. Returns 0, or 32 without memory.
int chan_table_setup(uint32_t count);
// Forgets the index, the blocks and both working copies without freeing
// them (the allocator's sweep does): the reset entry of unit tests.
void chan_session_reset();
// Finds g_channel_no; leaves g_chan_insert_at. Null when absent.
ChannelIndexEntry* chan_index_lookup();
// The highest channel at most `bound` that is not open, walking down from
// the bound over the open channels of the index; 0 when every channel
// from 1 to the bound is open. UNT inside a method takes 65531 itself.
uint32_t chan_free_at_most(uint32_t bound);
// The private channel of ERASE, INITFILE and RENAME with LINK or DLINK:
// the highest free channel below 65531.
inline uint32_t chan_free_high() { return chan_free_at_most(CHAN_OOIO_MAX - 1); }
// Room for 10 more entries: 0, 16 beyond capacity 1000, 32 without memory.
int chan_index_grow();
// Allocates one zeroed saved block onto the free list: 1, or 0 without memory.
int chan_block_new();
// Channel table operation on g_channel_no (1 load, 2 save and clear,
// 3 create, 4 delete, 5 initialise, 6 load ignoring close_pending, 7 save
// and keep): 0 or a BASIC error number (14, 16, 32) for the caller to raise.
int chan_table_op(int op);
// Makes the channel in bits 0-15 current (bit 16: clear the working copy
// instead of loading). Returns the previous channel (+0x10000 when none was
// current), or the error number with g_result_is_error set.
uint32_t chan_select(uint32_t arg);

// Closes the working channel completely and deletes its index entry: 0 or
// the BASIC error for the caller to raise. The file layer's close goes in
// g_chan_close_file at start-up; unwired, the channel's driver is told to
// close (operation 2) and the entry goes.
int chan_close_current();
extern int (*g_chan_close_file)();

// ---- the driver call (built) ----------------------------------------------------
// The logging state the journal keeps: bit 0 transaction log open, bit 1
// transaction begun, bit 3 journal open. Non-zero routes every driver call
// through the journal's stand-in; a close inside a transaction waits for
// its end, and writes take the transaction's lock. Only the journal sets it.
extern uint8_t g_log_flags;
// The journal's stand-in for the current driver while g_log_flags is not
// 0 (jrn_driver_call, installed at start-up). Null: no journal, and the
// current driver runs as with logging off.
extern void (*g_chan_journal_call)();
// Every caller of the current driver goes through this: sets g_io_op, calls
// the journal's stand-in while g_log_flags is non-zero, else g_cur_driver,
// and returns g_io_status. A missing driver answers 0x40000001.
ErrorFlagWord chan_driver_call(uint32_t op);
// Status word -> BASIC error number, sign-extended (65535 is -1): the first
// matching row of ErrorFlagMap, 103 when bit 30 is clear or nothing matches.
int err_flags_to_basic(ErrorFlagWord status);
// The data server's table in place of ErrorFlagMap (null in vellum).
extern int (*g_err_flags_to_basic_profile)(ErrorFlagWord status);

// Set by the data server: the server forms of the channel index's delete
// (a linked file's context is promoted), the name check (no ':' after a
// two-character prefix), absolute names (a drive or one leading '\' only)
// and DSD( (a terminal is described as '?').
extern uint8_t g_files_server_profile;
