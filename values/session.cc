// The session partition: value stack at the top, string work area below it.
#include <cstdlib>
#include <cstring>

#include "values/values.h"

// Carves one zeroed allocation into a heap at the bottom, a string work area that grows up from
// it, and a value stack that grows down from the top, with guard cells past the stack's base.
// Strings are held as offsets from the partition's start, cells as pointers. The globals describe
// this layout, so val_session_init must succeed before the other functions use them.
uint8_t* g_partition_base = nullptr;
uint32_t g_partition_size = 0;
ValueCell* g_vstack_base = nullptr;
ValueCell* g_vstack_top = nullptr;
ValueCell* g_vstack_limit = nullptr;
uint32_t g_strarea_base = 0;
uint32_t g_strarea_top = 0;
uint32_t g_strarea_limit = 0;

bool val_session_init(uint32_t partition_bytes, uint32_t stack_bytes, uint32_t heap_bytes) {
  val_session_free();
  partition_bytes &= ~7u;
  stack_bytes &= ~7u;
  // The stack is compared with the partition first, so the unsigned subtraction cannot wrap. The
  // former session is already gone when this fails.
  if (stack_bytes < sizeof(ValueCell) || stack_bytes > partition_bytes ||
      heap_bytes > partition_bytes - stack_bytes) {
    return false;
  }
  g_partition_base =
      static_cast<uint8_t*>(std::calloc(partition_bytes + VSTACK_GUARD_CELLS * sizeof(ValueCell), 1));
  if (g_partition_base == nullptr) return false;
  g_partition_size = partition_bytes;
  g_vstack_base = reinterpret_cast<ValueCell*>(g_partition_base + partition_bytes);
  // With 1000 bytes, 200 of stack and 300 of heap, strings get offsets 300 to 800 and the stack
  // 800 to 1000.
  g_vstack_limit = reinterpret_cast<ValueCell*>(g_partition_base + partition_bytes - stack_bytes);
  g_vstack_top = g_vstack_base;
  g_strarea_base = heap_bytes;
  g_strarea_top = heap_bytes;
  g_strarea_limit = partition_bytes - stack_bytes;
  return true;
}

void val_session_free() {
  std::free(g_partition_base);
  g_partition_base = nullptr;
  g_partition_size = 0;
  g_vstack_base = g_vstack_top = g_vstack_limit = nullptr;
  g_strarea_base = g_strarea_top = g_strarea_limit = 0;
}

bool val_stack_restore_guard() {
  std::memset(static_cast<void*>(g_vstack_base), 0, VSTACK_GUARD_CELLS * sizeof(ValueCell));
  g_vstack_top = g_vstack_base;
  return true;
}

void val_reset_statement() {
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
}

uint8_t* val_string_reserve(uint32_t n) {
  if (!val_string_fits(n)) {
    err_raise(33);
    return nullptr;
  }
  // The top has not moved yet: the caller advances it once the bytes are written.
  return val_addr(g_strarea_top);
}

void val_set_string(ValueCell* cell, const void* bytes, uint32_t n) { val_set_string_inline(cell, bytes, n); }

void val_string_join(ValueCell* left, const ValueCell* right) {
  uint32_t len_l = left->high;
  uint32_t len_r = right->high;
  if (len_l + len_r > STRING_MAX_LEN) {
    err_raise(46);
    return;
  }
  // A left string at 100 of length 3 and a right one at 103 need only the new length.
  if (left->low + len_l == right->low) {
    left->high = static_cast<uint16_t>(len_l + len_r);  // already end to end
    return;
  }
  if (left->low + len_l == g_strarea_top) {
    // The left string ends the area: only the right one has to follow it.
    if (val_string_reserve(len_r) == nullptr) return;
    mem_copy(val_addr(right->low), val_addr(g_strarea_top), len_r);
    g_strarea_top += len_r;
    left->high = static_cast<uint16_t>(len_l + len_r);
    return;
  }
  uint8_t* dst = val_string_reserve(len_l + len_r);
  if (dst == nullptr) return;
  mem_copy(val_addr(left->low), dst, len_l);
  mem_copy(val_addr(right->low), dst + len_l, len_r);
  val_string_commit(left, len_l + len_r);
}

// Also drops whatever was stored after this string, so pass the earliest one no longer needed.
void val_string_release(const ValueCell* first) {
  if (first->low >= g_strarea_base && first->low <= g_strarea_top) g_strarea_top = first->low;
}

bool val_check_scratch(ValueCell* top, int count) {
  // The stack grows down, so the distance to the limit is the number of free cells.
  if (top - g_vstack_limit < count) {
    err_raise(33);
    return false;
  }
  return true;
}

ValueCell* expr_op_noop(ValueCell* top) { return top; }
