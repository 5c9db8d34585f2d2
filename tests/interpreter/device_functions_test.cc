// MNE( and CTC( against a device fixture with fake terminal, printer and
// foreign-server lookups: every answer, every error, and the previous
// channel or device current again after each of them.
#include "interpreter/device_functions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/prm.h"
#include "terminal/printer.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

// Fake printer table: "BOLD" and "LF" are known.
const uint8_t BOLD_ON[] = {0x1B, 'E'};
const uint8_t PRINTER_LF[] = {0x0A};
const PrinterMnemonic* fake_printer(DeviceEntry*, const uint8_t* name, int length) {
  static const PrinterMnemonic bold{4, 2, reinterpret_cast<const uint8_t*>("BOLD"), BOLD_ON};
  static const PrinterMnemonic lf{2, 1, reinterpret_cast<const uint8_t*>("LF"), PRINTER_LF};
  const std::string n(reinterpret_cast<const char*>(name), length);
  if (n == "BOLD") return &bold;
  if (n == "LF") return &lf;
  return nullptr;
}

// Fake terminal definition: "CL" (index 0) has a string, "NC" (index 1) none.
int fake_terminal(uint16_t code) {
  if (code == ('C' << 8 | 'L')) return 0;
  if (code == ('N' << 8 | 'C')) return 1;
  return -1;
}
int fake_control(int index, const uint8_t** control) {
  static const uint8_t clear_line[] = {0x1B, '[', 'K'};
  *control = index == 0 ? clear_line : nullptr;
  return index == 0 ? 3 : 0;
}

// Fake foreign-server client: answers what the test scripts and notes the
// device it was asked on.
uint16_t g_fake_ctc_value = 0;
ErrorFlagWord g_fake_ctc_status = 0;
DeviceEntry* g_fake_ctc_device = nullptr;
uint16_t fake_ctc() {
  g_fake_ctc_device = g_cur_device;
  g_io_status = g_fake_ctc_status;
  return g_fake_ctc_value;
}

// A fallback list: the BE16 count of item bytes, then the items.
std::vector<uint8_t> List(const std::vector<std::vector<uint8_t>>& items) {
  std::vector<uint8_t> l(2, 0);
  for (const auto& i : items) l.insert(l.end(), i.begin(), i.end());
  l[0] = static_cast<uint8_t>((l.size() - 2) >> 8);
  l[1] = static_cast<uint8_t>(l.size() - 2);
  return l;
}
// One well-formed item: name and control string, k = 1.
std::vector<uint8_t> Item(const char* name, const std::string& value) {
  std::vector<uint8_t> i(4 + value.size());
  i[0] = static_cast<uint8_t>(i.size());
  i[1] = static_cast<uint8_t>(name[0]);
  i[2] = static_cast<uint8_t>(name[1]);
  i[3] = 1;
  for (size_t k = 0; k < value.size(); ++k) i[4 + k] = static_cast<uint8_t>(value[k]);
  return i;
}

enum Dev { PRINTER, LISTED, UNLISTED, DAMAGED, DEFINED, DISK, FOREIGN, FOREIGN_NAMED, DEVICES };

class DeviceFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(64 * 1024, 4096, 0);
    mem_free_all();
    chan_session_reset();
    ASSERT_EQ(chan_table_setup(16), 0);
    std::memset(dev_, 0, sizeof dev_);
    const char* names[DEVICES] = {"P1", "T1", "T2", "T3", "T4", "D0", "D3", "FX"};
    const int classes[DEVICES] = {DEVCLASS_PRINTER,  DEVCLASS_TERMINAL, DEVCLASS_TERMINAL,
                                  DEVCLASS_TERMINAL, DEVCLASS_TERMINAL, DEVCLASS_DISK,
                                  DEVCLASS_FOREIGN,  DEVCLASS_FOREIGN};
    for (int i = 0; i < DEVICES; ++i) {
      std::memcpy(dev_[i].name, names[i], 2);
      dev_[i].device_class = classes[i];
      dev_[i].in_use = 1;
    }
    listed_ = List({Item("CS", "\x1B[2J"), Item("CI", "ci!")});
    unlisted_ = List({Item("CS", "\x1B[2J")});
    // A zero length byte would never advance: it ends the search.
    damaged_ = List({{0, 'C', 'S', 1}, Item("XX", "never")});
    dev_[LISTED].term_mnemonics = listed_.data();
    dev_[UNLISTED].term_mnemonics = unlisted_.data();
    dev_[DAMAGED].term_mnemonics = damaged_.data();
    dev_[DEFINED].term_definition = &definition_;
    g_device_table = dev_;
    g_device_count = DEVICES;
    Open(1, &dev_[LISTED]);
    Open(2, &dev_[UNLISTED]);
    Open(3, &dev_[DAMAGED]);
    Open(4, &dev_[DEFINED]);
    Open(5, &dev_[DISK]);
    Open(6, &dev_[PRINTER]);
    Open(32765, &dev_[DEFINED]);
    Open(PREVIOUS, &dev_[DISK]);
    g_device_lookups = {fake_printer, fake_terminal, fake_control, fake_ctc, [] { return g_windows_on != 0; }};
    g_windows_on = 0;
    g_ooio_depth = 0;
    g_opt_pgcharbase = 192;
  }
  void TearDown() override {
    dev_lookups_reset();
    g_windows_on = 0;
    g_device_table = nullptr;
    g_device_count = 0;
    chan_session_reset();
    mem_free_all();
    val_session_free();
  }
  static void Open(uint16_t channel, DeviceEntry* device) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = device;
    g_channel_no = channel;
    ASSERT_EQ(chan_table_op(2), 0);
  }
  // MNE(name, channel) with channel PREVIOUS current; the result, or
  // "ERR n".
  std::string Mne(const std::string& name, int32_t channel) {
    chan_select(PREVIOUS);
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* first = --g_vstack_top;
    val_set_string(first, name.data(), static_cast<uint32_t>(name.size()));
    ValueCell* top = --g_vstack_top;
    val_set_int(top, channel);
    std::string out;
    try {
      ValueCell* r = bif_mne(top);
      out.assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    } catch (const BasicError& e) {
      out = "ERR " + std::to_string(static_cast<uint16_t>(e.number));
    }
    EXPECT_EQ(g_channel_no, PREVIOUS) << name << "," << channel;
    EXPECT_EQ(g_cur_device, &dev_[DISK]) << name << "," << channel;
    return out;
  }
  std::string Ctc(const ValueCell& arg) {
    DeviceEntry* current = &dev_[PRINTER];
    g_cur_device = current;
    g_fake_ctc_device = nullptr;
    g_vstack_top = g_vstack_base;
    ValueCell* top = --g_vstack_top;
    *top = arg;
    std::string out;
    try {
      out = std::to_string(val_int(bif_ctc(top)));
    } catch (const BasicError& e) {
      out = "ERR " + std::to_string(static_cast<uint16_t>(e.number));
    }
    EXPECT_EQ(g_cur_device, current);
    g_cur_device = nullptr;
    return out;
  }
  static ValueCell Int(int32_t v) {
    ValueCell c{};
    val_set_int(&c, v);
    return c;
  }
  ValueCell Str(const char* s) {
    ValueCell* c = --g_vstack_top;
    val_set_string(c, s, static_cast<uint32_t>(std::strlen(s)));
    ValueCell copy = *c;
    ++g_vstack_top;
    return copy;
  }

  static constexpr uint16_t PREVIOUS = 9;
  DeviceEntry dev_[DEVICES];
  std::vector<uint8_t> listed_, unlisted_, damaged_;
  int definition_ = 0;
};

