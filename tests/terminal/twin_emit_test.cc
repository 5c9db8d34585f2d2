// The attribute and colour emitters byte for byte on three small
// definitions (an attribute table, composed attributes with and without a
// reset, individual mnemonics), with the capability flags that change
// what they send: A9's colour re-sends, A8's skipped cell, A6's last cell
// and the KS/KT background table.
#include <string>
#include <vector>

#include "term_fixture.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"

using namespace term_test;

namespace {

const char* const TABLE = R"(  mnemonic SF "f"
  mnemonic SB "b"
  mnemonic BG "G"
  mnemonic EG "g"
  mnemonic CS "C"
  mnemonic A1 "["
  mnemonic A2 0x01
  mnemonic A3 "abcdefghijklmnop"
  mnemonic A4 "]"
)";

const char* const COMPOSED = R"(  mnemonic SF "f"
  mnemonic SB "b"
  mnemonic BG "G"
  mnemonic EG "g"
  mnemonic AA "<"
  mnemonic AB 0x01 "i" 0x01 "I" 0x01 "r" 0x01 "R" 0x01 "u" 0x01 "U" 0x01 "k" 0x01 "K"
  mnemonic AC ";"
  mnemonic AD ">"
  mnemonic AE 0x08
)";

const char* const SINGLE = R"(  mnemonic SF "f"
  mnemonic SB "b"
  mnemonic BR "R"
  mnemonic BF "F"
  mnemonic ER "e"
  mnemonic BU "U"
  mnemonic EU "u"
  mnemonic BB "K"
  mnemonic EB "k"
  mnemonic BG "G"
  mnemonic EG "g"
)";

// Colours: KW "F" code ".", KY "B" code "."; codes are the hex digits.
std::string colours(bool foreground = true) {
  std::string s;
  if (foreground) s += "  mnemonic KW \"F\"\n  mnemonic KX \".\"\n";
  s += "  mnemonic KY \"B\"\n  mnemonic KZ \".\"\n";
  for (int i = 0; i < 16; ++i) {
    const char hex = "0123456789ABCDEF"[i];
    s += std::string("  mnemonic K") + hex + " \"" + hex + "\"\n";
  }
  return s;
}

class TwinEmit : public DeviceFixture {
 protected:
  void TearDown() override {
    twin_release_all();
    g_io_status = 0;
    DeviceFixture::TearDown();
  }
  // Prepares a model of the body (addresses ESC "=" row+32 column+32) and
  // initialises the window system on it with nothing sent yet.
  void Init(const std::string& body) {
    const TcfgModel m = model_named(compile(model_text(body)), "T");
    ASSERT_EQ(Prepare(m.def), 1);
    device_.io_buffer = static_cast<uint8_t*>(mem_alloc(2048));
    device_.buffer_size = 2048;
    g_cur_device = &device_;
    Current();
    g_io_status = 0;
    ASSERT_EQ(term_init(), 1);
  }
  // The bytes that take the terminal from attribute `from` to `to`.
  std::string Attr(uint8_t from, uint8_t to) {
    g_term_modes.attribute_sent = from;
    uint8_t out[512];
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(twin_emit_attribute(to, out)));
  }
  std::string Colour(uint8_t from, uint8_t to) {
    g_term_modes.colour_sent = from;
    uint8_t out[512];
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(twin_emit_colour(to, out)));
  }
};

struct Step {
  uint8_t from, to;
  const char* bytes;
};

void expect_steps(TwinEmit* f, std::string (TwinEmit::*emit)(uint8_t, uint8_t), const std::vector<Step>& steps,
                  const char* what) {
  for (const Step& s : steps) {
    EXPECT_EQ((f->*emit)(s.from, s.to), s.bytes) << what << ": " << int(s.from) << " to " << int(s.to);
  }
}

}  // namespace

class TwinEmitCases : public TwinEmit {
 public:
  using TwinEmit::Attr;
  using TwinEmit::Colour;
};

