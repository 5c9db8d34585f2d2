// A windowed terminal with the window system initialised: the shipped
// native model drawn into a headless terminal window, or the shipped ANSI
// model (decimal addressing) drawn into libvterm; the invariant every
// window operation keeps (the terminal shows the stack); and the seeded
// random scripts that both run.
#pragma once

#include <gtest/gtest.h>
#include <vterm.h>

#include <functional>
#include <map>
#include <random>

#include <cstring>
#include <set>
#include <string>

#include "interpreter/prm.h"
#include "term_fixture.h"
#include "terminal/gui_settings.h"
#include "terminal/term_host_headless.h"
#include "terminal/term_window.h"
#include "terminal/terminal.h"
#include "terminal/window/twin.h"

namespace twin_test {

using term_test::MACHINE_COLOUR;
using term_test::mapped_bits;

// The xterm colour index of each engine colour (K0..KF of the ANSI model).
constexpr int XTERM_INDEX[16] = {0, 12, 10, 14, 9, 13, 11, 7, 8, 4, 2, 6, 1, 5, 3, 15};

// What the DEC special graphics set shows for the ANSI model's G0..GF bytes.
inline uint32_t dec_graphic(uint8_t ch) {
  static const std::map<uint8_t, uint32_t> m = {{'q', 0x2500}, {'x', 0x2502}, {'l', 0x250C}, {'k', 0x2510},
                                                {'m', 0x2514}, {'j', 0x2518}, {'u', 0x2524}, {'t', 0x251C},
                                                {'w', 0x252C}, {'v', 0x2534}, {'n', 0x253C}, {'a', 0x2592}};
  const auto it = m.find(ch);
  return it == m.end() ? ch : it->second;
}

class TwinNative : public term_test::DeviceFixture {
 protected:
  // The ANSI model into libvterm instead of the native one into the
  // terminal window.
  virtual bool Ansi() const { return false; }

  void SetUp() override {
    DeviceFixture::SetUp();
    gui_settings_defaults();
    const TcfgModel m =
        term_test::model_named(term_test::compile(term_test::shipped_sources()), Ansi() ? "XTERM" : "VWINDOW");
    ASSERT_EQ(Prepare(m.def), 1);
    device_.io_buffer = static_cast<uint8_t*>(mem_alloc(2048));
    device_.buffer_size = 2048;
    g_cur_device = &device_;
    if (Ansi()) {
      vt_ = vterm_new(24, 80);
      vterm_set_utf8(vt_, 0);
      vscreen_ = vterm_obtain_screen(vt_);
      vterm_screen_reset(vscreen_, 1);
      s_vt = vt_;
      g_twin_paint_trace = [](const uint8_t* b, int n) { vterm_input_write(s_vt, reinterpret_cast<const char*>(b), static_cast<size_t>(n)); };
    } else {
      term_headless_install(&host_);
      gui_term_font_refcount(1);
      // The window's grid is as wide as 132-column mode; 80 are shown.
      const TermCreatePacket packet{nullptr, 1, 132, 25};
      ASSERT_EQ(gui_term_create(&packet), 1);
      t_ = g_term_instance;
    }
    saved_count_ = g_window_count;
    g_io_status = 0;
    Current();
    ASSERT_EQ(term_init(), 1);
    twin_refresh_screen();
  }
  void TearDown() override {
    g_window_count = saved_count_;
    g_cur_window = nullptr;
    g_twin_paint_trace = nullptr;
    if (vt_ != nullptr) {
      vterm_free(vt_);
      vt_ = nullptr;
      s_vt = nullptr;
    } else {
      gui_term_destroy(nullptr);
      gui_term_font_refcount(0);
      term_headless_install(nullptr);
    }
    gui_settings_defaults();
    g_io_status = 0;
    DeviceFixture::TearDown();
  }

