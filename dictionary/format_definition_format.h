// The data-server format load (request 66): the parameter block handed to
// net_request and the reply, FormatDefinitionRecord.
//
// Parameter block (36 bytes; the request codec sends its first 30 as the
// big-endian body, cutting the reference text to 9 bytes, then the path of
// the data-server disk):
//   OFFSET SIZE DESCRIPTION
//        0    1 language letter (QKSV's LANGUAGE-SUFFIX + 4), 0 none
//        1    1 users byte of the block being loaded
//        2    1 its data-name count
//        3    1 1: the local variant is loaded
//        4    1 1: the link variant is loaded
//        5    1 dictionary state
//        6    1 1: a refresh is running
//        7    1 0
//        8   12 the reference as written, prefix included, zero-filled
//       20    1 its length
//   21-23    3 0
//       24    4 load stamp day      (native order)
//       28    4 load stamp millionths (native order)
//       32    4 load mode           (native order)
//
// FormatDefinitionRecord (all numbers big-endian):
//        0    1 block number on the server (ignored)
//        1    1 last mark (ignored)
//        2    3 global, local and link state
//        5    1 users byte; bit 7: replace the client's block
//        6   12 data-name count, attribute width, names width, language
//               width, reserved byte, main-record byte, flagged count,
//               field-pair count, three language flags, 'Y' flag
//       18    6 three logical-file use counts (ignored)
//       24    2 record data start
//       26    2 main-record word
//       28    4 load stamp day
//       32    4 load stamp millionths
//       36   48 twelve 32-bit section lengths, sections 0 to 11
//       84   16 eight 16-bit item-list offsets
//      100    8 format name
//      108  ... the sections of non-zero length, in section order
#pragma once

#include <cstdint>

constexpr uint32_t FDP_SIZE = 36;
constexpr uint32_t FDP_LANGUAGE = 0, FDP_USERS = 1, FDP_COUNT = 2, FDP_LOCAL = 3, FDP_LINK = 4;
constexpr uint32_t FDP_STATE = 5, FDP_REFRESHING = 6, FDP_REFERENCE = 8, FDP_REFERENCE_MAX = 12;
constexpr uint32_t FDP_REFERENCE_LEN = 20, FDP_DAY = 24, FDP_MILLIONTHS = 28, FDP_MODE = 32;

constexpr uint32_t FDR_STATES = 2, FDR_USERS = 5, FDR_HEADER = 6, FDR_HEADER_LEN = 12;
constexpr uint32_t FDR_DATA_START = 24, FDR_MAIN_WORD = 26, FDR_DAY = 28, FDR_MILLIONTHS = 32;
constexpr uint32_t FDR_SECTION_LENGTHS = 36, FDR_ITEM_OFFSETS = 84, FDR_NAME = 100, FDR_SECTIONS = 108;
// Positions inside the 12 header bytes.
constexpr uint32_t FDH_COUNT = 0, FDH_ATTR_WIDTH = 1, FDH_NAME_WIDTH = 2, FDH_LANG_WIDTH = 3;
constexpr uint32_t FDH_RESERVED = 4, FDH_MAIN_BYTE = 5, FDH_FLAGGED = 6, FDH_PAIRS = 7, FDH_LANG_FLAGS = 8;
constexpr uint32_t FDH_Y_FLAG = 11;
constexpr uint8_t FDR_REPLACE = 0x80;

inline uint32_t fdr_get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void fdr_put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
