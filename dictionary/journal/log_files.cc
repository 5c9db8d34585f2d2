// Log headers, the record buffer, the stop files and the ".errlog" report.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/task_id.h"
#include "platform/os_clock.h"
#include "values/errors.h"
#include "values/memory.h"

LogState g_journal_log{0, 0, 0, 'J', 0, 0, nullptr};
LogState g_txn_log{0, 0, 0, 'M', 0, 0, nullptr};
LogState* g_cur_log = nullptr;
uint8_t g_journal_active = 0;
uint8_t g_journal_stopped = 0;
uint8_t g_txn_in_progress = 0;
uint32_t g_journal_counter = 0;
uint64_t g_journal_size = 0;
uint64_t g_journal_limit = 0;
uint32_t g_report_position = 0;
char g_log_name[196];
uint8_t* g_jrn_buffer = nullptr;
uint32_t g_jrn_buffer_cap = 0;

namespace {

uint32_t g_sized_for = 0;  // the I/O buffer capacity the record buffer was sized for

// Besides two full I/O-buffer sections, a record can carry an image
// prefix with a 512-character OPT= text, the extension (logical name,
// letter, length, two full paths, "SORT-FILE=" and their lengths), the
// trailer and the transaction log's end marker; compression adds two
// bytes per 32767-byte item.
constexpr uint32_t RECORD_OVERHEAD = JRH_SIZE + 25 + 2 + 512 + 8 + 1 + 2 +
                                     2 * (OFS_FULL_PATH_MAX + 2) + 10 + 2 + 64 + 1 +
                                     JRN_END_MARKER + 64;

uint32_t record_capacity(uint32_t io_cap) {
  const uint32_t sections = 2 * io_cap;
  return sections + 2 * (sections / 32767 + 2) + RECORD_OVERHEAD;
}

// The name plus a suffix, as a Linux path; false when it does not fit.
bool suffixed_native(const char* suffix, char* out, size_t cap) {
  char text[sizeof g_log_name + 16];
  std::snprintf(text, sizeof text, "%s%s", g_log_name, suffix);
  return file_os_native_path(text, std::strlen(text), out, cap) == 0;
}

// One line at the end of the report, through the fault seam.
bool report_write(int fd, const char* text, size_t n) {
  const int64_t let = file_os_fault_write(static_cast<uint32_t>(n));
  if (let < 0) return false;
  const ssize_t w = ::write(fd, text, static_cast<size_t>(let));
  return w == let && static_cast<size_t>(let) == n;
}

}  // namespace

void jrn_build_log_header(uint8_t header[LOGH_SIZE_BYTES], int kind) {
  const bool journal = kind == 'J';
  LogHeaderFields f{};
  f.counter = journal ? g_journal_counter : 0;
  f.kind = journal ? 'a' : 'r';
  f.created = static_cast<uint32_t>(os_time_now());
  uint8_t info[SYS_INFO_SIZE];
  sys_info_record(info);
  std::memcpy(f.os_name, info, 8);
  std::memcpy(f.computer, info + 9, strnlen(reinterpret_cast<const char*>(info + 9), 14));
  static_assert(TASK_ID_SIZE == LOGH_TASK_ID_SIZE);
  std::memcpy(f.task_id, g_task_id, TASK_ID_SIZE);
  if (journal) {
    const uint64_t mb = g_journal_limit / 1048576u;
    f.limit_mb = static_cast<uint16_t>(mb > 0xFFFF ? 0xFFFF : mb);
    f.compression = g_journal_compression;
  }
  f.pid = static_cast<uint32_t>(getpid());
  jrn_put_log_header(header, f);
}

bool jrn_stop_file_exists() {
  char path[OS_PATH_MAX];
  return suffixed_native(".stop", path, sizeof path) && access(path, F_OK) == 0;
}

int jrn_grow_buffers() {
  if (g_jrn_buffer != nullptr && g_io_buffer_cap <= g_sized_for) return 0;
  const uint32_t want = record_capacity(g_io_buffer_cap);
  auto* block = static_cast<uint8_t*>(mem_alloc(want));
  if (block == nullptr) return 1;  // the old block stays
  if (g_jrn_buffer != nullptr) mem_free(g_jrn_buffer);
  g_jrn_buffer = block;
  g_jrn_buffer_cap = want;
  g_sized_for = g_io_buffer_cap;
  return 0;
}

void jrn_clear_log_state(OpenFileState* state) {
  std::memset(state, 0, sizeof *state);
  state->data_handle = -1;
  state->index_handle = -1;
  state->in_use = 1;
  state->access_kind = ACCESS_LOCAL;
  state->file_type = FILE_TEXT;
  // Log files always use the high lock base: every task agrees on the
  // journal's use byte whatever disk the name lies on.
  state->lock_base = LOCK_BASE_HIGH;
}

void jrn_release_use_lock(OpenFileState* state) {
  if (state == nullptr || state->data_handle < 0) return;
  OpenFileState* saved = g_cur_file;
  g_cur_file = state;
  const uint8_t keep = g_keep_use_lock;
  g_keep_use_lock = 0;
  lock_file_use(0);
  g_keep_use_lock = keep;
  g_cur_file = saved;
}

const char* jrn_find_version_text() { return "12/14/26"; }

void jrn_report_error(int error, uint32_t position) {
  g_report_position = position;
  if (g_journal_active == 0) {
    err_raise(g_journal_stopped != 0 ? ERR_RESTART : error);
    return;
  }
  g_io_status = 0;
  const int os_error = static_cast<int>(g_os_errno);
  char path[OS_PATH_MAX];
  if (!suffixed_native(".errlog", path, sizeof path)) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[512];
  const time_t now = os_time_now();
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &local);
  const uint8_t* h = g_jrn_buffer;
  const char type0 = h != nullptr ? static_cast<char>(h[JRH_TYPE]) : ' ';
  const char type1 = h != nullptr ? static_cast<char>(h[JRH_TYPE + 1]) : ' ';
  const unsigned channel = h != nullptr ? mem_load_be_word(h + JRH_CHANNEL) : 0;
  int n = std::snprintf(text, sizeof text,
                        "%s\nLog entry type is %c%c\nChannel is %u\nSilverfallow error is %d\n"
                        "Operating system error is %d\nDebug position is %u\n",
                        stamp, type0, type1, channel, error, os_error, position);
  const char* version = jrn_find_version_text();
  if (std::strlen(version) == 8) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "Basic made on %s", version);
  }
  n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                     "\n==============================\n");
  // Line by line, each at the end of the file: a disk that fills up keeps
  // the lines before it.
  bool ok = n > 0 && static_cast<size_t>(n) < sizeof text;
  for (int at = 0; ok && at < n;) {
    const char* end = static_cast<const char*>(std::memchr(text + at, '\n', static_cast<size_t>(n - at)));
    const int line = end != nullptr ? static_cast<int>(end - text) + 1 - at : n - at;
    ok = report_write(fd, text + at, static_cast<size_t>(line));
    at += line;
  }
  ::close(fd);
  if (ok) return;
  char from[OS_PATH_MAX];
  char to[OS_PATH_MAX];
  if (suffixed_native(".stopx", from, sizeof from) && suffixed_native(".stop", to, sizeof to)) {
    os_rename_noreplace(from, to);
  }
}
