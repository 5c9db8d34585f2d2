// The indexed engine: MSORT and SISAM files kept as a pair of operating-
// system files (an index file of fixed-size nodes and a data file of
// fixed-length records), their headers, free lists and B-trees with key
// compression, and the checker. The pair layer beneath it (its two files,
// positioned transfers and locks) is the channel side's, in files/.
//
// Design invariants:
//   1. The engine is not re-entrant: one pair is worked on at a time through
//      the engine-wide working state g_isam, loaded by isam_load (the
//      outermost begin of an update bracket does the same).
//   2. Nothing raises. A failure sets g_isam_error (below 100: an OS error
//      number) and returns -1; the channel driver's err_from_isam
//      (files/pair.h) is the one translator into an ErrorFlagWord.
//   3. Every byte read from disk is checked before use: lengths, counts,
//      node and record numbers are bounded, and every chain walk stops
//      after a fixed number of steps, so damage is an error, never a crash
//      or a hang.
//   4. Crash order (nothing syncs; the guard is against a process that
//      dies): a header counter or free-list node is read when used and
//      written when it changes, before what it hands out is written or
//      linked; a split writes the new node, then the parent, then the old
//      node; a new root writes its children first; a node is unlinked
//      before it is released. A crash may leak nodes or leave some entries
//      of a split in the old node as well, never lose a completed key or
//      leave a pointer into a free node.
//   5. Every node and record write goes through file_isam_os_write_at,
//      which the fault seam of the local driver wraps.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/isam/isam_format.h"

// ---- pairs ----------------------------------------------------------------------------
// The record the side that opens a pair keeps of it (its two files, its
// locks): the engine holds it and hands it back through its host, and
// never looks inside.
struct IsamPair;
// Variants of a pair (the file types the channel side knows them by, of
// the same values; it holds them equal).
constexpr uint8_t ISAM_TYPE_MSORT = 6;
constexpr uint8_t ISAM_TYPE_SISAM = 7;
constexpr uint8_t ISAM_TYPE_COBOL_DATA = 13;   // a COBOL pair named by its data file
constexpr uint8_t ISAM_TYPE_COBOL_PAIR = 191;
// The variant byte of a pair built as a hidden MSORT (magic D4 D6).
constexpr uint8_t ISAM_FLAGS_HIDDEN = 0x70;

// ---- engine errors ------------------------------------------------------------------
extern int32_t g_isam_error;  // IsamEngineError: 0 none, below 100 an OS error
constexpr int ISAM_DUPLICATE = 100;
constexpr int ISAM_BAD_ARGUMENT = 102;
constexpr int ISAM_BAD_DESCRIPTION = 103;
constexpr int ISAM_BAD_FILE = 105;
constexpr int ISAM_RECORD_LOCKED = 107;
constexpr int ISAM_END = 110;
constexpr int ISAM_NOT_FOUND = 111;
constexpr int ISAM_NO_CURRENT = 112;
constexpr int ISAM_BAD_NAME = 114;
constexpr int ISAM_NO_MEMORY = 116;
constexpr int ISAM_LIMIT = 131;
constexpr int ISAM_BAD_LIST = 201;
constexpr int ISAM_LIST_UPDATE = 202;
constexpr int ISAM_BAD_NODE = 205;
constexpr int ISAM_NO_CURSOR = 207;
constexpr int ISAM_NO_INDEX = 254;
constexpr int ISAM_NO_FIELD = 255;


// ---- descriptions ----------------------------------------------------------------
constexpr int16_t KEY_DUPLICATES = 1;
constexpr int16_t KEY_DUP_COMPRESS = 2;
constexpr int16_t KEY_LEAD_COMPRESS = 4;
constexpr int16_t KEY_TRAIL_COMPRESS = 8;
constexpr int16_t KEY_PAD_ZERO = 0x10;
constexpr int16_t PART_DESCENDING = 0x80;

struct IsamKeyPart {
  int16_t start;   // 0-based position in the record (or in the field)
  int16_t length;
  int16_t type;    // 0..7, plus 0x80 for descending
  int16_t field;   // MSORT: field number, 0 = fixed position
};

// One level of a cursor: the node and the entry (0-based, duplicate-only
// entries counted) the cursor stands on there. At the leaf the index may
// equal the entry count: after the last entry.
struct IsamKeyCursor {
  int32_t node;
  int32_t index;
};

