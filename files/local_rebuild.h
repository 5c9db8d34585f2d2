// The rebuild of a classic or large-format SORT/DIRECT file: every record
// a key still reaches and the file still holds is kept, the index is made
// again from those keys, and the result is written beside the file
// (NAME.rebuild), synced, checked, and put in place by two renames that
// keep the old file as NAME.old. The file is LOCKed for the whole rebuild
// (under either lock base a disk can have): a file another process has
// open is left alone.
#pragma once

#include <cstdint>

enum FileRebuildResult : int {
  REBUILD_SOUND = 0,     // every record a key reached is kept
  REBUILD_LOST = 1,      // some keys or records could not be read: dropped
  REBUILD_FAILED = -1,   // not a keyed file, or a transfer failed
  REBUILD_BUSY = -2,     // open elsewhere
};

// say(context, line) receives what the rebuild does and drops.
FileRebuildResult file_rebuild_path(const char* path, void (*say)(void*, const char*), void* context);
