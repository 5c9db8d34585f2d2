// Whether the file engines may keep what they read between operations.
//
// A cache only saves calls: the byte-range locks still decide who may
// read and write, and every writer announces its changes whether its own
// cache is on or not, so a process with the caches off works beside one
// with them on. The caches are off for the whole process when the
// environment says VELLUM_FILE_CACHE=0 (or "off", "no"), for diagnosis,
// and for a file on a file system that other machines may change (NFS,
// SMB, FUSE and the cluster file systems): a change made there is
// announced on another machine's memory, never on this one's.
#pragma once

#include <cstdint>

// The process-wide setting, read from the environment once.
bool file_cache_enabled();
// The file open on fd lies on a file system only this machine changes.
bool file_cache_local_fs(int fd);
// Both: the engines may keep a cache of the file open on fd.
bool file_cache_allowed(int fd);

// What the file system of a state's data file allows. An open asks it
// once (one fstatfs), for the caches, the first page's mapping and the
// change segment alike; the native layer's opens and closes forget it.
constexpr uint8_t FSK_ASKED = 1;     // the bits below are known
constexpr uint8_t FSK_LOCAL = 2;     // only this machine changes it
constexpr uint8_t FSK_IN_PLACE = 4;  // overwriting a written block never allocates (no copy on write)
uint8_t file_fs_kind(const struct OpenFileState* state);
uint32_t file_fs_block(const struct OpenFileState* state);  // its block size, 0 when unknown
void file_fs_forget(const struct OpenFileState* state);
// The caches may be kept for the state's data file.
bool file_cache_allowed_state(const struct OpenFileState* state);
// The file-system queries made (tests).
extern uint64_t g_stat_fs_queries;

// The running operation may use what the caches hold (set by the local
// driver under the operation's locks): nobody changed the file since.
extern bool g_file_cache_current;

// A plain READ of a keyed file run without the use lock (the local
// driver's unlocked road): UNLOCKED_RUNNING while it runs. Whatever would
// need a lock or change the file on that road (a record region another
// process may hold, a lock call, a write) is refused instead and sets
// UNLOCKED_REFUSED: the driver then runs the READ again under its locks.
constexpr uint8_t UNLOCKED_RUNNING = 1;
constexpr uint8_t UNLOCKED_REFUSED = 2;
extern uint8_t g_unlocked_read;
// Run on the unlocked road after the READ and before its check (tests of
// a change that lands meanwhile).
extern void (*g_unlocked_read_hook)();
// On the unlocked road: refuses what the caller was about to do (true).
inline bool unlocked_read_refuses() {
  if (g_unlocked_read == 0) return false;
  g_unlocked_read = UNLOCKED_REFUSED;
  return true;
}
