// libsvrm inside: the open handles, the pager (pages, locks, journal) and
// the B+trees. Only svrm_entry.cc's BTRCALL leaves the library; the unit
// tests link these pieces directly to reach the checker and the fault seam.
//
// Invariants:
//  1. Every call holds the structure lock for its whole length: shared for
//     a read call, exclusive for a write call. Pages are read only under it.
//  2. A write call changes pages only in its dirty set; nothing reaches the
//     file before svrm_commit, so a failed call leaves the file untouched.
//  3. The page cache is valid only while the header's change counter equals
//     the counter it was filled under.
//  4. Each live record appears exactly once in every key's tree, as
//     (normalised key, insertion number, position).
//  5. A read call without +400 may run without the structure lock: it
//     reads pages straight from a read-only mapping of the file while the
//     mapped header shows the counter its cached header was loaded under,
//     and checks that counter again after its last read and before any
//     effect. A writer sets the new counter before it writes a page, so an
//     unchanged counter means every page read was the committed one; a
//     changed one makes the call start again under the lock (SVRM_STALE).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/svrm/svrm_format.h"

// Statuses of the interface.
enum SvrmStatus : int {
  SVRM_OK = 0,
  SVRM_BAD_OP = 1,
  SVRM_DAMAGED = 2,
  SVRM_BAD_POSBLOCK = 3,
  SVRM_KEY_NOT_FOUND = 4,
  SVRM_DUPLICATE = 5,
  SVRM_BAD_KEYNUM = 6,
  SVRM_OTHER_KEY = 7,
  SVRM_NO_CURRENT = 8,
  SVRM_EOF = 9,
  SVRM_NOT_MODIFIABLE = 10,
  SVRM_NO_FILE = 12,
  SVRM_DISK_FULL = 18,
  SVRM_KEYBUF_SHORT = 21,
  SVRM_DATABUF_SHORT = 22,
  SVRM_BAD_PAGE_SIZE = 24,
  SVRM_BAD_KEY_COUNT = 26,
  SVRM_BAD_KEY_POSITION = 27,
  SVRM_BAD_RECLEN = 28,
  SVRM_BAD_KEYLEN = 29,
  SVRM_NOT_SVRM = 30,
  SVRM_BAD_POSITION = 43,
  SVRM_EXISTS = 59,
  SVRM_CONFLICT = 80,
  SVRM_LOCKED = 84,
  SVRM_IN_USE = 85,
  SVRM_WRITE_REFUSED = 94,
  SVRM_STALE = -1,  // inside only: an optimistic read met a write; run it again locked
};

struct SvrmSeg {
  uint16_t pos;
  uint16_t len;
  uint16_t flags;
  uint8_t ext;
};

struct SvrmKey {
  uint32_t root;
  uint16_t flags;
  uint8_t first_seg;
  uint8_t nsegs;
  uint16_t len;
};

struct SvrmHeader {
  uint16_t page_size;
  uint16_t reclen;
  uint32_t counter;
  uint32_t pages;
  uint32_t records;
  uint32_t next_seq;
  uint32_t free_slot;
  uint32_t free_page;
  uint8_t pending;
  uint8_t nkeys;
  uint8_t nsegs;
  uint32_t file_id;
  SvrmKey keys[SVRM_MAX_KEYS];
  SvrmSeg segs[SVRM_MAX_SEGS];
};

struct SvrmDirty {
  std::vector<uint8_t> before;  // empty for a page past the old end
  std::vector<uint8_t> page;
};

struct SvrmHandle {
  int fd = -1;
  int jfd = -1;  // the journal, opened at the first write call
  bool writable = true;
  bool exclusive = false;
  bool wrote = false;
  uint32_t cookie = 0;
  std::string path;
  SvrmHeader hdr{};
  bool hdr_loaded = false;
  uint32_t cache_counter = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> cache;
  // The write call in progress.
  bool in_write = false;
  SvrmHeader before_hdr{};
  std::map<uint32_t, SvrmDirty> dirty;
  // The position: the entry of key cur_key that the last call reached.
  int cur_key = -1;
  std::vector<uint8_t> cur_entry;  // normalised key, seq, position
  bool has_record = false;         // cur_pos/cur_version hold a live record
  uint32_t cur_pos = 0;
  uint32_t cur_seq = 0;
  uint32_t cur_version = 0;
  std::set<uint32_t> locks;  // positions locked with +400
  // The read-only mapping of the file for optimistic reads (invariant 5).
  const uint8_t* map = nullptr;
  size_t map_len = 0;
  bool optimistic = false;  // the read call in progress holds no lock
};

