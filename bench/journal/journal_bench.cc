// The journal's record writer beside what its protocol needs and beside
// Berkeley DB's log. N records with 100-byte bodies (the first argument,
// 10^6 by default) and N/10 with 4,000-byte bodies are appended to one
// journal by one process and by four (each a quarter), in three forms:
// without a limit, with a limit (a re-check of the name per record) and
// compressed. In the same run and folder:
//   floor   a loop of use lock, fstat, pwrite at the end and unlock on a
//           plain file: the system calls the protocol needs;
//   bdb     Berkeley DB's log_put of the same bodies in a shared
//           environment, logging on, no flush (its log buffer is in
//           memory, so it beats the floor; the ratio is only reported).
// Prints microseconds per record, wall and CPU (user + system of every
// process of the run; medians of 3 runs), system calls per
// record (counted by strace in a separate run of 2,000 records, or N when
// fewer, when strace is installed) and MB/s, with the ratio of each of ours
// to the floor and of the floor to bdb, and the cost of one stat plus one
// fstat.
//
// Then the record format alone (the journal engine), in memory: N records
// (at most 200,000) with 100-byte bodies made into one journal's bytes and
// read back by the reader, plain and compressed, beside Berkeley DB's
// in-memory log (log_put, then a log cursor's walk) of the same bodies;
// microseconds per record written and read, and the ratio to bdb.
//
//   bench_journal [N [PROCS [RUNS]]]
//
// PROCS 1 or 4 runs only those rows (0: both); RUNS runs per figure (3),
// the median taken. A write that fails or a task that fails aborts the run.
// The journals are in a folder under $TMPDIR, removed when the run ends.
#include <db.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "engines/journal/journal_reader.h"
#include "files/lock_format.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/prm.h"
#include "language/program_store.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

enum Mode { OURS_PLAIN, OURS_LIMIT, OURS_COMPRESSED, FLOOR, BDB, MODE_COUNT };
const char* const MODE_NAMES[MODE_COUNT] = {"journal", "journal, limit", "journal, compressed", "floor", "bdb"};

std::string g_dir;

void body_of(uint64_t i, uint32_t size, uint8_t* out) {
  for (uint32_t b = 0; b < size; ++b) out[b] = static_cast<uint8_t>('a' + (i * 31 + b * 7) % 26);
}

// ---- ours -------------------------------------------------------------------------------
OpenFileState g_data;

bool ours_open(Mode mode) {
  jrn_session_reset();
  g_journal_compression = mode == OURS_COMPRESSED ? 1 : 0;
  std::snprintf(g_log_name, sizeof g_log_name, "%s/Journal", g_dir.c_str());
  // A limit no run reaches: the name is re-checked before every record.
  g_journal_limit = mode == OURS_LIMIT ? (1ull << 40) : 0;
  if (jrn_open_journal(g_log_name) != 1) return false;
  std::memset(&g_data, 0, sizeof g_data);
  g_data.data_handle = -1;
  std::snprintf(g_data.full_path, sizeof g_data.full_path, "/d/DATA");
  return true;
}

void ours_write(const uint8_t* body, uint32_t size) {
  g_cur_file = &g_data;
  g_cur_log = &g_journal_log;
  jrn_write_record(size, "WR", body, 0);
  g_cur_log = nullptr;
}

// ---- the floor ----------------------------------------------------------------------------
int g_floor_fd = -1;
std::vector<uint8_t> g_floor_record;

bool lock_use(int fd, short type) {
  struct flock f{};
  f.l_type = type;
  f.l_whence = SEEK_SET;
  f.l_start = static_cast<off_t>(lock_use_byte(LOCK_BASE_HIGH));
  f.l_len = 1;
  return fcntl(fd, F_OFD_SETLKW, &f) == 0;
}

void floor_write(const uint8_t* body, uint32_t size) {
  // The record as the writer frames it: header, body, trailer.
  g_floor_record.resize(18 + size + 3);
  std::memcpy(g_floor_record.data() + 18, body, size);
  lock_use(g_floor_fd, F_WRLCK);
  struct stat st;
  fstat(g_floor_fd, &st);
  if (pwrite(g_floor_fd, g_floor_record.data(), g_floor_record.size(), st.st_size) < 0) std::abort();
  lock_use(g_floor_fd, F_UNLCK);
}

// ---- Berkeley DB ------------------------------------------------------------------------
DB_ENV* g_env = nullptr;

bool bdb_open() {
  if (db_env_create(&g_env, 0) != 0) return false;
  g_env->set_lg_max(g_env, 256u << 20);
  const std::string home = g_dir + "/bdb";
  return g_env->open(g_env, home.c_str(), DB_CREATE | DB_INIT_LOG | DB_INIT_MPOOL, 0600) == 0;
}

