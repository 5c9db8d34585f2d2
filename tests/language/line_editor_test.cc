// The line editor: the edit command language as a table of cases, and the
// full-screen editor driven by scripted keys through a fake terminal
// driver on channel 0 (its output recorded as mnemonics and positions).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/program_verbs.h"
#include "commands/line_editor.h"
#include "terminal/terminal.h"
#include "values/values.h"

namespace {

// ---- the command language ------------------------------------------------------

class EditCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(4096, 256, 0);
    g_err_guard = 0;
  }
  void TearDown() override { val_session_free(); }

  // Applies the commands to the text; the result or "error N".
  std::string Apply(const std::string& text, const std::string& commands) {
    g_strarea_top = g_strarea_base;
    uint8_t* at = val_addr(g_strarea_top);
    std::memcpy(at, text.data(), text.size());
    g_strarea_top += static_cast<uint32_t>(text.size());
    EditText t{at, static_cast<uint32_t>(text.size())};
    try {
      edit_apply_commands(&t, reinterpret_cast<const uint8_t*>(commands.data()),
                          static_cast<uint32_t>(commands.size()));
    } catch (const BasicError& e) {
      return "error " + std::to_string(e.number);
    }
    EXPECT_EQ(val_addr(g_strarea_top), t.bytes + t.len) << "the text must end at the area's top";
    return std::string(reinterpret_cast<const char*>(t.bytes), t.len);
  }
};

TEST_F(EditCommands, Table) {
  const std::string line = "00100 PRINT \"XAY\"; A=1";
  struct Case {
    const char* commands;
    const char* result;
  } cases[] = {
      // C then D: the text between the first X and the next Y goes, Y too.
      {"C[X]D[Y]", "00100 PRINT \"X\"; A=1"},
      {"C[X] D[Y]", "00100 PRINT \"X\"; A=1"},
      {"D[PRINT]", " \"XAY\"; A=1"},            // from the cursor (the first digit) on
      {"C[100]R[200]", "00100200INT \"XAY\"; A=1"},  // overwrite behind the found text
      {"R[002]", "00200 PRINT \"XAY\"; A=1"},     // a new number: a copy under it
      {"C[; ]R[B=22]", "00100 PRINT \"XAY\"; B=22"},  // extends the line
      {"C[A=1]R[B]", "00100 PRINT \"XAY\"; A=1B"},
      {"C[1]R[]", "00100 PRINT \"XAY\"; A=1"},
      {"C[; ][B=2; ]", "00100 PRINT \"XAY\"; B=2; A=1"},  // insert at the cursor
      {"[ ]", " 00100 PRINT \"XAY\"; A=1"},
      {"c[X]d[Y]", "00100 PRINT \"X\"; A=1"},  // either case
      {"C[]D[0]", "0100 PRINT \"XAY\"; A=1"},
      {"C[A]C[A]R[Z]", "00100 PRINT \"XAY\"; AZ1"},  // each search goes on from the cursor
      {"C[Q]", "error 20"},                      // not found
      {"C[X]C[X]", "error 20"},                  // not found after the cursor
      {"D[Q]", "error 20"},
      {"C[X", "error 20"},                       // no "]"
      {"Q[X]", "error 20"},                      // unknown letter
      {"C X]", "error 20"},                      // no "["
      {"C", "error 20"},
      {"C[X]]", "error 20"},                     // a stray "]" is no command
      {"", "00100 PRINT \"XAY\"; A=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Apply(line, c.commands), c.result) << c.commands;
}

TEST_F(EditCommands, GrowthBeyondTheWorkAreaIsError33) {
  g_strarea_limit = g_strarea_base + 1000;
  const std::string big(995, 'B');
  EXPECT_EQ(Apply("00100 REM", "C[REM][" + big + "]"), "error 33");
  EXPECT_EQ(Apply("00100 REM", "C[REM]R[" + big + "]"), "error 33");
}

// ---- the full-screen editor --------------------------------------------------------

struct Key {
  int ch;   // -1: none
  int ctl;  // CTL code
};
std::deque<Key> s_keys;
std::string s_screen;  // what was written, mnemonics as <XX>, positions as @row,col
int s_cursor_row = -1;

void record(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == MNE_ESC && i + 3 < n && p[i + 1] == MNE_ADDRESS) {
      s_screen += "@" + std::to_string(p[i + 3]) + "," + std::to_string(p[i + 2]);
      i += 3;
    } else if (p[i] == MNE_ESC && i + 2 < n) {
      s_screen += "<" + std::string(reinterpret_cast<const char*>(p + i + 1), 2) + ">";
      i += 2;
    } else {
      s_screen += static_cast<char>(p[i]);
    }
  }
}

