// The serial terminal driver's output on a pseudo-terminal: the slave is
// the COM port (through the COMn setting), the test reads the master.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/program_verbs.h"
#include "terminal/gui_settings.h"
#include "terminal/serial.h"
#include "terminal/term_host_headless.h"
#include "tests/terminal/term_fixture.h"
#include "terminal/terminal.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace {

// Four rows of 10 columns with a screen image; '~' pads.
const char* MODEL = R"(model SER
  flags image
  rows 4
  columns 10
  pad 0x7E
  address ESC "=" row+32 column+32
  mnemonic LF scroll-pad 4 effect 0xE1 LF
  mnemonic CR effect 0xE8 CR
  mnemonic CS effect 0xEA effect 0xF0 ESC "*"
  mnemonic CL effect 0xF5
  mnemonic BG effect 0xC4
  mnemonic FG effect 0xD4
  mnemonic PD pad 2 "p"
  mnemonic BS BS
  mnemonic RB BEL
  erase BS
  key F1 ESC "OP"
end
)";

class SerialTest : public term_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    device_.window_mode = 0;
    device_.driver = serial_driver;
    char name[256];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/QVI.INI", dir_.c_str());
    ASSERT_EQ(os_ini_set(g_path_settings_ini, "Host", "COM3", name), 0);
    device_.port = 3;
    device_.baud = 9600;
    device_.serial_mode = 0x13;
    device_.buffer_size = 512;
    device_.io_buffer = static_cast<uint8_t*>(mem_alloc(512));
    ASSERT_EQ(buf_io_reserve(8192), 0);
    g_cur_key_len = 0;
    g_stmt_opcode = 0;
    const TcfgConfig c = term_test::compile(MODEL);
    ASSERT_EQ(Prepare(term_test::model_named(c, "SER").def), 1);
  }
  void TearDown() override {
    g_cur_device = &device_;
    g_io_op = CHAN_OP_CLOSE;
    serial_driver();
    close(slave_);
    close(master_);
    std::remove(g_path_settings_ini);
    g_path_settings_ini[0] = 0;
    g_io_status = 0;
    DeviceFixture::TearDown();
  }
  ErrorFlagWord write(const std::string& text) {
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(g_io_buffer, &n, 2);
    std::memcpy(g_io_buffer + 2, text.data(), n);
    g_cur_device = &device_;
    g_io_op = CHAN_OP_WRITE;
    serial_driver();
    return g_io_status;
  }
  // What the terminal received so far: a mark written to the port after
  // the driver's bytes comes out of the pty behind all of them.
  std::string received() {
    static const std::string mark = "\x01<received>\x01";
    EXPECT_EQ(::write(slave_, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
    std::string got;
    char buf[4096];
    while (got.find(mark) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(testsupport::hang_deadline().count())) <= 0) break;
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const size_t end = got.find(mark);
    EXPECT_NE(end, std::string::npos) << "the pty did not pass the mark: " << got;
    return end == std::string::npos ? got : got.substr(0, end) + got.substr(end + mark.size());
  }
  std::string image() const {
    return std::string(reinterpret_cast<const char*>(device_.term_screen_image), 40);
  }
  // Keys typed at the terminal, then one driver read: the line read.
  std::string input(const std::string& keys, uint32_t op) {
    if (!keys.empty()) {
      EXPECT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    g_cur_device = &device_;
    g_io_op = op;
    g_io_status = 0;
    serial_driver();
    uint16_t n = 0;
    std::memcpy(&n, g_io_buffer, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + 2), n);
  }
  std::string at(int row, int column) const {
    return std::string("\x1b=") + static_cast<char>(32 + row) + static_cast<char>(32 + column);
  }

  int master_ = -1, slave_ = -1;
  testsupport::TempDir temp_{"serial"};
  std::string dir_;
};

// ESC 0x02 column row.
std::string go(int column, int row) {
  return std::string("\x1b\x02") + static_cast<char>(column) + static_cast<char>(row);
}

