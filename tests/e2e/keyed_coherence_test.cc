// Three vellum sessions on one keyed file of each kind (DIRECT, large
// format, SORT, SISAM, MSORT), beside a model of its contents. Each session
// runs a small program that reads one command a line, works it on the file
// without LOCK and answers one line; the test drives them one step at a time
// (so the model knows what every answer must be), and now and then lets a
// writer and a scanner run together (the scan must then be ascending, each
// key once, and hold every key that both sides of the change hold).
// One session writes or all do; the others read by key and in key order.
// Then the same with what the sessions share disturbed between steps: the
// file's change segment removed (as a cleaner of /dev/shm or logind's
// RemoveIPC does), sessions that name two change folders, a change folder
// that is full (a tmpfs: only as root), and the file copied back over
// itself from an older copy (same inode; the model goes back with it).
// After each run vellumck finds the file sound and every session ended by
// itself.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

enum class Kind { Direct, Large, Sort, Sisam, Msort };
enum class Disturb { None, SegmentRemoved, TwoFolders, FullFolder, CopiedBack };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Direct: return "DIRECT";
    case Kind::Large: return "large format";
    case Kind::Sort: return "SORT";
    case Kind::Sisam: return "SISAM";
    case Kind::Msort: return "MSORT";
  }
  return "?";
}

// The statement that makes the file "CF" with 8-byte keys.
std::string create_statement(Kind k) {
  switch (k) {
    case Kind::Direct: return "DIRECT \"CF\",8,3000,40";
    case Kind::Large: return "DIRECT \"CF\",8,0,40";
    case Kind::Sort: return "SORT \"CF\",8,3000";
    case Kind::Sisam: return "SISAM \"CF\",[1:8],3000,40";
    case Kind::Msort: return "MSORT \"CF\",[1:8],3000,40";
  }
  return "";
}

// T is 1 for a SORT file (keys alone), 2 for a pair (the key is the
// record's first 8 bytes), 0 for DIRECT (the record is key and version).
// Commands: W<key><version>, D<key>, R<key>, S<key><count, 2 digits>, N
// (the next record in key order), Q. Answers, each after an '@': OK, NONE,
// V<record>, L<keys>, K<key>, END, E<error>, BYE. A record too short for
// a key (a damaged file) answers blanks in its place.
const char* const SESSION_PROGRAM =
    "10 OPEN (1,ERR=800)\"CF\"\n"
    "20 INPUT C$\n"
    "30 O$=C$(1,1); IF O$=\"Q\" THEN GOTO 700 ELSE IF O$=\"N\" THEN GOTO 500\n"
    "40 K$=C$(2,8)\n"
    "50 IF O$=\"W\" THEN GOTO 100 ELSE IF O$=\"D\" THEN GOTO 200 ELSE IF O$=\"R\" THEN GOTO 300\n"
    "60 GOTO 400\n"
    "100 IF T=1 THEN WRITE (1,KEY=K$,ERR=800) ELSE IF T=2 THEN WRITE (1,ERR=800)C$(2) ELSE WRITE "
    "(1,KEY=K$,ERR=800)C$(2)\n"
    "110 PRINT \"@OK\"; GOTO 20\n"
    "200 REMOVE (1,KEY=K$,DOM=220,ERR=800)\n"
    "210 PRINT \"@OK\"; GOTO 20\n"
    "220 PRINT \"@NONE\"; GOTO 20\n"
    "300 A$=K$; IF T=1 THEN READ (1,KEY=K$,DOM=320,ERR=800) ELSE READ (1,KEY=K$,DOM=320,ERR=800)A$\n"
    "310 PRINT \"@V\"+A$; GOTO 20\n"
    "320 PRINT \"@NONE\"; GOTO 20\n"
    "400 N=NUM(C$(10,2)); L$=\"\"\n"
    "410 IF T=1 THEN READ (1,KEY=K$,DOM=430,ERR=800) ELSE READ (1,KEY=K$,DOM=430,ERR=800)A$\n"
    "420 L$=K$; N=N-1\n"
    "430 IF N<=0 THEN GOTO 470\n"
    "440 IF T=1 THEN READ RECORD (1,END=470,ERR=800)A$ ELSE READ (1,END=470,ERR=800)A$\n"
    "450 A$=A$+\"        \"; L$=L$+A$(1,8); N=N-1; GOTO 430\n"
    "470 PRINT \"@L\"+L$; GOTO 20\n"
    "500 IF T=1 THEN READ RECORD (1,END=520,ERR=800)A$ ELSE READ (1,END=520,ERR=800)A$\n"
    "510 A$=A$+\"        \"; PRINT \"@K\"+A$(1,8); GOTO 20\n"
    "520 PRINT \"@END\"; GOTO 20\n"
    "700 CLOSE (1); PRINT \"@BYE\"; END\n"
    "800 PRINT \"@E\"+STR(ERR); GOTO 20\n";

