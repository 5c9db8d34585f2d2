// The socket channel driver over real TCP on 127.0.0.1, against a peer
// process each test forks: line ends of every kind and where they are cut,
// the 65000-byte line limit, 100,000 lines in writes of random sizes, the
// bytes a failed read gives back (time-out, ESCAPE), the peer's close on
// line and byte reads, sends to a peer that has gone or reads nothing, and
// a socket numbered above 1023.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/io.h"
#include "files/private_channel.h"
#include "files/socket_driver.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "terminal/terminal.h"
#include "tests/peers/peer_socket.h"
#include "tests/support/test_deadline.h"
#include "values/memory.h"

namespace {

constexpr uint8_t TERM = 0x8A;
constexpr ErrorFlagWord TIMEOUT = ERRF_FAILED | ERRF_TIMEOUT;
constexpr ErrorFlagWord END_OF_FILE = ERRF_FAILED | ERRF_END_OF_FILE;
constexpr ErrorFlagWord BROKEN = ERRF_FAILED | ERRF_ACCESS;

using Peer = std::function<void(int fd)>;

bool send_all(int fd, const std::string& bytes) {
  return peer_write_all(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Blocks until the client sends one byte (or closes): lets a peer wait for
// the client's read to have failed, with no clock involved.
void await_go(int fd) {
  char c;
  (void)!recv(fd, &c, 1, 0);
}

// In the peer: the read end of a pipe whose write end the test holds until
// its end. A peer that must stay connected without reading waits on it.
int g_release_fd = -1;
void await_release() {
  char c;
  while (read(g_release_fd, &c, 1) > 0) {
  }
}

int g_escape_after = 0;
void escape_source() {
  if (g_escape_after > 0 && --g_escape_after == 0) g_escape_pending = 1;
}

// A pump source that sends one byte to the peer when the driver waits in
// the look-ahead after a CR (everything read, the last byte a CR): the
// peer's sign that its next byte arrives in a separate read.
bool g_go_sent = false;
void go_in_lookahead() {
  const DeviceEntry* d = g_cur_device;
  if (g_go_sent || d == nullptr || d->sock_held == 0 || d->sock_next != d->sock_held ||
      d->io_buffer[d->sock_held - 1] != '\r') {
    return;
  }
  g_go_sent = true;
  (void)!send(d->sock_fd, "g", 1, MSG_NOSIGNAL);
}

class SocketDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    g_io_status = 0;
    g_opt_siz = 0;
    g_opt_tim = 0;
    g_opt_tim_given = 0;
    g_opt_ind_given = 0;
    g_opt_key_given = 0;
    g_opt_srt_given = 0;
    g_io_state.opt_lock = 0;
    g_io_state.opt_append = 0;
    g_escape_pending = 0;
    g_escape_after = 0;
    g_go_sent = false;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    ASSERT_EQ(buf_io_reserve(70000), 0);
  }
  void TearDown() override {
    if (g_cur_device != nullptr) Call(CHAN_OP_CLOSE);
    if (release_ >= 0) close(release_);
    release_ = -1;
    if (child_ > 0) {
      int status = 0;
      waitpid(child_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer failed";
    }
    sys_pump_unregister_all();
    g_escape_pending = 0;
    mem_free_all();
  }

  // Forks a peer that accepts one connection and runs `peer` on it, then
  // connects the channel to it.
  void Connect(const Peer& peer) {
    uint16_t port = 0;
    const int listener = peer_listen(0, &port);
    ASSERT_GE(listener, 0);
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(release[1]);
      g_release_fd = release[0];
      const int fd = peer_accept(listener, static_cast<int>(testsupport::hang_deadline().count()));
      if (fd < 0) _exit(1);
      peer(fd);
      close(fd);
      _exit(0);
    }
    close(listener);
    close(release[0]);
    release_ = release[1];
    ASSERT_EQ(chan_open_alloc_state(SOCK_RECV_BUFFER), 0);
    std::strcpy(g_cur_device->argument, "127.0.0.1");
    g_cur_device->argument_length = 9;
    g_cur_device->sock_port = port;
    g_cur_device->sock_fd = -1;
    ASSERT_EQ(chan_open_private_run(sock_channel_driver, DEVICE_CLASS_SOCKET, CHAN_OP_OPEN), 0);
    g_cur_chan_ctx.terminator = TERM;
  }

  ErrorFlagWord Call(uint32_t op) {
    g_io_op = op;
    sock_channel_driver();
    return g_io_status;
  }
  static std::string Record() {
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer) + 2, n);
  }
  std::string Line() {
    EXPECT_EQ(Call(CHAN_OP_READ), 0u);
    return Record();
  }
  ErrorFlagWord Send(const std::string& bytes) {
    const auto n = static_cast<uint16_t>(bytes.size());
    std::memcpy(g_io_buffer, &n, 2);
    std::memcpy(g_io_buffer + 2, bytes.data(), bytes.size());
    return Call(CHAN_OP_WRITE);
  }
  static std::string T(const std::string& s) {
    std::string r = s;
    for (char& c : r) {
      if (c == '~') c = static_cast<char>(TERM);
    }
    return r;
  }

  pid_t child_ = 0;
  int release_ = -1;
};

