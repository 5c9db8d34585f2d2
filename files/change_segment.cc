#include "files/change_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engines/isam/isam.h"
#include "files/file_cache.h"
#include "files/file_stamp.h"
#include "files/header_map.h"
#include "files/key_index.h"
#include "files/lock_format.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "files/record_cache.h"
#include "interpreter/channel.h"

struct ReaderCounts {
  std::atomic<uint32_t> buckets[CHG_BUCKETS];
};

struct ChangeSegment {
  uint64_t magic;
  uint64_t device;
  uint64_t inode;
  std::atomic<uint64_t> changes;
  std::atomic<uint32_t> writers;
  std::atomic<uint32_t> announced;
  std::atomic<uint32_t> untracked;
  std::atomic<uint32_t> disputed;
  uint8_t reserved[16];
  std::atomic<uint32_t> lock_buckets[CHG_BUCKETS];
  std::atomic<uint32_t> region_changes[CHG_REGIONS];
};
static_assert(sizeof(ChangeSegment) == CHG_SEGMENT_SIZE);
static_assert(offsetof(ChangeSegment, changes) == 24);
static_assert(offsetof(ChangeSegment, writers) == 32);
static_assert(offsetof(ChangeSegment, untracked) == 40);
static_assert(offsetof(ChangeSegment, disputed) == 44);
static_assert(offsetof(ChangeSegment, lock_buckets) == 64);
static_assert(offsetof(ChangeSegment, region_changes) == 64 + 4 * CHG_BUCKETS);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

namespace {

constexpr uint64_t MAGIC = 0x33304748434D4C56ull;  // "VLMCHG03" read as little-endian
constexpr int OPEN_TRIES = 8;

// Where the segments live: VELLUM_CHANGE_DIR or /dev/shm. Every process
// that shares files must name the same folder.
const char* segment_folder() {
  const char* own = std::getenv("VELLUM_CHANGE_DIR");
  return own != nullptr && own[0] != 0 ? own : "/dev/shm";
}

// kind "chg" names the segment, "chr" the readers' counts.
bool segment_path(const struct stat& file, char* out, size_t size, const char* kind = "chg") {
  int n = std::snprintf(out, size, "%s/vellum-%s-%llx-%llx", segment_folder(), kind,
                        static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino));
  return n > 0 && static_cast<size_t>(n) < size;
}

constexpr uint32_t READER_COUNTS_SIZE = sizeof(ReaderCounts);

struct flock one_byte(short type, uint64_t at) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(at);
  fl.l_len = 1;
  return fl;
}

int ofd_lock(int fd, short type, bool wait) {
  struct flock fl = one_byte(type, 0);
  int rc;
  do {
    ++g_stat_os_calls;
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR && wait);
  return rc;
}

// Made by someone the file lets write it, and writable by no one else.
bool trusted_maker(const struct stat& seg, const struct stat& file) {
  const mode_t file_bits = file.st_mode & 0666;
  if ((seg.st_mode & 0777 & ~file_bits) != 0) return false;
  if (seg.st_uid == 0 || seg.st_uid == file.st_uid) return true;
  if ((file.st_mode & 0020) != 0 && seg.st_gid == file.st_gid) return true;
  return (file.st_mode & 0002) != 0;
}

// A change folder that is missing, full or closed to this process leaves
// its files uncached: said once on standard error, the first time.
bool s_folder_told = false;

void folder_failed(int error) {
  ++g_stat_uncached_files;
  if (s_folder_told) return;
  s_folder_told = true;
  std::fprintf(stderr, "vellum: change folder %s: %s; keyed files there run uncached\n", segment_folder(),
               std::strerror(error));
}

