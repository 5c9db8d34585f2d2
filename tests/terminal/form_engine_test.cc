// The field descriptor as the field engine reads it: both forms, their
// length rules, and a long form cut inside its attribute block.
#include <gtest/gtest.h>

#include <string>

#include "files/files.h"
#include "terminal/form_engine.h"

namespace {

int Parse(const std::string& d, int dataname, FormDescriptor* f) {
  return form_parse_descriptor(reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint32_t>(d.size()), dataname,
                               f);
}

TEST(FormDescriptor, LengthsAndPlaces) {
  g_cur_device = nullptr;  // an 80 x 25 terminal
  struct Case {
    std::string desc;
    int dataname;
    int error;
  } cases[] = {
      {std::string("\x05\x0A\x05\x0A\x14", 5), 0, 0},
      {std::string("\x05\x0A\x05\x0A\x14\x01\x02", 7), 0, 0},
      {std::string("\x05\x0A\x05\x0A\x14\x01\x02\x03", 8), 0, 41},
      {std::string("\x05\x0A\x05\x0A", 4), 0, 41},
      {std::string("\x05\x0A\x05\x0A", 4), 1, 0},
      {std::string("\x05\x0A\x05", 3), 1, 41},
      {std::string("\x05\x51\x05\x0A\x14", 5), 0, 41},  // column 81
      {std::string("\x05\x50\x19\x0A\x14", 5), 0, 0},   // column 80, row 25
      {std::string("\x05\x0A\x1A\x0A\x14", 5), 0, 41},  // row 26
      {std::string("\x06\x0A\x05\x0A\x00\x00\x00", 7), 0, 0},
      {std::string("\x06\x0A\x05\x0A\x00\x00", 6), 0, 47},
      {std::string("\x06\x0A\x05\x0A", 4), 1, 0},
  };
  for (const Case& c : cases) {
    FormDescriptor f;
    EXPECT_EQ(Parse(c.desc, c.dataname, &f), c.error) << c.desc.size() << " bytes";
  }
}

TEST(FormDescriptor, AttributeBlockAndColours) {
  g_cur_device = nullptr;
  // n = 6; the block from byte 8: length 10, decimals 2 (0x30 >> 4 = 3),
  // type (A[4] & 1) * 7 + (A[2] & 7), kind (A[4] & 2) * 4 + ((A[1] >> 1) & 7).
  std::string d = std::string("\x06\x0A\x05\x0C\x01\x00\x00\x0F", 8) +
                   std::string("\x0A\x34\x03\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\x0E\x01", 15);
  FormDescriptor f;
  ASSERT_EQ(Parse(d, 0, &f), 0);
  EXPECT_EQ(f.stored_len, 10);
  EXPECT_EQ(f.decimals, 3);
  EXPECT_EQ(f.type_code, 10);
  EXPECT_EQ(f.kind_code, 8 + 2);
  EXPECT_EQ(f.fg, 14);
  EXPECT_EQ(f.bg, 1);
  // Cut inside the block: what is missing reads as absent, the colours
  // as the terminal's current ones; nothing is read past the end.
  const std::string cut = d.substr(0, 11);
  ASSERT_EQ(Parse(cut, 0, &f), 0);
  EXPECT_EQ(f.stored_len, 10);
  EXPECT_EQ(f.type_code, 3);
  EXPECT_EQ(f.kind_code, 2);
  EXPECT_EQ(f.fg, FORM_COLOUR_CURRENT);
  EXPECT_EQ(f.bg, FORM_COLOUR_CURRENT);
  // Short form colours count only below 16.
  ASSERT_EQ(Parse(std::string("\x05\x0A\x05\x0A\x14\x10\x02", 7), 0, &f), 0);
  EXPECT_EQ(f.fg, FORM_COLOUR_CURRENT);
  EXPECT_EQ(f.bg, 2);
}

}  // namespace

// ---- the field editor against a recording terminal driver -----------------------

#include <vector>

#include "dictionary/dictionary.h"
#include "files/io.h"
#include "interpreter/program_verbs.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

constexpr int KEY_INSERT_CODE = -7;

// Keys as the terminal driver gives them: a byte (0..255) or, below 0, a
// function key with that CTL code.
std::vector<int> s_keys;
// Every write (op 3) and window packet (op 25), as bytes.
std::vector<std::string> s_sent;
// Window packets of this group fail with s_window_error.
int s_failing_group = -1;
int s_window_error = 0;
ErrorFlagWord s_read_status = 0;

