// The remote driver and net_request against the scripted peer: the frames
// of each operation byte for byte (plain, compressed, scrambled), the
// per-connection sequence, server-side names, the not-found retries,
// resynchronisation and a dropped connection.
#include "dictionary/dictionary.h"
#include "engines/isam/isam.h"
#include "files/native.h"
#include "files/names.h"
#include "files/local_driver.h"
#include "language/program_format.h"
#include "language/program_store.h"
#include "interpreter/token_table.h"
#include "net_client_fixture.h"
#include "tests/peers/fault_proxy.h"

namespace {

using namespace net_test;

// ERASE "CUST" on "/data" of a 'W' server, sequence 1, seed 77: the
// header from byte 4 on and the name scrambled, the length in clear.
Bytes raw_hex() {
  Bytes b;
  // The clear length 0x35 is 53: the 43-byte header and the 10 characters of "\data\CUST".
  peer_parse_hex(
      "10000035 0001001a000000009270e109cb3f699a690269bb326bb017287546ec9270e103cb3f699a690269"
      "e7560ac476743613bfc6",
      &b);
  return b;
}

// One operation: how to set the channel up, the driver operation (or a
// direct request), the plain request expected, the reply, and what the
// state must be afterwards.
struct FrameRow {
  const char* what;
  std::function<void()> setup;
  uint32_t op;       // driver operation; 0: the direct request `code`
  int code;
  // Left empty when the operation must send nothing; such a row adds no step to the peer's script
  // and uses up no sequence number.
  std::function<Bytes(uint16_t)> want;  // by sequence
  Bytes reply;
  ErrorFlagWord status;
  std::function<void()> check;
};

// Tables of operations run through here. The whole conversation is packed into the peer's script
// before the client connects, numbered from 1 in row order, and the rows are then executed in that
// same order. A row added, removed or moved therefore changes the sequence number of the rows
// behind it, but the lambdas take the number as an argument and need no edit.
class Frames : public NetClient {
 protected:
  // Runs rows against one peer at the given level and seed (-1: clear).
  void run(const std::vector<FrameRow>& rows, uint8_t level, int seed) {
    uint8_t table[NET_KEY_TABLE_SIZE];
    if (seed >= 0) wire_key_table(static_cast<uint8_t>(seed), table);
    std::vector<PeerStep> script;
    uint16_t seq = 0;
    for (const FrameRow& r : rows) {
      if (!r.want) continue;
      ++seq;
      Bytes want = r.want(seq);
      // Sixteen spare bytes give wire_pack room to work past the plain frame. The plain length is
      // passed to it separately, and the length it returns cuts the buffer to what really goes on
      // the wire.
      want.resize(want.size() + 16);
      const size_t n = wire_pack(want.data(), want.size() - 16, WIRE_REQUEST, level,
                                 seed >= 0 ? table : nullptr, seq);
      want.resize(n);
      script.push_back(peer_expect(want));
      Bytes reply = r.reply;
      reply.resize(reply.size() + 16);
      const size_t m = wire_pack(reply.data(), r.reply.size(), WIRE_REPLY, level, seed >= 0 ? table : nullptr, seq);
      reply.resize(m);
      script.push_back(peer_send(reply));
    }
    ScriptedPeer peer(script);
    // Each run starts from a fresh client, so the sequence begins at 1 again, as the script
    // expects.
    net_client_reset();
    DeviceEntry* d = connect_acme(peer.port(), "/data", 0, level, seed);
    ASSERT_NE(d, nullptr);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    // Cleared once for each run and not for each row: later rows build on what earlier ones left.
    // The MSORT and SISAM rows, for instance, use the sort_table that the ADDSORT row set.
    std::memset(&state_, 0, sizeof state_);
    for (const FrameRow& r : rows) {
      SCOPED_TRACE(std::string(r.what) + " level " + std::to_string(level) + " seed " + std::to_string(seed));
      channel(d, "CUST");
      if (r.setup) r.setup();
      // A row with an operation goes through the driver, which picks the request code itself; a
      // row with op 0 names the code and calls net_request without a file state.
      const ErrorFlagWord st = r.op != 0 ? chan_driver_call(r.op) : net_request(nullptr, r.code);
      EXPECT_EQ(st, r.status);
      if (r.check) r.check();
    }
    net_close_server(nullptr);
    EXPECT_EQ(peer.finish(), "");
  }
};

Bytes description(uint8_t type, uint32_t records, uint8_t key_len, uint16_t rec_len) {
  // The 14-byte OPEN description with no key text: type at 0, record count at 1, key length at 5,
  // record length at 6, and at 10 the block count, fixed at 3, which the OPEN row finds in
  // s.blocks.
  Bytes p(14, 0);
  p[0] = type;
  be32_put(p.data() + 1, records);
  p[5] = key_len;
  be16_put(p.data() + 6, rec_len);
  be16_put(p.data() + 8, 512);
  be32_put(p.data() + 10, 3);
  return data_reply(p);
}

TEST_F(Frames, EveryOperationAtEachLevel) {
  OpenFileState& s = state_;
  // An expected frame is written as "offset:hex" fields followed by the payload. In the first row
  // "35:0a" puts 0x0a at byte 35, the 10 characters of "\data\CUST" that follow the header. A
  // field that a row does not mention is expected to be zero, so a stray option left over from an
  // earlier row shows up as a mismatch.
  const std::vector<FrameRow> rows = {
      {"OPEN of a state that stood for another file",
       [&] {
         g_stmt_opcode = TOK_OPEN;
         // The memo holds the name of a different file when the OPEN starts. The request must
         // carry "\data\CUST" all the same, and the check below wants the memo to hold that new
         // name afterwards, since later requests take the stored name.
         NetFileMemo* stale = net_file_memo(&s);
         stale->name_len = 5;
         std::memcpy(stale->name, "STALE", 5);
       },
       CHAN_OP_OPEN, 0,
       [](uint16_t q) { return request(DS_REQUEST_OPEN, q, "8:0003 35:0a", "\\data\\CUST"); },
       description(FILE_INDEXED, 100, 0, 64), 0,
       [&] {
         EXPECT_EQ(g_cur_file_type, FILE_INDEXED);
         EXPECT_EQ(s.rec_len, 64u);
         EXPECT_EQ(s.max_records, 100u);
         EXPECT_EQ(s.blocks, 3u);
         EXPECT_EQ(s.os_mode, 2);
         EXPECT_EQ(std::string(net_file_memo(&s)->name, net_file_memo(&s)->name_len), "\\data\\CUST");
       }},
      {"ADD, a state in use: the stored name",
       [&] {
         g_stmt_opcode = TOK_ADD;
         // SIZ= goes out as a 32-bit value at byte 19: 65000 is 0x0000fde8.
         g_opt_siz = 65000;
         std::memcpy(g_opt_opt, "OLIB", 5);
         g_opt_opt_len = 5;
         s.name[0] = 'X';  // not rebuilt
       },
       CHAN_OP_OPEN, 0,
       [](uint16_t q) { return request(DS_REQUEST_ADD, q, "8:0003 19:0000fde8 24:02 35:0a", "\\data\\CUST"); },
       description(FILE_INDEXED, 100, 0, 64), 0,
       [&] {
         // Statement options are globals that outlive a row. They are cleared here, or the next
         // rows would send them too.
         g_opt_siz = 0;
         g_opt_opt_len = 0;
       }},
      {"READ on INDEXED carries the position without IND=",
       [&] {
         g_stmt_opcode = TOK_READ;
         g_cur_file_type = FILE_INDEXED;
         // The position is a 48-bit field at byte 25, so 5 is sent as 000000000005. Byte 24 stays
         // zero because no IND= was given.
         g_cur_rec_index = 5;
       },
       CHAN_OP_READ, 0,
       [](uint16_t q) { return request(DS_REQUEST_READ, q, "8:0003 25:000000000005"); },
       text_reply("HELLO"), 0,
       [&] {
         EXPECT_EQ(record_read(), "HELLO");
         EXPECT_EQ(g_cur_chan_pos_flag, 0);
       }},
      {"READ RECORD with KEY= and IND=, the statement's key length",
       [&] {
         g_stmt_opcode = TOK_READRECORD;
         g_cur_file_type = FILE_SORT;
         g_cur_key_len = 8;
         g_cur_rec_len = 10;
         s.key_len = 8;
         // With a key length given by the statement, only the 3 bytes of "ABC" go out (37:03),
         // although the file's keys are 8 long. Byte 24 is 03: the WRITE RECORD row shows that
         // KEY= alone gives 02, and IND= adds 01. SIZ=9 travels at byte 31, apart from the
         // position at 25.
         g_opt_key_given = 1;
         g_key_len_given = 1;
         g_io_data_len = 3;
         std::memcpy(g_io_buffer, "ABC", 3);
         g_opt_ind_given = 1;
         g_cur_rec_index = 0x01020304;
         g_opt_siz = 9;
       },
       CHAN_OP_READ_RECORD, 0,
       [](uint16_t q) { return request(DS_REQUEST_READ_RECORD, q, "8:0003 24:03 25:000001020304 31:0009 37:03", "ABC"); },
       text_reply("REC"), 0,
       [&] {
         EXPECT_EQ(record_read(), "REC");
         EXPECT_EQ(g_cur_chan_pos_flag, 1);
         g_opt_key_given = g_key_len_given = g_opt_ind_given = 0;
         g_opt_siz = 0;
       }},
      {"PEXTRACT: the file's key length, SRT=, DOM=; a failure still sets the position flag",
       [&] {
         g_stmt_opcode = TOK_PEXTRACT;
         g_cur_file_type = FILE_SORT;
         g_cur_key_len = 2;
         s.key_len = 2;
         // No key length is given by the statement here, so the file's own length of 2 decides how
         // much of the buffer is the key. The payload is the key followed by the sort name without
         // a separator; the lengths at bytes 37 and 38 are what divides "KYBYNAME" into "KY" and
         // "BYNAME".
         g_opt_key_given = 1;
         std::memcpy(g_io_buffer, "KY", 2);
         g_opt_srt_given = 1;
         std::memcpy(g_opt_srt, "BYNAME\0", 7);
         g_opt_dom_line = 100;
         g_opt_ind_given = 1;
         // An index of 0 leaves the position field all zero, so only the flags in byte 24 tell the
         // server that IND= was given.
         g_cur_rec_index = 0;
         g_cur_chan_pos_flag = 0;
       },
       CHAN_OP_READ, 0,
       [](uint16_t q) {
         return request(DS_REQUEST_PEXTRACT, q, "8:0003 24:0f 37:02 38:06", "KYBYNAME");
       },
       error_reply(REPLY_ERROR, 11, {0, 0}), ERRF_FAILED | ERRF_KEY,
       [&] {
         EXPECT_EQ(g_cur_chan_pos_flag, 1);
         EXPECT_TRUE(g_io_op_flags.bits & OPMOD_BACKWARDS);  // the reply did not clear it
         // The request leaves this flag set, so the row takes it away by hand before the next
         // operation.
         g_io_op_flags.bits = 0;
         g_opt_key_given = g_opt_srt_given = g_opt_ind_given = 0;
         g_opt_dom_line = 0;
         std::memset(g_opt_srt, 0, sizeof g_opt_srt);
       }},
      {"WRITE RECORD with KEY=",
       [&] {
         g_stmt_opcode = TOK_WRITERECORD;
         g_cur_key_len = 2;
         // The key lies at the front of the buffer and the record behind it. They are sent in that
         // order, with 37 counting the key and 39 only the 4 bytes of "DATA".
         std::memcpy(g_io_buffer, "K1", 2);
         record("DATA");
         g_opt_key_given = 1;
       },
       CHAN_OP_WRITE, 0,
       [](uint16_t q) { return request(DS_REQUEST_WRITE_RECORD, q, "8:0003 24:02 37:02 39:00000004", "K1DATA"); },
       EMPTY_REPLY, 0, [&] { g_opt_key_given = 0; }},
      {"WRITE of an empty record",
       [&] {
         g_stmt_opcode = TOK_WRITE;
         g_cur_key_len = 0;
         // A record of no bytes leaves the length at 39 zero and sends the header alone.
         record("");
       },
       CHAN_OP_WRITE, 0, [](uint16_t q) { return request(DS_REQUEST_WRITE, q, "8:0003"); }, EMPTY_REPLY, 0, nullptr},
      {"LOCK", nullptr, CHAN_OP_LOCK, 0, [](uint16_t q) { return request(DS_REQUEST_LOCK, q, "8:0003"); },
       EMPTY_REPLY, 0, nullptr},
      {"UNLOCK", nullptr, CHAN_OP_UNLOCK, 0, [](uint16_t q) { return request(DS_REQUEST_UNLOCK, q, "8:0003"); },
       EMPTY_REPLY, 0, nullptr},
      {"KEY( with SRT=",
       [&] {
         g_cur_file_type = FILE_MSORT;
         g_opt_srt_given = 1;
         std::memcpy(g_opt_srt, "S1\0", 3);
       },
       CHAN_OP_NEXT_KEY, 0, [](uint16_t q) { return request(DS_REQUEST_KEY, q, "8:0003 38:02", "S1"); },
       text_reply("NEXTKEY"), 0,
       [&] {
         EXPECT_EQ(g_io_data_len, 7u);
         EXPECT_EQ(std::memcmp(g_io_buffer, "NEXTKEY", 7), 0);
         EXPECT_EQ(g_opt_srt_given, 0);  // cleared on MSORT
         std::memset(g_opt_srt, 0, sizeof g_opt_srt);
       }},
      {"IND( minus 1",
       [&] {
         g_cur_file_type = FILE_INDEXED;
         g_cur_key_len = 0;
       },
       CHAN_OP_RECORD_INDEX, 0, [](uint16_t q) { return request(DS_REQUEST_IND, q, "8:0003"); },
       data_reply({0, 1, 0, 0, 0, 7}), 0,
       [&] {
         // The reply's six bytes are a 48-bit number, 0x000100000007. Less 1, its low 32 bits are
         // 6 and the part above them is 1; on TEXT, in the next row, the number is stored
         // unchanged.
         EXPECT_EQ(g_cur_rec_index, 6u);
         EXPECT_EQ(g_cur_rec_index_hi, 1u);
       }},
      {"IND( on TEXT as given",
       [&] { g_cur_file_type = FILE_TEXT; }, CHAN_OP_RECORD_INDEX, 0,
       [](uint16_t q) { return request(DS_REQUEST_IND, q, "8:0003"); }, data_reply({0, 0, 0, 0, 0, 7}), 0,
       [&] { EXPECT_EQ(g_cur_rec_index, 7u); }},
      {"complete open sends nothing",
       [&] {
         // This operation is settled on the client's side alone: it only takes a hold on the
         // state, so the row has no expected frame and the next request follows without a gap in
         // the sequence.
         g_cur_file_type = FILE_INDEXED;
         s.holds = 0;
       },
       CHAN_OP_COMPLETE_OPEN, 0, nullptr, {}, 0,
       [&] {
         EXPECT_EQ(s.holds, 1u);
         EXPECT_EQ(s.hold_marker, '$');
         EXPECT_EQ(g_cur_chan_lock_lo, 11u);
       }},
      // The server holds the file per channel: the channel's end of use is
      // its CLOSE there, while this side keeps the state.
      {"end of use closes the channel on the server",
       [&] {
         s.holds = 1;
         s.hold_marker = '$';
       },
       CHAN_OP_END_OF_USE, 0, [](uint16_t q) { return request(DS_REQUEST_CLOSE, q, "8:0003"); }, EMPTY_REPLY, 0,
       [&] {
         EXPECT_EQ(s.holds, 0u);
         EXPECT_EQ(s.hold_marker, 0);
       }},
      {"REMOVE", [&] { g_cur_key_len = s.key_len = 2; std::memcpy(g_io_buffer, "K9", 2); }, CHAN_OP_REMOVE, 0,
       [](uint16_t q) { return request(DS_REQUEST_REMOVE, q, "8:0003 37:02", "K9"); }, EMPTY_REPLY, 0, nullptr},
      {"ERASE", nullptr, CHAN_OP_ERASE, 0,
       [](uint16_t q) { return request(DS_REQUEST_ERASE, q, "35:0a", "\\data\\CUST"); }, EMPTY_REPLY, 0, nullptr},
      {"SERIAL create",
       [&] {
         // A create takes its geometry from the state: 50 records are 0x32 at byte 15 and a record
         // length of 20 is 0x14 at byte 19. Bytes 8-9 stay zero, unlike in the requests made on an
         // open channel.
         s.file_type = FILE_SERIAL;
         s.max_records = 50;
         s.rec_len = 20;
       },
       CHAN_OP_CREATE, 0,
       [](uint16_t q) { return request(DS_REQUEST_SERIAL, q, "15:00000032 19:00000014 35:0a", "\\data\\CUST"); },
       EMPTY_REPLY, 0, nullptr},
      {"DIRECT create; SORT only under the SORT statement",
       [&] {
         // The type is SORT but the statement is FILE, and the request sent is the one for DIRECT.
         // The key length of 4 goes to byte 14.
         g_stmt_opcode = TOK_FILE;
         s.file_type = FILE_SORT;
         s.key_len = 4;
         s.max_records = 10;
         s.rec_len = 8;
       },
       CHAN_OP_CREATE, 0,
       [](uint16_t q) { return request(DS_REQUEST_DIRECT, q, "14:04 15:0000000a 19:00000008 35:0a", "\\data\\CUST"); },
       EMPTY_REPLY, 0, nullptr},
      {"IND( fails: the link error table", [&] { g_cur_file_type = FILE_INDEXED; }, CHAN_OP_RECORD_INDEX, 0,
       [](uint16_t q) { return request(DS_REQUEST_IND, q, "8:0003"); }, error_reply(REPLY_ERROR, 32, {0, 5}),
       ERRF_FAILED | ERRF_END_OF_RECORD, [&] { EXPECT_EQ(g_os_errno, 5u); }},
      {"CLOSE", [&] { s.holds = 0; s.os_mode = 2; }, CHAN_OP_CLOSE, 0,
       [](uint16_t q) { return request(DS_REQUEST_CLOSE, q, "8:0003"); }, EMPTY_REPLY, 0,
       [&] { EXPECT_EQ(s.os_mode, 0); }},
      {"LOCK on a locked file", nullptr, CHAN_OP_LOCK, 0,
       [](uint16_t q) { return request(DS_REQUEST_LOCK, q, "8:0003"); },
       error_reply(REPLY_ERROR_LOCK, 107, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}),
       ERRF_FAILED | ERRF_NUMBER_C,
       [&] {
         EXPECT_EQ(g_ds_reply_first, 1u);
         EXPECT_EQ(g_ds_reply_fourth, 4u);
         EXPECT_EQ(err_flags_to_basic(g_io_status), 107);
       }},
  };
  // The same rows three times: plain, compressed, then compressed and scrambled. Only the packing
  // differs, so a failure in one run alone points at the wire layer and not at the operation.
  run(rows, 0, -1);
  run(rows, 2, -1);
  run(rows, 2, 77);
}

