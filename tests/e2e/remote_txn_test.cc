// A transaction log on a data server's disk, with vellum against a real
// QVSERV: the log's records are written through the server into its file,
// which the transaction-log reader checks afterwards; a transaction a
// killed client left unfinished there is found through the server by the
// next LOGOPEN; this task's Master.Log slot names the log by the server's
// prefix and the name the server knows it by.
#include <string>

#include "dictionary/journal/journal_format.h"
#include "dictionary/journal/txn_scan.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

int64_t read_bytes(void* context, uint64_t offset, uint8_t* out, uint32_t n) {
  const auto* s = static_cast<const std::string*>(context);
  if (offset > s->size()) return -1;
  const uint64_t k = std::min<uint64_t>(n, s->size() - offset);
  std::memcpy(out, s->data() + offset, k);
  return static_cast<int64_t>(k);
}

// The types of the records of a transaction log, in order, up to its end
// marker; empty when a record's framing is unsound.
std::vector<std::string> log_types(const std::string& bytes, TxnLogReport* report) {
  std::vector<std::string> out;
  txn_scan_log(read_bytes, const_cast<std::string*>(&bytes), bytes.size(), report);
  uint64_t at = LOGH_SIZE_BYTES;
  while (at + JRN_RECORD_MIN <= report->end) {
    const auto* r = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    const uint32_t length = static_cast<uint32_t>(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3];
    out.emplace_back(reinterpret_cast<const char*>(r + JRH_TYPE), 2);
    if (out.back() == "WR" || out.back() == "IN" || out.back() == "RM") {
      TxnImage v;
      if (!txn_parse_image(r, length, &v)) return {};
    }
    at += length;
  }
  return out;
}

class RemoteTxn : public E2e {
 protected:
  void SetUp() override {
    E2e::SetUp();
    srv_ = server_folder("srv");
    port_ = start_server(srv_);
    client("SV:127.0.0.1:" + std::to_string(port_) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv_) + "\n");
  }
  fs::path srv_;
  uint16_t port_ = 0;
};

TEST_F(RemoteTxn, TheLogsRecordsGoToTheServersFile) {
  const Session s = vellum(R"S(DIRECT "DI",6,20,20
DIRECT "D2",6,20,20
TEXT "TL"
LOGOPEN "TL","REWIND"
OPEN (1)"DI"
TRANSACTIONBEGIN
WRITE (1,KEY="A1")"one"
WRITE (1,KEY="A2")"two"
COMMIT
TRANSACTIONBEGIN
OPEN (2)"D2"
WRITE (1,KEY="A1")"uno"
REMOVE (1,KEY="A2")
WRITE (2,KEY="B1")"bee"
ROLLBACK
READ (1,KEY="A1")R$; PRINT "A1=",R$
READ (1,KEY="A2")R$; PRINT "A2=",R$
TRANSACTIONBEGIN
WRITE (1,KEY="A3")"three"
COMMIT
LOGCLOSE
PRINT "end"
)S");
  EXPECT_NE(s.output.find("A1=one"), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("A2=two"), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("end"), std::string::npos) << s.output;
  EXPECT_EQ(s.output.find("ERROR"), std::string::npos) << s.output;
  wait_sessions_ended();
  const std::string log = read(srv_ / "TL");
  ASSERT_GE(log.size(), LOGH_SIZE_BYTES + 4u);
  EXPECT_EQ(log[LOGH_M], 'M');
  EXPECT_EQ(log[LOGH_KIND], 'r');
  TxnLogReport report;
  const std::vector<std::string> types = log_types(log, &report);
  // The opening records and the file's "OP"; the first transaction gave
  // its place to the second, which opened a file and so stays: its "TB",
  // the file's "OP", the changes with their images, "TR"; then "LC".
  EXPECT_EQ(types, (std::vector<std::string>{"LO", "OP", "TB", "OP", "WR", "RM", "IN", "TR", "LC"}));
  EXPECT_EQ(report.state, TXN_LOG_FINISHED);
  EXPECT_EQ(log.substr(report.end, 4), std::string(4, '\xFF'));
}

// A client killed inside a transaction: its log on the server holds the
// changes without an end, and the next LOGOPEN of it, reading through the
// server, refuses with 65 and leaves the log as it was.
TEST_F(RemoteTxn, AnUnfinishedTransactionOnTheServerIsFoundThroughIt) {
  const Session killed = vellum(R"S(DIRECT "DI",6,20,20
TEXT "TL"
LOGOPEN "TL","REWIND"
OPEN (1)"DI"
TRANSACTIONBEGIN
WRITE (1,KEY="A1")"one"
SYSTEM "kill -9 $PPID"
PRINT "NOT KILLED"
)S");
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.output;
  wait_sessions_ended();
  const std::string before = read(srv_ / "TL");
  TxnLogReport report;
  log_types(before, &report);
  ASSERT_EQ(report.state, TXN_LOG_UNFINISHED);

  // The Master.Log slot of the task names the log by the server prefix
  // and the name the server knows it by.
  const std::string master = read(root_ / "cfg" / "Master.Log");
  const std::string want = "SV:" + lang(srv_ / "TL");
  EXPECT_NE(master.find(want + std::string(1, '\0')), std::string::npos) << want;

  const Session s = vellum("LOGOPEN \"TL\",\"REWIND\"\nPRINT \"after\"\n");
  EXPECT_NE(s.output.find("ERROR=65 "), std::string::npos) << s.output;
  wait_sessions_ended();
  EXPECT_EQ(read(srv_ / "TL"), before);
}

}  // namespace
}  // namespace e2e