TEST_F(SerialTest, TextMovesTheCursorAndMarksTheImage) {
  ASSERT_EQ(write("\x1b" "CS" + std::string(15, 'x')), 0u);
  EXPECT_EQ(received(), "\x1b*" + std::string(15, 'x'));
  EXPECT_EQ(device_.serial_position, 15);  // row 1, column 5
  // FID('s device record shows it as row and column.
  OpenFileState state{};
  state.device = &device_;
  uint8_t fid[256] = {};
  ASSERT_GT(file_dev_fid_info(&state, fid), 0);
  EXPECT_EQ(fid[0], 7);
  EXPECT_EQ(fid[3] << 8 | fid[4], 1);
  EXPECT_EQ(fid[5] << 8 | fid[6], 5);
  EXPECT_EQ(image(), std::string(15, '1') + std::string(25, '0'));
  // Background text is "0" in the image.
  ASSERT_EQ(write("\x1b" "BGbb\x1b" "FGf"), 0u);
  EXPECT_EQ(image().substr(15, 4), "001" "0");
}

TEST_F(SerialTest, LineFeedOnTheLastRowScrollsWithItsPads) {
  ASSERT_EQ(write("\x1b" "CS" + go(0, 3) + "A\x1b" "LF"), 0u);
  EXPECT_EQ(received(), "\x1b*" + at(3, 0) + "A\n~~~~");
  EXPECT_EQ(device_.serial_position, 31);  // the line feed scrolled: position unchanged
  EXPECT_EQ(image().substr(20, 10), "1000000000");
  EXPECT_EQ(image().substr(30, 10), std::string(10, '0'));
  // Not on the last row: no scroll pads.
  ASSERT_EQ(write(go(0, 1) + "\x1b" "LF"), 0u);
  EXPECT_EQ(received(), at(1, 0) + "\n");
  EXPECT_EQ(device_.serial_position, 20);
}

TEST_F(SerialTest, ClearForegroundBlanksEachRun) {
  ASSERT_EQ(write("\x1b" "CSab" + go(5, 2) + "cde" + go(0, 0)), 0u);
  received();
  ASSERT_EQ(write("\x1b" "CL"), 0u);
  EXPECT_EQ(received(), at(0, 0) + "  " + at(2, 5) + "   " + at(0, 0));
  EXPECT_EQ(image(), std::string(40, '0'));
}

TEST_F(SerialTest, DriverMnemonicsAndUndefinedOnes) {
  // BO sends escapes unchanged until EO.
  ASSERT_EQ(write("\x1b" "BO\x1b" "CS raw\x1b" "EO\x1b" "CS"), 0u);
  EXPECT_EQ(received(), "\x1b" "CS raw\x1b*");
  // An undefined mnemonic fails; under BM it is skipped and the text goes.
  EXPECT_EQ(write("\x1b" "ZZABC"), ERRF_FAILED | ERRF_MNEMONIC);
  EXPECT_EQ(write("\x1b" "BM\x1b" "ZZABC\x1b\x04LONG\x1b" "EM"), 0u);
  EXPECT_EQ(received(), "ABC");
  // FF is silently ignored; pads follow a sequence.
  EXPECT_EQ(write("\x1b" "FF\x1b" "PD"), 0u);
  EXPECT_EQ(received(), "p~~");
  // Cut forms read nothing past the text.
  for (const std::string& cut : {std::string("\x1b"), std::string("\x1b\x01"), std::string("\x1b\x01\xff\x01"),
                                std::string("\x1b\x02\x01"), std::string("\x1b" "C"), std::string("\x1b\x05" "AB")}) {
    EXPECT_EQ(write("Q" + cut), ERRF_FAILED | ERRF_MNEMONIC) << cut.size();
  }
  // A column beyond the screen keeps the current column.
  received();
  ASSERT_EQ(write(go(0, 0) + "ab\x1b\x01\x63"), 0u);
  EXPECT_EQ(received(), at(0, 0) + "ab" + at(0, 2));
}

