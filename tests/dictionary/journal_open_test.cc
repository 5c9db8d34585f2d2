// The journal's records of channels and sorts, its channel entry,
// Master.Log, and logs on data-server disks through a fake net_request.
#include "dictionary/journal/transaction.h"
#include "interpreter/os_env.h"
#include "interpreter/server_requests.h"
#include "remote/remote.h"
#include "tests/dictionary/journal_fixture.h"

namespace journal_test {
namespace {

// Operations that reached fake_driver, in call order; SetUp empties it, so a size check counts one
// test's calls.
std::vector<uint32_t> g_calls;
// Stands in for a file driver: it notes the operation and clears the status, so the call succeeds
// without touching a file and what gets logged depends on the hooks around it.
void fake_driver() {
  g_calls.push_back(g_io_op);
  g_io_status = 0;
}

// Builds binary text from integers. Unlike a conversion from a plain literal, it does not stop at
// a zero byte, and the cast admits values above 127 such as 0xE8.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A sort "BYNAME" with duplicates: field 3 from 1 for 10 ascending, and
// field 0 from 5 for 2 descending.
IsamKeyDescriptor SortKey(const char* name, bool duplicates) {
  IsamKeyDescriptor d{};
  // The name field is padded with blanks, not zeros; Description pads its expected name the same
  // way to 20 characters.
  std::memset(d.name, ' ', sizeof d.name);
  std::memcpy(d.name, name, std::strlen(name));
  d.flags = duplicates ? KEY_DUPLICATES : 0;
  d.parts = 2;
  // Offsets here count from 0 while the logged description counts from 1: offset 0 is written as
  // position 1, and offset 4 of the next part as position 5.
  d.part[0] = IsamKeyPart{0, 10, 0, 3};
  d.part[1] = IsamKeyPart{4, 2, PART_DESCENDING, 0};
  return d;
}

// The expected bytes of SortKey's description: a 20-character name, the duplicates letter ('D' or
// 'U'), the part count 2, then 8 bytes per part holding field, two-byte position, length, order
// letter and three zeros. That makes 20 + 1 + 1 + 16 = 38 bytes.
std::string Description(const char* name, char dup) {
  std::string out(name);
  out.resize(20, ' ');
  out += dup;
  out += Bytes({2, 3, 0, 1, 10, 'A', 0, 0, 0, 0, 0, 5, 2, 'D', 0, 0, 0});
  return out;
}

// Fixture for records about channels. Its channels have file states and paths but no real files
// behind them, since fake_driver answers their driver calls.
class OpenRecordsTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    ASSERT_EQ(chan_table_setup(8), 0);
    g_calls.clear();
  }
  // Saves a channel with its file in the index.
  OpenFileState* AddChannel(uint16_t channel, const std::string& path, void (*arrange)(ChannelContext&)) {
    // Fills the current-channel globals by hand and saves them under the channel number with
    // chan_table_op(2). The globals stay set afterwards, so the channel added last is still the
    // current one when this returns.
    OpenFileState* s = State(path);
    std::snprintf(s->full_path, sizeof s->full_path, "%s", path.c_str());
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = s->device;
    g_cur_driver = fake_driver;
    // Runs after the context was zeroed and before the save, so a channel differs from an all-zero
    // context only by the globals set here and by what the callback sets.
    arrange(g_cur_chan_ctx);
    g_channel_no = channel;
    EXPECT_EQ(chan_table_op(2), 0);
    return s;
  }
};

