// The checker of a keyed file pair: it reads the whole pair and tells
// damage (what the engine cannot read soundly: wrong order, a pointer out
// of range or into a free node, broken markers, lengths or lists) from
// leaks, which a change cut short in the engine's write order leaves and
// which readers step over: nodes or record slots that nothing reaches,
// entries doubled by a split, a record under both its old and new key, an
// entry whose record is no longer live or no longer holds its key, a live
// record in no index. The rebuild clears every leak.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engines/isam/isam.h"

void isam_say(IsamReport* r, IsamCheckResult kind, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (kind > r->result) r->result = kind;
  const char* tag = kind == ISAM_CHECK_DAMAGE ? "damage: " : kind == ISAM_CHECK_LEAK ? "leak: " : "";
  std::string text = std::string(tag) + line;
  if (r->sink != nullptr) r->sink(r->context, text.c_str());
}

namespace {

std::string entry_id(const IsamEntry& e, int key_len) {
  std::string s(reinterpret_cast<const char*>(e.key), static_cast<size_t>(key_len));
  char tail[24];
  std::snprintf(tail, sizeof tail, "/%u/%u", e.dup, e.ptr);
  return s + tail;
}

struct Walk {
  IsamReport* report;
  std::vector<uint8_t>* owner;  // who reached each node: 0 none
  uint32_t high_node;
  int index;
  // Leaf entries in order, and what the walk learnt.
  std::vector<IsamEntry> leaves;
  uint32_t leaf_count = 0;
  uint64_t leaf_bytes = 0;
  int depth = 0;
  bool broken = false;
};

bool claim(Walk* w, uint32_t node, uint8_t who, const char* what) {
  if (node < 2 || node > w->high_node) {
    isam_say(w->report, ISAM_CHECK_DAMAGE, "%s points to node %u outside 2..%u", what, node, w->high_node);
    return false;
  }
  if ((*w->owner)[node] != 0) {
    isam_say(w->report, ISAM_CHECK_DAMAGE, "node %u reached twice (%s)", node, what);
    return false;
  }
  (*w->owner)[node] = who;
  return true;
}

// Walks a subtree; returns the highest (key, dup) below through *high.
bool walk_tree(Walk* w, uint32_t node, int expect, int depth, IsamEntry* high, bool* any) {
  if (depth > ISAM_MAX_LEVELS) {
    isam_say(w->report, ISAM_CHECK_DAMAGE, "index %d: more than %d levels", w->index, ISAM_MAX_LEVELS);
    return false;
  }
  if (!claim(w, node, 3, "a tree entry")) return false;
  std::vector<uint8_t> buf(g_isam.node_size);
  std::vector<IsamEntry> e;
  int level = 0;
  if (isam_node_read(node, buf.data()) != 0 || isam_node_decode(buf.data(), &e, &level) != 0) {
    isam_say(w->report, ISAM_CHECK_DAMAGE, "index %d: node %u unreadable (engine error %d)", w->index, node,
        g_isam_error);
    return false;
  }
  if (expect >= 0 && level != expect) {
    isam_say(w->report, ISAM_CHECK_DAMAGE, "index %d: node %u has level %d, its parent wants %d", w->index,
        node, level, expect);
    return false;
  }
  if (depth == 1) w->depth = level + 1;
  for (size_t i = 1; i < e.size(); ++i) {
    // The last separator of a higher node may be lower than the others:
    // every key above them belongs to its child.
    if (level > 0 && i + 1 == e.size()) break;
    int c = isam_entry_compare(&e[i - 1], &e[i]);
    // A unique index may hold one key twice for a moment (a record that
    // moves to another slot is entered there before it leaves the old);
    // the leaf pass below names it.
    bool unique = (g_isam.desc->flags & KEY_DUPLICATES) == 0;
    if (c > 0 || (c == 0 && level == 0 && !unique)) {
      isam_say(w->report, ISAM_CHECK_DAMAGE, "index %d: node %u entries %zu and %zu out of order", w->index,
          node, i - 1, i);
      w->broken = true;
    }
  }
  if (level == 0) {
    if (e.empty() && depth > 1) isam_say(w->report, ISAM_CHECK_DAMAGE, "index %d: empty leaf %u", w->index, node);
    ++w->leaf_count;
    w->leaf_bytes += get_be16(buf.data());
    for (const IsamEntry& x : e) w->leaves.push_back(x);
    if (!e.empty()) {
      *high = e.back();
      *any = true;
    }
    return true;
  }
  if (e.empty()) {
    isam_say(w->report, ISAM_CHECK_DAMAGE, "index %d: empty inner node %u", w->index, node);
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < e.size(); ++i) {
    IsamEntry child_high{};
    bool child_any = false;
    if (!walk_tree(w, e[i].ptr, level - 1, depth + 1, &child_high, &child_any)) {
      ok = false;
      continue;
    }
    // A separator is not below its child's keys; the last may be lower.
    if (child_any && i + 1 < e.size() && isam_entry_compare(&e[i], &child_high) < 0) {
      isam_say(w->report, ISAM_CHECK_DAMAGE, "index %d: node %u separator %zu below its child %u", w->index,
          node, i, e[i].ptr);
      w->broken = true;
    }
    if (child_any) {
      if (!*any || isam_entry_compare(high, &child_high) < 0) *high = child_high;
      *any = true;
    }
  }
  return ok;
}

constexpr uint8_t WHO_FREE_NODES = 4;

bool walk_list(IsamReport* r, std::vector<uint8_t>* owner, uint32_t high_node, uint32_t head, NodeMarker mark,
               uint8_t who, const char* what, std::vector<uint32_t>* items) {
  std::vector<uint8_t> buf(g_isam.node_size);
  uint32_t steps = 0;
  for (uint32_t node = head; node != 0;) {
    if (++steps > high_node + 1) {
      isam_say(r, ISAM_CHECK_DAMAGE, "%s list does not end", what);
      return false;
    }
    if (node < 2 || node > high_node || (*owner)[node] != 0) {
      isam_say(r, ISAM_CHECK_DAMAGE, "%s list reaches node %u %s", what, node,
          node < 2 || node > high_node ? "out of range" : "reached before");
      return false;
    }
    (*owner)[node] = who;
    if (isam_node_read(node, buf.data()) != 0) {
      isam_say(r, ISAM_CHECK_DAMAGE, "%s list node %u unreadable", what, node);
      return false;
    }
    uint32_t used = get_be16(buf.data());
    if (used < NODE_LIST_START || (used - NODE_LIST_START) % 4 != 0 ||
        !isam_marks_are(buf.data(), mark)) {
      isam_say(r, ISAM_CHECK_DAMAGE, "%s list node %u has a bad length or markers", what, node);
      return false;
    }
    // Free nodes are node references, free records plain numbers (offsets).
    for (uint32_t p = NODE_LIST_START; p < used; p += 4) {
      items->push_back(who == WHO_FREE_NODES ? isam_get_node_ref(buf.data() + p) : get_be32(buf.data() + p));
    }
    node = isam_get_node_ref(buf.data() + NODE_NEXT);
  }
  return true;
}

// The COBOL data file as slots in file order (ordinals from 1): states into
// status (live, deleted; the free-space record counts as listed), the
// free lists into on_list. Returns the slot count.
uint32_t cobol_slots(IsamReport* r, IsamFileControl* fc, uint32_t end, const std::vector<uint32_t>& listed,
                     std::vector<uint8_t>* status, std::vector<uint8_t>* on_list,
                     std::map<uint32_t, uint32_t>* ordinal_of) {
  status->assign(1, 0xFF);
  on_list->assign(1, 0);
  for (uint32_t at = CH_DATA_HEADER; at < end;) {
    int state = 0;
    uint32_t len = 0;
    uint32_t s = isam_cobol_header_read(at, &state, &len) == 0 ? isam_cobol_slot_span(state, len) : 0;
    if (s == 0) {
      isam_say(r, ISAM_CHECK_DAMAGE, "slot at %u has state %d and length %u", at, state, len);
      break;
    }
    (*ordinal_of)[at] = static_cast<uint32_t>(status->size());
    status->push_back(state == COBOL_STATE_LIVE ? SLOT_LIVE : SLOT_DELETED);
    on_list->push_back(state == COBOL_STATE_SPACE ? 1 : 0);
    at += s;
  }
  uint32_t slots = static_cast<uint32_t>(status->size() - 1);
  auto take = [&](uint32_t offset, uint32_t size, const char* what) {
    auto it = ordinal_of->find(offset);
    if (it == ordinal_of->end()) {
      isam_say(r, ISAM_CHECK_DAMAGE, "%s holds %u, which is no slot", what, offset);
      return false;
    }
    int state = 0;
    uint32_t len = 0;
    isam_cobol_header_read(offset, &state, &len);
    if (state != COBOL_STATE_FREE) {
      isam_say(r, ISAM_CHECK_DAMAGE, "%s holds the slot at %u in state %d", what, offset, state);
      return false;
    }
    if (size != 0 && isam_cobol_slot_span(state, len) != size) {
      isam_say(r, ISAM_CHECK_DAMAGE, "%s of %u-byte slots holds the slot at %u of another size", what, size, offset);
    }
    if ((*on_list)[it->second]++ != 0) {
      isam_say(r, ISAM_CHECK_DAMAGE, "the slot at %u is listed twice", offset);
      return false;
    }
    return true;
  };
  if (fc->var_records == 0) {
    for (uint32_t offset : listed) take(offset, 0, "free-record list");
    return slots;
  }
  uint32_t space = 0;
  if (isam_header_get(IH_FREE_RECORDS, &space) != 0 || ordinal_of->count(space) == 0) {
    isam_say(r, ISAM_CHECK_DAMAGE, "no free-space record at %u", space);
    return slots;
  }
  uint32_t w = fc->header_width;
  for (uint32_t size = 8; size <= isam_cobol_slot_size(fc->rec_len); size += 4) {
    uint8_t b[4];
    if (file_isam_os_read_at(static_cast<uint64_t>(space) + w + size - 8, b, 4, 1) != 4) break;
    uint32_t steps = 0;
    for (uint32_t at = get_be32(b); at != 0; ++steps) {
      if (steps > slots || !take(at, size, "free-slot chain")) break;
      if (file_isam_os_read_at(static_cast<uint64_t>(at) + w, b, 4, 1) != 4) break;
      at = get_be32(b);
    }
  }
  return slots;
}

int64_t size_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

IsamCheckResult isam_check_loaded(IsamReportSink sink, void* context, IsamLeaks* leaks) {
  IsamReport report{sink, context, ISAM_CHECK_CLEAN};
  IsamReport* r = &report;
  IsamFileControl* fc = g_isam.fc;
  uint32_t ns = fc->node_size;
  uint32_t high_node = 0;
  uint32_t high_record = 0;
  uint32_t free_nodes = 0;
  uint32_t free_records = 0;
  uint32_t first_desc = 0;
  if (isam_header_get(IH_HIGH_NODE, &high_node) != 0 || isam_header_get(IH_HIGH_RECORD, &high_record) != 0 ||
      isam_header_get(IH_FREE_NODES, &free_nodes) != 0 || isam_header_get(IH_FREE_RECORDS, &free_records) != 0 ||
      isam_header_get(IH_FIRST_DESC, &first_desc) != 0) {
    isam_say(r, ISAM_CHECK_DAMAGE, "header unreadable");
    return r->result;
  }
  // Header counters against the file sizes: a counter persisted before a
  // crash may run ahead of the file (leak), never behind it.
  int64_t index_size = size_of(g_isam_host.descriptor(fc->pair, 0));
  int64_t data_size = size_of(g_isam_host.descriptor(fc->pair, 1));
  uint64_t slot = static_cast<uint64_t>(fc->rec_len) + 1;
  if (high_node > 0x7FFFFFFF || (index_size >= 0 && static_cast<uint64_t>(index_size) > static_cast<uint64_t>(high_node) * ns)) {
    isam_say(r, ISAM_CHECK_DAMAGE, "index file holds %lld bytes, beyond %u nodes of %u", static_cast<long long>(index_size), high_node, ns);
  }
  if (isam_cobol()) {
    // A slot written beyond the end whose end was never advanced.
    if (data_size > static_cast<int64_t>(high_record)) {
      isam_say(r, ISAM_CHECK_LEAK, "data file runs past its recorded end");
      if (leaks != nullptr) leaks->data_end = high_record;
    }
  } else if (data_size >= 0 && static_cast<uint64_t>(data_size) > static_cast<uint64_t>(high_record) * slot) {
    isam_say(r, ISAM_CHECK_DAMAGE, "data file holds %lld bytes, beyond %u records", static_cast<long long>(data_size), high_record);
  }
  // Counters far beyond the files are damage; the walks below stay within
  // what the files hold.
  uint64_t nodes_in_file = index_size < 0 ? 0 : static_cast<uint64_t>(index_size) / ns;
  uint64_t slots_in_file = data_size < 0 ? 0 : static_cast<uint64_t>(data_size) / slot;
  if (high_node > nodes_in_file + 64) {
    isam_say(r, ISAM_CHECK_DAMAGE, "highest node %u lies far beyond the index file's %llu nodes", high_node,
        static_cast<unsigned long long>(nodes_in_file));
    high_node = static_cast<uint32_t>(nodes_in_file);
  }
  if (!isam_cobol() && high_record > slots_in_file + 64) {
    isam_say(r, ISAM_CHECK_DAMAGE, "highest record %u lies far beyond the data file's %llu records", high_record,
        static_cast<unsigned long long>(slots_in_file));
    high_record = static_cast<uint32_t>(slots_in_file);
  }
  std::vector<uint8_t> owner(static_cast<size_t>(high_node) + 1, 0);
  if (high_node >= 1) owner[1] = 1;
  // The description chain.
  std::vector<uint8_t> buf(ns);
  uint32_t steps = 0;
  for (uint32_t node = first_desc; node != 0;) {
    if (node < 2 || node > high_node || owner[node] != 0 || ++steps > high_node) {
      isam_say(r, ISAM_CHECK_DAMAGE, "description chain reaches node %u", node);
      break;
    }
    owner[node] = 2;
    if (isam_node_read(node, buf.data()) != 0) {
      isam_say(r, ISAM_CHECK_DAMAGE, "description node %u unreadable", node);
      break;
    }
    node = isam_get_node_ref(buf.data() + NODE_NEXT);
  }
  // Free lists.
  std::vector<uint32_t> free_node_items;
  std::vector<uint32_t> free_record_items;
    bool cobol = isam_cobol();
  walk_list(r, &owner, high_node, free_nodes, cobol ? MARK_COBOL_FREE_NODES : MARK_FREE_NODES, WHO_FREE_NODES,
            "free-node", &free_node_items);
  if (!cobol || fc->var_records == 0) {
    walk_list(r, &owner, high_node, free_records, cobol ? MARK_COBOL_FREE_RECORDS : MARK_FREE_RECORDS, 5,
              "free-record", &free_record_items);
  }
  for (uint32_t n : free_node_items) {
    if (n < 2 || n > high_node || owner[n] != 0) {
      isam_say(r, ISAM_CHECK_DAMAGE, "free-node list holds node %u %s", n, n < 2 || n > high_node ? "out of range" : "reached elsewhere");
      continue;
    }
    owner[n] = 6;
  }
  // Records: status bytes (COBOL: slot states) against the free lists.
  // COBOL slots are counted in file order, and an entry's offset names
  // the slot of that ordinal.
  std::vector<uint8_t> status;
  std::vector<uint8_t> on_list;
  std::map<uint32_t, uint32_t> ordinal_of;
  if (isam_cobol()) {
    high_record = cobol_slots(r, fc, high_record, free_record_items, &status, &on_list, &ordinal_of);
  } else {
    status.assign(static_cast<size_t>(high_record) + 1, 0xFF);
    on_list.assign(static_cast<size_t>(high_record) + 1, 0);
    for (uint32_t rec = 1; rec <= high_record; ++rec) {
      uint64_t end = static_cast<uint64_t>(rec) * slot;
      if (data_size >= 0 && end > static_cast<uint64_t>(data_size)) {
        status[rec] = 0xFE;  // allocated, never written
        continue;
      }
      uint8_t b = 0;
      if (file_isam_os_read_at(end - 1, &b, 1, 1) != 1) {
        isam_say(r, ISAM_CHECK_DAMAGE, "record %u unreadable", rec);
        continue;
      }
      status[rec] = b;
      if (b != SLOT_LIVE && b != SLOT_DELETED) isam_say(r, ISAM_CHECK_DAMAGE, "record %u has status byte %02X", rec, b);
    }
    for (uint32_t rec : free_record_items) {
      if (rec == 0 || rec > high_record) {
        isam_say(r, ISAM_CHECK_DAMAGE, "free-record list holds record %u outside 1..%u", rec, high_record);
        continue;
      }
      if (on_list[rec]++ != 0) isam_say(r, ISAM_CHECK_DAMAGE, "record %u is on the free-record list twice", rec);
      if (status[rec] == SLOT_LIVE) isam_say(r, ISAM_CHECK_DAMAGE, "live record %u is on the free-record list", rec);
    }
  }
  std::vector<uint32_t> offset_of(static_cast<size_t>(high_record) + 1, 0);
  for (const auto& [offset, ordinal] : ordinal_of) {
    if (ordinal <= high_record) offset_of[ordinal] = offset;
  }
  uint32_t live = 0;
  for (uint32_t rec = 1; rec <= high_record; ++rec) {
    if (status[rec] == SLOT_LIVE) ++live;
    if ((status[rec] == SLOT_DELETED || status[rec] == 0xFE) && on_list[rec] == 0) {
      isam_say(r, ISAM_CHECK_LEAK, "record slot %u is free but on no list", rec);
      if (leaks != nullptr) leaks->slots.push_back(cobol ? offset_of[rec] : rec);
    }
  }
  // Every index: its tree, its order, and its keys against the records.
  std::vector<uint8_t> record(fc->rec_len + 1u);
  std::vector<uint8_t> key(ISAM_SAVED_KEY + 1);
  for (int x = 0; x < fc->indexes; ++x) {
    isam_load(fc, x);
    IsamKeyDescriptor* d = g_isam.desc;
    Walk w{r, &owner, high_node, x, {}, 0, 0, 0, false};
    IsamEntry high{};
    bool any = false;
    if (!walk_tree(&w, static_cast<uint32_t>(d->root), -1, 1, &high, &any)) continue;
    // Leaf order across leaves; entries seen before are doubled by a split
    // cut short (a leak), anything else out of order is damage.
    std::set<std::string> seen;
    const IsamEntry* top = nullptr;
    uint32_t doubled = 0;
    std::map<uint32_t, int> per_record;
    for (const IsamEntry& e : w.leaves) {
      std::string id = entry_id(e, d->key_len);
      int order = top == nullptr ? 1 : isam_entry_compare(&e, top);
      if (order <= 0) {
        if (seen.count(id) != 0) {
          ++doubled;
          continue;
        }
        // One key under two records of a unique index: the new entry of a
        // change cut short beside the old one; readers take the one whose
        // record holds the key.
        if (order < 0) {
          isam_say(r, ISAM_CHECK_DAMAGE, "index %d: entry for record %u out of order", x, e.ptr);
        } else {
          isam_say(r, ISAM_CHECK_LEAK, "index %d: record %u shares its entry's key with record %u", x, e.ptr, top->ptr);
        }
      }
      seen.insert(id);
      top = &e;
      uint32_t rec = e.ptr;
      if (isam_cobol()) {
        auto at = ordinal_of.find(e.ptr);
        rec = at == ordinal_of.end() ? 0 : at->second;
      }
      if (rec == 0 || rec > high_record) {
        isam_say(r, ISAM_CHECK_DAMAGE, "index %d: entry points to record %u, which is no slot", x, e.ptr);
        continue;
      }
      // Readers test that an entry's record is live and holds the entry's
      // key before they return it: such an entry is left by a change cut
      // short, and the rebuild drops it.
      if (status[rec] != SLOT_LIVE) {
        bool sound = status[rec] == SLOT_DELETED && isam_record_read_live(record.data(), e.ptr) == 0;
        isam_say(r, sound ? ISAM_CHECK_LEAK : ISAM_CHECK_DAMAGE, "index %d: entry points to record %u, which is %s", x,
            e.ptr, sound ? "not live" : "unreadable");
        continue;
      }
      if (isam_record_read(record.data(), e.ptr) != 0) {
        isam_say(r, ISAM_CHECK_DAMAGE, "index %d: record %u unreadable (engine error %d)", x, e.ptr, g_isam_error);
        continue;
      }
      if (file_isam_build_key(record.data(), g_isam.record_len, key.data()) != 0 ||
          isam_compare_key(d, fc->file_type == ISAM_TYPE_MSORT, key.data(), e.key, d->key_len) != 0 ||
          std::memcmp(key.data(), e.key, static_cast<size_t>(d->key_len)) != 0) {
        isam_say(r, ISAM_CHECK_LEAK, "index %d: entry for record %u does not hold the record's key", x, e.ptr);
        continue;
      }
      // The entries through which a reader reaches the record.
      ++per_record[rec];
    }
    if (doubled != 0) isam_say(r, ISAM_CHECK_LEAK, "index %d: %u entries doubled by a split cut short", x, doubled);
    for (uint32_t rec = 1; rec <= high_record; ++rec) {
      if (status[rec] != SLOT_LIVE) continue;
      auto it = per_record.find(rec);
      int n = it == per_record.end() ? 0 : it->second;
      // MSORT and SISAM records go live after their keys and dead before
      // their keys go out: a live record no entry with its key reaches is
      // lost to every reader (a damaged byte in it or in the index). The
      // COBOL variant's write order still leaves it after a stop.
      if (n == 0 && !isam_cobol()) {
        isam_say(r, ISAM_CHECK_DAMAGE, "index %d: live record %u (data file offset %llu) cannot be reached: no entry holds its key",
            x, rec, static_cast<unsigned long long>(rec - 1) * slot);
      } else if (n == 0) {
        isam_say(r, ISAM_CHECK_LEAK, "index %d: live record %u is in no entry (a change cut short)", x, rec);
      }
      // Its old and its new key, from a rewrite cut short.
      if (n > 1) isam_say(r, ISAM_CHECK_LEAK, "index %d: live record %u has %d entries", x, rec, n);
    }
    double fill = w.leaf_count == 0 ? 0.0 : 100.0 * static_cast<double>(w.leaf_bytes) / (static_cast<double>(w.leaf_count) * (ns - 3));
    isam_say(r, ISAM_CHECK_CLEAN, "index %d: depth %d, %u leaves, leaf fill %.1f%%, %zu entries", x, w.depth,
        w.leaf_count, fill, w.leaves.size() - doubled);
  }
  isam_load(fc, 0);
  uint32_t leaked = 0;
  for (uint32_t n = 2; n <= high_node; ++n) {
    if (owner[n] != 0) continue;
    ++leaked;
    if (leaks != nullptr) leaks->nodes.push_back(n);
  }
  if (leaked != 0) isam_say(r, ISAM_CHECK_LEAK, "%u nodes reached from no root and no free list", leaked);
  isam_say(r, ISAM_CHECK_CLEAN, "%u live records, %u nodes of %u bytes", live, high_node, ns);
  return r->result;
}
