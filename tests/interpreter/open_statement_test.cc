// OPEN, CLOSE, LOCK and UNLOCK run as program statements on a temporary
// disk: the option table, and for every failing OPEN the channel index and
// every open-file state's use as they were before; CLOSE inside a
// transaction; the DEV= list of a printer against a fake printer driver.
#include <vector>

#include "dictionary/dictionary.h"
#include "files/open_verb.h"
#include "interpreter/option_clauses.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

struct PrinterCall {
  uint32_t op;
};
std::vector<PrinterCall> g_printer_calls;

// A printer that accepts everything and records what it was asked.
void fake_printer() {
  g_printer_calls.push_back({g_io_op});
  g_io_status = 0;
}

class OpenStatement : public CallFiles {
 protected:
  void SetUp() override {
    CallFiles::SetUp();
    devices2_[0] = devices_[0];
    DeviceEntry* p = &devices2_[1];
    *p = DeviceEntry{};
    p->device_class = DEVCLASS_PRINTER;
    std::memcpy(p->name, "P1", 2);
    p->driver = fake_printer;
    p->in_use = 1;
    p->printer_line_width = 80;
    p->buffer_size = 84;
    p->spool_mode = 1;
    p->printer_timeout = 5;
    std::memcpy(p->argument, "lp0", 3);
    p->argument_length = 3;
    g_device_table = devices2_;
    g_device_count = 2;
    g_printer_calls.clear();
    g_cur_program = rec_.data();
    g_token_handlers[TOK_END] = end_or_return;
  }
  void TearDown() override {
    g_log_flags = 0;
    CallFiles::TearDown();
  }
  // Runs the lines; the error of the failing statement lands in E.
  int32_t Run(std::vector<std::string> lines) {
    // Channel statements take ERR=900 in their own clause list.
    for (std::string& l : lines) {
      for (const char* verb : {" OPEN (", " CLOSE (", " LOCK (", " UNLOCK (", " READ ("}) {
        const size_t at = l.find(verb);
        if (at == std::string::npos) continue;
        const size_t close = l.find(')', at);
        if (l.find("ERR=", at) == std::string::npos) l.insert(close, ",ERR=900");
      }
    }
    lines.insert(lines.begin(), "1 E=-2");
    lines.push_back("890 END");
    lines.push_back("900 E=ERR");
    lines.push_back("910 END");
    g_cur_program = rec_.data();
    var_clear();  // the names of the last program would shadow this one's
    Program(lines);
    g_channel_no = 0;
    EXPECT_EQ(RunProgram(), 0) << output();
    return NumInt("E");
  }
  // The channels of the index and the use of every state.
  std::string Snapshot() {
    std::string s;
    for (ChannelIndexEntry* e = g_chan_index; e < g_chan_index_end; ++e) s += std::to_string(e->channel) + " ";
    s += "|";
    for (uint32_t i = 0; i < g_fdt_count; ++i) {
      const OpenFileState& f = g_fdt_table[i];
      s += " " + std::to_string(f.in_use) + "/" + std::to_string(f.use_count);
    }
    return s;
  }
  // Runs each statement on its own line with an ERR= branch of its own,
  // in one program: the error of each (-2 when none).
  std::vector<int32_t> Errors(const std::vector<std::string>& statements) {
    std::vector<std::string> lines;
    const int n = static_cast<int>(statements.size());
    for (int k = 1; k <= n; ++k) {
      std::string st = statements[static_cast<size_t>(k - 1)];
      const std::string err = ",ERR=" + std::to_string(100 * k + 50);
      const size_t space = st.find(' ');
      if (space != std::string::npos && space + 1 < st.size() && st[space + 1] == '(') {
        st.insert(st.find(')'), err);
      }
      lines.push_back(std::to_string(100 * k) + " " + st);
      lines.push_back(std::to_string(100 * k + 10) + " E" + std::to_string(k) + "=-2");
      lines.push_back(std::to_string(100 * k + 20) + " GOTO " + std::to_string(100 * (k + 1)));
      lines.push_back(std::to_string(100 * k + 50) + " E" + std::to_string(k) + "=ERR");
      lines.push_back(std::to_string(100 * k + 60) + " GOTO " + std::to_string(100 * (k + 1)));
    }
    lines.push_back(std::to_string(100 * (n + 1)) + " END");
    g_cur_program = rec_.data();
    var_clear();
    Program(lines);
    g_channel_no = 0;
    EXPECT_EQ(RunProgram(), 0) << output();
    std::vector<int32_t> out;
    for (int k = 1; k <= n; ++k) out.push_back(NumInt("E" + std::to_string(k)));
    return out;
  }
  DeviceEntry* Printer() { return &devices2_[1]; }
  // A new session with F open on channel 2 and T on the disk.
  void Fresh() {
    TearDown();
    SetUp();
    ASSERT_EQ(Run({"10 INDEXED \"F\",10,20", "20 TEXT \"T\"", "30 OPEN (2)\"F\""}), -2);
  }
  DeviceEntry devices2_[2];
};