struct IsamKeyDescriptor {
  int16_t flags;
  int16_t parts;                 // 0 = record-number order
  uint8_t name[20];
  IsamKeyPart part[ISAM_MAX_PARTS];
  int16_t key_len;
  int32_t root;
  int16_t compare_len;
  int16_t entry_size;
  int32_t stamp;                 // change counter seen last
  int32_t pos_state;             // 0 on, 1 before, 2 after the cursor
  // The cursor: levels from the root (0) to the leaf (depth - 1).
  int16_t depth;
  IsamKeyCursor level[ISAM_MAX_LEVELS];
};

struct IsamCreateBlock {
  IsamKeyDescriptor keys[ISAM_MAX_INDEXES];
  uint32_t max_records;
  uint16_t rec_len;
  int16_t min_rec_len;
  uint16_t node_size;
  uint8_t indexes;
  uint8_t counter_width;
};

struct IsamFileControl {
  int16_t indexes;
  uint16_t rec_len;
  int16_t min_rec_len;
  uint16_t node_size;
  int16_t current_index;          // == indexes: record-number order
  int32_t current_record;         // 0 = none
  int16_t open_mode;              // always 1026
  uint8_t saved_key[ISAM_SAVED_KEY];
  int32_t saved_record;
  int32_t saved_dup;
  int16_t saved_index;
  uint8_t counter_width;
  IsamKeyDescriptor* desc[ISAM_MAX_INDEXES + 1];
  int32_t max_records;
  uint8_t pos_lost;
  uint8_t file_type;              // ISAM_TYPE_*: MSORT selects its comparisons
  uint8_t var_records;
  uint8_t header_width;
  uint32_t words[6];
  IsamPair* pair;                 // the host's record of the pair
  uint8_t terminator;             // field separator of MSORT field parts
  // Whether what is read may be kept across operations (the host's
  // may_cache at open), and the index file's first page mapped shared and
  // read-only while it may: the header fields, the change counter among
  // them, read without a system call (null: read from the file).
  uint8_t cache_ok;
  const uint8_t* header_map;
  uint32_t header_map_len;
};

// The engine's working state (loaded by isam_load).
struct IsamEngine {
  IsamFileControl* fc;
  IsamKeyDescriptor* desc;  // the current index
  int16_t index;
  uint32_t node_size;
  uint8_t* key;             // key buffer of ISAM_SAVED_KEY + 1 bytes
  uint32_t record_len;      // length of the record read last (COBOL: its own)
};
extern IsamEngine g_isam;

// The COBOL variant (file control's file type ISAM_TYPE_COBOL_PAIR) keeps its
// markers one byte lower, a reserve of 5 and node and record offsets on
// disk; these answer for the pair loaded in g_isam.
inline bool isam_cobol() { return g_isam.fc != nullptr && g_isam.fc->file_type == ISAM_TYPE_COBOL_PAIR; }
inline int isam_mark_a() { return static_cast<int>(g_isam.node_size) - (isam_cobol() ? 4 : 3); }
inline int isam_mark_b() { return static_cast<int>(g_isam.node_size) - (isam_cobol() ? 3 : 2); }
// The largest used length a node may carry, and the end entries must keep
// free of (the reserve before the markers).
inline uint32_t isam_used_max() { return g_isam.node_size - (isam_cobol() ? 4u : 3u); }
inline uint32_t isam_entry_limit() { return isam_used_max() - (isam_cobol() ? 5u : 4u); }
// Markers as read (node parity already cleared from marker B of COBOL nodes).
inline bool isam_marks_are(const uint8_t* node, NodeMarker mark) {
  uint8_t b = isam_cobol() ? static_cast<uint8_t>(mark.b & 0x7F) : mark.b;
  return node[isam_mark_a()] == mark.a && node[isam_mark_b()] == b;
}

// ---- variants and index names (isam_variant.cc) ------------------------------------
// Variant of the first n bytes of a file: 7 SISAM, 6 MSORT, 191 COBOL
// index file, 13 COBOL data file, -1 not a pair. Tests only the bytes given.
int file_isam_os_detect_type(const uint8_t* header, size_t n);
// The number of an index (0 to 99) as one or two digits at out: the count.
int file_two_digits(int number, char* out);

