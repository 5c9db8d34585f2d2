// COM ports on a pseudo-terminal pair: the slave is the port, the test
// plays the device on the master. Device control reaches the port through
// the [Host] setting COMn of the settings file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "terminal/term_com.h"
#include "terminal/terminal.h"
#include "tests/terminal/term_fixture.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

// term_com_kernel.cc: the speed the kernel keeps, and whether it is an
// arbitrary one (BOTHER).
int term_com_test_kernel_speed(int fd, unsigned* speed, bool* other);

namespace {

std::string drain(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(testsupport::hang_deadline().count())) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class TermCom : public term_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    char name[256];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    g_io_status = 0;
    g_os_errno = 0;
    g_escape_pending = 0;
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/QVI.INI", dir_.c_str());
    ASSERT_EQ(os_ini_set(g_path_settings_ini, "Host", "COM3", path_.c_str()), 0);
    device_.port = 3;
    device_.baud = 9600;
    device_.serial_mode = 0x13;
  }
  void TearDown() override {
    term_dev_control(&device_, 4);
    if (port_.fd >= 0) term_com_close(&port_);
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    g_io_status = 0;
    g_escape_pending = 0;
    std::remove(g_path_settings_ini);
    g_path_settings_ini[0] = 0;
    DeviceFixture::TearDown();
  }
  int Open(int32_t baud, uint16_t mode) {
    port_ = ComPortSettings{-1, 1, baud, mode, 0};
    return term_com_open(&port_, path_.c_str());
  }

  int master_ = -1, slave_ = -1;
  testsupport::TempDir temp_{"com"};
  std::string path_, dir_;
  ComPortSettings port_{-1, 0, 0, 0, 0};
};

TEST(ComMode, ModeWordFramesTheRequest) {
  // A pty forces CS8 and drops parity, so the request itself is checked.
  struct Case {
    uint16_t mode;
    tcflag_t size;
    bool two_stop;
    tcflag_t parity;  // PARENB / PARODD bits after the mode, from PARENB|PARODD
  };
  const Case cases[] = {
      {0x13, CS8, false, PARENB},           // 8E1
      {0x0E, CS7, true, PARENB | PARODD},   // 7O2
      {0x03, CS8, false, 0},                // 8N1
      {0x18, CS5, false, PARENB | PARODD},  // parity 3: the port's own stays
  };
  for (const Case& c : cases) {
    termios t{};
    t.c_cflag = PARENB | PARODD | CSTOPB;
    term_com_apply_mode(&t, c.mode);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.mode;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop) << c.mode;
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity) << c.mode;
    EXPECT_TRUE(t.c_cflag & CREAD);
  }
}

TEST_F(TermCom, SpeedsAreSetAndOddOnesAskForTheArbitrarySpeed) {
  EXPECT_EQ(term_com_speed(14400), 0u);
  unsigned speed = 0;
  bool other = true;
  // 8N1: a pty refuses a parity request once it has been set up.
  ASSERT_EQ(Open(19200, 0x03), 1) << g_os_errno;
  ASSERT_EQ(term_com_test_kernel_speed(port_.fd, &speed, &other), 0);
  EXPECT_EQ(speed, 19200u);
  EXPECT_FALSE(other);
  term_com_close(&port_);
  for (int32_t odd : {14400, 56000, 128000, 256000}) {
    ASSERT_EQ(Open(odd, 0x03), 1) << odd << " " << g_os_errno;
    ASSERT_EQ(term_com_test_kernel_speed(port_.fd, &speed, &other), 0);
    EXPECT_TRUE(other) << odd;
    EXPECT_EQ(speed, static_cast<unsigned>(odd));
    term_com_close(&port_);
  }
}

TEST_F(TermCom, BaudZeroKeepsThePortsSettings) {
  termios before{};
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  cfsetspeed(&before, B2400);
  before.c_lflag |= ICANON;
  ASSERT_EQ(tcsetattr(slave_, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  ASSERT_EQ(Open(0, 0x12), 1);
  termios after{};
  ASSERT_EQ(tcgetattr(port_.fd, &after), 0);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B2400));
  EXPECT_EQ(port_.eight_bit, 1);  // the port's own CS8, not the mode word's 7 bits
}

