// The session loop's dispatch in this process (dispatch_fixture.h).
#include "dictionary/logical/dlink_code.h"
#include "tests/server/dispatch_fixture.h"
#include "values/tz.h"

namespace {

using srvtest::Dispatch;
namespace fs = std::filesystem;

TEST_F(Dispatch, KeyedWriteAndReadWithAShortKeyPaddedToTheKeyLength) {
  create("DF", FILE_SORT, 10, 20, 100);
  ASSERT_EQ(open_channel(1, "DF"), 0);
  EXPECT_EQ(serve(rq(DS_REQUEST_WRITE, 1, RQ_OPT_KEY), key_data("ABC", "hello")), Bytes(4, 0));
  // KEY= of 3 bytes and of 10 bytes with the zeros name the same record.
  EXPECT_EQ(data_of(serve(rq(DS_REQUEST_READ, 1, RQ_OPT_KEY), key_data("ABC"))).substr(0, 5), "hello");
  EXPECT_EQ(data_of(serve(rq(DS_REQUEST_READ_RECORD, 1, RQ_OPT_KEY), key_data(std::string("ABC\0\0\0\0\0\0\0", 10))))
                .substr(0, 5),
            "hello");
  // FKY after a read answers the current key without a driver call.
  const Bytes fky = serve(rq(DS_REQUEST_FKY, 1));
  EXPECT_EQ(data_of(fky), std::string("ABC\0\0\0\0\0\0\0", 10));
  // A missing key is error 11, and the session goes on.
  EXPECT_EQ(error_of(serve(rq(DS_REQUEST_READ, 1, RQ_OPT_KEY), key_data("XYZ"))), "11");
}

TEST_F(Dispatch, EveryReadStatementByteReachesTheDriver) {
  create("SF", FILE_SORT, 4, 8, 10);
  ASSERT_EQ(open_channel(2, "SF"), 0);
  ASSERT_EQ(serve(rq(DS_REQUEST_WRITE_RECORD, 2, RQ_OPT_KEY), key_data("K001", "RECORD01")), Bytes(4, 0));
  for (int code = DS_REQUEST_FIND; code <= DS_REQUEST_EXTRACT_RECORD; ++code) {
    const Bytes r = serve(rq(code, 2, RQ_OPT_KEY), key_data("K001"));
    EXPECT_EQ(data_of(r).substr(0, 8), code % 2 == 0 ? "RECORD01" : data_of(r).substr(0, 8)) << code;
    EXPECT_EQ(error_of(r), "data") << code;
  }
}

TEST_F(Dispatch, UnopenedChannelsAnswer14OrEmpty) {
  for (int code : {DS_REQUEST_READ, DS_REQUEST_WRITE, DS_REQUEST_FKY, DS_REQUEST_LKY, DS_REQUEST_ENCRYPT,
                   DS_REQUEST_SAVE_CONTEXT, DS_REQUEST_CLOSE, DS_REQUEST_LOG_SIZE}) {
    EXPECT_EQ(error_of(serve(rq(code, 9))), "14") << code;
  }
  EXPECT_EQ(serve(rq(DS_REQUEST_RELEASE_LOCKS, 9)), Bytes(4, 0));
}

TEST_F(Dispatch, CloseRemovesTheChannel) {
  create("CF", FILE_SORT, 4, 8, 10);
  ASSERT_EQ(open_channel(3, "CF"), 0);
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 3)), Bytes(4, 0));
  EXPECT_EQ(error_of(serve(rq(DS_REQUEST_CLOSE, 3))), "14");
}

TEST_F(Dispatch, SessionOptionsKeepTheJournalingSwitch) {
  *prm_flag(PRM_JOURNALING) = 0;
  WireRequestParts p;
  const Bytes ones(WIRE_SWITCH_COUNT, 1);
  p.fixed = {ones.data(), ones.size()};
  ServerRequestHeader h = rq(DS_REQUEST_SESSION_OPTIONS);
  h.size = 7;
  EXPECT_EQ(serve(h, p), Bytes(4, 0));
  EXPECT_EQ(g_waitlock, 7);
  for (int i = 0; i < PRM_FLAG_COUNT; ++i) EXPECT_EQ(*prm_flag(i), i == PRM_JOURNALING ? 0 : 1) << i;
}

TEST_F(Dispatch, LogRequestsReadOnlyWhatIsThere) {
  std::ofstream(dir_ / "LOGF", std::ios::binary) << "0123456789";
  ASSERT_EQ(open_channel(CHAN_TXN_LOG, "LOGF"), 0);
  Bytes r = serve(rq(DS_REQUEST_LOG_SIZE));
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(mem_load_be_dword(r.data() + 4), 10u);
  ServerRequestHeader h = rq(DS_REQUEST_LOG_WRITE);
  h.position = 10;
  r = serve(h, key_data("", "ABCD"));
  EXPECT_EQ(mem_load_be_dword(r.data() + 4), 4u);
  h = rq(DS_REQUEST_LOG_READ);
  h.position = 8;
  h.data_len = 6;
  EXPECT_EQ(data_of(serve(h)), "89ABCD");
  // A read past the end is an error reply, never stale bytes.
  h.position = 12;
  h.data_len = 10;
  EXPECT_NE(error_of(serve(h)), "data");
  EXPECT_EQ(serve(rq(DS_REQUEST_LOG_LOCK)).size(), 8u);
  EXPECT_EQ(serve(rq(DS_REQUEST_LOG_UNLOCK)).size(), 8u);
}

