/*
 * Writes a program file header into a byte buffer, compares it with the expected bytes, reads it
 * back, then finds the image offset from the byte behind it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "language/program_format.h"

namespace {

TEST(ProgramFileHeader, BigEndianFieldsAtTheirOffsets) {
  ProgramFileHeader h{PFH_MARK, 0x0102, 0x03040506, PFH_HAS_LABELS | PFH_HAS_FORMATS, 0x0708};
  uint8_t bytes[PROGRAM_FILE_HEADER_SIZE + PROGRAM_CIPHER_BLOCK_SIZE];
  // Prefilled with 0xEE so that bytes 1 and 9, expected as 0, fail the comparison if pfh_put skips
  // them.
  std::memset(bytes, 0xEE, sizeof bytes);
  pfh_put(bytes, h);
  const uint8_t expect[PROGRAM_FILE_HEADER_SIZE] = {0x40, 0, 1, 2, 3, 4, 5, 6, 0xA0, 0, 7, 8};
  EXPECT_EQ(std::memcmp(bytes, expect, sizeof expect), 0);
  ProgramFileHeader back = pfh_get(bytes);
  EXPECT_EQ(back.mark, PFH_MARK);
  EXPECT_EQ(back.ref_count, 0x0102);
  EXPECT_EQ(back.image_size, 0x03040506u);
  EXPECT_EQ(back.table_flags, PFH_HAS_LABELS | PFH_HAS_FORMATS);
  EXPECT_EQ(back.varnames_len, 0x0708);

  // An enciphered image has a 15-byte cipher block before it, 12 + 15 = 27; with 0x7F here it
  // starts right at 12.
  bytes[PROGRAM_FILE_HEADER_SIZE] = PCB_ENCIPHERED;
  EXPECT_EQ(pfh_image_offset(bytes), 27);
  bytes[PROGRAM_FILE_HEADER_SIZE] = 0x7F;
  EXPECT_EQ(pfh_image_offset(bytes), 12);
}

}  // namespace
