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
//
// On a file system only this machine changes, and while the file caches
// are allowed (file_cache.h), a listing is kept live instead: the kernel
// reports every entry added to or taken from the folder, by any process,
// through one inotify descriptor, and the listing takes each report in
// turn before it answers. A live listing needs no stat of its folder and
// no stamp rule, and this process's own changes keep it rather than drop
// it, so a search over several disks answers a missing name from memory
// after one read of the reports. It mirrors the folder the path named
// when it was scanned: the folder's own move or removal drops it (a
// rename of a folder above it does not, and is not looked for); a queue
// overflow drops every live listing; a forked child starts without any.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Looks for name (name_len bytes, no '/') in the folder dir, whose stat the
// caller took just before, without regard to case. Found: writes the
// folder's spelling over name (the smallest such entry, so that the choice
// does not depend on the folder's order) and returns 1; 0 when no entry
// matches; -1 when the folder cannot be read.
int folder_match_case(const char* dir, const struct stat& folder, char* name, size_t name_len);

// The lookup of a Linux path (folder '/' name) in its folder's live
// listing. fresh: the reports are always read first (the caller has just
// found the path missing as written, or takes the answer as it is);
// otherwise a name the listing holds as written is answered 1 at once,
// for the open that follows to decide.
//   -1  the folder has no live listing: look as before;
//    0  no entry of that name in any case;
//    1  the name is there as written (or was at the last report: the
//       open that follows decides);
//    2  there in another case: its spelling is written over the name.
int folder_live_lookup(char* path, bool fresh);

// While a search over the disks runs (scopes nest), one reading of the
// reports serves every lookup in it: the search answers its misses as of
// its first one, one snapshot of all the disks, as a create's existence
// check needs (a name held is opened, and the open decides). A change this process makes (folder_listing_forget comes before
// each) has the next lookup read them again.
void folder_live_search(bool on);
struct FolderLiveSearch {
  FolderLiveSearch() { folder_live_search(true); }
  ~FolderLiveSearch() { folder_live_search(false); }
  FolderLiveSearch(const FolderLiveSearch&) = delete;
  FolderLiveSearch& operator=(const FolderLiveSearch&) = delete;
};

// Whether a search over the disks runs and has read the reports since this
// process last changed a folder: a lookup now reads nothing.
bool folder_live_search_fresh();

// Turns live listings off (false) or back on (tests of the stamp rule);
// off drops the live listings kept.
void folder_listing_live(bool on);

// Drops the listing of the folder holding path (a Linux path), after this
// process changed that folder's entries. A live listing stays: the
// change reaches it as a report.
void folder_listing_forget(const char* path);

// After this process made (there) or removed the file path (a Linux
// path): a live listing of its folder holds the name, or no longer holds
// it, at once. A name made is then looked for there without a read of the
// reports; a name removed is not opened for nothing. The reports of the
// change, read later, find it done already, and those of other processes'
// changes since still come after it.
void folder_listing_made(const char* path, bool there);

// Drops every listing (tests).
void folder_listing_clear();

// Scans made and listings used again since the start (tests, benchmarks).
struct FolderListingCounts {
  unsigned long scans;
  unsigned long reused;
  unsigned long live;  // listings kept live by the folder's reports
};
FolderListingCounts folder_listing_counts();
