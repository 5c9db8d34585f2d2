// On-disk layout shared by the classic local file types (INDEXED, SERIAL,
// SORT/DIRECT, PROGRAM): the 26-byte file header that begins every one of
// them, the keyed index header a SORT/DIRECT file keeps in its block 1,
// and the initial SERIAL control record. All numbers are big-endian.
//
//   LocalFileHeader (26 bytes at offset 0)
//   OFFSET SIZE DESCRIPTION
//        0    8 file name: last name component, cut or blank-padded to 8
//        8    1 file type: 0 INDEXED, 1 SERIAL, 2 SORT/DIRECT, 4 PROGRAM
//        9    1 key length 0..144 (non-zero only for type 2)
//       10    2 record length
//       12    4 maximum number of records (0 in a large-format keyed file)
//       16    2 block size
//       18    4 reserved: written as 0, never read
//       22    4 block count
//
//   Layout after the header (n a 0-based record number, B the block size,
//   L the record length, N the index block count):
//     INDEXED      record n at 26 + n*L
//     SERIAL       11-byte control record at 26, records from 37
//     SORT/DIRECT  index header at B, nodes from 2*B, record n at B*(N+1) + n*L
//     PROGRAM      program file header at 26, then the image
//
//   KeyedIndexHeader (41 bytes at offset B; the rest of the block zero)
//   OFFSET SIZE DESCRIPTION
//        0    1 index type: 3 (5 and 6 are the large format; 0 mid-conversion)
//        1    1 key length
//        2    2 record length
//        4    4 maximum number of records
//        8    4 next record number (lowest never used)
//       12    4 free-record list head (record + 1; 0 empty)
//       16    4 next free node (2 in a new file)
//       20    4 free-node list head (0 empty)
//       24    2 block size
//       26    2 block size again
//       28    4 block count
//       32    4 index block count N
//       36    4 record count
//       40    1 marker 'F': free-node links are plain node numbers
#pragma once

#include <cstdint>
#include <cstring>

#include "values/memory.h"

constexpr uint32_t LFH_SIZE = 26;
constexpr uint32_t LFH_NAME = 0;
constexpr uint32_t LFH_NAME_SIZE = 8;
constexpr uint32_t LFH_TYPE = 8;
constexpr uint32_t LFH_KEY_LEN = 9;
constexpr uint32_t LFH_REC_LEN = 10;
constexpr uint32_t LFH_MAX_RECORDS = 12;
constexpr uint32_t LFH_BLOCK_SIZE = 16;
constexpr uint32_t LFH_RESERVED = 18;
constexpr uint32_t LFH_BLOCK_COUNT = 22;
static_assert(LFH_BLOCK_COUNT + 4 == LFH_SIZE);
static_assert(LFH_RESERVED + 4 == LFH_BLOCK_COUNT);

constexpr uint32_t KIH_SIZE = 41;
constexpr uint8_t KIH_TYPE_CLASSIC = 3;
constexpr uint8_t KIH_MARKER_F = 'F';
// The marker while a change of the tree runs: not 'F', so that whoever opens
// the index next checks it, and told apart from an index of an older
// writer (no marker at all) so that the check finishes the stopped change
// (files/key_repair.cc) instead of refusing what it left.
constexpr uint8_t KIH_MARKER_CHANGING = 'C';
static_assert(KIH_SIZE == 40 + 1);

// The SERIAL control record a new file starts with, at offset 26.
constexpr uint32_t SERIAL_CONTROL_POS = 26;
constexpr uint32_t SERIAL_CONTROL_SIZE = 11;
constexpr uint8_t SERIAL_CONTROL_INITIAL[SERIAL_CONTROL_SIZE] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                                 0x0B, 0x00, 0x00, 0x53, 0x01};

//   SerialControlRecord (11 bytes at offset 26 of a SERIAL file)
//   OFFSET SIZE DESCRIPTION
//        0    3 next record number: records + 1
//        3    4 end offset: past the last record, counted from offset 26
//        7    2 reserved, zero
//        9    1 'S'
//       10    1 0x01
//   Records follow from position 11: a prefix (one byte d + 1 when the data
//   length d < 255, else a zero byte and d + 3 as 16 bits), then the data;
//   three zero bytes follow the last record.
struct SerialControlRecord {
  uint32_t next_record;
  uint32_t end_offset;
  uint8_t tag[2];  // bytes 9 and 10, carried over unchanged
};
constexpr uint32_t SERIAL_NEXT_MAX = 0xFFFFFF;
constexpr uint32_t SERIAL_FIRST_RECORD = 11;

