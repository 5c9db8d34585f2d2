// The on-disk checker: file kinds, the classic SORT/DIRECT index and SERIAL
// files (see files/local_check.h).
#include "files/local_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "files/check_reader.h"
#include "files/key_index.h"

bool file_check_read_at(int fd, uint64_t size, uint64_t offset, uint8_t* buffer, uint32_t length) {
  if (offset > size || length > size - offset) return false;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  return true;
}

namespace {

std::string num(uint64_t n) { return std::to_string(n); }

// A key as text: printable bytes as they are, trailing zeros dropped,
// anything else as \xNN.
std::string printable(const uint8_t* key, uint32_t length) {
  while (length > 0 && key[length - 1] == 0) --length;
  std::string out;
  char hex[8];
  for (uint32_t i = 0; i < length; ++i) {
    if (key[i] >= 0x20 && key[i] < 0x7F && key[i] != '"' && key[i] != '\\') {
      out += static_cast<char>(key[i]);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", key[i]);
      out += hex;
    }
  }
  return out;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// ---- classic SORT/DIRECT index ----------------------------------------------------------

// The entries of a walk in key order, flat: a tool meant for files of
// millions of keys keeps only their key bytes and record pointers.
struct WalkEntries {
  uint32_t key_len = 0;
  std::vector<uint8_t> keys;
  std::vector<uint64_t> records;
  std::vector<uint8_t> in_place;  // the entry lies between its separators
  size_t size() const { return records.size(); }
  const uint8_t* key(size_t i) const { return keys.data() + i * key_len; }
  void add(const KeyEntry& e, bool place) {
    keys.insert(keys.end(), e.key, e.key + key_len);
    records.push_back(e.record);
    in_place.push_back(place ? 1 : 0);
  }
};

struct ClassicWalk {
  CheckReader* in;
  CheckReport* report;
  KeyGeometry g;
  uint32_t key_len;
  uint32_t next_free;
  std::vector<uint8_t> seen;  // times a node was reached from the root
  WalkEntries inorder;
  int leaf_depth = -1;
  bool stop_state = false;
};

bool between(const uint8_t* key, const uint8_t* low, const uint8_t* high, uint32_t key_len) {
  return (low == nullptr || std::memcmp(key, low, key_len) > 0) &&
         (high == nullptr || std::memcmp(key, high, key_len) < 0);
}

// The bounds of a child: its node's separators around it, inside the
// node's own bounds. A child whose bounds hold no key is linked from
// entries a stopped change left out of place: nothing in place reaches it
// that way.
const uint8_t* tighter_low(const uint8_t* a, const uint8_t* b, uint32_t key_len) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return std::memcmp(a, b, key_len) >= 0 ? a : b;
}
const uint8_t* tighter_high(const uint8_t* a, const uint8_t* b, uint32_t key_len) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  return std::memcmp(a, b, key_len) <= 0 ? a : b;
}
bool no_room(const uint8_t* low, const uint8_t* high, uint32_t key_len) {
  return low != nullptr && high != nullptr && std::memcmp(low, high, key_len) >= 0;
}

// Keys in order. A stop inside a split, balance or merge leaves entries
// that a receiving node already holds still in the giving node, outside
// the bounds its parent's separators set: a key reachable twice, each copy
// naming the same record. An entry out of its place without such a twin
// in place is damage. Returns the live (in-place) entries.
std::vector<size_t> ordered_keys(const WalkEntries& all, CheckReport& report) {
  uint32_t key_len = all.key_len;
  std::vector<size_t> live;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all.in_place[i]) continue;
    if (!live.empty() && std::memcmp(all.key(live.back()), all.key(i), key_len) >= 0) {
      report.add(CHECK_DAMAGE, "keys out of order at entry " + num(i));
    }
    live.push_back(i);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (all.in_place[i]) continue;
    auto twin = std::lower_bound(live.begin(), live.end(), i, [&](size_t a, size_t b) {
      return std::memcmp(all.key(a), all.key(b), key_len) < 0;
    });
    if (twin != live.end() && std::memcmp(all.key(*twin), all.key(i), key_len) == 0 &&
        all.records[*twin] == all.records[i]) {
      report.add(CHECK_STOP, "a key is reachable twice");
    } else {
      report.add(CHECK_DAMAGE, "a key lies outside its node's bounds (entry " + num(i) + ")");
    }
  }
  return live;
}

