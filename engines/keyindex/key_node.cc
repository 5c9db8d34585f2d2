// The node image codec of the classic keyed index (layout in key_node.h).
#include <cstring>

#include "engines/keyindex/key_node.h"

bool key_node_parse(const KeyGeometry& g, uint32_t key_len, const uint8_t* block, KeyNode& out) {
  uint32_t count = block[0];
  if (count > g.entries) return false;
  uint32_t p = g.node_ptr;
  out.parent = key_be_get(block + 1, p);
  out.child0 = key_be_get(block + 1 + p, p);
  out.entries.resize(count);
  const uint8_t* at = block + 1 + 2 * p;
  for (uint32_t i = 0; i < count; ++i, at += g.entry_size) {
    KeyEntry& e = out.entries[i];
    std::memcpy(e.key, at, key_len);
    e.record = g.rec_ptr != 0 ? key_be_get(at + key_len, g.rec_ptr) : 0;
    e.child = key_be_get(at + key_len + g.rec_ptr, p);
  }
  return true;
}

void key_node_build(const KeyGeometry& g, uint32_t key_len, const KeyNode& node, uint8_t* block) {
  std::memset(block, 0, g.block_size);
  uint32_t p = g.node_ptr;
  block[0] = static_cast<uint8_t>(node.count());
  key_be_put(block + 1, p, node.parent);
  key_be_put(block + 1 + p, p, node.child0);
  uint8_t* at = block + 1 + 2 * p;
  for (const KeyEntry& e : node.entries) {
    std::memcpy(at, e.key, key_len);
    if (g.rec_ptr != 0) key_be_put(at + key_len, g.rec_ptr, e.record);
    key_be_put(at + key_len + g.rec_ptr, p, e.child);
    at += g.entry_size;
  }
}