// ---- the host ---------------------------------------------------------------------
// What the engine asks of the side that opens its pairs: positioned
// transfers of the pair current there (selector 0 the index file, 1 the
// data file; the count moved, or -1 with g_isam_error set), which pair is
// current, the pair a channel has loaded, and the channel's field
// separator (0: none given); and of a pair, the descriptor of one of its
// files (-1: none), whether this process holds it alone (LOCK: no other
// process has it open), the variant it is opened or built as and its
// variant byte, and the lengths an open or a new index gives it (its
// record length, and a key length its own must rise to); and whether the
// engine may keep what it reads of a pair across operations (null: it may). Each is called
// once per operation at most, never per key. The channel side fills it
// (file_isam_host_install, files/pair.h) before it opens or builds a pair;
// until then every transfer fails with ENODEV and no pair is current.
struct IsamHost {
  int64_t (*read_at)(uint64_t offset, uint8_t* buffer, uint32_t length, int selector);
  int64_t (*write_at)(uint64_t offset, const uint8_t* buffer, uint32_t length, int selector);
  IsamPair* (*current)();
  void (*select)(IsamPair* pair);
  IsamFileControl* (*loaded)();
  void (*set_loaded)(IsamFileControl* fc);
  uint8_t (*separator)();
  int (*descriptor)(IsamPair* pair, int selector);
  bool (*locked)(IsamPair* pair);
  uint8_t (*file_type)(IsamPair* pair);
  uint8_t (*type_flags)(IsamPair* pair);
  void (*set_rec_len)(IsamPair* pair, uint16_t rec_len);
  void (*raise_key_len)(IsamPair* pair, int16_t key_len);
  bool (*may_cache)(IsamPair* pair);
  // The counters through which this process's writers of the pair
  // announce (isam_regions.cc): false when they do not, and then the
  // images of the pair go whenever its change counter moves (null: never).
  bool (*change_map)(IsamPair* pair, struct IsamChangeMap* out);
};
extern IsamHost g_isam_host;

// ---- what a writer touched (isam_regions.cc) ------------------------------------------
// Shared with every process that has the pair open (the host maps them):
// each bump of the change counter is told in announced first; a change
// moves the count of each 512-byte stretch it writes (by a hash of file
// and stretch into ISAM_REGION_BUCKETS counts) once before its first
// write there, making it odd, and once after its last byte, making it
// even; writers counts the changes in progress.
// A kept node image or data block holds while the sum of its stretches'
// counts is its stamp, so a process keeps what another process's change
// left alone, as long as every bump of the counter since the images were
// read was announced (otherwise a writer that cannot announce changed the
// pair: everything goes).
constexpr uint32_t ISAM_REGION_BUCKETS = 16384;
constexpr uint32_t ISAM_REGION_SHIFT = 9;
struct IsamChangeMap {
  std::atomic<uint32_t>* announced;
  std::atomic<uint32_t>* writers;
  std::atomic<uint32_t>* regions;    // ISAM_REGION_BUCKETS counts
  std::atomic<uint32_t>* untracked;  // the change in progress could not list what it made odd
};
// The host's side of a change, which runs alone on the pair: before each
// write of length bytes at offset of file selector (0 the index file, 1
// the data file; others are not counted), and at the change's end after
// its last byte (also when it failed part way).
void isam_regions_open(const IsamChangeMap& map, int selector, uint64_t offset, uint32_t length);
void isam_regions_close(const IsamChangeMap& map);
// A change was left open by a process that died in it (the host found the
// changes in progress up while it held the pair's use byte with no change
// of its own): every odd count is evened, so every image of it goes.
void isam_regions_repair(const IsamChangeMap& map);
// The engine's side: the map of fc asked of the host (at each load), and
// forgotten at the close; whether there is one; its announced count; one
// bump of it told (before the change counter's write, asked of the host
// anew); notes taken from now on (on) or no more; a read that noted
// something it cannot compare (a header field) or too much; and the end
// of a noted read: true when it stands (see above).
void isam_regions_load(IsamFileControl* fc);
void isam_regions_forget();
bool isam_regions_present();
uint32_t isam_regions_announced();
void isam_regions_announce(IsamFileControl* fc);
void isam_regions_track(bool on);
// Moves at each start of notes: what a read placed during one run of them.
uint32_t isam_regions_run();
void isam_regions_untracked();
bool isam_regions_confirm();
// ---- reads without the use lock (isam_header.cc) -----------------------------------
// The shared use lock of a plain read only keeps writers out while it
// reads. Every writer bumps the change counter before it changes a byte
// (and holds the use lock exclusively until its last byte is down), so a
// read needs no lock when it knows the pair was whole at the counter it
// starts from and finds the counter still there when it is done: it then
// read nothing a writer touched. The pair is whole at a counter the kept
// images were read at, or at one seen while no process held the use lock
// exclusively (writer_idle, one probe of the use byte, asked only when
// the counter moved). The read then answers from the images and reads
// what they lack from the files, and the counter is compared again at the
// end of the engine call: when it moved, the call takes the lock through
// take_lock, drops the images and runs again under it from the cursor it
// started on (bracketed operations restore their cursors first).
using IsamTakeLock = bool (*)();
using IsamWriterIdle = bool (*)();
// True when the coming read may run without the use lock (the images are
// dropped first when the counter moved). isam_forget_counter ends it.
bool isam_lockless_begin(IsamFileControl* fc, IsamTakeLock take_lock, IsamWriterIdle writer_idle);
// Still running without the lock; the read has to start again; the lock
// could not be had (the host set its status).
bool isam_lockless_active();
bool isam_lockless_restart();
bool isam_lockless_failed();
// Before any transfer from the files: false only once the read must start
// again (or the lock failed): nothing then mixes what it read so far with
// what a writer changed since.
bool isam_lockless_reach_files();
// At the end of an engine call run without the lock: true when the
// counter stood still, so its answer stands; else the lock is taken (or
// refused) and the call must start again.
bool isam_lockless_confirm();
// After a restart has been seen: the lock is held and the kept images are
// dropped; what remains runs as a locked read.
void isam_lockless_settle();
// Ends the lock-free run (the driver call is over).
void isam_lockless_end();
extern bool g_isam_lockless;  // isam_lockless_active(), for the transfer below

