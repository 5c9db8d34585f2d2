// The terminal configuration file's records and the terminal definition
// they carry, as the reader, the preparation and svtconfig share them.
//
// TCONFIG8 / TCONFIGW: a DIRECT file (type 2) with 8-byte keys.
//   key "        " (eight blanks): the terminal map, 10-byte entries
//     0  2  terminal id (compared with the session's two-character task id)
//     2  8  model name, blank-padded
//     The list ends at the record's end or at an entry whose first byte is 0.
//   key = model name: the model record, as a keyed read leaves it in the
//   I/O buffer after the key:
//     0  2  record length a (native order), then a data bytes:
//     data 0   28  carried without interpretation
//     data 28   2  offset c (big-endian, signed) counted from data byte 28
//     data 28+c 6  level header {h0, h1 (at least one zero), 1, 7, n (BE16)}
//     data 34+c n  the definition
//
// Definition (big-endian in the file; words 0-4 in host order once
// prepared, words 12 and 13 written in host order by the preparation):
//   0  2  word 0 flags (TDEF_F_*)
//   2  2  word 1: offset of the cursor-address template
//          {m, row index, column index, m - 2 template bytes}; m = 0: none
//   4  2  word 2: offset of the ignore list {count, bytes}
//   6  2  word 3: offset of the input-key list
//          {total BE16, entries {L, code BE16 (signed), L - 3 bytes}}
//   8  2  word 4: offset of the output-mnemonic list
//          {total BE16, entries {L, code BE16, N, N - 1 modifiers,
//           L - 3 - N sequence bytes}}; L = 3: accepted, nothing sent
//  10  8  model name
//  18  1  rows (0 means 24)      19  1  columns (0 means 80)
//  20  1  escape key             21  1  erase character
//  22  1  pad character          23  1  fill character (with TDEF_F_FILL)
//  24  2  word 12: byte offset of the first positive input key
//  26  2  word 13: index of that entry
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t TCFG_KEY_LEN = 8;
constexpr size_t TCFG_MAP_ENTRY = 10;
constexpr size_t TCFG_RECORD_HEAD = 28;  // carried data bytes before the offset word
constexpr size_t TCFG_LEVEL_HEADER = 6;

constexpr size_t TDEF_HEADER_SIZE = 28;
constexpr size_t TDEF_MODEL_NAME = 10;
constexpr size_t TDEF_ROWS = 18;
constexpr size_t TDEF_COLUMNS = 19;
constexpr size_t TDEF_ESCAPE_KEY = 20;
constexpr size_t TDEF_ERASE = 21;
constexpr size_t TDEF_PAD_CHAR = 22;
constexpr size_t TDEF_FILL_CHAR = 23;
constexpr int TDEF_WORD_TEMPLATE = 1;
constexpr int TDEF_WORD_IGNORE = 2;
constexpr int TDEF_WORD_KEYS = 3;
constexpr int TDEF_WORD_MNEMONICS = 4;
constexpr int TDEF_WORD_FIRST_POSITIVE = 12;
constexpr int TDEF_WORD_POSITIVE_INDEX = 13;

constexpr uint16_t TDEF_F_SCREEN_IMAGE = 0x8000;
constexpr uint16_t TDEF_F_FILL = 0x4000;
constexpr uint16_t TDEF_F_DECIMAL = 0x2000;
constexpr uint16_t TDEF_F_SERIAL_IGNORE = 0x1000;
constexpr uint16_t TDEF_F_SERIAL_TRANSPARENT = 0x0800;

// The cursor builders keep this many bytes free for one address: the
// template's built sequence may never be longer.
constexpr size_t TDEF_ADDRESS_MAX = 26;
constexpr int TDEF_WINDOW_MNEMONICS_MIN = 6;
constexpr int TDEF_WINDOW_MNEMONICS_MAX = 200;

inline uint16_t tdef_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void tdef_put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Host-order words of a prepared definition.
inline uint16_t tdef_word(const uint8_t* def, int word) {
  uint16_t v;
  std::memcpy(&v, def + 2 * word, 2);
  return v;
}
inline void tdef_set_word(uint8_t* def, int word, uint16_t v) { std::memcpy(def + 2 * word, &v, 2); }
// The two letters of a mnemonic as its 16-bit code (first letter high).
constexpr uint16_t tdef_code(char a, char b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}