TEST_F(Dispatch, SaveWritesAtTheOffsetOfTheChannelsFile) {
  std::ofstream(dir_ / "PF", std::ios::binary) << std::string(16, '.');
  ASSERT_EQ(open_channel(32763, "PF"), 0);
  ServerRequestHeader h = rq(DS_REQUEST_SAVE, 0);
  h.position = 4;
  EXPECT_EQ(serve(h, key_data("", "XYZ")), Bytes(4, 0));
  std::ifstream in(dir_ / "PF", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "....XYZ.........");
}

TEST_F(Dispatch, ClientTransactionStateFromRequest56) {
  ServerRequestHeader h = rq(DS_REQUEST_LOGGING_FLAGS);
  h.data_len = 0x0102;
  EXPECT_EQ(serve(h), Bytes(4, 0));
  EXPECT_EQ(g_txn_client_state, 2);
  h.data_len = 0;
  serve(h);
  EXPECT_EQ(g_txn_client_state, 0);
}

TEST_F(Dispatch, ServerNameRulesDifferFromVellums) {
  create("NF", FILE_SORT, 4, 8, 10);
  // A ':' after a two-character prefix is refused with 10.
  EXPECT_EQ(open_channel(4, "AB:NF"), 10);
  EXPECT_TRUE(file_name_is_absolute("\\x", 2));
  EXPECT_TRUE(file_name_is_absolute("C:x", 3));
  EXPECT_FALSE(file_name_is_absolute("ABC:\\x", 6));
  EXPECT_FALSE(file_name_is_absolute("\\\\host", 6));
  uint8_t record[200] = {};
  DeviceEntry terminal{};
  terminal.device_class = DEVCLASS_TERMINAL;
  EXPECT_EQ(file_os_disk_info(record, &terminal), 20);
  EXPECT_EQ(record[2], '?');
}

TEST_F(Dispatch, NamesOutsideTheDisksAndControlFilesAreRefused) {
  fs::create_directory(dir_ / "sub");
  const fs::path outside = fs::path(dir_.string() + "-outside");
  fs::create_directory(outside);
  std::ofstream(outside / "SECRET") << "x";
  fs::create_symlink(outside, dir_ / "LINK");
  std::ofstream(dir_ / "TERMINAL") << "";
  std::ofstream(dir_ / "TCBSERV.TXT") << "";
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {"..\\" + outside.filename().string() + "\\SECRET", 12},
      {outside.string() + "/SECRET", 13},
      {"LINK\\SECRET", 12},
      {"TERMINAL", 12},
      {"TCBSERV.TXT", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(open_channel(5, c.name), c.error) << c.name;
  // Nothing was created: a create of a refused name fails too.
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = CHAN_INTERNAL;
  ValueCell cell;
  const std::string name = "LINK\\NEW";
  val_set_string(&cell, name.data(), static_cast<uint32_t>(name.size()));
  int error = 0;
  OpenFileState* s = file_create_resolve_new(&cell, &error);
  ASSERT_NE(s, nullptr);
  s->key_len = 4;
  s->rec_len = 8;
  s->max_records = 4;
  EXPECT_NE(file_create_on_device(s, &g_device_table[0], FILE_SORT, file_local_driver), 0);
  EXPECT_FALSE(fs::exists(outside / "NEW"));
  std::error_code ec;
  fs::remove_all(outside, ec);
}

TEST_F(Dispatch, ReplyFramesOfTheErrorTypes) {
  EXPECT_TRUE(srv_reply_status(107) > 0);
  Bytes out(64);
  ssize_t n = recv(peer_, out.data(), out.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, 22);
  EXPECT_EQ(out[0], REPLY_ERROR_LOCK);
  EXPECT_EQ(out[3], 107);
  EXPECT_EQ(out[20], 0);
  EXPECT_EQ(out[21], 0);
  srv_reply_status(167);
  EXPECT_EQ(recv(peer_, out.data(), out.size(), MSG_DONTWAIT), 36);
  srv_reply_status(-1);
  n = recv(peer_, out.data(), out.size(), MSG_DONTWAIT);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(out[3], 255);
}

// The two status tables, kept exactly: they differ on purpose for 0x200.
TEST(StatusTables, ExactRaiseAndFirstSharedBitTable) {
  struct Row {
    uint32_t cause;
    int raised;
    int mapped;
  } rows[] = {
      {0x1, 103, 103},   {0x2, 13, 13},      {0x8, 10, 10},       {0x10, 17, 17},     {0x40, 16, 16},
      {0x80, 29, 103},   {0x100, 11, 11},    {0x200, 1, 32},      {0x400, 2, 2},      {0x800, 12, 12},
      {0x1000, 32767, 32767}, {0x2000, 32767, 32767}, {0x4000, 7, 7}, {0x20000, 58, 58}, {0x80000, 167, 167},
      {0x100000, 15, 15}, {0x200000, 150, 150}, {0x20000000, -1, -1}, {0x20, 0, 19},   {0x10000, 0, 50},
      {0x40000, 0, 61},  {0x2000000, 0, 103}, {0x400000, 0, 103},
  };
  for (const Row& r : rows) {
    g_io_status = ERRF_FAILED | r.cause;
    int raised = 0;
    try {
      err_raise_from_flags(0);
    } catch (const BasicError& e) {
      raised = e.number;
    }
    EXPECT_EQ(raised, r.raised == 0 ? ERR_ZERO_CARRIER : r.raised) << std::hex << r.cause;
    EXPECT_EQ(err_flags_to_basic_srv(ERRF_FAILED | r.cause), r.mapped) << std::hex << r.cause;
  }
  EXPECT_EQ(err_flags_to_basic_srv(0x800), 103);  // bit 30 clear
  // Two bits: the raise matches one exact value only, the table the first row.
  g_io_status = ERRF_FAILED | 0x800 | 0x2;
  try {
    err_raise_from_flags(0);
    ADD_FAILURE();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, ERR_ZERO_CARRIER);
  }
  EXPECT_EQ(err_flags_to_basic_srv(ERRF_FAILED | 0x800 | 0x2), 12);
  g_io_status = 0;
}

}  // namespace

