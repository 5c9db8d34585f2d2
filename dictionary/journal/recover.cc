// The recovery of a transaction a crash left unfinished: the log read
// whole, each change record matched to its file through the latest "OP"
// of its channel before it, and undone newest first under the record
// locks every task takes:
//   - a record that still equals its logged new image gets its before
//     image back; an insert that still equals it is removed;
//   - a record whose deferred remove COMMIT applied is put back;
//   - a record equal to its before image is already undone;
//   - anything else was changed by another task since: a conflict, left
//     as it is and reported.
// Then the files are synced and "TR" appended, so that LOGOPEN goes on.
#include "dictionary/journal/recover.h"
#include "dictionary/printable.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/journal/journal_reader.h"
#include "dictionary/journal/transaction.h"
#include "dictionary/journal/txn_scan.h"
#include "files/io.h"
#include "files/local_driver.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"
#include "interpreter/task_id.h"

namespace {

constexpr uint64_t LOG_SIZE_MAX = 1ull << 30;

struct Record {
  uint64_t offset;
  uint32_t length;
  char type[2];
  uint16_t channel;
};

// A data file opened for the restore as any task opens it: the local
// driver, a shared open, record locks.
struct DataFile {
  DeviceEntry device{};
  OpenFileState state{};
  ChannelContext ctx{};  // its own position and record lock
  bool open = false;
};

class Printer {
 public:
  Printer(TxnRecoverPrint print, void* context) : print_(print), context_(context) {}
  template <class... A>
  void line(const char* format, A... args) {
    char text[1024];
    std::snprintf(text, sizeof text, format, args...);
    if (print_ != nullptr) print_(context_, text);
  }

 private:
  TxnRecoverPrint print_;
  void* context_;
};

std::string printable(const uint8_t* p, uint32_t n) { return dict_printable(p, n); }

uint32_t trimmed(const uint8_t* p, uint32_t n) {
  while (n > 0 && p[n - 1] == 0) --n;
  return n;
}

bool same(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
  an = trimmed(a, an);
  bn = trimmed(b, bn);
  return an == bn && (an == 0 || std::memcmp(a, b, an) == 0);
}

// The "OP" body's file name: after the letter, the 16-bit length and, for
// a linked channel's letters, the 8-byte logical name.
std::string op_file_name(const uint8_t* r, uint32_t length) {
  const uint32_t trailer = r[length - 1] + 3u;
  if (trailer > length - JRH_SIZE) return {};
  const uint8_t* body = r + JRH_SIZE;
  const uint32_t n = length - JRH_SIZE - trailer;
  if (n < 3) return {};
  const uint8_t letter = body[0];
  uint32_t at = 3;
  if (letter == 'D' || letter == 'c' || letter == 't' || letter == 'L' || letter == 'd') at += 8;
  if (at >= n) return {};
  return std::string(reinterpret_cast<const char*>(body + at), n - at);
}

// The disk of the configuration a folder lies on (the longest path that
// contains it), or null when no configuration names one.
const DeviceEntry* disk_of(const std::string& dir) {
  char real_dir[PATH_MAX];
  if (realpath(dir.c_str(), real_dir) == nullptr) return nullptr;
  const DeviceEntry* best = nullptr;
  size_t best_n = 0;
  for (uint32_t i = 0; g_device_table != nullptr && i < g_device_count; ++i) {
    const DeviceEntry* d = &g_device_table[i];
    if (d->in_use == 0 || d->device_class != DEVCLASS_DISK || d->argument_length == 0) continue;
    char native[OS_PATH_MAX];
    char real[PATH_MAX];
    if (file_os_native_path(d->argument, d->argument_length, native, sizeof native) != 0 ||
        realpath(native, real) == nullptr) {
      continue;
    }
    const size_t n = std::strlen(real);
    const bool inside = std::strncmp(real_dir, real, n) == 0 && (real_dir[n] == 0 || real_dir[n] == '/' || n == 1);
    if (inside && n > best_n) {
      best = d;
      best_n = n;
    }
  }
  return best;
}

// The kinds whose changes are undone: keyed (classic and large-format),
// INDEXED, and MSORT and SISAM pairs.
bool restorable_type(uint8_t type) {
  return type == FILE_INDEXED || type == FILE_SORT || type == FILE_MSORT || type == FILE_SISAM;
}

// Closes an opened file through its own driver (a pair closes both of
// its files).
void close_data_file(DataFile* f) {
  g_io_status = 0;
  g_io_op = CHAN_OP_CLOSE;
  g_cur_driver();
  g_io_status = 0;
  f->open = false;
}

bool open_data_file(DataFile* f, const std::string& name) {
  char native[OS_PATH_MAX];
  if (file_os_native_path(name.data(), name.size(), native, sizeof native) != 0) return false;
  std::string path = native;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dir.size() > DEVICE_ARGUMENT_MAX || base.size() >= OFS_NAME_MAX) return false;
  // Record locks must fall where every task puts them: the settings of
  // the file's disk in the configuration, else those a DEV line without
  // lock fields gives.
  const DeviceEntry* disk = disk_of(dir);
  if (disk != nullptr) {
    f->device = *disk;
  } else {
    f->device.lock_base = IPL_LOCK_BASE;
    f->device.lock_code_t = 1;
    f->device.lock_code_d = 1;
  }
  std::memcpy(f->device.name, "D0", 2);
  std::memcpy(f->device.argument, dir.data(), dir.size());
  f->device.argument[dir.size()] = 0;
  f->device.argument_length = static_cast<uint8_t>(dir.size());
  f->device.device_class = DEVCLASS_DISK;
  f->device.in_use = 1;
  if (disk == nullptr) ipl_dev_check_ntfs(&f->device);
  OpenFileState* s = &f->state;
  s->data_handle = -1;
  s->index_handle = -1;
  s->in_use = 1;
  s->use_count = 1;
  s->device = &f->device;
  s->access_kind = ACCESS_LOCAL;
  std::memcpy(s->name, base.data(), base.size());
  s->name_len = static_cast<uint8_t>(base.size());
  file_name_tail(s->name, s->name_len, s->short_name);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_file = s;
  g_cur_device = &f->device;
  g_cur_driver = file_local_driver;
  g_channel_no = 1;
  // The open picks the file's own driver (a large-format file's, a
  // pair's), which then completes it, as OPEN does.
  for (uint32_t op : {CHAN_OP_OPEN, CHAN_OP_COMPLETE_OPEN}) {
    g_io_op = op;
    g_io_status = 0;
    g_cur_driver();
    if (g_io_status != 0) {
      if (op == CHAN_OP_COMPLETE_OPEN) close_data_file(f);
      return false;
    }
  }
  f->open = true;
  f->ctx = g_cur_chan_ctx;
  return restorable_type(s->file_type);
}

