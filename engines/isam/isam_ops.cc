// The engine's operations on an open pair and the update bracket that each
// one runs in.
//
// Bracket: the outermost begin loads the working state and reads the change
// counter once per driver call; an index whose stamp differs from it drops
// its cursor. A bracket that changes the file writes the incremented counter
// at its first dirty begin, before any other byte it changes, so that a
// writer killed midway still tells every other process that its cursors
// and node images are stale. Writers hold the use lock or the header lock
// exclusively, so nobody can look between the bump and the change.
//
// Crash order of the changes (nothing syncs; the guard is against a process
// that dies between two writes):
//   - write: every key is built first (a missing field leaves the file
//     untouched); the slot's allocation is persisted, the record written
//     live, and only then its keys inserted. A crash leaves at worst an
//     orphan record, which the checker reports and the rebuild indexes.
//   - rewrite in place: the new entries go in first, then the record, then
//     the old entries go out: a crash leaves the record under its old and
//     its new key, never under none.
//   - rewrite into a new slot (variable-length records): the record is
//     written to its new slot first; then per index the new entry comes in
//     and the old one goes out; the old slot is freed last.
//   - delete: the entries go out first, the slot is freed last.
//   - add index: the tree is filled before its description is appended; a
//     failure frees the tree.
// Readers check that an entry's record is live and holds the entry's key
// before they return it, and the uniqueness check counts only such
// entries, so an entry left behind by a crash is never returned as a
// foreign record nor taken for a duplicate.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engines/isam/isam.h"

int32_t g_isam_conflict_index = ISAM_NO_CONFLICT;
int32_t g_isam_conflict_record = -1;
IsamSlotLock g_isam_slot_lock = nullptr;
IsamEntry g_isam_found = {};

namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::vector<uint8_t>;

struct Bracket {
  int depth;
  bool dirty;
  bool counter_known;  // read during this driver call
  uint32_t counter;
  const IsamFileControl* fc;
};
Bracket g_bracket = {};

// Steps a walk over stale entries may take before it gives up.
constexpr uint32_t STALE_WALK_BOUND = 1u << 20;

int fail(int error) {
  g_isam_error = error;
  return -1;
}

bool is_cobol_pair(const IsamFileControl* fc) { return fc->file_type == ISAM_TYPE_COBOL_PAIR; }
bool has_dups(const IsamKeyDescriptor* d) { return (d->flags & KEY_DUPLICATES) != 0; }

void use_index(IsamFileControl* fc, int x) {
  g_isam.index = static_cast<int16_t>(x);
  g_isam.desc = fc->desc[x];
}

Bytes& record_buffer(const IsamFileControl* fc) {
  static Bytes buf;
  if (buf.size() < static_cast<size_t>(fc->rec_len) + 1) buf.resize(static_cast<size_t>(fc->rec_len) + 1);
  return buf;
}

int build_key(const uint8_t* record, uint32_t length, Key* out) {
  out->assign(ISAM_SAVED_KEY + 1, 0);
  return file_isam_build_key(record, length, out->data());
}

bool same_key(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, static_cast<size_t>(g_isam.desc->key_len)) == 0;
}

// Whether the entry's record is live and holds the entry's key in the
// current index; the record's bytes stay in buf. 1, 0, or -1.
int entry_sound(const IsamEntry& e, uint8_t* buf) {
  int live = isam_record_read_live(buf, e.ptr);
  if (live <= 0) return live;
  Key k;
  if (build_key(buf, g_isam.record_len, &k) != 0) {
    g_isam_error = 0;
    return 0;
  }
  return same_key(k.data(), e.key) ? 1 : 0;
}

// From the entry under the cursor, the first sound one in direction dir
// (1 forwards, -1 backwards) into e; 110 at the end.
int settle(int dir, IsamEntry* e, uint8_t* buf) {
  for (uint32_t steps = 0; steps < STALE_WALK_BOUND; ++steps) {
    if (isam_current(e) != 0) return -1;
    int sound = entry_sound(*e, buf);
    if (sound < 0) return -1;
    if (sound > 0) return 0;
    if ((dir > 0 ? isam_next() : isam_previous()) != 0) return -1;
  }
  return fail(ISAM_BAD_NODE);
}

void save_position(IsamFileControl* fc, const IsamEntry& e) {
  fc->current_record = static_cast<int32_t>(e.ptr);
  fc->saved_record = static_cast<int32_t>(e.ptr);
  fc->saved_dup = static_cast<int32_t>(e.dup);
  fc->saved_index = g_isam.index;
  std::memset(fc->saved_key, 0, sizeof fc->saved_key);
  std::memcpy(fc->saved_key, e.key, static_cast<size_t>(g_isam.desc->key_len));
  fc->pos_lost = 0;
  g_isam.desc->pos_state = 0;
  g_isam_found = e;
}

void save_record_position(IsamFileControl* fc, uint32_t record) {
  fc->current_record = static_cast<int32_t>(record);
  fc->saved_record = static_cast<int32_t>(record);
  fc->saved_dup = 0;
  fc->saved_index = fc->indexes;
  fc->pos_lost = 0;
  g_isam_found = {};
  g_isam_found.ptr = record;
}

// The cursors of every index but keep are dropped: a change of this
// process may have moved the nodes they stand on.
void drop_cursors(IsamFileControl* fc, int keep) {
  for (int x = 0; x < fc->indexes; ++x) {
    if (x != keep) fc->desc[x]->depth = 0;
  }
}

// Finds the entry (key, record) in the current index and leaves the cursor
// on it: 0, 1 when absent, -1 on error. The duplicate number found goes
// to dup_out.
int find_entry(const uint8_t* key, uint32_t record, uint32_t* dup_out = nullptr) {
  int r = isam_search(key, 0, 0);
  if (r < 0) return g_isam_error == ISAM_NOT_FOUND ? (g_isam_error = 0, 1) : -1;
  for (uint32_t steps = 0; r == 0 && steps < STALE_WALK_BOUND; ++steps) {
    IsamEntry e;
    if (isam_current(&e) != 0) break;
    if (!same_key(e.key, key)) return 1;
    if (e.ptr == record) {
      if (dup_out != nullptr) *dup_out = e.dup;
      return 0;
    }
    if (isam_next() != 0) break;
  }
  if (g_isam_error == ISAM_END) g_isam_error = 0;
  return g_isam_error != 0 ? -1 : 1;
}

