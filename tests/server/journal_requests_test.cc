// The data server's side of its clients' logging: request 57 lets go of
// the record locks of the one channel it names, and the physical file of a
// linked channel, which the server opens on its internal channel, passes
// through the logging hook with its records naming the linked channel.
#include "dictionary/journal/journal.h"
#include "tests/server/dispatch_fixture.h"

namespace srvtest {
namespace {

// Record locks of one channel's file held by that channel.
int locks_of(uint16_t channel) {
  g_channel_no = channel;
  EXPECT_EQ(chan_table_op(1), 0);
  int n = 0;
  for (RecordLockNode* node = g_cur_file->lock_list; node != nullptr; node = node->next) {
    if (node->owner == channel) ++n;
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  return n;
}

// Two channels of one file each hold a record of a client's transaction:
// 57 for one of them leaves the other's record locked.
TEST_F(Dispatch, Request57ReleasesOnlyItsChannelsRecordLocks) {
  create("TWO", FILE_SORT, 4, 8, 10);
  ASSERT_EQ(open_channel(5, "TWO"), 0);
  ASSERT_EQ(open_channel(6, "TWO"), 0);
  ServerRequestHeader flags = rq(DS_REQUEST_LOGGING_FLAGS);
  flags.data_len = 2;  // a transaction has begun
  serve(flags);
  ASSERT_EQ(serve(rq(DS_REQUEST_WRITE, 5, RQ_OPT_KEY), key_data("AAAA", "11111111")), Bytes(4, 0));
  ASSERT_EQ(serve(rq(DS_REQUEST_WRITE, 6, RQ_OPT_KEY), key_data("BBBB", "22222222")), Bytes(4, 0));
  ASSERT_EQ(locks_of(5), 1);
  ASSERT_EQ(locks_of(6), 1);
  EXPECT_EQ(serve(rq(DS_REQUEST_RELEASE_LOCKS, 5)), Bytes(4, 0));
  EXPECT_EQ(locks_of(5), 0);
  EXPECT_EQ(locks_of(6), 1);
  EXPECT_EQ(serve(rq(DS_REQUEST_RELEASE_LOCKS, 6)), Bytes(4, 0));
  EXPECT_EQ(locks_of(6), 0);
}

// A transaction log of the server's own: a plain file written from 80.
class LinkedOpenLog : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    std::ofstream(dir_ / "TL", std::ios::binary) << std::string(LOGH_SIZE_BYTES, '\0');
    log_.data_handle = -1;
    log_.index_handle = -1;
    log_.device = &g_device_table[0];
    ASSERT_TRUE(file_os_open_path(&log_, (dir_ / "TL").c_str(), 2));
    ASSERT_EQ(jrn_grow_buffers(), 0);
    g_txn_log.file = &log_;
    g_txn_log.saved_position = g_txn_log.write_position = LOGH_SIZE_BYTES;
    g_log_flags = 0x01;
  }
  void TearDown() override {
    g_log_flags = 0;
    g_txn_log.file = nullptr;
    file_os_close(&log_);
    Dispatch::TearDown();
  }
  struct OpRecord {
    uint16_t channel;
    uint16_t op_channel;
    std::string name_tail;
  };
  // The "OP" records of the log, in order.
  std::vector<OpRecord> ops() {
    std::ifstream in(dir_ / "TL", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<OpRecord> out;
    size_t at = LOGH_SIZE_BYTES;
    while (at + JRN_RECORD_MIN <= log.size()) {
      const auto* r = reinterpret_cast<const uint8_t*>(log.data() + at);
      const uint32_t length = mem_load_be_dword(r);
      if (length == 0xFFFFFFFF || length < JRN_RECORD_MIN || length > log.size() - at) break;
      if (log.compare(at + JRH_TYPE, 2, "OP") == 0) {
        const uint32_t body_end = length - 3 - r[length - 1];
        const std::string body = log.substr(at + JRH_SIZE, body_end - JRH_SIZE);
        out.push_back({mem_load_be_word(r + JRH_CHANNEL), mem_load_be_word(r + JRH_OP_CHANNEL),
                       body.substr(body.size() - 4)});
      }
      at += length;
    }
    return out;
  }
  OpenFileState log_{};
};

TEST_F(LinkedOpenLog, AKeyedPhysicalFilesOpenIsLoggedUnderItsLinkedChannel) {
  create("LOGC", FILE_SORT, 4, 8, 10);
  create("PHYS", FILE_SORT, 6, 8, 10);
  create("MISC", FILE_SORT, 4, 8, 10);
  const std::string logic = "LOGC", phys = "PHYS", misc = "MISC";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 3), name_part(logic))[0], 0);
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 3, RQ_OPEN_LINK_KEYED), name_part(phys))[0], 0);
  // A plain open of the internal channel is system work: never logged.
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 0), name_part(misc))[0], 0);
  const std::vector<OpRecord> r = ops();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].channel, 3);
  EXPECT_EQ(r[0].name_tail, "LOGC");
  EXPECT_EQ(r[1].channel, CHAN_INTERNAL);
  EXPECT_EQ(r[1].op_channel, 3);
  EXPECT_EQ(r[1].name_tail, "PHYS");
  EXPECT_EQ(g_jrn_linked_channel, 0);
}

// An indexed link's physical file is marked not to be journaled outside a
// transaction, and its open writes no "OP".
TEST_F(LinkedOpenLog, AnIndexedPhysicalFileIsMarkedNotJournaled) {
  create("LOGC", FILE_SORT, 4, 8, 10);
  create("PHYS", FILE_SORT, 6, 8, 10);
  const std::string logic = "LOGC", phys = "PHYS";
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 4), name_part(logic))[0], 0);
  ASSERT_EQ(serve_open(rq(DS_REQUEST_OPEN, 4, RQ_OPEN_LINK_INDEXED), name_part(phys))[0], 0);
  EXPECT_EQ(ops().size(), 1u);
  g_channel_no = 4;
  ASSERT_EQ(chan_table_op(1), 0);
  EXPECT_EQ(g_cur_chan_ext.journal_flag, 1);
  EXPECT_EQ(g_cur_chan_ctx.journal_flag, 0);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  EXPECT_EQ(g_jrn_linked_channel, 0);
}

}  // namespace
}  // namespace srvtest