// Opens (or creates) the segment at path, holding its shared lock, and
// checks that path still names it: a last close may have removed it in
// between, and then the open starts again.
int open_segment(const char* path, const struct stat& file, mode_t mode, uint32_t size, struct stat& seg,
                 bool& writable) {
  for (int t = 0; t < OPEN_TRIES; ++t) {
    writable = true;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EACCES) folder_failed(errno);
    if (fd >= 0) {
      // Mode and group as the file's, whatever the umask: whoever may
      // write the file must be able to announce its changes.
      if (fstat(fd, &seg) == 0 && seg.st_size == 0 && seg.st_uid == geteuid()) {
        if (seg.st_gid != file.st_gid && fchown(fd, static_cast<uid_t>(-1), file.st_gid) != 0) {
          // Kept in the maker's group: trusted only as its bits allow.
        }
        if (fchmod(fd, mode) != 0) {
          close(fd);
          return -1;
        }
      }
    } else if (errno == EACCES) {
      writable = false;
      fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) folder_failed(errno);
    }
    if (fd < 0) return -1;
    if (ofd_lock(fd, F_RDLCK, true) != 0) {
      close(fd);
      return -1;
    }
    struct stat named;
    if (fstat(fd, &seg) != 0) {
      close(fd);
      return -1;
    }
    if (stat(path, &named) == 0 && named.st_ino == seg.st_ino && named.st_dev == seg.st_dev) {
      // Every page gets its memory now (an older maker may only have sized
      // it): a store into a page a full folder cannot give would end the
      // process with SIGBUS instead of leaving the file uncached. Added
      // bytes read as zero, which is an empty segment.
      if (!writable) {
        if (static_cast<uint64_t>(seg.st_size) >= size) return fd;
      } else {
        const int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (rc == 0 && fstat(fd, &seg) == 0) return fd;
        if (rc != 0) folder_failed(rc);
      }
      close(fd);
      return -1;
    }
    close(fd);
  }
  return -1;
}

ChangeSegment* map_segment(int fd, bool writable, const struct stat& file, bool& fresh) {
  fresh = false;
  void* at = mmap(nullptr, CHG_SEGMENT_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return nullptr;
  auto* seg = static_cast<ChangeSegment*>(at);
  auto* magic = reinterpret_cast<std::atomic<uint64_t>*>(&seg->magic);
  uint64_t seen = magic->load(std::memory_order_acquire);
  if (seen == 0 && writable) {
    seg->device = static_cast<uint64_t>(file.st_dev);
    seg->inode = static_cast<uint64_t>(file.st_ino);
    uint64_t zero = 0;
    fresh = magic->compare_exchange_strong(zero, MAGIC, std::memory_order_acq_rel);
    seen = fresh ? MAGIC : zero;
  }
  if (seen != MAGIC || seg->device != static_cast<uint64_t>(file.st_dev) ||
      seg->inode != static_cast<uint64_t>(file.st_ino)) {
    munmap(at, CHG_SEGMENT_SIZE);
    return nullptr;
  }
  return seg;
}

uint32_t bucket_of(uint64_t region) {
  uint64_t h = region * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 52) & (CHG_BUCKETS - 1);
}

bool writable_of(const OpenFileState* state) { return (state->change_flags & CHG_WRITABLE) != 0; }

// Some class of users may read the file but not write it.
bool readers_need_counts(const struct stat& file) {
  const mode_t m = file.st_mode;
  return ((m & 0444) & ~((m & 0222) << 1)) != 0;
}

// The readers' counts: writable by every class that may read the file.
mode_t readers_mode(const struct stat& file) {
  const mode_t r = file.st_mode & 0444;
  return r | (r >> 1);
}

// Every process that may read the file may write the counts, so every
// region a reader holds is counted there.
bool open_to_readers(const struct stat& counts, const struct stat& file) {
  const mode_t s = counts.st_mode;
  if (s & 0002) return true;
  if (file.st_mode & 0004) return false;
  if ((file.st_mode & 0040) && !(counts.st_gid == file.st_gid && (s & 0020))) return false;
  return !(file.st_mode & 0400) || (counts.st_uid == file.st_uid && (s & 0200));
}