TEST_F(Frames, TheOtherOperationsAndDirectRequests) {
  OpenFileState& s = state_;
  // One block serves all the rows that carry key definitions, through s.sort_table. It is static
  // and outlives a run, so it is zeroed here; node_size keeps the 1024 of the first run into the
  // second, which does no harm because the ADDSORT and MSORT frames do not carry it and the SISAM
  // rows set it themselves.
  static IsamCreateBlock block;
  std::memset(&block, 0, sizeof block);
  block.indexes = 1;
  block.max_records = 300;
  block.rec_len = 40;
  block.min_rec_len = 12;
  block.keys[0].flags = 1;
  block.keys[0].parts = 1;
  block.keys[0].name[0] = 'K';
  // One segment starting at 4, 3 bytes long, of type 0x80. These are the values expected at
  // offsets 32, 34 and 36 of a definition.
  block.keys[0].part[0] = {4, 3, 0x80, 0};
  const std::string name = "\\data\\CUST";
  // The 160-byte text of one key definition. The same segment start of 4 is expected as 5 from
  // ADDSORT and as 4 from the creates, which is why the start is an argument. A named definition
  // also has the name's length at 11 and 'K' (0x4b) at 12; SISAM sends neither.
  auto keydef = [](int start, bool named) {
    Bytes k = sparse_frame(160, std::string("1:01 3:01 ") + (named ? "11:01 12:4b " : "") + "32:" +
                                    (start == 5 ? "0005" : "0004") + " 34:0003 36:0080");
    return std::string(k.begin(), k.end());
  };
  static uint8_t switches[32] = {1, 0, 1};
  static uint8_t log_data[] = "abc";
  const std::vector<FrameRow> rows = {
      {"PKY", nullptr, CHAN_OP_PREVIOUS_KEY, 0, [](uint16_t q) { return request(DS_REQUEST_PKY, q, "8:0003"); },
       text_reply("PK"), 0, [&] { EXPECT_EQ(g_io_data_len, 2u); }},
      {"LKY", nullptr, CHAN_OP_LAST_KEY, 0, [](uint16_t q) { return request(DS_REQUEST_LKY, q, "8:0003"); },
       text_reply("LK"), 0, nullptr},
      {"FKY", nullptr, CHAN_OP_FIRST_KEY, 0, [](uint16_t q) { return request(DS_REQUEST_FKY, q, "8:0003"); },
       text_reply("FK"), 0, nullptr},
      {"ENCRYPT", nullptr, CHAN_OP_ENCRYPT, 0, [](uint16_t q) { return request(DS_REQUEST_ENCRYPT, q, "8:0003"); },
       EMPTY_REPLY, 0, nullptr},
      {"INITFILE", [&] { s.file_type = FILE_SERIAL; s.keyed_state[0] = 9; }, CHAN_OP_INITIALISE, 0,
       [&](uint16_t q) { return request(DS_REQUEST_INITFILE, q, "35:0a", name); }, EMPTY_REPLY, 0,
       [&] { EXPECT_EQ(s.keyed_state[0], 0u); }},
      {"REMSORT", [&] { std::memcpy(g_opt_srt, "BYNAME\0", 7); }, CHAN_OP_REMOVE_SORT, 0,
       [&](uint16_t q) { return request(DS_REQUEST_REMSORT, q, "35:0a 38:06", name + "BYNAME"); }, EMPTY_REPLY, 0,
       [&] { std::memset(g_opt_srt, 0, sizeof g_opt_srt); }},
      {"ADDSORT: 1-based positions", [&] { s.sort_table = reinterpret_cast<uint8_t*>(&block); }, CHAN_OP_ADD_SORT, 0,
       [&](uint16_t q) { return request(DS_REQUEST_ADDSORT, q, "10:00000001 35:0a", name + keydef(5, true)); },
       EMPTY_REPLY, 0, nullptr},
      {"MSORT create", [&] { s.file_type = FILE_MSORT; }, CHAN_OP_CREATE, 0,
       [&](uint16_t q) {
         // The block supplies the numbers: 1 index, 300 records (0x12c) and a record length of 40
         // (0x28).
         return request(DS_REQUEST_MSORT, q, "10:00000001 15:0000012c 19:00000028 35:0a", name + keydef(4, true));
       },
       EMPTY_REPLY, 0, nullptr},
      {"SISAM create: no key names, the node size in 8-9", [&] { s.file_type = FILE_SISAM; block.node_size = 512; },
       CHAN_OP_CREATE, 0,
       [&](uint16_t q) {
         // Bytes 8-9 carry the node size here, 512 as 0x0200; in requests on an open channel the
         // same two bytes hold the 0003 seen in the other rows.
         return request(DS_REQUEST_SISAM, q, "8:0200 10:00000001 15:0000012c 19:00000028 35:0a",
                        name + keydef(4, false));
       },
       EMPTY_REPLY, 0, nullptr},
      {"SISAM create: the default node size as 0", [&] { block.node_size = 1024; }, CHAN_OP_CREATE, 0,
       [&](uint16_t q) {
         return request(DS_REQUEST_SISAM, q, "10:00000001 15:0000012c 19:00000028 35:0a", name + keydef(4, false));
       },
       EMPTY_REPLY, 0, [&] { s.sort_table = nullptr; }},
      {"PROGRAM create", [&] { s.file_type = FILE_PROGRAM; s.rec_len = 2000; }, CHAN_OP_CREATE, 0,
       [&](uint16_t q) { return request(DS_REQUEST_PROGRAM, q, "19:000007d0 35:0a", name); }, EMPTY_REPLY, 0,
       nullptr},
      {"TEXT create", [&] { s.file_type = FILE_TEXT; }, CHAN_OP_CREATE, 0,
       [&](uint16_t q) { return request(DS_REQUEST_TEXT, q, "35:0a", name); }, EMPTY_REPLY, 0, nullptr},
      {"restore access (42)",
       [&] {
         g_ds_arg = 0xAF;
         // The bytes to send lie in g_io_buffer while their count comes from g_ds_extra_len; both
         // must be set before the call. The reply is a nested one, whose "xy" lands at the front
         // of that same buffer.
         g_ds_extra_len = 3;
         std::memcpy(g_io_buffer, "abc", 3);
       },
       CHAN_OP_BEFORE_IMAGE, 0, [](uint16_t q) { return request(DS_REQUEST_RESTORE_ACCESS, q, "8:0003 24:af 39:00000003", "abc"); },
       data_reply({0, 0, 0, 2, 'x', 'y'}), 0,
       [&] { EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), 2), "xy"); }},
      {"FID(", nullptr, 0, DS_REQUEST_FID, [](uint16_t q) { return request(DS_REQUEST_FID, q, "8:0003"); },
       text_reply(std::string(30, 'f')), 0, [&] { EXPECT_EQ(g_ds_reply_value, 22u); }},
      {"XFD(1)", [&] { g_ds_arg = 1; }, 0, DS_REQUEST_XFD,
       [](uint16_t q) { return request(DS_REQUEST_XFD, q, "8:0003 23:01"); }, text_reply("xfd"), 0,
       [&] { EXPECT_EQ(g_ds_arg, 0u); }},
      {"DROP", nullptr, 0, DS_REQUEST_DROP, [&](uint16_t q) { return request(DS_REQUEST_DROP, q, "35:0a", name); },
       EMPTY_REPLY, 0, nullptr},
      {"truncate", nullptr, 0, DS_REQUEST_TRUNCATE, [](uint16_t q) { return request(DS_REQUEST_TRUNCATE, q, "8:0003"); },
       EMPTY_REPLY, 0, nullptr},
      {"ENCRYPT's save context", nullptr, 0, DS_REQUEST_SAVE_CONTEXT,
       [](uint16_t q) { return request(DS_REQUEST_SAVE_CONTEXT, q, "8:0003"); }, EMPTY_REPLY, 0, nullptr},
      {"log lock", nullptr, 0, DS_REQUEST_LOG_LOCK, [](uint16_t q) { return request(DS_REQUEST_LOG_LOCK, q, ""); },
       data_reply({0, 0, 0, 7}), 0, [&] { EXPECT_EQ(g_ds_reply_value, 7u); }},
      {"log seek", [&] { g_ds_offset = 0x1234; }, 0, DS_REQUEST_LOG_SEEK,
       [](uint16_t q) { return request(DS_REQUEST_LOG_SEEK, q, "31:00001234"); }, data_reply({0, 0, 0, 1}), 0,
       [&] { EXPECT_EQ(g_ds_offset, 0u); }},
      {"log size", nullptr, 0, DS_REQUEST_LOG_SIZE, [](uint16_t q) { return request(DS_REQUEST_LOG_SIZE, q, ""); },
       data_reply({0, 1, 0, 0}), 0, [&] { EXPECT_EQ(g_ds_size, 0x10000u); }},
      {"log read: a 48-bit offset", [&] { g_ds_offset = 0x010000000002ull; g_ds_extra_len = 5; }, 0,
       DS_REQUEST_LOG_READ, [](uint16_t q) { return request(DS_REQUEST_LOG_READ, q, "25:010000000002 39:00000005"); },
       text_reply("hello"), 0,
       [&] {
         // The data of a log read is handed back through the g_ds_extra pointer with its length in
         // g_ds_reply_value. The row drops the pointer afterwards, so the next request does not
         // take it for data to send.
         ASSERT_NE(g_ds_extra, nullptr);
         EXPECT_EQ(std::string(reinterpret_cast<char*>(g_ds_extra), g_ds_reply_value), "hello");
         g_ds_extra = nullptr;
       }},
      {"log write", [&] { g_ds_offset = 7; g_ds_extra = log_data; g_ds_extra_len = 3; }, 0, DS_REQUEST_LOG_WRITE,
       [](uint16_t q) { return request(DS_REQUEST_LOG_WRITE, q, "25:000000000007 39:00000003", "abc"); },
       data_reply({0, 0, 0, 3}), 0, nullptr},
      {"logging flags", [&] { g_log_flags = 3; }, 0, DS_REQUEST_LOGGING_FLAGS,
       [](uint16_t q) { return request(DS_REQUEST_LOGGING_FLAGS, q, "39:00000003"); }, EMPTY_REPLY, 0,
       [&] { g_log_flags = 0; }},
      {"release locks", [&] { g_ds_arg = 9; }, 0, DS_REQUEST_RELEASE_LOCKS,
       [](uint16_t q) { return request(DS_REQUEST_RELEASE_LOCKS, q, "8:0009"); }, EMPTY_REPLY, 0, nullptr},
      {"task number", [&] { g_ds_arg = 42; }, 0, DS_REQUEST_TASK_NUMBER,
       [](uint16_t q) { return request(DS_REQUEST_TASK_NUMBER, q, "39:0000002a"); }, data_reply({0, 0, 0, 42}), 0,
       [&] { EXPECT_EQ(g_ds_reply_value, 42u); }},
      {"session options",
       [&] {
         // The wait time of 15 goes to byte 31 as 0000000f, and the 32 switch bytes form the
         // payload: 1, 0, 1 and 29 zeros.
         g_waitlock = 15;
         g_ds_extra = switches;
         g_ds_extra_len = 32;
       },
       0, DS_REQUEST_SESSION_OPTIONS,
       [](uint16_t q) {
         return request(DS_REQUEST_SESSION_OPTIONS, q, "31:0000000f", std::string("\1\0\1", 3) + std::string(29, '\0'));
       },
       EMPTY_REPLY, 0, nullptr},
      {"process id", [&] { g_ds_arg = 1234; }, 0, DS_REQUEST_PROCESS_ID,
       [](uint16_t q) { return request(DS_REQUEST_PROCESS_ID, q, "39:000004d2"); }, data_reply({0, 0, 0x30, 0x39}), 0,
       [&] { EXPECT_EQ(g_ds_reply_value, 12345u); }},
  };
  run(rows, 0, -1);
  run(rows, 2, 5);
}

