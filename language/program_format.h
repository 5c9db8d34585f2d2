// Program file layout: the 12-byte ProgramFileHeader and the 15-byte
// ProgramCipherBlock that follow the 26-byte local file header.
//
// All numbers are big-endian. Offsets are from the start of the header.
//
//   ProgramFileHeader (12 bytes)
//   OFFSET SIZE DESCRIPTION
//        0    1 0x40 (program file header present; older files start their
//               image here instead)
//        1    1 0
//        2    2 reference count of the program (4-byte reference entries)
//        4    4 image size: variable-name table offset - name block offset
//        8    2 flags: 0x8000 labels, 0x4000 user functions, 0x2000 formats
//       10    2 length of the variable-name table
//
//   ProgramCipherBlock (15 bytes, right after the header)
//   OFFSET SIZE DESCRIPTION
//        0    1 0x80: the program is enciphered
//        1    8 the key, masked
//        9    2 length of the enciphered part, masked
//       11    2 length of the plain part at the start of the image, masked
//       13    2 checksum; byte 13 XOR byte 14 is the mask of bytes 1..12
//
// The image starts 12 bytes after the header start, or 27 when byte 12 has
// bit 0x80 (the protection bit) set.
#pragma once

#include <cstdint>

constexpr int PROGRAM_FILE_HEADER_SIZE = 12;
constexpr int PROGRAM_CIPHER_BLOCK_SIZE = 15;
constexpr int PROGRAM_FILE_HEADER_POS = 26;   // after the local file header
constexpr uint8_t PFH_MARK = 0x40;
constexpr uint8_t PCB_ENCIPHERED = 0x80;
constexpr uint16_t PFH_HAS_LABELS = 0x8000;
constexpr uint16_t PFH_HAS_FUNCTIONS = 0x4000;
constexpr uint16_t PFH_HAS_FORMATS = 0x2000;

struct ProgramFileHeader {
  uint8_t mark;          // PFH_MARK
  uint16_t ref_count;
  uint32_t image_size;
  uint16_t table_flags;
  uint16_t varnames_len;
};

inline ProgramFileHeader pfh_get(const uint8_t* p) {
  ProgramFileHeader h;
  h.mark = p[0];
  h.ref_count = static_cast<uint16_t>(p[2] << 8 | p[3]);
  h.image_size = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                 static_cast<uint32_t>(p[6]) << 8 | p[7];
  h.table_flags = static_cast<uint16_t>(p[8] << 8 | p[9]);
  h.varnames_len = static_cast<uint16_t>(p[10] << 8 | p[11]);
  return h;
}

inline void pfh_put(uint8_t* p, const ProgramFileHeader& h) {
  p[0] = h.mark;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(h.ref_count >> 8);
  p[3] = static_cast<uint8_t>(h.ref_count);
  p[4] = static_cast<uint8_t>(h.image_size >> 24);
  p[5] = static_cast<uint8_t>(h.image_size >> 16);
  p[6] = static_cast<uint8_t>(h.image_size >> 8);
  p[7] = static_cast<uint8_t>(h.image_size);
  p[8] = static_cast<uint8_t>(h.table_flags >> 8);
  p[9] = static_cast<uint8_t>(h.table_flags);
  p[10] = static_cast<uint8_t>(h.varnames_len >> 8);
  p[11] = static_cast<uint8_t>(h.varnames_len);
}

struct ProgramHeader;
// The program file header of a program record (offset and length of its
// variable-name list, reference count, which other name lists it has).
ProgramFileHeader pfh_from_program(const ProgramHeader* program);

// Offset of the image from the header start: 12, or 27 when the byte after
// the header carries the protection bit.
inline int pfh_image_offset(const uint8_t* header_and_next) {
  return (header_and_next[PROGRAM_FILE_HEADER_SIZE] & PCB_ENCIPHERED)
             ? PROGRAM_FILE_HEADER_SIZE + PROGRAM_CIPHER_BLOCK_SIZE
             : PROGRAM_FILE_HEADER_SIZE;
}
