// The window command engine behind the WINDOW statements and WIN(, run
// as BASIC lines on a windowed console: channel 0 is the shipped native
// model drawn by term_driver into the headless terminal window.
//
// Each script in tests/terminal/window_golden/<family>.bas is a list of
// lines: a statement (run as line 10 of a one-line program; its error,
// if any, is recorded), "? EXPR" (R$ = EXPR, recorded in hexadecimal;
// "? STATEMENTS | EXPR" runs the statements first on the same line),
// "=grid" (the terminal's text, attribute and colour planes), "@prm
// DONTCHECKTEXT 0|1", or a "#" comment. After every line the terminal
// must show what the window stack holds. The record is compared with
// <family>.out beside it; VELLUM_GOLDEN_UPDATE=1 rewrites it.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "interpreter/prm.h"
#include "term_fixture.h"
#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_output.h"
#include "terminal/window/twin.h"
#include "tests/terminal/window_session.h"

namespace {

// Keys for the field engine's reads; none left is a time-out.
std::string s_keys;
int scripted_key(DeviceEntry*, uint8_t* out, int, int) {
  if (s_keys.empty()) return 0;
  const uint8_t c = static_cast<uint8_t>(s_keys[0]);
  s_keys.erase(0, 1);
  if (c == 0x1B) {
    g_escape_pending = 1;
    return 0;
  }
  *out = c;
  return 1;
}

class WindowEngine : public WindowSession {
 protected:
  void SetUp() override {
    WindowSession::SetUp();
    std::memset(&device_, 0, sizeof device_);
    std::memcpy(device_.name, "T0", 2);
    device_.device_class = DEVCLASS_TERMINAL;
    device_.window_mode = 1;
    std::memset(&g_term_cur, 0, sizeof g_term_cur);
    gui_settings_defaults();
    const TcfgModel m = term_test::model_named(term_test::compile(term_test::shipped_sources()), "VWINDOW");
    ASSERT_EQ(term_definition_install(&device_, m.def.data(), m.def.size()), 1);
    ASSERT_EQ(term_definition_setup(&device_), 1);
    device_.buffer_size = 2048;
    device_.driver = term_driver;
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    const TermCreatePacket packet{nullptr, 1, 80, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    t_ = g_term_instance;
    saved_count_ = g_window_count;
    g_window_count = 120;
    term_current_set(&device_);
    ASSERT_EQ(term_init(), 1);
    twin_refresh_screen();
    term_mnemonic_reset();
    device_.term_attached = 1;
    // The terminal's current colours, as the driver keeps them: colour
    // words of option strings start from them.
    g_term_colour_fg = static_cast<uint8_t>(g_cur_window->colour & 0x0F);
    g_term_colour_bg = static_cast<uint8_t>(g_cur_window->colour >> 4);
    g_opt_pgcharbase = 192;
    g_prm_dontchecktext = 0;
    AttachChannel0(&device_, term_driver);
  }
  void TearDown() override {
    DetachChannel0();
    g_window_count = saved_count_;
    g_prm_dontchecktext = 0;
    std::memset(&g_term_modes, 0, sizeof g_term_modes);
    term_mnemonic_reset();
    g_cur_window = nullptr;
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
    gui_settings_defaults();
    std::memset(&g_term_cur, 0, sizeof g_term_cur);
    WindowSession::TearDown();
  }


  // The terminal against the stack's composed image: the first cells
  // that differ.
  std::string ScreenDiff() {
    const TerminalScreenState* s = g_term_cur.screen;
    twin_compose_world(g_twin_world1, 0, g_cur_window);
    const WindowRecord* v = g_twin_world1;
    std::string out;
    int bad = 0;
    for (int r = 0; r < s->rows && r < t_->grid_rows && bad < 3; ++r) {
      for (int c = 0; c < s->cols && c < t_->grid_cols && bad < 3; ++c) {
        if (s->wraps_last_cell && r == s->rows - 1 && c == s->cols - 1) continue;
        const int i = r * s->cols + c;
        const TermCell& got = t_->cells[r * t_->grid_cols + c];
        const uint8_t colour = v->colours[i];
        const TermCell want{v->text[i], term_test::mapped_bits(v->attrs[i]), term_test::MACHINE_COLOUR[colour & 15],
                            term_test::MACHINE_COLOUR[colour >> 4]};
        const uint8_t mask = TCELL_SHADE | TCELL_REVERSE | TCELL_UNDERLINE | TCELL_GRAPHICS;
        if (term_cell_utf8(got) != term_cell_utf8(want) || (got.attr & mask) != want.attr || got.fg != want.fg ||
            got.bg != want.bg) {
          ++bad;
          out += " cell " + std::to_string(r) + "," + std::to_string(c);
        }
      }
    }
    return out;
  }

  // The terminal's planes: every text row, then the rows whose attribute
  // or colours are not the plain ones (attribute bits, foreground and
  // background colour numbers as one character each; "." plain).
  std::string Grid() {
    static const char DIGITS[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
    std::string out;
    for (int r = 0; r < t_->grid_rows; ++r) {
      std::string text, attr, fg, bg;
      bool marked = false;
      for (int c = 0; c < t_->grid_cols; ++c) {
        const TermCell& cell = t_->cells[r * t_->grid_cols + c];
        text += cell.ch >= 0x20 && cell.ch < 0x7F ? static_cast<char>(cell.ch) : '?';
        const uint8_t a = cell.attr & 0x1F;
        attr += a == 0 ? '.' : DIGITS[a];
        fg += cell.fg == 15 ? '.' : DIGITS[cell.fg & 31];
        bg += cell.bg == 0 ? '.' : DIGITS[cell.bg & 31];
        marked = marked || a != 0 || cell.fg != 15 || cell.bg != 0;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      char head[8];
      std::snprintf(head, sizeof head, "%02d|", r);
      out += head + text + "\n";
      if (marked) {
        out += "  a " + attr + "\n";
        out += "  f " + fg + "\n";
        out += "  b " + bg + "\n";
      }
    }
    return out;
  }

  // Runs one script: the record.
  std::string Script(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line == "=grid") {
        out += Grid();
        continue;
      }
      if (line.rfind("@keys ", 0) == 0) {
        // The keys the next lines read, in hexadecimal (1B is ESCAPE).
        s_keys.clear();
        for (size_t i = 6; i + 1 < line.size(); i += 2) {
          s_keys += static_cast<char>(std::strtol(line.substr(i, 2).c_str(), nullptr, 16));
        }
        continue;
      }
      if (line.rfind("@prm DONTCHECKTEXT ", 0) == 0) {
        g_prm_dontchecktext = line.back() == '1' ? 1 : 0;
        continue;
      }
      out += "> " + line + "\n";
      int e;
      if (line.rfind("? ", 0) == 0) {
        // "? STATEMENTS | EXPR" runs the statements first on the same line.
        std::string expr = line.substr(2), before;
        if (const size_t bar = expr.find(" | "); bar != std::string::npos) {
          before = expr.substr(0, bar) + "; ";
          expr = expr.substr(bar + 3);
        }
        e = Run({"10 " + before + "R$=" + expr});
        if (e == 0) {
          std::string h;
          char b[4];
          for (unsigned char c : StrVar("R$")) {
            std::snprintf(b, sizeof b, "%02X", c);
            h += b;
          }
          out += "= " + h + "\n";
        }
      } else {
        e = Run({"10 " + line});
      }
      if (e != 0) out += "error " + std::to_string(e) + "\n";
      const std::string diff = ScreenDiff();
      if (!diff.empty()) ADD_FAILURE() << path << ": after " << line << " the screen differs:" << diff;
    }
    return out;
  }

  void Golden(const std::string& family) {
    const std::string base = std::string(VELLUM_WINDOW_GOLDEN_DIR) + "/" + family;
    const std::string got = Script(base + ".bas");
    const char* update = std::getenv("VELLUM_GOLDEN_UPDATE");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(base + ".out", std::ios::binary) << got;
      return;
    }
    EXPECT_EQ(term_test::read_text(base + ".out"), got) << family << " (VELLUM_GOLDEN_UPDATE=1 rewrites it)";
  }

