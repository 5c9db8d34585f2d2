// Fixture of the in-process dispatch tests: the server profile over a
// session configured by the built-in IPL lines in a temporary folder,
// channels opened on fixture files as the server's OPEN leaves them, each
// request served through srv_serve_request and its reply read from the
// other end of a socket pair.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/files.h"
#include "files/create.h"
#include "engines/isam/isam.h"
#include "files/local_driver.h"
#include "files/names.h"
#include "files/native.h"
#include "files/open_options.h"
#include "files/open_verb.h"
#include "dictionary/dictionary.h"
#include "interpreter/channel_info.h"
#include "interpreter/info_functions.h"
#include "interpreter/ipl.h"
#include "interpreter/option_clauses.h"
#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/server_requests.h"
#include "interpreter/task_id.h"
#include "interpreter/program_verbs.h"
#include "interpreter/token_table.h"
#include "remote/srv_codec.h"
#include "engines/wire/wire_reply.h"
#include "engines/wire/wire_request.h"
#include "server/server.h"
#include "terminal/gui_settings.h"
#include "tests/peers/wire_bytes.h"
#include "tests/support/test_temp.h"
#include "values/date.h"
#include "values/errors.h"
#include "values/values.h"


namespace srvtest {

namespace fs = std::filesystem;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    g_env_table = nullptr;
    ipl_session_reset();
    // The working folder changes per test: no path may come from a cache.
    os_drive_map_reset();
    prm_session_reset();
    task_session_reset();
    chan_session_reset();
    lock_session_reset();
    g_lock_free_list = nullptr;
    date_session_reset();
    g_prefix_count = 0;
    g_prefix_text_len = 0;
    g_path_config[0] = 0;
    g_path_settings_ini[0] = 0;
    old_sink_ = g_ipl_message_sink;
    std::strcpy(g_ipl_file_name, "IPLSERV.TXT");
    if (!ipl_lines().empty()) std::ofstream(dir_ / "IPLSERV.TXT", std::ios::binary) << ipl_lines();
    srv_profile_install();
    g_ipl_server.event = nullptr;
    ASSERT_EQ(ipl_read_config(), 1);
    ASSERT_EQ(buf_io_reserve(40000), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    g_srv_socket = sv[0];
    peer_ = sv[1];
    srv_wire_reset();
    srv_frame_reset();
    srv_dispatch_reset();
    g_srv_session_over = 0;
    g_srv_last_send = 1;
    srv_session_reset();
  }
  void TearDown() override {
    ::close(g_srv_socket);
    ::close(peer_);
    g_srv_socket = -1;
    g_err_flags_to_basic_profile = nullptr;
    g_file_path_guard = nullptr;
    g_files_server_profile = 0;
    g_pump_defer_quit = 0;
    exec_token_table_reset();
    g_gui_font_forms = GUI_FONT_FORMS_CLIENT;
    g_release_closed = nullptr;
    g_txn_client_state = 0;
    g_ipl_message_sink = old_sink_;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    fs::current_path(old_cwd_);
    ipl_session_reset();
    prm_session_reset();
    chan_session_reset();
    lock_session_reset();
  }

  // The server's IPL file; empty: the built-in lines.
  virtual std::string ipl_lines() const { return {}; }