// ---- pager (svrm_pager.cc) ----
// Shared structure lock and fresh header; with `optimistic`, no lock while
// the mapping shows the header unchanged (invariant 5).
int svrm_read_lock(SvrmHandle* h, bool optimistic = false);
// An optimistic call's check before its effects: 0, or SVRM_STALE.
int svrm_read_check(SvrmHandle* h);
void svrm_unmap(SvrmHandle* h);
int svrm_write_lock(SvrmHandle* h);  // exclusive, recovered, write call begun
void svrm_unlock(SvrmHandle* h);     // ends a read call or abandons a write call
int svrm_commit(SvrmHandle* h);      // writes the call's pages; then svrm_unlock
int svrm_page(SvrmHandle* h, uint32_t no, const uint8_t** out);
int svrm_page_mut(SvrmHandle* h, uint32_t no, uint8_t** out);
int svrm_page_alloc(SvrmHandle* h, uint8_t type, uint32_t* no, uint8_t** out);
int svrm_page_free(SvrmHandle* h, uint32_t no);
int svrm_parse_header(const uint8_t* page, SvrmHeader* out);  // 0, 2 or 30
void svrm_put_header(const SvrmHeader& hdr, uint8_t* page);
int svrm_errno_status(int err);
// Record locks (+400) and the open lock, on the handle's descriptor.
bool svrm_lock_record(SvrmHandle* h, uint32_t pos);
void svrm_unlock_record(SvrmHandle* h, uint32_t pos);
bool svrm_record_locked_by_other(SvrmHandle* h, uint32_t pos);
bool svrm_lock_open(int fd, bool exclusive);
// Fault seam for the crash tests: the nth write or truncate from now on
// (1 = the next) fails with EIO, and every one after it while `sticky`.
void svrm_fault_writes(long nth, bool sticky);
// A journal entry's checksum: "SVJ2"'s four lanes, or "SVJ1"'s one.
uint32_t svrm_journal_checksum(bool lanes, uint32_t page_no, const uint8_t* image);

// ---- slots and keys (svrm_tree.cc) ----
uint32_t svrm_slot_size(const SvrmHeader& hdr);
// The slot at a position, or null when the position is not a slot of a
// data page. `status` gets the page read's status.
int svrm_slot(SvrmHandle* h, uint32_t pos, const uint8_t** slot);
int svrm_slot_mut(SvrmHandle* h, uint32_t pos, uint8_t** slot);
int svrm_slot_alloc(SvrmHandle* h, uint32_t* pos);
int svrm_slot_free(SvrmHandle* h, uint32_t pos);
void svrm_key_from_record(const SvrmHeader& hdr, int k, const uint8_t* rec, uint8_t* norm);
void svrm_key_from_user(const SvrmHeader& hdr, int k, const uint8_t* user, uint8_t* norm);
void svrm_key_to_user(const SvrmHeader& hdr, int k, const uint8_t* norm, uint8_t* user);
// Trees: entries are key length + 8 bytes; comparisons on key + seq.
int svrm_tree_lower_bound(SvrmHandle* h, int k, const uint8_t* target, std::vector<uint8_t>* out, bool* found);
int svrm_tree_last_below(SvrmHandle* h, int k, const uint8_t* target, std::vector<uint8_t>* out, bool* found);
int svrm_tree_insert(SvrmHandle* h, int k, const uint8_t* entry);
int svrm_tree_remove(SvrmHandle* h, int k, const uint8_t* entry);
int svrm_tree_new(SvrmHandle* h, uint32_t* root);
int svrm_tree_drop(SvrmHandle* h, uint32_t root);
// Calls fn(slot position, slot) for every live record; stops at a non-zero
// return and gives it back.
template <class F>
int svrm_each_record(SvrmHandle* h, F fn) {
  for (uint32_t no = 1; no < h->hdr.pages; ++no) {
    const uint8_t* p = nullptr;
    int st = svrm_page(h, no, &p);
    if (st != 0) return st;
    if (p[0] != SVRM_PAGE_DATA) continue;
    uint32_t size = svrm_slot_size(h->hdr);
    for (uint32_t off = SVRM_DATA_HDR; off + size <= SVRM_PAGE; off += size) {
      if (svrm_be32(p + off) == 0) continue;
      st = fn(no * SVRM_PAGE + off, p + off);
      if (st != 0) return st;
      st = svrm_page(h, no, &p);  // fn may have moved the page into the dirty set
      if (st != 0) return st;
    }
  }
  return 0;
}

// ---- the call (svrm_ops.cc) ----
int svrm_call(uint16_t op, void* pos_block, void* data, uint32_t* data_len, void* key, uint8_t key_len, int8_t key_num);
// The handle a position block names, or null.
SvrmHandle* svrm_handle_of(const void* pos_block);
