// Binding the record manager at start-up: a missing library, one without
// BTRCALL, a failed version check, each leaving Btrieve off with the
// message; a library that passes keeps it on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "files/names.h"
#include "interpreter/os_env.h"
#include "terminal/host/host.h"
#include "tests/support/test_temp.h"

namespace {

std::string s_message;
void record(const char* text) { s_message = text; }
int version_ok(void*) { return 1; }

class BtrieveBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/QVI.INI", dir_.c_str());
    saved_message_ = g_host_message;
    g_host_message = record;
    s_message.clear();
  }
  void TearDown() override {
    g_btrieve_check_version = file_btrieve_check_version_default_;
    g_host_message = saved_message_;
    g_btrieve_mode = 0;
    std::remove(g_path_settings_ini);
    g_path_settings_ini[0] = 0;
  }
  void Library(const char* path) { ASSERT_EQ(os_ini_set(g_path_settings_ini, "Host", "btrieve_library", path), 0); }

  testsupport::TempDir temp_{"btr"};
  std::string dir_;
  void (*saved_message_)(const char*) = nullptr;
  int (*file_btrieve_check_version_default_)(void*) = g_btrieve_check_version;
};

TEST_F(BtrieveBindTest, EveryFailureSwitchesBtrieveOffWithTheMessage) {
  const char* libraries[] = {"/nonexistent/libsvrm.so", "libm.so.6", VELLUM_BTRCALL_STUB};
  for (const char* lib : libraries) {
    Library(lib);
    g_btrieve_mode = 1;
    s_message.clear();
    gui_bind_btrieve_at_start();  // the last one fails the version check
    EXPECT_EQ(g_btrieve_mode, 0) << lib;
    EXPECT_EQ(s_message, "Unable to initialize Btrieve! Using native file system.") << lib;
    EXPECT_EQ(g_btrieve_library, nullptr) << lib;
    EXPECT_EQ(g_btrcall, nullptr) << lib;
  }
}

TEST_F(BtrieveBindTest, AUsableRecordManagerKeepsBtrieveOn) {
  Library(VELLUM_BTRCALL_STUB);
  g_btrieve_check_version = version_ok;
  g_btrieve_mode = 1;
  gui_bind_btrieve_at_start();
  EXPECT_EQ(g_btrieve_mode, 1);
  EXPECT_EQ(s_message, "");
  EXPECT_NE(g_btrcall, nullptr);
  // Without PRM BTRIEVE nothing is bound at all.
  g_btrieve_mode = 0;
  EXPECT_EQ(gui_bind_btrieve(), 1);
}

}  // namespace
