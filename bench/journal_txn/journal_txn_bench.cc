// Transactions beside SQLite and Berkeley DB. One fixed sequence of
// rewrites of random existing records of a DIRECT file of 10^5 records
// (10-byte keys, 100-byte records), grouped 1, 100 and 10,000 writes per
// COMMIT: 10^4 writes at 1, 10^5 at the others (the first argument scales
// the writes). The sequence is one linear congruential walk over the keys
// (of full period at 10^5 records and at 400), the same in every run and
// peer.
//
//   bench_journal_txn [SCALE [VELLUM]] [--records R] [--runs K]
//                     [--mid-group M] [--big-group G] [--sync-txns S]
//                     [--commit-procs P]
//
// --records: the file's records (10^5); --runs: runs per figure, the
// median taken (3); --mid-group and --big-group: the two larger groups
// (100 and 10,000); --sync-txns: syncs are counted over S and 2S
// transactions (20); --commit-procs: the processes of the group-commit
// row (8). A smoke run takes a few records, one run, groups its
// writes reach and a transaction, so that every row runs once. A vellum run that fails or
// prints an error, or a peer's failed call, ends the run with status 1.
//
// Ours run as BASIC programs in vellum (the path of the build's vellum,
// or the second argument), with no logging, the journal only (PRM
// JOURNALING), the transaction log only (LOGOPEN, TRANSACTIONBEGIN,
// COMMIT) and both; a run's time less that of the same program with no
// writes. Peers, in this process, same writes and groups:
//   sqlite full / normal   WAL, synchronous=FULL or NORMAL, a WITHOUT
//                          ROWID table keyed by a BLOB, a prepared UPDATE,
//                          BEGIN/COMMIT per group;
//   bdb sync / nosync      transactions on a B-tree, one per group,
//                          committed with the default sync or with
//                          DB_TXN_WRITE_NOSYNC.
// Prints microseconds per write (median of 3 runs), syncs per transaction
// (ours: fsync and fdatasync counted by strace over two run lengths, when
// strace is installed), the ratio to no logging and to each peer. Then the
// labelled runs: our syncs replaced through the test seam
// (VELLUM_TEST_NO_SYNC: the logging path alone) beside SQLite NORMAL and
// DB_TXN_WRITE_NOSYNC, which likewise survive the death of a process but
// not a power loss; and four processes committing every write on disjoint
// keys. Last the group-commit row: commits per second of one process and
// of P processes (--commit-procs) each committing K one-write transactions
// (K = 2000 x SCALE, at least 10) on disjoint keys, with the journal and
// the transaction log. The goals are checked and printed at the end.
#include <db.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/scratch.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint32_t g_records = 100000;
int g_runs = 3;
uint64_t g_sync_txns = 20;
int g_commit_procs = 8;
constexpr uint32_t MULTIPLIER = 7921;  // - 1 divisible by 2, 4 and 5: full period modulo 10^5
constexpr uint32_t INCREMENT = 13;
constexpr uint32_t KEY_BASE = 1000000000;  // keys and values print as 10 digits
const std::string FILL(89, 'a');             // 10 + 89 + the field separator: 100 bytes

std::string g_dir;
std::string g_vellum;

uint32_t next_key(uint32_t j, uint32_t range) { return (j * MULTIPLIER + INCREMENT) % range; }

// The peers' n-th write after key j: its key (10 digits) and record, as
// the BASIC program writes them; the new j.
uint32_t next_write(uint32_t j, uint64_t n, char key[16], std::string* value) {
  j = next_key(j, g_records);
  std::snprintf(key, 16, "%u", j + KEY_BASE);
  char v[24];
  std::snprintf(v, sizeof v, "%llu", static_cast<unsigned long long>(n + KEY_BASE));
  *value = std::string(v) + std::string(89, 'b');
  return j;
}

// ---- ours: BASIC programs in vellum ------------------------------------------------------
enum Ours { NONE, JOURNAL, TXN_LOG, BOTH, OURS_COUNT };
const char* const OURS_NAMES[OURS_COUNT] = {"no logging", "journal only", "transaction log only",
                                            "journal + transaction log"};

