// Drawing, areas and information on the native model: scrolling, panels,
// the information record, maps, function keys and the two mended faults
// (attribute before the clear-screen shortcut, row sequences that outgrow
// their area).
#include <vector>

#include "twin_fixture.h"
#include "values/memory.h"

using namespace twin_test;

// Adds nothing to the fixture: unlike TwinAnsi it leaves Ansi() as TwinNative answers it. The
// expected byte strings below depend on that, since they hold native addresses with the row and
// column as single raw bytes.
class TwinDrawing : public TwinNative {};

TEST_F(TwinDrawing, ScrollsKeepTheScreenEqualToTheStack) {
  // The base window covers the screen: with the cursor on its last row the
  // terminal scrolls itself.
  for (int r = 0; r < 24; ++r) {
    g_cur_window->cur_row = r;
    g_cur_window->cur_col = 0;
    // Each of the 24 rows gets its own letter, 'a' to 'x', so a row that a scroll puts in the
    // wrong place differs from its neighbours. The longest text is 7 + 70 = 77 characters, short
    // of the 80 columns, so printing never reaches the right edge.
    Print("line " + std::to_string(r) + std::string(70, static_cast<char>('a' + r % 26)), 0x01,
          static_cast<uint8_t>(0x10 + r % 8));
  }
  Check("filled");
  const size_t sent_before = host_.calls.size();
  (void)sent_before;
  g_cur_window->cur_row = 23;
  twin_scroll_up_line(0);
  Check("terminal scrolled");
  twin_scroll_up_line(-1);  // the two freed rows are the caller's to write
  for (int r : {22, 23}) {
    g_cur_window->cur_row = r;
    twin_write_row_run(0, 80);
  }
  twin_flush_output(g_cur_window, 1);
  Check("two lines");
  // A partial bordered window repaints its inner rows.
  Create(3, 10, 8, 30, 1, "scroll", 5, 'p');
  // The border takes one row at the top and one at the bottom, so a window of 8 rows has inner
  // rows 0 to 5.
  for (int r = 0; r < 6; ++r) {
    g_cur_window->cur_row = r;
    g_cur_window->cur_col = 0;
    Print("row " + std::to_string(r), static_cast<uint8_t>(r & 0x07), static_cast<uint8_t>(0x21 + r));
  }
  twin_scroll_up_line(0);
  Check("partial up");
  // The scrolls add up: each direction starts from what the one before it left, with a comparison
  // after each step.
  for (int d = 0; d < 4; ++d) {
    twin_scroll_line(d, 1);
    Check("direction " + std::to_string(d));
  }
  // A region scrolls row by row inside its window.
  ASSERT_EQ(twin_ioregion_create(2, 1, 10, 3), 1);
  Print("in region", 0x02, 0x3C);
  twin_scroll_up_line(0);
  Check("region");
}

TEST_F(TwinDrawing, PanelsSelectAndDeleteWithTheSlotMove) {
  twin_create_defaults(2, 2, 14, 50);
  g_twin_create.border = 1;
  g_twin_create.panel_capacity = 3;
  g_twin_create.border_type = TWB_GRAPHICS;
  g_twin_create.fill_char = '.';
  ASSERT_EQ(twin_create(), 1);
  twin_paint_top_down(g_cur_window, 0);
  ASSERT_EQ(twin_panel_create(0, 0, 4, 20, 1, "P1      "), 1);
  Print("one", 0x01, 0x1F);
  ASSERT_EQ(twin_panel_create(5, 0, 4, 20, 0, "P2      "), 1);
  Print("two", 0x01, 0x2F);
  ASSERT_EQ(twin_panel_create(0, 25, 6, 20, 1, "P3      "), 1);
  Print("three", 0x01, 0x3F);
  // Three panels already fill panel_capacity, so a fourth with a new name is refused with error
  // 71. g_io_status is set back to 0 after each expected failure, so that what follows starts from
  // a clear status.
  EXPECT_EQ(twin_panel_create(8, 25, 3, 3, 0, "P4      "), 0);
  EXPECT_EQ(g_last_error, 71);
  g_io_status = 0;
  EXPECT_EQ(twin_panel_create(8, 25, 3, 3, 0, "P3      "), 0);
  g_io_status = 0;
  Check("three panels");
  WindowRecord* w = g_cur_window;
  ASSERT_EQ(w->selected_panel, 2);
  ASSERT_EQ(twin_panel_delete(0), 1);  // P3 moves into slot 0 and stays selected
  EXPECT_EQ(w->panel_count, 2);
  // Deleting a panel does not keep the slot order. Slots P1, P2, P3 become P3, P2: the last panel
  // fills the hole. The selection has to follow it from 2 to 0, because with two panels left slot
  // 2 no longer exists.
  EXPECT_EQ(twin_find_panel(w, "P3      "), 0);
  EXPECT_EQ(w->selected_panel, 0);
  Print("again", 0x04, 0x4E);
  Check("after delete");
  // No slot 5 exists with two panels left. Selecting such a number turns the panel selection off:
  // TWF_AREA is cleared and the next Print goes to the window's own area.
  twin_panel_select(5, 0);
  EXPECT_EQ(w->flags & TWF_AREA, 0);
  Print("own area");
  Check("own");
}

