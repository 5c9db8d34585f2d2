// On-disk format of a libsvrm file and of its before-image journal.
//
// Numbers inside the file are big-endian. Numbers that cross the BTRCALL
// interface (positions, Stat and Create buffers, auto-increment values)
// are little-endian, as the published record-manager interface has them.
//
// A file is a sequence of SVRM_PAGE-byte pages; page 0 holds the header.
// Every other page is a data page (fixed record slots), a B+tree page of
// one key, or a free page.
//
// Header (page 0)
//   OFFSET SIZE DESCRIPTION
//   0      2    'F' 'C' (a status-85 sniff of the first bytes reads "busy")
//   2      4    "SVRM"
//   6      2    format version (SVRM_VERSION)
//   8      2    page size asked at create (reported by Stat)
//   10     2    record length
//   12     4    change counter: +1 per committed write call
//   16     4    page count
//   20     4    record count
//   24     4    next insertion number (starts at 1; 0 marks a free slot)
//   28     4    first free slot (a position, 0: none)
//   32     4    first free page (0: none)
//   36     1    pending: 1 while a write call's pages are being written
//   37     1    number of keys (at most SVRM_MAX_KEYS)
//   38     1    number of segments (at most SVRM_MAX_SEGS)
//   39     1    reserved
//   40     4    file id (random at create; ties the journal to the file)
//   44     20   reserved
//   64     16*K key table, SVRM_MAX_KEYS entries:
//                 0 root page u32, 4 key flags u16, 6 first segment u8,
//                 7 segment count u8, 8 key length u16, 10 reserved
//   448    16*S segment table, SVRM_MAX_SEGS entries:
//                 0 position (0-based) u16, 2 length u16, 4 flags u16
//                 (SVRM_SEG_DESC), 6 extended type u8, 7 reserved
//
// Data page:  0 type (SVRM_PAGE_DATA), 1-3 reserved, then slots of
//             SVRM_SLOT_HDR + record length bytes. A slot's position is its
//             byte offset in the file and never changes while it lives.
// Slot:       0 insertion number u32 (0: free), 4 version u32 while in use
//             (+1 per update) or the next free slot's position while free,
//             8 the record.
// Tree page:  0 type (SVRM_PAGE_LEAF or SVRM_PAGE_INNER), 1 reserved,
//             2 count u16, 4 next leaf u32, 8 previous leaf u32, 12 body.
//             Entry: normalised key (key length), insertion number u32,
//             position u32; entries order by key then insertion number.
//             Leaf body: count entries. Inner body: child u32, then count
//             times (entry, child u32); child i holds entries e with
//             sep[i-1] <= e < sep[i].
// Free page:  0 type (SVRM_PAGE_FREE), 4 next free page u32.
//
// Journal (the file's path + SVRM_JOURNAL_SUFFIX)
//   0 "SVJ2" ("SVJ1" from earlier builds, whose checksum runs in one
//   lane), 4 file id u32, 8 page count before the call u32,
//   12 entry count u32, 16 entries: page u32, checksum u32, page image.
// A write call writes the journal whole, then the header with pending set,
// then its pages, then clears pending: that byte is the commit. Whoever
// finds pending set while holding the structure lock exclusively rolls the
// file back from the journal, which the call wrote before it set pending.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SVRM_PAGE = 4096;
constexpr uint16_t SVRM_VERSION = 1;
constexpr int SVRM_MAX_KEYS = 24;
constexpr int SVRM_MAX_SEGS = 64;
constexpr int SVRM_MAX_KEYLEN = 255;
constexpr uint32_t SVRM_MAX_PAGES = 0x100000;  // positions stay below 4 GiB

constexpr size_t SVRM_H_MAGIC = 0;
constexpr size_t SVRM_H_VERSION = 6;
constexpr size_t SVRM_H_PAGE_SIZE = 8;
constexpr size_t SVRM_H_RECLEN = 10;
constexpr size_t SVRM_H_COUNTER = 12;
constexpr size_t SVRM_H_PAGES = 16;
constexpr size_t SVRM_H_RECORDS = 20;
constexpr size_t SVRM_H_NEXT_SEQ = 24;
constexpr size_t SVRM_H_FREE_SLOT = 28;
constexpr size_t SVRM_H_FREE_PAGE = 32;
constexpr size_t SVRM_H_PENDING = 36;
constexpr size_t SVRM_H_NKEYS = 37;
constexpr size_t SVRM_H_NSEGS = 38;
constexpr size_t SVRM_H_FILE_ID = 40;
constexpr size_t SVRM_H_KEYS = 64;
constexpr size_t SVRM_KEY_ENTRY = 16;
constexpr size_t SVRM_H_SEGS = SVRM_H_KEYS + SVRM_MAX_KEYS * SVRM_KEY_ENTRY;
constexpr size_t SVRM_SEG_ENTRY = 8;
constexpr size_t SVRM_HEADER_END = SVRM_H_SEGS + SVRM_MAX_SEGS * SVRM_SEG_ENTRY;
static_assert(SVRM_H_SEGS == 448);
static_assert(SVRM_HEADER_END <= SVRM_PAGE);

constexpr uint8_t SVRM_PAGE_DATA = 2;
constexpr uint8_t SVRM_PAGE_LEAF = 3;
constexpr uint8_t SVRM_PAGE_INNER = 4;
constexpr uint8_t SVRM_PAGE_FREE = 5;

constexpr uint32_t SVRM_DATA_HDR = 4;
constexpr uint32_t SVRM_SLOT_HDR = 8;
constexpr uint32_t SVRM_MAX_RECLEN = SVRM_PAGE - SVRM_DATA_HDR - SVRM_SLOT_HDR;
constexpr uint32_t SVRM_TREE_HDR = 12;

// Key flags as the Create and Stat buffers carry them.
constexpr uint16_t SVRM_KF_DUP = 0x1;
constexpr uint16_t SVRM_KF_MOD = 0x2;
constexpr uint16_t SVRM_KF_BINARY = 0x4;
constexpr uint16_t SVRM_KF_SEGMENTED = 0x10;
constexpr uint16_t SVRM_KF_DESC = 0x40;
constexpr uint16_t SVRM_KF_SUPPLEMENTAL = 0x80;
constexpr uint16_t SVRM_KF_EXTENDED = 0x100;
constexpr uint16_t SVRM_SEG_DESC = 0x40;
constexpr uint8_t SVRM_EXT_STRING = 0;
constexpr uint8_t SVRM_EXT_AUTOINC = 15;

constexpr char SVRM_JOURNAL_SUFFIX[] = ".svj";
constexpr size_t SVRM_J_HDR = 16;
constexpr size_t SVRM_J_ENTRY = 8 + SVRM_PAGE;

inline uint16_t svrm_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t svrm_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void svrm_put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void svrm_put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t svrm_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t svrm_le32(const uint8_t* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void svrm_put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void svrm_put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
