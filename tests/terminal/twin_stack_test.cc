// The window stack on the native model: named scripts and seeded random
// scripts keep the invariant (the terminal shows the stack), and the
// stack's errors and memory failures leave everything as it was.
#include <functional>
#include <random>
#include <vector>

#include "terminal/window/twin_internal.h"
#include "twin_fixture.h"

using namespace twin_test;

namespace {

struct Script {
  const char* name;
  std::function<void(TwinNative*)> run;
};

}  // namespace

// The using-declarations make protected fixture members public. The scripts are captureless
// lambdas that reach the test through a TwinScripts pointer, and without these lines they could
// not call Create or Check.
class TwinScripts : public TwinNative {
 public:
  using TwinNative::Check;
  using TwinNative::Create;
  using TwinNative::Print;
  using TwinNative::t_;
  using TwinNative::paint_mode_;
  using TwinNative::select_attr_;
  using TwinNative::Shape;
};

// Each script drives the window calls directly and runs Check after a step, so a failure is pinned
// to the step that broke the screen. The label passed to Check appears in the failure trace.
TEST_F(TwinScripts, NamedScriptsKeepTheScreenEqualToTheStack) {
  const std::vector<std::pair<const char*, std::function<void(TwinScripts*)>>> scripts = {
      {"overlaps",
       [](TwinScripts* f) {
         f->Create(2, 2, 8, 30, 0, nullptr, 5, 'a', 0x01, 0x1E);
         f->Check("a");
         f->Create(5, 20, 10, 30, 1, "Two", 5, 'b', 0x03, 0x2C);
         f->Check("b");
         f->Print("hello", 0x04, 0x3A);
         f->Check("print");
         f->Create(1, 10, 6, 12, 1, "Third window", 7, 'c', 0x00, 0x70);
         f->Check("c");
         // A window made without a name gets the stack count at that moment. Only the base window
         // was there when the first one was made, so that one is "1". Name pads it to the eight
         // characters that names are stored in.
         twin_select(twin_find_on_stack(TwinNative::Name("1").c_str()), 1);
         f->Check("select 1");
         twin_drop(g_cur_window);
         f->Check("drop");
       }},
      {"hidden past each edge",
       [](TwinScripts* f) {
         // Rows -3 to 4, so the top border with its title is above the screen and only the lower
         // five rows can show.
         f->Create(-3, 10, 8, 20, 1, "top", 6);
         f->Check("top");
         f->Create(10, -5, 6, 20, 1);
         f->Check("left");
         f->Create(20, 30, 10, 20, 1);
         f->Check("bottom");
         f->Create(5, 70, 6, 20, 1, "right", 7);
         f->Check("right");
         f->Create(30, 100, 5, 5, 0);
         f->Check("off screen");
         twin_drop(g_cur_window);
         f->Check("drop off");
         twin_move(g_cur_window, 0, 0);
         f->Check("move");
         // An exact fit: 18 + 6 rows is 24 and 60 + 20 columns is 80, so the window's last cell is
         // the screen's last cell.
         twin_move(g_cur_window, 18, 60);
         f->Check("move corner");
       }},
      {"viewport moves",
       [](TwinScripts* f) {
         f->Create(3, 3, 10, 30, 1, "view");
         // Entirely outside the 24 by 80 screen until the origin is moved, so it tests that moving
         // the viewport brings hidden windows in.
         f->Create(30, 90, 6, 20, 1);
         twin_move_origin(25, 80);
         f->Check("origin");
         twin_move_origin(0, 0);
         f->Check("back");
       }},
      {"push save restore",
       [](TwinScripts* f) {
         f->Create(4, 4, 8, 30, 1, "orig");
         f->Print("pushed text", 0x02, 0x5B);
         ASSERT_EQ(twin_push(nullptr), 1);
         // The copy starts exactly over its original, so it is moved away to make both take part
         // in the check.
         twin_move(g_cur_window, 10, 40);
         f->Check("pushed and moved");
         ASSERT_EQ(twin_save(g_cur_window, TwinNative::Name("S1").c_str()), 1);
         f->Check("saved");
         ASSERT_EQ(twin_push(nullptr), 1);
         ASSERT_EQ(twin_save(g_cur_window, TwinNative::Name("S2").c_str()), 1);
         f->Check("saved copy");
         twin_restore(twin_find_saved(TwinNative::Name("S1").c_str()));
         f->Check("restored");
         twin_drop_saved(twin_find_saved(TwinNative::Name("S2").c_str()));
         f->Check("dropped saved");
       }},
      {"delete all with 3",
       [](TwinScripts* f) {
         for (int i = 0; i < 3; ++i) f->Create(i * 3, i * 7, 8, 20, 1);
         twin_drop_all(1);
         f->Check("all");
       }},
      {"delete all with 6",
       [](TwinScripts* f) {
         for (int i = 0; i < 6; ++i) f->Create(i * 3, i * 9, 8, 20, i % 2, nullptr, 5, 'x', 0x02, 0x34);
         twin_drop_all(1);
         f->Check("all");
       }},
      {"each paint mode",
       [](TwinScripts* f) {
         for (uint8_t mode = 1; mode <= 3; ++mode) {
           f->paint_mode_ = mode;
           f->Create(mode * 2, mode * 9, 9, 25, 1, "mode");
           // With three rows this fails Create's vis_height > 3 test, so even in mode 2 it is
           // painted top down. The 9 by 25 window before it takes the middle-out path.
           f->Create(mode * 2 + 4, mode * 9 + 4, 3, 40, 0, nullptr, 5, 'o');
           twin_select(g_cur_window->below, 1);
           f->Check("made");
           twin_drop(g_cur_window);
           f->Check("dropped");
           twin_drop(g_cur_window);
         }
         // paint_mode_ belongs to the fixture and outlives the script, so later scripts would
         // inherit mode 3 without this.
         f->paint_mode_ = 1;
       }},
      {"wholly covered drop",
       [](TwinScripts* f) {
         f->Create(5, 5, 4, 10, 0, nullptr, 5, 'u');
         f->Create(3, 3, 10, 20, 1, nullptr, 5, 'o');
         // Raising "1" and then "2" ends in the order they were made. The window of "o" (rows 3 to
         // 12, columns 3 to 22) again hides all of "u" (rows 5 to 8, columns 5 to 14).
         twin_select(twin_find_on_stack(TwinNative::Name("1").c_str()), 0);
         twin_select(twin_find_on_stack(TwinNative::Name("2").c_str()), 0);
         f->Check("covered");
         const std::vector<TermCell> before(f->t_->cells, f->t_->cells + 80 * 25);
         twin_drop(twin_find_on_stack(TwinNative::Name("1").c_str()));
         f->Check("dropped");
         // Dropping a window that nobody can see must not alter the terminal. The raw bytes are
         // compared because CellDiff looks only at selected attribute bits.
         EXPECT_TRUE(std::equal(before.begin(), before.end(), f->t_->cells, [](const TermCell& a, const TermCell& b) {
           return std::memcmp(&a, &b, sizeof a) == 0;
         }));
       }},
      {"boxes and lines",
       [](TwinScripts* f) {
         f->Create(2, 70, 12, 20, 1, "shapes", 6);  // past the right edge
         f->Shape(1, 1, 5, 12, false, 0x01, 0x2E);
         f->Check("filled box");
         // Inner column 8 is screen column 70 + 1 + 8 = 79, so only the left edge of this box is
         // on the screen and the rest is clipped.
         f->Shape(3, 8, 6, 10, true, 0x02, 0x5A);
         f->Check("hollow box, clipped");
         f->Shape(9, 0, 1, 18, false, 0x01, 0x3B);
         f->Shape(0, 17, 10, 1, false, 0x04, 0x1C);
         f->Check("lines");
         f->Create(5, 75, 4, 4);
         // The small window hid part of the shapes. Raising "1" has to bring them back from the
         // window's own buffer, which shows that drawing stored them as well as sending them.
         twin_select(twin_find_on_stack(TwinNative::Name("1").c_str()), 1);
         f->Check("raised over a cover");
       }},
      {"highlight",
       [](TwinScripts* f) {
         f->select_attr_ = 0x02;
         f->Create(2, 2, 8, 30, 1, "one", 7);
         f->Create(5, 20, 8, 30, 1, "two", 5);
         // Create applies select_attr_ to every bordered window, so it is cleared here to keep
         // later scripts free of highlighting.
         f->select_attr_ = 0;
         f->Check("second current");
         EXPECT_EQ(g_cur_window->highlighted, 1);
         EXPECT_EQ(g_cur_window->below->highlighted, 0);
         twin_select(g_cur_window->below, 1);
         f->Check("first raised");
         EXPECT_EQ(g_cur_window->highlighted, 1);
         EXPECT_EQ(g_cur_window->below->highlighted, 0);
         ASSERT_EQ(twin_push(nullptr), 1);  // the highlight moves to the copy
         EXPECT_EQ(g_cur_window->highlighted, 1);
         EXPECT_EQ(g_cur_window->below->highlighted, 0);
         ASSERT_EQ(twin_save(g_cur_window, TwinNative::Name("S").c_str()), 1);
         f->Check("copy saved");
         // Saving the copy takes it off the stack, and the window beneath becomes current and must
         // regain the highlight it lost to the push.
         EXPECT_EQ(g_cur_window->highlighted, 1);
         twin_highlight(g_cur_window, 0, 1);
         f->Check("off");
         twin_restore(twin_find_saved(TwinNative::Name("S").c_str()));
         f->Check("restored");
         EXPECT_EQ(g_cur_window->highlighted, 1);
       }},
      {"regions",
       [](TwinScripts* f) {
         f->Create(2, 2, 12, 40, 1, "region");
         ASSERT_EQ(twin_ioregion_create(3, 2, 10, 4), 1);
         f->Print("inside", 0x01, 0x6F);
         f->Check("region");
         twin_ioregion_delete();
         f->Print("own", 0x01, 0x6F);
         f->Check("own");
         ASSERT_EQ(twin_ioregion_create(3, 2, 10, 4), 1);
         f->Check("same region");
       }},
  };
  for (const auto& [name, run] : scripts) {
    SCOPED_TRACE(name);
    // Scripts look windows up by default names that follow the stack count, so each must start
    // with the base window alone.
    twin_drop_all(1);
    ASSERT_EQ(g_io_status, 0u);
    run(this);
    // A failed ASSERT inside a lambda or Check returns only from that function, so the loop has to
    // ask for it. Plain EXPECT failures let the next script run.
    if (HasFatalFailure()) return;
    Check("end");
  }
}