// A process that finds itself the only holder of a segment (or of the
// readers' counts) it may write clears what processes that died left
// there: a changer's count or region counts would keep every later user
// of the file (or of a new file given the same inode) on the locked
// road for good. Others that open it meanwhile wait for the shared lock.
// The counts are looked at first: an open of a file with nothing left in
// its segment (the usual case) makes no lock call for it.
void clear_if_alone(int fd, ChangeSegment* seg, std::atomic<uint32_t>* buckets) {
  std::atomic<uint32_t>* writers = seg != nullptr ? &seg->writers : nullptr;
  bool left = writers != nullptr && writers->load(std::memory_order_acquire) != 0;
  for (uint32_t b = 0; b < CHG_BUCKETS && !left; ++b) left = buckets[b].load(std::memory_order_relaxed) != 0;
  if (!left || ofd_lock(fd, F_WRLCK, false) != 0) return;
  if (writers != nullptr && writers->load(std::memory_order_acquire) != 0) {
    // A pair's change left open: its stretches are evened as well.
    isam_regions_repair(IsamChangeMap{&seg->announced, &seg->writers, seg->region_changes, &seg->untracked});
    writers->store(0, std::memory_order_release);
  }
  for (uint32_t b = 0; b < CHG_BUCKETS; ++b) {
    if (buckets[b].load(std::memory_order_relaxed) != 0) buckets[b].store(0, std::memory_order_release);
  }
  ofd_lock(fd, F_RDLCK, true);  // back to shared: cannot meet another holder
}

// Maps the readers' counts at their first use in this open: a reader
// before its first region, a writer before its first region it skips.
void map_reader_counts(OpenFileState* state) {
  state->reader_state = RDC_UNUSABLE;
  // Named after the file the segment names, as the last close removes them.
  const ChangeSegment* seg = state->change_segment;
  struct stat file;
  if (seg == nullptr || fstat(state->data_handle, &file) != 0 || static_cast<uint64_t>(file.st_dev) != seg->device ||
      static_cast<uint64_t>(file.st_ino) != seg->inode) {
    return;
  }
  if (!readers_need_counts(file)) {
    state->reader_state = RDC_NONE;
    return;
  }
  char path[512];
  if (!segment_path(file, path, sizeof path, "chr")) return;
  struct stat counts;
  bool writable = true;
  int fd = open_segment(path, file, readers_mode(file), READER_COUNTS_SIZE, counts, writable);
  if (fd < 0) return;
  // A reader must be able to count; a writer only looks.
  if ((!writable && !writable_of(state)) || !open_to_readers(counts, file)) {
    close(fd);
    return;
  }
  void* at = mmap(nullptr, READER_COUNTS_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    close(fd);
    return;
  }
  state->reader_counts = static_cast<ReaderCounts*>(at);
  if (writable) clear_if_alone(fd, nullptr, state->reader_counts->buckets);
  state->reader_fd = fd;
  state->reader_state = RDC_MAPPED;
}

// The last holder of a segment (or of readers' counts) removes it: an
// opener that got it meanwhile sees the name gone and opens again.
void give_up(int fd, const char* path) {
  if (fd < 0) return;
  struct stat mine;
  struct stat named;
  if (ofd_lock(fd, F_WRLCK, false) == 0 && fstat(fd, &mine) == 0 && stat(path, &named) == 0 &&
      named.st_ino == mine.st_ino && named.st_dev == mine.st_dev) {
    unlink(path);
  }
  close(fd);
}

// Segments no process has mapped (their makers were killed, or their
// files erased) hold nothing anyone needs: the next open of such a file
// would start afresh all the same. Each process clears them away once,
// at its first attach, by the protocol of the last close.
bool s_swept = false;

void sweep_orphans() {
  s_swept = true;
  DIR* dir = opendir(segment_folder());
  if (dir == nullptr) return;
  const int dfd = dirfd(dir);
  while (const struct dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, "vellum-chg-", 11) != 0 && std::strncmp(e->d_name, "vellum-chr-", 11) != 0) {
      continue;
    }
    int fd = openat(dfd, e->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat mine;
    struct stat named;
    if (ofd_lock(fd, F_WRLCK, false) == 0 && fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) &&
        mine.st_uid == geteuid() && fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == mine.st_ino && named.st_dev == mine.st_dev) {
      unlinkat(dfd, e->d_name, 0);
    }
    close(fd);
  }
  closedir(dir);
}

