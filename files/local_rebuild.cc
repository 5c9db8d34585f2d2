// The rebuild of SORT/DIRECT files (classic and large format), see
// files/local_rebuild.h. The new file is laid out as a fresh file of the
// same geometry that received the kept keys in order: records numbered
// 0, 1, 2, ... in key order, the tree built bottom-up with full nodes, no
// free lists. It is built from the checker's walk of the old file, read on
// a descriptor of its own, so no damaged byte steers the writing.
#include "files/local_rebuild.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files/key_index.h"
#include "files/local_check.h"
#include "files/lock_format.h"

namespace {

struct Sink {
  void (*say)(void*, const char*);
  void* context;
  void line(const std::string& text) const {
    if (say != nullptr) say(context, text.c_str());
  }
};

bool write_at(int fd, uint64_t offset, const uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A tree built bottom-up from keys in order: nodes by index, the last one
// the root; ids and parent links are given once every node exists.
struct BuiltTree {
  std::vector<KeyNode> nodes;
  std::vector<std::vector<size_t>> children;  // node -> child node indexes
};

// Splits count items into groups parts as evenly as possible.
std::vector<size_t> even(size_t count, size_t parts) {
  std::vector<size_t> out(parts, count / parts);
  for (size_t i = 0; i < count % parts; ++i) ++out[i];
  return out;
}

BuiltTree build_tree(const KeyedContents& c, const std::vector<uint64_t>& records, uint32_t capacity) {
  BuiltTree t;
  auto entry = [&](size_t i) {
    KeyEntry e{};
    std::memcpy(e.key, c.keys[i].data(), c.key_len);
    e.record = records[i];
    e.child = 0;
    return e;
  };
  size_t n = c.keys.size();
  // Leaves: L leaves hold n - (L - 1) entries, a separator between each two.
  size_t leaves = n <= capacity ? 1 : (n + 1 + capacity) / (capacity + 1);
  std::vector<size_t> level;  // node indexes of the level built last
  std::vector<KeyEntry> separators;
  size_t at = 0;
  std::vector<size_t> sizes = even(n - (leaves - 1), leaves);
  for (size_t l = 0; l < leaves; ++l) {
    KeyNode leaf;
    for (size_t k = 0; k < sizes[l]; ++k) leaf.entries.push_back(entry(at++));
    level.push_back(t.nodes.size());
    t.nodes.push_back(leaf);
    t.children.emplace_back();
    if (l + 1 < leaves) separators.push_back(entry(at++));
  }
  while (level.size() > 1) {
    size_t parents = (level.size() + capacity) / (capacity + 1);
    std::vector<size_t> kids = even(level.size(), parents);
    std::vector<size_t> up;
    std::vector<KeyEntry> up_separators;
    size_t child = 0;
    for (size_t p = 0; p < parents; ++p) {
      KeyNode node;
      std::vector<size_t> mine;
      for (size_t k = 0; k < kids[p]; ++k) {
        mine.push_back(level[child]);
        if (k > 0) node.entries.push_back(separators[child - 1]);
        ++child;
      }
      if (p + 1 < parents) up_separators.push_back(separators[child - 1]);
      up.push_back(t.nodes.size());
      t.nodes.push_back(node);
      t.children.push_back(mine);
    }
    level = up;
    separators = up_separators;
  }
  return t;
}

// Gives the nodes their ids (the root root_id, the others from next_id(),
// in order) and links children and parents.
template <class NextId>
void place_tree(BuiltTree& t, uint64_t root_id, NextId next_id) {
  size_t root = t.nodes.size() - 1;
  for (size_t i = 0; i < t.nodes.size(); ++i) t.nodes[i].id = i == root ? root_id : next_id();
  t.nodes[root].parent = 0;
  for (size_t i = 0; i < t.nodes.size(); ++i) {
    KeyNode& node = t.nodes[i];
    const std::vector<size_t>& kids = t.children[i];
    if (kids.empty()) continue;
    node.child0 = t.nodes[kids[0]].id;
    for (size_t k = 1; k < kids.size(); ++k) node.entries[k - 1].child = t.nodes[kids[k]].id;
    for (size_t k : kids) t.nodes[k].parent = node.id;
  }
}

// The records of the kept keys, read from the old file; a key whose record
// the file does not hold is dropped.
bool read_records(int fd, uint64_t size, const LocalFileHeader& fh, KeyedContents& c, std::vector<std::string>& data,
                  const Sink& sink) {
  KeyedContents kept;
  kept.large = c.large;
  kept.key_len = c.key_len;
  kept.rec_len = c.rec_len;
  bool lost = false;
  uint64_t base = 0;
  if (!c.large) {
    KeyGeometry g = key_geometry_compute(fh.key_len, fh.rec_len, fh.max_records, fh.block_size);
    base = static_cast<uint64_t>(fh.block_size) * (g.index_nodes + 1);
  }
  std::vector<uint8_t> buffer(c.rec_len);
  for (size_t i = 0; i < c.keys.size(); ++i) {
    if (c.rec_len != 0) {
      uint64_t at = c.large ? c.records[i] : base + c.records[i] * c.rec_len;
      if (!file_check_read_at(fd, size, at, buffer.data(), c.rec_len)) {
        std::string k = c.keys[i];
        while (!k.empty() && k.back() == '\0') k.pop_back();
        sink.line("dropped: the record of key \"" + k + "\" lies past the end of the file");
        lost = true;
        continue;
      }
      data.emplace_back(reinterpret_cast<const char*>(buffer.data()), c.rec_len);
    }
    kept.keys.push_back(c.keys[i]);
    kept.records.push_back(c.records[i]);
  }
  c = std::move(kept);
  return !lost;
}

bool write_classic(int out, const uint8_t* file_header, const LocalFileHeader& fh, const KeyedContents& c,
                   const std::vector<std::string>& data) {
  KeyGeometry g = key_geometry_compute(fh.key_len, fh.rec_len, fh.max_records, fh.block_size);
  std::vector<uint64_t> numbers(c.keys.size());
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = i;
  BuiltTree t = build_tree(c, numbers, g.entries);
  uint64_t next = 2;
  place_tree(t, 1, [&] { return next++; });
  if (next > g.index_nodes) return false;
  uint32_t block = fh.block_size;
  std::vector<uint8_t> image(block, 0);
  std::memcpy(image.data(), file_header, LFH_SIZE);
  if (!write_at(out, 0, image.data(), block)) return false;
  KeyedIndexHeader h{};
  h.type = KIH_TYPE_CLASSIC;
  h.key_len = fh.key_len;
  h.rec_len = fh.rec_len;
  h.max_records = fh.max_records;
  h.next_record = static_cast<uint32_t>(c.keys.size());
  h.free_record_head = 0;
  h.next_free_node = static_cast<uint32_t>(next);
  h.free_node_head = 0;
  h.block_size = fh.block_size;
  h.block_count = fh.block_count;
  h.index_blocks = g.index_nodes;
  h.record_count = static_cast<uint32_t>(c.keys.size());
  h.marker = KIH_MARKER_F;
  std::fill(image.begin(), image.end(), 0);
  kih_put(image.data(), h);
  if (!write_at(out, block, image.data(), block)) return false;
  // The index area ends where the records begin, node blocks never used
  // included, as a new file's does. Its last block is zeroed before the
  // nodes are written: in a small file that block is a node (the root when
  // the index is two blocks).
  uint64_t base = static_cast<uint64_t>(block) * (g.index_nodes + 1);
  std::fill(image.begin(), image.end(), 0);
  if (!write_at(out, base - block, image.data(), block)) return false;
  for (const KeyNode& node : t.nodes) {
    key_node_build(g, fh.key_len, node, image.data());
    if (!write_at(out, (node.id + 1) * block, image.data(), block)) return false;
  }
  std::string records;
  for (const std::string& r : data) records += r;
  return records.empty() || write_at(out, base, reinterpret_cast<const uint8_t*>(records.data()), records.size());
}

bool write_large(int out, const uint8_t* file_header, const LocalFileHeader& fh, const KeyedContents& c,
                 const std::vector<std::string>& data) {
  bool records = fh.rec_len != 0;
  KeyGeometry g{};
  g.node_ptr = 6;
  g.rec_ptr = records ? 6 : 0;
  g.entry_size = static_cast<uint16_t>(fh.key_len + g.rec_ptr + 6);
  g.entries = static_cast<uint8_t>((LARGE_BLOCK - 13) / g.entry_size);
  g.block_size = LARGE_BLOCK;
  LargeIndexHeader h{};
  h.type = records ? LIH_TYPE_RECORDS : LIH_TYPE_KEYS;
  h.key_len = fh.key_len;
  h.rec_len = fh.rec_len;
  h.block_size = LARGE_BLOCK;
  h.record_count = static_cast<uint32_t>(c.keys.size());
  h.root = records ? LARGE_ROOT_RECORDS : LARGE_DIR_SPARE;
  uint64_t end = h.root + LARGE_BLOCK;
  std::vector<uint8_t> start(end, 0);
  std::memcpy(start.data(), file_header, LFH_SIZE);
  std::vector<uint64_t> offsets(c.keys.size(), 0);
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces;  // written after the start
  if (records) {
    be48_put(start.data() + LARGE_DIR_SPARE, LARGE_DIR_FIRST);
    be48_put(start.data() + LARGE_DIR_FIRST, LARGE_DIR_SECOND);
    uint32_t slot = fh.rec_len + 4u;
    std::vector<uint8_t> second(LARGE_PAGE, 0);
    uint64_t second_at = LARGE_DIR_SECOND;
    for (size_t first = 0; first * LARGE_RECORDS_PER_FIRST < c.keys.size(); ++first) {
      if (first > 0) {
        second_at = end;
        end += LARGE_PAGE;
        be48_put(start.data() + LARGE_DIR_FIRST + 6 * first, second_at);
        std::fill(second.begin(), second.end(), 0);
      }
      size_t last = std::min<size_t>(c.keys.size(), (first + 1) * LARGE_RECORDS_PER_FIRST);
      for (size_t thousand = first * LARGE_RECORDS_PER_FIRST; thousand < last; thousand += LARGE_PAGE_ENTRIES) {
        size_t upto = std::min<size_t>(last, thousand + LARGE_PAGE_ENTRIES);
        std::vector<uint8_t> area((upto - thousand) * slot + LARGE_PAGE, 0);
        uint64_t area_at = end;
        uint8_t* page = area.data() + (upto - thousand) * slot;
        for (size_t n = thousand; n < upto; ++n) {
          uint8_t* s = area.data() + (n - thousand) * slot;
          mem_store_be_dword(s, static_cast<uint32_t>(n));
          std::memcpy(s + 4, data[n].data(), fh.rec_len);
          offsets[n] = area_at + (n - thousand) * slot + 4;
          be48_put(page + 6 * (n % LARGE_PAGE_ENTRIES), offsets[n]);
        }
        uint64_t page_at = area_at + (upto - thousand) * slot;
        be48_put(second.data() + 6 * ((thousand % LARGE_RECORDS_PER_FIRST) / LARGE_PAGE_ENTRIES), page_at);
        end += area.size();
        pieces.emplace_back(area_at, std::move(area));
      }
      if (first == 0) {
        std::memcpy(start.data() + LARGE_DIR_SECOND, second.data(), LARGE_PAGE);
      } else {
        pieces.emplace_back(second_at, second);
      }
    }
  }
  BuiltTree t = build_tree(c, offsets, g.entries);
  place_tree(t, h.root, [&] {
    uint64_t at = end;
    end += LARGE_BLOCK;
    return at;
  });
  h.next_free = end;
  lih_put(start.data() + LIH_POS, h);
  std::vector<uint8_t> block(LARGE_BLOCK);
  for (const KeyNode& node : t.nodes) {
    key_node_build(g, fh.key_len, node, block.data());
    if (node.id == h.root) {
      std::memcpy(start.data() + h.root, block.data(), LARGE_BLOCK);
    } else {
      pieces.emplace_back(node.id, block);
    }
  }
  if (!write_at(out, 0, start.data(), start.size())) return false;
  for (const auto& [at, bytes] : pieces) {
    if (!write_at(out, at, bytes.data(), bytes.size())) return false;
  }
  return true;
}

// The exclusive range under both lock bases a disk can have: every session
// that has the file open read-locks its own byte inside its disk's range.
bool lock_exclusive(int fd) {
  for (uint64_t base : {LOCK_BASE_HIGH, LOCK_BASE_DEFAULT}) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(lock_file_byte(base));
    fl.l_len = LOCK_TASK_RANGE;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
  }
  return true;
}

bool sync_folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace

FileRebuildResult file_rebuild_path(const char* path, void (*say)(void*, const char*), void* context) {
  Sink sink{say, context};
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    sink.line(std::string("cannot open: ") + std::strerror(errno));
    return REBUILD_FAILED;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (!lock_exclusive(fd)) {
    sink.line("busy: the file is open elsewhere");
    return REBUILD_BUSY;
  }
  off_t end = lseek(fd, 0, SEEK_END);
  uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  KeyedContents contents;
  CheckReport report;
  report.contents = &contents;
  file_check_fd(fd, size, report);
  if (report.kind != "classic SORT/DIRECT" && report.kind != "large-format keyed") {
    sink.line("not an indexed file pair nor a SORT/DIRECT file (" + report.kind + ")");
    return REBUILD_FAILED;
  }
  uint8_t file_header[LFH_SIZE];
  if (!file_check_read_at(fd, size, 0, file_header, LFH_SIZE)) return REBUILD_FAILED;
  LocalFileHeader fh = lfh_get(file_header);
  for (const CheckFinding& f : report.findings) {
    if (f.severity == CHECK_DAMAGE) sink.line("was: " + f.text);
  }
  std::vector<std::string> data;
  bool whole = read_records(fd, size, fh, contents, data, sink);
  if (!contents.large && contents.keys.size() > fh.max_records) {
    sink.line("more keys than the file's maximum of records");
    return REBUILD_FAILED;
  }
  std::string fresh = std::string(path) + ".rebuild";
  std::string old = std::string(path) + ".old";
  if (access(old.c_str(), F_OK) == 0) {
    sink.line("refused: " + old + " exists (the old file of an earlier rebuild)");
    return REBUILD_FAILED;
  }
  unlink(fresh.c_str());
  int out = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    sink.line("cannot create " + fresh + ": " + std::strerror(errno));
    return REBUILD_FAILED;
  }
  bool ok = contents.large ? write_large(out, file_header, fh, contents, data)
                           : write_classic(out, file_header, fh, contents, data);
  ok = ok && fsync(out) == 0;
  CheckReport after;
  if (ok) {
    off_t out_end = lseek(out, 0, SEEK_END);
    file_check_fd(out, out_end < 0 ? 0 : static_cast<uint64_t>(out_end), after);
    ok = after.count(CHECK_DAMAGE) == 0 && after.count(CHECK_STOP) == 0 && after.keys == contents.keys.size();
    if (!ok) sink.line("the rebuilt file does not check sound; the file is left as it was");
  }
  close(out);
  if (!ok) {
    unlink(fresh.c_str());
    return REBUILD_FAILED;
  }
  // The old file goes aside first: a stop between the renames leaves both
  // files beside the name, never a half-written file under it.
  if (renameat2(AT_FDCWD, path, AT_FDCWD, old.c_str(), RENAME_NOREPLACE) != 0 ||
      renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
    sink.line(std::string("rename failed: ") + std::strerror(errno));
    return REBUILD_FAILED;
  }
  sync_folder(path);
  sink.line(std::to_string(contents.keys.size()) + " keys kept; the old file is " + old);
  return whole ? REBUILD_SOUND : REBUILD_LOST;
}