TEST_F(NetClient, ScrambledFrameOnTheWire) {
  // One request as it leaves the client for a SECURE server of seed 77 at
  // level 2: its trailing zeros compressed, then scrambled under sequence 1.
  ScriptedPeer peer({peer_expect(raw_hex()), peer_send(EMPTY_REPLY)});
  DeviceEntry* d = connect_acme(peer.port(), "/data", 0, 2, 77);
  ASSERT_NE(d, nullptr);
  channel(d, "CUST");
  // The scrambling depends on the sequence number, so this must be the first request after
  // connecting for the recorded bytes to match.
  EXPECT_EQ(chan_driver_call(CHAN_OP_ERASE), 0u);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

// Two servers are used in turn, each with its own count: the first request to TWO is number 1
// although ONE has already had two. A shared counter would send 3 there.
TEST_F(Frames, SequenceIsKeptPerConnectionAndWraps) {
  ScriptedPeer one({peer_expect(request(DS_REQUEST_LOCK, 1, "8:0003")), peer_send(EMPTY_REPLY),
                    peer_expect(request(DS_REQUEST_LOCK, 2, "8:0003")), peer_send(EMPTY_REPLY),
                    peer_expect(request(DS_REQUEST_LOCK, 0, "8:0003")), peer_send(EMPTY_REPLY)});
  ScriptedPeer two({peer_expect(request(DS_REQUEST_UNLOCK, 1, "8:0003")), peer_send(EMPTY_REPLY)});
  ASSERT_EQ(map(port_map("ONE", "127.0.0.1", one.port()) + port_map("TWO", "localhost", two.port())), 1);
  DeviceEntry* a = disk(0, 'A', "ONE:d");
  DeviceEntry* b = disk(1, 'B', "TWO:d");
  ASSERT_EQ(net_connect_server(a), 1);
  ASSERT_EQ(net_connect_server(b), 1);
  // Replies are waited for in recv, on the socket's time-out.
  EXPECT_TRUE(net_slot_conn(&g_net_slots[10])->wire.recv_slice);
  channel(a, "F");
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), 0u);
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), 0u);
  channel(b, "F");
  EXPECT_EQ(chan_driver_call(CHAN_OP_UNLOCK), 0u);  // its own first request
  channel(a, "F");
  // The field holds the last number used. Set to 65535, the next step wraps its 16 bits, and the
  // peer expects sequence 0.
  net_slot_conn(&g_net_slots[10])->sequence = 65535;
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), 0u);
  net_close_server(nullptr);
  EXPECT_EQ(one.finish(), "");
  EXPECT_EQ(two.finish(), "");
}