// The walk's keys into report.contents: in place first, then those out of
// place that nothing in place holds.
void keep_contents(const WalkEntries& all, const std::vector<size_t>& live, CheckReport& report, bool large,
                   uint32_t rec_len) {
  KeyedContents* c = report.contents;
  if (c == nullptr) return;
  c->large = large;
  c->key_len = all.key_len;
  c->rec_len = rec_len;
  std::vector<std::pair<std::string, uint64_t>> kept;
  for (size_t i : live) kept.emplace_back(std::string(reinterpret_cast<const char*>(all.key(i)), all.key_len), all.records[i]);
  size_t in_place = kept.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all.in_place[i]) continue;
    std::string k(reinterpret_cast<const char*>(all.key(i)), all.key_len);
    auto it = std::lower_bound(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(in_place),
                               std::make_pair(k, uint64_t{0}));
    if (it != kept.begin() + static_cast<std::ptrdiff_t>(in_place) && it->first == k) continue;
    kept.emplace_back(k, all.records[i]);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 && kept[i].first == kept[i - 1].first) continue;
    c->keys.push_back(kept[i].first);
    c->records.push_back(kept[i].second);
  }
}

bool read_node(ClassicWalk& w, uint32_t n, KeyNode& node, uint8_t* block) {
  if (!w.in->read(static_cast<uint64_t>(n + 1) * w.g.block_size, block, w.g.block_size)) {
    w.report->add(CHECK_DAMAGE, "node " + num(n) + " lies past the end of the file");
    return false;
  }
  if (!key_node_parse(w.g, w.key_len, block, node)) {
    w.report->add(CHECK_DAMAGE, "node " + num(n) + " holds " + num(block[0]) + " entries, more than " +
                                    num(w.g.entries));
    return false;
  }
  node.id = n;
  return true;
}

void walk_node(ClassicWalk& w, uint32_t n, uint32_t parent, int depth, const uint8_t* low, const uint8_t* high) {
  if (depth >= KEY_MAX_DEPTH) {
    w.report->add(CHECK_DAMAGE, "the tree is deeper than " + num(KEY_MAX_DEPTH) + " levels");
    return;
  }
  if (n < 1 || n >= w.next_free) {
    w.report->add(CHECK_DAMAGE, "node " + num(parent) + " links node " + num(n) + ", outside 1.." +
                                    num(w.next_free - 1));
    return;
  }
  if (w.seen[n]++ != 0) {
    // A balance or split stopped after writing the receiving node lists a
    // subtree twice; anything else listing a node twice is damage.
    w.report->add(CHECK_STOP, "node " + num(n) + " is reachable twice");
    w.stop_state = true;
    return;
  }
  KeyNode node;
  uint8_t block[1024];
  if (!read_node(w, n, node, block)) return;
  if (node.parent != parent) {
    w.report->add(CHECK_STOP, "node " + num(n) + " names parent " + num(node.parent) + ", listed by " +
                                  num(parent));
  }
  if (node.child0 == 0) {
    for (const KeyEntry& e : node.entries) {
      if (e.child != 0) {
        w.report->add(CHECK_DAMAGE, "leaf " + num(n) + " has a child");
        break;
      }
    }
    // A removal stopped before its merge leaves an empty leaf: searches and
    // steps pass it by and the next insert there fills it.
    if (n != 1 && node.count() == 0) w.report->add(CHECK_LEAK, "leaf " + num(n) + " is empty");
    if (w.leaf_depth < 0) w.leaf_depth = depth;
    if (w.leaf_depth != depth) w.report->add(CHECK_DAMAGE, "leaf " + num(n) + " at depth " + num(depth));
    for (const KeyEntry& e : node.entries) w.inorder.add(e, between(e.key, low, high, w.key_len));
    return;
  }
  const uint32_t kl = w.key_len;
  auto child = [&](uint64_t c, const uint8_t* lo, const uint8_t* hi) {
    if (no_room(lo, hi, kl)) {
      w.report->add(CHECK_STOP, "node " + num(n) + " still links node " + num(c) + " that a stopped change moved");
      return;
    }
    walk_node(w, static_cast<uint32_t>(c), n, depth + 1, lo, hi);
  };
  child(node.child0, low, tighter_high(high, node.count() ? node.entries[0].key : nullptr, kl));
  for (size_t i = 0; i < node.entries.size(); ++i) {
    const KeyEntry& e = node.entries[i];
    w.inorder.add(e, between(e.key, low, high, kl) && (i == 0 || std::memcmp(node.entries[i - 1].key, e.key, kl) < 0));
    if (e.child == 0) {
      w.report->add(CHECK_DAMAGE, "internal node " + num(n) + " lacks a child");
      continue;
    }
    const uint8_t* right = i + 1 < node.entries.size() ? node.entries[i + 1].key : nullptr;
    child(e.child, tighter_low(low, e.key, kl), tighter_high(high, right, kl));
  }
}