TEST_F(TwinDrawing, InformationRecordOfABorderedTitledWindow) {
  Create(2, 3, 10, 30, 1, "Info", 5, ' ', 0x01, 0x1E);
  // The order here is column, row, columns, rows, while twin_panel_create takes row, column, rows,
  // columns.
  ASSERT_EQ(twin_ioregion_create(2, 1, 10, 4), 1);
  g_cur_window->cur_col = 3;
  g_cur_window->cur_row = 1;
  uint8_t rec[TWIN_INFO_SIZE];
  ASSERT_EQ(twin_info_record(g_cur_window, rec), TWIN_INFO_SIZE);
  // Starts as all zeros, so a byte not set below is expected to be zero in the record, and a stray
  // value there fails the comparison too.
  std::vector<uint8_t> want(TWIN_INFO_SIZE, 0);
  // Two-byte numbers stand in the record with the high byte first.
  const auto put16 = [&](int at, int v) {
    want[at] = static_cast<uint8_t>(v >> 8);
    want[at + 1] = static_cast<uint8_t>(v);
  };
  std::memcpy(want.data(), "1       ", 8);
  put16(8, 3);
  put16(10, 1);
  // The cursor's column on the screen: window column 3, plus 1 for the border, plus region column
  // 2, plus cursor column 3, makes 9. The row below goes the same way: 2 + 1 + 1 + 1 = 5.
  put16(12, 3 + 3 + 3);  // inner screen column: 3 + border + region column 2 ... plus cursor
  put16(14, 2 + 2 + 1);
  put16(16, 3);
  put16(18, 2);
  put16(20, 30);
  put16(22, 10);
  // The region's origin is counted from the window's outer corner, so the border adds one to each:
  // column 2 becomes 3 and row 1 becomes 2.
  put16(24, 3);
  put16(26, 2);
  put16(28, 10);
  put16(30, 4);
  put16(32, 80);
  put16(34, 24);
  want[36] = 0x01;
  want[37] = 0x01;
  want[39] = 0x1E;
  want[40] = 0x4F;
  want[41] = 0x1E;
  want[43] = 0x80 | 0x40 | 0x20 | 0x10;
  put16(47, 2);
  put16(49, 2);
  want[53] = 0x80 | 0x08;
  want[57] = 0x80 | 0x40 | 0x20 | 0x10 | 0x08 | 0x04 | 0x02 | 0x01;
  want[58] = 0x80 | 0x40 | 0x20 | 0x10 | 0x08 | 0x04 | 0x02;
  // Taken from the live counter, because the figure depends on the buffer sizes of the windows and
  // of both worlds.
  mem_store_be_dword(want.data() + 61, g_twin_memory);
  std::memcpy(want.data() + 65, "VWINDOW ", 8);
  std::memset(want.data() + 73, ' ', 64);
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + TWIN_INFO_SIZE), want);
}