TEST_F(TwinEmitCases, AttributeTable) {
  Init(std::string(TABLE) + "  mnemonic A5 0x10\n");
  expect_steps(this, &TwinEmitCases::Attr,
               {
                   {0x01, 0x01, ""},
                   {0x01, 0x03, "f[d]"},
                   {0x01, 0x00, "b[a]"},
                   {0x01, 0x04, "b[e]"},
                   {0x01, 0x08, "b[i]"},
                   {0x01, 0x0F, "f[p]"},
                   {0x03, 0x23, "G"},         // the graphics bit alone
                   {0x23, 0x01, "gf[b]"},     // graphics off first
                   {0x01, 0x25, "Gf[f]"},
                   {0x01, 0x10, ""},          // low-intensity colour text goes as foreground
                   {0x00, 0x12, "f[d]"},
               },
               "table");
}

TEST_F(TwinEmitCases, AttributesBeyondTheTableUseTheMnemonics) {
  // A5 = 8: the table holds attributes 0 to 7; blink goes one by one.
  Init(std::string(TABLE) + "  mnemonic A5 0x08\n  mnemonic BB \"K\"\n  mnemonic EB \"k\"\n");
  EXPECT_EQ(Attr(0x01, 0x07), "f[h]");
  EXPECT_EQ(Attr(0x01, 0x09), "K");
}

TEST_F(TwinEmitCases, ComposedAttributesWithAReset) {
  Init(std::string(COMPOSED) + "  mnemonic AF \"!\"\n");
  expect_steps(this, &TwinEmitCases::Attr,
               {
                   {0x01, 0x03, "f<I;R>"},
                   {0x01, 0x00, "b<i>"},
                   {0x03, 0x05, "!f<I;U>"},    // bits were on: the reset first
                   {0x00, 0x0E, "b<i;R;U;K>"},
                   {0x0E, 0x01, "!f<I>"},
                   {0x01, 0x21, "G"},
                   {0x21, 0x02, "gb<i;R>"},
               },
               "composed with AF");
}

TEST_F(TwinEmitCases, ComposedAttributesWithoutAReset) {
  Init(COMPOSED);
  expect_steps(this, &TwinEmitCases::Attr,
               {
                   {0x01, 0x03, "f<I;R>"},
                   {0x03, 0x05, "f<r;I;U>"},       // the off entries of the bits that were on
                   {0x0E, 0x00, "b<r;u;k;i>"},
                   {0x0A, 0x09, "f<r;k;I;K>"},
               },
               "composed without AF");
}

TEST_F(TwinEmitCases, IndividualMnemonics) {
  Init(SINGLE);
  expect_steps(this, &TwinEmitCases::Attr,
               {
                   {0x00, 0x01, "f"},
                   {0x07, 0x01, "eu"},      // back to plain: end what was on
                   {0x2B, 0x01, "ekg"},
                   {0x01, 0x03, "F"},       // reverse with normal intensity
                   {0x01, 0x02, "R"},       // reverse with low intensity
                   {0x03, 0x00, "eb"},      // ER, then SB for the low intensity
                   {0x02, 0x03, "eF"},
                   {0x03, 0x02, "eR"},
                   {0x01, 0x00, "b"},
                   {0x04, 0x0C, "K"},
                   {0x01, 0x29, "KG"},
                   {0x01, 0x05, "U"},
                   {0x05, 0x04, "b"},
                   {0x01, 0x11, ""},
               },
               "individual");
}

TEST_F(TwinEmitCases, ColourEmitter) {
  Init(std::string(SINGLE) + colours());
  expect_steps(this, &TwinEmitCases::Colour,
               {
                   {0x0F, 0x0F, ""},
                   {0x0F, 0x1F, "B1."},       // the background alone
                   {0x0F, 0x0E, "FE."},
                   {0x0F, 0x1E, "B1.FE."},    // background first
                   {0x20, 0x0F, "B0.FF."},    // nothing sent yet: both
               },
               "colours");
  EXPECT_EQ(g_term_modes.colour_sent, 0x0F);
}

TEST_F(TwinEmitCases, ColourWithoutAForegroundPrefixIsTrackedNotSent) {
  Init(std::string(SINGLE) + colours(false));
  EXPECT_EQ(Colour(0x0F, 0x1E), "B1.");
  EXPECT_EQ(g_term_modes.colour_sent, 0x1E);
  EXPECT_EQ(Colour(0x1E, 0x1A), "");
  EXPECT_EQ(g_term_modes.colour_sent, 0x1A);
}

TEST_F(TwinEmitCases, AnEmptyColourCodeTakesColourFifteens) {
  std::string c = colours();
  c.replace(c.find("mnemonic K3 \"3\""), 15, "mnemonic K3 \"\" ");
  Init(std::string(SINGLE) + c);
  EXPECT_EQ(Colour(0x0F, 0x03), "FF.");
  EXPECT_EQ(Colour(0x0F, 0x3F), "BF.");
}