void bdb_write(const uint8_t* body, uint32_t size) {
  DB_LSN lsn;
  DBT d{};
  d.data = const_cast<uint8_t*>(body);
  d.size = size;
  if (g_env->log_put(g_env, &lsn, &d, 0) != 0) std::abort();
}

// ---- one task: count records of size bytes --------------------------------------------
bool task_open(Mode mode) {
  switch (mode) {
    case FLOOR:
      g_floor_fd = ::open((g_dir + "/Floor").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      return g_floor_fd >= 0;
    case BDB: return bdb_open();
    default: return ours_open(mode);
  }
}

void task_close(Mode mode) {
  switch (mode) {
    case FLOOR: ::close(g_floor_fd); break;
    case BDB: g_env->close(g_env, 0); break;
    default: jrn_close_journal(); break;
  }
}

void task_run(Mode mode, uint64_t first, uint64_t count, uint32_t size) {
  std::vector<uint8_t> body(size);
  for (uint64_t i = first; i < first + count; ++i) {
    body_of(i, size, body.data());
    switch (mode) {
      case FLOOR: floor_write(body.data(), size); break;
      case BDB: bdb_write(body.data(), size); break;
      default: ours_write(body.data(), size); break;
    }
  }
}

void fresh_folder() {
  const std::string cmd = "rm -rf '" + g_dir + "'/* && mkdir -p '" + g_dir + "/bdb'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  // Ours: an empty journal for the tasks to open.
  std::ofstream(g_dir + "/Journal").flush();
}

// CPU seconds (user + system) of this process and its waited-for children.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Times {
  double wall;
  double cpu;
};

// Wall and CPU seconds for count records split over procs processes.
Times run_once(Mode mode, uint64_t count, uint32_t size, int procs) {
  fresh_folder();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  if (procs == 1) {
    if (!task_open(mode)) std::abort();
    task_run(mode, 0, count, size);
    task_close(mode);
    return {seconds_since(t0), cpu_seconds() - c0};
  }
  if (mode == BDB) {
    // The environment's regions are made once, before the tasks join them:
    // tasks creating them at once collide.
    if (!bdb_open()) std::abort();
    g_env->close(g_env, 0);
  }
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!task_open(mode)) _exit(2);
      task_run(mode, count * static_cast<uint64_t>(p) / procs, count / procs, size);
      task_close(mode);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  }
  return {seconds_since(t0), cpu_seconds() - c0};
}

Times median_of(int runs, Mode mode, uint64_t count, uint32_t size, int procs) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const Times t = run_once(mode, count, size, procs);
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// System calls of a run of count records in one process, by strace in a
// child of this program: -1 when strace cannot run.
std::string g_strace_out;  // outside the folder, which the traced run empties first

long strace_calls(const char* self, Mode mode, uint64_t count, uint32_t size) {
  const std::string& out = g_strace_out;
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd, "strace -f -c -qq -o '%s' '%s' --one %d %llu %u '%s' > /dev/null 2>&1", out.c_str(),
                self, static_cast<int>(mode), static_cast<unsigned long long>(count), size, g_dir.c_str());
  if (std::system(cmd) != 0) return -1;
  std::ifstream in(out);
  std::string line;
  long calls = -1;
  while (std::getline(in, line)) {
    if (line.find(" total") == std::string::npos) continue;
    std::istringstream f(line);
    std::string pct, secs, per;
    f >> pct >> secs >> per >> calls;
  }
  return calls;
}

double syscalls_per_record(const char* self, Mode mode, uint32_t size, uint64_t n) {
  const uint64_t SAMPLE = std::max<uint64_t>(1, std::min<uint64_t>(2000, n));
  const long base = strace_calls(self, mode, 0, size);
  const long full = strace_calls(self, mode, SAMPLE, size);
  if (base < 0 || full < 0) return -1;
  return static_cast<double>(full - base) / SAMPLE;
}

// ---- the record format alone, beside Berkeley DB's in-memory log ----------------------
constexpr uint64_t FORMAT_MAX = 200000;

struct FormatTimes {
  double write;
  double read;
};