void fake_terminal() {
  g_io_status = 0;
  if (g_io_op == CHAN_OP_WRITE) {
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    record(g_io_buffer + 2, n);
    return;
  }
  if (g_io_op == CHAN_OP_TERM_WINDOW) {
    // The packet: a big-endian length of the bytes after it.
    const int n = 2 + (g_io_buffer[0] << 8 | g_io_buffer[1]);
    s_screen += "[25:";
    for (int i = 0; i < n; ++i) s_screen += std::to_string(g_io_buffer[i]) + (i + 1 < n ? " " : "");
    s_screen += "]";
    return;
  }
  if (g_io_op != CHAN_OP_TERM_READ_KEY) return;
  // Out of keys: the escape key, so that a test never waits.
  Key k = s_keys.empty() ? Key{0x1B, 0} : s_keys.front();
  if (!s_keys.empty()) s_keys.pop_front();
  g_ctl_value = k.ctl;
  const uint16_t n = k.ch < 0 ? 0 : 1;
  std::memcpy(g_io_buffer, &n, 2);
  g_io_buffer[2] = static_cast<uint8_t>(k.ch);
}

bool fake_position(DeviceEntry*, int* row, int* column) {
  *row = s_cursor_row;
  *column = 0;
  return s_cursor_row >= 0;
}

class ScreenEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(64 * 1024, 256, 0);
    g_err_guard = 0;
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(8), 0);
    ASSERT_EQ(buf_io_reserve(4096), 0);
    device_ = DeviceEntry{};
    device_.device_class = DEVCLASS_TERMINAL;
    device_.driver = fake_terminal;
    device_.term_rows = 24;
    device_.term_columns = 80;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &device_;
    g_cur_driver = fake_terminal;
    g_channel_no = 0;
    ASSERT_EQ(chan_table_op(2), 0);
    g_term_output_position = fake_position;
    s_cursor_row = 10;
    s_keys.clear();
    s_screen.clear();
    g_escape_pending = 0;
  }
  void TearDown() override {
    g_term_output_position = saved_position_;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    chan_session_reset();
    g_escape_pending = 0;
    val_session_free();
  }

  // Edits the text with the keys: the text kept (the old one after F4 or
  // ESCAPE); *escaped tells whether ESCAPE is left pending.
  std::string Edit(const std::string& text, const std::vector<Key>& keys, bool* escaped = nullptr) {
    s_keys.assign(keys.begin(), keys.end());
    g_strarea_top = g_strarea_base;
    uint8_t* at = val_addr(g_strarea_top);
    std::memcpy(at, text.data(), text.size());
    g_strarea_top += static_cast<uint32_t>(text.size());
    uint32_t len = static_cast<uint32_t>(text.size());
    prog_edit_line(at, &len);
    if (escaped != nullptr) *escaped = g_escape_pending != 0;
    g_escape_pending = 0;
    EXPECT_EQ(val_addr(g_strarea_top), at + len);
    return std::string(reinterpret_cast<const char*>(at), len);
  }
  static Key Ch(char c) { return {static_cast<uint8_t>(c), 0}; }
  static Key Ctl(int code) { return {-1, code}; }
  static constexpr Key ENTER = {'\r', 0};

  DeviceEntry device_;
  bool (*saved_position_)(DeviceEntry*, int*, int*) = g_term_output_position;
};

TEST_F(ScreenEditor, TypingOverwritesFromBehindTheNumberAndEnterKeeps) {
  EXPECT_EQ(Edit("00010 PRINT 1", {Ch('L'), Ch('E'), Ch('T'), Ch(' '), Ch('A'), Ch('='), ENTER}), "00010 LET A=1");
  // Drawn on the cursor's row, the cursor behind the number before the first key.
  EXPECT_EQ(s_screen.rfind("@10,0<CO>00010 PRINT 1", 0), 0u) << s_screen;
  EXPECT_NE(s_screen.find("@10,6<CN>"), std::string::npos);
}