namespace {

TEST_F(Dispatch, OpenRepliesWithTheFileDescription) {
  create("K14", FILE_SORT, 14, 30, 40000);
  create("K0", FILE_SERIAL, 0, 30, 100);
  const std::string k14 = "K14", k0 = "K0";
  Bytes r = serve_open(rq(DS_REQUEST_OPEN, 4), name_part(k14));
  WireFileDescription d;
  ASSERT_TRUE(wire_parse_file_description(r.data() + 4, r.size() - 4, false, &d)) << hex_of(r.data(), r.size());
  EXPECT_EQ(d.type, FILE_SORT);
  EXPECT_EQ(d.records, 40000u);
  EXPECT_EQ(d.key_len, 14);
  EXPECT_EQ(d.rec_len, 30);
  r = serve_open(rq(DS_REQUEST_OPEN, 0), name_part(k0));  // channel 0 is the internal one
  ASSERT_TRUE(wire_parse_file_description(r.data() + 4, r.size() - 4, false, &d));
  EXPECT_EQ(d.key_len, 0);
  EXPECT_EQ(d.records, 100u);
  // An OPEN of an open channel is refused and leaves it open.
  EXPECT_EQ(error_of(serve_open(rq(DS_REQUEST_OPEN, 4), name_part(k0))), "14");
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 4)), Bytes(4, 0));
}

TEST_F(Dispatch, MultiPartOpenTriesEachNameAndAnswersOnce) {
  create("THIRD", FILE_SORT, 4, 8, 10);
  const std::string list = std::string("\x01\x03ONE\x02\x03TWO\x03\x05THIRD", 17);
  WireRequestParts p;
  p.name = {reinterpret_cast<const uint8_t*>(list.data()), list.size()};
  p.candidates = 3;
  Bytes r = serve_open(rq(DS_REQUEST_OPEN, 6, RQ_OPEN_CANDIDATES), p);
  WireFileDescription d;
  ASSERT_TRUE(wire_parse_file_description(r.data() + 4, r.size() - 4, true, &d)) << hex_of(r.data(), r.size());
  EXPECT_EQ(d.disk, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.name), d.name_len), "THIRD");
  const std::string none = std::string("\x01\x03ONE\x02\x03TWO", 10);
  p.name = {reinterpret_cast<const uint8_t*>(none.data()), none.size()};
  p.candidates = 2;
  r = serve_open(rq(DS_REQUEST_OPEN, 7, RQ_OPEN_CANDIDATES), p);
  EXPECT_EQ(hex_of(r.data(), r.size()).substr(0, 8), "0200000c");
  EXPECT_EQ(r.size(), 6u);  // one reply
}

TEST_F(Dispatch, ExtendedBlockAndAddFindTheNameAfterTheLinkRecord) {
  create("LNK", FILE_SORT, 4, 8, 10);
  const std::string name = "LNK";
  // Separator, no key-field table, a code of one empty primary key.
  const uint8_t link[] = {1, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0};
  WireRequestParts p = name_part(name);
  p.link = {link, sizeof link};
  g_srv_wire.level = 1;
  // ADD's second OPEN finds the name after the block as the first did.
  Bytes r = serve_open(rq(DS_REQUEST_ADD, 8, RQ_OPEN_LINK_BLOCK), p);
  ASSERT_EQ(r[0], 0) << hex_of(r.data(), r.size());
  // An OPEN keeps the link record of a level-1 client as it was sent.
  r = serve_open(rq(DS_REQUEST_OPEN, 8, RQ_OPEN_LINK_BLOCK), p);
  ASSERT_EQ(r[0], 0) << hex_of(r.data(), r.size());
  g_channel_no = 8;
  ASSERT_EQ(chan_table_op(1), 0);
  uint32_t kept = 0;
  const uint8_t* record = dict_link_record_bytes(g_cur_chan_ctx.link_record, &kept);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(kept, sizeof link);
  EXPECT_EQ(std::memcmp(record, link, sizeof link), 0);
  EXPECT_EQ(g_cur_chan_dlink, 1);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
}

