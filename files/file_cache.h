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

// The process-wide setting, read from the environment once.
bool file_cache_enabled();
// The file open on fd lies on a file system only this machine changes.
bool file_cache_local_fs(int fd);
// Both: the engines may keep a cache of the file open on fd.
bool file_cache_allowed(int fd);

// The running operation may use what the caches hold (set by the local
// driver under the operation's locks): nobody changed the file since.
extern bool g_file_cache_current;