void check_classic(CheckReader& in, CheckReport& report) {
  const uint64_t size = in.size();
  uint8_t head[LFH_SIZE];
  in.read(0, head, LFH_SIZE);
  LocalFileHeader h = lfh_get(head);
  uint32_t block = h.block_size;
  uint8_t ih_bytes[KIH_SIZE];
  if (!in.read(block, ih_bytes, KIH_SIZE)) {
    report.add(CHECK_DAMAGE, "the index header lies past the end of the file");
    return;
  }
  KeyedIndexHeader ih = kih_get(ih_bytes);
  if (ih.type == 0) {
    report.add(CHECK_STOP, "free-node conversion in progress (index type 0); the next open finishes it");
  } else if (ih.type != KIH_TYPE_CLASSIC) {
    report.add(CHECK_DAMAGE, "index type " + num(ih.type));
    return;
  }
  if (ih.key_len != h.key_len || ih.rec_len != h.rec_len || ih.max_records != h.max_records ||
      ih.block_size != block) {
    report.add(CHECK_DAMAGE, "the index header disagrees with the file header");
    return;
  }
  ClassicWalk w{&in, &report, key_geometry_compute(h.key_len, h.rec_len, h.max_records, block),
                h.key_len, ih.next_free_node, {}, {}, -1, false};
  w.inorder.key_len = h.key_len;
  if (w.g.entries == 0 || ih.index_blocks != w.g.index_nodes) {
    report.add(CHECK_DAMAGE, "index block count " + num(ih.index_blocks) + ", the geometry gives " +
                                 num(w.g.index_nodes));
    return;
  }
  if (ih.next_free_node < 2 || ih.next_free_node > w.g.index_nodes) {
    report.add(CHECK_DAMAGE, "next free node " + num(ih.next_free_node) + " outside 2.." + num(w.g.index_nodes));
    return;
  }
  bool records = h.rec_len != 0;
  // The record walks look at the record numbers the header can hold, so a
  // damaged next record number cannot size them in gigabytes.
  uint32_t last_record = ih.next_record;
  if (records && ih.next_record > h.max_records) {
    report.add(CHECK_DAMAGE, "next record number " + num(ih.next_record) + " beyond the maximum");
    last_record = h.max_records;
  }
  const bool changing = ih.marker == KIH_MARKER_CHANGING;
  if (changing) {
    report.add(CHECK_STOP, "a change of the index stopped (the header is marked changing); the next writer finishes it");
  } else if (ih.marker != KIH_MARKER_F && ih.type != 0) {
    report.add(CHECK_LEAK, "index not yet checked (no 'F' marker)");
  }
  w.seen.assign(ih.next_free_node, 0);
  walk_node(w, 1, 0, 0, nullptr, nullptr);
  std::vector<size_t> in_place = ordered_keys(w.inorder, report);
  keep_contents(w.inorder, in_place, report, false, h.rec_len);
  uint64_t unique = in_place.size();
  std::vector<uint32_t> live;
  if (records) {
    for (size_t i : in_place) live.push_back(static_cast<uint32_t>(w.inorder.records[i]));
  }
  report.keys = unique;
  if (ih.record_count > unique) {
    report.add(CHECK_LEAK, "record count " + num(ih.record_count) + " above the " + num(unique) + " keys");
  } else if (ih.record_count < unique) {
    report.add(CHECK_DAMAGE, "record count " + num(ih.record_count) + " below the " + num(unique) + " keys");
  }

  // Free nodes: a bounded walk, each a free image nothing else links.
  std::vector<uint8_t> free_node(ih.next_free_node, 0);
  uint32_t n = ih.free_node_head;
  for (uint32_t steps = 0; n != 0; ++steps) {
    if (n < 2 || n >= ih.next_free_node) {
      report.add(CHECK_DAMAGE, "free-node list links node " + num(n) + ", outside 2.." + num(ih.next_free_node - 1));
      break;
    }
    if (free_node[n] || steps > ih.next_free_node) {
      report.add(CHECK_DAMAGE, "free-node list has a cycle at node " + num(n));
      break;
    }
    free_node[n] = 1;
    if (w.seen[n]) report.add(CHECK_DAMAGE, "node " + num(n) + " is both in the tree and free");
    uint8_t image[1024];
    if (!in.read(static_cast<uint64_t>(n + 1) * block, image, block)) {
      report.add(CHECK_DAMAGE, "free node " + num(n) + " lies past the end of the file");
      break;
    }
    if (!all_zero(image + 4, block - 4)) report.add(CHECK_DAMAGE, "free node " + num(n) + " is not a free image");
    n = mem_load_be_dword(image);
  }
  for (uint32_t i = 2; i < ih.next_free_node; ++i) {
    if (!w.seen[i] && !free_node[i]) report.add(CHECK_LEAK, "node " + num(i) + " is neither in the tree nor free");
  }
  if (!records) return;

  // Records: distinct, below the next record number, not free.
  std::sort(live.begin(), live.end());
  for (size_t i = 0; i < live.size(); ++i) {
    if (live[i] >= ih.next_record) report.add(CHECK_DAMAGE, "a key names record " + num(live[i]) + ", never handed out");
    if (i > 0 && live[i] == live[i - 1]) report.add(CHECK_DAMAGE, "two keys name record " + num(live[i]));
  }
  uint64_t base = static_cast<uint64_t>(block) * (w.g.index_nodes + 1);
  // A record a key reaches lies inside the file.
  for (size_t i : in_place) {
    uint64_t rec = w.inorder.records[i];
    if (base + (rec + 1) * h.rec_len > size) {
      report.add(CHECK_DAMAGE, "record " + num(rec) + " of key \"" + printable(w.inorder.key(i), h.key_len) +
                                   "\" lies past the end of the file (" + num(size) + " bytes)");
    }
  }
  std::vector<uint8_t> free_record(last_record, 0);
  std::vector<uint8_t> image(h.rec_len);
  uint32_t r = ih.free_record_head;
  for (uint32_t steps = 0; r != 0; ++steps) {
    if (r > last_record) {
      report.add(CHECK_DAMAGE, "free-record list links record " + num(r - 1) + ", never handed out");
      break;
    }
    uint32_t rec = r - 1;
    if (free_record[rec] || steps > last_record) {
      report.add(CHECK_DAMAGE, "free-record list has a cycle at record " + num(rec));
      break;
    }
    free_record[rec] = 1;
    if (std::binary_search(live.begin(), live.end(), rec)) {
      report.add(CHECK_DAMAGE, "free-record list holds live record " + num(rec));
    }
    if (!in.read(base + static_cast<uint64_t>(rec) * h.rec_len, image.data(), h.rec_len)) {
      report.add(CHECK_DAMAGE, "free record " + num(rec) + " lies past the end of the file");
      break;
    }
    if (image[0] != 0 || !all_zero(image.data() + 4, image.size() - 4)) {
      report.add(CHECK_DAMAGE, "free record " + num(rec) + " is not a free image");
    }
    r = mem_load_be_dword(image.data());
  }
  // One pass over the marks: a search per record number took seconds on a
  // header claiming millions of records.
  for (uint32_t rec : live) {
    if (rec < last_record) free_record[rec] = 1;
  }
  // A record neither live nor free that holds data is one no key reaches:
  // left by a change that stopped (the header says so), else lost.
  uint64_t leaked = 0;
  for (uint32_t rec = 0; rec < last_record; ++rec) {
    if (free_record[rec]) continue;
    uint64_t at = base + static_cast<uint64_t>(rec) * h.rec_len;
    bool holds = at < size &&
                 in.read(at, image.data(), static_cast<uint32_t>(std::min<uint64_t>(h.rec_len, size - at))) &&
                 !all_zero(image.data(), static_cast<size_t>(std::min<uint64_t>(h.rec_len, size - at)));
    if (!holds) {
      ++leaked;
    } else if (changing) {
      report.add(CHECK_STOP, "record " + num(rec) + " holds data no key reaches yet (the stopped change's)");
    } else {
      report.add(CHECK_DAMAGE, "record " + num(rec) + " at offset " + num(at) + " holds data but no key reaches it");
    }
  }
  if (leaked != 0) report.add(CHECK_LEAK, num(leaked) + " records neither live nor free");
}