TEST_F(ScreenEditor, KeysOfTheTable) {
  const std::string line = "00010 PRINT 1";
  struct Case {
    const char* what;
    std::vector<Key> keys;
    const char* result;
    bool escaped;
  } cases[] = {
      {"F4 restores", {Ch('X'), Ctl(4)}, "00010 PRINT 1", false},
      {"ESCAPE restores", {Ch('X'), {0x1B, 0}}, "00010 PRINT 1", true},
      {"^X is ESCAPE", {Ch('X'), {0x18, 0}}, "00010 PRINT 1", true},
      {"F5 restores and goes on", {Ch('X'), Ctl(5), Ch('Y'), ENTER}, "00010 YRINT 1", false},
      {"typing past the end extends", {Ctl(-14), Ctl(-14), Ch('2'), Ch('3'), ENTER}, "00010 PRINT 123",
       false},
      {"Cursor Right at the end appends a blank",
       {Ctl(-14), Ctl(-14), Ctl(-1), Ch('5'), ENTER}, "00010 PRINT 1 5", false},
      {"Cursor Left and typing reach the number", {Ctl(-2), Ctl(-2), Ch('9'), ENTER}, "00019 PRINT 1", false},
      {"Cursor Left at the start rings", {Ctl(-14), Ctl(-2), Ch('1'), ENTER}, "10010 PRINT 1", false},
      {"Delete moves the rest left", {Ctl(-6), Ctl(-6), ENTER}, "00010 INT 1", false},
      {"Delete on the last character blanks it", {Ctl(-14), Ctl(-14), Ctl(-2), Ctl(-6), ENTER},
       "00010 PRINT  ", false},
      {"insert mode", {Ctl(-7), Ch('A'), Ch('B'), ENTER}, "00010 ABPRINT 1", false},
      {"a movement key ends insert mode", {Ctl(-7), Ch('A'), Ctl(-1), Ch('B'), ENTER}, "00010 APBINT 1", false},
      {"Erase to the end of the row", {Ctl(-1), Ctl(-1), {0x05, 0}, ENTER}, "00010 PR", false},
      {"Tab and Back Tab (the second rings)", {Ctl(-12), Ch('X'), Ctl(-13), Ctl(-13), Ch('Y'), ENTER}, "00010 PYINTX1", false},
      {"Back Tab before offset 6 rings", {Ctl(-13), Ch('Y'), ENTER}, "00010 YRINT 1", false},
      {"Tab past the end rings", {Ctl(-12), Ctl(-12), Ch('Z'), ENTER}, "00010 PRINTZ1", false},
      {"Home: start, start of the text, end", {Ctl(-1), Ctl(-14), Ch('7'), ENTER}, "70010 PRINT 1", false},
      {"an unlisted code ends editing", {Ch('Q'), Ctl(2)}, "00010 QRINT 1", false},
      {"CR ends editing", {Ch('Q'), {'\n', 0}}, "00010 QRINT 1", false},
      {"F6 then any key redraws", {Ctl(6), Ch('Z'), Ch('W'), ENTER}, "00010 WRINT 1", false},
  };
  for (const Case& c : cases) {
    s_screen.clear();
    bool escaped = false;
    EXPECT_EQ(Edit(line, c.keys, &escaped), c.result) << c.what;
    EXPECT_EQ(escaped, c.escaped) << c.what;
  }
}

TEST_F(ScreenEditor, HelpScreenListsTheKeys) {
  Edit("00010 PRINT 1", {Ctl(6), Ch('Z'), ENTER});
  const size_t help = s_screen.find("<CS>@2,0 ***  LIST OF EDIT KEYS<LF>");
  ASSERT_NE(help, std::string::npos) << s_screen;
  EXPECT_NE(s_screen.find("                    F1 - Page Down                F3 - Page Up<LF>"), std::string::npos);
  EXPECT_NE(s_screen.find("                    Escape(^x)<LF><LF><LF> ***  Hit any key to continue.<LF>"),
            std::string::npos);
  // The key after the help redraws from the top of a cleared screen.
  EXPECT_NE(s_screen.find("<CS>@0,0<CO>00010 PRINT 1", help + 1), std::string::npos);
}