inline SerialControlRecord file_serial_unpack_control(const uint8_t* p) {
  SerialControlRecord c;
  c.next_record = static_cast<uint32_t>(p[0]) << 16 | mem_load_be_word(p + 1);
  c.end_offset = mem_load_be_dword(p + 3);
  c.tag[0] = p[9];
  c.tag[1] = p[10];
  return c;
}

inline void file_serial_pack_control(const SerialControlRecord& c, uint8_t* p) {
  p[0] = static_cast<uint8_t>(c.next_record >> 16);
  p[1] = static_cast<uint8_t>(c.next_record >> 8);
  p[2] = static_cast<uint8_t>(c.next_record);
  mem_store_be_dword(p + 3, c.end_offset);
  p[7] = 0;
  p[8] = 0;
  p[9] = c.tag[0];
  p[10] = c.tag[1];
}

// Limits of a plausible header.
constexpr uint32_t LFH_MAX_REC_LEN = 65000;
constexpr uint32_t LFH_MAX_KEY_LEN = 144;
constexpr uint32_t LFH_MAX_RECORD_COUNT = 0xFFFFFF;

inline void be16_put(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void be32_put(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct LocalFileHeader {
  char name[LFH_NAME_SIZE];
  uint8_t type;
  uint8_t key_len;
  uint16_t rec_len;
  uint32_t max_records;
  uint16_t block_size;
  uint32_t block_count;
};

inline LocalFileHeader lfh_get(const uint8_t* p) {
  LocalFileHeader h;
  std::memcpy(h.name, p + LFH_NAME, LFH_NAME_SIZE);
  h.type = p[LFH_TYPE];
  h.key_len = p[LFH_KEY_LEN];
  h.rec_len = mem_load_be_word(p + LFH_REC_LEN);
  h.max_records = mem_load_be_dword(p + LFH_MAX_RECORDS);
  h.block_size = mem_load_be_word(p + LFH_BLOCK_SIZE);
  h.block_count = mem_load_be_dword(p + LFH_BLOCK_COUNT);
  return h;
}

inline void lfh_put(uint8_t* p, const LocalFileHeader& h) {
  std::memcpy(p + LFH_NAME, h.name, LFH_NAME_SIZE);
  p[LFH_TYPE] = h.type;
  p[LFH_KEY_LEN] = h.key_len;
  be16_put(p + LFH_REC_LEN, h.rec_len);
  be32_put(p + LFH_MAX_RECORDS, h.max_records);
  be16_put(p + LFH_BLOCK_SIZE, h.block_size);
  be32_put(p + LFH_RESERVED, 0);
  be32_put(p + LFH_BLOCK_COUNT, h.block_count);
}

struct KeyedIndexHeader {
  uint8_t type;
  uint8_t key_len;
  uint16_t rec_len;
  uint32_t max_records;
  uint32_t next_record;
  uint32_t free_record_head;
  uint32_t next_free_node;
  uint32_t free_node_head;
  uint16_t block_size;
  uint32_t block_count;
  uint32_t index_blocks;
  uint32_t record_count;
  uint8_t marker;
};

inline KeyedIndexHeader kih_get(const uint8_t* p) {
  KeyedIndexHeader h;
  h.type = p[0];
  h.key_len = p[1];
  h.rec_len = mem_load_be_word(p + 2);
  h.max_records = mem_load_be_dword(p + 4);
  h.next_record = mem_load_be_dword(p + 8);
  h.free_record_head = mem_load_be_dword(p + 12);
  h.next_free_node = mem_load_be_dword(p + 16);
  h.free_node_head = mem_load_be_dword(p + 20);
  h.block_size = mem_load_be_word(p + 24);
  h.block_count = mem_load_be_dword(p + 28);
  h.index_blocks = mem_load_be_dword(p + 32);
  h.record_count = mem_load_be_dword(p + 36);
  h.marker = p[40];
  return h;
}

inline void kih_put(uint8_t* p, const KeyedIndexHeader& h) {
  p[0] = h.type;
  p[1] = h.key_len;
  be16_put(p + 2, h.rec_len);
  be32_put(p + 4, h.max_records);
  be32_put(p + 8, h.next_record);
  be32_put(p + 12, h.free_record_head);
  be32_put(p + 16, h.next_free_node);
  be32_put(p + 20, h.free_node_head);
  be16_put(p + 24, h.block_size);
  be16_put(p + 26, h.block_size);
  be32_put(p + 28, h.block_count);
  be32_put(p + 32, h.index_blocks);
  be32_put(p + 36, h.record_count);
  p[40] = h.marker;
}
