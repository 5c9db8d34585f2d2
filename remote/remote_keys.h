// The key-description table of a remote MSORT or SISAM file: parsed from
// the key text of an OPEN reply, kept in the channel's g_cur_key_descs.
//
// Key text (offset size field; every key record follows the last segment
// of the one before):
//    2  1  key count (at most 16)
//    3  1  header number 1
//   12  2  header number 2        14  2  header number 3
//   44     key records: 0 key length, 1 segment count (at most 16), 3-22
//          name, 24 'N' no duplicates; from 39, 8 bytes per segment:
//          0 value, 1-2 start (1-based), 3 length, 4 'D' descending
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/isam/isam.h"

constexpr size_t NET_KEY_TEXT_FIRST = 44;
constexpr size_t NET_KEY_SEGMENT0 = 39;
constexpr size_t NET_KEY_SEGMENT_SIZE = 8;
constexpr int16_t NET_SEGMENT_ASCENDING = static_cast<int16_t>(0xFF7F);

struct NetKeyTable {
  uint16_t count;
  uint16_t numbers[3];
  IsamKeyDescriptor keys[ISAM_MAX_INDEXES];
};

// The table held in g_cur_key_descs: a header, then per key a descriptor
// allocated on first use and kept for later opens.
struct NetKeyBlock {
  uint16_t count;
  uint16_t numbers[3];
  IsamKeyDescriptor* desc[ISAM_MAX_INDEXES];
};

// Parses a key text of n bytes; false when a count exceeds its table or a
// record runs past the text.
bool net_parse_key_text(const uint8_t* text, size_t n, NetKeyTable* out);
// Stores a parsed table as the channel's; the largest key length, or -1
// without memory.
int net_store_key_table(const NetKeyTable& table);
// Frees the channel's table.
void net_free_key_table();
