// The checker of the tests: reads a file through a fresh handle under the
// structure lock and compares every index with the records themselves.
#include <map>
#include <set>

#include "tests/engines/svrm/svrm_fixture.h"

namespace {

struct Walk {
  SvrmHandle* h;
  std::string err;
  // Keeps the first failure only. An empty err also serves as the go-on condition of the loops
  // below, so one failure ends the walk.
  void fail(const std::string& what) {
    if (err.empty()) err = what;
  }
};

// The leftmost leaf of a tree, through child 0 of each inner page.
uint32_t leftmost(Walk& w, uint32_t no) {
  // The depth limit ends a descent through inner pages whose child links form a cycle. Each
  // failure returns 0, which the caller's leaf loop takes as the end of the chain.
  for (int depth = 0; depth < 40; ++depth) {
    const uint8_t* p = nullptr;
    if (svrm_page(w.h, no, &p) != 0) {
      w.fail("unreadable tree page");
      return 0;
    }
    if (p[0] == SVRM_PAGE_LEAF) return no;
    if (p[0] != SVRM_PAGE_INNER) {
      w.fail("tree page of another type");
      return 0;
    }
    no = svrm_be32(p + SVRM_TREE_HDR);
  }
  w.fail("tree too deep");
  return 0;
}

}  // namespace

std::string svrm_check_file(const std::string& path) {
  Btr b;
  int st = b.open(path);
  if (st != 0) return "open status " + std::to_string(st);
  Walk w{svrm_handle_of(b.pb), ""};
  SvrmHandle* h = w.h;
  st = svrm_read_lock(h);
  if (st != 0) {
    b.close();
    return "lock status " + std::to_string(st);
  }
  const SvrmHeader& hdr = h->hdr;
  // Live records and the free slots.
  std::map<uint32_t, std::pair<uint32_t, std::vector<uint8_t>>> live;  // pos -> (seq, record)
  uint32_t slots = 0;
  uint32_t size = svrm_slot_size(hdr);
  std::set<uint32_t> free_pages;
  for (uint32_t no = 1; no < hdr.pages && w.err.empty(); ++no) {
    const uint8_t* p = nullptr;
    if (svrm_page(h, no, &p) != 0) w.fail("unreadable page");
    if (!w.err.empty()) break;
    if (p[0] == SVRM_PAGE_FREE) free_pages.insert(no);
    if (p[0] != SVRM_PAGE_DATA) continue;
    // A slot counts only if it fits whole, so a page tail shorter than one slot is skipped.
    for (uint32_t off = SVRM_DATA_HDR; off + size <= SVRM_PAGE; off += size) {
      ++slots;
      uint32_t seq = svrm_be32(p + off);
      // Insertion number 0 marks a slot without a record: it is counted in slots but not in live.
      if (seq == 0) continue;
      if (seq >= hdr.next_seq) w.fail("insertion number past the counter");
      // Keyed by the slot's byte position in the file, the same value the leaf entries carry.
      live[no * SVRM_PAGE + off] = {seq, std::vector<uint8_t>(p + off + SVRM_SLOT_HDR, p + off + SVRM_SLOT_HDR + hdr.reclen)};
    }
  }
  if (live.size() != hdr.records) w.fail("record count " + std::to_string(hdr.records) + " for " + std::to_string(live.size()) + " records");
  std::set<uint32_t> free_slots;
  for (uint32_t pos = hdr.free_slot; pos != 0 && w.err.empty();) {
    const uint8_t* s = nullptr;
    // The failed second insert of a position is what stops a chain that loops.
    if (svrm_slot(h, pos, &s) != 0 || svrm_be32(s) != 0 || !free_slots.insert(pos).second) {
      w.fail("bad free slot chain");
      break;
    }
    pos = svrm_be32(s + 4);
  }
  // Each slot is either live or chained: with 10 slots and 7 live records, the chain must hold 3.
  if (w.err.empty() && free_slots.size() + live.size() != slots) w.fail("slots lost from the free chain");
  std::set<uint32_t> chained;
  for (uint32_t no = hdr.free_page; no != 0 && w.err.empty();) {
    if (free_pages.count(no) == 0 || !chained.insert(no).second) {
      w.fail("bad free page chain");
      break;
    }
    const uint8_t* p = nullptr;
    if (svrm_page(h, no, &p) != 0) break;
    no = svrm_be32(p + 4);
  }
  if (w.err.empty() && chained.size() != free_pages.size()) w.fail("free pages off the chain");
  // Every key: leaves in order hold each live record once, under its key.
  for (int k = 0; k < hdr.nkeys && w.err.empty(); ++k) {
    // An entry is the key, a 4-byte insertion number and a 4-byte record position: a 200-byte key
    // gives 208 bytes, with the number at 200 and the position at 204.
    uint32_t len = hdr.keys[k].len, e = len + 8;
    std::vector<uint8_t> prev;
    std::set<uint32_t> seen;
    uint32_t prev_leaf = 0;
    for (uint32_t no = leftmost(w, hdr.keys[k].root), guard = 0; no != 0 && w.err.empty(); ++guard) {
      const uint8_t* p = nullptr;
      // Each leaf must link back to the one just left, 0 for the first; guard bounds the walk by
      // the page count.
      if (guard > hdr.pages || svrm_page(h, no, &p) != 0 || p[0] != SVRM_PAGE_LEAF || svrm_be32(p + 8) != prev_leaf) {
        w.fail("bad leaf chain in key " + std::to_string(k));
        break;
      }
      for (uint32_t i = 0; i < svrm_be16(p + 2); ++i) {
        const uint8_t* en = p + SVRM_TREE_HDR + i * e;
        std::vector<uint8_t> cur(en, en + e);
        // Comparing len + 4 bytes takes in the big-endian insertion number, so equal keys must
        // stand in insertion order and an exact repeat fails. prev carries over from leaf to leaf.
        if (!prev.empty() && memcmp(prev.data(), cur.data(), len + 4) >= 0) w.fail("entries out of order in key " + std::to_string(k));
        prev = cur;
        uint32_t seq = svrm_be32(en + len), pos = svrm_be32(en + len + 4);
        auto it = live.find(pos);
        if (it == live.end() || it->second.first != seq || !seen.insert(pos).second) {
          w.fail("entry of no live record in key " + std::to_string(k));
          break;
        }
        std::vector<uint8_t> norm(len);
        svrm_key_from_record(hdr, k, it->second.second.data(), norm.data());
        if (memcmp(norm.data(), en, len) != 0) w.fail("entry under the wrong key in key " + std::to_string(k));
      }
      prev_leaf = no;
      no = svrm_be32(p + 4);
    }
    // seen holds only live positions, each once, so equal sizes mean no record is absent.
    if (w.err.empty() && seen.size() != live.size()) w.fail("key " + std::to_string(k) + " misses records");
  }
  // Failures past the lock set err instead of returning, so the unlock and close are still
  // reached.
  svrm_unlock(h);
  b.close();
  return w.err;
}
