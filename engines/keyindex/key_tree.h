// The classic keyed index's tree: search, in-order stepping, the insert
// with its sibling balance and splits, REMOVE's tree part, node allocation
// and the free list, the index header, the large format's blocks, record
// directory and slots, the finish of a stopped change and the open-time
// check. It knows no channel and no file descriptor: the file's bytes come
// and go through g_key_host, and the open file's index words through
// g_key_file, both filled by the side that drives it.
//
// Every routine leaves its failure in g_key_status (and tells the host
// through report) and returns false or 0; none raises. Node numbers read
// from disk are checked against 1..N-1 (a block inside the large format's
// space) before use, and every walk is bounded by KEY_MAX_DEPTH levels, so
// a damaged file gives KEY_ST_DAMAGED, never a hang.
//
// Crash order (nothing is logged, so a stop between two writes leaves both
// on disk): a block that receives entries is written before the block that
// gives them away; a moved child's parent field is re-pointed once its new
// node is linked and before the old one is unlinked; a node or record is
// freed only when nothing links it. A stop therefore leaves at worst a key
// reachable twice, a stale parent field or a leaked block, never a lost key
// or a link into a freed block. Stepping copes with a stale parent field by
// a descent from the root. A change of the tree runs between
// key_change_begin and key_change_end, which write the index header marked
// changing and then sound again; the next writer that finds the mark
// finishes it (key_finish_stopped, key_settle.cc).
#pragma once

#include <cstdint>
#include <vector>

#include "engines/keyindex/key_node.h"
#include "engines/keyindex/large_format.h"
#include "engines/keyindex/local_format.h"

// ---- status ---------------------------------------------------------------------------
// The engine's own answers; the host translates them into its words.
constexpr uint32_t KEY_ST_DAMAGED = 1;  // a link or count a sound index cannot hold
constexpr uint32_t KEY_ST_END = 2;      // past either end, or no record left to take
constexpr uint32_t KEY_ST_HOST = 4;     // the host refused a transfer (and said why itself)
extern uint32_t g_key_status;

// ---- the host ---------------------------------------------------------------------------
// What the engine needs of the file. read_at gives the bytes read (fewer
// at the end of the file, the rest zeroed) or -1 when the read failed;
// index marks a read of index blocks (the host may cover it against
// writers of the same bytes). write_at is true when every byte went out.
// report is told every status the engine sets itself (not KEY_ST_HOST:
// the host reported that one when it refused). Calls happen only at I/O
// points, never per key compared.
struct KeyHost {
  int64_t (*read_at)(uint64_t offset, uint8_t* buffer, uint32_t length, bool index);
  bool (*write_at)(uint64_t offset, const uint8_t* buffer, uint32_t length);
  void (*report)(uint32_t status);
};
extern KeyHost g_key_host;

// The open file the engine works on, set before each operation. The words
// stay with the open file between operations (the host keeps them): in the
// classic format the counters of the index header; in the large format the
// record directory's cached page.
enum KeyWord : int {
  KEY_W_NEXT_RECORD = 0,
  KEY_W_FREE_RECORD = 1,  // record number + 1 of the free-record head, 0 none
  KEY_W_NEXT_NODE = 2,
  KEY_W_FREE_NODE = 3,
  KEY_W_COUNT = 4,
  KEY_W_PAGE_LOW = 0,       // large: offset of the cached directory page
  KEY_W_PAGE_HIGH = 1,
  KEY_W_PAGE_THOUSAND = 2,  // large: its thousand + 1, 0 none
};
struct KeyFile {
  const void* identity = nullptr;  // the same while the same open file is used
  bool locked = false;             // held alone (LOCK): nobody else changes it
  // Classic: the header's counters and mark in words are what the file
  // holds (the host says so at the start when nobody changed the file
  // since it last had them; a load or a store of the header makes it so).
  bool counts_current = false;
  uint8_t key_len = 0;
  uint32_t rec_len = 0;            // 0: keys only
  uint32_t max_records = 0;
  uint32_t block_size = 0;         // classic: the index header's offset, node n at (n + 1) * B
  uint32_t blocks = 0;
  uint32_t index_blocks = 0;
  uint8_t* index_type = nullptr;
  uint8_t* mark = nullptr;         // KIH_MARKER_CHANGING while a change is open
  uint32_t* words = nullptr;       // KeyWord
  uint32_t* count = nullptr;       // the record count the file shows
};
extern KeyFile g_key_file;

