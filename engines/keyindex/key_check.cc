// The index check that a classic index without the 'F' marker gets at
// open, with the conversion of free-node links stored one high, and the
// index header of the classic format.
#include <algorithm>
#include <cstring>

#include "engines/keyindex/key_tree.h"
#include "values/memory.h"

namespace {

// The zero byte over the index type that marks a conversion in progress.
bool mark_converting() {
  uint8_t zero = 0;
  return key_write(g_key_file.block_size, &zero, 1);
}

// Rebuilds the free-node chain from the empty nodes and writes
// the header with type 3 and 'F': the end of a conversion, whether it ran
// here or was stopped in another process.
bool relink_free_nodes(const std::vector<uint32_t>& empty) {
  const KeyFile& file = g_key_file;
  uint32_t block = g_key_work.geometry.block_size;
  // Highest first, as a run of frees from the lowest node up leaves it.
  for (size_t i = 0; i < empty.size(); ++i) {
    uint8_t image[1024] = {};
    mem_store_be_dword(image, i > 0 ? empty[i - 1] : 0);
    if (!key_write(static_cast<uint64_t>(empty[i] + 1) * block, image, block)) return false;
  }
  file.words[KEY_W_FREE_NODE] = empty.empty() ? 0 : empty.back();
  *file.index_type = KIH_TYPE_CLASSIC;
  *file.mark = KIH_MARKER_F;
  return key_store_header();
}

}  // namespace

bool key_check_classic() {
  const KeyFile& file = g_key_file;
  uint32_t* words = file.words;
  key_load_counts();
  if (g_key_status != 0) return false;
  uint8_t block_header[KIH_SIZE];
  if (!key_read(file.block_size, block_header, KIH_SIZE)) return false;
  KeyedIndexHeader h = kih_get(block_header);
  if (h.type == KIH_TYPE_CLASSIC && h.marker == KIH_MARKER_F) {
    *file.index_type = h.type;
    *file.mark = h.marker;
    return true;  // another process finished it
  }
  if (h.type == KIH_TYPE_CLASSIC && h.marker == KIH_MARKER_CHANGING) {
    // A change stopped in another process: finish it.
    *file.index_type = h.type;
    *file.mark = KIH_MARKER_CHANGING;
    return key_finish_stopped();
  }
  bool converting = h.type == 0;
  *file.index_type = KIH_TYPE_CLASSIC;
  if (words[KEY_W_COUNT] == 0 && !converting) {
    words[KEY_W_NEXT_NODE] = 2;
    words[KEY_W_FREE_NODE] = 0;
    *file.mark = KIH_MARKER_F;
    return key_store_header();
  }
  uint32_t next_free = words[KEY_W_NEXT_NODE];
  if (next_free < 2 || next_free > g_key_work.geometry.index_nodes) return key_corrupt();
  std::vector<uint32_t> empty, chain;
  uint64_t total = 0;
  KeyNode node;
  uint8_t link[4];
  for (uint32_t n = 1; n < next_free; ++n) {
    if (!key_node_read(n, node)) return false;
    total += node.count();
    if (node.count() == 0 && n != 1) {
      empty.push_back(n);
      if (!key_read(static_cast<uint64_t>(n + 1) * g_key_work.geometry.block_size, link, 4)) return false;
      if (uint32_t l = mem_load_be_dword(link); l != 0) chain.push_back(l);
    }
  }
  if (total != words[KEY_W_COUNT]) return key_corrupt();
  if (converting) return relink_free_nodes(empty);
  *file.mark = KIH_MARKER_F;
  if (empty.empty()) return key_store_header();
  if (words[KEY_W_FREE_NODE] != 0) chain.push_back(words[KEY_W_FREE_NODE]);
  std::sort(chain.begin(), chain.end());
  if (chain == empty) return key_store_header();
  for (uint32_t& l : chain) --l;
  if (chain != empty) return key_corrupt();
  // Links stored one high: mark the conversion, lower every link, then the
  // header with type 3 and 'F'. A stop in between leaves type 0, which the
  // next open finishes.
  if (!mark_converting()) return false;
  for (uint32_t n : empty) {
    uint64_t at = static_cast<uint64_t>(n + 1) * g_key_work.geometry.block_size;
    if (!key_read(at, link, 4)) return false;
    uint32_t l = mem_load_be_dword(link);
    if (l == 0) continue;
    mem_store_be_dword(link, l - 1);
    if (!key_write(at, link, 4)) return false;
  }
  --words[KEY_W_FREE_NODE];
  *file.index_type = KIH_TYPE_CLASSIC;
  return key_store_header();
}


bool key_classic_store_header() {
  const KeyFile& file = g_key_file;
  uint32_t block = file.block_size;
  // Built in a block of its own: inside an operation the host's buffer
  // holds the key and the record of the running WRITE. Only its first
  // bytes ever change: the zero rest is laid once (every WRITE stores the
  // header twice).
  static uint8_t image[1024] = {};
  KeyedIndexHeader h;
  h.type = *file.index_type;
  h.key_len = file.key_len;
  h.rec_len = static_cast<uint16_t>(file.rec_len);
  h.max_records = file.max_records;
  h.next_record = file.words[KEY_W_NEXT_RECORD];
  h.free_record_head = file.words[KEY_W_FREE_RECORD];
  h.next_free_node = file.words[KEY_W_NEXT_NODE];
  h.free_node_head = file.words[KEY_W_FREE_NODE];
  h.block_size = static_cast<uint16_t>(block);
  h.block_count = file.blocks;
  h.index_blocks = file.index_blocks;
  h.record_count = file.words[KEY_W_COUNT];
  h.marker = *file.mark == KIH_MARKER_CHANGING ? KIH_MARKER_CHANGING : KIH_MARKER_F;
  kih_put(image, h);
  const bool stored = key_write(block, image, block);
  g_key_file.counts_current = stored;
  return stored;
}

void key_load_counts() {
  KeyFile& file = g_key_file;
  file.counts_current = false;
  uint8_t header[KIH_SIZE] = {};
  int64_t got = g_key_host.read_at(file.block_size, header, KIH_SIZE, false);
  if (got < 0) g_key_status |= KEY_ST_HOST;
  if (got <= 0) return;
  file.counts_current = true;
  KeyedIndexHeader h = kih_get(header);
  file.words[KEY_W_NEXT_RECORD] = h.next_record;
  file.words[KEY_W_FREE_RECORD] = h.free_record_head;
  file.words[KEY_W_NEXT_NODE] = h.next_free_node;
  file.words[KEY_W_FREE_NODE] = h.free_node_head;
  file.words[KEY_W_COUNT] = h.record_count;
  *file.count = h.record_count;
  // A change another process left stopped shows in the marker (and one
  // that another process finished no longer does).
  if (h.marker == KIH_MARKER_CHANGING) {
    *file.mark = KIH_MARKER_CHANGING;
  } else if (*file.mark == KIH_MARKER_CHANGING) {
    *file.mark = h.marker;
  }
}
