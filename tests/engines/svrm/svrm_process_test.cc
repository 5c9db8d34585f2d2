// libsvrm between real processes: record locks, exclusive opens, a killed
// holder, concurrent writers, and a reader that sees another's insert.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>

#include "tests/engines/svrm/svrm_fixture.h"

namespace {

constexpr uint16_t RECLEN = 32;

std::vector<uint8_t> rec_with_key(const std::string& key, uint8_t fill = 0) {
  std::vector<uint8_t> r(RECLEN, fill);
  memset(r.data(), 0, 8);
  memcpy(r.data(), key.data(), std::min<size_t>(key.size(), 8));
  return r;
}

// A child process driven line by line over pipes: the parent sends one
// byte, the child answers with one status byte.
struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;
  template <class F>
  void start(F body) {
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(a[1]);
      close(b[0]);
      body(a[0], b[1]);
      _exit(0);
    }
    close(a[0]);
    close(b[1]);
    to = a[1];
    from = b[0];
  }
  int ask(char cmd) {
    if (write(to, &cmd, 1) != 1) return -1;
    unsigned char st = 0;
    return read(from, &st, 1) == 1 ? st : -1;
  }
  int wait() {
    int status = 0;
    close(to);
    close(from);
    waitpid(pid, &status, 0);
    return status;
  }
};

// Serves commands: 'o' open shared, 'x' open exclusive, 'r' read "K1" with
// lock, 'n' read "K1" without lock, 'u' unlock all, 'c' close, 'l' first key
// after the current one (Get Next), 'f' Get First.
void serve(const std::string& path, int in, int out) {
  Btr b;
  char cmd = 0;
  while (read(in, &cmd, 1) == 1) {
    int st = 0;
    switch (cmd) {
      case 'o': st = b.open(path); break;
      case 'x': st = b.open(path, -4); break;
      case 'r': b.set_key("K1"); b.key[2] = 0; st = b.call(405, 0, RECLEN); break;
      case 'n': b.set_key("K1"); st = b.call(5, 0, RECLEN); break;
      case 'u': st = b.call(27, -2, 0); break;
      case 'c': st = b.close(); break;
      case 'f': st = b.call(12, 0, RECLEN); break;
      case 'l': st = b.call(6, 0, RECLEN); break;
      default: st = 255;
    }
    unsigned char s = static_cast<unsigned char>(st);
    if (write(out, &s, 1) != 1) break;
  }
}

class SvrmProcessTest : public SvrmDirTest {
 protected:
  void SetUp() override {
    SvrmDirTest::SetUp();
    path_ = dir_ + "/shared.btr";
    Btr b;
    ASSERT_EQ(b.create(path_, svrm_spec(RECLEN, {{{1, 8, 0}}})), 0);
    ASSERT_EQ(b.open(path_), 0);
    ASSERT_EQ(b.insert(rec_with_key("K1")), 0);
    ASSERT_EQ(b.insert(rec_with_key("K3")), 0);
    ASSERT_EQ(b.close(), 0);
  }
  std::string path_;
};

TEST_F(SvrmProcessTest, ARecordLockHoldsOffOthersUntilUnlockOrDeath) {
  Child c;
  c.start([&](int in, int out) { serve(path_, in, out); });
  Btr b;
  ASSERT_EQ(b.open(path_), 0);
  ASSERT_EQ(c.ask('o'), 0);
  b.set_key("K1");
  ASSERT_EQ(b.call(405, 0, RECLEN), 0);  // we hold K1
  EXPECT_EQ(c.ask('r'), 84);             // the other gets busy at once
  EXPECT_EQ(c.ask('n'), 0);              // a read without lock is not blocked
  uint32_t pos = b.position();
  ASSERT_EQ(b.unlock(pos), 0);
  EXPECT_EQ(c.ask('r'), 0);  // now the child holds it
  b.set_key("K1");
  EXPECT_EQ(b.call(405, 0, RECLEN), 84);
  // An update of a record the other holds is refused too.
  b.set_key("K1");
  ASSERT_EQ(b.call(5, 0, RECLEN), 0);
  EXPECT_EQ(b.update(rec_with_key("K1", 7)), 84);
  kill(c.pid, SIGKILL);  // a killed holder loses its locks
  c.wait();
  b.set_key("K1");
  EXPECT_EQ(b.call(405, 0, RECLEN), 0);
  EXPECT_EQ(b.close(), 0);
}

TEST_F(SvrmProcessTest, AnExclusiveOpenAndOthersPresenceExcludeEachOther) {
  Child c;
  c.start([&](int in, int out) { serve(path_, in, out); });
  Btr b;
  ASSERT_EQ(b.open(path_, -4), 0);
  EXPECT_EQ(c.ask('o'), 85);
  EXPECT_EQ(c.ask('x'), 85);
  ASSERT_EQ(b.close(), 0);
  ASSERT_EQ(c.ask('o'), 0);
  EXPECT_EQ(b.open(path_, -4), 85);
  EXPECT_EQ(b.open(path_, -1), 0);  // shared beside shared
  // Replacing a file someone has open is refused.
  Btr other;
  EXPECT_EQ(other.create(path_, svrm_spec(RECLEN, {{{1, 8, 0}}}), 0), 85);
  EXPECT_EQ(c.ask('c'), 0);
  c.wait();
}

