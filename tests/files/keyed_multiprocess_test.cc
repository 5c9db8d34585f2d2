// Real processes sharing one file: writers with disjoint and overlapping
// keys on classic and large-format files, and concurrent SERIAL appends.
// Each child opens the file on its own descriptor, as another task.
#include <sys/wait.h>

#include <map>

#include "files/local_check.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;
using keyed_test::key_of;


class MultiProcess : public KeyedFixture {
 protected:
  // Runs body in a child as task `task` on its own open of the file.
  pid_t Child(uint16_t task, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      os_set_pause_hook(nullptr);  // real waits for the other process's locks
      g_task_no = task;
      file_ = OpenFile(name_, task);
      _exit(file_ == nullptr ? 100 : body());
    }
    return pid;
  }
  void Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::string Damage() {
    CheckReport r;
    EXPECT_TRUE(file_check_path(Path(name_).c_str(), r));
    std::string out;
    for (const CheckFinding& f : r.findings) out += f.text + "; ";
    return out;
  }
};

TEST_F(MultiProcess, TwoWritersEndWithTheUnionOfTheirWrites) {
  for (uint32_t max : {2000u, 0u}) {
    for (bool overlap : {false, true}) {
      SCOPED_TRACE(std::string(max ? "classic" : "large") + (overlap ? ", overlapping" : ", disjoint"));
      Make(std::string(max ? "MC" : "ML") + (overlap ? "O" : "D"), 10, 20, max);
      Op(CHAN_OP_CLOSE);
      auto writer = [&](int side) {
        return [&, side] {
          for (int i = 0; i < 300; ++i) {
            int k = overlap ? i : 2 * i + side;
            if (Write(key_of(k), "w" + std::to_string(side) + "-" + std::to_string(k)) != 0) return 1;
            if (i % 10 == 9 && Remove(key_of(overlap ? i - 5 : 2 * (i - 5) + side)) != 0 && !overlap) return 2;
          }
          return 0;
        };
      };
      pid_t a = Child(11, writer(0));
      pid_t b = Child(12, writer(1));
      Wait(a);
      Wait(b);
      file_ = OpenFile(name_);
      ASSERT_NE(file_, nullptr);
      EXPECT_EQ(Damage(), "");
      int present = 0;
      for (int k = 0; k < 600; ++k) {
        if (ReadKey(key_of(k)) != 0) continue;
        ++present;
        std::string v = Got();
        EXPECT_TRUE(v == "w0-" + std::to_string(k) || v == "w1-" + std::to_string(k)) << v;
        if (!overlap) {
          EXPECT_EQ(v, "w" + std::to_string(k % 2) + "-" + std::to_string(k));
        }
      }
      // Disjoint: 600 written, 30 removed by each writer.
      if (!overlap) {
        EXPECT_EQ(present, 600 - 60);
      } else {
        EXPECT_GE(present, 300 - 30);
      }
      Op(CHAN_OP_CLOSE);
    }
  }
}

TEST_F(MultiProcess, ConcurrentSerialAppendsLandOnceEach) {
  Create("SP", FILE_SERIAL, 0, 20, 10);
  name_ = "SP";
  auto appender = [&](int side) {
    return [&, side] {
      g_stmt_opcode = local_stmt::WRITE;
      for (int i = 0; i < 200; ++i) {
        PutRecord(std::to_string(side) + ":" + std::to_string(i));
        if (Op(CHAN_OP_WRITE) != 0) return 1;
      }
      return 0;
    };
  };
  pid_t a = Child(21, appender(0));
  pid_t b = Child(22, appender(1));
  Wait(a);
  Wait(b);
  OpenFileState* s = OpenFile("SP");
  ASSERT_NE(s, nullptr);
  std::map<int, int> next{{0, 0}, {1, 0}};
  g_stmt_opcode = local_stmt::READ;
  int n = 0;
  for (;; ++n) {
    PutRecord("");
    if (Op(CHAN_OP_READ_RECORD) != 0) break;
    std::string r = GotRecord();
    int side = r[0] - '0';
    ASSERT_TRUE(side == 0 || side == 1) << r;
    EXPECT_EQ(r.substr(2), std::to_string(next[side]++));  // each once, in its writer's order
  }
  EXPECT_EQ(n, 400);
  EXPECT_EQ(Damage(), "");
}

}  // namespace
