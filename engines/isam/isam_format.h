// On-disk layout of the indexed engine's file pairs (MSORT, SISAM): the
// index-file header node, the node markers, key-description entries and the
// data-file slots. Every number is big-endian. Other processes open the same
// files directly, so every byte here is fixed.
//
// Index file: fixed-size nodes; node n (from 1) lies at (n - 1) x node size.
// Node 1 is the header, node 2 the first key-description node, node 3 the
// root of the first index.
//
// Header node (MSORT and SISAM; the rest of the node is zero):
//   offset size content
//   0      2    magic: FE 53 SISAM, D4 C2 MSORT
//   2      4    02 02 04 04
//   6      2    node size - 1
//   8      2    number of indexes (0..16)
//   10     1    7
//   11     1    width of the duplicate counter (2 or 4)
//   12     1    0
//   13     2    record length
//   15     4    first key-description node (2)
//   19     6    0
//   25     4    head of the free-record list (node number, 0 = empty)
//   29     4    head of the free-node list (0 = empty)
//   33     4    highest record number used
//   37     4    highest node number used
//   41     4    change counter
//   45     4    1
//   49     4    MSORT: maximum number of records (0 = no limit)
//
// Every node starts with its used length (2 bytes, counting themselves) and
// ends with two marker bytes A, B at node size - 3 and - 2 (the last byte
// is 0):
//   kind                 empty used  A     B     content
//   key descriptions     6           FF    7E    2-5 next node, entries from 6
//   free-record list     6           FF    7F    2-5 next node, 4-byte numbers
//   free-node list       6           FE    7F    2-5 next node, 4-byte numbers
//   B-tree node          2           index level entries from 2
//   freed node           2           0     0
//
// Key-description entry:
//   0  2   entry length: 7 + 5 x parts (SISAM), 27 + 6 x parts (MSORT)
//   2  4   root node of the index
//   6  1   index flags >> 1 (duplicate, leading, trailing compression, pad 0)
//   7  20  MSORT only: sort name
//   per part: 2 length (bit 7 of the first part's first byte: duplicates),
//             2 start, 1 type (bit 7 descending), MSORT only: 1 field number
//
// Data file: record n at (n - 1) x (record length + 1): the record, then a
// status byte (0x0A live, 0x00 deleted).
//
// The COBOL variable-record variant (index file 31 FE, data file '0' ..
// '>' at 36-37) addresses nodes and records by byte offset: node n of the
// engine lies at (n - 1) x node size and is stored as that offset; the
// first description node is at one node size, the first root at two.
// Index header node and data-file header record (128 bytes) share one
// layout; the index-only fields are marked "idx":
//   0   2  data: '0' '~' (record header: state 3, length 126); idx: 31 FE
//   8   14 creation stamp: YYMMDDhhmmss00, two digits each, month from 0
//   22  14 the same (idx: rewritten when an update changed the file)
//   36  1  0          37 1 '>'        39 1 2
//   48  1  1 (idx: 1 variable-length records, 0 fixed)
//   56  2  maximum record length      60 2 minimum record length
//   76  1  4
//   104 4  idx: change counter        108 4 41 00 01 C7   112 4 idx: the same
//   124 4  idx: end of the index file  132 4 idx: end of the data file
//   136 4  idx: 02 02 04 04           140 2 idx: number of indexes
//   143 1  idx: duplicate counter width
//   148 4  idx: offset of the first description node
//   156 4  idx: free-record list (fixed) or free-space record (variable)
//   164 4  idx: free-node list
//   176 2  idx: node size - 2
// Nodes carry their markers at node size - 4 and - 3 (node size - 2 is 0);
// a node whose entry count is even is written with bit 7 of byte 0 and of
// byte node size - 3 set, and reading clears both.
// Data records follow the header, each in a slot of header + length
// rounded up to 4: a 2-byte header (state << 12 | length) when the maximum
// length is at most 4095, else 4 bytes (state << 4 in byte 0, the length in
// bytes 2-3). States: 4 live, 3 header or free-space record, 2 free slot
// (its length is slot size - 2; after its header, variable files keep the
// offset of the next free slot of its size).
#pragma once

#include <cstdint>

#include "values/memory.h"

constexpr int ISAM_HEADER_READ = 184;  // bytes read to recognise a pair
constexpr int ISAM_MAX_INDEXES = 16;
constexpr int ISAM_MAX_PARTS = 16;
constexpr int ISAM_MAX_KEY = 144;       // key areas of the channel
constexpr int ISAM_SAVED_KEY = 145;
constexpr uint32_t ISAM_MAX_RECLEN = 65000;
constexpr int ISAM_MAX_LEVELS = 100;