// The seeds are fixed so that a failure can be replayed. The replay holds only for the same
// compiler and library, since the distribution's results and the order in which pick calls run
// within one argument list are not fixed by the language.
TEST_F(TwinScripts, RandomScriptsKeepTheScreenEqualToTheStack) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 20261214u}) {
    RandomScript(seed, 600);
    if (HasFailure()) return;
  }
}

TEST_F(TwinScripts, ErrorsLeaveTheStackAsItWas) {
  g_io_status = 0;
  twin_create_defaults(0, 0, 128, 256);  // 32768 cells
  EXPECT_EQ(twin_create(), 0);
  EXPECT_EQ(g_last_error, 87);
  g_io_status = 0;
  EXPECT_EQ(twin_resize_screen(128, 256), 0);
  EXPECT_EQ(g_last_error, 87);
  g_io_status = 0;
  // Only the base window is on the stack here, and it can be neither dropped nor saved. Both
  // attempts give error 72.
  twin_drop(g_cur_window);
  EXPECT_EQ(g_last_error, 72);
  g_io_status = 0;
  EXPECT_EQ(twin_save(g_cur_window, nullptr), 0);
  EXPECT_EQ(g_last_error, 72);
  g_io_status = 0;
  EXPECT_EQ(twin_ioregion_create(0, 0, 0, 4), 0);
  EXPECT_EQ(g_last_error, 93);
  g_io_status = 0;
  // Check asserts a zero g_io_status first, so the status of the last expected error has to be
  // cleared before it.
  Check("after errors");
}