void recording_driver() {
  g_io_status = 0;
  if (g_io_op == CHAN_OP_WRITE) {
    uint16_t n;
    std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
    s_sent.emplace_back(reinterpret_cast<const char*>(g_io_buffer + g_cur_key_len + 2), n);
  } else if (g_io_op == CHAN_OP_TERM_WINDOW) {
    const uint32_t n = static_cast<uint32_t>(g_io_buffer[0] << 8 | g_io_buffer[1]) + 2;
    s_sent.emplace_back(reinterpret_cast<const char*>(g_io_buffer), n);
    if (g_io_buffer[9] == s_failing_group) {
      g_last_error = s_window_error;
      g_io_status = ERRF_FAILED | ERRF_GENERAL;
    }
  } else if (g_io_op == CHAN_OP_TERM_READ_KEY) {
    uint16_t n = 0;
    if (s_keys.empty()) {
      g_io_status = s_read_status != 0 ? s_read_status : ERRF_FAILED | ERRF_TIMEOUT;
      return;
    }
    const int k = s_keys.front();
    s_keys.erase(s_keys.begin());
    if (k < 0) {
      g_ctl_value = k;
    } else {
      g_io_buffer[g_cur_key_len + 2] = static_cast<uint8_t>(k);
      n = 1;
    }
    std::memcpy(g_io_buffer + g_cur_key_len, &n, 2);
  }
}

std::string Packet(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

class FieldEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(buf_io_reserve(4096), 0);
    std::memset(&device_, 0, sizeof device_);
    device_.device_class = DEVCLASS_TERMINAL;
    device_.term_columns = 80;
    device_.term_rows = 25;
    g_cur_device = &device_;
    g_cur_key_len = 0;
    g_cur_driver = recording_driver;
    g_log_flags = 0;
    g_term_out_flag = 0;
    g_term_colour_commands = 0;
    g_escape_pending = 0;
    s_sent.clear();
    s_keys.clear();
    s_failing_group = -1;
    s_read_status = 0;
  }
  void TearDown() override {
    g_cur_device = nullptr;
    g_cur_driver = nullptr;
    g_windows_on = 0;
    g_term_colour_commands = 0;
  }
  // The packets among the bytes sent (op 25: they begin with a length
  // word and ESC "WI").
  std::vector<std::string> Packets() const {
    std::vector<std::string> out;
    for (const std::string& s : s_sent) {
      if (s.size() > 5 && s.compare(2, 3, "\x1BWI") == 0) out.push_back(s);
    }
    return out;
  }
  FormEditSpec Spec(int width, int max_len) const {
    FormEditSpec spec;
    spec.column = 10;
    spec.row = 5;
    spec.width_byte = width;
    spec.max_len = max_len;
    return spec;
  }
  DeviceEntry device_{};
};

// The insert marker: the window engine's group-2 packet on a windowed
// terminal, "<>" at columns 78-79 of row 0 elsewhere; a marker still on
// at the end of the input goes with it.
TEST_F(FieldEditor, InsertMarkerPacketsByteForByte) {
  const std::string on = Packet({0, 9, 0x1B, 'W', 'I', 1, 0, 9, 2, 2, 1});
  const std::string off = Packet({0, 9, 0x1B, 'W', 'I', 1, 0, 9, 2, 2, 0});
  device_.window_mode = 1;
  g_windows_on = 1;
  std::string text;
  s_keys = {KEY_INSERT_CODE, 'X', KEY_INSERT_CODE, KEY_INSERT_CODE, '\r'};
  ASSERT_EQ(form_edit_field(Spec(10, 10), "AB", &text), FormEnd::ASSIGN);
  EXPECT_EQ(text, "XAB");
  EXPECT_EQ(Packets(), (std::vector<std::string>{on, off, on, off}));
  // A movement key ends insert mode and takes the marker away first.
  s_sent.clear();
  s_keys = {KEY_INSERT_CODE, -1, '\r'};
  ASSERT_EQ(form_edit_field(Spec(10, 10), "AB", &text), FormEnd::ASSIGN);
  EXPECT_EQ(Packets(), (std::vector<std::string>{on, off}));
  // On a terminal without windows.
  device_.window_mode = 0;
  g_windows_on = 0;
  s_sent.clear();
  s_keys = {KEY_INSERT_CODE, '\r'};
  ASSERT_EQ(form_edit_field(Spec(10, 10), "AB", &text), FormEnd::ASSIGN);
  const std::string marker_on = Packet({0x1B, 0x02, 'N', 0, '<', '>'});
  const std::string marker_off = Packet({0x1B, 0x02, 'N', 0, ' ', ' '});
  int ons = 0, offs = 0;
  for (const std::string& s : s_sent) {
    ons += s == marker_on ? 1 : 0;
    offs += s == marker_off ? 1 : 0;
  }
  EXPECT_EQ(ons, 1);
  EXPECT_EQ(offs, 1);
  EXPECT_TRUE(Packets().empty());
}

