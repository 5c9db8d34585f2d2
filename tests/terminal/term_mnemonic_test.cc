// Every built-in two-letter mnemonic and long name, on the shipped window
// model and on a model without colour, graphics or CS: each row starts
// from the same screen, writes its mnemonic and checks the window's planes,
// cursor and modes, what the terminal received, and that the grid still
// shows the window stack.
#include <functional>
#include <set>

#include "term_output_fixture.h"
#include "terminal/window/twin_internal.h"

using namespace termio_test;

namespace {

// before, the mnemonic and after go out in a single write, and status is the result expected of
// that whole write. expect runs afterwards, so it sees the effect of all three parts.
struct MneRow {
  std::string name;  // the mnemonic's letters: two, or a long name
  std::function<void()> expect;
  std::string before = "";  // extra output before the mnemonic
  std::string after = "";   // and after it
  uint32_t status = 0;
  bool grid = true;  // ES leaves the terminal window mid-sequence
};

// A two-letter name follows ESC directly. A long name has its length in between: POP is ESC, 0x03,
// "POP".
std::string mne(const std::string& name) {
  if (name.size() == 2) return esc(name);
  return std::string("\x1b") + static_cast<char>(name.size()) + name;
}

}  // namespace

// Run takes each row through the same steps: Start rebuilds the screen, one write sends the row's
// bytes, the row's own checks follow, and CheckGrid compares the terminal's cells with the
// composed window stack. Rows may therefore stand in any order.
class TermMnemonic : public TermOutput {
 protected:
  // The screen every row starts from: "ABCDEFGH" on rows 4 to 6, the
  // cursor at row 5, column 3.
  void Start() {
    // The terminal back to plain text before the rebuild forgets what it
    // last received.
    if (g_cur_window != nullptr) {
      // 0x01 is the plain attribute and 0x0F the default colour. The sent marks are set to 0xFF,
      // which matches neither, so both values count as not yet sent and reach the terminal before
      // the windows are torn down.
      g_cur_window->attr = 0x01;
      g_cur_window->colour = 0x0F;
      g_term_modes.attribute_sent = 0xFF;
      g_term_modes.colour_sent = 0xFF;
      twin_restore_modes(g_cur_window);
      twin_paint_flush();
    }
    // Windows pushed by an earlier row would otherwise stay on the stack, and rows such as PUSH
    // and SWAP check its exact depth.
    twin_release_all();
    ASSERT_EQ(twin_teardown(), 1);
    twin_refresh_screen();
    term_mnemonic_reset();
    // The clearing covers ten bytes from program_cursor on, whatever fields lie there. Moving,
    // adding or resizing a field in that part of the structure changes what a row starts with.
    std::memset(&g_term_modes.program_cursor, 0, 10);
    g_term_modes.colour_state = 0;
    // Rows such as RL, RP and CU put text into the input ring; anything left over would be read as
    // the next row's answer.
    term_ring_clear(&device_.term_input);
    g_io_status = 0;
    // at() takes the column first and then the row, so at(3, 5) ends on the D of row 5.
    ASSERT_EQ(Write(at(0, 4) + "ABCDEFGH" + at(0, 5) + "ABCDEFGH" + at(0, 6) + "ABCDEFGH" + at(3, 5)), 0u);
    // The setup's own output is forgotten, so a search in sent_ finds nothing but what the row
    // caused.
    sent_.clear();
  }
  // The colour flag does not alter the checks; what differs between the two models lies in the
  // rows themselves.
  void Run(const std::vector<MneRow>& rows, bool colour) {
    std::set<int32_t> seen;
    for (const MneRow& r : rows) {
      SCOPED_TRACE(r.name);
      Start();
      EXPECT_EQ(Write(r.before + mne(r.name) + r.after), r.status) << "error " << g_last_error;
      if (r.name.size() == 2) {
        // Coverage is kept by action and not by name, so two names with the same action are
        // satisfied by one row. A new table entry with a new action fails the check below until it
        // gets a row.
        seen.insert(term_builtin_action(tdef_code(r.name[0], r.name[1])));
      } else {
        seen.insert(term_long_action(reinterpret_cast<const uint8_t*>(r.name.data()), static_cast<int>(r.name.size())));
      }
      r.expect();
      g_io_status = 0;
      if (r.grid) CheckGrid();
    }
    // Every entry of both tables has its row.
    for (const MnemonicActionEntry* e = MnemonicAction; e->code != 0; ++e) EXPECT_TRUE(seen.count(e->action)) << e->action;
    for (const LongMnemonicEntry& e : LongMnemonic) EXPECT_TRUE(seen.count(e.action)) << e.name;
    (void)colour;
  }
  // The grid shows the stack (the cells' characters and attributes).
  void CheckGrid() {
    // The stack is composed afresh into g_twin_world1, starting from the current window, and
    // serves as the expected picture. It is read as 24 rows of 80, so this check does not suit a
    // screen switched to 132 columns.
    twin_compose_world(g_twin_world1, 0, g_cur_window);
    const WindowRecord* v = g_twin_world1;
    int bad = 0;
    // Counting stops at three differences, since one misplaced line would otherwise report
    // hundreds of cells.
    for (int r = 0; r < 24 && bad < 3; ++r) {
      for (int c = 0; c < 80 && bad < 3; ++c) {
        // With wrap on, a character written at row 23, column 79 scrolls the terminal window's
        // region, so this cell is not compared.
        if (r == 23 && c == 79) continue;
        const TermCell& got = t_->cells[r * t_->grid_cols + c];
        // The two sides have different strides: row 5, column 3 is 5 * 80 + 3 = 403 in the
        // composed plane, while the terminal's rows lie grid_cols apart.
        const int i = r * 80 + c;
        const TermCell want{v->text[i], twin_test::mapped_bits(v->attrs[i]), 0, 0};
        // Cells are compared as the text they display, so a graphic may be stored under different
        // codes on the two sides and still match.
        if (term_cell_utf8(got) != term_cell_utf8(want)) {
          ++bad;
          ADD_FAILURE() << "cell " << r << "," << c << " got " << term_cell_utf8(got) << " want " << term_cell_utf8(want);
        }
      }
    }
  }
  // Reading empties the ring, so a second call returns nothing. A row that checks the text more
  // than once has to keep the result, as TR does.
  std::string RingText() {
    std::string s;
    uint8_t b;
    while (term_ring_get(&device_.term_input, &b)) s += static_cast<char>(b);
    return s;
  }
  int Col() const { return W()->cur_col; }
  int RowNo() const { return W()->cur_row; }
  uint8_t Colour() const { return W()->colour; }
};