// OPT= reaches the server's OPEN only through the statement (the request
// has no option text): SHMEM is not available there, SOCKET is ignored.
TEST_F(Dispatch, ServerOpenIgnoresSocketAndRefusesSharedMemory) {
  create("OPTS", FILE_SORT, 4, 8, 10);
  auto open_with = [](uint16_t channel, const std::string& opt) {
    std::memcpy(g_opt_opt, opt.c_str(), opt.size() + 1);
    g_opt_opt_len = static_cast<uint32_t>(opt.size() + 1);
    g_opt_opt_given = 1;
    g_opts_present = 1;
    g_stmt_opcode = STMT_OPEN;
    ValueCell* top = g_vstack_top - 1;
    val_set_string(top, "OPTS", 4);
    g_vstack_top = top;
    g_channel_no = channel;
    int error = 0;
    try {
      verb_open_srv(top);
    } catch (const BasicError& e) {
      error = static_cast<uint16_t>(e.number);
    }
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    g_vstack_top = g_vstack_base;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_channel_no = channel;
    const bool open = chan_index_lookup() != nullptr;
    return std::to_string(error) + (open ? " open" : " closed");
  };
  EXPECT_EQ(open_with(4, "SOCKET"), "0 open");
  EXPECT_EQ(open_with(5, "SHMEM"), "65535 closed");
  // SHMEM ends the parse whatever came before it; elsewhere it must be first.
  EXPECT_EQ(open_with(6, "REVERSED|SHMEM"), "65535 closed");
  EXPECT_EQ(open_with(7, "BOGUS"), "20 closed");
  EXPECT_EQ(chan_open_parse_options_srv(), OPT_ERR_UNKNOWN);
  g_opt_opt_len = 0;
}

// The server's OPEN never grows the channel index: a full one answers 16,
// and a CLOSE makes room again.
TEST_F(Dispatch, AFullChannelIndexRefusesTheOpenWith16) {
  create("FULL", FILE_SORT, 4, 8, 10);
  const std::string name = "FULL";
  const uint32_t room = g_chan_index_cap - static_cast<uint32_t>(g_chan_index_end - g_chan_index);
  ASSERT_GT(room, 0u);
  for (uint16_t c = 1; c <= room; ++c) {
    ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, c), name_part(name))[0], 0) << c;
  }
  const uint16_t next = static_cast<uint16_t>(room + 1);
  EXPECT_EQ(error_of(serve_open(rq(DS_REQUEST_OPEN, next), name_part(name))), "16");
  // The internal channel has its entry, but the index is full all the same.
  EXPECT_EQ(error_of(serve_open(rq(DS_REQUEST_OPEN, 0), name_part(name))), "16");
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 1)), Bytes(4, 0));
  EXPECT_EQ(serve_open(rq(DS_REQUEST_OPEN, next), name_part(name))[0], 0);
}

// LOCK (28) and UNLOCK (29) run the shared statements; UNLOCK numbers 0 as
// 32763 and the internal channel as 32764.
TEST_F(Dispatch, LockAndUnlockRequestsHoldTheFileForTheChannel) {
  create("LK", FILE_SORT, 4, 8, 10);
  const std::string name = "LK";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 4), name_part(name))[0], 0);
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 0), name_part(name))[0], 0);
  auto locked = [] {
    g_channel_no = 4;
    EXPECT_EQ(chan_table_op(1), 0);
    const uint32_t l = g_cur_file->locked;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return l;
  };
  const struct {
    int code;
    uint16_t channel;
    const char* answer;
    uint32_t locked_after;
  } rows[] = {
      {DS_REQUEST_LOCK, 9, "14", 0},           // not open
      {DS_REQUEST_LOCK, 4, "data", 1},
      {DS_REQUEST_LOCK, 4, "14", 1},           // held already
      {DS_REQUEST_UNLOCK, 0, "14", 1},         // 32763
      {DS_REQUEST_UNLOCK, CHAN_INTERNAL, "14", 1},  // 32764, not the open internal channel
      {DS_REQUEST_UNLOCK, 4, "data", 0},
      {DS_REQUEST_UNLOCK, 4, "14", 0},         // not held
  };
  for (const auto& row : rows) {
    const Bytes r = serve(rq(row.code, row.channel));
    EXPECT_EQ(error_of(r), row.answer) << row.code << " " << row.channel;
    if (row.answer == std::string("data")) {
      EXPECT_EQ(r, Bytes(4, 0));
    }
    EXPECT_EQ(locked(), row.locked_after) << row.code << " " << row.channel;
  }
}

// Inside a transaction CLOSE only marks the channel: it counts as closed,
// and its file stays open until the transaction ends.
TEST_F(Dispatch, CloseInsideATransactionIsDeferred) {
  create("TC", FILE_SORT, 4, 8, 10);
  const std::string name = "TC";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 4), name_part(name))[0], 0);
  g_log_flags |= 0x02;
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 4)), Bytes(4, 0));
  g_log_flags = 0;
  g_channel_no = 4;
  ChannelIndexEntry* entry = chan_index_lookup();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->block->close_pending, 1);
  EXPECT_EQ(error_of(serve(rq(DS_REQUEST_READ, 4))), "14");
}

// The uses of the open-file states named `name`.
uint32_t uses_of(const char* name) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < g_fdt_count; ++i) {
    if (std::strcmp(g_fdt_table[i].name, name) == 0) n += g_fdt_table[i].use_count;
  }
  return n;
}

