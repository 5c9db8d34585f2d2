// The text writer through the terminal driver on the headless terminal
// window: runs, wrap, graphics bytes, control characters, pagination,
// WRITE RECORD, cut mnemonic forms and the definition load.
#include "interpreter/token_table.h"
#include "term_output_fixture.h"

using namespace termio_test;

class TermWrite : public TermOutput {};

TEST_F(TermWrite, TextLandsInThePlanesAndOnTheScreen) {
  EXPECT_EQ(Write("HELLO" + esc("LF") + "WORLD"), 0u);
  EXPECT_EQ(Row(0), "HELLO");
  EXPECT_EQ(Row(1), "WORLD");
  EXPECT_EQ(W()->cur_row, 1);
  EXPECT_EQ(W()->cur_col, 5);
  EXPECT_EQ(t_->cur_row, 1);
  EXPECT_EQ(t_->cur_col, 5);
  Check("text");
}

TEST_F(TermWrite, WrapLeavesTheLastCharacterOnTheNextLine) {
  EXPECT_EQ(Write(at(78, 3) + "ABC"), 0u);
  EXPECT_EQ(Row(3), std::string(78, ' ') + "AB");
  EXPECT_EQ(Row(4), "C");
  EXPECT_EQ(W()->cur_row, 4);
  EXPECT_EQ(W()->cur_col, 1);
  Check("wrap");
}

TEST_F(TermWrite, WithoutWrapTheRestIsDroppedUpToTheNextMnemonic) {
  W()->wrap = 0;
  EXPECT_EQ(Write(at(77, 3) + "ABCDE" + esc("LF") + "X"), 0u);
  EXPECT_EQ(Row(3), std::string(77, ' ') + "ABC");
  EXPECT_EQ(Row(4), "X");
  Check("no wrap");
}

TEST_F(TermWrite, GraphicsBytesFollowTheBase) {
  const std::string text = std::string("a") + static_cast<char>(0xC3) + "b";
  EXPECT_EQ(Write(text), 0u);
  // G3 is defined by the model: its byte with the graphics attribute.
  EXPECT_EQ(Cell(0, 1), 0x83);
  EXPECT_EQ(Attr(0, 1) & 0x20, 0x20);
  EXPECT_EQ(Cell(0, 2), 'b');
  EXPECT_EQ(Attr(0, 2), 0x01);
  Check("graphics");
  // The same byte is text with the base at 0x10; 0x13 is then graphics.
  g_opt_pgcharbase = 0x10;
  const std::string second = esc("LF") + static_cast<char>(0xC3) + static_cast<char>(0x13);
  EXPECT_EQ(Write(second), 0u);
  EXPECT_EQ(Cell(1, 0), 0xC3);
  EXPECT_EQ(Cell(1, 1), 0x83);
  // The caller's bytes never change.
  EXPECT_EQ(static_cast<uint8_t>(g_io_buffer[2 + 3]), 0xC3);
}

TEST_F(TermWrite, GraphicsPastTheCapacityStopWithError32) {
  std::string text(10, static_cast<char>(0xC0));
  term_write(reinterpret_cast<const uint8_t*>(text.data()), 10, 20);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_CHAR_CODE);
  EXPECT_EQ(g_last_error, 32);
  // (20 - 2 - 10) / 2 graphics fit before the write stops.
  EXPECT_EQ(W()->cur_col, 4);
}

TEST_F(TermWrite, ControlCharactersAreLeftOutAndRbRings) {
  EXPECT_EQ(Write("A\x07" "B\tC"), 0u);
  EXPECT_EQ(Row(0), "ABC");
  sent_.clear();
  EXPECT_EQ(Write(esc("RB")), 0u);
  EXPECT_NE(sent_.find('\x07'), std::string::npos);
}