// Opens four channels of different kinds before the journal, so that opening it has to write one
// "OP" for each, between its own "LO" and "TB".
TEST_F(OpenRecordsTest, JournalOpenNamesEveryOpenChannelAndRegistersChannel65533) {
  AddChannel(5, "/d/SIZED", [](ChannelContext& c) {
    c.size_given = 1;
    c.rec_len = 300;
  });
  AddChannel(6, "/d/TEXT", [](ChannelContext& c) { c.driver = file_text_driver; });
  AddChannel(7, "/d/LINKED", [](ChannelContext& c) {
    c.linked = 1;
    c.dlink = 1;
  });
  AddChannel(8, "/d/PLAIN", [](ChannelContext&) {});
  // A channel number none of the four uses: walking the channels must put the caller's number
  // back.
  g_channel_no = 2;
  OpenJournal();
  EXPECT_EQ(g_channel_no, 2);
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  ASSERT_EQ(Types(r), (std::vector<std::string>{"LO", "OP", "OP", "OP", "OP", "TB"}));
  EXPECT_EQ(r.records[1].channel, 5);
  // The size after the letter is big-endian: 1 * 256 + 44 = 300, the record length given for this
  // channel.
  EXPECT_EQ(Body(r.records[1]), Bytes({'I', 1, 44}) + "/d/SIZED");
  EXPECT_EQ(Body(r.records[2]), Bytes({'T', 0, 0}) + "/d/TEXT");
  // With both linked and dlink set the letter is 'D', and eight more bytes, zero here, come before
  // the path.
  EXPECT_EQ(Body(r.records[3]), Bytes({'D', 0, 0}) + std::string(8, '\0') + "/d/LINKED");
  EXPECT_EQ(Body(r.records[4]), Bytes({0, 0, 0}) + "/d/PLAIN");
  EXPECT_EQ(r.records[4].channel, 8);

  g_channel_no = CHAN_JOURNAL;
  // The lookup goes by g_channel_no, which is why the number is switched to the journal's channel
  // first and back to 2 afterwards.
  ChannelIndexEntry* e = chan_index_lookup();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->block->file, g_journal_log.file);
  EXPECT_EQ(e->block->file_type, FILE_TEXT);
  g_channel_no = 2;
  // A second journal open (another log opening later) skips the logs'
  // own channels.
  g_cur_log = &g_journal_log;
  jrn_log_open_channels(&g_journal_log);
  g_cur_log = nullptr;
  // Six records from the open plus one "OP" for each of the four data channels; the journal's own
  // channel, by now in the index, adds none.
  EXPECT_EQ(ReadJournal().records.size(), 10u);

  jrn_close_journal();
  g_channel_no = CHAN_JOURNAL;
  // Closing must take the channel entry out as well, or the index would go on naming a file state
  // that has been given back.
  EXPECT_EQ(chan_index_lookup(), nullptr);
}

// Makes the same driver call twice, before and after a transaction log is attached, and checks
// that the second call alone leaves an "OP", in that log and not in the journal.
TEST_F(OpenRecordsTest, AnOpenIsRecordedInTheTransactionLogOnlyWhileItIsOpen) {
  OpenJournal();
  OpenFileState* data = AddChannel(9, "/d/DATA", [](ChannelContext&) {});
  g_channel_no = 9;
  // Makes channel 9 current again from its saved entry, because opening the log in between changed
  // nothing the test may rely on.
  ASSERT_EQ(chan_table_op(1), 0);
  g_stmt_opcode = 0x20;
  g_cur_driver = fake_driver;
  EXPECT_EQ(chan_driver_call(CHAN_OP_COMPLETE_OPEN), 0u);  // no transaction log: nothing
  // The transaction log: a plain file written from offset 80.
  Write("T", std::string(80, '\0'));
  OpenFileState* txn = State("T");
  ASSERT_TRUE(file_os_open_path(txn, Path("T").c_str(), 2));
  // Attaches the log by hand instead of starting a transaction; the file, the write position and
  // the flags are what this test sets up for the hook.
  g_txn_log.file = txn;
  g_txn_log.write_position = 80;
  // Bit 3 is the journal's flag; bit 0 is added here together with the transaction log.
  g_log_flags = 0x09;
  // The driver call has to run on the data file, not on the log file just opened.
  g_cur_file = data;
  EXPECT_EQ(chan_driver_call(CHAN_OP_COMPLETE_OPEN), 0u);
  g_stmt_opcode = 0;
  // The driver ran both times, so the missing record of the first call is the hook's decision and
  // not a skipped operation.
  EXPECT_EQ(g_calls.size(), 2u);
  const std::string log = Read("T");
  // Checked first so that the substr calls below stay inside the text: 80 bytes of header, a
  // smallest record and the 4-byte end marker.
  ASSERT_GE(log.size(), 80u + JRN_RECORD_MIN + 4);
  const std::string rec = log.substr(80);
  // The type stands at bytes 6 and 7 of a record and the body starts at byte 18; the 10 bytes
  // compared are three zeros and the 7 characters of the path.
  EXPECT_EQ(rec.substr(6, 2), "OP");
  EXPECT_EQ(rec.substr(18, 10), Bytes({0, 0, 0}) + "/d/DATA");
  EXPECT_EQ(rec.substr(rec.size() - 4), "\xFF\xFF\xFF\xFF");
  // The saved position moved past it: it outlives the transaction.
  EXPECT_EQ(g_txn_log.saved_position, log.size() - 4);
  EXPECT_EQ(Types(ReadJournal()), (std::vector<std::string>{"LO", "TB"}));
  g_txn_log.file = nullptr;
}

