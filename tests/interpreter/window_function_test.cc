// WIN(: the request packet of every argument class as a fake windowed
// terminal on channel 0 receives it, its argument errors, and replies
// whose length word does not fit what the terminal wrote.
#include "terminal/window_function.h"

#include <vector>

#include "tests/interpreter/call_level_fixture.h"

namespace {

std::string g_request;                // what the fake terminal was sent
std::string g_reply;                  // what it answers
ErrorFlagWord g_reply_status = 0;

void fake_window_terminal() {
  g_io_status = ERRF_FAILED | ERRF_PARAMETER;
  if (g_io_op != CHAN_OP_TERM_WINDOW) return;
  const uint32_t n = 2u + static_cast<uint32_t>(g_io_buffer[0] << 8 | g_io_buffer[1]);
  g_request.assign(reinterpret_cast<const char*>(g_io_buffer), n);
  std::memcpy(g_io_buffer, g_reply.data(), g_reply.size());
  g_io_status = g_reply_status;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A reply {length of the rest, ESC "WI" 1, word, 2 1 code, text}: the word
// is the text's length + 9 unless given.
std::string reply(const std::string& text, int word = -1) {
  const int rest = 9 + static_cast<int>(text.size());
  if (word < 0) word = rest;
  return bytes({rest >> 8, rest & 0xFF, 0x1B, 'W', 'I', 1, word >> 8, word & 0xFF, 2, 1, 0}) + text;
}

class WindowFunction : public CallFiles {
 protected:
  void SetUp() override {
    CallFiles::SetUp();
    terminal_.device_class = DEVCLASS_TERMINAL;
    std::memcpy(terminal_.name, "T0", 2);
    terminal_.window_mode = 1;
    terminal_.driver = fake_window_terminal;
    g_channel_no = 0;
    ChannelIndexEntry* e = chan_index_lookup();
    ASSERT_NE(e, nullptr);
    e->block->device = &terminal_;
    e->block->driver = fake_window_terminal;
    g_reply_status = 0;
    g_request.clear();
    chan_select(CHAN_SELECT_CLEAR);
  }
  void TearDown() override {
    g_channel_no = 0;
    chan_select(CHAN_SELECT_CLEAR);
    chan_index_lookup()->block->device = nullptr;
    CallFiles::TearDown();
  }
  // WIN( with these cells (code first): its text, or "!error".
  std::string Win(const std::vector<ValueCell>& args) {
    ValueCell* top = g_vstack_base;
    for (const ValueCell& c : args) *--top = c;
    val_set_int(--top, static_cast<int32_t>(args.size()));
    try {
      ValueCell* r = bif_win(top);
      EXPECT_EQ(r, g_vstack_base - 1);
      return std::string(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    } catch (const BasicError& e) {
      return "!" + std::to_string(static_cast<uint16_t>(e.number));
    }
  }
  static ValueCell I(int32_t v) {
    ValueCell c{};
    val_set_int(&c, v);
    return c;
  }
  static ValueCell S(const std::string& s) {
    ValueCell c{};
    val_set_string(&c, s.data(), static_cast<uint32_t>(s.size()));
    return c;
  }
  DeviceEntry terminal_{};
};

TEST_F(WindowFunction, RequestPacketsOfEveryArgumentClass) {
  g_reply = reply("INFO");
  struct Case {
    std::vector<ValueCell> args;
    std::string arguments;  // the packet from byte 11
  } cases[] = {
      {{I(1)}, ""},
      {{I(0x81), I(0x1FF)}, bytes({0xFF})},
      {{I(0x83), S("MAIN  ")}, bytes({4, 4}) + "MAIN"},
      // Only trailing blanks go: leading and inner ones are the name's.
      {{I(0x83), S(" A B ")}, bytes({4, 4}) + " A B"},
      {{I(7), I(-3)}, bytes({0xFF, 0xFD})},
      {{I(10), I(1000)}, bytes({0x03, 0xE8})},
      {{I(11), I(1), I(2), I(50000)}, bytes({0, 1, 0, 2, 0xC3, 0x50})},
      {{I(16), I(-3), I(0), I(-4)}, bytes({0xFF, 0xFD, 0, 0, 0xFF, 0xFC})},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Win(c.args), "INFO");
    const int rest = 9 + static_cast<int>(c.arguments.size());
    const int code = val_int(&c.args[0]) & 0xFF;
    EXPECT_EQ(g_request, bytes({rest >> 8, rest, 0x1B, 'W', 'I', 1, rest >> 8, rest, 2, 1, code}) + c.arguments)
        << code;
    // Channel 0 is released again.
    EXPECT_EQ(g_cur_device, nullptr);
  }
}

TEST_F(WindowFunction, ArgumentErrorsAndRefusedReplies) {
  g_reply = reply("INFO");
  struct Case {
    std::vector<ValueCell> args;
    std::string want;
  } cases[] = {
      {{I(0x83), I(5)}, "!26"},
      {{I(0x83), S("")}, "!75"},
      {{I(0x83), S("   ")}, "!75"},
      {{I(0x83), S("NINECHARS")}, "!75"},
      {{I(0x83), S("A\x7F")}, "!75"},
      {{I(7), I(-4)}, "!77"},
      {{I(7), I(1001)}, "!77"},
      {{I(8), I(1), I(1), I(50001)}, "!77"},
      {{I(8), I(1), I(1), I(-5)}, "!77"},
      {{I(13), S("1")}, "!77"},
  };
  for (const Case& c : cases) {
    g_request.clear();
    EXPECT_EQ(Win(c.args), c.want);
    EXPECT_EQ(g_request, "");  // nothing was sent
  }
  // A length word below 9, or one running past the reply, is a failed
  // driver call; a driver's I/O error is raised with its number.
  g_reply = reply("INFO", 8);
  EXPECT_EQ(Win({I(1)}), "!103");
  g_reply = reply("INFO", 9 + 5);
  EXPECT_EQ(Win({I(1)}), "!103");
  g_reply = reply("", 9);
  EXPECT_EQ(Win({I(1)}), "");
  g_reply_status = ERRF_FAILED | ERRF_END_OF_FILE;
  EXPECT_EQ(Win({I(1)}), "!2");
  EXPECT_EQ(g_cur_device, nullptr);
  // A channel statement has its device current: 20; a plain terminal: 70.
  g_channel_no = 0;
  chan_select(0);
  EXPECT_EQ(Win({I(1)}), "!20");
  chan_select(CHAN_SELECT_CLEAR);
  terminal_.window_mode = 0;
  EXPECT_EQ(Win({I(1)}), "!70");
}

}  // namespace
