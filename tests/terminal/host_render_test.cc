// The front end's renderer against libvterm as the user's terminal: after
// every flush of seeded random grid changes the model terminal shows the
// grid, the output holds no control byte of its own, and small changes
// cost little.
#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdlib>
#include <random>
#include <string>

#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/term_host_headless.h"
#include "terminal/terminal.h"
#include "values/memory.h"

namespace {

// Decodes the first character alone and needs well-formed UTF-8, since no byte is validated. The
// lead byte gives the length and its mask: for E2 82 AC n is 3, the mask 0xFF >> 4 keeps 2, and
// two steps of six bits each give 0x82 and then 0x20AC.
uint32_t decode_utf8(const std::string& s) {
  const uint8_t c = static_cast<uint8_t>(s[0]);
  if (c < 0x80) return c;
  const int n = c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4);
  uint32_t cp = c & (0xFF >> (n + 1));
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<uint8_t>(s[i]) & 0x3F);
  return cp;
}

// Whether every control byte of the stream is part of a sequence of ours:
// CSI, OSC ended by BEL, ESC M, and the line feed of a host scroll.
bool only_our_controls(const std::string& out, std::string* why) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(out[i]);
    if (c == 0x1b) {
      if (i + 1 < out.size() && out[i + 1] == '[') {
        // Both bytes of the introducer are stepped over first, because '[' (0x5B) itself lies in
        // the range of final bytes and would end the scan at once. The scan leaves i on the final
        // byte and the outer loop moves past it.
        i += 2;
        while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7E)) ++i;
      } else if (i + 1 < out.size() && out[i + 1] == 'M') {
        ++i;
      } else {
        *why = "bare ESC at " + std::to_string(i);
        return false;
      }
    } else if (c == '\n' || c == '\a') {
    } else if (c < 0x20 || c == 0x7F) {
      *why = "control " + std::to_string(c) + " at " + std::to_string(i);
      return false;
    } else if (c == 0xC2 && i + 1 < out.size() && static_cast<uint8_t>(out[i + 1]) < 0xA0) {
      *why = "C1 at " + std::to_string(i);
      // In UTF-8 the C1 controls U+0080 to U+009F are the pairs C2 80 to C2 9F, so the second byte
      // decides; C2 A0 and above is printable text.
      return false;
    }
  }
  return true;
}

