// Record writes held back in the process until the writer lets them go.
//
// A transaction's rewrite of a record may wait here instead of reaching
// the file at once: the kernel could write a changed page back to the disk
// at any moment, and the before image in the transaction log must be on
// disk first, so a change that reached the file would cost a sync of the
// log of its own. Held here, many changes share one sync, made when they
// are let go (files/local_driver.cc, file_local_write_held).
//
// Only the whole record of a classic SORT/DIRECT file whose record lock
// the process holds is held (set up by the writer through
// g_hold_record_writes around one driver call): no other process reads or
// writes that record meanwhile, and this process's reads of it get the
// held bytes laid over what the file gives (held_overlay).
//
// Invariants: at most one entry per (file, offset), always of the same
// length (a record's slot); a write that would overlap an entry otherwise
// is refused, never reordered. Nothing held outlives the file's state: the
// writer lets everything go before a close.
#pragma once

#include <cstdint>

struct OpenFileState;

// Set by the writer around one driver call whose record write may be held.
extern uint8_t g_hold_record_writes;

// Bytes held before the writer must let them go (its limit).
constexpr uint64_t HELD_WRITES_LIMIT = 16ull << 20;

// Holds a copy of the write: false when it overlaps a held one otherwise
// than exactly (nothing is held then).
bool held_put(OpenFileState* state, uint64_t offset, const uint8_t* bytes, uint32_t length);
bool held_any();
uint64_t held_bytes();
// Writes held so far, counted (a write again of a held record counts too).
uint64_t held_puts();
// The state holds writes.
bool held_by(const OpenFileState* state);
// Lays the held bytes of state over [offset, offset + length) of buffer.
void held_overlay(const OpenFileState* state, uint64_t offset, uint8_t* buffer, uint32_t length);

// One held write, in the order held.
struct HeldWrite {
  OpenFileState* state;
  uint64_t offset;
  const uint8_t* bytes;
  uint32_t length;
};
// The n-th held write (0 = the oldest), for the writer that lets them go.
uint32_t held_count();
HeldWrite held_at(uint32_t i);
// The files that hold writes, in the order of their first.
uint32_t held_file_count();
OpenFileState* held_file_at(uint32_t i);
// Forgets every held write (written out, or given up).
void held_clear();
