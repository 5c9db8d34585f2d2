// The pager: page reads from a read-only mapping of the file (through a
// per-handle cache where the file cannot be mapped), the write call's dirty
// set, the before-image journal and its roll-back, and the OFD locks.
//
// Lock bytes lie far past any data (SVRM_LOCK_BASE): the open byte (shared
// per open, exclusive for an exclusive open), the structure byte (shared per
// read call, exclusive per write call) and one byte per record position for
// +400. OFD locks belong to the open descriptor, so two opens in one process
// conflict as two processes do, and a killed process loses its locks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engines/svrm/svrm_internal.h"

namespace {

constexpr off_t SVRM_LOCK_BASE = off_t{1} << 40;
constexpr off_t LOCK_OPEN = SVRM_LOCK_BASE;
constexpr off_t LOCK_STRUCT = SVRM_LOCK_BASE + 1;
constexpr off_t LOCK_RECORDS = SVRM_LOCK_BASE + 16;
constexpr size_t CACHE_LIMIT = 16384;  // pages per handle (64 MiB)

long g_fault_nth = 0;
bool g_fault_sticky = false;
bool g_fault_dead = false;

bool fault_now() {
  if (g_fault_dead) return true;
  if (g_fault_nth > 0 && --g_fault_nth == 0) {
    g_fault_dead = g_fault_sticky;
    return true;
  }
  return false;
}

int write_all(int fd, const uint8_t* buf, size_t n, off_t off) {
  if (fault_now()) {
    errno = EIO;
    return -1;
  }
  while (n > 0) {
    ssize_t w = pwrite(fd, buf, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    buf += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return 0;
}

int truncate_to(int fd, off_t len) {
  if (fault_now()) {
    errno = EIO;
    return -1;
  }
  return ftruncate(fd, len);
}

// 1 when all n bytes were read, 0 on a short read, -1 on an error.
int read_all(int fd, uint8_t* buf, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = pread(fd, buf, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    buf += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return 1;
}

bool lock_range(int fd, short type, off_t start, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A journal entry's check: eight bytes at a step (a byte at a time cost as
// much as the rest of an insert), seeded with the page number.
// A big-endian 64-bit word, loaded whole.
uint64_t load_be64(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
}

// The page checksum of an "SVJ2" journal: the same mixing as "SVJ1"'s in
// four independent lanes (words i, i+1, i+2, i+3 of each 32 bytes), which
// the processor runs side by side, then the lanes folded together.
uint32_t checksum_lanes(uint32_t page_no, const uint8_t* image) {
  uint64_t lane[4] = {0x9E3779B97F4A7C15ull ^ page_no, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                      0x27D4EB2F165667C5ull};
  for (uint32_t i = 0; i < SVRM_PAGE; i += 32) {
    for (int l = 0; l < 4; ++l) {
      uint64_t w = load_be64(image + i + l * 8);
      lane[l] = (lane[l] ^ w) * 0x100000001B3ull;
      lane[l] ^= lane[l] >> 29;
    }
  }
  uint64_t h = lane[0];
  for (int l = 1; l < 4; ++l) {
    h = (h ^ lane[l]) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  return static_cast<uint32_t>(h ^ h >> 32);
}

// The checksum of an "SVJ1" journal, which a process of an earlier build
// may have left behind.
uint32_t checksum(uint32_t page_no, const uint8_t* image) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ page_no;
  for (uint32_t i = 0; i < SVRM_PAGE; i += 8) {
    uint64_t w = load_be64(image + i);
    h = (h ^ w) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  return static_cast<uint32_t>(h ^ h >> 32);
}

int open_journal(SvrmHandle* h) {
  if (h->jfd >= 0) return 0;
  std::string jpath = h->path + SVRM_JOURNAL_SUFFIX;
  h->jfd = open(jpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return h->jfd < 0 ? svrm_errno_status(errno) : 0;
}

int clear_pending(SvrmHandle* h) {
  const uint8_t zero = 0;
  return write_all(h->fd, &zero, 1, SVRM_H_PENDING) == 0 ? 0 : svrm_errno_status(errno);
}

// Rolls the file back from its journal; the caller holds the structure
// lock exclusively and found the pending byte set.
int recover(SvrmHandle* h, uint32_t file_id) {
  int st = open_journal(h);
  if (st != 0) return st;
  uint8_t jh[SVRM_J_HDR];
  struct stat sb {};
  if (fstat(h->jfd, &sb) != 0) return svrm_errno_status(errno);
  bool usable = read_all(h->jfd, jh, sizeof jh, 0) == 1 && (memcmp(jh, "SVJ1", 4) == 0 || memcmp(jh, "SVJ2", 4) == 0) &&
                svrm_be32(jh + 4) == file_id;
  auto sum = memcmp(jh, "SVJ1", 4) == 0 ? checksum : checksum_lanes;
  if (usable) {
    uint32_t old_pages = svrm_be32(jh + 8);
    uint64_t count = svrm_be32(jh + 12);
    uint64_t fits = (static_cast<uint64_t>(sb.st_size) - SVRM_J_HDR) / SVRM_J_ENTRY;
    if (count > fits) count = fits;
    std::vector<uint8_t> e(SVRM_J_ENTRY);
    for (uint64_t i = 0; i < count; ++i) {
      if (read_all(h->jfd, e.data(), e.size(), static_cast<off_t>(SVRM_J_HDR + i * SVRM_J_ENTRY)) != 1) break;
      uint32_t no = svrm_be32(e.data());
      if (no >= SVRM_MAX_PAGES || svrm_be32(e.data() + 4) != sum(no, e.data() + 8)) break;
      if (write_all(h->fd, e.data() + 8, SVRM_PAGE, static_cast<off_t>(no) * SVRM_PAGE) != 0) return svrm_errno_status(errno);
    }
    if (old_pages >= 1 && old_pages <= SVRM_MAX_PAGES &&
        truncate_to(h->fd, static_cast<off_t>(old_pages) * SVRM_PAGE) != 0) {
      return svrm_errno_status(errno);
    }
  }
  if (truncate_to(h->jfd, 0) != 0) return svrm_errno_status(errno);
  return clear_pending(h);  // the restored header has it clear already
}

// Reads and checks the header under the structure lock just taken; a file
// left pending by a dead writer is rolled back first.
int load_header(SvrmHandle* h, bool exclusive) {
  for (;;) {
    uint8_t page[SVRM_HEADER_END];
    if (h->map != nullptr) {
      // Under the lock the mapping is the file: no read call needed.
      memcpy(page, h->map, sizeof page);
    } else {
      int r = read_all(h->fd, page, sizeof page, 0);
      if (r < 0) return svrm_errno_status(errno);
      if (r == 0) return SVRM_DAMAGED;
    }
    SvrmHeader hdr{};
    int st = svrm_parse_header(page, &hdr);
    if (st != 0) return st;
    if (hdr.pending) {
      if (!exclusive) {
        if (!h->writable) return SVRM_DAMAGED;  // cannot repair through this descriptor
        lock_range(h->fd, F_UNLCK, LOCK_STRUCT, false);
        if (!lock_range(h->fd, F_WRLCK, LOCK_STRUCT, true)) return svrm_errno_status(errno);
        exclusive = true;
        continue;  // read again: another process may have recovered it
      }
      st = recover(h, hdr.file_id);
      if (st != 0) return st;
      h->cache.clear();
      h->hdr_loaded = false;
      continue;
    }
    if (!h->hdr_loaded || hdr.counter != h->cache_counter) {
      h->cache.clear();
      h->cache_counter = hdr.counter;
    } else if (h->cache.size() > CACHE_LIMIT) {
      // Over its size the cache lets a quarter go, taken as they come in
      // the table: emptying it whole would read every page again.
      while (h->cache.size() > CACHE_LIMIT / 4 * 3) h->cache.erase(h->cache.begin());
    }
    h->hdr = hdr;
    h->hdr_loaded = true;
    return 0;
  }
}

}  // namespace

uint32_t svrm_journal_checksum(bool lanes, uint32_t page_no, const uint8_t* image) {
  return lanes ? checksum_lanes(page_no, image) : checksum(page_no, image);
}

void svrm_fault_writes(long nth, bool sticky) {
  g_fault_nth = nth;
  g_fault_sticky = sticky;
  g_fault_dead = false;
}

int svrm_errno_status(int err) {
  return err == ENOSPC || err == EFBIG || err == EDQUOT ? SVRM_DISK_FULL : SVRM_WRITE_REFUSED;
}

bool svrm_lock_open(int fd, bool exclusive) { return lock_range(fd, exclusive ? F_WRLCK : F_RDLCK, LOCK_OPEN, false); }

bool svrm_lock_record(SvrmHandle* h, uint32_t pos) {
  if (h->locks.count(pos) != 0) return true;
  if (!lock_range(h->fd, F_WRLCK, LOCK_RECORDS + pos, false)) return false;
  h->locks.insert(pos);
  return true;
}

void svrm_unlock_record(SvrmHandle* h, uint32_t pos) {
  if (h->locks.erase(pos) != 0) lock_range(h->fd, F_UNLCK, LOCK_RECORDS + pos, false);
}

bool svrm_record_locked_by_other(SvrmHandle* h, uint32_t pos) {
  if (h->locks.count(pos) != 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = LOCK_RECORDS + pos;
  fl.l_len = 1;
  if (fcntl(h->fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

namespace {

// The mapped header still shows the state the cached header was loaded
// under, with no write call half done.
bool map_current(const SvrmHandle* h) {
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint8_t* m = h->map;
  return svrm_be32(m + 12) == h->cache_counter && m[36] == 0 && svrm_be32(m + 40) == h->hdr.file_id;
}

// Maps the whole file (again, when it has grown past the mapping). The
// mapping reaches past the end of the file, twice its size, so a growing
// file is mapped again only now and then; only pages the header counts,
// which the file always holds, are ever touched.
bool map_file(SvrmHandle* h) {
  struct stat sb {};
  if (fstat(h->fd, &sb) != 0 || sb.st_size < static_cast<off_t>(SVRM_PAGE)) return false;
  size_t len = size_t{1} << 20;
  while (len < static_cast<size_t>(sb.st_size) * 2) len *= 2;
  void* m = mmap(nullptr, len, PROT_READ, MAP_SHARED, h->fd, 0);
  if (m == MAP_FAILED) return false;
  svrm_unmap(h);
  h->map = static_cast<const uint8_t*>(m);
  h->map_len = len;
  return true;
}

}  // namespace

void svrm_unmap(SvrmHandle* h) {
  if (h->map != nullptr) munmap(const_cast<uint8_t*>(h->map), h->map_len);
  h->map = nullptr;
  h->map_len = 0;
}

int svrm_read_check(SvrmHandle* h) { return !h->optimistic || map_current(h) ? 0 : SVRM_STALE; }

int svrm_read_lock(SvrmHandle* h, bool optimistic) {
  // The mapping moves only here, between calls: pages a call has in hand
  // stay mapped until it ends.
  size_t need = size_t{h->hdr.pages} * SVRM_PAGE;
  if (optimistic && h->hdr_loaded && !h->in_write && (h->map_len >= need || (map_file(h) && h->map_len >= need)) &&
      map_current(h)) {
    h->optimistic = true;
    return 0;
  }
  if (!lock_range(h->fd, F_RDLCK, LOCK_STRUCT, true)) return svrm_errno_status(errno);
  int st = load_header(h, false);
  if (st != 0) lock_range(h->fd, F_UNLCK, LOCK_STRUCT, false);
  if (st == 0 && h->map_len < size_t{h->hdr.pages} * SVRM_PAGE) map_file(h);
  return st;
}

int svrm_write_lock(SvrmHandle* h) {
  if (!h->writable) return SVRM_WRITE_REFUSED;
  if (h->map == nullptr) map_file(h);  // for the header; a read call may remap it
  if (!lock_range(h->fd, F_WRLCK, LOCK_STRUCT, true)) return svrm_errno_status(errno);
  int st = load_header(h, true);
  if (st != 0) {
    lock_range(h->fd, F_UNLCK, LOCK_STRUCT, false);
    return st;
  }
  if (h->map_len < size_t{h->hdr.pages} * SVRM_PAGE) map_file(h);
  h->before_hdr = h->hdr;
  h->dirty.clear();
  h->in_write = true;
  return 0;
}

void svrm_unlock(SvrmHandle* h) {
  if (h->optimistic) {
    h->optimistic = false;
    return;
  }
  if (h->in_write) {
    h->hdr = h->before_hdr;
    h->dirty.clear();
    h->in_write = false;
  }
  lock_range(h->fd, F_UNLCK, LOCK_STRUCT, false);
}

int svrm_commit(SvrmHandle* h) {
  SvrmHeader& hdr = h->hdr;
  hdr.counter += 1;
  std::vector<uint8_t> page0(SVRM_PAGE, 0);
  std::vector<uint8_t> journal(SVRM_J_HDR + SVRM_J_ENTRY);
  memcpy(journal.data(), "SVJ2", 4);
  svrm_put_be32(journal.data() + 4, hdr.file_id);
  svrm_put_be32(journal.data() + 8, h->before_hdr.pages);
  uint32_t count = 0;
  auto add_entry = [&](uint32_t no, const uint8_t* image) {
    size_t at = SVRM_J_HDR + count * SVRM_J_ENTRY;
    journal.resize(at + SVRM_J_ENTRY);
    svrm_put_be32(journal.data() + at, no);
    svrm_put_be32(journal.data() + at + 4, checksum_lanes(no, image));
    memcpy(journal.data() + at + 8, image, SVRM_PAGE);
    ++count;
  };
  svrm_put_header(h->before_hdr, page0.data());
  add_entry(0, page0.data());
  for (auto& [no, d] : h->dirty) {
    if (!d.before.empty()) add_entry(no, d.before.data());
  }
  svrm_put_be32(journal.data() + 12, count);
  std::fill(page0.begin(), page0.end(), 0);
  hdr.pending = 1;
  svrm_put_header(hdr, page0.data());
  hdr.pending = 0;

  int st = open_journal(h);
  bool ok = st == 0 && write_all(h->jfd, journal.data(), journal.size(), 0) == 0 &&
            write_all(h->fd, page0.data(), SVRM_HEADER_END, 0) == 0;  // the rest of page 0 stays zero
  for (auto it = h->dirty.begin(); ok && it != h->dirty.end(); ++it) {
    ok = write_all(h->fd, it->second.page.data(), SVRM_PAGE, static_cast<off_t>(it->first) * SVRM_PAGE) == 0;
  }
  // Clearing pending commits the call; the journal's bytes then mean
  // nothing and are simply written over by the next call.
  ok = ok && clear_pending(h) == 0;
  if (!ok) {
    if (st == 0) st = svrm_errno_status(errno);
    // Undo in place when the device lets us; otherwise the journal stays
    // and the next process to take the structure lock rolls it back.
    bool undone = h->jfd >= 0;
    for (size_t i = 0; undone && i < count; ++i) {
      const uint8_t* e = journal.data() + SVRM_J_HDR + i * SVRM_J_ENTRY;
      undone = write_all(h->fd, e + 8, SVRM_PAGE, static_cast<off_t>(svrm_be32(e)) * SVRM_PAGE) == 0;
    }
    // Pages past the old end that stay after a failed truncate are unused.
    if (undone) (void)truncate_to(h->fd, static_cast<off_t>(h->before_hdr.pages) * SVRM_PAGE);
    h->cache.clear();
    h->hdr_loaded = false;
    svrm_unlock(h);
    return st;
  }
  if (getenv("SVRM_SYNC") != nullptr) fdatasync(h->fd);
  h->wrote = true;
  // The mapping shows what was written; the cache keeps pages only for a
  // handle without one.
  for (auto& [no, d] : h->dirty) {
    if (h->map == nullptr) {
      h->cache[no] = std::move(d.page);
    } else {
      h->cache.erase(no);
    }
  }
  h->cache_counter = hdr.counter;
  h->dirty.clear();
  h->in_write = false;
  lock_range(h->fd, F_UNLCK, LOCK_STRUCT, false);
  return 0;
}

int svrm_page(SvrmHandle* h, uint32_t no, const uint8_t** out) {
  if (no == 0 || no >= h->hdr.pages) return SVRM_DAMAGED;
  if (h->in_write) {
    auto d = h->dirty.find(no);
    if (d != h->dirty.end()) {
      *out = d->second.page.data();
      return 0;
    }
  }
  // Straight from the mapping, which under the structure lock is the
  // committed file; without it the call's check decides whether what it
  // read was the committed state (invariant 5).
  if (h->map != nullptr && (no + size_t{1}) * SVRM_PAGE <= h->map_len) {
    *out = h->map + size_t{no} * SVRM_PAGE;
    return 0;
  }
  if (h->optimistic) return SVRM_STALE;
  auto c = h->cache.find(no);
  if (c != h->cache.end()) {
    *out = c->second.data();
    return 0;
  }
  std::vector<uint8_t> page(SVRM_PAGE);
  int r = read_all(h->fd, page.data(), SVRM_PAGE, static_cast<off_t>(no) * SVRM_PAGE);
  if (r < 0) return svrm_errno_status(errno);
  if (r == 0) return SVRM_DAMAGED;
  auto& slot = h->cache[no];
  slot = std::move(page);
  *out = slot.data();
  return 0;
}

int svrm_page_mut(SvrmHandle* h, uint32_t no, uint8_t** out) {
  auto d = h->dirty.find(no);
  if (d == h->dirty.end()) {
    const uint8_t* p = nullptr;
    int st = svrm_page(h, no, &p);
    if (st != 0) return st;
    SvrmDirty fresh;
    fresh.before.assign(p, p + SVRM_PAGE);
    fresh.page = fresh.before;
    d = h->dirty.emplace(no, std::move(fresh)).first;
  }
  *out = d->second.page.data();
  return 0;
}

int svrm_page_alloc(SvrmHandle* h, uint8_t type, uint32_t* no, uint8_t** out) {
  SvrmHeader& hdr = h->hdr;
  if (hdr.free_page != 0) {
    uint8_t* p = nullptr;
    int st = svrm_page_mut(h, hdr.free_page, &p);
    if (st != 0) return st;
    if (p[0] != SVRM_PAGE_FREE) return SVRM_DAMAGED;
    uint32_t next = svrm_be32(p + 4);
    if (next >= hdr.pages) return SVRM_DAMAGED;
    *no = hdr.free_page;
    hdr.free_page = next;
    memset(p, 0, SVRM_PAGE);
    p[0] = type;
    *out = p;
    return 0;
  }
  if (hdr.pages >= SVRM_MAX_PAGES) return SVRM_DISK_FULL;
  *no = hdr.pages++;
  SvrmDirty fresh;
  fresh.page.assign(SVRM_PAGE, 0);
  fresh.page[0] = type;
  *out = h->dirty.insert_or_assign(*no, std::move(fresh)).first->second.page.data();
  return 0;
}

int svrm_page_free(SvrmHandle* h, uint32_t no) {
  uint8_t* p = nullptr;
  int st = svrm_page_mut(h, no, &p);
  if (st != 0) return st;
  memset(p, 0, SVRM_PAGE);
  p[0] = SVRM_PAGE_FREE;
  svrm_put_be32(p + 4, h->hdr.free_page);
  h->hdr.free_page = no;
  return 0;
}

int svrm_parse_header(const uint8_t* p, SvrmHeader* out) {
  if (memcmp(p, "FCSVRM", 6) != 0 || svrm_be16(p + SVRM_H_VERSION) != SVRM_VERSION) return SVRM_NOT_SVRM;
  SvrmHeader& h = *out;
  h.page_size = svrm_be16(p + SVRM_H_PAGE_SIZE);
  h.reclen = svrm_be16(p + SVRM_H_RECLEN);
  h.counter = svrm_be32(p + SVRM_H_COUNTER);
  h.pages = svrm_be32(p + SVRM_H_PAGES);
  h.records = svrm_be32(p + SVRM_H_RECORDS);
  h.next_seq = svrm_be32(p + SVRM_H_NEXT_SEQ);
  h.free_slot = svrm_be32(p + SVRM_H_FREE_SLOT);
  h.free_page = svrm_be32(p + SVRM_H_FREE_PAGE);
  h.pending = p[SVRM_H_PENDING];
  h.nkeys = p[SVRM_H_NKEYS];
  h.nsegs = p[SVRM_H_NSEGS];
  h.file_id = svrm_be32(p + SVRM_H_FILE_ID);
  if (h.page_size == 0 || h.page_size % 512 != 0 || h.page_size > 4096 || h.reclen == 0 ||
      h.reclen > SVRM_MAX_RECLEN || h.pages == 0 || h.pages > SVRM_MAX_PAGES || h.next_seq == 0 ||
      h.free_page >= h.pages || h.pending > 1 || h.nkeys > SVRM_MAX_KEYS || h.nsegs > SVRM_MAX_SEGS) {
    return SVRM_DAMAGED;
  }
  for (int s = 0; s < h.nsegs; ++s) {
    const uint8_t* e = p + SVRM_H_SEGS + s * SVRM_SEG_ENTRY;
    SvrmSeg& seg = h.segs[s];
    seg = {svrm_be16(e), svrm_be16(e + 2), svrm_be16(e + 4), e[6]};
    if (seg.len == 0 || seg.pos + seg.len > h.reclen) return SVRM_DAMAGED;
    if (seg.ext != SVRM_EXT_STRING && !(seg.ext == SVRM_EXT_AUTOINC && seg.len == 4)) return SVRM_DAMAGED;
  }
  for (int k = 0; k < h.nkeys; ++k) {
    const uint8_t* e = p + SVRM_H_KEYS + k * SVRM_KEY_ENTRY;
    SvrmKey& key = h.keys[k];
    key = {svrm_be32(e), svrm_be16(e + 4), e[6], e[7], svrm_be16(e + 8)};
    if (key.root == 0 || key.root >= h.pages || key.nsegs == 0 || key.first_seg + key.nsegs > h.nsegs) {
      return SVRM_DAMAGED;
    }
    uint32_t len = 0;
    for (int s = 0; s < key.nsegs; ++s) len += h.segs[key.first_seg + s].len;
    if (len != key.len || len > SVRM_MAX_KEYLEN) return SVRM_DAMAGED;
  }
  return 0;
}

void svrm_put_header(const SvrmHeader& h, uint8_t* p) {
  memcpy(p, "FCSVRM", 6);
  svrm_put_be16(p + SVRM_H_VERSION, SVRM_VERSION);
  svrm_put_be16(p + SVRM_H_PAGE_SIZE, h.page_size);
  svrm_put_be16(p + SVRM_H_RECLEN, h.reclen);
  svrm_put_be32(p + SVRM_H_COUNTER, h.counter);
  svrm_put_be32(p + SVRM_H_PAGES, h.pages);
  svrm_put_be32(p + SVRM_H_RECORDS, h.records);
  svrm_put_be32(p + SVRM_H_NEXT_SEQ, h.next_seq);
  svrm_put_be32(p + SVRM_H_FREE_SLOT, h.free_slot);
  svrm_put_be32(p + SVRM_H_FREE_PAGE, h.free_page);
  p[SVRM_H_PENDING] = h.pending;
  p[SVRM_H_NKEYS] = h.nkeys;
  p[SVRM_H_NSEGS] = h.nsegs;
  svrm_put_be32(p + SVRM_H_FILE_ID, h.file_id);
  for (int k = 0; k < h.nkeys; ++k) {
    uint8_t* e = p + SVRM_H_KEYS + k * SVRM_KEY_ENTRY;
    const SvrmKey& key = h.keys[k];
    svrm_put_be32(e, key.root);
    svrm_put_be16(e + 4, key.flags);
    e[6] = key.first_seg;
    e[7] = key.nsegs;
    svrm_put_be16(e + 8, key.len);
  }
  for (int s = 0; s < h.nsegs; ++s) {
    uint8_t* e = p + SVRM_H_SEGS + s * SVRM_SEG_ENTRY;
    svrm_put_be16(e, h.segs[s].pos);
    svrm_put_be16(e + 2, h.segs[s].len);
    svrm_put_be16(e + 4, h.segs[s].flags);
    e[6] = h.segs[s].ext;
  }
}