  // A file made through the driver's create: classic files with their
  // key length; an MSORT file (type FILE_MSORT) with one 4-byte sort at the
  // record's start.
  void create(const std::string& name, uint8_t type, uint8_t key, uint32_t rec, uint32_t max) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_channel_no = CHAN_INTERNAL;
    ValueCell cell;
    val_set_string(&cell, name.data(), static_cast<uint32_t>(name.size()));
    int error = 0;
    OpenFileState* s = file_create_resolve_new(&cell, &error);
    ASSERT_NE(s, nullptr) << error;
    s->key_len = key;
    s->rec_len = rec;
    s->max_records = max;
    ChannelDriver driver = file_local_driver;
    static IsamCreateBlock block;
    if (type == FILE_MSORT) {
      std::memset(&block, 0, sizeof block);
      block.keys[0].parts = 1;
      block.keys[0].part[0].length = 4;
      file_make_sort_names(&block, 1);
      block.max_records = max;
      block.rec_len = static_cast<uint16_t>(rec);
      block.node_size = 1024;
      block.indexes = 1;
      block.counter_width = 2;
      s->key_len = 0;
      s->access_kind = ACCESS_LOCAL;
      s->sort_table = reinterpret_cast<uint8_t*>(&block);
      driver = file_create_driver(ACCESS_LOCAL, FILE_MSORT);
    }
    error = file_create_on_device(s, &g_device_table[0], type, driver);
    s->sort_table = nullptr;
    ASSERT_EQ(error, 0);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    srv_session_reset();
  }
  // After request 56 with bit 1 set a WRITE on channel 5 keeps its record
  // locked until request 57; with the bit clear it does not. MSORT records
  // carry their key: `keyed` sends it as KEY= for the classic files.
  void client_transaction_locks(bool keyed) {
    auto locks = [] {
      g_channel_no = 5;
      EXPECT_EQ(chan_table_op(1), 0);
      int n = 0;
      for (RecordLockNode* node = g_cur_file->lock_list; node != nullptr; node = node->next) ++n;
      std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
      return n;
    };
    ServerRequestHeader flags = rq(DS_REQUEST_LOGGING_FLAGS);
    flags.data_len = 0;
    serve(flags);
    const uint8_t key_option = keyed ? RQ_OPT_KEY : 0;
    auto write = [&](const std::string& key, const std::string& rest) {
      return serve(rq(DS_REQUEST_WRITE, 5, key_option), keyed ? key_data(key, rest) : key_data("", key + rest));
    };
    ASSERT_EQ(write("AAAA", keyed ? "11111111" : "1111"), Bytes(4, 0));
    EXPECT_EQ(locks(), 0);
    flags.data_len = 2;
    serve(flags);
    ASSERT_EQ(write("BBBB", keyed ? "22222222" : "2222"), Bytes(4, 0));
    EXPECT_EQ(locks(), 1);
    EXPECT_EQ(serve(rq(DS_REQUEST_RELEASE_LOCKS, 5)), Bytes(4, 0));
    EXPECT_EQ(locks(), 0);
  }
  // The channel as the server's OPEN leaves it: resolved, opened, saved.
  int open_channel(uint16_t channel, const std::string& name) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_channel_no = channel;
    ValueCell cell;
    val_set_string(&cell, name.data(), static_cast<uint32_t>(name.size()));
    const int r = file_resolve(&cell, -1);
    if (g_result_is_error) return r;
    g_channel_no = channel;
    const int e = file_find_on_disks(r == 1 ? 2 : 1);
    srv_session_reset();
    return e;
  }

  // An OPEN or ADD served as the loop serves it: again while parts remain.
  Bytes serve_open(ServerRequestHeader h, const WireRequestParts& parts) {
    Bytes all = serve(h, parts);
    while (g_srv_open_pending != 0) {
      EXPECT_TRUE(srv_serve_request());
      Bytes out(WIRE_MAX_REQUEST);
      const ssize_t n = recv(peer_, out.data(), out.size(), MSG_DONTWAIT);
      if (n > 0) all.insert(all.end(), out.begin(), out.begin() + n);
    }
    return all;
  }
  static WireRequestParts name_part(const std::string& name) {
    WireRequestParts p;
    p.name = {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    return p;
  }

  // Serves one request and returns what was sent back (empty: nothing).
  Bytes serve(ServerRequestHeader h, const WireRequestParts& parts = {}) {
    Bytes frame(WIRE_MAX_REQUEST);
    const size_t n = wire_build_request(frame.data(), frame.size(), &h, parts);
    EXPECT_GT(n, 0u);
    be16_put(frame.data() + RQ_SEQUENCE, ++sequence_);
    Bytes built(frame.begin(), frame.begin() + static_cast<long>(n));
    // SAVE's bytes travel as a second send after the header.
    if (h.code == DS_REQUEST_SAVE) built.insert(built.end(), parts.data.p, parts.data.p + parts.data.n);
    return serve_frame(built);
  }
  Bytes serve_frame(const Bytes& frame) {
    std::memcpy(g_srv_request, frame.data(), frame.size());
    g_srv_request_len = frame.size();
    EXPECT_TRUE(srv_serve_request());
    Bytes out(WIRE_MAX_REQUEST);
    const ssize_t n = recv(peer_, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  static ServerRequestHeader rq(int code, uint16_t channel = 0, uint8_t options = 0) {
    ServerRequestHeader h;
    h.code = static_cast<uint16_t>(code);
    h.channel = channel;
    h.options = options;
    return h;
  }
  static WireRequestParts key_data(const std::string& key, const std::string& data = "") {
    WireRequestParts p;
    p.key = {reinterpret_cast<const uint8_t*>(key.data()), key.size()};
    p.data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    return p;
  }
  static std::string error_of(const Bytes& reply) {
    return reply.size() >= 4 && reply[0] != 0 ? std::to_string(reply[3]) : "data";
  }
  static std::string data_of(const Bytes& reply) {
    if (reply.size() < 4 || reply[0] != 0) return "<error " + error_of(reply) + ">";
    return std::string(reply.begin() + 4, reply.end());
  }

  testsupport::TempDir tmp_{"dispatch"};
  fs::path dir_, old_cwd_;
  int peer_ = -1;
  uint16_t sequence_ = 0;
  void (*old_sink_)(const char*, size_t) = nullptr;
};

}  // namespace srvtest
