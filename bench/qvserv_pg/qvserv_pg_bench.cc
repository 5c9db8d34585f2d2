// QVSERV beside PostgreSQL as the named peer, in one run, the two peers
// alternating at each point:
//   - closed loops of keyed reads at N = 1, 2, 4, 8 and 16 clients: N
//     harness-client processes logged on through svlisten, each reading
//     random keys with READ RECORD KEY= (request 14) on a DIRECT file of
//     100,000 records of 128 bytes with 10-byte keys, beside
//     `pgbench -S -M prepared -c N -j N` on scale 1 (100,000 accounts);
//     transactions per second, their ratio, p50/p99 of each (pgbench's
//     per-transaction log), and the CPU each transaction cost the server
//     processes and the client processes (on a shared machine the points
//     above N = 1 are bound by the CPU the run gets, so this is what
//     decides them);
//   - the floor at N = 1 and 8: the same client loop against a bare
//     loopback echo server (a process per connection, blocking recv and
//     send of the READ's byte counts); its server CPU per round trip is
//     the kernel's share, which no server can go below;
//   - session start (connect to the log-on reply) beside `pgbench -C`'s
//     average connection time, idle and with 8 other sessions busy (p50
//     and p99 through svlisten's pool and through a listener without
//     one; pgbench -C beside 8 pgbench -S clients);
//   - the PSS of 16 idle QVSERVs beside 16 PostgreSQL backends;
//   - side rows at N = 1 and 8 (--side): SECURE sessions (requests and
//     replies scrambled) and vellum itself as the client (N vellum
//     processes in line mode, each running a BASIC loop of READ RECORD
//     KEY= on a disk of the data server), beside pgbench at the same N;
//   - outside the timed runs, the fault proxy's counters of requests and
//     replies per keyed READ, for the harness client and for vellum;
//   - nproc.
//
//   bench_qvserv_pg --pg-port P [--seconds T] [--records R] [--clients 1,2,4]
//                   [--side 1,8] [--transactions N] [--pool N]
//
// --transactions N bounds every point by N transactions of each client
// (pgbench -t N) instead of T seconds, and the session-start row to N
// starts: a smoke run that passes every row in a second or two. A point
// that runs no transaction, a client that fails or a vellum run that does
// not reach its end makes the exit status 1.
//
// bench/qvserv_pg/run.sh starts the private cluster (scripts/private_pg.sh)
// and runs this program against it. --pool N is svlisten's -P (default 8, as svlisten's).
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "bench/support/qvserv_client.h"
#include "tests/peers/fault_proxy.h"
#include "tests/support/test_deadline.h"

namespace {

struct Options {
  int pg_port = 0;
  double seconds = 10;
  uint32_t records = 100000;
  std::vector<int> clients = {1, 2, 4, 8, 16};
  std::vector<int> side = {1, 8};
  std::string pgbench = "pgbench";
  uint64_t transactions = 0;  // per client and point; 0: by --seconds
  int pool = 8;               // the QVSERVs svlisten keeps started (its -P)
};

struct Point {
  double tps = 0;
  double p50 = 0;
  double p99 = 0;
  double server_cpu_us = 0;  // CPU per transaction of the server processes
  double client_cpu_us = 0;  // and of the client processes
  bool ok = false;           // every client ran its transactions
};

// CPU time a process has run, in ns (its scheduler statistics); 0 when
// it cannot be read.
uint64_t process_cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return in ? ns : 0;
}

uint64_t own_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// CPU of the reaped children of a process (its utime and stime fields
// cutime, cstime), in ns.
uint64_t children_cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(in, all);
  const size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::stringstream rest(all.substr(close_paren + 2));
  std::string field;
  uint64_t cutime = 0, cstime = 0;
  // Fields from 3 (state) on; cutime and cstime are fields 16 and 17.
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i == 16) cutime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 17) cstime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return (cutime + cstime) * (1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
}

// The CPU of reaped children of this process, in ns.
uint64_t reaped_cpu_ns() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000u +
         static_cast<uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000u;
}

// ---- the floor: a loopback echo server of the same byte counts -------------------------

// The keyed READ's request, as the harness client builds it.
size_t read_request(Session* s, const std::string& key) {
  ServerRequestHeader h;
  h.code = DS_REQUEST_READ_RECORD;
  h.channel = 3;
  h.options = RQ_OPT_KEY;
  h.siz = RECORD;
  h.sequence = ++s->sequence;
  WireRequestParts parts;
  parts.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
  return wire_build_request(s->frame.data(), s->frame.size(), &h, parts);
}

