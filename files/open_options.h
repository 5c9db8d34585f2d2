// The OPT= words of OPEN, ADD, ERASE and RENAME: one bit per word, three
// error bits, and the values some words carry (kept for the dictionary
// code and the printer-table road).
#pragma once

#include <cstdint>

using OpenOptionBits = uint32_t;
constexpr OpenOptionBits OPT_DDE = 0x8000000;
constexpr OpenOptionBits OPT_LINK = 0x4000000;
constexpr OpenOptionBits OPT_OLIB = 0x2000000;
constexpr OpenOptionBits OPT_TEXT = 0x1000000;
constexpr OpenOptionBits OPT_DISK = 0x800000;
constexpr OpenOptionBits OPT_CHECK = 0x400000;
constexpr OpenOptionBits OPT_DLINK = 0x200000;
constexpr OpenOptionBits OPT_SHELL = 0x100000;
constexpr OpenOptionBits OPT_SHMEM = 0x80000;
constexpr OpenOptionBits OPT_ALIAS = 0x40000;
constexpr OpenOptionBits OPT_CREATE = 0x20000;
constexpr OpenOptionBits OPT_SOCKET = 0x10000;
constexpr OpenOptionBits OPT_TABLE = 0x8000;
constexpr OpenOptionBits OPT_INITTAB = 0x4000;
constexpr OpenOptionBits OPT_REVERSED = 0x2000;
constexpr OpenOptionBits OPT_EXCLUSIVE = 0x1000;
constexpr OpenOptionBits OPT_DATA_FILE = 0x800;
constexpr OpenOptionBits OPT_SORT_FILE = 0x400;
constexpr OpenOptionBits OPT_TEXT_FILE = 0x200;
constexpr OpenOptionBits OPT_ERR_CONFLICT = 0x80000000;  // conflict, or a word given twice
constexpr OpenOptionBits OPT_ERR_UNKNOWN = 0x40000000;   // unknown word or bad value
constexpr OpenOptionBits OPT_ERR_NOT_AVAILABLE = 0x20000000;
constexpr OpenOptionBits OPT_ERR_TOO_LONG = 0x10000000;  // a -FILE= name over 256 characters (46)

constexpr int OPT_ALIAS_SIZE = 12;
constexpr int OPT_TABLE_NAME_MAX = 6;
constexpr uint32_t OPT_FILE_VALUE_MAX = 256;

// A -FILE= value: where it lies in g_opt_opt.
struct OptTextSpan {
  uint16_t offset;
  uint16_t length;
};

// Values of the last parse. The -FILE= spans index DATA, SORT, TEXT.
extern OptTextSpan g_opt_file_names[3];
extern uint8_t g_opt_alias[OPT_ALIAS_SIZE];          // blank-padded
extern uint8_t g_opt_table_name[OPT_TABLE_NAME_MAX + 1];  // zero-ended

// Parses g_opt_opt (g_opt_opt_len - 1 bytes) for the statement in
// g_stmt_opcode. Sets g_opt_disk_rel / g_opt_disk_id for a DISK= word.
// Stops at the first conflict or unknown word; the not-available bit does
// not stop the parse.
OpenOptionBits chan_open_parse_options();
// The data server's parse: SHMEM gives OPT_ERR_NOT_AVAILABLE alone and ends
// the parse; SOCKET is accepted and dropped from the result.
OpenOptionBits chan_open_parse_options_srv();