TEST_F(TwinDrawing, SelectedPanelSetsItsFlag) {
  twin_create_defaults(2, 3, 10, 30);
  g_twin_create.border = 1;
  g_twin_create.panel_capacity = 1;
  ASSERT_EQ(twin_create(), 1);
  ASSERT_EQ(twin_panel_create(1, 1, 4, 10, 0, "P       "), 1);
  uint8_t rec[TWIN_INFO_SIZE];
  twin_info_record(g_cur_window, rec);
  // The mask picks two bits. 0x10, which is set in the record of the window with an I/O region
  // above, must be off here, and 0x02 must be on for the selected panel.
  EXPECT_EQ(rec[43] & 0x12, 0x02);
  EXPECT_EQ(rec[46], 1);  // panel count
  EXPECT_EQ(rec[28] << 8 | rec[29], 10);
}

TEST_F(TwinDrawing, ClearScreenShortcutSendsThePlainAttributeFirst) {
  // Six windows dropped at once with reverse last sent: the base window is
  // all plain blanks and comes back through CS.
  for (int i = 0; i < 6; ++i) Create(i * 2, i * 5, 6, 20, 1, nullptr, 5, 'w', 0x02, 0x2E);
  uint8_t reverse[256];
  // The arguments are evaluated before the call, so twin_emit_attribute has filled the array and
  // returned its length by the time twin_paint_put reads it.
  twin_paint_put(reverse, twin_emit_attribute(0x02, reverse));
  twin_paint_flush();
  // The test only means something if the terminal was really left in reverse, so this is checked
  // before the windows are dropped.
  ASSERT_EQ(g_term_modes.attribute_sent, 0x02);
  twin_drop_all(1);
  Check("cleared");
  for (int c = 0; c < 10; ++c) EXPECT_EQ(t_->cells[c].attr & TCELL_REVERSE, 0) << c;
}

TEST_F(TwinDrawing, RowSequencesThatOutgrowTheirAreaRegrowTheBuffer) {
  // Twenty rows of two columns: one counted address per row does not fit
  // (rows + 2) x S + 3 x columns.
  WindowRecord* w = Create(2, 70, 20, 2, 0, nullptr, 5, 'n');
  ASSERT_NE(w, nullptr);
  EXPECT_GT(w->row_seq_size, twin_row_seq_size(20, 2));
  EXPECT_EQ(w->buffer_size, twin_buffer_size(2, 20, 0, 0, w->row_seq_size));
  twin_move(w, 3, 60);
  Print("ok");
  Check("moved");
  // Fails the first allocation, then the second, and so on, until n is larger than the number of
  // allocations the call makes and it succeeds. After each failure the window must keep its buffer
  // size and the block count must be as before.
  for (int n = 1;; ++n) {  // the regrowth's own allocation failing
    g_io_status = 0;
    const uint32_t blocks = mem_block_count();
    const int32_t size = w->buffer_size;
    mem_fail_nth_alloc(static_cast<uint32_t>(n));
    const int ok = twin_realloc_buffer(w, w->width, w->height, w->row_seq_size + 40);
    // Disarmed before anything else runs, so that a countdown that was not used up cannot hit a
    // later allocation.
    mem_fail_nth_alloc(0);
    if (ok) break;
    EXPECT_EQ(g_last_error, 33);
    EXPECT_EQ(w->buffer_size, size);
    EXPECT_EQ(mem_block_count(), blocks);
  }
  g_io_status = 0;
  twin_row_sequences(w);
  Check("regrown");
}

TEST_F(TwinDrawing, DifferenceOfOneCellRepaintsThatCell) {
  std::string sent;
  // A lambda without captures can use a static variable but not a local one, so the hook reaches
  // the string through this pointer. The hook must be cleared before the string goes out of scope.
  static std::string* s_sent;
  s_sent = &sent;
  g_twin_paint_trace = [](const uint8_t* b, int n) { s_sent->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n)); };
  // Both worlds are composed from the same windows, so they are equal until the one cell is
  // changed. That cell is the last column of row 5, index 5 * 80 + 79 = 479.
  twin_compose_world(g_twin_world1, 0, g_cur_window);
  twin_compose_world(g_twin_world2, 0, g_cur_window);
  g_twin_world2->text[5 * 80 + 79] = 'Z';
  twin_refresh_diff();
  twin_paint_flush();
  g_twin_paint_trace = nullptr;
  // One address and one character (the modes are already right).
  EXPECT_EQ(sent, std::string("\x1b" "1") + char(5) + char(79) + "Z");
  EXPECT_EQ(t_->cells[5 * t_->grid_cols + 79].ch, 'Z');
}