// The file a 0x40/0x80 OPEN makes on the internal channel belongs to the
// linked channel: the internal channel keeps nothing of it, and the
// channel's one CLOSE lets go of both files.
TEST_F(Dispatch, ALinkedPhysicalFileGoesWithItsChannelsClose) {
  create("LOGIC", FILE_SORT, 4, 8, 10);
  create("PHYS", FILE_SORT, 6, 8, 10);
  const std::string logic = "LOGIC", phys = "PHYS";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 3), name_part(logic))[0], 0);
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 3, RQ_OPEN_LINK_KEYED), name_part(phys))[0], 0);
  g_channel_no = 3;
  ASSERT_EQ(chan_table_op(1), 0);
  EXPECT_EQ(g_cur_chan_link_keyed, 1);
  EXPECT_EQ(g_cur_chan_ext.link_physical, 1);
  EXPECT_EQ(uses_of("PHYS"), 1u);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  g_channel_no = CHAN_INTERNAL;
  ASSERT_NE(chan_index_lookup(), nullptr);
  EXPECT_EQ(chan_index_lookup()->block->file, nullptr);
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 3)), Bytes(4, 0));
  EXPECT_EQ(uses_of("PHYS"), 0u);
  EXPECT_EQ(uses_of("LOGIC"), 0u);
  // A client's further CLOSE of the channel finds nothing.
  EXPECT_EQ(error_of(serve(rq(DS_REQUEST_CLOSE, 3))), "14");
  // A physical file for a channel that is not open is closed again.
  EXPECT_EQ(error_of(serve_open(rq(DS_REQUEST_OPEN, 4, RQ_OPEN_LINK_INDEXED), name_part(phys))), "14");
  EXPECT_EQ(uses_of("PHYS"), 0u);
}

// A keyed 'I' file with secondary keys sends both flags with its second
// file: the channel keeps both, on each side.
TEST_F(Dispatch, ASecondFileWithBothLinkFlagsKeepsBoth) {
  create("LOGIC", FILE_SORT, 4, 8, 10);
  create("PHYS", FILE_SORT, 6, 8, 10);
  const std::string logic = "LOGIC", phys = "PHYS";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 3), name_part(logic))[0], 0);
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 3, RQ_OPEN_LINK_KEYED | RQ_OPEN_LINK_INDEXED), name_part(phys))[0], 0);
  g_channel_no = 3;
  ASSERT_EQ(chan_table_op(1), 0);
  EXPECT_EQ(g_cur_chan_link_keyed, 1);
  EXPECT_EQ(g_cur_chan_link_indexed, 1);
  EXPECT_EQ(g_cur_chan_ext.link_keyed, 1);
  EXPECT_EQ(g_cur_chan_ext.link_indexed, 1);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 3)), Bytes(4, 0));
  EXPECT_EQ(uses_of("PHYS"), 0u);
}

// An OPEN of the internal channel (channel 0 on the wire) closes what an
// earlier one left there instead of overwriting it with its use.
TEST_F(Dispatch, TheInternalChannelIsClosedBeforeItIsOpenedAgain) {
  create("ONE", FILE_SORT, 4, 8, 10);
  create("TWO", FILE_SORT, 4, 8, 10);
  const std::string one = "ONE", two = "TWO";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 0), name_part(one))[0], 0);
  ASSERT_EQ(uses_of("ONE"), 1u);
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 0), name_part(two))[0], 0);
  EXPECT_EQ(uses_of("ONE"), 0u);
  g_channel_no = CHAN_INTERNAL;
  ASSERT_EQ(chan_table_op(1), 0);
  EXPECT_STREQ(g_cur_file->name, "TWO");
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  // Its CLOSE leaves nothing behind for the next OPEN to close again.
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 0)), Bytes(4, 0));
  g_channel_no = CHAN_INTERNAL;
  EXPECT_EQ(chan_index_lookup()->block->file, nullptr);
  EXPECT_EQ(uses_of("TWO"), 0u);
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 0), name_part(one))[0], 0);
  EXPECT_EQ(uses_of("ONE"), 1u);
}

}  // namespace

