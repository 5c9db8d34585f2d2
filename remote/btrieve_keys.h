// Key descriptions of record-manager files: the Stat buffer's reading,
// the 184-byte descriptions a channel keeps (g_cur_btr_keys), and the keys
// the access method builds from a record.
//
// Stat buffer (little-endian, the published layout): 0 record length u16,
// 2 page size u16, 4 number of indexes u16, 6 number of records u32, then
// 16-byte key descriptions: 0 position (1-based) u16, 2 length u16,
// 4 key flags u16, 10 extended type.
//
// Key description (little-endian, in memory as in the key file beside a
// multi-key file, which holds the descriptions end to end):
//   0 flags u16 (bit 0: duplicates), 2 segment count u16, 4 name (20),
//   24 16 segments of 8: position (0-based) u16, length u16, order u16
//   (0x80 descending), record-part number u16; 152 total length u16.
#pragma once

#include <cstdint>

struct IsamKeyDescriptor;
struct OpenFileState;

constexpr int BTR_MAX_SEGMENTS = 16;
constexpr int BTR_MAX_KEYS = 24;

uint32_t btr_stat_reclen(const uint8_t* stat);
uint16_t btr_stat_page_size(const uint8_t* stat);
uint32_t btr_stat_records(const uint8_t* stat);
// The length of key k from its descriptions (0 when the buffer ends).
uint32_t btr_stat_key_len(const uint8_t* stat, uint32_t length, int k);

// 2 (single-key) or 6 (multi-key) from a Stat buffer of `length` bytes.
int file_btrieve_classify(const uint8_t* stat, uint32_t length);
// The channel's key descriptions from Stat, named "00", "01", ...; false
// with the status set when a key does not fit a key area (0x40000200) or
// the buffer does not describe the keys (0x40000020).
bool file_btrieve_build_keys(const uint8_t* stat, uint32_t length);
int file_btrieve_key_by_name(const uint8_t* name);
// The key of key number k from a multi-key record into out (144 bytes).
void file_btrieve_key_from_record(const uint8_t* rec, int k, uint8_t* out);
uint16_t file_btrieve_page_size_for_record(uint32_t n, bool multi_key);
uint16_t file_btrieve_page_size_for_keys(uint32_t key_len, bool dup);
int file_btrieve_unlock_record(int mode);

// A create description's key (MSORT's reading of a sort) as a description.
void file_btrieve_desc_from_isam(const IsamKeyDescriptor& key, uint8_t* out);
// Keys the record manager can hold: each segment inside the record and in
// record part 0, each key within a key area, at most 24 segments in all.
bool file_btrieve_keys_creatable(const uint8_t* descs, int count, uint32_t reclen);
// The record manager's own key layout for one description (16 bytes a
// segment, `flags` on each, plus duplicates, descending and segmented as
// it says): its length.
uint32_t file_btrieve_key_spec(const uint8_t* desc, uint16_t flags, uint8_t* out);
// The file's own name ends in ".DAT" (any case): it has no key file.
bool file_btrieve_name_is_dat(const OpenFileState* state);
// The Linux path of the key file of lang_path (the state's full path when
// null).
bool file_btrieve_key_file_name(const OpenFileState* state, const char* lang_path, char* out);
// The channel's descriptions from the state's key file: 1 read, 0 no key
// file, -1 a key file that does not describe the file's nkeys indexes
// (0x40000020) or no memory.
int file_btrieve_read_key_file(const OpenFileState* state, uint32_t reclen, int nkeys);
// Writes count descriptions as the key file at path (replacing it whole).
bool file_btrieve_write_key_file(const char* path, const uint8_t* descs, int count);