bool probe_classic(const uint8_t* header, uint32_t length) {
  if (length < LFH_SIZE) return false;
  LocalFileHeader h = lfh_get(header);
  return file_header_plausible(h) && h.type == FILE_SORT && h.max_records != 0;
}

// ---- large format ------------------------------------------------------------------------

struct LargeWalk {
  CheckReader* in;
  CheckReport* report;
  LargeIndexHeader h;
  KeyGeometry g;
  std::unordered_set<uint64_t> nodes;  // reached from the root
  WalkEntries inorder;
  int leaf_depth = -1;
};

bool large_area(const LargeWalk& w, uint64_t offset, uint64_t length) {
  return offset >= LARGE_FIRST_OFFSET && offset <= w.h.next_free && w.h.next_free - offset >= length;
}

void large_node(LargeWalk& w, uint64_t n, uint64_t parent, int depth, const uint8_t* low, const uint8_t* high) {
  if (depth >= KEY_MAX_DEPTH || w.nodes.size() > w.h.next_free / LARGE_BLOCK) {
    w.report->add(CHECK_DAMAGE, "the tree does not end");
    return;
  }
  if (!large_area(w, n, LARGE_BLOCK)) {
    w.report->add(CHECK_DAMAGE, "block " + num(parent) + " links offset " + num(n) + ", outside the file's space");
    return;
  }
  if (w.nodes.count(n) != 0) {
    w.report->add(CHECK_STOP, "block " + num(n) + " is reachable twice");
    return;
  }
  w.nodes.insert(n);
  uint8_t block[LARGE_BLOCK];
  KeyNode node;
  if (!w.in->read(n, block, LARGE_BLOCK) || !key_node_parse(w.g, w.h.key_len, block, node)) {
    w.report->add(CHECK_DAMAGE, "block " + num(n) + " is unreadable or holds too many entries");
    return;
  }
  if (node.parent != parent) {
    // A stopped change leaves a parent field naming a block it moved; one
    // that names no block at all is damage, and stepping up through it
    // fails.
    if (node.parent != 0 && !large_area(w, node.parent, LARGE_BLOCK)) {
      w.report->add(CHECK_DAMAGE, "block " + num(n) + " names parent " + num(node.parent) + ", outside the file's space");
    } else {
      w.report->add(CHECK_STOP, "block " + num(n) + " names parent " + num(node.parent));
    }
  }
  if (node.child0 == 0) {
    // Stepping follows an entry's child link wherever it finds one, so a
    // leaf's stray link stops a scan in the middle of the file.
    for (const KeyEntry& e : node.entries) {
      if (e.child != 0) {
        w.report->add(CHECK_DAMAGE, "leaf " + num(n) + " has a child");
        break;
      }
    }
    if (w.leaf_depth < 0) w.leaf_depth = depth;
    if (w.leaf_depth != depth) w.report->add(CHECK_DAMAGE, "leaf " + num(n) + " at depth " + num(depth));
    for (const KeyEntry& e : node.entries) w.inorder.add(e, between(e.key, low, high, w.h.key_len));
    return;
  }
  const uint32_t kl = w.h.key_len;
  auto child = [&](uint64_t c, const uint8_t* lo, const uint8_t* hi) {
    if (no_room(lo, hi, kl)) {
      w.report->add(CHECK_STOP, "block " + num(n) + " still links block " + num(c) + " that a stopped change moved");
      return;
    }
    large_node(w, c, n, depth + 1, lo, hi);
  };
  child(node.child0, low, tighter_high(high, node.count() ? node.entries[0].key : nullptr, kl));
  for (size_t i = 0; i < node.entries.size(); ++i) {
    const KeyEntry& e = node.entries[i];
    w.inorder.add(e, between(e.key, low, high, kl) && (i == 0 || std::memcmp(node.entries[i - 1].key, e.key, kl) < 0));
    const uint8_t* right = i + 1 < node.entries.size() ? node.entries[i + 1].key : nullptr;
    child(e.child, tighter_low(low, e.key, kl), tighter_high(high, right, kl));
  }
}