TEST_F(TwinScripts, TooManyWindowsIsError71) {
  twin_teardown();
  // The pool also holds the two world views, so 7 records leave 5 for windows. The base window
  // takes one, four creates succeed and the fifth fails.
  g_window_count = 7;  // WINDOWCOUNT 5
  g_io_status = 0;
  // twin_teardown also builds the window system again, with a base window, so this call makes the
  // pool at the new size.
  ASSERT_EQ(twin_teardown(), 1);
  twin_refresh_screen();
  for (int i = 0; i < 4; ++i) ASSERT_NE(Create(i, i, 3, 3), nullptr);
  EXPECT_EQ(Create(9, 9, 3, 3), nullptr);
  EXPECT_EQ(g_last_error, 71);
  g_io_status = 0;
  EXPECT_EQ(twin_push(nullptr), 0);
  EXPECT_EQ(g_last_error, 71);
  g_io_status = 0;
  Check("full pool");
}

TEST_F(TwinScripts, DefaultNamesSkipNamesOnTheStack) {
  twin_release_all();
  g_window_count = 202;  // WINDOWCOUNT 200: names reach three digits
  ASSERT_EQ(term_init(), 1);
  Create(0, 0, 3, 3);  // "1"
  twin_create_defaults(1, 1, 3, 3);
  g_twin_create.name = "3       ";
  ASSERT_EQ(twin_create(), 1);
  g_twin_create.name = nullptr;
  ASSERT_EQ(twin_create(), 1);  // stack count 3 is taken: 4
  ASSERT_EQ(std::string(g_cur_window->name, 8), Name("4"));
  // Before round i the stack holds 4 + i windows and that name is taken, so the next number is
  // used: 5 in round 0 and 124 in round 119.
  for (int i = 0; i < 120; ++i) {
    twin_create_defaults(1, 1, 2, 2);
    ASSERT_EQ(twin_create(), 1) << i;
  }
  EXPECT_EQ(std::string(g_cur_window->name, 8), Name("124"));  // 5 .. 124
}

