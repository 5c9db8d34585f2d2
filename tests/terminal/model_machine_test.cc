// The shipped native model against the terminal window's machine, byte for
// byte: the sequences the window engine sends for every attribute and
// colour drive a headless window into the mapped cell bits and colours. A
// wrong mapping in config/term_native.tcfg fails here.
#include <gtest/gtest.h>

#include <string>

#include "term_fixture.h"
#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "terminal/terminal.h"

using namespace term_test;

namespace {

// Runs the shipped VWINDOW model against a headless window. Seq looks up what the model sends for
// a mnemonic, Send feeds it to the window's machine, and the tests read the outcome from t_'s
// cells, cursor and state. Lookups go through the device that SetUp prepares, so they keep working
// when Fresh replaces the window.
class NativeModel : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    gui_settings_defaults();
    const TcfgModel m = model_named(compile(shipped_sources()), "VWINDOW");
    ASSERT_EQ(Prepare(m.def), 1);
    g_cur_device = &device_;
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    Fresh();
  }
  void TearDown() override {
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    gui_settings_defaults();
    DeviceFixture::TearDown();
  }
  // Gives a test case a new window, with no text, cursor position or attribute left from the case
  // before. The old window is destroyed first, and t_ has to be fetched again because it pointed
  // to that one.
  void Fresh() {
    gui_term_destroy(nullptr);
    const TermCreatePacket packet{nullptr, 1, 132, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    t_ = g_term_instance;
  }
  // The model's sequence of a mnemonic; fails when the model lacks it.
  std::string Seq(const char* two) {
    const ResolvedMnemonic* r = term_resolved(tdef_code(two[0], two[1]));
    EXPECT_NE(r, nullptr) << two;
    // A mnemonic may resolve and still have no bytes. That yields an empty string without a
    // failure, which the blink check relies on; only a null lookup fails the test.
    if (r == nullptr || r->seq == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(r->seq), r->len);
  }
  void Send(const std::string& bytes) {
    gui_term_write(t_, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  // What the attribute emitter sends for attribute `a` through the table:
  // BG or EG, SF or SB by the foreground bit, then A1, the entry, A4.
  std::string AttributeSequence(uint8_t a) {
    uint8_t b = a;
    // Bit 0x10 is replaced by bit 0x01 before the lookup, so attribute 0x12 is sent as 0x03.
    if (b & 0x10) b = static_cast<uint8_t>((b & ~0x10) | 0x01);
    const std::string a2 = Seq("A2"), a3 = Seq("A3"), a5 = Seq("A5");
    EXPECT_EQ(a2.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(a5[0]), 16);
    const size_t size = static_cast<uint8_t>(a2[0]);
    // A2 holds the entry size, A3 the entries one after another and A5 their count, 16. Bit 0x20
    // chooses BG or EG and takes no part in the index: attribute 0x32 becomes 0x23, so it sends BG
    // and SF and takes entry 3, which starts at byte 3 * size of A3.
    const size_t index = b & ~0x20;
    EXPECT_LT(index, static_cast<size_t>(static_cast<uint8_t>(a5[0])));
    return Seq(b & 0x20 ? "BG" : "EG") + Seq(b & 0x01 ? "SF" : "SB") + Seq("A1") + a3.substr(index * size, size) +
           Seq("A4");
  }
  // Rows are grid_cols apart whatever the current column count, so the lookup holds after a switch
  // between 80 and 132.
  const TermCell& Cell(int r, int c) const { return t_->cells[r * t_->grid_cols + c]; }

  HeadlessHost host_;
  TermInstance* t_ = nullptr;
};

}  // namespace

TEST_F(NativeModel, EveryAttributeReachesItsCellBits) {
  // From every attribute to every other: the masked changes leave nothing behind.
  for (int from = 0; from < 0x40; from += 7) {
    // The starting attributes are 0, 7, 14 and so on up to 63, each followed by all 64 targets,
    // which makes 640 pairs.
    for (int a = 0; a < 0x40; ++a) {
      Fresh();
      Send(AttributeSequence(static_cast<uint8_t>(from)) + AttributeSequence(static_cast<uint8_t>(a)) + "A");
      // State 0 means the machine has finished its sequence. Were it still waiting for an
      // argument, it would have taken the "A" as one.
      ASSERT_EQ(t_->escape_state, 0u) << "attribute " << a;
      EXPECT_EQ(Cell(0, 0).attr, mapped_bits(static_cast<uint8_t>(a))) << "from " << from << " to " << a;
      // Only the "A" may move the cursor; a larger column means that part of a sequence was
      // printed as text.
      ASSERT_EQ(t_->cur_col, 1) << "a sequence printed something; attribute " << a;
    }
  }
}

TEST_F(NativeModel, AttributeMnemonicsChangeOnlyTheirBits) {
  struct Case {
    const char* mnemonic;
    uint8_t from, want;
  };
  // Each case starts with bits the mnemonic must keep as well as those it changes. ER takes 0x0D
  // to 0x09, clearing 0x04 alone, while BR takes 0x01 to 0x0D, setting 0x04 and 0x08 and keeping
  // 0x01.
  const Case cases[] = {
      {"SB", 0x00, 0x08}, {"SF", 0x0D, 0x05}, {"BR", 0x01, 0x0D}, {"BF", 0x08, 0x04}, {"ER", 0x0D, 0x09},
      {"BU", 0x08, 0x09}, {"EU", 0x0D, 0x0C}, {"BG", 0x00, 0x10}, {"EG", 0x1D, 0x0D},
  };
  for (const Case& c : cases) {
    Fresh();
    // ESC 6 sets the starting attribute from a raw byte; the one-character string lets the value
    // 0x00 through.
    Send("\x1b" "6" + std::string(1, static_cast<char>(c.from)) + Seq(c.mnemonic) + "x");
    EXPECT_EQ(Cell(0, 0).attr, c.want) << c.mnemonic;
  }
  // Blink has no cell bit: accepted, nothing sent.
  for (const char* m : {"BB", "BD", "BV", "EB"}) {
    EXPECT_NE(term_resolved(tdef_code(m[0], m[1])), nullptr) << m;
    EXPECT_EQ(Seq(m), "") << m;
  }
}

TEST_F(NativeModel, EveryColourByteReachesBothPlanes) {
  for (int colour = 0; colour < 256; ++colour) {
    const int fg = colour & 15, bg = colour >> 4;
    // The same sixteen K mnemonics serve both planes: between KY and KZ they set the background,
    // between KW and KX the foreground. Colour 0x4A thus sends K4 in the first pair and KA in the
    // second.
    Send(Seq("KY") + Seq(("K" + std::string(1, "0123456789ABCDEF"[bg])).c_str()) + Seq("KZ") + Seq("KW") +
         Seq(("K" + std::string(1, "0123456789ABCDEF"[fg])).c_str()) + Seq("KX") + "c");
    ASSERT_EQ(t_->escape_state, 0u);
    // The character just written lies one cell left of the cursor. When the line has wrapped, the
    // cursor is in column 0 and the cell is the last one of the row above: with 80 columns, (0 +
    // 79) % 80 is 79.
    const int col = (t_->cur_col + t_->columns - 1) % t_->columns;
    const int row = t_->cur_col == 0 ? t_->cur_row - 1 : t_->cur_row;
    EXPECT_EQ(Cell(row, col).fg, MACHINE_COLOUR[fg]) << colour;
    EXPECT_EQ(Cell(row, col).bg, MACHINE_COLOUR[bg]) << colour;
  }
}

TEST_F(NativeModel, ClearForegroundSparesBackgroundText) {
  // Attribute 0x01 sends SF and 0x00 sends SB, so the middle word is background text. CF blanks
  // the two foreground words, keeps columns 4 to 7 and homes the cursor.
  Send(AttributeSequence(0x01) + "fore" + AttributeSequence(0x00) + "back" + AttributeSequence(0x01) + "more" +
       Seq("CF"));
  std::string row;
  for (int c = 0; c < 12; ++c) row += static_cast<char>(Cell(0, c).ch);
  EXPECT_EQ(row, "    back    ");
  EXPECT_EQ(t_->cur_row, 0);
  EXPECT_EQ(t_->cur_col, 0);
  EXPECT_EQ(t_->attr, mapped_bits(0x01));  // CF sends no attribute change
}

TEST_F(NativeModel, ColumnSwitchThenTextShowsTheText) {
  Send(Seq("WS") + "wide");
  EXPECT_EQ(t_->columns, 132);
  EXPECT_EQ(Cell(0, 0).ch, 'w');
  Send(Seq("NS") + "narrow");
  EXPECT_EQ(t_->columns, 80);
  // The switch to 80 columns leaves the cursor behind "wide", which fills columns 0 to 3, so the
  // new text starts in column 4.
  EXPECT_EQ(Cell(0, 4).ch, 'n');
}

TEST_F(NativeModel, LineGraphicsDrawTheirBoxCharactersUnderEveryNationalSet) {
  for (int set = 0; set <= 9; ++set) {
    for (int own = 0; own <= 1; ++own) {
      Fresh();
      g_gui_own_glyphs = static_cast<uint8_t>(own);
      Send("\x1b" "8" + std::string(1, static_cast<char>(set)));
      for (int i = 0; i < 16; ++i) {
        const char g[3] = {'G', "0123456789ABCDEF"[i], 0};
        // Only the first byte of a G mnemonic's value goes out, placed between BG and EG, so each
        // glyph takes one cell.
        Send(Seq("BG") + Seq(g).substr(0, 1) + Seq("EG"));
      }
      for (int i = 0; i < 16; ++i) {
        // With its own glyphs the window stores codes from 0x80 up, otherwise the CP437 box
        // characters. The comparison with a hand-made cell below shows that both forms give the
        // same text.
        EXPECT_EQ(Cell(0, i).ch, own ? 0x80 + i : TERM_BOX_CP437[i]) << "set " << set << " G" << i;
        EXPECT_EQ(Cell(0, i).attr & TCELL_GRAPHICS, TCELL_GRAPHICS);
        TermCell box{static_cast<uint8_t>(0x80 + i), TCELL_GRAPHICS, 0, 0};
        EXPECT_EQ(term_cell_utf8(Cell(0, i)), term_cell_utf8(box));
      }
      EXPECT_EQ(t_->cur_col, 16);
    }
  }
  g_gui_own_glyphs = 0;
}

TEST_F(NativeModel, ScreenSequencesCarryNoAttributeChange) {
  for (const char* m : {"CS", "CL", "CE", "CF", "LI", "LD", "IC", "DC"}) {
    Fresh();
    Send(AttributeSequence(0x06) + "ab");
    // Read back from the window after the text, so the check holds whatever bits the attribute
    // maps to.
    const uint8_t before = t_->attr;
    Send(Seq(m));
    EXPECT_EQ(t_->attr, before) << m;
    // The sequence is complete: the machine waits for no argument.
    static const uint32_t kWaiting[] = {1, 2, 3, 4, 7, 8, 9, 10, 11, 30, 41, 42, 45, 46, 49, 53, 55};
    for (uint32_t w : kWaiting) EXPECT_NE(t_->escape_state, w) << m;
  }
}

TEST_F(NativeModel, AddressingReachesTheWholeModelScreen) {
  uint8_t out[TDEF_ADDRESS_MAX];
  for (int row = 0; row < 24; ++row) {
    for (int col = 0; col < 80; col += 13) {
      // The builder returns the number of bytes it wrote, and only these are sent. Nothing is
      // printed between addresses, so the cursor has to come from each address alone.
      const int n = term_cursor_build(device_.term_screen, row, col, out);
      gui_term_write(t_, out, n);
      EXPECT_EQ(t_->cur_row, row);
      EXPECT_EQ(t_->cur_col, col);
    }
  }
  EXPECT_EQ(device_.term_rows_count, 24);
  EXPECT_EQ(device_.term_cols, 80);
}

TEST_F(NativeModel, KeysAreTheWindowsBytes) {
  struct Key {
    int code;
    std::string bytes;
  };
  const Key want[] = {{-17, "\x96"}, {-16, "\x97"}, {-14, "\x9f"}, {-2, "\x9b"}, {-4, "\x99"}, {-1, "\x9c"},
                      {-3, "\x9a"},  {-7, "\x9d"},  {-6, "\x9e"},  {-13, "\x98"}, {-12, "\t"}, {-8, "\n"},
                      {-9, "\x04"},  {-5, "\x08"},  {-15, "\x82"}, {1, "\x81" "A"}, {24, "\x81" "X"}};
  const uint8_t* def = term_device_definition(&device_);
  // The key list opens with a two-byte big-endian size, and the entries follow it. An entry is its
  // own length, a signed two-byte code and the bytes: key 1 takes 5 bytes, namely 5, then 0 and 1,
  // then 0x81 and "A".
  const size_t keys = tdef_word(def, TDEF_WORD_KEYS);
  for (const Key& k : want) {
    bool found = false;
    for (size_t p = keys + 2; p < keys + 2 + tdef_be16(def + keys); p += def[p]) {
      if (static_cast<int16_t>(tdef_be16(def + p + 1)) == k.code) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(def + p + 3), def[p] - 3u), k.bytes) << k.code;
        // The scan goes on after a match, so a code listed twice must carry the same bytes in both
        // entries.
        found = true;
      }
    }
    EXPECT_TRUE(found) << k.code;
  }
  EXPECT_EQ(def[TDEF_ESCAPE_KEY], 0x1B);
  EXPECT_EQ(def[TDEF_ERASE], 8);
  // Editing keys first: the first positive key follows them.
  EXPECT_EQ(static_cast<int16_t>(tdef_be16(def + keys + 2 + tdef_word(def, TDEF_WORD_FIRST_POSITIVE) + 1)), 1);
  EXPECT_NE(term_resolved(tdef_code('A', '6')), nullptr);
}