TEST_F(TermMnemonic, EveryMnemonicOnTheWindowModel) {
  TerminalOutputModes& m = g_term_modes;
  // The order here is row, column, the reverse of at().
  auto cursor = [this](int row, int col) {
    EXPECT_EQ(RowNo(), row);
    EXPECT_EQ(Col(), col);
  };
  // The values are bit sets around the plain 0x01: BU adds 0x04 and gives 0x05, BD adds 0x04 and
  // 0x08 and gives 0x0D, while BR drops 0x01 and sets 0x02. BF has both low bits, 0x03.
  auto attr = [this](uint8_t a) { EXPECT_EQ(W()->attr, a); };
  auto sent = [this](const std::string& bytes) { EXPECT_NE(sent_.find(bytes), std::string::npos) << testing::PrintToString(sent_); };
  // For mnemonics without a visible effect: the cursor is still on the D that Start left under it.
  auto nothing = [this] {
    EXPECT_EQ(RowNo(), 5);
    EXPECT_EQ(Col(), 3);
    EXPECT_EQ(Cell(5, 3), 'D');
  };
  // A graphic is stored as its byte from 0x80 up, marked by attribute bit 0x20, and moves the
  // cursor one column on. The returned check copies its arguments, because Run calls it long after
  // this function has ended.
  auto graphic = [this](int index, uint8_t byte) {
    return [this, index, byte] {
      (void)index;
      EXPECT_EQ(Cell(5, 3), byte);
      EXPECT_EQ(Attr(5, 3) & 0x20, 0x20);
      EXPECT_EQ(Col(), 4);
    };
  };
  // The low four bits are the foreground and the high four the background. Between KY and KZ a
  // colour code sets the background, so K1 turns 0x0F into 0x1F; BACKGR followed by BLUE gives
  // 0x9F in the same way.
  auto colour_is = [this](uint8_t c) { return [this, c] { EXPECT_EQ(Colour(), c); }; };
  // The read-back rows follow from the cursor at row 5, column 3. CU answers row and column, each
  // plus 0x20, then a carriage return: 0x25, 0x23. TR sends five full rows and row 5 up to and
  // including the cursor, 5 * 80 + 4 characters and the return. RL sends the whole row, 8 letters
  // and 72 blanks.
  std::vector<MneRow> rows = {
      {"BS", [&] { cursor(5, 2); }},
      {"CE", [&] { EXPECT_EQ(Cell(5, 2), 'C'); EXPECT_EQ(Cell(5, 3), ' '); EXPECT_EQ(Cell(6, 0), ' '); cursor(5, 3); }},
      {"CF", [&] { EXPECT_EQ(Cell(4, 0), ' '); cursor(0, 0); }},
      {"CH", [&] { cursor(0, 0); }},
      {"CI", [&] { EXPECT_EQ(term_ring_count(&device_.term_input), 0u); }, esc("CU")},
      {"CL", [&] { EXPECT_EQ(Cell(5, 2), 'C'); EXPECT_EQ(Cell(5, 3), ' '); EXPECT_EQ(Cell(6, 0), 'A'); }},
      {"CN", [&] { EXPECT_EQ(m.program_cursor, 1); EXPECT_EQ(m.cursor_shown, 1); sent("\x1b" "7\x01"); }},
      {"CO", [&] { EXPECT_EQ(m.program_cursor, 1); EXPECT_EQ(m.cursor_shown, 0); sent(std::string("\x1b" "7", 2) + '\0'); }},
      {"CR", [&] { cursor(6, 0); }},
      {"CS", [&] { EXPECT_EQ(Cell(4, 0), ' '); cursor(0, 0); sent(std::string("\x1b" "3", 2) + '\0'); }},
      {"DN", nothing},
      {"DO", nothing},
      {"EL", [&] {}, "", "", ERRF_FAILED | ERRF_MNEMONIC},
      {"FF", nothing},
      {"LD", [&] { EXPECT_EQ(Cell(5, 0), 'Z'); EXPECT_EQ(Cell(6, 0), ' '); }, at(0, 6) + "ZZ" + at(3, 5)},
      {"LF", [&] { cursor(6, 0); }},
      {"LI", [&] { EXPECT_EQ(Cell(5, 0), ' '); EXPECT_EQ(Cell(6, 0), 'A'); EXPECT_EQ(Cell(7, 0), 'A'); }},
      {"RB", [&] { sent("\x07"); }},
      {"RC", nothing},
      {"RM", nothing},
      {"SB", [&] { EXPECT_EQ(W()->attr & 0x01, 0); }},
      {"SF", [&] { attr(0x01); }, esc("SB")},
      {"SL", [&] { EXPECT_EQ(Cell(5, 3), 'D'); }, "", "hidden"},
      {"TI", nothing},
      {"VT", [&] { cursor(4, 3); }},
      {"YN", nothing},
      {"BR", [&] { attr(0x02); }},
      {"ER", [&] { attr(0x01); }, esc("BR")},
      {"BU", [&] { attr(0x05); }},
      {"EU", [&] { attr(0x01); }, esc("BU")},
      {"BB", [&] { attr(0x09); }},
      {"BD", [&] { attr(0x0D); }},
      {"BV", [&] { attr(0x0B); }},
      {"BF", [&] { attr(0x03); }},
      {"EB", [&] { attr(0x01); }, esc("BF")},
      {"BM", [&] { EXPECT_EQ(m.ignore_undefined, 0); }, esc("EM")},
      {"EM", [&] { EXPECT_EQ(m.ignore_undefined, 1); }, "", esc("QQ")},
      {"BG", [&] { attr(0x21); }},
      {"EG", [&] { attr(0x01); }, esc("BG")},
      {"RS", [&] { EXPECT_EQ(Cell(4, 0), 'A'); }},
      {"BT", [&] { EXPECT_EQ(m.discard_typeahead, 0); }, esc("ET")},
      {"ET", [&] { EXPECT_EQ(m.discard_typeahead, 1); }},
      {"ES", [&] { EXPECT_EQ(sent_.find('\x1b') != std::string::npos, true); }, "", "", 0, false},
      {"IC", [&] { EXPECT_EQ(Cell(5, 3), ' '); EXPECT_EQ(Cell(5, 4), 'D'); }},
      {"DC", [&] { EXPECT_EQ(Cell(5, 3), 'E'); EXPECT_EQ(Cell(5, 7), ' '); }},
      {"BE", [&] { EXPECT_EQ(m.echo_off, 0); }, esc("EE")},
      {"EE", [&] { EXPECT_EQ(m.echo_off, 1); }},
      {"BI", [&] { EXPECT_EQ(m.raw_input, 1); }},
      {"EI", [&] { EXPECT_EQ(m.raw_input, 0); }, esc("BI")},
      {"UC", [&] { EXPECT_EQ(m.upper_case, 1); }},
      {"LC", [&] { EXPECT_EQ(m.upper_case, 0); }, esc("UC")},
      {"BO", [&] { EXPECT_EQ(m.transparent, 1); }},
      {"EO", [&] { EXPECT_EQ(m.transparent, 0); }, esc("BO")},
      {"RL", [&] { EXPECT_EQ(RingText(), "ABCDEFGH" + std::string(72, ' ') + "\r"); }},
      {"RP", [&] { EXPECT_EQ(RingText().substr(0, 6), "DEFGH "); }},
      {"TR", [&] { const std::string t = RingText(); EXPECT_EQ(t.size(), 5u * 80 + 4 + 1); EXPECT_EQ(t.substr(t.size() - 5), "ABCD\r"); cursor(0, 0); }},
      {"CU", [&] { EXPECT_EQ(RingText(), std::string("\x25\x23\r")); }},
      {"DM", [&] { attr(0x01); EXPECT_EQ(m.upper_case, 0); EXPECT_EQ(m.colour_sent, Colour()); }, esc("UC") + esc("BR")},
      {"WO", [&] { EXPECT_TRUE(W()->flags & TWF_BASE); EXPECT_EQ(g_term_mne.windows_off, 1); }},
      {"WN", [&] { EXPECT_FALSE(W()->flags & TWF_BASE); }, mne("PUSH") + esc("WO")},
      {"WC", [&] { EXPECT_TRUE(W()->flags & TWF_BASE); EXPECT_EQ(g_term_cur.screen->windows_on_stack, 1); EXPECT_EQ(Cell(4, 0), ' '); }, mne("PUSH") + mne("PUSH")},
      {"G0", graphic(0, 0x80)}, {"G1", graphic(1, 0x81)}, {"G2", graphic(2, 0x82)}, {"G3", graphic(3, 0x83)},
      {"G4", graphic(4, 0x84)}, {"G5", graphic(5, 0x85)}, {"G6", graphic(6, 0x86)}, {"G7", graphic(7, 0x87)},
      {"G8", graphic(8, 0x88)}, {"G9", graphic(9, 0x89)}, {"GA", graphic(10, 0x8A)}, {"GB", graphic(11, 0x8B)},
      {"GC", graphic(12, 0x8C)}, {"GD", graphic(13, 0x8D)}, {"GE", graphic(14, 0x8E)}, {"GF", graphic(15, 0x8F)},
      {"GS", [&] { attr(0x21); }},
      {"GH", graphic(0, 0x80)}, {"GV", graphic(1, 0x81)}, {"GL", graphic(6, 0x86)},
      {"GR", graphic(7, 0x87)}, {"GU", graphic(9, 0x89)},
      {"SH", [&] { EXPECT_EQ(m.attribute_cells, 1); }},
      {"MO", [&] { EXPECT_EQ(m.monitor, 1); }},
      {"MN", [&] { EXPECT_EQ(m.monitor, 0); }, esc("MO")},
      {"K0", colour_is(0x0F)}, {"K1", colour_is(0x0F)}, {"K2", colour_is(0x0F)}, {"K3", colour_is(0x0F)},
      {"K4", colour_is(0x0F)}, {"K5", colour_is(0x0F)}, {"K6", colour_is(0x0F)}, {"K7", colour_is(0x0F)},
      {"K8", colour_is(0x0F)}, {"K9", colour_is(0x0F)}, {"KA", colour_is(0x0F)}, {"KB", colour_is(0x0F)},
      {"KC", colour_is(0x0F)}, {"KD", colour_is(0x0F)}, {"KE", colour_is(0x0F)},
      {"KF", colour_is(0xFF), esc("KY"), esc("KZ")},
      {"KW", colour_is(0x04), "", esc("K4") + esc("KX")},
      {"KX", colour_is(0x0F), esc("KW") + esc("CL") + esc("K4")},
      {"KY", colour_is(0x1F), "", esc("K1") + esc("KZ")},
      {"KZ", colour_is(0x0F), esc("KY")},
      {"PS", nothing},
      {"PE", nothing},
      {"EF", [&] { EXPECT_EQ(g_term_mne.reverse_marks_background, 1); }, esc("EX")},
      {"EX", [&] { attr(0x03); }, "", esc("BR")},
      {"MB", nothing},
      {"ME", nothing},
      {"NS", [&] { sent(std::string("\x1b[l", 3) + '\0'); }},
      {"WS", [&] { sent(std::string("\x1b[h", 3) + '\0'); }, "", esc("NS")},
      {"POP", [&] { EXPECT_TRUE(W()->flags & TWF_BASE); }, mne("PUSH")},
      {"PUSH", [&] { EXPECT_FALSE(W()->flags & TWF_BASE); EXPECT_EQ(g_term_cur.screen->windows_on_stack, 2); }},
      {"SWAP", [&] { EXPECT_TRUE(W()->flags & TWF_BASE); EXPECT_EQ(g_term_cur.screen->windows_on_stack, 2); }, mne("PUSH")},
      {"BLACK", colour_is(0x00)},
      {"LBLUE", colour_is(0x01)},
      {"LGREEN", colour_is(0x02)},
      {"LCYAN", colour_is(0x03)},
      {"LRED", colour_is(0x04)},
      {"LMAGENTA", colour_is(0x05)},
      {"YELLOW", colour_is(0x06)},
      {"LGRAY", colour_is(0x07)},
      {"GRAY", colour_is(0x08)},
      {"BLUE", colour_is(0x09)},
      {"GREEN", colour_is(0x0A)},
      {"CYAN", colour_is(0x0B)},
      {"RED", colour_is(0x0C)},
      {"MAGENTA", colour_is(0x0D)},
      {"BROWN", colour_is(0x0E)},
      {"WHITE", colour_is(0x0F), mne("RED")},
      {"BACKGR", colour_is(0x9F), "", mne("BLUE")},
      {"CLI", [&] { EXPECT_TRUE(W()->flags & TWF_LOW_DEFINED); EXPECT_EQ(W()->low_colour, 0x0E); EXPECT_EQ(Colour(), 0x0F); }, "", mne("BROWN")},
      {"PANTO", [&] { cursor(5, 3); }, "", at(10, 10)},
  };
  Run(rows, true);
}