TEST_F(TwinScripts, FailedAllocationsLeaveEverythingAsItWas) {
  Create(2, 2, 6, 20, 1, "base");
  Check("start");
  const auto state = [] {
    return std::make_tuple(g_cur_window, g_term_cur.screen->windows_on_stack, twin_free_count(), g_twin_memory,
                           mem_block_count());
  };
  const auto before = state();
  const std::vector<TermCell> screen(t_->cells, t_->cells + 80 * 25);
  // Each round makes a later allocation fail, so every point of failure inside twin_create is
  // visited. The loop ends when creation needs fewer than n allocations and succeeds.
  for (int n = 1;; ++n) {
    g_io_status = 0;
    twin_create_defaults(5, 5, 5, 20);
    g_twin_create.title = reinterpret_cast<const uint8_t*>("title");
    g_twin_create.title_len = 5;
    mem_fail_nth_alloc(static_cast<uint32_t>(n));
    const int ok = twin_create();
    // Disarmed at once, so that a pending failure cannot hit an allocation outside the call under
    // test.
    mem_fail_nth_alloc(0);
    if (ok) break;
    ASSERT_EQ(g_last_error, 33);
    ASSERT_EQ(state(), before) << "create, failing allocation " << n;
  }
  g_io_status = 0;
  // Removes the window the last round created, because the push loop compares against the same
  // starting state.
  twin_drop(g_cur_window);
  for (int n = 1;; ++n) {
    g_io_status = 0;
    mem_fail_nth_alloc(static_cast<uint32_t>(n));
    const int ok = twin_push(nullptr);
    mem_fail_nth_alloc(0);
    if (ok) break;
    ASSERT_EQ(g_last_error, 33);
    ASSERT_EQ(state(), before) << "push, failing allocation " << n;
    // A push that fails halfway must not leave the current window linked to a copy that was never
    // finished.
    ASSERT_EQ(g_cur_window->above, nullptr);
  }
  g_io_status = 0;
  // The create loop never paints, and the successful push lies exactly over its original, so the
  // terminal must still hold the first picture.
  EXPECT_TRUE(std::equal(screen.begin(), screen.end(), t_->cells,
                         [](const TermCell& a, const TermCell& b) { return std::memcmp(&a, &b, sizeof a) == 0; }));
  Check("after the loops");
}

TEST_F(TwinScripts, TermInitFailsCleanlyAtEveryAllocation) {
  twin_release_all();
  // Taken with the window system released, so a failed term_init must return to exactly this
  // count.
  const uint32_t blocks = mem_block_count();
  for (int n = 1;; ++n) {
    g_io_status = 0;
    mem_fail_nth_alloc(static_cast<uint32_t>(n));
    const int ok = term_init();
    mem_fail_nth_alloc(0);
    if (ok) break;
    ASSERT_EQ(g_last_error, 33);
    ASSERT_EQ(mem_block_count(), blocks) << "a block leaked at allocation " << n;
    ASSERT_EQ(g_twin_pool, nullptr);
  }
  g_io_status = 0;
  twin_refresh_screen();
  Check("after init");
}

