// Byte primitives and the tracked allocator.
//
// The search routines return a pointer ONE PAST (or one below) the byte they
// find, and their callers are written against that.
#pragma once

#include <cstddef>
#include <cstdint>

// The 12-byte header in front of every tracked block. Host pointers do not
// fit a 32-bit word, so `next` and `handle` are block numbers in the
// allocator's table (0 ends the list); `capacity` is the usable size.
struct MemBlockHeader {
  uint32_t next;
  uint32_t handle;
  uint32_t capacity;
};
static_assert(sizeof(MemBlockHeader) == 12);

extern uint32_t g_mem_blocks;  // handle of the newest tracked block, 0 = none

// ---- byte primitives ----------------------------------------------------------
// A count of 0 does nothing: searches give null, compares "equal" (0, or -1
// for the mismatch indexes). "last" pointers name the last byte of an area
// that the routine walks downward.
void mem_copy(const void* src, void* dst, size_t n);  // any overlap
void mem_copy_dwords(const void* src, void* dst, size_t n);
void mem_copy_backward(const void* src_last, void* dst_last, size_t n);
void mem_zero(void* dst, size_t n);
void mem_zero_dwords(void* dst, size_t n);
void mem_fill(uint8_t byte, void* dst, size_t n);
int mem_compare(const void* a, const void* b, size_t n);
long mem_mismatch(const void* a, const void* b, size_t n);
long mem_rmismatch(const void* a_last, const void* b_last, size_t n);
long mem_mismatch_nocase(const void* a, const void* b, size_t n);
uint8_t* mem_find_byte(uint8_t byte, const void* p, size_t n);
uint8_t* mem_rfind_byte(uint8_t byte, const void* p_last, size_t n);
uint8_t* mem_find_byte_at_least(uint8_t byte, const void* p, size_t n);
uint8_t* mem_skip_byte(uint8_t byte, const void* p, size_t n);
uint8_t* mem_rskip_byte(uint8_t byte, const void* p_last, size_t n);
int mem_compare_counted(const void* a, uint16_t len_a, const void* b, uint16_t len_b);
uint8_t* mem_store_be_dword(void* dst, uint32_t value);
// Big-endian loads: the 16- and 32-bit numbers of statement code, program
// images and file headers.
inline uint16_t mem_load_be_word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t mem_load_be_dword(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Hexadecimal text (0-9, A-F only) to bytes in place; an odd count gives a
// leading zero nibble. Returns the end of the bytes; any other character
// raises 26 and leaves the text as it was (guarded: returns text).
uint8_t* mem_hex_to_bytes(uint8_t* text, size_t n);

// a + b; flags: 2 for a signed overflow, plus 1 for an unsigned carry.
uint32_t num_add_flags(uint32_t a, uint32_t b, uint8_t* flags_out);
// b - a (note the order); flags: 0xFF for a signed overflow, else 0.
uint32_t num_sub_flags(uint32_t a, uint32_t b, uint8_t* flags_out);
// CRC-16, reflected polynomial 0x8005 (0xA001), no final XOR; continues
// from crc ("123456789" from 0 gives 0xBB3D).
uint16_t buf_crc16_update(const void* data, size_t n, uint16_t crc);

// ---- the resolution epoch -----------------------------------------------------
// Anything kept from resolving a variable reference (which slot a program's
// reference entry names, which block a slot holds) stays true only while
// nothing has moved or rebound since. Every allocation, reallocation and
// free below bumps this count, and so do every write of a program's
// reference table and of the variable store's slot table and block layout
// (language/ and interpreter/ call mem_bump_epoch for theirs). A value
// remembered beside the epoch it was read in is valid while the epoch is
// unchanged; 64 bits never wrap in a session.
extern uint64_t g_mem_epoch;
inline void mem_bump_epoch() { ++g_mem_epoch; }

// ---- the tracked allocator ---------------------------------------------------
// A request of n bytes takes n rounded up to a multiple of 128, plus 28
// bytes; the capacity is that size minus the header (0 -> 16, 1 -> 144,
// 1000 -> 1040). Blocks are zero-filled and 16-byte aligned. The allocator
// never raises: it returns null and the caller reports its own error (33 as
// a rule).
void* mem_alloc(size_t n);
// Links a block whose slot `handle` already holds its host memory: fills the
// header at base and makes it the list head; returns base + 12.
void* mem_track_block(void* base, uint32_t handle, uint32_t size);
// Unlinks a tracked block and returns its handle (0 when p is not a live
// tracked block, which is then left alone).
uint32_t mem_untrack_block(void* p);
void mem_free(void* p);  // null or an untracked pointer: nothing happens
// Frees every tracked block in one sweep (the last phase of ending a
// session); the I/O buffer goes with them.
void mem_free_all();
// p itself when its capacity holds n bytes; else a new block holding p's
// contents, p freed. Null when there is no memory, p then left as it was.
void* mem_realloc(void* p, size_t n);
uint32_t mem_capacity(const void* p);
uint32_t mem_block_count();
// Untracked host memory for a cache the session can do with less of (or
// without): not zero-filled, not swept at exit, given back with
// mem_host_free. Null when there is no memory.
void* mem_host_alloc(size_t n);
void mem_host_free(void* p);
// Test hook: the nth mem_alloc or mem_host_alloc from now fails (1 = the
// next); 0 disarms.
void mem_fail_nth_alloc(uint32_t nth);
// Test hook: the failure the hook above still waits for (0 = none).
uint32_t mem_fail_pending();
// Test hook: a mem_alloc that would take the live tracked blocks past this
// many host bytes fails as an exhausted host would (0 = no limit). The fuzz
// targets use it so that a configuration asking for gigabytes exercises the
// "not enough memory" paths instead of the fuzzer's memory ceiling.
void mem_set_budget(uint64_t bytes);

// ---- the shared I/O buffer ---------------------------------------------------
// A 16-bit length in native byte order, then the record bytes. Owned for
// one operation by whoever fills it.
extern uint8_t* g_io_buffer;
extern uint32_t g_io_buffer_cap;
// Makes the I/O buffer hold at least (n + 5) rounded down to a multiple of
// 4 bytes: 0, or 32 ("Record Too Large for Buffer") for the caller to raise
// when there is no memory, the old buffer then kept as it was. A grown
// buffer does not keep the old contents.
int buf_io_reserve(size_t n);