// The serial line discipline: erase, function keys ending the line, echo
// through the serial writer on channel 0 only, SIZ=, time-outs, the look
// of a read record under TIM=0, and the one-key read.
TEST_F(SerialTest, InputLinesKeysAndEcho) {
  // The port takes its settings at the first use: keys typed before would
  // meet the pseudo-terminal's own line discipline.
  ASSERT_EQ(write(""), 0u);
  received();
  g_term_echo = 1;
  g_channel_no = 0;
  g_opt_tim_given = 0;
  EXPECT_EQ(input("ab\bc\r", CHAN_OP_READ), "ac");
  EXPECT_EQ(g_io_status, 0u);
  EXPECT_EQ(g_ctl_value, 0);
  EXPECT_EQ(received(), "ab\b \bc\n");
  // A function key always ends the line, with its code in CTL.
  EXPECT_EQ(input("x\x1bOPy", CHAN_OP_READ), "x");
  EXPECT_EQ(g_ctl_value, 1);
  received();
  // Another channel reads without echo; SIZ= ends the line without CR.
  g_channel_no = 3;
  g_opt_siz = 2;
  EXPECT_EQ(input("pq\r", CHAN_OP_READ), "yp");
  EXPECT_EQ(g_ctl_value, 5);
  EXPECT_EQ(received(), "");
  EXPECT_EQ(input("", CHAN_OP_READ), "q");
  // TIM=0 on a read record takes only what waits; TIM=1 times out.
  g_opt_tim_given = 1;
  g_opt_tim = 0;
  EXPECT_EQ(input("", CHAN_OP_READ_RECORD), "");
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_TIMEOUT);
  g_opt_tim_given = 1;
  g_opt_tim = 1;
  EXPECT_EQ(input("", CHAN_OP_READ), "");
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_TIMEOUT);
  // The one-key read: a key's code, or the character.
  EXPECT_EQ(input("\x1bOP", CHAN_OP_TERM_READ_KEY), "");
  EXPECT_EQ(g_ctl_value, 1);
  EXPECT_EQ(input("z", CHAN_OP_TERM_READ_KEY), "z");
  EXPECT_EQ(g_ctl_value, 0);
  g_opt_tim_given = 1;
  g_opt_tim = 1;
  EXPECT_EQ(input("", CHAN_OP_TERM_READ_KEY), "");
  EXPECT_EQ(g_ctl_value, -99);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_TIMEOUT);
  g_opt_tim_given = 0;
  g_opt_tim = 0;
}

TEST_F(SerialTest, DefinitionLoads) {
  const TcfgConfig c = term_test::compile(R"(model NEW
  flags decimal
  rows 24
  columns 80
  address ESC "[" row+1 ";" column+1 "H"
  mnemonic CS ESC "[2J"
end
)");
  const std::vector<uint8_t> def = term_test::model_named(c, "NEW").def;
  std::string hex;
  for (uint8_t b : def) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", b);
    hex += h;
  }
  // An invalid definition is an undefined mnemonic; the model stays.
  std::string bad = hex;
  bad[4] = 'F';  // word 1 (the template's offset) far past the end
  bad[5] = 'F';
  EXPECT_EQ(write("\x1b" "SL" + bad + "\x1b" "EL"), ERRF_FAILED | ERRF_MNEMONIC);
  EXPECT_EQ(device_.term_cols, 10);
  EXPECT_EQ(write("\x1b" "SL" + hex + "\x1b" "EL\x1b" "CS" + go(5, 2)), 0u);
  EXPECT_EQ(device_.term_cols, 80);
  EXPECT_EQ(received(), "\x1b[2J\x1b[3;6H");
}

}  // namespace

