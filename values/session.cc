// The session partition: value stack at the top, string work area below it.
#include <cstdlib>
#include <cstring>

#include "values/values.h"

uint8_t* g_partition_base = nullptr;
uint32_t g_partition_size = 0;
ValueCell* g_vstack_base = nullptr;
ValueCell* g_vstack_top = nullptr;
ValueCell* g_vstack_limit = nullptr;
uint32_t g_strarea_base = 0;
uint32_t g_strarea_top = 0;
uint32_t g_strarea_limit = 0;

void val_session_init(uint32_t partition_bytes, uint32_t stack_bytes, uint32_t heap_bytes) {
  val_session_free();
  partition_bytes &= ~7u;
  stack_bytes &= ~7u;
  g_partition_base = static_cast<uint8_t*>(std::calloc(partition_bytes, 1));
  if (g_partition_base == nullptr) std::abort();
  g_partition_size = partition_bytes;
  g_vstack_base = reinterpret_cast<ValueCell*>(g_partition_base + partition_bytes);
  g_vstack_limit = reinterpret_cast<ValueCell*>(g_partition_base + partition_bytes - stack_bytes);
  g_vstack_top = g_vstack_base;
  g_strarea_base = heap_bytes;
  g_strarea_top = heap_bytes;
  g_strarea_limit = partition_bytes - stack_bytes;
}

void val_session_free() {
  std::free(g_partition_base);
  g_partition_base = nullptr;
  g_partition_size = 0;
  g_vstack_base = g_vstack_top = g_vstack_limit = nullptr;
  g_strarea_base = g_strarea_top = g_strarea_limit = 0;
}

void val_reset_statement() {
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
}

uint8_t* val_string_reserve(uint32_t n) {
  if (g_strarea_limit - n < g_strarea_top || n > g_strarea_limit) {
    err_raise(33);
    return nullptr;
  }
  return val_addr(g_strarea_top);
}

void val_string_commit(ValueCell* cell, uint32_t n) {
  cell->kind = VALUE_STRING;
  cell->exponent = 0;
  cell->high = static_cast<uint16_t>(n);
  cell->low = g_strarea_top;
  g_strarea_top += n;
}

void val_set_string(ValueCell* cell, const void* bytes, uint32_t n) {
  uint8_t* dst = val_string_reserve(n);
  if (dst == nullptr) return;
  if (n != 0) std::memmove(dst, bytes, n);
  val_string_commit(cell, n);
}

bool val_check_scratch(ValueCell* top, int count) {
  if (top - count < g_vstack_limit) {
    err_raise(33);
    return false;
  }
  return true;
}

ValueCell* expr_op_noop(ValueCell* top) { return top; }