namespace {

TEST_F(Dispatch, LoadSendsTheImageClearOnAScrambledSession) {
  std::string image;
  for (int i = 0; i < 100; ++i) image += static_cast<char>(i);
  std::ofstream(dir_ / "IMG", std::ios::binary) << image;
  ASSERT_EQ(open_channel(5, "IMG"), 0);
  srv_wire_set_seed(9);
  g_srv_wire.level = 2;
  ServerRequestHeader h = rq(DS_REQUEST_LOAD, 5);
  h.count_b = 10;  // the file offset of the transfer
  h.size = 20;
  const Bytes r = serve(h);
  ASSERT_EQ(r.size(), 24u) << hex_of(r.data(), r.size());
  EXPECT_EQ(hex_of(r.data(), 4), "00000014");
  EXPECT_EQ(std::string(r.begin() + 4, r.end()), image.substr(10, 20));
}

TEST_F(Dispatch, BeforeImageRequestAnswersNestedWithTheData) {
  create("BI", FILE_SORT, 4, 8, 10);
  ASSERT_EQ(open_channel(5, "BI"), 0);
  ServerRequestHeader h = rq(DS_REQUEST_RESTORE_ACCESS, 5);
  const Bytes r = serve(h, key_data("", "KEY1"));
  WireNestedReply nested;
  ASSERT_GE(r.size(), 8u);
  ASSERT_TRUE(wire_parse_nested(r.data() + 4, r.size() - 4, &nested)) << hex_of(r.data(), r.size());
  EXPECT_EQ(nested.length, 8u + 2 + 4);  // record length + 2 + key length
}

TEST_F(Dispatch, ContextRequestsOfEncryptSwapTheNames) {
  std::ofstream(dir_ / "SRC", std::ios::binary) << "source";
  std::ofstream(dir_ / "DST", std::ios::binary) << "target";
  ASSERT_EQ(open_channel(5, "SRC"), 0);
  ASSERT_EQ(open_channel(6, "DST"), 0);
  EXPECT_EQ(serve(rq(DS_REQUEST_SAVE_CONTEXT, 5)), Bytes(4, 0));
  EXPECT_EQ(serve(rq(DS_REQUEST_SWAP_FILES, 6)), Bytes(4, 0));
  g_channel_no = 6;
  ASSERT_EQ(chan_table_op(1), 0);
  // Channel 6 now works on the saved context of 5; the target's state
  // carries the source's name as its new name.
  EXPECT_STREQ(g_cur_file->name, "SRC");
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_channel_no = CHAN_INTERNAL;
  EXPECT_EQ(serve(rq(DS_REQUEST_RESTORE_CONTEXT, 6)), Bytes(4, 0));
  g_channel_no = 6;
  ASSERT_EQ(chan_table_op(1), 0);
  EXPECT_STREQ(g_cur_file->name, "DST");
  EXPECT_STREQ(g_cur_file->new_name, "SRC");
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
}

}  // namespace

namespace {

TEST_F(Dispatch, ClientTransactionKeepsWrittenRecordsLockedUntil57) {
  create("TX", FILE_SORT, 4, 8, 10);
  ASSERT_EQ(open_channel(5, "TX"), 0);
  client_transaction_locks(true);
}

TEST_F(Dispatch, ClientTransactionLocksMsortWritesToo) {
  create("TXM", FILE_MSORT, 0, 8, 10);
  const std::string name = "TXM";
  // The OPEN reply of an MSORT file carries its key description.
  const Bytes r = serve_open(rq(DS_REQUEST_OPEN, 5), name_part(name));
  WireFileDescription d;
  ASSERT_TRUE(wire_parse_file_description(r.data() + 4, r.size() - 4, false, &d)) << hex_of(r.data(), r.size());
  EXPECT_EQ(d.type, FILE_MSORT);
  EXPECT_GT(d.keys_len, 0u);
  client_transaction_locks(false);
}

}  // namespace

namespace {

int g_quit_calls = 0;

// A quit request that arrives while a request runs (a wait inside it
// pumps) stays pending for the loop, which runs RELEASE between requests.
TEST_F(Dispatch, AQuitRequestInsideARequestWaitsForTheLoop) {
  g_quit_calls = 0;
  g_quit_count = 0;
  exec_quit_session = [] { ++g_quit_calls; };
  g_quit_now = 0;
  g_pump_signalled = PUMP_SIGNAL_QUIT;
  sys_pump_messages();
  EXPECT_EQ(g_quit_calls, 0);
  EXPECT_EQ(g_quit_now, 1);
  g_quit_now = 0;
  g_quit_count = 0;
  exec_hooks_reset();
}

}  // namespace

namespace {

// The file-information and file-statement requests run the shared
// built-ins and statements; none may forward to another data server.
ErrorFlagWord no_forwarding(void*, int code) {
  ADD_FAILURE() << "request " << code << " forwarded";
  std::abort();
}

class FileForms : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    saved_ = g_chan_info_request;
    g_chan_info_request = no_forwarding;
  }
  void TearDown() override {
    g_chan_info_request = saved_;
    Dispatch::TearDown();
  }
  // The parts point into texts the fixture keeps alive.
  WireRequestParts names(const std::string& a, const std::string& b = "") {
    texts_.push_back(a);
    const std::string& first = texts_.back();
    texts_.push_back(b);
    const std::string& second = texts_.back();
    WireRequestParts p;
    p.name = {reinterpret_cast<const uint8_t*>(first.data()), first.size()};
    p.name2 = {reinterpret_cast<const uint8_t*>(second.data()), second.size()};
    return p;
  }
  std::deque<std::string> texts_;
  // One ServerKeyDefinition: flags, segments {start, length, order, value}.
  static Bytes keydef(uint16_t dups, const std::string& name, const std::vector<std::array<uint16_t, 4>>& segs) {
    Bytes k(WIRE_KEYDEF_SIZE, 0);
    be16_put(k.data(), dups);
    be16_put(k.data() + 2, static_cast<uint16_t>(segs.size()));
    be16_put(k.data() + 10, static_cast<uint16_t>(name.size()));
    std::memcpy(k.data() + 12, name.data(), name.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      for (int w = 0; w < 4; ++w) be16_put(k.data() + WIRE_KEYDEF_SEGMENT0 + 8 * i + 2 * w, segs[i][w]);
    }
    return k;
  }
  ErrorFlagWord (*saved_)(void*, int) = nullptr;
};