TEST_F(DeviceFunctions, MnemonicAnswersAndErrorsOnEveryDevice) {
  struct Row {
    const char* name;
    int32_t channel;
    bool windows;
    std::string want;
  };
  const std::string esc = "\x1B";
  const Row rows[] = {
      // no channel: the first printer
      {"BOLD", 0, false, "\x1B" "E"},
      {"LF", 0, false, "\n"},
      {"ITAL", 0, false, "ERR 29"},
      {"LF", 6, false, "\n"},
      // a terminal without a definition: its own list, then CI/FF/TI
      {"CS", 1, false, "\x1B[2J"},
      {"CI", 1, false, "ci!"},
      {"CI", 2, false, esc + "CI"},
      {"FF", 2, false, esc + "FF"},
      {"TI", 2, false, esc + "TI"},
      {"ZZ", 2, false, "ERR 29"},
      {"CSX", 2, false, "ERR 29"},
      {"CS", 3, false, "ERR 29"},
      {"XX", 3, false, "ERR 29"},
      {"TI", 3, false, esc + "TI"},
      // a terminal with a definition
      {"CL", 4, false, "\x1B[K"},
      {"NC", 4, false, esc + "NC"},
      {"QQ", 4, false, "ERR 29"},
      {"G0", 4, false, "ERR 29"},
      {"G0", 4, true, "\xC0"},
      {"GF", 4, true, "\xCF"},
      {"G9", 4, true, "\xC9"},
      {"Gf", 4, true, "ERR 29"},
      {"CL", 4, true, "\x1B[K"},
      // names and devices without mnemonics
      {"X", 1, false, "ERR 29"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ123456", 0, false, "ERR 29"},
      {"CS", 5, false, "ERR 29"},
      // channels
      {"CS", 32765, false, "ERR 41"},
      {"CS", 65532, false, "ERR 41"},
      {"CS", -1, false, "ERR 41"},
      {"CS", 11, false, "ERR 14"},
  };
  for (const Row& r : rows) {
    g_windows_on = r.windows;
    EXPECT_EQ(Mne(r.name, r.channel), r.want) << r.name << "," << r.channel;
  }
  // An OOIO method may reach the high channels.
  g_ooio_depth = 1;
  EXPECT_EQ(Mne("CL", 32765), "\x1B[K");
  EXPECT_EQ(Mne("CL", 65532), "ERR 41");
}

TEST_F(DeviceFunctions, NoChannelIsLeftCurrentWhenNoneWasBefore) {
  // A program between I/O statements: no channel current, so PFL(, KEY(
  // and FST( may run; MNE( must leave it so, also when it raises.
  for (const char* name : {"CS", "ZZ"}) {
    chan_select(CHAN_SELECT_CLEAR);
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* first = --g_vstack_top;
    val_set_string(first, name, 2);
    ValueCell* top = --g_vstack_top;
    val_set_int(top, 2);
    try {
      bif_mne(top);
    } catch (const BasicError& e) {
      EXPECT_EQ(e.number, 29);
    }
    EXPECT_EQ(g_cur_device, nullptr) << name;
    EXPECT_EQ(g_channel_no, 0) << name;
  }
}

TEST_F(DeviceFunctions, MnemonicWithoutAPrinterOrALayerToAsk) {
  // No printer configured: nothing to ask without a channel.
  dev_[PRINTER].device_class = DEVCLASS_DISK;
  EXPECT_EQ(Mne("LF", 0), "ERR 29");
  dev_[PRINTER].device_class = DEVCLASS_PRINTER;
  // The printer layer answers from the printer's table: without one a
  // name is undefined; the built-in table knows LF.
  dev_lookups_reset();
  EXPECT_EQ(Mne("LF", 0), "ERR 29");
  prt_install_table(&dev_[PRINTER], nullptr, 0, nullptr, 0);
  EXPECT_EQ(Mne("LF", 0).rfind("ERR", 0), std::string::npos);
  EXPECT_EQ(Mne("QQ", 0), "ERR 29");
  dev_[UNLISTED].term_mnemonics = nullptr;
  EXPECT_EQ(Mne("CS", 2), "ERR 65535");
  EXPECT_EQ(Mne("CI", 2), "ERR 65535");
  EXPECT_EQ(Mne("X", 2), "ERR 29");
  EXPECT_EQ(Mne("CS", 70000), "ERR 41");
}

TEST_F(DeviceFunctions, FallbackListIsNeverReadPastItsCount) {
  const uint8_t cs[2] = {'C', 'S'};
  const uint8_t* value = nullptr;
  uint32_t len = 0;
  struct Case {
    std::vector<uint8_t> list;
    bool found;
  };
  const Case cases[] = {
      {{0, 4, 4, 'C', 'S', 1}, true},              // empty string
      {{0, 5, 5, 'C', 'S', 1, 'x'}, true},
      {{0, 5, 5, 'C', 'S', 2, 'x'}, true},         // k skips a byte
      {{0, 5, 5, 'C', 'S', 3, 'x'}, false},        // k past the item
      {{0, 5, 5, 'C', 'S', 0, 'x'}, false},        // k of 0
      {{0, 5, 6, 'C', 'S', 1, 'x'}, false},        // item past the count
      {{0, 9, 4, 'A', 'B', 1, 5, 'C', 'S', 1}, false},  // count past the list
      {{0, 3, 3, 'C', 'S'}, false},                // item too short
      {{0, 0}, false},
      {{0}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(mne_fallback_find(c.list.data(), static_cast<uint32_t>(c.list.size()), cs, &value, &len), c.found)
        << i;
  }
  const std::vector<uint8_t> l = {0, 5, 5, 'C', 'S', 2, 'x'};
  ASSERT_TRUE(mne_fallback_find(l.data(), 7, cs, &value, &len));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(value, l.data() + 7);
}

TEST_F(DeviceFunctions, ForeignServerValueAndItsErrors) {
  g_fake_ctc_status = 0;
  g_fake_ctc_value = 1234;
  EXPECT_EQ(Ctc(Int(3)), "1234");
  EXPECT_EQ(g_fake_ctc_device, &dev_[FOREIGN]);
  EXPECT_EQ(Ctc(Str("FX")), "1234");
  EXPECT_EQ(g_fake_ctc_device, &dev_[FOREIGN_NAMED]);
  g_fake_ctc_value = 0;
  EXPECT_EQ(Ctc(Int(3)), "ERR 150");
  g_fake_ctc_value = 7;
  g_fake_ctc_status = ERRF_FAILED | ERRF_GENERAL;
  EXPECT_EQ(Ctc(Int(3)), "ERR 150");
  g_fake_ctc_status = STATUS_NOT_AVAILABLE;
  EXPECT_EQ(Ctc(Int(3)), "ERR 65535");
  g_fake_ctc_status = 0;
  // Not a foreign-server disk in use: 14, and the server is not asked.
  g_fake_ctc_device = nullptr;
  dev_[FOREIGN_NAMED].in_use = 0;
  for (const ValueCell& arg : {Int(0), Int(1), Int(10), Int(-1), Str("FX"), Str("D"), Str("D33"), Str("P1")})
    EXPECT_EQ(Ctc(arg), "ERR 14");
  EXPECT_EQ(g_fake_ctc_device, nullptr);
  // The client itself: a disk that never connected fails the request.
  dev_lookups_reset();
  EXPECT_EQ(Ctc(Int(3)), "ERR 150");
}

}  // namespace