TEST_F(TermWrite, WriteRecordIsRawUnlessTheWriteIsTheSystems) {
  Write("KEEP");
  g_stmt_opcode = TOK_WRITERECORD;
  EXPECT_EQ(Write(esc("CS")), 0u);
  // The bytes are stored and shown as they are: nothing was cleared.
  EXPECT_EQ(Cell(0, 0), 'K');
  EXPECT_EQ(Cell(0, 4), 0x1B);
  EXPECT_EQ(Cell(0, 5), 'C');
  g_term_internal_write = 1;
  EXPECT_EQ(Write(esc("CS")), 0u);
  g_term_internal_write = 0;
  EXPECT_EQ(Cell(0, 0), ' ');
}

TEST_F(TermWrite, CutFormsStopTheWriteWithoutReadingPastIt) {
  const std::string cut[] = {
      "\x1b",                         // ESC at the end
      "\x1b\x01",                     // ESC 1 without its column
      "\x1b\x01\xff\x00",             // 0xFF without its second byte
      "\x1b\x02\x05",                 // ESC 2 without its row
      "\x1b" "C",                     // ESC and one letter
      "\x1b\x04PU",                   // a long form cut
  };
  for (const std::string& c : cut) {
    SCOPED_TRACE(testing::PrintToString(c));
    // Exactly the bytes of the form, so a read past them is caught.
    auto* text = static_cast<uint8_t*>(mem_alloc(c.size()));
    std::memcpy(text, c.data(), c.size());
    g_io_status = 0;
    term_write(text, static_cast<int>(c.size()), static_cast<int>(c.size()));
    EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_MNEMONIC);
    mem_free(text);
  }
  g_io_status = 0;
  EXPECT_EQ(Write("A" + esc("CS").substr(0, 2)), ERRF_FAILED | ERRF_MNEMONIC);
  EXPECT_EQ(Cell(0, 0), 'A');
}

TEST_F(TermWrite, PaginationPromptsAfterAWindowFull) {
  g_paging_on = 1;
  g_page_line_count = 0;
  keys_ = {'x'};
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + esc("LF");
  EXPECT_EQ(Write(text), 0u);
  // One prompt after 23 line feeds: the key continued it.
  size_t prompts = 0;
  for (size_t p = sent_.find("<<Any key"); p != std::string::npos; p = sent_.find("<<Any key", p + 1)) ++prompts;
  EXPECT_EQ(prompts, 1u);
  EXPECT_TRUE(keys_.empty());
  EXPECT_EQ(g_paging_on, 1);
  // Ctrl-L ends pagination.
  sent_.clear();
  keys_ = {0x0C};
  Write(text);
  EXPECT_EQ(g_paging_on, 0);
  EXPECT_EQ(g_page_line_count, 0u);
  EXPECT_NE(sent_.find("<<Any key to continue, ctl-L to stop pagination>>"), std::string::npos);
  Check("paged");
}

TEST_F(TermWrite, PaginationNeedsAWindowOfTwoLinesAndFiftyColumns) {
  const struct {
    int rows, cols;
    bool stays;
  } cases[] = {{2, 50, true}, {1, 50, false}, {2, 49, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    Create(2, 2, c.rows, c.cols, 0);
    g_paging_on = 1;
    g_page_line_count = 0;
    keys_ = {'x', 'x', 'x'};
    Write("a" + esc("LF") + "b" + esc("LF") + "c" + esc("LF"));
    EXPECT_EQ(g_paging_on != 0, c.stays);
    EXPECT_EQ(keys_.size() < 3, c.stays);
    twin_drop(g_cur_window);
  }
}

TEST_F(TermWrite, BottomRightCellIsNeverWrittenOnAnA6Model) {
  W()->wrap = 0;
  Write(at(70, 23) + "0123456789");
  // The window keeps it; the terminal, which would scroll, never gets it.
  EXPECT_EQ(Cell(23, 79), '9');
  EXPECT_EQ(t_->cells[23 * t_->grid_cols + 78].ch, '8');
  EXPECT_NE(t_->cells[23 * t_->grid_cols + 79].ch, '9');
  EXPECT_EQ(Row(0), "");
  // With wrap the window scrolls and the cell reaches the row above.
  W()->wrap = 1;
  Write(at(70, 23) + "0123456789");
  EXPECT_EQ(t_->cells[22 * t_->grid_cols + 79].ch, '9');
  Check("a6");
}

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += DIGITS[b >> 4];
    s += DIGITS[b & 15];
  }
  return s;
}