TEST_F(ScreenEditor, ContinuationRowsAndTheInsertMarker) {
  device_.term_columns = 20;  // U = 15, C = 9
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->term_columns = 20;
  ASSERT_EQ(chan_table_op(2), 0);
  const std::string line = "00010 PRINT \"ABCDEFGHIJ\"";  // 24: rows of 15 and 9
  // Cursor Down keeps the column: offset 6 of row 0 -> first of row 1.
  EXPECT_EQ(Edit(line, {Ctl(-3), Ch('#'), ENTER}), "00010 PRINT \"AB#DEFGHIJ\"");
  EXPECT_NE(s_screen.find("@10,0<CO>00010 PRINT \"AB     @11,0<CO>      CDEFGHIJ\"     "), std::string::npos)
      << s_screen;
  // Insert mode shows its marker in the two columns before the right edge.
  s_screen.clear();
  Edit(line, {Ctl(-7), ENTER});
  EXPECT_NE(s_screen.find("@0,18<>"), std::string::npos) << s_screen;
  EXPECT_NE(s_screen.find("@0,18  "), std::string::npos);
  // No text below row 1: Cursor Down rings.
  s_screen.clear();
  EXPECT_EQ(Edit(line, {Ctl(-3), Ctl(-3), Ch('#'), ENTER}), "00010 PRINT \"AB#DEFGHIJ\"");
  EXPECT_NE(s_screen.find("<RB>"), std::string::npos);
}

TEST_F(ScreenEditor, ScrollsAtTheLastRowOfTheDevice) {
  // 30 rows, 20 columns: a 24-row screen's row 23 is no edge here.
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->term_rows = 30;
  g_cur_device->term_columns = 20;
  ASSERT_EQ(chan_table_op(2), 0);
  s_cursor_row = 29;
  std::string line = "00010 REM ";
  while (line.size() < 15 + 9 * 40) line += static_cast<char>('A' + line.size() % 26);  // 41 rows
  std::vector<Key> keys(31, Ctl(-3));  // down to text row 31
  keys.insert(keys.end(), 30, Ctl(-4));  // back up to text row 1
  keys.push_back(Ch('#'));
  keys.push_back(ENTER);
  const std::string edited = Edit(line, keys);
  // The text needs more rows than the screen: it starts on row 0.
  EXPECT_EQ(s_screen.find("@29,0<LF>"), s_screen.find("@29,0"));
  // Row 31 of the text scrolls the screen up at row 29...
  EXPECT_NE(s_screen.find("@29,0<LF>@29,0<CO>"), std::string::npos) << s_screen.substr(0, 400);
  // ...and going back up inserts on the start row and deletes at row 29.
  EXPECT_NE(s_screen.find("@0,0<LI>@29,0<LD>"), std::string::npos);
  EXPECT_EQ(s_screen.find("@23,0<L"), std::string::npos);
  // The '#' landed on text row 1, first text column.
  const size_t at = 15;
  EXPECT_EQ(edited.substr(0, at) + edited.substr(at + 1), line.substr(0, at) + line.substr(at + 1));
  EXPECT_EQ(edited[at], '#');
}

