// EDIT and EDITF run as statements on the work program: where they may
// run, the line they name, the stopped program's position, and the line
// stored and listed on the console.
#include <string>

#include "interpreter/var_store.h"
#include "language/image.h"
#include "commands/line_editor.h"
#include "tests/interpreter/engine_fixture.h"

namespace {

std::string s_console;

// The write buffer holds a two-byte count in host order, then the text. The three-byte sequence
// 0x1B 'L' 'F' becomes a newline, other three-byte sequences are dropped, and a 0x1B without two
// bytes after it is kept as an ordinary character.
void console_driver() {
  g_io_status = 0;
  if (g_io_op != CHAN_OP_WRITE) return;
  uint16_t n;
  std::memcpy(&n, g_io_buffer, 2);
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t c = g_io_buffer[2 + i];
    if (c == 0x1B && i + 2 < n) {
      if (g_io_buffer[3 + i] == 'L' && g_io_buffer[4 + i] == 'F') s_console += '\n';
      i += 2;
    } else {
      s_console += static_cast<char>(c);
    }
  }
}

class EditStatement : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(8), 0);
    ASSERT_EQ(buf_io_reserve(4096), 0);
    area_ = static_cast<uint8_t*>(mem_alloc(64 * 1024));
    ASSERT_NE(area_, nullptr);
    g_console_program = area_;
    prog_header(area_)->allocated = 64 * 1024;
    // The call takes no argument, so the area must be published and its size set first.
    prog_header_init();
    g_cur_program = g_console_program;
    device_ = DeviceEntry{};
    device_.device_class = DEVCLASS_TERMINAL;
    device_.term_columns = 80;
    device_.term_rows = 24;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &device_;
    g_cur_driver = console_driver;
    g_channel_no = 0;
    ASSERT_EQ(chan_table_op(2), 0);
    g_opt_upper = 0;
    g_console_mode = 1;
    s_console.clear();
    Store("00010 PRINT \"XAY\"");
    Store("00020 LOOP: PRINT 2");
  }
  void TearDown() override {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    chan_session_reset();
    g_console_program = nullptr;
    mem_free(area_);
    g_in_called_program = 0;
    EngineSession::TearDown();
  }
  // The text must open with its five-digit line number, since that prefix also gives the number to
  // insert under: "00010 PRINT" goes in as 10.
  void Store(const std::string& text) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* cell = g_vstack_base - 1;
    val_set_int(cell, 0);
    val_set_string(cell, text.data(), static_cast<uint32_t>(text.size()));
    g_vstack_top = cell;
    cell = prog_normalise_line(cell);
    prog_insert_line(cell, static_cast<uint16_t>(std::stoi(text.substr(0, 5))));
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
  // EDIT with the raw text operand: 0 or the error it raised.
  int Edit(const std::string& operand) {
    code_ = {0x0D, 0xF4, static_cast<uint8_t>(operand.size() >> 8), static_cast<uint8_t>(operand.size())};
    code_.insert(code_.end(), operand.begin(), operand.end());
    code_.push_back(0xF2);
    // Starts at the two length bytes, high byte first, which precede the operand text; a
    // 12-character operand gives 00 0C.
    g_code_ptr = code_.data() + 2;
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    g_cur_program = g_console_program;
    try {
      verb_edit(g_vstack_base);
    } catch (const BasicError& e) {
      return e.number;
    }
    EXPECT_EQ(g_code_ptr, nullptr) << "EDIT ends its line";
    return 0;
  }
  std::string Listed(uint16_t line) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    // Drops cached line positions, which an edit may have moved.
    prog_header(g_cur_program)->line_cache_count = 0;
    const uint32_t off = prog_find_line(line);
    if (g_result_is_error) return "";
    ValueCell* c = lst_program_line(g_vstack_base, off);
    // Three bytes precede the listed text and are not part of it.
    return std::string(reinterpret_cast<const char*>(val_string_bytes(c)) + 3, val_string_len(c) - 3);
  }

  uint8_t* area_ = nullptr;
  DeviceEntry device_;
  // A member, because g_code_ptr still points into it when verb_edit throws.
  std::vector<uint8_t> code_;
};

TEST_F(EditStatement, CommandsStoreAndListTheLine) {
  // C[X] copies through the X and D[Y] deletes through the Y, so AY goes and the closing quote
  // stays.
  EXPECT_EQ(Edit(" 10 C[X]D[Y]"), 0);
  EXPECT_EQ(Listed(10), "00010 PRINT \"X\"");
  EXPECT_EQ(s_console, "00010 PRINT \"X\"\n");
  EXPECT_EQ(g_paging_on, 0);  // on for the listing only
}

TEST_F(EditStatement, ALabelNamesItsLine) {
  EXPECT_EQ(Edit("LOOP C[PRINT ]R[3]"), 0);
  EXPECT_EQ(Listed(20), "00020 LOOP: PRINT 3");
}

TEST_F(EditStatement, AChangedNumberCopiesTheLine) {
  EXPECT_EQ(Edit("10 R[00015]"), 0);
  EXPECT_EQ(Listed(10), "00010 PRINT \"XAY\"");
  EXPECT_EQ(Listed(15), "00015 PRINT \"XAY\"");
}

TEST_F(EditStatement, Errors) {
  struct Case {
    const char* operand;
    int error;
  } cases[] = {
      {"30 C[X]", 21},    // no such line
      {"NOLABEL", 21},    // no such label
      {"10 C[Q]", 20},    // not found
      {"10 X", 20},       // one character after the reference
      {"10 R[00000]", 21},  // line 0 is the running direct statement
  };
  for (const Case& c : cases) EXPECT_EQ(Edit(c.operand), c.error) << c.operand;
  EXPECT_EQ(Listed(10), "00010 PRINT \"XAY\"");
  g_console_mode = 0;
  // The same operand succeeds in console mode, so the error comes from the mode alone.
  EXPECT_EQ(Edit("10 C[X]"), 45);
  g_console_mode = 1;
  prog_header(g_console_program)->protected_flag = 1;
  EXPECT_EQ(Edit("10 C[X]"), 18);
  prog_header(g_console_program)->protected_flag = 0;
}

TEST_F(EditStatement, EditingTheStoppedLineRestartsIt) {
  g_next_line_no = 10;
  g_next_stmt_offset = 7;
  g_branch_pending = 0;
  EXPECT_EQ(Edit("10 C[X]"), 0);
  EXPECT_EQ(g_next_stmt_offset, 0);
  EXPECT_EQ(g_branch_pending, 1);
  g_next_stmt_offset = 7;
  g_branch_pending = 0;
  EXPECT_EQ(Edit("20 C[2]"), 0);
  EXPECT_EQ(g_next_stmt_offset, 7);
  EXPECT_EQ(g_branch_pending, 0);
}

TEST_F(EditStatement, EditfWhereItMayNotRun) {
  g_in_called_program = 1;
  // The inner catch checks the number and rethrows, so that EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          verb_editf(g_vstack_base);
        } catch (const BasicError& e) {
          EXPECT_EQ(e.number, 38);
          throw;
        }
      },
      BasicError);
  g_in_called_program = 0;
  g_console_mode = 0;
  try {
    verb_editf(g_vstack_base);
    ADD_FAILURE() << "EDITF outside the console";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 45);
  }
}

}  // namespace