// Joins three parts: the terminal window t_, whose grid the tests change with Write, the renderer
// r_, and a libvterm screen standing for the user's terminal. Flush carries the renderer's bytes
// to libvterm, and ExpectShown compares the two ends cell by cell. The window reports scrolls and
// invalidations to r_ through table_.
class HostRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_settings_defaults();
    term_headless_install(nullptr);
    gui_term_font_refcount(1);
    const TermCreatePacket packet{nullptr, 1, 132, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    t_ = g_term_instance;
    // The callbacks are lambdas without captures, so that they convert to plain function pointers;
    // the fixture reaches them through this context pointer.
    table_.context = this;
    table_.scroll_hint = [](void* c, int first, int last, int lines) {
      auto* self = static_cast<HostRenderTest*>(c);
      host_render_scroll(&self->r_, self->t_, first, last, lines);
    };
    table_.invalidate = [](void* c) { static_cast<HostRenderTest*>(c)->r_.full = true; };
    table_.has_terminal_menu = [](void*) { return 1; };
    // Installed only once the table is filled and t_ is set, because scroll_hint hands t_ to the
    // renderer.
    g_term_host = &table_;
    Resize(25, 132, true);
  }
  void TearDown() override {
    if (vt_ != nullptr) vterm_free(vt_);
    // Cleared before the window is destroyed, as table_ is a member of this fixture and the global
    // must not point to it after the test.
    g_term_host = nullptr;
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    mem_free_all();
  }
  // Replaces the model terminal by a blank one and tells the renderer, so that both start from the
  // same state; the window's own grid keeps its size. A host size may therefore be smaller or
  // larger than the grid.
  void Resize(int rows, int cols, bool truecolor) {
    if (vt_ != nullptr) vterm_free(vt_);
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    host_render_resize(&r_, rows, cols, truecolor);
  }
  void Write(const std::string& bytes) {
    gui_term_write(t_, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  }
  // Renders, feeds the model terminal, and returns what was sent.
  std::string Flush() {
    host_render_frame(&r_, t_);
    std::string out = r_.out;
    // The renderer's buffer is emptied so that each call returns the bytes of its own frame, which
    // the tests on output size and exact output rely on.
    r_.out.clear();
    vterm_input_write(vt_, out.data(), out.size());
    return out;
  }
  // The model terminal against the grid over the host's view.
  void ExpectShown(const std::string& context) {
    // Only the overlap is compared: a host of 30 by 140 has cells the grid lacks, and one of 20 by
    // 80 shows part of the grid, found through r_.top and r_.left.
    const int rows = std::min(r_.host_rows, static_cast<int>(t_->rows));
    const int cols = std::min(r_.host_cols, static_cast<int>(t_->columns));
    VTermColor host_fg, host_bg;
    vterm_state_get_default_colors(vterm_obtain_state(vt_), &host_fg, &host_bg);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        // The row stride is grid_cols and not columns, since the window can switch its column
        // count while the cell array keeps its layout.
        const TermCell& cell = t_->cells[(r_.top + r) * t_->grid_cols + r_.left + c];
        VTermScreenCell v{};
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &v);
        std::string want = term_cell_utf8(cell);
        uint32_t cp = decode_utf8(want);
        // A cell whose text is a C1 code must appear as the replacement character, because sent as
        // it is it would act as a control.
        if (cp >= 0x80 && cp < 0xA0) cp = 0xFFFD;
        // libvterm reports an erased cell as character 0, which counts as a blank here; the
        // renderer may clear cells instead of writing spaces.
        ASSERT_EQ(v.chars[0] == 0 ? 32u : v.chars[0], cp) << context << " at " << r << "," << c;
        // Selection inverts the look, so a selected cell that is already reversed shows as normal.
        const bool reverse = ((cell.attr & TCELL_REVERSE) != 0) != ((cell.attr & TCELL_SELECTED) != 0);
        ASSERT_EQ(v.attrs.reverse != 0, reverse) << context << " at " << r << "," << c;
        ASSERT_EQ(v.attrs.underline != 0, (cell.attr & TCELL_UNDERLINE) != 0) << context << " at " << r << "," << c;
        const int shade = (cell.attr & TCELL_SHADE) ? 1 : 0;
        if (cell.fg == 16) {
          ASSERT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&v.fg)) << context << " at " << r << "," << c;
        } else {
          // The table keeps red in the low byte: 0x0000FF is pure red, hence the order in which
          // the libvterm components are packed for the comparison.
          const uint32_t bgr = g_term_colours[cell.fg][shade];
          ASSERT_TRUE(VTERM_COLOR_IS_RGB(&v.fg)) << context;
          ASSERT_EQ(v.fg.rgb.red | v.fg.rgb.green << 8 | v.fg.rgb.blue << 16, bgr) << context << " at " << r << "," << c;
        }
        if (cell.bg == 17) {
          ASSERT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&v.bg)) << context << " at " << r << "," << c;
        } else {
          const uint32_t bgr = g_term_colours[cell.bg][shade];
          ASSERT_TRUE(VTERM_COLOR_IS_RGB(&v.bg)) << context;
          ASSERT_EQ(v.bg.rgb.red | v.bg.rgb.green << 8 | v.bg.rgb.blue << 16, bgr) << context << " at " << r << "," << c;
        }
      }
    }
  }
  // Row and column are zero-based raw bytes. Appending them as single characters keeps a 0 byte,
  // which a C string would end at, and the literal is split because "\x1b1" would be read as one
  // longer hex escape.
  static std::string At(int row, int col) {
    return std::string("\x1b" "1") + static_cast<char>(row) + static_cast<char>(col);
  }

  TermHost table_{};
  HostRenderer r_;
  TermInstance* t_ = nullptr;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