  DeviceEntry device_{};
  HeadlessHost host_{};
  TermInstance* t_ = nullptr;
  uint16_t saved_count_ = 0;
};

TEST_F(WindowEngine, CreateDeleteSelectPop) { Golden("create"); }
TEST_F(WindowEngine, SaveAndRestore) { Golden("save_restore"); }
TEST_F(WindowEngine, FunctionKeys) { Golden("fkeys"); }
TEST_F(WindowEngine, Shapes) { Golden("shapes"); }
TEST_F(WindowEngine, Resize) { Golden("resize"); }
TEST_F(WindowEngine, ScrollRegionsAndPanels) { Golden("scroll_panels"); }
TEST_F(WindowEngine, PutWithMaps) { Golden("put"); }
TEST_F(WindowEngine, PutFamilies) { Golden("put_families"); }
TEST_F(WindowEngine, Queries) { Golden("queries"); }
TEST_F(WindowEngine, AttributesColoursAndInformation) { Golden("attributes"); }

}  // namespace

namespace {

// The key entries of a window's set, in order.
std::string Keys(const WindowRecord* w) {
  if (w == nullptr || w->fkeys == nullptr) return "none";
  return std::string(reinterpret_cast<const char*>(w->fkeys->defs), w->fkeys->size);
}

TEST_F(WindowEngine, FunctionKeySetsAreCopiedBeforeTheyChange) {
  ASSERT_EQ(Run({"10 WINDOWFKEYS ($0203414243$+$010158$)"}), 0);
  // Rewritten in key order.
  EXPECT_EQ(Keys(g_cur_window), std::string("\x01\x01X\x02\x03" "ABC", 8));
  ASSERT_EQ(Run({"10 WINDOWCREATE (10,5,0,0)\"NAME=A\""}), 0);
  ASSERT_EQ(Run({"10 WINDOWCREATE (10,5,20,0)\"NAME=B\""}), 0);
  char a[8] = {'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, b[8] = {'B', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const TwinFkeySet* shared = twin_find_on_stack(a)->fkeys;
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->refs, 3);
  // A's change leaves the others' set as it was; an empty text deletes.
  ASSERT_EQ(Run({"10 WINDOWFKEYS ($0201$+\"Q\"+$0100$)\"NAME=A\""}), 0);
  EXPECT_EQ(Keys(twin_find_on_stack(a)), std::string("\x02\x01Q", 3));
  EXPECT_EQ(Keys(twin_find_on_stack(b)), std::string("\x01\x01X\x02\x03" "ABC", 8));
  EXPECT_EQ(twin_find_on_stack(b)->fkeys->refs, 2);
  // An empty string removes the window's set.
  ASSERT_EQ(Run({"10 WINDOWFKEYS (\"\")\"NAME=B\""}), 0);
  EXPECT_EQ(Keys(twin_find_on_stack(b)), "none");
  EXPECT_EQ(g_cur_window->below->below->fkeys->refs, 1);
}

}  // namespace