// Moves the cursor past the entries of key (with duplicates: of key and
// entry numbers up to dup): 0, or -1 (110 at the end).
int pass_key(const uint8_t* key, bool dups, uint32_t dup) {
  for (uint32_t steps = 0; steps < STALE_WALK_BOUND; ++steps) {
    IsamEntry e;
    if (isam_current(&e) != 0) return -1;
    if (!same_key(e.key, key) || (dups && e.dup > dup)) return 0;
    if (isam_next() != 0) return -1;
  }
  return fail(ISAM_BAD_NODE);
}

int remove_entry(const uint8_t* key, uint32_t record) {
  int r = find_entry(key, record);
  if (r != 0) return r < 0 ? -1 : 0;
  return isam_delete_current();
}

// Every sound entry of key in the current index: the record holding it
// other than skip, or 0 when none; -1 on error; 2 records: -2.
int64_t unique_holder(const IsamFileControl* fc, const uint8_t* key, uint32_t skip) {
  int r = isam_search(key, 0, 0);
  if (r < 0) return g_isam_error == ISAM_NOT_FOUND ? (g_isam_error = 0, 0) : -1;
  if (r != 0) return 0;
  uint8_t* buf = record_buffer(fc).data();
  int64_t holder = 0;
  for (uint32_t steps = 0; steps < STALE_WALK_BOUND; ++steps) {
    IsamEntry e;
    if (isam_current(&e) != 0) break;
    if (!same_key(e.key, key)) break;
    if (e.ptr != skip) {
      int sound = entry_sound(e, buf);
      if (sound < 0) return -1;
      if (sound > 0) {
        if (holder != 0 && holder != e.ptr) return -2;
        holder = e.ptr;
      }
    }
    if (isam_next() != 0) break;
  }
  if (g_isam_error == ISAM_END) g_isam_error = 0;
  return g_isam_error != 0 ? -1 : holder;
}

int mark_dirty() {
  if (g_bracket.dirty) return 0;
  uint32_t next = g_bracket.counter + 1;
  // Told before the counter moves: a process that sees the two move
  // together keeps what this change leaves alone.
  isam_regions_announce(g_isam.fc);
  if (isam_header_put(IH_COUNTER, next) != 0) return -1;
  g_bracket.dirty = true;
  g_bracket.counter = next;
  isam_cache_counter(next);
  IsamFileControl* fc = g_isam.fc;
  for (int x = 0; x < fc->indexes; ++x) fc->desc[x]->stamp = static_cast<int32_t>(next);
  return 0;
}

bool parts_equal(const IsamKeyDescriptor* a, const IsamKeyDescriptor* b) {
  for (int i = 0; i < a->parts; ++i) {
    const IsamKeyPart& p = a->part[i];
    const IsamKeyPart& q = b->part[i];
    if (p.start != q.start || p.length != q.length || p.type != q.type || p.field != q.field) return false;
  }
  return true;
}

// The index a description names: equal part counts and either equal parts
// or equal names. -1 when none.
int match_index(const IsamFileControl* fc, const IsamKeyDescriptor* d) {
  for (int x = 0; x < fc->indexes; ++x) {
    const IsamKeyDescriptor* h = fc->desc[x];
    if (h->parts != d->parts) continue;
    if (parts_equal(h, d) || std::memcmp(h->name, d->name, sizeof d->name) == 0) return x;
  }
  return -1;
}

// ---- the current record found again ---------------------------------------------------

// Places the cursor of the current index relative to the current record:
// 0 on its entry, 1 before the entry that follows its place (it vanished
// or its entry is gone), -1 (112 without a current record).
int refind(IsamFileControl* fc) {
  IsamKeyDescriptor* d = g_isam.desc;
  uint32_t record = static_cast<uint32_t>(fc->current_record);
  if (record == 0) return fail(ISAM_NO_CURRENT);
  if (d->depth > 0 && d->stamp == static_cast<int32_t>(g_bracket.counter) && fc->pos_lost == 0 &&
      d->pos_state == 0 && fc->saved_index == g_isam.index && fc->saved_record == fc->current_record) {
    IsamEntry e;
    if (isam_current(&e) == 0 && e.ptr == record) return 0;
    g_isam_error = 0;
  }
  uint8_t* buf = record_buffer(fc).data();
  int live = isam_record_read_live(buf, record);
  if (live < 0) return -1;
  Key key(ISAM_SAVED_KEY + 1, 0);
  uint32_t dup = 0;
  if (fc->saved_index == g_isam.index && fc->saved_record == fc->current_record) {
    std::memcpy(key.data(), fc->saved_key, static_cast<size_t>(d->key_len));
    dup = static_cast<uint32_t>(fc->saved_dup);
  } else if (live > 0) {
    if (build_key(buf, g_isam.record_len, &key) != 0) return -1;
  } else {
    return fail(ISAM_NO_CURRENT);
  }
  if (live > 0) {
    uint32_t found = 0;
    int r = find_entry(key.data(), record, &found);
    if (r < 0) return -1;
    if (r == 0) {
      IsamEntry e;
      if (isam_current(&e) != 0) return -1;
      save_position(fc, e);
      return 0;
    }
  }
  fc->pos_lost = 1;
  if (isam_search_entry(key.data(), has_dups(d) ? dup : 0) < 0) return -1;
  // The entry at the place itself may still be there when only the record
  // is gone: the successor is the entry after it.
  IsamEntry e;
  if (isam_current(&e) == 0 && same_key(e.key, key.data()) && (!has_dups(d) || e.dup == dup) &&
      e.ptr == record) {
    if (isam_next() != 0 && g_isam_error != ISAM_END) return -1;
  }
  g_isam_error = 0;
  return 1;
}

// ---- record-number order ---------------------------------------------------------------

int high_record(uint32_t* high) { return isam_header_get(IH_HIGH_RECORD, high); }