constexpr size_t ECHO_REPLY = 4 + RECORD;  // a data reply holding one record

// A process per connection, as QVSERV's: its pid (4 bytes) first, then for
// every request of `request_len` bytes a reply of ECHO_REPLY bytes, each
// a blocking recv and send. Nothing else: the kernel's share of a round
// trip, which no server can beat.
struct EchoServer {
  pid_t pid = -1;
  uint16_t port = 0;
  explicit EchoServer(size_t request_len) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 64) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      if (l >= 0) close(l);
      return;
    }
    port = ntohs(a.sin_port);
    pid = fork();
    if (pid != 0) {
      close(l);
      return;
    }
    signal(SIGCHLD, SIG_IGN);  // the connections' processes reap themselves
    for (;;) {
      const int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      if (fork() == 0) {
        close(l);
        bench_nodelay(c);
        uint8_t id[4];
        mem_store_be_dword(id, static_cast<uint32_t>(getpid()));
        std::vector<uint8_t> in(request_len), out(ECHO_REPLY, 0x5A);
        if (bench_write_all(c, id, sizeof id)) {
          while (bench_read_exact(c, in.data(), in.size()) && bench_write_all(c, out.data(), out.size())) {
          }
        }
        _exit(0);
      }
      close(c);
    }
  }
  ~EchoServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One keyed READ's bytes through the echo server, read as Session::call
// reads a reply: false on any failure.
bool echo_read(Session* s, const std::string& key) {
  const size_t n = read_request(s, key);
  uint8_t prefix[4];
  return n != 0 && bench_write_all(s->fd, s->frame.data(), n) && bench_read_exact(s->fd, prefix, 4) &&
         bench_read_exact(s->fd, s->reply.data(), ECHO_REPLY - 4);
}

// ---- QVSERV: N processes in a closed loop ----------------------------------------------

// One client process: log-on, OPEN, then keyed reads until the deadline;
// its latencies (us, as floats) go to fd (a socket). Exit status 0 when it ran.
// With `echo`, the port is the echo server's and the same loop moves the
// READ's bytes through it.
[[noreturn]] void client_process(uint16_t port, uint32_t records, double seconds, uint64_t count, int seed, int fd,
                                bool secure, bool echo) {
  Session s;
  s.fd = connect_to(port);
  pid_t server = -1;
  if (echo) {
    uint8_t id[4];
    if (s.fd < 0 || !bench_read_exact(s.fd, id, sizeof id)) _exit(1);
    server = static_cast<pid_t>(mem_load_be_dword(id));
  } else {
    if (s.fd < 0 || !s.start(secure)) _exit(1);
    ServerRequestHeader who;
    who.code = DS_REQUEST_PROCESS_ID;
    size_t got = 0;
    if (!s.call(who, {}, &got) || got != 8) _exit(1);
    server = static_cast<pid_t>(mem_load_be_dword(s.reply.data() + 4));
  }
  const uint64_t server_before = process_cpu_ns(server), client_before = own_cpu_ns();
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<float> lat;
  lat.reserve(200000);
  const double end = bench_now_us() + seconds * 1e6;
  for (double now = bench_now_us(); count > 0 ? lat.size() < count : now < end;) {
    const std::string key = key_of(rng() % records);
    if (echo ? !echo_read(&s, key) : !s.read_record(key)) _exit(2);
    const double after = bench_now_us();
    lat.push_back(static_cast<float>(after - now));
    now = after;
  }
  const uint64_t cpu[2] = {process_cpu_ns(server) - server_before, own_cpu_ns() - client_before};
  const uint64_t n = lat.size();
  bench_write_all(fd, reinterpret_cast<const uint8_t*>(cpu), sizeof cpu);
  bench_write_all(fd, reinterpret_cast<const uint8_t*>(&n), sizeof n);
  bench_write_all(fd, reinterpret_cast<const uint8_t*>(lat.data()), n * sizeof(float));
  _exit(0);
}

