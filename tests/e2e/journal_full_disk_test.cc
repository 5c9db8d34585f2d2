// A journaling session killed while the journal's disk is full: its last
// record write has been cut short and is waiting to be tried again. The
// journal must never keep a partial record: the next session's records
// follow the last whole one, and the reader finds every record sound.
// The disk is a small tmpfs the test mounts, so it runs only as root.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/journal/journal_reader.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// vellum in line mode in `dir`, its input from the file `in`, its output
// to the file `out`: the pid.
pid_t start_vellum(const fs::path& dir, const fs::path& cfg, const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> env_text = {"VELLUM_CONFIG_DIR=" + cfg.string(), "TERM=dumb", "TZ=UTC"};
  if (const char* t = std::getenv("TMPDIR")) env_text.push_back(std::string("TMPDIR=") + t);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char path[] = VELLUM_PATH;
  char* argv[] = {path, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, VELLUM_PATH, &fa, nullptr, argv, env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int count_lines_starting(const std::string& text, const std::string& start) {
  int n = 0;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) {
    const size_t at = line.find_first_not_of('>');
    if (at != std::string::npos && line.compare(at, start.size(), start) == 0) ++n;
  }
  return n;
}

bool disk_full(const fs::path& disk) {
  struct statvfs v;
  return statvfs(disk.c_str(), &v) == 0 && v.f_bavail == 0;
}

struct Unmount {
  std::string path;
  ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
};

TEST(JournalFullDisk, AKillWhileTheDiskIsFullLeavesNoTornRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for a full disk needs root";
  testsupport::TempDir tmp("jfull");
  ASSERT_TRUE(tmp.ok());
  const fs::path disk = tmp / "disk";
  const fs::path data = tmp / "data";
  const fs::path cfg = tmp / "cfg";
  fs::create_directories(disk);
  fs::create_directories(data);
  fs::create_directories(cfg);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  Unmount unmount{disk.string()};
  std::ofstream(cfg / "IPLINPUT.TXT") << "CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nPRM JOURNALING,0," << disk.string()
                                      << ",0,0,0\nDEV D0,1,0,,0,1,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n";
  const fs::path journal = disk / "Journal";

  // The disk full but for a few pages: a filler written until the disk
  // refuses, then cut by 12 KB.
  {
    const std::string block(4096, 'f');
    std::ofstream filler(disk / "filler", std::ios::binary);
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  fs::resize_file(disk / "filler", fs::file_size(disk / "filler") - 12 * 1024);

  std::ofstream(data / "one.in") << "DIRECT \"DI\",8,5000,60\n"
                                    "10 OPEN (1)\"DI\"\n"
                                    "20 FOR I=1 TO 5000\n"
                                    "30 WRITE (1,KEY=STR(I:\"00000000\"))\"a record of the journal test \",I\n"
                                    "40 PRINT \"W \",I\n"
                                    "50 NEXT I\n"
                                    "RUN\n";
  const pid_t one = start_vellum(data, cfg, data / "one.in", data / "one.txt");
  ASSERT_GT(one, 0);
  // Signs: the disk is full, then a further write has ended after that,
  // so the session is writing on a full disk; it is killed at once.
  ASSERT_TRUE(testsupport::wait_until([&] { return disk_full(disk); })) << read_file(data / "one.txt");
  const int full_at = count_lines_starting(read_file(data / "one.txt"), "W ");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return count_lines_starting(read_file(data / "one.txt"), "W ") >= full_at + 2; }))
      << read_file(data / "one.txt");
  kill(one, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(one, &status, 0), one);
  ASSERT_TRUE(WIFSIGNALED(status));
  const uint64_t after_kill = fs::file_size(journal);

  // Room again; the next session journals behind whatever the first left.
  fs::remove(disk / "filler");
  std::ofstream(data / "two.in") << "OPEN (1)\"DI\"\nWRITE (1,KEY=\"SECOND\")\"the second session\"\nPRINT \"DONE\"\n";
  const pid_t two = start_vellum(data, cfg, data / "two.in", data / "two.txt");
  ASSERT_GT(two, 0);
  ASSERT_EQ(waitpid(two, &status, 0), two);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(data / "two.txt");
  ASSERT_NE(read_file(data / "two.txt").find("DONE"), std::string::npos) << read_file(data / "two.txt");

  const std::string bytes = read_file(journal);
  struct Seen {
    std::vector<std::string> types;
    std::vector<uint64_t> offsets;
  } seen;
  uint64_t bad = 0;
  JournalReadReport report{};
  const int fault = jrn_read_journal(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
      [](const JournalRecordView& v, void* c) {
        static_cast<Seen*>(c)->types.emplace_back(v.type, 2);
        static_cast<Seen*>(c)->offsets.push_back(v.offset);
        return true;
      },
      &seen, &bad, &report);
  EXPECT_EQ(fault, JRN_READ_OK) << "at " << bad;
  EXPECT_EQ(report.tail, 0u);
  EXPECT_EQ(report.skipped, 0u);
  // The second session's records, whole, from where the first's ended.
  size_t second = seen.types.size();
  while (second > 0 && seen.types[second - 1] != "LO") --second;
  ASSERT_GT(second, 1u);
  std::vector<std::string> last;
  for (size_t i = second - 1; i < seen.types.size(); ++i) {
    if (seen.types[i] != "OP") last.push_back(seen.types[i]);
  }
  EXPECT_EQ(last, (std::vector<std::string>{"LO", "TB", "IN", "TC", "LC"}));
  EXPECT_LE(seen.offsets[second - 1], after_kill);
}

}  // namespace