TEST_F(TwinDrawing, MapsCarryLineGraphicsAsCodes) {
  Create(1, 1, 5, 10);
  const uint8_t base = g_opt_pgcharbase;
  const uint8_t text[3] = {'a', static_cast<uint8_t>(base + 1), 'b'};
  ASSERT_EQ(twin_put_map(g_cur_window, text, 1, 2, 3, 0), 1);
  WindowRecord* w = g_cur_window;
  // The map starts at column 2, so its second character, the line graphic, is at column 3: cell 1
  // * 10 + 3 = 13. The cell holds the screen's graphics character with 0x20 in its attribute, and
  // reading the map back must give the code again.
  const int at = 1 * w->width + 3;
  EXPECT_EQ(w->text[at], g_term_cur.screen->graphics[1]);
  EXPECT_EQ(w->attrs[at] & 0x20, 0x20);
  // A run that continues on the next row is shown as the put wrote it.
  const uint8_t run[12] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 'x', 'y'};
  // Starting at column 5 of a window 10 wide, five characters fit on row 2 and the other seven go
  // to columns 0 to 6 of row 3.
  ASSERT_EQ(twin_put_map(g_cur_window, run, 2, 5, 12, 0), 1);
  twin_show_cells(1, 2, 3);
  twin_show_cells(2, 5, 12);
  Check("shown");
  uint8_t out[16];
  ASSERT_EQ(twin_get_maps(out, sizeof out, 1, 2, 3, 1, 0), 3);
  EXPECT_EQ(std::memcmp(out, text, 3), 0);
  // Three rows of three cells need 9 bytes, more than the 4 offered.
  EXPECT_EQ(twin_get_maps(out, 4, 1, 2, 3, 3, 1), -1);  // no room: nothing written past 4
  EXPECT_EQ(g_last_error, 33);
  g_io_status = 0;
  // The window has 5 * 10 = 50 cells. Row 4, column 9 is cell 49, so two cells would end at 51;
  // from column 8 they end at exactly 50, which is allowed.
  EXPECT_FALSE(twin_check_range(4, 9, 2));
  EXPECT_TRUE(twin_check_range(4, 8, 2));
  // A head of 4 bytes, then three maps of 50 cells with two bytes more for each: 4 + 3 * 52 = 160.
  std::vector<uint8_t> contents(4 + 3 * (2 + 50));
  EXPECT_EQ(twin_get_contents(contents.data(), static_cast<int>(contents.size()), w), 4 + 3 * 52);
  EXPECT_EQ(contents[1], 3);
  EXPECT_EQ(contents[3], 50);
}

