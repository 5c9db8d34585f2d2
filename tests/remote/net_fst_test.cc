// FST( of a name on a data server: the server found by its two-letter
// prefix or leading name, request 35 to its connected disk, the reply as
// the result, and the device that was current made current again.
#include "interpreter/info_functions.h"
#include "net_client_fixture.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

using namespace net_test;

// The two entries of devices_ stand as the whole device table: slot 1 is the local disk that is
// current during each call, and slot 0 is left for a test to fill with the server's disk 'S'.
// TearDown takes the table away before the base fixture ends, so no pointer into the fixture stays
// in the globals.
class FstOnServer : public NetClient {
 protected:
  void SetUp() override {
    NetClient::SetUp();
    val_session_init(64 * 1024, 4096, 0);
    g_device_table = devices_;
    g_device_count = 2;
    disk(1, '0', "LD:local");
    devices_[1].device_class = DEVCLASS_DISK;
  }
  void TearDown() override {
    g_device_table = nullptr;
    g_device_count = 0;
    val_session_free();
    NetClient::TearDown();
  }
  // Runs the function as a statement would: the operand stack grows downward, so the name is
  // pushed first and the selector ends on top, where bif_fst takes it. Both stacks are reset on
  // entry, which keeps calls independent of each other. A BasicError becomes the text "ERR n", so
  // one string compares either outcome.
  std::string fst(const std::string& name, int selector) {
    g_cur_device = &devices_[1];
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* first = --g_vstack_top;
    val_set_string(first, reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
    ValueCell* top = --g_vstack_top;
    val_set_int(top, selector);
    std::string out;
    try {
      ValueCell* r = bif_fst(top);
      out.assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    } catch (const BasicError& e) {
      out = "ERR " + std::to_string(static_cast<uint16_t>(e.number));
    }
    // Checked after the catch, so the device must be back on the error path as well.
    EXPECT_EQ(g_cur_device, &devices_[1]) << name;
    return out;
  }
};

TEST_F(FstOnServer, AsksTheServerOfThePrefixOrTheLeadingName) {
  const std::string status(40, 's');
  // Only the part after the server goes out: "SV:dir\F.DAT" leaves 9 characters (35:09),
  // "\\SV\F.DAT" leaves "\F.DAT", 6 characters.
  ScriptedPeer peer({peer_expect(request(DS_REQUEST_FST, 1, "23:01 35:09", "dir\\F.DAT")), peer_send(text_reply(status)),
                     peer_expect(request(DS_REQUEST_FST, 2, "35:06", "\\F.DAT")), peer_send(text_reply("xy")),
                     peer_expect(request(DS_REQUEST_FST, 3, "35:05", "MISSY")),
                     peer_send(error_reply(REPLY_ERROR, 12, {0, 2}))});
  ASSERT_EQ(map(port_map("SV", "127.0.0.1", peer.port())), 1);
  ASSERT_EQ(net_connect_server(disk(0, 'S', "SV:root")), 1);
  logged_in('S', 0);
  EXPECT_EQ(fst("SV:dir\\F.DAT", 1), status);
  EXPECT_EQ(fst("\\\\SV\\F.DAT", 0), "xy");
  EXPECT_EQ(fst("SV:MISSY", 0), "ERR 12");
  EXPECT_EQ(fst("\\\\NONE\\F.DAT", 0), "ERR 12");  // no such server: nothing sent
  EXPECT_EQ(fst("XY:F.DAT", 0), "ERR 12");
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(FstOnServer, AReplyLargerThanTheFreeWorkAreaIsThirtyThree) {
  ScriptedPeer peer({peer_expect(request(DS_REQUEST_FST, 1, "35:01", "F")), peer_send(text_reply(std::string(3000, 'r')))});
  ASSERT_EQ(map(port_map("SV", "127.0.0.1", peer.port())), 1);
  ASSERT_EQ(net_connect_server(disk(0, 'S', "SV:root")), 1);
  logged_in('S', 0);
  val_session_free();
  val_session_init(2048, 1024, 0);  // a string work area smaller than the reply
  EXPECT_EQ(fst("SV:F", 0), "ERR 33");
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace
