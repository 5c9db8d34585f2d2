// The SISAM driver beside its peers, all in the same run on the same
// records, keys and operation order: N records (the first argument, 10^6
// by default) of 200 bytes with three indexes: a unique 10-byte key, an
// 8-byte text key with duplicates and a big-endian 4-byte number with
// duplicates. Operations: random inserts; reads by the primary and by
// each secondary; a scan by each index; rewrites that change a secondary;
// EXTRACT+WRITE of other bytes; removes.
//
// Ours runs with the full lock protocol and again LOCKed; the peers
// (sisam_peers.h) at equal durability. Each engine runs R times (the
// second argument, 5 by default) on a fresh folder; every figure is the
// median over the runs of that run's figure. Prints microseconds per
// operation (p50, p99, mean), read and write system calls and lock calls
// per operation, the ratio of ours to each peer (means), bytes on disk per
// record, and the depth and leaf fill of our indexes. Then an 80/20
// read/EXTRACT+WRITE mix in 1, 2, 4 and 8 processes (each peer in its
// multi-process mode), and a durable tier of synced inserts (the third
// argument, 10^4 by default; 0 skips it). The mix runs N/4 operations per
// process (at least 1,000, or N when N is smaller).
//
//   bench_sisam [N [R [DURABLE [mix [ENGINE [PROCS]]]]]]
//
// With "mix" only the multi-process mix runs (R times, each figure the
// median), of every sharing engine or of the one named (ours, sqlite,
// lmdb, bdb; "all" for every one), in 1, 2, 4 and 8 processes or in PROCS
// alone: the quick road for profiling the mix. With BENCH_MIX_SPLIT set
// in the environment either mix also prints, under each row, the us of a
// mean operation spent on a processor, waiting for one, and blocked: on a
// busy machine the middle one says how far the scaling figures can be
// trusted.
//
// A failed operation of any engine makes the exit status 1. The engines'
// folders are under $TMPDIR, removed when the run ends.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/sisam/sisam_ours.h"
#include "bench/sisam/sisam_peers.h"
#include "bench/support/keyed_peers.h"
#include "bench/support/scratch.h"

// Record-lock calls of this process, counted by standing in for the C
// library's fcntl: ours takes OFD locks, SQLite POSIX locks; LMDB and
// Berkeley DB lock in shared memory and make none.
namespace {
std::atomic<uint64_t> g_lock_calls{0};
}

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  unsigned long arg = va_arg(ap, unsigned long);
  va_end(ap);
  if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW ||
      cmd == F_OFD_GETLK) {
    g_lock_calls.fetch_add(1, std::memory_order_relaxed);
  }
  long rc = syscall(SYS_fcntl, fd, cmd, arg);
  return static_cast<int>(rc);
}
extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  unsigned long arg = va_arg(ap, unsigned long);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

namespace {

using namespace sisam_bench;
using Clock = std::chrono::steady_clock;

uint64_t bytes_of(const std::string& dir) {
  uint64_t total = 0;
  std::string cmd = "du -sb '" + dir + "' 2>/dev/null";
  if (FILE* p = popen(cmd.c_str(), "r")) {
    unsigned long long b = 0;
    if (std::fscanf(p, "%llu", &b) == 1) total = b;
    pclose(p);
  }
  return total;
}

struct Phase {
  double p50 = 0, p99 = 0, mean = 0, syscalls = 0, locks = 0;
  size_t failed = 0;
};

const char* const PHASES[] = {"insert",      "read primary", "read text key",    "read number key",
                              "scan primary", "scan text",   "scan number",      "rewrite text key",
                              "EXTRACT+WRITE", "remove"};
constexpr int PHASE_COUNT = 10;
constexpr int FIRST_SCAN = 4;

struct Result {
  Phase phase[PHASE_COUNT];
  double bytes_per_record = 0;
  std::string shape;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return v[at];
}

// count operations; a scan is one call over `per` records and is
// reported per record.
template <class F>
Phase timed(size_t count, size_t per, F&& op) {
  Phase p;
  std::vector<double> us;
  us.reserve(count);
  uint64_t sys = bench_peers::syscalls_now();
  uint64_t locks = g_lock_calls.load();
  for (size_t i = 0; i < count; ++i) {
    Clock::time_point t = Clock::now();
    if (!op(i)) ++p.failed;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / static_cast<double>(per));
  }
  double ops = static_cast<double>(count * per);
  p.syscalls = static_cast<double>(bench_peers::syscalls_now() - sys) / ops;
  p.locks = static_cast<double>(g_lock_calls.load() - locks) / ops;
  p.p50 = pct(us, 0.5);
  p.p99 = pct(us, 0.99);
  double s = 0;
  for (double v : us) s += v;
  p.mean = us.empty() ? 0 : s / static_cast<double>(us.size());
  return p;
}