TEST_F(FileForms, FidDescribesTheChannelAsTheSharedFunctionDoes) {
  create("KEYED10", FILE_SORT, 10, 20, 40000);
  ASSERT_EQ(open_channel(3, "KEYED10"), 0);
  const std::string fid = data_of(serve(rq(DS_REQUEST_FID, 3)));
  ASSERT_EQ(fid.size(), 22u) << fid;  // 14 + the name, at least 22
  EXPECT_EQ(fid.substr(3, 6), "KEYED1");
  EXPECT_EQ(static_cast<uint8_t>(fid[9]), FILE_SORT);
  EXPECT_EQ(static_cast<uint8_t>(fid[10]), 16);  // key 10 + 6 from 32768 records
  EXPECT_EQ(static_cast<uint8_t>(fid[19]), 0);   // disk D0
  EXPECT_EQ(fid.substr(20), "0 ");               // the name beyond six characters
  ServerRequestHeader six = rq(DS_REQUEST_XFD, 3);
  six.selector = 6;
  const std::string layout = data_of(serve(six));
  EXPECT_EQ(layout.substr(8), "KEYED10");
  // IND( takes channel 0 as sent: the terminal's channel here, which has
  // no record index (0), not the internal one, which is not open (14).
  EXPECT_EQ(error_of(serve(rq(DS_REQUEST_IND, 0))), "0");
}

TEST_F(FileForms, FstTakesEveryNameAsAPathOfTheServer) {
  create("PLAIN", FILE_SERIAL, 0, 20, 10);
  ServerRequestHeader h = rq(DS_REQUEST_FST);
  h.selector = 0;
  EXPECT_EQ(error_of(serve(h, names("PLAIN"))), "data");
  // Two leading separators or a colon third are paths here, never a
  // server to forward to.
  EXPECT_EQ(error_of(serve(h, names("\\\\x"))), "12");
  EXPECT_EQ(error_of(serve(h, names("AB:x"))), "12");
  h.selector = 2;
  EXPECT_EQ(error_of(serve(h, names("PLAIN"))), "41");
  // TCB(20) has no foreign reply to report on the server.
  ValueCell* top = g_vstack_top - 1;
  val_set_int(top, 20);
  g_vstack_top = top;
  int raised = 0;
  try {
    bif_tcb(top);
  } catch (const BasicError& e) {
    raised = e.number;
  }
  EXPECT_EQ(raised, 41);
}

TEST_F(FileForms, CreateAndMaintenanceRequestsRunTheSharedStatements) {
  ServerRequestHeader direct = rq(DS_REQUEST_DIRECT);
  direct.key_size = 6;
  direct.count_a = 50;
  direct.count_b = 20;
  EXPECT_EQ(serve(direct, names("NEWD")), Bytes(4, 0));
  EXPECT_TRUE(fs::exists(dir_ / "NEWD"));
  EXPECT_EQ(error_of(serve(direct, names("NEWD"))), "12");  // exists
  // A three-character prefix selects no device on the server.
  EXPECT_NE(error_of(serve(direct, names("ABC:\\X"))), "data");
  ServerRequestHeader text = rq(DS_REQUEST_TEXT);
  EXPECT_EQ(serve(text, names("NEWT")), Bytes(4, 0));
  EXPECT_EQ(serve(rq(DS_REQUEST_RENAME), names("NEWT", "NEWT2")), Bytes(4, 0));
  EXPECT_TRUE(fs::exists(dir_ / "NEWT2"));
  EXPECT_EQ(serve(rq(DS_REQUEST_ERASE), names("NEWT2")), Bytes(4, 0));
  EXPECT_FALSE(fs::exists(dir_ / "NEWT2"));
  EXPECT_EQ(serve(rq(DS_REQUEST_INITFILE), names("NEWD")), Bytes(4, 0));
  EXPECT_EQ(error_of(serve(rq(DS_REQUEST_ERASE), names("MISSING"))), "12");
}

TEST_F(FileForms, MsortSegmentsGoThroughTheSharedParser) {
  ServerRequestHeader h = rq(DS_REQUEST_MSORT);
  h.key_count = 1;
  h.count_a = 100;
  h.count_b = 40;
  WireRequestParts p = names("MS");
  Bytes bad = keydef(0, "A", {{0, 4, 0, 256}});
  p.keydefs = {bad.data(), bad.size()};
  EXPECT_EQ(error_of(serve(h, p)), "56");
  Bytes good = keydef(0, "A", {{0, 4, 0, 0}});
  p.keydefs = {good.data(), good.size()};
  EXPECT_EQ(serve(h, p), Bytes(4, 0));
  EXPECT_TRUE(fs::exists(dir_ / "MS"));
}

TEST_F(FileForms, EraseWithSharedMemoryAnswers65535) {
  create("SH", FILE_SERIAL, 0, 20, 10);
  std::memcpy(g_opt_opt, "SHMEM", 6);
  g_opt_opt_len = 6;
  g_opt_opt_given = 1;
  ValueCell* top = g_vstack_top - 1;
  val_set_string(top, "SH", 2);
  g_vstack_top = top;
  g_stmt_opcode = 0;
  int raised = 0;
  try {
    verb_erase(top);
  } catch (const BasicError& e) {
    raised = e.number;
  }
  EXPECT_EQ(raised & 0xFFFF, ERR_NOT_AVAILABLE);  // 65535 travels as -1
  EXPECT_TRUE(fs::exists(dir_ / "SH"));
  g_opt_opt_given = 0;
}

}  // namespace

