// Listings of disk folders kept between lookups of a name in another case.
//
// A name that is not in its folder as written is looked for without regard
// to case, which costs a scan of the folder. The disk search looks for a
// name on every disk before the one that holds it, again and again, in
// folders that seldom change: their listings are kept and used again while
// the folder's change time, modification time and identity stand as they
// were when it was scanned.
//
// A listing is kept only when the folder had not changed for longer than
// the file system's time stamps can miss (the clock's step and the stamps'
// own granularity) when the scan began: any change after the scan then
// stamps the folder with a later time. A listing is dropped when this
// process creates, renames or erases a file in its folder, so that a file
// system that leaves the stamps alone still sees this process's changes.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Looks for name (name_len bytes, no '/') in the folder dir, whose stat the
// caller took just before, without regard to case. Found: writes the
// folder's spelling over name (the smallest such entry, so that the choice
// does not depend on the folder's order) and returns 1; 0 when no entry
// matches; -1 when the folder cannot be read.
int folder_match_case(const char* dir, const struct stat& folder, char* name, size_t name_len);

// Drops the listing of the folder holding path (a Linux path), after this
// process changed that folder's entries.
void folder_listing_forget(const char* path);

// Drops every listing (tests).
void folder_listing_clear();

// Scans made and listings used again since the start (tests, benchmarks).
struct FolderListingCounts {
  unsigned long scans;
  unsigned long reused;
};
FolderListingCounts folder_listing_counts();