TEST_F(NetClient, ServerSideNames) {
  // Each row gives the disk's settings and a name as typed, then the name the server must receive
  // and the value g_net_alt_path must have after the call.
  struct Case {
    const char* path;  // device argument
    uint8_t subdir;
    uint8_t prefix;
    uint8_t marks;
    uint8_t os;
    uint8_t alt;
    const char* name;
    const char* want;  // null: does not fit
    uint8_t alt_after;
  };
  const std::string long_name(64, 'N');
  const std::string long_path = "S:" + std::string(126, 'p');
  // With a sub-directory count of 2 the name's first two characters become a folder: "AB12.X" goes
  // to "AB\AB12.X". A name too short for that goes to "USR". "A.BC" has a '.' as its second
  // character, so on 'W' it goes to "USR" as well and sets g_net_alt_path, while on 'U' it keeps
  // the folder "A.". The separator follows the server's letter, '*' becomes '#', and a device
  // prefix such as "D0:" is dropped.
  const Case cases[] = {
      {"S:root", 2, 0, 0, 'W', 0, "AB12.X", "root\\AB\\AB12.X", 0},
      {"S:root", 2, 0, 0, 'W', 0, "A", "root\\USR\\A", 0},
      {"S:root", 2, 0, 0, 'W', 0, "A.BC", "root\\USR\\A.BC", 1},
      {"S:root", 2, 0, 0, 'U', 0, "A.BC", "root/A./A.BC", 0},
      {"S:root", 2, 0, 0, 'W', 1, "AB12", "root\\USR\\AB12", 1},
      {"S:root", 3, 0, 0, 'W', 0, "dir\\ABCD", "root\\dir\\ABC\\ABCD", 0},
      {"S:/u/data", 0, 0, 0, 'U', 0, "x\\y", "/u/data/x/y", 0},
      {"S:c:/data", 0, 0, 0, 'W', 0, "A*B", "c:\\data\\A#B", 0},
      {"S:c:/data", 0, 0, 0, 'W', 0, "D0:A*B", "c:\\data\\A#B", 0},
      {"S:", 0, 1, 0, 'W', 0, "NAME", "NAME", 0},
      {"S:.", 0, 1, 0, 'W', 0, "NAME", "NAME", 0},
      {"S:pre", 0, 1, 0, 'W', 0, "NAME", "pre\\NAME", 0},
      {"S:/disk/path", 2, 0, 1, 'W', 0, "NAME", "/disk/path", 0},
      {"S:root", 0, 0, 0, 'W', 0, "*", "root\\#", 0},
  };
  for (const Case& c : cases) {
    DeviceEntry* d = disk(0, 'A', c.path, c.subdir);
    d->prefix_or_links = c.prefix;
    channel(d, c.name);
    state_.device_owned = c.marks;
    // Slots are indexed by the disk's identifier, digits first and then letters, so disk 'A' is
    // slot 10.
    g_net_slots[10].os_letter = c.os;
    g_net_alt_path = c.alt;
    char out[NET_SERVER_NAME_MAX + 1];
    const int n = net_remote_file_name(&state_, &g_net_slots[10], out);
    ASSERT_GE(n, 0) << c.name;
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want) << c.path << " " << c.name;
    EXPECT_EQ(g_net_alt_path, c.alt_after) << c.name;
  }
  // A name that would reach 195 bytes: 10, before anything is sent.
  DeviceEntry* d = disk(0, 'A', long_path, 9);
  channel(d, long_name);
  g_net_alt_path = 0;
  char out[NET_SERVER_NAME_MAX + 1];
  EXPECT_EQ(net_remote_file_name(&state_, &g_net_slots[10], out), -1);
}