Point qvserv_point(uint16_t port, const Options& o, int n, bool secure = false, bool echo = false) {
  const double t0 = bench_now_us();
  std::vector<pid_t> pids;
  std::vector<int> fds;
  for (int c = 0; c < n; ++c) {
    int p[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      client_process(port, o.records, o.seconds, o.transactions, 1000 + c, p[1], secure, echo);
    }
    close(p[1]);
    pids.push_back(pid);
    fds.push_back(p[0]);
  }
  std::vector<double> all;
  uint64_t server_ns = 0, client_ns = 0;
  for (int fd : fds) {
    uint64_t count = 0;
    uint64_t cpu[2] = {0, 0};
    if (bench_read_exact(fd, reinterpret_cast<uint8_t*>(cpu), sizeof cpu) &&
        bench_read_exact(fd, reinterpret_cast<uint8_t*>(&count), sizeof count) && count < (1ull << 28)) {
      server_ns += cpu[0];
      client_ns += cpu[1];
      std::vector<float> lat(count);
      if (bench_read_exact(fd, reinterpret_cast<uint8_t*>(lat.data()), count * sizeof(float))) {
        all.insert(all.end(), lat.begin(), lat.end());
      }
    }
    close(fd);
  }
  bool ok = static_cast<int>(pids.size()) == n && !all.empty();
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a client process failed (%d)\n", status);
      ok = false;
    }
  }
  if (o.transactions > 0 && all.size() != o.transactions * static_cast<uint64_t>(n)) ok = false;
  const double n_tx = all.empty() ? 1 : static_cast<double>(all.size());
  // A point bounded by its transactions is timed by the clock.
  const double seconds = o.transactions > 0 ? (bench_now_us() - t0) / 1e6 : o.seconds;
  return {static_cast<double>(all.size()) / seconds, bench_percentile(all, 0.5), bench_percentile(all, 0.99),
          static_cast<double>(server_ns) / 1000 / n_tx, static_cast<double>(client_ns) / 1000 / n_tx, ok};
}

// ---- PostgreSQL through pgbench ----------------------------------------------------------

// Runs a command; its standard output (and error), or "" when it fails.
std::string run(std::vector<std::string> args) {
  int out = -1;
  const pid_t pid = bench_spawn(args, true, &out);
  if (pid < 0) return "";
  std::string text;
  char buf[4096];
  for (ssize_t k; (k = read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(k));
  close(out);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed:\n%s\n", args[0].c_str(), text.c_str());
    return "";
  }
  return text;
}

std::vector<std::string> pg_args(const Options& o, std::vector<std::string> more) {
  std::vector<std::string> a = {o.pgbench, "-h", "127.0.0.1", "-p", std::to_string(o.pg_port), "-U", "vellum"};
  a.insert(a.end(), more.begin(), more.end());
  a.push_back("postgres");
  return a;
}

double number_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? 0 : std::atof(text.c_str() + at + label.size());
}

// The processes now running, by pid.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid > 0) out.push_back(pid);
  }
  if (d != nullptr) closedir(d);
  return out;
}

// The first word of a process's command line ("postgres: vellum ..." for a
// backend of user "vellum"), empty when it is gone.
std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd;
  std::getline(in, cmd, '\0');
  return cmd;
}

// The children of the postmaster, those ended and not yet reaped
// (zombies) among them.
std::vector<pid_t> children_of(pid_t postmaster) {
  std::vector<pid_t> out;
  for (const pid_t pid : all_pids()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(in, all);
    const size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= all.size()) continue;
    std::stringstream rest(all.substr(close_paren + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == postmaster) out.push_back(pid);
  }
  return out;
}

// The children of the postmaster that were not there before a run: its
// backends until they are reaped. A backend that is ending has no command
// line left and is not yet a zombie, so it is told by its pid, not its name.
int backends_since(pid_t postmaster, const std::vector<pid_t>& before) {
  int count = 0;
  for (const pid_t pid : children_of(postmaster)) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) ++count;
  }
  return count;
}

Point pg_point(const Options& o, const fs::path& dir, int n, pid_t postmaster) {
  const std::string prefix = (dir / ("pgb" + std::to_string(n))).string();
  const std::string nc = std::to_string(n);
  const std::vector<pid_t> before = postmaster > 0 ? children_of(postmaster) : std::vector<pid_t>{};
  const uint64_t server_before = postmaster > 0 ? children_cpu_ns(postmaster) : 0, client_before = reaped_cpu_ns();
  const std::string text =
      run(pg_args(o, {"-S", "-M", "prepared", "-n", "-c", nc, "-j", nc, o.transactions > 0 ? "-t" : "-T",
                      o.transactions > 0 ? std::to_string(o.transactions) : std::to_string(static_cast<int>(o.seconds)),
                      "-l", "--log-prefix=" + prefix}));
  Point p;
  p.tps = number_after(text, "tps = ");
  p.ok = p.tps > 0;
  // The backends are reaped by the postmaster after pgbench ends; their
  // CPU counts once they are.
  if (postmaster > 0 && !testsupport::wait_until([&] { return backends_since(postmaster, before) == 0; })) {
    std::fprintf(stderr, "the backends of pgbench did not end\n");
    p.ok = false;
  }
  const double done = o.transactions > 0 ? static_cast<double>(o.transactions) * n
                      : p.tps * o.seconds > 0 ? p.tps * o.seconds
                                              : 1;
  if (postmaster > 0) p.server_cpu_us = static_cast<double>(children_cpu_ns(postmaster) - server_before) / 1000 / done;
  p.client_cpu_us = static_cast<double>(reaped_cpu_ns() - client_before) / 1000 / done;
  // The per-transaction logs: "client transaction latency_us script epoch us".
  std::vector<double> lat;
  DIR* d = opendir(dir.c_str());
  const std::string stem = "pgb" + nc + ".";
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    if (std::strncmp(e->d_name, stem.c_str(), stem.size()) != 0) continue;
    std::ifstream in(dir / e->d_name);
    long client, tx, script, epoch, us;
    double latency;
    while (in >> client >> tx >> latency >> script >> epoch >> us) lat.push_back(latency);
  }
  if (d != nullptr) closedir(d);
  p.p50 = bench_percentile(lat, 0.5);
  p.p99 = bench_percentile(lat, 0.99);
  return p;
}

