// The console device in raw mode on a pseudo-terminal: the tty's settings
// go through their one owner, the front end, which puts them back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "files/console.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/console_io.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_verbs.h"
#include "terminal/host/host.h"
#include "tests/interpreter/engine_fixture.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

// The console device on a pseudo-terminal of `rows` rows, with the front
// end as the tty's owner as vellum installs it.
class ConsoleRawMode : public ::testing::Test {
 protected:
  void Begin(unsigned short rows) {
    g_con_tty_raw = host_tty_console_raw;
    g_con_tty_restore = host_tty_console_restore;
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ws.ws_row = rows;
    ws.ws_col = 80;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    ASSERT_TRUE(val_session_init(65536, 4096, 0));
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(4), 0);
    g_con_in_fd = slave;
    g_con_out_fd = slave;
    ASSERT_EQ(con_device_setup(true), 0);
    ASSERT_TRUE(con_raw_mode());
  }
  void TearDown() override {
    con_tty_restore();
    g_con_in_fd = 0;
    g_con_out_fd = 1;
    con_io_reset();
    sys_pump_unregister_all();
    chan_session_reset();
    mem_free_all();
    val_session_free();
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    g_con_tty_raw = nullptr;
    g_con_tty_restore = nullptr;
  }
  // What the terminal was sent: up to `tries` waits of `wait_ms`, ending at
  // the first quiet wait once `until` (if any) has been seen.
  std::string Shown(const std::string& until, int tries, int wait_ms) {
    std::string shown;
    char buf[4096];
    for (int i = 0; i < tries; ++i) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      timeval tv{0, wait_ms * 1000};
      const bool found = until.empty() || shown.find(until) != std::string::npos;
      if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) {
        if (found) break;
        continue;
      }
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    return shown;
  }
  int master = -1, slave = -1;
  termios before{};
  winsize ws{};
};