// Makes the file current, with its own channel context (its driver too).
void select(DataFile* f) {
  OpenFileState* s = &f->state;
  g_cur_chan_ctx = f->ctx;
  g_cur_file = s;
  g_cur_device = &f->device;
  g_cur_file_type = s->file_type;
  g_cur_key_len = s->key_len;
  g_cur_rec_len = s->rec_len;
  g_cur_chan_ctx.size_given = 0;
  g_channel_no = 1;
}

ErrorFlagWord call(uint32_t op, uint8_t stmt, const TxnImage& v, const uint8_t* rec, uint32_t rec_n) {
  const bool by_key = v.letter == 'T' || v.letter == 'W';
  if (!txn_put_io_buffer(v.section1, by_key ? v.key_len : 0, rec, rec_n)) return ERRF_FAILED | ERRF_CAPACITY;
  g_opt_key_given = by_key ? 1 : 0;
  g_opt_ind_given = by_key ? 0 : 1;
  if (!by_key) {
    g_cur_rec_index = static_cast<uint32_t>(v.position);
    g_cur_rec_index_hi = static_cast<uint32_t>(v.position >> 32);
  }
  const ErrorFlagWord status = txn_driver_call(op, stmt);
  g_opt_key_given = 0;
  g_opt_ind_given = 0;
  return status;
}

void release_extract() {
  g_io_status = 0;
  g_io_op = CHAN_OP_RELEASE_LOCK;
  g_cur_driver();
  g_io_status = 0;
}

enum Outcome { RESTORED, ALREADY, CONFLICT, FAILED };

// A state an older change of the same record left it in: its before
// image, or no record before an insert. A restore that died part-way
// (a ROLLBACK cut short) leaves the record in one of these.
struct Deeper {
  bool absent;
  const uint8_t* bytes;
  uint32_t n;
};

bool same_record(const TxnImage& a, const TxnImage& b) {
  const bool key_a = a.letter == 'T' || a.letter == 'W';
  const bool key_b = b.letter == 'T' || b.letter == 'W';
  if (key_a != key_b) return false;
  if (!key_a) return a.position == b.position;
  return a.key_len == b.key_len && std::memcmp(a.section1, b.section1, a.key_len) == 0;
}