// The first live record after `after` (0: from the start); 0 when none.
int64_t order_next(IsamFileControl* fc, uint32_t after, uint8_t* buf) {
  uint32_t high = 0;
  if (high_record(&high) != 0) return -1;
  if (!is_cobol_pair(fc)) {
    for (uint32_t r = after + 1; r <= high && r != 0; ++r) {
      int live = isam_record_read_live(buf, r);
      if (live < 0) return -1;
      if (live > 0) return r;
    }
    return 0;
  }
  uint32_t at = after < CH_DATA_HEADER ? CH_DATA_HEADER : after;
  bool skip_first = after >= CH_DATA_HEADER;
  for (uint32_t steps = 0; at < high && steps < STALE_WALK_BOUND * 64; ++steps) {
    int state = 0;
    uint32_t len = 0;
    if (isam_cobol_header_read(at, &state, &len) != 0) return -1;
    uint32_t span = isam_cobol_slot_span(state, len);
    if (span == 0) return fail(ISAM_BAD_FILE);
    if (state == COBOL_STATE_LIVE && !skip_first) {
      if (isam_record_read(buf, at) != 0) return -1;
      return at;
    }
    skip_first = false;
    at += span;
  }
  return 0;
}

// The last live record before `before` (0: from the end); 0 when none.
int64_t order_previous(IsamFileControl* fc, uint32_t before, uint8_t* buf) {
  uint32_t high = 0;
  if (high_record(&high) != 0) return -1;
  if (!is_cobol_pair(fc)) {
    uint32_t r = before == 0 || before > high + 1 ? high : before - 1;
    for (; r >= 1; --r) {
      int live = isam_record_read_live(buf, r);
      if (live < 0) return -1;
      if (live > 0) return r;
    }
    return 0;
  }
  // Slots have no backward links: walk from the start.
  int64_t last = 0;
  uint32_t at = CH_DATA_HEADER;
  uint32_t end = before == 0 ? high : before;
  for (uint32_t steps = 0; at < end && at < high && steps < STALE_WALK_BOUND * 64; ++steps) {
    int state = 0;
    uint32_t len = 0;
    if (isam_cobol_header_read(at, &state, &len) != 0) return -1;
    uint32_t span = isam_cobol_slot_span(state, len);
    if (span == 0) return fail(ISAM_BAD_FILE);
    if (state == COBOL_STATE_LIVE) last = at;
    at += span;
  }
  if (last != 0 && isam_record_read(buf, static_cast<uint32_t>(last)) != 0) return -1;
  return last;
}

// Whether record is a live record of the pair (COBOL: the offset of a live
// slot, found by walking the slots); its bytes into buf.
int order_live(IsamFileControl* fc, uint32_t record, uint8_t* buf) {
  if (record == 0) return 0;
  if (!is_cobol_pair(fc)) {
    uint32_t high = 0;
    if (high_record(&high) != 0) return -1;
    return record > high ? 0 : isam_record_read_live(buf, record);
  }
  if (record < CH_DATA_HEADER) return 0;
  int64_t at = 0;
  for (uint32_t steps = 0; steps < STALE_WALK_BOUND * 64; ++steps) {
    at = order_next(fc, static_cast<uint32_t>(at), buf);
    if (at <= 0 || at > record) return at < 0 ? -1 : 0;
    if (at == record) return 1;
  }
  return 0;
}

int order_read(IsamFileControl* fc, const uint8_t* in, int mode, uint8_t* out) {
  uint8_t* buf = record_buffer(fc).data();
  uint32_t cur = static_cast<uint32_t>(fc->current_record);
  uint32_t given = 0;
  if (mode >= 5 && in != nullptr) std::memcpy(&given, in, 4);
  int64_t r = 0;
  switch (mode) {
    case 0: r = order_next(fc, 0, buf); break;
    case 1: r = order_previous(fc, 0, buf); break;
    case 2:
    case 3:
      if (cur == 0) return fail(ISAM_NO_CURRENT);
      r = mode == 2 ? order_next(fc, cur, buf) : order_previous(fc, cur, buf);
      break;
    case 4: {
      if (cur == 0) return fail(ISAM_NOT_FOUND);
      int live = isam_record_read_live(buf, cur);
      if (live < 0) return -1;
      if (live == 0) return fail(ISAM_NO_CURRENT);
      r = cur;
      break;
    }
    case 5: {
      int live = order_live(fc, given, buf);
      if (live < 0) return -1;
      if (live == 0) return fail(ISAM_NOT_FOUND);
      r = given;
      break;
    }
    default: {
      if (given == 0 && mode == 7) return fail(ISAM_NOT_FOUND);
      int live = mode == 7 ? order_live(fc, given, buf) : 0;
      if (live < 0) return -1;
      r = live > 0 ? given : order_next(fc, given, buf);
      if (r == 0) return fail(ISAM_NOT_FOUND);
      break;
    }
  }
  if (r < 0) return -1;
  if (r == 0) return fail(ISAM_END);
  // Reads from the order above took the slot's bytes into buf.
  if (out != nullptr) std::memcpy(out, buf, g_isam.record_len);
  save_record_position(fc, static_cast<uint32_t>(r));
  return 0;
}

// ---- reads on an index -----------------------------------------------------------------