TEST_F(NetClient, ANameTooLongIsErrorTenWithNothingSent) {
  ScriptedPeer peer({});
  // The lengths are chosen to meet the limit exactly: 120 for the path, 1, 9 for the folder, 1 and
  // 64 for the name make 195, the first length refused. With a path one character shorter, the
  // name would stay below it.
  DeviceEntry* d = connect_acme(peer.port(), std::string(120, 'p'), 9, 0);
  ASSERT_NE(d, nullptr);
  channel(d, std::string(64, 'N'));
  EXPECT_EQ(chan_driver_call(CHAN_OP_ERASE), ERRF_FAILED | ERRF_NAME_OR_KEY);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 10);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");  // nothing arrived
}

TEST_F(NetClient, NotFoundRetries) {
  const Bytes not_found = error_reply(REPLY_ERROR, 12, {0, 2});
  // Each retry is a new request with the next sequence number, unlike a resend after SYNCREQ,
  // which repeats the old one. RENAME varies the new name first and then the old one. The two
  // names are joined without a separator, so the lengths at 35 and 36 change with the form:
  // "r\AB\AB.CD" is 10 (0a) and "r\USR\AB.CD" is 11 (0b).
  ScriptedPeer peer({
      // RENAME: the four path forms, then not found.
      peer_expect(request(DS_REQUEST_RENAME, 1, "35:0a 36:0a", "r\\AB\\AB.CDr\\NE\\NEW.X")),
      peer_send(not_found),
      peer_expect(request(DS_REQUEST_RENAME, 2, "35:0a 36:0b", "r\\AB\\AB.CDr\\USR\\NEW.X")),
      peer_send(not_found),
      peer_expect(request(DS_REQUEST_RENAME, 3, "35:0b 36:0a", "r\\USR\\AB.CDr\\NE\\NEW.X")),
      peer_send(not_found),
      peer_expect(request(DS_REQUEST_RENAME, 4, "35:0b 36:0b", "r\\USR\\AB.CDr\\USR\\NEW.X")),
      peer_send(not_found),
      // ERASE: one retry in the "USR" form.
      peer_expect(request(DS_REQUEST_ERASE, 5, "35:0a", "r\\AB\\AB.CD")),
      peer_send(not_found),
      peer_expect(request(DS_REQUEST_ERASE, 6, "35:0b", "r\\USR\\AB.CD")),
      peer_send(not_found),
      // A second character '.': "USR" at once, never retried.
      peer_expect(request(DS_REQUEST_ERASE, 7, "35:0a", "r\\USR\\A.BC")),
      peer_send(not_found),
      // FST( fails at once.
      peer_expect(request(DS_REQUEST_FST, 8, "23:01 35:04", "FILE")),
      peer_send(not_found),
  });
  DeviceEntry* d = connect_acme(peer.port(), "r", 2);
  ASSERT_NE(d, nullptr);
  channel(d, "AB.CD");
  std::snprintf(state_.new_name, sizeof state_.new_name, "NEW.X");
  EXPECT_EQ(chan_driver_call(CHAN_OP_RENAME), ERRF_FAILED | ERRF_NOT_FOUND);
  // The second operation on the same channel starts again from the normal path form, so the "USR"
  // form that RENAME ended with must not be left switched on.
  EXPECT_EQ(chan_driver_call(CHAN_OP_ERASE), ERRF_FAILED | ERRF_NOT_FOUND);
  channel(d, "A.BC");
  EXPECT_EQ(chan_driver_call(CHAN_OP_ERASE), ERRF_FAILED | ERRF_NOT_FOUND);
  // The argument includes the server's name, 9 characters in all; the request carries only the 4
  // of "FILE". The selector in g_ds_arg goes to byte 23.
  static uint8_t arg[] = "ACME:FILE";
  g_ds_arg = 1;
  g_ds_extra = arg;
  g_ds_extra_len = 9;
  EXPECT_EQ(net_request(nullptr, DS_REQUEST_FST), ERRF_FAILED | ERRF_NOT_FOUND);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 12);
  EXPECT_EQ(g_ds_arg, 0u);  // the argument block is cleared
  EXPECT_EQ(g_ds_extra, nullptr);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

