// DDE between real processes in a private runtime folder: the session
// serving "B" types EXECUTE text into its console, refuses REQUEST and
// ADVISE, other users and malformed frames, reclaims a stale socket, and
// of two sessions only one registers; a session's DDE channel sends a peer
// here exactly the records and items its statements give.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interpreter/dde_format.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

extern char** environ;

namespace {

// The bound for a session to answer or end: it only catches a hang.
int wait_ms() { return static_cast<int>(testsupport::hang_deadline().count()); }

// The other side of a session's DDE channel: a service bound in the
// runtime folder that keeps every frame it receives, byte for byte, and
// answers CONNECT, EXECUTE and POKE with ACK and a REQUEST of the item
// ITEM with DATA "42", a separator, "7" and a separator (any other item
// is refused).
class RecordingPeer {
 public:
  explicit RecordingPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Waits for the conversation to end (the session ended, or it sent
  // DISCONNECT); then the frames are all there.
  const std::vector<std::string>& Frames() {
    if (thread_.joinable()) thread_.join();
    return frames_;
  }
  static std::string Frame(uint8_t code, const std::string& name, const std::string& data) {
    uint8_t h[DDE_HEADER_SIZE];
    dde_put_header(h, DdeFrameHeader{code, static_cast<uint16_t>(name.size()), static_cast<uint32_t>(data.size())});
    return std::string(reinterpret_cast<char*>(h), sizeof h) + name + data;
  }

 private:
  static bool ReadN(int c, char* out, size_t n) {
    size_t have = 0;
    while (have < n) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, wait_ms()) <= 0) return false;
      const ssize_t r = ::recv(c, out + have, n - have, 0);
      if (r <= 0) return false;
      have += static_cast<size_t>(r);
    }
    return true;
  }
  static void Answer(int c, uint8_t code, const std::string& data) {
    const std::string f = Frame(code, "", data);
    (void)::send(c, f.data(), f.size(), MSG_NOSIGNAL);
  }
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms()) <= 0) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    for (;;) {
      std::string frame(DDE_HEADER_SIZE, '\0');
      DdeFrameHeader hd;
      if (!ReadN(c, frame.data(), frame.size()) ||
          !dde_get_header(reinterpret_cast<const uint8_t*>(frame.data()), &hd)) {
        break;
      }
      std::string body(hd.name_len + hd.data_len, '\0');
      if (!body.empty() && !ReadN(c, body.data(), body.size())) break;
      frames_.push_back(frame + body);
      const std::string name = body.substr(0, hd.name_len);
      if (hd.code == DDE_DISCONNECT) break;
      if (hd.code == DDE_REQUEST) {
        if (name == "ITEM") Answer(c, DDE_DATA, "42\x8A" "7\x8A");
        else Answer(c, DDE_REFUSE, std::string("\x40\x09", 2));
      } else {
        Answer(c, DDE_ACK, "");
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::vector<std::string> frames_;
};

struct Session {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output and error
  std::string output;
};

class DdeProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.str();
    path_ = dir_ + "/vellum-dde-B";
  }
  void TearDown() override {
    for (Session& s : sessions_) Finish(&s);
  }

  Session* Start(const std::string& input) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + dir_, "ASAN_OPTIONS=detect_leaks=0",
                                         "VELLUM_CONFIG_DIR=" + dir_};
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    std::string ipl = std::string(VELLUM_SOURCE_ROOT) + "/config/IPLINPUT.TXT";
    char* argv[] = {const_cast<char*>(VELLUM_BINARY), ipl.data(), nullptr};
    Session s;
    const int r = posix_spawn(&s.pid, VELLUM_BINARY, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (r != 0) return nullptr;
    s.in = in[1];
    s.out = out[0];
    if (!input.empty() && ::write(s.in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return nullptr;
    sessions_.push_back(s);
    return &sessions_.back();
  }
  // Closes its input and collects its output until it ends.
  void Finish(Session* s) {
    if (s->pid < 0) return;
    if (s->in >= 0) ::close(s->in);
    s->in = -1;
    for (;;) {
      pollfd p{s->out, POLLIN, 0};
      if (::poll(&p, 1, wait_ms()) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(s->out, buf, sizeof buf);
      if (n <= 0) break;
      s->output.append(buf, static_cast<size_t>(n));
    }
    ::close(s->out);
    int status = 0;
    waitpid(s->pid, &status, 0);
    s->pid = -1;
  }
  // The session is ready when its socket answers.
  bool WaitForSocket() {
    return testsupport::wait_until([this] {
      const int fd = Connect();
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
  }
  int Connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void Send(int fd, uint8_t code, const std::string& name, const std::string& data) {
    uint8_t h[DDE_HEADER_SIZE];
    dde_put_header(h, DdeFrameHeader{code, static_cast<uint16_t>(name.size()), static_cast<uint32_t>(data.size())});
    std::string f(reinterpret_cast<char*>(h), sizeof h);
    f += name + data;
    ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  }
  // The code of the next reply, 0 when the server closed the connection.
  static int Reply(int fd, std::string* data = nullptr) {
    std::string got;
    uint8_t h[DDE_HEADER_SIZE];
    size_t have = 0;
    while (have < sizeof h) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms()) <= 0) return -1;
      const ssize_t n = ::recv(fd, h + have, sizeof h - have, 0);
      if (n <= 0) return 0;
      have += static_cast<size_t>(n);
    }
    DdeFrameHeader hd;
    if (!dde_get_header(h, &hd)) return -2;
    std::string body(hd.name_len + hd.data_len, '\0');
    size_t got_n = 0;
    while (got_n < body.size()) {
      const ssize_t n = ::recv(fd, body.data() + got_n, body.size() - got_n, 0);
      if (n <= 0) return -3;
      got_n += static_cast<size_t>(n);
    }
    if (data != nullptr) *data = body.substr(hd.name_len);
    return hd.code;
  }
  // A conversation on the topic BASIC; -1 when refused.
  int Converse() {
    const int fd = Connect();
    if (fd < 0) return -1;
    Send(fd, DDE_CONNECT, "BASIC", "");
    if (Reply(fd) != DDE_ACK) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  testsupport::TempDir tmp_{"dde"};
  std::string dir_, path_;
  std::vector<Session> sessions_;
};

TEST_F(DdeProcesses, ExecuteTypesIntoTheConsoleAndRequestsAreRefused) {
  Session* s = Start("10 REM DDE TARGET\n");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitForSocket());
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  Send(fd, DDE_CONNECT, "OTHER", "");
  std::string data;
  EXPECT_EQ(Reply(fd, &data), DDE_REFUSE);
  Send(fd, DDE_EXECUTE, "", "PRINT 1\r");
  EXPECT_EQ(Reply(fd), DDE_REFUSE);  // no conversation yet
  Send(fd, DDE_CONNECT, "BASIC", "");
  EXPECT_EQ(Reply(fd), DDE_ACK);
  Send(fd, DDE_REQUEST, "ITEM", "");
  EXPECT_EQ(Reply(fd, &data), DDE_REFUSE);
  EXPECT_EQ(data, std::string("\x40\x09", 2));
  Send(fd, DDE_ADVISE, "ITEM", "");
  EXPECT_EQ(Reply(fd), DDE_REFUSE);
  Send(fd, DDE_EXECUTE, "", "LIST\r");
  EXPECT_EQ(Reply(fd), DDE_ACK);
  Send(fd, DDE_POKE, "ITEM", std::string("PRINT \"POKED\"\r\0ignored", 22));
  EXPECT_EQ(Reply(fd), DDE_ACK);
  Send(fd, DDE_DISCONNECT, "", "");
  EXPECT_EQ(Reply(fd), 0);
  ::close(fd);
  Finish(s);
  EXPECT_NE(s->output.find("00010 REM DDE TARGET"), std::string::npos) << s->output;
  EXPECT_NE(s->output.find("POKED"), std::string::npos) << s->output;
  EXPECT_EQ(s->output.find("ignored"), std::string::npos) << s->output;
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);  // removed by the session that made it
}

