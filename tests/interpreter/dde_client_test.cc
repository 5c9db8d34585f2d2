// DDE channels (dde_driver) against a test server on a thread: EXECUTE,
// POKE and REQUEST, the option checks, unsafe and malformed names, an
// answer over the frame cap, a silent server that ESCAPE gives up on, and
// a server program started from PATH when nobody answers.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/files.h"
#include "interpreter/dde.h"
#include "interpreter/dde_format.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "terminal/terminal.h"
#include "tests/support/test_temp.h"
#include "values/memory.h"

namespace {

// Calls dde_driver directly, in the test's own process, through the interpreter's global channel
// variables: the helpers put the operation, options, key and record into them, and the outcome is
// read from g_io_status and g_os_errno. The fixture points XDG_RUNTIME_DIR at a temporary folder,
// and TestServer binds the socket there under the name the driver looks for. A test starts its
// server first, then opens a channel and runs operations on it. In g_io_buffer the first 144 bytes
// hold the key, and the record follows as a 2-byte length and its data.
constexpr uint32_t KEY_AREA = 144;

// A server for one service on a thread: answers CONNECT "SHEET", records
// EXECUTE and POKE, answers REQUEST per item; silent mode never answers
// after the CONNECT.
class TestServer {
 public:
  TestServer(const std::string& path, bool silent) : silent_(silent) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    // The thread starts only after bind and listen, so a client can connect as soon as the
    // constructor returns, and ok_ is settled before a test reads it.
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    // The flag goes first, then the shutdowns wake the thread from poll on the listener or from
    // recv on a connection. The descriptor is closed only after the join, as the thread uses it
    // until then.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    const int c = conn_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> seen;  // "E:data" and "P:item=data", in order

