// SERVER.MAP and the server slots: parsing, lookups, shared connections,
// failed hosts, closing, and the out-of-range server ids.
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "interpreter/task_id.h"
#include "engines/wire/wire_request.h"
#include "net_client_fixture.h"

namespace {

using namespace net_test;

// Keeps a null field apart from an empty one: the line "A::" gives an empty host but no port, and
// a std::string cannot be built from a null pointer.
std::string text_or_none(const char* s) { return s == nullptr ? "<none>" : s; }

// Each case parses a whole file and flattens the resulting table into one string, so a missing,
// extra or reordered entry fails the same single comparison. The table is compared only when the
// parse answers 1; the case with two PARENT servers answers 3 and is checked by that code alone.
TEST_F(NetClient, ServerMapLines) {
  struct Case {
    std::string file;
    int result;
    // entries as "name|host|port|extra|secure|parent", joined by ';'
    std::string entries;
    // An empty text is found in any output, so the cases with "" here do not claim that nothing
    // was printed.
    std::string message;  // a part of what standard error shows
  };
  // Names S0 to S36, one entry more than the 36 that are kept. The last one kept is therefore S35,
  // and the message counts one line beyond.
  std::string lines37;
  for (int i = 0; i < 37; ++i) lines37 += "S" + std::to_string(i) + ":h\n";
  const Case cases[] = {
      {"ACME:host1\n", 1, "ACME|host1|<none>|<none>|0|0;", ""},
      {"A::\n", 1, "A||<none>|<none>|0|0;", ""},
      {"A:h::SECURE\n", 1, "A|h|<none>||1|0;", ""},
      {"A:h:7000:SECURE,PARENT,db\n", 1, "A|h|7000|db|1|1;", ""},
      {"A:h:7000:SECUREX\n", 1, "A|h|7000|SECUREX|0|0;", ""},
      {"A:h:7000:PARENT\n", 1, "A|h|7000||0|1;", ""},
      {"# comment: with colon\nnocolon\n\nB:h2\n", 1, "B|h2|<none>|<none>|0|0;", ""},
      {"A:h::PARENT\nB:h::SECURE,PARENT\n", 3, "", ""},
      {"A:" + std::string(78, 'h') + "x:1\n", 1,
       "A|" + std::string(78, 'h') + "|<none>|<none>|0|0;x|1|<none>|<none>|0|0;", ""},
      {"A:h\x1A\nB:h\n", 1, "A|h|<none>|<none>|0|0;", ""},
      {"A:h\n\x1A\nB:h\n", 1, "A|h|<none>|<none>|0|0;", ""},
      {"", 1, "", ""},
      {lines37, 1, "", "1 line(s) beyond the first 36"},
  };
  for (const Case& c : cases) {
    net_server_map_reset();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(map(c.file), c.result) << c.file;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.file == lines37) {
      EXPECT_EQ(g_server_map_count, 36);
      EXPECT_STREQ(g_server_map[35].name, "S35");
    } else if (c.result == 1) {
      std::string got;
      for (int i = 0; i < g_server_map_count; ++i) {
        const ServerMapEntry& e = g_server_map[i];
        got += text_or_none(e.name) + "|" + text_or_none(e.host) + "|" + text_or_none(e.port) + "|" +
               text_or_none(e.extra) + "|" + std::to_string(e.secure) + "|" + std::to_string(e.parent) + ";";
      }
      EXPECT_EQ(got, c.entries) << c.file;
    }
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// The split falls at 80 characters wherever the colon stands. In ServerMapLines "A:" and 78
// letters fill the first piece and "x:1" becomes an entry of its own; here the first piece yields
// no entry and the rest yields A.
TEST_F(NetClient, AnEightyOneCharacterLineIsReadAsTwo) {
  // The first 80 characters hold no ':', so only the continuation counts.
  ASSERT_EQ(map(std::string(80, 'x') + "A:h\n"), 1);
  ASSERT_EQ(g_server_map_count, 1);
  EXPECT_STREQ(g_server_map[0].name, "A");
}

TEST_F(NetClient, InitReportsAMissingMapAndASecondParent) {
  g_path_working[0] = 0;
  std::snprintf(g_path_working, sizeof g_path_working, "%s/", dir_.c_str());
  g_path_config[0] = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(net_init(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Data server: SERVER.MAP cannot be found.\n");
  EXPECT_EQ(net_init(), 0);  // unusable for the session

  // The client has already given up on its map, so it must be reset before the second half;
  // otherwise that half would not test a fresh start.
  net_client_reset();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before net_init() reads it.
  std::ofstream(dir_ + "/SERVER.MAP") << "A:h::PARENT\nB:h::PARENT\n";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(net_init(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Network mode: SERVER.MAP names more than one PARENT server.\n");
  g_path_working[0] = 0;
}

// The wait is seen as an advance of g_now, in milliseconds, so the test need not measure real
// time.
TEST_F(NetClient, MapErrorWaitsFiveSecondsOnTheTransportClock) {
  ::testing::internal::CaptureStderr();
  net_server_map_error(1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("An error occurred processing SERVER.MAP (Code 1)."),
            std::string::npos);
  EXPECT_GE(g_now.load(), 5000);
}

// The part of the device's argument before the colon is looked up in the map, and the whole of
// standard error must match. Ports 0 and 65536 lie just outside 1 to 65535, and 56x0 shows that
// trailing junk is not dropped. A numeric host such as 1.2.3 gets another message than a name that
// cannot be resolved.
TEST_F(NetClient, LookupRefusals) {
  struct Case {
    std::string map;
    std::string argument;
    std::string message;
  };
  const Case cases[] = {
      {"", "NONE:x", "Data server: No SERVER.MAP entry for the server NONE\n"},
      {"A:h\n", "NONE:x", "Data server: No SERVER.MAP entry for the server NONE\n"},
      {"A:\n", "A:x", "Data server: Incomplete SERVER.MAP entry: A\n"},
      {"A:127.0.0.1:56x0\n", "A:x", "Data server: Incomplete SERVER.MAP entry: A:127.0.0.1:56x0\n"},
      {"A:127.0.0.1:0\n", "A:x", "Data server: Incomplete SERVER.MAP entry: A:127.0.0.1:0\n"},
      {"A:127.0.0.1:65536\n", "A:x", "Data server: Incomplete SERVER.MAP entry: A:127.0.0.1:65536\n"},
      {"A:no-such-host.invalid\n", "A:x", "Data server: Cannot resolve the host name no-such-host.invalid\n"},
      {"A:1.2.3\n", "A:x", "Data server: Cannot convert or resolve the network address 1.2.3\n"},
      {"A:-h\n", "A:x", "Data server: Cannot resolve the host name -h\n"},
  };
  for (const Case& c : cases) {
    net_server_map_reset();
    ASSERT_EQ(map(c.map), 1);
    ServerSlot image{};
    ::testing::internal::CaptureStderr();
    // Slot 10 belongs to drive A: a digit names its own slot, as '5' does slot 5 in the log-in
    // tests, and the letters follow, with B in 11 and C in 12.
    EXPECT_EQ(net_lookup_server(disk(0, 'A', c.argument), &g_net_slots[10]), 0) << c.map;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    (void)image;
  }
}

// Sharing goes by host and port, not by the name in the map: ONE and TWO are separate entries with
// the same address.
TEST_F(NetClient, IdsNamingTheSameHostShareOneSocket) {
  ScriptedPeer peer({});
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", peer.port()) + port_map("TWO", "127.0.0.1", peer.port())), 1);
  ASSERT_EQ(net_connect_server(disk(0, 'A', "ONE:d")), 1);
  ASSERT_EQ(net_connect_server(disk(1, 'B', "TWO:d")), 1);
  const ServerSlot& a = g_net_slots[10];
  const ServerSlot& b = g_net_slots[11];
  EXPECT_EQ(a.slot_no, 10);
  EXPECT_EQ(b.slot_no, 11);
  // Zero means that the slot has its own connection. That is why a sharing slot stores the other's
  // number plus one; slot 0 could not be told from "not shared" otherwise.
  EXPECT_EQ(a.shared_slot, 0);
  EXPECT_EQ(b.shared_slot, 11);  // 1 + slot A
  EXPECT_EQ(a.port, peer.port());
  ASSERT_NE(net_slot_conn(&a), nullptr);
  EXPECT_EQ(net_slot_conn(&a), net_slot_conn(&b));
  const int fd = net_slot_conn(&a)->wire.fd;
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  linger lg{};
  // getsockopt() wrote the size of the int into len, so it must be set again or the larger linger
  // structure would come back cut.
  len = sizeof lg;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len), 0);
  EXPECT_EQ(lg.l_onoff, 1);
  EXPECT_EQ(lg.l_linger, 1);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // With no device given, this closes the servers still connected. The peer's finish() then
  // returns its complaint, which is empty when the script was met.
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(NetClient, AFailedHostIsNotTriedAgain) {
  // A port that nobody listens on: bound a moment, never listened.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname() then reads back. Holding the
  // bound socket keeps others off the port, and without listen() a connect to it is refused.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  const uint16_t dead_port = ntohs(sa.sin_port);
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", dead_port) + port_map("TWO", "127.0.0.1", dead_port)), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(net_connect_server(disk(0, 'A', "ONE:d")), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Data server: Cannot connect to the data server at 127.0.0.1\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(net_connect_server(disk(1, 'B', "TWO:d")), 0);
  // The silence is the proof: a second attempt at the dead port would have printed the message
  // again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(net_slot_conn(&g_net_slots[11]), nullptr);
  close(probe);
}

// A opened the connection and B only refers to it, so closing A must leave B with a working
// socket. C is connected in between to show that B does not end up on a connection made later: its
// LOCK has to arrive at the first peer.
TEST_F(NetClient, ClosingOneSlotOfASharedPairKeepsTheOthersSocket) {
  const Bytes lock_b = request(DS_REQUEST_LOCK, 1, "8:0003");
  ScriptedPeer first({peer_expect(lock_b), peer_send(EMPTY_REPLY)});
  ScriptedPeer second({});
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", first.port()) + port_map("TWO", "127.0.0.1", first.port()) +
                port_map("OTHER", "localhost", second.port())),
            1);
  DeviceEntry* a = disk(0, 'A', "ONE:d");
  DeviceEntry* b = disk(1, 'B', "TWO:d");
  ASSERT_EQ(net_connect_server(a), 1);
  ASSERT_EQ(net_connect_server(b), 1);
  net_close_server(a);
  EXPECT_EQ(net_slot_conn(&g_net_slots[10]), nullptr);
  ASSERT_EQ(net_connect_server(disk(2, 'C', "OTHER:d")), 1);
  logged_in('B', 0);
  channel(b, "F");
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), 0u);
  EXPECT_EQ(first.finish(), "");
  net_close_server(nullptr);
  EXPECT_EQ(second.finish(), "");
}

// A lower-case 'a' names no slot. The last slot is compared byte for byte before and after the
// request, which would show an id that had been forced into range and written there.
TEST_F(NetClient, ServerIdsBeyondTheSlotsAreRefused) {
  DeviceEntry* d = disk(0, 'a', "ONE:d");
  EXPECT_EQ(net_connect_server(d), 0);
  channel(d, "F");
  const ServerSlot before = g_net_slots[NET_SLOT_COUNT - 1];
  EXPECT_EQ(net_request(nullptr, DS_REQUEST_LOCK), NET_LINK_FAILED);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 103);
  EXPECT_EQ(std::memcmp(&before, &g_net_slots[NET_SLOT_COUNT - 1], sizeof before), 0);
}