int tree_read(IsamFileControl* fc, int compare_len, const uint8_t* in, int mode, bool key_given, uint8_t* out) {
  IsamKeyDescriptor* d = g_isam.desc;
  if (d->root <= 0) return fail(ISAM_NOT_FOUND);
  uint8_t* buf = record_buffer(fc).data();
  IsamEntry e{};
  int dir = 1;
  switch (mode) {
    case 0:
      if (isam_first() != 0) return -1;
      break;
    case 1:
      if (isam_last() != 0) return -1;
      dir = -1;
      break;
    case 2:
    case 3:
    case 4: {
      if (fc->current_record == 0) {
        // 110 when the index is empty.
        if (isam_first() != 0) return -1;
        return fail(ISAM_NO_CURRENT);
      }
      int where = refind(fc);
      if (where < 0) return -1;
      if (mode == 4) {
        if (where != 0) return fail(ISAM_NO_CURRENT);
      } else if (mode == 2) {
        if (where == 0 && isam_next() != 0) return -1;
      } else {
        if (isam_previous() != 0) return -1;
        dir = -1;
      }
      break;
    }
    default: {
      Key key(ISAM_SAVED_KEY + 1, 0);
      if (key_given) {
        std::memcpy(key.data(), in, static_cast<size_t>(d->key_len));
      } else if (build_key(in, fc->rec_len, &key) != 0) {
        return -1;
      }
      fc->pos_lost = 1;
      int clen = compare_len > 0 ? compare_len : d->key_len;
      int r = isam_search(key.data(), clen, mode == 6 ? 2 : 0);
      if (r < 0) return g_isam_error == ISAM_END ? fail(ISAM_NOT_FOUND) : -1;
      if (r == 1 || (mode == 5 && r != 0)) return fail(ISAM_NOT_FOUND);
      if (settle(1, &e, buf) != 0) return g_isam_error == ISAM_END ? fail(ISAM_NOT_FOUND) : -1;
      if (mode == 5 && isam_compare_key(d, fc->file_type == ISAM_TYPE_MSORT, e.key, key.data(), clen) != 0) {
        return fail(ISAM_NOT_FOUND);
      }
      if (out != nullptr) std::memcpy(out, buf, g_isam.record_len);
      save_position(fc, e);
      return 0;
    }
  }
  if (settle(dir, &e, buf) != 0) return -1;
  if (out != nullptr) std::memcpy(out, buf, g_isam.record_len);
  save_position(fc, e);
  return 0;
}

int read_body(IsamFileControl* fc, const IsamKeyDescriptor* desc, int compare_len, const uint8_t* in, int mode,
              bool key_given, uint8_t* out) {
  int target = fc->current_index;
  if (desc != nullptr) {
    target = desc->parts == 0 ? fc->indexes : match_index(fc, desc);
    if (target < 0) return fail(ISAM_BAD_DESCRIPTION);
  }
  fc->current_index = static_cast<int16_t>(target);
  use_index(fc, target);
  if (target == fc->indexes) return order_read(fc, in, mode, out);
  if (mode >= 4 && (compare_len < -1 || compare_len > g_isam.desc->key_len)) return fail(ISAM_BAD_ARGUMENT);
  return tree_read(fc, compare_len, in, mode, key_given, out);
}

// ---- changes -----------------------------------------------------------------------------

int build_all(IsamFileControl* fc, const uint8_t* record, uint32_t length, std::vector<Key>* keys) {
  keys->assign(static_cast<size_t>(fc->indexes), Key());
  for (int x = 0; x < fc->indexes; ++x) {
    use_index(fc, x);
    if (build_key(record, length, &(*keys)[static_cast<size_t>(x)]) != 0) return -1;
  }
  return 0;
}

// The uniqueness check over the indexes without duplicates, from the last
// to the first (only those in `only` when given), ignoring record skip.
int check_unique(IsamFileControl* fc, const std::vector<Key>& keys, uint32_t skip, const std::vector<bool>* only) {
  int lowest = ISAM_NO_CONFLICT;
  int64_t holder = 0;
  for (int x = fc->indexes - 1; x >= 0; --x) {
    if (has_dups(fc->desc[x]) || (only != nullptr && !(*only)[static_cast<size_t>(x)])) continue;
    use_index(fc, x);
    int64_t h = unique_holder(fc, keys[static_cast<size_t>(x)].data(), skip);
    if (h == -1) return -1;
    if (h == 0) continue;
    lowest = x;
    if (h == -2 || (holder != 0 && holder != h)) {
      g_isam_conflict_index = x;
      g_isam_conflict_record = -1;
      return fail(ISAM_DUPLICATE);
    }
    holder = h;
  }
  if (lowest == ISAM_NO_CONFLICT) return 0;
  g_isam_conflict_index = lowest;
  g_isam_conflict_record = static_cast<int32_t>(holder);
  return fail(ISAM_DUPLICATE);
}

// Puts the cursor of the current index on (key, record) and makes it the
// current record.
int make_current(IsamFileControl* fc, const Key& key, uint32_t record) {
  int r = find_entry(key.data(), record);
  if (r != 0) return r < 0 ? -1 : fail(ISAM_NO_CURRENT);
  IsamEntry e;
  if (isam_current(&e) != 0) return -1;
  save_position(fc, e);
  return 0;
}

// Gives back a slot taken by a write that did not complete, keeping the
// write's error.
void give_back(uint32_t slot) {
  int32_t error = g_isam_error;
  isam_slot_release(slot);
  g_isam_error = error;
}

// The current record's bytes: it must be live (else 112).
int read_current(IsamFileControl* fc, Bytes* out) {
  uint32_t rec = static_cast<uint32_t>(fc->current_record);
  if (rec == 0) return fail(ISAM_NO_CURRENT);
  out->assign(fc->rec_len + 1u, 0);
  int live = isam_record_read_live(out->data(), rec);
  if (live < 0) return -1;
  return live == 0 ? fail(ISAM_NO_CURRENT) : 0;
}

int write_body(IsamFileControl* fc, const uint8_t* record, uint32_t length, int lock_mode, bool current) {
  uint32_t len = is_cobol_pair(fc) ? length : fc->rec_len;
  std::vector<Key> keys;
  if (build_all(fc, record, len, &keys) != 0) return -1;
  if (check_unique(fc, keys, 0, nullptr) != 0) return -1;
  if (mark_dirty() != 0) return -1;
  int32_t slot = isam_slot_alloc(len);
  if (slot < 0) return -1;
  uint32_t s = static_cast<uint32_t>(slot);
  if (g_isam_slot_lock != nullptr && g_isam_slot_lock(s, lock_mode) != 0) {
    g_isam_error = ISAM_RECORD_LOCKED;
    give_back(s);
    return -1;
  }
  // The record goes in deleted, its keys follow, and the status byte makes
  // it live last: a stop leaves entries on a dead record (skipped by
  // readers), never a live record no key reaches.
  if (isam_record_write(record, s, len, false) != 0) {
    give_back(s);
    return -1;
  }
  for (int x = 0; x < fc->indexes; ++x) {
    use_index(fc, x);
    if (isam_insert(keys[static_cast<size_t>(x)].data(), s, -1) == 0) continue;
    int32_t error = g_isam_error;
    for (int y = 0; y < x; ++y) {
      use_index(fc, y);
      remove_entry(keys[static_cast<size_t>(y)].data(), s);
    }
    g_isam_error = error;
    give_back(s);
    return -1;
  }
  if (isam_record_set_status(s, true) != 0) return -1;
  int keep = fc->current_index;
  use_index(fc, keep);
  drop_cursors(fc, -1);
  g_isam_found = {};
  g_isam_found.ptr = s;
  if (current) {
    if (keep == fc->indexes) {
      save_record_position(fc, s);
    } else if (make_current(fc, keys[static_cast<size_t>(keep)], s) != 0) {
      return -1;
    }
  }
  return 0;
}