TEST_F(HostRenderTest, RandomChangesShowTheGridWithOnlyOurControls) {
  // The fixed seed makes a failing step come back on the next run.
  std::mt19937 rng(4711);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 300; ++step) {
    const int kind = pick(12);
    std::string w;
    if (kind < 6) {
      w = At(pick(25), pick(132)) + "\x1b" "F" + static_cast<char>(pick(32)) + "\x1b" "B" + static_cast<char>(pick(32)) +
          "\x1b" "6" + static_cast<char>(pick(256) & 0x0D) + "\x1bG" + static_cast<char>(pick(4) == 0 ? 1 : 0);
      for (int i = pick(40); i > 0; --i) w += static_cast<char>(pick(4) == 0 ? 0x80 + pick(128) : 0x20 + pick(96));
      // These are C0, DEL and C1 codes, put in so that only_our_controls has something to catch if
      // the renderer passes a byte through raw.
      if (pick(5) == 0) w += std::string("\x01\x7f\x81\x8d\x8f\x90\x9d", 7);
    } else if (kind == 6) {
      w = At(23, pick(132));
      for (int i = pick(4) + 1; i > 0; --i) w += "line\r\n";
    } else if (kind == 7) {
      w = At(pick(24), pick(132)) + "\x1b" "3" + static_cast<char>(pick(3));
    } else if (kind == 8) {
      w = At(pick(23), 0) + (pick(2) ? "\x1b" "4" : "\x1b" "5");
    } else if (kind == 9) {
      w = pick(2) ? "\x1b[?3h" : "\x1b[?3l";
      w += "\r";
    } else if (kind == 10) {
      static const int SIZES[4][2] = {{25, 132}, {24, 132}, {20, 80}, {30, 140}};
      const int s = pick(4);
      // The new model terminal is blank while the grid still holds text, so the next frame has to
      // draw everything again. Nothing is written to the window in this step.
      Resize(SIZES[s][0], SIZES[s][1], true);
    } else {
      w = At(pick(25), pick(132));
    }
    Write(w);
    const std::string out = Flush();
    std::string why;
    ASSERT_TRUE(only_our_controls(out, &why)) << "step " << step << ": " << why;
    ExpectShown("step " + std::to_string(step));
  }
}

TEST_F(HostRenderTest, OneChangedCellCostsOneMoveAndOneCharacter) {
  // The cursor is parked at row 20, away from the cell changed next, so the second frame needs
  // exactly one move.
  Write(At(0, 0) + "hello" + At(20, 0));
  Flush();
  Write(At(10, 40) + "X");
  // Host addresses count from 1, so row 10 and column 40 become 11;41. The exact match also rules
  // out a colour sequence or a second cursor move.
  EXPECT_EQ(Flush(), "\x1b[11;41HX");
  ExpectShown("one cell");
}

