// The front-end partner: the text rules as functions, then a session in a
// child process serving its socket in a temporary runtime folder, driven
// by peers: text typed, bad frames that close only their connection, a
// peer of another user refused, code 17 ending the session, code 3 sent
// to the partner at the end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "interpreter/dde.h"
#include "interpreter/main_loop.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/host/partner_format.h"
#include "terminal/term_host_headless.h"
#include "terminal/terminal.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"
#include "tests/terminal/term_fixture.h"

namespace {

namespace fs = std::filesystem;

class HostPartnerText : public term_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    TcfgConfig c = term_test::compile(term_test::model_text(term_test::mnemonics(6) + "  key F5 \"<5>\"\n"));
    ASSERT_EQ(Prepare(c.models[0].def), 1);
    Current();
    gui_partner_reset_text();
  }
  void TearDown() override {
    gui_partner_reset_text();
    DeviceFixture::TearDown();
  }
  static std::string Text(const std::string& s) {
    return gui_partner_text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
};

TEST_F(HostPartnerText, MnemonicsAndRawBlocks) {
  EXPECT_EQ(Text("a**cFPU**b"), "a\x96" "b");
  EXPECT_EQ(Text("**cF05**"), "<5>");
  EXPECT_EQ(Text("**cFZZ****cF00****cF07**"), "**cFZZ****cF00****cF07**");  // unknown, 00, no key 7
  EXPECT_EQ(Text("**cFCR**x**cFHM"), "\rx**cFHM");                          // a mnemonic cut short stays
  // A raw block runs over texts until one ends with its closing marker.
  EXPECT_EQ(Text("\x02HSTa**cFPU**"), "a**cFPU**");
  EXPECT_EQ(Text("b**cFCR**"), "b**cFCR**");
  EXPECT_EQ(Text("c**cFCR**\x02THS"), "c**cFCR**");
  EXPECT_EQ(Text("**cFCR**"), "\r");
}

// ---- between processes --------------------------------------------------------------------

std::string s_log_path;

void log_line(const std::string& line) {
  FILE* f = std::fopen(s_log_path.c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

void session_released() {
  log_line("released");
  gui_partner_close();
  _exit(0);
}

// The session: a headless terminal window whose typed keys are logged.
[[noreturn]] void run_session(const std::string& runtime) {
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  static HeadlessHost host;
  gui_settings_defaults();
  term_headless_install(&host);
  gui_term_font_refcount(1);
  TermCreatePacket packet{nullptr, 1, 80, 25};
  if (gui_term_create(&packet) != 1) _exit(2);
  exec_quit_session = session_released;
  if (gui_partner_open("T7") != 1) _exit(3);
  log_line(std::string("ready ") + std::getenv("VELLUM_PARTNER"));
  // The test kills the session at its end; this bound only ends one whose
  // test hung.
  const auto end = std::chrono::steady_clock::now() + testsupport::hang_deadline();
  while (std::chrono::steady_clock::now() < end) {
    sys_pump_wait(nullptr, 0, 10);
    uint8_t k = 0;
    std::string keys;
    while (gui_term_read_key(g_term_instance, &k) == 1) keys += std::to_string(k) + " ";
    if (!keys.empty()) log_line("keys " + keys);
  }
  _exit(4);
}

class HostPartnerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.path();
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    s_log_path = (dir_ / "log").string();
    session_ = fork();
    if (session_ == 0) run_session((dir_ / "run").string());
    ASSERT_TRUE(WaitFor("ready"));
    path_ = (dir_ / "run" / "partner-T7").string();
  }
  void TearDown() override {
    if (session_ > 0) {
      kill(session_, SIGKILL);
      waitpid(session_, nullptr, 0);
    }
  }
  std::string Log() {
    FILE* f = std::fopen(s_log_path.c_str(), "r");
    std::string s;
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }
  bool WaitFor(const std::string& text) {
    return testsupport::wait_until([&] { return Log().find(text) != std::string::npos; });
  }
  int Connect() {
    int error = 0;
    return dde_connect_path(path_, &error);
  }
  static bool Send(int fd, uint32_t code, const std::string& payload, uint32_t length_said = UINT32_MAX) {
    uint8_t h[PARTNER_HEADER_SIZE];
    partner_put_header(h, code, length_said == UINT32_MAX ? static_cast<uint32_t>(payload.size()) : length_said);
    std::string frame(reinterpret_cast<char*>(h), sizeof h);
    frame += payload;
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // True when the session closed the connection (a hang is false).
  static bool ClosedByTheSession(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(testsupport::hang_deadline().count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) <= 0;
  }

  testsupport::TempDir temp_{"partner"};
  fs::path dir_;
  std::string path_;
  pid_t session_ = -1;
};

TEST_F(HostPartnerProcess, TheSocketIsPrivateAndNamedInTheEnvironment) {
  struct stat st{};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Log().find("ready " + path_), std::string::npos);
}