TEST_F(TwinEmitCases, SpotHandlingResendsTheColour) {
  // Bit 0: reverse is shown by swapping the colours, and every attribute
  // change sends the colour again.
  Init(std::string(SINGLE) + colours() + "  mnemonic A9 0x01\n");
  g_term_modes.colour_sent = 0x1E;
  EXPECT_EQ(Attr(0x01, 0x03), "F" "BE.F1.");
  EXPECT_EQ(Attr(0x03, 0x01), "e" "B1.FE.");
  g_term_modes.attribute_sent = 0x03;
  EXPECT_EQ(Colour(0x1E, 0x2E), "BE.F2.") << "reverse on: both nibbles, swapped";
  twin_release_all();
  // Bit 1: only a change of the intensity bit sends the colour again.
  Init(std::string(SINGLE) + colours() + "  mnemonic A9 0x02\n");
  g_term_modes.colour_sent = 0x1E;
  EXPECT_EQ(Attr(0x01, 0x03), "F");
  EXPECT_EQ(Attr(0x01, 0x00), "b" "B1.FE.");
}

TEST_F(TwinEmitCases, TakeASpotSkipsTheCellAfterTheRun) {
  Init(std::string(SINGLE) + "  mnemonic A8\n");
  const uint8_t text[6] = {'1', '2', '3', '4', '5', '6'};
  const uint8_t attrs[6] = {0x01, 0x01, 0x03, 0x03, 0x01, 0x01};
  std::string sent;
  static std::string* s_sent;
  s_sent = &sent;
  g_twin_paint_trace = [](const uint8_t* b, int n) { s_sent->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n)); };
  g_term_modes.attribute_sent = 0x01;
  twin_paint_cells(text, attrs, attrs, 6, 0);
  twin_paint_flush();
  g_twin_paint_trace = nullptr;
  EXPECT_EQ(sent, "12F34e6");  // the change to plain took the place of "5"
  EXPECT_EQ(Attr(0x01, 0x21), "G");
  EXPECT_EQ(g_twin_spot, 0) << "graphics alone takes no spot";
}

TEST_F(TwinEmitCases, AutoWrapLeavesTheLastCellUnsent) {
  Init(std::string(SINGLE) + "  mnemonic A6\n");
  std::string sent;
  static std::string* s_sent;
  s_sent = &sent;
  g_twin_paint_trace = [](const uint8_t* b, int n) { s_sent->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n)); };
  twin_compose_world(g_twin_world2, 0, g_cur_window);
  g_twin_world2->text[23 * 80 + 78] = 'y';
  g_twin_world2->text[23 * 80 + 79] = 'z';
  g_term_modes.attribute_sent = 0x01;
  twin_paint_rect(g_twin_world2, 23, 77, 1, 3);
  twin_paint_rect(g_twin_world2, 22, 79, 1, 1);
  twin_paint_flush();
  g_twin_paint_trace = nullptr;
  EXPECT_EQ(sent, std::string("\x1b=") + char(32 + 23) + char(32 + 77) + " y" + "\x1b=" + char(32 + 22) +
                      char(32 + 79) + " ");
}

TEST_F(TwinEmitCases, BackgroundTableOnlyWhenItsLengthsSumToKS) {
  // Colour 0 is "a", 1 "bb", 2 "ccc", the rest one byte each.
  std::string table = "  mnemonic KU \"<\"\n  mnemonic KV \">\"\n  mnemonic KS \"abbcccdefghijklmnop\"\n";
  const std::string good = table + "  mnemonic KT 1 2 3 1 1 1 1 1 1 1 1 1 1 1 1 1\n";
  Init(std::string(SINGLE) + colours() + good);
  uint8_t out[64];
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(twin_background_sequence(0x2F, out))),
            "<ccc>");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(twin_background_sequence(0x3F, out))),
            "<d>");
  twin_release_all();
  Init(std::string(SINGLE) + colours() + table + "  mnemonic KT 1 2 3 1 1 1 1 1 1 1 1 1 1 1 1 2\n");
  EXPECT_EQ(twin_background_sequence(0x2F, out), 0) << "a table whose lengths do not sum to KS is ignored";
}