// Checks one key description alone, then the records of adding a sort and of creating a file,
// where the descriptions follow the path.
TEST_F(OpenRecordsTest, SortRecordsCarryKeyDescriptions) {
  OpenJournal();
  IsamCreateBlock block{};
  block.keys[0] = SortKey("BYNAME", true);
  block.keys[1] = SortKey("BYCODE", false);
  block.indexes = 2;
  block.max_records = 1000;
  block.rec_len = 120;
  block.node_size = 1024;
  // 22 is the fixed part of a description (20 for the name, one for duplicates, one for the part
  // count); each part adds 8.
  uint8_t out[22 + 8 * ISAM_MAX_PARTS];
  ASSERT_EQ(jrn_key_description(&block.keys[0], out), 38u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 38), Description("BYNAME", 'D'));

  OpenFileState* s = AddChannel(3, "/d/PAIR", [](ChannelContext&) {});
  // The state points at a block on this function's stack, so the pointer is cleared at the end,
  // before the block goes away.
  s->sort_table = reinterpret_cast<uint8_t*>(&block);
  g_channel_no = 3;
  ASSERT_EQ(chan_table_op(1), 0);
  g_log_flags = 0x08;
  struct Row {
    uint32_t op;
    uint8_t type;
    const char* record;
    std::string body;
  } rows[] = {
      {CHAN_OP_ADD_SORT, FILE_MSORT, "AS", std::string("/d/PAIR\0", 8) + Description("BYNAME", 'D')},
      {CHAN_OP_CREATE, FILE_MSORT, "CM",
       Bytes({0, 0, 3, 0xE8, 0, 0, 0, 120, 4, 0}) + std::string("/d/PAIR\0", 8) + Description("BYNAME", 'D') +
           Description("BYCODE", 'U')},
      {CHAN_OP_CREATE, FILE_SISAM, "CT",
       Bytes({0, 0, 3, 0xE8, 0, 0, 0, 120, 4, 0}) + std::string("/d/PAIR\0", 8) + Description("BYNAME", 'D') +
           Description("BYCODE", 'U')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    // The two create rows share one operation and one body; the file type alone decides between
    // "CM" and "CT".
    g_cur_file_type = row.type;
    g_io_status = 0;
    EXPECT_EQ(chan_driver_call(row.op), 0u);
    ReadBack r = ReadJournal();
    ASSERT_EQ(r.fault, JRN_READ_OK);
    EXPECT_EQ(Type(r.records.back()), row.record);
    EXPECT_EQ(Body(r.records.back()), row.body);
  }
  s->sort_table = nullptr;
}

// A device, a folder and a missing name are each refused, and a refusal must leave neither a
// journal file nor a log flag behind, or later statements would try to write records.
TEST_F(OpenRecordsTest, OnlyAPlainFileOpensAsTheJournal) {
  ASSERT_EQ(mkdir(Path("DIR").c_str(), 0700), 0);
  for (const std::string& path : {std::string("/dev/null"), Path("DIR"), Path("MISSING")}) {
    SCOPED_TRACE(path);
    std::snprintf(g_log_name, sizeof g_log_name, "%s", path.c_str());
    EXPECT_EQ(jrn_open_journal(path.c_str()), 0);
    EXPECT_NE(g_io_status & ERRF_FAILED, 0u);
    EXPECT_EQ(g_journal_log.file, nullptr);
    EXPECT_EQ(g_log_flags, 0);
  }
}