// Header offsets.
constexpr int IH_MAGIC = 0;
constexpr int IH_VERSION = 2;
constexpr int IH_NODE_SIZE = 6;
constexpr int IH_INDEXES = 8;
constexpr int IH_SEVEN = 10;
constexpr int IH_COUNTER_WIDTH = 11;
constexpr int IH_RECLEN = 13;
constexpr int IH_FIRST_DESC = 15;
constexpr int IH_FREE_RECORDS = 25;
constexpr int IH_FREE_NODES = 29;
constexpr int IH_HIGH_RECORD = 33;
constexpr int IH_HIGH_NODE = 37;
constexpr int IH_COUNTER = 41;
constexpr int IH_ONE = 45;
constexpr int IH_MAX_RECORDS = 49;
constexpr int IH_USED = 53;

constexpr uint8_t ISAM_MAGIC_SISAM[2] = {0xFE, 0x53};
constexpr uint8_t ISAM_MAGIC_MSORT[2] = {0xD4, 0xC2};
constexpr uint8_t ISAM_MAGIC_MSORT_HIDDEN[2] = {0xD4, 0xD6};  // type_flags 0x70
constexpr uint8_t ISAM_VERSION[4] = {2, 2, 4, 4};

// Node layout.
constexpr int NODE_USED = 0;
constexpr int NODE_NEXT = 2;        // list and description nodes
constexpr int NODE_LIST_START = 6;  // first entry of list and description nodes
constexpr int NODE_TREE_START = 2;  // first entry of a B-tree node

struct NodeMarker {
  uint8_t a;
  uint8_t b;
};
constexpr NodeMarker MARK_DESCRIPTIONS = {0xFF, 0x7E};
constexpr NodeMarker MARK_FREE_RECORDS = {0xFF, 0x7F};
constexpr NodeMarker MARK_FREE_NODES = {0xFE, 0x7F};
constexpr NodeMarker MARK_FREED = {0, 0};

// Key-description entries.
constexpr int KD_LENGTH = 0;
constexpr int KD_ROOT = 2;
constexpr int KD_FLAGS = 6;
constexpr int KD_NAME = 7;
constexpr int KD_NAME_SIZE = 20;
constexpr int KD_FIXED_SISAM = 7;
constexpr int KD_FIXED_MSORT = 27;
constexpr int KD_PART_SISAM = 5;
constexpr int KD_PART_MSORT = 6;

// The COBOL variant.
constexpr uint8_t COBOL_MAGIC[2] = {0x31, 0xFE};
constexpr uint8_t COBOL_FORMAT_TAG[4] = {0x41, 0x00, 0x01, 0xC7};
constexpr int CH_DATA_HEADER = 128;  // the data file's header record
constexpr int CH_STAMP = 8;
constexpr int CH_STAMP_AGAIN = 22;
constexpr int CH_STAMP_LEN = 14;
constexpr int CH_ZERO = 36;
constexpr int CH_ARROW = 37;
constexpr int CH_TWO = 39;
constexpr int CH_VARIABLE = 48;
constexpr int CH_MAX_LEN = 56;
constexpr int CH_MIN_LEN = 60;
constexpr int CH_FOUR = 76;
constexpr int CH_COUNTER = 104;
constexpr int CH_TAG = 108;
constexpr int CH_TAG_AGAIN = 112;
constexpr int CH_INDEX_END = 124;
constexpr int CH_DATA_END = 132;
constexpr int CH_VERSION = 136;
constexpr int CH_INDEXES = 140;
constexpr int CH_COUNTER_WIDTH = 143;
constexpr int CH_FIRST_DESC = 148;
constexpr int CH_FREE_RECORDS = 156;
constexpr int CH_FREE_NODES = 164;
constexpr int CH_NODE_SIZE = 176;
constexpr uint32_t COBOL_SHORT_HEADER_MAX = 4095;  // longest record with 2-byte headers
constexpr int COBOL_STATE_FREE = 2;
constexpr int COBOL_STATE_SPACE = 3;
constexpr int COBOL_STATE_LIVE = 4;
constexpr uint32_t COBOL_FREED_USED = 10;  // used length of a freed node
constexpr NodeMarker MARK_COBOL_FREE_RECORDS = {0xFE, 0xFF};
constexpr NodeMarker MARK_COBOL_FREE_NODES = {0xFF, 0x7F};

// Data-file status bytes.
constexpr uint8_t SLOT_LIVE = 0x0A;
constexpr uint8_t SLOT_DELETED = 0x00;

// Markers sit at node size - 3 and - 2; reading a node clears bit 7 of its
// first byte and of the byte at node size - 3 (parity of another variant).
inline int node_mark_a(uint32_t node_size) { return static_cast<int>(node_size) - 3; }
inline int node_mark_b(uint32_t node_size) { return static_cast<int>(node_size) - 2; }

inline void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t get_be16(const uint8_t* p) { return mem_load_be_word(p); }
inline uint32_t get_be32(const uint8_t* p) { return mem_load_be_dword(p); }