TEST_F(TermMnemonic, EveryMnemonicOnAPlainModel) {
  UseModel(plain_model(), "PLAIN");
  // The expectations below hold just for a model without colour, so a change to the model stops
  // the test here.
  ASSERT_EQ(g_term_cur.screen->colour_capable, 0);
  std::vector<MneRow> rows;
  // These names get rows of their own further down, or a separate write in the case of ZZ, and are
  // skipped while the tables are walked.
  const std::set<std::string> known_specific = {"CS", "G3", "RED", "BR", "ZZ"};
  for (const MnemonicActionEntry* e = MnemonicAction; e->code != 0; ++e) {
    // A code holds the first letter in its high byte and the second in its low byte: 0x454C is
    // "EL".
    const std::string name{static_cast<char>(e->code >> 8), static_cast<char>(e->code & 0xFF)};
    if (known_specific.count(name)) continue;
    // EL without SL is undefined; every other known mnemonic acts or sends
    // nothing, and the grid shows the planes.
    rows.push_back({name, [] {}, "", "", name == "EL" ? ERRF_FAILED | ERRF_MNEMONIC : 0, name != "ES"});
  }
  for (const LongMnemonicEntry& e : LongMnemonic) {
    if (known_specific.count(e.name)) continue;
    // POP and SWAP need a second window: 72 and 13 without one.
    const std::string n = e.name;
    const uint32_t status = n == "POP" || n == "SWAP" ? ERRF_FAILED | ERRF_CHAR_CODE : 0;
    // The name is copied into the check because the loop's variable is gone when Run calls it.
    // Names other than POP and SWAP compare the last error with itself, which asks nothing of it.
    rows.push_back({n, [n] { EXPECT_EQ(g_last_error, n == "POP" ? 72 : n == "SWAP" ? 13 : g_last_error); }, "", "", status});
  }
  // Without CS the window clears line by line.
  rows.push_back({"CS", [this] {
                    EXPECT_EQ(Cell(4, 0), ' ');
                    // The window model clears with this three-byte sequence, so its absence shows
                    // that the other path was taken. The NUL is appended separately, as a literal
                    // would end before it.
                    EXPECT_EQ(sent_.find(std::string("\x1b" "3", 2) + '\0'), std::string::npos);
                  }});
  // Without G3 its character of "-|[]LJ{}T_+#*.H=" is text.
  rows.push_back({"G3", [this] {
                    EXPECT_EQ(Cell(5, 3), ']');
                    // The attribute is the plain 0x01 without the graphic bit 0x20, so the bracket
                    // is ordinary text at entry 3, counted from 0.
                    EXPECT_EQ(Attr(5, 3), 0x01);
                  }});
  // Colour names do nothing without colour.
  rows.push_back({"RED", [this] { EXPECT_EQ(Colour(), 0x0F); }});
  // The window's plane gets the same attribute as on the other model; what differs is the sequence
  // that reaches the terminal.
  rows.push_back({"BR", [this] {
                    EXPECT_EQ(W()->attr, 0x02);
                    EXPECT_NE(sent_.find("\x1b" "9\x0c\x0c"), std::string::npos);
                  }});
  Run(rows, false);
  // A code only the terminal defines sends its sequence.
  Start();
  EXPECT_EQ(Write(esc("ZZ")), 0u);
  EXPECT_NE(sent_.find("zz"), std::string::npos);
  // A code nobody knows is undefined, and ignored under EM.
  EXPECT_EQ(Write(esc("QQ") + "X"), ERRF_FAILED | ERRF_MNEMONIC);
  // The undefined code ends the write, so the X behind it was not stored and the cursor has not
  // moved. Under EM the same bytes carry on, and X lands in this very cell.
  EXPECT_EQ(Cell(5, 3), 'D');
  EXPECT_EQ(Write(esc("EM") + esc("QQ") + "X"), 0u);
  EXPECT_EQ(Cell(5, 3), 'X');
}