TEST_F(OpenRecordsTest, TheJournalIsFoundByTheDiskSearchAndNeverOpenedTwice) {
  // A second disk after the PREFIX disk: a relative name is searched for
  // on the disks in table order, as OPEN searches.
  DeviceEntry disks[2] = {prefix_disk_, disk_};
  ASSERT_EQ(mkdir(Path("d1").c_str(), 0700), 0);
  disks[1].in_use = 1;
  std::memcpy(disks[1].name, "D1", 2);
  const std::string d1 = Path("d1");
  std::snprintf(disks[1].argument, sizeof disks[1].argument, "%s", d1.c_str());
  disks[1].argument_length = static_cast<uint8_t>(d1.size());
  disks[0].argument_length = 0;  // the PREFIX disk finds only absolute names
  g_device_table = disks;
  g_device_count = 2;
  Write("d1/JR", "");
  std::snprintf(g_log_name, sizeof g_log_name, "%s", Path("d1/JR").c_str());
  // The open gets the bare name, which is found through D1's folder, while g_log_name holds the
  // full path of the same file.
  ASSERT_EQ(jrn_open_journal("JR"), 1) << std::hex << g_io_status;
  ASSERT_NE(g_journal_log.file, nullptr);
  EXPECT_EQ(g_journal_log.file->lock_base, LOCK_BASE_HIGH);
  EXPECT_EQ(g_journal_log.file->use_count, 1u);
  Journal("ER", "/d/X");

  // The journal's own name again: the session has it open, so the second
  // open is refused and the first journal goes on untouched.
  const std::string before = Read("d1/JR");
  EXPECT_EQ(jrn_open_journal("JR"), 0);
  EXPECT_NE(g_io_status & ERRF_FAILED, 0u);
  EXPECT_EQ(Read("d1/JR"), before);
  EXPECT_EQ(g_journal_log.file->use_count, 1u);
  EXPECT_GE(g_journal_log.file->data_handle, 0);
  Journal("IF", "/d/Y");
  // Kept because closing clears g_journal_log.file; the state itself stays in the table, so its
  // fields can still be read.
  OpenFileState* js = g_journal_log.file;
  jrn_close_journal();
  EXPECT_EQ(js->use_count, 0u);
  EXPECT_EQ(js->in_use, 0);
  EXPECT_EQ(js->data_handle, -1);
  EXPECT_EQ(g_journal_log.file, nullptr);
  ReadBack r = ReadJournal("d1/JR");
  ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
  // One unbroken sequence: the refused second open added no "LO" or "TB" of its own.
  EXPECT_EQ(Types(r), (std::vector<std::string>{"LO", "TB", "ER", "IF", "TC", "LC"}));
  // Closed, the state went back to the table: every state is free again.
  uint32_t free_states = 0;
  // Walks the free list and compares its length with the size of the table, which would show a
  // state lost by the refused open or by the close.
  for (OpenFileState* f = g_fdt_free_head; f != nullptr; f = f->free_link) ++free_states;
  EXPECT_EQ(free_states, g_fdt_count);
  // The disks array is local, so the global table must point back at the fixture's disk before the
  // function returns.
  g_device_table = &prefix_disk_;
  g_device_count = 1;
}

// Fixture for Master.Log, which holds one slot of MASTER_SLOT_SIZE bytes per task code with the
// name of that task's log. The configuration path is redirected into the test folder and put back
// in TearDown.
class MasterLogTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    std::snprintf(saved_config_, sizeof saved_config_, "%s", g_path_config);
    std::snprintf(g_path_config, sizeof g_path_config, "%s/", Path("").c_str());
    log_ = State("TPLOG");
  }
  void TearDown() override {
    std::snprintf(g_path_config, sizeof g_path_config, "%s", saved_config_);
    g_task_no = 0;
    JournalFixture::TearDown();
  }
  // Opens Master.Log, then writes the slot of g_task_no. The name is taken from the current file's
  // full_path, so log_ is made current after the open. A failed open returns its status and writes
  // nothing.
  ErrorFlagWord WriteSlot(const std::string& name) {
    if (jrn_open_master_log() != 0) return g_io_status;
    std::snprintf(log_->full_path, sizeof log_->full_path, "%s", name.c_str());
    g_cur_file = log_;
    return jrn_write_master_slot();
  }
  // Returns a task's whole slot, or an empty string when the file ends before the slot does.
  std::string Slot(int32_t task) {
    std::string all = Read("Master.Log");
    const uint64_t at = jrn_master_slot_offset(task);
    return at + MASTER_SLOT_SIZE <= all.size() ? all.substr(at, MASTER_SLOT_SIZE) : std::string();
  }
  char saved_config_[sizeof g_path_config];
  OpenFileState* log_ = nullptr;
};

