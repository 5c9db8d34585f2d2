// The shipped ANSI/xterm model against a real VT machine (libvterm): its
// addresses, attribute, colour, clearing and line-graphics sequences leave
// the cells and cursor that the window engine expects.
#include <vterm.h>

#include "term_fixture.h"

using namespace term_test;

namespace {

// The xterm colour index of each engine colour (K0..KF).
constexpr int XTERM_INDEX[16] = {0, 12, 10, 14, 9, 13, 11, 7, 8, 4, 2, 6, 1, 5, 3, 15};

// Prepares the shipped XTERM model and feeds its sequences to a libvterm screen of 25 by 80. Seq
// and Colour fetch the model's bytes, Send plays them, and Cell and Cursor read back what a real
// terminal would show. Each test gets a machine of its own, but cases within a test share its
// screen.
class XtermModel : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    const TcfgModel m = model_named(compile(shipped_sources()), "XTERM");
    ASSERT_EQ(Prepare(m.def), 1);
    g_cur_device = &device_;
    vt_ = vterm_new(25, 80);
    vterm_set_utf8(vt_, 0);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  void TearDown() override {
    vterm_free(vt_);
    DeviceFixture::TearDown();
  }
  std::string Seq(const char* two) {
    const ResolvedMnemonic* r = term_resolved(tdef_code(two[0], two[1]));
    EXPECT_NE(r, nullptr) << two;
    if (r == nullptr || r->seq == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(r->seq), r->len);
  }
  // The index must be 0 to 15, as it picks one hex digit: 10 gives the mnemonic KA.
  std::string Colour(int index) { return Seq((std::string("K") + "0123456789ABCDEF"[index]).c_str()); }
  void Send(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  VTermScreenCell Cell(int row, int col) {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
    return cell;
  }
  VTermPos Cursor() {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

}  // namespace

TEST_F(XtermModel, AddressesReachEveryCell) {
  uint8_t out[TDEF_ADDRESS_MAX];
  for (int row = 0; row < 24; ++row) {
    for (int col = 0; col < 80; col += 7) {
      const int n = term_cursor_build(device_.term_screen, row, col, out);
      Send(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)));
      const VTermPos p = Cursor();
      EXPECT_EQ(p.row, row);
      EXPECT_EQ(p.col, col);
    }
  }
}

TEST_F(XtermModel, AttributeMnemonics) {
  struct Case {
    const char* sequence;
    int reverse, underline, blink;
  };
  // BF has no look of its own here and shows as reverse, like BR. BD is underline with blink and
  // BV reverse with blink, so ending BV takes both ER and EB.
  const Case cases[] = {
      {"BR", 1, 0, 0}, {"BF", 1, 0, 0}, {"BR ER", 0, 0, 0}, {"BU", 0, 1, 0}, {"BU EU", 0, 0, 0},
      {"BB", 0, 0, 1}, {"BB EB", 0, 0, 0}, {"BD", 0, 1, 1}, {"BV", 1, 0, 1}, {"BV ER EB", 0, 0, 0},
  };
  int col = 0;
  for (const Case& c : cases) {
    // All looks are reset first, as the cases share one machine and a case such as "BR" leaves
    // reverse switched on.
    Send("\x1b[0m");
    std::string s = c.sequence;
    // Mnemonics are two letters and a blank, so they start 3 apart: "BV ER EB" is read at 0, 3 and
    // 6.
    for (size_t p = 0; p < s.size(); p += 3) Send(Seq(s.substr(p, 2).c_str()));
    Send("x");
    const VTermScreenCell cell = Cell(0, col++);
    EXPECT_EQ(cell.attrs.reverse, c.reverse) << c.sequence;
    EXPECT_EQ(cell.attrs.underline, c.underline) << c.sequence;
    EXPECT_EQ(cell.attrs.blink, c.blink) << c.sequence;
  }
}

