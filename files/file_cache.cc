#include "files/file_cache.h"

#include "files/native.h"
#include "interpreter/channel.h"

#include <strings.h>
#include <sys/vfs.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int s_enabled = -1;  // unread

// Magic numbers of the file systems whose files another machine can
// change (statfs(2), linux/magic.h).
constexpr int64_t SHARED_FS[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (sshfs and the like)
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x01021997,  // 9P
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
    0x0BD00BD0,  // Lustre
};

// The file systems on which overwriting a block already written never
// allocates (no copy on write): a store into the page cache cannot fail there.
constexpr long FS_EXT = 0xEF53;
constexpr long FS_TMPFS = 0x01021994;

}  // namespace

bool file_cache_enabled() {
  if (s_enabled < 0) {
    const char* v = std::getenv("VELLUM_FILE_CACHE");
    s_enabled = !(v != nullptr && (std::strcmp(v, "0") == 0 || strcasecmp(v, "off") == 0 ||
                                   strcasecmp(v, "no") == 0));
  }
  return s_enabled != 0;
}

namespace {

bool local_type(const struct statfs& fs) {
  const int64_t type = static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
  for (int64_t shared : SHARED_FS) {
    if (type == shared) return false;
  }
  return true;
}

}  // namespace

bool file_cache_local_fs(int fd) {
  struct statfs fs;
  if (fd < 0) return false;
  ++g_stat_os_calls;
  if (fstatfs(fd, &fs) != 0) return false;
  return local_type(fs);
}

bool file_cache_allowed(int fd) { return file_cache_enabled() && file_cache_local_fs(fd); }

namespace {

// The answers of the open files, by state and descriptor. A state and its
// descriptor stand for one open: the native layer's opens and closes
// forget the state's answer; a slot taken for another open is asked again.
struct FsAnswer {
  const OpenFileState* state;  // null: free
  int fd;
  uint8_t kind;
  uint32_t block;
};
constexpr int FS_ANSWERS = 32;
FsAnswer g_fs_answers[FS_ANSWERS];
int g_fs_next = 0;

int g_fs_held = 0;  // slots holding an answer

FsAnswer* answer_of(const OpenFileState* state) {
  if (g_fs_held == 0) return nullptr;
  for (FsAnswer& a : g_fs_answers) {
    if (a.state == state) return &a;
  }
  return nullptr;
}

const FsAnswer& fs_answer(const OpenFileState* state) {
  const int fd = state->data_handle;
  FsAnswer* a = answer_of(state);
  if (a != nullptr && a->fd == fd) return *a;
  if (a == nullptr) {
    a = &g_fs_answers[g_fs_next];
    g_fs_next = (g_fs_next + 1) % FS_ANSWERS;
    if (a->state == nullptr) ++g_fs_held;
  }
  ++g_stat_fs_queries;
  ++g_stat_os_calls;
  uint8_t kind = FSK_ASKED;
  uint32_t block = 0;
  struct statfs fs;
  if (fd >= 0 && fstatfs(fd, &fs) == 0) {
    if (local_type(fs)) kind |= FSK_LOCAL;
    if (fs.f_type == FS_EXT || fs.f_type == FS_TMPFS) kind |= FSK_IN_PLACE;
    block = fs.f_bsize > 0 ? static_cast<uint32_t>(fs.f_bsize) : 0;
  }
  *a = FsAnswer{state, fd, kind, block};
  return *a;
}

}  // namespace

uint64_t g_stat_fs_queries = 0;

uint8_t file_fs_kind(const OpenFileState* state) { return fs_answer(state).kind; }

uint32_t file_fs_block(const OpenFileState* state) { return fs_answer(state).block; }

void file_fs_forget(const OpenFileState* state) {
  if (FsAnswer* a = answer_of(state)) {
    a->state = nullptr;
    --g_fs_held;
  }
}

bool file_cache_allowed_state(const OpenFileState* state) {
  return file_cache_enabled() && (file_fs_kind(state) & FSK_LOCAL) != 0;
}

bool g_file_cache_current = false;
uint8_t g_unlocked_read = 0;
void (*g_unlocked_read_hook)() = nullptr;
