// The keyword table of the line compiler.
//
// 455 keywords grouped by length (1..18 bytes), each group in ascending byte
// order, searched by bisection. The table is generated at build time from
// language/keywords.txt by language/tools/gen_keywords.cc; its byte image is
// the stored form: per entry the L name bytes, the 16-bit big-endian
// terminal number (low 10 bits used) and the token byte.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int KEYWORD_COUNT = 455;
constexpr int KEYWORD_MAX_LEN = 18;
constexpr int KEYWORD_TERMINALS = 406;  // distinct terminals of the keywords

// Kinds of keywords (the KIND column of keywords.txt).
enum KeywordKind : uint8_t {
  KW_STATEMENT = 'S',  // token = statement byte (0x50.. written after 0x8E)
  KW_OPERATOR = 'O',   // token = code byte of an operator, function, system value
  KW_EXTENDED = 'X',   // token = the byte after 0x8D
  KW_OTHER = 'P',      // option clause or other word; 0x00/0xFF: no byte
};

// One group of the index: byte offset (big-endian) of the length-L group
// from the start of the entries, and the number of entries in it.
struct KeywordIndex {
  uint8_t offset_be[2];
  uint8_t count;
};
static_assert(sizeof(KeywordIndex) == 3);

// The generated table (keyword_table.cc). g_keyword_index[L - 1] is the
// group of length L; g_keyword_kinds parallels the entries in table order.
extern const uint8_t g_keyword_bytes[];
extern const size_t g_keyword_bytes_size;
extern const KeywordIndex g_keyword_index[KEYWORD_MAX_LEN];
extern const uint8_t g_keyword_kinds[KEYWORD_COUNT];

// A decoded view of one entry.
struct KeywordEntry {
  const uint8_t* name;  // not terminated
  uint8_t length;
  uint16_t terminal;  // 10 bits
  uint8_t token;
  KeywordKind kind;
};

// Bisection over the group of the name's length. Returns the entry's byte
// position in g_keyword_bytes, or -1 when the name is no keyword (also for
// lengths 0 and above 18).
int kw_find(const uint8_t* name, size_t length);
// Entry number 0..454 in table order (by length, then bytes).
KeywordEntry kw_entry(int number);
// The entry at a byte position returned by kw_find.
KeywordEntry kw_entry_at(int byte_position);
// Convenience for tools and tests: the terminal of a keyword, 0 when none.
uint16_t kw_terminal_of(const char* name);