Result run_once(Engine* e, const Workload& w, const std::string& dir) {
  Result r;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0 || !e->open(dir)) {
    std::fprintf(stderr, "%s: cannot open in %s\n", e->name(), dir.c_str());
    std::exit(1);
  }
  size_t n = w.records.size();
  r.phase[0] = timed(n, 1, [&](size_t i) { return e->insert(w.records[i]); });
  r.phase[1] = timed(n, 1, [&](size_t i) { return e->read_primary(w.records[w.reads[i]]); });
  r.phase[2] = timed(n, 1, [&](size_t i) { return e->read_text(w.records[w.reads[i]]); });
  r.phase[3] = timed(n, 1, [&](size_t i) { return e->read_number(w.records[w.reads[i]]); });
  for (int x = 0; x < 3; ++x) {
    r.phase[FIRST_SCAN + x] = timed(1, n, [&](size_t) { return e->scan(x) == n; });
  }
  r.bytes_per_record = static_cast<double>(bytes_of(dir)) / static_cast<double>(n);
  r.shape = e->shape();
  r.phase[7] = timed(n, 1, [&](size_t i) { return e->rewrite(w.records[w.reads[i]], w.rewrites[w.reads[i]]); });
  r.phase[8] = timed(n, 1, [&](size_t i) { return e->update(w.updates[w.reads[i]]); });
  r.phase[9] = timed(n, 1, [&](size_t i) { return e->remove(w.rewrites[i]); });
  e->close();
  std::system(("rm -rf '" + dir + "'").c_str());
  return r;
}

double median(std::vector<double> v) { return pct(std::move(v), 0.5); }

// ---- the 80/20 mix in several processes --------------------------------------------------------

struct MixResult {
  double ops_per_s = 0;
  double mean_us = 0;
  uint64_t failed = 0;
  // Of the mean us per operation: on a processor, runnable but waiting
  // for one (the kernel's schedstat), and the rest, blocked (on locks, the
  // disk, or another process).
  double cpu_us = 0, queued_us = 0, blocked_us = 0;
};

// This process's seconds on a processor and waiting in the run queue.
void sched_seconds(double* on_cpu, double* queued) {
  *on_cpu = *queued = 0;
  if (FILE* f = std::fopen("/proc/self/schedstat", "r")) {
    unsigned long long a = 0, b = 0;
    if (std::fscanf(f, "%llu %llu", &a, &b) == 2) {
      *on_cpu = static_cast<double>(a) / 1e9;
      *queued = static_cast<double>(b) / 1e9;
    }
    std::fclose(f);
  }
}

