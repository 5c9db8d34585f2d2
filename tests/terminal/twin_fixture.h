// A windowed terminal on the shipped native model, drawn into a headless
// terminal window, with the window system initialised; and the invariant
// every window operation keeps: the terminal shows the stack.
#pragma once

#include <gtest/gtest.h>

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

class TwinNative : public term_test::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    gui_settings_defaults();
    const TcfgModel m = term_test::model_named(term_test::compile(term_test::shipped_sources()), "VWINDOW");
    ASSERT_EQ(Prepare(m.def), 1);
    device_.io_buffer = static_cast<uint8_t*>(mem_alloc(2048));
    device_.buffer_size = 2048;
    g_cur_device = &device_;
    term_headless_install(&host_);
    gui_term_font_refcount(1);
    const TermCreatePacket packet{nullptr, 1, 80, 25};
    ASSERT_EQ(gui_term_create(&packet), 1);
    t_ = g_term_instance;
    saved_count_ = g_window_count;
    g_io_status = 0;
    Current();
    ASSERT_EQ(term_init(), 1);
    twin_refresh_screen();
  }
  void TearDown() override {
    g_window_count = saved_count_;
    g_cur_window = nullptr;
    gui_term_destroy(nullptr);
    gui_term_font_refcount(0);
    term_headless_install(nullptr);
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
    if (title != nullptr) {
      g_twin_create.title = reinterpret_cast<const uint8_t*>(title);
      g_twin_create.title_len = static_cast<int32_t>(std::strlen(title));
      g_twin_create.title_pos = title_pos;
    }
    if (!twin_create()) return nullptr;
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

  // The invariant: the grid shows the stack; the pool, the lists, the
  // memory counter and the function-key references agree.
  void Check(const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(g_io_status, 0u) << "error " << g_last_error;
    const TerminalScreenState* s = g_term_cur.screen;
    twin_compose_world(g_twin_world1, 0, g_cur_window);
    const WindowRecord* v = g_twin_world1;
    int bad = 0;
    for (int r = 0; r < 24 && bad < 5; ++r) {
      for (int c = 0; c < 80 && bad < 5; ++c) {
        if (r == 23 && c == 79) continue;  // never sent on an auto-wrap model
        const int i = r * 80 + c;
        const TermCell& got = t_->cells[r * t_->grid_cols + c];
        const uint8_t a = v->attrs[i];
        TermCell want{v->text[i], mapped_bits(a), MACHINE_COLOUR[v->colours[i] & 15], MACHINE_COLOUR[v->colours[i] >> 4]};
        if (a & 0x20) want.ch = v->text[i];
        const bool same = term_cell_utf8(got) == term_cell_utf8(want) &&
                          (got.attr & (TCELL_SHADE | TCELL_REVERSE | TCELL_UNDERLINE | TCELL_GRAPHICS)) == want.attr &&
                          got.fg == want.fg && got.bg == want.bg;
        if (!same) {
          ++bad;
          ADD_FAILURE() << "cell " << r << "," << c << ": got '" << term_cell_utf8(got) << "' attr "
                        << int(got.attr) << " fg " << int(got.fg) << " bg " << int(got.bg) << ", want '"
                        << term_cell_utf8(want) << "' attr " << int(want.attr) << " fg " << int(want.fg) << " bg "
                        << int(want.bg);
        }
      }
    }
    std::set<const WindowRecord*> seen;
    uint32_t memory = g_twin_world1->buffer_size + g_twin_world2->buffer_size;
    int stack = 0, saved = 0;
    for (const WindowRecord* w = g_cur_window; w != nullptr; w = w->below) {
      ASSERT_TRUE(seen.insert(w).second);
      ASSERT_EQ(w->below == nullptr ? nullptr : w->below->above, w->below == nullptr ? nullptr : w);
      memory += w->buffer_size;
      ++stack;
    }
    for (const WindowRecord* w = g_twin_saved; w != nullptr; w = w->below) {
      ASSERT_TRUE(seen.insert(w).second);
      memory += w->buffer_size;
      ++saved;
    }
    for (auto* w = static_cast<const WindowRecord*>(s->window_free); w != nullptr; w = w->free_link) {
      ASSERT_TRUE(seen.insert(w).second) << "a record is free and in use";
    }
    EXPECT_EQ(stack, s->windows_on_stack);
    EXPECT_EQ(saved, s->windows_saved);
    EXPECT_EQ(twin_free_count() + stack + saved + 2, g_twin_pool_size);
    EXPECT_EQ(memory, g_twin_memory);
  }

  HeadlessHost host_;
  TermInstance* t_ = nullptr;
  uint16_t saved_count_ = 0;
  uint8_t paint_mode_ = 1;  // of the windows Create makes
};

}  // namespace twin_test
