// Fixture of the data-server client tests: a temporary folder for
// SERVER.MAP, disks of data servers, a channel on one of them, and a fake
// clock that turns the transport's 2-second waits into milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "remote/net_client.h"
#include "engines/wire/wire_frame.h"
#include "engines/keyindex/local_format.h"
#include "tests/peers/scripted_peer.h"
#include "tests/peers/wire_bytes.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace net_test {

inline std::atomic<int64_t> g_now{0};
inline int64_t fake_now() { return g_now; }
// A wait on the fake clock that lasts at most `real_ms` of real time and
// counts as its whole time when nothing came.
inline int fake_wait(pollfd* fds, nfds_t n, int timeout_ms, int real_ms) {
  if (n == 0) {
    g_now += timeout_ms;
    return 0;
  }
  const int r = ::poll(fds, n, std::min(timeout_ms, real_ms));
  if (r == 0) g_now += timeout_ms;
  return r;
}
// Waits that expire after 20 ms: for tests of the wait limits, whose peer
// stays silent on purpose.
inline int fake_poll(pollfd* fds, nfds_t n, int timeout_ms) { return fake_wait(fds, n, timeout_ms, 20); }
inline const NetWireIo FAKE_IO = {fake_now, fake_poll, ::send, ::recv};
// Waits of the tests that expect data at once: a wait may take up to five
// real seconds (scaled by VELLUM_TEST_TIMEOUT_SCALE) before it counts as
// empty, so a loaded machine never makes the client resynchronise where
// the script does not expect it.
inline int patient_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  return fake_wait(fds, n, timeout_ms, static_cast<int>(testsupport::deadline(std::chrono::seconds(5)).count()));
}
inline const NetWireIo PATIENT_IO = {fake_now, patient_poll, ::send, ::recv};
// For a test whose peer stays silent until the client resynchronises:
// waits expire after 20 ms until the client has sent a SYNCREQ, and are
// patient from then on.
inline std::atomic<bool> g_syncreq_sent{false};
inline int until_sync_poll(pollfd* fds, nfds_t n, int timeout_ms) {
  return g_syncreq_sent ? patient_poll(fds, n, timeout_ms) : fake_poll(fds, n, timeout_ms);
}
inline ssize_t noting_send(int fd, const void* p, size_t n, int flags) {
  if (n == WIRE_SYNC_SIZE && std::memcmp(p, WIRE_SYNCREQ, sizeof WIRE_SYNCREQ - 1) == 0) g_syncreq_sent = true;
  return ::send(fd, p, n, flags);
}
inline const NetWireIo UNTIL_SYNC_IO = {fake_now, until_sync_poll, noting_send, ::recv};

class NetClient : public ::testing::Test {
 protected:
  void SetUp() override {
    net_client_reset();
    g_net_wire_io = &PATIENT_IO;
    g_now = 0;
    g_syncreq_sent = false;
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.str();
    std::snprintf(g_path_constants_ini, sizeof g_path_constants_ini, "%s/config/RURAREDI.INI",
                  VELLUM_SOURCE_ROOT);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    std::memset(devices_, 0, sizeof devices_);
    std::memset(&state_, 0, sizeof state_);
    state_.data_handle = -1;
    state_.index_handle = -1;
    g_channel_no = 3;
    g_stmt_opcode = 0;
    g_opt_siz = 0;
    g_opt_ind_given = 0;
    g_opt_key_given = 0;
    g_opt_srt_given = 0;
    g_opt_dom_line = 0;
    g_key_len_given = 0;
    g_io_state.opt_lock = 0;
    g_ds_arg = 0;
    g_ds_extra = nullptr;
    g_ds_extra_len = 0;
    ASSERT_EQ(buf_io_reserve(4096), 0);
  }
  void TearDown() override {
    net_client_reset();
    g_net_wire_io = &NET_WIRE_SYSTEM_IO;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_channel_no = 0;
  }

