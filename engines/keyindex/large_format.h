// On-disk layout of a large-format keyed file: a SORT/DIRECT file created
// with maximum records 0, whose index blocks, directory pages and record
// slots sit at 48-bit offsets that grow with the file. Numbers are
// big-endian; offsets take 6 bytes.
//
//   File layout
//   OFFSET SIZE DESCRIPTION
//        0   26 LocalFileHeader: type 2, maximum records 0, block count 0
//       26   42 LargeIndexHeader
//       68  632 zero
//      700 6000 a directory page: first entry 6700, the rest zero (never read)
//     6700 6000 first-level directory: entry i = the second-level page of
//               records i*1,000,000 .. i*1,000,000 + 999,999
//    12700 6000 second-level page of records 0 .. 999,999
//    18700 1024 the root node
//   Without records (record length 0) there is no directory: the root is
//   at 700 and a new file is 1,724 bytes long.
//
//   LargeIndexHeader (42 bytes at offset 26)
//   OFFSET SIZE DESCRIPTION
//        0    1 index type: 5 with records, 6 without
//        1    1 key length
//        2    2 record length
//        4    2 block size (1024)
//        6    4 record count: keys, and the number of the next new record
//       10    6 next free offset: the end of the allocated space
//       16    6 free-record list head: data offset, 0 = empty
//       22    6 free-block list head: block offset, 0 = empty
//       28    6 root node offset
//       34    8 0xFF each, never read by any other writer; byte 41 is 0x00
//               while a change of the tree runs, so that the next writer
//               finds a change a stopped process left and finishes it
//
//   Node (1024 bytes): count (1), parent (6), leftmost child (6), then
//   entries of key, data offset (6, none without records), right child (6).
//   Record slot: the record number (4), then the record; the index and
//   the directory point 4 bytes past the slot's start. A freed record keeps
//   its number and holds the next free data offset in its first 6 bytes,
//   zeros after; a freed block the next free block offset, zeros after.
//   Directory pages hold 1000 entries of 6 bytes.
#pragma once

#include <cstdint>

#include "values/memory.h"

constexpr uint32_t LIH_POS = 26;
constexpr uint32_t LIH_SIZE = 42;
constexpr uint8_t LIH_TYPE_RECORDS = 5;
constexpr uint8_t LIH_TYPE_KEYS = 6;
constexpr uint32_t LARGE_BLOCK = 1024;
constexpr uint64_t LARGE_FIRST_OFFSET = 700;  // nothing the header links lies below
constexpr uint64_t LARGE_DIR_SPARE = 700;
constexpr uint64_t LARGE_DIR_FIRST = 6700;
constexpr uint64_t LARGE_DIR_SECOND = 12700;
constexpr uint64_t LARGE_ROOT_RECORDS = 18700;
constexpr uint32_t LARGE_PAGE_ENTRIES = 1000;
constexpr uint32_t LARGE_PAGE = 6000;
constexpr uint64_t LARGE_RECORDS_PER_FIRST = 1000000;
constexpr uint64_t LARGE_RECORD_LIMIT = 1000000000;  // 1000 first-level entries
constexpr uint64_t LARGE_OFFSET_MAX = 0xFFFFFFFFFFFF;
static_assert(LARGE_DIR_FIRST == LARGE_DIR_SPARE + LARGE_PAGE);
static_assert(LARGE_DIR_SECOND == LARGE_DIR_FIRST + LARGE_PAGE);
static_assert(LARGE_ROOT_RECORDS == LARGE_DIR_SECOND + LARGE_PAGE);
static_assert(LIH_POS + LIH_SIZE + 632 == LARGE_DIR_SPARE);

inline uint64_t be48_get(const uint8_t* p) {
  return static_cast<uint64_t>(mem_load_be_word(p)) << 32 | mem_load_be_dword(p + 2);
}
inline void be48_put(uint8_t* p, uint64_t v) {
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

struct LargeIndexHeader {
  uint8_t type;
  uint8_t key_len;
  uint16_t rec_len;
  uint16_t block_size;
  uint32_t record_count;
  uint64_t next_free;
  uint64_t free_record;
  uint64_t free_block;
  uint64_t root;
  bool changing = false;  // byte 41 is not 0xFF: a change is running or stopped
};

inline LargeIndexHeader lih_get(const uint8_t* p) {
  LargeIndexHeader h;
  h.type = p[0];
  h.key_len = p[1];
  h.rec_len = mem_load_be_word(p + 2);
  h.block_size = mem_load_be_word(p + 4);
  h.record_count = mem_load_be_dword(p + 6);
  h.next_free = be48_get(p + 10);
  h.free_record = be48_get(p + 16);
  h.free_block = be48_get(p + 22);
  h.root = be48_get(p + 28);
  h.changing = p[41] != 0xFF;
  return h;
}

inline void lih_put(uint8_t* p, const LargeIndexHeader& h) {
  p[0] = h.type;
  p[1] = h.key_len;
  p[2] = static_cast<uint8_t>(h.rec_len >> 8);
  p[3] = static_cast<uint8_t>(h.rec_len);
  p[4] = static_cast<uint8_t>(h.block_size >> 8);
  p[5] = static_cast<uint8_t>(h.block_size);
  mem_store_be_dword(p + 6, h.record_count);
  be48_put(p + 10, h.next_free);
  be48_put(p + 16, h.free_record);
  be48_put(p + 22, h.free_block);
  be48_put(p + 28, h.root);
  for (int i = 34; i < 42; ++i) p[i] = 0xFF;
  if (h.changing) p[41] = 0x00;
}