// ---- memory --------------------------------------------------------------------------------

long pss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return -1;
}

// The postmaster of the cluster on `port`: the process whose command is a
// path ending in "/postgres" with "-p" and the port among its arguments.
pid_t pg_postmaster(int port) {
  pid_t found = -1;
  DIR* d = opendir("/proc");
  const std::string tail = "/postgres", wanted = std::to_string(port);
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    if (args.empty() || args[0].size() <= tail.size() ||
        args[0].compare(args[0].size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == "-p" && args[i + 1] == wanted) found = pid;
    }
  }
  if (d != nullptr) closedir(d);
  return found;
}

// The PostgreSQL backends of user "vellum" now running.
std::vector<pid_t> pg_backends() {
  std::vector<pid_t> out;
  for (const pid_t pid : all_pids()) {
    if (command_of(pid).rfind("postgres: vellum", 0) == 0) out.push_back(pid);
  }
  return out;
}

// ---- vellum as the client -------------------------------------------------------------

// A client folder of vellum: SERVER.MAP names the server, the IPL's D0 is
// the benchmark folder on it (vellum's own road: slots, log-in, the
// remote channel driver, the statement cycle).
struct VellumClient {
  fs::path dir;     // the client folder
  fs::path config;  // its configuration folder
  int runs = 0;
  double reads_per_second = 0;  // of one process, from the first calibration
};

