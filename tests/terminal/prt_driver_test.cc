// The printer driver on a mode-0 file: every case writes through the
// driver and compares the printed file byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "terminal/printer.h"
#include "terminal/term_window.h"
#include "values/errors.h"
#include "values/memory.h"
#include "tests/support/test_temp.h"

namespace {

namespace fs = std::filesystem;

// Gives two upper-case digits per byte. It makes control bytes visible in a failed comparison and
// also writes the digit text of a table load. The loop takes unsigned characters, since a negative
// one would index before the digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string esc(const char* name) { return std::string("\x1b") + name; }

// Drives prt_driver through the globals it works on: write puts a record into g_io_buffer, op sets
// the device and operation code and returns g_io_status, and printed reads the resulting file. The
// device entry lives in the fixture, and make_printer brings it back to a new state whenever a
// case needs one.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    path_ = dir_ + "/printed.txt";
    ASSERT_EQ(buf_io_reserve(70000), 0);
    g_cur_key_len = 0;
    g_cur_file = nullptr;
    make_printer(32, 0);
  }
  void TearDown() override {
    // Put back here as well as in the test that replaces it, because a failed ASSERT leaves that
    // test early and the faulty function would stay in use.
    g_prt_os_write = ::write;
    g_cur_device = nullptr;
  }

  // Builds the entry from zero, so no form, collected table text or pending line survives from an
  // earlier case. The file itself is left alone: whether its content is kept is decided by the
  // mode at the next open.
  void make_printer(int width, int mode) {
    std::memset(&dev_, 0, sizeof dev_);
    dev_.in_use = 1;
    dev_.device_class = DEVCLASS_PRINTER;
    dev_.driver = prt_driver;
    dev_.buffer_size = width + 4;
    dev_.io_buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(width) + 4));
    dev_.work_area = static_cast<uint8_t*>(mem_alloc(PRT_FORM_MAX));
    dev_.spool_mode = static_cast<uint8_t>(mode);
    dev_.timeout = 15;
    set_path(path_);
    std::memcpy(dev_.name, "P1", 2);
    g_cur_device = &dev_;
    // Without a table and a model name the driver installs its built-in table of 11 entries under
    // the name "Default".
    prt_install_table(&dev_, nullptr, 0, nullptr, 0);
  }
  // The length is kept in one byte, so a path may have at most 255 characters, and it must fit the
  // argument field with its closing zero.
  void set_path(const std::string& p) {
    std::memcpy(dev_.argument, p.data(), p.size());
    dev_.argument[p.size()] = 0;
    dev_.argument_length = static_cast<uint8_t>(p.size());
  }

  // The driver takes no arguments and returns nothing: its input is the current device and the
  // operation code, its result the status word. The device is set on every call, so a test may
  // change g_cur_device in between.
  ErrorFlagWord op(uint32_t code) {
    g_cur_device = &dev_;
    g_io_op = code;
    prt_driver();
    return g_io_status;
  }
  ErrorFlagWord write(const std::string& text) {
    // A record is a two-byte length in the machine's own byte order followed by the text, so the
    // text may hold zero bytes but no more than 65535 bytes in all.
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(g_io_buffer, &n, 2);
    std::memcpy(g_io_buffer + 2, text.data(), n);
    return op(CHAN_OP_WRITE);
  }
  // A file that can't be opened reads as an empty string, so an empty result alone does not prove
  // that the file exists.
  std::string printed() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testsupport::TempDir temp_{"prt"};
  std::string dir_, path_;
  DeviceEntry dev_{};
};

struct Case {
  const char* what;
  std::vector<std::string> writes;
  std::string printed;           // the file after CLOSE
  ErrorFlagWord last_status;     // of the last write
};

