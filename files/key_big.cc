// Large-format keyed files on the local driver: the type test of an open
// file, its geometry, the header an open reads, and the create. The
// index header, blocks, record directory and slots are the engine's
// (engines/keyindex/key_large.cc).
#include <cstring>
#include <vector>

#include "files/io.h"
#include "files/key_index.h"

void key_big_geometry(OpenFileState* state) {
  KeyGeometry g = key_large_geometry(state->key_len, state->rec_len);
  state->block_size = LARGE_BLOCK;
  state->index_blocks = 0;
  key_geometry_store(state, g);
}

bool key_big_open_header(const uint8_t* block) {
  OpenFileState* state = g_cur_file;
  LargeIndexHeader h = lih_get(block);
  state->index_type = h.type;
  state->format_letter = h.changing ? KIH_MARKER_CHANGING : KIH_MARKER_F;
  key_big_geometry(state);
  state->keyed_state[2] = 0;  // no directory page cached
  state->count = h.record_count;
  return true;
}

bool key_big_create() {
  OpenFileState* state = g_cur_file;
  key_select_file(state);
  state->block_size = LARGE_BLOCK;
  state->blocks = 0;
  bool over;
  if (!file_local_create_open(over)) return false;
  bool records = state->rec_len != 0;
  state->index_type = records ? LIH_TYPE_RECORDS : LIH_TYPE_KEYS;
  key_big_geometry(state);
  state->keyed_state[2] = 0;
  g_key_big = LargeIndexHeader{state->index_type, state->key_len, static_cast<uint16_t>(state->rec_len),
                               static_cast<uint16_t>(LARGE_BLOCK), 0, 0, 0, 0, 0};
  g_key_big.root = records ? LARGE_ROOT_RECORDS : LARGE_DIR_SPARE;
  g_key_big.next_free = g_key_big.root + LARGE_BLOCK;
  uint8_t zeros[512] = {};
  std::vector<uint8_t> body(g_key_big.next_free - LARGE_DIR_SPARE, 0);
  if (records) {
    be48_put(body.data(), LARGE_DIR_FIRST);                                 // the spare page
    be48_put(body.data() + (LARGE_DIR_FIRST - LARGE_DIR_SPARE), LARGE_DIR_SECOND);  // entry 0
  }
  bool ok = file_local_write(0, zeros, sizeof zeros) && file_write_header(1) &&
            file_local_write(LARGE_DIR_SPARE, body.data(), static_cast<uint32_t>(body.size())) &&
            key_big_store_header();
  if (!ok) return file_local_create_fail(over);
  state->in_use = 1;
  return true;
}

void key_big_driver() {
  // The large format has no data-server hand-off and no Btrieve branch;
  // everything else is the local driver's, whose index routines take the
  // large format from the state's index type.
  file_local_driver();
}