TEST_F(HostRenderTest, AScrollIsAHostScrollAndKeepsTheStatusLine) {
  Write(At(24, 0) + "status" + At(0, 0) + "top" + At(23, 0) + "bottom");
  Flush();
  // The cursor stands on row 23 behind "bottom", so the line feed scrolls rows 0 to 23 and leaves
  // the status text in row 24; as a host region that is 1;24.
  Write("\r\nnew");
  const std::string out = Flush();
  EXPECT_NE(out.find("\x1b[1;24r"), std::string::npos);
  EXPECT_NE(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
  // The bound is far below the cost of repainting 24 rows, so the scroll has to be done by the
  // host.
  EXPECT_LT(out.size(), 40u);
  ExpectShown("scroll");
}

TEST_F(HostRenderTest, ColoursWithout24BitAreTheNearestOf256) {
  Resize(25, 132, false);
  EXPECT_EQ(host_render_colour(&r_, 16, false, false), "39");
  EXPECT_EQ(host_render_colour(&r_, 17, false, true), "49");
  // In the 256-colour cube pure red is 16 + 36 * 5 = 196. Grey 0x80 is 128, which the grey ramp
  // holds exactly at 232 + 12, as 8 + 10 * 12 is 128.
  EXPECT_EQ(host_render_colour(&r_, 12, false, false), "38;5;196");  // 0x0000FF: red
  EXPECT_EQ(host_render_colour(&r_, 8, false, true), "48;5;244");    // grey 0x808080
  r_.truecolor = true;
  EXPECT_EQ(host_render_colour(&r_, 12, false, false), "38;2;255;0;0");
}

// Without 24-bit colour, a colour becomes the nearest of the palette the
// terminal has (terminfo's count): 256, 88, 16, 8, or none at all.
TEST_F(HostRenderTest, ColoursMapDownToTheHostsPalette) {
  Resize(25, 132, false);
  const struct {
    int colours, colour;
    bool background;
    const char* sgr;
  } rows[] = {
      {256, 12, false, "38;5;196"}, {88, 12, false, "38;5;64"}, {16, 12, false, "91"}, {8, 12, false, "31"},
      {16, 8, true, "100"},         {8, 8, true, "47"},          {8, 16, false, "39"}, {0, 12, false, ""},
      {0, 16, false, ""},           {0, 17, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.colours);
    // Set directly on the renderer, so each row tests the mapping without a terminfo entry. With 8
    // colours the default foreground still gives 39, but with none even the defaults give an empty
    // string.
    r_.colours = row.colours;
    EXPECT_EQ(host_render_colour(&r_, row.colour, false, row.background), row.sgr);
  }
  // Without colours a cell's look carries no colour parameter.
  r_.colours = 0;
  Write("\x1b\x46\x0C" "plain");
  EXPECT_NE(Flush().find("\x1b[0m"), std::string::npos);
  // terminfo's count to the palette; no entry for TERM gives 8.
  const int counts[][2] = {{16777216, 256}, {256, 256}, {88, 88}, {100, 88}, {16, 16}, {52, 16},
                           {8, 8},          {15, 8},    {2, 0},   {0, 0},    {-1, 8}};
  // Counts between two palettes round down to the smaller: 100 gives 88, 52 gives 16, and 2 gives
  // no colour at all.
  for (const auto& c : counts) EXPECT_EQ(host_render_palette(c[0]), c[1]) << c[0];
}

// The colour count comes from the terminfo entry TERM names, through the
// library bound at its first use; an unknown TERM gives -1 (the palette's 8).
TEST(HostTerminfo, ColourCountOfTheEntryTermNames) {
  const char* old = getenv("TERM");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  const struct {
    const char* term;
    int colours;
  } rows[] = {{"xterm", 8}, {"vt100", 0}, {"no-such-terminal-here", -1}, {"xterm", 8}};
  // The entry "xterm" is asked for first and again last, so a count remembered from an earlier
  // TERM would show up as a failure.
  for (const auto& row : rows) {
    setenv("TERM", row.term, 1);
    EXPECT_EQ(host_tty_colours(), row.colours) << row.term;
  }
  if (old) setenv("TERM", saved.c_str(), 1); else unsetenv("TERM");
}

TEST_F(HostRenderTest, SmallerHostFollowsTheCursor) {
  Resize(10, 40, true);
  // The text starts in column 70 and leaves the cursor in column 73, so a view of 40 columns must
  // hold both; the bounds below check this without fixing the exact scroll position.
  Write(At(20, 70) + "far");
  Flush();
  EXPECT_LE(r_.top, 20);
  EXPECT_GT(r_.top + 10, 20);
  EXPECT_LE(r_.left, 70);
  EXPECT_GT(r_.left + 40, 73);
  EXPECT_EQ(t_->view_top, r_.top);
  ExpectShown("follow");
}

}  // namespace