TEST_F(MasterLogTest, CreateReopenSlotsAndFree) {
  g_task_no = 37;  // a two-character id's code
  ASSERT_EQ(WriteSlot("/logs/TPLOG.T1"), 0u);
  const std::string header = Read("Master.Log").substr(0, LOGH_SIZE_BYTES);
  // After four zero bytes the header has 0, 1, 0, 1 and the letters "Mm" at offsets 4 to 9.
  EXPECT_EQ(header.substr(4, 6), std::string("\0\1\0\1Mm", 6));
  EXPECT_EQ(header.substr(0, 4), std::string(4, '\0'));
  EXPECT_EQ(Slot(37), "/logs/TPLOG.T1" + std::string(MASTER_SLOT_SIZE - 14, '\0'));
  // Reopened, the header stays and another slot is written beside.
  g_task_no = 38;
  ASSERT_EQ(WriteSlot("/logs/OTHER"), 0u);
  EXPECT_EQ(Read("Master.Log").substr(0, LOGH_SIZE_BYTES), header);
  EXPECT_EQ(Slot(37).substr(0, 14), "/logs/TPLOG.T1");
  g_task_no = 37;
  jrn_free_master_slot();
  // Freeing clears just the first byte; the rest of the old name stays, so a slot counts as free
  // by its leading zero.
  EXPECT_EQ(Slot(37)[0], '\0');
  EXPECT_EQ(Slot(37).substr(1, 13), "logs/TPLOG.T1");
  EXPECT_EQ(Slot(38).substr(0, 11), "/logs/OTHER");
}

