/*
 * Checks how net_login_all settles this task's identity with no server mapped: it assigns an id
 * and ordinal when none was given, keeps a well-formed given id, and refuses a malformed one with
 * a message on stderr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interpreter/task_id.h"
#include "remote/remote.h"

namespace {

class LoginWithoutServers : public ::testing::Test {
 protected:
  void SetUp() override { task_session_reset(); }
  void TearDown() override { task_session_reset(); }
};

TEST_F(LoginWithoutServers, TakesTaskNumberZero) {
  std::memcpy(g_task_id, "XX\0\0", 4);  // whatever start-up left: replaced
  EXPECT_EQ(net_login_all(), 1);
  EXPECT_EQ(std::string(g_task_id, 4), std::string("T0\0\0", 4));
  EXPECT_EQ(g_task_ordinal, 0);
}

TEST_F(LoginWithoutServers, KeepsAValidCommandLineId) {
  std::memcpy(g_task_id, "T00A", 4);
  // Marks the id as given by the user; with this flag clear the login overwrites g_task_id, as the
  // first test shows.
  g_task_id_given = 1;
  EXPECT_EQ(net_login_all(), 1);
  EXPECT_EQ(g_task_ordinal, 43542);
}

TEST_F(LoginWithoutServers, RejectsAMalformedCommandLineId) {
  std::memcpy(g_task_id, "T0a!", 4);
  g_task_id_given = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(net_login_all(), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR: Invalid Task ID specified: T0a!\n"),
            std::string::npos);
  EXPECT_EQ(g_task_ordinal, 0);
}

}  // namespace