TEST_F(XtermModel, EveryColourByteReachesBothPlanes) {
  for (int colour = 0; colour < 256; ++colour) {
    const int fg = colour & 15, bg = colour >> 4;
    Send(Seq("KY") + Colour(bg) + Seq("KZ") + Seq("KW") + Colour(fg) + Seq("KX") + "c");
    // The text runs on without addressing and wraps after 80 columns, so character 200 is found in
    // row 2, column 40.
    const VTermScreenCell cell = Cell(colour / 80, colour % 80);
    // Asserted before the index is read, because a libvterm colour is a union and idx has meaning
    // only for an indexed colour.
    ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg)) << colour;
    ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg)) << colour;
    EXPECT_EQ(cell.fg.indexed.idx, XTERM_INDEX[fg]) << colour;
    EXPECT_EQ(cell.bg.indexed.idx, XTERM_INDEX[bg]) << colour;
    EXPECT_EQ(cell.chars[0], static_cast<uint32_t>('c'));
  }
}

TEST_F(XtermModel, LineGraphicsDrawBoxCharacters) {
  // The DEC set has no shaded or double lines: 11..13 show a checkerboard,
  // 14 and 15 single lines.
  const uint32_t want[16] = {0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x2524, 0x251C,
                             0x252C, 0x2534, 0x253C, 0x2592, 0x2592, 0x2592, 0x2502, 0x2500};
  for (int i = 0; i < 16; ++i) {
    const char g[3] = {'G', "0123456789ABCDEF"[i], 0};
    Send(Seq("BG") + Seq(g).substr(0, 1) + Seq("EG"));
  }
  // In the DEC graphics set "q" is a horizontal line, so a plain letter shows that the normal set
  // is back.
  Send("q");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Cell(0, i).chars[0], want[i]) << "G" << i;
  EXPECT_EQ(Cell(0, 16).chars[0], static_cast<uint32_t>('q'));  // EG ends the graphics set
}

TEST_F(XtermModel, ClearingAndLineSequences) {
  Send("one\r\ntwo\r\nthree");
  Send(Seq("CH"));
  EXPECT_EQ(Cursor().row, 0);
  EXPECT_EQ(Cursor().col, 0);
  // The address counts from 1, so the cursor is on the "w" of "two"; CL clears from there to the
  // end of the line and keeps the "t".
  Send("\x1b[2;2H" + Seq("CL"));
  EXPECT_EQ(Cell(1, 0).chars[0], static_cast<uint32_t>('t'));
  EXPECT_EQ(Cell(1, 1).chars[0], 0u);
  // The inserted line pushes "one" from row 0 down to row 1.
  Send("\x1b[1;1H" + Seq("LI"));
  EXPECT_EQ(Cell(1, 0).chars[0], static_cast<uint32_t>('o'));
  // LD takes the blank line out again, so "one" is back in row 0, and DC then removes its "o". The
  // IC that follows puts a blank in front, leaving "n" in column 1.
  Send(Seq("LD") + Seq("DC"));
  EXPECT_EQ(Cell(0, 0).chars[0], static_cast<uint32_t>('n'));
  Send(Seq("IC"));
  EXPECT_EQ(Cell(0, 1).chars[0], static_cast<uint32_t>('n'));
  // CE clears from row 1 to the end of the screen, so row 0 must keep its text.
  Send("\x1b[2;1H" + Seq("CE"));
  EXPECT_EQ(Cell(1, 0).chars[0], 0u);
  EXPECT_EQ(Cell(0, 1).chars[0], static_cast<uint32_t>('n'));
  Send(Seq("CS"));
  EXPECT_EQ(Cell(0, 1).chars[0], 0u);
  EXPECT_EQ(Cursor().row, 0);
  // BS only moves the cursor back onto the "b", which the "c" then overwrites.
  Send("ab" + Seq("BS") + "c");
  EXPECT_EQ(Cell(0, 1).chars[0], static_cast<uint32_t>('c'));
  // The model's CR also moves down a line, so "d" starts row 1.
  Send(Seq("CR") + "d");
  EXPECT_EQ(Cell(1, 0).chars[0], static_cast<uint32_t>('d'));
  // VT moves up one row and keeps the column: from column 1 of row 1 the "e" lands on the "c" in
  // row 0.
  Send(Seq("VT") + "e");
  EXPECT_EQ(Cell(0, 1).chars[0], static_cast<uint32_t>('e'));
}
