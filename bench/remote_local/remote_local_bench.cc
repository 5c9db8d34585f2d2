// A keyed READ done by a BASIC program on a local disk beside the same
// READ done on a disk of the data server, in one run. One program text
// opens a DIRECT file of --records records of 128 bytes with 10-byte keys
// and runs --reads READ RECORD (1,KEY=...) of random keys in a loop; vellum
// runs it in line mode (a) with D0 the file's folder on the local disk and
// (b) with D0 the same folder served by svlisten/QVSERV on loopback
// (SERVER.MAP names it), the two alternating, --runs times each.
//
// Only the loop is timed: the program prints a mark and waits on INPUT
// before and after it, and this program samples the clock and the CPU
// (/proc/PID/schedstat) of vellum and of the QVSERVs under svlisten when
// it reads each mark, so the start, the log-in and the OPEN stay out.
// Per READ it prints the wall time, the CPU of vellum and of QVSERV, and
// the ratios remote/local of the wall time and of the CPU (vellum plus
// QVSERV against vellum alone). Beside them, the floor of any remote READ:
// a bare loopback TCP round trip of the byte counts vellum sent and
// received per READ (its sockets' counters over the loop), wall and CPU of both
// ends. Medians over the runs.
//
//   bench_remote_local [--records R] [--reads N] [--runs K] [--cpu C]
//                      [--vellum PATH]
//
// --cpu C puts vellum, QVSERV and both ends of the loopback pair on CPU C
// (default: the last CPU), which keeps the round trips steady on a
// shared machine; --cpu -1 leaves them where the scheduler puts them. A
// vellum run that fails or does not print its marks makes the exit
// status 1. --vellum runs another build of vellum (or a wrapper of it)
// as the client.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "bench/support/qvserv_client.h"

// tcp_bytes.cc: the bytes pid's TCP sockets have sent and received.
bool bench_process_tcp_bytes(pid_t pid, uint64_t* sent, uint64_t* received);

namespace {

struct Options {
  uint32_t records = 20000;
  long reads = 10000;
  int runs = 5;
  int cpu = -2;  // -2: the last CPU
  std::string vellum = VELLUM_PATH;
};

// Long enough for a sanitizer build of vellum; only a hang reaches it.
constexpr int DEADLINE_MS = 300000;

uint64_t process_cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return in ? ns : 0;
}

struct IoCount {
  uint64_t sent = 0, received = 0;
};
IoCount process_io(pid_t pid) {
  IoCount c;
  bench_process_tcp_bytes(pid, &c.sent, &c.received);
  return c;
}

// The children of every thread of pid: svlisten starts its pool's
// QVSERVs on a thread of its own.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(tasks.c_str());
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  if (d != nullptr) closedir(d);
  return out;
}

// The CPU so far of every QVSERV under the listener (idle ones add
// nothing), by pid.
std::vector<std::pair<pid_t, uint64_t>> servers_cpu(pid_t listener) {
  std::vector<std::pair<pid_t, uint64_t>> out;
  for (pid_t c : children_of(listener)) out.emplace_back(c, process_cpu_ns(c));
  return out;
}

// The CPU the servers in `before` ran since then (those gone count zero).
uint64_t servers_cpu_since(const std::vector<std::pair<pid_t, uint64_t>>& before) {
  uint64_t ns = 0;
  for (const auto& [pid, was] : before) {
    const uint64_t now = process_cpu_ns(pid);
    if (now > was) ns += now - was;
  }
  return ns;
}

uint64_t own_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

