// The log header, the record writer's bytes, the journal's opening and
// closing records, the error report, and the torn-write mend.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/dictionary/journal_fixture.h"
#include "values/encodings.h"

namespace journal_test {
namespace {

// Checks the log and journal writer by comparing what it leaves on disk with expected bytes. A
// test sets the writer's globals (settings, current file, channel, program), writes through
// Journal or jrn_write_record, and then reads the file raw or as the records ReadJournal parses.
// Opening a journal already writes two records, so a test's own records start at index 2. The
// transaction-log tests open no journal: they point g_cur_log at g_txn_log and start writing at
// offset 80. Hex turns bytes into upper-case text, so a mismatch is readable.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST_F(JournalFixture, HeaderKindsAreByteExact) {
  g_journal_counter = 7;
  g_journal_limit = 3u * 1048576u;
  g_journal_compression = 1;
  std::memcpy(g_task_id, "AB\0\0", 4);
  uint8_t h[LOGH_SIZE_BYTES];
  jrn_build_log_header(h, 'J');
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(h), 16)), "00000007000100014D61" "6553F1000000");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h + LOGH_OS_NAME), 8), "MS-WINNT");
  EXPECT_EQ(h[LOGH_TASK_ID], 'A');
  // The limit is held in bytes but stored as a big-endian word of whole megabytes: 3 * 1048576
  // becomes 00 03, so the 3 sits in the second byte.
  EXPECT_EQ(h[LOGH_LIMIT_MB + 1], 3);
  EXPECT_EQ(h[LOGH_COMPRESSION], 1);
  EXPECT_EQ(mem_load_be_dword(h + LOGH_PID), static_cast<uint32_t>(getpid()));
  // The array is not cleared beforehand, so the builder itself has to fill the tail up to the full
  // header size.
  for (uint32_t i = LOGH_FILLER; i < LOGH_SIZE_BYTES; ++i) EXPECT_EQ(h[i], 0xFF);
  // Any other kind: a transaction-log header, no counter, limit or flag.
  jrn_build_log_header(h, 'M');
  // The globals still hold 7, 3 MB and 1 here, so the zeros show that the kind decides what is
  // stored, not the settings.
  EXPECT_EQ(mem_load_be_dword(h), 0u);
  EXPECT_EQ(h[LOGH_KIND], 'r');
  EXPECT_EQ(mem_load_be_word(h + LOGH_LIMIT_MB), 0);
  EXPECT_EQ(h[LOGH_COMPRESSION], 0);
  // A limit of 4096 MB and more is not cut to a small one.
  g_journal_limit = 70000ull * 1048576u;
  jrn_build_log_header(h, 'J');
  // 70000 does not fit in 16 bits. Keeping only the low word would store 70000 - 65536 = 4464, so
  // the field stops at its largest value instead.
  EXPECT_EQ(mem_load_be_word(h + LOGH_LIMIT_MB), 0xFFFF);
}

TEST_F(JournalFixture, OpenCountsTasksAndCloseEndsWithTcLc) {
  OpenJournal();
  EXPECT_EQ(g_journal_counter, 0u);
  EXPECT_EQ(g_log_flags & 0x08, 0x08);
  jrn_close_journal();
  EXPECT_EQ(g_log_flags & 0x08, 0);
  // Reopening appends to the same file as a new task: the counter moves from 0 to 1, and flag bit
  // 0x08, cleared by the close, is set again.
  OpenJournal();
  EXPECT_EQ(g_journal_counter, 1u);
  jrn_close_journal();
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
  EXPECT_EQ(Types(r), (std::vector<std::string>{"LO", "TB", "TC", "LC", "LO", "TB", "TC", "LC"}));
  // The header at the start of the file is updated in place to the latest counter, while the first
  // task's records keep the 0 they were written with.
  EXPECT_EQ(mem_load_be_dword(reinterpret_cast<const uint8_t*>(r.bytes.data())), 1u);
  EXPECT_EQ(r.records[0].counter, 0u);
  EXPECT_EQ(r.records[5].counter, 1u);
  EXPECT_EQ(r.records[0].channel, CHAN_JOURNAL);
  // "LO": a fresh header with the new counter, then the journal's path.
  EXPECT_EQ(mem_load_be_dword(r.records[4].body), 1u);
  // The name in its language form, as the disk search found it.
  std::string lang = Path("J");
  std::replace(lang.begin(), lang.end(), '/', '\\');
  EXPECT_EQ(Body(r.records[4]).substr(LOGH_SIZE_BYTES), lang);
  // A closed journal is not closed twice.
  jrn_close_journal();
  EXPECT_EQ(ReadJournal().records.size(), 8u);
}