// Whether a segment is the one every process that has the file open
// announces through, told by two lock bytes of the data file (after the
// use byte's neighbours below it, which nothing else locks; below the
// pair's header lock for a pair's index file):
//   - every process attached to a segment holds the trust byte shared;
//     the one that makes a segment anew takes it exclusively first, which
//     it can only while nobody is attached to any segment of the file;
//   - a segment made while somebody was (the one they map was removed, or
//     lies in another change folder) is marked disputed, and whoever
//     attaches to a disputed one holds the dispute byte shared and touches
//     the file's change time.
// A process attached to the undisputed segment learns of the dispute at
// its next look at the file (files/file_stamp.h), which the touch makes
// find a change; it then stops trusting its segment until its close:
// another process's record locks and changes are not counted there.
uint64_t trust_byte(const OpenFileState* state) {
  return state->file_type == FILE_SORT ? state->lock_base + LOCK_TRUST_OFFSET : LOCK_PAIR_TRUST_BYTE;
}

bool byte_lock(int fd, uint64_t at, short type) {
  struct flock fl = one_byte(type, at);
  ++g_stat_os_calls;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool byte_held_elsewhere(int fd, uint64_t at) {
  struct flock fl = one_byte(F_WRLCK, at);
  ++g_stat_os_calls;
  return fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

// At the attach: true when the segment is the one every process that has
// the file open uses.
bool segment_undisputed(OpenFileState* state, ChangeSegment* seg, bool fresh, bool writable) {
  const int fd = state->data_handle;
  const uint64_t trust = trust_byte(state);
  bool sole = true;
  if (fresh) {
    // Exclusive, then shared: the second call turns the lock held. A
    // handle open for reading only cannot take it so: it asks instead.
    sole = state->read_only ? !byte_held_elsewhere(fd, trust) : byte_lock(fd, trust, F_WRLCK);
    if (!sole) seg->disputed.store(1, std::memory_order_release);
  }
  if (!byte_lock(fd, trust, F_RDLCK)) {
    // Held exclusively for a moment by a maker proving its segment sole.
    for (int t = 0; t < OPEN_TRIES && !byte_lock(fd, trust, F_RDLCK); ++t) sched_yield();
  }
  if (seg->disputed.load(std::memory_order_acquire) == 0 && sole) return true;
  if (writable) {
    // Moves the change time (nothing else): the others' next look finds
    // a change and asks the dispute byte.
    ++g_stat_os_calls;
    if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(-1)) != 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      ++g_stat_os_calls;
      if (futimens(fd, times) != 0) {
        // Not ours to touch: we cannot write the file either, and a
        // reader's record locks are shared ones, which others' reads pass.
      }
    }
  }
  return false;
}

void distrust(OpenFileState* state) {
  state->segment_doubted = 1;
  if (!(state->change_flags & CHG_TRUSTED)) return;
  state->change_flags &= static_cast<uint8_t>(~(CHG_TRUSTED | CHG_EPOCH | CHG_WORDS));
  ++g_stat_uncached_files;
}

// A process that may write the file but does not announce through the
// segment every other user maps (its own is disputed, or it has none)
// holds the dispute byte while it has the file open. The cached processes
// look at the byte whenever their lease runs out (chg_file_same), and this
// one waits out a lease and a margin before its first change: by then
// every one of them has looked, or looks before it reads again.
void take_dispute(OpenFileState* state) {
  if (state->dispute_held != 0 || state->data_handle < 0) return;
  byte_lock(state->data_handle, trust_byte(state) + 1, F_RDLCK);
  state->dispute_held = 1;
  state->dispute_since = file_clock_ns();
}

void give_dispute(OpenFileState* state) {
  if (state->dispute_held == 0) return;
  if (state->data_handle >= 0) byte_lock(state->data_handle, trust_byte(state) + 1, F_UNLCK);
  state->dispute_held = 0;
  state->dispute_since = 0;
}

// Before the first change since the dispute byte was taken: a clock wait,
// once per open, which is the protocol and not a pause for luck.
void dispute_wait(OpenFileState* state) {
  if (state->dispute_held == 0 || state->dispute_since == 0) return;
  const int64_t until = state->dispute_since + file_lease_ns() + file_lease_margin_ns();
  for (int64_t now = file_clock_ns(); now < until; now = file_clock_ns()) {
    const int64_t left = until - now;
    struct timespec pause = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    nanosleep(&pause, nullptr);
  }
  state->dispute_since = 0;
}

}  // namespace

