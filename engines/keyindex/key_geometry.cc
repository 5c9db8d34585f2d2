// The geometry of a classic keyed index: the pointer widths, the entries a
// node holds and the number of index nodes, from the sizes the create gives.
#include "engines/keyindex/key_node.h"

#include "engines/keyindex/large_format.h"

namespace {

constexpr uint32_t NODE_PTR_LIMIT = 32767;

// Geometry for pointer width p; false when a node cannot hold one entry.
bool compute(KeyGeometry& g, uint32_t key_len, uint32_t rec_len, uint32_t max_records,
             uint32_t block, uint8_t p) {
  g.node_ptr = p;
  g.rec_ptr = rec_len == 0 ? 0 : (max_records <= NODE_PTR_LIMIT ? 2 : 3);
  g.entry_size = static_cast<uint16_t>(key_len + g.rec_ptr + p);
  uint32_t room = block > 2u * p + 1 ? block - 2u * p - 1 : 0;
  uint32_t entries = room / g.entry_size;
  if (entries > 255) entries = 255;  // held as one byte
  g.entries = static_cast<uint8_t>(entries);
  g.node_header = static_cast<uint8_t>(p + 1);
  g.key_rec_size = static_cast<uint16_t>(key_len + g.rec_ptr);
  g.block_size = static_cast<uint16_t>(block);
  if (entries == 0) {
    g.index_nodes = 0;
    return false;
  }
  uint64_t twice = 2ull * max_records;
  g.index_nodes = static_cast<uint32_t>((twice + entries - 1) / entries + 1);
  return true;
}

}  // namespace

KeyGeometry key_geometry_compute(uint32_t key_len, uint32_t rec_len, uint32_t max_records,
                                 uint32_t block) {
  KeyGeometry g{};
  compute(g, key_len, rec_len, max_records, block, 2);
  if (g.index_nodes > NODE_PTR_LIMIT) compute(g, key_len, rec_len, max_records, block, 3);
  return g;
}

KeyGeometry key_large_geometry(uint32_t key_len, uint32_t rec_len) {
  KeyGeometry g{};
  g.node_ptr = 6;
  g.rec_ptr = rec_len != 0 ? 6 : 0;
  g.entry_size = static_cast<uint16_t>(key_len + g.rec_ptr + 6);
  g.entries = static_cast<uint8_t>((LARGE_BLOCK - 13) / g.entry_size);
  g.node_header = 7;
  g.key_rec_size = static_cast<uint16_t>(key_len + g.rec_ptr);
  g.block_size = LARGE_BLOCK;
  g.index_nodes = 0;
  return g;
}