int rewrite_body(IsamFileControl* fc, const uint8_t* record, uint32_t length) {
  uint32_t rec = static_cast<uint32_t>(fc->current_record);
  Bytes old;
  if (read_current(fc, &old) != 0) return -1;
  uint32_t old_len = g_isam.record_len;
  uint32_t len = is_cobol_pair(fc) ? length : fc->rec_len;
  std::vector<Key> before;
  std::vector<Key> after;
  if (build_all(fc, old.data(), old_len, &before) != 0 || build_all(fc, record, len, &after) != 0) return -1;
  std::vector<bool> changed(static_cast<size_t>(fc->indexes));
  for (int x = 0; x < fc->indexes; ++x) {
    use_index(fc, x);
    changed[static_cast<size_t>(x)] = !same_key(before[static_cast<size_t>(x)].data(), after[static_cast<size_t>(x)].data());
  }
  if (check_unique(fc, after, rec, &changed) != 0) return -1;
  if (mark_dirty() != 0) return -1;
  bool move = is_cobol_pair(fc) && fc->var_records != 0 && isam_cobol_slot_size(len) != isam_cobol_slot_size(old_len);
  uint32_t target = rec;
  if (move) {
    int32_t slot = isam_cobol_append(isam_cobol_slot_size(len));
    if (slot < 0) return -1;
    target = static_cast<uint32_t>(slot);
    if (isam_record_write(record, target, len) != 0) {
      give_back(target);
      return -1;
    }
    // Per index the new entry goes in before the old one goes out, so
    // that a crash between them never leaves the key unreachable: a
    // unique index then holds the key twice, each entry on a whole record.
    for (int x = 0; x < fc->indexes; ++x) {
      use_index(fc, x);
      if (isam_insert(after[static_cast<size_t>(x)].data(), target, -1) != 0) return -1;
      if (remove_entry(before[static_cast<size_t>(x)].data(), rec) != 0) return -1;
    }
    if (isam_slot_release(rec) != 0) return -1;
  } else {
    for (int x = 0; x < fc->indexes; ++x) {
      if (!changed[static_cast<size_t>(x)]) continue;
      use_index(fc, x);
      if (isam_insert(after[static_cast<size_t>(x)].data(), rec, -1) == 0) continue;
      int32_t error = g_isam_error;
      for (int y = 0; y < x; ++y) {
        if (!changed[static_cast<size_t>(y)]) continue;
        use_index(fc, y);
        remove_entry(after[static_cast<size_t>(y)].data(), rec);
      }
      g_isam_error = error;
      return -1;
    }
    if (isam_record_write(record, rec, len) != 0) return -1;
    for (int x = 0; x < fc->indexes; ++x) {
      if (!changed[static_cast<size_t>(x)]) continue;
      use_index(fc, x);
      if (remove_entry(before[static_cast<size_t>(x)].data(), rec) != 0) return -1;
    }
  }
  int keep = fc->current_index;
  use_index(fc, keep);
  drop_cursors(fc, -1);
  if (keep == fc->indexes) {
    save_record_position(fc, target);
    return 0;
  }
  return make_current(fc, after[static_cast<size_t>(keep)], target);
}

int delete_body(IsamFileControl* fc) {
  uint32_t rec = static_cast<uint32_t>(fc->current_record);
  Bytes old;
  if (read_current(fc, &old) != 0) return -1;
  std::vector<Key> keys;
  if (build_all(fc, old.data(), g_isam.record_len, &keys) != 0) return -1;
  if (mark_dirty() != 0) return -1;
  // Dead before its keys go out (see write_body).
  if (isam_record_set_status(rec, false) != 0) return -1;
  int keep = fc->current_index;
  for (int x = 0; x < fc->indexes; ++x) {
    use_index(fc, x);
    uint32_t dup = 0;
    int r = find_entry(keys[static_cast<size_t>(x)].data(), rec, &dup);
    if (r < 0) return -1;
    if (r == 0 && isam_delete_current() != 0) return -1;
    if (x == keep) {
      // The deleted record stays current: its place in this index is
      // where next and previous go on from.
      std::memset(fc->saved_key, 0, sizeof fc->saved_key);
      std::memcpy(fc->saved_key, keys[static_cast<size_t>(x)].data(), static_cast<size_t>(g_isam.desc->key_len));
      fc->saved_dup = static_cast<int32_t>(dup);
      fc->saved_record = static_cast<int32_t>(rec);
      fc->saved_index = static_cast<int16_t>(x);
    }
  }
  if (isam_slot_release(rec) != 0) return -1;
  use_index(fc, keep);
  drop_cursors(fc, -1);
  fc->pos_lost = 1;
  return 0;
}

// Fills the tree of d (its root set) from every live record.
int fill_tree(IsamFileControl* fc, IsamKeyDescriptor* d, bool report_conflicts, IsamReportSink sink, void* context) {
  uint8_t* buf = record_buffer(fc).data();
  IsamKeyDescriptor* saved = g_isam.desc;
  int rc = 0;
  int64_t r = order_next(fc, 0, buf);
  for (; r > 0; r = order_next(fc, static_cast<uint32_t>(r), buf)) {
    g_isam.desc = d;
    Key key;
    if (build_key(buf, g_isam.record_len, &key) != 0) {
      rc = -1;
      break;
    }
    if (!has_dups(d)) {
      int s = isam_search(key.data(), 0, 0);
      if (s < 0) {
        rc = -1;
        break;
      }
      if (s == 0) {
        if (!report_conflicts) {
          rc = fail(ISAM_DUPLICATE);
          break;
        }
        char line[96];
        std::snprintf(line, sizeof line, "record %u left out: its key is another record's", static_cast<uint32_t>(r));
        sink(context, line);
        continue;
      }
    }
    if (isam_insert(key.data(), static_cast<uint32_t>(r), -1) != 0) {
      rc = -1;
      break;
    }
  }
  if (rc == 0 && r < 0) rc = -1;
  g_isam.desc = saved;
  return rc;
}