TEST_F(PrinterTest, ByteTableOnAFile) {
  const std::string LF = esc("LF"), CR = esc("CR");
  // A name that is not two letters long is sent as ESC, a length byte and the name. The literal is
  // split before "ABC" because its letters are hex digits and would join the escape.
  const std::string long3 = "\x1b\x03" "ABC", long31 = std::string("\x1b\x1f") + std::string(31, 'N');
  // A table travels as hex digits between LT and LE. An entry is its total length, the name's
  // length, the name and the control bytes: ABC with one control byte takes 1 + 1 + 3 + 1 = 6, and
  // the 31-letter name takes 34, which is 0x22.
  const std::string table_load =
      esc("LT") + hex(std::string("\x06\x03" "ABC" "\x05") + "\x22\x1f" + std::string(31, 'N') + "#" + "\x05\x02" "BO" "!") +
      esc("LE");
  const Case cases[] = {
      {"plain text waits for the close", {"ABC"}, "ABC", 0},
      {"CR of the built-in table writes the line", {"AB" + CR, "C"}, "AB\rC", 0},
      {"ES writes a line holding data, then continues the line", {"X" + esc("ES") + "Y" + CR}, "X\x1bY\r", 0},
      {"a column past the end pads with blanks", {"A\x1b\x01\x05" "B" + LF}, "A    B\r\n", 0},
      {"a 16-bit column", {"A\x1b\x01\xff" + std::string("\x00\x03", 2) + "B" + LF}, "A  B\r\n", 0},
      {"S3 over the form 1,2,2,3", {esc("SL") + "1223" + esc("EL") + esc("S3")}, "\r\n\r\n\r\n\r", 0},
      {"FF without a form sends its value", {"A" + esc("FF")}, "A\x0c", 0},
      {"FF with a form skips to channel 1", {esc("SL") + "12" + esc("EL") + esc("FF")}, "\r\n\r\n\r", 0},
      {"PB writes a line holding data", {"AB" + esc("PB")}, "AB", 0},
      {"PB on an empty line is unknown", {esc("PB")}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"an unknown name", {"A" + esc("ZZ")}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"EM ignores unknown names, BM reports them again",
       {esc("EM") + "A" + esc("ZZ") + "B" + LF, esc("BM") + esc("ZZ")}, "AB\r\n", ERRF_FAILED | ERRF_MNEMONIC},
      {"BO passes bytes unchanged until EO", {"A" + esc("BO") + "\x1b" "CS raw" + esc("EO") + "B" + LF},
       "A\x1b" "CS rawB\r\n", 0},
      {"a table BO disables transparent mode", {table_load + esc("BO") + "x"}, "!x", 0},
      {"long names of 3 and 31 bytes", {table_load + long3 + long31}, "\x05#", 0},
      {"text over the width", {std::string(33, 'x')}, "", ERRF_FAILED | ERRF_END_OF_RECORD},
      {"a column over the width", {"\x1b\x01\x21"}, "", ERRF_FAILED | ERRF_END_OF_RECORD},
      {"ESC 0x00", {std::string("A\x1b\x00", 3)}, "", ERRF_FAILED},
      {"ESC 0x02", {"A\x1b\x02\x01\x01"}, "", ERRF_FAILED},
      {"ESC at the end", {"A\x1b"}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"a cut column", {"A\x1b\x01"}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"a cut 16-bit column", {"A\x1b\x01\xff\x01"}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"a cut long name", {"A\x1b\x05" "AB"}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"a cut two-letter name", {"A\x1bL"}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"a form starting with 2", {esc("SL") + "21" + esc("EL")}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"a form of 89 bytes", {esc("SL") + "1" + std::string(88, '2') + esc("EL")}, "",
       ERRF_FAILED | ERRF_END_OF_RECORD},
      {"a skip without a form", {esc("S1")}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"LE without LT", {esc("LE")}, "", ERRF_FAILED | ERRF_MNEMONIC},
      {"LT gives a line holding data the CR value", {"AB" + esc("LT") + esc("LE") + "C"}, "AB\rC", 0},
      {"a table load split over two writes", {esc("LT") + "050251", "4207" + esc("LE") + esc("QB")}, "\x07", 0},
      {"a mnemonic restarts the collected text", {esc("LT") + "ZZ" + LF + "0502514207" + esc("LE") + esc("QB")},
       "\r\n\x07", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_printer(32, 0);
    ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
    ErrorFlagWord last = 0;
    // Every write is sent but only the status of the last is kept, so an earlier write of a case
    // may fail unnoticed except through the file.
    for (const std::string& w : c.writes) last = write(w);
    EXPECT_EQ(last, c.last_status);
    EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
    // Read after the close, since a line without a line end stays in the driver until then.
    EXPECT_EQ(hex(printed()), hex(c.printed));
  }
}

TEST_F(PrinterTest, FormLineAndFailuresResetTheLine) {
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(write(esc("SL") + "1223" + esc("EL") + esc("S3")), 0u);
  EXPECT_EQ(dev_.prt_form_line, 4);
  EXPECT_EQ(write(esc("LF")), 0u);
  EXPECT_EQ(dev_.prt_form_line, 1);  // wraps after the form length
  // The device record of XFD( selector 1: form length, the column of the
  // pending line, the width and the form line.
  EXPECT_EQ(write("ABC"), 0u);
  EXPECT_EQ(write(esc("LF") + "DE"), 0u);
  uint8_t fid[200];
  OpenFileState state{};
  state.device = &dev_;
  ASSERT_GT(file_dev_fid_info(&state, fid), 0);
  EXPECT_EQ(fid[0], 4);
  EXPECT_EQ(mem_load_be_word(fid + 3), 4u);
  EXPECT_EQ(mem_load_be_word(fid + 5), 2u);
  EXPECT_EQ(mem_load_be_word(fid + 7), 32u);
  EXPECT_EQ(mem_load_be_word(fid + 9), 2u);
  // A failure discards the pending line and clears line-holds-data.
  EXPECT_EQ(write("AB" + esc("ZZ")), ERRF_FAILED | ERRF_MNEMONIC);
  EXPECT_EQ(dev_.prt_line_has_data, 0);
  EXPECT_EQ(dev_.prt_end, 0u);
  // The table survives a close; form and transparency do not.
  EXPECT_EQ(write(esc("BO")), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(dev_.prt_form_loaded, 0);
  EXPECT_EQ(dev_.prt_transparent, 0);
  EXPECT_EQ(op(CHAN_OP_OPEN), 0u);
  // Transparent mode was left on without an EO. Had it outlived the close, the LF would be printed
  // as its raw bytes and not as a line end.
  EXPECT_EQ(write("X" + esc("LF")), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(printed(), "X\r\n");
  // An operation code the driver doesn't know fails with the general error.
  EXPECT_EQ(op(99), ERRF_FAILED | ERRF_GENERAL);
}

TEST_F(PrinterTest, TheBuiltInTable) {
  // clang-format off
  const uint8_t expected[50] = {6, 2, 'L', 'F', 13, 10, 5, 2, 'C', 'R', 13, 5, 2, 'F', 'F', 12, 5, 2, 'E', 'S', 27,
                                5, 2, 'R', 'B', 7, 4, 2, 'C', 'S', 4, 2, 'C', 'F', 4, 2, 'S', 'B', 4, 2, 'S', 'F',
                                4, 2, 'E', 'P', 4, 2, 'P', 'M'};
  // clang-format on
  EXPECT_EQ(std::memcmp(PRT_DEFAULT_TABLE, expected, sizeof expected), 0);
  // The 50 bytes make 11 entries: LF takes 6, the four with one control byte take 5 each, and the
  // six without any take 4 each.
  EXPECT_EQ(dev_.prt_table_count, 11);
  EXPECT_EQ(std::string(dev_.prt_model, 8), "Default ");
  // The name field is padded with a blank, which the length leaves out.
  EXPECT_EQ(dev_.prt_model_len, 7);
  const PrinterMnemonic* lf = prt_find_mnemonic(&dev_, reinterpret_cast<const uint8_t*>("LF"), 2);
  ASSERT_NE(lf, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lf->control), lf->control_len), "\r\n");
  const PrinterMnemonic* pm = prt_find_mnemonic(&dev_, reinterpret_cast<const uint8_t*>("PM"), 2);
  ASSERT_NE(pm, nullptr);
  // A known name with no control bytes is found and has length 0, which callers must tell apart
  // from the null given for an unknown name.
  EXPECT_EQ(pm->control_len, 0);
  // The whole name must match, so a longer name that starts with LF is not taken for LF.
  EXPECT_EQ(prt_find_mnemonic(&dev_, reinterpret_cast<const uint8_t*>("LFX"), 3), nullptr);
}

TEST_F(PrinterTest, TableLoads) {
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  const PrinterMnemonic* before = dev_.prt_table;
  // An empty load while the built-in table is loaded changes nothing.
  EXPECT_EQ(write(esc("LT") + esc("LE")), 0u);
  // The same pointer shows that the built-in table was not even installed again.
  EXPECT_EQ(dev_.prt_table, before);
  // A good blob, with an odd digit count taking a leading zero nibble; the
  // first of two equal names wins.
  EXPECT_EQ(write(esc("LT") + "5024C4641" + "0502514242" + esc("LE")), 0u);
  EXPECT_EQ(dev_.prt_model_len, 0);
  EXPECT_EQ(dev_.prt_default_table, 0);
  // The two pieces make 19 digits, and the zero goes in front of them all: 05024C4641 and
  // 0502514242. LF now sends "A" and QB sends "B", so this line prints as "ZA".
  EXPECT_EQ(write("Z" + esc("LF")), 0u);
  // The malformed blobs change nothing: entry length 0, a length below
  // name + 2, an entry past the end, a name of length 0, a dangling byte.
  for (const char* bad : {"00", "0302414141", "0902414241", "040041", "05024C46410A"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(write(esc("LT") + bad + esc("LE")), ERRF_FAILED | ERRF_MNEMONIC);
    // The two entries loaded before must still be there, even where a bad blob begins with a good
    // entry, as the last one does; a load may replace the table only after the whole blob has
    // passed.
    EXPECT_EQ(dev_.prt_table_count, 2);
    EXPECT_EQ(dev_.prt_collect_table, 0);
  }
  // A bad digit: 26 as cause 0x8000, the collection ended, and the next
  // line prints.
  g_last_error = 0;
  EXPECT_EQ(write(esc("LT") + "4X" + esc("LE")), ERRF_FAILED | ERRF_CHAR_CODE);
  EXPECT_EQ(g_last_error, 26);
  EXPECT_EQ(dev_.prt_collect_table, 0);
  // LF still sends "A" after the failed loads, so this prints "OKA". Only "Y", written after the
  // built-in table is back, ends in CR and LF.
  EXPECT_EQ(write("OK" + esc("LF")), 0u);
  // An empty load restores "Default".
  EXPECT_EQ(write(esc("LT") + esc("LE")), 0u);
  EXPECT_EQ(dev_.prt_default_table, 1);
  EXPECT_EQ(std::string(dev_.prt_model, 7), "Default");
  EXPECT_EQ(write("Y" + esc("LF")), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(hex(printed()), hex("ZAOKAY\r\n"));
  // Through the public loader, a malformed blob is status 0x40000010.
  g_io_status = 0;
  const uint8_t zero[2] = {0, 0};
  // Works on the current device. The same kind of bad blob gives a parameter error here and a
  // mnemonic error when it arrives through LE, and the table stays as it was.
  prt_load_mnemonic_table(zero, sizeof zero);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_PARAMETER);
  EXPECT_EQ(dev_.prt_table_count, 11);
}

TEST_F(PrinterTest, NationalSet) {
  TermCreatePacket packet{};
  packet.width = 80;
  packet.height = 25;
  ASSERT_EQ(gui_term_create(&packet), 1);
  // The driver converts text by the national set of the terminal window, so a window has to exist
  // for this test.
  g_term_instance->national = 1;
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(write("[@]" + esc("CR")), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  const std::string want{static_cast<char>(term_national_out(1, '[')), static_cast<char>(term_national_out(1, '@')),
                         static_cast<char>(term_national_out(1, ']')), '\r'};
  // Guards the comparison below: if set 1 left all three characters unchanged, the test would pass
  // without any conversion.
  EXPECT_NE(want.substr(0, 3), "[@]");
  EXPECT_EQ(printed(), want);
  gui_term_destroy(g_term_instance->window);
}

// ---- devices ----------------------------------------------------------------------

TEST_F(PrinterTest, DeviceModes) {
  {
    // The inner block closes the stream, so "old" is in the file before the driver opens it.
    std::ofstream(path_) << "old";
  }
  make_printer(32, 4);
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(write("new" + esc("CR")), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  // Mode 4 appends to what the file holds. Mode 0, opened next, empties it, as the empty result
  // after the CS shows.
  EXPECT_EQ(printed(), "oldnew\r");
  make_printer(32, 0);
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(write(esc("CS")), 0u);  // an empty line: nothing written
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(printed(), "");
  // Removed so that the next open creates the file and its permissions can be checked: read and
  // write for the owner and nothing for others.
  fs::remove(path_);
  ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
  EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Mode 2 never opens.
  make_printer(32, 2);
  // Cleared first, so that the 2 checked below must come from this open.
  g_os_errno = 0;
  EXPECT_EQ(op(CHAN_OP_OPEN), ERRF_FAILED | ERRF_TIMEOUT);
  EXPECT_EQ(g_os_errno, 2u);
  EXPECT_EQ(dev_.prt_opened, 0);
  // An unwritable path fails with bit 30.
  make_printer(32, 0);
  set_path(dir_ + "/missing/printed.txt");
  EXPECT_EQ(op(CHAN_OP_OPEN) & ERRF_FAILED, ERRF_FAILED);
  EXPECT_EQ(dev_.prt_opened, 0);
  // The open table: 24 (too many files) now carries bit 30.
  EXPECT_EQ(prt_error_bits(24, true), ERRF_FAILED | ERRF_CAPACITY);
  EXPECT_EQ(prt_error_bits(16, true), ERRF_FAILED | ERRF_BUSY);
  EXPECT_EQ(prt_error_bits(23, true), ERRF_FAILED | ERRF_ACCESS);
  EXPECT_EQ(prt_error_bits(28, false), ERRF_FAILED | ERRF_TIMEOUT);
  EXPECT_EQ(prt_error_bits(1, false), ERRF_FAILED | ERRF_GENERAL);
}

// The number of the call that goes wrong, counted from 1. With 0 no call is disturbed, as the
// counter is raised before it is compared.
int s_fault_at = 0;
int s_calls = 0;
bool s_short = false;

// Stands in for write and disturbs one call. In EINTR mode it writes nothing and fails; in short
// mode it writes half and returns that count, so the caller must send the rest. A single byte is
// written whole, since half of it would be no progress at all.
ssize_t faulty_write(int fd, const void* bytes, size_t n) {
  if (++s_calls == s_fault_at) {
    if (!s_short) {
      errno = EINTR;
      return -1;
    }
    return ::write(fd, bytes, n > 1 ? n / 2 : n);
  }
  return ::write(fd, bytes, n);
}

TEST_F(PrinterTest, InterruptedAndShortWritesLoseNothing) {
  const std::string text = "line one" + esc("LF") + "line two" + esc("LF") + "three" + esc("CR");
  for (bool short_write : {false, true}) {
    // The fault moves from the first call to the fourth, and the driver's repeated calls count
    // too, so it meets different points of the three-line text. The printed file must come out the
    // same every time, with no byte lost or doubled.
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE(std::to_string(n) + (short_write ? " short" : " EINTR"));
      make_printer(32, 0);
      s_fault_at = n;
      s_calls = 0;
      s_short = short_write;
      g_prt_os_write = faulty_write;
      ASSERT_EQ(op(CHAN_OP_OPEN), 0u);
      EXPECT_EQ(write(text), 0u);
      EXPECT_EQ(op(CHAN_OP_CLOSE), 0u);
      g_prt_os_write = ::write;
      EXPECT_EQ(printed(), "line one\r\nline two\r\nthree\r");
    }
  }
}

}  // namespace
