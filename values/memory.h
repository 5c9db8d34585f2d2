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

void mem_copy(const void* src, void* dst, size_t n);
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
uint8_t* mem_hex_to_bytes(uint8_t* text, size_t n);

uint32_t num_add_flags(uint32_t a, uint32_t b, uint8_t* flags_out);
uint32_t num_sub_flags(uint32_t a, uint32_t b, uint8_t* flags_out);
uint16_t buf_crc16_update(const void* data, size_t n, uint16_t crc);

void* mem_alloc(size_t n);
void* mem_track_block(void* base, uint32_t handle, uint32_t size);
uint32_t mem_untrack_block(void* p);
void mem_free(void* p);
void mem_free_all();
void* mem_realloc(void* p, size_t n);
uint32_t mem_capacity(const void* p);
int buf_io_reserve(size_t n);