// The field's colours go as one COLOR packet (group 0, 31) and the
// terminal's come back at the end, after a read failure and after an
// error raised inside the edit too.
TEST_F(FieldEditor, ColourPacketsAndTheirRestoring) {
  g_term_colour_commands = 1;
  g_term_colour_fg = 7;
  g_term_colour_bg = 0;
  const std::string field = Packet({0, 10, 0x1B, 'W', 'I', 1, 0, 10, 2, 0, 31, 0x1E});
  const std::string back = Packet({0, 10, 0x1B, 'W', 'I', 1, 0, 10, 2, 0, 31, 0x07});
  FormEditSpec spec = Spec(10, 10);
  spec.fg = 14;
  spec.bg = 1;
  std::string text;
  s_keys = {'A', '\r'};
  ASSERT_EQ(form_edit_field(spec, "", &text), FormEnd::ASSIGN);
  EXPECT_EQ(Packets(), (std::vector<std::string>{field, back}));
  // The field in the terminal's own colours sends nothing.
  s_sent.clear();
  s_keys = {'\r'};
  ASSERT_EQ(form_edit_field(Spec(10, 10), "", &text), FormEnd::ASSIGN);
  EXPECT_TRUE(Packets().empty());
  // A read that fails (not a time-out) ends the input; colours restored.
  s_sent.clear();
  s_read_status = ERRF_FAILED | ERRF_GENERAL;
  ASSERT_EQ(form_edit_field(spec, "", &text), FormEnd::STATUS);
  EXPECT_EQ(Packets(), (std::vector<std::string>{field, back}));
  s_read_status = 0;
  // The insert marker's packet refused (error 86): the error stands, and
  // the colours come back before it leaves the statement.
  device_.window_mode = 1;
  g_windows_on = 1;
  s_failing_group = 2;
  s_window_error = 86;
  s_sent.clear();
  s_keys = {KEY_INSERT_CODE, '\r'};
  int raised = 0;
  try {
    form_edit_field(spec, "", &text);
  } catch (const BasicError& e) {
    raised = e.number;
  }
  EXPECT_EQ(raised, 86);
  const std::vector<std::string> p = Packets();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), field);
  EXPECT_EQ(p.back(), back);
}

// A value longer than the field's maximum length keeps its underscores
// wherever they stand: here one at position 290 of 300, with an edit at
// the start (the map follows the buffer, not a fixed 256 positions).
TEST_F(FieldEditor, LongValueKeepsItsUnderscores) {
  std::string value(300, 'v');
  value[289] = '_';
  value[299] = '_';
  std::string text;
  s_keys = {'W', '\r'};
  ASSERT_EQ(form_edit_field(Spec(40, 80), value, &text), FormEnd::ASSIGN);
  std::string want = value;
  want[0] = 'W';
  EXPECT_EQ(text, want);
}

// EDT= byte 0 beyond the maximum length counts as 0: typing starts at
// the field's first position; within it but past the window, the window
// scrolls so the cursor stands on its last position.
TEST_F(FieldEditor, StartPositionBeyondTheField) {
  FormEditSpec spec = Spec(5, 8);
  spec.edt[0] = 9;
  std::string text;
  s_keys = {'Z', '\r'};
  ASSERT_EQ(form_edit_field(spec, "ABCDEFGH", &text), FormEnd::ASSIGN);
  EXPECT_EQ(text, "ZBCDEFGH");
  spec.edt[0] = 7;
  s_sent.clear();
  s_keys = {'Z', '\r'};
  ASSERT_EQ(form_edit_field(spec, "ABCDEFGH", &text), FormEnd::ASSIGN);
  EXPECT_EQ(text, "ABCDEFZH");
  // The window was drawn from offset 2 (positions 3 to 7 of the field).
  bool shown = false;
  for (const std::string& s : s_sent) shown = shown || s == "CDEFG";
  EXPECT_TRUE(shown);
}

}  // namespace