  // Parses a SERVER.MAP of these contents.
  int map(const std::string& text) {
    const std::string path = dir_ + "/SERVER.MAP";
    std::ofstream(path, std::ios::binary) << text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return net_parse_server_map_file(fd);
  }
  // A data-server disk "D<id>" whose argument names a SERVER.MAP entry.
  DeviceEntry* disk(int i, char id, const std::string& argument, uint8_t subdir = 0) {
    DeviceEntry* d = &devices_[i];
    d->name[0] = 'D';
    d->name[1] = id;
    d->in_use = 1;
    d->device_class = DEVCLASS_SERVER;
    d->driver = net_remote_driver;
    d->subdir_chars = subdir;
    std::snprintf(d->argument, sizeof d->argument, "%s", argument.c_str());
    d->argument_length = static_cast<uint8_t>(argument.size());
    return d;
  }
  // Makes a channel on device current, with the file name.
  void channel(DeviceEntry* device, const std::string& name) {
    state_.device = device;
    state_.name_len = static_cast<uint8_t>(name.size());
    std::memset(state_.name, 0, sizeof state_.name);
    std::memcpy(state_.name, name.data(), name.size());
    g_cur_device = device;
    g_cur_file = &state_;
    g_cur_driver = net_remote_driver;
  }
  // The log-in's part of a slot, as the later log-in will set it.
  void logged_in(char id, uint8_t level, uint8_t os = 'W', int seed = -1) {
    ServerSlot& s = g_net_slots[net_slot_index(id)];
    s.level = level;
    s.os_letter = os;
    if (seed >= 0) {
      s.seed = static_cast<uint8_t>(seed);
      s.has_key_table = 1;
      wire_key_table(s.seed, s.key_table);
    }
  }
  // Maps "ACME" to the peer's port, connects disk DA on "ACME:path" and
  // gives its slot the log-in's part; the device, or null.
  DeviceEntry* connect_acme(uint16_t port, const std::string& path, uint8_t subdir = 0, uint8_t level = 0,
                            int seed = -1) {
    if (map(port_map("ACME", "127.0.0.1", port)) != 1) return nullptr;
    DeviceEntry* d = disk(0, 'A', "ACME:" + path, subdir);
    if (net_connect_server(d) != 1) return nullptr;
    logged_in('A', level, 'W', seed);
    return d;
  }
  std::string port_map(const std::string& name, const std::string& host, uint16_t port,
                       const std::string& rest = "") {
    return name + ":" + host + ":" + std::to_string(port) + rest + "\n";
  }
  void record(const std::string& bytes) {
    const uint16_t n = static_cast<uint16_t>(bytes.size());
    std::memcpy(g_io_buffer + g_cur_key_len, &n, 2);
    std::memcpy(g_io_buffer + g_cur_key_len + 2, bytes.data(), bytes.size());
  }
  std::string record_read() {
    uint16_t n;
    std::memcpy(&n, g_io_buffer + g_cur_key_len, 2);
    if (g_cur_key_len + 2 + n > g_io_buffer_cap) return "<beyond the buffer>";
    return std::string(reinterpret_cast<const char*>(g_io_buffer + g_cur_key_len + 2), n);
  }

  testsupport::TempDir temp_{"netclient"};  // removed with the fixture, on failure too
  std::string dir_;
  DeviceEntry devices_[4];
  OpenFileState state_;
};

// A request frame in its plain form: header fields as sparse tokens, the
// payload text at 43.
// Appends byte by byte: the range insert of GCC 12 draws false overread
// warnings at -O3.
inline void append(Bytes* a, const uint8_t* p, size_t n) {
  a->reserve(a->size() + n);
  for (size_t i = 0; i < n; ++i) a->push_back(p[i]);
}

inline Bytes request(uint16_t code, uint16_t sequence, const std::string& tokens,
                     const std::string& payload = "") {
  Bytes f = sparse_frame(WIRE_HEADER_SIZE, tokens);
  append(&f, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  wire_put24(f.data() + RQ_TOTAL, static_cast<uint32_t>(f.size()));
  be16_put(f.data() + RQ_SEQUENCE, sequence);
  be16_put(f.data() + RQ_CODE, code);
  return f;
}
// A data reply of these payload bytes.
inline Bytes data_reply(const Bytes& payload) {
  Bytes f(4, 0);
  wire_put24(f.data() + 1, static_cast<uint32_t>(payload.size()));
  append(&f, payload.data(), payload.size());
  return f;
}
inline Bytes text_reply(const std::string& s) { return data_reply(text_bytes(s)); }
inline const Bytes EMPTY_REPLY = Bytes{0, 0, 0, 0};
inline Bytes error_reply(uint8_t type, int error, const Bytes& tail = {}) {
  Bytes f(wire_error_reply_size(type), 0);
  f[0] = type;
  f[3] = static_cast<uint8_t>(error);
  for (size_t i = 0; i < tail.size() && 4 + i < f.size(); ++i) f[4 + i] = tail[i];
  return f;
}

}  // namespace net_test
