// The change segment of a keyed file: a small shared mapping, one per
// file (named by its device and inode), through which every process that
// has the file open announces its changes and its record locks, so that
// a process may keep index nodes and records between operations and learn
// without a system call whether they still hold.
//
// The byte-range locks stay what decides who reads and writes; the segment
// only tells a process when it may skip a call:
//   - changes moves before the first byte of a change reaches the file and
//     again after the last, writers counts the changes in progress. A
//     process's caches of the file are good while changes still holds the
//     number they were filled at and writers is 0.
//   - lock_buckets counts the record regions held, by a hash of the region:
//     a bucket at 0 means no process holds a region there, so a plain READ
//     would not meet one (a holder counts before it takes the region and
//     after it gives it back).
// A process that dies inside a change or holding a region leaves its
// counts up: the others take the locked road until every process has
// closed the file, when the last close removes the segment and the next
// open starts a fresh one.
//
// A process only allowed to read the file cannot write the segment, yet
// its record regions (shared) keep out a READ by a process that may write
// (exclusive). It counts them in a second mapping, the readers' counts
// ("vellum-chr-<device>-<inode>": 4096 counters of 4 bytes, writable by
// everyone who may read the file). A process that may write the file
// skips a record's region only when both counts are 0; where the readers'
// counts cannot be mapped as every reader could write them, it always
// takes the region. A reader could raise a readers' count, which only
// costs others a region lock, or lower one, which only lets a READ pass a
// region that a reader holds shared (as another reader's READ would).
// Like the segment, the counts go with their last holder's close.
//
// The segment is trusted for caching only when the file's owner, or
// someone allowed to write the file through its group or other bits, made
// it, with no wider write bits than the file's; writers announce through
// any segment they can write, trusted or not.
//
// Layout (host byte order: the segment never leaves this machine):
//   offset  size  field
//        0     8  magic "VLMCHG03"
//        8     8  device of the file
//       16     8  inode of the file
//       24     8  changes
//       32     4  writers
//       36     4  announced: the pair engine's change-counter bumps told here
//       40     4  untracked: a pair's change in progress that could not list its stretches
//       44     4  disputed: made while another segment of the file was in use
//       48    16  reserved (zero)
//       64 16384  lock_buckets: 4096 counters of 4 bytes
//    16448 65536  region_changes: 16384 counters of 4 bytes
//
// A pair's writers also count every 512-byte stretch of the two files a
// change writes (region_changes, by a hash of file and stretch; the pair
// engine names them), odd from its first write there until the change's
// end, and each bump of the pair's change counter (announced): a process
// then keeps the images of nodes and data blocks that another process's
// change did not touch, and a read without the use lock stands when what
// it read was untouched and no change had it open (engines/isam).
// A pair's changes stop counting in writers before the use byte is let
// go, so a process holding the byte with no change of its own that finds
// writers up knows they died inside a change, and sets things right
// (chg_pair_settle).
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>

struct OpenFileState;
struct stat;

constexpr uint32_t CHG_BUCKETS = 4096;
constexpr uint32_t CHG_REGIONS = 16384;
constexpr uint32_t CHG_SEGMENT_SIZE = 64 + 4 * CHG_BUCKETS + 4 * CHG_REGIONS;

// OpenFileState::change_flags
constexpr uint8_t CHG_TRUSTED = 1;   // the caches may be kept on this segment's word
constexpr uint8_t CHG_CHANGING = 2;  // this process has a change open
constexpr uint8_t CHG_EPOCH = 4;     // cache_epoch names what the caches hold
constexpr uint8_t CHG_SEEN = 8;      // change_seen was read with no change in progress
constexpr uint8_t CHG_ALONE = 16;    // the open change began with no other in progress
constexpr uint8_t CHG_WRITABLE = 32; // mapped for writing: this process announces through it
constexpr uint8_t CHG_TRIED = 64;    // attached, or tried to: not again until the close
constexpr uint8_t CHG_WORDS = 128;   // the index header's words held are the file's at cache_epoch

// OpenFileState::reader_state: the readers' counts
constexpr uint8_t RDC_UNTRIED = 0;   // not mapped yet
constexpr uint8_t RDC_NONE = 1;      // every process that may read the file may write it: none needed
constexpr uint8_t RDC_MAPPED = 2;    // mapped (reader_counts)
constexpr uint8_t RDC_UNUSABLE = 3;  // needed but not mapped as every reader could count in it