void chg_attach(OpenFileState* state) {
  if (state->change_segment != nullptr || state->data_handle < 0) return;
  state->change_flags = CHG_TRIED;
  file_stamp_forget(state);
  if ((file_fs_kind(state) & FSK_LOCAL) == 0) return;
  struct stat file;
  if (fstat(state->data_handle, &file) != 0 || !S_ISREG(file.st_mode)) return;
  char path[512];
  if (!segment_path(file, path, sizeof path)) return;
  if (!s_swept) sweep_orphans();
  struct stat seg_stat;
  bool writable = true;
  int fd = open_segment(path, file, file.st_mode & 0666, CHG_SEGMENT_SIZE, seg_stat, writable);
  // A writer that can announce nowhere (the folder full, missing or
  // closed to it, the segment not its own to write) disputes the others'.
  if (fd >= 0 && !writable && !state->read_only) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    if (!state->read_only) take_dispute(state);
    return;
  }
  bool fresh = false;
  ChangeSegment* seg = map_segment(fd, writable, file, fresh);
  if (seg == nullptr) {
    close(fd);
    if (!state->read_only) take_dispute(state);
    return;
  }
  if (writable && !fresh) clear_if_alone(fd, seg, seg->lock_buckets);
  const bool undisputed = segment_undisputed(state, seg, fresh, writable);
  if (!undisputed) state->segment_doubted = 1;
  if (!undisputed && !state->read_only) take_dispute(state);
  state->change_segment = seg;
  state->change_fd = fd;  // held open for the segment's shared lock
  if (writable) state->change_flags |= CHG_WRITABLE;
  if (writable && file_cache_enabled() && trusted_maker(seg_stat, file)) {
    if (undisputed) {
      state->change_flags |= CHG_TRUSTED;
    } else {
      ++g_stat_uncached_files;
    }
  }
  state->reader_state = readers_need_counts(file) ? RDC_UNTRIED : RDC_NONE;
}

void chg_detach(OpenFileState* state) {
  file_stamp_forget(state);
  state->trusted_until = 0;
  state->segment_doubted = 0;
  give_dispute(state);
  ChangeSegment* seg = state->change_segment;
  if (seg == nullptr) return;
  chg_op_end(state);
  // Regions still listed go with the handle's close.
  if (state->locked == 0) {
    for (const RecordLockNode* n = state->lock_list; n != nullptr; n = n->next) {
      if (n->mode != 0) chg_region_count(state, n->region, -1);
    }
  }
  state->change_segment = nullptr;
  state->change_flags = 0;
  const int fd = state->change_fd;
  state->change_fd = -1;
  struct stat file = {};
  file.st_dev = static_cast<dev_t>(seg->device);
  file.st_ino = static_cast<ino_t>(seg->inode);
  munmap(seg, CHG_SEGMENT_SIZE);
  char path[512];
  if (state->reader_state == RDC_MAPPED) {
    munmap(state->reader_counts, READER_COUNTS_SIZE);
    if (segment_path(file, path, sizeof path, "chr")) {
      give_up(state->reader_fd, path);
    } else {
      close(state->reader_fd);
    }
  }
  state->reader_counts = nullptr;
  state->reader_fd = -1;
  state->reader_state = RDC_UNTRIED;
  if (segment_path(file, path, sizeof path)) {
    give_up(fd, path);
  } else if (fd >= 0) {
    close(fd);
  }
}

bool chg_op_start(OpenFileState* state, ChgProof proof) {
  ChangeSegment* seg = state->change_segment;
  state->change_flags &= static_cast<uint8_t>(~CHG_SEEN);
  const bool same = proof != CHG_PROOF_NONE && chg_file_same(state, proof);
  if (seg == nullptr) return false;
  uint64_t changes = seg->changes.load(std::memory_order_acquire);
  if (seg->writers.load(std::memory_order_acquire) != 0) return false;
  state->change_seen = changes;
  state->change_flags |= CHG_SEEN;
  return same && (state->change_flags & (CHG_TRUSTED | CHG_EPOCH)) == (CHG_TRUSTED | CHG_EPOCH) &&
         state->cache_epoch == changes;
}