TEST_F(TermMnemonic, EdgeCasesOfThePositioningAndLongForms) {
  Start();
  // ESC 1 0xFF 0x00 0x05 moves to column 5; beyond the window, its last.
  EXPECT_EQ(Write(std::string("\x1b\x01\xff\x00\x05", 5)), 0u);
  EXPECT_EQ(Col(), 5);
  // The two bytes after 0xFF are the high and low half of the column: 0x01 0x00 is 256, well past
  // the 80 columns, and is held at 79.
  EXPECT_EQ(Write(std::string("\x1b\x01\xff\x01\x00", 5)), 0u);
  EXPECT_EQ(Col(), 79);
  // POP in lower case is undefined; under EM ignored.
  Write(mne("PUSH"));
  EXPECT_EQ(Write("\x1b\x03pop"), ERRF_FAILED | ERRF_MNEMONIC);
  // The pushed window is still current, so the lower-case name did not pop it.
  EXPECT_FALSE(W()->flags & TWF_BASE);
  // Ignoring the unknown name skips exactly its own bytes: the POP right behind it is still
  // recognised and returns to the base window.
  EXPECT_EQ(Write(esc("EM") + "\x1b\x03pop" + mne("POP")), 0u);
  EXPECT_TRUE(W()->flags & TWF_BASE);
  // Lengths 9 to 26 have no long name.
  EXPECT_EQ(Write(esc("BM") + "\x1b\x09" + "ABCDEFGHI"), ERRF_FAILED | ERRF_MNEMONIC);
  // PANTO eats one positioning.
  Start();
  // The first positioning is swallowed and leaves the column at 3; the same bytes sent again then
  // move to column 10.
  EXPECT_EQ(Write(mne("PANTO") + at(10, 5)), 0u);
  EXPECT_EQ(Col(), 3);
  EXPECT_EQ(Write(at(10, 5)), 0u);
  EXPECT_EQ(Col(), 10);
}

