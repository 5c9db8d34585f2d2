// The foreign lock list: the records a channel of the foreign-file, ODBC or
// record-manager access methods holds, one node per record position, from
// the channel's list head (g_cur_lock_node). Mode bits: 1 held by a
// locking read, 2 written inside a transaction.
#pragma once

#include <cstdint>

#include "files/native.h"

// The node of the current channel and lock position, or null.
RecordLockNode* lock_foreign_find();
// ORs bits into the node of the current channel and lock position, or puts
// a new node at the head: 1, or 0 without memory.
int lock_foreign_add(uint16_t bits);
// Clears bits; a node left without bits is unlinked and freed (unless
// `keep`): 1 when the node was found.
int lock_foreign_remove(uint16_t bits, bool keep = false);
// Frees every node of the current channel's list.
void lock_foreign_clear();
