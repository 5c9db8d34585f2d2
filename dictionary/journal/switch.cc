// The journal's re-check by name and the switch of a full journal to a
// numbered file.
//
// A switch never replaces a file and writes nothing into the journal
// before the journal has its numbered name:
//   1. create ".tmp" as a new file, holding the exclusive lock on its use
//      byte until step 4; write its header (the old open counter) and "CF";
//   2. rename the journal to its numbered name without replacing;
//   3. append "CA" through the still-open handle; close it;
//   4. rename ".tmp" to the name without replacing.
// A refused step removes ".tmp" and leaves the journal as it was. A task
// that finds no journal but a ".tmp" whose lock it can take knows the
// switcher died, and finishes its work (jrn_recover_switch).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "interpreter/prm.h"
#include "platform/os_clock.h"

uint32_t g_recheck_deadline = 0;

namespace {

OpenFileState g_spare;  // the new journal while a switch builds it

// The journal's own name is converted once per name: the re-check runs
// before every record while a limit is set.
char g_cached_for[sizeof g_log_name];
char g_cached_native[OS_PATH_MAX];

bool native_name(const char* suffix, char* out) {
  if (suffix[0] == 0) {
    if (std::memcmp(g_cached_for, g_log_name, sizeof g_log_name) != 0 || g_cached_native[0] == 0) {
      g_cached_native[0] = 0;
      if (file_os_native_path(g_log_name, strnlen(g_log_name, sizeof g_log_name), g_cached_native,
                              sizeof g_cached_native) != 0) {
        g_cached_native[0] = 0;
        return false;
      }
      std::memcpy(g_cached_for, g_log_name, sizeof g_log_name);
    }
    std::memcpy(out, g_cached_native, std::strlen(g_cached_native) + 1);
    return true;
  }
  char text[sizeof g_log_name + 16];
  std::snprintf(text, sizeof text, "%s%s", g_log_name, suffix);
  return file_os_native_path(text, std::strlen(text), out, OS_PATH_MAX) == 0;
}

bool numbered_native(uint32_t n, char* out) {
  char text[sizeof g_log_name + 16];
  jrn_numbered_name(text, n);
  return file_os_native_path(text, std::strlen(text), out, OS_PATH_MAX) == 0;
}

void stop_journaling() {
  jrn_release_journal_file();
  jrn_channel_entry(0);
  jrn_drop_journal_state();
  g_journal_log.file = nullptr;
  g_log_flags = static_cast<uint8_t>(g_log_flags & ~0x08);
  g_journal_active = 0;
  g_journal_stopped = 1;
}

// The use byte of a journal file: the journal's use lock, and while a
// ".tmp" exists, the sign of a live switcher.
uint64_t use_byte() { return lock_use_byte(LOCK_BASE_HIGH); }

// Reads a whole small file; false when it cannot.
bool read_all(const char* path, std::string* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_size < (1 << 26);
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    ok = pread(fd, out->data(), out->size(), 0) == static_cast<ssize_t>(out->size());
  }
  ::close(fd);
  return ok;
}

// The number a "CF" body continues from, in this journal's form.
bool number_of_cf(const uint8_t* body, uint32_t length, uint32_t* n) {
  return jrn_continued_number(body, length, g_journal_compression != 0, n);
}

uint32_t next_number(uint32_t n) { return n >= 999999 ? 1 : n + 1; }

// The file open on fd is still the one the path names. A ".tmp" opened by
// name may since have become the journal (its switch finished) and
// another switch may have made a new ".tmp": what the lock of the first
// says is not about the second.
bool still_named(int fd, const char* path) {
  struct stat mine;
  struct stat named;
  return fstat(fd, &mine) == 0 && stat(path, &named) == 0 && mine.st_dev == named.st_dev &&
         mine.st_ino == named.st_ino;
}

// The journal's state takes over the new file's handle and locks; its
// place in the open-file table, its channel and its names stay.
void take_file(OpenFileState* j, const OpenFileState* t) {
  j->data_handle = t->data_handle;
  j->os_mode = t->os_mode;
  j->os_kind = t->os_kind;
  j->read_only = t->read_only;
  j->use_lock_held = t->use_lock_held;
  j->file_lock_held = t->file_lock_held;
  j->lock_emulation = t->lock_emulation;
  j->lock_base = t->lock_base;
}