int add_index_body(IsamFileControl* fc, const IsamKeyDescriptor* in) {
  if (fc->indexes >= ISAM_MAX_INDEXES) return fail(ISAM_BAD_DESCRIPTION);
  if (in->parts == 0 || isam_check_description(fc, in) != 0) return fail(ISAM_BAD_DESCRIPTION);
  if (match_index(fc, in) >= 0) return fail(ISAM_BAD_DESCRIPTION);
  if (fc->node_size < isam_min_node_size(fc->file_type, fc->counter_width, in)) return fail(ISAM_BAD_DESCRIPTION);
  if (mark_dirty() != 0) return -1;
  IsamKeyDescriptor d = *in;
  isam_derive_sizes(fc, &d);
  d.depth = 0;
  d.root = isam_new_root(fc->indexes);
  if (d.root < 0) return -1;
  int keep = fc->current_index;
  int rc = fill_tree(fc, &d, false, nullptr, nullptr);
  if (rc == 0) {
    g_isam.desc = &d;
    rc = file_isam_add_description(&d);
  }
  if (rc != 0) {
    int32_t error = g_isam_error;
    g_isam.desc = &d;
    isam_free_tree(d.root);
    g_isam_error = error;
  }
  // The record-number order moved one place up.
  if (rc == 0 && keep == fc->indexes - 1) keep = fc->indexes;
  fc->current_index = static_cast<int16_t>(keep);
  use_index(fc, keep);
  fc->desc[fc->indexes - 1]->stamp = static_cast<int32_t>(g_bracket.counter);
  return rc;
}

}  // namespace

// ---- the bracket ----------------------------------------------------------------------------

void isam_forget_counter() {
  g_bracket.counter_known = false;
  isam_lockless_end();
}

int isam_begin(IsamFileControl* fc, int mode) {
  if (g_bracket.depth > 0) {
    if (mode == 1) {
      ++g_bracket.depth;
      return 0;
    }
    return fail(206);
  }
  if (mode != 0 && mode != 1) return fail(ISAM_NO_CURSOR);
  int index = fc->current_index;
  if (index < 0 || index > fc->indexes) index = 0;
  if (!g_bracket.counter_known || g_bracket.fc != fc) {
    isam_load(fc, index);
    g_bracket.counter = g_isam_counter;
    g_bracket.counter_known = true;
    g_bracket.fc = fc;
  } else {
    static uint8_t key[ISAM_SAVED_KEY + 1];
    g_isam.fc = fc;
    g_isam.node_size = fc->node_size;
    g_isam.key = key;
    g_isam_host.select(fc->pair);
    use_index(fc, index);
  }
  g_bracket.depth = 1;
  g_bracket.dirty = false;
  for (int x = 0; x < fc->indexes; ++x) {
    IsamKeyDescriptor* d = fc->desc[x];
    if (d->stamp != static_cast<int32_t>(g_bracket.counter)) {
      d->stamp = static_cast<int32_t>(g_bracket.counter);
      d->depth = 0;
    }
  }
  return 0;
}

int isam_begin_dirty(IsamFileControl* fc, int mode) {
  if (isam_begin(fc, mode) != 0) return -1;
  if (mark_dirty() == 0) return 0;
  isam_end();
  return -1;
}

int isam_end() {
  if (g_bracket.depth < 1) return fail(ISAM_NO_CURSOR);
  if (--g_bracket.depth > 0) return g_isam_error != 0 ? -1 : 0;
  if (g_bracket.dirty && g_isam.fc != nullptr && is_cobol_pair(g_isam.fc)) {
    // The index file's second stamp tells when the file last changed.
    uint8_t stamp[CH_STAMP_LEN];
    isam_cobol_stamp(stamp);
    if (file_isam_os_write_at(CH_STAMP_AGAIN, stamp, CH_STAMP_LEN, 0) != CH_STAMP_LEN && g_isam_error == 0) {
      g_isam_error = ISAM_BAD_FILE;
    }
  }
  g_bracket.dirty = false;
  return g_isam_error != 0 ? -1 : 0;
}

int isam_end_ok() {
  g_isam_error = 0;
  return isam_end();
}

int isam_bracket_depth() { return g_bracket.depth; }

namespace {

// What an operation may move of a pair's state: its control record, the
// cursors of its indexes and the entry found last.
struct Snapshot {
  IsamFileControl fc;
  IsamKeyDescriptor desc[ISAM_MAX_INDEXES + 1];
  IsamEntry found;
};
Snapshot g_snapshot;

void snapshot_take(const IsamFileControl* fc) {
  g_snapshot.fc = *fc;
  for (int x = 0; x <= fc->indexes && x <= ISAM_MAX_INDEXES; ++x) {
    if (fc->desc[x] != nullptr) g_snapshot.desc[x] = *fc->desc[x];
  }
  g_snapshot.found = g_isam_found;
}

void snapshot_restore(IsamFileControl* fc) {
  *fc = g_snapshot.fc;
  for (int x = 0; x <= fc->indexes && x <= ISAM_MAX_INDEXES; ++x) {
    if (fc->desc[x] != nullptr) *fc->desc[x] = g_snapshot.desc[x];
  }
  g_isam_found = g_snapshot.found;
}

// Runs body in a bracket: its error survives the end. A read running
// without the use lock while a writer began (the counter moved before it
// was done) runs again from the state it started in, now under the lock;
// its answer, error or success, may have mixed both sides of the change.
template <class F>
int bracketed(IsamFileControl* fc, F&& body) {
  g_isam_error = 0;
  bool lockless = g_bracket.depth == 0 && isam_lockless_active();
  if (lockless) snapshot_take(fc);
  if (isam_begin(fc, 1) != 0) return -1;
  int rc = body();
  if (lockless && !isam_lockless_confirm()) {
    isam_end();
    snapshot_restore(fc);
    if (isam_lockless_failed()) return fail(ISAM_BAD_FILE);
    isam_lockless_settle();
    g_bracket.counter_known = false;
    g_isam_error = 0;
    if (isam_begin(fc, 1) != 0) return -1;
    rc = body();
  }
  if (rc == 0) return isam_end_ok();
  isam_end();
  if (g_isam_error == 0) g_isam_error = ISAM_BAD_FILE;
  return -1;
}

}  // namespace

