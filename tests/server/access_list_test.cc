// The access list of "TCBSERV.TXT": the parser (comments, sections on
// octet boundaries, the first match, over-long lines), the textual rule and
// the canonical rule on real folders with links.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "tests/server/server_fixture.h"

namespace {

namespace fs = std::filesystem;

// The list's prefixes as texts, "-" for no section.
std::string prefixes(const std::string& file, const char* address, int* dropped = nullptr) {
  std::vector<uint8_t> list;
  int d = 0;
  if (!srv_access_parse(file, address, &list, &d)) return "-";
  if (dropped != nullptr) *dropped = d;
  std::string out;
  for (size_t at = 0; at < list.size() && list[at] != 0; at += 1 + list[at]) {
    out += "[" + std::string(reinterpret_cast<const char*>(list.data() + at + 1), list[at]) + "]";
  }
  return out;
}

TEST(AccessList, TheParserReadsSectionsCommentsAndBlanks) {
  struct Case {
    const char* file;
    const char* address;
    const char* expected;
  };
  const Case cases[] = {
      // Blanks and '#' before a comment go; trailing blanks without one stay.
      {"[127.0.0.1]\r\nC:\\APPS   # the apps\r\nC:\\DATA  \n", "127.0.0.1", "[C:\\APPS][C:\\DATA  ]"},
      {"[127.0.0.1]\nC:\\X ## twice\n#whole line\n\n", "127.0.0.1", "[C:\\X]"},
      // A section without prefixes: allowed, no list.
      {"[127.0.0.1]\n[10.0.0.1]\nC:\\B\n", "127.0.0.1", ""},
      // The first matching section wins.
      {"[127.0.0.]\nC:\\FIRST\n[127.0.0.1]\nC:\\SECOND\n", "127.0.0.1", "[C:\\FIRST]"},
      // No section for the address: refused.
      {"[10.1.2.3]\nC:\\A\n", "127.0.0.1", "-"},
      // Octet boundaries: "[127.0.0.2]" is not 127.0.0.20; "[127.0.0.]"
      // and "[127.0.0]" cover both.
      {"[127.0.0.2]\nC:\\A\n", "127.0.0.20", "-"},
      {"[127.0.0.2]\nC:\\A\n", "127.0.0.2", "[C:\\A]"},
      {"[127.0.0.]\nC:\\A\n", "127.0.0.20", "[C:\\A]"},
      {"[127.0.0]\nC:\\A\n", "127.0.0.20", "[C:\\A]"},
      {"[127.0.0.2]\nC:\\A\n", "127.0.0", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixes(c.file, c.address), c.expected) << c.file;
}

TEST(AccessList, AnOverLongLineIsDroppedNeverSplit) {
  const std::string longer = "C:\\" + std::string(128, 'A');  // 131 characters
  int dropped = 0;
  EXPECT_EQ(prefixes("[127.0.0.1]\n" + longer + "\nC:\\OK\n", "127.0.0.1", &dropped), "[C:\\OK]");
  EXPECT_EQ(dropped, 1);
  const std::string exact = "C:\\" + std::string(127, 'A');  // 130 characters
  EXPECT_EQ(prefixes("[127.0.0.1]\n" + exact + "\n", "127.0.0.1", &dropped), "[" + exact + "]");
  EXPECT_EQ(dropped, 0);
}

class AccessRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "DATA" / "SUB");
    fs::create_directories(dir_ / "DATABASE");
    std::ofstream(dir_ / "OUT") << "x";
    std::ofstream(dir_ / "DATA" / "IN") << "x";
    fs::create_symlink(dir_ / "OUT", dir_ / "DATA" / "LINK");
    fs::create_symlink(dir_ / "NEWFILE", dir_ / "DATA" / "DANGLE");
    fs::create_symlink(dir_ / "DATA" / "IN", dir_ / "DATA" / "INLINK");
  }
  void TearDown() override {
    srv_access_reset();
  }
  void use(const std::vector<std::string>& entries) {
    std::vector<uint8_t> list;
    for (const std::string& e : entries) {
      list.push_back(static_cast<uint8_t>(e.size()));
      list.insert(list.end(), e.begin(), e.end());
    }
    list.push_back(0);
    srv_access_use(list);
  }
  // The language form of a path under the folder: drive C is "/".
  std::string lang(const std::string& tail) const { return "C:" + dir_.string() + tail; }
  testsupport::TempDir tmp_{"access"};
  fs::path dir_;
};

TEST_F(AccessRules, TheTextualRuleNeedsAStrictlyShorterExactPrefix) {
  use({"C:\\DATA"});
  EXPECT_EQ(srv_path_allowed("C:\\DATA\\F1", 10), 1);
  EXPECT_EQ(srv_path_allowed("C:\\DATA", 7), 0);
  EXPECT_EQ(srv_path_allowed("c:\\data\\F1", 10), 0);
  srv_access_reset();
  EXPECT_EQ(srv_path_allowed("anything", 8), 1);
}