TEST_F(SvrmProcessTest, AReaderSeesAnotherProcessInsertAtOnce) {
  Child c;
  c.start([&](int in, int out) { serve(path_, in, out); });
  ASSERT_EQ(c.ask('o'), 0);
  ASSERT_EQ(c.ask('f'), 0);  // child on K1
  Btr b;
  ASSERT_EQ(b.open(path_), 0);
  ASSERT_EQ(b.insert(rec_with_key("K2")), 0);
  EXPECT_EQ(c.ask('l'), 0);  // its Get Next reaches K2, not K3
  Btr probe;
  ASSERT_EQ(probe.open(path_), 0);
  probe.set_key("K2");
  ASSERT_EQ(probe.call(5, 0, RECLEN), 0);
  ASSERT_EQ(b.call(4, 0, 0), 0);  // and a delete is seen as well
  probe.set_key("K2");
  EXPECT_EQ(probe.call(5, 0, RECLEN), 4);
  c.wait();
}

// Four writers on their own keys and on shared ones: inserts, updates and
// deletes; every acknowledged insert of a writer's own keys stays.
TEST_F(SvrmProcessTest, FourWritersLeaveACleanFileWithEveryAcknowledgedInsert) {
  std::vector<Child> kids(4);
  for (int w = 0; w < 4; ++w) {
    kids[w].start([&, w](int, int out) {
      Btr b;
      if (b.open(path_) != 0) _exit(2);
      for (int i = 0; i < 300; ++i) {
        char key[9];
        snprintf(key, sizeof key, "%c%06d", 'a' + w, i);
        int st = b.insert(rec_with_key(key, static_cast<uint8_t>(i)));
        if (st == 0) {
          uint32_t n = static_cast<uint32_t>(i);
          if (write(out, &n, 4) != 4) _exit(3);
        }
        snprintf(key, sizeof key, "S%06d", i % 40);  // shared keys: insert or update
        b.set_key(key);
        int got = b.call(405, 0, RECLEN);
        if (got == 0) st = b.update(rec_with_key(key, static_cast<uint8_t>(w)));
        else if (got == 4) st = b.insert(rec_with_key(key, static_cast<uint8_t>(w)));
        if (got == 0 && i % 7 == 0) b.call(4, 0, 0);
        b.call(27, -2, 0);
        (void)st;
      }
      _exit(0);
    });
  }
  std::vector<std::set<uint32_t>> acked(4);
  for (int w = 0; w < 4; ++w) {
    uint32_t n = 0;
    while (read(kids[w].from, &n, 4) == 4) acked[w].insert(n);
    EXPECT_EQ(WEXITSTATUS(kids[w].wait()), 0);
  }
  ASSERT_EQ(svrm_check_file(path_), "");
  Btr b;
  ASSERT_EQ(b.open(path_), 0);
  for (int w = 0; w < 4; ++w) {
    EXPECT_EQ(acked[w].size(), 300u);
    for (uint32_t i : acked[w]) {
      char key[9];
      snprintf(key, sizeof key, "%c%06u", 'a' + w, i);
      b.set_key(key);
      EXPECT_EQ(b.call(5, 0, RECLEN), 0) << key;
    }
  }
}

// Processes killed at random points of a stream of writes: the file stays
// clean and keeps every insert that was acknowledged.
TEST_F(SvrmProcessTest, KillNineDuringWritesLeavesTheFileWhole) {
  std::mt19937 rng(12345);
  std::set<uint32_t> acked;
  uint32_t next = 0;
  for (int round = 0; round < 12; ++round) {
    Child c;
    uint32_t first = next;
    c.start([&, first](int, int out) {
      Btr b;
      if (b.open(path_) != 0) _exit(2);
      for (uint32_t i = first;; ++i) {
        char key[9];
        snprintf(key, sizeof key, "k%07u", i);
        if (b.insert(rec_with_key(key)) == 0 && write(out, &i, 4) != 4) _exit(3);
        if (i % 3 == 0 && b.call(4, 0, 0) != 0) _exit(4);  // delete it again
      }
    });
    // Killed once it has acknowledged a random count of inserts: mid-stream,
    // however slowly the machine runs it (a blocking read is the sign).
    const uint32_t before_kill = 1 + rng() % 200;
    uint32_t n = 0;
    auto take = [&] {
      if (n % 3 != 0) acked.insert(n);
      next = std::max(next, n + 1);
    };
    for (uint32_t seen = 0; seen < before_kill && read(c.from, &n, 4) == 4; ++seen) take();
    kill(c.pid, SIGKILL);
    while (read(c.from, &n, 4) == 4) take();
    c.wait();
    next += 1;  // the killed insert may have landed
    ASSERT_EQ(svrm_check_file(path_), "") << "round " << round;
  }
  Btr b;
  ASSERT_EQ(b.open(path_), 0);
  for (uint32_t i : acked) {
    char key[9];
    snprintf(key, sizeof key, "k%07u", i);
    b.set_key(key);
    ASSERT_EQ(b.call(5, 0, RECLEN), 0) << key;
  }
}

}  // namespace