namespace {

// Packets that no statement builds reach the engine too (a damaged I/O
// buffer, a caller of operation 25): each ends in its error, nothing is
// read past the packet and the screen stays the stack's.
TEST_F(WindowEngine, MalformedPacketsEndInTheirErrors) {
  const auto send = [&](int group, int sub, std::initializer_list<int> operands) {
    std::vector<uint8_t> p = {0, 0, 0x1B, 'W', 'I', 1, 0, 0, 2, static_cast<uint8_t>(group), static_cast<uint8_t>(sub)};
    for (int b : operands) p.push_back(static_cast<uint8_t>(b));
    const size_t n = p.size() - 2;
    p[0] = p[6] = static_cast<uint8_t>(n >> 8);
    p[1] = p[7] = static_cast<uint8_t>(n);
    std::memcpy(g_io_buffer, p.data(), p.size());
    g_io_op = CHAN_OP_TERM_WINDOW;
    g_cur_device = &device_;
    term_driver();
    g_cur_device = nullptr;
    return g_io_status == 0 ? 0 : static_cast<int>(static_cast<uint16_t>(g_last_error));
  };
  EXPECT_EQ(send(0, 0, {0, 10, 0, 5}), 89);                      // CREATE without its origin
  EXPECT_EQ(send(0, 0, {0, 10, 0, 5, 0, 1, 0, 1, 2, 9, 'A'}), 89);  // a title record cut short
  EXPECT_EQ(send(0, 0, {0, 10, 0, 5, 0xFF, 0xFB, 0, 1}), 87);    // a negative column
  EXPECT_EQ(send(0, 5, {0xFF, 0xFB, 0, 1}), 87);                 // MOVE to a negative column
  EXPECT_EQ(send(0, 16, {0, 0, 40, 0, 1}), 89);                  // PUT: the image runs past the packet
  EXPECT_EQ(send(0, 8, {4, 1, '0'}), 89);                        // FKEYS without its 0 byte
  EXPECT_EQ(send(0, 2, {4, 9, 'A'}), 89);                        // a name longer than 8
  EXPECT_EQ(send(0, 21, {0, 0, 0, 0, 0xFF, 0xF0, 0, 1, 'A'}), 94);  // a count below -4
  EXPECT_EQ(send(0, 0x8B, {7, 0x80, 0}), 0);                     // SCROLL DOWN -32768: up, limited
  EXPECT_EQ(send(0, 40, {}), 65535);
  EXPECT_EQ(send(0, 32, {}), 65535);
  EXPECT_EQ(send(1, 8, {0, 0}), 89);                             // GETTEXTCHAR without its count
  // Sub-command 2 and those above 16 answer nothing: the packet stays.
  EXPECT_EQ(send(1, 2, {}), 0);
  EXPECT_EQ(mem_load_be_word(g_io_buffer + 6), 9);
  EXPECT_EQ(ScreenDiff(), "");
}

}  // namespace

namespace {

// An answer longer than the I/O buffer grows it (its head written again),
// and comes back whole.
TEST_F(WindowEngine, AnswersGrowTheIoBuffer) {
  mem_free(g_io_buffer);
  g_io_buffer = nullptr;
  g_io_buffer_cap = 0;
  ASSERT_EQ(buf_io_reserve(64), 0);
  ASSERT_EQ(Run({"10 R$=WIN(GETSCREEN)"}), 0);
  const std::string screen = StrVar("R$");
  ASSERT_EQ(screen.size(), 4u + 3u * (2u + 80u * 24u));
  EXPECT_EQ(screen.substr(0, 6), std::string("\x00\x03\x07\x80\x00\x00", 6));
  EXPECT_GE(g_io_buffer_cap, 11u + screen.size());
}

}  // namespace

namespace {

TEST_F(WindowEngine, FieldsShowAndEdit) {
  const TermReadChar saved = g_term_read_char;
  g_term_read_char = scripted_key;
  Golden("fields");
  g_term_read_char = saved;
  g_escape_pending = 0;
  s_keys.clear();
}

}  // namespace
