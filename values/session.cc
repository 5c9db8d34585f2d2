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