// ---- the work area ------------------------------------------------------------------------
struct KeyWorkArea {
  KeyGeometry geometry;
  uint64_t node;   // the key position: node number (block offset) ...
  uint32_t entry;  // ... and entry in it
  uint32_t work[4];
  bool found;      // the last search met its key
};
extern KeyWorkArea g_key_work;
// The record pointer of the position: a record number, a large-format data
// offset, KEY_RECORD_NONE past either end.
extern uint64_t g_record_ptr;
// The node that the key position (g_key_work.node, .entry) stands in, the
// path of the last search, and the large format's index header.
extern KeyNode g_key_node;
extern KeyPath g_key_path;
extern LargeIndexHeader g_key_big;

// ---- basics ------------------------------------------------------------------------------
uint32_t key_length();
// The large format: told by the loaded geometry's 6-byte links.
inline bool key_large() { return g_key_work.geometry.node_ptr == 6; }
uint64_t key_root();
// Set KEY_ST_DAMAGED (KEY_ST_END) and return false.
bool key_corrupt();
bool key_end();
// The offset of record n of the classic format.
uint64_t key_record_offset(uint64_t record);
// Host transfers that set KEY_ST_HOST on a refusal.
bool key_read(uint64_t at, uint8_t* buffer, uint32_t length, bool index = false);
bool key_write(uint64_t at, const uint8_t* buffer, uint32_t length);

// ---- node cache ----------------------------------------------------------------------------
// The blocks of the running operation (see key_node_read): cleared at the
// start of each operation; a block written other than by key_node_write
// is forgotten first.
void key_cache_clear();
void key_cache_forget(uint64_t id);
// At the start of an operation: keeps the blocks of the last one when the
// same open file (identity) is held LOCKed, else clears them. True when kept.
bool key_cache_keep(const void* identity, bool locked);

// ---- nodes -----------------------------------------------------------------------------------
// n names a node: 1..N-1, or a block inside the large format's space.
bool key_node_in_range(uint64_t n);
bool key_node_read(uint64_t n, KeyNode& out);
// g_key_node becomes node (every assignment of it goes through here).
void key_set_position_node(const KeyNode& node);
bool key_node_write(const KeyNode& node);
// Rewrites the parent field of every child of node.
bool key_set_children_parent(const KeyNode& node);
// The index header of the file's counters, built in a buffer of its own.
bool key_store_header();
bool key_classic_store_header();
// Reads the classic index header's counters into the file's words (and a
// change another process left stopped into the mark).
void key_load_counts();
// Takes a node (free list first, else the next free node) and writes the
// header at once; 0 on failure.
uint64_t key_alloc_node();
// Puts node n on the free-node list: its free image, then the header.
bool key_free_node(uint64_t n);