TEST_F(MasterLogTest, TheHighestTaskCodeHasItsOwnSlotPast3GB) {
  // Four 6-bit digits of 62 each: 62 * (1 + 64 + 4096 + 262144) = 16510910. Its slot starts at 80
  // + 194 * 16510910 = 3203116620, beyond the range of a signed 32-bit offset.
  const int32_t highest = 62 | 62 << 6 | 62 << 12 | 62 << 18;
  EXPECT_EQ(jrn_master_slot_offset(highest), 80u + 194ull * 16510910u);
  g_task_no = highest;
  ASSERT_EQ(WriteSlot("/logs/TPLOG.zzzz"), 0u);
  struct stat st;
  ASSERT_EQ(stat(Path("Master.Log").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), jrn_master_slot_offset(highest) + MASTER_SLOT_SIZE);
  // One byte more than the 16-character name, so the zero fill ends the string. The slot is read
  // with pread because Slot would load more than 3 GB into memory.
  char name[17] = {};
  const int fd = open(Path("Master.Log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, name, 16, static_cast<off_t>(jrn_master_slot_offset(highest))), 16);
  close(fd);
  EXPECT_STREQ(name, "/logs/TPLOG.zzzz");
}

TEST_F(MasterLogTest, RefusalsAndFailures) {
  g_task_no = 5;
  // A name that would run into the next task's slot is refused whole.
  EXPECT_EQ(WriteSlot("/" + std::string(193, 'n')), ERRF_FAILED | ERRF_NAME_OR_KEY);
  EXPECT_EQ(err_flags_to_basic(ERRF_FAILED | ERRF_NAME_OR_KEY), 10);
  EXPECT_EQ(Slot(5), "");
  EXPECT_EQ(WriteSlot(std::string(193, 'n')), 0u);  // 193 bytes and the zero fit
  // A wrong header: corruption (7), the file closed.
  std::string all = Read("Master.Log");
  // Offset 9 is the 'm' of "Mm" in the header; one wrong letter is enough for the file to be
  // refused.
  all[9] = 'r';
  Write("Master.Log", all);
  EXPECT_EQ(jrn_open_master_log(), 1);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_CORRUPT);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 7);
  EXPECT_LT(jrn_master_state()->data_handle, 0);
  // Held by another task: busy.
  all[9] = 'm';
  Write("Master.Log", all);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child opens Master.Log and keeps it open while it sleeps in pause. It reports through the
  // pipe, so the parent tries its own open only once the file is held. The child leaves through
  // _exit, which keeps it from running the test program's exit handlers.
  const pid_t child = fork();
  if (child == 0) {
    os_set_pause_hook(nullptr);
    if (jrn_open_master_log() != 0) _exit(1);
    const char b = 1;
    if (write(ready[1], &b, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  // With no waiting time the open gives up on the held file instead of waiting for it.
  g_waitlock = 0;
  EXPECT_EQ(jrn_open_master_log(), 1);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_TIMEOUT);  // 0x40001000: busy
  kill(child, SIGKILL);
  // Waiting for the child to end makes sure its hold on the file is gone before the test goes on.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // No configuration folder: made, as a first program keeping settings
  // would; a folder whose parent is missing is not found.
  std::snprintf(g_path_config, sizeof g_path_config, "%s/none/deeper/", Path("").c_str());
  EXPECT_EQ(jrn_open_master_log(), 1);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_NOT_FOUND);
  std::snprintf(g_path_config, sizeof g_path_config, "%s/none/", Path("").c_str());
  EXPECT_EQ(jrn_open_master_log(), 0);
  EXPECT_TRUE(Exists("none/Master.Log"));
  jrn_write_master_slot();
}

// ---- logs on data-server disks ------------------------------------------------

struct Sent {
  int code;
  uint64_t offset;
  uint32_t length;
  uint32_t flags;
  uint32_t arg;
};
std::vector<Sent> g_sent;
std::string g_remote_file;   // the server's file
// Makes the fake answer lock requests with 0, which means refused.
bool g_refuse_lock = false;
// Owns the bytes of the last read reply; g_ds_extra points into it after the fake has returned, so
// it cannot be a local variable.
std::string g_read_reply;

// Plays the server on g_remote_file. It notes the request first, then answers through the globals:
// a lock with 1 or 0, a read or write with the number of bytes moved, the size in g_ds_size. The
// return value is always 0, so a refused lock shows only in the reply value.
ErrorFlagWord fake_request(void*, int code) {
  g_sent.push_back(Sent{code, g_ds_offset, g_ds_extra_len, g_log_flags, g_ds_arg});
  g_ds_reply_value = 0;
  switch (code) {
    case DS_REQUEST_LOG_LOCK: g_ds_reply_value = g_refuse_lock ? 0 : 1; break;
    case DS_REQUEST_LOG_SIZE: g_ds_size = static_cast<uint32_t>(g_remote_file.size()); break;
    case DS_REQUEST_LOG_READ:
      // The copy stops at the end of the file, so the reply value can be smaller than the length
      // asked for.
      g_read_reply.assign(g_remote_file, g_ds_offset, g_ds_extra_len);
      g_ds_extra = reinterpret_cast<uint8_t*>(g_read_reply.data());
      g_ds_reply_value = static_cast<uint32_t>(g_read_reply.size());
      break;
    case DS_REQUEST_LOG_WRITE:
      // Growing the file first lets a write reach past the end; the replace then swaps equal
      // lengths and leaves the bytes around it alone.
      if (g_remote_file.size() < g_ds_offset + g_ds_extra_len) g_remote_file.resize(g_ds_offset + g_ds_extra_len);
      g_remote_file.replace(g_ds_offset, g_ds_extra_len, reinterpret_cast<const char*>(g_ds_extra),
                            g_ds_extra_len);
      g_ds_reply_value = g_ds_extra_len;
      break;
    default: break;
  }
  return 0;
}

class RemoteLogTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    g_sent.clear();
    g_remote_file.clear();
    g_refuse_lock = false;
    old_request_ = g_jrn_net_request;
    g_jrn_net_request = fake_request;
    std::memset(&server_, 0, sizeof server_);
    std::memcpy(server_.name, "D5", 2);
    // The device class marks the disk as a data server's; the log file's state is made on this
    // device, which leads its reads and writes to the request hook.
    server_.device_class = DEVCLASS_SERVER;
    state_ = State("JOURNAL", &server_);
    std::snprintf(state_->full_path, sizeof state_->full_path, "JOURNAL");
  }
  void TearDown() override {
    g_jrn_net_request = old_request_;
    JournalFixture::TearDown();
  }
  std::vector<int> Codes() const {
    std::vector<int> out;
    for (const Sent& s : g_sent) out.push_back(s.code);
    return out;
  }
  ReadBack ReadRemote() {
    ReadBack r;
    // The journal is read from a copy kept in the result, so later requests that change
    // g_remote_file do not disturb it.
    r.bytes = g_remote_file;
    r.fault = jrn_read_journal(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size(), collect, &r,
                               &r.bad);
    return r;
  }
  // A channel whose file lies on the server, saved in the index.
  void AddServerChannel(uint16_t channel) {
    OpenFileState* s = State("DATA", &server_);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = s;
    g_cur_device = &server_;
    g_channel_no = channel;
    ASSERT_EQ(chan_table_op(2), 0);
  }
  DeviceEntry server_;
  OpenFileState* state_ = nullptr;
  ErrorFlagWord (*old_request_)(void*, int) = nullptr;
};