namespace {

// ENCRYPT's source, kept by request 47, stays open while the client opens
// its target on the internal channel too; the client's two closes of the
// internal channel close the target, then the source.
TEST_F(Dispatch, EncryptsKeptSourceOutlivesTheTargetsOpen) {
  std::ofstream(dir_ / "SRC", std::ios::binary) << "source";
  std::ofstream(dir_ / "DST", std::ios::binary) << "target";
  const std::string src = "SRC", dst = "DST";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, CHAN_INTERNAL), name_part(src))[0], 0);
  EXPECT_EQ(serve(rq(DS_REQUEST_SAVE_CONTEXT, CHAN_INTERNAL)), Bytes(4, 0));
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, CHAN_INTERNAL), name_part(dst))[0], 0);
  EXPECT_EQ(uses_of("SRC"), 1u);
  EXPECT_EQ(uses_of("DST"), 1u);
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, CHAN_INTERNAL)), Bytes(4, 0));
  EXPECT_EQ(uses_of("DST"), 0u);
  EXPECT_EQ(uses_of("SRC"), 1u);
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, CHAN_INTERNAL)), Bytes(4, 0));
  EXPECT_EQ(uses_of("SRC"), 0u);
  // Nothing is left to close a second time.
  EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, CHAN_INTERNAL)), Bytes(4, 0));
  EXPECT_EQ(uses_of("SRC"), 0u);
}

// The session state a new QVSERV serves with: the default date mask
// (SETDATEMASK of an empty text) and this year's daylight-saving dates.
TEST_F(Dispatch, TheServingStateHasTheDefaultDateMaskAndThisYearsDaylightSaving) {
  date_set_mask(reinterpret_cast<const uint8_t*>("YY"), 2);
  g_dst_window.year = 0;
  ASSERT_TRUE(srv_interp_init());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_date_mask), g_date_mask_len), DATE_MASK_DEFAULT);
  LocalDate today{};
  date_local_now(&today);
  if (!g_dst_window.fixed) {
    EXPECT_EQ(g_dst_window.year, today.year);
  }
}

}  // namespace

namespace {

// FID( of the kinds that fill bytes 10-18 their own way and of a
// directory, and IND( of a channel beyond 2147483647, through requests 34
// and 25: the shared functions' bytes, the server's disk number.
TEST_F(FileForms, FidOfProgramTextAndDirectoryAndIndBeyondThirtyOneBits) {
  ServerRequestHeader program = rq(DS_REQUEST_PROGRAM);
  program.count_b = 2000;
  ASSERT_EQ(serve(program, names("PG")), Bytes(4, 0));
  // 1000 bytes of program beyond the 26 of the header.
  std::ofstream(dir_ / "PG", std::ios::binary | std::ios::app) << std::string(1000, '\0');
  ASSERT_EQ(serve(rq(DS_REQUEST_TEXT), names("TX")), Bytes(4, 0));
  fs::create_directory(dir_ / "SUBDIR");
  ASSERT_EQ(open_channel(4, "PG"), 0);
  ASSERT_EQ(error_of(serve_open(rq(DS_REQUEST_OPEN, 5, RQ_OPEN_TEXT), names("TX"))), "data");
  ASSERT_EQ(open_channel(6, "SUBDIR"), 0);
  auto hex = [](const std::string& s) { return hex_of(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // Type 4; no key; 1 record; 1000 bytes; (1000 + 512) / 512 blocks; D0.
  EXPECT_EQ(hex(data_of(serve(rq(DS_REQUEST_FID, 4)))), "000000" "504720202020" "04" "00" "000001" "03e8" "000002" "00"
                                                        "2020");
  // A channel opened with OPT="TEXT" is a text channel (type 3, bytes 10-17
  // zero) whatever the file, described as vellum describes it.
  EXPECT_EQ(hex(data_of(serve(rq(DS_REQUEST_FID, 5)))), "000000" "545820202020" "03" "0000000000000000" "20" "00"
                                                        "2020");
  const std::string sd = data_of(serve(rq(DS_REQUEST_FID, 6)));
  ASSERT_EQ(sd.size(), 22u) << hex(sd);
  EXPECT_EQ(sd.substr(3, 6), "SUBDIR");
  EXPECT_EQ(static_cast<uint8_t>(sd[9]), FILE_DIRECTORY);
  EXPECT_EQ(static_cast<uint8_t>(sd[19]), 0);

  // A keyed file positioned by IND= has no bound on the index it shows.
  create("BIG", FILE_SORT, 6, 10, 100);
  ASSERT_EQ(open_channel(7, "BIG"), 0);
  const struct {
    uint32_t hi, lo;
    const char* reply;
  } rows[] = {{0, 0x80000004u, "00000006" "0000" "80000005"}, {1, 0x80000004u, "00000006" "0001" "80000005"}};
  for (const auto& row : rows) {
    g_channel_no = 7;
    ASSERT_EQ(chan_table_op(1), 0);
    g_cur_rec_index = row.lo;
    g_cur_rec_index_hi = row.hi;
    g_cur_chan_pos_flag = 1;
    ASSERT_EQ(chan_table_op(2), 0);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    srv_session_reset();
    const Bytes ind = serve(rq(DS_REQUEST_IND, 7));
    EXPECT_EQ(hex_of(ind.data(), ind.size()), row.reply);
  }
}

}  // namespace