// Title positions 5, 6 and 7 are left, right and centred. One line character stays next to each
// corner, so a 10-column window has room for 10 - 4 = 6 title characters, "A titl".
TEST_F(TwinScripts, BorderedTitledWindowsShowTheirGrid) {
  Create(1, 2, 5, 14, 1, "Left", 5, ' ');
  Create(1, 20, 5, 14, 1, "Right", 6, ' ');
  Create(1, 40, 5, 14, 1, "Mid", 7, ' ');
  Create(1, 60, 5, 10, 1, "A title of full width", 5, ' ');
  // Inner row 1 lies below the top border, so the text lands on screen row 1 + 1 + 1 = 3.
  g_cur_window->cur_row = 1;
  Print("text");
  auto row = [&](int r, int from, int n) {
    std::string s;
    for (int c = from; c < from + n; ++c) s += term_cell_utf8(t_->cells[r * t_->grid_cols + c]);
    return s;
  };
  EXPECT_EQ(row(1, 2, 14), "┌─Left───────┐");
  EXPECT_EQ(row(1, 20, 14), "┌──────Right─┐");
  EXPECT_EQ(row(1, 40, 14), "┌────Mid─────┐");
  EXPECT_EQ(row(1, 60, 10), "┌─A titl─┐");
  EXPECT_EQ(row(3, 60, 10), "│text    │");
  EXPECT_EQ(row(5, 2, 14), "└────────────┘");
  Check("titles");
}

TEST_F(TwinScripts, TeardownLeavesNoBlockBehind) {
  // What a fresh window system holds, then a busy one torn down and made
  // again: saved windows, titles, function-key sets and panels included.
  ASSERT_EQ(twin_teardown(), 1);
  // Counted after a teardown, so both figures describe a system built by the same path and can be
  // compared exactly.
  const uint32_t fresh = mem_block_count();
  Create(2, 2, 8, 30, 1, "titled");
  const uint8_t text[2] = {'o', 'k'};
  ASSERT_EQ(twin_fkey_define(g_cur_window, 2, text, 2), 1);
  ASSERT_EQ(twin_push(nullptr), 1);
  ASSERT_EQ(twin_save(g_cur_window, TwinNative::Name("KEEP").c_str()), 1);
  twin_create_defaults(4, 4, 10, 40);
  g_twin_create.panel_capacity = 2;
  ASSERT_EQ(twin_create(), 1);
  ASSERT_EQ(twin_panel_create(0, 0, 4, 10, 1, "P       "), 1);
  // Shows that the busy system really held more blocks, without which the equality after the
  // teardown would prove little.
  EXPECT_GT(mem_block_count(), fresh);
  ASSERT_EQ(twin_teardown(), 1);
  EXPECT_EQ(mem_block_count(), fresh);
  EXPECT_EQ(g_term_cur.screen->windows_on_stack, 1);
  EXPECT_EQ(g_term_cur.screen->windows_saved, 0);
  twin_refresh_screen();
  Check("rebuilt");
}

TEST_F(TwinScripts, TheLastCellOfAnAutoWrapScreenIsNeverSent) {
  // Rows 20 to 23 and columns 70 to 79, so the window owns the bottom-right cell. Moving it up one
  // row takes that cell away and must clear TWF_LAST_CELL.
  WindowRecord* w = Create(20, 70, 4, 10, 0, nullptr, 5, 'L');
  EXPECT_NE(w->flags & TWF_LAST_CELL, 0);
  EXPECT_EQ(t_->cells[23 * t_->grid_cols + 79].ch, ' ') << "the bottom-right cell was sent";
  EXPECT_EQ(t_->cells[23 * t_->grid_cols + 78].ch, 'L');
  twin_move(w, 19, 70);
  EXPECT_EQ(w->flags & TWF_LAST_CELL, 0);
  Check("moved up");
  // Mode 2 lays the current window over a copy of the other world view.
  twin_compose_world(g_twin_world1, 0, g_cur_window);
  // Changed after the first view was composed, so the Q can reach the second view only from the
  // window itself. Its place there is row 19, column 70.
  w->text[0] = 'Q';
  twin_compose_world(g_twin_world2, 2, nullptr);
  EXPECT_EQ(g_twin_world2->text[19 * 80 + 70], 'Q');
  EXPECT_EQ(std::memcmp(g_twin_world2->text, g_twin_world1->text, 19 * 80), 0);
}

TEST_F(TwinScripts, APaintBiggerThanTheBufferIsError33WithNothingWritten) {
  std::vector<uint8_t> big(static_cast<size_t>(g_twin_paint_cap) + 1, 'x');
  // Empties the buffer first, so that the two sizes are measured against its whole capacity.
  twin_paint_flush();
  EXPECT_EQ(twin_paint_put(big.data(), static_cast<int>(big.size())), 0);
  EXPECT_EQ(g_last_error, 33);
  g_io_status = 0;
  EXPECT_EQ(twin_paint_put(big.data(), g_twin_paint_cap), 1) << "a whole buffer fits";
  twin_paint_flush();
  // The x bytes went to the terminal without belonging to any window, so the screen is redrawn
  // before it is compared with the stack.
  twin_refresh_screen();
  Check("after");
}