std::vector<uint8_t> model_def(const std::string& text, const std::string& name) {
  return term_test::model_named(term_test::compile(text), name).def;
}

std::string with_cs() {
  std::string m = plain_model();
  m.insert(m.find("end\n"), "  mnemonic CS ESC \"3\" NUL\n");
  return m;
}

}  // namespace

TEST_F(TermWrite, DefinitionLoadInstallsAValidModel) {
  const std::vector<uint8_t> def = model_def(with_cs(), "PLAIN");
  EXPECT_EQ(Write("X" + esc("SL") + hex(def) + esc("EL") + "Y"), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(term_device_definition(&device_)) + 10, 5), "PLAIN");
  EXPECT_EQ(g_term_cur.screen->colour_capable, 0);
  // The rebuilt window system shows the text after EL; the hex never showed.
  EXPECT_EQ(Row(0).find("PLAIN"), std::string::npos);
  sent_.clear();
  EXPECT_EQ(Write(esc("CS")), 0u);
  EXPECT_NE(sent_.find(std::string("\x1b" "3", 2) + '\0'), std::string::npos);
  // 32 bytes or fewer are undefined.
  EXPECT_EQ(Write(esc("SL") + std::string(64, 'A') + esc("EL")), ERRF_FAILED | ERRF_MNEMONIC);
}

TEST_F(TermWrite, DefinitionLoadWithABadDigitReports26AndGoesOn) {
  EXPECT_EQ(Write(esc("SL") + "00FG" + esc("EL") + "lost"), ERRF_FAILED | ERRF_CHAR_CODE);
  EXPECT_EQ(g_last_error, 26);
  // The load is forgotten: the next write shows its text.
  EXPECT_EQ(Write("shown"), 0u);
  EXPECT_EQ(Row(0), "shown");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(term_device_definition(&device_)) + 10, 7), "VWINDOW");
}

TEST_F(TermWrite, DefinitionLoadWithABadOffsetKeepsTheModel) {
  std::vector<uint8_t> def = model_def(with_cs(), "PLAIN");
  def[8] = 0x7F;  // the mnemonic list's offset, far past the end
  def[9] = 0xF0;
  EXPECT_EQ(Write(esc("SL") + hex(def) + esc("EL")), ERRF_FAILED | ERRF_MNEMONIC);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(term_device_definition(&device_)) + 10, 7), "VWINDOW");
  // The old model still draws.
  EXPECT_EQ(Write(esc("CS") + "still\x1b\x03REDred"), 0u);
  EXPECT_EQ(Row(0), "stillred");
  EXPECT_EQ(W()->colour, 0x0C);
  Check("old model");
}