// ---- operations ------------------------------------------------------------------------------

int file_isam_read(IsamFileControl* fc, const IsamKeyDescriptor* desc, int compare_len, const uint8_t* in, int mode,
                   bool key_given, uint8_t* out) {
  if (mode < 0 || mode > 7) return fail(ISAM_BAD_ARGUMENT);
  return bracketed(fc, [&] { return read_body(fc, desc, compare_len, in, mode, key_given, out); });
}

int file_isam_select(IsamFileControl* fc, int index) {
  if (index < 0 || index > fc->indexes) return fail(ISAM_BAD_ARGUMENT);
  fc->current_index = static_cast<int16_t>(index);
  return 0;
}

int file_isam_write(IsamFileControl* fc, const uint8_t* record, uint32_t length, int lock_mode, bool make_current) {
  g_isam_conflict_index = ISAM_NO_CONFLICT;
  g_isam_conflict_record = -1;
  return bracketed(fc, [&] { return write_body(fc, record, length, lock_mode, make_current); });
}

int file_isam_write_current(IsamFileControl* fc, const uint8_t* record, uint32_t length, int lock_mode) {
  return file_isam_write(fc, record, length, lock_mode, true);
}

int file_isam_rewrite(IsamFileControl* fc, const uint8_t* record, uint32_t length) {
  g_isam_conflict_index = ISAM_NO_CONFLICT;
  g_isam_conflict_record = -1;
  return bracketed(fc, [&] { return rewrite_body(fc, record, length); });
}

int file_isam_delete(IsamFileControl* fc) {
  return bracketed(fc, [&] { return delete_body(fc); });
}

int file_isam_add_index(IsamFileControl* fc, const IsamKeyDescriptor* desc) {
  return bracketed(fc, [&] { return add_index_body(fc, desc); });
}

int file_isam_remove_index(IsamFileControl* fc, const IsamKeyDescriptor* desc) {
  return bracketed(fc, [&] {
    int x = match_index(fc, desc);
    if (x < 0) return fail(ISAM_BAD_DESCRIPTION);
    if (x == 0) return fail(109);
    if (mark_dirty() != 0) return -1;
    int keep = fc->current_index;
    int rc = file_isam_remove_description(x);
    // file_isam_remove_description loaded the primary index again.
    g_bracket.counter = g_isam_counter;
    if (keep == x) {
      keep = 0;
    } else if (keep > x) {
      --keep;
    }
    if (keep > fc->indexes) keep = fc->indexes;
    fc->current_index = static_cast<int16_t>(keep);
    if (fc->saved_index == x) fc->saved_index = -1;
    if (fc->saved_index > x) --fc->saved_index;
    use_index(fc, keep);
    return rc;
  });
}

