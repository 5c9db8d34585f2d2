// The key table of a foreign-file channel: built from the server's open
// reply (never from the logical file), looked up by SRT= and described for
// XFD(; and the UNIQUE-KEYS rewrite of the key descriptions an open sends.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int FFS_KEY_ENTRIES = 100;     // a table without the TEXT option
constexpr int FFS_KEY_SEGMENTS = 16;
constexpr int FFS_KEY_NAME = 20;
constexpr uint32_t FFS_KEY_AREA = 144;   // a channel's key area
constexpr uint16_t FFS_KEY_NOT_PRIMARY = 0x0001;  // flag bit 0: every key but key 0
constexpr uint16_t FFS_KEY_CONVERTS = 0x8000;     // flag bit 15: a numeric or date segment
// XFD( room: what the file-information caller holds for key descriptions;
// keys that would pass it are left out.
constexpr size_t FFS_DESCRIBE_MAX = 2716;
constexpr size_t FFS_DESCRIBE_HEADER = 44;

// One field of the channel's format as the key table and the conversions
// see it: its record part and offset there (offsets restart at 0 after a
// field whose descriptor ends a part), its width times its occurrences, and
// its kinds from the descriptor.
struct FfsField {
  uint16_t part;
  uint32_t offset;
  uint32_t width;
  uint8_t numeric_kind;  // 8 x bit 1 of descriptor byte 4 + bits 1-3 of byte 1
  uint8_t date_kind;     // 7 x bit 0 of descriptor byte 4 + bits 0-2 of byte 2
};

struct FfsKeySegment {
  uint16_t position;  // in the field's record part: offset + start - 1
  uint16_t length;
  uint16_t order;     // bit 7: descending
  uint16_t part;
  uint16_t field;     // 1-based
  uint16_t start;     // within the field, 0-based
};

struct FfsKeyEntry {
  uint16_t flags;
  uint16_t segments;
  char name[FFS_KEY_NAME];  // the key number in decimal
  FfsKeySegment seg[FFS_KEY_SEGMENTS];
  uint16_t length;          // sum of the segment lengths; 0 = no such key
};

// The numeric and date kinds of a field descriptor.
uint8_t net_ffs_numeric_kind(const uint8_t* desc);
uint8_t net_ffs_date_kind(const uint8_t* desc);

// Fills the table (entries: FFS_KEY_ENTRIES, or 1 with text) from the key
// descriptions of an open reply's body: true, or false when the body is
// cut short, names a key beyond the table or a field beyond the format,
// has a 17th segment or gives a key longer than the key area; the table is
// then left empty.
bool net_ffs_build_keys(const uint8_t* body, size_t n, const FfsField* fields, size_t field_count, bool text,
                        FfsKeyEntry* table, int entries);
// The key number an SRT= text names: the first entry whose name equals it,
// else the text read as a whole number below the table's entry count; -1
// for neither.
int net_ffs_key_by_name(const FfsKeyEntry* table, int entries, const uint8_t* text, size_t n);

// XFD( of a foreign file: the 44-byte header, then the key descriptions.
struct FfsDescribe {
  uint8_t access_kind;
  uint8_t index_type;
  uint8_t key_count;
  uint8_t key_in_use;
  uint16_t block_size;
  bool text;               // a text-linked channel
  bool field_offset_flag;  // record parts count from 1
  uint16_t key_length;     // the channel's key length (text-linked or no table)
};
size_t net_ffs_describe_keys(const FfsDescribe& d, const FfsKeyEntry* table, int entries, uint8_t* out);

// UNIQUE-KEYS: every key after key 0 gets the segments of key 0 that it
// lacks, before its terminating byte. The rewritten blob into out (cap
// bytes): its length, or the blob unchanged (copied) when a description
// does not begin with FF FF; -1 when out cannot hold it or the blob is cut.
long net_ffs_unique_key_blob(const uint8_t* blob, size_t n, uint8_t* out, size_t cap);