// The path of the segment (kind "chg") or the readers' counts ("chr") of
// the file stat describes; false when it does not fit in size bytes.
bool chg_segment_path(const struct stat& file, char* out, size_t size, const char* kind = "chg");
// At the complete open of a keyed file: maps its segment (created when
// missing). Nothing mapped leaves the caches off for the file.
void chg_attach(OpenFileState* state);
// At the close: ends an open change, gives the segment up (removing it
// when no other process has it) and unmaps it.
void chg_detach(OpenFileState* state);

// What an operation proves before it works from anything kept
// (files/file_stamp.h): a write proves the file every time, a read when
// its lease has run out.
enum ChgProof : uint8_t { CHG_PROOF_NONE, CHG_PROOF_READ, CHG_PROOF_WRITE };
// The start of a data operation, under the locks it takes: reads the
// change number and proves the file is the one the caches were filled
// from (chg_file_same). True when the caches may be kept (they hold that
// number and the file is the same).
bool chg_op_start(OpenFileState* state, ChgProof proof = CHG_PROOF_READ);
// A change announced through another segment, or through none, leaves
// the segment's number as it was. A write, or a read past its lease,
// looks at the file (one fstat, files/file_stamp.h) and at the dispute
// byte (one lock query); false when the file may have changed unheard,
// and then everything kept of it is dropped (even under LOCK: a program
// not ours may have changed it). A read inside the lease makes no call.
// Nothing is asked when nothing of the file is kept, but a writer that
// holds the dispute byte waits out its first lease here.
bool chg_file_same(OpenFileState* state, ChgProof proof);
// The same for a pair, whose engine keeps what it read on terms of its
// own (the change counter in its header): a read past its lease drops
// what is kept only when the index file is shorter or another (a restore
// or a cut: none of our writers shortens it, and the counter put back may
// be one the kept images were read at); a write on any change. Nothing is
// looked at when nothing is kept (kept false).
void chg_pair_prove(OpenFileState* state, ChgProof proof, bool kept);
// The look itself: with shrunk_only, what is kept goes only when the file
// is shorter or another (or the dispute byte is held).
bool chg_file_look(OpenFileState* state, bool shrunk_only = false);
// Whether the segment's counts may vouch for what others changed (a
// pair's engine keeps node images on them): not once it is doubted.
bool chg_counts_vouch(const OpenFileState* state);
// After an operation run without the use lock: no change began since
// chg_op_start read the number (every writer moves it before its first
// byte), so everything the operation read was the file as it stood then,
// if it also ended in its lease (chg_op_in_lease).
bool chg_op_unchanged(const OpenFileState* state);
// The operation run without the use lock ended within its lease and the
// margin: a writer that announces elsewhere or nowhere begins no change
// before them. One that ran later (a process held off the processor) runs
// again under the locks, which first look at the file; what is kept stays.
bool chg_op_in_lease(const OpenFileState* state);
// Before a write to the file: opens the process's change unless open.
void chg_write_note(OpenFileState* state);
// The end of an operation: closes an open change and records what the
// caches now hold (nothing when another change overlapped this one).
void chg_op_end(OpenFileState* state);
// The records (and record bytes) read by this operation may come from
// and go to the record cache: the file is unchanged since it was filled,
// or held alone (LOCK) with the caches on.
bool chg_records_kept(const OpenFileState* state);
// This process's caches of the file no longer hold anything.
void chg_forget(OpenFileState* state);

// Record regions: counted before a region is taken (+1) and after it is
// given back or a take failed (-1).
void chg_region_count(OpenFileState* state, uint64_t region, int delta);
// The counters a pair's writers announce through (null when the segment
// is not mapped for writing): the change-counter bumps, the changes in
// progress and the region_changes array.
struct ChgPairWords {
  std::atomic<uint32_t>* announced;
  std::atomic<uint32_t>* writers;
  std::atomic<uint32_t>* regions;
  std::atomic<uint32_t>* untracked;
};
bool chg_pair_words(const OpenFileState* state, ChgPairWords* out);
// Under the pair's use byte, taken by this process with no change of its
// own open: changes left in progress by processes that died are ended
// (their stretches evened, the count of changes in progress cleared).
void chg_pair_settle(OpenFileState* state);
// No process holds a region in the bucket of region (readers' counts
// mapped at the first call of an open when the file needs them).
bool chg_region_free(OpenFileState* state, uint64_t region);