void write_file(const std::string& name, const std::string& text) {
  std::ofstream(g_dir + "/" + name, std::ios::binary) << text;
}

void write_ipl(bool journal) {
  write_file("IPLINPUT.TXT", std::string("CNF 1,1,4,32,,0,1,M,/\nPTN 1,4194304\n") +
                                 (journal ? "PRM JOURNALING,0,,0,0,0\n" : "") +
                                 "DEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n");
}

// Runs vellum on `input` in the folder as task `task`: its exit status.
// `no_sync` installs the test seam; `trace` runs it under strace -c.
pid_t spawn_vellum(const std::string& input, const char* task, bool no_sync, const std::string& trace) {
  std::vector<std::string> args;
  if (!trace.empty()) {
    for (const char* a : {"strace", "-f", "-c", "-qq", "-e", "trace=fsync,fdatasync", "-o"}) args.emplace_back(a);
    args.push_back(trace);
  }
  args.push_back(g_vellum);
  args.emplace_back("IPLINPUT.TXT");
  args.emplace_back(task);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VELLUM_", 7) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("VELLUM_CONFIG_DIR=" + g_dir);
  if (no_sync) env_text.emplace_back("VELLUM_TEST_NO_SYNC=1");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = g_dir + "/" + input;
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  const std::string out = g_dir + "/" + input + ".out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, g_dir.c_str());
  pid_t pid = -1;
  const char* program = trace.empty() ? g_vellum.c_str() : "strace";
  const int rc = trace.empty() ? posix_spawn(&pid, program, &fa, nullptr, argv.data(), envp.data())
                               : posix_spawnp(&pid, program, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// The run ended well: exit status 0 and no error in what it printed.
bool wait_ok(pid_t pid, const std::string& input) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::ifstream in(g_dir + "/" + input + ".out");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("ERROR") == std::string::npos) return true;
  std::fprintf(stderr, "%s\n", text.c_str());
  return false;
}

// The program of `groups` transactions of `group` writes each, on keys
// first + (a walk modulo range), with the log when `log`.
std::string program(bool log, uint64_t groups, uint64_t group, uint32_t first, uint32_t range, const char* tl) {
  std::ostringstream p;
  p << "5 L=" << (log ? 1 : 0) << "; N=" << groups << "; G=" << group << "; R=" << range << "; B=" << first
    << "; J=0\n"
    << "10 IF L=1 THEN LOGOPEN \"" << tl << "\",\"REWIND\"\n"
    << "20 F$=\"" << std::string(89, 'b') << "\"\n"
    << "30 OPEN (1)\"DI\"\n"
    // A FOR loop runs its body once even when its limit is below its
    // start: the run with no writes must jump past it.
    << "35 IF N=0 THEN GOTO 120\n"
    << "40 FOR T=1 TO N\n"
    << "50 IF L=1 THEN TRANSACTIONBEGIN\n"
    << "60 FOR I=1 TO G\n"
    << "70 J=MOD(J*" << MULTIPLIER << "+" << INCREMENT << ",R)\n"
    << "80 WRITE (1,KEY=STR(B+J+" << KEY_BASE << "))STR(T*G+I+" << KEY_BASE << ")+F$\n"
    << "90 NEXT I\n"
    << "100 IF L=1 THEN COMMIT\n"
    << "110 NEXT T\n"
    << "120 IF L=1 THEN LOGCLOSE\n"
    << "130 END\nRUN\n";
  return p.str();
}

