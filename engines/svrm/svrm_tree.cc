// Record slots, key normalisation and the per-key B+trees.
//
// A normalised key compares with memcmp in the key's order: descending
// segments are inverted byte by byte, and an auto-increment segment (a
// little-endian signed 32-bit number at the interface) becomes big-endian
// with its sign bit flipped. Entries add the record's insertion number,
// which orders duplicates and makes every entry unique, and its position.
//
// Leaves are never merged: a remove only takes the entry out, so a leaf may
// be empty and the steps skip empty leaves. Every walk is bounded by the
// page count, so a damaged chain ends in status 2, never in a loop.
#include <cstring>

#include "engines/svrm/svrm_internal.h"

namespace {

constexpr int MAX_DEPTH = 32;

uint32_t entry_size(const SvrmHeader& hdr, int k) { return hdr.keys[k].len + 8u; }
uint32_t leaf_cap(uint32_t e) { return (SVRM_PAGE - SVRM_TREE_HDR) / e; }
uint32_t inner_cap(uint32_t e) { return (SVRM_PAGE - SVRM_TREE_HDR - 4) / (e + 4); }

// Compares two entries on key + insertion number.
int cmp(const uint8_t* a, const uint8_t* b, uint32_t klen) { return memcmp(a, b, klen + 4); }

const uint8_t* inner_child(const uint8_t* p, uint32_t e, uint32_t i) { return p + SVRM_TREE_HDR + i * (e + 4); }
const uint8_t* inner_sep(const uint8_t* p, uint32_t e, uint32_t i) { return inner_child(p, e, i) + 4; }
const uint8_t* leaf_entry(const uint8_t* p, uint32_t e, uint32_t i) { return p + SVRM_TREE_HDR + i * e; }

// Reads a tree page and checks its type and count.
int tree_page(SvrmHandle* h, uint32_t no, uint32_t e, const uint8_t** out) {
  int st = svrm_page(h, no, out);
  if (st != 0) return st;
  const uint8_t* p = *out;
  uint32_t n = svrm_be16(p + 2);
  if ((p[0] == SVRM_PAGE_LEAF && n <= leaf_cap(e)) || (p[0] == SVRM_PAGE_INNER && n >= 1 && n <= inner_cap(e))) return 0;
  return SVRM_DAMAGED;
}

struct PathStep {
  uint32_t page;
  uint32_t child;  // index of the child taken
};

// Descends to the leaf where `target` belongs, noting the path.
int descend(SvrmHandle* h, int k, const uint8_t* target, std::vector<PathStep>* path, uint32_t* leaf) {
  uint32_t e = entry_size(h->hdr, k);
  uint32_t klen = h->hdr.keys[k].len;
  uint32_t no = h->hdr.keys[k].root;
  for (int depth = 0; depth < MAX_DEPTH; ++depth) {
    const uint8_t* p = nullptr;
    int st = tree_page(h, no, e, &p);
    if (st != 0) return st;
    if (p[0] == SVRM_PAGE_LEAF) {
      *leaf = no;
      return 0;
    }
    uint32_t n = svrm_be16(p + 2);
    uint32_t lo = 0, hi = n;  // number of separators <= target
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (cmp(inner_sep(p, e, mid), target, klen) <= 0) lo = mid + 1;
      else hi = mid;
    }
    if (path != nullptr) path->push_back({no, lo});
    no = svrm_be32(inner_child(p, e, lo));
  }
  return SVRM_DAMAGED;
}