 private:
  // A stream socket may hand over a frame in pieces, so this loops until n bytes are there. False
  // means the peer closed, an error, or the shutdown in the destructor.
  static bool ReadN(int c, uint8_t* out, size_t n) {
    size_t have = 0;
    while (have < n) {
      const ssize_t r = ::recv(c, out + have, n - have, 0);
      if (r <= 0) return false;
      have += static_cast<size_t>(r);
    }
    return true;
  }
  // The default for claimed stands for the real size of data. Any other value goes into the header
  // as it is, so a reply can announce more bytes than it sends.
  static void Reply(int c, uint8_t code, const std::string& data, uint32_t claimed = 0xFFFFFFFF) {
    uint8_t h[DDE_HEADER_SIZE];
    dde_put_header(h, DdeFrameHeader{code, 0, claimed == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : claimed});
    std::string f(reinterpret_cast<char*>(h), sizeof h);
    f += data;
    (void)::send(c, f.data(), f.size(), MSG_NOSIGNAL);
  }
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again when nobody connects. Connections are
      // served one at a time; a second client waits in the backlog until the first conversation
      // ends.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_ = c;
      for (;;) {
        uint8_t h[DDE_HEADER_SIZE];
        DdeFrameHeader hd;
        if (!ReadN(c, h, sizeof h) || !dde_get_header(h, &hd)) break;
        std::string body(hd.name_len + hd.data_len, '\0');
        if (!body.empty() && !ReadN(c, reinterpret_cast<uint8_t*>(body.data()), body.size())) break;
        // Name and data arrive back to back and are split at name_len: a POKE of "7" to R2C2 has
        // lengths 4 and 1 and the body "R2C27".
        const std::string name = body.substr(0, hd.name_len), data = body.substr(hd.name_len);
        if (hd.code == DDE_CONNECT) {
          if (name == "SHEET") {
            Reply(c, DDE_ACK, "");
          } else {
            Reply(c, DDE_REFUSE, std::string("\x40\x0A", 2));
          }
        } else if (silent_) {
          // The frame has been read in full and is dropped with the connection left open, so the
          // client sees neither a reply nor an end of stream. A DISCONNECT is dropped too; the
          // loop then ends when the client closes or the destructor shuts the connection down.
          continue;
        } else if (hd.code == DDE_EXECUTE) {
          // Recorded before the ACK is sent, so a write that has returned success already has its
          // entry in seen.
          seen.push_back("E:" + data);
          Reply(c, DDE_ACK, "");
        } else if (hd.code == DDE_POKE) {
          seen.push_back("P:" + name + "=" + data);
          Reply(c, DDE_ACK, "");
        } else if (hd.code == DDE_REQUEST) {
          if (name == "R1C1") Reply(c, DDE_DATA, "42");
          else if (name == "HUGE") Reply(c, DDE_DATA, "", DDE_DATA_MAX + 1);
          else Reply(c, DDE_REFUSE, std::string("\x40\x09", 2));
        } else if (hd.code == DDE_DISCONNECT) {
          break;
        }
      }
      // Cleared before the close, so a destructor that loads it later finds -1 and not the number
      // of a closed descriptor.
      conn_ = -1;
      ::close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  bool silent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

int g_pumps_until_escape = 0;
// Counts pump turns down and raises the escape flag once. From 3, the calls leave 2, 1 and 0, and
// the third sets the flag; at 0 further calls do nothing.
void escape_soon() {
  if (g_pumps_until_escape > 0 && --g_pumps_until_escape == 0) g_escape_pending = 1;
}

class DdeChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.str();
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_xdg_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer from getenv. had_xdg_ keeps an unset
    // variable apart from an empty one, so TearDown can restore either.
    if (had_xdg_) old_xdg_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ASSERT_EQ(buf_io_reserve(1024), 0);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    dev_ = DeviceEntry{};
    state_ = OpenFileState{};
    g_cur_device = &dev_;
    g_cur_file = &state_;
    g_cur_driver = dde_driver;
    g_opt_srt_given = 0;
    g_opt_key_given = 0;
    g_escape_pending = 0;
    sys_pump_unregister_all();
  }
  void TearDown() override {
    // The test body's TestServer is already destroyed here, so the client state is reset with no
    // server left to answer.
    dde_client_reset();
    sys_pump_unregister_all();
    g_escape_pending = 0;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    if (had_xdg_) {
      setenv("XDG_RUNTIME_DIR", old_xdg_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ErrorFlagWord Op(uint32_t op) {
    g_io_op = op;
    dde_driver();
    return g_io_status;
  }
  ErrorFlagWord Open(const std::string& name) {
    std::memset(state_.name, 0, sizeof state_.name);
    std::memcpy(state_.name, name.data(), name.size());
    return Op(CHAN_OP_OPEN);
  }
  // Stores the length in native byte order at offset 144 and the text from 146: "[RUN]" puts 5 in
  // bytes 144 and 145 and fills 146 to 150.
  void Record(const std::string& data) {
    const uint16_t n = static_cast<uint16_t>(data.size());
    std::memcpy(g_io_buffer + KEY_AREA, &n, 2);
    std::memcpy(g_io_buffer + KEY_AREA + 2, data.data(), n);
  }
  // Zero-fills just the key area, so a shorter item leaves no remains of the previous one and a
  // record already stored is untouched. The item must fit in KEY_AREA bytes.
  void Key(const std::string& item) {
    std::memset(g_io_buffer, 0, KEY_AREA);
    std::memcpy(g_io_buffer, item.data(), item.size());
    g_opt_key_given = 1;
  }
  void Srt(const std::string& word) {
    std::memset(g_opt_srt, 0, sizeof g_opt_srt);
    std::memcpy(g_opt_srt, word.data(), word.size());
    g_opt_srt_given = 1;
  }
  std::string RecordRead() {
    uint16_t n;
    std::memcpy(&n, g_io_buffer + KEY_AREA, 2);
    return std::string(reinterpret_cast<char*>(g_io_buffer + KEY_AREA + 2), n);
  }
  std::string Path(const std::string& service) { return dir_ + "/vellum-dde-" + service; }

  testsupport::TempDir tmp_{"ddec"};
  std::string dir_, old_xdg_;
  bool had_xdg_ = false;
  DeviceEntry dev_;
  OpenFileState state_;
};

TEST_F(DdeChannels, ExecutePokeAndRequest) {
  TestServer server(Path("CALC"), false);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(Open("CALC|SHEET"), 0u);
  EXPECT_EQ(g_cur_key_len, KEY_AREA);
  EXPECT_NE(g_cur_device, &dev_);  // the channel's own device entry
  Srt("EXECUTE");
  Record("[RUN]");
  EXPECT_EQ(Op(CHAN_OP_WRITE), 0u);
  Srt("POKE");
  Key("R2C2");
  Record("7");
  EXPECT_EQ(Op(CHAN_OP_WRITE), 0u);
  Key("R1C1");
  EXPECT_EQ(Op(CHAN_OP_READ), 0u);
  EXPECT_EQ(RecordRead(), "42");
  Key("NOPE");
  EXPECT_EQ(Op(CHAN_OP_READ), ERRF_FAILED | ERRF_GENERAL);
  EXPECT_EQ(g_os_errno, DDE_ERR_NOT_PROCESSED);
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(g_cur_device, nullptr);
  EXPECT_EQ(server.seen, (std::vector<std::string>{"E:[RUN]", "P:R2C2=7"}));
}

TEST_F(DdeChannels, OptionsAndNamesAreChecked) {
  TestServer server(Path("CALC"), false);
  ASSERT_TRUE(server.ok());
  // The names lack a bar, have an empty topic, or have a service with a slash, a space, only a
  // dot, or a tab. The service becomes part of a socket path, so "../x" could otherwise lead out
  // of its folder. These fail as name errors with g_os_errno 0, unlike a topic the server refuses.
  for (const char* bad : {"NOBAR", "CALC|", "../x|T", "a b|T", ".|T", "tab\t|T"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Open(bad), ERRF_FAILED | ERRF_NAME_OR_KEY);
    EXPECT_EQ(g_os_errno, 0u);
  }
  EXPECT_EQ(Open("CALC|OTHER"), ERRF_FAILED | ERRF_GENERAL);  // the topic is refused
  EXPECT_EQ(g_os_errno, DDE_ERR_NO_CONV);
  ASSERT_EQ(Open("CALC|SHEET"), 0u);
  Record("x");
  EXPECT_EQ(Op(CHAN_OP_WRITE), ERRF_FAILED | ERRF_KEY);  // no SRT=
  Srt("SEND");
  EXPECT_EQ(Op(CHAN_OP_WRITE), ERRF_FAILED | ERRF_KEY);
  EXPECT_EQ(Op(CHAN_OP_READ), ERRF_FAILED | ERRF_KEY);   // no KEY=
  // The reply announces DDE_DATA_MAX + 1 bytes but sends none, so the driver has to refuse it from
  // the header alone.
  Key("HUGE");
  EXPECT_EQ(Op(CHAN_OP_READ), ERRF_FAILED | ERRF_GENERAL);  // over the frame cap
  EXPECT_EQ(Op(CHAN_OP_RECORD_INDEX), 0u);
  EXPECT_EQ(Op(CHAN_OP_REMOVE), ERRF_FAILED | ERRF_GENERAL);
}

TEST_F(DdeChannels, ASilentServerIsGivenUpOnEscape) {
  TestServer server(Path("QUIET"), true);
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(Open("QUIET|SHEET"), 0u);
  // Registered after the open, so the three turns are counted while the EXECUTE waits for its
  // reply.
  sys_pump_register(escape_soon);
  g_pumps_until_escape = 3;
  Srt("EXECUTE");
  Record("x");
  EXPECT_EQ(Op(CHAN_OP_WRITE), ERRF_FAILED | ERRF_GENERAL);
  EXPECT_EQ(g_os_errno, DDE_ERR_EXEC_TIMEOUT);
}

TEST_F(DdeChannels, NobodyAnsweringStartsTheServiceProgramFromPath) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3 for the server program";
  const std::string bin = dir_ + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  const std::string program = bin + "/vellumddetest";
  {
    // The inner scope closes the file, so the script is completely written and no longer open for
    // writing when it is started.
    std::ofstream out(program);
    // The script serves one connection. It reads 8-byte big-endian headers, skips name and data,
    // and answers each frame with an empty 0x81 reply, so the topic ANY is accepted too. Code 6 or
    // a closed connection ends it, and it removes its socket on the way out.
    out << "#!/usr/bin/env python3\n"
           "import os, socket, struct\n"
           "p = os.environ['XDG_RUNTIME_DIR'] + '/vellum-dde-vellumddetest'\n"
           "s = socket.socket(socket.AF_UNIX); s.bind(p); s.listen(1)\n"
           "c, _ = s.accept()\n"
           "def rd(n):\n"
           "    b = b''\n"
           "    while len(b) < n:\n"
           "        x = c.recv(n - len(b))\n"
           "        if not x: raise SystemExit\n"
           "        b += x\n"
           "    return b\n"
           "try:\n"
           "    while True:\n"
           "        code, _, n, d = struct.unpack('>BBHI', rd(8))\n"
           "        rd(n + d)\n"
           "        if code == 6: break\n"
           "        c.sendall(struct.pack('>BBHI', 0x81, 0, 0, 0))\n"
           "finally:\n"
           "    os.unlink(p)\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  const ErrorFlagWord opened = Open("vellumddetest|ANY");
  // Restored before the result is asserted, so a failed open does not leave the changed PATH to
  // later tests.
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(opened, 0u);
  Srt("EXECUTE");
  Record("x");
  EXPECT_EQ(Op(CHAN_OP_WRITE), 0u);
  EXPECT_EQ(Op(CHAN_OP_CLOSE), 0u);
  int status = 0;
  // Reaps children until none is left, blocking while one still runs. The close above has to come
  // first, as it is what lets the script finish.
  while (waitpid(-1, &status, 0) > 0) {
  }
}

}  // namespace