void check_large(CheckReader& in, CheckReport& report) {
  const uint64_t size = in.size();
  uint8_t b[LIH_SIZE];
  uint8_t head[LFH_SIZE];
  if (!in.read(LIH_POS, b, LIH_SIZE) || !in.read(0, head, LFH_SIZE)) {
    report.add(CHECK_DAMAGE, "the index header lies past the end of the file");
    return;
  }
  LocalFileHeader fh = lfh_get(head);
  LargeIndexHeader h = lih_get(b);
  bool records = fh.rec_len != 0;
  if (h.type != (records ? LIH_TYPE_RECORDS : LIH_TYPE_KEYS) || h.key_len != fh.key_len || h.rec_len != fh.rec_len) {
    report.add(CHECK_DAMAGE, "the index header disagrees with the file header");
    return;
  }
  // PRM ALLOC leaves the next free offset 4 bytes past the page it writes.
  if (h.next_free > size + 4) report.add(CHECK_LEAK, "space allocated past the end of the file");
  if (h.next_free > LARGE_OFFSET_MAX) {
    report.add(CHECK_DAMAGE, "next free offset beyond 48 bits");
    return;
  }
  if (h.changing) {
    report.add(CHECK_STOP, "a change of the index stopped (the header is marked changing); the next writer finishes it");
  }
  LargeWalk w{&in, &report, h, {}, {}, {}, -1};
  w.inorder.key_len = h.key_len;
  w.g.node_ptr = 6;
  w.g.rec_ptr = records ? 6 : 0;
  w.g.entry_size = static_cast<uint16_t>(h.key_len + w.g.rec_ptr + 6);
  w.g.entries = static_cast<uint8_t>((LARGE_BLOCK - 13) / w.g.entry_size);
  w.g.block_size = LARGE_BLOCK;
  large_node(w, h.root, 0, 0, nullptr, nullptr);
  std::vector<size_t> in_place = ordered_keys(w.inorder, report);
  keep_contents(w.inorder, in_place, report, true, fh.rec_len);
  uint64_t unique = in_place.size();
  std::vector<uint64_t> live;
  uint32_t slot = fh.rec_len + 4u;
  if (records) {
    for (size_t i : in_place) live.push_back(w.inorder.records[i]);
  }
  report.keys = unique;
  std::sort(live.begin(), live.end());
  for (size_t i = 0; i < live.size(); ++i) {
    if (live[i] < 4 || !large_area(w, live[i] - 4, slot)) report.add(CHECK_DAMAGE, "a key names data offset " + num(live[i]));
    if (live[i] + fh.rec_len > size) {
      report.add(CHECK_DAMAGE, "the record at offset " + num(live[i]) + " lies past the end of the file (" + num(size) + " bytes)");
    }
    if (i > 0 && live[i] == live[i - 1]) report.add(CHECK_DAMAGE, "two keys name data offset " + num(live[i]));
  }
  // Free blocks.
  std::unordered_set<uint64_t> seen;
  uint64_t n = h.free_block;
  while (n != 0) {
    if (!large_area(w, n, LARGE_BLOCK) || seen.size() > h.next_free / LARGE_BLOCK ||
        seen.count(n) != 0) {
      report.add(CHECK_DAMAGE, "free-block list breaks at offset " + num(n));
      break;
    }
    if (w.nodes.count(n) != 0) report.add(CHECK_DAMAGE, "block " + num(n) + " is both in the tree and free");
    seen.insert(n);
    uint8_t image[LARGE_BLOCK];
    in.read(n, image, LARGE_BLOCK);
    if (!all_zero(image + 6, LARGE_BLOCK - 6)) report.add(CHECK_DAMAGE, "free block " + num(n) + " is not a free image");
    n = be48_get(image);
  }
  if (!records) {
    if (h.record_count > unique) report.add(CHECK_LEAK, "record count above the keys");
    if (h.record_count < unique) report.add(CHECK_DAMAGE, "record count below the keys");
    return;
  }
  // Free records, then the directory: each slot's number names it.
  std::vector<uint64_t> free_records;
  std::unordered_set<uint64_t> free_seen;
  std::vector<uint8_t> image(slot);
  uint64_t r = h.free_record;
  while (r != 0) {
    if (r < 4 || !large_area(w, r - 4, slot) || free_records.size() > h.next_free / slot ||
        free_seen.count(r) != 0) {
      report.add(CHECK_DAMAGE, "free-record list breaks at offset " + num(r));
      break;
    }
    if (std::binary_search(live.begin(), live.end(), r)) report.add(CHECK_DAMAGE, "free-record list holds live offset " + num(r));
    free_records.push_back(r);
    free_seen.insert(r);
    in.read(r - 4, image.data(), slot);
    if (image[4] != 0 || !all_zero(image.data() + 10, slot - 10)) report.add(CHECK_DAMAGE, "free record at " + num(r) + " is not a free image");
    r = be48_get(image.data() + 4);
  }
  // New records take the free list first, then the number the record count
  // gives, so every number at or above count + free slots is still to be
  // handed out: a key on one is damage; a slot that is neither live nor
  // free is a leak (its directory entry goes to its number's owner).
  std::sort(free_records.begin(), free_records.end());
  uint64_t leaked = 0;
  // A damaged directory can name one page from many entries; walking it
  // again each time multiplies the work by up to a million, so every page
  // is walked once and a second naming is damage.
  std::unordered_set<uint64_t> dir_pages;
  // What follows the directory only adds findings, so a full report ends
  // the walk: a directory damaged into a million bad entries costs no
  // more than the first of them.
  for (uint32_t i = 0; i < LARGE_PAGE_ENTRIES && !report.full(); ++i) {
    uint8_t e[6];
    if (!in.read(LARGE_DIR_FIRST + 6 * i, e, 6)) break;
    uint64_t second = be48_get(e);
    if (second == 0) continue;
    if (!large_area(w, second, LARGE_PAGE)) {
      report.add(CHECK_DAMAGE, "first-level directory entry " + num(i) + " outside the space");
      continue;
    }
    if (!dir_pages.insert(second).second) {
      report.add(CHECK_DAMAGE, "directory page at offset " + num(second) + " is named twice");
      continue;
    }
    std::vector<uint8_t> page2(LARGE_PAGE), page3(LARGE_PAGE);
    in.read(second, page2.data(), LARGE_PAGE);
    for (uint32_t j = 0; j < LARGE_PAGE_ENTRIES && !report.full(); ++j) {
      uint64_t third = be48_get(page2.data() + 6 * j);
      if (third == 0) continue;
      if (!large_area(w, third, LARGE_PAGE)) {
        report.add(CHECK_DAMAGE, "second-level directory entry outside the space");
        continue;
      }
      if (!dir_pages.insert(third).second) {
        report.add(CHECK_DAMAGE, "directory page at offset " + num(third) + " is named twice");
        continue;
      }
      in.read(third, page3.data(), LARGE_PAGE);
      for (uint32_t k = 0; k < LARGE_PAGE_ENTRIES && !report.full(); ++k) {
        uint64_t data = be48_get(page3.data() + 6 * k);
        if (data == 0) continue;
        uint64_t number = (uint64_t{i} * 1000 + j) * 1000 + k;
        uint8_t nb[4] = {};
        if (data < 4 || !large_area(w, data - 4, slot) || !in.read(data - 4, nb, 4)) {
          report.add(CHECK_DAMAGE, "record " + num(number) + " lies outside the space");
          continue;
        }
        bool is_live = std::binary_search(live.begin(), live.end(), data);
        bool is_free = std::binary_search(free_records.begin(), free_records.end(), data);
        if (mem_load_be_dword(nb) != number && (is_live || is_free)) {
          report.add(CHECK_DAMAGE, "the slot of record " + num(number) + " holds number " + num(mem_load_be_dword(nb)));
        }
        if (is_live && number >= h.record_count + free_records.size()) {
          report.add(CHECK_DAMAGE, "live record " + num(number) + " is still to be handed out");
        }
        if (!is_live && !is_free) {
          // A slot neither live nor free that holds data is a record no
          // key reaches: the stopped change's (the header says so), else lost.
          std::vector<uint8_t> rec(fh.rec_len, 0);
          bool holds = data < size &&
                       in.read(data, rec.data(), static_cast<uint32_t>(std::min<uint64_t>(fh.rec_len, size - data))) &&
                       !all_zero(rec.data(), rec.size());
          if (!holds) {
            ++leaked;
          } else if (h.changing) {
            report.add(CHECK_STOP, "record " + num(number) + " holds data no key reaches yet (the stopped change's)");
          } else {
            report.add(CHECK_DAMAGE, "record " + num(number) + " at offset " + num(data) + " holds data but no key reaches it");
          }
        }
      }
    }
  }
  if (h.record_count < unique) report.add(CHECK_DAMAGE, "record count " + num(h.record_count) + " below the " + num(unique) + " keys");
  if (leaked != 0) report.add(CHECK_LEAK, num(leaked) + " record slots neither live nor free");
}

