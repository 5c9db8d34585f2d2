// The report list of the format-reference check and of FIXUP: a tracked
// block of entries {BE16 line, BE16 error, length byte, text} ended by two
// 0 bytes.
//
// Invariant: while the block exists it holds a whole number of entries and
// then the two end bytes, and g_program_list_cap is the block's capacity.
#include <cstring>

#include "dictionary/dictionary.h"
#include "values/memory.h"

uint8_t* g_program_list = nullptr;
uint32_t g_program_list_cap = 0;

namespace {

constexpr uint32_t ENTRY_HEAD = 5;  // line, error, length byte
constexpr uint32_t END_BYTES = 2;
// Entries are added only while the list stays below this many bytes; the
// first that does not fit ends the list with the overflow marker 0xFFFF.
constexpr uint32_t LIST_LIMIT = 1999;

// The list's block holding at least `n` bytes; false without memory.
bool list_room(uint32_t n) {
  if (g_program_list != nullptr && g_program_list_cap >= n) return true;
  uint8_t* grown = static_cast<uint8_t*>(g_program_list == nullptr ? mem_alloc(n) : mem_realloc(g_program_list, n));
  if (grown == nullptr) return false;
  if (g_program_list == nullptr) std::memset(grown, 0, END_BYTES);
  g_program_list = grown;
  g_program_list_cap = mem_capacity(grown);
  return true;
}

}  // namespace

uint32_t dict_report_length() {
  if (g_program_list == nullptr) return 0;
  // The end bytes read as line 0: an entry's line is never 0 (direct
  // statements are not checked).
  uint32_t at = 0;
  while (at + ENTRY_HEAD <= g_program_list_cap && (g_program_list[at] != 0 || g_program_list[at + 1] != 0) &&
         (g_program_list[at] != 0xFF || g_program_list[at + 1] != 0xFF)) {
    const uint32_t next = at + ENTRY_HEAD + g_program_list[at + 4];
    if (next + END_BYTES > g_program_list_cap) break;
    at = next;
  }
  return at;
}

int dict_report_add(uint16_t line, uint16_t error, const char* text, uint8_t length) {
  const uint32_t used = dict_report_length();
  if (g_program_list != nullptr && used + 1 < g_program_list_cap && g_program_list[used] == 0xFF) return 0;
  if (used + ENTRY_HEAD + length >= LIST_LIMIT) {
    if (!list_room(used + END_BYTES)) return 33;
    std::memset(g_program_list + used, 0xFF, END_BYTES);
    return 0;
  }
  if (!list_room(used + ENTRY_HEAD + length + END_BYTES)) return 33;
  uint8_t* e = g_program_list + used;
  e[0] = static_cast<uint8_t>(line >> 8);
  e[1] = static_cast<uint8_t>(line);
  e[2] = static_cast<uint8_t>(error >> 8);
  e[3] = static_cast<uint8_t>(error);
  e[4] = length;
  std::memcpy(e + ENTRY_HEAD, text, length);
  std::memset(e + ENTRY_HEAD + length, 0, END_BYTES);
  return 0;
}

int dict_report_clear() {
  if (!list_room(END_BYTES)) return 33;
  std::memset(g_program_list, 0, END_BYTES);
  return 0;
}

int dict_report_set(const uint8_t* entries, uint32_t length, bool overflow) {
  if (!list_room(length + END_BYTES)) return 33;
  std::memcpy(g_program_list, entries, length);
  std::memset(g_program_list + length, overflow ? 0xFF : 0, END_BYTES);
  return 0;
}