TEST_F(TermWrite, InsertMarkerKeepsAndRestoresTheTwoCells) {
  Write(at(70, 0) + "0123456789" + at(5, 5));
  const auto marker = [&](int on) {
    const uint8_t packet[11] = {0, 9, 0x1B, 'W', 'I', 1, 0, 9, 2, 2, static_cast<uint8_t>(on)};
    std::memcpy(g_io_buffer, packet, sizeof packet);
    g_io_op = CHAN_OP_TERM_WINDOW;
    term_driver();
    return g_io_status;
  };
  // Restoring before anything was kept writes nothing.
  EXPECT_EQ(marker(0), 0u);
  EXPECT_EQ(Row(0), std::string(70, ' ') + "0123456789");
  EXPECT_EQ(marker(1), 0u);
  EXPECT_EQ(Row(0), std::string(70, ' ') + "01234567<>");
  EXPECT_EQ(t_->cur_row, 5);
  EXPECT_EQ(t_->cur_col, 5);
  EXPECT_EQ(marker(0), 0u);
  EXPECT_EQ(Row(0), std::string(70, ' ') + "0123456789");
  Check("marker");
  // Groups 0 and 1 are the packet engine's: a CREATE without its operands
  // is a malformed packet.
  const uint8_t create[11] = {0, 9, 0x1B, 'W', 'I', 1, 0, 9, 2, 0, 0};
  std::memcpy(g_io_buffer, create, sizeof create);
  g_io_op = CHAN_OP_TERM_WINDOW;
  term_driver();
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_CHAR_CODE);
  EXPECT_EQ(g_last_error, 89);
}

TEST_F(TermWrite, TerminalWithoutAModelRefusesTheChannel) {
  DeviceEntry other{};
  std::memcpy(other.name, "T1", 2);
  other.device_class = DEVCLASS_TERMINAL;
  other.window_mode = 1;
  g_cur_device = &other;
  g_io_op = CHAN_OP_WRITE;
  term_driver();
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_ACCESS);
  g_cur_device = &device_;
}

TEST_F(TermWrite, DeviceRecordShowsTheCursor) {
  term_info_install();
  Write(at(7, 3) + "x");
  OpenFileState state{};
  state.device = &device_;
  uint8_t out[256] = {};
  ASSERT_GT(file_dev_fid_info(&state, out), 0);
  EXPECT_EQ(out[3] << 8 | out[4], 3);
  EXPECT_EQ(out[5] << 8 | out[6], 8);
  EXPECT_EQ(out[7] << 8 | out[8], 80);
  g_term_device_info = {};
}

TEST_F(TermWrite, ScrollingTextKeepsTheScreenEqualToTheWindow) {
  std::string text;
  for (int i = 0; i < 60; ++i) {
    const size_t n = i % 7 == 0 ? 80 : (i % 5 == 0 ? 79 : 10 + i % 30);
    text += std::string(n, static_cast<char>('a' + i % 26)) + esc("LF");
    if (i % 11 == 0) text += "\x1b\x03RED" + std::to_string(i) + "\x1b\x05WHITE" + esc("LF");
  }
  EXPECT_EQ(Write(text), 0u);
  Check("scrolled");
  EXPECT_EQ(t_->cur_row, W()->cur_row);
  EXPECT_EQ(t_->cur_col, W()->cur_col);
  // A write of plain lines sends little beyond the text.
  sent_.clear();
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "line " + std::to_string(1000 + i) + " of the listing" + esc("LF");
  EXPECT_EQ(Write(lines), 0u);
  Check("listing");
  EXPECT_LT(sent_.size(), lines.size() * 5 / 4);
}

// A model asking for fill padding gets a run's leading blank as its fill
// character; the window keeps the blank, and blanks inside a run or after
// a mnemonic's text stay blanks.
TEST_F(TermWrite, FillPaddingSendsTheLeadingBlankAsTheFillCharacter) {
  std::string m = plain_model();
  m.insert(m.find("end\n"), "  flags fill\n  fill \".\"\n");
  UseModel(m, "PLAIN");
  sent_.clear();
  EXPECT_EQ(Write(at(0, 2) + " A B" + esc("LF") + "C D"), 0u);
  EXPECT_EQ(Row(2), ".A B");
  EXPECT_EQ(Row(3), "C D");
  EXPECT_EQ(Cell(2, 0), ' ');
  EXPECT_NE(sent_.find(".A B"), std::string::npos);
  // Without the flag the blank goes out as it is.
  UseModel(plain_model(), "PLAIN");
  EXPECT_EQ(Write(at(0, 2) + " A"), 0u);
  EXPECT_EQ(Row(2), " A");
}
