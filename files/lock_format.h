// The byte-range lock layout that every process sharing a data file uses.
//
// Locks sit at fixed offsets beyond the data, relative to the lock base B of
// the file (a per-disk setting, copied into OpenFileState::lock_base at
// open). All offsets are byte positions in the file; the locks are
// open-file-description locks, so they belong to one open handle.
//
//   place                 offset            length  kind
//   --------------------  ----------------  ------  --------------------------
//   use lock              B + 15            1       write (read on a read-only
//                                                   handle, or for a read)
//   file-lock byte L      B + 16            -       start of the file lock
//   own byte of task t    L + (t mod 3224)  1       read lock while task t has
//                                                   the file open shared
//   exclusive range       L .. L + 3223     3224    write lock, own byte
//                                                   included, while a task has
//                                                   the file exclusively
//   token record lock     B - n             1       record n of a SORT/DIRECT
//                                                   file on a 'T' disk
//   region record lock    record offset     length  any other record
//   trust byte            B + 13            1       read lock while attached to
//                                                   a change segment
//   dispute byte          B + 14            1       read lock while attached to
//                                                   a disputed one
//
// Keyed pairs of the indexed engine (on the index file's handle):
//   header lock L         0x40000000        -       file lock, range 0x3FFFFFFF
//   use lock              0x7FFFFFFF        1
//   trust, dispute bytes  0x3FFFFFF0, +1    1       as B + 13 and B + 14 above
//   record lock           2^32 + offset     1       offset of the record in the
//                                                   data file; LOCK's whole-range
//                                                   record lock covers 2^47 bytes
//                                                   from 2^32. Record numbers stay
//                                                   below 2^31 and slots below
//                                                   65002 bytes, so record locks
//                                                   never reach the header lock's
//                                                   range or the use byte.
//
// Exclusion: every holder read-locks its own byte, which lies inside the
// exclusive range, so a write lock over the range succeeds only when no
// other handle has the file open, and no handle can take its own byte while
// another holds the range. Task numbers of 3224 and above share own bytes
// with lower numbers (t mod 3224); read locks on one byte do not conflict,
// so sharing a byte never breaks exclusion.
#pragma once

#include <cstdint>

constexpr uint64_t LOCK_BASE_DEFAULT = 0x3FFFF356;          // 0x40000000 - 3242
constexpr uint64_t LOCK_BASE_HIGH = 0x7FFFFFFFFEFFF356;     // volumes with 64-bit offsets
constexpr uint64_t LOCK_USE_OFFSET = 15;                    // use lock at B + 15
constexpr uint64_t LOCK_FILE_OFFSET = 16;                   // file-lock byte L at B + 16
constexpr uint32_t LOCK_TASK_RANGE = 3224;                  // own bytes and exclusive range
// The keyed pairs of the indexed engine: L at 0x40000000, range 0x3FFFFFFF.
constexpr uint64_t LOCK_PAIR_FILE_BYTE = 0x40000000;
constexpr uint32_t LOCK_PAIR_RANGE = 0x3FFFFFFF;
constexpr uint64_t LOCK_PAIR_RECORD_BASE = 1ull << 32;
constexpr uint64_t LOCK_PAIR_RECORD_RANGE = 1ull << 47;
static_assert(LOCK_PAIR_FILE_BYTE + LOCK_PAIR_RANGE <= LOCK_PAIR_RECORD_BASE);
static_assert((1ull << 31) * 65002 < LOCK_PAIR_RECORD_RANGE);

static_assert(LOCK_BASE_DEFAULT + LOCK_FILE_OFFSET + LOCK_TASK_RANGE == 0x40000000 - 2);
static_assert(LOCK_BASE_HIGH + LOCK_FILE_OFFSET + LOCK_TASK_RANGE < 0x7FFFFFFFFFFFFFFF);

// Whether the change segments of a file's processes are one
// (files/change_segment.cc): the trust byte, held shared by every process
// attached to a segment, and the dispute byte after it, held shared by
// those attached to a segment made while others were attached to another.
constexpr uint64_t LOCK_TRUST_OFFSET = 13;                  // B + 13, B + 14
constexpr uint64_t LOCK_PAIR_TRUST_BYTE = 0x3FFFFFF0;       // and 0x3FFFFFF1, on a pair's index file
static_assert(LOCK_TRUST_OFFSET + 1 < LOCK_USE_OFFSET);
static_assert(LOCK_PAIR_TRUST_BYTE + 1 < LOCK_PAIR_FILE_BYTE);

inline uint64_t lock_use_byte(uint64_t base) { return base + LOCK_USE_OFFSET; }
inline uint64_t lock_file_byte(uint64_t base) { return base + LOCK_FILE_OFFSET; }
inline uint64_t lock_own_byte(uint64_t file_byte, uint32_t range, uint32_t task) {
  return file_byte + task % range;
}
inline uint64_t lock_token_byte(uint64_t base, uint64_t record) { return base - record; }