// Raw mode on a pseudo-terminal: the tty leaves canonical mode, the line is
// edited and echoed by the driver, mnemonics become ANSI sequences, and the
// settings come back when the device lets go of the tty.
TEST_F(ConsoleRawMode, EditsEchoesAndRestoresTheTty) {
  Begin(24);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);

  ASSERT_EQ(write(master, "ab\x7f" "c\r", 5), 5);
  uint8_t line[16];
  EXPECT_EQ(con_device_read_line(line, sizeof line), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 2), "ac");
  const std::string cls = "\x1b" "CS";
  con_device_write(reinterpret_cast<const uint8_t*>(cls.data()), 3);
  const std::string shown = Shown("\x1b[2J", 50, 20);
  EXPECT_NE(shown.find("ab\b \bc\r\n"), std::string::npos);  // echo and edit
  EXPECT_NE(shown.find("\x1b[H\x1b[2J"), std::string::npos);

  // One-key reads: the escape sequences of cursor, editing and function
  // keys give their CTL code and no character; anything else is a
  // character with CTL 0, and a cut sequence never waits for its end.
  struct Key {
    std::string typed;
    std::string character;
    int32_t ctl;
  };
  const Key keys[] = {
      {"\x1b[C", "", -1},  {"\x1bOD", "", -2},  {"\x1b[B", "", -3},  {"\x1b[A", "", -4},
      {"\x1b[3~", "", -6}, {"\x1b[2~", "", -7}, {"\x1b[H", "", -14}, {"\x1b[1~", "", -14},
      {"\x1b[6~", "", -16}, {"\x1b[5~", "", -17}, {"\x1bOP", "", 1},  {"\x1bOS", "", 4},
      {"\x1b[15~", "", 5}, {"\x1b[21~", "", 10}, {"\x1b[24~", "", 12}, {"q", "q", 0},
      {"\x1b", "\x1b", 0},  // a lone ESC after the pause
      {"\x1b[", "\x1b", 0},  // a cut sequence: ESC, then "[" on the next read
      {"", "[", 0},  // nothing more typed: the "[" left over
      {"\x1bx", "\x1b", 0}, {"", "x", 0},
      // Sequences no key maps to are read whole and dropped: End in its
      // three forms, Ctrl- and Shift-arrows, an unknown function key.
      {"\x1b[9~q", "q", 0}, {"\x1b[4~\x1b[F\x1bOF\x1b[1;5C\x1b[1;2Az", "z", 0},
      // The terminal's UTF-8 is one string byte (code page 1252); a byte
      // that starts no whole character is taken as it came.
      {"\xc3\xa9", "\xe9", 0}, {"\xe2\x82\xac", "\x80", 0}, {"\xe2\x88\x9e", "?", 0},
      {"\xe9", "\xe9", 0}, {"\xc3" "A", "\xc3", 0}, {"", "A", 0},
  };
  ASSERT_EQ(buf_io_reserve(64), 0);
  for (const Key& k : keys) {
    if (!k.typed.empty()) {
      ASSERT_EQ(write(master, k.typed.data(), k.typed.size()), static_cast<ssize_t>(k.typed.size()));
    }
    g_ctl_value = 99;
    g_cur_key_len = 0;
    g_io_op = CHAN_OP_TERM_READ_KEY;
    con_device_driver();
    EXPECT_EQ(g_io_status, 0u) << k.typed;
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer + 2), n), k.character) << k.typed;
    EXPECT_EQ(g_ctl_value, k.ctl) << k.typed;
  }

  // While a program runs, ESC alone is the escape key; a key's sequence
  // waits for the next read instead.
  g_escape_pending = 0;
  ASSERT_EQ(write(master, "\x1b[A", 3), 3);
  usleep(20000);
  con_poll_input();
  EXPECT_EQ(g_escape_pending, 0);
  g_io_op = CHAN_OP_TERM_READ_KEY;
  con_device_driver();
  EXPECT_EQ(g_ctl_value, -4);
  ASSERT_EQ(write(master, "\x1b", 1), 1);
  usleep(20000);
  con_poll_input();
  EXPECT_EQ(g_escape_pending, 1);
  g_escape_pending = 0;
  g_last_error = 0;

  // Lines: key sequences never reach the text, UTF-8 is one byte a
  // character that one Backspace removes, Ctrl-D inside a line does
  // nothing.
  struct Line {
    std::string typed;
    std::string text;
  };
  const Line lines[] = {
      {"PRINT 9\x1b[4~\x1b[F\x1bOF\x1b[1;5C\r", "PRINT 9"},
      {"\xc3\xa9\xc3\xa8\x7f\r", "\xe9"},
      {"a\x04" "b\r", "ab"},
  };
  for (const Line& l : lines) {
    ASSERT_EQ(write(master, l.typed.data(), l.typed.size()), static_cast<ssize_t>(l.typed.size()));
    const int n = con_device_read_line(line, sizeof line);
    ASSERT_GE(n, 0) << l.typed;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line), static_cast<size_t>(n)), l.text) << l.typed;
  }

  // Ctrl-C and the escape key alone give the line up; Ctrl-D on an empty
  // line ends input.
  for (const char* key : {"ab\x03", "ab\x1b"}) {
    g_escape_pending = 0;
    ASSERT_EQ(write(master, key, std::strlen(key)), static_cast<ssize_t>(std::strlen(key)));
    EXPECT_EQ(con_device_read_line(line, sizeof line), -1) << key;
    EXPECT_EQ(g_escape_pending, 1) << key;
  }
  g_escape_pending = 0;
  g_last_error = 0;
  g_con_end_of_input = [] { throw StopRun{98}; };
  ASSERT_EQ(write(master, "\x04", 1), 1);
  try {
    con_device_read_line(line, sizeof line);
    ADD_FAILURE() << "Ctrl-D on an empty line did not end input";
  } catch (const StopRun& s) {
    EXPECT_EQ(s.code, 98);
  }
  g_con_end_of_input = nullptr;
  chan_select(CHAN_SELECT_CLEAR);
  // What the terminal was shown: the echo in UTF-8, the given-up lines
  // each followed by a new line.
  const std::string echoed = Shown("", 10, 20);
  EXPECT_NE(echoed.find("PRINT 9\r\n\xc3\xa9\xc3\xa8\b \b\r\nab\r\nab\r\nab\r\n\r\n"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("[4~"), std::string::npos);

  con_tty_restore();
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_FALSE(con_raw_mode());
}

// Raw-mode paging on a 4-row screen: every third line waits under the
// prompt, which a key erases; Ctrl-L ends paging for the rest of the text.
TEST_F(ConsoleRawMode, PagingHoldsAFullScreenUntilAKey) {
  Begin(4);

  auto drain = [&]() { return Shown("", 1000, 50); };
  const std::string prompt = "<<Any key to continue, ctl-L to stop pagination>>";
  const std::string erase = std::string(49, '\b') + std::string(49, ' ') + std::string(49, '\b');
  auto write_lines = [](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      std::string line = "L" + std::to_string(i) + "\x1bLF";
      con_device_write(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
    }
  };

  g_paging_on = 1;
  g_page_line_count = 0;
  ASSERT_EQ(write(master, " ", 1), 1);  // the key for the first prompt
  write_lines(1, 4);
  EXPECT_EQ(drain(), "L1\r\nL2\r\nL3\r\n" + prompt + erase + "L4\r\n");
  EXPECT_EQ(g_paging_on, 1);
  EXPECT_EQ(g_page_line_count, 1u);

  ASSERT_EQ(write(master, "\x0c", 1), 1);  // Ctrl-L: no more prompts
  write_lines(5, 6);
  EXPECT_EQ(drain(), "L5\r\nL6\r\n" + prompt + erase + "L7\r\nL8\r\nL9\r\nL10\r\n");
  EXPECT_EQ(g_paging_on, 0);
  EXPECT_EQ(g_page_line_count, 0u);

  // A screen too narrow to page writes straight through and stops paging.
  ws.ws_col = 40;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  g_paging_on = 1;
  write_lines(1, 4);
  EXPECT_EQ(drain(), "L1\r\nL2\r\nL3\r\nL4\r\n");
  EXPECT_EQ(g_paging_on, 0);
}

}  // namespace