bool in_deeper(const std::vector<Deeper>& deeper, bool found, const uint8_t* cur, uint32_t cur_n) {
  for (const Deeper& d : deeper) {
    if (!found && d.absent) return true;
    if (found && !d.absent && same(cur, cur_n, d.bytes, d.n)) return true;
  }
  return false;
}

// One change undone on its open file.
Outcome undo(const TxnImage& v, const std::vector<Deeper>& deeper, std::string* what) {
  const bool by_key = v.letter == 'T' || v.letter == 'W';
  const uint32_t kl = by_key ? v.key_len : 0;
  const uint8_t* new_image = v.section1 + kl;
  const uint32_t new_n = v.section1_len - kl;
  const uint8_t* before = v.section2;
  const uint32_t before_n = v.section2 != nullptr ? v.section2_len : 0;
  const bool records = g_cur_rec_len != 0;
  *what = by_key ? "key " + printable(v.section1, kl) : "record " + std::to_string(v.position);
  const ErrorFlagWord read = call(CHAN_OP_READ, local_stmt::EXTRACT_RECORD, v, nullptr, 0);
  const bool found = read == 0;
  if (!found && read != (ERRF_FAILED | ERRF_KEY)) return FAILED;
  uint32_t cur_n = 0;
  const uint8_t* cur = nullptr;
  if (found) {
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
    cur_n = records ? n : 0;
    cur = g_io_buffer + g_cur_key_len + 2;
  }
  std::vector<uint8_t> current(cur, cur + cur_n);
  Outcome out = CONFLICT;
  ErrorFlagWord st = 0;
  if (std::memcmp(v.type, "RM", 2) == 0) {
    // COMMIT removes only after "TC": a missing record was removed by it.
    if (!found) {
      st = call(CHAN_OP_WRITE, local_stmt::WRITE, v, before, records ? before_n : 0);
      out = st == 0 ? RESTORED : FAILED;
    } else {
      out = !records || same(current.data(), cur_n, before, before_n) ? ALREADY : CONFLICT;
    }
  } else if (std::memcmp(v.type, "IN", 2) == 0) {
    if (!found) {
      out = ALREADY;
    } else if (!records || same(current.data(), cur_n, new_image, new_n)) {
      st = call(CHAN_OP_REMOVE, local_stmt::WRITE, v, nullptr, 0);
      out = st == 0 ? RESTORED : FAILED;
    }
  } else if (found) {
    if (same(current.data(), cur_n, new_image, new_n)) {
      st = call(CHAN_OP_WRITE, local_stmt::WRITE, v, before, before_n);
      out = st == 0 ? RESTORED : FAILED;
    } else if (same(current.data(), cur_n, before, before_n)) {
      out = ALREADY;
    }
  }
  if (out == CONFLICT && in_deeper(deeper, found, current.data(), cur_n)) out = ALREADY;
  // A restore is a change like any other: journaled when the
  // configuration journals.
  if (out == RESTORED) txn_journal_undo(v);
  release_extract();
  return out;
}

bool lock_log(int fd) {
  for (uint64_t base : {LOCK_BASE_DEFAULT, LOCK_BASE_HIGH}) {
    if (lock_os_call(fd, lock_file_byte(base), LOCK_TASK_RANGE, 2) != 0) return false;
  }
  return true;
}

// The end record appended at the end of the records, with the end marker.
bool append_end(int fd, uint64_t at) {
  uint8_t r[JRN_RECORD_MIN + JRN_END_MARKER] = {};
  const JournalRecordHead head{CHAN_TXN_LOG, {'T', 'R'}, static_cast<uint32_t>(time(nullptr)), 0, 0};
  uint32_t length = 0;
  jrn_encode_record(r, JRN_RECORD_MIN, head, nullptr, 0, false, nullptr, 0, nullptr, 0, &length);
  std::memset(r + JRN_RECORD_MIN, 0xFF, JRN_END_MARKER);
  return pwrite(fd, r, sizeof r, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof r) && os_fsync(fd) == 0;
}

}  // namespace

int txn_master_slot_name(const char* config_folder, int32_t task_no, char* out, uint32_t cap) {
  const std::string path = std::string(config_folder) + "Master.Log";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || task_no < 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  char slot[MASTER_SLOT_SIZE + 1] = {};
  const ssize_t got = pread(fd, slot, MASTER_SLOT_SIZE, static_cast<off_t>(jrn_master_slot_offset(task_no)));
  ::close(fd);
  if (got <= 0 || slot[0] == 0) return -1;
  const size_t n = strnlen(slot, MASTER_SLOT_SIZE);
  if (n + 1 > cap) return -1;
  std::memcpy(out, slot, n + 1);
  return 0;
}

