#include "files/file_cache.h"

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

}  // namespace

bool file_cache_enabled() {
  if (s_enabled < 0) {
    const char* v = std::getenv("VELLUM_FILE_CACHE");
    s_enabled = !(v != nullptr && (std::strcmp(v, "0") == 0 || strcasecmp(v, "off") == 0 ||
                                   strcasecmp(v, "no") == 0));
  }
  return s_enabled != 0;
}

bool file_cache_local_fs(int fd) {
  struct statfs fs;
  if (fd < 0 || fstatfs(fd, &fs) != 0) return false;
  const int64_t type = static_cast<int64_t>(static_cast<uint32_t>(fs.f_type));
  for (int64_t shared : SHARED_FS) {
    if (type == shared) return false;
  }
  return true;
}

bool file_cache_allowed(int fd) { return file_cache_enabled() && file_cache_local_fs(fd); }

bool g_file_cache_current = false;
uint8_t g_unlocked_read = 0;
void (*g_unlocked_read_hook)() = nullptr;