TEST_F(TwinDrawing, FunctionKeyTextGoesInFrontOfTheUnreadInput) {
  TermInputRing ring{};
  ASSERT_EQ(term_ring_init(&ring, 8), 1);
  for (uint8_t c : {'x', 'y'}) term_ring_put(&ring, c);
  const char* text = "hello";
  ASSERT_EQ(twin_fkey_define(g_cur_window, 3, reinterpret_cast<const uint8_t*>(text), 5), 1);
  Create(2, 2, 4, 4);  // inherits the set
  EXPECT_EQ(g_cur_window->fkeys, g_cur_window->below->fkeys);
  EXPECT_EQ(g_cur_window->fkeys->refs, 2);
  EXPECT_EQ(twin_fkey_text(&ring, 4), 0);
  ASSERT_EQ(twin_fkey_text(&ring, 3), 1);
  std::string got;
  uint8_t b;
  while (term_ring_get(&ring, &b)) got += static_cast<char>(b);
  EXPECT_EQ(got, "helloxy");
  // A text longer than the ring's room is cut.
  std::string longer(300, 'k');
  ASSERT_EQ(twin_fkey_define(g_cur_window, 9, reinterpret_cast<const uint8_t*>(longer.data()), 255), 1);
  // Fills the ring until it refuses a byte. Taking 100 out then leaves at most 100 places for a
  // text of 255, so the text must be cut, and the ring must end full up to its reserve.
  while (term_ring_put(&ring, 'q')) {
  }
  for (int i = 0; i < 100; ++i) term_ring_get(&ring, &b);
  ASSERT_EQ(twin_fkey_text(&ring, 9), 1);
  EXPECT_EQ(ring.count + ring.reserve, ring.size);
  EXPECT_NE(g_cur_window->fkeys, g_cur_window->below->fkeys) << "the shared set was copied before the change";
  twin_drop(g_cur_window);
  // The base window's set is back to one user: the copy gave up the share, and dropping the upper
  // window must not take another one from it.
  EXPECT_EQ(g_cur_window->fkeys->refs, 1);
  EXPECT_EQ(twin_fkey_text(&ring, 9), 0) << "the base window's set never had key 9";
}

namespace {
std::string g_traced;
void trace(const uint8_t* bytes, int n) { g_traced.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)); }

// The rows of the native addresses (ESC '1' row column) in the bytes.
std::vector<int> address_rows(const std::string& s) {
  std::vector<int> rows;
  // Each address is four bytes, and the step over it keeps a row or column byte from being taken
  // for the start of another. The casts matter because char may be signed.
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0x1B && s[i + 1] == '1') {
      rows.push_back(static_cast<uint8_t>(s[i + 2]));
      i += 3;
    }
  }
  return rows;
}
}  // namespace

TEST_F(TwinDrawing, PaintOrders) {
  g_twin_paint_trace = trace;
  struct Case {
    int rows;
    // Window rows in the order they are painted. An even count starts at the upper of the two
    // middle rows, so 4 rows give 1, 2, 0, 3.
    std::vector<int> middle_out;
  };
  for (const Case& c : {Case{4, {1, 2, 0, 3}}, Case{5, {2, 1, 3, 0, 4}}}) {
    twin_create_defaults(10, 10, c.rows, 8);
    ASSERT_EQ(twin_create(), 1);
    g_traced.clear();
    twin_paint_middle_out(g_cur_window);
    std::vector<int> got = address_rows(g_traced);
    got.pop_back();  // the cursor at the end
    for (int& r : got) r -= 10;
    EXPECT_EQ(got, c.middle_out);
    Check("middle-out");
  }
  twin_compose_world(g_twin_world2, 0, g_cur_window);
  g_traced.clear();
  // Five rows from row 3 on are rows 3 to 7, taken in turn from the top and the bottom until row 5
  // is left in the middle.
  twin_paint_outside_in(g_twin_world2, 3, 0, 5, 10);
  twin_paint_flush();
  EXPECT_EQ(address_rows(g_traced), (std::vector<int>{3, 7, 4, 6, 5}));
  g_twin_paint_trace = nullptr;
}