// The parent makes and loads the store; each of procs children attaches
// to it and runs ops operations, 80% reads by the primary key and 20%
// EXTRACT+WRITE of the same bytes (so every read still compares), on
// records of its own random choice. The children start together, once
// every one has attached, so that each runs beside all the others from its
// first operation. Throughput counts every child's operations over the
// slowest child's time.
MixResult mix(Engine* e, const Workload& w, const std::string& dir, int procs, size_t ops) {
  MixResult m;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0 || !e->open(dir)) return m;
  for (const std::string& r : w.records) e->insert(r);
  e->close();
  int fds[2], ready[2], go[2];
  if (pipe(fds) != 0) return m;
  if (pipe(ready) != 0 || pipe(go) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return m;
  }
  for (int c = 0; c < procs; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::close(ready[0]);
      ::close(go[1]);
      // seconds, failed, operations, seconds on a processor, in the queue
      double out[5] = {0, 0, 0, 0, 0};
      bool attached = e->attach(dir);
      char b = attached ? 1 : 0;
      bool started = write(ready[1], &b, 1) == 1 && read(go[0], &b, 1) == 1;
      if (attached && started) {
        std::mt19937_64 rng(1000 + static_cast<uint64_t>(c));
        double cpu0, queued0, cpu1, queued1;
        sched_seconds(&cpu0, &queued0);
        Clock::time_point t0 = Clock::now();
        for (size_t i = 0; i < ops; ++i) {
          const std::string& r = w.records[rng() % w.records.size()];
          bool ok = rng() % 5 == 0 ? e->update(r) : e->read_primary(r);
          if (!ok) out[1] += 1;
        }
        out[0] = std::chrono::duration<double>(Clock::now() - t0).count();
        sched_seconds(&cpu1, &queued1);
        out[2] = static_cast<double>(ops);
        out[3] = cpu1 - cpu0;
        out[4] = queued1 - queued0;
        e->close();
      } else {
        out[1] = static_cast<double>(ops);
      }
      ssize_t wrote = write(fds[1], out, sizeof out);
      _exit(wrote == static_cast<ssize_t>(sizeof out) ? 0 : 1);
    }
  }
  ::close(fds[1]);
  ::close(ready[1]);
  ::close(go[0]);
  // Every child has attached (or failed to) before any starts; a child
  // that died closes its end and the count comes up short.
  int seen = 0;
  char b;
  while (seen < procs && read(ready[0], &b, 1) == 1) ++seen;
  ::close(ready[0]);
  for (int c = 0; c < procs; ++c) {
    b = 1;
    if (write(go[1], &b, 1) != 1) break;
  }
  ::close(go[1]);
  double slowest = 0, total_ops = 0, busy = 0, on_cpu = 0, queued = 0;
  for (int c = 0; c < procs; ++c) {
    double in[5];
    if (read(fds[0], in, sizeof in) != static_cast<ssize_t>(sizeof in)) {
      m.failed += ops;
      continue;
    }
    slowest = std::max(slowest, in[0]);
    busy += in[0];
    m.failed += static_cast<uint64_t>(in[1]);
    total_ops += in[2];
    on_cpu += in[3];
    queued += in[4];
  }
  ::close(fds[0]);
  while (wait(nullptr) > 0) {
  }
  if (slowest > 0) m.ops_per_s = total_ops / slowest;
  if (total_ops > 0) {
    m.mean_us = busy * 1e6 / total_ops;
    m.cpu_us = on_cpu * 1e6 / total_ops;
    m.queued_us = queued * 1e6 / total_ops;
    m.blocked_us = std::max(0.0, m.mean_us - m.cpu_us - m.queued_us);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return m;
}