  // A plain or bordered window, painted as the command engine does.
  WindowRecord* Create(int row, int column, int rows, int columns, int border = 0, const char* title = nullptr,
                       int title_pos = 5, uint8_t fill = '.', uint8_t attr = 0x01, uint8_t colour = 0x1E) {
    twin_create_defaults(row, column, rows, columns);
    g_twin_create.border = border;
    g_twin_create.border_type = TWB_GRAPHICS;
    g_twin_create.fill_char = fill;
    g_twin_create.fill_attr = attr;
    g_twin_create.fill_colour = colour;
    g_twin_create.border_colour = 0x4F;
    g_twin_create.border_attr = 0x01;
    g_twin_create.paint_mode = paint_mode_;
    if (select_attr_ != 0 && border) {
      g_twin_create.select_attr = select_attr_;
      g_twin_create.highlighted = 1;
    }
    if (title != nullptr) {
      g_twin_create.title = reinterpret_cast<const uint8_t*>(title);
      g_twin_create.title_len = static_cast<int32_t>(std::strlen(title));
      g_twin_create.title_pos = title_pos;
    }
    if (!twin_create()) return nullptr;
    twin_highlight(g_cur_window->below, 0, 0);
    if (paint_mode_ == 2 && g_cur_window->vis_width > 3 && g_cur_window->vis_height > 3) {
      twin_paint_middle_out(g_cur_window);
    } else {
      twin_paint_top_down(g_cur_window, 0);
    }
    return g_cur_window;
  }
  // Text at the current window's cursor with an attribute and colour, as
  // the output path stores and shows it (no wrap).
  void Print(const std::string& s, uint8_t attr = 0x01, uint8_t colour = 0x0F) {
    WindowRecord* w = g_cur_window;
    const int first = w->cur_col;
    int c = first;
    for (char ch : s) {
      if (c >= w->inner_width) break;
      const int at = (w->inner_row_off + w->cur_row) * w->width + w->inner_col_off + c;
      w->text[at] = static_cast<uint8_t>(ch);
      w->attrs[at] = attr;
      if (w->colours != w->attrs) w->colours[at] = colour;
      ++c;
    }
    twin_write_row_run(first, c);
    w->cur_col = c < w->inner_width ? c : w->inner_width - 1;
    twin_flush_output(w, 1);
  }
  static std::string Name(const char* n) {
    std::string s(n);
    s.resize(8, ' ');
    return s;
  }

  // The cell (r, c) of the terminal against the composed world view's:
  // a description of the difference, or empty.
  std::string CellDiff(int r, int c) {
    const WindowRecord* v = g_twin_world1;
    const int i = r * twin_screen_cols() + c;
    const uint8_t a = v->attrs[i], ch = v->text[i], colour = v->colours[i];
    if (vt_ == nullptr) {
      const TermCell& got = t_->cells[r * t_->grid_cols + c];
      const TermCell want{ch, mapped_bits(a), MACHINE_COLOUR[colour & 15], MACHINE_COLOUR[colour >> 4]};
      const bool same = term_cell_utf8(got) == term_cell_utf8(want) &&
                        (got.attr & (TCELL_SHADE | TCELL_REVERSE | TCELL_UNDERLINE | TCELL_GRAPHICS)) == want.attr &&
                        got.fg == want.fg && got.bg == want.bg;
      if (same) return "";
      return "got '" + term_cell_utf8(got) + "' attr " + std::to_string(got.attr) + " fg " + std::to_string(got.fg) +
             " bg " + std::to_string(got.bg) + ", want '" + term_cell_utf8(want) + "' attr " +
             std::to_string(want.attr) + " fg " + std::to_string(want.fg) + " bg " + std::to_string(want.bg);
    }
    VTermScreenCell got;
    vterm_screen_get_cell(vscreen_, VTermPos{r, c}, &got);
    const uint32_t got_ch = got.chars[0] == 0 ? ' ' : got.chars[0];
    const uint32_t want_ch = (a & 0x20) ? dec_graphic(ch) : ch;
    const bool fg_ok = VTERM_COLOR_IS_INDEXED(&got.fg) && got.fg.indexed.idx == XTERM_INDEX[colour & 15];
    const bool bg_ok = VTERM_COLOR_IS_INDEXED(&got.bg) && got.bg.indexed.idx == XTERM_INDEX[colour >> 4];
    const bool same = got_ch == want_ch && got.attrs.reverse == ((a & 0x02) != 0) &&
                      got.attrs.underline == ((a & 0x04) != 0 ? 1u : 0u) && got.attrs.blink == ((a & 0x08) != 0) &&
                      fg_ok && bg_ok;
    if (same) return "";
    return "got " + std::to_string(got_ch) + " rv " + std::to_string(got.attrs.reverse) + " ul " +
           std::to_string(got.attrs.underline) + " bl " + std::to_string(got.attrs.blink) + " fg " +
           std::to_string(VTERM_COLOR_IS_INDEXED(&got.fg) ? got.fg.indexed.idx : -1) + " bg " +
           std::to_string(VTERM_COLOR_IS_INDEXED(&got.bg) ? got.bg.indexed.idx : -1) + ", want " +
           std::to_string(want_ch) + " attr " + std::to_string(a) + " colour " + std::to_string(colour);
  }
  static int twin_screen_cols() { return g_term_cur.screen->cols; }