// Every node and record transfer of the engine goes through these two.
// A read without the lock notes what it reads with the counts it saw
// before (isam_regions_note), to be compared at its end.
// A kept image holds while isam_regions_stamp_written of its bytes equals
// its stamp: no count moved since it was taken and no change has them
// open, or the change that has them open is this process's own and the
// image is what it wrote (or read under the lock).
uint32_t isam_regions_stamp(int selector, uint64_t offset, uint32_t length);
uint32_t isam_regions_stamp_written(int selector, uint64_t offset, uint32_t length);
void isam_regions_note(int selector, uint64_t offset, uint32_t length, uint32_t stamp);
extern bool g_isam_regions_tracking;
inline int64_t file_isam_os_read_at(uint64_t offset, uint8_t* buffer, uint32_t length, int selector) {
  if (g_isam_lockless && !isam_lockless_reach_files()) return -1;
  if (!g_isam_regions_tracking) return g_isam_host.read_at(offset, buffer, length, selector);
  const uint32_t stamp = isam_regions_stamp(selector, offset, length);
  int64_t n = g_isam_host.read_at(offset, buffer, length, selector);
  isam_regions_note(selector, offset, length, stamp);
  return n;
}
inline int64_t file_isam_os_write_at(uint64_t offset, const uint8_t* buffer, uint32_t length, int selector) {
  return g_isam_host.write_at(offset, buffer, length, selector);
}

// ---- headers, descriptions, allocation (isam_header.cc) ----------------------------
// Whether a new pair of the current pair's variant (MSORT, SISAM or COBOL)
// may be built with these sizes and this first key: 0, or -1 with the
// engine error; nothing is written.
int isam_build_check(uint16_t rec_len, const IsamKeyDescriptor* first, uint16_t node_size, int16_t min_rec_len,
                     uint8_t counter_width);
// Writes the headers, the description chain and the first root of a new
// pair on the two empty files the current pair has open (after
// isam_build_check).
int isam_build_write(uint16_t rec_len, const IsamKeyDescriptor* first, uint32_t max_records, uint16_t node_size,
                     int16_t min_rec_len, uint8_t counter_width);