TEST_F(RemoteLogTest, OpenRecordsAndCloseGoThroughTheServer) {
  // The tests here open the journal on a ready state, without the disk search, and grow the record
  // buffers themselves beforehand.
  ASSERT_EQ(jrn_grow_buffers(), 0);
  ASSERT_EQ(jrn_open_journal_on(state_), 1) << std::hex << g_io_status;
  // Register (lock, size, write header, release); "LO" as a record; the
  // flags with bit 3; "TB"; the flags again.
  const std::vector<int> open = {50, 53, 55, 51, 50, 53, 55, 51, 56, 50, 53, 55, 51, 56};
  EXPECT_EQ(Codes(), open);
  EXPECT_EQ(g_sent[8].flags & 0x08, 0x08u);
  EXPECT_EQ(g_sent[2].offset, 0u);
  EXPECT_EQ(g_sent[2].length, LOGH_SIZE_BYTES);
  EXPECT_EQ(g_sent[6].offset, LOGH_SIZE_BYTES);  // "LO" at the end the server gave
  EXPECT_EQ(g_sent[3].offset, 0u);               // the block is cleared after each
  ReadBack r = ReadRemote();
  ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
  EXPECT_EQ(Types(r), (std::vector<std::string>{"LO", "TB"}));

  // A second task reads the header (54) and takes the next counter.
  g_sent.clear();
  // Forgets the session without closing the journal, so this process can act as a second task
  // while the server's file stays as it was.
  jrn_session_reset();
  ASSERT_EQ(jrn_grow_buffers(), 0);
  ASSERT_EQ(jrn_open_journal_on(state_), 1);
  const std::vector<int> codes = Codes();
  ASSERT_GE(codes.size(), 5u);
  // The file is no longer empty, so a header read (54) comes between the size and the header
  // write.
  EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + 5), (std::vector<int>{50, 53, 54, 55, 51}));
  EXPECT_EQ(g_journal_counter, 1u);
  // The counter is the big-endian number in the header's first four bytes; the first task left 0
  // there and the second stores 1.
  EXPECT_EQ(mem_load_be_dword(reinterpret_cast<const uint8_t*>(g_remote_file.data())), 1u);

  g_sent.clear();
  Journal("ER", "/d/X");
  EXPECT_EQ(Codes(), (std::vector<int>{50, 53, 55, 51}));
  g_sent.clear();
  jrn_close_journal();
  // "TC" and "LC" take one lock, size, write and release round each; the flags go last, with bit 3
  // cleared.
  EXPECT_EQ(Codes(), (std::vector<int>{50, 53, 55, 51, 50, 53, 55, 51, 56}));
  EXPECT_EQ(g_sent.back().flags & 0x08, 0u);
  // The first session has no "TC" or "LC" because it was reset and not closed.
  EXPECT_EQ(Types(ReadRemote()), (std::vector<std::string>{"LO", "TB", "LO", "TB", "ER", "TC", "LC"}));
}

TEST_F(RemoteLogTest, ARefusedLockWritesNothingAndReportsPosition18) {
  ASSERT_EQ(jrn_grow_buffers(), 0);
  ASSERT_EQ(jrn_open_journal_on(state_), 1);
  const std::string before = g_remote_file;
  g_sent.clear();
  g_refuse_lock = true;
  Journal("ER", "/d/X");
  // After a refusal nothing else is sent, not even a release, since no lock was obtained.
  EXPECT_EQ(Codes(), std::vector<int>{50});
  EXPECT_EQ(g_remote_file, before);
  const std::string report = Read("J.errlog");
  EXPECT_NE(report.find("Debug position is 18\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Log entry type is ER\n"), std::string::npos);
}