  // The invariant: the terminal shows the stack; the pool, the lists, the
  // memory counter and the function-key references agree.
  void Check(const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(g_io_status, 0u) << "error " << g_last_error;
    const TerminalScreenState* s = g_term_cur.screen;
    twin_compose_world(g_twin_world1, 0, g_cur_window);
    const int rows = s->rows, cols = s->cols;
    int bad = 0;
    for (int r = 0; r < rows && bad < 5; ++r) {
      for (int c = 0; c < cols && bad < 5; ++c) {
        if (s->wraps_last_cell && r == rows - 1 && c == cols - 1) continue;  // never sent
        const std::string diff = CellDiff(r, c);
        if (!diff.empty()) {
          ++bad;
          ADD_FAILURE() << "cell " << r << "," << c << ": " << diff;
        }
      }
    }
    std::set<const WindowRecord*> seen;
    std::map<const TwinFkeySet*, int> holders;
    uint32_t memory = g_twin_world1->buffer_size + g_twin_world2->buffer_size;
    int stack = 0, saved = 0;
    for (const WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
      ASSERT_TRUE(seen.insert(w).second);
      ASSERT_EQ(w->below == nullptr ? nullptr : w->below->above, w->below == nullptr ? nullptr : w);
      memory += w->buffer_size;
      if (w->fkeys != nullptr) ++holders[w->fkeys];
      ++stack;
    }
    for (const WindowRecord* w = g_twin_saved; w != nullptr; w = w->below) {
      ASSERT_TRUE(seen.insert(w).second);
      memory += w->buffer_size;
      if (w->fkeys != nullptr) ++holders[w->fkeys];
      ++saved;
    }
    for (auto* w = static_cast<const WindowRecord*>(s->window_free); w != nullptr; w = w->free_link) {
      ASSERT_TRUE(seen.insert(w).second) << "a record is free and in use";
    }
    EXPECT_EQ(stack, s->windows_on_stack);
    EXPECT_EQ(saved, s->windows_saved);
    EXPECT_EQ(twin_free_count() + stack + saved + 2, g_twin_pool_size);
    EXPECT_EQ(memory, g_twin_memory);
    // Every set on the list is held by exactly its count of windows, and no
    // window holds a set that is not on the list.
    size_t listed = 0;
    for (auto* set = static_cast<const TwinFkeySet*>(s->fkey_sets); set != nullptr; set = set->next) {
      ++listed;
      EXPECT_EQ(set->refs, holders.count(set) ? holders[set] : 0) << "function-key set " << set;
    }
    EXPECT_EQ(listed, holders.size()) << "a window holds a set that is not listed";
  }

  // A bordered box or a line in the current window, shown as the command
  // engine shows it.
  void Shape(int row, int column, int rows, int columns, bool hollow, uint8_t attr, uint8_t colour) {
    TwinShape p{};
    p.row = row;
    p.column = column;
    p.rows = rows;
    p.columns = columns;
    p.border_type = TWB_GRAPHICS;
    p.border_attr = attr;
    p.border_colour = colour;
    p.fill_char = '+';
    p.fill_attr = 0x01;
    p.fill_colour = colour;
    p.hollow = hollow;
    if (rows == 1 || columns == 1) {
      p.length = rows == 1 ? columns : rows;
      if (twin_draw_line(&p, rows == 1 ? 0 : 1)) twin_show_rect(&p);
    } else if (twin_draw_box(&p)) {
      if (hollow) {
        twin_show_outline(&p);
      } else {
        twin_show_rect(&p);
      }
    }
  }

