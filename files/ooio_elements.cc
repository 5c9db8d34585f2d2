// The elements of _OOIO$ (system string array, slot 5) as the OOIO layer
// reads and writes them. Writes go through verb_let on an element
// reference, so the store's own rules (string limit, heap growth, error
// 33) apply exactly as to a program's assignment.
#include <cstring>

#include "files/files.h"
#include "files/ooio_internal.h"
#include "interpreter/let.h"
#include "interpreter/var_store.h"
#include "values/errors.h"

namespace {

constexpr uint16_t OOIO_ARRAY_SLOT = 5;
constexpr uint16_t REF_ONE_SUBSCRIPT = 0x0080;

}  // namespace

std::string ooio_element(uint32_t element) {
  if (g_partition_base == nullptr || OOIO_ARRAY_SLOT > var_highest_slot()) return {};
  const uint32_t b = var_slot_entry(OOIO_ARRAY_SLOT);
  if (b == 0 || var_block_type(b) != VAR_STR_ARRAY || element >= var_u32(b + VA_COUNT)) return {};
  const uint32_t e = var_u32(b + VA_DATA + 4 * element);
  if (e == 0) return {};
  const uint32_t len = var_u32(e + VS_LEN);
  return std::string(reinterpret_cast<const char*>(g_partition_base + e + VS_TEXT), len);
}

void ooio_set_element(uint32_t element, const uint8_t* bytes, uint32_t length) {
  ValueCell* const saved_top = g_vstack_top;
  // The work area moves with the heap: its top is kept relative.
  const uint32_t saved_str = g_strarea_top - g_strarea_base;
  ValueCell* value = g_vstack_top - 3;
  if (value < g_vstack_limit) {
    err_raise(33);
    return;
  }
  ValueCell* ref = value + 1;
  ValueCell* subscript = value + 2;
  val_set_int(subscript, static_cast<int32_t>(element));
  var_make_ref(ref, REF_STRING | REF_ONE_SUBSCRIPT, OOIO_ARRAY_SLOT);
  val_set_int(value, 0);
  g_vstack_top = value;
  val_set_string(value, bytes, length);
  if (g_err_guard == 0 || g_err_guard == ERR_GUARD_ARMED) verb_let(value);
  g_vstack_top = saved_top;
  g_strarea_top = g_strarea_base + saved_str;
}

void chan_ooio_unlist_channel(uint16_t channel) {
  const std::string list = ooio_element(OOIO_OPEN_CHANNELS);
  std::string kept;
  kept.reserve(list.size());
  for (size_t i = 0; i + 4 <= list.size(); i += 4) {
    const uint16_t c = static_cast<uint16_t>(static_cast<uint8_t>(list[i]) << 8 | static_cast<uint8_t>(list[i + 1]));
    if (c != channel) kept.append(list, i, 4);
  }
  if (kept.size() != list.size()) ooio_set_element(OOIO_OPEN_CHANNELS, kept);
}
