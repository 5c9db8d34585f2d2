// The terminal window's escape machine and instance on the headless host:
// golden grids (one per sequence family, host calls recorded), the edge
// cases of the machine and the instance, and a seeded random stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "terminal/terminal.h"
#include "values/memory.h"

using namespace std::string_literals;

namespace {

// Printable ASCII is kept, and each other byte becomes \x with two upper-case hex digits. The
// backslash is escaped as well (\x5C), so an escape in a golden file cannot be mistaken for typed
// text: ESC followed by "1" reads \x1B1.
std::string visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Every test starts with the default settings, a recording host and a fresh instance. The grid is
// 132 by 25, while 80 columns are shown until the column setting says otherwise.
class Machine : public ::testing::Test {
 protected:
  // The defaults come before Create because creation reads the column setting, and the host is
  // installed before anything can call it.
  void SetUp() override {
    gui_settings_defaults();
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    Create(132, 25);
  }
  void TearDown() override {
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    // Tests change settings such as mode_132, so the defaults are restored here too and do not
    // leak into the next test.
    gui_settings_defaults();
    mem_free_all();
  }
  // The calls recorded during creation are dropped, so a test sees just those its own bytes cause.
  void Create(uint16_t width, uint16_t height) {
    const TermCreatePacket packet{nullptr, 1, width, height};
    ASSERT_EQ(gui_term_create(&packet), 1);
    t_ = g_term_instance;
    host_.calls.clear();
  }
  // The length is passed explicitly because many sequences carry a NUL argument. The machine must
  // report every byte as taken, even those it ignores.
  void Write(const std::string& bytes) {
    ASSERT_EQ(gui_term_write(t_, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // Without n this reads up to the last shown column and trims trailing blanks; with n it returns
  // exactly n cells, blanks included. Rows lie grid_cols apart, not columns: in a 132-wide grid,
  // row 2 column 3 is cell 2 * 132 + 3 = 267, whatever width is shown.
  std::string Row(int r, int from = 0, int n = -1) const {
    std::string s;
    const int end = n < 0 ? t_->columns : from + n;
    for (int c = from; c < end; ++c) s += static_cast<char>(t_->cells[r * t_->grid_cols + c].ch);
    while (!s.empty() && s.back() == ' ' && n < 0) s.pop_back();
    return s;
  }
  const TermCell& Cell(int r, int c) const { return t_->cells[r * t_->grid_cols + c]; }

  HeadlessHost host_;
  TermInstance* t_ = nullptr;
};

// The name is also the base name of the expected file, so renaming a row means renaming its file.
// The bytes need a std::string, since a plain literal would end at the first NUL.
struct Golden {
  const char* name;
  std::string bytes;
};

// clang-format off
const Golden GOLDENS[] = {
  {"controls", "AB\x07" "C\x08" "D\tE\r\nF\0G\x08\x08\x08\x08\x08\x08\x08\x08X"s},
  {"cursor_moves", "\x1b" "1\x03\x05" "A\x1b" "2\x00" "B\x1b" "2\x01" "C\x1b" "2\x02" "D\x1b" "2\x03\x1b" "2\x03" "E"
                   "\x1b" "2\x05" "H\x1b" "1\x18\x4f" "S\x1b" "2\x01" "s"s},
  {"clears", "line one\r\nline two\r\nline three\x1b" "1\x01\x04\x1b" "3\x01\x1b" "1\x02\x05\x1b" "3\x02"s},
  {"clear_screen", "text\x1b" "1\x18\x00" "status\x1b" "3\x00" "home"s},
  {"clear_unprotected", "\x1b" "6\x08" "keep\x1b" "6\x00" "gone\x1b" "6\x08" "kept\x1b" "3\x03"s},
  {"insert_delete_chars", "abcdef\x1b" "1\x00\x02\x1b" "3\x04" "X\x1b" "1\x00\x00\x1b" "3\x06"s},
  {"insert_delete_across", "\x1b" "1\x00\x4e" "yz0123\x1b" "1\x00\x4e\x1b" "3\x05\x1b" "1\x01\x00\x1b" "3\x07\x1b" "3\x07"s},
  {"insert_delete_lines", "one\r\ntwo\r\nthree\x1b" "1\x01\x00\x1b" "4" "new\x1b" "1\x00\x00\x1b" "5\x1b" "2\x04" "top"s},
  {"attributes", "\x1b" "6\x04" "rev\x1b" "6\x01" "und\x1b" "9\x0d\x08" "shade\x1b" "9\x04\x04" "both"s},
  {"caret_and_sound", "\x1b" "7\x00\x1b" "7\x01\x1b" "7\x02\x1b" "7\x03\x1b" "7\x04" "swap\x1b" "7\x05\x1b" "7\x09"s},
  {"national_sets", "$@[\\]{|}~\x1b" "8\x04\r\n$@[\\]{|}~\x1b" "8\x0a" "[\x1b" "8\x00\r\n[x"s},
  {"colours", "\x1b" "F\x09" "blue\x1b" "B\x0e" "on yellow\x1b" "F\x1f\x1b" "B\x10" "sys\x1b" "F\x20" "x"s},
  {"scroll_and_wrap", "\x1b" "1\x17\x00" "bottom\n\x1b" "S\x00\nno scroll\x1b" "W\x00\x1b" "1\x00\x4e" "abcd\x1b" "W\x01\x1b" "1\x05\x4e" "wxyz"s},
  {"line_graphics", "\x1b" "G\x01" "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x1b" "G\x00" " plain\x1b" "\\\x00"s},
  {"mouse_and_host", "\x1b" "G\x02\x1b" "G\x03\x1b" "P\x1b" "R\x1b" "C"s},
  {"column_mode", "wide\x1b[?3h\x00" "after\r\n\x1b[?3l\x00" "narrow"s},
  {"capture", "\x1b" "O\x01" "\"my file.txt\" -x \"a b\"\x1b" "O\x00" "shown"s},
  {"fall_through", "\x1b" "1\x19\n\x1b" "Zq\x1b" "2\x06\x1b" "3\x09\x1b" "8\x0b\x1b" "G\x04" "end"s},
};
// clang-format on

TEST_F(Machine, GoldenGrids) {
  // Being set is enough, even to an empty value. In that mode the files are rewritten and nothing
  // is compared, so a pass then proves nothing.
  const bool update = std::getenv("VELLUM_GOLDEN_UPDATE") != nullptr;
  for (const Golden& g : GOLDENS) {
    SCOPED_TRACE(g.name);
    // A new instance per row keeps cursor, colours and an unfinished sequence of one row out of
    // the next.
    gui_term_destroy(nullptr);
    Create(132, 25);
    Write(g.bytes);
    std::string got = "input: " + visible(g.bytes) + "\n--- host calls\n";
    for (const std::string& c : host_.calls) got += c + "\n";
    got += "--- screen\n" + term_snapshot(t_);
    const std::string path = std::string(VELLUM_SOURCE_ROOT) + "/tests/terminal/golden/" + g.name + ".txt";
    if (update) {
      // Binary mode here and on reading keeps newlines untranslated, so the comparison is byte for
      // byte on every platform.
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing " << path << " (VELLUM_GOLDEN_UPDATE=1 writes it)";
    std::ostringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
}

// The first index is the state before the byte, the second the byte, and the value is the state
// that follows, with 0 for plain text. ESC leads from 0 to 1, and '9' from there to 10.
TEST_F(Machine, EscapeTableIsBuiltByItsSteps) {
  EXPECT_EQ(g_term_escape_table[0]['A'], 0);
  EXPECT_EQ(g_term_escape_table[0][0x1B], 1);
  EXPECT_EQ(g_term_escape_table[1]['9'], 10);
  EXPECT_EQ(g_term_escape_table[1]['Z'], 0);
  // The limits are those of the 132 by 25 grid, not of the 80 shown columns: a row argument may be
  // 0 to 0x18 (24) and a column argument 0 to 0x83 (131). One more falls back to state 0.
  EXPECT_EQ(g_term_escape_table[2][0x18], 11);
  EXPECT_EQ(g_term_escape_table[2][0x19], 0);
  EXPECT_EQ(g_term_escape_table[11][0x83], 12);
  EXPECT_EQ(g_term_escape_table[11][0x84], 0);
  EXPECT_EQ(g_term_escape_table[12][0x0A], 36);   // a control acts at once after a sequence
  EXPECT_EQ(g_term_escape_table[12][0x1B], 1);
  EXPECT_EQ(g_term_escape_table[12][0x1C], 0);
  EXPECT_EQ(g_term_escape_table[11][0x0A], 12);   // inside an argument it is the argument
  EXPECT_EQ(g_term_escape_table[4][8], 39);
  EXPECT_EQ(g_term_escape_table[52]['x'], 52);
  EXPECT_EQ(g_term_escape_table[52][0x0D], 37);
  EXPECT_EQ(g_term_escape_table[30][0x0D], 31);
  EXPECT_EQ(g_term_escape_table[41][0x20], 0);
  EXPECT_EQ(g_term_escape_table[45][2], 0);
}

// 0x19 is 25, one past the last row, so the sequence is abandoned and the byte drawn as a
// character in the first cell. The line feed then moves down and keeps column 1. The state stays
// at 36, from which the next byte is looked up.
TEST_F(Machine, RowArgumentOutOfRangeIsPrinted) {
  Write("\x1b" "1\x19\n"s);
  EXPECT_EQ(Cell(0, 0).ch, 0x19);
  EXPECT_EQ(t_->cur_row, 1);
  EXPECT_EQ(t_->cur_col, 1);
  EXPECT_EQ(t_->escape_state, 36u);
}

TEST_F(Machine, ColumnModeSwallowsLettersUntilAControl) {
  Write("\x1b[?3hHe"s);
  EXPECT_EQ(t_->columns, 132);
  EXPECT_EQ(g_gui_settings.mode_132, 1);
  Write("l"s);
  EXPECT_EQ(t_->columns, 80);
  Write("l"s);
  EXPECT_EQ(t_->columns, 80);
  // The carriage return ends the swallowing, so X is the first character drawn. H, e, l, l and o
  // left nothing on row 0, though each l was still obeyed.
  Write("o\rX"s);
  EXPECT_EQ(t_->escape_state, 0u);
  EXPECT_EQ(Row(0), "X");
  // Without the frame's "&Terminal" menu nothing switches.
  host_.terminal_menu = false;
  Write("\x1b[h\r"s);
  EXPECT_EQ(t_->columns, 80);
}

TEST_F(Machine, TabStopsAtTheLineEnd) {
  // Creation reads the setting, so it has to be set before the instance is rebuilt.
  g_gui_settings.mode_132 = 1;
  gui_term_destroy(nullptr);
  Create(132, 25);
  ASSERT_EQ(t_->columns, 132);
  // 0x82 is column 130. With wrap off the tab stops at 132, one past the last column; with wrap on
  // the same tab goes to the start of row 1.
  Write("\x1b" "W\x00\x1b" "1\x00\x82\t"s);
  EXPECT_EQ(t_->cur_col, 132);
  EXPECT_EQ(t_->cur_row, 0);
  Write("\x1b" "W\x01\x1b" "1\x00\x82\t"s);
  EXPECT_EQ(t_->cur_row, 1);
  EXPECT_EQ(t_->cur_col, 0);
  EXPECT_EQ(Row(1), "");
}

TEST_F(Machine, LineFeedOnTheLastRegionRow) {
  // Row 0x18 (24) is the status line and 0x17 (23) the last row that scrolls. With scrolling off
  // the line feed leaves the cursor there, so "over" replaces "last". With it on, rows 0 to 23
  // move up and the status line stays.
  Write("\x1b" "1\x18\x00" "status\x1b" "1\x17\x00" "last\x1b" "S\x00\n"s);
  EXPECT_EQ(t_->cur_row, 23);
  Write("\rover"s);
  EXPECT_EQ(Row(23), "over");
  Write("\x1b" "S\x01\n"s);
  EXPECT_EQ(t_->cur_row, 23);
  EXPECT_EQ(Row(22), "over");
  EXPECT_EQ(Row(23), "");
  EXPECT_EQ(Row(24), "status");
  // On the status line a line feed does nothing.
  Write("\x1b" "1\x18\x00\n"s);
  EXPECT_EQ(t_->cur_row, 24);
}

TEST_F(Machine, NationalSetTenIsIgnored) {
  // The table accepts argument 10, so the state goes on to 29 instead of 0, but the chosen set
  // remains 3.
  Write("\x1b" "8\x03\x1b" "8\x0a"s);
  EXPECT_EQ(t_->national, 3u);
  EXPECT_EQ(t_->escape_state, 29u);
}

TEST_F(Machine, WritingBeyondTheLastColumnWithWrapOffIsDropped) {
  // 0x4e is column 78, so a and b take the last two cells. The cursor then rests at 80, one past
  // the end, where c to f are dropped.
  Write("\x1b" "W\x00\x1b" "1\x02\x4e" "abcdef"s);
  EXPECT_EQ(Row(2, 78, 2), "ab");
  EXPECT_EQ(t_->cur_col, 80);
  EXPECT_EQ(t_->cur_row, 2);
  EXPECT_EQ(Row(3), "");
}

TEST_F(Machine, WritingTheBottomRightCellScrollsTheRegion) {
  // Z goes to row 23, column 79. The wrap that follows needs a new row, so the region scrolls: Z
  // ends on row 22 and "top" leaves the screen.
  Write("top\x1b" "1\x17\x4f" "Z"s);
  EXPECT_EQ(t_->cur_row, 23);
  EXPECT_EQ(t_->cur_col, 0);
  EXPECT_EQ(Row(22, 79, 1), "Z");
  EXPECT_EQ(Row(0), "");
}

TEST_F(Machine, KeysNationalReadBackAndTheFullRing) {
  uint8_t key = 0;
  // A pending quit is reported once as "no key" and the flag is cleared by that read.
  t_->flags |= TFLAG_QUIT_KEY;
  EXPECT_EQ(gui_term_read_key(t_, &key), 0);
  EXPECT_EQ(t_->flags & TFLAG_QUIT_KEY, 0);
  Write("\x1b" "8\x04["s);
  EXPECT_EQ(Cell(0, 0).ch, 196);
  // 0xC4 is 196, the character that set 4 shows for '['. Reading maps it back, so the program gets
  // '[', while x passes unchanged.
  term_headless_keys("\xc4x");
  EXPECT_EQ(gui_term_key_count(t_), 2);
  ASSERT_EQ(gui_term_read_key(t_, &key), 1);
  EXPECT_EQ(key, '[');
  ASSERT_EQ(gui_term_read_key(t_, &key), 1);
  EXPECT_EQ(key, 'x');
  uint8_t line[] = "a[b";
  EXPECT_EQ(gui_term_translate_national(t_, line, 3), 1);
  EXPECT_EQ(line[1], 196);
  // Both keys have been read, so the ring is empty and takes exactly TERM_KEY_RING keys. The next
  // one is refused with a beep, and the oldest key, 0, is still first in line.
  for (uint32_t i = 0; i < TERM_KEY_RING; ++i) gui_term_queue_key(static_cast<uint8_t>(i));
  EXPECT_EQ(gui_term_key_count(t_), 65536);
  EXPECT_TRUE(host_.calls.empty());
  gui_term_queue_key('!');
  EXPECT_EQ(gui_term_key_count(t_), 65536);
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0], "beep -1");
  ASSERT_EQ(gui_term_read_key(t_, &key), 1);
  EXPECT_EQ(key, 0);
  Write("\x1b" "3\x08"s);
  EXPECT_EQ(gui_term_key_count(t_), 0);
  EXPECT_EQ(gui_term_key_count(nullptr), -1);
  EXPECT_EQ(gui_term_read_key(nullptr, &key), -1);
  EXPECT_EQ(gui_term_write(nullptr, line, 1), 0);
}

TEST_F(Machine, CreationFollowsTheColumnSetting) {
  EXPECT_EQ(t_->columns, 80);
  EXPECT_EQ(t_->grid_cols, 132);
  EXPECT_EQ(t_->rows, 25);
  EXPECT_EQ(t_->flags, 0x0D);
  EXPECT_EQ(t_->fg, 16);
  EXPECT_EQ(t_->bg, 17);
  g_gui_settings.mode_132 = 1;
  gui_term_destroy(nullptr);
  // The packet's width sets the grid and the setting picks the shown columns: 132 are asked for,
  // but the grid has 100.
  Create(100, 25);
  EXPECT_EQ(t_->columns, 100);  // never beyond the grid
  const TermCreatePacket empty{nullptr, 1, 0, 25};
  EXPECT_EQ(gui_term_create(&empty), 0);
}

TEST_F(Machine, GraphicsCellsFollowTheOwnGlyphsFlag) {
  Write("\x1b" "G\x01\x82q"s);
  EXPECT_EQ(Cell(0, 0).ch, 218);
  EXPECT_EQ(Cell(0, 1).ch, TERM_BOX_CP437['q' & 15]);
  Write("\x1b\\\x00"s);
  EXPECT_EQ(Cell(0, 0).ch, 0x82);
  Write("\x1b\\\x01"s);
  EXPECT_EQ(Cell(0, 0).ch, 218);
  g_gui_own_glyphs = 1;
  Write("\x83"s);
  EXPECT_EQ(Cell(0, 2).ch, 0x83);
  EXPECT_EQ(term_cell_utf8(Cell(0, 2)), "\u2510");
  g_gui_own_glyphs = 0;
}

TEST_F(Machine, RandomStreamKeepsTheCursorInsideAndTheStatusLine) {
  const uint32_t seed = 20261214;
  std::mt19937 rng(seed);
  // Escapes and line feeds are repeated to make them likelier. The \0 ends its own literal, so the
  // digits after it do not join the escape, and sizeof minus one leaves out just the final NUL.
  const char picks[] = "\x1b\x1b\x1b\n\n\r\t\x08\x07\0" "123456789RCFBSWGP[\\O" "Ahlq\x80\x83";
  for (int round = 0; round < 4; ++round) {
    gui_term_destroy(nullptr);
    Create(round % 2 ? 132 : 90, static_cast<uint16_t>(round < 2 ? 25 : 7));
    for (int i = 0; i < 60000; ++i) {
      uint8_t b;
      // One byte in four comes from the picks, one is a small argument from 0 to 9, and two are
      // arbitrary.
      const uint32_t r = rng() % 4;
      if (r == 0) {
        b = static_cast<uint8_t>(picks[rng() % (sizeof picks - 1)]);
      } else if (r == 1) {
        b = static_cast<uint8_t>(rng() % 10);
      } else {
        b = static_cast<uint8_t>(rng());
      }
      const std::string status = Row(t_->rows - 1);
      const uint16_t status_row = t_->rows - 1;
      const uint32_t was = t_->escape_state;
      gui_term_write(t_, &b, 1);
      ASSERT_LT(t_->cur_row, t_->rows) << "seed " << seed << " byte " << i;
      // Equality is allowed: with wrap off the cursor may rest one past the last column.
      ASSERT_LE(t_->cur_col, t_->columns) << "seed " << seed << " byte " << i;
      ASSERT_LE(t_->columns, t_->grid_cols) << "seed " << seed << " byte " << i;
      ASSERT_LT(t_->escape_state, 57u);
      // The lookup needs the state before the byte, hence the copy taken ahead of the write. The
      // status line is compared for line feeds alone, as other bytes may rightly write on it.
      if (g_term_escape_table[was][b] == 36) {
        ASSERT_EQ(Row(status_row), status) << "a line feed moved the status line; seed " << seed << " byte " << i;
      }
    }
    host_.calls.clear();
  }
}

}  // namespace