namespace {

// A type-7 console on the terminal window: the shipped TCONFIG8's map
// gives T0 the window's language with effect bytes, and the serial
// driver's linear cursor must stay where the window's cursor is after
// every text run and mnemonic the model defines.
class SerialWindowTest : public term_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    device_.window_mode = 0;
    device_.driver = serial_driver;
    device_.port = 0;
    device_.buffer_size = 512;
    device_.io_buffer = static_cast<uint8_t*>(mem_alloc(512));
    ASSERT_EQ(buf_io_reserve(8192), 0);
    g_cur_key_len = 0;
    g_stmt_opcode = 0;
    gui_settings_defaults();
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    const TermCreatePacket packet{nullptr, 1, 80, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    const TcfgConfig c = term_test::compile(term_test::shipped_sources("term_map8.tcfg"));
    // Every two-character task id (15 first letters x 36) maps to it.
    ASSERT_EQ(c.map.size(), 540u);
    for (const TcfgMapEntry& e : c.map) EXPECT_EQ(e.model, "VWINDOW7") << e.id;
    ASSERT_EQ(Prepare(term_test::model_named(c, "VWINDOW7").def), 1);
  }
  void TearDown() override {
    g_cur_device = &device_;
    g_io_op = CHAN_OP_CLOSE;
    serial_driver();
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    g_io_status = 0;
    DeviceFixture::TearDown();
  }
  ErrorFlagWord write(const std::string& text) {
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(g_io_buffer, &n, 2);
    std::memcpy(g_io_buffer + 2, text.data(), n);
    g_cur_device = &device_;
    g_io_op = CHAN_OP_WRITE;
    serial_driver();
    return g_io_status;
  }
  HeadlessHost host_;
};

std::string mne(const char* two) { return std::string("\x1b") + two; }
std::string at(int column, int row) { return std::string("\x1b\x02", 2) + char(column) + char(row); }

}  // namespace

TEST_F(SerialWindowTest, TheDriversCursorFollowsTheWindow) {
  const TermInstance* t = g_term_instance;
  ASSERT_NE(t, nullptr);
  struct Step {
    const char* what;
    std::string text;
    int row, column;
  };
  const Step steps[] = {
      {"clear and home", "junk" + mne("CS"), 0, 0},
      {"text", "HELLO", 0, 5},
      {"address", at(10, 5) + "AT", 5, 12},
      {"column on the row reached", std::string("\x1b\x01\x14", 3) + "C", 5, 21},
      {"line feed", mne("LF"), 6, 0},
      {"carriage return", "abc" + mne("CR"), 7, 0},
      {"backspace", "xy" + mne("BS") + mne("BS") + mne("BS"), 6, 79},
      {"backspace to the row above", at(0, 9) + mne("BS"), 8, 79},
      {"85 characters wrap", at(0, 10) + std::string(85, 'w'), 11, 5},
      {"home", mne("CH"), 0, 0},
      {"up on the top row", mne("VT"), 0, 0},
      {"up", at(3, 4) + mne("VT"), 3, 3},
      {"insert line", at(7, 4) + mne("LI"), 4, 0},
      {"delete line", at(7, 4) + mne("LD"), 4, 0},
      {"clear to end of line and screen", at(7, 4) + mne("CL") + mne("CE"), 4, 7},
      {"insert and delete a character", mne("IC") + mne("DC"), 4, 7},
      {"attributes and bell", mne("BR") + mne("ER") + mne("BU") + mne("EU") + mne("RB"), 4, 7},
      {"clear unprotected and home", mne("CF"), 0, 0},
      {"line feed on the last row scrolls", at(4, 23) + "last" + mne("LF"), 23, 0},
      {"the bottom-right cell scrolls", at(78, 23) + "zz", 23, 0},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(write(s.text), 0u) << s.what;
    EXPECT_EQ(t->cur_row * 80 + t->cur_col, s.row * 80 + s.column) << s.what;
    EXPECT_EQ(device_.serial_position, s.row * 80 + s.column) << s.what;
  }
  // What the window shows: the scrolled text moved up with the screen.
  EXPECT_EQ(t->cells[21 * t->grid_cols + 4].ch, 'l');
  // The device record shows the cursor on the definition's screen, even
  // where the console keeps full-screen output off the last column.
  device_.term_columns = 79;
  device_.term_rows = 24;
  uint8_t fid[200];
  OpenFileState state{};
  state.device = &device_;
  ASSERT_GT(file_dev_fid_info(&state, fid), 0);
  EXPECT_EQ(fid[0], 7);
  EXPECT_EQ(mem_load_be_word(fid + 3), 23u);
  EXPECT_EQ(mem_load_be_word(fid + 5), 0u);
  EXPECT_EQ(mem_load_be_word(fid + 7), 80u);
  EXPECT_EQ(mem_load_be_word(fid + 9), 24u);
}
