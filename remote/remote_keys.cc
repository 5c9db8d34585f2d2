// The key-description table of remote MSORT and SISAM files (see
// remote_keys.h), and the per-state memory of the remote driver.
#include "remote/remote_keys.h"

#include <cstring>
#include <vector>

#include "remote/net_client.h"

// Clears the output first and fills it while checking, so after false it may hold a count and some
// keys, and the caller must discard it.
bool net_parse_key_text(const uint8_t* text, size_t n, NetKeyTable* out) {
  std::memset(out, 0, sizeof *out);
  if (n < NET_KEY_TEXT_FIRST) return false;
  const uint8_t count = text[2];
  if (count > ISAM_MAX_INDEXES) return false;
  out->count = count;
  out->numbers[0] = text[3];
  out->numbers[1] = mem_load_be_word(text + 12);
  out->numbers[2] = mem_load_be_word(text + 14);
  size_t at = NET_KEY_TEXT_FIRST;
  for (int k = 0; k < count; ++k) {
    // The subtraction cannot wrap: at starts at 44, which n is known to reach, and moves on only
    // past a record that fitted.
    if (n - at < NET_KEY_SEGMENT0) return false;
    const uint8_t* r = text + at;
    const uint8_t segments = r[1];
    if (segments > ISAM_MAX_PARTS) return false;
    // A key with 2 segments takes 39 + 2 * 8 = 55 bytes.
    const size_t size = NET_KEY_SEGMENT0 + segments * NET_KEY_SEGMENT_SIZE;
    if (n - at < size) return false;
    IsamKeyDescriptor& d = out->keys[k];
    d.key_len = r[0];
    d.parts = segments;
    std::memcpy(d.name, r + 3, sizeof d.name);
    d.flags = r[24] == 'N' ? 0 : 1;
    for (int s = 0; s < segments; ++s) {
      const uint8_t* g = r + NET_KEY_SEGMENT0 + s * NET_KEY_SEGMENT_SIZE;
      // Starts become 0-based: 5 is stored as 4, while 0 stays 0 instead of turning into -1.
      const uint16_t start = mem_load_be_word(g + 1);
      d.part[s].field = g[0];
      d.part[s].start = static_cast<int16_t>(start > 0 ? start - 1 : 0);
      d.part[s].length = g[3];
      d.part[s].type = g[4] == 'D' ? PART_DESCENDING : NET_SEGMENT_ASCENDING;
    }
    at += size;
  }
  return true;
}

// Overwrites the channel's block in place, allocating only descriptors it lacks. After -1 the
// incomplete table stays attached until net_free_key_table releases it.
int net_store_key_table(const NetKeyTable& table) {
  auto* block = reinterpret_cast<NetKeyBlock*>(g_cur_key_descs);
  if (block == nullptr) {
    block = static_cast<NetKeyBlock*>(mem_alloc(sizeof(NetKeyBlock)));
    if (block == nullptr) return -1;
    std::memset(block, 0, sizeof *block);
    g_cur_key_descs = reinterpret_cast<uint8_t*>(block);
  }
  block->count = table.count;
  std::memcpy(block->numbers, table.numbers, sizeof block->numbers);
  int largest = 0;
  for (int k = 0; k < table.count; ++k) {
    if (block->desc[k] == nullptr) {
      block->desc[k] = static_cast<IsamKeyDescriptor*>(mem_alloc(sizeof(IsamKeyDescriptor)));
      if (block->desc[k] == nullptr) return -1;
    }
    *block->desc[k] = table.keys[k];
    if (table.keys[k].key_len > largest) largest = table.keys[k].key_len;
  }
  return largest;
}

void net_free_key_table() {
  auto* block = reinterpret_cast<NetKeyBlock*>(g_cur_key_descs);
  if (block == nullptr) return;
  // Goes through every slot, not just count: an earlier table with more keys leaves its
  // descriptors in the later slots.
  for (IsamKeyDescriptor* d : block->desc) mem_free(d);
  mem_free(block);
  g_cur_key_descs = nullptr;
}

namespace {

struct MemoEntry {
  OpenFileState* state;
  NetFileMemo memo;
};
std::vector<MemoEntry> s_memos;

}  // namespace

// A miss adds an empty memo, so the result is never null. The pointer lasts only until another
// memo is added or dropped, as either may move the entries.
NetFileMemo* net_file_memo(OpenFileState* state) {
  for (MemoEntry& e : s_memos) {
    if (e.state == state) return &e.memo;
  }
  s_memos.push_back(MemoEntry{state, NetFileMemo{}});
  return &s_memos.back().memo;
}

void net_file_memo_clear() { s_memos.clear(); }

// Entries are matched by address alone, so a new state at the same address would inherit a memo
// not dropped.
void net_file_memo_drop(OpenFileState* state) {
  for (size_t i = 0; i < s_memos.size(); ++i) {
    if (s_memos[i].state == state) {
      s_memos.erase(s_memos.begin() + static_cast<long>(i));
      return;
    }
  }
}
