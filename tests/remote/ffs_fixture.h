// Fixture of the foreign file server client tests: a foreign disk whose
// SERVER.MAP entry points at a scripted peer on loopback, the fake clock
// that turns the 10-second waits into milliseconds, and a scripted answer
// for the log-in prompt.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "remote/ffs_client.h"
#include "remote/ffs_login.h"
#include "remote/net_client.h"
#include "tests/peers/peer_socket.h"
#include "tests/peers/scripted_peer.h"
#include "tests/peers/wire_bytes.h"
#include "tests/remote/net_client_fixture.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace ffs_test {

// Waits of the tests that expect data at once (net_test's); tests of the
// wait limits use net_test::FAKE_IO, whose waits expire after 20 ms.
using net_test::patient_poll;
using net_test::PATIENT_IO;

struct PromptAnswer {
  bool answered;
  std::string user, password;
};
inline std::vector<PromptAnswer> g_answers;  // consumed in order
inline std::vector<std::string> g_shown;     // the user text each prompt started with
inline int scripted_prompt(const FfsLoginPrompt&, char* user, char* password) {
  g_shown.emplace_back(user);
  if (g_answers.empty()) return 0;
  const PromptAnswer a = g_answers.front();
  g_answers.erase(g_answers.begin());
  if (!a.answered) return 0;
  std::snprintf(user, FFS_PROMPT_FIELD_MAX + 1, "%s", a.user.c_str());
  std::snprintf(password, FFS_PROMPT_FIELD_MAX + 1, "%s", a.password.c_str());
  return 1;
}

inline Bytes header(uint16_t length, uint32_t status, uint32_t native = 0) {
  Bytes b(FFS_REPLY_HEADER);
  ffs_put_reply_header(b.data(), {length, status, native});
  return b;
}
inline Bytes login_reply(uint8_t code, uint32_t connection = 0, uint16_t length = 10) {
  Bytes b = header(length, 0, connection);
  b[2] = code;
  return b;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FfsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    g_net_wire_io = &PATIENT_IO;
    net_server_map_reset();
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::snprintf(g_path_constants_ini, sizeof g_path_constants_ini, "%s/config/RURAREDI.INI", VELLUM_SOURCE_ROOT);
    std::snprintf(g_path_settings_ini, sizeof g_path_settings_ini, "%s/QVI.INI", dir_.c_str());
    ResetDevice();
  }
  // A fresh foreign disk D1 of type 1 and fresh log-in globals.
  void ResetDevice() {
    net_ffs_forget(&dev_);
    net_server_map_reset();
    std::memset(&dev_, 0, sizeof dev_);
    dev_.name[0] = 'D';
    dev_.name[1] = '1';
    dev_.in_use = 1;
    dev_.device_class = DEVCLASS_FOREIGN;
    dev_.foreign_type = 1;
    g_cur_device = &dev_;
    g_device_table = &dev_;
    g_device_count = 1;
    // A buffer of 4096 bytes whatever an earlier test grew it to: replies
    // longer than the buffer are part of what is tested.
    if (g_io_buffer != nullptr) mem_free(g_io_buffer);
    g_io_buffer = nullptr;
    g_io_buffer_cap = 0;
    ASSERT_EQ(buf_io_reserve(4096), 0);
    g_io_status = 0;
    g_ffs_login_prompt = scripted_prompt;
    g_answers.clear();
    g_shown.clear();
    std::memset(g_oracle_login, 0, sizeof g_oracle_login);
    g_process_task_no = 4242;
    g_waitlock = 7;
    g_prm_sql_numeric_nulls = 0;
  }
  void TearDown() override {
    net_ffs_forget(&dev_);
    g_ffs_login_prompt = net_ffs_console_prompt;
    g_net_wire_io = &NET_WIRE_SYSTEM_IO;
    g_cur_device = nullptr;
    g_device_table = nullptr;
    g_device_count = 0;
    net_server_map_reset();
    std::memset(g_oracle_login, 0, sizeof g_oracle_login);
  }
  // SERVER.MAP with these contents ("@PORT@" becomes the peer's port).
  void map(std::string text, uint16_t port) {
    for (size_t at; (at = text.find("@PORT@")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
    net_server_map_reset();
    const std::string path = dir_ + "/SERVER.MAP";
    std::ofstream(path, std::ios::binary) << text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(net_parse_server_map_file(fd), 1);
  }
  void argument(const std::string& text) {
    std::snprintf(dev_.argument, sizeof dev_.argument, "%s", text.c_str());
    dev_.argument_length = static_cast<uint8_t>(text.size());
  }
  // The device connected to the peer without a log-in.
  void attach(ScriptedPeer& peer) {
    FfsDevice* f = net_ffs_device(&dev_);
    ASSERT_NE(f, nullptr);
    f->fd = peer_connect(peer.port());
    ASSERT_GE(f->fd, 0);
  }
  // A request of these bytes through the exchange.
  void transact(const Bytes& request) {
    std::memcpy(g_io_buffer, request.data(), request.size());
    net_ffs_transact();
  }
  int fd() const { return dev_.ffs != nullptr ? dev_.ffs->fd : -1; }
  testsupport::TempDir temp_{"ffsclient"};  // removed with the fixture, on failure too
  std::string dir_;
  DeviceEntry dev_{};
};

}  // namespace ffs_test
