// Records of the dictionary file QKDBD (a keyed file with an 11-byte key).
//
// Keys (blank-padded in the request block; only the significant bytes are
// stored, then zero bytes up to the key length):
//   'F' name(8)                    9  format main record
//   'F' name(8) letter part        11 format section, part '1', '2', ...
//   'B' name(8) [letter part]      9/11 logical file
//
// Section records, data offsets (numbers big-endian):
//   OFFSET SIZE DESCRIPTION
//        0    2 0xFF 0xFF
//        2    1 kind: 'F' format, 'B' logical file
//        3    1 section letter (as in the key)
//        4    1 not read
//        5    2 total length of the section over its chain, from offset 0
//                of the first part
//        7    8 not read
//       15  ... content; parts after '1' continue it without a head
//
// Format main record, data offsets:
//        1    8 format name
//       57    1 attribute section letter
//       60    1 item-lists section letter, blank = none
//       63    1 names section letter
//       65    1 language marker, blank = no language tables
//       66   24 change stamp text (date at 66 or 74, time at 82)
//       90    1 main-record byte
//       91    2 main-record word (signed)
//       93    1 non-zero: the format has a field-pair table
//       95    1 'Y' flag
#pragma once

#include <cstdint>

constexpr int QKDBD_KEY_LEN = 11;
constexpr int QKDBD_NAME_KEY_LEN = 9;  // kind byte and 8-character name
constexpr int QKDBD_SECTION_HEAD = 15;

constexpr int QKM_NAME = 1;
constexpr int QKM_ATTR_LETTER = 57;
constexpr int QKM_ITEMS_LETTER = 60;
constexpr int QKM_NAMES_LETTER = 63;
constexpr int QKM_LANGUAGE = 65;
constexpr int QKM_STAMP = 66;
constexpr int QKM_STAMP_LEN = 24;
constexpr int QKM_MAIN_BYTE = 90;
constexpr int QKM_MAIN_WORD = 91;
constexpr int QKM_PAIR_MARKER = 93;
constexpr int QKM_Y_FLAG = 95;
constexpr int QKM_MIN_LEN = 96;  // a main record holds every byte above

constexpr int QKS_KIND = 2;
constexpr int QKS_LETTER = 3;
constexpr int QKS_TOTAL = 5;
constexpr int QKS_WIDTH = 15;  // attribute, names, language sections
constexpr int QKS_COUNT = 16;  // attribute section
constexpr int QKS_TABLE = 17;

inline uint16_t qk_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void qk_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
