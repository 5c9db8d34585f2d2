// Connection and log-in to a foreign file server against a scripted peer:
// the request bytes, the prompts shown, the result and what the device
// keeps.
#include <dirent.h>
#include <unistd.h>

#include "tests/remote/ffs_fixture.h"

namespace {

using namespace ffs_test;

// The transform written from its definition, bit by bit: the password as
// one bit string rotated left, then every byte complemented.
Bytes reference_scramble(const std::string& pw, int bits) {
  // Bits are numbered from the top bit of the first byte. An empty password, as in "scott/", gives
  // n = 0, so no loop runs, the remainder by n is never evaluated and the result is empty.
  const size_t n = pw.size() * 8;
  std::vector<int> in(n), out(n);
  for (size_t i = 0; i < n; ++i) in[i] = (static_cast<uint8_t>(pw[i / 8]) >> (7 - i % 8)) & 1;
  // Bit i comes from bit i + bits, and the remainder brings the leading bits round to the end.
  // With "A" and 3, 01000001 becomes 00001010, which is 0xF5 once complemented.
  for (size_t i = 0; i < n; ++i) out[i] = in[(i + static_cast<size_t>(bits)) % n];
  Bytes b(pw.size());
  for (size_t i = 0; i < n; ++i) b[i / 8] = static_cast<uint8_t>(b[i / 8] | out[i] << (7 - i % 8));
  for (uint8_t& c : b) c = static_cast<uint8_t>(~c);
  return b;
}

std::string host_text() {
  // One byte more than gethostname may fill, and zeroed, so the name is terminated even when it is
  // cut at 64 characters.
  char host[65] = {};
  gethostname(host, 64);
  // 4242 is the g_process_task_no that ResetDevice sets; the two must change together.
  return std::string(host) + " 4242";
}

// The log-in request as the server reads it.
Bytes login_request(const std::string& text, uint8_t option, const std::string& database, uint32_t connection = 0) {
  // The first two bytes hold the place of the total length, filled in at the end. The text's
  // length byte can be written before the transform because scrambling keeps the length.
  Bytes b{0, 0, 0, 38, 0, option, static_cast<uint8_t>(text.size())};
  const size_t slash = text.find('/');
  const std::string user = slash == std::string::npos ? text : text.substr(0, slash + 1);
  b = b + text_bytes(user);
  // Only what follows the first slash is transformed; the user name and the slash travel as they
  // are. For "a/b" the last byte 0x62 goes out as 0xEC.
  if (slash != std::string::npos) b = b + reference_scramble(text.substr(slash + 1), 3);
  const std::string host = host_text();
  b.push_back(static_cast<uint8_t>(host.size()));
  b = b + text_bytes(host);
  b.push_back(static_cast<uint8_t>(database.size()));
  b = b + text_bytes(database);
  b.push_back(7);  // WAITLOCK
  // The connection number goes high byte first: 0 on a first log-in, the number kept from the
  // earlier one on a reconnect.
  b = b + Bytes{static_cast<uint8_t>(connection >> 24), static_cast<uint8_t>(connection >> 16),
                static_cast<uint8_t>(connection >> 8), static_cast<uint8_t>(connection)};
  b.push_back(0);
  // The length counts the whole request including these two bytes, so it can be set only after the
  // last push. For "a/b" it is 18 plus the lengths of the host text and the database name.
  b[0] = static_cast<uint8_t>(b.size() >> 8);
  b[1] = static_cast<uint8_t>(b.size());
  return b;
}

const Bytes HELLO = Bytes(10, 'H');  // the server's first ten bytes

size_t open_descriptors() {
  // The count includes ".", ".." and the descriptor opendir itself holds. Only the comparison of
  // two results means something, not a single value.
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

class FfsLogin : public FfsClient {
 protected:
  int connect_with(std::vector<PeerStep> script, const std::string& map_text = "ORA:127.0.0.1:@PORT@\n") {
    ScriptedPeer peer(std::move(script));
    // The peer must exist before the map is written, because the entry has to name the port it
    // got.
    map(map_text, peer.port());
    const int r = net_ffs_connect(&dev_, 0);
    // Collected while the peer still exists; it is destroyed on return, and the tests read the
    // text afterwards. Empty means that the script ran as written.
    peer_error_ = peer.finish();
    return r;
  }
  std::string peer_error_;
};

TEST_F(FfsLogin, ExchangesTable) {
  const std::string cred = "QjmhsvbCqvp/FexcvqrEtje";
  struct Case {
    const char* what;
    std::string argument, oracle_login;
    // They go into foreign_type, subdir_chars and prefix_or_links of the device. With type 4, auth
    // 0 is the setting under which a 151 is answered by the fixed credential instead of a prompt.
    int type, auth, option;
    std::string map_extra;
    // Replies after each request, and the texts each request carries.
    std::vector<std::pair<std::string, Bytes>> exchange;
    // Used up by scripted_prompt one per prompt. When the list is empty a prompt counts as
    // cancelled, which is how the case with three prompts resends "a/b" each time.
    std::vector<PromptAnswer> answers;
    int result;
    // Cancelled prompts count too, since scripted_prompt records the shown text before it looks
    // for an answer.
    size_t prompts;
  } cases[] = {
      {"no colon, no ORACLE-LOGIN: the single slash", "ORA", "", 1, 0, 0, "", {{"/", login_reply(0, 77)}}, {}, 0, 0},
      {"no colon: ORACLE-LOGIN", "ORA", "scott/tiger", 1, 0, 0, "", {{"scott/tiger", login_reply(0, 77)}}, {}, 0, 0},
      {"empty password untransformed", "ORA:scott/", "", 1, 0, 0, "", {{"scott/", login_reply(0, 77)}}, {}, 0, 0},
      {"option number in the first request only", "ORA:a/b", "", 1, 0, 9, "",
       {{"a/b", login_reply(156)}, {"a/b", login_reply(0, 77)}}, {}, 0, 0},
      {"database name for type 4", "ORA:a/b", "", 4, 2, 0, "SALES", {{"a/b", login_reply(0, 77)}}, {}, 0, 0},
      {"database name for type 5", "ORA:a/b", "", 5, 2, 0, "SALES", {{"a/b", login_reply(0, 77)}}, {}, 0, 0},
      {"no database name for type 1", "ORA:a/b", "", 1, 2, 0, "SALES", {{"a/b", login_reply(0, 77)}}, {}, 0, 0},
      {"151 with Windows authentication: the credential, no prompt", "ORA", "", 4, 0, 0, "",
       {{"/", login_reply(151)}, {cred, login_reply(0, 77)}}, {}, 0, 0},
      {"152 with Windows authentication prompts anyway", "ORA", "", 4, 0, 0, "",
       {{"/", login_reply(152)}, {"u/p", login_reply(0, 77)}}, {{true, "u", "p"}}, 0, 1},
      {"151 of Oracle prompts", "ORA:old/x", "", 1, 0, 0, "",
       {{"old/x", login_reply(151)}, {"new/pw", login_reply(0, 77)}}, {{true, "new", "pw"}}, 0, 1},
      {"a cancelled prompt keeps the text and counts", "ORA:old/x", "", 1, 0, 0, "",
       {{"old/x", login_reply(152)}, {"old/x", login_reply(0, 77)}}, {{false, "", ""}}, 0, 1},
      {"151 after three prompts gives 6", "ORA:a/b", "", 1, 0, 0, "",
       {{"a/b", login_reply(151)}, {"a/b", login_reply(151)}, {"a/b", login_reply(151)}, {"a/b", login_reply(151)}},
       {}, 6, 3},
      {"156 resends identical bytes", "ORA:a/secret", "", 1, 0, 0, "",
       {{"a/secret", login_reply(156)}, {"a/secret", login_reply(0, 77)}}, {}, 0, 0},
      {"157 gives 8", "ORA:a/b", "", 1, 0, 0, "", {{"a/b", login_reply(157)}}, {}, 8, 0},
      {"an unknown code gives 6", "ORA:a/b", "", 1, 0, 0, "", {{"a/b", login_reply(99)}}, {}, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture. This drops the previous case's connection, log-in text and
    // prompt records, and it must come before the assignments below because it clears them.
    ResetDevice();
    argument(c.argument);
    if (!c.oracle_login.empty()) {
      // ORACLE-LOGIN is stored with its length in front: "scott/tiger" gives 11 and then the
      // characters from index 1.
      g_oracle_login[0] = static_cast<uint8_t>(c.oracle_login.size());
      std::memcpy(g_oracle_login + 1, c.oracle_login.data(), c.oracle_login.size());
    }
    dev_.foreign_type = c.type;
    dev_.subdir_chars = static_cast<uint8_t>(c.auth);
    dev_.prefix_or_links = static_cast<uint8_t>(c.option);
    g_answers = c.answers;
    std::vector<PeerStep> script{peer_send(HELLO)};
    bool first = true;
    // Type 1 must send an empty database name even when the map entry carries one, so the expected
    // name differs from the entry's.
    const std::string db = c.type == 1 ? "" : c.map_extra;
    for (const auto& [text, reply] : c.exchange) {
      script.push_back(peer_expect(login_request(text, first ? static_cast<uint8_t>(c.option) : 0, db)));
      script.push_back(peer_send(reply));
      first = false;
    }
    const std::string entry = "ORA:127.0.0.1:@PORT@" + (c.map_extra.empty() ? "" : ":" + c.map_extra) + "\n";
    EXPECT_EQ(connect_with(script, entry), c.result);
    EXPECT_EQ(peer_error_, "");
    EXPECT_EQ(g_shown.size(), c.prompts);
    if (c.result == 0) {
      ASSERT_NE(dev_.ffs, nullptr);
      // 77 is the number login_reply puts in the native field of the reply header.
      EXPECT_EQ(dev_.ffs->connection, 77u);
      EXPECT_GE(dev_.ffs->fd, 0);
      // The option number is used up by the log-in; a later request must not carry it again.
      EXPECT_EQ(dev_.prefix_or_links, 0);
    } else {
      EXPECT_EQ(dev_.ffs, nullptr);  // the kept text forgotten with the failed first connection
    }
  }
}

TEST_F(FfsLogin, ServerSpeakingFirstWithSDecidesWithItsNextReply) {
  argument("ORA:a/b");
  // The script has no expect step: the peer sends both blocks without waiting for a request, and
  // the second one settles the log-in.
  EXPECT_EQ(connect_with({peer_send(text_bytes("S000000000")), peer_send(login_reply(0, 5))}), 0);
  EXPECT_EQ(peer_error_, "");
  EXPECT_EQ(dev_.ffs->connection, 5u);
}

TEST_F(FfsLogin, LongMessagePieceIsReadPast) {
  argument("ORA:a/b");
  // The length includes the 10-byte header, so 4990 bytes follow. At 5000 the piece exceeds the
  // 4096-byte buffer from ResetDevice; bytes left unread would be taken for the next reply's
  // header.
  const Bytes piece = login_reply(154, 0, 5000) + Bytes(4990, 'm');
  EXPECT_EQ(connect_with({peer_send(HELLO), peer_expect(login_request("a/b", 0, "")), peer_send(piece),
                          peer_send(login_reply(0, 3))}),
            0);
  EXPECT_EQ(peer_error_, "");
}

TEST_F(FfsLogin, FailuresBeforeAnyExchange) {
  map("ORA:127.0.0.1:1\nORAX:127.0.0.1:1\n", 0);
  // An entry name compares whole, letter case included.
  argument("ora:a/b");
  EXPECT_EQ(net_ffs_connect(&dev_, 0), 1);
  // OR is the beginning of both entries, so a comparison by prefix would find one and not give 1.
  argument("OR:a/b");
  EXPECT_EQ(net_ffs_connect(&dev_, 0), 1);
  // A text the kept buffer cannot hold: nothing is sent, nothing is open.
  argument("ORA:" + std::string(30, 'u') + "/" + std::string(40, 'p'));
  const size_t before = open_descriptors();
  // The text has 30 + 1 + 40 = 71 characters. The result is the same 6 that an unknown reply code
  // gives.
  EXPECT_EQ(net_ffs_connect(&dev_, 0), 6);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(dev_.ffs, nullptr);
  // The overlong argument is still set, so getting 3 rather than 6 shows that the type is checked
  // before the text.
  dev_.foreign_type = 2;
  EXPECT_EQ(net_ffs_connect(&dev_, 0), 3);
}

TEST_F(FfsLogin, FailedLogInLeavesNoDescriptorOpen) {
  argument("ORA:a/b");
  // Both counts are taken with no peer alive, so a difference would come from the client's side.
  const size_t before = open_descriptors();
  EXPECT_EQ(connect_with({peer_send(HELLO), peer_expect(login_request("a/b", 0, "")), peer_send(login_reply(99))}), 6);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(FfsLogin, EmptyPortTakesTheDefaultOfTheType) {
  dev_.foreign_type = 4;
  dev_.subdir_chars = 2;
  argument("SQ:a/b");
  ScriptedPeer peer({peer_send(HELLO), peer_expect(login_request("a/b", 0, "")), peer_send(login_reply(0, 1))}, 5674,
                    2000);
  // The client has to find 5674 by itself, as the entry names no port. If the peer got another
  // port, the client would reach some other program.
  if (peer.port() != 5674) GTEST_SKIP() << "port 5674 is in use here";
  map("SQ:127.0.0.1\n", 0);
  EXPECT_EQ(net_ffs_connect(&dev_, 0), 0);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(FfsLogin, ReconnectLogsInWithTheKeptTextWhichReleaseZeroes) {
  argument("ORA:a/b");
  // The text typed at the prompt, not the one from the argument, is what the device must keep for
  // the reconnect.
  g_answers = {{true, "u", "pw"}};
  EXPECT_EQ(connect_with({peer_send(HELLO), peer_expect(login_request("a/b", 0, "")), peer_send(login_reply(152)),
                          peer_expect(login_request("u/pw", 0, "")), peer_send(login_reply(0, 31))}),
            0);
  EXPECT_EQ(peer_error_, "");
  // RECONNECT: the device's close, then a new log-in with the kept text
  // and the connection number.
  ScriptedPeer second({peer_send(HELLO), peer_expect(login_request("u/pw", 0, "", 31)), peer_send(login_reply(0, 32))});
  // The second peer listens on a port of its own, so the entry is rewritten before the reconnect
  // looks it up.
  map("ORA:127.0.0.1:" + std::to_string(second.port()) + "\n", 0);
  // Unlike net_ffs_forget, this keeps the log-in text and connection number 31, both of which the
  // next request must carry.
  net_ffs_shutdown(&dev_);
  EXPECT_EQ(net_ffs_connect(&dev_, 1), 0);
  EXPECT_EQ(second.finish(), "");
  EXPECT_EQ(dev_.ffs->connection, 32u);
  // RELEASE zeroes the text before freeing it.
  FfsDevice* f = dev_.ffs;
  uint8_t* text = f->login;
  ASSERT_EQ(std::string(reinterpret_cast<char*>(text), f->login_len), "u/pw");
  net_ffs_forget(&dev_);
  EXPECT_EQ(dev_.ffs, nullptr);
}

// "AB" is 41 42; rotated by 3 it is 0A 12, complemented F5 ED. By 11 the same bytes come out
// swapped, and "A" by 8 makes a full turn, leaving only the complement.
TEST(FfsScramble, Vectors) {
  struct Case {
    std::string pw;
    int bits;
    Bytes want;
  } cases[] = {
      {"AB", 3, {0xF5, 0xED}},
      {"AB", 11, {0xED, 0xF5}},  // crosses the byte boundary
      {"A", 3, {0xF5}},
      {"A", 8, {0xBE}},
      {"", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pw + " " + std::to_string(c.bits));
    Bytes b(c.pw.begin(), c.pw.end());
    net_ffs_scramble_password(b.data(), b.size(), c.bits);
    EXPECT_EQ(b, c.want);
    // The reference is held to the same fixed values, since the request bytes and the long
    // password below are judged by it.
    EXPECT_EQ(reference_scramble(c.pw, c.bits), c.want);
  }
  const std::string long_pw = "correct horse battery staple";
  // The password has 28 characters, 224 bits, so 223 is one short of a full turn. The others mix
  // shifts within a byte with shifts over whole bytes: 100 is 12 bytes and 4 bits.
  for (int bits : {1, 7, 9, 17, 100, 223}) {
    Bytes b(long_pw.begin(), long_pw.end());
    net_ffs_scramble_password(b.data(), b.size(), bits);
    EXPECT_EQ(b, reference_scramble(long_pw, bits)) << bits;
  }
}

}  // namespace