// A high byte of 0x80 in the positioning form selects a border line instead of a column, and the
// low byte names the line. With length 2 a start position follows; with length 1 there is none.
TEST_F(TermMnemonic, BorderLinesOnlyOnBorderedWindows) {
  Start();
  Create(2, 10, 6, 30, 1, "title");
  // Border line 3 (top) at position 2 takes text into the border.
  EXPECT_EQ(Write(std::string("\x1b\x02\xff\x80\x03\x02", 6) + "NAME"), 0u);
  EXPECT_EQ(W()->border_line, 3);
  // The text plane includes the border, so its first row is the top border and index 2 is the
  // position asked for.
  EXPECT_EQ(W()->text[2], 'N');
  // CR ends it and does nothing more.
  EXPECT_EQ(Write(esc("CR")), 0u);
  EXPECT_EQ(W()->border_line, 0);
  // Elsewhere CR goes on to the next row; here it is used up by leaving the border, and the cursor
  // row inside the window stays 0.
  EXPECT_EQ(W()->cur_row, 0);
  CheckGrid();
  // A window without a border ignores the form, and so does a line 9.
  twin_drop(g_cur_window);
  Create(2, 10, 6, 30, 0);
  EXPECT_EQ(Write(std::string("\x1b\x01\xff\x80\x03", 5) + "x"), 0u);
  EXPECT_EQ(W()->border_line, 0);
  // The ignored form takes its own bytes with it, so x is the first thing written, at the window's
  // first cell.
  EXPECT_EQ(Cell(0, 0), 'x');
  twin_drop(g_cur_window);
  Create(2, 10, 6, 30, 1);
  EXPECT_EQ(Write(std::string("\x1b\x01\xff\x80\x09", 5) + "y"), 0u);
  EXPECT_EQ(W()->border_line, 0);
  CheckGrid();
}