constexpr int KEYS = 400;      // the key space: K0000000 .. K0000399
constexpr int SCAN_MAX = 12;   // items one scan asks for
constexpr int SESSIONS = 3;

// A scan's count as the command takes it: two digits.
std::string count_of(int n) { return std::string(1, static_cast<char>('0' + n / 10 % 10)) + static_cast<char>('0' + n % 10); }

std::string key_of(int k) {
  char b[16];
  std::snprintf(b, sizeof b, "K%07d", k);
  return b;
}

class CoherenceSessions : public E2e {
 protected:
  struct Talk {
    Running run;
    std::string pending;  // bytes read past the last answer
    bool writes = false;
  };

  void SetUp() override {
    E2e::SetUp();
    // A session that dies must fail the test, not end it on a write to
    // its input.
    signal(SIGPIPE, SIG_IGN);
    data_ = root_ / "client" / "data";
    fs::create_directories(data_);
    client("", "DEV D0,1,0,,0,0,0," + data_.string() + "\n");
  }
  void TearDown() override {
    E2e::TearDown();
    if (mounted_) umount2(mounted_->c_str(), MNT_DETACH);
  }

  fs::path file() const { return data_ / "CF"; }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out = {file()};
    if (kind_ == Kind::Sisam || kind_ == Kind::Msort) out.push_back(data_ / "CF.dat");
    return out;
  }

  // The change folders of the sessions (made and named in their
  // environment); a full one is a tiny tmpfs filled up.
  // Each run has folders of its own: a new file may take the inode number
  // of the one an earlier run removed, and so its segment's name.
  bool change_folders(Disturb d) {
    const std::string run = std::to_string(++runs_);
    folders_ = {root_ / ("chg-a" + run)};
    if (d == Disturb::TwoFolders) folders_.push_back(root_ / ("chg-b" + run));
    for (const fs::path& f : folders_) fs::create_directories(f);
    if (d != Disturb::FullFolder) return true;
    if (geteuid() != 0) return false;
    if (mounted_) {  // filled by an earlier run of the test
      folders_ = {*mounted_};
      return true;
    }
    if (mount("tmpfs", folders_[0].c_str(), "tmpfs", 0, "size=16k") != 0) return false;
    mounted_ = folders_[0];
    std::ofstream fill(folders_[0] / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) {
    }
    return true;
  }

  void start_sessions(int writers) {
    talks_.clear();
    for (int i = 0; i < SESSIONS; ++i) {
      const fs::path& folder = folders_[i % folders_.size()];
      Talk t;
      t.run = vellum_start_talking("T=" + std::to_string(type_code()) + "\n" + SESSION_PROGRAM + "RUN\n",
                                   session_env(folder));
      t.writes = i < writers;
      talks_.push_back(std::move(t));
    }
  }
  // A session's change folder; VELLUM_FILE_CACHE given to the test passes
  // on (a run with the caches off tells what they cost). A copy put back
  // by a program not ours reaches reads one lease after it at the latest:
  // there the sessions look at the file at every read, so that the model
  // holds from the next step on. Our own writers need no such help.
  std::vector<std::string> session_env(const fs::path& folder) const {
    std::vector<std::string> env = {"VELLUM_CHANGE_DIR=" + folder.string()};
    if (const char* cache = std::getenv("VELLUM_FILE_CACHE")) env.push_back(std::string("VELLUM_FILE_CACHE=") + cache);
    if (disturb_ == Disturb::CopiedBack) env.push_back("VELLUM_CACHE_LEASE_US=0");
    return env;
  }
  int type_code() const { return kind_ == Kind::Sort ? 1 : (kind_ == Kind::Sisam || kind_ == Kind::Msort) ? 2 : 0; }

  void send(Talk& t, const std::string& command) { say(t.run, command + "\n"); }
  // The next answer of a session: the text after the '@' of its next line
  // that has one (prompts and the console's noise come before).
  std::string answer(Talk& t) {
    const auto end = std::chrono::steady_clock::now() + testsupport::hang_deadline();
    for (;;) {
      const size_t nl = t.pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = t.pending.substr(0, nl);
        t.pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t at = line.rfind('@');
        if (at != std::string::npos) return line.substr(at + 1);
        // The program stopped: no answer will come.
        if (line.find("!ERROR") != std::string::npos) return "(stopped: " + line + ")";
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "(hang)";
      pollfd p{t.run.reply, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(hang)";
      char buf[4096];
      const ssize_t n = ::read(t.run.reply, buf, sizeof buf);
      if (n <= 0) return "(ended: " + t.pending + ")";
      t.pending.append(buf, static_cast<size_t>(n));
    }
  }
  std::string ask(Talk& t, const std::string& command) {
    send(t, command);
    return answer(t);
  }

  // What a write, a removal, a read and a scan must answer against model.
  static std::string read_answer(const std::map<std::string, std::string>& m, const std::string& key, Kind kind) {
    auto it = m.find(key);
    if (it == m.end()) return "NONE";
    return "V" + key + (kind == Kind::Sort ? "" : it->second);
  }
  static std::vector<std::string> scan_of(const std::map<std::string, std::string>& m, const std::string& from,
                                          int n) {
    std::vector<std::string> out;
    for (auto it = m.lower_bound(from); it != m.end() && static_cast<int>(out.size()) < n; ++it) {
      out.push_back(it->first);
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& keys) {
    std::string s = "L";
    for (const std::string& k : keys) s += k;
    return s;
  }
  static std::vector<std::string> split_scan(const std::string& a) {
    std::vector<std::string> out;
    for (size_t at = 1; at + 8 <= a.size(); at += 8) out.push_back(a.substr(at, 8));
    return out;
  }

  // A scan that ran beside one change: before and after are the contents
  // on either side of it. Empty when sound, else what is wrong.
  static std::string judge_overlapped(const std::string& got, const std::map<std::string, std::string>& before,
                                      const std::map<std::string, std::string>& after, const std::string& from,
                                      int n) {
    if (got.empty() || got[0] != 'L' || (got.size() - 1) % 8 != 0) return "not a scan: " + got;
    const std::vector<std::string> keys = split_scan(got);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] < from) return "key " + keys[i] + " before the start " + from;
      if (i > 0 && keys[i] <= keys[i - 1]) return "key " + keys[i] + " after " + keys[i - 1];
      if (before.count(keys[i]) == 0 && after.count(keys[i]) == 0) return "key " + keys[i] + " never written";
    }
    // Every key both sides hold, up to where the scan stopped (to the end
    // when it returned fewer than asked), is in it.
    const bool to_end = static_cast<int>(keys.size()) < n;
    const std::set<std::string> seen(keys.begin(), keys.end());
    for (auto it = before.lower_bound(from); it != before.end(); ++it) {
      if (!to_end && (keys.empty() || it->first > keys.back())) break;
      if (after.count(it->first) != 0 && seen.count(it->first) == 0) return "key " + it->first + " left out";
    }
    return "";
  }

  // Disturbances between steps.
  void remove_segments() {
    for (const fs::path& folder : folders_) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("vellum-chg-", 0) == 0 || n.rfind("vellum-chr-", 0) == 0) fs::remove(e.path(), ec);
      }
    }
  }
  // The file's bytes put back in place: the same inode, as cp does.
  void put_back(const std::vector<std::string>& copies) {
    const std::vector<fs::path> names = files();
    for (size_t i = 0; i < names.size(); ++i) {
      std::ofstream out(names[i], std::ios::binary | std::ios::trunc);
      out << copies[i];
    }
  }

  // One run: steps random steps; the failures found, in words.
  void Run(Kind kind, Disturb disturb, int writers, int steps, uint32_t seed) {
    kind_ = kind;
    SCOPED_TRACE(std::string(kind_name(kind)) + ", " + std::to_string(writers) + " writing, seed " +
                 std::to_string(seed));
    if (!change_folders(disturb)) GTEST_SKIP() << "a full change folder needs a tmpfs: only as root";
    disturb_ = disturb;
    Start(kind, writers);
    if (HasFatalFailure()) return;
    std::mt19937 rng(seed);
    std::map<std::string, std::string> model;
    std::optional<std::pair<std::vector<std::string>, std::map<std::string, std::string>>> saved;
    int failures = 0;
    auto fail = [&](int step, const std::string& what) {
      ADD_FAILURE() << "step " << step << ": " << what;
      return ++failures < 5;
    };
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    for (int step = 0; step < steps; ++step) {
      if (disturb == Disturb::SegmentRemoved && pick(25) == 0) remove_segments();
      if (disturb == Disturb::CopiedBack && pick(25) == 0) {
        if (!saved || pick(2) == 0) {
          std::vector<std::string> copies;
          for (const fs::path& f : files()) copies.push_back(read(f));
          saved.emplace(copies, model);
        } else {
          put_back(saved->first);
          model = saved->second;
        }
      }
      const std::string key = key_of(pick(KEYS));
      const std::string version = "v" + std::to_string(step);
      Talk& writer = talks_[static_cast<size_t>(pick(writers))];
      const int op = pick(10);
      if (op < 4) {  // a write, now and then beside a scan by another session
        Talk* scanner = nullptr;
        if (pick(3) == 0) {
          Talk& other = talks_[static_cast<size_t>(pick(SESSIONS))];
          if (&other != &writer) scanner = &other;
        }
        const std::string from = key_of(pick(KEYS));
        const int n = 1 + pick(SCAN_MAX);
        const std::map<std::string, std::string> before = model;
        send(writer, "W" + key + version);
        if (scanner != nullptr) send(*scanner, "S" + from + count_of(n));
        const std::string w = answer(writer);
        if (w != "OK" && !fail(step, "write of " + key + " answered " + w)) break;
        model[key] = version;
        if (scanner != nullptr) {
          const std::string what = judge_overlapped(answer(*scanner), before, model, from, n);
          if (!what.empty() && !fail(step, "scan beside a write: " + what)) break;
        }
      } else if (op < 5) {
        const std::string d = ask(writer, "D" + key);
        const std::string want = model.erase(key) != 0 ? "OK" : "NONE";
        if (d != want && !fail(step, "removal of " + key + " answered " + d + ", not " + want)) break;
      } else {
        Talk& reader = talks_[static_cast<size_t>(pick(SESSIONS))];
        if (op < 8) {
          const std::string r = ask(reader, "R" + key);
          const std::string want = read_answer(model, key, kind);
          if (r != want && !fail(step, "read of " + key + " answered " + r + ", not " + want)) break;
        } else {
          const int n = 1 + pick(SCAN_MAX);
          const std::string s = ask(reader, "S" + key + count_of(n));
          const std::string want = joined(scan_of(model, key, n));
          if (s != want && !fail(step, "scan from " + key + " answered " + s + ", not " + want)) break;
        }
      }
    }
    // Every session ends by itself; the file is sound and holds the model.
    Stop();
    Talk last;
    last.run = vellum_start_talking("T=" + std::to_string(type_code()) + "\n" + SESSION_PROGRAM + "RUN\n",
                                    session_env(folders_[0]));
    const std::string all = ask(last, "SK000000099");
    EXPECT_EQ(all, joined(scan_of(model, "K0000000", 99))) << "the file after the run";
    EXPECT_EQ(ask(last, "Q"), "BYE");
    EXPECT_EQ(vellum_wait(last.run).exit_code, 0);
  }

  // A new file of the kind and the sessions on it (the change folders
  // made first when the test names none).
  void Start(Kind kind, int writers) {
    kind_ = kind;
    if (folders_.empty()) change_folders(Disturb::None);
    for (const fs::path& f : files()) fs::remove(f);
    const Session made = vellum(create_statement(kind) + "\n", {});
    ASSERT_TRUE(fs::exists(file())) << made.output;
    start_sessions(writers);
  }
  // Every session ends by itself, and vellumck finds the file sound.
  void Stop() {
    for (Talk& t : talks_) {
      EXPECT_EQ(ask(t, "Q"), "BYE");
      const Session end = vellum_wait(t.run);
      EXPECT_EQ(end.exit_code, 0) << "a session ended with " << end.exit_code;
    }
    talks_.clear();
    const Session check = vellum_check();
    EXPECT_EQ(check.exit_code, 0) << check.output;
  }

  Session vellum_check() {
    Session s;
    const std::string cmd = std::string(VELLUMCK_PATH) + " " + file().string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return s;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) s.output += buf;
    const int status = pclose(p);
    s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return s;
  }

  // Every kind in turn, with one writer and with all writing; the sample
  // takes each kind once, one writer and all in turn.
  void Kinds(Disturb disturb, int steps, bool sample = false) {
    uint32_t seed = 88;
    int turn = 0;
    for (Kind kind : {Kind::Direct, Kind::Large, Kind::Sort, Kind::Sisam, Kind::Msort}) {
      for (int writers : {1, SESSIONS}) {
        if (sample && (turn++ % 2 == 0) != (writers == 1)) continue;
        Run(kind, disturb, writers, steps, seed++);
        if (HasFatalFailure() || IsSkipped()) return;
      }
    }
  }

  // One kind with one writer, then with all writing.
  void Both(Kind kind, Disturb disturb, int steps) {
    uint32_t seed = 880 + static_cast<uint32_t>(kind) * 2;
    for (int writers : {1, SESSIONS}) {
      Run(kind, disturb, writers, steps, seed++);
      if (HasFatalFailure() || IsSkipped()) return;
    }
  }

  fs::path data_;
  Kind kind_ = Kind::Direct;
  Disturb disturb_ = Disturb::None;
  std::vector<fs::path> folders_;
  int runs_ = 0;
  std::optional<fs::path> mounted_;
  std::vector<Talk> talks_;
};

