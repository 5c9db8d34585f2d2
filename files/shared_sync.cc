#include "files/shared_sync.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "files/change_segment.h"
#include "files/native.h"
#include "interpreter/channel.h"

uint64_t g_stat_syncs_shared = 0;

namespace {

int lock_sync_byte(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = CHG_SYNC_LOCK_BYTE;
  fl.l_len = 1;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLKW, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The second file of an indexed-engine pair holds the keys.
bool has_index_file(const OpenFileState* s) {
  return (s->file_type == FILE_MSORT || s->file_type == FILE_SISAM) && s->index_handle >= 0 &&
         s->index_handle != s->data_handle;
}

int sync_own(OpenFileState* s) {
  if (int e = os_fsync(s->data_handle); e != 0) return e;
  return has_index_file(s) ? os_fsync(s->index_handle) : 0;
}

// Everything asked for before the sync began is covered once it returned.
int lead(OpenFileState* s, const ChgSyncWords& w) {
  const uint64_t start = w.tickets->load(std::memory_order_acquire);
  const int e = sync_own(s);
  if (e != 0) return e;
  uint64_t seen = w.covered->load(std::memory_order_acquire);
  while (seen < start && !w.covered->compare_exchange_weak(seen, start, std::memory_order_acq_rel)) {
  }
  return 0;
}

// The ticket this process last took for each of a few files: when nobody
// else took one since, the file is this process's alone for now and its
// sync takes no lock; once others commit to the file too, every sync
// goes through the lock, so that those who ask while one runs wait for
// it and share the next.
struct LastTicket {
  const void* words;
  uint64_t ticket;
};
LastTicket s_last[4] = {};
uint32_t s_next_slot = 0;

// Others took tickets since this process's last one (or none is known).
bool shared_lately(const ChgSyncWords& w, uint64_t mine) {
  for (LastTicket& t : s_last) {
    if (t.words != w.tickets) continue;
    const bool others = t.ticket + 1 != mine;
    t.ticket = mine;
    return others;
  }
  s_last[s_next_slot] = {w.tickets, mine};
  s_next_slot = (s_next_slot + 1) % 4;
  return true;
}

void count_down(std::atomic<uint32_t>* n) {
  uint32_t seen = n->load(std::memory_order_acquire);
  while (seen != 0 && !n->compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) {
  }
}

}  // namespace

int file_sync_shared(OpenFileState* s) {
  ChgSyncWords w;
  if (!chg_sync_words(s, &w)) return sync_own(s);
  const uint64_t mine = w.tickets->fetch_add(1, std::memory_order_acq_rel) + 1;
  const bool shared = shared_lately(w, mine);
  const uint32_t others = w.syncing->fetch_add(1, std::memory_order_acq_rel);
  int e = 0;
  if (others == 0 && !shared) {
    e = lead(s, w);
  } else if (lock_sync_byte(w.fd, F_WRLCK) != 0) {
    e = sync_own(s);
  } else {
    if (w.covered->load(std::memory_order_acquire) >= mine) {
      file_fault_synced(s->data_handle);
      if (has_index_file(s)) file_fault_synced(s->index_handle);
      ++g_stat_syncs_shared;
    } else {
      e = lead(s, w);
    }
    lock_sync_byte(w.fd, F_UNLCK);
  }
  count_down(w.syncing);
  return e;
}