bool probe_large(const uint8_t* header, uint32_t length) {
  if (length < LIH_POS + 1) return false;
  LocalFileHeader h = lfh_get(header);
  return file_header_plausible(h) && h.type == FILE_SORT && h.max_records == 0 &&
         (header[LIH_POS] == LIH_TYPE_RECORDS || header[LIH_POS] == LIH_TYPE_KEYS);
}

// ---- SERIAL --------------------------------------------------------------------------------

void check_serial(CheckReader& in, CheckReport& report) {
  const uint64_t size = in.size();
  uint8_t control[SERIAL_CONTROL_SIZE];
  if (!in.read(SERIAL_CONTROL_POS, control, SERIAL_CONTROL_SIZE)) {
    report.add(CHECK_DAMAGE, "the control record lies past the end of the file");
    return;
  }
  uint32_t next = static_cast<uint32_t>(control[0]) << 16 | mem_load_be_word(control + 1);
  uint32_t end = mem_load_be_dword(control + 3);
  if (next == 0 || end < SERIAL_CONTROL_SIZE) {
    report.add(CHECK_DAMAGE, "control record: next record " + num(next) + ", end offset " + num(end));
    return;
  }
  uint64_t pos = SERIAL_CONTROL_SIZE;
  uint32_t records = next - 1;
  for (uint32_t i = 0; i < records; ++i) {
    uint8_t prefix[3];
    if (!in.read(SERIAL_CONTROL_POS + pos, prefix, 3)) {
      report.add(CHECK_DAMAGE, "record " + num(i) + " lies past the end of the file");
      return;
    }
    uint32_t total = prefix[0] != 0 ? prefix[0] : mem_load_be_word(prefix + 1);
    if (total == 0 || (prefix[0] == 0 && total < 258)) {
      report.add(CHECK_DAMAGE, "record " + num(i) + " has length prefix " + num(total));
      return;
    }
    if (pos + total > end) {
      report.add(CHECK_DAMAGE, "record " + num(i) + " runs past the end offset " + num(end));
      return;
    }
    pos += total;
  }
  report.keys = records;
  if (pos != end) report.add(CHECK_DAMAGE, "records end at " + num(pos) + ", the end offset is " + num(end));
  // The trailer: zero bytes, or the end of the file (a new file has none).
  uint8_t trailer[3] = {};
  uint64_t at = SERIAL_CONTROL_POS + uint64_t{end};
  if (at > size) {
    report.add(CHECK_DAMAGE, "the end offset lies past the end of the file");
  } else if (in.read(at, trailer, static_cast<uint32_t>(std::min<uint64_t>(3, size - at))) &&
             !all_zero(trailer, 3)) {
    // An append whose control record was not yet rewritten.
    report.add(CHECK_STOP, "bytes after the last counted record (an append not yet counted)");
  }
}