TEST_F(TermMnemonic, RcThatNamesItselfEndsAsUndefined) {
  // The two definitions go in just ahead of the model's "end" line. RM mixes plain text with
  // another mnemonic: it writes m over the D, and its LF then moves from row 5 to row 6. RC
  // expands to itself, and the write must come back with an error instead of expanding without
  // end.
  UseModel(plain_model().insert(plain_model().find("end\n"), "  mnemonic RC ESC \"RC\" \"x\"\n  mnemonic RM \"m\" ESC \"LF\"\n"),
           "PLAIN");
  Start();
  EXPECT_EQ(Write(esc("RM")), 0u);
  EXPECT_EQ(Cell(5, 3), 'm');
  EXPECT_EQ(RowNo(), 6);
  EXPECT_EQ(Write(esc("RC")), ERRF_FAILED | ERRF_MNEMONIC);
}

TEST_F(TermMnemonic, RpOfALargeWindowFillsOnlyTheRing) {
  Start();
  Create(0, 0, 100, 200, 0);
  ASSERT_NE(g_cur_window, nullptr);
  // RP reads from the cursor on, so CH first makes it cover the whole window. That is more than
  // the ring takes; filling stops at the size less the reserve, which stays free for keys that are
  // pushed back.
  EXPECT_EQ(Write(esc("CH") + esc("RP")), 0u);
  EXPECT_EQ(term_ring_count(&device_.term_input), TERM_INPUT_RING_SIZE - device_.term_input.reserve);
}