bool chg_file_same(OpenFileState* state, ChgProof proof) {
  if (proof == CHG_PROOF_WRITE) dispute_wait(state);
  // Nothing kept, nothing to prove: the operation reads the file.
  if (state->locked == 0 && (state->change_segment == nullptr || !(state->change_flags & CHG_TRUSTED))) return false;
  // A read inside the lease: what the last look vouched for still holds.
  if (proof == CHG_PROOF_READ && file_lease_holds(state)) return true;
  const int64_t now = file_clock_ns();
  const bool same = chg_file_look(state);
  state->trusted_until = now + file_lease_ns();
  return same;
}

void chg_pair_prove(OpenFileState* state, ChgProof proof, bool kept) {
  if (proof == CHG_PROOF_WRITE) dispute_wait(state);
  if (!kept || (proof == CHG_PROOF_READ && file_lease_holds(state))) return;
  const int64_t now = file_clock_ns();
  chg_file_look(state, proof == CHG_PROOF_READ);
  state->trusted_until = now + file_lease_ns();
}

bool chg_file_look(OpenFileState* state, bool shrunk_only) {
  const FileLook look = file_stamp_look(state, state->data_handle);
  // A writer that announces elsewhere or nowhere holds the dispute byte
  // for as long as it has the file open: this process's segment no longer
  // hears every change, so it keeps nothing on its word until the close.
  // (Under LOCK nobody else has the file open.)
  const bool disputed = state->locked == 0 && state->change_segment != nullptr &&
                        (state->change_flags & CHG_TRUSTED) &&
                        byte_held_elsewhere(state->data_handle, trust_byte(state) + 1);
  if (disputed) distrust(state);
  if (!disputed && (look == FILE_SAME || (shrunk_only && look != FILE_SHRUNK))) return look == FILE_SAME;
  // The file changed unheard, or may have: nothing kept of it is the
  // file's, not the nodes, the records, the counters, nor a mapping of
  // bytes that may no longer be there.
  chg_forget(state);
  state->change_flags &= static_cast<uint8_t>(~CHG_WORDS);
  key_cache_clear();
  rcache_drop(state);
  if (state->file_type != FILE_SORT) isam_cache_drop();
  if (look == FILE_SHRUNK) hmap_drop(state);
  // A LOCKed classic file's counters are kept in the open file itself:
  // read again now, or a later operation would trust them once the file
  // looks settled. (A failed read leaves the status to the operation's own
  // reads of the file.)
  if (state->locked != 0 && state == g_cur_file && state->file_type == FILE_SORT && state->index_type == 3) {
    const ErrorFlagWord status = g_io_status;
    key_refresh_counts();
    g_io_status = status;
  }
  return false;
}

bool chg_op_unchanged(const OpenFileState* state) {
  const ChangeSegment* seg = state->change_segment;
  if (seg == nullptr || !(state->change_flags & CHG_SEEN)) return false;
  // The reads of the file before this load are done: an acquire fence
  // keeps every earlier load before the one of the number (a writer moves
  // it with a read-modify-write before its first store), as a sequence
  // lock's reader needs; a full fence would cost the scan's READ a
  // tenth of its time for an order between stores and loads nothing here
  // relies on.
  std::atomic_thread_fence(std::memory_order_acquire);
  return seg->changes.load(std::memory_order_acquire) == state->change_seen;
}

bool chg_counts_vouch(const OpenFileState* state) { return state->segment_doubted == 0; }

bool chg_op_in_lease(const OpenFileState* state) { return file_lease_ended_in_time(state); }

void chg_write_note(OpenFileState* state) {
  ChangeSegment* seg = state->change_segment;
  if (seg == nullptr || (state->change_flags & CHG_CHANGING) || !writable_of(state)) return;
  uint32_t others = seg->writers.fetch_add(1, std::memory_order_acq_rel);
  uint64_t before = seg->changes.fetch_add(1, std::memory_order_acq_rel);
  state->change_begun = before;
  state->change_flags |= CHG_CHANGING;
  // Alone: nobody else was changing the file, and nobody began since this
  // operation read the change number.
  bool alone = others == 0 && (state->change_flags & CHG_SEEN) && before == state->change_seen;
  if (alone) {
    state->change_flags |= CHG_ALONE;
  } else {
    state->change_flags &= static_cast<uint8_t>(~CHG_ALONE);
  }
}