TEST_F(AccessRules, TheCanonicalRuleAdmitsWholeComponentsOnly) {
  use({lang("/DATA")});
  const std::string d = dir_.string();
  EXPECT_TRUE(srv_path_allowed_canonical((d + "/DATA/IN").c_str()));
  EXPECT_TRUE(srv_path_allowed_canonical((d + "/DATA/NEW").c_str()));
  EXPECT_TRUE(srv_path_allowed_canonical((d + "/DATA/INLINK").c_str()));
  EXPECT_FALSE(srv_path_allowed_canonical((d + "/DATABASE/F").c_str()));
  EXPECT_FALSE(srv_path_allowed_canonical((d + "/DATA/../OUT").c_str()));
  EXPECT_FALSE(srv_path_allowed_canonical((d + "/DATA/LINK").c_str()));
  // A dangling link is judged by where a create through it would land.
  EXPECT_FALSE(srv_path_allowed_canonical((d + "/DATA/DANGLE").c_str()));
  EXPECT_FALSE(srv_path_allowed_canonical((d + "/OUT").c_str()));
  // A folder that is not there is judged where a lookup would stop.
  EXPECT_FALSE(srv_path_allowed_canonical((d + "/DATA/NOSUB/F").c_str()));
  EXPECT_TRUE(srv_path_missing_allowed((d + "/DATA/NOSUB/F").c_str()));
  EXPECT_FALSE(srv_path_missing_allowed((d + "/ELSE/NOSUB/F").c_str()));
}

// Real QVSERV processes: the list in the log-on reply, and a session that
// starts without a log-on (a reconnected client) still under its list.
class AccessProcess : public server_test::ServerFixture {
 protected:
  // The language form of a path under the server folder, as a client
  // sends it.
  std::string lang(const std::string& tail) const {
    std::string s = "C:" + (dir_ / tail).string();
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    return s;
  }
  void make_files() {
    fs::create_directory(dir_ / "DATA");
    basic("DIRECT \"IN\",4,10,10\nDIRECT \"OUT\",4,10,10\n");
    fs::rename(dir_ / "IN", dir_ / "DATA" / "IN");
  }
  static std::string answer(const Bytes& reply) {
    if (reply.size() < 4) return "none";
    return reply[0] == 0 ? "data" : std::to_string(reply[3]);
  }
  std::string open(HarnessClient& client, uint16_t channel, const std::string& name) {
    WireRequestParts p;
    p.name = {reinterpret_cast<const uint8_t*>(name.data()), name.size()};
    Bytes reply;
    if (client.call(server_test::code(DS_REQUEST_OPEN, channel), p, &reply) != NET_RECV_COMPLETE) return "failed";
    return answer(reply);
  }
};

TEST_F(AccessProcess, TheLogOnReplyCarriesTheListAndOpenFollowsIt) {
  make_files();
  write_file("TCBSERV.TXT", "[127.0.0.1]\n" + lang("DATA") + "  # data\n");
  HarnessClient client;
  attach(&client, start({}));
  Bytes reply;
  ASSERT_EQ(client.logon(&reply), NET_RECV_COMPLETE);
  WireLogonReply logon;
  ASSERT_TRUE(wire_parse_logon(reply.data(), reply.size(), &logon));
  ASSERT_NE(logon.list, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(logon.list + 1), logon.list[0]), lang("DATA"));
  EXPECT_EQ(open(client, 1, lang("DATA/IN")), "data");
  EXPECT_EQ(open(client, 2, lang("OUT")), "13");
  EXPECT_EQ(open(client, 3, lang("DATA/../OUT")), "13");
}

TEST_F(AccessProcess, ASessionWithoutLogOnRunsUnderItsAddressesList) {
  make_files();
  write_file("TCBSERV.TXT", "[127.0.0.1]\n" + lang("DATA") + "\n");
  HarnessClient client;
  attach(&client, start({}));
  EXPECT_EQ(open(client, 2, lang("OUT")), "13");
  EXPECT_EQ(open(client, 1, lang("DATA/IN")), "data");

  write_file("TCBSERV.TXT", "[10.9.9.9]\n" + lang("DATA") + "\n");
  HarnessClient refused;
  server_test::Spawned& s = start({"ELGROUP=NORMAL"});
  attach(&refused, s);
  EXPECT_EQ(open(refused, 1, lang("DATA/IN")), "13");
  EXPECT_EQ(WEXITSTATUS(wait_exit(s)), 0);
  EXPECT_NE(events().find("id=0x40000002"), std::string::npos);
}

}  // namespace