// Each case runs in a fresh session: F is open on channel 2 and T exists.
TEST_F(OpenStatement, FailingOpensLeaveTheIndexAndEveryUseAsTheyWere) {
  struct Case {
    const char* open;
    int32_t error;
  };
  // clang-format off
  const Case cases[] = {
      {"OPEN (1,OPT=\"BOGUS\")\"F\"", 20},
      {"OPEN (1,OPT=\"TEXT|TEXT\")\"F\"", 17},            // a word twice
      {"OPEN (1,OPT=\"TEXT|DLINK\")\"F\"", 17},           // DLINK follows no TEXT
      {"OPEN (1,OPT=\"DLINK|TEXT\")\"F\"", 171},          // a text-linked channel; "F" is too short
      {"OPEN (1,OPT=\"LINK|TEXT\")\"F\"", 171},           // accepted; "F" is too short for a link name
      {"OPEN (1,OPT=\"SEP=;TEXT;TEXT\")\"F\"", 17},       // SEP= chose the separator
      {"OPEN (1,OPT=\"SEP=;TEXT|TEXT\")\"F\"", 20},
      {"OPEN (1,OPT=\"REVERSED|OLIB\")\"F\"", 17},        // OLIB must come first
      {"OPEN (1,OPT=\"SHELL\")\"F\"", 17},
      {"OPEN (1,OPT=\"EXCLUSIVE\")\"F\"", -1},
      {"OPEN (1,OPT=\"DISK=D9\")\"F\"", 17},              // no such disk
      {"OPEN (1,OPT=\"DISK=D0|DISK=D0\")\"F\"", 20},
      {"OPEN (1,OPT=\"DISK<D0\")\"T\"", 12},              // no disk before D0
      {"OPEN (1,OPT=\"SHMEM\")\"1234567890123456789012345678901\"", 46},
      {"OPEN (1,OPT=\"SOCKET\")\"F\"", 20},             // no colon
      {"OPEN (1,OPT=\"SOCKET\")\"127.0.0.1:\"", 13},    // port 0: refused
      {"OPEN (1,OPT=\"TABLE=TOOLONG\")\"P1\"", 20},
      {"OPEN (1,OPT=\"TABLE=X\")\"F\"", 20},              // a table for a file
      {"OPEN (1,OPT=\"INITTAB\")\"F\"", 20},
      {"OPEN (1,OPT=\"INITTAB\")\"P1\"", -1},             // the dictionary waits
      {"OPEN (1,OPT=\"DDE\")\"F\"", 17},                  // a conversation is never shared
      {"OPEN (1,OPT=\"TEXT\")\".\"", 17},                 // TEXT on a directory
      {"OPEN (1,OPT=\"TEXT\")\"P1\"", 17},                // TEXT on a device
      {"OPEN (1,DEV=\"80\")\"F\"", 17},                   // DEV= on a file
      {"OPEN (1)\"NOPE\"", 12},
      {"OPEN (1,OPT=\"TEXT\")\"NOPE\"", 12},
      {"OPEN (0)\"F\"", 14},
      {"OPEN (2)\"F\"", 14},
      {"OPEN (32765)\"F\"", 41},
  };
  // clang-format on
  for (const Case& c : cases) {
    Fresh();
    const std::string before = Snapshot();
    EXPECT_EQ(Run({std::string("10 ") + c.open}), c.error) << c.open;
    EXPECT_EQ(Snapshot(), before) << c.open;
  }
  // The good ones, each closed again: the same picture.
  for (const char* good : {"OPEN (1,OPT=\"TEXT\")\"F\"", "OPEN (1,OPT=\"REVERSED\")\"F\"",
                           "OPEN (1,OPT=\"SEP=;TEXT;REVERSED\")\"T\"", "OPEN (1,OPT=\"DISK=D0\")\"F\"",
                           "OPEN (1,OPT=\"DISK>D0\")\"P1\"", "OPEN (1,OPT=\"SHMEM\")\"ost-shm\""}) {
    Fresh();
    const std::string before = Snapshot();
    EXPECT_EQ(Run({std::string("10 ") + good, "20 CLOSE (1)"}), -2) << good;
    EXPECT_EQ(Snapshot(), before) << good;
  }
}