bool vellum_client_setup(const fs::path& served, VellumClient* c) {
  c->dir = served / "vellum-client";
  c->config = served / "vellum-cfg";
  std::error_code ec;
  fs::create_directories(c->dir, ec);
  fs::create_directories(c->config, ec);
  fs::copy_file(fs::path(VELLUM_SOURCE_ROOT) / "config" / "RURAREDI.INI", c->config / "RURAREDI.INI",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::string d0 = "C:" + served.string();
  for (char& ch : d0) {
    if (ch == '/') ch = '\\';
  }
  std::ofstream(c->dir / "IPLINPUT.TXT") << "CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,2,0,0,0,SV:" << d0
                                         << "\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n";
  return true;
}

// Starts vellum in line mode in the client folder on a program that opens
// the benchmark file and reads `reads` random keys; its output goes to *out.
pid_t vellum_start(VellumClient* c, uint32_t records, long reads, int seed, fs::path* out) {
  const int run = ++c->runs;
  const fs::path input = c->dir / ("in" + std::to_string(run) + ".bas");
  *out = c->dir / ("out" + std::to_string(run) + ".txt");
  {
    std::ofstream p(input);
    p << "10 OPEN (1)\"" << FILE_NAME << "\"\n20 Z=RND(-" << seed << ")\n";
    if (reads > 0) {
      // The product is rounded to hundredths, so it can reach the count.
      p << "30 FOR I=1 TO " << reads << "\n35 K=INT(RND(1)*" << records << "); IF K>=" << records << " THEN K=0\n"
        << "40 READ RECORD (1,KEY=\"K\"+STR(K:\"000000000\"))A$\n50 NEXT I\n";
    }
    p << "60 PRINT \"READS " << reads << "\"\n70 END\nRUN\n";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(input.c_str(), O_RDONLY);
    const int o = open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || chdir(c->dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(o, 2);
    setenv("VELLUM_CONFIG_DIR", (c->config.string() + "/").c_str(), 1);
    execl(VELLUM_PATH, VELLUM_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Runs n vellum clients of `reads` reads each at once against the server
// at port: the wall seconds from the first start to the last end, or -1
// when one failed.
double vellum_group(VellumClient* c, uint16_t port, uint32_t records, int n, long reads) {
  std::ofstream(c->dir / "SERVER.MAP") << "SV:127.0.0.1:" << port << "\n";
  const double t0 = bench_now_us();
  std::vector<std::pair<pid_t, fs::path>> runs;
  for (int i = 0; i < n; ++i) {
    fs::path out;
    const pid_t pid = vellum_start(c, records, reads, 17 + i + c->runs, &out);
    if (pid > 0) runs.emplace_back(pid, out);
  }
  bool ok = static_cast<int>(runs.size()) == n;
  for (const auto& [pid, out] : runs) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    if (!WIFEXITED(status) || text.str().find("READS " + std::to_string(reads)) == std::string::npos) {
      std::fprintf(stderr, "a vellum client failed (%d):\n%s\n", status, text.str().c_str());
      ok = false;
    }
  }
  const double seconds = (bench_now_us() - t0) / 1e6;
  return ok ? seconds : -1;
}

// n vellum clients in a closed loop of keyed reads: the start (IPL, log-in,
// OPEN) is timed apart and taken off, so the figure is the reads' own.
Point vellum_point(VellumClient* c, uint16_t port, const Options& o, int n) {
  Point p;
  double start = -1;
  for (int i = 0; i < 2; ++i) {
    const double t = vellum_group(c, port, o.records, n, 0);
    if (t < 0) return p;
    if (start < 0 || t < start) start = t;
  }
  if (o.transactions > 0) {
    // As many reads as the point's transactions; a run so short may not
    // outlast the start, which leaves the figure empty but the run good.
    const long reads = static_cast<long>(o.transactions);
    const uint64_t cpu_before = reaped_cpu_ns();
    const double t = vellum_group(c, port, o.records, n, reads);
    if (t < 0) return p;
    p.ok = true;
    if (t <= start) return p;
    const double done = static_cast<double>(reads) * n;
    p.tps = done / (t - start);
    p.p50 = 1e6 * n / p.tps;
    p.client_cpu_us = static_cast<double>(reaped_cpu_ns() - cpu_before) / 1000 / done;
    return p;
  }
  if (c->reads_per_second == 0) {
    const double t = vellum_group(c, port, o.records, 1, 2000);
    if (t <= start) return p;
    c->reads_per_second = 2000 / (t - start);
  }
  // Each process runs about the point's time alone; together they share
  // the machine, so above 4 processes each reads less.
  const long reads = std::max(1000L, static_cast<long>(c->reads_per_second * o.seconds * std::min(1.0, 4.0 / n)));
  const uint64_t cpu_before = reaped_cpu_ns();
  const double t = vellum_group(c, port, o.records, n, reads);
  if (t <= start) return p;
  const double done = static_cast<double>(reads) * n;
  p.tps = done / (t - start);
  p.p50 = 1e6 * n / p.tps;  // the mean time of a read in the loop
  p.client_cpu_us = static_cast<double>(reaped_cpu_ns() - cpu_before) / 1000 / done;
  p.ok = true;
  return p;
}

// ---- the proxy's counters ---------------------------------------------------------------

// The sockets this process holds open.
int socket_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  char target[64];
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;) {
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t k = readlink(link.c_str(), target, sizeof target - 1);
    if (k > 0 && std::strncmp(target, "socket:", 7) == 0) ++n;
  }
  if (d != nullptr) closedir(d);
  return n;
}

// Requests and replies per keyed READ through the fault proxy (outside the
// timed runs): the harness client's loop, and vellum's (a run of 1,000
// reads, or --transactions, less a run of none). False when one failed.
bool proxy_counters(uint16_t port, const Options& o, VellumClient* c) {
  const int READS = o.transactions > 0 ? static_cast<int>(std::min<uint64_t>(o.transactions, 1000)) : 1000;
  FaultProxy proxy(port);
  // The proxy's sockets while it serves no connection: when the count is
  // back to this, it has relayed and counted the last unit of the one
  // before and closed it.
  const int idle_sockets = socket_fds();
  Session s;
  s.fd = connect_to(proxy.port());
  if (s.fd < 0 || !s.start()) {
    std::fprintf(stderr, "no session through the proxy\n");
    return false;
  }
  const uint32_t up = proxy.units(PROXY_UP), down = proxy.units(PROXY_DOWN);
  std::mt19937 rng(3);
  for (int i = 0; i < READS; ++i) {
    if (!s.read_record(key_of(rng() % o.records))) return false;
  }
  std::printf("proxy counters per keyed READ: harness client %.3f requests, %.3f replies",
              static_cast<double>(proxy.units(PROXY_UP) - up) / READS,
              static_cast<double>(proxy.units(PROXY_DOWN) - down) / READS);
  close(s.fd);
  uint32_t units[2][2] = {};
  for (int run = 0; run < 2; ++run) {
    if (vellum_group(c, proxy.port(), o.records, 1, run == 0 ? 0 : READS) < 0) {
      std::printf("; vellum failed\n");
      return false;
    }
    // The session's last request (RELEASE) may still be on its way: the
    // counts are whole once the proxy has closed the connection.
    if (!testsupport::wait_until([&] { return socket_fds() <= idle_sockets; })) {
      std::printf("; the proxy did not end vellum's connection\n");
      return false;
    }
    units[run][0] = proxy.units(PROXY_UP);
    units[run][1] = proxy.units(PROXY_DOWN);
  }
  std::printf("; vellum %.3f requests, %.3f replies\n", static_cast<double>(units[1][0] - units[0][0]) / READS,
              static_cast<double>(units[1][1] - units[0][1]) / READS);
  return true;
}

// Starts one after another: connect to the log-on reply, in us (a failed
// start is left out).
std::vector<double> session_starts(uint16_t port, int tries) {
  std::vector<double> starts;
  for (int i = 0; i < tries; ++i) {
    const double t0 = bench_now_us();
    Session s;
    s.fd = connect_to(port);
    if (s.fd >= 0 && s.logon()) starts.push_back(bench_now_us() - t0);
    if (s.fd >= 0) close(s.fd);
  }
  return starts;
}

// Children of the listener waiting on their socket pairs: its pool
// members that are ready for a connection.
int pool_ready(pid_t listener) {
  int n = 0;
  // The children of each of its threads (it starts members on one).
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(listener) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (long pid; in >> pid;) {
      std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
      std::string where;
      std::getline(wchan, where);
      n += where == "unix_stream_read_generic" ? 1 : 0;
    }
  }
  return n;
}

// n harness-client processes in keyed-READ loops until they are killed;
// returns once each has logged on and opened the file (their pids; fewer
// when one failed).
std::vector<pid_t> busy_clients(uint16_t port, uint32_t records, int n) {
  std::vector<pid_t> pids;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return pids;
  for (int c = 0; c < n; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      Session s;
      s.fd = connect_to(port);
      if (s.fd < 0 || !s.start()) _exit(1);
      const char byte = 'R';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      std::mt19937 rng(static_cast<uint32_t>(2000 + c));
      for (;;) {
        if (!s.read_record(key_of(rng() % records))) _exit(2);
      }
    }
    if (pid > 0) pids.push_back(pid);
  }
  close(ready[1]);
  for (size_t got = 0; got < pids.size(); ++got) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
      for (pid_t pid : pids) kill(pid, SIGKILL);
      for (pid_t pid : pids) waitpid(pid, nullptr, 0);
      pids.clear();
      break;
    }
  }
  close(ready[0]);
  return pids;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--pg-port") {
      o->pg_port = std::atoi(v.c_str());
    } else if (k == "--seconds") {
      o->seconds = std::atof(v.c_str());
    } else if (k == "--records") {
      o->records = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    } else if (k == "--transactions") {
      o->transactions = std::strtoull(v.c_str(), nullptr, 10);
      if (o->transactions == 0) return false;
    } else if (k == "--pool") {
      o->pool = std::atoi(v.c_str());
    } else if (k == "--pgbench") {
      o->pgbench = v;
    } else if (k == "--clients" || k == "--side") {
      std::vector<int>& to = k == "--clients" ? o->clients : o->side;
      to.clear();
      std::stringstream list(v);
      for (std::string n; std::getline(list, n, ',');) to.push_back(std::atoi(n.c_str()));
    } else {
      return false;
    }
  }
  return o->pg_port > 0 && (o->seconds >= 1 || o->transactions > 0) && o->records > 0 && !o->clients.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s --pg-port P [--seconds T] [--records R] [--clients 1,2,4] [--side 1,8] "
                 "[--pgbench PATH] [--transactions N] [--pool N]\n"
                 "  --transactions N: each point N transactions per client instead of T seconds\n",
                 argv[0]);
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  fs::path dir;
  Listener l;
  if (!bench_qvserv_setup("bqp", o.records, &dir, &l, {"-P", std::to_string(o.pool)})) return 1;
  if (run(pg_args(o, {"-i", "-q", "-s", "1"})).empty()) return 1;

  if (o.transactions > 0) {
    std::printf("nproc %ld; %u records of %u bytes, %llu transactions per client and point, the peers alternating\n",
                sysconf(_SC_NPROCESSORS_ONLN), o.records, RECORD, static_cast<unsigned long long>(o.transactions));
  } else {
    std::printf("nproc %ld; %u records of %u bytes, %.0f s per point, the peers alternating\n",
                sysconf(_SC_NPROCESSORS_ONLN), o.records, RECORD, o.seconds);
  }
  // CPU per transaction: server processes (QVSERV; the backends, as the
  // postmaster reaps them) and client processes (the harness clients;
  // pgbench), in us.
  const pid_t postmaster = pg_postmaster(o.pg_port);
  std::printf("%4s | %12s %9s %9s %7s %7s | %12s %9s %9s %7s %7s | %6s\n", "N", "QVSERV tps", "p50 us", "p99 us",
              "srv cpu", "cli cpu", "pgbench tps", "p50 us", "p99 us", "srv cpu", "cli cpu", "ratio");
  int status = 0;
  std::map<int, Point> pg_at;
  for (int n : o.clients) {
    const Point q = qvserv_point(l.port, o, n);
    const Point p = pg_point(o, dir, n, postmaster);
    pg_at[n] = p;
    if (!q.ok || !p.ok) status = 1;
    std::printf("%4d | %12.0f %9.1f %9.1f %7.1f %7.1f | %12.0f %9.1f %9.1f %7.1f %7.1f | %6.2f\n", n, q.tps, q.p50,
                q.p99, q.server_cpu_us, q.client_cpu_us, p.tps, p.p50, p.p99, p.server_cpu_us, p.client_cpu_us,
                p.tps > 0 ? q.tps / p.tps : 0.0);
    std::fflush(stdout);
  }
  // The floor: the same client loop against a bare echo server of the
  // same byte counts (its "srv cpu" is the kernel's share of a round trip).
  {
    Session probe;
    const EchoServer echo(read_request(&probe, key_of(0)));
    if (echo.pid < 0) status = 1;
    for (int n : {1, 8}) {
      const Point f = qvserv_point(echo.port, o, n, false, true);
      if (!f.ok) status = 1;
      std::printf("%4d | %12.0f %9.1f %9.1f %7.1f %7.1f | %12s %9s %9s %7s %7s | %6s  floor: loopback echo\n", n,
                  f.tps, f.p50, f.p99, f.server_cpu_us, f.client_cpu_us, "", "", "", "", "", "");
      std::fflush(stdout);
    }
  }

  // Side rows: SECURE sessions and vellum as the client, beside pgbench
  // at the same N (from the table above when it ran that N).
  VellumClient vellum;
  if (!vellum_client_setup(dir, &vellum)) {
    std::fprintf(stderr, "the vellum client folder could not be made\n");
    return 1;
  }
  for (int n : o.side) {
    const Point p = pg_at.count(n) != 0 ? pg_at[n] : pg_point(o, dir, n, postmaster);
    const Point q = qvserv_point(l.port, o, n, true);
    std::printf("%4d | %12.0f %9.1f %9.1f %7.1f %7.1f | %12.0f %9s %9s %7s %7s | %6.2f  SECURE\n", n, q.tps, q.p50,
                q.p99, q.server_cpu_us, q.client_cpu_us, p.tps, "", "", "", "", p.tps > 0 ? q.tps / p.tps : 0.0);
    std::fflush(stdout);
    const Point v = vellum_point(&vellum, l.port, o, n);
    std::printf("%4d | %12.0f %9.1f %9s %7s %7.1f | %12.0f %9s %9s %7s %7s | %6.2f  vellum (mean us)\n", n, v.tps,
                v.p50, "", "", v.client_cpu_us, p.tps, "", "", "", "", p.tps > 0 ? v.tps / p.tps : 0.0);
    std::fflush(stdout);
    if (!q.ok || !v.ok || !p.ok) status = 1;
  }
  if (!proxy_counters(l.port, o, &vellum)) status = 1;

  // Session start: connect to the log-on reply, beside pgbench -C; idle,
  // then with 8 other sessions busy.
  {
    const int tries = o.transactions > 0 ? static_cast<int>(std::min<uint64_t>(o.transactions, 40)) : 40;
    std::vector<double> starts = session_starts(l.port, tries);
    const std::string text =
        run(pg_args(o, {"-S", "-C", "-n", "-c", "1", "-j", "1", o.transactions > 0 ? "-t" : "-T",
                        o.transactions > 0 ? std::to_string(o.transactions) : "2"}));
    if (static_cast<int>(starts.size()) != tries || text.empty()) status = 1;
    std::printf("session start p50: QVSERV %.0f us; pgbench -C average connection time %.0f us\n",
                bench_percentile(starts, 0.5), number_after(text, "average connection time = ") * 1000);
    std::fflush(stdout);

    // The same with 8 harness clients in their keyed-READ loops, through
    // svlisten's pool (its default size) and through a listener without
    // one; pgbench -C beside 8 pgbench -S clients.
    Listener plain = start_listener(dir, {"-P", "0"});
    std::vector<pid_t> busy = busy_clients(l.port, o.records, 8);
    std::vector<double> pooled, unpooled;
    // A burst after a quiet spell: the pool full.
    if (busy.size() == 8 && plain.port != 0 &&
        testsupport::wait_until([&] { return pool_ready(l.pid) >= o.pool; })) {
      pooled = session_starts(l.port, tries);
      unpooled = session_starts(plain.port, tries);
    }
    for (pid_t pid : busy) kill(pid, SIGKILL);
    for (pid_t pid : busy) waitpid(pid, nullptr, 0);
    bench_listener_stop(&plain);
    int out = -1;
    const pid_t load = bench_spawn(pg_args(o, {"-S", "-n", "-c", "8", "-j", "8", "-T", "600"}), true, &out);
    std::string busy_text;
    if (load > 0 && testsupport::wait_until([] { return pg_backends().size() >= 8; })) {
      busy_text = run(pg_args(o, {"-S", "-C", "-n", "-c", "1", "-j", "1", o.transactions > 0 ? "-t" : "-T",
                                  o.transactions > 0 ? std::to_string(o.transactions) : "2"}));
    }
    if (load > 0) {
      kill(load, SIGTERM);
      waitpid(load, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (static_cast<int>(pooled.size()) != tries || static_cast<int>(unpooled.size()) != tries ||
        busy_text.empty()) {
      status = 1;
    }
    std::printf("session start, 8 sessions busy, %d starts: QVSERV pool of %d p50 %.0f us p99 %.0f us (goal: under "
                "3 ms and 10 ms); no pool p50 %.0f us p99 %.0f us; pgbench -C average connection time %.0f us\n",
                tries, o.pool, bench_percentile(pooled, 0.5), bench_percentile(pooled, 0.99),
                bench_percentile(unpooled, 0.5), bench_percentile(unpooled, 0.99),
                number_after(busy_text, "average connection time = ") * 1000);
    std::fflush(stdout);
  }

  // Memory: 16 idle QVSERVs beside 16 backends.
  {
    std::vector<Session> sessions(16);
    long qvserv_pss = 0;
    int counted = 0;
    for (Session& s : sessions) {
      s.fd = connect_to(l.port);
      ServerRequestHeader h;
      h.code = DS_REQUEST_PROCESS_ID;
      size_t got = 0;
      if (s.fd >= 0 && s.start() && s.call(h, {}, &got) && got == 8) {
        const long kb = pss_kb(static_cast<pid_t>(mem_load_be_dword(s.reply.data() + 4)));
        if (kb > 0) {
          qvserv_pss += kb;
          ++counted;
        }
      }
    }
    if (counted != 16) status = 1;
    long pg_pss = 0;
    int backends = 0;
    // pgbench's 16 clients keep their backends busy until it is stopped,
    // once all 16 are there.
    int out = -1;
    const pid_t load = bench_spawn(pg_args(o, {"-S", "-n", "-c", "16", "-j", "16", "-T", "600"}), true, &out);
    if (load < 0 || !testsupport::wait_until([] { return pg_backends().size() >= 16; })) {
      std::fprintf(stderr, "pgbench's 16 backends did not start\n");
      status = 1;
    }
    for (pid_t pid : pg_backends()) {
      const long kb = pss_kb(pid);
      if (kb > 0) {
        pg_pss += kb;
        ++backends;
      }
    }
    if (load > 0) {
      kill(load, SIGTERM);
      waitpid(load, nullptr, 0);
    }
    if (out >= 0) close(out);
    std::printf("PSS: %d QVSERVs %ld kB (%ld kB each); %d PostgreSQL backends %ld kB (%ld kB each)\n", counted,
                qvserv_pss, counted > 0 ? qvserv_pss / counted : 0, backends, pg_pss,
                backends > 0 ? pg_pss / backends : 0);
    for (Session& s : sessions) {
      if (s.fd >= 0) close(s.fd);
    }
  }

  bench_listener_stop(&l);
  bench_scratch::remove(dir);
  return status;
}