// Writes one record to `state` with the lock held by the caller.
void write_into(OpenFileState* state, const char* type, const char* text) {
  OpenFileState* saved = g_journal_log.file;
  LogState* saved_log = g_cur_log;
  g_journal_log.file = state;
  g_cur_log = &g_journal_log;
  const uint64_t size = g_journal_size;
  jrn_write_record(static_cast<uint32_t>(std::strlen(text)), type,
                   reinterpret_cast<const uint8_t*>(text), 1);
  g_journal_size = size;
  g_journal_log.file = saved;
  g_cur_log = saved_log;
}

}  // namespace

uint32_t jrn_numbered_name(char* out, uint32_t n) {
  const size_t len = strnlen(g_log_name, sizeof g_log_name);
  std::snprintf(out, len + 16, "%s.%06u", g_log_name, n);
  return static_cast<uint32_t>(std::strlen(out));
}

void jrn_timer_start() {
  g_recheck_deadline = static_cast<uint32_t>(os_time_now()) + g_journal_recheck_minutes * 60u;
}

bool jrn_timer_expired() { return g_recheck_deadline < static_cast<uint32_t>(os_time_now()); }

void jrn_io_recheck() {
  if (g_journal_recheck_minutes == 0 || g_journal_limit == 0 || (g_log_flags & 0x08) == 0) return;
  if (!jrn_timer_expired()) return;
  OpenFileState* saved = g_cur_file;
  g_cur_file = g_journal_log.file;
  const ErrorFlagWord status = g_io_status;
  const int r = jrn_reopen_if_switched(1);
  if (r != 0 && r != -1) jrn_report_error(err_flags_to_basic(static_cast<ErrorFlagWord>(r)), g_report_position);
  g_io_status = status;
  g_cur_file = saved;
  jrn_timer_start();
}

void jrn_release_journal_file() {
  OpenFileState* s = g_journal_log.file;
  if (s == nullptr || s->data_handle < 0) return;
  jrn_release_use_lock(s);
  file_os_close(s);
}

int jrn_recover_switch() {
  char name[OS_PATH_MAX];
  char tmp[OS_PATH_MAX];
  if (!native_name("", name) || !native_name(".tmp", tmp)) return 0;
  const int fd = ::open(tmp, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // No ".tmp": no switch under way, or one that ended between the
    // caller's look for the name and this open. The name is then back.
    return access(name, F_OK) == 0 ? 2 : 0;
  }
  int result = 1;        // a live switch: wait for it
  if (lock_os_call(fd, use_byte(), 1, 2) == 0) {
    if (!still_named(fd, tmp)) {
      result = 2;  // that switch is over: look again
    } else if (access(name, F_OK) == 0) {
      // The switcher died before its first rename: the journal is intact.
      ::unlink(tmp);
      result = 2;
    } else {
      std::string bytes;
      uint32_t n = 0;
      // The first record, framed before its body is read: a torn or
      // damaged ".tmp" names no number.
      JournalRecordView cf{};
      const bool ok = read_all(tmp, &bytes) &&
                      jrn_decode_record(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), LOGH_SIZE_BYTES,
                                        &cf) == JRN_READ_OK;
      if (ok && std::memcmp(cf.type, "CF", 2) == 0 && number_of_cf(cf.body, cf.body_len, &n)) {
        // Finish the dead switch: the numbered file's final "CA" unless it
        // already has it, then the new journal under the name.
        char numbered[OS_PATH_MAX];
        std::string old;
        if (numbered_native(n, numbered) && read_all(numbered, &old)) {
          bool has_ca = false;
          for (uint64_t at = LOGH_SIZE_BYTES; at + JRN_RECORD_MIN <= old.size();) {
            const uint8_t* q = reinterpret_cast<const uint8_t*>(old.data()) + at;
            const uint32_t k = mem_load_be_dword(q);
            if (k < JRN_RECORD_MIN || k > old.size() - at) break;
            has_ca = std::memcmp(q + JRH_TYPE, "CA", 2) == 0;
            at += k;
          }
          if (!has_ca) {
            OpenFileState s;
            jrn_clear_log_state(&s);
            char text[sizeof g_log_name + 16];
            jrn_numbered_name(text, n);
            if (file_os_open_path(&s, text, 2) != 0) {
              jrn_numbered_name(text, next_number(n));
              write_into(&s, "CA", text);
              file_os_close(&s);
            }
          }
        }
        result = os_rename_noreplace(tmp, name) == 0 ? 2 : 1;
      } else {
        ::unlink(tmp);  // never got its "CF": nothing was renamed yet
        result = 2;
      }
    }
  }
  lock_os_forget(fd);
  ::close(fd);  // drops the lock with the descriptor
  return result;
}