// The DIRECT file of g_records records, made once and copied for each run.
void make_data_file() {
  write_ipl(false);
  std::ostringstream p;
  p << "DIRECT \"DI\",10," << g_records << ",100\n";
  for (int t = 1; t <= std::max(4, g_commit_procs); ++t) p << "TEXT \"TL" << t << "\"\n";
  p << "10 OPEN (1)\"DI\"\n20 F$=\"" << FILL << "\"\n"
    << "30 FOR J=0 TO " << g_records - 1 << "; WRITE (1,KEY=STR(J+" << KEY_BASE << "))STR(J+" << KEY_BASE
    << ")+F$; NEXT J\n40 END\nRUN\n";
  write_file("fill.in", p.str());
  if (!wait_ok(spawn_vellum("fill.in", "T1", false, ""), "fill.in")) {
    std::fprintf(stderr, "cannot make the data file with %s\n", g_vellum.c_str());
    std::exit(1);
  }
  const std::string cmd = "cd '" + g_dir + "' && mkdir -p start && cp DI TL* start/";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void fresh_files() {
  const std::string cmd = "cd '" + g_dir + "' && rm -f Journal* Master.Log && cp start/* .";
  if (std::system(cmd.c_str()) != 0) std::abort();
  // An empty journal for the tasks to open: a task that finds none waits a
  // second for a switch that may be under way before it makes one, which
  // would be most of a short run.
  std::ofstream(g_dir + "/Journal").flush();
}

// Seconds of `procs` processes running `groups` x `group` writes each in
// mode, start-up and end included.
double ours_run(Ours mode, uint64_t groups, uint64_t group, int procs, bool no_sync) {
  const bool log = mode == TXN_LOG || mode == BOTH;
  write_ipl(mode == JOURNAL || mode == BOTH);
  const uint32_t range = g_records / static_cast<uint32_t>(procs);
  fresh_files();
  for (int p = 0; p < procs; ++p) {
    char tl[32], input[32];
    std::snprintf(tl, sizeof tl, "TL%d", p + 1);
    std::snprintf(input, sizeof input, "run%d.in", p);
    write_file(input, program(log, groups, group, range * static_cast<uint32_t>(p), range, tl));
  }
  const auto t0 = Clock::now();
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    char task[32], input[32];
    std::snprintf(task, sizeof task, "T%d", p + 1);
    std::snprintf(input, sizeof input, "run%d.in", p);
    kids.push_back(spawn_vellum(input, task, no_sync, ""));
  }
  for (int p = 0; p < static_cast<int>(kids.size()); ++p) {
    char input[32];
    std::snprintf(input, sizeof input, "run%d.in", p);
    if (!wait_ok(kids[static_cast<size_t>(p)], input)) {
      std::fprintf(stderr, "a vellum run failed (%s)\n", OURS_NAMES[mode]);
      std::exit(1);
    }
  }
  return seconds_since(t0);
}

// The median of g_runs runs.
template <class F>
double median3(F run) {
  std::vector<double> t;
  for (int i = 0; i < g_runs; ++i) t.push_back(run());
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The median time of the writes alone: the median run less the median of
// the same processes doing no writes.
double ours_median(Ours mode, uint64_t groups, uint64_t group, int procs, bool no_sync) {
  const double idle = median3([&] { return ours_run(mode, 0, group, procs, no_sync); });
  const double busy = median3([&] { return ours_run(mode, groups, group, procs, no_sync); });
  return busy > idle ? busy - idle : 0;
}

// Syncs per transaction: strace's count over 2S transactions less that
// over S (S = --sync-txns, 20), per S. -1 without strace.
double ours_syncs(Ours mode, uint64_t group) {
  const bool log = mode == TXN_LOG || mode == BOTH;
  write_ipl(mode == JOURNAL || mode == BOTH);
  long calls[2];
  const uint64_t groups[2] = {g_sync_txns, 2 * g_sync_txns};
  for (int i = 0; i < 2; ++i) {
    fresh_files();
    write_file("sync.in", program(log, groups[i], group, 0, g_records, "TL1"));
    const std::string out = g_dir + "/sync.strace";
    if (!wait_ok(spawn_vellum("sync.in", "T1", false, out), "sync.in")) return -1;
    std::ifstream in(out);
    std::string line;
    calls[i] = 0;
    while (std::getline(in, line)) {
      if (line.find(" total") == std::string::npos) continue;
      std::istringstream f(line);
      std::string pct, secs, per;
      f >> pct >> secs >> per >> calls[i];
    }
  }
  return static_cast<double>(calls[1] - calls[0]) / static_cast<double>(groups[1] - groups[0]);
}

// ---- SQLite ------------------------------------------------------------------------------
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Binds two blobs and runs the statement once.
void step_with(sqlite3_stmt* st, const void* a, size_t an, const void* b, size_t bn, sqlite3* db) {
  sqlite3_bind_blob(st, 1, a, static_cast<int>(an), SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 2, b, static_cast<int>(bn), SQLITE_TRANSIENT);
  check(sqlite3_step(st), db);
  sqlite3_reset(st);
}

double sqlite_once(bool full, uint64_t groups, uint64_t group) {
  const std::string path = g_dir + "/peer.sqlite";
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr),
        db);
  check(sqlite3_exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  char key[16];
  std::string value;
  for (uint32_t j = 0; j < g_records; ++j) {
    std::snprintf(key, sizeof key, "%u", j + KEY_BASE);
    value = std::string(key) + FILL;
    step_with(ins, key, 10, value.data(), value.size(), db);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_finalize(ins);
  sqlite3_stmt* up = nullptr;
  check(sqlite3_prepare_v2(db, "UPDATE t SET v=? WHERE k=?", -1, &up, nullptr), db);
  uint32_t j = 0;
  const auto t0 = Clock::now();
  for (uint64_t t = 1; t <= groups; ++t) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (uint64_t i = 1; i <= group; ++i) {
      j = next_write(j, t * group + i, key, &value);
      step_with(up, value.data(), value.size(), key, 10, db);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  const double s = seconds_since(t0);
  sqlite3_finalize(up);
  sqlite3_close(db);
  return s;
}

// ---- Berkeley DB ---------------------------------------------------------------------------
void bdb_check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "bdb %s: %s\n", what, db_strerror(rc));
    std::exit(1);
  }
}

