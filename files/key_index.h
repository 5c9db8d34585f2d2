// The classic keyed index of a SORT/DIRECT file: nodes in memory, the
// search path of an operation, and the tree routines that the record
// access, REMOVE, the key functions and the open-time check share.
//
// Every routine works on g_cur_file with the geometry of g_key_work and
// leaves its failure in g_io_status (0x40004000 for a link or count that a
// sound index cannot hold); none raises. Node numbers read from disk are
// checked against 1..N-1 before use, and every walk is bounded by
// KEY_MAX_DEPTH levels, so a damaged file gives a status, never a hang.
//
// Crash order (nothing is logged, so a stop between two writes leaves both
// on disk): a block that receives entries is written before the block that
// gives them away; a moved child's parent field is re-pointed once its new
// node is linked and before the old one is unlinked; a node or record is
// freed only when nothing links it. A stop therefore leaves at worst a key
// reachable twice, a stale parent field or a leaked block, never a lost key
// or a link into a freed block. Stepping copes with a stale parent field by
// a descent from the root.
#pragma once

#include <cstdint>
#include <vector>

#include "engines/keyindex/key_node.h"
#include "engines/keyindex/large_format.h"
#include "files/local_driver.h"

// The engine's nodes are what the channel's key areas hold.
static_assert(KEY_AREA == CHAN_KEY_AREA);

// The node that the key position (g_key_work.node, .entry) stands in, and
// the path of the last search.
extern KeyNode g_key_node;
extern KeyPath g_key_path;

uint32_t key_length();
// The large format shares the tree: node ids are block offsets, links 6
// bytes wide, and the counters live in g_key_big, the index header of the
// running operation (files/key_big.cc).
extern LargeIndexHeader g_key_big;
bool key_is_large();
uint64_t key_root();
uint64_t key_big_alloc_block();
bool key_big_free_block(uint64_t offset);
bool key_big_store_header();
bool key_big_load_header();
// The data offset of record n through the directory, 0 when it has none.
uint64_t key_big_record_pointer(uint64_t n);
// data is a data offset a record slot can have.
bool key_big_data_ok(uint64_t data);
// The number stored in front of the record at data offset data.
uint32_t key_big_record_number(uint64_t data);
// The slot of a new record (see files/key_big.cc), and its directory entry,
// written once the record's data is on disk.
bool key_big_take_slot(uint64_t& number, uint64_t& data);
bool key_big_link_slot();
// Node images and geometry: engines/keyindex/key_node.h.
bool key_node_read(uint64_t n, KeyNode& out);
// The blocks of the running operation (see key_node_read): cleared at the
// start of each operation; a block written other than by key_node_write
// is forgotten first.
void key_cache_clear();
void key_cache_forget(uint64_t id);
// At the start of an operation: keeps the blocks of the last one when the
// same state holds the file LOCKed, else clears them. True when kept.
bool key_cache_keep();
// n names a node: 1..N-1, or a block inside the large format's space.
bool key_node_in_range(uint64_t n);
bool key_node_write(const KeyNode& node);
// Rewrites the parent field of every child of node.
bool key_set_children_parent(const KeyNode& node);
// Sets 0x40004000 and returns false.
bool key_corrupt();
// The index header of the state's counters, built in a buffer of its own.
bool key_store_header();
// Takes a node (free list first, else the next free node) and writes the
// header at once; 0 on failure.
uint64_t key_alloc_node();
// Puts node n on the free-node list: its free image, then the header.
bool key_free_node(uint64_t n);

// Search from the root; sets OPMOD_KEY_FOUND, g_key_work.node/.entry,
// g_record_ptr and g_key_path. False on a status.
bool key_search(const uint8_t* key);
bool key_next_entry();
bool key_prev_entry();
// The entry at the key position, or null when the position is not on one.
const KeyEntry* key_current_entry();
// Inserts key with record number record at the position the last search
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
// A change of the tree (a new key, a removal) runs between
// key_change_begin and key_change_end, which write the index header marked
// changing and then sound again (files/key_repair.cc). A writer calls
// key_settle_stopped before it changes anything: when the header (read
// again unless the file is LOCKed) is marked changing, a process stopped
// inside a change and key_finish_stopped completes or undoes it.
bool key_change_begin();
bool key_change_end();
bool key_settle_stopped();
bool key_finish_stopped();
// A WRITE of a new key that failed part way in this process (a write the
// disk refused) takes the key and its record out again, so that the failed
// WRITE leaves the file as it was; the error stays the WRITE's.
void key_undo_insert();
// After a change that failed in this process: finishes what it left
// marked, keeping the failure as the operation's answer.
void key_settle_failed();
// Positions on the smallest key above key (next) or the largest below it,
// by a descent from the root: the way on when a step through the stored
// links would not move past key.
bool key_step_beyond(const uint8_t* key, bool next);
// Record access helpers (files/key_access.cc).
bool key_find(bool backwards, uint64_t& record);
// Forgets the node held from an earlier operation (another file's, maybe);
// for the large format reads the index header. False on a status.
bool key_op_begin();
// Step 7 of a keyed transfer: the target record; false ends the operation
// (its status set), true goes on to the transfer (a READ of a missing key
// goes on with its status set and no transfer).
// Sets g_record_ptr to the record's data offset in the large format.
bool key_keyed_read_write(int write, uint64_t& target, bool& new_key, bool& found);
// Step 11: the current key, and a SORT file's key returned as its record.
void key_after_transfer(int write, bool held, bool found);
// The key position into the channel (rec_number, key_count).
void key_save_position();