int txn_recover_log(const char* path, int mode, TxnRecoverPrint print, void* context) {
  Printer p(print, context);
  const bool restore = mode != TXN_RECOVER_REPORT;
  char native[OS_PATH_MAX];
  if (file_os_native_path(path, std::strlen(path), native, sizeof native) != 0) {
    p.line("%s: cannot be named on this system", path);
    return TXN_RECOVER_FAILED;
  }
  const int fd = ::open(native, (restore ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    p.line("%s: cannot be opened: %s", path, std::strerror(errno));
    return TXN_RECOVER_FAILED;
  }
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    lock_os_forget(*f);
    ::close(*f);
    delete f;
  });
  // The log of a live task is LOCKed by it: never touched here.
  if (restore ? !lock_log(fd) : lock_os_probe(fd, lock_file_byte(LOCK_BASE_HIGH), LOCK_TASK_RANGE, 1) == 1 ||
                                    lock_os_probe(fd, lock_file_byte(LOCK_BASE_DEFAULT), LOCK_TASK_RANGE, 1) == 1) {
    p.line("%s: open in a running task", path);
    return TXN_RECOVER_FAILED;
  }
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || static_cast<uint64_t>(end) > LOG_SIZE_MAX) {
    p.line("%s: cannot be read", path);
    return TXN_RECOVER_FAILED;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(end));
  if (end > 0 && pread(fd, bytes.data(), bytes.size(), 0) != end) {
    p.line("%s: cannot be read", path);
    return TXN_RECOVER_FAILED;
  }
  TxnLogReport report;
  const int state = txn_scan_log(
      [](void* c, uint64_t at, uint8_t* out, uint32_t n) -> int64_t {
        const auto* b = static_cast<const std::vector<uint8_t>*>(c);
        if (at > b->size()) return -1;
        const uint64_t k = b->size() - at < n ? b->size() - at : n;
        std::memcpy(out, b->data() + at, k);
        return static_cast<int64_t>(k);
      },
      &bytes, bytes.size(), &report);
  if (state == TXN_LOG_NOT_A_LOG) {
    p.line("%s: not a transaction log", path);
    return TXN_RECOVER_FAILED;
  }
  if (state == TXN_LOG_NONE) {
    p.line("%s: no transaction", path);
    return TXN_RECOVER_OK;
  }
  if (state == TXN_LOG_FINISHED) {
    p.line("%s: last transaction finished", path);
    return TXN_RECOVER_OK;
  }
  // The records up to the end, and the file of every channel as the
  // latest "OP" before each change names it.
  std::vector<Record> changes;
  std::vector<std::string> names;
  std::map<uint16_t, std::string> open_files;
  for (uint64_t at = LOGH_SIZE_BYTES; at < report.end;) {
    const uint8_t* r = bytes.data() + at;
    Record rec{at, mem_load_be_dword(r + JRH_LENGTH), {static_cast<char>(r[JRH_TYPE]), static_cast<char>(r[JRH_TYPE + 1])},
               mem_load_be_word(r + JRH_CHANNEL)};
    if (rec.channel == CHAN_INTERNAL) rec.channel = mem_load_be_word(r + JRH_OP_CHANNEL);
    if (std::memcmp(rec.type, "OP", 2) == 0) open_files[rec.channel] = op_file_name(r, rec.length);
    if (at > report.tb_offset && txn_is_change_type(rec.type)) {
      changes.push_back(rec);
      const auto it = open_files.find(rec.channel);
      names.push_back(it != open_files.end() ? it->second : std::string());
    }
    at += rec.length;
  }
  char task[TASK_ID_SIZE + 1] = {};
  std::memcpy(task, bytes.data() + LOGH_TASK_ID, TASK_ID_SIZE);
  const time_t begun = static_cast<time_t>(report.tb_time);
  tm utc{};
  gmtime_r(&begun, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &utc);
  p.line("%s: unfinished transaction of task %s begun %s, %zu changes", path, task, stamp, changes.size());
  std::vector<std::string> files;
  for (const std::string& n : names) {
    bool seen = false;
    for (const std::string& f : files) seen = seen || f == n;
    if (!seen) files.push_back(n);
  }
  for (const std::string& f : files) p.line("  file %s", f.empty() ? "(not named by the log)" : f.c_str());
  if (!restore) {
    for (size_t i = 0; i < changes.size(); ++i) {
      TxnImage v;
      const Record& c = changes[i];
      if (!txn_parse_image(bytes.data() + c.offset, c.length, &v)) {
        p.line("  %.2s at %llu: damaged record", c.type, static_cast<unsigned long long>(c.offset));
        continue;
      }
      const bool by_key = v.letter == 'T' || v.letter == 'W';
      p.line("  %.2s %s %s in %s", c.type, by_key ? "key" : "record",
             by_key ? printable(v.section1, v.key_len).c_str() : std::to_string(v.position).c_str(),
             names[i].c_str());
    }
    return TXN_RECOVER_OK;
  }
  std::map<std::string, std::unique_ptr<DataFile>> opened;
  int conflicts = 0;
  int failures = 0;
  for (size_t i = changes.size(); i-- > 0;) {
    const Record& c = changes[i];
    TxnImage v;
    if (!txn_parse_image(bytes.data() + c.offset, c.length, &v)) {
      p.line("  %.2s at %llu: damaged record, not undone", c.type, static_cast<unsigned long long>(c.offset));
      ++failures;
      continue;
    }
    auto& f = opened[names[i]];
    if (f == nullptr) {
      f = std::make_unique<DataFile>();
      if (names[i].empty() || !open_data_file(f.get(), names[i])) {
        p.line("  %s: cannot be opened as a keyed, INDEXED, MSORT or SISAM file", names[i].c_str());
      }
    }
    if (!f->open || !restorable_type(f->state.file_type)) {
      ++failures;
      continue;
    }
    // The states older changes of the same record would leave.
    std::vector<Deeper> deeper;
    for (size_t j = i; j-- > 0;) {
      TxnImage w;
      if (names[j] != names[i] || !txn_parse_image(bytes.data() + changes[j].offset, changes[j].length, &w) ||
          !same_record(v, w)) {
        continue;
      }
      if (std::memcmp(w.type, "IN", 2) == 0) {
        deeper.push_back({true, nullptr, 0});
      } else {
        deeper.push_back({false, w.section2, w.section2 != nullptr ? w.section2_len : 0});
      }
    }
    select(f.get());
    std::string what;
    const Outcome o = undo(v, deeper, &what);
    f->ctx = g_cur_chan_ctx;
    const char* verb = o == RESTORED ? "restored" : o == ALREADY ? "already undone" : o == CONFLICT ? "CONFLICT: changed by another task, left" : "FAILED";
    p.line("  %.2s %s in %s: %s", c.type, what.c_str(), names[i].c_str(), verb);
    if (o == CONFLICT) ++conflicts;
    if (o == FAILED) ++failures;
  }
  // Synced as COMMIT syncs them (both files of a pair), then closed.
  txn_forget_written();
  for (auto& [name, f] : opened) {
    if (f->open) txn_note_written(&f->state);
  }
  const bool synced = txn_sync_written() == 0;
  txn_forget_written();
  for (auto& [name, f] : opened) {
    if (!f->open) continue;
    select(f.get());
    close_data_file(f.get());
  }
  g_cur_file = nullptr;
  if (!synced) {
    p.line("%s: the restored files cannot be synced; the log is left unfinished", path);
    p.line("  run vellumtx --restore %s again once the disk takes writes", path);
    return TXN_RECOVER_FAILED;
  }
  if (failures > 0 && mode != TXN_RECOVER_ABANDON) {
    // LOGOPEN keeps refusing this log (65) until it is ended: say how.
    p.line("%s: %d changes could not be undone; the log is left unfinished", path, failures);
    p.line("  put back or free the files named above and run vellumtx --restore %s again,", path);
    p.line("  or end it with those changes left as they are: vellumtx --restore --abandon %s", path);
    return TXN_RECOVER_FAILED;
  }
  if (!append_end(fd, report.end)) {
    p.line("%s: the end record cannot be written", path);
    return TXN_RECOVER_FAILED;
  }
  if (failures > 0) {
    p.line("%s: transaction ended, %d changes left as they are", path, failures);
    return TXN_RECOVER_CONFLICTS;
  }
  p.line("%s: transaction undone%s", path, conflicts > 0 ? ", with conflicts" : "");
  return conflicts > 0 ? TXN_RECOVER_CONFLICTS : TXN_RECOVER_OK;
}