TEST_F(HostPartnerProcess, ASecondSessionOfTheTaskIdTakesANameOfItsOwn) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = xdg != nullptr ? xdg : "";
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  EXPECT_EQ(gui_partner_open("T7"), 1);
  const std::string own = path_ + "-" + std::to_string(getpid());
  EXPECT_STREQ(std::getenv("VELLUM_PARTNER"), own.c_str());
  EXPECT_TRUE(fs::exists(own));
  gui_partner_close();
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(path_));  // the first session's stays
  if (xdg != nullptr) {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  unsetenv("VELLUM_PARTNER");
}

TEST_F(HostPartnerProcess, TextIsTypedAndBadFramesCloseOnlyTheirConnection) {
  struct Bad {
    const char* what;
    std::string bytes;
  };
  uint8_t big[PARTNER_HEADER_SIZE];
  partner_put_header(big, PARTNER_TEXT, PARTNER_PAYLOAD_MAX + 1);
  uint8_t cut[PARTNER_HEADER_SIZE];
  partner_put_header(cut, PARTNER_TEXT, 10);
  const Bad bads[] = {
      {"short header", std::string("\0\0\0", 3)},
      {"oversized", std::string(reinterpret_cast<char*>(big), sizeof big) + "AAAA"},
      {"truncated", std::string(reinterpret_cast<char*>(cut), sizeof cut) + "QQQQ"},
  };
  for (const Bad& b : bads) {
    const int fd = Connect();
    ASSERT_GE(fd, 0) << b.what;
    ASSERT_EQ(::send(fd, b.bytes.data(), b.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.bytes.size()));
    // The frame ends where the peer stops sending: the session is done
    // with it (and with anything it would type) when it closes its end.
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(ClosedByTheSession(fd)) << b.what;
    ::close(fd);
  }
  // The next peer is served; the cut frames, handled before it, typed
  // nothing.
  const int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, PARTNER_TEXT, "AB**cFCR**"));
  ASSERT_TRUE(Send(fd, PARTNER_NOTHING, ""));
  ASSERT_TRUE(WaitFor("66 13 \n"));
  const std::string log = Log();
  EXPECT_NE(log.find("keys 65 66 13 \n"), std::string::npos) << log;
  // No key 'Q' of the cut frame (a key is logged between blanks; the log's
  // paths may hold the digits).
  EXPECT_EQ(log.find(" 81 "), std::string::npos) << log;
  ::close(fd);
}

TEST_F(HostPartnerProcess, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // The folder and the socket opened to everybody, as if the peer had got
  // past them: the user id check still refuses it.
  chmod(dir_.c_str(), 0755);
  chmod((dir_ / "run").c_str(), 0755);
  chmod(path_.c_str(), 0666);
  const pid_t peer = fork();
  if (peer == 0) {
    if (setuid(65534) != 0) _exit(3);
    const int fd = Connect();
    if (fd < 0) _exit(4);
    Send(fd, PARTNER_TEXT, "SYSTEM");
    Send(fd, PARTNER_RELEASE, "");
    _exit(ClosedByTheSession(fd) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(peer, &status, 0), peer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A peer of our own, served after the refused one was closed: the
  // session has passed the point where the refused frames would have
  // typed or released, and only this peer's key is there.
  const int own = Connect();
  ASSERT_GE(own, 0);
  ASSERT_TRUE(Send(own, PARTNER_TEXT, "Z"));
  ASSERT_TRUE(WaitFor(" 90 \n"));
  ::close(own);
  const std::string log = Log();
  EXPECT_NE(log.find("keys 90 \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("keys"), log.rfind("keys")) << log;
  EXPECT_EQ(log.find("released"), std::string::npos) << log;
}

TEST_F(HostPartnerProcess, CodeSeventeenReleasesAndThePartnerHearsCodeThree) {
  const int partner = Connect();
  ASSERT_GE(partner, 0);
  ASSERT_TRUE(Send(partner, PARTNER_REGISTER, ""));
  const int other = Connect();
  ASSERT_GE(other, 0);
  ASSERT_TRUE(Send(other, PARTNER_RELEASE, ""));
  ASSERT_TRUE(WaitFor("released"));
  uint8_t frame[PARTNER_HEADER_SIZE] = {};
  pollfd p{partner, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, static_cast<int>(testsupport::hang_deadline().count())), 0);
  ASSERT_EQ(::recv(partner, frame, sizeof frame, MSG_WAITALL), static_cast<ssize_t>(sizeof frame));
  EXPECT_EQ(partner_get_header(frame).code, static_cast<uint32_t>(PARTNER_FORGET));
  int status = 0;
  ASSERT_EQ(waitpid(session_, &status, 0), session_);
  session_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(path_));  // the socket went with the session
  ::close(partner);
  ::close(other);
}

}  // namespace
