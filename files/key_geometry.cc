// The geometry of a file at create and open: the block size and block
// count every create computes, and the key geometry that sizes the index of
// a SORT/DIRECT file (the index counters the file-information operation
// re-reads are the engine's: key_refresh_counts in files/key_host.cc).
#include "files/local_driver.h"

void key_geometry() {
  OpenFileState* state = g_cur_file;
  KeyGeometry g = key_geometry_compute(state->key_len, state->rec_len, state->max_records, state->block_size);
  state->index_blocks = g.index_nodes;
  key_geometry_store(state, g);
}

void key_geometry_init() {
  OpenFileState* state = g_cur_file;
  if (state->block_size == 0) state->block_size = 512;
  uint64_t bytes = static_cast<uint64_t>(state->max_records) * state->rec_len;
  state->blocks = static_cast<uint32_t>((bytes + state->block_size - 1) / state->block_size);
  if (state->key_len != 0) key_geometry();
}

// keyed_state words 5..8 hold the geometry; 0..4 the index counters.
void key_geometry_store(OpenFileState* state, const KeyGeometry& g) {
  state->keyed_state[5] = static_cast<uint32_t>(g.node_ptr) << 24 |
                          static_cast<uint32_t>(g.rec_ptr) << 16 | g.entry_size;
  state->keyed_state[6] = static_cast<uint32_t>(g.entries) << 24 |
                          static_cast<uint32_t>(g.node_header) << 16 | g.key_rec_size;
  state->keyed_state[7] = g.block_size;
  state->keyed_state[8] = g.index_nodes;
}