  // One seeded random script of `steps` operations, the invariant checked
  // after each; stops at the first failure.
  void RandomScript(unsigned seed, int steps) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    twin_drop_all(1);
    const int cols = g_term_cur.screen->cols;
    for (int step = 0; step < steps; ++step) {
      const int op = pick(0, 16);
      const std::string where = "step " + std::to_string(step) + " op " + std::to_string(op);
      const int stacked = g_term_cur.screen->windows_on_stack;
      WindowRecord* cur = g_cur_window;
      const bool base = (cur->flags & TWF_BASE) != 0;
      if (op <= 2 && stacked < 30) {
        const char* titles[] = {nullptr, "T", "A long title for it"};
        paint_mode_ = static_cast<uint8_t>(pick(1, 3));
        select_attr_ = static_cast<uint8_t>(pick(0, 1) ? 0x02 : 0);
        Create(pick(-5, 22), pick(-10, cols - 5), pick(1, 14), pick(1, 40), pick(0, 1), titles[pick(0, 2)],
               pick(5, 7), static_cast<uint8_t>(pick('a', 'z')), static_cast<uint8_t>(pick(0, 0x1F)),
               static_cast<uint8_t>(pick(0, 255)));
        select_attr_ = 0;
      } else if (op == 3 && !base) {
        twin_drop(cur);
      } else if (op == 4 && stacked > 1) {
        WindowRecord* w = cur;
        for (int n = pick(0, stacked - 1); n > 0 && w->below != nullptr; --n) w = w->below;
        twin_select(w, 1);
      } else if (op == 5 && !base) {
        twin_move(cur, pick(-5, 22), pick(-10, cols - 5));
      } else if (op == 6) {
        cur->cur_row = pick(0, cur->inner_height - 1);
        cur->cur_col = pick(0, cur->inner_width - 1);
        Print(std::string(static_cast<size_t>(pick(1, 20)), static_cast<char>(pick('A', 'Z'))),
              static_cast<uint8_t>(pick(0, 0x3F) & ~0x20), static_cast<uint8_t>(pick(0, 255)));
      } else if (op == 7 && stacked < 30) {
        twin_push(nullptr);
      } else if (op == 8 && !base && g_term_cur.screen->windows_saved < 5) {
        twin_save(cur, nullptr);
      } else if (op == 9 && g_twin_saved != nullptr) {
        twin_restore(g_twin_saved);
      } else if (op == 10) {
        // Output leaves the terminal's cursor at the window's.
        cur->cur_row = pick(0, cur->inner_height - 1);
        twin_flush_output(cur, 1);
        const int how = pick(0, 1) ? 0 : -1;
        twin_scroll_up_line(how);
        if (how == -1) {
          // The two freed rows are the caller's to write.
          for (int r = cur->inner_height - 2; r < cur->inner_height; ++r) {
            cur->cur_row = r;
            twin_write_row_run(0, cur->inner_width);
          }
          twin_flush_output(cur, 1);
        }
      } else if (op == 11) {
        twin_scroll_line(pick(0, 3), pick(0, cur->inner_height - 1));
      } else if (op == 12 && cur->inner_height > 2 && cur->inner_width > 2) {
        const int rows = pick(1, cur->inner_height), columns = pick(1, cur->inner_width);
        Shape(pick(0, cur->inner_height - rows), pick(0, cur->inner_width - columns), rows, columns, pick(0, 1) != 0,
              static_cast<uint8_t>(pick(0, 0x0F)), static_cast<uint8_t>(pick(0, 255)));
      } else if (op == 13) {
        twin_highlight(cur, pick(0, 1), 1);
      } else if (op == 14 && pick(0, 3) == 0) {
        const uint8_t text[3] = {'a', 'b', 'c'};
        twin_fkey_define(cur, pick(1, 4), text, 3);
      } else if (op == 15) {
        // CS, CE and CL of the output path.
        const int row = pick(0, cur->inner_height - 1), column = pick(0, cur->inner_width - 1);
        const int how = pick(0, 2);
        if (how == 0) {
          twin_clear_window(cur);
        } else {
          const int rest = how == 1 ? (cur->inner_height - row) * cur->inner_width - column : cur->inner_width - column;
          twin_clear_cells(row, column, rest);
        }
      } else if (op == 16 && cur->border && !(cur->flags & TWF_AREA)) {
        // Text into a border line, as ESC 2 0xFF 0x80 k puts a title there.
        const int line = pick(1, 4);
        twin_border_line_mode(line, pick(0, line <= 2 ? cur->height - 1 : cur->width - 1));
        Print(std::string(static_cast<size_t>(pick(1, 8)), static_cast<char>(pick('a', 'z'))),
              static_cast<uint8_t>(pick(0, 0x0F)), static_cast<uint8_t>(pick(0, 255)));
        twin_border_line_mode(0, 0);
        twin_flush_output(cur, 1);
      }
      Check(where);
      if (HasFailure()) return;
    }
  }
  HeadlessHost host_;
  TermInstance* t_ = nullptr;
  VTerm* vt_ = nullptr;
  VTermScreen* vscreen_ = nullptr;
  static inline VTerm* s_vt = nullptr;
  uint16_t saved_count_ = 0;
  uint8_t paint_mode_ = 1;  // of the windows Create makes
  uint8_t select_attr_ = 0; // with a select attribute in effect when not 0
};

}  // namespace twin_test
