// A windowed terminal driven through its channel driver: a model compiled
// from text (the shipped VWINDOW by default), the headless terminal window,
// channel 0's I/O buffer, the bytes the terminal receives, and a scripted
// source of keys in place of the device.
#pragma once

#include <deque>
#include <string>

#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/program_verbs.h"
#include "terminal/term_output.h"
#include "twin_fixture.h"

namespace termio_test {

// A model without colour, line graphics or CS: the cursor address, the
// line feed and the attribute pair it needs to be a windowed terminal.
inline std::string plain_model() {
  // Its sequences are the terminal window's own, so the headless window
  // draws what the model sends.
  return "model PLAIN\n"
         "  rows 24\n"
         "  columns 80\n"
         "  erase BS\n"
         "  address ESC \"1\" row column\n"
         "  key F1 0x81 \"A\"\n"
         "  key F2 0x81 \"B\"\n"
         "  mnemonic BS BS\n"
         "  mnemonic LF CR LF\n"
         "  mnemonic CR CR LF\n"
         "  mnemonic CH ESC \"2\" ENQ\n"
         "  mnemonic BR ESC \"9\" FF FF\n"
         "  mnemonic ER ESC \"9\" EOT NUL\n"
         "  mnemonic RB BEL\n"
         "  mnemonic ZZ \"zz\"\n"
         "  mnemonic A6\n"
         "end\n";
}

class TermOutput : public twin_test::TwinNative {
 protected:
  void SetUp() override {
    TwinNative::SetUp();
    Attach();
  }
  void TearDown() override {
    g_twin_paint_trace = nullptr;
    g_term_read_char = term_dev_wait_char;
    g_stmt_opcode = 0;
    g_channel_no = 0;
    g_paging_on = 0;
    g_page_line_count = 0;
    g_opt_pgcharbase = 192;
    g_hotkey_seq_len = 0;
    g_hotkey_code = 0;
    g_escape_pending = 0;
    g_opt_siz = g_opt_len = g_opt_tim = 0;
    g_opt_tim_given = 0;
    std::memset(&g_term_modes, 0, sizeof g_term_modes);
    term_mnemonic_reset();
    TwinNative::TearDown();
  }
  // Channel 0's context on the device, attached through the driver.
  void Attach() {
    s_sent = &sent_;
    s_keys = &keys_;
    g_twin_paint_trace = [](const uint8_t* b, int n) { s_sent->append(reinterpret_cast<const char*>(b), n); };
    g_term_read_char = [](DeviceEntry*, uint8_t* out, int, int) {
      if (s_keys->empty()) return 0;
      *out = static_cast<uint8_t>(s_keys->front());
      s_keys->pop_front();
      return 1;
    };
    ASSERT_EQ(buf_io_reserve(40000), 0);
    g_cur_key_len = 0;
    g_channel_no = 0;
    device_.term_attached = 1;
    term_mnemonic_reset();
    g_opt_pgcharbase = 192;
  }
  // Switches the device to a model compiled from text (window system rebuilt).
  void UseModel(const std::string& text, const std::string& name) {
    const TcfgModel m = term_test::model_named(term_test::compile(text), name);
    ASSERT_EQ(term_definition_install(&device_, m.def.data(), m.def.size()), 1);
    ASSERT_EQ(twin_teardown(), 1);
    twin_refresh_screen();
    term_mnemonic_reset();
  }
  // One write through the driver, as PRINT on channel 0 makes it.
  uint32_t Write(const std::string& text) {
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(g_io_buffer, &n, 2);
    std::memcpy(g_io_buffer + 2, text.data(), text.size());
    g_io_op = CHAN_OP_WRITE;
    term_driver();
    return g_io_status;
  }
  // One driver read: the line it left.
  std::string Read(uint32_t op = CHAN_OP_READ) {
    g_io_op = op;
    term_driver();
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    return std::string(reinterpret_cast<const char*>(g_io_buffer + 2), n);
  }
  std::string Row(int r) const {
    std::string s;
    for (int c = 0; c < 80; ++c) s += static_cast<char>(t_->cells[r * t_->grid_cols + c].ch);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  WindowRecord* W() const { return g_cur_window; }
  uint8_t Cell(int row, int col) const { return W()->text[(W()->inner_row_off + row) * W()->width + W()->inner_col_off + col]; }
  uint8_t Attr(int row, int col) const { return W()->attrs[(W()->inner_row_off + row) * W()->width + W()->inner_col_off + col]; }

  std::string sent_;
  std::deque<int> keys_;
  static inline std::string* s_sent = nullptr;
  static inline std::deque<int>* s_keys = nullptr;
};

inline std::string esc(const std::string& two) { return "\x1b" + two; }
inline std::string at(int col, int row) {
  return std::string("\x1b\x02") + static_cast<char>(col) + static_cast<char>(row);
}

}  // namespace termio_test