// The peer swallows the first copy of the request and answers nothing, so the client has to ask
// for synchronisation and send again. The second copy must be the same bytes under the same
// sequence number: packing an already compressed and scrambled frame once more would give
// something the server could not read.
TEST_F(NetClient, ResynchronisationResendsTheSamePackedBytes) {
  const Bytes lock = request(DS_REQUEST_LOCK, 1, "8:0003");
  uint8_t table[NET_KEY_TABLE_SIZE];
  wire_key_table(3, table);
  Bytes packed = lock;
  packed.resize(wire_pack(packed.data(), packed.size(), WIRE_REQUEST, 2, table, 1));
  Bytes reply = text_reply("0123456789ABCDEF");
  reply.resize(wire_pack(reply.data(), reply.size(), WIRE_REPLY, 2, table, 1));
  ScriptedPeer peer({peer_expect(packed), peer_expect_syncreq(1), peer_syncack(1), peer_expect(packed),
                     peer_send(reply)});
  g_net_wire_io = &UNTIL_SYNC_IO;
  DeviceEntry* d = connect_acme(peer.port(), "d", 0, 2, 3);
  ASSERT_NE(d, nullptr);
  channel(d, "F");
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), 0u);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(NetClient, ADroppedRequestIsSentAgain) {
  const Bytes lock = request(DS_REQUEST_LOCK, 1, "8:0003");
  // The script begins with the SYNCREQ and not with the lock, because the proxy drops the first
  // frame travelling up. The peer sees the lock once, still with sequence 1.
  ScriptedPeer peer({peer_expect_syncreq(1), peer_syncack(1), peer_expect(lock), peer_send(EMPTY_REPLY)});
  g_net_wire_io = &UNTIL_SYNC_IO;
  FaultProxy proxy(peer.port());
  ProxyRule rule;
  ASSERT_TRUE(proxy_parse_rule("drop up 1", &rule));
  proxy.add_rule(rule);
  // The client is given the proxy's port; with the peer's own port the rule would never apply.
  ASSERT_EQ(map(port_map("ACME", "127.0.0.1", proxy.port())), 1);
  DeviceEntry* d = disk(0, 'A', "ACME:d");
  ASSERT_EQ(net_connect_server(d), 1);
  logged_in('A', 0);
  channel(d, "F");
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), 0u);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
  proxy.stop();
}

TEST_F(NetClient, AClosedPeerFailsUntilReconnected) {
  const Bytes lock1 = request(DS_REQUEST_LOCK, 1, "8:0003");
  // Held by pointer so that it can be destroyed in the middle of the test: its port has to be free
  // before a second peer listens on the same one, which is where the existing server mapping
  // leads.
  auto peer = std::make_unique<ScriptedPeer>(std::vector<PeerStep>{peer_expect(lock1), peer_close()});
  const uint16_t port = peer->port();
  ASSERT_EQ(map(port_map("ACME", "127.0.0.1", port)), 1);
  DeviceEntry* d = disk(0, 'A', "ACME:d");
  ASSERT_EQ(net_connect_server(d), 1);
  logged_in('A', 0);
  channel(d, "F");
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), NET_LINK_FAILED);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 103);
  EXPECT_EQ(peer->finish(), "");
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), NET_LINK_FAILED);  // the slot keeps failing
  peer.reset();
  // RECONNECT's pair: a fresh connection, and the sequence starts again.
  ScriptedPeer again({peer_expect(lock1), peer_send(EMPTY_REPLY)}, port);
  // The failed slot is closed before it is connected again. The new peer expects the very same
  // frame as the first, number 1, so the count must not go on from the broken connection.
  net_close_server(d);
  ASSERT_EQ(net_connect_server(d), 1);
  logged_in('A', 0);
  EXPECT_EQ(chan_driver_call(CHAN_OP_LOCK), 0u);
  net_close_server(nullptr);
  EXPECT_EQ(again.finish(), "");
}

}  // namespace