// WS and NS switch the screen between 132 and 80 columns: the base window,
// when current, takes the new width and the screen shows the stack again;
// a window above the base leaves the screen's size alone.
TEST_F(TermMnemonic, WideAndNarrowScreenResizeTheBaseWindow) {
  // Start leaves the base window current, which is the case where the window is resized along with
  // the terminal.
  Start();
  EXPECT_EQ(Write(esc("WS")), 0u);
  EXPECT_EQ(g_term_cur.screen->cols, 132);
  EXPECT_EQ(W()->inner_width, 132);
  EXPECT_EQ(t_->columns, 132);
  EXPECT_EQ(Cell(4, 0), 'A');
  EXPECT_EQ(Write(at(120, 2) + "WIDE"), 0u);
  // The four letters start at column 120, so the E is at 123. This looks at the window's plane,
  // the next line at the terminal's own cell, and both have to reach past column 80.
  EXPECT_EQ(Cell(2, 123), 'E');
  EXPECT_EQ(t_->cells[2 * t_->grid_cols + 120].ch, 'W');
  Check("wide");
  EXPECT_EQ(Write(esc("NS")), 0u);
  EXPECT_EQ(g_term_cur.screen->cols, 80);
  EXPECT_EQ(W()->inner_width, 80);
  EXPECT_EQ(t_->columns, 80);
  Check("narrow");
  // Above the base window only the terminal switches.
  EXPECT_EQ(Write(mne("PUSH") + esc("WS")), 0u);
  EXPECT_EQ(g_term_cur.screen->cols, 80);
  // NS brings the terminal back to 80 columns before POP uncovers the base window, which kept that
  // width throughout.
  EXPECT_EQ(Write(esc("NS") + mne("POP")), 0u);
}
