// The serial terminal driver's output on a pseudo-terminal: the slave is
// the COM port (through the COMn setting), the test reads the master.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "interpreter/cursor.h"
#include "interpreter/os_env.h"
#include "terminal/serial.h"
#include "tests/terminal/term_fixture.h"
#include "terminal/terminal.h"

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
    char dir[] = "/tmp/vellum_serial_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/QVI.INI", dir);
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
    rmdir(dir_.c_str());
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
  // What the terminal received so far.
  std::string received() {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  std::string image() const {
    return std::string(reinterpret_cast<const char*>(device_.term_screen_image), 40);
  }
  std::string at(int row, int column) const {
    return std::string("\x1b=") + static_cast<char>(32 + row) + static_cast<char>(32 + column);
  }

  int master_ = -1, slave_ = -1;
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
