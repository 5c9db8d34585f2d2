// Loading terminal models at session start: a configuration read by the
// IPL reader, the configuration file found over its disks, and every
// terminal device given its model (or left on the built-in definition).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "terminal/session_start.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/date.h"
#include "tests/support/test_temp.h"

using namespace term_test;

namespace {

namespace fs = std::filesystem;

void quiet(const char*, size_t) {}

class SessionLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<testsupport::TempDir>("termload");
    ASSERT_TRUE(temp_->ok());
    dir_ = temp_->path();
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
    temp_.reset();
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

  // Made again by each SetUp (a test may start over within itself).
  std::unique_ptr<testsupport::TempDir> temp_;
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

// The shipped files as the build made them, copied into the session's disk.
void CopyShipped(const fs::path& dir, const char* name) {
  fs::copy_file(fs::path(VELLUM_TCONFIG_DIR) / name, dir / name, fs::copy_options::overwrite_existing);
}

TEST_F(SessionLoad, ConsoleSerialTerminalTakesItsModelFromTconfigw) {
  // DEV type 6: a serial terminal on the console port, modelled from the
  // windowed set; it gets no screen state.
  Start("DEV T0,6,0,0,0,0,0,\n");
  ASSERT_EQ(g_term_windowed_defs, 1);
  CopyShipped(dir_, "TCONFIGW");
  std::memcpy(g_task_id, "K5\0\0", 4);
  EXPECT_EQ(term_load_models(), 1);
  DeviceEntry* t0 = Device("T0");
  ASSERT_NE(t0, nullptr);
  EXPECT_EQ(t0->driver, serial_driver);
  EXPECT_EQ(t0->port, 0);
  EXPECT_EQ(t0->window_mode, 0);
  EXPECT_EQ(Model(t0), "VWINDOW ");
  EXPECT_EQ(t0->term_screen, nullptr);
}

TEST_F(SessionLoad, EveryTwoCharacterTaskIdFindsTheShippedConsoleModel) {
  struct Case {
    const char* file;
    const char* dev;
    const char* model;
  };
  const Case cases[] = {
      {"TCONFIG8", "DEV T0,7,0,0,0,0,0,CON\n", "VWINDOW7"},
      {"TCONFIGW", "DEV T0,5,0,0,0,0,0,CON\n", "VWINDOW "},
  };
  for (const Case& c : cases) {
    Start(c.dev);
    CopyShipped(dir_, c.file);
    // The first and last ids of the two-character form, and ids between.
    for (const char* id : {"T0", "T9", "TZ", "U0", "BA", "M9", "MZ"}) {
      std::memcpy(g_task_id, id, 2);
      std::memset(g_task_id + 2, 0, 2);
      DeviceEntry* t0 = Device("T0");
      term_definition_reset(t0);
      term_definition_setup(t0);
      EXPECT_EQ(term_load_models(), 1) << c.file << " " << id;
      EXPECT_EQ(Model(t0), c.model) << c.file << " " << id;
    }
    TearDown();
    SetUp();
  }
}

TEST_F(SessionLoad, WithoutTheFileEveryTerminalKeepsTheBuiltInDefinition) {
  Start("DEV T0,5,0,0,0,0,0,CON\n");
  EXPECT_EQ(term_load_models(), -1);
  EXPECT_EQ(Model(Device("T0")), "Default ");
  EXPECT_EQ(Device("T0")->term_screen, nullptr);
  // A file of another kind is not a configuration file.
  std::ofstream(dir_ / "TCONFIGW") << "not a keyed file";
  EXPECT_LT(term_load_models(), 0);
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

namespace {

std::string s_console;

// Channel 0's driver in these tests: the start-up messages as text.
void capture_console() {
  g_io_status = 0;
  if (g_io_op != CHAN_OP_WRITE) return;
  uint16_t n;
  std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
  s_console.append(reinterpret_cast<const char*>(g_io_buffer + g_cur_key_len + 2), n);
}

}  // namespace

class SessionStart : public SessionLoad {
 protected:
  void Capture() {
    s_console.clear();
    ASSERT_NE(g_chan_index, nullptr);
    g_chan_index[0].block->driver = capture_console;
  }
};

TEST_F(SessionStart, ShippedCopyServesAnEmptyFolder) {
  Start("DEV T0,5,0,0,0,0,0,CON\n");
  Capture();
  fs::create_directory(dir_ / "shipped");
  std::string error;
  ASSERT_TRUE(tcfg_write_file((dir_ / "shipped/TCONFIGW").string(), compile(shipped_sources()), &error)) << error;
  EXPECT_EQ(term_session_load((dir_ / "shipped").c_str()), 1);
  EXPECT_EQ(Model(Device("T0")), "VWINDOW ");
  EXPECT_NE(Device("T0")->term_screen, nullptr);
  EXPECT_EQ(s_console, "");
  // SETTERM's read takes the same copy.
  std::vector<uint8_t> def;
  EXPECT_EQ(term_config_model(reinterpret_cast<const uint8_t*>("XTERM"), 5, &def), 0);
  EXPECT_GT(def.size(), 32u);
  EXPECT_EQ(term_config_model(reinterpret_cast<const uint8_t*>("NOSUCH"), 6, &def), 13);
  EXPECT_EQ(term_config_model(reinterpret_cast<const uint8_t*>("TOOLONGNAME"), 11, &def), 46);
}

TEST_F(SessionStart, MessagesNameWhatCouldNotBeLoaded) {
  Start("DEV T0,7,0,0,0,0,0,CON\n");
  ASSERT_EQ(g_term_windowed_defs, 0);
  Capture();
  // No file anywhere: one message ending in a line feed and a bell.
  EXPECT_EQ(term_session_load(nullptr), TERM_LOAD_NO_FILE);
  EXPECT_EQ(s_console, "Cannot open terminal configuration file TCONFIG8\x1bLF\x1bRB");
  // The map names a model the file lacks.
  s_console.clear();
  const std::string dir = std::string(VELLUM_SOURCE_ROOT) + "/config/";
  const std::string models = read_text(dir + "term_native.tcfg") + read_text(dir + "term_ansi.tcfg");
  std::string error;
  ASSERT_TRUE(tcfg_write_file((dir_ / "TCONFIG8").string(), compile(models + "map\n  T0 NOSUCH\nend\n"), &error));
  EXPECT_EQ(term_session_load(nullptr), 0);
  EXPECT_EQ(s_console, "No record for 'NOSUCH' in configuration file TCONFIG8\x1bLF\x1bRB");
  // A record whose definition is not valid.
  s_console.clear();
  TcfgConfig config = compile(models + "map\n  T0 VWINDOW\nend\n");
  for (TcfgModel& m : config.models) {
    if (m.name.rfind("VWINDOW", 0) == 0) m.def.resize(40);
  }
  ASSERT_TRUE(tcfg_write_file((dir_ / "TCONFIG8").string(), config, &error)) << error;
  EXPECT_EQ(term_session_load(nullptr), 0);
  EXPECT_EQ(s_console, "Invalid record 'VWINDOW' in terminal configuration file TCONFIG8\x1bLF\x1bRB");
  EXPECT_EQ(Model(Device("T0")), "Default ");
  // The configuration channel is closed after every load.
  EXPECT_EQ(g_cur_file, nullptr);
}

TEST_F(SessionStart, DeviceRecordsShowTheTerminal) {
  Start("DEV T0,5,0,0,0,0,0,CON\n");
  WriteConfig("TCONFIGW", "");
  Capture();
  EXPECT_EQ(term_session_load(nullptr), 1);
  uint8_t out[64] = {};
  EXPECT_EQ(file_os_disk_info(out, Device("T0")), 20);
  EXPECT_EQ(out[2], 'T');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 10), 8), "VWINDOW ");
  term_ring_put(&Device("T0")->term_input, 'x');
  term_ring_put(&Device("T0")->term_input, 'y');
  EXPECT_EQ(file_os_disk_info(out, Device("T0")), 20);
  EXPECT_EQ(out[18] << 8 | out[19], 2);
}