// One record under its 10-byte key.
void bdb_put(DB* db, DB_TXN* txn, char* key, std::string& value) {
  DBT k{}, v{};
  k.data = key;
  k.size = 10;
  v.data = value.data();
  v.size = static_cast<u_int32_t>(value.size());
  bdb_check(db->put(db, txn, &k, &v, 0), "put");
}

double bdb_once(bool sync, uint64_t groups, uint64_t group) {
  const std::string home = g_dir + "/bdb";
  const std::string cmd = "rm -rf '" + home + "' && mkdir -p '" + home + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  DB_ENV* env = nullptr;
  bdb_check(db_env_create(&env, 0), "env");
  env->set_cachesize(env, 0, 64u << 20, 1);
  env->set_lg_max(env, 64u << 20);
  if (!sync) bdb_check(env->set_flags(env, DB_TXN_WRITE_NOSYNC, 1), "nosync");
  bdb_check(env->open(env, home.c_str(),
                      DB_CREATE | DB_INIT_TXN | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_PRIVATE, 0600),
            "open");
  DB* db = nullptr;
  bdb_check(db_create(&db, env, 0), "db");
  bdb_check(db->open(db, nullptr, "t.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), "db open");
  char key[16];
  std::string value;
  DB_TXN* txn = nullptr;
  bdb_check(env->txn_begin(env, nullptr, &txn, 0), "begin");
  for (uint32_t j = 0; j < g_records; ++j) {
    std::snprintf(key, sizeof key, "%u", j + KEY_BASE);
    value = std::string(key) + FILL;
    bdb_put(db, txn, key, value);
  }
  bdb_check(txn->commit(txn, 0), "fill commit");
  uint32_t j = 0;
  const auto t0 = Clock::now();
  for (uint64_t t = 1; t <= groups; ++t) {
    bdb_check(env->txn_begin(env, nullptr, &txn, 0), "begin");
    for (uint64_t i = 1; i <= group; ++i) {
      j = next_write(j, t * group + i, key, &value);
      bdb_put(db, txn, key, value);
    }
    bdb_check(txn->commit(txn, 0), "commit");
  }
  const double s = seconds_since(t0);
  db->close(db, 0);
  env->close(env, 0);
  return s;
}

// One fdatasync of a 100-byte rewrite, in the same folder.
double one_sync_seconds() {
  const std::string path = g_dir + "/sync.probe";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  char block[100] = {};
  constexpr int K = 200;
  const auto t0 = Clock::now();
  for (int i = 0; i < K; ++i) {
    block[0] = static_cast<char>(i);
    if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fdatasync(fd) != 0) std::abort();
  }
  const double s = seconds_since(t0) / K;
  ::close(fd);
  std::remove(path.c_str());
  return s;
}


std::string vellum_beside(const char* self) {
#ifdef VELLUM_BIN
  (void)self;
  return VELLUM_BIN;
#else
  std::string s = self;
  const size_t slash = s.rfind('/');
  return (slash == std::string::npos ? std::string(".") : s.substr(0, slash)) + "/../apps/vellum";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  uint64_t mid_group = 100, big_group = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    const long long v = i + 1 < argc ? std::atoll(argv[i + 1]) : 0;
    if (v <= 0 || (a != "--records" && a != "--runs" && a != "--mid-group" && a != "--big-group" &&
                   a != "--sync-txns" && a != "--commit-procs")) {
      std::fprintf(stderr,
                   "usage: %s [SCALE [VELLUM]] [--records R] [--runs K] [--mid-group M] [--big-group G]"
                   " [--sync-txns S] [--commit-procs P]\n",
                   argv[0]);
      return 64;
    }
    ++i;
    if (a == "--records") g_records = static_cast<uint32_t>(std::min(v, 100000000LL));
    if (a == "--runs") g_runs = static_cast<int>(std::min(v, 1000LL));
    if (a == "--mid-group") mid_group = static_cast<uint64_t>(v);
    if (a == "--big-group") big_group = static_cast<uint64_t>(v);
    if (a == "--sync-txns") g_sync_txns = static_cast<uint64_t>(v);
    if (a == "--commit-procs") g_commit_procs = static_cast<int>(std::min(v, 64LL));
  }
  const double scale = !positional.empty() ? std::atof(positional[0].c_str()) : 1.0;
  g_vellum = positional.size() >= 2 ? positional[1] : vellum_beside(argv[0]);
  g_dir = bench_scratch::make("bench-txn");
  if (g_dir.empty()) return 1;
  make_data_file();
  const double sync_s = one_sync_seconds();
  std::printf("one fdatasync of a 100-byte rewrite: %.1f us\n\n", sync_s * 1e6);

  struct Load {
    uint64_t group;
    uint64_t writes;
  } loads[] = {{1, static_cast<uint64_t>(1e4 * scale)},
               {mid_group, static_cast<uint64_t>(1e5 * scale)},
               {big_group, static_cast<uint64_t>(1e5 * scale)}};
  std::printf("%-28s %6s %8s %10s %10s %8s %10s %10s\n", "mode", "group", "writes", "us/write", "syncs/txn",
              "x none", "x sql full", "x bdb sync");
  double both_10000 = 0, none_10000 = 0, both_1 = 0, none_1 = 0, syncs_both_1 = -1, syncs_journal_1 = -1;
  for (const Load& load : loads) {
    const uint64_t groups = load.writes / load.group;
    if (groups == 0) continue;
    const double writes = static_cast<double>(groups * load.group);
    double ours[OURS_COUNT];
    for (int m = 0; m < OURS_COUNT; ++m) {
      ours[m] = ours_median(static_cast<Ours>(m), groups, load.group, 1, false);
    }
    const double sql_full = median3([&] { return sqlite_once(true, groups, load.group); });
    const double sql_normal = median3([&] { return sqlite_once(false, groups, load.group); });
    const double bdb_sync = median3([&] { return bdb_once(true, groups, load.group); });
    const double bdb_nosync = median3([&] { return bdb_once(false, groups, load.group); });
    for (int m = 0; m < OURS_COUNT; ++m) {
      const double syncs = load.group == big_group ? -1 : ours_syncs(static_cast<Ours>(m), load.group);
      char syncs_text[16] = "-";
      if (syncs >= 0) std::snprintf(syncs_text, sizeof syncs_text, "%.2f", syncs);
      std::printf("%-28s %6llu %8.0f %10.2f %10s %8.2f %10.2f %10.2f\n", OURS_NAMES[m],
                  static_cast<unsigned long long>(load.group), writes, ours[m] * 1e6 / writes, syncs_text,
                  ours[m] / ours[NONE], ours[m] / sql_full, ours[m] / bdb_sync);
      if (load.group == 1 && m == BOTH) syncs_both_1 = syncs;
      if (load.group == 1 && m == JOURNAL) syncs_journal_1 = syncs;
    }
    const struct {
      const char* name;
      double t;
    } peers[] = {{"sqlite full", sql_full}, {"sqlite normal", sql_normal}, {"bdb sync", bdb_sync},
                 {"bdb nosync", bdb_nosync}};
    for (const auto& p : peers) {
      std::printf("%-28s %6llu %8.0f %10.2f %10s %8s %10.2f %10.2f\n", p.name,
                  static_cast<unsigned long long>(load.group), writes, p.t * 1e6 / writes, "-", "-",
                  p.t / sql_full, p.t / bdb_sync);
    }
    if (load.group == big_group) {
      both_10000 = ours[BOTH];
      none_10000 = ours[NONE];
    }
    if (load.group == 1) {
      both_1 = ours[BOTH] / writes;
      none_1 = ours[NONE] / writes;
      // Equal durability: each survives the death of a process, not a
      // power loss.
      const double seam = ours_median(BOTH, groups, 1, 1, true);
      std::printf("  [syncs replaced by the test seam] ours %.2f us/write, sqlite normal %.2f, bdb nosync %.2f:"
                  " x %.2f, x %.2f\n",
                  seam * 1e6 / writes, sql_normal * 1e6 / writes, bdb_nosync * 1e6 / writes, seam / sql_normal,
                  seam / bdb_nosync);
      const double four_none = ours_median(NONE, groups / 4, 1, 4, false);
      const double four = ours_median(BOTH, groups / 4, 1, 4, false);
      const double four_writes = static_cast<double>(groups / 4 * 4);
      std::printf("  [four processes, COMMIT every write, disjoint keys] both %.2f us/write, no logging %.2f:"
                  " x %.2f\n",
                  four * 1e6 / four_writes, four_none * 1e6 / four_writes, four / four_none);
    }
    std::printf("\n");
  }
  // Group commit: processes committing at once share what they can of
  // their syncs.
  const uint64_t commits = std::max<uint64_t>(10, static_cast<uint64_t>(2000 * scale));
  const double commit_one = ours_median(BOTH, commits, 1, 1, false);
  const double commit_many = ours_median(BOTH, commits, 1, g_commit_procs, false);
  const double rate_one = commit_one > 0 ? static_cast<double>(commits) / commit_one : 0;
  const double rate_many =
      commit_many > 0 ? static_cast<double>(commits) * g_commit_procs / commit_many : 0;
  std::printf("%-28s %6s %8s %10s\n", "group commit", "procs", "commits", "commits/s");
  std::printf("%-28s %6d %8llu %10.1f\n", "journal + transaction log", 1, static_cast<unsigned long long>(commits),
              rate_one);
  std::printf("%-28s %6d %8llu %10.1f\n\n", "journal + transaction log", g_commit_procs,
              static_cast<unsigned long long>(commits * static_cast<uint64_t>(g_commit_procs)), rate_many);
  std::printf("goals:\n");
  std::printf("  syncs per transaction at COMMIT every write: both %.2f (the rule: 3, the log before the first"
              " change, the data file, \"TC\"), journal only %.2f (the rule: 0)\n",
              syncs_both_1, syncs_journal_1);
  if (none_10000 > 0) {
    std::printf("  %llu writes per COMMIT, both / no logging: %.2f (goal at most 3)\n",
                static_cast<unsigned long long>(big_group), both_10000 / none_10000);
  }
  if (none_1 > 0) {
    const double allowed = 3 * sync_s + 50e-6;
    std::printf("  COMMIT every write, both less no logging: %.1f us (goal at most 3 x %.1f + 50 = %.1f us)\n",
                (both_1 - none_1) * 1e6, sync_s * 1e6, allowed * 1e6);
  }
  if (rate_one > 0) {
    std::printf("  %d processes committing at once / one: %.2f commits/s ratio (goal at least 3)\n", g_commit_procs,
                rate_many / rate_one);
  }
  bench_scratch::remove(g_dir);
  return 0;
}