// A transaction log on a data-server disk: each record one request 55 at
// the write position with the end marker after it, which the next record
// overwrites; a short write comes back as the status with nothing moved;
// each data-server channel's record locks go with 57 naming the channel.
TEST_F(RemoteLogTest, ATransactionLogOnTheServerIsWrittenThroughRequests) {
  ASSERT_EQ(jrn_grow_buffers(), 0);
  ASSERT_EQ(chan_table_setup(8), 0);
  // Zero bytes stand where the log's header would be, so the first record starts at
  // LOGH_SIZE_BYTES.
  g_remote_file.assign(LOGH_SIZE_BYTES, '\0');
  g_txn_log.file = state_;
  g_txn_log.saved_position = g_txn_log.write_position = LOGH_SIZE_BYTES;
  g_channel_no = CHAN_TXN_LOG;
  // The body holds the letter, five zeros, the key length 2, then one section whose two-byte
  // length counts itself: 2 + 2 for "K1" + 3 for "new" = 7.
  const std::string body = "T" + std::string(5, '\0') + "\2" + Bytes({0, 7}) + "K1new";
  const auto* b = reinterpret_cast<const uint8_t*>(body.data());
  EXPECT_EQ(txn_log_image("TB", b, 0), 0u);
  const uint32_t tb = g_txn_log.record_length;
  EXPECT_EQ(tb, 21u + 7u);  // "TESTPRG" in the trailer
  EXPECT_EQ(txn_log_image("IN", b, static_cast<uint32_t>(body.size())), 0u);
  const uint32_t in = g_txn_log.record_length;
  ASSERT_EQ(Codes(), (std::vector<int>{55, 55}));
  EXPECT_EQ(g_sent[0].offset, LOGH_SIZE_BYTES);
  // The request carries the record and its 4-byte end marker, but record_length leaves the marker
  // out. The next record therefore starts at 80 + 28 = 108, on top of the old marker.
  EXPECT_EQ(g_sent[0].length, tb + 4);
  EXPECT_EQ(g_sent[1].offset, LOGH_SIZE_BYTES + tb);
  EXPECT_EQ(g_txn_log.last_position, LOGH_SIZE_BYTES + tb);
  EXPECT_EQ(g_txn_log.write_position, LOGH_SIZE_BYTES + tb + in);
  // A single marker is left at the end, after both records.
  ASSERT_EQ(g_remote_file.size(), LOGH_SIZE_BYTES + tb + in + 4);
  EXPECT_EQ(g_remote_file.substr(g_remote_file.size() - 4), std::string(4, '\xFF'));
  const std::string rec = g_remote_file.substr(LOGH_SIZE_BYTES + tb, in);
  EXPECT_EQ(rec.substr(6, 2), "IN");
  EXPECT_EQ(rec.substr(JRH_SIZE, body.size()), body);

  // A server that writes fewer bytes than sent: the status comes back and
  // the write position stays.
  g_sent.clear();
  ErrorFlagWord (*fake)(void*, int) = g_jrn_net_request;
  g_jrn_net_request = [](void*, int code) -> ErrorFlagWord {
    g_sent.push_back(Sent{code, g_ds_offset, g_ds_extra_len, g_log_flags, g_ds_arg});
    // Claims 3 bytes written whatever was sent, which is less than any record.
    g_ds_reply_value = 3;
    return 0;
  };
  const uint64_t at = g_txn_log.write_position;
  EXPECT_NE(txn_log_image("TC", b, 0) & ERRF_FAILED, 0u);
  // With the position unmoved, the next record would go to the same place and replace the partial
  // one.
  EXPECT_EQ(g_txn_log.write_position, at);
  // The normal fake has to be back before the lock release below, which sends a request of its
  // own.
  g_jrn_net_request = fake;

  // A data-server channel's locks: 57 with the channel as its argument.
  AddServerChannel(12);
  g_sent.clear();
  txn_release_held_locks();
  // The one data-server channel in the index gives exactly one request.
  ASSERT_EQ(Codes(), std::vector<int>{57});
  EXPECT_EQ(g_sent[0].arg, 12u);
  g_txn_log.file = nullptr;
}

}  // namespace
}  // namespace journal_test
