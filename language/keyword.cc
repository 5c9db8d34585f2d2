// Keyword lookup by bisection within the group of the name's length.
#include "language/keyword.h"

#include <cstring>

#include "language/lexer.h"

namespace {

// Looks keywords up in the generated byte table and decodes their entries. An entry is addressed
// by its byte position, which kw_find returns, or by its number in table order; number_at turns a
// position into a number because the kinds lie in a parallel array indexed that way. kw_lookup
// serves the lexer, reading its buffer and writing terminal and token into its state.
uint16_t group_offset(int length) {
  const KeywordIndex& ix = g_keyword_index[length - 1];
  return static_cast<uint16_t>((ix.offset_be[0] << 8) | ix.offset_be[1]);
}

KeywordEntry decode(int position, int length, int number) {
  const uint8_t* p = g_keyword_bytes + position;
  KeywordEntry e;
  e.name = p;
  e.length = static_cast<uint8_t>(length);
  // Bytes 0x05 0x23 give 0x523, masked to 0x123.
  e.terminal = static_cast<uint16_t>(((p[length] << 8) | p[length + 1]) & 0x3FF);
  e.token = p[length + 2];
  e.kind = static_cast<KeywordKind>(g_keyword_kinds[number]);
  return e;
}

// Entry number of the entry at a byte position (groups in length order).
int number_at(int position, int* length_out) {
  int number = 0;
  for (int len = 1; len <= KEYWORD_MAX_LEN; ++len) {
    int start = group_offset(len);
    int count = g_keyword_index[len - 1].count;
    int stride = len + 3;
    if (position >= start && position < start + count * stride) {
      *length_out = len;
      // For length 3 the stride is 6, so a position 12 bytes into the group is its third entry,
      // numbered two above the count of all shorter ones.
      return number + (position - start) / stride;
    }
    number += count;
  }
  *length_out = 0;
  return -1;
}

}  // namespace

int kw_find(const uint8_t* name, size_t length) {
  if (length == 0 || length > KEYWORD_MAX_LEN) return -1;
  const int stride = static_cast<int>(length) + 3;
  const int base = group_offset(static_cast<int>(length));
  int lo = 0;
  // An empty group gives -1, so the loop is skipped and nothing is found.
  int hi = g_keyword_index[length - 1].count - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int cmp = std::memcmp(name, g_keyword_bytes + base + mid * stride, length);
    if (cmp == 0) return base + mid * stride;
    if (cmp < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

KeywordEntry kw_entry_at(int byte_position) {
  int length = 0;
  int number = number_at(byte_position, &length);
  return decode(byte_position, length, number);
}

KeywordEntry kw_entry(int number) {
  int first = 0;
  for (int len = 1; len <= KEYWORD_MAX_LEN; ++len) {
    int count = g_keyword_index[len - 1].count;
    if (number < first + count) {
      return decode(group_offset(len) + (number - first) * (len + 3), len, number);
    }
    first += count;
  }
  // Reached when the number lies beyond the last entry; the null name tells the caller.
  return KeywordEntry{nullptr, 0, 0, 0, KW_OTHER};
}

uint16_t kw_terminal_of(const char* name) {
  int pos = kw_find(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
  return pos < 0 ? 0 : kw_entry_at(pos).terminal;
}

// Returns 1 on a hit; a miss returns 0 and leaves terminal and code as they were.
int kw_lookup(LexState* lx) {
  int pos = kw_find(lx->buffer, lx->buffer_length);
  if (pos < 0) return 0;
  const uint8_t* p = g_keyword_bytes + pos;
  int len = lx->buffer_length;
  lx->terminal = static_cast<uint16_t>(((p[len] << 8) | p[len + 1]) & 0x3FF);
  lx->code = p[len + 2];
  return 1;
}
