// The sync of a file that several processes change at once. A COMMIT must
// not return before its changes to a data file are on disk, and a sync
// of the file (fdatasync writes every dirty page of the file, whichever
// process wrote it) that began after those changes were made has put
// them there: processes committing together can share one.
//
// The file's change segment (files/change_segment.h) holds three words:
// sync_tickets counts the syncs asked for, sync_covered is the highest
// ticket a finished sync is known to have covered, syncing counts the
// syncs in progress. A process asks for a sync after its writes:
//   1. it takes a ticket (sync_tickets + 1): every sync that begins from
//      now on covers its writes;
//   2. when no other sync is in progress and no other process took a
//      ticket since its own last one, it syncs at once (no lock call);
//   3. otherwise it waits for the segment's sync lock byte, held by the
//      process syncing: when the sync it waited for covered its ticket it
//      is done without a sync of its own; else it syncs itself, holding
//      the lock, and so serves everyone who took a ticket before it began.
// A sync that covered tickets up to t raises sync_covered to t only once
// it has returned without an error. The lock is the kernel's: a process
// that dies inside its sync lets it go and covers nothing, so the next
// waiter syncs for itself; a count it leaves in syncing only sends later
// syncs to the lock until a lone opener of the file clears it.
#pragma once

#include <cstdint>

struct OpenFileState;

// Makes every change this process made to the file before the call
// durable (its data file, and a pair's index file): 0 or errno. Without
// a change segment mapped for writing it syncs by itself.
int file_sync_shared(OpenFileState* state);

// Syncs this process left to another process's sync that covered it.
extern uint64_t g_stat_syncs_shared;

// The fault seam (files/native_fault.cc): the file's writes are durable,
// another process's sync covered them (os_fsync tells the seam itself).
void file_fault_synced(int fd);