int jrn_reopen_if_switched(int mode) {
  OpenFileState* s = g_journal_log.file;
  char name[OS_PATH_MAX];
  if (s == nullptr || !native_name("", name)) return static_cast<int>(ERRF_FAILED | ERRF_GENERAL);
  // Once the old handle is let go, the name may vanish again before the
  // open: another task's switch is then between its two renames. Such a
  // miss goes back to waiting for the name, a bounded number of times.
  bool released = false;
  int misses = 0;
  for (;;) {
    struct stat path_st;
    int tries = 0;
    while (stat(name, &path_st) != 0) {
      if (errno != ENOENT) {
        g_report_position = 25;
        return static_cast<int>(ERRF_FAILED | ERRF_GENERAL);
      }
      if (jrn_stop_file_exists()) {
        stop_journaling();
        return -1;
      }
      if (jrn_recover_switch() == 2) continue;
      if (++tries > 5) {
        g_report_position = 24;
        return static_cast<int>(ERRF_FAILED | ERRF_NOT_FOUND);
      }
      os_pause_ms(1000);
    }
    g_journal_size = static_cast<uint64_t>(path_st.st_size);
    if (!released) {
      struct stat handle_st;
      if (fstat(s->data_handle, &handle_st) != 0) {
        g_report_position = 26;
        return static_cast<int>(ERRF_FAILED | ERRF_GENERAL);
      }
      if (handle_st.st_dev == path_st.st_dev && handle_st.st_ino == path_st.st_ino) return 0;
      if (jrn_stop_file_exists()) {
        stop_journaling();
        return -1;
      }
      jrn_release_journal_file();
      released = true;
    }
    bool opened = file_os_open_path(s, s->full_path, 2) != 0;
    if (!opened && mode == 1) {
      os_pause_ms(1000);
      opened = file_os_open_path(s, s->full_path, 2) != 0;
    }
    if (!opened && mode == 0 && ++misses <= 10) continue;
    if (!opened) {
      g_report_position = 27;
      return static_cast<int>(ERRF_FAILED | ERRF_NOT_FOUND);
    }
    released = false;
    s->use_lock_held = 0;
    if (mode == 1) return 0;
    OpenFileState* saved = g_cur_file;
    g_cur_file = s;
    const bool locked = lock_file_use(1);
    g_cur_file = saved;
    if (!locked) {
      g_report_position = 28;
      return static_cast<int>(ERRF_FAILED | ERRF_TIMEOUT);
    }
  }
}

