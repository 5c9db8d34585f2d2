// The headers of the classic local files and of the large keyed format:
// every field at its offset, big-endian, and back.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "engines/keyindex/large_format.h"
#include "engines/keyindex/local_format.h"

namespace {

TEST(LocalFileHeader, FieldsSitAtTheirOffsets) {
  LocalFileHeader h{};
  // The name fills its field exactly and has no closing zero, so it is compared by size and not as
  // a string.
  std::memcpy(h.name, "CUSTOMER", LFH_NAME_SIZE);
  h.type = 2;
  h.key_len = 144;
  h.rec_len = 0x1234;
  h.max_records = 0x00ABCDEF;
  h.block_size = 512;
  h.block_count = 0x01020304;
  uint8_t b[LFH_SIZE];
  // The filler makes a byte that lfh_put skips show up as 0xEE, which matters most for the four
  // zeros at offsets 18 to 21.
  std::memset(b, 0xEE, sizeof b);
  lfh_put(b, h);
  const uint8_t want[LFH_SIZE] = {'C', 'U', 'S', 'T', 'O', 'M', 'E', 'R', 2, 144, 0x12, 0x34, 0x00,
                                  0xAB, 0xCD, 0xEF, 0x02, 0x00, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(b, want, LFH_SIZE), 0);
  LocalFileHeader back = lfh_get(b);
  EXPECT_EQ(std::memcmp(back.name, h.name, LFH_NAME_SIZE), 0);
  EXPECT_EQ(back.type, 2);
  EXPECT_EQ(back.key_len, 144);
  EXPECT_EQ(back.rec_len, 0x1234);
  EXPECT_EQ(back.max_records, 0x00ABCDEFu);
  EXPECT_EQ(back.block_size, 512);
  EXPECT_EQ(back.block_count, 0x01020304u);
}

TEST(KeyedIndexHeader, FieldsSitAtTheirOffsetsAndTheBlockSizeTwice) {
  // The values are given by position, so they depend on the order of the struct's fields. Those
  // read back below (6, 3, 2, 99, 1000) all differ, so two swapped fields would show.
  KeyedIndexHeader h{KIH_TYPE_CLASSIC, 10, 100, 1000, 7, 3, 2, 0, 1024, 99, 64, 6, KIH_MARKER_F};
  uint8_t b[KIH_SIZE];
  kih_put(b, h);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[1], 10);
  EXPECT_EQ(mem_load_be_word(b + 2), 100);
  EXPECT_EQ(mem_load_be_dword(b + 8), 7u);
  EXPECT_EQ(mem_load_be_word(b + 24), 1024);
  // One block_size field is written to both places, offsets 24 and 26.
  EXPECT_EQ(mem_load_be_word(b + 26), 1024);
  EXPECT_EQ(mem_load_be_dword(b + 32), 64u);
  EXPECT_EQ(b[40], 'F');
  KeyedIndexHeader back = kih_get(b);
  EXPECT_EQ(back.record_count, 6u);
  EXPECT_EQ(back.free_record_head, 3u);
  EXPECT_EQ(back.next_free_node, 2u);
  EXPECT_EQ(back.block_count, 99u);
  EXPECT_EQ(back.max_records, 1000u);
  EXPECT_EQ(back.marker, 'F');
}

// Bytes 34..41 are 0xFF; byte 41 alone drops to 0 while a change runs, and
// any other value there reads as a change left stopped.
TEST(LargeIndexHeader, SixByteLinksAndTheChangingByte) {
  LargeIndexHeader h{};
  h.type = LIH_TYPE_RECORDS;
  h.key_len = 10;
  h.rec_len = 100;
  h.block_size = LARGE_BLOCK;
  h.record_count = 0x01020304;
  h.next_free = LARGE_OFFSET_MAX;
  // The value needs four bytes but the link takes six, so offsets 16 to 21 hold 00 00 DE AD BE EF.
  h.free_record = 0x0000DEADBEEF;
  h.free_block = 0;
  h.root = LARGE_ROOT_RECORDS;
  uint8_t b[LIH_SIZE];
  lih_put(b, h);
  // The largest offset is six 0xFF bytes, and it must come back as that same number.
  for (int i = 10; i < 16; ++i) EXPECT_EQ(b[i], 0xFF) << i;
  EXPECT_EQ(be48_get(b + 16), 0xDEADBEEFu);
  for (int i = 34; i < 42; ++i) EXPECT_EQ(b[i], 0xFF) << i;
  LargeIndexHeader back = lih_get(b);
  EXPECT_FALSE(back.changing);
  EXPECT_EQ(back.next_free, LARGE_OFFSET_MAX);
  EXPECT_EQ(back.root, LARGE_ROOT_RECORDS);
  EXPECT_EQ(back.record_count, 0x01020304u);

  h.changing = true;
  lih_put(b, h);
  EXPECT_EQ(b[41], 0x00);
  // The neighbouring byte must stay 0xFF, since the flag may touch byte 41 and nothing else.
  EXPECT_EQ(b[40], 0xFF);
  EXPECT_TRUE(lih_get(b).changing);
  // 0x7F is neither the resting 0xFF nor the 0 that lih_put writes, which shows that lih_get tests
  // for "not 0xFF" and not for zero.
  b[41] = 0x7F;
  EXPECT_TRUE(lih_get(b).changing);
}

TEST(SerialControlRecord, NewFileRecordUnpacksAndPacksBack) {
  SerialControlRecord c = file_serial_unpack_control(SERIAL_CONTROL_INITIAL);
  EXPECT_EQ(c.next_record, 1u);
  // A new file ends right behind its control record, so the end offset equals that record's size
  // and the next record number is 1.
  EXPECT_EQ(c.end_offset, SERIAL_CONTROL_SIZE);
  uint8_t b[SERIAL_CONTROL_SIZE];
  file_serial_pack_control(c, b);
  // Unpacking and packing again must give the same bytes, so the pack also has to restore whatever
  // the constant holds besides the two numbers.
  EXPECT_EQ(std::memcmp(b, SERIAL_CONTROL_INITIAL, SERIAL_CONTROL_SIZE), 0);
  c.next_record = SERIAL_NEXT_MAX;
  c.end_offset = 0x11223344;
  file_serial_pack_control(c, b);
  SerialControlRecord back = file_serial_unpack_control(b);
  EXPECT_EQ(back.next_record, SERIAL_NEXT_MAX);
  EXPECT_EQ(back.end_offset, 0x11223344u);
  // Bytes 9 and 10 must still read 'S' and 1 with large numbers packed, so neither number may
  // spill into them.
  EXPECT_EQ(b[9], 'S');
  EXPECT_EQ(b[10], 0x01);
}

}  // namespace