// Both, then the engine's view of the new pair opened into g_isam.
int file_isam_build_on_handles(uint16_t rec_len, const IsamKeyDescriptor* first, uint32_t max_records,
                               uint16_t node_size, int16_t min_rec_len, uint8_t counter_width);
int file_isam_open_header();
void file_isam_close();
// Loads the working state for index (the fixture's begin): the current
// channel's pair, the index (== indexes: record-number order).
void isam_load(IsamFileControl* fc, int index);
// The change counter isam_load read last, and the kept node images told
// that the counter moved by this process's own bump.
extern uint32_t g_isam_counter;
void isam_cache_counter(uint32_t counter);
// Forgets every kept node image and data block (LOCK calls it: while the
// pair was not ours another process may have changed it).
void isam_cache_drop();
// Stands still while the kept node images hold and no node is written;
// 0 while none are kept for the loaded pair.
uint32_t isam_node_epoch();
// A node taken from a decode of its kept image, without reading the image
// again: noted as the image was (a read without the lock).
void isam_node_note(uint32_t node);
// Blocks of the data file of an MSORT or SISAM pair kept beside the node
// images (isam_data_cache.cc): a read through them, the bytes this
// process wrote there (ok: the write succeeded), and dropping them all.
int64_t isam_data_cache_read(uint64_t offset, uint8_t* buf, uint32_t len);
// Before this process writes there: blocks another process changed since
// they were read go (the write then updates only blocks that hold).
void isam_data_cache_before_write(uint64_t offset, uint32_t len);
void isam_data_cache_wrote(uint64_t offset, const uint8_t* buf, uint32_t len, bool ok);
void isam_data_cache_drop();
int file_isam_add_description(const IsamKeyDescriptor* desc);
int file_isam_remove_description(int index);
// Points the description of index (from 0) at another root.
int file_isam_set_root(int index, int32_t root);
int file_isam_keyinfo(IsamFileControl* fc, IsamKeyDescriptor* out, int number);
// Description check of a new index (also at open).
int isam_check_description(const IsamFileControl* fc, const IsamKeyDescriptor* d);
// Smallest node the split rule and the description chain serve for d.
uint32_t isam_min_node_size(int file_type, uint8_t counter_width, const IsamKeyDescriptor* d);
void isam_derive_sizes(const IsamFileControl* fc, IsamKeyDescriptor* d);

int isam_node_read(uint32_t node, uint8_t* buffer);
int isam_node_write(uint32_t node, uint8_t* buffer);
int32_t isam_node_alloc();
int isam_node_release(uint32_t node);
// length: the record's length (COBOL variable records; 0 = the maximum).
int32_t isam_slot_alloc(uint32_t length = 0);
// relist: the slot is free already but on no list (a release cut short).
int isam_slot_release(uint32_t record, bool relist = false);
int isam_record_read(uint8_t* buffer, uint32_t record);
// live false: MSORT and SISAM write the record deleted (below).
int isam_record_write(const uint8_t* buffer, uint32_t record, uint32_t length = 0, bool live = true);
// MSORT and SISAM: the status byte of a record alone, live or deleted. A
// new record is written deleted, gets its keys, and only then goes live; a
// deleted one goes dead before its keys go out: no stop leaves a live
// record that no key reaches. The COBOL variant's slot states stay as
// they are (0, nothing written).
int isam_record_set_status(uint32_t record, bool live);
int isam_record_live(uint32_t record);  // 1 live, 0 deleted, -1 error
// The record's bytes and whether it is live, in one transfer: 1, 0, -1.
int isam_record_read_live(uint8_t* buffer, uint32_t record);
// A new empty root leaf marked for index index_number: its node, or -1.
int32_t isam_new_root(int index_number);
int64_t isam_record_count();
int isam_header_get(int offset, uint32_t* value);
// The most steps a chain walk may take: the highest node, never more than
// the index file holds.
uint32_t isam_walk_bound(uint32_t high_node);
int isam_header_put(int offset, uint32_t value);
// Where a header field of the MSORT layout (IH_*) lies in the loaded pair's
// header; isam_header_get and _put translate the COBOL variant's offsets
// into node numbers and back.
int isam_header_place(int offset);
// A node reference as stored in a node or the header (COBOL: an offset; one
// off the node grid reads as 0xFFFFFFFF, which no bound admits).
uint32_t isam_get_node_ref(const uint8_t* p);
void isam_put_node_ref(uint8_t* p, uint32_t node);

