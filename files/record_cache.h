// Records of one keyed file kept between operations, beside the index
// nodes the keyed engine keeps: a READ whose record is here and whose
// file has not changed since (files/change_segment.h) reads nothing.
//
// One file at a time (the owner); any other file's operation starts
// afresh. Every write of the owner's bytes forgets the records it
// overlaps before it goes out, and a record written by a transfer is kept
// as written. Bounded: past RCACHE_LIMIT bytes it starts again empty.
#pragma once

#include <cstdint>

struct OpenFileState;

constexpr uint64_t RCACHE_LIMIT = 64ull << 20;

// At the start of an operation: keeps the records when owner is the
// owner already and keep is true; else empties the cache for owner.
void rcache_begin(const OpenFileState* owner, bool keep);
// Empties it (no owner); drop empties it when owner is its owner.
void rcache_clear();
void rcache_drop(const OpenFileState* owner);
bool rcache_get(const OpenFileState* owner, uint64_t offset, uint8_t* out, uint32_t length);
// A scan's look ahead: where the records at offsets[0..n) lie in the
// cache (out[i] null when one is not kept with that length), looked up
// together so their misses overlap. Nothing changes; a pointer stays good
// while rcache_stamp() stays as it was.
void rcache_find_many(const OpenFileState* owner, const uint64_t* offsets, uint32_t n, uint32_t length,
                      const uint8_t** out);
// Moves whenever a kept record could move or go (a put, a forget, an
// empty cache, another owner).
extern uint64_t g_rcache_stamp;
inline uint64_t rcache_stamp() { return g_rcache_stamp; }
void rcache_put(const OpenFileState* owner, uint64_t offset, const uint8_t* data, uint32_t length);
// Forgets every record of owner that overlaps [offset, offset + length).
void rcache_forget(const OpenFileState* owner, uint64_t offset, uint64_t length);