namespace {

// Sort names are padded with blanks by ADDSORT and by the lookups, with
// zero bytes by the MSORT statement's create: either padding names the
// same sort.
bool same_sort_name(const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < sizeof IsamKeyDescriptor::name; ++i) {
    uint8_t x = a[i] == 0 ? ' ' : a[i];
    uint8_t y = b[i] == 0 ? ' ' : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int file_isam_find_index(IsamFileControl* fc, IsamKeyDescriptor* out, const uint8_t* name) {
  for (int x = fc->indexes - 1; x >= 0; --x) {
    if (same_sort_name(fc->desc[x]->name, name)) {
      if (out != nullptr) *out = *fc->desc[x];
      return x + 1;
    }
  }
  return fail(ISAM_NO_INDEX);
}

int file_isam_current_key(IsamFileControl* fc, uint8_t* out) {
  return bracketed(fc, [&] {
    if (fc->current_index >= fc->indexes) return fail(ISAM_BAD_ARGUMENT);
    if (fc->current_record == 0) return fail(ISAM_NO_CURRENT);
    if (fc->saved_index == fc->current_index && fc->saved_record == fc->current_record) {
      std::memcpy(out, fc->saved_key, static_cast<size_t>(g_isam.desc->key_len));
      return 0;
    }
    uint8_t* buf = record_buffer(fc).data();
    int live = isam_record_read_live(buf, static_cast<uint32_t>(fc->current_record));
    if (live <= 0) return live < 0 ? -1 : fail(ISAM_NO_CURRENT);
    Key key;
    if (build_key(buf, g_isam.record_len, &key) != 0) return -1;
    std::memcpy(out, key.data(), static_cast<size_t>(g_isam.desc->key_len));
    return 0;
  });
}

int file_isam_seek(IsamFileControl* fc, const uint8_t* key, uint32_t dup, uint32_t record, bool backwards,
                   bool inclusive, uint8_t* out) {
  return bracketed(fc, [&] {
    use_index(fc, fc->current_index);
    IsamKeyDescriptor* d = g_isam.desc;
    if (d->root <= 0) return fail(ISAM_END);
    uint8_t* buf = record_buffer(fc).data();
    IsamEntry e{};
    bool exact = false;
    int r = 0;
    // The cursor still on the entry saved last (nothing moved it, the
    // counter stands still): no search from the root.
    if (record != 0 && d->depth > 0 && d->stamp == static_cast<int32_t>(g_bracket.counter) && fc->pos_lost == 0 &&
        d->pos_state == 0 && fc->saved_index == g_isam.index && fc->saved_record == static_cast<int32_t>(record)) {
      if (isam_current(&e) == 0 && e.ptr == record && same_key(e.key, key) && (!has_dups(d) || e.dup == dup)) {
        exact = true;
      }
      g_isam_error = 0;
    }
    if (!exact) r = isam_search_entry(key, has_dups(d) ? dup : 0);
    if (r < 0) return -1;
    if (r == 0 && !exact) {
      if (isam_current(&e) != 0) return -1;
      exact = same_key(e.key, key) && (!has_dups(d) || e.dup == dup) && (record == 0 || e.ptr == record);
      // A unique index may still hold another entry of the key (a change
      // cut short): the exact one may follow.
      if (!exact && record != 0 && same_key(e.key, key) && !has_dups(d)) {
        uint32_t found = 0;
        int f = find_entry(key, record, &found);
        if (f < 0) return -1;
        if (f == 0) {
          exact = true;
        } else if (isam_search_entry(key, 0) < 0) {
          return -1;
        }
      }
    }
    if (!backwards) {
      if (exact && !inclusive && isam_next() != 0) return -1;
      // The entry read last is gone, or its key now names another record
      // (removed and written again): the step onwards goes past that key,
      // which the reader has had, in a unique index; in one with
      // duplicates past that key's entry number.
      if (!exact && !inclusive && r == 0 && pass_key(key, has_dups(d), dup) != 0) return -1;
      if (settle(1, &e, buf) != 0) return -1;
    } else {
      if (!(exact && inclusive) && isam_previous() != 0) return -1;
      if (settle(-1, &e, buf) != 0) return -1;
    }
    if (out != nullptr) std::memcpy(out, buf, g_isam.record_len);
    save_position(fc, e);
    return 0;
  });
}

namespace {

__attribute__((format(printf, 3, 4))) void tell(IsamReportSink sink, void* context, const char* fmt, ...) {
  if (sink == nullptr) return;
  char line[128];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  sink(context, line);
}

// A record whose unique key an earlier live record already holds (a COBOL
// slot move cut short leaves the record in both slots) is given back, so
// that every index can hold every live record afterwards.
int drop_conflicts(IsamFileControl* fc, IsamReportSink sink, void* context) {
  std::vector<std::map<std::string, uint32_t>> held(static_cast<size_t>(fc->indexes));
  uint8_t* buf = record_buffer(fc).data();
  IsamKeyDescriptor* saved = g_isam.desc;
  int rc = 0;
  int64_t r = order_next(fc, 0, buf);
  for (; r > 0 && rc == 0; r = order_next(fc, static_cast<uint32_t>(r), buf)) {
    uint32_t rec = static_cast<uint32_t>(r);
    uint32_t other = 0;
    std::vector<std::string> keys(held.size());
    for (int x = 0; x < fc->indexes && other == 0; ++x) {
      if (has_dups(fc->desc[x])) continue;
      g_isam.desc = fc->desc[x];
      Key key;
      if (build_key(buf, g_isam.record_len, &key) != 0) {
        rc = -1;
        break;
      }
      keys[x].assign(reinterpret_cast<const char*>(key.data()), static_cast<size_t>(fc->desc[x]->key_len));
      auto it = held[x].find(keys[x]);
      if (it != held[x].end()) other = it->second;
    }
    if (rc != 0) break;
    if (other != 0) {
      tell(sink, context, "record %u removed: record %u holds its unique key", rec, other);
      g_isam.desc = saved;
      if (isam_slot_release(rec) != 0) rc = -1;
      continue;
    }
    for (size_t x = 0; x < held.size(); ++x) {
      if (!keys[x].empty()) held[x].emplace(keys[x], rec);
    }
  }
  g_isam.desc = saved;
  return r < 0 ? -1 : rc;
}

// Gives back what the checker finds that nothing reaches: nodes first, so
// that a slot's list node can come from them, then the unlisted slots.
int give_back_leaks(IsamFileControl* fc, IsamReportSink sink, void* context) {
  IsamLeaks leaks;
  IsamCheckResult r = isam_check_loaded(nullptr, nullptr, &leaks);
  use_index(fc, fc->current_index);
  if (r == ISAM_CHECK_DAMAGE) return fail(ISAM_BAD_FILE);
  if (leaks.data_end != 0) {
    tell(sink, context, "data file cut back to its recorded end %u", leaks.data_end);
    if (ftruncate(g_isam_host.descriptor(fc->pair, 1), static_cast<off_t>(leaks.data_end)) != 0) return fail(errno);
  }
  for (uint32_t n : leaks.nodes) {
    if (isam_node_release(n) != 0) return -1;
  }
  if (!leaks.nodes.empty()) tell(sink, context, "%zu unreached nodes given back", leaks.nodes.size());
  for (uint32_t slot : leaks.slots) {
    if (isam_slot_release(slot, true) != 0) return -1;
  }
  if (!leaks.slots.empty()) tell(sink, context, "%zu unlisted record slots given back", leaks.slots.size());
  return 0;
}

}  // namespace

int file_isam_rebuild(IsamFileControl* fc, IsamReportSink sink, void* context) {
  return bracketed(fc, [&] {
    if (mark_dirty() != 0) return -1;
    if (drop_conflicts(fc, sink, context) != 0) return -1;
    for (int x = 0; x < fc->indexes; ++x) {
      IsamKeyDescriptor* d = fc->desc[x];
      IsamKeyDescriptor fresh = *d;
      fresh.depth = 0;
      fresh.root = isam_new_root(x);
      if (fresh.root < 0) return -1;
      if (fill_tree(fc, &fresh, true, sink, context) != 0) {
        int32_t error = g_isam_error;
        g_isam.desc = &fresh;
        isam_free_tree(fresh.root);
        g_isam_error = error;
        return -1;
      }
      // The description points at the new tree before the old one is
      // freed: a crash in between leaks the old tree's nodes, which the
      // next rebuild gives back.
      int32_t old = d->root;
      if (file_isam_set_root(x, fresh.root) != 0) return -1;
      d->root = fresh.root;
      d->depth = 0;
      IsamKeyDescriptor gone = *d;
      gone.root = old;
      g_isam.desc = &gone;
      if (isam_free_tree(old) != 0) return -1;
      g_isam.desc = d;
    }
    if (give_back_leaks(fc, sink, context) != 0) return -1;
    fc->current_record = 0;
    return 0;
  });
}
