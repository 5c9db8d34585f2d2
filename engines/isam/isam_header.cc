// The pair's header, its key-description chain, the free lists of nodes and
// records, and the record slots of the data file (MSORT and SISAM).
//
// Header counters (25, 29, 33, 37) are read from disk when they are used
// and written as soon as they change, before the node or record they hand
// out is written or linked: a crash then leaks, never hands one thing out
// twice.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engines/isam/isam.h"

int32_t g_isam_error = 0;
IsamEngine g_isam = {};
uint32_t g_isam_counter = 0;

namespace {

int64_t no_transfer(uint64_t, uint8_t*, uint32_t, int) {
  g_isam_error = ENODEV;
  return -1;
}
int64_t no_write(uint64_t, const uint8_t*, uint32_t, int) {
  g_isam_error = ENODEV;
  return -1;
}
IsamPair* no_pair() { return nullptr; }
void no_select(IsamPair*) {}
IsamFileControl* none_loaded() { return nullptr; }
void no_load(IsamFileControl*) {}
uint8_t no_separator() { return 0; }
int no_descriptor(IsamPair*, int) { return -1; }
bool not_locked(IsamPair*) { return false; }
uint8_t no_type(IsamPair*) { return 0; }
void no_rec_len(IsamPair*, uint16_t) {}
void no_key_len(IsamPair*, int16_t) {}
bool no_cache(IsamPair*) { return false; }
bool no_change_map(IsamPair*, IsamChangeMap*) { return false; }

}  // namespace

IsamHost g_isam_host = {no_transfer,   no_write,   no_pair, no_select,  none_loaded, no_load,   no_separator,
                        no_descriptor, not_locked, no_type, no_type,    no_rec_len,  no_key_len, no_cache,
                        no_change_map};