void pin(pid_t pid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// A client folder of vellum whose D0 is `disk` (the DEV line's fields
// from the fourth: a local folder, or "SV:C:\..." for the served one); SERVER.MAP names the server in both,
// so the two start alike.
bool client_setup(const fs::path& dir, const std::string& disk, uint16_t port) {
  std::error_code ec;
  fs::create_directories(dir / "cfg", ec);
  fs::copy_file(fs::path(VELLUM_SOURCE_ROOT) / "config" / "RURAREDI.INI", dir / "cfg" / "RURAREDI.INI",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::ofstream(dir / "IPLINPUT.TXT") << "CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0," << disk
                                      << "\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n";
  std::ofstream(dir / "SERVER.MAP") << "SV:127.0.0.1:" << port << "\n";
  return true;
}

// The same text on both disks. The product is rounded to hundredths, so
// it can reach the count.
std::string program(uint32_t records, long reads, int seed) {
  std::ostringstream p;
  p << "10 OPEN (1)\"" << FILE_NAME << "\"\n20 Z=RND(-" << seed << ")\n"
    << "25 PRINT \"MARK A\"\n26 INPUT X$\n"
    << "30 FOR I=1 TO " << reads << "\n35 K=INT(RND(1)*" << records << "); IF K>=" << records << " THEN K=0\n"
    << "40 READ RECORD (1,KEY=\"K\"+STR(K:\"000000000\"))A$\n50 NEXT I\n"
    << "55 IF LEN(A$)<>" << RECORD << " THEN PRINT \"SHORT\"\n"
    << "60 PRINT \"MARK B\"\n61 INPUT X$\n70 END\nRUN\n";
  return p.str();
}

// vellum in line mode, its input and output on pipes.
struct Vellum {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string seen;  // output read so far

  bool start(const fs::path& dir, const std::string& path, int cpu) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0) return false;
    if (pipe2(o, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      dup2(o[1], 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      pin(0, cpu);
      setenv("VELLUM_CONFIG_DIR", ((dir / "cfg").string() + "/").c_str(), 1);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    return pid > 0;
  }
  bool send(const std::string& text) { return bench_write_all_fd(in, text); }
  static bool bench_write_all_fd(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t k = write(fd, text.data() + at, text.size() - at);
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  }
  // Reads until the output holds `mark` (then forgets what came before
  // it); false when the program stopped (an error, READY), at the end of
  // the output or at the deadline.
  bool wait_for(const std::string& mark) {
    for (;;) {
      const size_t at = seen.find(mark);
      if (at != std::string::npos) {
        seen.erase(0, at + mark.size());
        return true;
      }
      if (seen.find("!ERROR") != std::string::npos || seen.find("READY") != std::string::npos) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, DEADLINE_MS) != 1) return false;
      char buf[4096];
      const ssize_t k = read(out, buf, sizeof buf);
      if (k <= 0) return false;
      seen.append(buf, static_cast<size_t>(k));
    }
  }
  // Lets the program end; true when it ended well. A failed run is
  // stopped.
  bool finish(bool ok = true) {
    if (!ok) kill(pid, SIGTERM);
    ok = send("\n") && ok;
    close(in);
    char buf[4096];
    for (ssize_t k; (k = read(out, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(k));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seen.find("SHORT") != std::string::npos) ok = false;
    return ok;
  }
};

struct Sample {
  double wall_us = 0;        // per READ
  double client_cpu_us = 0;  // vellum, per READ
  double server_cpu_us = 0;  // the QVSERVs, per READ
  double sent = 0, received = 0;  // vellum's bytes per READ
  bool ok = false;
};

Sample run_loop(const fs::path& dir, pid_t listener, const Options& o, int seed) {
  Sample s;
  Vellum v;
  if (!v.start(dir, o.vellum, o.cpu)) return s;
  const bool sent = v.send(program(o.records, o.reads, seed));
  if (!sent || !v.wait_for("MARK A")) {
    v.finish(false);
    std::fprintf(stderr, "vellum did not reach the loop:\n%s\n", v.seen.c_str());
    return s;
  }
  auto servers = servers_cpu(listener);
  for (const auto& [pid, ns] : servers) pin(pid, o.cpu);
  const IoCount io0 = process_io(v.pid);
  const uint64_t client0 = process_cpu_ns(v.pid);
  const double t0 = bench_now_us();
  servers = servers_cpu(listener);
  if (!v.send("\n") || !v.wait_for("MARK B")) {
    v.finish(false);
    std::fprintf(stderr, "vellum did not end the loop:\n%s\n", v.seen.c_str());
    return s;
  }
  const double t1 = bench_now_us();
  const uint64_t client1 = process_cpu_ns(v.pid);
  const uint64_t server_ns = servers_cpu_since(servers);
  const IoCount io1 = process_io(v.pid);
  const double n = static_cast<double>(o.reads);
  s.wall_us = (t1 - t0) / n;
  s.client_cpu_us = static_cast<double>(client1 - client0) / 1000 / n;
  s.server_cpu_us = static_cast<double>(server_ns) / 1000 / n;
  s.sent = static_cast<double>(io1.sent - io0.sent) / n;
  s.received = static_cast<double>(io1.received - io0.received) / n;
  s.ok = v.finish();
  if (!s.ok) std::fprintf(stderr, "a vellum run failed:\n%s\n", v.seen.c_str());
  return s;
}

// The loopback floor: `reads` round trips of the given byte counts, both
// ends in this process (so its CPU is theirs).
Sample run_echo(size_t request, size_t reply, const Options& o) {
  Sample s;
  if (o.cpu >= 0) pin(0, o.cpu);
  LoopbackEcho echo(request, reply, o.cpu);
  std::vector<double> lat;
  lat.reserve(static_cast<size_t>(o.reads));
  echo.run(100, &lat);  // the peer thread is up and the path warm
  lat.clear();
  const uint64_t cpu0 = own_cpu_ns();
  const double t0 = bench_now_us();
  s.ok = echo.run(static_cast<int>(o.reads), &lat);
  const double t1 = bench_now_us();
  const uint64_t cpu1 = own_cpu_ns();
  const double n = static_cast<double>(o.reads);
  s.wall_us = (t1 - t0) / n;
  s.client_cpu_us = static_cast<double>(cpu1 - cpu0) / 1000 / n;
  if (o.cpu >= 0) {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN); ++c) CPU_SET(c, &all);
    sched_setaffinity(0, sizeof all, &all);
  }
  return s;
}