int jrn_switch_file() {
  if (g_journal_limit == 0 || g_journal_size <= g_journal_limit) return 0;
  LogState* saved_log = g_cur_log;
  g_cur_log = &g_journal_log;
  OpenFileState* j = g_journal_log.file;
  if (jrn_stop_file_exists()) {
    stop_journaling();
    g_cur_log = saved_log;
    return -1;
  }
  OpenFileState* saved_file = g_cur_file;
  g_cur_file = j;
  uint8_t header[LOGH_SIZE_BYTES];
  uint8_t first[JRH_SIZE];
  int result = 0;
  uint32_t number = 0;
  if (file_os_read_at(0, header, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES) {
    g_report_position = 29;
    result = static_cast<int>(ERRF_FAILED | ERRF_END_OF_RECORD);
  } else if (file_os_read_at(LOGH_SIZE_BYTES, first, JRH_SIZE) != JRH_SIZE) {
    g_report_position = 30;
    result = static_cast<int>(ERRF_FAILED | ERRF_END_OF_RECORD);
  } else if (std::memcmp(first + JRH_TYPE, "CF", 2) == 0) {
    const uint32_t length = mem_load_be_dword(first);
    std::string rec(length < JRN_RECORD_MIN || length > (1u << 24) ? 0 : length - JRH_SIZE, '\0');
    if (rec.empty() || file_os_read_at(LOGH_SIZE_BYTES + JRH_SIZE, reinterpret_cast<uint8_t*>(rec.data()),
                                       static_cast<uint32_t>(rec.size())) != static_cast<int64_t>(rec.size())) {
      g_report_position = 31;
      result = static_cast<int>(ERRF_FAILED | ERRF_END_OF_RECORD);
    } else {
      const uint32_t m = static_cast<uint8_t>(rec.back());
      if (m + 3u > rec.size() ||
          !number_of_cf(reinterpret_cast<const uint8_t*>(rec.data()), static_cast<uint32_t>(rec.size() - m - 3), &number)) {
        result = -2;  // not a continuation we can follow: leave the file
      }
    }
  } else if (std::memcmp(first + JRH_TYPE, "LO", 2) != 0) {
    result = -2;
  }
  g_cur_file = saved_file;
  if (result != 0) {
    g_cur_log = saved_log;
    return result == -2 ? 0 : result;
  }
  const uint32_t n = next_number(number);
  char name[OS_PATH_MAX];
  char tmp[OS_PATH_MAX];
  char numbered[OS_PATH_MAX];
  char text[sizeof g_log_name + 16];
  if (!native_name("", name) || !native_name(".tmp", tmp) || !numbered_native(n, numbered)) {
    g_cur_log = saved_log;
    g_report_position = 34;
    return static_cast<int>(ERRF_FAILED | ERRF_NAME_OR_KEY);
  }
  // 1. The new journal as ".tmp", locked, with its header and "CF".
  OpenFileState* t = &g_spare;
  jrn_clear_log_state(t);
  std::snprintf(text, sizeof text, "%s.tmp", g_log_name);
  g_io_status = 0;
  bool created = false;
  for (int tries = 0; tries < 3 && !created; ++tries) {
    g_io_status = 0;
    created = file_os_open_path(t, text, 3) != 0;
    if (!created) {
      if (jrn_recover_switch() != 2) break;
      continue;
    }
    // The next journal is created like the first: readable by its owner only.
    fchmod(t->data_handle, 0600);
    g_cur_file = t;
    if (!lock_file_use(1)) {
      file_os_close(t);
      ::unlink(tmp);
      created = false;
      break;
    }
    // Between the create and the lock a task that took the new file for
    // a dead switcher's may have removed it: then it is made again.
    if (!still_named(t->data_handle, tmp)) {
      lock_file_use(0);
      file_os_close(t);
      created = false;
    }
  }
  g_cur_file = t;
  if (!created) {
    g_cur_file = saved_file;
    g_cur_log = saved_log;
    g_report_position = 34;
    return static_cast<int>(ERRF_FAILED | ERRF_NOT_FOUND);
  }
  uint8_t fresh[LOGH_SIZE_BYTES];
  jrn_build_log_header(fresh, 'J');
  std::memcpy(fresh, header, 4);  // the old open counter
  g_io_status = 0;
  const bool header_ok = file_os_write_at(0, fresh, LOGH_SIZE_BYTES) == LOGH_SIZE_BYTES;
  g_cur_file = saved_file;
  jrn_numbered_name(text, n);
  if (header_ok) write_into(t, "CF", text);
  auto abandon = [&](uint32_t position) {
    const ErrorFlagWord status = g_io_status | ERRF_FAILED;
    OpenFileState* cur = g_cur_file;
    g_cur_file = t;
    lock_file_use(0);
    g_cur_file = cur;
    file_os_close(t);
    ::unlink(tmp);
    g_report_position = position;
    g_cur_log = saved_log;
    return static_cast<int>(status);
  };
  if (!header_ok || g_report_position != 0) return abandon(35);
  // 2. The journal under its numbered name, never over another file.
  if (int e = os_rename_noreplace(name, numbered); e != 0) {
    errno = e;
    file_os_errno_to_status();
    return abandon(33);
  }
  // 3. Its final "CA" through the handle still open, then closed.
  jrn_numbered_name(text, next_number(n));
  write_into(j, "CA", text);
  if (j->full_path[0] == 0) std::snprintf(j->full_path, sizeof j->full_path, "%s", g_log_name);
  jrn_release_journal_file();
  // 4. The new journal under the name; it keeps its use lock, which the
  // record writer releases as the journal's.
  if (int e = os_rename_noreplace(tmp, name); e != 0) {
    errno = e;
    file_os_errno_to_status();
    take_file(j, t);
    g_report_position = 37;
    g_cur_log = saved_log;
    return static_cast<int>(g_io_status | ERRF_FAILED);
  }
  take_file(j, t);
  struct stat st;
  g_journal_size = fstat(j->data_handle, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  g_cur_log = saved_log;
  return 0;
}