bool probe_serial(const uint8_t* header, uint32_t length) {
  if (length < LFH_SIZE) return false;
  LocalFileHeader h = lfh_get(header);
  return file_header_plausible(h) && h.type == FILE_SERIAL;
}

// ---- kinds without structure to check ------------------------------------------------------

void check_header_only(CheckReader&, CheckReport&) {}

bool probe_header_only(const uint8_t* header, uint32_t length) {
  if (length < LFH_SIZE) return false;
  return file_header_plausible(lfh_get(header));
}

// clang-format off
const FileCheckKind KINDS[] = {
  {"classic SORT/DIRECT", probe_classic,     check_classic},
  {"large-format keyed",  probe_large,       check_large},
  {"SERIAL",              probe_serial,      check_serial},
  {"classic file",        probe_header_only, check_header_only},
};
// clang-format on

}  // namespace

int CheckReport::count(CheckSeverity s) const {
  return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                        [s](const CheckFinding& f) { return f.severity == s; }));
}

namespace {
// A damaged file can repeat one finding many times: the report stays short.
constexpr size_t FINDINGS_KEPT = 200;
}  // namespace

void CheckReport::add(CheckSeverity s, std::string text) {
  if (full()) return;
  findings.push_back({s, std::move(text)});
}

bool CheckReport::full() const { return findings.size() >= FINDINGS_KEPT; }

void file_check_fd(int fd, uint64_t size, CheckReport& report) {
  CheckReader in(fd, size);
  uint8_t header[1024] = {};
  uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(size, sizeof header));
  if (!in.read(0, header, length)) length = 0;
  for (const FileCheckKind& kind : KINDS) {
    if (kind.probe(header, length)) {
      report.kind = kind.name;
      kind.check(in, report);
      report.chunk_reads = in.chunk_reads();
      return;
    }
  }
  report.kind = "not a local file of a known kind";
}

bool file_check_path(const char* path, CheckReport& report) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report.kind = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  off_t size = lseek(fd, 0, SEEK_END);
  file_check_fd(fd, size < 0 ? 0 : static_cast<uint64_t>(size), report);
  close(fd);
  return true;
}
