// The entry codec of B-tree nodes.
//
// SISAM entry: [leading count] [trailing count] key bytes [duplicate number]
// pointer. The counts are present under leading (flag 4) and trailing
// (flag 8) compression; the duplicate number (counter width bytes) when the
// index allows duplicates. Bit 7 of a pointer's first byte says that a
// duplicate-only entry follows: under duplicate compression (flag 2) an
// entry whose key equals the previous one is stored as [duplicate number]
// pointer. MSORT entries are never compressed: key, [duplicate number],
// pointer.
//
// The encoding is a function of the entry list: each entry is encoded
// against the one before it in the node (the first in full). Inserting,
// deleting and splitting re-encode the node from its entries, which gives
// exactly the bytes that re-encoding the neighbours in place gives.
#include <cstring>

#include "engines/isam/isam.h"

namespace {

struct Codec {
  int key_len;
  int counter;   // duplicate number width, 0 without duplicates
  bool dup_only;
  bool lead;
  bool trail;
  uint8_t pad;
};

Codec codec() {
  const IsamKeyDescriptor* d = g_isam.desc;
  bool msort = g_isam.fc->file_type == ISAM_TYPE_MSORT;
  Codec c{};
  c.key_len = d->key_len;
  c.counter = (d->flags & KEY_DUPLICATES) ? g_isam.fc->counter_width : 0;
  c.dup_only = !msort && (d->flags & KEY_DUP_COMPRESS) != 0;
  c.lead = !msort && (d->flags & KEY_LEAD_COMPRESS) != 0;
  c.trail = !msort && (d->flags & KEY_TRAIL_COMPRESS) != 0;
  c.pad = (d->flags & KEY_PAD_ZERO) ? 0 : ' ';
  return c;
}

uint32_t get_counter(const uint8_t* p, int width) { return width == 4 ? get_be32(p) : get_be16(p); }

void put_counter(uint8_t* p, int width, uint32_t v) {
  if (width == 4) {
    put_be32(p, v);
  } else {
    put_be16(p, v);
  }
}

int bad() {
  g_isam_error = ISAM_BAD_NODE;
  return -1;
}

}  // namespace

int isam_entry_compare(const IsamEntry* a, const IsamEntry* b) {
  const IsamKeyDescriptor* d = g_isam.desc;
  int c = isam_compare_key(d, g_isam.fc->file_type == ISAM_TYPE_MSORT, a->key, b->key, d->key_len);
  if (c != 0 || (d->flags & KEY_DUPLICATES) == 0) return c;
  return a->dup < b->dup ? -1 : a->dup > b->dup ? 1 : 0;
}

int isam_node_decode(const uint8_t* node, std::vector<IsamEntry>* out, int* level) {
  Codec c = codec();
  uint32_t used = get_be16(node);
  if (used < 2 || used > isam_used_max()) return bad();
  *level = node[isam_mark_b()];
  bool leaf = *level == 0;
  bool cobol = isam_cobol();
  out->clear();
  // Every entry takes at least its pointer and, when there is one, its
  // duplicate number: no growth while decoding.
  out->reserve((used - NODE_TREE_START) / static_cast<uint32_t>(4 + c.counter) + 1);
  uint32_t pos = NODE_TREE_START;
  bool follows = false;  // the previous pointer announced a duplicate-only entry
  while (pos < used) {
    IsamEntry e;
    e.start = pos;
    if (follows) {
      if (out->empty() || pos + c.counter + 4 > used) return bad();
      // A duplicate-only entry in a unique index is damage in a leaf; inner
      // nodes repeat separators this way.
      if (leaf && c.counter == 0) return bad();
      std::memcpy(e.key, out->back().key, static_cast<size_t>(c.key_len));
    } else {
      int lead = 0;
      int trail = 0;
      if (c.lead) {
        if (pos >= used) return bad();
        lead = node[pos++];
      }
      if (c.trail) {
        if (pos >= used) return bad();
        trail = node[pos++];
      }
      if (lead + trail > c.key_len || (lead > 0 && out->empty())) return bad();
      int stored = c.key_len - lead - trail;
      if (pos + static_cast<uint32_t>(stored + c.counter + 4) > used) return bad();
      if (lead > 0) std::memcpy(e.key, out->back().key, static_cast<size_t>(lead));
      std::memcpy(e.key + lead, node + pos, static_cast<size_t>(stored));
      std::memset(e.key + lead + stored, c.pad, static_cast<size_t>(trail));
      pos += static_cast<uint32_t>(stored);
    }
    e.key[c.key_len] = 0;
    e.dup = c.counter != 0 ? get_counter(node + pos, c.counter) : 0;
    pos += static_cast<uint32_t>(c.counter);
    uint32_t ptr = get_be32(node + pos);
    e.ptr_pos = pos;
    follows = (ptr & 0x80000000u) != 0;
    if (follows && !c.dup_only) return bad();
    e.ptr = ptr & 0x7FFFFFFFu;
    if (!leaf && cobol) {
      // Children are stored as offsets: the node they name.
      uint8_t ref[4];
      put_be32(ref, e.ptr);
      e.ptr = isam_get_node_ref(ref);
      if (e.ptr == 0xFFFFFFFFu) return bad();
    }
    pos += 4;
    out->push_back(e);
  }
  if (follows) return bad();
  return 0;
}

int isam_node_encode(const IsamEntry* entries, int count, int level, uint8_t* node) {
  Codec c = codec();
  uint32_t size = g_isam.node_size;
  uint32_t limit = isam_entry_limit();
  bool child_refs = level > 0 && isam_cobol();
  std::memset(node, 0, size);
  uint32_t pos = NODE_TREE_START;
  uint32_t last_ptr = 0;
  for (int i = 0; i < count; ++i) {
    const IsamEntry& e = entries[i];
    int shared = 0;
    if (i > 0) {
      const uint8_t* prev = entries[i - 1].key;
      while (shared < c.key_len && prev[shared] == e.key[shared]) ++shared;
    }
    if (c.dup_only && i > 0 && shared == c.key_len) {
      if (pos + static_cast<uint32_t>(c.counter + 4) > limit) return -1;
      node[last_ptr] |= 0x80;
    } else {
      int lead = c.lead ? shared : 0;
      int end = c.key_len;
      int trail = 0;
      if (c.trail) {
        while (end > lead && e.key[end - 1] == c.pad) --end;
        trail = c.key_len - end;
      }
      int stored = end - lead;
      uint32_t need = (c.lead ? 1u : 0u) + (c.trail ? 1u : 0u) + static_cast<uint32_t>(stored + c.counter + 4);
      if (pos + need > limit) return -1;
      if (c.lead) node[pos++] = static_cast<uint8_t>(lead);
      if (c.trail) node[pos++] = static_cast<uint8_t>(trail);
      std::memcpy(node + pos, e.key + lead, static_cast<size_t>(stored));
      pos += static_cast<uint32_t>(stored);
    }
    if (c.counter != 0) put_counter(node + pos, c.counter, e.dup);
    pos += static_cast<uint32_t>(c.counter);
    last_ptr = pos;
    if (child_refs) {
      isam_put_node_ref(node + pos, e.ptr);
    } else {
      put_be32(node + pos, e.ptr & 0x7FFFFFFFu);
    }
    pos += 4;
  }
  put_be16(node, pos);
  node[isam_mark_a()] = static_cast<uint8_t>(g_isam.index);
  node[isam_mark_b()] = static_cast<uint8_t>(level);
  return static_cast<int>(pos);
}