class KeyedCoherenceLong : public CoherenceSessions {};
class KeyedCoherence : public CoherenceSessions {};

// A reader stands on a key that another session then removes and writes
// again, into another slot (the one it left is taken first): the reader's
// next record in key order is the key after it, not that key once more.
TEST_F(KeyedCoherence, TheNextRecordAfterAKeyWrittenAgainElsewhereIsTheKeyAfterIt) {
  for (Kind kind : {Kind::Direct, Kind::Large, Kind::Sort, Kind::Sisam, Kind::Msort}) {
    SCOPED_TRACE(kind_name(kind));
    change_folders(Disturb::None);
    Start(kind, 2);
    Talk& reader = talks_[0];
    Talk& writer = talks_[1];
    for (int k : {1, 3, 5, 7}) ASSERT_EQ(ask(writer, "W" + key_of(k) + "a"), "OK");
    ASSERT_EQ(ask(reader, "R" + key_of(3)), "V" + key_of(3) + (kind == Kind::Sort ? "" : "a"));
    EXPECT_EQ(ask(writer, "D" + key_of(3)), "OK");
    EXPECT_EQ(ask(writer, "W" + key_of(4) + "b"), "OK");
    EXPECT_EQ(ask(writer, "W" + key_of(3) + "b"), "OK");
    EXPECT_EQ(ask(reader, "N"), "K" + key_of(4));
    EXPECT_EQ(ask(reader, "N"), "K" + key_of(5));
    Stop();
  }
}