// A task id of four characters names no map entry: without a TERM.MAP
// model every terminal keeps the built-in definition, and nothing is said.
TEST_F(SessionStart, FourCharacterTaskIdKeepsTheBuiltInDefinitionQuietly) {
  Start("DEV T0,5,0,0,0,0,0,CON\n");
  WriteConfig("TCONFIGW", "");
  DeviceEntry* t0 = Device("T0");
  ASSERT_NE(t0, nullptr);
  std::memcpy(g_task_id, "T0AB", TASK_ID_SIZE);
  std::memcpy(t0->name, "T0AB", TASK_ID_SIZE);
  Capture();
  EXPECT_EQ(term_session_load(nullptr), 0);
  EXPECT_EQ(Model(t0), "Default ");
  EXPECT_EQ(t0->term_screen, nullptr);
  EXPECT_EQ(s_console, "");
  // The same id with the TERM.MAP model takes it.
  std::memcpy(g_terminal_id, "XTERM   ", 8);
  EXPECT_EQ(term_session_load(nullptr), 1);
  EXPECT_EQ(Model(t0), "XTERM   ");
  EXPECT_EQ(s_console, "");
}

// The SID list: "SID=", then name, length and text of every device that
// carries one, then a zero byte; the ORACLE-LOGIN= text is gone; no list
// without a SID; error 32 when memory runs out, with no list left behind.
TEST_F(SessionStart, SidListCollectsTheDevicesThatCarryOne) {
  Start("DEV T0,5,0,0,0,0,0,CON\nDEV D1,1,0,,0,0,0,.\nDEV D2,1,0,,0,0,0,.\n");
  g_oracle_login[0] = 5;
  std::memcpy(g_oracle_login + 1, "scott", 5);
  session_sid_list();
  EXPECT_EQ(g_sid_list, nullptr);
  EXPECT_EQ(g_sid_list_len, 0u);
  EXPECT_EQ(g_oracle_login[0], 0);
  static const uint8_t ORCL[] = {4, 'O', 'R', 'C', 'L'};
  static const uint8_t PROD[] = {2, 'P', 'R'};
  Device("D1")->sid_kind = 1;
  Device("D1")->sid_text = ORCL;
  Device("D2")->sid_kind = 2;  // another kind: not collected
  Device("D2")->sid_text = PROD;
  Device("T0")->sid_kind = 1;
  Device("T0")->sid_text = PROD;
  session_sid_list();
  ASSERT_NE(g_sid_list, nullptr);
  const std::string list(reinterpret_cast<const char*>(g_sid_list), g_sid_list_len);
  // Devices in table order: the terminal is the IPL's second line.
  std::string want = std::string("SID=") + "T0" + '\x02' + "PR" + "D1" + '\x04' + "ORCL" + '\0';
  if (Device("D1") < Device("T0")) want = std::string("SID=") + "D1" + '\x04' + "ORCL" + "T0" + '\x02' + "PR" + '\0';
  EXPECT_EQ(list, want);
  mem_fail_nth_alloc(1);
  try {
    session_sid_list();
    ADD_FAILURE() << "no error";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 32);
  }
  mem_fail_nth_alloc(0);
  EXPECT_EQ(g_sid_list, nullptr);
  for (const char* name : {"D1", "D2", "T0"}) {
    Device(name)->sid_kind = 0;
    Device(name)->sid_text = nullptr;
  }
  session_sid_list();
}