TEST_F(JournalFixture, OpenRefusesAJournalWithAForeignHeader) {
  Write("J", std::string(80, 'x'));
  // A refusal must leave nothing behind: the call returns 0 with error 7, no flag is set, and the
  // 80 bytes of the other file stay as they were.
  EXPECT_EQ(jrn_open_journal(Path("J").c_str()), 0);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 7);
  EXPECT_EQ(g_log_flags, 0);
  EXPECT_EQ(Read("J"), std::string(80, 'x'));
}

// One row per record type: which carry the extension, and the exact bytes.
TEST_F(JournalFixture, RecordBytesByType) {
  OpenJournal();
  OpenFileState* data = State("DATA");
  // The path is 9 characters long, which gives the \x09 that ends the expected extension.
  std::snprintf(data->full_path, sizeof data->full_path, "C:\\D\\DATA");
  g_cur_file = data;
  g_channel_no = 5;
  struct Row {
    const char* type;
    std::string body;
    bool extension;
  } rows[] = {{"TC", "", false},  {"ER", "NAME", false}, {"WR", "img", true},
              {"IN", "img", true}, {"RM", "img", true},   {"FX", "P", false}};
  for (const Row& row : rows) Journal(row.type, row.body);
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  ASSERT_EQ(r.records.size(), 2 + std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const JournalRecordView& v = r.records[2 + i];
    SCOPED_TRACE(rows[i].type);
    EXPECT_EQ(Type(v), rows[i].type);
    EXPECT_EQ(v.channel, 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.program), v.program_len), "TESTPRG");
    EXPECT_EQ(v.line, 100);
    // Extension: letter 0, length 0, the name, its length.
    const std::string ext = rows[i].extension ? std::string("\0\0\0", 3) + "C:\\D\\DATA" + std::string("\0\x09", 2) : "";
    EXPECT_EQ(Body(v), rows[i].body + ext);
  }
  // An empty body: 21 bytes plus the program name, byte for byte.
  const std::string tc = r.bytes.substr(r.records[2].offset, r.records[2].length);
  EXPECT_EQ(Hex(tc), "0000001C" "0005" "5443" "6553F100" "0000" "00000000" "0064" +
                         Hex("TESTPRG") + "07");

  // The physical file behind a linked channel: its images name channel
  // 65534 with the channel in bytes 12-13; other records, and a DLINK
  // channel's, keep the channel.
  g_cur_chan_ctx.linked = 1;
  g_cur_chan_ctx.link_physical = 1;
  for (const char* type : {"WR", "IN", "RM", "ER"}) Journal(type, "img");
  // With dlink added to the same two flags, a WR record names channel 5 again and leaves the
  // second channel field 0, so dlink outweighs the other two.
  g_cur_chan_ctx.dlink = 1;
  Journal("WR", "img");
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  // The six table rows follow the two opening records, so these five records start at index 8.
  const size_t at = 2 + std::size(rows);
  const uint16_t want[][2] = {{CHAN_INTERNAL, 5}, {CHAN_INTERNAL, 5}, {CHAN_INTERNAL, 5}, {5, 0}, {5, 0}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const std::string rec = r.bytes.substr(r.records[at + i].offset, JRH_SIZE);
    const auto* b = reinterpret_cast<const uint8_t*>(rec.data());
    EXPECT_EQ(mem_load_be_word(b + JRH_CHANNEL), want[i][0]);
    EXPECT_EQ(mem_load_be_word(b + JRH_OP_CHANNEL), want[i][1]);
  }
}