// ---- search and stepping -----------------------------------------------------------------
// Search from the root; sets g_key_work.found, .node, .entry, g_record_ptr
// and g_key_path. False on a status. Without parse_miss a search that
// misses leaves the position's node unread (g_key_node.id 0): what comes
// next is a key_insert, which works on the leaf's image. Without
// parse_hit a search that meets its key leaves it unread too, keeping the
// entry it met, which key_current_entry gives until the position's node
// is read or the next operation starts: a READ needs no more.
bool key_tree_search(const uint8_t* key, bool parse_miss = true, bool parse_hit = true);
bool key_next_entry();
bool key_prev_entry();
// The entry at the key position, or null when the position is not on one.
const KeyEntry* key_current_entry();
// The image of block n of identity's file as the node cache holds it, or
// null when it holds no such block (or belongs to another file): a scan's
// next READ steps on in the images with no read and no parse. Valid while
// no block enters or leaves the cache: the caller reads it at once.
const uint8_t* key_block_kept(const void* identity, uint64_t n);
// Positions on the smallest key above key (next) or the largest below it,
// by a descent from the root: the way on when a step through the stored
// links would not move past key.
bool key_step_beyond(const uint8_t* key, bool next);

// ---- insert and remove ---------------------------------------------------------------------
// Inserts key with record pointer record at the position the last search
// left (not found), and leaves the position on it.
bool key_insert(const uint8_t* key, uint64_t record);
// The sibling choice for balancing: 0 none, 1 left, 2 right.
struct KeySibling {
  int dir = 0;
  int level = 0;  // the path level of the node whose sibling this is
  uint64_t sibling = 0;
  uint32_t separator = 0;  // entry of the parent between the two
  KeyNode parent;
};
bool key_sibling_choice(const KeyNode& node, int level, KeySibling& out, bool any);
// Drops from a leaf the entries that lie outside the bounds its parent's
// separators give: the copies a stopped split, balance or merge leaves in
// the node that gave them away (their twins are in place). The leaf is at
// path level `level`, or is child `index` of parent at that level (index
// >= 0). True when any went; the caller writes the node.
bool key_trim_leaf(KeyNode& node, int level, const KeyNode* parent = nullptr, int index = -1);
// Redistributes node and its chosen sibling; with_new inserts entry at pos.
bool key_balance(KeyNode& node, KeySibling& sib, uint32_t pos, const KeyEntry* entry);
// Takes key, which the last search found, out of the tree with its record
// (record number `record` at offset `offset`; none in a file of keys
// only), the free-record head being `head`: the key first, then the
// record's free image, then the header that makes it the head.
bool key_remove_key(const uint8_t* key, uint64_t record, uint64_t offset, uint64_t head);

// ---- changes ------------------------------------------------------------------------------------
bool key_change_begin();
bool key_change_end();
// A writer calls key_settle_stopped before it changes anything: when the
// header (read again unless the file is LOCKed) is marked changing, a
// process stopped inside a change and key_finish_stopped completes or
// undoes it.
bool key_settle_stopped();
bool key_finish_stopped();
// The record of a new key in the classic format: the free-record head (its
// slot checked first) or the next record number; the key counted and the
// header written, marked changing, before any data goes to the record.
bool key_take_record(uint64_t& target);
// The check an index without the 'F' marker gets at open (the caller holds
// the file for update): finishes a stopped change or conversion, converts
// free-node links stored one high.
bool key_check_classic();

// ---- the large format --------------------------------------------------------------------------
bool key_big_load_header();
bool key_big_store_header();
uint64_t key_big_alloc_block();
bool key_big_free_block(uint64_t offset);
// The data offset of record n through the directory, 0 when it has none.
uint64_t key_big_record_pointer(uint64_t n);
// data is a data offset a record slot can have.
bool key_big_data_ok(uint64_t data);
// The number stored in front of the record at data offset data.
uint32_t key_big_record_number(uint64_t data);
// The slot of a new record (preallocated a thousand at a time with
// allocate), and its directory entry, written once the record's data is on
// disk.
bool key_big_take_slot(uint64_t& number, uint64_t& data, bool allocate);
// The number of the slot just taken at data, when it is still to be
// written: true once, with its 4 bytes, for the record's write to carry in
// front of the record (at data - 4). A number nobody took is written by
// key_big_link_slot before the link.
bool key_big_slot_number_due(uint64_t data, uint8_t out[4]);
bool key_big_link_slot();