// A running program turns the pump without trying to accept at every
// turn: each connection must still be taken while the loop runs.
TEST_F(DdeProcesses, ConnectionsAreTakenWhileAProgramLoops) {
  Session* s = Start("10 X=X+1\n20 IF X>0 THEN GOTO 10\nRUN\n");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitForSocket());
  for (int i = 0; i < 3; ++i) {
    const int fd = Converse();
    EXPECT_GE(fd, 0) << "conversation " << i;
    if (fd >= 0) ::close(fd);
  }
  ::kill(s->pid, SIGKILL);
  Finish(s);
}

TEST_F(DdeProcesses, MalformedFramesCloseOnlyTheirConnection) {
  Session* s = Start("");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitForSocket());
  const std::vector<std::string> bad = {
      std::string("\x7F\0\0\0\0\0\0\0", 8),        // unknown code
      std::string("\x02\0\0\0\0\x01\0\0", 8),      // data over the cap
      std::string("\x02\0\x01\x2C\0\0\0\0", 8),    // name over the cap
      std::string("\x02\x01\0\0\0\0\0\0", 8),      // reserved byte set
      std::string("\x81\0\0\0\0\0\0\0", 8),        // a reply sent as a request
  };
  for (const std::string& b : bad) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(Reply(fd), 0) << static_cast<int>(b[0]);
    ::close(fd);
  }
  for (const std::string& cut : {std::string("\x02\0\0", 3), std::string("\x02\0\0\0\0\0\0\x10" "ab", 10)}) {
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL), static_cast<ssize_t>(cut.size()));
    ::close(fd);  // short header, truncated payload
  }
  const int fd = Converse();
  EXPECT_GE(fd, 0);  // the next peer is served
  if (fd >= 0) ::close(fd);
}