TEST_F(TwinDrawing, CircleInSpiralsWithLineFeedsBackspacesAndCursorUp) {
  g_twin_paint_trace = trace;
  // A 4 x 6 rectangle of distinct characters in worldv2, modes already sent.
  twin_compose_world(g_twin_world2, 0, g_cur_window);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) g_twin_world2->text[(5 + r) * 80 + 20 + c] = static_cast<uint8_t>('a' + r * 6 + c);
  }
  const auto ch = [](int r, int c) { return std::string(1, static_cast<char>('a' + r * 6 + c)); };
  // The literals are split because a hex escape takes every hex digit that follows, so "\x1b1"
  // would not be ESC and '1'.
  const std::string BS = "\x08", LF = "\x0a", VT = "\x1b" "2\x01";
  std::string want = std::string("\x1b" "1") + char(5) + char(20);
  for (int c = 0; c < 6; ++c) want += ch(0, c);
  // Writing a character leaves the cursor one column to its right, so going down the right side
  // takes one backspace and a line feed for each cell.
  for (int r = 1; r < 4; ++r) want += BS + LF + ch(r, 5);
  // Going left takes two backspaces: one back over the character just written, one more to the
  // cell before it.
  for (int c = 4; c >= 0; --c) want += BS + BS + ch(3, c);
  for (int r = 2; r >= 1; --r) want += BS + VT + ch(r, 0);
  // The inner 2 x 4 starts where the cursor already is.
  for (int c = 1; c <= 4; ++c) want += ch(1, c);
  want += BS + LF + ch(2, 4);
  for (int c = 3; c >= 1; --c) want += BS + BS + ch(2, c);
  g_traced.clear();
  twin_paint_circle_in(g_twin_world2, 5, 20, 4, 6);
  twin_paint_flush();
  EXPECT_EQ(g_traced, want);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_EQ(t_->cells[(5 + r) * t_->grid_cols + 20 + c].ch, 'a' + r * 6 + c);
  }
  // At the right screen edge an address replaces the backspace.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) g_twin_world2->text[(5 + r) * 80 + 74 + c] = static_cast<uint8_t>('A' + r * 6 + c);
  }
  g_traced.clear();
  twin_paint_circle_in(g_twin_world2, 5, 74, 4, 6);
  twin_paint_flush();
  // After a character in column 79 the cursor has no column 80 to stand on, so a backspace would
  // not lead back to column 79. The step from row 5 to row 6 must therefore be a full address.
  EXPECT_NE(g_traced.find(std::string("\x1b" "1") + char(6) + char(79)), std::string::npos);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_EQ(t_->cells[(5 + r) * t_->grid_cols + 74 + c].ch, 'A' + r * 6 + c);
  }
  g_twin_paint_trace = nullptr;
}

TEST_F(TwinDrawing, RepaintOfTheInnerRowsSendsTheStoredRowStarts) {
  std::string sent;
  static std::string* s_sent;
  s_sent = &sent;
  Create(10, 10, 5, 8, 1);
  WindowRecord* w = g_cur_window;
  const std::string starts(reinterpret_cast<const char*>(w->row_starts), static_cast<size_t>(w->row_starts_len));
  // Counted addresses of the three inner rows, column 11.
  std::string want_starts;
  // Each start takes five bytes: the count 4, then ESC, '1', row and column. The second one begins
  // at offset 5, so its '1' is at offset 7.
  for (int r = 11; r <= 13; ++r) want_starts += std::string("\x04\x1b" "1") + char(r) + char(11);
  EXPECT_EQ(starts, want_starts);
  // The stored bytes themselves go out: mark them to see it.
  w->row_starts[7] = '!';  // the second row's
  g_twin_paint_trace = [](const uint8_t* b, int n) { s_sent->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n)); };
  twin_repaint_rows(1, 1, 0);
  g_twin_paint_trace = nullptr;
  // Row 1 alone is sent: its marked start, the six inner cells, then the address of the cursor at
  // the inner origin (11, 11).
  EXPECT_EQ(sent, std::string("\x1b!") + char(12) + char(11) + "......" + "\x1b" "1" + char(11) + char(11));
  w->row_starts[7] = '1';
  twin_refresh_screen();  // the marked bytes drew the row elsewhere
  twin_repaint_rows(0, 0, 0);
  Check("repainted");
}

TEST_F(TwinDrawing, ShapesOutsideTheAreaAreError87) {
  Create(2, 2, 8, 20, 1);
  // The window of 8 x 20 has an inner area of 6 x 18. A box from row 4 with 3 rows would need row
  // 6, but the last inner row is 5.
  TwinShape p{};
  p.row = 4;
  p.column = 2;
  p.rows = 3;  // one row too many
  p.columns = 5;
  EXPECT_EQ(twin_draw_box(&p), 0);
  EXPECT_EQ(g_last_error, 87);
  g_io_status = 0;
  // Too long in either direction: 2 + 17 passes the 18 inner columns and 4 + 17 passes the 6 inner
  // rows.
  p.length = 17;
  EXPECT_EQ(twin_draw_line(&p, 0), 0);
  g_io_status = 0;
  p.length = 0;
  EXPECT_EQ(twin_draw_line(&p, 1), 1) << "a line of length 0 draws nothing";
  Check("nothing drawn");
}

