#include "platform/os_prefault.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

size_t os_prefault_code() {
#ifdef MADV_POPULATE_READ
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  size_t done = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    unsigned long offset = 0;
    unsigned inode = 0;
    int name_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %*s %u %n", &from, &to, perms, &offset, &inode, &name_at) < 5) continue;
    // Files only (the vDSO and anonymous memory have no inode), and
    // nothing writable: private data pages are copied on their first
    // write anyway.
    if (inode == 0 || perms[0] != 'r' || perms[1] == 'w') continue;
    if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ) == 0) done += to - from;
  }
  std::fclose(maps);
  return done;
#else
  return 0;
#endif
}