namespace {

using namespace net_test;

// Sets up a program to be saved: a zeroed header as the current program and 300 image bytes as the
// transfer area. The globals point into the fixture's vectors, so TearDown clears them, along with
// the password state, before the vectors go away.
class RemoteSave : public NetClient {
 protected:
  void SetUp() override {
    NetClient::SetUp();
    program_.assign(sizeof(ProgramHeader) + 64, 0);
    g_cur_program = program_.data();
    image_.assign(300, 0);
    // The step of 7 is odd, so 256 bytes in a row are all different and an image sent from a wrong
    // offset cannot match.
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint8_t>(i * 7 + 3);
    g_prog_xfer = image_.data();
    g_prog_xfer_len = static_cast<uint32_t>(image_.size());
  }
  void TearDown() override {
    g_cur_program = nullptr;
    g_prog_xfer = nullptr;
    g_prog_xfer_len = 0;
    g_save_password_state = 0;
    NetClient::TearDown();
  }
  // Request 38 of bytes at offset: the header, then the bytes as sent.
  Bytes block(uint16_t seq, uint32_t offset, const uint8_t* p, size_t n) {
    // The frame starts as a bare header for the channel, and then the fields that depend on the
    // block are filled in: the file offset, the data length, and the total, which counts the 43
    // header bytes as well. A block of 300 bytes has a total of 343.
    Bytes f = request(DS_REQUEST_SAVE, seq, "8:0003");
    wire_put48(f.data() + RQ_POSITION, offset);
    be32_put(f.data() + RQ_DATA_LEN, static_cast<uint32_t>(n));
    wire_put24(f.data() + RQ_TOTAL, static_cast<uint32_t>(WIRE_HEADER_SIZE + n));
    append(&f, p, n);
    return f;
  }
  std::vector<uint8_t> program_, image_;
};

TEST_F(RemoteSave, LocksTruncatesAndWritesTheBlocks) {
  // The second pass saves under a password, which puts one more block between the program header
  // and the image and moves the image along by its size.
  for (int password : {0, 1}) {
    SCOPED_TRACE(password);
    std::memset(&state_, 0, sizeof state_);
    channel(disk(0, 'A', "ACME:p"), "PROG");
    state_.file_type = FILE_PROGRAM;
    g_save_password_state = static_cast<uint8_t>(password);
    OpenFileState after = state_;
    // A PROGRAM file's header holds one record of a block, whatever the
    // OPEN reply said of its size.
    after.block_size = 512;
    after.rec_len = 512;
    after.max_records = 1;
    // The geometry functions read g_cur_file, so the copy takes its place while the expected
    // header is worked out. The pointer must go back to state_ afterwards, since the save under
    // test has to work on the real state.
    g_cur_file = &after;  // the geometry works on the current file
    file_local_create_geometry(&after);
    key_geometry_init();  // the header counts the program geometry's blocks
    g_cur_file = &state_;
    uint8_t lfh[LFH_SIZE];
    file_build_header(&after, lfh, 1);
    uint8_t head[PROGRAM_FILE_HEADER_SIZE];
    pfh_put(head, pfh_from_program(prog_header(g_cur_program)));
    uint8_t cipher[PROGRAM_CIPHER_BLOCK_SIZE] = {PCB_ENCIPHERED};
    // The order matters to the file on the server: the lock comes first, then the old contents are
    // cut off, and only then are blocks written. The offsets follow on from each other: the file
    // header at 0, the program header at 26, and 38 for what comes next.
    std::vector<PeerStep> script = {
        peer_expect(request(DS_REQUEST_LOCK, 1, "8:0003")), peer_send(EMPTY_REPLY),
        peer_expect(request(DS_REQUEST_TRUNCATE, 2, "8:0003")), peer_send(EMPTY_REPLY),
        peer_expect(block(3, 0, lfh, LFH_SIZE)), peer_send(EMPTY_REPLY),
        peer_expect(block(4, 26, head, sizeof head)), peer_send(EMPTY_REPLY)};
    uint16_t seq = 5;
    uint32_t at = 38;
    if (password) {
      script.push_back(peer_expect(block(seq++, 38, cipher, sizeof cipher)));
      script.push_back(peer_send(EMPTY_REPLY));
      // The cipher block takes the bytes from 38 to 52, so the image starts at 53 and has sequence
      // 6; without a password it starts at 38 with sequence 5.
      at = 53;
    }
    script.push_back(peer_expect(block(seq, at, image_.data(), image_.size())));
    script.push_back(peer_send(EMPTY_REPLY));
    ScriptedPeer peer(script);
    net_client_reset();
    ASSERT_EQ(map(port_map("ACME", "127.0.0.1", peer.port())), 1);
    ASSERT_EQ(net_connect_server(g_cur_device), 1);
    logged_in('A', 0);
    EXPECT_EQ(chan_driver_call(CHAN_OP_SAVE_PROGRAM), 0u);
    EXPECT_EQ(state_.rec_len, state_.block_size);
    // The count covers the image and what lies between the file header and it. If the block size
    // is 512, the pass without a password gives 312 / 512 + 1 = 1, and the one with a password 327
    // / 512 + 1 = 1.
    EXPECT_EQ(state_.blocks, (300u + at - 26) / state_.block_size + 1);
    net_close_server(nullptr);
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST_F(RemoteSave, AnImageTooLargeForOneRequestIsThirtyTwoWithNothingSent) {
  ScriptedPeer peer({});
  ASSERT_EQ(map(port_map("ACME", "127.0.0.1", peer.port())), 1);
  channel(disk(0, 'A', "ACME:p"), "PROG");
  ASSERT_EQ(net_connect_server(g_cur_device), 1);
  image_.assign(196563, 1);  // 43 + 196563 = 196606
  g_prog_xfer = image_.data();
  g_prog_xfer_len = static_cast<uint32_t>(image_.size());
  // The size is checked before anything else: the peer's script is empty, so not even the lock or
  // the truncation may go out. The file on the server keeps its old contents when the image does
  // not fit.
  EXPECT_EQ(err_flags_to_basic(chan_driver_call(CHAN_OP_SAVE_PROGRAM)), 32);
  image_.resize(196562);  // the largest that fits: the request goes out
  g_prog_xfer_len = static_cast<uint32_t>(image_.size());
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");  // nothing arrived
}

}  // namespace

namespace {

using namespace net_test;

// Loads an image into a buffer whose edges are marked, so a test can see a write outside the image
// as well as the image itself. Each load has its own peer and a reset client, which makes its
// request number 1 every time and lets one test load repeatedly.
class RemoteLoad : public NetClient {
 protected:
  // Loads through request 39 into a buffer with 4 guarded bytes before and
  // after the image; SYMTAB's form when record_len is not 0.
  ErrorFlagWord load(const Bytes& reply, size_t size, uint32_t record_len, Bytes* image) {
    ScriptedPeer peer({peer_expect(request(DS_REQUEST_LOAD, 1,
                                           "8:0003 19:" + hex32(record_len) + " 31:" + hex32(static_cast<uint32_t>(size)))),
                       peer_send(reply)});
    net_client_reset();
    EXPECT_EQ(map(port_map("ACME", "127.0.0.1", peer.port())), 1);
    channel(disk(0, 'A', "ACME:p"), "PROG");
    EXPECT_EQ(net_connect_server(g_cur_device), 1);
    logged_in('A', 0);
    // Four marked bytes stand on each side, and g_ds_extra points past the first four. The reply's
    // own prefix is 4 bytes long as well, so a receive that put it in front of the image and left
    // it there would change the front mark.
    buffer_.assign(size + 8, 0xEE);
    g_ds_extra = buffer_.data() + 4;
    g_ds_extra_len = static_cast<uint32_t>(size);
    // The record length tells the two forms of the request apart and is sent at byte 19. It is set
    // back to 0 after the call, so that a later request does not pick it up.
    g_ds_size = record_len;
    const ErrorFlagWord st = net_request(nullptr, DS_REQUEST_LOAD);
    g_ds_size = 0;
    image->assign(buffer_.begin() + 4, buffer_.begin() + 4 + static_cast<long>(size));
    net_close_server(nullptr);
    EXPECT_EQ(peer.finish(), "");
    return st;
  }
  static std::string hex32(uint32_t v) {
    // Eight hex digits and the closing zero.
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
  }
  Bytes buffer_;
};

TEST_F(RemoteLoad, TheImageLandsInTheProgramBuffer) {
  Bytes want(1000);
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i * 13 + 1);
  Bytes got;
  EXPECT_EQ(load(data_reply(want), want.size(), 0, &got), 0u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 4), Bytes(4, 0xEE));  // the 4 bytes before are kept
  EXPECT_EQ(Bytes(buffer_.end() - 4, buffer_.end()), Bytes(4, 0xEE));
}

TEST_F(RemoteLoad, SymtabsImageMovesDownOverThePrefix) {
  Bytes want(300, 'S');
  want[0] = 'A';
  Bytes got;
  // A record length of 64 goes out as 00000040. The distinct first byte 'A' shows whether the move
  // stopped at the right place: an image off by one would not begin with it.
  EXPECT_EQ(load(data_reply(want), want.size(), 64, &got), 0u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 4), Bytes(4, 0xEE));
}

TEST_F(RemoteLoad, AReplyOfAnotherLengthIsALinkError) {
  Bytes got;
  // The reply must be exactly as long as the size asked for. With 100 expected, 99 and 101 both
  // fail; the longer one must also leave the bytes behind the buffer alone.
  EXPECT_EQ(load(data_reply(Bytes(99, 'x')), 100, 0, &got), NET_LINK_FAILED);  // short
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 4), Bytes(4, 0xEE));
  EXPECT_EQ(load(data_reply(Bytes(101, 'x')), 100, 0, &got), NET_LINK_FAILED);  // longer than the buffer
  EXPECT_EQ(Bytes(buffer_.end() - 4, buffer_.end()), Bytes(4, 0xEE));
  // An error reply is not measured against the size: the server's own error 12 comes through and
  // is not turned into a link error.
  EXPECT_EQ(load(error_reply(REPLY_ERROR, 12, {0, 2}), 100, 0, &got), ERRF_FAILED | ERRF_NOT_FOUND);
  EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 4), Bytes(4, 0xEE));
}

}  // namespace

namespace {

using namespace net_test;

TEST_F(NetClient, PrinterTableRequestSendsTheTextOrTheDevicesName) {
  ScriptedPeer peer({peer_expect(request(DS_REQUEST_PRINTER_TABLE, 1, "35:02 36:04", "DAdata")),
                     peer_send(text_reply("MODEL1rec")),
                     peer_expect(request(DS_REQUEST_PRINTER_TABLE, 2, "24:01 35:03 36:04", "LP2data")),
                     peer_send(error_reply(REPLY_ERROR, 12, {0, 2}))});
  DeviceEntry* d = connect_acme(peer.port(), "data");
  ASSERT_NE(d, nullptr);
  g_cur_device = nullptr;
  // With no text the device's name, "DA", is sent and byte 24 stays clear; with a text, as in the
  // second call, the text takes its place and byte 24 is set. The disk's folder "data" follows in
  // both, with its length at 36. The -1 means that no separate disk is named, so the device itself
  // leads to the server.
  EXPECT_EQ(net_send_text_request(d, -1, nullptr, 0), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_io_buffer), g_ds_reply_value), "MODEL1rec");
  EXPECT_EQ(net_send_text_request(d, -1, reinterpret_cast<const uint8_t*>("LP2"), 3), ERRF_FAILED | ERRF_NOT_FOUND);
  EXPECT_EQ(g_cur_device, nullptr);  // the current device is given back
  EXPECT_EQ(g_ds_extra, nullptr);    // and the argument block cleared
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

