// The channel side of the classic keyed index of a SORT/DIRECT file: the
// host the keyed engine (engines/keyindex/key_tree.h) reads and writes the
// file through, and what a keyed transfer, REMOVE, the key functions and
// the open-time check do with the channel around the engine's tree.
//
// Every routine works on g_cur_file and leaves its failure in g_io_status;
// the engine's own statuses come in through the host's report, translated
// (KEY_ST_DAMAGED: 0x40004000; KEY_ST_END: the end of the file). None
// raises.
#pragma once

#include <cstdint>

#include "engines/keyindex/key_tree.h"
#include "files/local_driver.h"

// The engine's nodes are what the channel's key areas hold.
static_assert(KEY_AREA == CHAN_KEY_AREA);

// Installs the host (at start-up and before every keyed operation: a cheap
// store of three words).
void key_host_install();
// Search from the root; sets OPMOD_KEY_FOUND as well as the engine's
// position. False on a status. parse_miss: as key_tree_search's (a WRITE
// whose key is new goes on to the insert, which needs no parsed leaf);
// parse_hit: as key_tree_search's (a READ needs only the entry it met).
bool key_search(const uint8_t* key, bool parse_miss = true, bool parse_hit = true);
// Record access helpers (files/key_access.cc).
bool key_find(bool backwards, uint64_t& record);
// Points the engine at the current file, forgets the node held from an
// earlier operation (another file's, maybe) and keeps or clears the node
// cache; for the large format reads the index header. False on a status.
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
// A WRITE of a new key that failed part way in this process (a write the
// disk refused) takes the key and its record out again, so that the failed
// WRITE leaves the file as it was; the error stays the WRITE's.
void key_undo_insert();
// After a change that failed in this process: finishes what it left
// marked, keeping the failure as the operation's answer.
void key_settle_failed();
// The large format's header, blocks and directory are the engine's; the
// open-file side of it (files/key_big.cc):
void key_big_geometry(OpenFileState* state);