TEST_F(DdeProcesses, ASecondSessionDoesNotRegister) {
  Session* first = Start("");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForSocket());
  Session* second = Start("");
  ASSERT_NE(second, nullptr);
  Finish(&sessions_.back());
  first = &sessions_.front();
  const int fd = Converse();
  ASSERT_GE(fd, 0);  // still served by the first
  Send(fd, DDE_EXECUTE, "", "PRINT \"FIRST\"\r");
  EXPECT_EQ(Reply(fd), DDE_ACK);
  ::close(fd);
  Finish(first);
  EXPECT_NE(first->output.find("FIRST"), std::string::npos) << first->output;
}

TEST_F(DdeProcesses, AStaleSocketIsReclaimedByExactlyOneOfTwoSessions) {
  // A socket nobody listens on.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  ASSERT_EQ(Connect(), -1);
  ASSERT_NE(Start(""), nullptr);
  ASSERT_NE(Start(""), nullptr);
  ASSERT_TRUE(WaitForSocket());
  const int fd = Converse();
  ASSERT_GE(fd, 0);
  Send(fd, DDE_EXECUTE, "", "PRINT \"SERVED\"\r");
  EXPECT_EQ(Reply(fd), DDE_ACK);
  ::close(fd);
  for (Session& s : sessions_) Finish(&s);
  int served = 0;
  for (const Session& s : sessions_) served += s.output.find("SERVED") != std::string::npos ? 1 : 0;
  EXPECT_EQ(served, 1);
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
}

// WRITE sends the record its list built (the separator after each item,
// none with WRITE RECORD), POKE and READ name KEY= as the item, and the
// answer to the REQUEST is the record read.
TEST_F(DdeProcesses, AChannelSendsTheRecordsAndItemsOfItsStatements) {
  RecordingPeer peer(dir_ + "/vellum-dde-ZZ");
  ASSERT_TRUE(peer.ok());
  Session* s = Start(
      "OPEN (1,OPT=\"DDE\")\"ZZ|TOPIC\"\n"
      "WRITE (1,SRT=\"EXECUTE\")\"PRINT 6*7\"\n"
      "WRITE RECORD (1,SRT=\"EXECUTE\")\"LIST\"\n"
      "WRITE (1,SRT=\"POKE\",KEY=\"ITEM\")\"X\",5\n"
      "READ (1,KEY=\"ITEM\")R$,N\n"
      "PRINT \"READ \",R$,\"|\",N\n"
      "READ RECORD (1,KEY=\"ITEM\")R$\n"
      "PRINT \"RECORD \",HTA(R$)\n"
      "READ (1,KEY=\"OTHER\")R$\n"
      "CLOSE (1)\n");
  ASSERT_NE(s, nullptr);
  Finish(s);
  const std::vector<std::string> frames = peer.Frames();
  const std::string sep("\x8A", 1);
  const std::vector<std::string> want = {
      RecordingPeer::Frame(DDE_CONNECT, "TOPIC", ""),
      RecordingPeer::Frame(DDE_EXECUTE, "", "PRINT 6*7" + sep),
      RecordingPeer::Frame(DDE_EXECUTE, "", "LIST"),
      RecordingPeer::Frame(DDE_POKE, "ITEM", "X" + sep + "5" + sep),
      RecordingPeer::Frame(DDE_REQUEST, "ITEM", ""),
      RecordingPeer::Frame(DDE_REQUEST, "ITEM", ""),
      RecordingPeer::Frame(DDE_REQUEST, "OTHER", ""),
      RecordingPeer::Frame(DDE_DISCONNECT, "", ""),
  };
  EXPECT_EQ(frames, want) << s->output;
  EXPECT_NE(s->output.find("READ 42| 7"), std::string::npos) << s->output;
  EXPECT_NE(s->output.find("RECORD 34328A378A"), std::string::npos) << s->output;
  // Only the refused item fails, as a failed transaction.
  EXPECT_EQ(s->output.find("!ERROR="), s->output.rfind("!ERROR=")) << s->output;
  EXPECT_NE(s->output.find("!ERROR=103"), std::string::npos) << s->output;
}

TEST_F(DdeProcesses, APeerOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Session* s = Start("");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(WaitForSocket());
  // Open the way for the other user; only the peer check remains.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = Connect();
    if (fd < 0) _exit(3);
    uint8_t h[DDE_HEADER_SIZE];
    dde_put_header(h, DdeFrameHeader{DDE_CONNECT, 5, 0});
    std::string f(reinterpret_cast<char*>(h), sizeof h);
    f += "BASIC";
    if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) < 0) _exit(0);  // closed already: refused
    _exit(Reply(fd) == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const int fd = Converse();
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