TEST_F(SocketDriver, EveryLineEndIsOneTerminatorWhereverItIsCut) {
  Connect([](int fd) {
    send_all(fd, "AB\r\nCD\nE");
    // CR and its LF in two writes, the LF sent once the reader waits in
    // the look-ahead after the CR; then a CR followed by another byte.
    send_all(fd, std::string(1, static_cast<char>(TERM)) + "F\r");
    await_go(fd);
    send_all(fd, "\nG\rH\n");
    await_go(fd);
    send_all(fd, "I\r");
  });
  ASSERT_TRUE(sys_pump_register(go_in_lookahead));
  EXPECT_EQ(Line(), T("AB~"));
  EXPECT_EQ(Line(), T("CD~"));
  EXPECT_EQ(Line(), T("E~"));
  EXPECT_EQ(Line(), T("F~"));
  EXPECT_TRUE(g_go_sent) << "the reader never waited after the CR";
  EXPECT_EQ(Line(), T("G~"));
  EXPECT_EQ(Line(), T("H~"));
  EXPECT_EQ(Send("g"), 0u);
  // A CR then the peer's close: the CR ends the line alone; then the close
  // is end of file, every time it is asked.
  EXPECT_EQ(Line(), T("I~"));
  EXPECT_EQ(Call(CHAN_OP_READ), END_OF_FILE);
  EXPECT_EQ(Call(CHAN_OP_READ), END_OF_FILE);
}

TEST_F(SocketDriver, ALineOver65000BytesComesInTwoRecords) {
  Connect([](int fd) { send_all(fd, std::string(70000, 'x') + "\r\n"); });
  const std::string first = Line();
  EXPECT_EQ(first, std::string(65000, 'x'));
  EXPECT_EQ(Line(), std::string(5000, 'x') + T("~"));
  EXPECT_EQ(Call(CHAN_OP_READ), END_OF_FILE);
}

// 100,000 lines with CR LF, LF and lone-CR ends, sent in writes of random
// sizes (so cut everywhere, between CR and LF too): every line comes back
// once, in order.
TEST_F(SocketDriver, HundredThousandLinesCutAtRandomArriveWhole) {
  constexpr int LINES = 100000;
  constexpr unsigned SEED = 31;
  auto make = [](std::mt19937* rng, int i, std::string* text, std::string* end) {
    *text = "line " + std::to_string(i) + std::string((*rng)() % 60, 'a' + static_cast<char>(i % 26));
    const unsigned kind = (*rng)() % 3;
    *end = kind == 0 ? "\r\n" : kind == 1 ? "\n" : "\r";
  };
  Connect([&](int fd) {
    std::mt19937 rng(SEED);
    std::string stream;
    std::string text, end;
    for (int i = 0; i < LINES; ++i) {
      make(&rng, i, &text, &end);
      stream += text + end;
    }
    std::mt19937 cuts(SEED + 1);
    size_t at = 0;
    for (int writes = 0; at < stream.size(); ++writes) {
      const size_t n = std::min<size_t>(1 + cuts() % 700, stream.size() - at);
      if (!send_all(fd, stream.substr(at, n))) _exit(1);
      at += n;
      // Now and then let the reader catch up, so the cuts reach it.
      if (writes % 64 == 0) usleep(200);
    }
  });
  std::mt19937 rng(SEED);
  std::string text, end;
  for (int i = 0; i < LINES; ++i) {
    make(&rng, i, &text, &end);
    ASSERT_EQ(Call(CHAN_OP_READ), 0u) << "line " << i;
    ASSERT_EQ(Record(), text + T("~")) << "line " << i;
  }
  EXPECT_EQ(Call(CHAN_OP_READ), END_OF_FILE);
}

TEST_F(SocketDriver, ATimedOutReadGivesItsBytesBack) {
  Connect([](int fd) {
    send_all(fd, "WXYZ");
    await_go(fd);
    send_all(fd, std::string(3000, 'a'));
    await_go(fd);
    send_all(fd, "b\n");
  });
  // SIZ=10 with 4 bytes: the time-out; the bytes are not lost.
  g_opt_siz = 10;
  g_opt_tim_given = 1;
  g_opt_tim = 1;
  EXPECT_EQ(Call(CHAN_OP_READ_RECORD), TIMEOUT);
  EXPECT_EQ(Record(), "WXYZ");
  // Without SIZ= the bytes held are returned after the wait.
  g_opt_siz = 0;
  EXPECT_EQ(Call(CHAN_OP_READ_RECORD), 0u);
  EXPECT_EQ(Record(), "WXYZ");
  g_opt_tim_given = 0;
  EXPECT_EQ(Send("g"), 0u);
  // A line read that times out after 3000 bytes (more than the receive
  // buffer holds): the next read returns the whole line.
  g_opt_tim_given = 1;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Call(CHAN_OP_READ), TIMEOUT);
    EXPECT_EQ(Record(), std::string(3000, 'a'));
  }
  g_opt_tim_given = 0;
  EXPECT_EQ(Send("g"), 0u);
  EXPECT_EQ(Line(), std::string(3000, 'a') + T("b~"));
}

