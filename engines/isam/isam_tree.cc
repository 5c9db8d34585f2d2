// The B-tree of one index: search, insert with its split rules, delete,
// walking in both directions, and freeing a whole tree.
//
// Separator rule: an entry of a higher node carries a key not below every
// key of its child, except the last entry of a node, which may be lower
// (every key above the last separator belongs to the last child). Search
// takes the first entry not below the key, or the last entry.
//
// Write order (a process may die between any two writes; nothing syncs):
//   - a split writes the new node (the lower half), then the parent, then
//     the old node: a crash leaves some entries in both, never none;
//   - a new root writes its children first;
//   - an append past the end writes the new leaf (and new inner nodes)
//     before the node that links them;
//   - a node is unlinked from its parent before it is released.
#include <cstring>
#include <memory>
#include <vector>

#include "engines/isam/isam.h"

namespace {

using Entries = std::vector<IsamEntry>;
using Bytes = std::vector<uint8_t>;

// A level's entries are shared with the decoded-node cache and never
// changed in place: a change works on a copy.
using SharedEntries = std::shared_ptr<const Entries>;

struct Level {
  uint32_t node;
  int level;
  int index;
  SharedEntries ep;
  const Entries& e() const {
    static const Entries none;
    return ep ? *ep : none;
  }
};
using Path = std::vector<Level>;

int fail(int error) {
  g_isam_error = error;
  return -1;
}

IsamKeyDescriptor* D() { return g_isam.desc; }
bool msort() { return g_isam.fc->file_type == ISAM_TYPE_MSORT; }
bool dups() { return (D()->flags & KEY_DUPLICATES) != 0; }

// Decoding a node costs far more than reading its image from the page
// cache, and a scan decodes the same leaf once for every record it steps
// over. The decode is a function of the image and the codec (key length,
// flags, file type, duplicate number width, node size), so a node whose
// image and codec equal a recent decode's takes that decode's entries; no
// invalidation is needed. COBOL pairs keep decoding: their child references
// depend on more than the image.
//
// While the kept node images hold (the change counter stands still at one
// no change was in progress at, and this process wrote no node since), a
// decode made in that stretch is taken without reading and comparing the
// image again: the epoch tells.
struct DecodedNode {
  uint32_t node = 0;
  uint32_t epoch = 0;  // isam_node_epoch() when decoded; 0: compare images
  int level = 0;
  int16_t flags = 0;
  int16_t key_len = 0;
  uint8_t file_type = 0;
  uint8_t counter_width = 0;
  Bytes image;
  SharedEntries e;
};
constexpr uint32_t DECODED_SLOTS = 1024;
constexpr uint32_t DECODED_MAX_NODE = 8192;
DecodedNode g_decoded[DECODED_SLOTS];

DecodedNode* decoded_slot(uint32_t node) {
  if (isam_cobol() || g_isam.node_size > DECODED_MAX_NODE) return nullptr;
  return &g_decoded[(node ^ (static_cast<uint32_t>(g_isam.index) * 40503u)) % DECODED_SLOTS];
}

bool decoded_codec(const DecodedNode& c, uint32_t node) {
  const IsamKeyDescriptor* d = D();
  return c.e && c.node == node && c.flags == d->flags && c.key_len == d->key_len &&
         c.file_type == g_isam.fc->file_type && c.counter_width == g_isam.fc->counter_width;
}

int decode(uint32_t node, const Bytes& image, SharedEntries* out, int* level) {
  DecodedNode* c = decoded_slot(node);
  if (c != nullptr && decoded_codec(*c, node) && c->image == image) {
    *out = c->e;
    *level = c->level;
    c->epoch = isam_node_epoch();
    return 0;
  }
  auto fresh = std::make_shared<Entries>();
  if (isam_node_decode(image.data(), fresh.get(), level) != 0) return -1;
  *out = fresh;
  if (c != nullptr) {
    const IsamKeyDescriptor* d = D();
    c->node = node;
    c->epoch = isam_node_epoch();
    c->level = *level;
    c->flags = d->flags;
    c->key_len = d->key_len;
    c->file_type = g_isam.fc->file_type;
    c->counter_width = g_isam.fc->counter_width;
    c->image = image;
    c->e = *out;
  }
  return 0;
}

int load(uint32_t node, Level* out, int expect) {
  int level = 0;
  const DecodedNode* c = decoded_slot(node);
  uint32_t epoch = isam_node_epoch();
  if (c != nullptr && epoch != 0 && c->epoch == epoch && decoded_codec(*c, node)) {
    out->ep = c->e;
    level = c->level;
    isam_node_note(node);
  } else {
    static Bytes buf;
    buf.resize(g_isam.node_size);
    if (isam_node_read(node, buf.data()) != 0) return -1;
    if (decode(node, buf, &out->ep, &level) != 0) return -1;
  }
  if ((expect >= 0 && level != expect) || level >= ISAM_MAX_LEVELS) return fail(ISAM_BAD_NODE);
  out->node = node;
  out->level = level;
  return 0;
}

int image(const Entries& e, int level, Bytes* out) {
  out->assign(g_isam.node_size, 0);
  return isam_node_encode(e.data(), static_cast<int>(e.size()), level, out->data()) < 0 ? -1 : 0;
}

int write_entries(uint32_t node, const Entries& e, int level) {
  Bytes img;
  if (image(e, level, &img) != 0) return fail(ISAM_BAD_DESCRIPTION);
  return isam_node_write(node, img.data());
}

int compare_target(const IsamEntry& e, const IsamEntry& t, int length, bool use_dup) {
  int c = isam_compare_key(D(), msort(), e.key, t.key, length);
  if (c != 0 || !use_dup || !dups() || length < D()->key_len) return c;
  return e.dup < t.dup ? -1 : e.dup > t.dup ? 1 : 0;
}

// The index whose cursor the read without the lock now running placed
// itself (the run of isam_regions_run), from the nodes it noted.
const IsamKeyDescriptor* g_placed_desc = nullptr;
uint32_t g_placed_run = 0;

void cursor_from(const Path& path) {
  IsamKeyDescriptor* d = D();
  if (g_isam_regions_tracking) {
    g_placed_desc = d;
    g_placed_run = isam_regions_run();
  }
  d->depth = static_cast<int16_t>(path.size());
  for (size_t k = 0; k < path.size(); ++k) {
    d->level[k] = IsamKeyCursor{static_cast<int32_t>(path[k].node), path[k].index};
  }
}

int root_of() {
  if (D()->root <= 0) return fail(ISAM_NOT_FOUND);
  return 0;
}

// From the root to a leaf: at each node the first entry not below the
// target (mode 0) or above it (modes 1, 2), else the last entry. The leaf
// level's index may be the entry count. Returns the path.
int descend(const IsamEntry& t, int length, bool use_dup, int mode, Path* path) {
  if (root_of() != 0) return -1;
  path->clear();
  uint32_t node = static_cast<uint32_t>(D()->root);
  int expect = -1;
  for (;;) {
    if (path->size() >= ISAM_MAX_LEVELS) return fail(ISAM_BAD_NODE);
    path->emplace_back();
    Level& L = path->back();
    if (load(node, &L, expect) != 0) return -1;
    int n = static_cast<int>(L.e().size());
    // The first entry not below the target (mode 0) or above it: halve the
    // range while more than 5 entries remain, then scan forward. The last
    // separator of a higher node may be lower than the others, so it stays
    // out of the halving.
    auto after = [&](int k) {
      int c = compare_target(L.e()[static_cast<size_t>(k)], t, length, use_dup);
      return mode == 0 ? c >= 0 : c > 0;
    };
    int lo = 0;
    int hi = L.level > 0 ? n - 1 : n;
    while (hi - lo > 5) {
      int mid = lo + (hi - lo) / 2;
      if (after(mid)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    int i = lo;
    while (i < n && !after(i)) ++i;
    L.index = i;
    if (L.level == 0) return 0;
    if (n == 0) return fail(ISAM_BAD_NODE);
    if (i == n) L.index = n - 1;
    expect = L.level - 1;
    node = L.e()[L.index].ptr;
  }
}

// Descends from level k of the path to a leaf, always taking the first
// (leftmost) or last entry.
int descend_edge(Path* path, bool leftmost) {
  for (;;) {
    Level& top = path->back();
    int n = static_cast<int>(top.e().size());
    if (top.level == 0) {
      top.index = leftmost ? 0 : n - 1;
      return n == 0 ? fail(ISAM_END) : 0;
    }
    if (n == 0) return fail(ISAM_BAD_NODE);
    top.index = leftmost ? 0 : n - 1;
    uint32_t child = top.e()[top.index].ptr;
    int expect = top.level - 1;
    if (path->size() >= ISAM_MAX_LEVELS) return fail(ISAM_BAD_NODE);
    path->emplace_back();
    if (load(child, &path->back(), expect) != 0) return -1;
  }
}

// The cursor's path read again: every level, or (lazy) only the leaf, the
// levels above being read when a step climbs to them.
int path_from_cursor(Path* path, bool lazy = false) {
  IsamKeyDescriptor* d = D();
  if (d->depth <= 0) return fail(ISAM_NO_CURSOR);
  // A cursor kept from an earlier operation holds places in the nodes as
  // they were then. A read without the lock that a writer ran beside
  // would take those places in nodes it reads as they are now (its notes
  // of them then stand): a split or a merge meanwhile sends it to another
  // entry, a key twice or one out of order. Such a read stands only while
  // the change counter stood still from its start to its end.
  if (g_isam_regions_tracking && (g_placed_desc != d || g_placed_run != isam_regions_run())) {
    isam_regions_untracked();
  }
  path->assign(static_cast<size_t>(d->depth), Level{});
  int expect = -1;
  for (int k = 0; k < d->depth; ++k) {
    Level& L = (*path)[static_cast<size_t>(k)];
    L.node = static_cast<uint32_t>(d->level[k].node);
    L.index = d->level[k].index;
    L.level = -1;
    if (lazy && k + 1 < d->depth) continue;
    if (load(L.node, &L, lazy ? 0 : expect) != 0) return -1;
    L.index = d->level[k].index;
    int n = static_cast<int>(L.e().size());
    if (L.index < 0 || L.index > n || (L.level > 0 && L.index >= n)) return fail(ISAM_NO_CURSOR);
    expect = L.level - 1;
  }
  return 0;
}

// A level of a lazily read path, read when a step reaches it.
int ensure(Level* L) {
  if (L->level >= 0) return 0;
  int index = L->index;
  if (load(L->node, L, -1) != 0) return -1;
  L->index = index;
  if (L->level == 0 || index < 0 || index >= static_cast<int>(L->e().size())) return fail(ISAM_NO_CURSOR);
  return 0;
}

// Moves the path to the next entry; 110 after the last.
int step_next(Path* path) {
  Level& leaf = path->back();
  if (leaf.index + 1 < static_cast<int>(leaf.e().size())) {
    ++leaf.index;
    return 0;
  }
  for (int k = static_cast<int>(path->size()) - 2; k >= 0; --k) {
    Level& L = (*path)[static_cast<size_t>(k)];
    if (ensure(&L) != 0) return -1;
    if (L.index + 1 < static_cast<int>(L.e().size())) {
      ++L.index;
      path->resize(static_cast<size_t>(k) + 1);
      uint32_t child = L.e()[L.index].ptr;
      int expect = L.level - 1;
      path->emplace_back();
      if (load(child, &path->back(), expect) != 0) return -1;
      return descend_edge(path, true);
    }
  }
  leaf.index = static_cast<int>(leaf.e().size());
  return fail(ISAM_END);
}

int step_previous(Path* path) {
  Level& leaf = path->back();
  if (leaf.index > 0) {
    --leaf.index;
    return 0;
  }
  for (int k = static_cast<int>(path->size()) - 2; k >= 0; --k) {
    Level& L = (*path)[static_cast<size_t>(k)];
    if (ensure(&L) != 0) return -1;
    if (L.index > 0) {
      --L.index;
      path->resize(static_cast<size_t>(k) + 1);
      uint32_t child = L.e()[L.index].ptr;
      int expect = L.level - 1;
      path->emplace_back();
      if (load(child, &path->back(), expect) != 0) return -1;
      return descend_edge(path, false);
    }
  }
  return fail(ISAM_END);
}

bool rightmost(const Path& path) {
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    if (path[k].index != static_cast<int>(path[k].e().size()) - 1) return false;
  }
  return path.back().index == static_cast<int>(path.back().e().size());
}

// Splits the entries of a node that cannot take the new one (entries
// `with`, the new entry at i; `old` as decoded, with their byte positions)
// at the middle byte of the node: the lower part goes to a new node.
int split_point(const Entries& old, int i, uint32_t used_old) {
  uint32_t middle = g_isam.node_size / 2;
  uint32_t at = i < static_cast<int>(old.size()) ? old[static_cast<size_t>(i)].start : used_old;
  int n = static_cast<int>(old.size());
  if (at > middle) {
    // Entries up to the last whose pointer lies at or before the middle
    // move; the new entry stays.
    int a = -1;
    for (int k = 0; k < n; ++k) {
      if (old[static_cast<size_t>(k)].ptr_pos <= middle) a = k;
    }
    return a + 1;
  }
  // Entries up to the first whose pointer lies beyond the middle move, and
  // the new entry (before it) with them.
  int b = n - 1;
  for (int k = 0; k < n; ++k) {
    if (old[static_cast<size_t>(k)].ptr_pos > middle) {
      b = k;
      break;
    }
  }
  return b + 2;
}

uint32_t used_of(const Entries& e) { return e.empty() ? 2 : e.back().ptr_pos + 4; }

int insert_at(Path* path, int lv, int i, const IsamEntry& entry);

// The COBOL variant files the larger half of a new root under a key of all
// 0xFF bytes; every key above the first separator goes there either way.
void cobol_top_key(IsamEntry* e) {
  if (isam_cobol()) std::memset(e->key, 0xFF, static_cast<size_t>(g_isam.desc->key_len));
}

int new_root(Path* path, const Entries& lower, const Entries& upper, const IsamEntry& sep_lower,
             const IsamEntry& sep_upper) {
  Level& root = (*path)[0];
  int level = root.level + 1;
  if (level >= ISAM_MAX_LEVELS) return fail(ISAM_BAD_NODE);
  Bytes a;
  Bytes b;
  if (image(lower, root.level, &a) != 0 || image(upper, root.level, &b) != 0) {
    return fail(ISAM_BAD_DESCRIPTION);
  }
  int32_t na = isam_node_alloc();
  if (na < 0 || isam_node_write(static_cast<uint32_t>(na), a.data()) != 0) return -1;
  int32_t nb = isam_node_alloc();
  if (nb < 0 || isam_node_write(static_cast<uint32_t>(nb), b.data()) != 0) return -1;
  Entries top(2);
  top[0] = sep_lower;
  top[0].ptr = static_cast<uint32_t>(na);
  top[1] = sep_upper;
  top[1].ptr = static_cast<uint32_t>(nb);
  cobol_top_key(&top[1]);
  return write_entries(root.node, top, level);
}

int insert_at(Path* path, int lv, int i, const IsamEntry& entry) {
  Level& L = (*path)[static_cast<size_t>(lv)];
  Entries with = L.e();
  with.insert(with.begin() + i, entry);
  Bytes img;
  if (image(with, L.level, &img) == 0) return isam_node_write(L.node, img.data());
  int cut = split_point(L.e(), i, used_of(L.e()));
  if (cut <= 0 || cut >= static_cast<int>(with.size())) return fail(ISAM_BAD_DESCRIPTION);
  Entries lower(with.begin(), with.begin() + cut);
  Entries upper(with.begin() + cut, with.end());
  if (lv == 0) {
    // The root keeps its number: both halves move to new nodes and the
    // root goes one level up over them, the larger half under the same
    // separator.
    return new_root(path, lower, upper, lower.back(), lower.back());
  }
  Bytes a;
  Bytes b;
  if (image(lower, L.level, &a) != 0 || image(upper, L.level, &b) != 0) return fail(ISAM_BAD_DESCRIPTION);
  int32_t fresh = isam_node_alloc();
  if (fresh < 0 || isam_node_write(static_cast<uint32_t>(fresh), a.data()) != 0) return -1;
  IsamEntry sep = lower.back();
  sep.ptr = static_cast<uint32_t>(fresh);
  Level& parent = (*path)[static_cast<size_t>(lv) - 1];
  if (insert_at(path, lv - 1, parent.index, sep) != 0) return -1;
  return isam_node_write((*path)[static_cast<size_t>(lv)].node, b.data());
}

// The end of the index: the last leaf is full, so a new leaf takes the
// entry and the nodes above get an entry for it, up to the first with
// room (a full root moves down under a new root). Ascending loads fill
// their leaves this way.
int append_at_end(Path* path, const IsamEntry& entry) {
  IsamEntry high = path->back().e().back();  // the highest key of the index
  Entries one(1, entry);
  Bytes img;
  if (image(one, 0, &img) != 0) return fail(ISAM_BAD_DESCRIPTION);
  int32_t child = isam_node_alloc();
  if (child < 0 || isam_node_write(static_cast<uint32_t>(child), img.data()) != 0) return -1;
  for (int k = static_cast<int>(path->size()) - 2; k >= 0; --k) {
    Level& L = (*path)[static_cast<size_t>(k)];
    Entries with = L.e();
    if (with.empty()) return fail(ISAM_BAD_NODE);  // an inner node always has entries
    // The entry of the full subtree now needs its true highest key.
    std::memcpy(with.back().key, high.key, sizeof high.key);
    with.back().dup = high.dup;
    IsamEntry link = high;
    link.ptr = static_cast<uint32_t>(child);
    with.push_back(link);
    if (image(with, L.level, &img) == 0) return isam_node_write(L.node, img.data());
    Entries single(1, link);
    if (image(single, L.level, &img) != 0) return fail(ISAM_BAD_DESCRIPTION);
    int32_t fresh = isam_node_alloc();
    if (fresh < 0 || isam_node_write(static_cast<uint32_t>(fresh), img.data()) != 0) return -1;
    child = fresh;
  }
  Level& root = (*path)[0];
  if (root.level + 1 >= ISAM_MAX_LEVELS) return fail(ISAM_BAD_NODE);
  if (image(root.e(), root.level, &img) != 0) return fail(ISAM_BAD_DESCRIPTION);
  int32_t moved = isam_node_alloc();
  if (moved < 0 || isam_node_write(static_cast<uint32_t>(moved), img.data()) != 0) return -1;
  Entries top(2, high);
  top[0].ptr = static_cast<uint32_t>(moved);
  top[1].ptr = static_cast<uint32_t>(child);
  cobol_top_key(&top[1]);
  return write_entries(root.node, top, root.level + 1);
}

int delete_at(Path* path, int lv, int i) {
  Level& L = (*path)[static_cast<size_t>(lv)];
  Entries rest = L.e();
  rest.erase(rest.begin() + i);
  if (!rest.empty() || lv == 0) {
    // An emptied root stays as an empty leaf.
    return write_entries(L.node, rest, rest.empty() ? 0 : L.level);
  }
  uint32_t node = L.node;
  if (delete_at(path, lv - 1, (*path)[static_cast<size_t>(lv) - 1].index) != 0) return -1;
  return isam_node_release(node);
}

int result_at(const Path& path, const IsamEntry& t, int length) {
  const Level& leaf = path.back();
  if (leaf.index >= static_cast<int>(leaf.e().size())) return 1;
  return compare_target(leaf.e()[static_cast<size_t>(leaf.index)], t, length, false) == 0 ? 0 : 2;
}

IsamEntry target_of(const uint8_t* key) {
  IsamEntry t{};
  std::memcpy(t.key, key, static_cast<size_t>(D()->key_len));
  return t;
}

}  // namespace

int isam_search(const uint8_t* key, int compare_len, int mode) {
  IsamEntry t = target_of(key);
  int length = compare_len > 0 && compare_len < D()->key_len ? compare_len : D()->key_len;
  Path path;
  if (descend(t, length, false, mode, &path) != 0) return -1;
  // A leaf whose entries are all below the key (its separator above them
  // is stale after deletes) is not the end of the index: go on to the
  // first entry of the next leaf.
  if (path.back().index == static_cast<int>(path.back().e().size()) && !rightmost(path)) {
    if (step_next(&path) != 0) {
      if (g_isam_error != ISAM_END) return -1;
      g_isam_error = 0;
    }
  }
  cursor_from(path);
  return result_at(path, t, length);
}

int isam_search_entry(const uint8_t* key, uint32_t dup) {
  IsamEntry t = target_of(key);
  t.dup = dup;
  Path path;
  if (descend(t, D()->key_len, true, 0, &path) != 0) return -1;
  if (path.back().index == static_cast<int>(path.back().e().size()) && !rightmost(path)) {
    if (step_next(&path) != 0) {
      if (g_isam_error != ISAM_END) return -1;
      g_isam_error = 0;
    }
  }
  cursor_from(path);
  const Level& leaf = path.back();
  return leaf.index >= static_cast<int>(leaf.e().size()) ? 1 : 0;
}

int isam_insert(const uint8_t* key, uint32_t pointer, int64_t dup) {
  IsamEntry t = target_of(key);
  t.ptr = pointer;
  if (dups() && dup < 0) {
    // One above the duplicate number of the last entry with this key.
    int r = isam_search(key, 0, 1);
    if (r < 0) return -1;
    Path path;
    t.dup = 0;
    if (path_from_cursor(&path, true) != 0) return -1;
    if (step_previous(&path) == 0) {
      const IsamEntry& prev = path.back().e()[static_cast<size_t>(path.back().index)];
      if (isam_compare_key(D(), msort(), prev.key, t.key, D()->key_len) == 0) t.dup = prev.dup + 1;
    } else if (g_isam_error != ISAM_END) {
      return -1;
    }
    g_isam_error = 0;
  } else {
    t.dup = dup < 0 ? 0 : static_cast<uint32_t>(dup);
  }
  Path path;
  if (descend(t, D()->key_len, true, 1, &path) != 0) return -1;
  D()->depth = 0;  // the cursor is placed again by the caller's search
  Level& leaf = path.back();
  if (rightmost(path) && !leaf.e().empty()) {
    Entries with = leaf.e();
    with.push_back(t);
    Bytes img;
    if (image(with, 0, &img) == 0) return isam_node_write(leaf.node, img.data());
    return append_at_end(&path, t);
  }
  return insert_at(&path, static_cast<int>(path.size()) - 1, leaf.index, t);
}

int isam_delete_current() {
  Path path;
  if (path_from_cursor(&path) != 0) return -1;
  Level& leaf = path.back();
  if (leaf.index >= static_cast<int>(leaf.e().size())) return fail(ISAM_NO_CURSOR);
  size_t before = path.size();
  bool released = leaf.e().size() == 1 && before > 1;
  if (delete_at(&path, static_cast<int>(path.size()) - 1, leaf.index) != 0) return -1;
  if (released) {
    D()->depth = 0;
  } else {
    // The cursor stays on the place of the removed entry (its successor).
    Level& top = path.back();
    auto rest = std::make_shared<Entries>(top.e());
    rest->erase(rest->begin() + top.index);
    top.ep = rest;
    if (rest->empty()) top.level = 0;
    cursor_from(path);
  }
  return 0;
}

int isam_first() {
  if (root_of() != 0) return -1;
  Path path(1);
  if (load(static_cast<uint32_t>(D()->root), &path[0], -1) != 0) return -1;
  if (descend_edge(&path, true) != 0) return -1;
  cursor_from(path);
  return 0;
}

int isam_last() {
  if (root_of() != 0) return -1;
  Path path(1);
  if (load(static_cast<uint32_t>(D()->root), &path[0], -1) != 0) return -1;
  if (descend_edge(&path, false) != 0) return -1;
  cursor_from(path);
  return 0;
}

int isam_next() {
  Path path;
  if (path_from_cursor(&path, true) != 0) return -1;
  int rc = step_next(&path);
  if (rc == 0 || g_isam_error == ISAM_END) cursor_from(path);
  return rc;
}

int isam_previous() {
  Path path;
  if (path_from_cursor(&path, true) != 0) return -1;
  int rc = step_previous(&path);
  if (rc == 0) cursor_from(path);
  return rc;
}

int isam_current(IsamEntry* out) {
  Path path;
  if (path_from_cursor(&path, true) != 0) return -1;
  const Level& leaf = path.back();
  if (leaf.index >= static_cast<int>(leaf.e().size())) return fail(ISAM_END);
  *out = leaf.e()[static_cast<size_t>(leaf.index)];
  return 0;
}

int isam_free_tree(int32_t root) {
  if (root <= 0) return 0;
  uint32_t high = 0;
  if (isam_header_get(IH_HIGH_NODE, &high) != 0) return -1;
  std::vector<std::pair<uint32_t, int>> stack{{static_cast<uint32_t>(root), -1}};
  uint32_t visited = 0;
  while (!stack.empty()) {
    auto [node, expect] = stack.back();
    stack.pop_back();
    if (++visited > isam_walk_bound(high)) return fail(ISAM_BAD_NODE);
    Level L;
    if (load(node, &L, expect) != 0) return -1;
    if (L.level > 0) {
      for (const IsamEntry& e : L.e()) stack.emplace_back(e.ptr, L.level - 1);
    }
    if (isam_node_release(node) != 0) return -1;
  }
  return 0;
}