TEST_F(OpenStatement, NoFreeStateIs16AndLeavesNothingTaken) {
  std::vector<std::string> lines;
  for (int i = 0; i < 17; ++i) lines.push_back(std::to_string(10 + i) + " TEXT \"F" + std::to_string(i) + "\"");
  ASSERT_EQ(Run(lines), -2);
  lines.clear();
  // The fixture has 16 states: the 17th file finds none.
  for (int i = 0; i < 16; ++i) {
    lines.push_back(std::to_string(10 + i) + " OPEN (" + std::to_string(i + 1) + ")\"F" + std::to_string(i) + "\"");
  }
  lines.push_back("100 OPEN (40)\"F16\"");
  EXPECT_EQ(Run(lines), 16);
  g_channel_no = 40;
  EXPECT_EQ(chan_index_lookup(), nullptr);
  chan_close_all();
}

TEST_F(OpenStatement, CloseInATransactionWaitsForItsEnd) {
  ASSERT_EQ(Run({"10 INDEXED \"F\",10,20", "20 OPEN (1)\"F\"", "30 CLOSE (9)"}), -2);  // 9: ignored
  OpenFileState* state = nullptr;
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    if (g_fdt_table[i].in_use) state = &g_fdt_table[i];
  }
  ASSERT_NE(state, nullptr);
  g_log_flags = 0x02;
  EXPECT_EQ(Errors({"CLOSE (1)", "READ (1,IND=0)A$", "OPEN (1)\"F\"", "CLOSE (0)"}),
            (std::vector<int32_t>{-2, 14, 14, 41}));
  EXPECT_EQ(state->use_count, 1u);  // the file stays open
  EXPECT_NE(state->os_mode, 0);
  g_log_flags = 0;
  // What the transaction's end does: the channel closes for good.
  g_channel_no = 1;
  ASSERT_EQ(chan_table_op(6), 0);
  EXPECT_EQ(chan_close_current(), 0);
  EXPECT_EQ(state->use_count, 0u);
}

TEST_F(OpenStatement, LockAndUnlockBelongToTheChannel) {
  EXPECT_EQ(Errors({"INDEXED \"F\",10,20", "OPEN (1)\"F\"", "OPEN (2)\"F\"", "LOCK (1)", "LOCK (1)",
                    "LOCK (2)", "UNLOCK (2)", "UNLOCK (1)", "UNLOCK (1)", "LOCK (2)", "CLOSE (2)",
                    "LOCK (1)", "CLOSE (1)", "LOCK (1)", "LOCK (3)", "OPEN (3)\"P1\"", "LOCK (3)",
                    "UNLOCK (3)"}),
            (std::vector<int32_t>{-2, -2, -2, -2, 14, 14, 14, -2, 14, -2, -2, -2, -2, 14, 14, -2, 0, 0}));
  // The close of the owner let go of the LOCK.
  for (uint32_t i = 0; i < g_fdt_count; ++i) EXPECT_EQ(g_fdt_table[i].locked, 0u);
}