TEST_F(SocketDriver, EscapeEndsAWaitAndKeepsTheBytes) {
  Connect([](int fd) {
    send_all(fd, "PART");
    await_go(fd);
    send_all(fd, "IAL\n");
  });
  // No TIM=: only the ESCAPE, seen by the pump between two poll slices,
  // ends the wait; it stays pending for the main loop.
  g_escape_after = 3;
  ASSERT_TRUE(sys_pump_register(escape_source));
  EXPECT_EQ(Call(CHAN_OP_READ), TIMEOUT);
  EXPECT_EQ(g_escape_pending, 1);
  g_escape_pending = 0;
  EXPECT_EQ(Send("g"), 0u);
  EXPECT_EQ(Line(), T("PARTIAL~"));
}

// A peer that reads nothing and stays until the test ends: the sends fill
// the socket, and the wait for room ends at the ESCAPE like a receive's.
TEST_F(SocketDriver, EscapeEndsASendIntoAFullSocket) {
  Connect([](int) { await_release(); });
  g_escape_after = 3;
  ASSERT_TRUE(sys_pump_register(escape_source));
  ErrorFlagWord status = 0;
  for (int i = 0; i < 10000 && status == 0; ++i) status = Send(std::string(60000, 's'));
  EXPECT_EQ(status, TIMEOUT);
  EXPECT_EQ(g_escape_pending, 1);
}

TEST_F(SocketDriver, ThePeersCloseOnAByteRead) {
  Connect([](int fd) {
    send_all(fd, "ABC");
    shutdown(fd, SHUT_WR);
    await_go(fd);
  });
  // Some bytes, then the close: they are the record.
  EXPECT_EQ(Call(CHAN_OP_READ_RECORD), 0u);
  EXPECT_EQ(Record(), "ABC");
  // No byte at all: the connection is gone.
  EXPECT_EQ(Call(CHAN_OP_READ_RECORD), BROKEN);
  EXPECT_EQ(Send("g"), 0u);
}

TEST_F(SocketDriver, SendsToAPeerThatHasGoneFailWithoutKillingTheProcess) {
  Connect([](int fd) { (void)fd; });
  EXPECT_EQ(Call(CHAN_OP_READ), END_OF_FILE);
  ErrorFlagWord status = 0;
  for (int i = 0; i < 100 && status == 0; ++i) status = Send(std::string(1000, 's'));
  EXPECT_EQ(status, BROKEN);
  EXPECT_NE(g_os_errno, 0u);
  // TIM= on a send is not available, before anything is sent.
  g_opt_tim_given = 1;
  EXPECT_EQ(Send("x"), STATUS_NOT_AVAILABLE);
}

TEST_F(SocketDriver, OptionsTheChannelDoesNotTake) {
  Connect([](int fd) { await_go(fd); });
  g_opt_ind_given = 1;
  EXPECT_EQ(Call(CHAN_OP_READ), STATUS_NOT_AVAILABLE);
  g_opt_ind_given = 0;
  g_opt_key_given = 1;
  EXPECT_EQ(Call(CHAN_OP_READ_RECORD), STATUS_NOT_AVAILABLE);
  g_opt_key_given = 0;
  g_io_state.opt_lock = 1;
  EXPECT_EQ(Send("x"), STATUS_NOT_AVAILABLE);
  g_io_state.opt_lock = 0;
  g_io_state.opt_append = 1;
  EXPECT_EQ(Send("x"), STATUS_NOT_AVAILABLE);
  g_io_state.opt_append = 0;
  EXPECT_EQ(Call(CHAN_OP_REMOVE), STATUS_NOT_AVAILABLE);
  EXPECT_EQ(Send("g"), 0u);
}

// poll, not select: a socket numbered above 1023 waits like any other.
TEST_F(SocketDriver, WorksAfterOneThousandOneHundredOtherDescriptors) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit kept = limit;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) GTEST_SKIP() << "hard descriptor limit below 1200";
  if (limit.rlim_cur < 1200) limit.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = dup(0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  Connect([](int fd) {
    await_go(fd);
    send_all(fd, "HIGH\n");
  });
  EXPECT_GT(g_cur_device->sock_fd, 1023);
  EXPECT_EQ(Send("g"), 0u);
  EXPECT_EQ(Line(), T("HIGH~"));
  Call(CHAN_OP_CLOSE);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &kept);
}

}  // namespace