TEST_F(TermCom, BytesGoBothWaysMaskedOnASevenBitPort) {
  ASSERT_EQ(Open(9600, 0x12), 1);  // 7 data bits
  EXPECT_EQ(port_.eight_bit, 0);
  const uint8_t c1 = 0xC1;
  ASSERT_EQ(write(master_, &c1, 1), 1);
  EXPECT_EQ(term_com_read_char(&port_, &g_escape_pending, 5), 0x41);
  term_com_close(&port_);
  ASSERT_EQ(Open(19200, 0x13), 1) << g_os_errno;  // 8 data bits
  EXPECT_EQ(port_.eight_bit, 1);
  ASSERT_EQ(write(master_, &c1, 1), 1);
  EXPECT_EQ(term_com_read_char(&port_, &g_escape_pending, 5), 0xC1);
  // More than the pty buffers at once: the write waits for room in poll.
  const std::string text(64 * 1024, 'z');
  pid_t reader = fork();
  if (reader == 0) {
    _exit(drain(master_, text.size()).size() == text.size() ? 0 : 1);
  }
  EXPECT_EQ(term_com_write(&port_, &g_escape_pending, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<int>(text.size())),
            static_cast<int>(text.size()));
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Purge drops what waits unread: once the bytes wait at the port, none
  // is left after it.
  ASSERT_EQ(write(master_, "xyz", 3), 3);
  const auto waiting = [&] {
    pollfd p{port_.fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  };
  ASSERT_TRUE(testsupport::wait_until(waiting));
  EXPECT_EQ(term_com_purge(&port_), 1);
  EXPECT_FALSE(waiting());
  g_escape_pending = 1;
  EXPECT_EQ(term_com_read_char(&port_, &g_escape_pending, 0), -1);
  g_escape_pending = 0;
}

TEST_F(TermCom, EscapeOrTimeOutEndsAReadAndTheStopFlagAWrite) {
  ASSERT_EQ(Open(9600, 0x13), 1);
  g_escape_pending = 1;
  EXPECT_EQ(term_com_read_char(&port_, &g_escape_pending, 0), -1);
  EXPECT_EQ(term_com_write(&port_, &g_escape_pending, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  g_escape_pending = 0;
  EXPECT_EQ(term_com_read_char(&port_, &g_escape_pending, 1), -1);
  EXPECT_EQ(g_io_status, 0u);
}

TEST_F(TermCom, HangUpEndsAReadWithAStatusAndLittleCpu) {
  ASSERT_EQ(Open(9600, 0x13), 1);
  close(master_);
  master_ = -1;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(term_com_read_char(&port_, &g_escape_pending, 0), -1);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(g_os_errno, static_cast<uint32_t>(EIO));
  EXPECT_NE(g_io_status & ERRF_FAILED, 0u);
  const long used_us = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec);
  EXPECT_LT(used_us, 100000L);
}

TEST_F(TermCom, ASecondOpenIsBusy) {
  term_dev_control(&device_, 1);
  ASSERT_EQ(term_dev_is_open(&device_), 1) << g_os_errno;
  // The exclusive mode binds everybody but a privileged process: the
  // second opener runs as nobody when the test runs as root.
  fchmod(slave_, 0666);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    ComPortSettings other{-1, 3, 9600, 0x13, 0};
    g_io_status = 0;
    g_os_errno = 0;
    const int r = term_com_open(&other, path_.c_str());
    _exit(r == -1 && g_os_errno == 100 + EBUSY && g_io_status == 0x40002000u ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TermCom, DeviceControlOpensReadsWritesAndCloses) {
  term_dev_control(&device_, 1);
  ASSERT_EQ(term_dev_is_open(&device_), 1) << g_os_errno;
  term_dev_control(&device_, 2);  // already open: nothing
  EXPECT_EQ(term_dev_write(&device_, reinterpret_cast<const uint8_t*>("AT\r"), 3), 3);
  EXPECT_EQ(drain(master_, 3), "AT\r");
  ASSERT_EQ(write(master_, "O", 1), 1);
  uint8_t c = 0;
  EXPECT_EQ(term_dev_read_char(&device_, &c, 1, 5), 1);
  EXPECT_EQ(c, 'O');
  // The single look of terminal input (TIM=0): nothing waiting is 0 at
  // once, a byte that has arrived is taken.
  EXPECT_EQ(term_dev_wait_char(&device_, &c, 0, 1), 0);
  ASSERT_EQ(write(master_, "K", 1), 1);
  EXPECT_TRUE(testsupport::wait_until([&] { return term_dev_wait_char(&device_, &c, 0, 1) == 1; }));
  EXPECT_EQ(c, 'K');
  term_dev_control(&device_, 4);
  EXPECT_EQ(term_dev_is_open(&device_), 0);
  EXPECT_EQ(term_dev_write(&device_, reinterpret_cast<const uint8_t*>("x"), 1), 0);
  EXPECT_NE(g_io_status, 0u);
  // A port that cannot be opened leaves the device closed with the status.
  g_io_status = 0;
  ASSERT_EQ(os_ini_set(g_path_settings_ini, "Host", "COM3", "/nonexistent/tty"), 0);
  term_dev_control(&device_, 1);
  EXPECT_EQ(term_dev_is_open(&device_), 0);
  EXPECT_EQ(g_io_status, 0x40000800u);
  EXPECT_EQ(g_os_errno, 100u + ENOENT);
}

TEST_F(TermCom, ClosingTheConsoleSendsCursorOn) {
  const TcfgConfig c = term_test::compile(term_test::model_text(term_test::mnemonics(6) + "  mnemonic CN \"[on]\"\n"));
  ASSERT_EQ(Prepare(c.models[0].def), 1);
  device_.control_terminal = 1;
  term_dev_control(&device_, 1);
  ASSERT_EQ(term_dev_is_open(&device_), 1) << g_os_errno;
  term_dev_control(&device_, 4);
  EXPECT_EQ(drain(master_, 4), "[on]");
}

}  // namespace
