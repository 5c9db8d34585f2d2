// "Master.Log" in the configuration folder: one slot per task code naming
// that task's open transaction log, so that a transaction a crash left
// unfinished can be found from the task alone.
//
// Slots sit at 80 + 194 x g_task_no with 64-bit offsets: task codes of
// three- and four-character ids reach 24 bits, so the file is sparse and
// may pass 3 GB. Each task writes only its own slot, and a name that does
// not fit a slot is refused rather than cut (a cut name would send a
// recovery to another file).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/native.h"
#include "interpreter/os_env.h"
#include "interpreter/task_id.h"

namespace {

OpenFileState g_master_state;

// The path, short enough to be a state's full name as well.
bool master_path(char* out, size_t cap) {
  const int n = std::snprintf(out, cap, "%sMaster.Log", g_path_config);
  return n > 0 && static_cast<size_t>(n) < cap && static_cast<size_t>(n) < OFS_FULL_PATH_MAX;
}

// Opens the existing file, or creates it (mode 3 refuses a file another
// task created meanwhile; that one is opened then).
bool open_or_create(OpenFileState* s, const char* path, bool* created) {
  *created = false;
  for (int tries = 0; tries < 3; ++tries) {
    g_io_status = 0;
    if (file_os_open_path(s, path, 2) != 0) return true;
    if ((g_io_status & ERRF_NOT_FOUND) == 0) return false;
    g_io_status = 0;
    if (file_os_open_path(s, path, 3) != 0) {
      *created = true;
      return true;
    }
  }
  return false;
}

void close_master(OpenFileState* s) {
  jrn_release_use_lock(s);
  if (s->data_handle >= 0) file_os_close(s);
  s->data_handle = -1;
}

int fail_master(OpenFileState* s, ErrorFlagWord status) {
  close_master(s);
  g_io_status = status;
  return 1;
}

}  // namespace

uint32_t jrn_master_slot_name(OpenFileState* log, uint8_t* out) {
  if (log == nullptr) return 0;
  if (jrn_log_is_remote(log)) return jrn_server_file_name(log, out);
  const uint32_t n = static_cast<uint32_t>(strnlen(log->full_path, OFS_FULL_PATH_MAX));
  std::memcpy(out, log->full_path, n);
  return n;
}

uint64_t jrn_master_slot_offset(int32_t task_no) {
  return LOGH_SIZE_BYTES + static_cast<uint64_t>(MASTER_SLOT_SIZE) * static_cast<uint32_t>(task_no);
}

OpenFileState* jrn_master_state() { return &g_master_state; }

int jrn_open_master_log() {
  OpenFileState* s = &g_master_state;
  jrn_clear_log_state(s);
  char path[OS_PATH_MAX];
  bool created = false;
  bool opened = master_path(path, sizeof path) && open_or_create(s, path, &created);
  // A user's configuration folder that does not exist yet is made, as
  // the first program to keep settings there would.
  if (!opened && (g_io_status & ERRF_NOT_FOUND) != 0 && g_path_config[0] != 0 &&
      mkdir(g_path_config, 0700) == 0) {
    opened = open_or_create(s, path, &created);
  }
  if (!opened || s->read_only != 0) {
    return fail_master(s, ERRF_FAILED | ERRF_NOT_FOUND);
  }
  std::memcpy(s->full_path, path, std::strlen(path) + 1);
  OpenFileState* saved = g_cur_file;
  g_cur_file = s;
  g_io_status = 0;
  const bool locked = lock_file_use(1);
  ErrorFlagWord status = locked ? 0 : ERRF_FAILED | ERRF_TIMEOUT;
  uint8_t header[LOGH_SIZE_BYTES];
  if (status == 0 && (created || file_os_size(s) == 0)) {
    jrn_build_log_header(header, 'M');
    header[LOGH_KIND] = 'm';
    g_io_status = 0;
    if (file_os_write_at(0, header, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES) status = g_io_status | ERRF_FAILED;
  } else if (status == 0) {
    if (file_os_read_at(0, header, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES ||
        !jrn_log_header_is(header, LOGH_SIZE_BYTES, 'm')) {
      status = ERRF_FAILED | ERRF_CORRUPT;
    }
  }
  g_cur_file = saved;
  if (status != 0) return fail_master(s, status);
  g_io_status = 0;
  return 0;
}

ErrorFlagWord jrn_write_master_slot() {
  OpenFileState* s = &g_master_state;
  uint8_t slot[MASTER_SLOT_SIZE + OFS_FULL_PATH_MAX + JRN_SERVER_NAME_MAX] = {};
  const uint32_t n = jrn_master_slot_name(g_cur_file, slot);
  ErrorFlagWord status = 0;
  if (n == 0 || n > MASTER_NAME_MAX) {
    status = ERRF_FAILED | ERRF_NAME_OR_KEY;
  } else if (g_task_no < 0) {
    status = ERRF_FAILED | ERRF_PARAMETER;
  } else {
    std::memset(slot + n, 0, MASTER_SLOT_SIZE - n);
    OpenFileState* saved = g_cur_file;
    g_cur_file = s;
    g_io_status = 0;
    if (file_os_write_at(jrn_master_slot_offset(g_task_no), slot, MASTER_SLOT_SIZE) != MASTER_SLOT_SIZE) {
      status = g_io_status | ERRF_FAILED;
    } else if (os_fsync(s->data_handle) != 0) {
      // After a crash the slot names the log to check: it must be on disk
      // before the log takes a transaction.
      status = ERRF_FAILED | ERRF_GENERAL;
    }
    g_cur_file = saved;
  }
  close_master(s);
  g_io_status = status;
  return status;
}

void jrn_free_master_slot() {
  OpenFileState* s = &g_master_state;
  jrn_clear_log_state(s);
  char path[OS_PATH_MAX];
  if (!master_path(path, sizeof path) || g_task_no < 0) return;
  const ErrorFlagWord status = g_io_status;
  if (file_os_open_path(s, path, 2) != 0) {
    OpenFileState* saved = g_cur_file;
    g_cur_file = s;
    const uint8_t zero = 0;
    file_os_write_at(jrn_master_slot_offset(g_task_no), &zero, 1);
    g_cur_file = saved;
    file_os_close(s);
  }
  s->data_handle = -1;
  g_io_status = status;
}
