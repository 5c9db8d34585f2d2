// Request 70: the client's session information, kept for the session and
// journaled as one "BI" record while the server journals.
#include "dictionary/journal/journal.h"
#include "dictionary/journal/journal_format.h"
#include "dictionary/journal/journal_reader.h"
#include "interpreter/task_id.h"
#include "tests/server/dispatch_fixture.h"

#include <sys/wait.h>

namespace {

using srvtest::Dispatch;
namespace fs = std::filesystem;

bool collect(const JournalRecordView& r, void* context) {
  static_cast<std::vector<JournalRecordView>*>(context)->push_back(r);
  return true;
}

class SessionInfo : public Dispatch {
 protected:
  // The records of the journal at path (their views point into bytes_).
  bool read_journal(const std::string& path, std::vector<JournalRecordView>* records) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t bad = 0;
    return jrn_read_journal(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(), collect, records,
                            &bad) == JRN_READ_OK;
  }
  std::string bytes_;
  void TearDown() override {
    if (g_journal_log.file != nullptr) jrn_close_journal();
    g_journal_active = 0;
    jrn_session_reset();
    Dispatch::TearDown();
  }
  Bytes send_info(const char* user) {
    uint8_t info[WIRE_INFO_SIZE];
    const size_t n = wire_put_client_info(info, "client-host", user);
    WireRequestParts p;
    p.fixed = {info, n};
    sent_.assign(info, info + WIRE_INFO_SIZE);  // the server keeps 92 bytes, zero-filled
    return serve(rq(DS_REQUEST_CLIENT_INFO), p);
  }
  Bytes sent_;
};

TEST_F(SessionInfo, KeptAlwaysAndJournaledOnlyWhileJournaling) {
  EXPECT_EQ(send_info("alice"), Bytes(4, 0));
  EXPECT_EQ(Bytes(g_srv_session_info, g_srv_session_info + sent_.size()), sent_);

  const std::string path = (dir_ / "J").string();
  std::ofstream(path, std::ios::binary).close();
  ASSERT_EQ(jrn_open_journal(path.c_str()), 1) << std::hex << g_io_status;
  g_journal_active = 1;
  EXPECT_EQ(send_info(""), Bytes(4, 0));  // no user name: "UNKNOWN"
  jrn_close_journal();
  g_journal_active = 0;
  std::vector<JournalRecordView> records;
  ASSERT_TRUE(read_journal(path, &records));
  int found = 0;
  for (const JournalRecordView& r : records) {
    if (std::string(r.type, 2) != "BI") continue;
    ++found;
    ASSERT_EQ(r.body_len, WIRE_INFO_SIZE);
    EXPECT_EQ(Bytes(r.body, r.body + r.body_len), sent_);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body) + WIRE_INFO_USER), "UNKNOWN");
  }
  EXPECT_EQ(found, 1);  // the first request, with journaling off, wrote none
}

// RELEASE in a program the server runs: a wrong argument closes nothing;
// a value ends the process with it, after the channels and the journal.
TEST_F(SessionInfo, ReleaseClosesTheJournalAndExitsWithItsValue) {
  const std::string path = (dir_ / "J").string();
  std::ofstream(path, std::ios::binary).close();
  ASSERT_EQ(jrn_open_journal(path.c_str()), 1) << std::hex << g_io_status;
  g_journal_active = 1;
  for (const char* bad : {"xx", "abc"}) {
    ValueCell* top = g_vstack_top - 1;
    val_set_string(top, bad, static_cast<uint32_t>(std::strlen(bad)));
    g_vstack_top = top;
    int raised = 0;
    try {
      verb_release_srv(top);
    } catch (const BasicError& e) {
      raised = e.number;
    }
    EXPECT_EQ(raised, std::strlen(bad) == 2 ? 13 : 46) << bad;
    EXPECT_NE(g_journal_log.file, nullptr);
    g_vstack_top = g_vstack_base;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ValueCell* top = g_vstack_top - 1;
    val_set_int(top, 5);
    g_vstack_top = top;
    g_token_handlers[TOK_RELEASE](top);
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  std::vector<JournalRecordView> records;
  ASSERT_TRUE(read_journal(path, &records));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(std::string(records.back().type, 2), "LC");  // the journal was closed
}

// LOGOPEN in the server: the session's slot of "Master.Log" names the
// transaction log by the server's own path of it (the language's form of
// the local path), never by a data server's name.
TEST_F(SessionInfo, MasterLogNamesTheLogByItsLocalPath) {
  char saved_config[sizeof g_path_config];
  std::snprintf(saved_config, sizeof saved_config, "%s", g_path_config);
  std::snprintf(g_path_config, sizeof g_path_config, "%s/", dir_.string().c_str());
  g_task_no = 6;
  ValueCell* top = g_vstack_top - 2;
  val_set_string(top + 1, "TPLOG", 5);
  val_set_string(top, "REWIND", 6);
  g_vstack_top = top;
  std::ofstream(dir_ / "TPLOG", std::ios::binary).close();
  int raised = 0;
  try {
    verb_logopen(top);
  } catch (const BasicError& e) {
    raised = e.number;
  }
  g_vstack_top = g_vstack_base;
  std::ifstream in(dir_ / "Master.Log", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // LOGCLOSE frees the slot again.
  ValueCell* none = g_vstack_top - 1;
  g_vstack_top = none;
  verb_logclose(none);
  g_vstack_top = g_vstack_base;
  std::snprintf(g_path_config, sizeof g_path_config, "%s", saved_config);
  g_task_no = 0;
  ASSERT_EQ(raised, 0);
  const uint64_t at = jrn_master_slot_offset(6);
  ASSERT_GE(all.size(), at + MASTER_SLOT_SIZE);
  std::string local = "C:" + (dir_ / "TPLOG").string();
  for (char& c : local) {
    if (c == '/') c = '\\';
  }
  EXPECT_EQ(all.substr(at, MASTER_SLOT_SIZE), local + std::string(MASTER_SLOT_SIZE - local.size(), '\0'));
}

}  // namespace