TEST_F(NetClient, APrinterAsksForItsTableByItsOwnNameThroughTheDictionarysDisk) {
  // The printer's name goes as a device name (byte 24 clear) to the server
  // of disk DA, with DA's folder; a table name goes flagged.
  ScriptedPeer peer({peer_expect(request(DS_REQUEST_PRINTER_TABLE, 1, "35:02 36:04", "P1data")),
                     peer_send(text_reply("rec")),
                     peer_expect(request(DS_REQUEST_PRINTER_TABLE, 2, "24:01 35:06 36:04", "LASER1data")),
                     peer_send(text_reply("rec"))});
  DeviceEntry* d = connect_acme(peer.port(), "data");
  ASSERT_NE(d, nullptr);
  DeviceEntry* printer = &devices_[1];
  printer->name[0] = 'P';
  printer->name[1] = '1';
  printer->in_use = 1;
  printer->device_class = DEVCLASS_PRINTER;
  DeviceEntry* const keep_table = g_device_table;
  const uint32_t keep_count = g_device_count;
  // The disk is passed as a number and has to be found in the device table, so the fixture's two
  // devices are published for the calls and the former table is put back afterwards.
  g_device_table = devices_;
  g_device_count = 2;
  g_cur_device = printer;
  // Disk identifiers count the digits first, so 'A' is 10; 61 below matches neither device.
  const int disk_a = 10;
  EXPECT_EQ(net_send_text_request(printer, disk_a, nullptr, 0), 0u);
  EXPECT_EQ(g_cur_device, printer);
  EXPECT_EQ(net_send_text_request(printer, disk_a, reinterpret_cast<const uint8_t*>("LASER1"), 6), 0u);
  EXPECT_EQ(net_send_text_request(printer, 61, nullptr, 0), NET_LINK_FAILED);  // no such disk: nothing sent
  g_device_table = keep_table;
  g_device_count = keep_count;
  g_cur_device = nullptr;
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace

namespace {

using namespace net_test;

TEST_F(NetClient, AReplyDelayedPastTheWaitsIsAskedForAgainAndParsedOnce) {
  // The proxy holds the first reply back; on the fake clock the client's
  // waits run out meanwhile, it sends SYNCREQ, and after the SYNCACK it
  // sends the same frame again. The late first reply is dropped; the
  // second one is stored.
  const Bytes ind = request(DS_REQUEST_IND, 1, "8:0003");
  // The two replies differ, 5 and then 9, so the final index tells which one was stored.
  ScriptedPeer peer({peer_expect(ind), peer_send(data_reply({0, 0, 0, 0, 0, 5})), peer_expect_syncreq(1),
                     peer_syncack(1), peer_expect(ind), peer_send(data_reply({0, 0, 0, 0, 0, 9}))});
  g_net_wire_io = &UNTIL_SYNC_IO;
  FaultProxy proxy(peer.port());
  ProxyRule rule;
  ASSERT_TRUE(proxy_parse_rule("delay down 1 2000", &rule));
  proxy.add_rule(rule);
  DeviceEntry* d = connect_acme(proxy.port(), "d");
  ASSERT_NE(d, nullptr);
  channel(d, "F");
  // On another type such as INDEXED the client would take 1 off, and the 9 of the second reply
  // would be seen as 8.
  g_cur_file_type = FILE_TEXT;  // the index as given
  EXPECT_EQ(chan_driver_call(CHAN_OP_RECORD_INDEX), 0u);
  EXPECT_EQ(g_cur_rec_index, 9u);
  net_close_server(nullptr);
  EXPECT_EQ(peer.finish(), "");
  proxy.stop();
}

}  // namespace

namespace {

using namespace net_test;

// Packs a frame without scrambling. The plain length is noted before the 16 spare bytes are added,
// as wire_pack must be told the length of the frame and not of the buffer.
Bytes packed(Bytes f, WireDirection kind, uint8_t level, uint16_t seq) {
  const size_t n = f.size();
  f.resize(n + 16);
  f.resize(wire_pack(f.data(), n, kind, level, nullptr, seq));
  return f;
}

// One candidate part {disk, length, name} in the payload's text form.
std::string part(char disk, const std::string& name) {
  // The disk is a raw number and not a digit character: disk 1 is the byte 1. The name follows its
  // length byte, so parts can be joined without separators.
  return std::string(1, disk) + std::string(1, static_cast<char>(name.size())) + name;
}

Bytes found_on(char disk, const std::string& name) {
  // The reply to a candidate OPEN is the part that opened, followed by the usual description. The
  // description comes already framed, so its 4-byte prefix is taken off before the two are framed
  // together.
  const Bytes d = description(FILE_INDEXED, 100, 0, 64);
  Bytes p = text_bytes(part(disk, name));
  append(&p, d.data() + 4, d.size() - 4);
  return data_reply(p);
}

// The disk search asks a disk and the disks of the same server that follow
// it in one OPEN: D1 (no sub-directories), D2 (two characters, so also in
// the "USR" form), D3 disabled (ends the list, skipped), D4 in a list of
// its own. The reply's disk number selects the device that opened; a
// "not found" covers the whole list and is never retried.
TEST_F(NetClient, OpenSendsTheFollowingDisksOfTheServerAsOneCandidateList) {
  const uint8_t level = 1;
  const Bytes not_found = error_reply(REPLY_ERROR, 12, {0, 2});
  // D2 stands in the list twice, once for each path form, so the two disks make three parts; that
  // is the count at byte 35.
  const std::string first = part(1, "\\d1\\CUST") + part(2, "\\d2\\CU\\CUST") + part(2, "\\d2\\USR\\CUST");
  const std::string second = part(4, "\\d4\\CUST");
  std::vector<PeerStep> script;
  uint16_t seq = 0;
  auto step = [&](const std::string& tokens, const std::string& payload, const Bytes& reply) {
    ++seq;
    script.push_back(peer_expect(packed(request(DS_REQUEST_OPEN, seq, tokens, payload), WIRE_REQUEST, level, seq)));
    script.push_back(peer_send(packed(reply, WIRE_REPLY, level, seq)));
  };
  // The six exchanges serve four searches: the first search uses two, the second one, the third
  // two and the last one.
  step("8:0003 24:20 35:03", first, not_found);  // found on D4 in the second request
  step("8:0003 24:20 35:01", second, found_on(4, "\\d4\\CUST"));
  step("8:0003 24:20 35:03", first, found_on(2, "\\d2\\USR\\CUST"));  // the "USR" part of D2
  step("8:0003 24:20 35:03", first, not_found);                       // on no disk: 12, two requests
  step("8:0003 24:20 35:01", second, not_found);
  // The list named disks 1 and 2 and the reply claims 4. Such a reply cannot be matched to a
  // candidate, and the search reports 103.
  step("8:0003 24:20 35:03", first, found_on(4, "\\d4\\CUST"));  // a disk the list did not name
  ScriptedPeer peer(script);
  ASSERT_EQ(map(port_map("ACME", "127.0.0.1", peer.port())), 1);
  DeviceEntry* saved_table = g_device_table;
  const uint32_t saved_count = g_device_count;
  g_device_table = devices_;
  g_device_count = 4;
  const char ids[] = "1234";
  for (int i = 0; i < 4; ++i) {
    DeviceEntry* d = disk(i, ids[i], "ACME:/d" + std::string(1, ids[i]), i == 1 ? 2 : 0);
    ASSERT_EQ(net_connect_server(d), 1);
    logged_in(ids[i], level);
  }
  // Disabled only after all four are connected, so D3 is left out for this mark and not for want
  // of a connection.
  devices_[2].disabled = 1;
  g_stmt_opcode = TOK_OPEN;
  auto search = [&]() {
    // The state is cleared for each search, so the name and device found by the previous one
    // cannot decide the next.
    std::memset(&state_, 0, sizeof state_);
    channel(&devices_[0], "CUST");
    return file_find_on_disks(0);
  };
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(g_cur_device, &devices_[3]);
  EXPECT_EQ(state_.device, &devices_[3]);
  // The memo must hold the name from the reply, not one made up again from the disk's settings.
  // For the second search that is the "USR" form, which the normal rule would not give for "CUST".
  EXPECT_EQ(std::string(net_file_memo(&state_)->name, net_file_memo(&state_)->name_len), "\\d4\\CUST");
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(g_cur_device, &devices_[1]);
  EXPECT_EQ(std::string(net_file_memo(&state_)->name, net_file_memo(&state_)->name_len), "\\d2\\USR\\CUST");
  EXPECT_EQ(search(), 12);
  EXPECT_EQ(search(), 103);
  // The request for a candidate list must not stay switched on after a search, even one that
  // failed, or a later plain OPEN would be sent as a list.
  EXPECT_EQ(g_open_ask_candidates, 0);
  net_close_server(nullptr);
  g_device_table = saved_table;
  g_device_count = saved_count;
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace
