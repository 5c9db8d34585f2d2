// The classic keyed index's node geometry and node images: the sizes an
// index gets from its key length, record length, maximum records and block
// size, and the codec between a node block and its entries. The tree
// routines that read and write nodes are in key_tree.h.
//
//   Node (B bytes, node n at offset (n + 1) * B; P the node pointer width,
//   R the record pointer width, K the key length)
//   OFFSET SIZE DESCRIPTION
//        0    1 entry count, at most C
//        1    P parent node (0 for the root)
//      1+P    P leftmost child (0 in a leaf)
//     1+2P    . C entries of E = K + R + P bytes: key, record number (none
//               in a SORT file), right child; zero after the last entry
//   The large format has the same shape with P = 6 and R = 6 (0 without
//   records) in blocks of 1024 bytes (engines/keyindex/large_format.h).
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

constexpr int KEY_AREA = 144;         // the longest key an index holds
constexpr int KEY_MAX_DEPTH = 48;     // deeper than any sound index: a walk past it is damage
constexpr uint64_t KEY_RECORD_NONE = 0xFFFFFFFE;  // record pointer past either end

// KeyGeometry of a SORT/DIRECT index (computed at create and open, kept in
// the open-file state, copied into the key work area per operation).
struct KeyGeometry {
  uint8_t node_ptr;       // P: 2, or 3 when the index needs more than 32767 nodes
  uint8_t rec_ptr;        // R: 0 (SORT file), 2, or 3
  uint16_t entry_size;    // E = key length + R + P
  uint8_t entries;        // C = (B - 2P - 1) / E
  uint8_t node_header;    // P + 1
  uint16_t key_rec_size;  // key length + R
  uint16_t block_size;    // B
  uint32_t index_nodes;   // N = ceil(2 * maximum records / C) + 1
};

// The geometry of an index (P = 3 when P = 2 would need more than 32767
// nodes). A block too small for one entry gives C = 0 and N = 0.
KeyGeometry key_geometry_compute(uint32_t key_len, uint32_t rec_len, uint32_t max_records, uint32_t block);
// The large format's: 6-byte links in 1024-byte blocks, no node count (its
// blocks sit wherever the file grows).
KeyGeometry key_large_geometry(uint32_t key_len, uint32_t rec_len);

struct KeyEntry {
  uint8_t key[KEY_AREA];
  uint64_t record;  // record number, or a large-format data offset
  uint64_t child;   // the child to the right of the entry
};

// The entries' storage leaves a new entry uninitialised: every entry a
// parse or an insert makes is filled before it is read, and a resize that
// zeroed 160 bytes an entry would cost more than the parse that fills it.
template <typename T>
struct KeyNoInit : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = KeyNoInit<U>;
  };
  KeyNoInit() = default;
  template <typename U>
  KeyNoInit(const KeyNoInit<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using KeyEntries = std::vector<KeyEntry, KeyNoInit<KeyEntry>>;

struct KeyNode {
  uint64_t id = 0;      // node number, or a large-format block offset
  uint64_t parent = 0;
  uint64_t child0 = 0;  // leftmost child
  KeyEntries entries;
  uint64_t child(uint32_t i) const { return i == 0 ? child0 : entries[i - 1].child; }
  uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
};

// The nodes a search went through, root first; pos is the child index
// taken (or, in the last node, the entry position).
struct KeyPath {
  uint64_t node[KEY_MAX_DEPTH];
  uint32_t pos[KEY_MAX_DEPTH];
  // The keys between which the node at each level holds its entries (its
  // parent's separators; none above the root).
  uint8_t low[KEY_MAX_DEPTH][KEY_AREA];
  uint8_t high[KEY_MAX_DEPTH][KEY_AREA];
  bool has_low[KEY_MAX_DEPTH];
  bool has_high[KEY_MAX_DEPTH];
  int depth = 0;
};

// Big-endian number of width 2 to 6 bytes; inline, for the search reads
// a child link at every level it descends.
inline uint64_t key_be_get(const uint8_t* p, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}
inline void key_be_put(uint8_t* p, uint32_t width, uint64_t value) {
  for (uint32_t i = width; i > 0; --i) {
    p[i - 1] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}
// Key order (memcmp's), eight bytes at a time: the search compares the
// key with an entry at every step, where a call of memcmp for a few bytes
// costs more than the comparison.
inline int key_cmp(const uint8_t* a, const uint8_t* b, uint32_t len) {
  while (len >= 8) {
    uint64_t x, y;
    __builtin_memcpy(&x, a, 8);
    __builtin_memcpy(&y, b, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y ? -1 : 1;
    }
    a += 8;
    b += 8;
    len -= 8;
  }
  for (; len > 0; --len, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

// Node image codec (geometry g, key length key_len <= KEY_AREA, block of
// g.block_size bytes): parse fails (false) when the count exceeds C, so a
// damaged count never reads past the block.
bool key_node_parse(const KeyGeometry& g, uint32_t key_len, const uint8_t* block, KeyNode& out);
void key_node_build(const KeyGeometry& g, uint32_t key_len, const KeyNode& node, uint8_t* block);