// N records made into one journal in memory, then walked by the reader;
// the walk must give every record back with its body.
FormatTimes format_once(uint64_t n, uint32_t size, bool compress) {
  const uint32_t per = JRH_SIZE + 2 * size + 64;
  std::vector<uint8_t> journal(LOGH_SIZE_BYTES + n * per);
  LogHeaderFields fields{};
  fields.kind = 'a';
  fields.compression = compress ? 1 : 0;
  jrn_put_log_header(journal.data(), fields);
  std::vector<uint8_t> body(size);
  const uint8_t program[] = {'B', 'E', 'N', 'C', 'H'};
  const auto t0 = Clock::now();
  uint64_t at = LOGH_SIZE_BYTES;
  for (uint64_t i = 0; i < n; ++i) {
    body_of(i, size, body.data());
    const JournalRecordHead head{5, {'F', 'X'}, 1700000000, 0, 1};
    uint32_t length = 0;
    if (jrn_encode_record(journal.data() + at, per, head, body.data(), size, compress, nullptr, 10, program,
                          sizeof program, &length) != JRN_WRITE_OK) {
      std::abort();
    }
    at += length;
  }
  const double write = seconds_since(t0);
  struct Count {
    uint64_t records;
    uint64_t bytes;
    bool compressed;
    std::vector<uint8_t> scratch;
  } count{0, 0, compress, std::vector<uint8_t>(2 * size + 64)};
  auto visit = [](const JournalRecordView& v, void* c) {
    auto* k = static_cast<Count*>(c);
    const int64_t got = jrn_record_body(v, k->compressed, k->scratch.data(), static_cast<uint32_t>(k->scratch.size()));
    if (got < 0) std::abort();
    ++k->records;
    k->bytes += static_cast<uint64_t>(got);
    return true;
  };
  const auto t1 = Clock::now();
  uint64_t bad = 0;
  if (jrn_read_journal(journal.data(), at, visit, &count, &bad) != JRN_READ_OK) std::abort();
  const double read = seconds_since(t1);
  if (count.records != n || count.bytes != n * size) std::abort();
  return {write, read};
}

FormatTimes bdb_memory_once(uint64_t n, uint32_t size) {
  fresh_folder();
  DB_ENV* env = nullptr;
  if (db_env_create(&env, 0) != 0) std::abort();
  // Room for every record: an in-memory log that fills up refuses the put.
  env->set_lg_bsize(env, static_cast<uint32_t>(std::max<uint64_t>(1u << 20, 2 * n * (size + 64))));
  env->log_set_config(env, DB_LOG_IN_MEMORY, 1);
  const std::string home = g_dir + "/bdb";
  if (env->open(env, home.c_str(), DB_CREATE | DB_INIT_LOG | DB_INIT_MPOOL | DB_PRIVATE, 0600) != 0) std::abort();
  std::vector<uint8_t> body(size);
  const auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    body_of(i, size, body.data());
    DB_LSN lsn;
    DBT d{};
    d.data = body.data();
    d.size = size;
    if (env->log_put(env, &lsn, &d, 0) != 0) std::abort();
  }
  const double write = seconds_since(t0);
  const auto t1 = Clock::now();
  DB_LOGC* cursor = nullptr;
  if (env->log_cursor(env, &cursor, 0) != 0) std::abort();
  DB_LSN lsn;
  DBT d{};
  uint64_t records = 0;
  while (cursor->get(cursor, &lsn, &d, DB_NEXT) == 0) {
    if (d.size == size) ++records;
  }
  cursor->close(cursor, 0);
  const double read = seconds_since(t1);
  env->close(env, 0);
  if (records != n) std::abort();
  return {write, read};
}

void format_rows(uint64_t n_all, int runs) {
  const uint64_t n = std::max<uint64_t>(1, std::min(n_all, FORMAT_MAX));
  constexpr uint32_t SIZE = 100;
  std::printf("the record format alone, in memory: %llu records of %u bytes\n",
              static_cast<unsigned long long>(n), SIZE);
  std::printf("%-22s %12s %12s %9s %9s\n", "mode", "write us/rec", "read us/rec", "w x bdb", "r x bdb");
  const char* names[] = {"format", "format, compressed", "bdb, in memory"};
  FormatTimes t[3];
  for (int m = 0; m < 3; ++m) {
    std::vector<double> w, r;
    for (int i = 0; i < runs; ++i) {
      const FormatTimes once = m == 2 ? bdb_memory_once(n, SIZE) : format_once(n, SIZE, m == 1);
      w.push_back(once.write);
      r.push_back(once.read);
    }
    std::sort(w.begin(), w.end());
    std::sort(r.begin(), r.end());
    t[m] = {w[w.size() / 2], r[r.size() / 2]};
  }
  const double per = 1e6 / static_cast<double>(n);
  for (int m = 0; m < 3; ++m) {
    std::printf("%-22s %12.3f %12.3f %9.2f %9.2f\n", names[m], t[m].write * per, t[m].read * per,
                t[m].write / t[2].write, t[m].read / t[2].read);
  }
}

