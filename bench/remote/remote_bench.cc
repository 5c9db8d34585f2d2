// The remote driver's round trip: a keyed READ RECORD as the I/O
// statement hands it to the driver (KEY= in the I/O buffer, the option
// words set, operation 5 through chan_driver_call), built, sent, received
// and stored by net_request, against a peer that answers every request with
// a canned 132-byte reply from memory. Beside it, in the same run and on
// the same CPU: the bare transport round trip of the same frame (packed
// once, net_send_frame and net_recv_reply) and the bare loopback echo of
// the same byte counts, the floor.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback_echo.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "interpreter/token_table.h"
#include "remote/net_client.h"
#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_request.h"
#include "tests/support/test_temp.h"

namespace {

constexpr size_t KEY_LEN = 10;
constexpr size_t RECORD = 128;  // the 132-byte data reply

// Answers every request on fd with the canned reply.
void serve(int fd, int cpu) {
  bench_pin_to_cpu(cpu);
  std::vector<uint8_t> buffer(WIRE_MAX_REQUEST);
  uint8_t reply[WIRE_PREFIX_SIZE + RECORD];
  wire_put24(reply + 1, RECORD);
  reply[0] = 0;
  for (size_t k = 0; k < RECORD; ++k) reply[WIRE_PREFIX_SIZE + k] = static_cast<uint8_t>('A' + k % 26);
  size_t have = 0;
  for (;;) {
    WireExtent e;
    while ((e = wire_split_request(buffer.data(), have, WIRE_MAX_REQUEST)).kind == WIRE_NEED_MORE ||
           e.n > have) {
      const ssize_t r = recv(fd, buffer.data() + have, buffer.size() - have, 0);
      if (r <= 0) return;
      have += static_cast<size_t>(r);
    }
    std::memmove(buffer.data(), buffer.data() + e.n, have - e.n);
    have -= e.n;
    if (e.kind == WIRE_FRAME && !bench_write_all(fd, reply, sizeof reply)) return;
  }
}

struct Setup {
  OpenFileState state{};
  DeviceEntry device{};
  int listener = -1;
  int server = -1;
  std::thread peer;
  bool ok = false;

  explicit Setup(int cpu) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    std::string path = (testsupport::temp_root() / "vellum-benchmap-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd >= 0) unlink(path.c_str());  // read through fd alone
    const std::string map = "BENCH:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n";
    if (fd < 0 || write(fd, map.data(), map.size()) != static_cast<ssize_t>(map.size())) return;
    lseek(fd, 0, SEEK_SET);
    net_client_reset();
    net_parse_server_map_file(fd);
    device.name[0] = 'D';
    device.name[1] = 'B';
    device.device_class = DEVCLASS_SERVER;
    device.driver = net_remote_driver;
    std::snprintf(device.argument, sizeof device.argument, "BENCH:data");
    device.argument_length = 10;
    std::thread accepter([this] { server = accept(listener, nullptr, nullptr); });
    const int connected = net_connect_server(&device);
    accepter.join();
    if (!connected || server < 0) return;
    bench_nodelay(server);
    ServerSlot& slot = g_net_slots[net_slot_index('B')];
    slot.level = WIRE_SERVER_LEVEL;
    slot.os_letter = 'W';
    peer = std::thread([this, cpu] { serve(server, cpu); });
    state.device = &device;
    std::memcpy(state.name, "CUSTOMERS", 9);
    state.name_len = 9;
    state.key_len = KEY_LEN;
    state.rec_len = RECORD;
    state.file_type = FILE_SORT;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &device;
    g_cur_file = &state;
    g_cur_driver = net_remote_driver;
    g_cur_file_type = FILE_SORT;
    g_cur_key_len = KEY_LEN;
    g_cur_rec_len = RECORD;
    g_channel_no = 3;
    ok = buf_io_reserve(4096) == 0;
  }
  ~Setup() {
    net_close_server(nullptr);
    if (peer.joinable()) peer.join();
    if (server >= 0) close(server);
    if (listener >= 0) close(listener);
  }
  // One READ RECORD (3,KEY="CUST000123",SIZ=128) as the statement hands it over.
  bool read_record() {
    g_stmt_opcode = TOK_READRECORD;
    g_opt_key_given = 1;
    g_key_len_given = 1;
    g_opt_siz = RECORD;
    std::memcpy(g_io_buffer, "CUST000123", KEY_LEN);
    g_io_data_len = KEY_LEN;
    return chan_driver_call(CHAN_OP_READ_RECORD) == 0;
  }
};

// The keyed READ RECORD of sequence seq as net_request packs it; its length.
size_t packed_read(uint8_t* frame, size_t cap, uint16_t seq, uint8_t level) {
  ServerRequestHeader h;
  h.sequence = seq;
  h.code = DS_REQUEST_READ_RECORD;
  h.channel = 3;
  h.options = RQ_OPT_KEY;
  h.siz = RECORD;
  WireRequestParts parts;
  parts.key = {reinterpret_cast<const uint8_t*>("CUST000123"), KEY_LEN};
  const size_t n = wire_build_request(frame, cap, &h, parts);
  return wire_pack(frame, n, WIRE_REQUEST, level, nullptr, seq);
}

// The transport alone on the same connection: the same request, built and
// packed once per call as net_request would, sent and received.
bool transport_round(NetConnection* conn, uint8_t* reply, std::vector<double>* samples, int rounds) {
  uint8_t frame[WIRE_HEADER_SIZE + KEY_LEN + 16];
  for (int i = 0; i < rounds; ++i) {
    const double t0 = bench_now_us();
    const uint16_t seq = ++conn->sequence;
    const size_t n = packed_read(frame, sizeof frame, seq, conn->wire.level);
    if (!net_send_frame(&conn->wire, frame, n)) return false;
    size_t len = 0;
    if (net_recv_reply(&conn->wire, reply, WIRE_REPLY_BUFFER, seq, &len) != NET_RECV_COMPLETE) return false;
    samples->push_back(bench_now_us() - t0);
  }
  return true;
}

}  // namespace

int main() {
  const int cpu = sched_getcpu();
  bench_pin_to_cpu(cpu);
  Setup setup(cpu);
  if (!setup.ok) {
    std::fprintf(stderr, "bench_remote: no loopback connection\n");
    return 1;
  }
  NetConnection* conn = net_slot_conn(&g_net_slots[net_slot_index('B')]);
  conn->wire.level = WIRE_SERVER_LEVEL;
  std::vector<uint8_t> reply(WIRE_REPLY_BUFFER);
  // The byte counts of one exchange, for the echo.
  uint8_t probe[WIRE_HEADER_SIZE + KEY_LEN + 16];
  {
    const size_t n = packed_read(probe, sizeof probe, 1, WIRE_SERVER_LEVEL);
    std::printf("request %zu bytes up, reply %zu bytes down\n", n, WIRE_PREFIX_SIZE + RECORD);
    const int blocks = 40, block = 500;
    std::vector<double> driver, transport, echo;
    LoopbackEcho floor_echo(n, WIRE_PREFIX_SIZE + RECORD, cpu);
    for (int i = 0; i < 200; ++i) setup.read_record();  // warm up
    bool ok = true;
    for (int b = 0; b < blocks && ok; ++b) {
      for (int i = 0; i < block && ok; ++i) {
        const double t0 = bench_now_us();
        ok = setup.read_record();
        driver.push_back(bench_now_us() - t0);
      }
      ok = ok && transport_round(conn, reply.data(), &transport, block) && floor_echo.run(block, &echo);
    }
    if (!ok) {
      std::fprintf(stderr, "bench_remote: a round trip failed\n");
      return 1;
    }
    const double d50 = bench_percentile(driver, 0.5), d99 = bench_percentile(driver, 0.99);
    const double t50 = bench_percentile(transport, 0.5), t99 = bench_percentile(transport, 0.99);
    const double e50 = bench_percentile(echo, 0.5), e99 = bench_percentile(echo, 0.99);
    double total = 0;
    for (double v : driver) total += v;
    std::printf("\nkeyed READ RECORD, %zu round trips each (loopback, one CPU):\n", driver.size());
    std::printf("  remote driver + net_request      p50 %7.1f us  p99 %7.1f us  %8.0f requests/s\n", d50, d99,
                total > 0 ? static_cast<double>(driver.size()) / total * 1e6 : 0);
    std::printf("  transport round trip             p50 %7.1f us  p99 %7.1f us\n", t50, t99);
    std::printf("  bare loopback echo (floor)       p50 %7.1f us  p99 %7.1f us\n", e50, e99);
    std::printf("  ratio to the echo p50 %.2f (goal within 1.15), p99 %.2f; to the transport p50 %.2f;"
                " client work above the echo p50 %.1f us\n",
                e50 > 0 ? d50 / e50 : 0, e99 > 0 ? d99 / e99 : 0, t50 > 0 ? d50 / t50 : 0, d50 - e50);
  }
  return 0;
}