constexpr int FULL = 10000;
constexpr int SAMPLE = 120;

// The full runs, one test per kind and disturbance (each within a test's
// ten minutes).
#define COHERENCE_FULL(name, disturb)                                                     \
  TEST_F(KeyedCoherenceLong, name##Direct) { Both(Kind::Direct, Disturb::disturb, FULL); } \
  TEST_F(KeyedCoherenceLong, name##Large) { Both(Kind::Large, Disturb::disturb, FULL); }   \
  TEST_F(KeyedCoherenceLong, name##Sort) { Both(Kind::Sort, Disturb::disturb, FULL); }     \
  TEST_F(KeyedCoherenceLong, name##Sisam) { Both(Kind::Sisam, Disturb::disturb, FULL); }   \
  TEST_F(KeyedCoherenceLong, name##Msort) { Both(Kind::Msort, Disturb::disturb, FULL); }
COHERENCE_FULL(Undisturbed, None)
COHERENCE_FULL(SegmentRemoved, SegmentRemoved)
COHERENCE_FULL(TwoChangeFolders, TwoFolders)
COHERENCE_FULL(FullChangeFolder, FullFolder)
COHERENCE_FULL(CopiedBackOverItself, CopiedBack)
#undef COHERENCE_FULL

TEST_F(KeyedCoherenceLong, UndisturbedSample) { Kinds(Disturb::None, SAMPLE, true); }
TEST_F(KeyedCoherenceLong, SegmentRemovedSample) { Kinds(Disturb::SegmentRemoved, SAMPLE, true); }
TEST_F(KeyedCoherenceLong, TwoChangeFoldersSample) { Kinds(Disturb::TwoFolders, SAMPLE, true); }
TEST_F(KeyedCoherenceLong, FullChangeFolderSample) { Kinds(Disturb::FullFolder, SAMPLE, true); }
TEST_F(KeyedCoherenceLong, CopiedBackOverItselfSample) { Kinds(Disturb::CopiedBack, SAMPLE, true); }

}  // namespace
}  // namespace e2e