// The mix alone, runs times per engine and process count (interleaved),
// each figure the median. False when an operation failed.
bool mix_only(Engine* const* sharing, const char* only, int only_procs, const Workload& w, const std::string& base,
              int runs, size_t ops) {
  std::vector<Engine*> engines;
  for (int e = 0; e < 4; ++e) {
    if (only == nullptr || std::strcmp(sharing[e]->name(), only) == 0) engines.push_back(sharing[e]);
  }
  bool ok = true;
  // BENCH_MIX_SPLIT=1: under each row, where a mean operation's time went.
  const bool split = std::getenv("BENCH_MIX_SPLIT") != nullptr;
  std::printf("80/20 read/EXTRACT+WRITE mix, %zu operations per process, median of %d runs: operations per second "
              "(mean us per operation)\n%-9s",
              ops, runs, "processes");
  for (Engine* e : engines) std::printf(" %22s", e->name());
  std::printf("\n");
  for (int procs : {1, 2, 4, 8}) {
    if (only_procs > 0 && procs != only_procs) continue;
    std::vector<std::vector<double>> rate(engines.size()), mean(engines.size()), cpu(engines.size()),
        queued(engines.size()), blocked(engines.size());
    for (int k = 0; k < runs; ++k) {
      for (size_t e = 0; e < engines.size(); ++e) {
        MixResult m = mix(engines[e], w, base + "/mix-" + engines[e]->name(), procs, ops);
        ok = ok && m.failed == 0 && m.ops_per_s != 0;
        rate[e].push_back(m.ops_per_s);
        mean[e].push_back(m.mean_us);
        cpu[e].push_back(m.cpu_us);
        queued[e].push_back(m.queued_us);
        blocked[e].push_back(m.blocked_us);
      }
    }
    std::printf("%-9d", procs);
    for (size_t e = 0; e < engines.size(); ++e) std::printf(" %12.0f (%7.2f)", median(rate[e]), median(mean[e]));
    std::printf("\n");
    if (split) {
      std::printf("%-9s", "  us cpu/queued/blocked");
      for (size_t e = 0; e < engines.size(); ++e) {
        std::printf(" %7.1f/%6.1f/%6.1f", median(cpu[e]), median(queued[e]), median(blocked[e]));
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  return ok;
}

// ---- the durable tier ------------------------------------------------------------------------------

Phase durable_inserts(Engine* e, const Workload& w, const std::string& dir, size_t count) {
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  e->durable_ = true;
  Phase p;
  if (std::system(cmd.c_str()) == 0 && e->open(dir)) {
    p = timed(count, 1, [&](size_t i) { return e->insert(w.records[i]); });
    e->close();
  } else {
    p.failed = count;
  }
  e->durable_ = false;
  std::system(("rm -rf '" + dir + "'").c_str());
  return p;
}

// Each figure the median over the runs.
Result median_of(const std::vector<Result>& runs) {
  Result m = runs[0];
  for (int p = 0; p < PHASE_COUNT; ++p) {
    std::vector<double> p50, p99, mean, sys, locks;
    size_t failed = 0;
    for (const Result& r : runs) {
      p50.push_back(r.phase[p].p50);
      p99.push_back(r.phase[p].p99);
      mean.push_back(r.phase[p].mean);
      sys.push_back(r.phase[p].syscalls);
      locks.push_back(r.phase[p].locks);
      failed += r.phase[p].failed;
    }
    m.phase[p] = {median(p50), median(p99), median(mean), median(sys), median(locks), failed};
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) : 1000000;
  if (n == 0) n = 1000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (runs < 1) runs = 1;
  // Synced inserts of the durable tier (0: none).
  size_t durable = argc > 3 ? static_cast<size_t>(std::strtoull(argv[3], nullptr, 10)) : 10000;
  durable = std::min(durable, n);
  const std::string base = bench_scratch::make("bench-sisam");
  if (base.empty()) return 1;
  Workload w = make_workload(n);
  Ours ours(false);
  Ours locked(true);
  Sqlite sqlite;
  Lmdb lmdb;
  Bdb bdb;
  Engine* engines[] = {&ours, &locked, &sqlite, &lmdb, &bdb};
  if (argc > 4 && std::strcmp(argv[4], "mix") == 0) {
    Engine* sharing[] = {&ours, &sqlite, &lmdb, &bdb};
    const char* only = argc > 5 && std::strcmp(argv[5], "all") != 0 ? argv[5] : nullptr;
    int procs = argc > 6 ? std::atoi(argv[6]) : 0;
    bool failed =
        !mix_only(sharing, only, procs, w, base, runs, std::max<size_t>(n / 4, std::min<size_t>(n, 1000)));
    bench_scratch::remove(base);
    return failed ? 1 : 0;
  }
  constexpr size_t ENGINES = sizeof engines / sizeof engines[0];
  std::vector<std::vector<Result>> all(ENGINES);
  // Runs interleave the engines, so that a slow stretch of a shared
  // machine falls on all of them.
  for (int k = 0; k < runs; ++k) {
    for (size_t e = 0; e < ENGINES; ++e) all[e].push_back(run_once(engines[e], w, base + "/" + engines[e]->name()));
  }
  std::vector<Result> results;
  for (size_t e = 0; e < ENGINES; ++e) results.push_back(median_of(all[e]));
  std::printf("SISAM pair with 3 indexes, %zu records of %u bytes, one process, median of %d runs\n", n, REC, runs);
  std::printf("%-18s %-12s %9s %9s %9s %8s %8s %7s\n", "operation", "engine", "p50 us", "p99 us", "mean us", "sys/op",
              "locks/op", "failed");
  for (int p = 0; p < PHASE_COUNT; ++p) {
    for (size_t e = 0; e < ENGINES; ++e) {
      const Phase& ph = results[e].phase[p];
      std::printf("%-18s %-12s %9.2f %9.2f %9.2f %8.2f %8.2f %7zu\n", PHASES[p], engines[e]->name(), ph.p50, ph.p99,
                  ph.mean, ph.syscalls, ph.locks, ph.failed);
    }
  }
  std::printf("\nratio of ours (mean) to each peer; below 1: ours faster\n%-18s", "operation");
  for (size_t e = 2; e < ENGINES; ++e) {
    std::printf(" %13s %13s", (std::string("ours/") + engines[e]->name()).c_str(),
                (std::string("LOCKed/") + engines[e]->name()).c_str());
  }
  std::printf("\n");
  for (int p = 0; p < PHASE_COUNT; ++p) {
    std::printf("%-18s", PHASES[p]);
    for (size_t e = 2; e < ENGINES; ++e) {
      double peer = results[e].phase[p].mean;
      std::printf(" %13.2f %13.2f", results[0].phase[p].mean / peer, results[1].phase[p].mean / peer);
    }
    std::printf("\n");
  }
  std::printf("\nbytes on disk per record:");
  for (size_t e = 0; e < ENGINES; ++e) std::printf(" %s %.0f;", engines[e]->name(), results[e].bytes_per_record);
  std::printf("\nour indexes after the load:\n%s", results[0].shape.c_str());
  bool failed = false;
  for (const Result& r : results) {
    for (const Phase& p : r.phase) failed = failed || p.failed != 0;
  }

  // LOCKed is one process's exclusive use: not in the mix.
  Engine* sharing[] = {&ours, &sqlite, &lmdb, &bdb};
  size_t mix_ops = std::max<size_t>(n / 4, std::min<size_t>(n, 1000));
  std::printf("\n80/20 read/EXTRACT+WRITE mix, %zu operations per process: operations per second (mean us per operation)\n%-9s",
              mix_ops, "processes");
  for (Engine* e : sharing) std::printf(" %22s", e->name());
  std::printf("\n");
  for (int procs : {1, 2, 4, 8}) {
    std::printf("%-9d", procs);
    std::string split_row;
    for (Engine* e : sharing) {
      MixResult m = mix(e, w, base + "/mix-" + e->name(), procs, mix_ops);
      failed = failed || m.failed != 0 || m.ops_per_s == 0;
      std::printf(" %12.0f (%7.2f)", m.ops_per_s, m.mean_us);
      if (m.failed != 0) std::printf(" [%llu failed]", static_cast<unsigned long long>(m.failed));
      char part[48];
      std::snprintf(part, sizeof part, " %7.1f/%6.1f/%6.1f", m.cpu_us, m.queued_us, m.blocked_us);
      split_row += part;
    }
    std::printf("\n");
    if (std::getenv("BENCH_MIX_SPLIT") != nullptr) std::printf("%-9s%s\n", "  us cpu/queued/blocked", split_row.c_str());
  }

  if (durable > 0) {
    std::printf("\ndurable tier: %zu inserts, each synced before it returns (ours: a test-only fdatasync of both files)\n",
                durable);
    std::printf("%-12s %9s %9s %9s\n", "engine", "p50 us", "p99 us", "mean us");
    for (Engine* e : sharing) {
      Phase p = durable_inserts(e, w, base + "/durable-" + e->name(), durable);
      failed = failed || p.failed != 0;
      std::printf("%-12s %9.1f %9.1f %9.1f\n", e->name(), p.p50, p.p99, p.mean);
    }
  }
  bench_scratch::remove(base);
  return failed ? 1 : 0;
}