void chg_op_end(OpenFileState* state) {
  ChangeSegment* seg = state->change_segment;
  if (seg == nullptr) return;
  uint8_t& flags = state->change_flags;
  if (flags & CHG_CHANGING) {
    // A pair's stretches the change opened close after its last byte and
    // before it stops counting as in progress.
    if (writable_of(state)) {
      isam_regions_close(IsamChangeMap{&seg->announced, &seg->writers, seg->region_changes, &seg->untracked});
    }
    uint64_t before = seg->changes.fetch_add(1, std::memory_order_acq_rel);
    seg->writers.fetch_sub(1, std::memory_order_acq_rel);
    bool alone = (flags & CHG_ALONE) && before == state->change_begun + 1;
    flags &= static_cast<uint8_t>(~(CHG_CHANGING | CHG_ALONE | CHG_SEEN));
    if (alone && (flags & CHG_TRUSTED)) file_stamp_after_change(state, state->data_handle);
    if (alone) {
      state->cache_epoch = before + 1;
      flags |= CHG_EPOCH;
    } else {
      flags &= static_cast<uint8_t>(~CHG_EPOCH);
    }
    return;
  }
  if (!(flags & CHG_SEEN)) return;
  flags &= static_cast<uint8_t>(~CHG_SEEN);
  // Nothing began while the operation ran: what it read holds.
  if (seg->changes.load(std::memory_order_acquire) == state->change_seen) {
    state->cache_epoch = state->change_seen;
    flags |= CHG_EPOCH;
  } else {
    flags &= static_cast<uint8_t>(~CHG_EPOCH);
  }
}

bool chg_records_kept(const OpenFileState* state) {
  return state->change_segment != nullptr &&
         (g_file_cache_current || (state->locked != 0 && (state->change_flags & CHG_TRUSTED)));
}

void chg_forget(OpenFileState* state) { state->change_flags &= static_cast<uint8_t>(~CHG_EPOCH); }

void chg_region_count(OpenFileState* state, uint64_t region, int delta) {
  ChangeSegment* seg = state->change_segment;
  if (seg == nullptr) return;
  std::atomic<uint32_t>* bucket = &seg->lock_buckets[bucket_of(region)];
  if (!writable_of(state)) {
    if (state->reader_state == RDC_UNTRIED && delta > 0) map_reader_counts(state);
    if (state->reader_state != RDC_MAPPED) return;
    bucket = &state->reader_counts->buckets[bucket_of(region)];
  }
  std::atomic<uint32_t>& b = *bucket;
  if (delta > 0) {
    b.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  uint32_t held = b.load(std::memory_order_acquire);
  while (held != 0 && !b.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) {
  }
}

bool chg_pair_words(const OpenFileState* state, ChgPairWords* out) {
  ChangeSegment* seg = state->change_segment;
  if (seg == nullptr || !writable_of(state)) return false;
  out->announced = &seg->announced;
  out->writers = &seg->writers;
  out->regions = seg->region_changes;
  out->untracked = &seg->untracked;
  return true;
}

void chg_pair_settle(OpenFileState* state) {
  ChangeSegment* seg = state->change_segment;
  if (seg == nullptr || !writable_of(state) || (state->change_flags & CHG_CHANGING) != 0) return;
  if (seg->writers.load(std::memory_order_acquire) == 0) return;
  // Every change runs under the use byte held exclusively and stops
  // counting before the byte is let go; this process holds the byte and
  // has no change open, so the count is what writers that died left.
  isam_regions_repair(IsamChangeMap{&seg->announced, &seg->writers, seg->region_changes, &seg->untracked});
  seg->writers.store(0, std::memory_order_seq_cst);
}

bool chg_region_free(OpenFileState* state, uint64_t region) {
  const ChangeSegment* seg = state->change_segment;
  if (seg == nullptr || !(state->change_flags & CHG_TRUSTED)) return false;
  const uint32_t b = bucket_of(region);
  if (seg->lock_buckets[b].load(std::memory_order_acquire) != 0) return false;
  if (state->reader_state == RDC_NONE) return true;
  if (state->reader_state == RDC_UNTRIED) map_reader_counts(state);
  return state->reader_state == RDC_MAPPED && state->reader_counts->buckets[b].load(std::memory_order_acquire) == 0;
}

bool chg_segment_path(const struct stat& file, char* out, size_t size, const char* kind) {
  return segment_path(file, out, size, kind);
}
