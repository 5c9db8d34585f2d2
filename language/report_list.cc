// The report list of the last program check (see report_list.h).
#include "language/report_list.h"

#include <cstring>

#include "values/errors.h"
#include "values/memory.h"

uint8_t* g_program_list = nullptr;
uint32_t g_program_list_cap = 0;

namespace {

constexpr uint32_t END_MARK = 2;
constexpr uint32_t ENTRY_HEAD = 5;

// Makes the block hold at least `need` bytes; false when it cannot.
bool reserve(uint32_t need) {
  if (g_program_list != nullptr && g_program_list_cap >= need) return true;
  void* p = g_program_list == nullptr ? mem_alloc(need) : mem_realloc(g_program_list, need);
  if (p == nullptr) return false;
  g_program_list = static_cast<uint8_t*>(p);
  g_program_list_cap = need;
  return true;
}

}  // namespace

uint32_t prog_report_list_length() {
  if (g_program_list == nullptr) return END_MARK;
  uint32_t at = 0;
  // Every entry was written whole before the end mark behind it, so the
  // walk stays inside the block.
  while (at + END_MARK <= g_program_list_cap && (g_program_list[at] | g_program_list[at + 1]) != 0) {
    at += ENTRY_HEAD + g_program_list[at + 4];
  }
  return at + END_MARK;
}

void prog_report_list_free() {
  mem_free(g_program_list);
  g_program_list = nullptr;
  g_program_list_cap = 0;
}

bool prog_report_list_clear() {
  if (!reserve(END_MARK)) {
    err_raise(33);
    return false;
  }
  g_program_list[0] = g_program_list[1] = 0;
  return true;
}

bool prog_report_list_add(uint16_t line, uint16_t error, const uint8_t* text, uint8_t length) {
  if (g_program_list == nullptr && !prog_report_list_clear()) return false;
  const uint32_t at = prog_report_list_length() - END_MARK;
  if (!reserve(at + ENTRY_HEAD + length + END_MARK)) {
    err_raise(33);
    return false;
  }
  uint8_t* p = g_program_list + at;
  p[0] = static_cast<uint8_t>(line >> 8);
  p[1] = static_cast<uint8_t>(line);
  p[2] = static_cast<uint8_t>(error >> 8);
  p[3] = static_cast<uint8_t>(error);
  p[4] = length;
  if (length != 0) std::memcpy(p + ENTRY_HEAD, text, length);
  p[ENTRY_HEAD + length] = p[ENTRY_HEAD + length + 1] = 0;
  return true;
}
