// Loading terminal models at session start: a configuration read by the
// IPL reader, the configuration file found over its disks, and every
// terminal device given its model (or left on the built-in definition).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/files.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/flow.h"
#include "interpreter/ipl.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/task_id.h"
#include "term_fixture.h"
#include "values/date.h"

using namespace term_test;

namespace {

namespace fs = std::filesystem;

void quiet(const char*, size_t) {}

class SessionLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vellum-termload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    g_ipl_message_sink = quiet;
    g_env_table = nullptr;
    Reset();
    g_lock_free_list = nullptr;
    g_prefix_count = 0;
    g_prefix_text_len = 0;
    std::strcpy(g_ipl_file_name, "IPLINPUT.TXT");
    std::strcpy(g_path_config, (dir_ / "cfg/").c_str());
    g_path_settings_ini[0] = 0;
    fs::create_directory(dir_ / "cfg");
    std::memset(g_terminal_id, ' ', sizeof g_terminal_id);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    g_path_config[0] = 0;
    std::memset(g_terminal_id, ' ', sizeof g_terminal_id);
    Reset();
  }
  void Reset() {
    ipl_session_reset();
    prm_session_reset();
    task_session_reset();
    chan_session_reset();
    lock_session_reset();
    date_session_reset();
  }
  // A session with disk D0 on the folder and the given terminal lines.
  void Start(const std::string& devices) {
    std::ofstream(dir_ / "IPLINPUT.TXT") << "CNF 1,1,1,20\nPTN 1,200000\nDEV D0,1,0,,0,0,0,.\n" << devices
                                          << "IPL 0,64,0,\nEND\n";
    ASSERT_EQ(ipl_read_config(), 1);
  }
  void WriteConfig(const std::string& name, const std::string& map) {
    std::string error;
    ASSERT_TRUE(tcfg_write_file((dir_ / name).string(), compile(shipped_sources() + map), &error)) << error;
  }
  DeviceEntry* Device(const char* name) {
    for (uint32_t i = 0; i < g_device_count; ++i) {
      if (std::strncmp(g_device_table[i].name, name, 4) == 0) return &g_device_table[i];
    }
    return nullptr;
  }
  static std::string Model(const DeviceEntry* d) {
    return std::string(reinterpret_cast<const char*>(term_device_definition(d) + TDEF_MODEL_NAME), 8);
  }

  fs::path dir_, old_cwd_;
};

}  // namespace

TEST_F(SessionLoad, WindowedTerminalsTakeTheirModelFromTconfigw) {
  Start("DEV T0,5,0,0,0,0,0,CON\n");
  ASSERT_EQ(g_term_windowed_defs, 1);
  WriteConfig("TCONFIGW", "");
  EXPECT_EQ(term_load_models(), 1);
  DeviceEntry* t0 = Device("T0");
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(Model(t0), "VWINDOW ");
  ASSERT_NE(t0->term_screen, nullptr);
  EXPECT_EQ(t0->term_cols, 80);
  // Channel 0 and the internal channel are as they were.
  EXPECT_EQ(g_io_status, 0u);
}

TEST_F(SessionLoad, WithoutTheFileEveryTerminalKeepsTheBuiltInDefinition) {
  Start("DEV T0,5,0,0,0,0,0,CON\n");
  EXPECT_EQ(term_load_models(), -1);
  EXPECT_EQ(Model(Device("T0")), "Default ");
  EXPECT_EQ(Device("T0")->term_screen, nullptr);
  // A file of another kind is not a configuration file.
  std::ofstream(dir_ / "TCONFIGW") << "not a keyed file";
  EXPECT_EQ(term_load_models(), -1);
  EXPECT_EQ(Model(Device("T0")), "Default ");
}

TEST_F(SessionLoad, TermMapNamesTheModelOfTheTaskTerminal) {
  Start("DEV T0,5,0,0,0,0,0,CON\n");
  WriteConfig("TCONFIGW", "");
  std::memcpy(g_terminal_id, "XTERM   ", 8);
  EXPECT_EQ(term_load_models(), 1);
  EXPECT_EQ(Model(Device("T0")), "XTERM   ");
  // A model the file does not hold leaves the built-in definition.
  std::memcpy(g_terminal_id, "NOSUCH  ", 8);
  DeviceEntry* t0 = Device("T0");
  term_definition_reset(t0);
  term_definition_setup(t0);
  EXPECT_EQ(term_load_models(), 0);
  EXPECT_EQ(Model(t0), "Default ");
}