double median(std::vector<double> v) { return bench_percentile(std::move(v), 0.5); }

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--records") {
      o->records = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (k == "--reads") {
      o->reads = std::strtol(v.c_str(), nullptr, 10);
    } else if (k == "--runs") {
      o->runs = std::atoi(v.c_str());
    } else if (k == "--vellum") {
      o->vellum = v;
    } else if (k == "--cpu") {
      o->cpu = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  if (argc % 2 == 0) return false;
  if (o->cpu == -2) o->cpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
  return o->records > 0 && o->reads > 0 && o->runs > 0 && o->cpu < sysconf(_SC_NPROCESSORS_ONLN);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: %s [--records R] [--reads N] [--runs K] [--cpu C|-1] [--vellum PATH]\n", argv[0]);
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  fs::path dir;
  Listener l;
  if (!bench_qvserv_setup("brl", o.records, &dir, &l)) return 1;
  std::string served = "SV:C:" + dir.string();
  for (char& ch : served) {
    if (ch == '/') ch = '\\';
  }
  const fs::path local_dir = dir / "client-local", remote_dir = dir / "client-remote";
  if (!client_setup(local_dir, ",0,0,0," + dir.string(), l.port) ||
      !client_setup(remote_dir, "2,0,0,0," + served, l.port)) {
    std::fprintf(stderr, "the client folders could not be made\n");
    return 1;
  }
  std::printf("nproc %ld; %u records of %u bytes, %ld keyed READs a run, %d runs, %s%d\n",
              sysconf(_SC_NPROCESSORS_ONLN), o.records, RECORD, o.reads, o.runs, o.cpu >= 0 ? "on CPU " : "cpu ",
              o.cpu);
  std::printf("per READ, us | %8s %8s %8s | %8s %8s %8s %8s | %9s %9s\n", "wall", "cpu", "", "wall", "vellum",
              "QVSERV", "cpu", "wall", "cpu");
  std::printf("%12s | %26s | %35s | %19s\n", "run", "local", "remote (bytes out/in)", "remote/local");
  int status = 0;
  std::vector<double> lw, lc, rw, rc, rv, rs, ew, ec, wr, cr;
  double sent = 0, received = 0;
  for (int run = 0; run < o.runs; ++run) {
    const Sample a = run_loop(local_dir, l.pid, o, 17 + run);
    const Sample b = run_loop(remote_dir, l.pid, o, 17 + run);
    if (!a.ok || !b.ok) {
      status = 1;
      continue;
    }
    if (a.sent > 0.5 || a.received > 0.5) {
      std::fprintf(stderr, "the local run used a socket (%.1f/%.1f bytes a READ)\n", a.sent, a.received);
      status = 1;
    }
    sent = b.sent;
    received = b.received;
    lw.push_back(a.wall_us);
    lc.push_back(a.client_cpu_us);
    rw.push_back(b.wall_us);
    rv.push_back(b.client_cpu_us);
    rs.push_back(b.server_cpu_us);
    rc.push_back(b.client_cpu_us + b.server_cpu_us);
    wr.push_back(b.wall_us / a.wall_us);
    cr.push_back((b.client_cpu_us + b.server_cpu_us) / a.client_cpu_us);
    std::printf("%12d | %8.2f %8.2f %8s | %8.2f %8.2f %8.2f %4.0f/%-3.0f | %9.2f %9.2f\n", run + 1, a.wall_us,
                a.client_cpu_us, "", b.wall_us, b.client_cpu_us, b.server_cpu_us, b.sent, b.received, wr.back(),
                cr.back());
    std::fflush(stdout);
    // The floor of the same run, on the byte counts vellum used.
    if (sent < 1 || received < 1) {
      // No access to vellum's socket (pidfd_getfd is refused where ptrace
      // is): the frames' own sizes, a header with the key and a data reply.
      sent = WIRE_HEADER_SIZE + KEY_LEN;
      received = WIRE_PREFIX_SIZE + RECORD;
      std::fprintf(stderr, "vellum's socket counters could not be read: the floor takes %.0f/%.0f bytes\n", sent,
                   received);
    }
    const Sample e = run_echo(static_cast<size_t>(sent + 0.5), static_cast<size_t>(received + 0.5), o);
    if (!e.ok) status = 1;
    ew.push_back(e.wall_us);
    ec.push_back(e.client_cpu_us);
  }
  if (lw.empty()) return 1;
  std::printf("%12s | %8.2f %8.2f %8s | %8.2f %8.2f %8.2f %8s | %9.2f %9.2f\n", "median", median(lw), median(lc), "",
              median(rw), median(rv), median(rs), "", median(wr), median(cr));
  std::printf("floor: a loopback TCP round trip of %.0f bytes up and %.0f down: wall %.2f us, CPU of both ends "
              "%.2f us; floor/local: wall %.2f, CPU %.2f\n",
              sent, received, median(ew), median(ec), median(ew) / median(lw), median(ec) / median(lc));
  std::printf("remote less floor: wall %.2f us, CPU %.2f us (the client's and the server's own work)\n",
              median(rw) - median(ew), median(rc) - median(ec));
  bench_listener_stop(&l);
  bench_scratch::remove(dir);
  return status;
}
