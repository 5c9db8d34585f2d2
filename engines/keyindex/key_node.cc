// The node image codec of the classic keyed index (layout in key_node.h).
#include <cstring>

#include "engines/keyindex/key_node.h"

namespace {

// key_be_get of a width known at compile time, without its loop.
template <uint32_t W>
inline uint64_t be_fixed(const uint8_t* p) {
  if constexpr (W == 2) {
    return static_cast<uint64_t>(p[0]) << 8 | p[1];
  } else if constexpr (W == 3) {
    return static_cast<uint64_t>(p[0]) << 16 | static_cast<uint64_t>(p[1]) << 8 | p[2];
  } else if constexpr (W == 6) {
    return static_cast<uint64_t>(p[0]) << 40 | static_cast<uint64_t>(p[1]) << 32 |
           static_cast<uint64_t>(p[2]) << 24 | static_cast<uint64_t>(p[3]) << 16 |
           static_cast<uint64_t>(p[4]) << 8 | p[5];
  } else {
    return key_be_get(p, W);
  }
}

// The entries of a node with links of width P and record pointers of
// width R, known at compile time: a scan parses each leaf it enters and a
// search the node it ends on, so the widths' loops are unrolled here.
template <uint32_t P, uint32_t R>
void parse_entries(const KeyGeometry& g, uint32_t key_len, const uint8_t* at, const uint8_t* end, KeyNode& out) {
  for (KeyEntry& e : out.entries) {
    // A short key is copied as 16 bytes where the block has them: the
    // bytes past the key in the entry's area are never read.
    if (key_len <= 16 && end - at >= 16) {
      std::memcpy(e.key, at, 16);
    } else {
      std::memcpy(e.key, at, key_len);
    }
    e.record = R != 0 ? be_fixed<R>(at + key_len) : 0;
    e.child = be_fixed<P>(at + key_len + R);
    at += g.entry_size;
  }
}

template <uint32_t P>
void parse_by_record(const KeyGeometry& g, uint32_t key_len, const uint8_t* at, const uint8_t* end, KeyNode& out) {
  switch (g.rec_ptr) {
    case 0: parse_entries<P, 0>(g, key_len, at, end, out); break;
    case 2: parse_entries<P, 2>(g, key_len, at, end, out); break;
    case 3: parse_entries<P, 3>(g, key_len, at, end, out); break;
    case 6: parse_entries<P, 6>(g, key_len, at, end, out); break;
    default:
      for (KeyEntry& e : out.entries) {
        std::memcpy(e.key, at, key_len);
        e.record = key_be_get(at + key_len, g.rec_ptr);
        e.child = key_be_get(at + key_len + g.rec_ptr, P);
        at += g.entry_size;
      }
  }
}

}  // namespace

bool key_node_parse(const KeyGeometry& g, uint32_t key_len, const uint8_t* block, KeyNode& out) {
  uint32_t count = block[0];
  if (count > g.entries) return false;
  uint32_t p = g.node_ptr;
  out.parent = key_be_get(block + 1, p);
  out.child0 = key_be_get(block + 1 + p, p);
  out.entries.resize(count);
  const uint8_t* at = block + 1 + 2 * p;
  const uint8_t* end = block + g.block_size;
  switch (p) {
    case 2: parse_by_record<2>(g, key_len, at, end, out); break;
    case 3: parse_by_record<3>(g, key_len, at, end, out); break;
    case 6: parse_by_record<6>(g, key_len, at, end, out); break;
    default:
      for (KeyEntry& e : out.entries) {
        std::memcpy(e.key, at, key_len);
        e.record = g.rec_ptr != 0 ? key_be_get(at + key_len, g.rec_ptr) : 0;
        e.child = key_be_get(at + key_len + g.rec_ptr, p);
        at += g.entry_size;
      }
  }
  return true;
}

namespace {

template <uint32_t W>
inline void be_put_fixed(uint8_t* p, uint64_t v) {
  if constexpr (W == 0) {
    (void)p;
    (void)v;
  } else {
    for (uint32_t i = W; i > 0; --i) {
      p[i - 1] = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
}

// The entries' images with the widths known at compile time, as the
// parse reads them; every write of a node builds it whole.
template <uint32_t P, uint32_t R>
uint8_t* build_entries(const KeyGeometry& g, uint32_t key_len, const KeyNode& node, uint8_t* at, const uint8_t* end) {
  for (const KeyEntry& e : node.entries) {
    // A short key goes out as 16 bytes where the block has them: the bytes
    // past the key are overwritten by its record and child fields, then by
    // the next entry or the zeroed tail.
    if (key_len <= 16 && end - at >= 16) {
      std::memcpy(at, e.key, 16);
    } else {
      std::memcpy(at, e.key, key_len);
    }
    be_put_fixed<R>(at + key_len, e.record);
    be_put_fixed<P>(at + key_len + R, e.child);
    at += g.entry_size;
  }
  return at;
}

template <uint32_t P>
uint8_t* build_by_record(const KeyGeometry& g, uint32_t key_len, const KeyNode& node, uint8_t* at, const uint8_t* end) {
  switch (g.rec_ptr) {
    case 0: return build_entries<P, 0>(g, key_len, node, at, end);
    case 2: return build_entries<P, 2>(g, key_len, node, at, end);
    case 3: return build_entries<P, 3>(g, key_len, node, at, end);
    case 6: return build_entries<P, 6>(g, key_len, node, at, end);
    default:
      for (const KeyEntry& e : node.entries) {
        std::memcpy(at, e.key, key_len);
        key_be_put(at + key_len, g.rec_ptr, e.record);
        key_be_put(at + key_len + g.rec_ptr, P, e.child);
        at += g.entry_size;
      }
      return at;
  }
}

}  // namespace

void key_node_build(const KeyGeometry& g, uint32_t key_len, const KeyNode& node, uint8_t* block) {
  uint32_t p = g.node_ptr;
  block[0] = static_cast<uint8_t>(node.count());
  key_be_put(block + 1, p, node.parent);
  key_be_put(block + 1 + p, p, node.child0);
  uint8_t* at = block + 1 + 2 * p;
  uint8_t* end = block + g.block_size;
  switch (p) {
    case 2: at = build_by_record<2>(g, key_len, node, at, end); break;
    case 3: at = build_by_record<3>(g, key_len, node, at, end); break;
    case 6: at = build_by_record<6>(g, key_len, node, at, end); break;
    default:
      for (const KeyEntry& e : node.entries) {
        std::memcpy(at, e.key, key_len);
        if (g.rec_ptr != 0) key_be_put(at + key_len, g.rec_ptr, e.record);
        key_be_put(at + key_len + g.rec_ptr, p, e.child);
        at += g.entry_size;
      }
  }
  // The rest of the block is zero: a node image has no stale tail.
  if (at < end) std::memset(at, 0, static_cast<size_t>(end - at));
}