// The rows pin the precedence of the tests. A linked channel without a dict_id gets 0, and rows
// with both table_ref and size_given set give 'T' or 'O' rather than 'I', so the table test has to
// come before the size test.
TEST_F(JournalFixture, ChannelLetterFollowsTheFirstMatchingRow) {
  struct Row {
    uint8_t linked, dlink, create, text, table, size;
    uint16_t dict;
    bool text_driver;
    uint8_t letter;
  } rows[] = {
      {1, 0, 0, 0, 0, 0, 0, false, 0},   {0, 1, 1, 0, 0, 0, 3, false, 'd'},
      {1, 1, 0, 0, 0, 0, 3, false, 'D'}, {1, 0, 1, 0, 0, 0, 3, false, 'c'},
      {1, 0, 0, 1, 0, 0, 3, false, 't'}, {1, 0, 0, 0, 0, 0, 3, false, 'L'},
      {0, 0, 0, 0, 1, 1, 0, true, 'T'},  {0, 0, 0, 0, 1, 1, 0, false, 'O'},
      {0, 0, 0, 0, 0, 1, 0, false, 'I'}, {0, 0, 0, 0, 0, 0, 0, false, 0},
  };
  for (const Row& row : rows) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_chan_ctx.linked = row.linked;
    g_cur_chan_ctx.dlink = row.dlink;
    g_cur_chan_ctx.link_create = row.create;
    g_cur_chan_ctx.dlink_text = row.text;
    g_cur_chan_ctx.table_ref = row.table;
    g_cur_chan_ctx.size_given = row.size;
    g_cur_chan_ctx.dict_id = row.dict;
    // 'T' and 'O' differ here only in this pointer: the text driver's entry gives 'T', and a null
    // driver gives 'O'.
    g_cur_chan_ctx.driver = row.text_driver ? file_text_driver : nullptr;
    EXPECT_EQ(jrn_channel_letter(), row.letter);
  }
}

TEST_F(JournalFixture, ExtensionOfALinkedDlinkChannelWithItsSortFile) {
  OpenJournal();
  OpenFileState* data = State("DATA");
  std::snprintf(data->full_path, sizeof data->full_path, "/d/DATA");
  OpenFileState* sort = State("SORT");
  std::snprintf(sort->full_path, sizeof sort->full_path, "/d/SORT");
  g_cur_file = data;
  g_cur_chan_ctx.dlink = 1;
  g_cur_chan_ctx.dict_id = 9;
  g_cur_chan_ctx.size_given = 1;
  g_cur_rec_len = 300;
  g_cur_chan_ext.file = sort;
  Journal("WR", "x");
  g_cur_chan_ext.file = nullptr;
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  // After the one-byte image come eight zero bytes, the letter D and the record length 300 as 01
  // 2C. Each name is followed by its length as a word: 7 for /d/DATA, and 17 (0x11) for the sort
  // file, because the SORT-FILE= prefix is counted too.
  EXPECT_EQ(Body(r.records[2]), std::string("x") + std::string(8, '\0') + "D\x01\x2C" + "/d/DATA" +
                                     std::string("\0\x07", 2) + "SORT-FILE=/d/SORT" +
                                     std::string("\0\x11", 2));
}

TEST_F(JournalFixture, TrailerNamesTheCallerOfTheMethodProgram) {
  OpenJournal();
  g_call_levels.resize(3);
  std::snprintf(g_call_levels[1].program_name, 65, "MAIN");
  g_call_levels[1].return_line = 40;
  std::snprintf(g_call_levels[2].program_name, 65, "OO9UPD");
  g_call_levels[2].return_line = 77;
  struct Row {
    const char* program;
    size_t levels;
    const char* named;
    uint16_t line;
  } rows[] = {{"OO9IO", 3, "MAIN", 40},    // OO9IO called by OO9UPD at level 3
              {"OO9IO", 2, "MAIN", 40},    // OO9IO called by MAIN
              {"OO9IO", 1, "OO9IO", 9},    // not called: itself
              {"OO9UPD", 3, "OO9UPD", 9},  // only OO9IO looks up
              {"OTHER", 3, "OTHER", 9}};
  for (const Row& row : rows) {
    // Shrinking to one level discards the names set above, and growing again brings back fresh
    // elements. Rows that need MAIN or OO9UPD in the call levels must therefore stay ahead of the
    // one-level row.
    g_call_levels.resize(row.levels);
    SetProgram(row.program, 9);
    Journal("TC", "");
  }
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const JournalRecordView& v = r.records[2 + i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.program), v.program_len), rows[i].named) << i;
    EXPECT_EQ(v.line, rows[i].line) << i;
  }
}

TEST_F(JournalFixture, CompressedJournalKeepsTheNameLengthLastAndExpandsLargeBodies) {
  g_journal_compression = 1;
  OpenJournal();
  // The buffer is reserved before the write, with 10000 bytes to spare over the 60000-byte body.
  ASSERT_EQ(buf_io_reserve(70000), 0);
  std::string big(60000, 'A');
  // Replacing every seventh byte mixes short runs of 'A' with other values, so the round trip
  // covers more than one long run.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i * 31);
  Journal("ER", big);
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK);
  const JournalRecordView& v = r.records[2];
  EXPECT_EQ(r.bytes[v.offset + v.length - 1], 7);
  // The 16 spare bytes let an expansion that yields too much show up as a wrong count.
  std::vector<uint8_t> out(big.size() + 16);
  const int32_t n = enc_rle_expand(v.body, v.body_len, out.data(), static_cast<uint32_t>(out.size()));
  ASSERT_EQ(n, static_cast<int32_t>(big.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), big);
}

TEST_F(JournalFixture, TransactionLogEndMarkerIsOverwrittenByTheNextRecord) {
  Write("T", std::string(80, '\0'));
  OpenFileState* t = Open("T", 2, 0);
  ASSERT_NE(t, nullptr);
  g_txn_log.file = t;
  g_txn_log.write_position = 80;
  g_cur_log = &g_txn_log;
  g_channel_no = CHAN_TXN_LOG;
  ASSERT_EQ(jrn_write_record(0, "TB", nullptr, 0), 0);
  const std::string one = Read("T");
  // 80 bytes of header area, a 28-byte record with no body (21 + 7 for the name), and the four FF
  // bytes of the end marker.
  EXPECT_EQ(one.size(), 80u + 28 + 4);
  EXPECT_EQ(one.substr(one.size() - 4), std::string(4, '\xFF'));
  ASSERT_EQ(jrn_write_record(3, "FX", reinterpret_cast<const uint8_t*>("abc"), 0), 0);
  const std::string two = Read("T");
  EXPECT_EQ(two.size(), 80u + 28 + 31 + 4);
  // The second record starts at 80 + 28 = 108, where the marker stood. Its length is 28 + 3 = 31
  // (0x1F). The literal is split before FX because the F would otherwise be read as part of the
  // hex escape.
  EXPECT_EQ(two.substr(108, 8), std::string("\0\0\0\x1F\xFF\xFC" "FX", 8));
  EXPECT_EQ(two.substr(two.size() - 4), std::string(4, '\xFF'));
  // The position stops before the marker, at 139 in a 143-byte file; that is what makes the next
  // record overwrite it.
  EXPECT_EQ(g_txn_log.write_position, 80u + 28 + 31);
}

TEST_F(JournalFixture, TransactionLogFailureComesBackAsItsStatusInEveryState) {
  Write("T", std::string(80, '\0'));
  OpenFileState* t = Open("T", 2, 0);
  ASSERT_NE(t, nullptr);
  struct Row {
    uint8_t active, stopped;
  } rows[] = {{1, 0}, {0, 0}, {0, 1}};
  // The log and its position are set up again on each pass, so that one failure cannot influence
  // the next state.
  for (const Row& row : rows) {
    g_journal_active = row.active;
    g_journal_stopped = row.stopped;
    g_txn_log.file = t;
    g_txn_log.write_position = 80;
    g_cur_log = &g_txn_log;
    g_io_status = 0;
    FailAtWrite(ENOSPC);
    const int status = jrn_write_record(0, "TC", nullptr, 0);
    // The fault is lifted before the checks, so later file access works normally.
    NoFault();
    EXPECT_EQ(static_cast<uint32_t>(status), 0x40100000u);
    EXPECT_EQ(err_flags_to_basic(static_cast<ErrorFlagWord>(status)), 15);
    // A failed write does not advance the position, so the next record would start at the same
    // offset.
    EXPECT_EQ(g_txn_log.write_position, 80u);
  }
  // Reported while journaling: the one report is the first state's.
  EXPECT_TRUE(Exists("J.errlog"));
}

}  // namespace
}  // namespace journal_test
