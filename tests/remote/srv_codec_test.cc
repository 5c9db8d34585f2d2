/*
 * Checks the server's frame codec against the wire layer. A request packed with wire_pack has to
 * come back whole from srv_unpack_request, and a reply has to leave srv_pack_reply or
 * srv_seal_reply in a form the wire layer can open. The seed, level, key table and last sequence
 * all sit in the global g_srv_wire, so the fixture resets it on both sides of a test.
 */
#include <gtest/gtest.h>

#include "engines/wire/wire_frame.h"
#include "remote/srv_codec.h"
#include "tests/peers/wire_bytes.h"

namespace {

Bytes table_of(uint8_t seed) {
  Bytes t(CRYPT_KEY_TABLE_SIZE);
  wire_key_table(seed, t.data());
  return t;
}

class SrvCodec : public ::testing::Test {
 protected:
  void SetUp() override { srv_wire_reset(); }
  void TearDown() override { srv_wire_reset(); }
};

TEST_F(SrvCodec, UnpacksWithTheSessionSeed) {
  Bytes table = table_of(0x5C);
  // A token is an offset and the hex bytes to put there: 1:000040 writes the length 64 into bytes
  // 1 to 3.
  Bytes request = sparse_frame(WIRE_MAX_REQUEST, "1:000040 4:0007 6:000d 8:0003 43:4b");
  Bytes want(request.begin(), request.begin() + 64);
  const size_t n = wire_pack(request.data(), 64, WIRE_REQUEST, 2, table.data(), 7);
  ASSERT_EQ(request[0], 0x14);
  // The refused attempt gets a copy, because unpacking works in place and the packed frame is
  // needed again below.
  Bytes copy = request;
  EXPECT_EQ(srv_unpack_request(copy.data(), n), -1);  // no seed: no key table
  ASSERT_TRUE(srv_wire_random_seed());
  EXPECT_TRUE(g_srv_wire.has_seed);
  srv_wire_set_seed(0x5C);
  EXPECT_EQ(srv_unpack_request(request.data(), n), 64);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 64), want);
  // An expansion past the request buffer fails.
  Bytes huge(WIRE_MAX_REQUEST, 0);
  huge[0] = WIRE_FLAG_COMPRESSED;
  wire_put24(huge.data() + 1, 140000);
  wire_put16(huge.data() + 140000 - 2, 0xffff);  // 139998 + 65535 > 196605
  EXPECT_EQ(srv_unpack_request(huge.data(), 140000), -1);
}

TEST_F(SrvCodec, RepliesFollowTheClientsLevelAndTheLastSequence) {
  Bytes reply = sparse_frame(40, "1:000024 4:01");
  EXPECT_EQ(srv_pack_reply(reply.data(), reply.size()), 40u);  // level 0: as it is
  g_srv_wire.level = WIRE_CLIENT_LEVEL;
  EXPECT_EQ(srv_pack_reply(reply.data(), reply.size()), 7u);
  srv_wire_set_seed(3);
  g_srv_wire.has_table = true;
  wire_key_table(3, g_srv_wire.table);
  g_srv_wire.last_sequence = 9;
  Bytes sealed = sparse_frame(40, "1:000024 4:01 20:02");
  const Bytes plain = sealed;
  const size_t n = srv_seal_reply(sealed.data(), sealed.size());
  EXPECT_EQ(sealed[0], 0x14);
  // Opens with sequence 9 because sealing took it from last_sequence.
  EXPECT_EQ(wire_unpack(sealed.data(), n, sealed.size(), WIRE_REPLY, g_srv_wire.table, 9), 40);
  EXPECT_EQ(sealed, plain);
}

}  // namespace