// ---- the COBOL variant's data file (isam_cobol.cc) -----------------------------------
// Its creation stamp: 14 digits YYMMDDhhmmss00 (month from 0), local time.
void isam_cobol_stamp(uint8_t* out);
// Writes the data-file header record and fills the index header node
// (nsize bytes) of a new pair; the free-space record of a variable pair
// follows the data header.
int isam_cobol_build_headers(uint8_t* node, uint16_t nsize, uint16_t max_len, int16_t min_len,
                             uint8_t counter_width, bool keyed);
// Fills fc from a COBOL index header; 0, or -1 with the engine error.
int isam_cobol_open_fields(const uint8_t* h, IsamFileControl* fc);
int32_t isam_cobol_slot_alloc(uint32_t length);
int32_t isam_cobol_append(uint32_t slot_size);
// relist: the slot is free already but on no chain (a release cut short).
int isam_cobol_slot_release(uint32_t offset, bool relist = false);
int isam_cobol_record_read(uint8_t* buffer, uint32_t offset);
int isam_cobol_record_write(const uint8_t* buffer, uint32_t offset, uint32_t length);
int isam_cobol_record_live(uint32_t offset);
int64_t isam_cobol_record_count();
// Slot size of a record of length bytes (header included, rounded to 4).
uint32_t isam_cobol_slot_size(uint32_t length);
// Size of the slot whose header says state and len; 0 when that header is
// not a slot's (unknown state, length outside the limits).
uint32_t isam_cobol_slot_span(int state, uint32_t len);
// Reads the record header at offset: state and length; -1 with 105 short.
int isam_cobol_header_read(uint32_t offset, int* state, uint32_t* length);
// Whether the parity bits go on a node image as written.
bool isam_cobol_parity_even(const uint8_t* node);

// ---- keys (isam_key.cc) ----------------------------------------------------------------
int file_isam_build_key(const uint8_t* record, uint32_t length, uint8_t* key);
// Typed comparison over length bytes of two keys of d.
int isam_compare_key(const IsamKeyDescriptor* d, bool msort, const uint8_t* a, const uint8_t* b,
                     int length);

// ---- the B-tree (isam_node.cc, isam_tree.cc) -------------------------------------------
struct IsamEntry {
  uint8_t key[ISAM_SAVED_KEY];
  uint32_t dup;
  uint32_t ptr;  // record number in a leaf, child node above
  // Where the decoder found the entry and its pointer in the node image.
  uint32_t start;
  uint32_t ptr_pos;
};
// Decodes a node image of the current index (entries, level); 0, or -1
// with 205 when an entry runs past the used length or breaks the rules.
int isam_node_decode(const uint8_t* node, std::vector<IsamEntry>* out, int* level);
// Encodes entries into a node image (zeroed, markers set): its used
// length, or -1 when it would not leave the reserve free.
int isam_node_encode(const IsamEntry* entries, int count, int level, uint8_t* node);
// Entry order of the current index: key by the typed comparison, then the
// duplicate number when the index allows duplicates.
int isam_entry_compare(const IsamEntry* a, const IsamEntry* b);

int isam_search(const uint8_t* key, int compare_len, int mode);
// Places the cursor on the first entry not below (key, dup) in entry
// order: 0, 1 when every entry lies below it (the cursor after the last),
// -1 on error.
int isam_search_entry(const uint8_t* key, uint32_t dup);
int isam_insert(const uint8_t* key, uint32_t pointer, int64_t dup);
int isam_delete_current();
int isam_first();
int isam_last();
int isam_next();
int isam_previous();
// The entry under the cursor into out: 0, or -1 (110 after the last).
int isam_current(IsamEntry* out);
int isam_free_tree(int32_t root);

// ---- operations and the update bracket (isam_ops.cc) ---------------------------------
// Every operation returns 0, or -1 with g_isam_error set; reads and changes
// run in an update bracket of their own (nested inside one already open).
constexpr int ISAM_NO_CONFLICT = 4095;
using IsamReportSink = void (*)(void* context, const char* line);
// The uniqueness check's result: the lowest index with a conflict and the
// one record that holds the conflicting keys (-1: none, or more than one).
extern int32_t g_isam_conflict_index;
extern int32_t g_isam_conflict_record;
// The entry the last read, seek or write-current stood on.
extern IsamEntry g_isam_found;
// Set by the driver: takes (mode != 0) or tests the record lock of a new
// record's slot; 0, or -1 when another process holds it.
using IsamSlotLock = int (*)(uint32_t record, int mode);
extern IsamSlotLock g_isam_slot_lock;

// The change counter is read once per driver call: the call's start
// forgets it.
void isam_forget_counter();
// mode 0 opens a bracket (206 inside one), mode 1 opens or deepens one.
int isam_begin(IsamFileControl* fc, int mode);
int isam_begin_dirty(IsamFileControl* fc, int mode);
int isam_end();     // keeps the operation's error (207 with none open)
int isam_end_ok();  // clears it first
int isam_bracket_depth();

// Modes 0 first, 1 last, 2 next, 3 previous, 4 current, 5 equal, 6 greater,
// 7 greater or equal. desc: an index by its description (no parts: the
// record-number order), null: the current one. in: a record, or the key
// itself with key_given (modes 5-7; on the record-number order a 4-byte
// record number in machine order). out (may be null): the record read.
int file_isam_read(IsamFileControl* fc, const IsamKeyDescriptor* desc, int compare_len, const uint8_t* in,
                   int mode, bool key_given, uint8_t* out);
// Selects index (0 .. indexes; indexes: the record-number order).
int file_isam_select(IsamFileControl* fc, int index);
// Places the current index on the first sound entry from (key, dup,
// record) on (backwards: before it); inclusive takes that entry itself.
int file_isam_seek(IsamFileControl* fc, const uint8_t* key, uint32_t dup, uint32_t record, bool backwards,
                   bool inclusive, uint8_t* out);
int file_isam_write(IsamFileControl* fc, const uint8_t* record, uint32_t length, int lock_mode, bool make_current);
int file_isam_write_current(IsamFileControl* fc, const uint8_t* record, uint32_t length, int lock_mode);
int file_isam_rewrite(IsamFileControl* fc, const uint8_t* record, uint32_t length);
int file_isam_delete(IsamFileControl* fc);
int file_isam_add_index(IsamFileControl* fc, const IsamKeyDescriptor* desc);
int file_isam_remove_index(IsamFileControl* fc, const IsamKeyDescriptor* desc);
// By 20-byte name, from the last index down: its number from 1 (254: none).
int file_isam_find_index(IsamFileControl* fc, IsamKeyDescriptor* out, const uint8_t* name);
int file_isam_current_key(IsamFileControl* fc, uint8_t* out);
// Drops every index and fills it again from the live records (a record
// whose unique key another already holds is left out and reported).
int file_isam_rebuild(IsamFileControl* fc, IsamReportSink sink, void* context);

// ---- the checker (isam_check.cc) -------------------------------------------------------
enum IsamCheckResult { ISAM_CHECK_CLEAN = 0, ISAM_CHECK_LEAK = 1, ISAM_CHECK_DAMAGE = 2 };
// Where a check's findings go, and the worst kind found so far.
struct IsamReport {
  IsamReportSink sink;
  void* context;
  IsamCheckResult result;
};
// One finding as one line to the sink, tagged "damage: " or "leak: " by
// its kind, which raises the report's result.
void isam_say(IsamReport* r, IsamCheckResult kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// What the rebuild clears besides the indexes: nodes that nothing reaches,
// free record slots (numbers; COBOL: offsets) on no list, and the end of
// a COBOL data file that a slot cut short ran past (0: none).
struct IsamLeaks {
  std::vector<uint32_t> nodes;
  std::vector<uint32_t> slots;
  uint32_t data_end = 0;
};
// The check of the engine's current pair (g_isam loaded): every finding
// goes to the sink as one line ("damage: ...", "leak: ...", or the depth
// and leaf fill of each index); damage outranks leaks. leaks, when given,
// receives what the rebuild is to give back.
IsamCheckResult isam_check_loaded(IsamReportSink sink, void* context, IsamLeaks* leaks = nullptr);

// ---- describe record -------------------------------------------------------------------
constexpr int ISAM_DESCRIBE_FIXED = 44;