uint32_t leaf_lower(const uint8_t* p, uint32_t e, uint32_t klen, const uint8_t* target) {
  uint32_t lo = 0, hi = svrm_be16(p + 2);
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (cmp(leaf_entry(p, e, mid), target, klen) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Inserts (sep, right) after child `at` of an inner page held in `buf`
// (count + 1 slots wide); returns the new count.
void inner_insert(std::vector<uint8_t>& buf, uint32_t e, uint32_t n, uint32_t at, const uint8_t* sep, uint32_t right) {
  uint8_t* base = buf.data() + 4;  // first (sep, child) pair
  memmove(base + (at + 1) * (e + 4), base + at * (e + 4), (n - at) * (e + 4));
  memcpy(base + at * (e + 4), sep, e);
  svrm_put_be32(base + at * (e + 4) + e, right);
}

}  // namespace

uint32_t svrm_slot_size(const SvrmHeader& hdr) { return SVRM_SLOT_HDR + hdr.reclen; }

namespace {

// The page and offset of a slot position, or false when it names no slot.
bool slot_place(const SvrmHeader& hdr, uint32_t pos, uint32_t* page, uint32_t* off) {
  *page = pos / SVRM_PAGE;
  *off = pos % SVRM_PAGE;
  uint32_t size = svrm_slot_size(hdr);
  return *page != 0 && *page < hdr.pages && *off >= SVRM_DATA_HDR && (*off - SVRM_DATA_HDR) % size == 0 &&
         *off + size <= SVRM_PAGE;
}

}  // namespace

int svrm_slot(SvrmHandle* h, uint32_t pos, const uint8_t** slot) {
  uint32_t page = 0, off = 0;
  if (!slot_place(h->hdr, pos, &page, &off)) return SVRM_BAD_POSITION;
  const uint8_t* p = nullptr;
  int st = svrm_page(h, page, &p);
  if (st != 0) return st;
  if (p[0] != SVRM_PAGE_DATA) return SVRM_BAD_POSITION;
  *slot = p + off;
  return 0;
}

int svrm_slot_mut(SvrmHandle* h, uint32_t pos, uint8_t** slot) {
  const uint8_t* ro = nullptr;
  int st = svrm_slot(h, pos, &ro);
  if (st != 0) return st;
  uint8_t* p = nullptr;
  st = svrm_page_mut(h, pos / SVRM_PAGE, &p);
  if (st != 0) return st;
  *slot = p + pos % SVRM_PAGE;
  return 0;
}

int svrm_slot_alloc(SvrmHandle* h, uint32_t* pos) {
  SvrmHeader& hdr = h->hdr;
  if (hdr.free_slot == 0) {
    uint32_t no = 0;
    uint8_t* p = nullptr;
    int st = svrm_page_alloc(h, SVRM_PAGE_DATA, &no, &p);
    if (st != 0) return st;
    uint32_t size = svrm_slot_size(hdr);
    uint32_t next = 0;  // chain the slots so that the first is taken first
    uint32_t last = SVRM_DATA_HDR + (SVRM_PAGE - SVRM_DATA_HDR) / size * size;
    for (uint32_t off = last; off > SVRM_DATA_HDR;) {
      off -= size;
      svrm_put_be32(p + off + 4, next);
      next = no * SVRM_PAGE + off;
    }
    hdr.free_slot = next;
  }
  uint8_t* s = nullptr;
  int st = svrm_slot_mut(h, hdr.free_slot, &s);
  if (st != 0) return st == SVRM_BAD_POSITION ? SVRM_DAMAGED : st;
  if (svrm_be32(s) != 0) return SVRM_DAMAGED;
  *pos = hdr.free_slot;
  hdr.free_slot = svrm_be32(s + 4);
  return 0;
}

int svrm_slot_free(SvrmHandle* h, uint32_t pos) {
  uint8_t* s = nullptr;
  int st = svrm_slot_mut(h, pos, &s);
  if (st != 0) return st;
  memset(s, 0, svrm_slot_size(h->hdr));
  svrm_put_be32(s + 4, h->hdr.free_slot);
  h->hdr.free_slot = pos;
  return 0;
}

void svrm_key_from_user(const SvrmHeader& hdr, int k, const uint8_t* user, uint8_t* norm) {
  const SvrmKey& key = hdr.keys[k];
  for (int s = 0; s < key.nsegs; ++s) {
    const SvrmSeg& seg = hdr.segs[key.first_seg + s];
    if (seg.ext == SVRM_EXT_AUTOINC) {
      svrm_put_be32(norm, svrm_le32(user) ^ 0x80000000u);
    } else {
      memcpy(norm, user, seg.len);
    }
    if (seg.flags & SVRM_SEG_DESC) {
      for (int i = 0; i < seg.len; ++i) norm[i] = static_cast<uint8_t>(~norm[i]);
    }
    norm += seg.len;
    user += seg.len;
  }
}

void svrm_key_from_record(const SvrmHeader& hdr, int k, const uint8_t* rec, uint8_t* norm) {
  const SvrmKey& key = hdr.keys[k];
  uint8_t user[SVRM_MAX_KEYLEN];
  uint32_t at = 0;
  for (int s = 0; s < key.nsegs; ++s) {
    const SvrmSeg& seg = hdr.segs[key.first_seg + s];
    memcpy(user + at, rec + seg.pos, seg.len);
    at += seg.len;
  }
  svrm_key_from_user(hdr, k, user, norm);
}

void svrm_key_to_user(const SvrmHeader& hdr, int k, const uint8_t* norm, uint8_t* user) {
  const SvrmKey& key = hdr.keys[k];
  for (int s = 0; s < key.nsegs; ++s) {
    const SvrmSeg& seg = hdr.segs[key.first_seg + s];
    uint8_t b[SVRM_MAX_KEYLEN];
    memcpy(b, norm, seg.len);
    if (seg.flags & SVRM_SEG_DESC) {
      for (int i = 0; i < seg.len; ++i) b[i] = static_cast<uint8_t>(~b[i]);
    }
    if (seg.ext == SVRM_EXT_AUTOINC) {
      svrm_put_le32(user, svrm_be32(b) ^ 0x80000000u);
    } else {
      memcpy(user, b, seg.len);
    }
    norm += seg.len;
    user += seg.len;
  }
}

namespace {

// Finds the entry nearest to target along the leaves: the first entry at
// or after it (forward) or the last one before it.
int nearest(SvrmHandle* h, int k, const uint8_t* target, bool forward, std::vector<uint8_t>* out, bool* found) {
  uint32_t e = entry_size(h->hdr, k);
  uint32_t klen = h->hdr.keys[k].len;
  uint32_t no = 0;
  int st = descend(h, k, target, nullptr, &no);
  if (st != 0) return st;
  const uint8_t* p = nullptr;
  st = tree_page(h, no, e, &p);
  if (st != 0) return st;
  uint32_t i = leaf_lower(p, e, klen, target);
  // Empty leaves are stepped over; the walk is bounded by the page count.
  for (uint32_t guard = 0; forward ? i >= svrm_be16(p + 2) : i == 0; ++guard) {
    no = svrm_be32(p + (forward ? 4 : 8));
    if (no == 0) {
      *found = false;
      return 0;
    }
    if (guard > h->hdr.pages) return SVRM_DAMAGED;
    st = tree_page(h, no, e, &p);
    if (st != 0) return st;
    if (p[0] != SVRM_PAGE_LEAF) return SVRM_DAMAGED;
    i = forward ? 0 : svrm_be16(p + 2);
  }
  if (!forward) --i;
  // A leaf reached along the chain must continue the order.
  int c = cmp(leaf_entry(p, e, i), target, klen);
  if (forward ? c < 0 : c >= 0) return SVRM_DAMAGED;
  out->assign(leaf_entry(p, e, i), leaf_entry(p, e, i) + e);
  *found = true;
  return 0;
}

}  // namespace

int svrm_tree_lower_bound(SvrmHandle* h, int k, const uint8_t* target, std::vector<uint8_t>* out, bool* found) {
  return nearest(h, k, target, true, out, found);
}

int svrm_tree_last_below(SvrmHandle* h, int k, const uint8_t* target, std::vector<uint8_t>* out, bool* found) {
  return nearest(h, k, target, false, out, found);
}

int svrm_tree_new(SvrmHandle* h, uint32_t* root) {
  uint8_t* p = nullptr;
  return svrm_page_alloc(h, SVRM_PAGE_LEAF, root, &p);
}

namespace {

// The leaf an entry belongs in, taken into the write call's dirty set:
// its page, count and the index of the first entry at or after `entry`.
int leaf_for_change(SvrmHandle* h, int k, const uint8_t* entry, std::vector<PathStep>* path, uint32_t* no,
                    uint8_t** p, uint32_t* n, uint32_t* i) {
  int st = descend(h, k, entry, path, no);
  if (st == 0) st = svrm_page_mut(h, *no, p);
  if (st != 0) return st;
  *n = svrm_be16(*p + 2);
  *i = leaf_lower(*p, entry_size(h->hdr, k), h->hdr.keys[k].len, entry);
  return 0;
}

}  // namespace

int svrm_tree_insert(SvrmHandle* h, int k, const uint8_t* entry) {
  uint32_t e = entry_size(h->hdr, k);
  uint32_t klen = h->hdr.keys[k].len;
  std::vector<PathStep> path;
  uint32_t no = 0, n = 0, i = 0;
  uint8_t* p = nullptr;
  int st = leaf_for_change(h, k, entry, &path, &no, &p, &n, &i);
  if (st != 0) return st;
  if (i < n && cmp(leaf_entry(p, e, i), entry, klen) == 0) return SVRM_DAMAGED;
  uint8_t* at = p + SVRM_TREE_HDR + i * e;
  if (n < leaf_cap(e)) {
    memmove(at + e, at, (n - i) * e);
    memcpy(at, entry, e);
    svrm_put_be16(p + 2, static_cast<uint16_t>(n + 1));
    return 0;
  }
  // Split the leaf: the upper half moves to a new right sibling.
  std::vector<uint8_t> all((n + 1) * e);
  memcpy(all.data(), p + SVRM_TREE_HDR, i * e);
  memcpy(all.data() + i * e, entry, e);
  memcpy(all.data() + (i + 1) * e, p + SVRM_TREE_HDR + i * e, (n - i) * e);
  uint32_t left_n = (n + 1) / 2, right_n = n + 1 - left_n;
  uint32_t right = 0;
  uint8_t* r = nullptr;
  st = svrm_page_alloc(h, SVRM_PAGE_LEAF, &right, &r);
  if (st != 0) return st;
  st = svrm_page_mut(h, no, &p);  // the allocation may have added pages to the dirty set
  if (st != 0) return st;
  uint32_t next = svrm_be32(p + 4);
  memcpy(p + SVRM_TREE_HDR, all.data(), left_n * e);
  svrm_put_be16(p + 2, static_cast<uint16_t>(left_n));
  svrm_put_be32(p + 4, right);
  memcpy(r + SVRM_TREE_HDR, all.data() + left_n * e, right_n * e);
  svrm_put_be16(r + 2, static_cast<uint16_t>(right_n));
  svrm_put_be32(r + 4, next);
  svrm_put_be32(r + 8, no);
  if (next != 0) {
    uint8_t* np = nullptr;
    st = svrm_page_mut(h, next, &np);
    if (st != 0) return st;
    if (np[0] != SVRM_PAGE_LEAF) return SVRM_DAMAGED;
    svrm_put_be32(np + 8, right);
  }
  std::vector<uint8_t> sep(all.data() + left_n * e, all.data() + (left_n + 1) * e);
  // Carry (sep, right) up the path, splitting inner pages that overflow.
  while (!path.empty()) {
    PathStep step = path.back();
    path.pop_back();
    uint8_t* ip = nullptr;
    st = svrm_page_mut(h, step.page, &ip);
    if (st != 0) return st;
    uint32_t in = svrm_be16(ip + 2);
    std::vector<uint8_t> buf(4 + (in + 1) * (e + 4));
    memcpy(buf.data(), ip + SVRM_TREE_HDR, 4 + in * (e + 4));
    inner_insert(buf, e, in, step.child, sep.data(), right);
    if (in < inner_cap(e)) {
      memcpy(ip + SVRM_TREE_HDR, buf.data(), buf.size());
      svrm_put_be16(ip + 2, static_cast<uint16_t>(in + 1));
      return 0;
    }
    // Split: separators [0, mid) stay, mid goes up, (mid, in] move right.
    uint32_t total = in + 1, mid = total / 2;
    uint8_t* rp = nullptr;
    uint32_t rno = 0;
    st = svrm_page_alloc(h, SVRM_PAGE_INNER, &rno, &rp);
    if (st != 0) return st;
    st = svrm_page_mut(h, step.page, &ip);
    if (st != 0) return st;
    const uint8_t* mid_pair = buf.data() + 4 + mid * (e + 4);
    memset(ip + SVRM_TREE_HDR, 0, SVRM_PAGE - SVRM_TREE_HDR);
    memcpy(ip + SVRM_TREE_HDR, buf.data(), 4 + mid * (e + 4));
    svrm_put_be16(ip + 2, static_cast<uint16_t>(mid));
    memcpy(rp + SVRM_TREE_HDR, mid_pair + e, 4 + (total - mid - 1) * (e + 4));
    svrm_put_be16(rp + 2, static_cast<uint16_t>(total - mid - 1));
    sep.assign(mid_pair, mid_pair + e);
    right = rno;
  }
  // The root split: a new root over the two halves.
  uint32_t root = 0;
  uint8_t* rt = nullptr;
  st = svrm_page_alloc(h, SVRM_PAGE_INNER, &root, &rt);
  if (st != 0) return st;
  svrm_put_be32(rt + SVRM_TREE_HDR, h->hdr.keys[k].root);
  memcpy(rt + SVRM_TREE_HDR + 4, sep.data(), e);
  svrm_put_be32(rt + SVRM_TREE_HDR + 4 + e, right);
  svrm_put_be16(rt + 2, 1);
  h->hdr.keys[k].root = root;
  return 0;
}

int svrm_tree_remove(SvrmHandle* h, int k, const uint8_t* entry) {
  uint32_t e = entry_size(h->hdr, k);
  uint32_t no = 0, n = 0, i = 0;
  uint8_t* p = nullptr;
  int st = leaf_for_change(h, k, entry, nullptr, &no, &p, &n, &i);
  if (st != 0) return st;
  if (i >= n || memcmp(leaf_entry(p, e, i), entry, e) != 0) return SVRM_DAMAGED;
  uint8_t* at = p + SVRM_TREE_HDR + i * e;
  memmove(at, at + e, (n - i - 1) * e);
  memset(p + SVRM_TREE_HDR + (n - 1) * e, 0, e);
  svrm_put_be16(p + 2, static_cast<uint16_t>(n - 1));
  return 0;
}

namespace {

int drop_pages(SvrmHandle* h, uint32_t no, uint32_t e, int depth) {
  if (depth > MAX_DEPTH) return SVRM_DAMAGED;
  const uint8_t* p = nullptr;
  int st = tree_page(h, no, e, &p);
  if (st != 0) return st;
  if (p[0] == SVRM_PAGE_INNER) {
    std::vector<uint32_t> kids;
    for (uint32_t i = 0; i <= svrm_be16(p + 2); ++i) kids.push_back(svrm_be32(inner_child(p, e, i)));
    for (uint32_t kid : kids) {
      st = drop_pages(h, kid, e, depth + 1);
      if (st != 0) return st;
    }
  }
  return svrm_page_free(h, no);
}

}  // namespace

int svrm_tree_drop(SvrmHandle* h, uint32_t root) {
  // The entry size only bounds the counts checked on the way down; the
  // caller still has the key in the table.
  for (int k = 0; k < h->hdr.nkeys; ++k) {
    if (h->hdr.keys[k].root == root) return drop_pages(h, root, entry_size(h->hdr, k), 0);
  }
  return SVRM_DAMAGED;
}