TEST_F(TwinDrawing, ScreenResizeFailsCleanlyAtEveryAllocation) {
  Create(3, 3, 6, 20, 1, "kept");
  for (int n = 1;; ++n) {
    g_io_status = 0;
    const uint32_t blocks = mem_block_count();
    const uint32_t memory = g_twin_memory;
    mem_fail_nth_alloc(static_cast<uint32_t>(n));
    // The resize must be all or nothing: after a failure at any allocation the screen still has 80
    // columns, and the memory counter and the block count are as they were.
    const int ok = twin_resize_screen(24, 132);
    mem_fail_nth_alloc(0);
    if (ok) break;
    ASSERT_EQ(g_last_error, 33);
    ASSERT_EQ(g_term_cur.screen->cols, 80);
    ASSERT_EQ(g_twin_memory, memory);
    ASSERT_EQ(mem_block_count(), blocks) << "a block leaked at allocation " << n;
    g_io_status = 0;
    Check("unchanged");
  }
  EXPECT_EQ(g_term_cur.screen->cols, 132);
  // g_twin_memory must equal the buffers of both worlds plus those of all windows in the stack.
  uint32_t total = g_twin_world1->buffer_size + g_twin_world2->buffer_size;
  for (const WindowRecord* w = g_cur_window; w != nullptr; w = w->below) total += w->buffer_size;
  EXPECT_EQ(g_twin_memory, total);
  // The emulated terminal is not widened in this test, so the screen is compared again only once
  // the engine is back at 80 columns.
  EXPECT_EQ(twin_resize_screen(24, 80), 1);
  twin_refresh_screen();
  Check("back to 80");
}

namespace {
// The (row, column) of every native address in the bytes.
std::vector<std::pair<int, int>> addresses(const std::string& s) {
  std::vector<std::pair<int, int>> at;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0x1B && s[i + 1] == '1') {
      at.emplace_back(static_cast<uint8_t>(s[i + 2]), static_cast<uint8_t>(s[i + 3]));
      i += 3;
    }
  }
  return at;
}
}  // namespace

TEST_F(TwinDrawing, MovesPaintTheRectanglesTheyLeftAndTook) {
  using Rows = std::vector<std::pair<int, int>>;
  WindowRecord* w = Create(5, 10, 4, 10, 1);
  struct Case {
    const char* what;
    int row, col;
    Rows painted;  // row starts, then the cursor
  };
  // The cases run in order on one window, each starting where the last one left it. In the first,
  // rows 5 to 8 are painted from column 10, the left edge of old and new together, and the cursor
  // goes to (6, 15), one in from the new corner (5, 14) because of the border.
  const Case cases[] = {
      {"across, overlapping: one rectangle over both", 5, 14, {{5, 10}, {6, 10}, {7, 10}, {8, 10}, {6, 15}}},
      {"down, overlapping: one rectangle over both", 7, 14, {{5, 14}, {6, 14}, {7, 14}, {8, 14}, {9, 14}, {10, 14}, {8, 15}}},
      {"diagonal: the old, then the new", 12, 40,
       {{7, 14}, {8, 14}, {9, 14}, {10, 14}, {12, 40}, {13, 40}, {14, 40}, {15, 40}, {13, 41}}},
      {"off the screen: only the old", 40, 40, {{12, 40}, {13, 40}, {14, 40}, {15, 40}, {23, 41}}},  // the cursor clamped to the screen
      {"back on the screen: only the new", 2, 60, {{2, 60}, {3, 60}, {4, 60}, {5, 60}, {3, 61}}},
  };
  for (const Case& c : cases) {
    g_traced.clear();
    // The hook is on only during the move, so the bytes of other calls do not get into the list.
    g_twin_paint_trace = trace;
    twin_move(w, c.row, c.col);
    g_twin_paint_trace = nullptr;
    EXPECT_EQ(addresses(g_traced), c.painted) << c.what;
    Check(c.what);
  }
}
