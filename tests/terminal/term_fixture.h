// Shared helpers of the terminal tests: model text compiled the way
// svtconfig compiles it, the shipped model sources, and a windowed device
// prepared with a model.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "terminal/term_window.h"
#include "values/errors.h"
#include "values/memory.h"

namespace term_test {

// The native model's window colour for each engine colour index (K0..KF).
constexpr uint8_t MACHINE_COLOUR[16] = {0, 9, 10, 11, 12, 13, 14, 7, 8, 1, 2, 3, 4, 5, 6, 15};

// The cell bits of the terminal window that an engine attribute shows as
// on the native model.
inline uint8_t mapped_bits(uint8_t a) {
  uint8_t b = a;
  if (b & 0x10) b = static_cast<uint8_t>((b & ~0x10) | 0x01);
  uint8_t bits = 0;
  if (!(b & 0x01)) bits |= TCELL_SHADE;
  if (b & 0x02) bits |= TCELL_REVERSE;
  if (b & 0x04) bits |= TCELL_UNDERLINE;
  if (b & 0x20) bits |= TCELL_GRAPHICS;
  return bits;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sources the build compiles into TCONFIGW (with term_map.tcfg) and
// TCONFIG8 (with term_map8.tcfg): the same models, their own maps.
inline std::string shipped_sources(const char* map = "term_map.tcfg") {
  const std::string dir = std::string(VELLUM_SOURCE_ROOT) + "/config/";
  return read_text(dir + "term_native.tcfg") + read_text(dir + "term_ansi.tcfg") + read_text(dir + map);
}

inline TcfgConfig compile(const std::string& text) {
  TcfgConfig c;
  std::string error;
  EXPECT_TRUE(tcfg_compile(text, &c, &error)) << error;
  return c;
}

inline TcfgModel model_named(const TcfgConfig& c, const std::string& name) {
  for (const TcfgModel& m : c.models) {
    if (m.name.rfind(name, 0) == 0) return m;
  }
  ADD_FAILURE() << "no model " << name;
  return {};
}

// A one-model text with the given body lines after the fixed header.
inline std::string model_text(const std::string& body, const std::string& header = "") {
  return "model T\n" + header + "  address ESC \"=\" row+32 column+32\n" + body + "end\n";
}

// n mnemonics "M0", "M1", ... each sending one byte.
inline std::string mnemonics(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "  mnemonic ";
    s += static_cast<char>('A' + i / 26 % 26);
    s += static_cast<char>('A' + i % 26);
    s += " 0x41\n";
  }
  return s;
}

// A windowed terminal device, reset between tests.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&device_, 0, sizeof device_);
    std::memcpy(device_.name, "T0", 2);
    device_.device_class = DEVCLASS_TERMINAL;
    device_.window_mode = 1;
    g_cur_device = nullptr;
    std::memset(&g_term_cur, 0, sizeof g_term_cur);
    // Device calls add their flags to the status the caller cleared.
    g_io_status = 0;
  }
  void TearDown() override {
    g_cur_device = nullptr;
    std::memset(&g_term_cur, 0, sizeof g_term_cur);
    g_io_status = 0;
    mem_free_all();
  }
  // Installs and prepares a definition; the preparation's result.
  int Prepare(const std::vector<uint8_t>& def) {
    EXPECT_EQ(term_definition_install(&device_, def.data(), def.size()), 1);
    return term_definition_setup(&device_);
  }
  // Makes the device the current terminal for lookups.
  void Current() { term_current_set(&device_); }

  DeviceEntry device_;
};

}  // namespace term_test