TEST_F(OpenStatement, PrinterDevListSavesAndRestoresItsSettings) {
  DeviceEntry* p = Printer();
  // Four commas change nothing and save nothing.
  EXPECT_EQ(Run({"10 OPEN (1,DEV=\",,,,\")\"P1\""}), -2);
  EXPECT_EQ(p->settings_saved, 0);
  EXPECT_EQ(p->printer_line_width, 80);
  EXPECT_EQ(p->printer_open_count, 1);
  ASSERT_FALSE(g_printer_calls.empty());
  EXPECT_EQ(g_printer_calls[0].op, CHAN_OP_DEVICE_OPEN);
  EXPECT_EQ(Run({"10 CLOSE (1)"}), -2);
  EXPECT_EQ(p->printer_open_count, 0);
  EXPECT_EQ(g_printer_calls.back().op, CHAN_OP_CLOSE);

  EXPECT_EQ(Run({"10 OPEN (1,DEV=\"10,1,2,30,/tmp/out.prn\")\"P1\""}), -2);
  EXPECT_EQ(p->printer_line_width, 32);
  EXPECT_EQ(p->buffer_size, 36);
  EXPECT_EQ(p->printer_flag, 1);
  EXPECT_EQ(p->spool_mode, 2);
  EXPECT_EQ(p->printer_timeout, 30);
  EXPECT_EQ(std::string(p->argument, p->argument_length), "/tmp/out.prn");
  ASSERT_NE(p->io_buffer, nullptr);
  EXPECT_GE(mem_capacity(p->io_buffer), 76u);  // 40 bytes more in spool mode 2
  // DEV= only on an idle printer; a plain OPEN shares it.
  EXPECT_EQ(Errors({"OPEN (2,DEV=\"80\")\"P1\"", "OPEN (2)\"P1\"", "CLOSE (1)"}),
            (std::vector<int32_t>{17, -2, -2}));
  EXPECT_EQ(p->printer_line_width, 32);  // one channel is left
  g_channel_no = 2;
  ASSERT_EQ(chan_table_op(1), 0);
  EXPECT_EQ(chan_close_current(), 0);
  EXPECT_EQ(p->settings_saved, 0);
  EXPECT_EQ(p->printer_line_width, 80);
  EXPECT_EQ(p->buffer_size, 84);
  EXPECT_EQ(p->spool_mode, 1);
  EXPECT_EQ(p->printer_timeout, 5);
  EXPECT_EQ(std::string(p->argument, p->argument_length), "lp0");
  EXPECT_EQ(p->io_buffer, nullptr);

  Fresh();
  p = Printer();
  EXPECT_EQ(Run({"10 OPEN (1,DEV=\"99999\")\"P1\""}), -2);
  EXPECT_EQ(p->printer_line_width, 32763);
  EXPECT_EQ(Run({"10 CLOSE (1)"}), -2);
  EXPECT_EQ(p->printer_line_width, 80);
  // 128 characters are a destination.
  EXPECT_EQ(Run({"10 OPEN (1,DEV=\",,,," + std::string(128, 'd') + "\")\"P1\"", "20 CLOSE (1)"}), -2);

  const std::string long_destination = ",,,," + std::string(129, 'd');
  const std::string bad[] = {",,,,,", "8A", "80,2", ",,5", ",,,70000", long_destination};
  for (const std::string& dev : bad) {
    Fresh();
    p = Printer();
    EXPECT_EQ(Run({"10 OPEN (1,DEV=\"" + dev + "\")\"P1\""}), 17) << dev;
    EXPECT_EQ(p->settings_saved, 0) << dev;
    EXPECT_EQ(p->printer_line_width, 80) << dev;
    EXPECT_EQ(std::string(p->argument, p->argument_length), "lp0") << dev;
    EXPECT_EQ(p->printer_open_count, 0) << dev;
    g_channel_no = 1;
    EXPECT_EQ(chan_index_lookup(), nullptr) << dev;
  }
}

}  // namespace