namespace {

using Bytes = std::vector<uint8_t>;

// Node images of the loaded pair, kept while its change counter stands
// still: isam_load reads the counter once and drops them when it moved
// (another process changed the pair). Our own writes replace their image
// once the write has succeeded, so the cache never holds bytes that are
// not on disk. The header node is never kept.
// Dropping the images is one generation step: their buffers stay for the
// images read next, so a pair that others change at every operation
// costs no allocation per operation. An image counts only when it carries
// the current generation and the node size in force.
// Where the writers of the pair announce what they touch (isam_regions.cc)
// the images outlive a moved counter when every bump since was announced:
// each then holds only while its stretches' counts sum to its stamp.
struct Image {
  uint32_t generation = 0;  // 0: holds nothing
  uint32_t stamp = 0;       // the stretch counts' sum read before the image was
  Bytes bytes;
};
struct NodeCache {
  const IsamFileControl* fc = nullptr;  // the pair the images belong to
  uint32_t counter = 0;
  uint32_t announced = 0;       // the announced bumps at counter
  uint32_t whole_counter = 0;   // a counter no change was in progress at
  bool whole_known = false;
  uint32_t generation = 1;
  size_t bytes = 0;  // of every buffer, held or not
  std::unordered_map<uint32_t, Image> nodes;
};
NodeCache g_node_cache;
constexpr size_t NODE_CACHE_BYTES = 32u << 20;

void nodes_clear() {
  if (++g_node_cache.generation == 0) {
    // After 2^32 drops a buffer's stamp could match again.
    g_node_cache.nodes.clear();
    g_node_cache.bytes = 0;
    g_node_cache.generation = 1;
  }
}

// Moves on whenever a kept image may no longer be what the file holds.
uint32_t g_node_epoch = 1;

void cache_clear() {
  g_node_cache.fc = nullptr;
  g_node_cache.whole_known = false;
  nodes_clear();
  isam_data_cache_drop();
  if (++g_node_epoch == 0) g_node_epoch = 1;
}

// The counter moved from the one the images were checked at: they stay
// (each now checked against its stamp) when every bump since was
// announced, else they go. Decodes made before are looked at again.
void cache_move_to(uint32_t counter) {
  const uint32_t announced = isam_regions_announced();
  const uint32_t bumped = counter - g_node_cache.counter;
  // A writer tells its bump just before it makes it: the told may run
  // ahead of the bumps, and what runs ahead counts for the bumps to come.
  // A counter behind the one kept was put back from a copy: nothing holds.
  if (!isam_regions_present() || static_cast<int32_t>(bumped) < 0 ||
      static_cast<int32_t>(bumped - (announced - g_node_cache.announced)) > 0) {
    const IsamFileControl* fc = g_node_cache.fc;
    cache_clear();
    g_node_cache.fc = fc;
    g_node_cache.announced = announced;
  } else {
    g_node_cache.announced += bumped;
    if (++g_node_epoch == 0) g_node_epoch = 1;
  }
  g_node_cache.counter = counter;
}

bool cache_on() { return g_node_cache.fc != nullptr && g_node_cache.fc == g_isam.fc; }

// The kept image of node, or null.
const uint8_t* cache_find(uint32_t node) {
  auto it = g_node_cache.nodes.find(node);
  if (it == g_node_cache.nodes.end() || it->second.generation != g_node_cache.generation ||
      it->second.bytes.size() != g_isam.node_size) {
    return nullptr;
  }
  if (isam_regions_present()) {
    const uint64_t at = static_cast<uint64_t>(node - 1) * g_isam.node_size;
    if (isam_regions_stamp_written(0, at, g_isam.node_size) != it->second.stamp) return nullptr;
    isam_regions_note(0, at, g_isam.node_size, it->second.stamp);
  }
  return it->second.bytes.data();
}

void cache_forget(uint32_t node) {
  auto it = g_node_cache.nodes.find(node);
  if (it != g_node_cache.nodes.end()) it->second.generation = 0;
}

void cache_keep(uint32_t node, const uint8_t* image, uint32_t stamp) {
  if (!cache_on() || node <= 1) return;
  auto it = g_node_cache.nodes.find(node);
  if (it == g_node_cache.nodes.end() || it->second.bytes.size() != g_isam.node_size) {
    size_t had = it == g_node_cache.nodes.end() ? 0 : it->second.bytes.size();
    if (g_node_cache.bytes - had + g_isam.node_size > NODE_CACHE_BYTES) {
      // Full: start again rather than track ages.
      g_node_cache.nodes.clear();
      g_node_cache.bytes = 0;
      it = g_node_cache.nodes.end();
      had = 0;
    }
    if (it == g_node_cache.nodes.end()) it = g_node_cache.nodes.emplace(node, Image{}).first;
    it->second.bytes.resize(g_isam.node_size);
    g_node_cache.bytes = g_node_cache.bytes - had + g_isam.node_size;
  }
  Bytes& slot = it->second.bytes;
  std::memcpy(slot.data(), image, g_isam.node_size);
  it->second.generation = g_node_cache.generation;
  it->second.stamp = stamp;
  if (g_isam.fc->file_type == ISAM_TYPE_COBOL_PAIR) {
    // As a read gives it: without the parity bits.
    slot[0] &= 0x7F;
    slot[g_isam.node_size - 3] &= 0x7F;
  }
}

int fail(int error) {
  g_isam_error = error;
  return -1;
}

uint32_t node_size() { return g_isam.node_size; }
bool is_msort() { return g_isam.fc->file_type == ISAM_TYPE_MSORT; }

uint64_t node_offset(uint32_t node) { return static_cast<uint64_t>(node - 1) * node_size(); }

bool is_cobol() { return g_isam.fc->file_type == ISAM_TYPE_COBOL_PAIR; }

// Fixed-length COBOL pairs list free slots in nodes; variable ones keep the
// offset of their free-space record in the same header field.
bool fixed_cobol() { return is_cobol() && g_isam.fc->var_records == 0; }
bool is_node_field(int offset) {
  return offset == IH_FREE_NODES || offset == IH_FIRST_DESC || (offset == IH_FREE_RECORDS && fixed_cobol());
}

NodeMarker free_records_mark() { return is_cobol() ? MARK_COBOL_FREE_RECORDS : MARK_FREE_RECORDS; }
NodeMarker free_nodes_mark() { return is_cobol() ? MARK_COBOL_FREE_NODES : MARK_FREE_NODES; }

uint64_t slot_offset(uint32_t record) {
  return static_cast<uint64_t>(record - 1) * (static_cast<uint64_t>(g_isam.fc->rec_len) + 1);
}

// Header bytes through the shared mapping of the index file's first page
// when there is one: the same bytes a read would give (the page cache is
// one), without the call. False when the span lies outside the mapping.
bool header_mapped(uint64_t at, uint8_t* out, uint32_t n) {
  const IsamFileControl* fc = g_isam.fc;
  if (fc == nullptr || fc->header_map == nullptr || at + n > fc->header_map_len) return false;
  for (uint32_t i = 0; i < n; ++i) out[i] = __atomic_load_n(fc->header_map + at + i, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

int64_t header_read(uint64_t at, uint8_t* out, uint32_t n) {
  // A read without the lock that must start again reads nothing more.
  if (g_isam_lockless && !isam_lockless_reach_files()) return -1;
  // Header fields carry no stamp: a read that needs one stands only on
  // the counter.
  isam_regions_untracked();
  if (header_mapped(at, out, n)) return n;
  return file_isam_os_read_at(at, out, n, 0);
}

void header_unmap(IsamFileControl* fc) {
  if (fc == nullptr || fc->header_map == nullptr) return;
  munmap(const_cast<uint8_t*>(fc->header_map), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  fc->header_map = nullptr;
  fc->header_map_len = 0;
}

// Maps the first page of the pair's index file shared and read-only: the
// writes of every process (pwrite into the same page cache) show in it at
// once. Only the bytes the file holds are used: nothing here ever shortens
// an index file, so the mapping never points past its end.
void header_map(IsamFileControl* fc) {
  int fd = g_isam_host.descriptor(fc->pair, 0);
  long page = sysconf(_SC_PAGESIZE);
  struct stat st;
  if (fd < 0 || page <= 0 || fstat(fd, &st) != 0 || st.st_size < ISAM_HEADER_READ) return;
  void* p = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return;
  fc->header_map = static_cast<const uint8_t*>(p);
  fc->header_map_len = static_cast<uint32_t>(st.st_size < page ? st.st_size : page);
}

// The data file of an MSORT or SISAM pair through the kept blocks while
// the node images hold.
int64_t data_read(uint64_t offset, uint8_t* buf, uint32_t len) {
  if (cache_on()) return isam_data_cache_read(offset, buf, len);
  return file_isam_os_read_at(offset, buf, len, 1);
}

int64_t data_write(uint64_t offset, const uint8_t* buf, uint32_t len) {
  if (cache_on()) isam_data_cache_before_write(offset, len);
  int64_t n = file_isam_os_write_at(offset, buf, len, 1);
  if (cache_on()) {
    isam_data_cache_wrote(offset, buf, len, n == static_cast<int64_t>(len));
  } else {
    isam_data_cache_drop();
  }
  return n;
}

// Reads and validates a list node (free records or free nodes): its used
// length must leave whole 4-byte entries.
int read_list(uint32_t node, uint8_t* buf, NodeMarker mark) {
  if (isam_node_read(node, buf) != 0) return -1;
  uint32_t used = get_be16(buf);
  if (used < NODE_LIST_START || (used - NODE_LIST_START) % 4 != 0 ||
      !isam_marks_are(buf, mark)) {
    return fail(ISAM_BAD_LIST);
  }
  return 0;
}

void init_node(uint8_t* buf, uint32_t used, NodeMarker mark) {
  std::memset(buf, 0, node_size());
  put_be16(buf, used);
  buf[isam_mark_a()] = mark.a;
  buf[isam_mark_b()] = mark.b;
}

// The in-memory form of one description entry at p (len bytes available).
int parse_description(const uint8_t* p, uint32_t avail, bool msort, IsamKeyDescriptor* d) {
  if (avail < 2) return fail(ISAM_BAD_FILE);
  uint32_t len = get_be16(p);
  uint32_t fixed = msort ? KD_FIXED_MSORT : KD_FIXED_SISAM;
  uint32_t per = msort ? KD_PART_MSORT : KD_PART_SISAM;
  if (len < fixed || len > avail || (len - fixed) % per != 0 || (len - fixed) / per > ISAM_MAX_PARTS) {
    return fail(ISAM_BAD_FILE);
  }
  std::memset(d, 0, sizeof *d);
  d->parts = static_cast<int16_t>((len - fixed) / per);
  d->root = static_cast<int32_t>(isam_get_node_ref(p + KD_ROOT));
  d->flags = static_cast<int16_t>(p[KD_FLAGS] << 1);
  if (msort) std::memcpy(d->name, p + KD_NAME, KD_NAME_SIZE);
  const uint8_t* q = p + fixed;
  for (int i = 0; i < d->parts; ++i, q += per) {
    uint32_t plen = get_be16(q);
    if (i == 0 && (plen & 0x8000) != 0) d->flags |= KEY_DUPLICATES;
    d->part[i].length = static_cast<int16_t>(plen & 0x7FFF);
    d->part[i].start = static_cast<int16_t>(get_be16(q + 2));
    d->part[i].type = q[4];
    d->part[i].field = msort ? q[5] : 0;
  }
  return static_cast<int>(len);
}

// The on-disk form of a description; its length.
uint32_t encode_description(const IsamKeyDescriptor* d, bool msort, uint8_t* out) {
  uint32_t fixed = msort ? KD_FIXED_MSORT : KD_FIXED_SISAM;
  uint32_t per = msort ? KD_PART_MSORT : KD_PART_SISAM;
  uint32_t len = fixed + per * static_cast<uint32_t>(d->parts);
  std::memset(out, 0, len);
  put_be16(out, len);
  isam_put_node_ref(out + KD_ROOT, static_cast<uint32_t>(d->root));
  out[KD_FLAGS] = static_cast<uint8_t>((d->flags >> 1) & 0x0F);
  if (msort) std::memcpy(out + KD_NAME, d->name, KD_NAME_SIZE);
  uint8_t* q = out + fixed;
  for (int i = 0; i < d->parts; ++i, q += per) {
    uint32_t plen = static_cast<uint16_t>(d->part[i].length);
    if (i == 0 && (d->flags & KEY_DUPLICATES) != 0) plen |= 0x8000;
    put_be16(q, plen);
    put_be16(q + 2, static_cast<uint16_t>(d->part[i].start));
    q[4] = static_cast<uint8_t>(d->part[i].type);
    if (msort) q[5] = static_cast<uint8_t>(d->part[i].field);
  }
  return len;
}

int element_of(int type) {
  switch (type & 0x7F) {
    case 1: return 2;
    case 2: case 4: case 5: case 6: return 4;
    case 3: return 8;
    default: return 1;
  }
}

IsamKeyDescriptor* new_descriptor() {
  return static_cast<IsamKeyDescriptor*>(mem_alloc(sizeof(IsamKeyDescriptor)));
}

// Walks the description chain to the end of entry `count` (the place the
// next entry goes): the node holding it and the offset after it.
int chain_end(int count, uint32_t* node_out, uint32_t* pos_out, uint8_t* buf) {
  uint32_t node = 0;
  if (isam_header_get(IH_FIRST_DESC, &node) != 0) return -1;
  uint32_t high = 0;
  if (isam_header_get(IH_HIGH_NODE, &high) != 0) return -1;
  if (node < 2 || node > high || isam_node_read(node, buf) != 0) return fail(ISAM_BAD_FILE);
  uint32_t pos = NODE_LIST_START;
  uint32_t steps = 0;
  for (int i = 0; i < count;) {
    uint32_t used = get_be16(buf);
    if (pos >= used) {
      uint32_t next = isam_get_node_ref(buf + NODE_NEXT);
      if (next < 2 || next > high || ++steps > isam_walk_bound(high) || isam_node_read(next, buf) != 0) {
        return fail(ISAM_BAD_FILE);
      }
      node = next;
      pos = NODE_LIST_START;
      continue;
    }
    if (pos + 2 > used) return fail(ISAM_BAD_FILE);
    uint32_t len = get_be16(buf + pos);
    if (len < KD_FIXED_SISAM || pos + len > used) return fail(ISAM_BAD_FILE);
    pos += len;
    ++i;
  }
  *node_out = node;
  *pos_out = pos;
  return 0;
}

// The four allocation counters (25, 29, 33, 37) in one read: they are
// read from disk whenever an allocation or release uses them.
struct Counters {
  uint32_t free_records;
  uint32_t free_nodes;
  uint32_t high_record;
  uint32_t high_node;
};

int read_counters(Counters* c) {
  if (is_cobol()) {
    // Index end, data end and both list heads lie in one span of 44 bytes.
    uint8_t b[CH_FREE_NODES + 4 - CH_INDEX_END];
    if (header_read(CH_INDEX_END, b, sizeof b) != static_cast<int64_t>(sizeof b)) {
      return fail(ISAM_BAD_FILE);
    }
    c->free_records = fixed_cobol() ? isam_get_node_ref(b + (CH_FREE_RECORDS - CH_INDEX_END))
                                    : get_be32(b + (CH_FREE_RECORDS - CH_INDEX_END));
    c->free_nodes = isam_get_node_ref(b + (CH_FREE_NODES - CH_INDEX_END));
    c->high_record = get_be32(b + (CH_DATA_END - CH_INDEX_END));
    c->high_node = get_be32(b) / node_size();
    return 0;
  }
  uint8_t b[16];
  if (header_read(IH_FREE_RECORDS, b, sizeof b) != static_cast<int64_t>(sizeof b)) {
    return fail(ISAM_BAD_FILE);
  }
  c->free_records = get_be32(b);
  c->free_nodes = get_be32(b + 4);
  c->high_record = get_be32(b + 8);
  c->high_node = get_be32(b + 12);
  return 0;
}

}  // namespace

uint32_t isam_walk_bound(uint32_t high_node) {
  // A chain walk visits each node at most once: never more steps than the
  // index file holds nodes, whatever a damaged counter says.
  struct stat st;
  IsamPair* pair = g_isam_host.current();
  if (pair == nullptr || fstat(g_isam_host.descriptor(pair, 0), &st) != 0 || g_isam.node_size == 0) return high_node;
  uint64_t in_file = static_cast<uint64_t>(st.st_size) / g_isam.node_size + 1;
  return in_file < high_node ? static_cast<uint32_t>(in_file) : high_node;
}

// ---- node and header transfers ----------------------------------------------------

int isam_node_read(uint32_t node, uint8_t* buf) {
  if (node == 0) return fail(ISAM_BAD_NODE);
  if (cache_on()) {
    if (const uint8_t* image = cache_find(node)) {
      std::memcpy(buf, image, node_size());
      return 0;
    }
  }
  const uint32_t stamp = isam_regions_stamp(0, node_offset(node), node_size());
  int64_t n = file_isam_os_read_at(node_offset(node), buf, node_size(), 0);
  if (n != static_cast<int64_t>(node_size())) return fail(n < 0 && g_isam_error < 100 ? g_isam_error : ISAM_BAD_FILE);
  // The parity bits (bit 7 of byte 0 and of byte node size - 3) belong to
  // the COBOL variant's nodes only; elsewhere byte 0 is the high byte of a
  // used length that may pass 32767, and marker A is kept as written.
  if (is_cobol()) {
    buf[0] &= 0x7F;
    buf[node_size() - 3] &= 0x7F;
  }
  uint32_t used = get_be16(buf);
  if (used < 2 || used > isam_used_max()) return fail(ISAM_BAD_NODE);
  cache_keep(node, buf, stamp);
  return 0;
}

int isam_node_write(uint32_t node, uint8_t* buf) {
  if (node == 0) return fail(ISAM_BAD_NODE);
  if (++g_node_epoch == 0) g_node_epoch = 1;
  const uint8_t* out = buf;
  Bytes marked;
  if (is_cobol() && isam_cobol_parity_even(buf)) {
    marked.assign(buf, buf + node_size());
    marked[0] |= 0x80;
    marked[node_size() - 3] |= 0x80;
    out = marked.data();
  }
  if (cache_on()) cache_forget(node);
  int64_t n = file_isam_os_write_at(node_offset(node), out, node_size(), 0);
  if (n != static_cast<int64_t>(node_size())) return fail(n < 0 ? g_isam_error : ISAM_BAD_FILE);
  // The host opened the write's stretches; the change's end closes them.
  cache_keep(node, buf, isam_regions_stamp_written(0, node_offset(node), node_size()));
  return 0;
}

int isam_header_get(int offset, uint32_t* value) {
  uint8_t b[4];
  int at = isam_header_place(offset);
  if (header_read(static_cast<uint64_t>(at), b, 4) != 4) return fail(ISAM_BAD_FILE);
  *value = get_be32(b);
  if (is_cobol()) {
    if (offset == IH_HIGH_NODE) *value /= node_size();
    if (is_node_field(offset)) *value = isam_get_node_ref(b);
  }
  return 0;
}

int isam_header_put(int offset, uint32_t value) {
  uint8_t b[4];
  put_be32(b, value);
  if (is_cobol()) {
    if (offset == IH_HIGH_NODE) put_be32(b, value * node_size());
    if (is_node_field(offset)) isam_put_node_ref(b, value);
  }
  int at = isam_header_place(offset);
  return file_isam_os_write_at(static_cast<uint64_t>(at), b, 4, 0) == 4 ? 0 : fail(g_isam_error != 0 ? g_isam_error : ISAM_BAD_FILE);
}

int isam_header_place(int offset) {
  if (g_isam.fc == nullptr || !is_cobol()) return offset;
  switch (offset) {
    case IH_INDEXES: return CH_INDEXES;
    case IH_FIRST_DESC: return CH_FIRST_DESC;
    case IH_FREE_RECORDS: return CH_FREE_RECORDS;
    case IH_FREE_NODES: return CH_FREE_NODES;
    case IH_HIGH_RECORD: return CH_DATA_END;
    case IH_HIGH_NODE: return CH_INDEX_END;
    case IH_COUNTER: return CH_COUNTER;
    default: return offset;
  }
}

uint32_t isam_get_node_ref(const uint8_t* p) {
  uint32_t v = get_be32(p);
  if (!is_cobol() || v == 0) return v;
  // An offset off the node grid names no node: a number no bound admits.
  return v % node_size() != 0 ? 0xFFFFFFFFu : v / node_size() + 1;
}

void isam_put_node_ref(uint8_t* p, uint32_t node) {
  put_be32(p, is_cobol() && node != 0 ? (node - 1) * node_size() : node);
}

// ---- nodes --------------------------------------------------------------------------

int32_t isam_node_alloc() {
  Counters k;
  if (read_counters(&k) != 0) return -1;
  uint32_t head = k.free_nodes;
  uint32_t high = k.high_node;
  if (head != 0) {
    if (head < 2 || head > high) return fail(ISAM_BAD_LIST);
    Bytes buf(node_size());
    if (read_list(head, buf.data(), free_nodes_mark()) != 0) return -1;
    uint32_t used = get_be16(buf.data());
    if (used == NODE_LIST_START) {
      // An empty list node is itself handed out; its successor leads.
      uint32_t next = isam_get_node_ref(buf.data() + NODE_NEXT);
      if (next > high || isam_header_put(IH_FREE_NODES, next) != 0) return -1;
      return static_cast<int32_t>(head);
    }
    uint32_t node = isam_get_node_ref(buf.data() + used - 4);
    if (node < 2 || node > high) return fail(ISAM_BAD_LIST);
    put_be16(buf.data(), used - 4);
    if (isam_node_write(head, buf.data()) != 0) return -1;
    return static_cast<int32_t>(node);
  }
  if (high >= 0x7FFFFFFF) return fail(ISAM_BAD_FILE);
  if (isam_header_put(IH_HIGH_NODE, high + 1) != 0) return -1;
  return static_cast<int32_t>(high + 1);
}

int isam_node_release(uint32_t node) {
  Bytes buf(node_size());
  init_node(buf.data(), is_cobol() ? COBOL_FREED_USED : 2, MARK_FREED);
  if (isam_node_write(node, buf.data()) != 0) return -1;
  Counters k;
  if (read_counters(&k) != 0) return -1;
  uint32_t head = k.free_nodes;
  uint32_t high = k.high_node;
  if (head != 0) {
    if (head > high) return fail(ISAM_BAD_LIST);
    if (read_list(head, buf.data(), free_nodes_mark()) != 0) return -1;
    uint32_t used = get_be16(buf.data());
    if (used < node_size() - 6) {
      isam_put_node_ref(buf.data() + used, node);
      put_be16(buf.data(), used + 4);
      return isam_node_write(head, buf.data());
    }
  }
  init_node(buf.data(), NODE_LIST_START, free_nodes_mark());
  isam_put_node_ref(buf.data() + NODE_NEXT, head);
  if (isam_node_write(node, buf.data()) != 0) return -1;
  return isam_header_put(IH_FREE_NODES, node);
}

// ---- record slots ---------------------------------------------------------------------

int32_t isam_slot_alloc(uint32_t length) {
  if (is_cobol() && g_isam.fc->var_records != 0) return isam_cobol_slot_alloc(length);
  Counters k;
  if (read_counters(&k) != 0) return -1;
  uint32_t high_node = k.high_node;
  Bytes buf(node_size());
  uint32_t bound = isam_walk_bound(high_node);
  for (uint32_t steps = 0; steps <= bound; ++steps) {
    if (steps > 0 && read_counters(&k) != 0) return -1;
    uint32_t head = k.free_records;
    uint32_t high = k.high_record;
    if (head == 0 && is_cobol()) return isam_cobol_append(isam_cobol_slot_size(g_isam.fc->rec_len));
    if (head == 0) {
      uint32_t max = g_isam.fc->max_records > 0 ? static_cast<uint32_t>(g_isam.fc->max_records) : 0;
      if (is_msort() && max != 0 && high + 1 > max) return fail(ISAM_LIMIT);
      if (high >= 0x7FFFFFFE) return fail(ISAM_LIMIT);
      if (isam_header_put(IH_HIGH_RECORD, high + 1) != 0) return -1;
      return static_cast<int32_t>(high + 1);
    }
    if (head < 2 || head > high_node) return fail(ISAM_BAD_LIST);
    if (read_list(head, buf.data(), free_records_mark()) != 0) return -1;
    uint32_t used = get_be16(buf.data());
    uint32_t next = isam_get_node_ref(buf.data() + NODE_NEXT);
    if (next > high_node) return fail(ISAM_BAD_LIST);
    if (used == NODE_LIST_START) {
      // An empty list node: unlink and release it, then look again.
      if (isam_header_put(IH_FREE_RECORDS, next) != 0 || isam_node_release(head) != 0) return -1;
      continue;
    }
    uint32_t record = get_be32(buf.data() + used - 4);
    bool outside = is_cobol() ? record < CH_DATA_HEADER || record >= high : record == 0 || record > high;
    if (outside) return fail(ISAM_BAD_LIST);
    if (used - 4 == NODE_LIST_START) {
      if (isam_header_put(IH_FREE_RECORDS, next) != 0 || isam_node_release(head) != 0) return -1;
    } else {
      put_be16(buf.data(), used - 4);
      if (isam_node_write(head, buf.data()) != 0) return -1;
    }
    return static_cast<int32_t>(record);
  }
  return fail(ISAM_BAD_LIST);
}

int isam_slot_release(uint32_t record, bool relist) {
  if (record == 0) return fail(ISAM_BAD_NODE);
  if (is_cobol()) {
    // Variable slots go onto the chain of their size; fixed ones are
    // marked free and then listed like any other.
    if (isam_cobol_slot_release(record, relist) != 0) return -1;
    if (g_isam.fc->var_records != 0) return 0;
  } else {
    uint8_t zero = SLOT_DELETED;
    uint64_t at = slot_offset(record) + g_isam.fc->rec_len;
    if (data_write(at, &zero, 1) != 1) return fail(ISAM_LIST_UPDATE);
  }
  Counters k;
  if (read_counters(&k) != 0) return -1;
  uint32_t head = k.free_records;
  uint32_t high_node = k.high_node;
  Bytes buf(node_size());
  if (head != 0) {
    if (head > high_node) return fail(ISAM_BAD_LIST);
    if (read_list(head, buf.data(), free_records_mark()) != 0) return -1;
    uint32_t used = get_be16(buf.data());
    if (used < node_size() - 6) {
      put_be32(buf.data() + used, record);
      put_be16(buf.data(), used + 4);
      return isam_node_write(head, buf.data());
    }
  }
  int32_t node = isam_node_alloc();
  if (node < 0) return -1;
  init_node(buf.data(), NODE_LIST_START + 4, free_records_mark());
  isam_put_node_ref(buf.data() + NODE_NEXT, head);
  put_be32(buf.data() + NODE_LIST_START, record);
  if (isam_node_write(static_cast<uint32_t>(node), buf.data()) != 0) return -1;
  return isam_header_put(IH_FREE_RECORDS, static_cast<uint32_t>(node));
}

int isam_record_read(uint8_t* buffer, uint32_t record) {
  if (record == 0) return fail(ISAM_BAD_NODE);
  if (is_cobol()) return isam_cobol_record_read(buffer, record);
  uint32_t len = g_isam.fc->rec_len;
  g_isam.record_len = len;
  int64_t n = data_read(slot_offset(record), buffer, len);
  return n == static_cast<int64_t>(len) ? 0 : fail(ISAM_BAD_FILE);
}

int isam_record_write(const uint8_t* buffer, uint32_t record, uint32_t length, bool live) {
  if (record == 0) return fail(ISAM_BAD_NODE);
  if (is_cobol()) return isam_cobol_record_write(buffer, record, length != 0 ? length : g_isam.fc->rec_len);
  uint32_t len = g_isam.fc->rec_len;
  // The record and its status byte in one write: a slot is never live with
  // half its bytes.
  Bytes slot(len + 1);
  std::memcpy(slot.data(), buffer, len);
  slot[len] = live ? SLOT_LIVE : SLOT_DELETED;
  int64_t n = data_write(slot_offset(record), slot.data(), len + 1);
  return n == static_cast<int64_t>(len + 1) ? 0 : fail(n < 0 ? g_isam_error : ISAM_BAD_FILE);
}

int isam_record_set_status(uint32_t record, bool live) {
  if (record == 0) return fail(ISAM_BAD_NODE);
  if (is_cobol()) return 0;
  uint8_t status = live ? SLOT_LIVE : SLOT_DELETED;
  uint64_t at = slot_offset(record) + g_isam.fc->rec_len;
  return data_write(at, &status, 1) == 1 ? 0 : fail(ISAM_BAD_FILE);
}

int isam_record_live(uint32_t record) {
  if (record == 0) return fail(ISAM_BAD_NODE);
  if (is_cobol()) return isam_cobol_record_live(record);
  uint8_t status = 0;
  if (data_read(slot_offset(record) + g_isam.fc->rec_len, &status, 1) != 1) return fail(ISAM_BAD_FILE);
  return status == SLOT_LIVE ? 1 : 0;
}

int64_t isam_record_count() {
  if (is_cobol()) return isam_cobol_record_count();
  Counters k;
  if (read_counters(&k) != 0) return -1;
  uint32_t high = k.high_record;
  uint32_t head = k.free_records;
  uint32_t high_node = k.high_node;
  int64_t free_count = 0;
  Bytes buf(node_size());
  uint32_t bound = isam_walk_bound(high_node);
  for (uint32_t steps = 0; head != 0; ++steps) {
    if (steps > bound || head < 2 || head > high_node) return fail(ISAM_BAD_LIST);
    if (read_list(head, buf.data(), free_records_mark()) != 0) return -1;
    free_count += (get_be16(buf.data()) - NODE_LIST_START) / 4;
    head = isam_get_node_ref(buf.data() + NODE_NEXT);
  }
  if (free_count > high) return fail(ISAM_BAD_LIST);
  return static_cast<int64_t>(high) - free_count;
}

// ---- descriptions ------------------------------------------------------------------------

void isam_derive_sizes(const IsamFileControl* fc, IsamKeyDescriptor* d) {
  int len = 0;
  for (int i = 0; i < d->parts; ++i) len += d->part[i].length;
  d->key_len = static_cast<int16_t>(len);
  d->compare_len = d->key_len;
  int size = len + 4;
  if (d->flags & KEY_DUPLICATES) size += fc->counter_width;
  if (fc->file_type != ISAM_TYPE_MSORT) {
    if (d->flags & KEY_LEAD_COMPRESS) ++size;
    if (d->flags & KEY_TRAIL_COMPRESS) ++size;
  }
  d->entry_size = static_cast<int16_t>(size);
}

uint32_t isam_min_node_size(int file_type, uint8_t counter_width, const IsamKeyDescriptor* d) {
  bool msort = file_type == ISAM_TYPE_MSORT;
  int key = 0;
  for (int i = 0; i < d->parts; ++i) key += d->part[i].length;
  // The largest entry, counts included, and the largest description entry.
  uint32_t e = static_cast<uint32_t>(key) + 4 + counter_width + (msort ? 0 : 2);
  uint32_t desc = (msort ? KD_FIXED_MSORT + KD_PART_MSORT * ISAM_MAX_PARTS
                         : KD_FIXED_SISAM + KD_PART_SISAM * ISAM_MAX_PARTS);
  // A split at the middle byte leaves each half at most half a node plus
  // three re-encoded entries and the new one (see isam_tree.cc): the half
  // node must hold four largest entries. A description node must hold the
  // header, the longest entry and the markers.
  // COBOL nodes lose one more byte to the markers and one to the reserve.
  uint32_t split = 8 * e + 16 + (file_type == ISAM_TYPE_COBOL_PAIR ? 4 : 0);
  uint32_t chain = NODE_LIST_START + desc + 4;
  uint32_t size = split > chain ? split : chain;
  return size < ISAM_HEADER_READ ? ISAM_HEADER_READ : size;
}

int isam_check_description(const IsamFileControl* fc, const IsamKeyDescriptor* d) {
  if (d->flags < 0 || d->flags > 15) return fail(ISAM_BAD_DESCRIPTION);
  if (d->parts < 1 || d->parts > ISAM_MAX_PARTS) return fail(ISAM_BAD_DESCRIPTION);
  int key = 0;
  for (int i = 0; i < d->parts; ++i) {
    const IsamKeyPart& p = d->part[i];
    if (p.type < 0 || (p.type & ~0xFF) != 0 || (p.type & 0x7F) > 7) return fail(ISAM_BAD_DESCRIPTION);
    // Starts and lengths are unsigned on disk (a start may pass 32767).
    uint32_t start = static_cast<uint16_t>(p.start);
    if (p.length <= 0 || start > 65000) return fail(ISAM_BAD_DESCRIPTION);
    if (p.length % element_of(p.type) != 0) return fail(ISAM_BAD_DESCRIPTION);
    if (start + static_cast<uint32_t>(p.length) > fc->rec_len) return fail(ISAM_BAD_DESCRIPTION);
    if (fc->file_type != ISAM_TYPE_MSORT && p.field != 0) return fail(ISAM_BAD_DESCRIPTION);
    if (fc->file_type == ISAM_TYPE_COBOL_PAIR && (p.type & PART_DESCENDING) != 0) return fail(ISAM_BAD_DESCRIPTION);
    if (p.field < 0) return fail(ISAM_BAD_DESCRIPTION);
    key += p.length;
  }
  // The saved key holds 145 bytes and the channel's key areas 144.
  if (key > ISAM_MAX_KEY) return fail(ISAM_BAD_DESCRIPTION);
  return 0;
}

// ---- reads without the use lock ------------------------------------------------------------

namespace {

struct Lockless {
  IsamTakeLock take = nullptr;
  const IsamFileControl* fc = nullptr;
  uint32_t counter = 0;  // the counter at the start
  uint32_t announced = 0;  // the announced bumps at the start
  bool whole = false;    // the pair is whole at counter: the answer holds while it stands
  bool restart = false;
  bool failed = false;
};
Lockless g_lockless;

// The change counter through the header mapping alone.
bool mapped_counter(const IsamFileControl* fc, uint32_t* out) {
  uint32_t at = fc->file_type == ISAM_TYPE_COBOL_PAIR ? CH_COUNTER : IH_COUNTER;
  if (fc->header_map == nullptr || at + 4 > fc->header_map_len) return false;
  uint8_t b[4];
  for (uint32_t i = 0; i < 4; ++i) b[i] = __atomic_load_n(fc->header_map + at + i, __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  *out = get_be32(b);
  return true;
}

}  // namespace

bool g_isam_lockless = false;

void isam_lockless_end() {
  g_lockless = Lockless{};
  g_isam_lockless = false;
  isam_regions_track(false);
}

bool isam_lockless_begin(IsamFileControl* fc, IsamTakeLock take_lock, IsamWriterIdle writer_idle) {
  isam_lockless_end();
  if (take_lock == nullptr || fc == nullptr || fc->cache_ok == 0) return false;
  if (fc->pair == nullptr || g_isam_host.locked(fc->pair)) return false;
  isam_regions_load(fc);
  uint32_t counter = 0;
  if (!mapped_counter(fc, &counter)) return false;
  bool whole = true;
  if (g_node_cache.fc == fc && counter == g_node_cache.counter) {
    whole = g_node_cache.whole_known && g_node_cache.whole_counter == counter;
  } else if (g_node_cache.fc == fc && isam_regions_present()) {
    // Another process changed the pair since the images were checked:
    // the read notes what it reads, and stands at its end when what it
    // read is still there and no change has it open.
    cache_move_to(counter);
    whole = false;
  } else if (isam_regions_present()) {
    // Nothing kept for the pair: the read notes all it reads and stands
    // on the stretch counts alone.
    cache_clear();
    g_node_cache.fc = fc;
    g_node_cache.counter = counter;
    g_node_cache.announced = isam_regions_announced();
    whole = false;
  } else {
    // With no writer inside a change now the pair is whole at this
    // counter (a writer that begins later moves it first); the images go.
    if (writer_idle == nullptr || !writer_idle()) return false;
    uint32_t again = 0;
    if (!mapped_counter(fc, &again) || again != counter) return false;
    cache_clear();
    g_node_cache.fc = fc;
    g_node_cache.counter = counter;
    g_node_cache.announced = isam_regions_announced();
    g_node_cache.whole_counter = counter;
    g_node_cache.whole_known = true;
  }
  if (!whole && !isam_regions_present()) return false;
  g_lockless.take = take_lock;
  g_lockless.fc = fc;
  g_lockless.counter = counter;
  g_lockless.announced = isam_regions_announced();
  g_lockless.whole = whole;
  g_isam_lockless = true;
  // Noted even when whole: a change that begins meanwhile then costs the
  // read nothing unless it touched what the read took.
  isam_regions_track(true);
  return true;
}

bool isam_lockless_active() { return g_isam_lockless && !g_lockless.restart && !g_lockless.failed; }
bool isam_lockless_restart() { return g_lockless.restart; }
bool isam_lockless_failed() { return g_lockless.failed; }

bool isam_lockless_reach_files() {
  if (!g_isam_lockless || (!g_lockless.restart && !g_lockless.failed)) return true;
  g_isam_error = ISAM_BAD_FILE;
  return false;
}

bool isam_lockless_confirm() {
  if (!g_isam_lockless || g_lockless.restart || g_lockless.failed) return !g_lockless.restart && !g_lockless.failed;
  uint32_t counter = 0;
  const bool read = mapped_counter(g_lockless.fc, &counter);
  if (g_lockless.whole && read && counter == g_lockless.counter) return true;
  // The stretch counts tell only of writers that announce: every bump of
  // the counter since the start must have been told (a writer tells its
  // bump just before it makes it, so the told may run one ahead).
  const uint32_t bumped = counter - g_lockless.counter;
  const uint32_t told = isam_regions_announced() - g_lockless.announced;
  if (read && static_cast<int32_t>(bumped) >= 0 && static_cast<int32_t>(bumped - told) <= 0 && isam_regions_confirm()) {
    return true;
  }
  // A writer began while the read ran: what it read may mix both sides.
  if (g_lockless.take()) {
    g_lockless.restart = true;
  } else {
    g_lockless.failed = true;
  }
  return false;
}

void isam_lockless_settle() {
  g_lockless.restart = false;
  g_isam_lockless = false;
  isam_regions_track(false);
  // Images read meanwhile carry the counts from before their read, which
  // the change moved after it: only without counts must they all go.
  if (!isam_regions_present()) cache_clear();
}

// ---- the working state ----------------------------------------------------------------------

void isam_load(IsamFileControl* fc, int index) {
  g_isam.fc = fc;
  g_isam.node_size = fc->node_size;
  g_isam.index = static_cast<int16_t>(index);
  g_isam.desc = fc->desc[index];
  g_isam_host.select(fc->pair);
  static uint8_t key[ISAM_SAVED_KEY + 1];
  g_isam.key = key;
  // The one read of the change counter per operation decides whether the
  // kept node images still hold. A LOCKed pair is this process's alone
  // (the header lock is held exclusively, so no other process has it
  // open): the counter it bumped last is the one on disk.
  // The counter comes through the header mapping when the pair has one:
  // no call at all while nothing changed.
  uint32_t counter = 0;
  bool same = g_node_cache.fc == fc;
  if (g_isam_lockless && same && g_lockless.fc == fc) {
    // Checked by isam_lockless_begin: the images hold at this counter.
    g_isam_counter = g_lockless.counter;
    return;
  }
  if (same && fc->pair != nullptr && g_isam_host.locked(fc->pair)) {
    g_isam_counter = g_node_cache.counter;
    return;
  }
  const IsamFileControl* kept = g_node_cache.fc;
  g_node_cache.fc = nullptr;
  isam_regions_load(fc);
  int32_t error = g_isam_error;
  if (fc->pair == nullptr || isam_header_get(IH_COUNTER, &counter) != 0) {
    g_isam_error = error;  // the operation itself will meet a bad file
    cache_clear();
    return;
  }
  g_isam_counter = counter;
  // A pair whose files other machines may change keeps nothing: every
  // operation reads what it needs.
  if (!same || fc->cache_ok == 0) {
    cache_clear();
  } else if (counter != g_node_cache.counter) {
    g_node_cache.fc = kept;
    cache_move_to(counter);
  } else if (!g_node_cache.whole_known || g_node_cache.whole_counter != counter) {
    // The counter was taken by a read without the lock while another
    // process's change may have been in progress at it: the change's
    // bytes may have come after that read's images and the decodes made
    // from them. Each image still answers only to its stamp; the decodes
    // are compared with their image again.
    if (++g_node_epoch == 0) g_node_epoch = 1;
  }
  if (fc->cache_ok == 0) return;
  g_node_cache.fc = fc;
  g_node_cache.counter = counter;
  g_node_cache.announced = isam_regions_announced();
  g_node_cache.whole_counter = counter;
  g_node_cache.whole_known = true;
}

void isam_cache_counter(uint32_t counter) {
  if (!cache_on()) return;
  // This process's own bump, under its exclusive lock: the pair is whole
  // at it again once the change is done, before any later read.
  g_node_cache.counter = counter;
  g_node_cache.announced = isam_regions_announced();
  g_node_cache.whole_counter = counter;
  g_node_cache.whole_known = true;
}

void isam_cache_drop() { cache_clear(); }

uint32_t isam_node_epoch() { return cache_on() ? g_node_epoch : 0; }

void isam_node_note(uint32_t node) {
  if (!g_isam_regions_tracking) return;
  auto it = g_node_cache.nodes.find(node);
  if (it == g_node_cache.nodes.end() || it->second.generation != g_node_cache.generation) {
    isam_regions_untracked();
    return;
  }
  isam_regions_note(0, node_offset(node), node_size(), it->second.stamp);
}

int32_t isam_new_root(int index_number) {
  int32_t root = isam_node_alloc();
  if (root < 0) return -1;
  Bytes buf(node_size());
  init_node(buf.data(), 2, NodeMarker{static_cast<uint8_t>(index_number), 0});
  return isam_node_write(static_cast<uint32_t>(root), buf.data()) == 0 ? root : -1;
}

int isam_record_read_live(uint8_t* buffer, uint32_t record) {
  if (record == 0) return fail(ISAM_BAD_NODE);
  if (is_cobol()) {
    if (isam_cobol_record_read(buffer, record) == 0) return 1;
    if (g_isam_error != 456) return -1;
    g_isam_error = 0;
    return 0;
  }
  // The record and its status byte in one read.
  uint32_t len = g_isam.fc->rec_len;
  g_isam.record_len = len;
  static Bytes slot;
  if (slot.size() < len + 1) slot.resize(len + 1);
  int64_t n = data_read(slot_offset(record), slot.data(), len + 1);
  if (n != static_cast<int64_t>(len + 1)) return n >= 0 && n <= static_cast<int64_t>(len) ? 0 : fail(ISAM_BAD_FILE);
  std::memcpy(buffer, slot.data(), len);
  return slot[len] == SLOT_LIVE ? 1 : 0;
}

int file_isam_open_header() {
  cache_clear();
  // The stretch counts last loaded are another pair's, whose segment may
  // be gone: this pair's are loaded with it.
  isam_regions_forget();
  IsamPair* pair = g_isam_host.current();
  if (pair == nullptr) return fail(ISAM_BAD_ARGUMENT);
  auto* fc = static_cast<IsamFileControl*>(mem_alloc(sizeof(IsamFileControl)));
  if (fc == nullptr) return fail(ISAM_NO_MEMORY);
  fc->pair = pair;
  fc->open_mode = 1026;
  uint8_t separator = g_isam_host.separator();
  fc->terminator = separator != 0 ? separator : 0x8A;
  uint8_t h[ISAM_HEADER_READ];
  int variant = -1;
  if (file_isam_os_read_at(0, h, ISAM_HEADER_READ, 0) == ISAM_HEADER_READ) {
    variant = file_isam_os_detect_type(h, sizeof h);
  }
  auto refuse = [&](int error) {
    for (auto* d : fc->desc) mem_free(d);
    if (g_isam.fc == fc) g_isam.fc = nullptr;
    header_unmap(fc);
    mem_free(fc);
    return fail(error);
  };
  if (variant != ISAM_TYPE_MSORT && variant != ISAM_TYPE_SISAM && variant != ISAM_TYPE_COBOL_PAIR) return refuse(ISAM_BAD_FILE);
  fc->file_type = static_cast<uint8_t>(variant);
  uint32_t indexes = 0;
  if (variant == ISAM_TYPE_COBOL_PAIR) {
    if (isam_cobol_open_fields(h, fc) != 0) return refuse(g_isam_error);
    indexes = get_be16(h + CH_INDEXES);
  } else {
    indexes = get_be16(h + IH_INDEXES);
    if (get_be16(h + IH_RECLEN) > ISAM_MAX_RECLEN) return refuse(ISAM_BAD_DESCRIPTION);
    fc->rec_len = static_cast<uint16_t>(get_be16(h + IH_RECLEN));
    uint32_t size = get_be16(h + IH_NODE_SIZE) + 1;
    if (size < ISAM_HEADER_READ || size > 65535) return refuse(ISAM_BAD_FILE);
    fc->node_size = static_cast<uint16_t>(size);
    fc->counter_width = h[IH_COUNTER_WIDTH];
    fc->max_records = variant == ISAM_TYPE_MSORT ? static_cast<int32_t>(get_be32(h + IH_MAX_RECORDS)) : 0;
  }
  if (indexes > ISAM_MAX_INDEXES) return refuse(ISAM_BAD_FILE);
  if (fc->counter_width != 2 && fc->counter_width != 4) return refuse(ISAM_BAD_FILE);
  uint32_t nsize = fc->node_size;
  if (buf_io_reserve(static_cast<size_t>(fc->rec_len) + 4) != 0) return refuse(ISAM_NO_MEMORY);
  g_isam.fc = fc;
  g_isam.node_size = nsize;
  fc->cache_ok = g_isam_host.may_cache == nullptr || g_isam_host.may_cache(pair) ? 1 : 0;
  if (fc->cache_ok != 0) header_map(fc);
  uint32_t counter = 0;
  uint32_t high = 0;
  uint32_t node = 0;
  if (isam_header_get(IH_COUNTER, &counter) != 0 || isam_header_get(IH_HIGH_NODE, &high) != 0 ||
      isam_header_get(IH_FIRST_DESC, &node) != 0) {
    return refuse(ISAM_BAD_FILE);
  }
  // The description chain.
  Bytes buf(nsize);
  uint32_t pos = NODE_LIST_START;
  uint32_t steps = 0;
  int kept = 0;
  if (indexes > 0 && (node < 2 || node > high || isam_node_read(node, buf.data()) != 0)) {
    return refuse(ISAM_BAD_FILE);
  }
  for (uint32_t i = 0; i < indexes;) {
    uint32_t used = get_be16(buf.data());
    if (pos >= used) {
      uint32_t next = isam_get_node_ref(buf.data() + NODE_NEXT);
      if (next < 2 || next > high || ++steps > isam_walk_bound(high) || isam_node_read(next, buf.data()) != 0) {
        return refuse(ISAM_BAD_FILE);
      }
      pos = NODE_LIST_START;
      continue;
    }
    IsamKeyDescriptor* d = new_descriptor();
    if (d == nullptr) return refuse(ISAM_NO_MEMORY);
    int len = parse_description(buf.data() + pos, used - pos, variant == ISAM_TYPE_MSORT, d);
    if (len < 0) {
      mem_free(d);
      return refuse(ISAM_BAD_FILE);
    }
    pos += static_cast<uint32_t>(len);
    ++i;
    if (d->parts == 0 && kept == 0) {  // the record-number order, stored first
      mem_free(d);
      continue;
    }
    if (isam_check_description(fc, d) != 0 || d->root < 3 || static_cast<uint32_t>(d->root) > high) {
      mem_free(d);
      return refuse(ISAM_BAD_DESCRIPTION);
    }
    isam_derive_sizes(fc, d);
    d->stamp = static_cast<int32_t>(counter - 1);
    if (variant != ISAM_TYPE_MSORT) {
      std::memset(d->name, ' ', sizeof d->name);
      file_two_digits(kept, reinterpret_cast<char*>(d->name));
    }
    g_isam_host.raise_key_len(pair, d->key_len);
    fc->desc[kept++] = d;
  }
  IsamKeyDescriptor* order = new_descriptor();
  if (order == nullptr) return refuse(ISAM_NO_MEMORY);
  fc->desc[kept] = order;
  fc->indexes = static_cast<int16_t>(kept);
  fc->current_index = 0;
  g_isam_host.set_rec_len(pair, fc->rec_len);
  g_isam_host.set_loaded(fc);
  isam_load(fc, 0);
  return 0;
}

void file_isam_close() {
  cache_clear();
  isam_regions_forget();
  IsamFileControl* fc = g_isam_host.loaded();
  if (fc == nullptr) return;
  for (auto* d : fc->desc) mem_free(d);
  header_unmap(fc);
  mem_free(fc);
  g_isam_host.set_loaded(nullptr);
  if (g_isam.fc == fc) g_isam = {};
}

int file_isam_keyinfo(IsamFileControl* fc, IsamKeyDescriptor* out, int number) {
  if (number == 0) return 0;
  if (number < 0) return fail(ISAM_BAD_ARGUMENT);
  if (number > fc->indexes) return fail(ISAM_NO_INDEX);
  *out = *fc->desc[number - 1];
  return 0;
}

int file_isam_add_description(const IsamKeyDescriptor* in) {
  IsamFileControl* fc = g_isam.fc;
  if (fc->indexes >= ISAM_MAX_INDEXES) return fail(ISAM_BAD_DESCRIPTION);
  if (isam_check_description(fc, in) != 0) return -1;
  if (fc->node_size < isam_min_node_size(fc->file_type, fc->counter_width, in)) {
    return fail(ISAM_BAD_DESCRIPTION);
  }
  IsamKeyDescriptor* d = new_descriptor();
  if (d == nullptr) return fail(ISAM_NO_MEMORY);
  *d = *in;
  isam_derive_sizes(fc, d);
  bool msort = fc->file_type == ISAM_TYPE_MSORT;
  Bytes buf(node_size());
  // The root: the tree the caller filled, or a new empty leaf marked with
  // the index number.
  int32_t root = in->root > 0 ? in->root : isam_new_root(fc->indexes);
  if (root < 0) {
    mem_free(d);
    return -1;
  }
  d->root = root;
  d->depth = 0;
  uint8_t entry[KD_FIXED_MSORT + KD_PART_MSORT * ISAM_MAX_PARTS];
  uint32_t len = encode_description(d, msort, entry);
  // The entry goes after the last counted one (an uncounted entry left by
  // a crash is overwritten), in that node or in a new one linked from it.
  uint32_t node = 0;
  uint32_t pos = 0;
  if (chain_end(fc->indexes, &node, &pos, buf.data()) != 0) {
    mem_free(d);
    return -1;
  }
  if (pos + len >= node_size() - 2) {
    int32_t fresh = isam_node_alloc();
    if (fresh < 0) {
      mem_free(d);
      return -1;
    }
    Bytes nb(node_size());
    init_node(nb.data(), NODE_LIST_START + len, MARK_DESCRIPTIONS);
    std::memcpy(nb.data() + NODE_LIST_START, entry, len);
    put_be16(buf.data(), pos);
    isam_put_node_ref(buf.data() + NODE_NEXT, static_cast<uint32_t>(fresh));
    if (isam_node_write(static_cast<uint32_t>(fresh), nb.data()) != 0 ||
        isam_node_write(node, buf.data()) != 0) {
      mem_free(d);
      return -1;
    }
  } else {
    std::memcpy(buf.data() + pos, entry, len);
    put_be16(buf.data(), pos + len);
    if (isam_node_write(node, buf.data()) != 0) {
      mem_free(d);
      return -1;
    }
  }
  uint8_t count[2];
  put_be16(count, static_cast<uint32_t>(fc->indexes + 1));
  if (file_isam_os_write_at(static_cast<uint64_t>(isam_header_place(IH_INDEXES)), count, 2, 0) != 2) {
    mem_free(d);
    return fail(g_isam_error);
  }
  uint32_t counter = 0;
  isam_header_get(IH_COUNTER, &counter);
  d->stamp = static_cast<int32_t>(counter - 1);
  if (fc->file_type != ISAM_TYPE_MSORT) {
    std::memset(d->name, ' ', sizeof d->name);
    file_two_digits(fc->indexes, reinterpret_cast<char*>(d->name));
  }
  // The record-number order stays last.
  fc->desc[fc->indexes + 1] = fc->desc[fc->indexes];
  fc->desc[fc->indexes] = d;
  ++fc->indexes;
  g_isam_host.raise_key_len(fc->pair, d->key_len);
  return 0;
}

int file_isam_set_root(int index, int32_t root) {
  IsamFileControl* fc = g_isam.fc;
  if (index < 0 || index >= fc->indexes) return fail(ISAM_NO_INDEX);
  uint32_t node = 0;
  uint32_t pos = 0;
  Bytes buf(node_size());
  if (chain_end(index + 1, &node, &pos, buf.data()) != 0) return -1;
  uint32_t start = NODE_LIST_START;
  while (start < pos) {
    uint32_t len = get_be16(buf.data() + start);
    if (len == 0 || start + len > pos) return fail(ISAM_BAD_FILE);
    if (start + len == pos) break;
    start += len;
  }
  isam_put_node_ref(buf.data() + start + KD_ROOT, static_cast<uint32_t>(root));
  return isam_node_write(node, buf.data());
}

int file_isam_remove_description(int index) {
  IsamFileControl* fc = g_isam.fc;
  if (index < 0 || index >= fc->indexes) return fail(ISAM_NO_INDEX);
  if (index == 0) return fail(109);
  int32_t root = fc->desc[index]->root;
  // The description goes first (count, then the entry cut from the node
  // that holds it), and only then the tree: a crash leaks nodes, never
  // leaves a description that points into free nodes.
  uint32_t node = 0;
  uint32_t pos = 0;
  Bytes buf(node_size());
  if (chain_end(index + 1, &node, &pos, buf.data()) != 0) return -1;
  uint32_t used = get_be16(buf.data());
  uint32_t len = 0;
  // pos is the end of the entry; find its start by walking the node.
  uint32_t start = NODE_LIST_START;
  while (start < pos) {
    len = get_be16(buf.data() + start);
    if (len == 0 || start + len > pos) return fail(ISAM_BAD_FILE);
    if (start + len == pos) break;
    start += len;
  }
  uint8_t count[2];
  put_be16(count, static_cast<uint32_t>(fc->indexes - 1));
  if (file_isam_os_write_at(static_cast<uint64_t>(isam_header_place(IH_INDEXES)), count, 2, 0) != 2) return fail(g_isam_error);
  std::memmove(buf.data() + start, buf.data() + pos, used - pos);
  std::memset(buf.data() + used - len, 0, len);
  put_be16(buf.data(), used - len);
  if (isam_node_write(node, buf.data()) != 0) return -1;
  IsamKeyDescriptor* gone = fc->desc[index];
  for (int i = index; i < fc->indexes; ++i) fc->desc[i] = fc->desc[i + 1];
  fc->desc[fc->indexes] = nullptr;
  --fc->indexes;
  if (fc->file_type != ISAM_TYPE_MSORT) {
    for (int i = index; i < fc->indexes; ++i) {
      std::memset(fc->desc[i]->name, ' ', sizeof fc->desc[i]->name);
      file_two_digits(i, reinterpret_cast<char*>(fc->desc[i]->name));
    }
  }
  g_isam.desc = gone;
  int rc = isam_free_tree(root);
  mem_free(gone);
  isam_load(fc, 0);
  return rc;
}

// ---- build ---------------------------------------------------------------------------------

int isam_build_check(uint16_t rec_len, const IsamKeyDescriptor* first, uint16_t nsize, int16_t min_rec_len,
                     uint8_t counter_width) {
  IsamPair* pair = g_isam_host.current();
  g_isam_error = 0;
  if (pair == nullptr) return fail(ISAM_BAD_ARGUMENT);
  if (counter_width != 2 && counter_width != 4) return fail(ISAM_BAD_ARGUMENT);
  if (rec_len > ISAM_MAX_RECLEN || rec_len == 0) return fail(ISAM_BAD_DESCRIPTION);
  uint8_t type = g_isam_host.file_type(pair);
  bool msort = type == ISAM_TYPE_MSORT;
  bool cobol = type == ISAM_TYPE_COBOL_PAIR;
  if (!msort && !cobol && type != ISAM_TYPE_SISAM) return fail(ISAM_BAD_ARGUMENT);
  // COBOL nodes keep a parity bit in the high byte of the used length.
  if (cobol && (nsize > 0x8000 || min_rec_len < 0 || min_rec_len > rec_len)) return fail(ISAM_BAD_DESCRIPTION);
  IsamFileControl probe{};
  probe.rec_len = rec_len;
  probe.file_type = type;
  probe.counter_width = counter_width;
  bool keyed = first != nullptr && first->parts > 0;
  if (keyed && isam_check_description(&probe, first) != 0) return -1;
  IsamKeyDescriptor none{};
  const IsamKeyDescriptor* d = keyed ? first : &none;
  if (nsize < isam_min_node_size(type, counter_width, d)) return fail(ISAM_BAD_DESCRIPTION);
  return 0;
}

int isam_build_write(uint16_t rec_len, const IsamKeyDescriptor* first, uint32_t max_records, uint16_t nsize,
                     int16_t min_rec_len, uint8_t counter_width) {
  IsamPair* pair = g_isam_host.current();
  if (pair == nullptr) return fail(ISAM_BAD_ARGUMENT);
  uint8_t type = g_isam_host.file_type(pair);
  bool msort = type == ISAM_TYPE_MSORT;
  bool cobol = type == ISAM_TYPE_COBOL_PAIR;
  bool keyed = first != nullptr && first->parts > 0;
  IsamKeyDescriptor none{};
  const IsamKeyDescriptor* d = keyed ? first : &none;
  g_isam.node_size = nsize;
  IsamFileControl fc{};
  fc.file_type = type;
  fc.rec_len = rec_len;
  fc.node_size = nsize;
  g_isam.fc = &fc;
  IsamKeyDescriptor order{};
  g_isam.desc = &order;
  Bytes buf(nsize);
  // Description node, then the first root, then the header: a build cut
  // short leaves files that open as plain files and can be erased.
  IsamKeyDescriptor desc = *d;
  desc.root = keyed ? 3 : 0;
  int rc = 0;
  Bytes header(nsize);
  // The data file's header record goes first (COBOL): until the index
  // header is written the pair opens as two plain files.
  if (cobol) rc = isam_cobol_build_headers(header.data(), nsize, rec_len, min_rec_len, counter_width, keyed);
  init_node(buf.data(), NODE_LIST_START, MARK_DESCRIPTIONS);
  uint32_t len = encode_description(&desc, msort, buf.data() + NODE_LIST_START);
  put_be16(buf.data(), NODE_LIST_START + len);
  if (rc == 0) rc = isam_node_write(2, buf.data());
  if (rc == 0 && keyed) {
    init_node(buf.data(), 2, NodeMarker{0, 0});
    rc = isam_node_write(3, buf.data());
  }
  if (rc == 0 && cobol) {
    rc = file_isam_os_write_at(0, header.data(), nsize, 0) == nsize ? 0 : fail(g_isam_error);
  } else if (rc == 0) {
    std::memset(buf.data(), 0, nsize);
    bool hidden = msort && g_isam_host.type_flags(pair) == ISAM_FLAGS_HIDDEN;
    std::memcpy(buf.data(), msort ? (hidden ? ISAM_MAGIC_MSORT_HIDDEN : ISAM_MAGIC_MSORT) : ISAM_MAGIC_SISAM, 2);
    std::memcpy(buf.data() + IH_VERSION, ISAM_VERSION, 4);
    put_be16(buf.data() + IH_NODE_SIZE, nsize - 1u);
    put_be16(buf.data() + IH_INDEXES, 1);
    buf[IH_SEVEN] = 7;
    buf[IH_COUNTER_WIDTH] = counter_width;
    put_be16(buf.data() + IH_RECLEN, rec_len);
    put_be32(buf.data() + IH_FIRST_DESC, 2);
    put_be32(buf.data() + IH_HIGH_NODE, keyed ? 3 : 2);
    put_be32(buf.data() + IH_COUNTER, 1);
    put_be32(buf.data() + IH_ONE, 1);
    if (msort) put_be32(buf.data() + IH_MAX_RECORDS, max_records);
    rc = file_isam_os_write_at(0, buf.data(), nsize, 0) == nsize ? 0 : fail(g_isam_error);
  }
  g_isam.fc = nullptr;
  g_isam.desc = nullptr;
  return rc != 0 ? -1 : 0;
}

int file_isam_build_on_handles(uint16_t rec_len, const IsamKeyDescriptor* first, uint32_t max_records,
                               uint16_t nsize, int16_t min_rec_len, uint8_t counter_width) {
  if (isam_build_check(rec_len, first, nsize, min_rec_len, counter_width) != 0) return -1;
  if (isam_build_write(rec_len, first, max_records, nsize, min_rec_len, counter_width) != 0) return -1;
  return file_isam_open_header();
}