TEST_F(ScreenEditor, RoomIsMadeByScrollingAtTheLastRow) {
  s_cursor_row = 23;
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->term_columns = 20;
  ASSERT_EQ(chan_table_op(2), 0);
  Edit("00010 PRINT \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"", {ENTER});  // 4 rows
  EXPECT_EQ(s_screen.rfind("@23,0<LF><LF><LF>@20,0<CO>00010", 0), 0u) << s_screen;
  // Leaving: the marker goes, a new row below the last text row.
  EXPECT_NE(s_screen.find("@0,18  @23,0<LF><CN>"), std::string::npos) << s_screen;
}

TEST_F(ScreenEditor, UnknownPositionStartsOnTheLastRow) {
  s_cursor_row = -1;
  Edit("00010 PRINT 1", {ENTER});
  EXPECT_EQ(s_screen.rfind("@23,0<CO>00010 PRINT 1", 0), 0u) << s_screen;
}

TEST_F(ScreenEditor, PageDownAndUp) {
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->term_rows = 4;
  g_cur_device->term_columns = 20;
  ASSERT_EQ(chan_table_op(2), 0);
  s_cursor_row = 0;
  std::string line = "00010 REM ";
  while (line.size() < 15 + 9 * 9) line += 'a';  // 10 rows on a 4-row screen
  // Page Down twice (rows 4 and 8 shown first), the third rings at the end.
  Edit(line, {Ctl(-16), Ctl(1), Ctl(-16), Ctl(-17), Ctl(3), Ctl(3), ENTER});
  size_t rings = 0;
  for (size_t p = s_screen.find("<RB>"); p != std::string::npos; p = s_screen.find("<RB>", p + 1)) ++rings;
  EXPECT_EQ(rings, 2u) << s_screen;  // Page Down at the end, Page Up at the start
}

TEST_F(ScreenEditor, TooSmallATerminalRingsAndEndsAsEscape) {
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->term_columns = 12;
  ASSERT_EQ(chan_table_op(2), 0);
  bool escaped = false;
  EXPECT_EQ(Edit("00010 PRINT 1", {Ch('X'), ENTER}, &escaped), "00010 PRINT 1");
  EXPECT_TRUE(escaped);
  EXPECT_EQ(s_screen, "<RB>");
  EXPECT_EQ(s_keys.size(), 2u);  // no key was read
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->term_columns = 13;
  g_cur_device->term_rows = 1;
  ASSERT_EQ(chan_table_op(2), 0);
  EXPECT_EQ(Edit("00010 PRINT 1", {Ch('X'), ENTER}, &escaped), "00010 PRINT 1");
  EXPECT_TRUE(escaped);
}

TEST_F(ScreenEditor, LineInsertAndDelete) {
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->term_columns = 20;  // C = 9
  ASSERT_EQ(chan_table_op(2), 0);
  const std::string line = "00010 PRINT \"ABCDEFGHIJ\"";
  EXPECT_EQ(Edit(line, {Ctl(-3), Ctl(-8), ENTER}), "00010 PRINT \"AB         CDEFGHIJ\"");
  EXPECT_EQ(Edit(line, {Ctl(-3), Ctl(-9), ENTER}), "00010 PRINT \"AB");
}

TEST_F(ScreenEditor, GrowthBeyondTheWorkAreaIsError33) {
  g_strarea_limit = g_strarea_base + 14;
  s_keys.assign({Ctl(-14), Ctl(-14), Ch('2'), Ch('3'), ENTER});
  g_strarea_top = g_strarea_base;
  uint8_t* at = val_addr(g_strarea_top);
  std::memcpy(at, "00010 PRINT 1", 13);
  g_strarea_top += 13;
  uint32_t len = 13;
  int error = 0;
  try {
    prog_edit_line(at, &len);
  } catch (const BasicError& e) {
    error = e.number;
  }
  EXPECT_EQ(error, 33);
}

}  // namespace

namespace {

bool fake_window(int* cursor_row, int* rows, int* width) {
  *cursor_row = 2;
  *rows = 5;
  *width = 24;  // U = 20, C = 14
  return true;
}

TEST_F(ScreenEditor, WindowModeTakesTheWindowAndSendsTheMarkerPacket) {
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->window_mode = 1;
  ASSERT_EQ(chan_table_op(2), 0);
  g_windows_on = 1;
  g_edit_window_geometry = fake_window;
  const std::string edited = Edit("00010 PRINT \"ABCDEFGHIJKLM\"", {Ctl(-7), Ch('#'), ENTER});
  g_edit_window_geometry = nullptr;
  g_windows_on = 0;
  EXPECT_EQ(edited, "00010 #PRINT \"ABCDEFGHIJKLM\"");
  // Rows of 20 and 14 characters from the window's cursor row, as wide as the window.
  EXPECT_EQ(s_screen.rfind("@2,0<CO>00010 PRINT \"ABCDEFG    @3,0<CO>      HIJKLM\"        ", 0), 0u) << s_screen;
  EXPECT_NE(s_screen.find("[25:0 9 27 87 73 1 0 9 2 2 1]"), std::string::npos) << s_screen;
  EXPECT_NE(s_screen.find("[25:0 9 27 87 73 1 0 9 2 2 0]"), std::string::npos);
}

TEST_F(ScreenEditor, WindowModeWithoutTheWindowSystemIsNotAvailable) {
  ASSERT_EQ(chan_table_op(1), 0);
  g_cur_device->window_mode = 1;
  ASSERT_EQ(chan_table_op(2), 0);
  g_windows_on = 1;
  int error = 0;
  try {
    Edit("00010 PRINT 1", {ENTER});
  } catch (const BasicError& e) {
    error = static_cast<uint16_t>(e.number);
  }
  g_windows_on = 0;
  EXPECT_EQ(error, 65535);
}

}  // namespace
