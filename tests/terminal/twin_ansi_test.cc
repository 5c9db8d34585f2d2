// The window engine on the shipped ANSI model (decimal cursor addresses)
// drawn into libvterm: the random scripts keep the invariant, and a screen
// widened to 132 columns under existing windows regrows the row sequences
// whose addresses take a third digit.
#include "twin_fixture.h"

using namespace twin_test;

class TwinAnsi : public TwinNative {
 protected:
  bool Ansi() const override { return true; }
};

TEST_F(TwinAnsi, RandomScriptsKeepTheScreenEqualToTheStack) {
  Check("start");
  for (unsigned seed : {11u, 12u, 13u, 20261215u}) {
    RandomScript(seed, 600);
    if (HasFailure()) return;
  }
}

TEST_F(TwinAnsi, WideningTheScreenRegrowsRowSequences) {
  Create(2, 24, 10, 40, 1, "under", 7);
  Print("first", 0x02, 0x1E);
  WindowRecord* narrow = Create(2, 5, 20, 2, 0, nullptr, 5, 'n', 0x01, 0x2F);
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(narrow->row_seq_size, twin_row_seq_size(20, 2)) << "the size fixed at creation";
  Check("80 columns");
  // WS: the terminal shows 132 columns; the engine follows.
  vterm_set_size(vt_, 24, 132);
  ASSERT_EQ(twin_resize_screen(24, 132), 1);
  twin_refresh_screen();
  EXPECT_EQ(g_cur_window->below->below->width, 132) << "the base window takes the screen";
  Check("132 columns");
  const int32_t before = narrow->row_seq_size;
  twin_move(narrow, 2, 120);
  // Addresses from column 100 on take a third digit: the sequences did not
  // fit the size fixed at creation and the buffer was made again for them.
  EXPECT_GT(narrow->row_seq_size, before);
  EXPECT_EQ(narrow->buffer_size, twin_buffer_size(2, 20, 0, 0, narrow->row_seq_size));
  uint32_t total = g_twin_world1->buffer_size + g_twin_world2->buffer_size;
  for (const WindowRecord* w = g_cur_window; w != nullptr; w = w->below) total += w->buffer_size;
  EXPECT_EQ(g_twin_memory, total);
  g_cur_window->cur_row = 19;
  Print("ab", 0x04, 0x3C);
  twin_scroll_up_line(0);
  Check("moved to column 120");
  Create(5, 100, 6, 30, 1, "far right", 6);
  Print("wide", 0x01, 0x4E);
  Check("a window past column 100");
  twin_drop_all(1);
  Check("all dropped");
}

TEST_F(TwinAnsi, ClearScreenShortcutLeavesPlainBlanks) {
  // Mend 1 on a real VT: reverse last sent, six windows dropped, the blank
  // base window comes back through CS with plain blanks.
  for (int i = 0; i < 6; ++i) Create(i * 2, i * 5, 6, 20, 1, nullptr, 5, 'w', 0x02, 0x0E);
  uint8_t reverse[256];
  twin_paint_put(reverse, twin_emit_attribute(0x02, reverse));
  twin_paint_flush();
  twin_drop_all(1);
  Check("cleared");
}