DeviceEntry g_disk;

// The session a journal opens in: the disk search finds it on a PREFIX
// disk over the folder.
void setup_session() {
  if (buf_io_reserve(16384) != 0) std::abort();
  if (!val_session_init(1 << 20, 64 * 1024, 4096)) std::abort();
  g_fdt_count = 16;
  if (chan_table_setup(16) != 0 || file_state_setup(16) != 0) std::abort();
  std::memcpy(g_program_name, "BENCH", 5);
  g_program_name_len = 5;
  g_line_no = 10;
}

void setup_disk() {
  std::memset(&g_disk, 0, sizeof g_disk);
  std::memcpy(g_disk.name, "D0", 2);
  std::snprintf(g_disk.argument, sizeof g_disk.argument, "%s", g_dir.c_str());
  g_disk.argument_length = static_cast<uint8_t>(g_dir.size());
  g_disk.device_class = DEVCLASS_DISK;
  g_disk.in_use = 1;
  g_disk.prefix_or_links = 1;
  g_disk.lock_code_t = 1;
  g_disk.lock_code_d = 1;
  g_device_table = &g_disk;
  g_device_count = 1;
}

}  // namespace

int main(int argc, char** argv) {
  setup_session();
  if (argc >= 2 && std::strcmp(argv[1], "--one") == 0 && argc == 6) {
    // One traced run: mode, count, size, folder.
    g_dir = argv[5];
    setup_disk();
    const Mode mode = static_cast<Mode>(std::atoi(argv[2]));
    fresh_folder();
    if (!task_open(mode)) return 2;
    task_run(mode, 0, std::strtoull(argv[3], nullptr, 10), static_cast<uint32_t>(std::atoi(argv[4])));
    task_close(mode);
    return 0;
  }
  const uint64_t n = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // A second argument runs only the one- or four-process rows.
  const int only_procs = argc >= 3 ? std::atoi(argv[2]) : 0;
  const int runs = argc >= 4 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 3;
  const std::string root = bench_scratch::make("bj");
  if (root.empty()) return 1;
  g_dir = root + "/run";
  g_strace_out = root + "/strace";
  setup_disk();

  // One stat of the name and one fstat of the handle: what the limit adds.
  {
    fresh_folder();
    const std::string name = g_dir + "/Journal";
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    const auto t0 = Clock::now();
    struct stat st;
    const int K = static_cast<int>(std::min<uint64_t>(200000, std::max<uint64_t>(1000, 10 * n)));
    for (int i = 0; i < K; ++i) {
      stat(name.c_str(), &st);
      fstat(fd, &st);
    }
    std::printf("stat + fstat: %.3f us\n\n", seconds_since(t0) * 1e6 / K);
    ::close(fd);
  }

  struct Load {
    uint32_t size;
    uint64_t count;
  } loads[] = {{100, n}, {4000, n / 10}};
  std::printf("%-22s %5s %6s %10s %10s %9s %9s %9s %9s\n", "mode", "body", "procs", "us/record", "cpu us/rec",
              "calls/rec", "MB/s", "x floor", "cpu x fl");
  for (const Load& load : loads) {
    for (int procs : {1, 4}) {
      if (only_procs != 0 && procs != only_procs) continue;
      Times t[MODE_COUNT];
      for (int m = 0; m < MODE_COUNT; ++m) t[m] = median_of(runs, static_cast<Mode>(m), load.count, load.size, procs);
      for (int m = 0; m < MODE_COUNT; ++m) {
        const double per = 1e6 / static_cast<double>(load.count);
        const double mb = static_cast<double>(load.count) * load.size / t[m].wall / 1e6;
        const double calls = procs == 1 ? syscalls_per_record(argv[0], static_cast<Mode>(m), load.size, load.count) : -1;
        char calls_text[16] = "-";
        if (calls >= 0) std::snprintf(calls_text, sizeof calls_text, "%.2f", calls);
        std::printf("%-22s %5u %6d %10.3f %10.3f %9s %9.1f %9.2f %9.2f\n", MODE_NAMES[m], load.size, procs,
                    t[m].wall * per, t[m].cpu * per, calls_text, mb, t[m].wall / t[FLOOR].wall,
                    t[m].cpu / t[FLOOR].cpu);
      }
      std::printf("  floor / bdb: %.2f wall, %.2f cpu\n\n", t[FLOOR].wall / t[BDB].wall, t[FLOOR].cpu / t[BDB].cpu);
    }
  }
  format_rows(n, runs);
  bench_scratch::remove(root);
  return 0;
}
