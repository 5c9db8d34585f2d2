// SETCTC and CTC( as a program runs them, against a scripted foreign file
// server: the value both ways, a failed request, a disk of another class
// and an operand of the wrong kind.
#include "tests/interpreter/engine_fixture.h"
#include "tests/remote/ffs_fixture.h"
#include "values/errors.h"

namespace {

using ffs_test::header;
using ffs_test::operator+;

ValueCell* stop_end(ValueCell*) { throw StopRun{0}; }

class FfsCtcSession : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    g_net_wire_io = &ffs_test::PATIENT_IO;
    g_token_handlers[TOK_END] = stop_end;
    ASSERT_EQ(buf_io_reserve(1024), 0);
    for (int i = 0; i < 2; ++i) {
      devices_[i] = DeviceEntry{};
      devices_[i].name[0] = 'D';
      devices_[i].name[1] = static_cast<char>('1' + i);
      devices_[i].in_use = 1;
    }
    devices_[0].device_class = DEVCLASS_FOREIGN;
    devices_[0].foreign_type = 4;
    devices_[1].device_class = DEVCLASS_DISK;
    g_device_table = devices_;
    g_device_count = 2;
  }
  void TearDown() override {
    net_ffs_release(&devices_[0]);
    g_device_table = nullptr;
    g_device_count = 0;
    g_cur_device = nullptr;
    g_net_wire_io = &NET_WIRE_SYSTEM_IO;
    EngineSession::TearDown();
  }
  void attach(ScriptedPeer& peer) {
    FfsDevice* f = net_ffs_device(&devices_[0]);
    ASSERT_NE(f, nullptr);
    f->fd = peer_connect(peer.port());
    ASSERT_GE(f->fd, 0);
  }
  DeviceEntry devices_[2];
};

TEST_F(FfsCtcSession, ValueTravelsBothWays) {
  // The value CTC( reads comes back byte for byte in the second SETCTC.
  ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0008 2:001d 6:002a")), peer_send(header(10, 0)),
                     peer_expect(sparse_frame(10, "0:0004 2:001e")), peer_send(header(12, 0) + Bytes{0x12, 0x34}),
                     peer_expect(sparse_frame(10, "0:0008 2:001d 6:1234")), peer_send(header(10, 0))});
  attach(peer);
  EXPECT_EQ(RunSource({"SETCTC 1,42", "X=CTC(\"D1\")", "SETCTC \"D1\",X"}), 0);
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(g_cur_device, nullptr);  // the statement's device is put back
}

TEST_F(FfsCtcSession, Errors) {
  ScriptedPeer peer({peer_expect(sparse_frame(10, "0:0008 2:001d 6:0007")), peer_send(header(10, 0x40000010)),
                     peer_expect(sparse_frame(10, "0:0004 2:001e")), peer_send(header(10, 0x40000010))});
  attach(peer);
  EXPECT_EQ(RunSource({"SETCTC 1,7"}), 150);
  EXPECT_EQ(RunSource({"X=CTC(\"D1\")"}), 150);
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(RunSource({"SETCTC 2,1"}), 14);   // a local disk
  EXPECT_EQ(RunSource({"X=CTC(\"D2\")"}), 14);
  EXPECT_EQ(RunSource({"SETCTC 3,1"}), 14);   // no such disk
  EXPECT_EQ(RunSource({"SETCTC 1,1.5"}), 41);
  EXPECT_EQ(RunSource({"SETCTC 1,70000"}), 41);
}

}  // namespace