// A log-on refused by the server ends the log-in with the client's
// message; the refusing server's log-in disk is disabled.
TEST_F(NetClient, ARefusedLogOnDisablesTheLogInDiskAndFails) {
  // The first four bytes of a reply count the bytes after them, high byte first: 28 of these 32.
  Bytes refusal(32, 0);
  refusal[3] = 28;
  std::memcpy(refusal.data() + 4, "NOTALLOWED", 10);
  ScriptedPeer peer({peer_expect(request(DS_REQUEST_LOGON, 1, "23:02")), peer_send(refusal)});
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", peer.port())), 1);
  // net_login_all() takes no device, so the disk has to be in the global table. The table is unset
  // again at the end because devices_ belongs to the fixture and goes with it.
  g_device_table = devices_;
  g_device_count = 1;
  ASSERT_EQ(net_connect_server(disk(0, '5', "ONE:d")), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(net_login_all(), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(" (Client Rejected)"), std::string::npos);
  EXPECT_EQ(devices_[0].disabled, 1);
  EXPECT_EQ(g_net_logged_in, 0);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
  g_device_table = nullptr;
  g_device_count = 0;
}

// A SECURE entry needs a server of level 2 or more: a level-1 server that
// takes the number still fails the log-in with the map error 3.
TEST_F(NetClient, ASecureEntryOnALevelOneServerFailsWithCode3) {
  Bytes logon(32, 0);
  logon[3] = 28;
  std::memcpy(logon.data() + 4, "8.7.0", 5);
  logon[14] = 'W';
  logon[31] = 1;
  // The client sends its own host and user name, so the expected frame is made from this machine's
  // values and not from constants.
  char host[WIRE_INFO_HOST_SIZE] = {};
  // One byte is held back from the zeroed array, because gethostname() need not terminate a name
  // that it cuts.
  gethostname(host, sizeof host - 1);
  const char* user = std::getenv("USER");
  if (user == nullptr) {
    const passwd* pw = getpwuid(getuid());
    user = pw != nullptr ? pw->pw_name : "";
  }
  uint8_t info[WIRE_INFO_SIZE];
  WireRequestParts parts;
  parts.fixed = {info, wire_put_client_info(info, host, user)};
  // Level 1 compresses the requests after the log-on.
  auto packed = [](ServerRequestHeader h, const WireRequestParts& p, uint16_t sequence) {
    Bytes f(WIRE_MAX_REQUEST);
    size_t n = wire_build_request(f.data(), f.size(), &h, p);
    // The sequence number has to be in the header before packing, since the packed bytes cannot be
    // patched afterwards. The log-on took number 1, so the client information carries 2 and the
    // task number 3.
    be16_put(f.data() + RQ_SEQUENCE, sequence);
    n = wire_pack(f.data(), n, WIRE_REQUEST, 1, nullptr, sequence);
    f.resize(n);
    return f;
  };
  ServerRequestHeader client_info;
  client_info.code = DS_REQUEST_CLIENT_INFO;
  ServerRequestHeader task;
  task.code = DS_REQUEST_TASK_NUMBER;
  Bytes zero(8, 0);
  zero[3] = 4;
  // All three exchanges succeed; the log-in fails with code 3 only after the task number has been
  // answered.
  ScriptedPeer peer({peer_expect(request(DS_REQUEST_LOGON, 1, "23:02")), peer_send(logon),
                     peer_expect(packed(client_info, parts, 2)), peer_send(EMPTY_REPLY),
                     peer_expect(packed(task, {}, 3)), peer_send(zero)});
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", peer.port(), ":SECURE")), 1);
  g_device_table = devices_;
  g_device_count = 1;
  ASSERT_EQ(net_connect_server(disk(0, '5', "ONE:d")), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(net_login_all(), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("(Code 3)"), std::string::npos);
  EXPECT_EQ(g_net_slots[5].has_key_table, 0);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
  g_device_table = nullptr;
  g_device_count = 0;
  task_session_reset();
}

// Both drives use one connection, but just slot 1 is marked as logged in. The fix-up has to copy
// the level, letter, seed and whole key table to slot 2.
TEST_F(NetClient, FixupSharesTheLoginOfAConnection) {
  ScriptedPeer peer({});
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", peer.port())), 1);
  ASSERT_EQ(net_connect_server(disk(0, '1', "ONE:a")), 1);
  ASSERT_EQ(net_connect_server(disk(1, '2', "ONE:b")), 1);
  // The arguments after the drive are the level, the system letter and the seed, as the checks on
  // slot 2 show.
  logged_in('1', 2, 'U', 9);
  net_slots_fixup();
  EXPECT_EQ(g_net_slots[2].level, 2);
  EXPECT_EQ(g_net_slots[2].os_letter, 'U');
  EXPECT_EQ(g_net_slots[2].seed, 9);
  EXPECT_EQ(std::memcmp(g_net_slots[2].key_table, g_net_slots[1].key_table, NET_KEY_TABLE_SIZE), 0);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace

namespace {

using namespace net_test;

// Three disks use two connections. Each peer's script holds one RELEASE, so a second one sent for
// B on the connection it shares with A would not fit the script of the first peer.
TEST_F(NetClient, ReleaseTellsEachConnectionOnceAndClosesIt) {
  const Bytes release = request(DS_REQUEST_RELEASE, 1, "");
  ScriptedPeer one({peer_expect(release)});
  ScriptedPeer two({peer_expect(release)});
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", one.port()) + port_map("TWO", "localhost", two.port())), 1);
  g_device_table = devices_;
  g_device_count = 3;
  ASSERT_EQ(net_connect_server(disk(0, 'A', "ONE:a")), 1);
  ASSERT_EQ(net_connect_server(disk(1, 'B', "ONE:b")), 1);  // shares A's connection
  ASSERT_EQ(net_connect_server(disk(2, 'C', "TWO:c")), 1);
  net_release_servers();
  EXPECT_EQ(net_slot_conn(&g_net_slots[10]), nullptr);
  EXPECT_EQ(net_slot_conn(&g_net_slots[11]), nullptr);
  EXPECT_EQ(net_slot_conn(&g_net_slots[12]), nullptr);
  EXPECT_EQ(one.finish(), "");
  EXPECT_EQ(two.finish(), "");
  g_device_table = nullptr;
  g_device_count = 0;
}

}  // namespace
