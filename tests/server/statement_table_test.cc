// The server's statement table: the shared table with the server's entries
// in exactly the listed slots, the statements that differ, and BLK=.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "files/files.h"
#include "files/maintain.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_verbs.h"
#include "interpreter/token_table.h"
#include "server/server.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

// The slots the server replaces, as its documentation lists them.
const std::set<uint16_t> SERVER_SLOTS = {
    0x94,  0x13C, 0x92, 0x03, 0x05, 0x0B, 0x1A, 0x10, 0x51, 0x74, 0x75, 0x25, 0x26, 0x29, 0x2A, 0x2B,
    0x2C,  0x4A,  0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x54, 0x55, 0x56, 0x57, 0x59, 0x5B, 0x5F, 0x60, 0x19,
    0x20,  0x21,  0xB3, 0xB9, 0xBC, 0xEF, 0xCB, 0xCC, 0x102, 0x121, 0x7D, 0x15, 0x17, 0x18, 0x5A, 0x1B,
    0x2D,  0x62,  0x6E, 0x63, 0x64, 0x72, 0x7F, 0x80, 0x81, 0x82, 0x83, 0x1C, 0x1D, 0x1E, 0x1F, 0x50,
};
const uint16_t EXTERNAL[] = {0x16, 0x7C, 0x138};  // SYSTEM, XCALL, API(

int raised_by(ValueHandler h) {
  ValueCell cells[4] = {};
  try {
    h(&cells[0]);
  } catch (const BasicError& e) {
    return e.number;
  }
  return 0;
}

class StatementTable : public ::testing::Test {
 protected:
  void TearDown() override {
    g_srv_settings = SrvSettings{};
    exec_token_table_reset();
    g_release_closed = nullptr;
    g_files_server_profile = 0;
  }
};

TEST_F(StatementTable, EveryListedSlotAndNoOtherHoldsTheServersEntry) {
  srv_statements_install();
  std::set<uint16_t> installed;
  for (size_t i = 0; i < SRV_SLOT_COUNT; ++i) {
    EXPECT_TRUE(installed.insert(SRV_SLOTS[i].slot).second) << "slot twice: " << SRV_SLOTS[i].slot;
  }
  EXPECT_EQ(installed, SERVER_SLOTS);
  for (int slot = 0; slot < TOKEN_SLOT_COUNT; ++slot) {
    SCOPED_TRACE(testing::Message() << std::hex << slot << " " << (g_token_names[slot] ? g_token_names[slot] : ""));
    const bool external = slot == EXTERNAL[0] || slot == EXTERNAL[1] || slot == EXTERNAL[2];
    if (SERVER_SLOTS.count(static_cast<uint16_t>(slot)) != 0 || external) {
      EXPECT_NE(g_token_handlers[slot], g_token_handlers_default[slot]);
    } else {
      EXPECT_EQ(g_token_handlers[slot], g_token_handlers_default[slot]);
    }
  }
}

TEST_F(StatementTable, StatementsTheServerLacksOrChanges) {
  srv_statements_install();
  // SETCTC and CTC( are not available; SETTERM does nothing.
  EXPECT_EQ(raised_by(g_token_handlers[TOK_SETCTC]), -1);
  EXPECT_EQ(raised_by(g_token_handlers[TOK_FN_CTC]), -1);
  ValueCell cell;
  val_set_int(&cell, 7);
  EXPECT_EQ(g_token_handlers[TOK_SETTERM](&cell), &cell);
  // SYSTEM, XCALL and API( only where the settings allow them.
  for (uint16_t slot : EXTERNAL) EXPECT_EQ(raised_by(g_token_handlers[slot]), -1) << slot;
  g_srv_settings.allow_external = true;
  srv_statements_install();
  for (uint16_t slot : EXTERNAL) EXPECT_EQ(g_token_handlers[slot], g_token_handlers_default[slot]) << slot;
  EXPECT_NE(g_release_closed, nullptr);
}

// ENABLE with RECONNECT: a local disk of the server stays as it is; vellum
// refuses RECONNECT for a disk that is not a server's (17).
TEST_F(StatementTable, ReconnectOfALocalDiskChangesNothingInTheServer) {
  val_session_init(1 << 20, 64 * 1024, 4096);
  static DeviceEntry disk;
  disk = DeviceEntry{};
  disk.device_class = DEVCLASS_DISK;
  disk.in_use = 1;
  std::memcpy(disk.name, "D0", 2);
  g_device_table = &disk;
  g_device_count = 1;
  for (int server : {0, 1}) {
    g_files_server_profile = static_cast<uint8_t>(server);
    ValueCell* top = g_vstack_base - 2;
    val_set_string(top + 1, "D0", 2);
    val_set_string(top, "RECONNECT", 9);
    g_vstack_top = top;
    g_stmt_opcode = TOK_ENABLE;
    int raised = 0;
    try {
      verb_enable(top);
    } catch (const BasicError& e) {
      raised = e.number;
    }
    EXPECT_EQ(raised, server ? 0 : 17) << server;
    EXPECT_EQ(disk.disabled, 0);
    EXPECT_EQ(disk.reserved, 0);
    g_vstack_top = g_vstack_base;
  }
  g_stmt_opcode = 0;
  g_device_table = nullptr;
  g_device_count = 0;
}

TEST_F(StatementTable, BlkIsDroppedUncheckedInTheServerProfile) {
  const uint8_t code[] = {0xB0, 0x00};  // BLK= and the next byte
  for (int server : {0, 1}) {
    g_files_server_profile = static_cast<uint8_t>(server);
    ValueCell cells[2] = {};
    val_set_int(&cells[0], 99999999);
    const uint8_t* pc = code;
    int pending = 0;
    bool ends = false;
    g_opt_blk = 7;
    g_opts_present = 0;
    ValueCell* after = exec_decode_option(&cells[0], &pc, &pending, &ends);
    EXPECT_EQ(after, &cells[1]);
    EXPECT_EQ(pending, server ? 0 : 41);
    EXPECT_EQ(g_opt_blk, 7);  // never set in either: out of range in vellum
    EXPECT_EQ(g_opts_present, 0);
  }
  g_files_server_profile = 1;
  ValueCell small = {};
  val_set_int(&small, 5);
  const uint8_t* pc = code;
  int pending = 0;
  bool ends = false;
  exec_decode_option(&small, &pc, &pending, &ends);
  EXPECT_EQ(g_opt_blk, 7);  // dropped even in range
  EXPECT_EQ(g_opts_present, 0);
}

}  // namespace
