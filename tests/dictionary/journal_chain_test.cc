// Several processes journal into one file at once; the reader finds every
// record framed, each task's records once and in order, and the tasks'
// open counters distinct. Damage, torn tails and the next writer.
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "tests/dictionary/journal_fixture.h"

namespace journal_test {
namespace {

constexpr int TASKS = 4;
constexpr int RECORDS = 2000;

TEST_F(JournalFixture, ForkedTasksShareOneJournal) {
  Write("J", "");
  RunTasks(TASKS, [&](int t) {
    if (jrn_open_journal(Path("J").c_str()) != 1) return 2;
    for (int i = 0; i < RECORDS; ++i) {
      char body[32];
      const int n = std::snprintf(body, sizeof body, "%d,%d", t, i);
      Journal("FX", std::string(body, static_cast<size_t>(n)));
    }
    jrn_close_journal();
    return 0;
  });
  ReadBack r = ReadJournal();
  ASSERT_EQ(r.fault, JRN_READ_OK) << r.bad;
  ASSERT_EQ(r.records.size(), static_cast<size_t>(TASKS * (RECORDS + 4)));
  std::map<uint32_t, int> next;  // open counter -> next sequence
  std::map<uint32_t, int> task_of;
  for (const JournalRecordView& v : r.records) {
    if (Type(v) != "FX") continue;
    int t = 0;
    int i = 0;
    ASSERT_EQ(std::sscanf(Body(v).c_str(), "%d,%d", &t, &i), 2);
    auto [it, fresh] = task_of.emplace(v.counter, t);
    EXPECT_EQ(it->second, t) << "two tasks share counter " << v.counter;
    EXPECT_EQ(i, next[v.counter]++);
  }
  EXPECT_EQ(task_of.size(), static_cast<size_t>(TASKS));
  std::set<uint32_t> counters;
  for (auto& [counter, t] : task_of) counters.insert(counter);
  EXPECT_EQ(*counters.rbegin(), static_cast<uint32_t>(TASKS - 1));
  for (auto& [counter, n] : next) EXPECT_EQ(n, RECORDS);
}

// Damage is named by its offset; a torn or zero-padded tail is left out
// and named as the tail; behind damage in the middle the reader finds
// the next sound records and goes on.
TEST_F(JournalFixture, ReaderNamesDamageAndTheTailAndStepsOverDamage) {
  OpenJournal();
  Journal("ER", "first");
  Journal("ER", "second");
  jrn_close_journal();
  ReadBack whole = ReadJournal();
  ASSERT_EQ(whole.fault, JRN_READ_OK);
  ASSERT_EQ(whole.records.size(), 6u);  // LO TB ER ER TC LC
  const uint64_t last = whole.records[5].offset;
  const uint64_t second = whole.records[3].offset;
  auto changed = [&](uint64_t at, char c) {
    std::string b = whole.bytes;
    b[at] = c;
    return b;
  };
  struct Row {
    const char* what;
    std::string bytes;
    int fault;
    uint64_t at;
    uint64_t tail;
    size_t records;
    uint32_t skipped;
  } rows[] = {
      {"cut mid-record", whole.bytes.substr(0, last + 10), JRN_READ_OK, 0, last, 5, 0},
      {"zero padded", whole.bytes + std::string(64, '\0'), JRN_READ_OK, 0, whole.bytes.size(), 6, 0},
      {"unknown type, last", changed(last + JRH_TYPE, 'Q'), JRN_READ_TYPE, last, 0, 5, 0},
      {"name longer than the record, last", changed(last + whole.records[5].length - 1, static_cast<char>(200)),
       JRN_READ_TRAILER, last, 0, 5, 0},
      {"unknown type in the middle", changed(second + JRH_TYPE, 'Q'), JRN_READ_TYPE, second, 0, 5, 1},
      {"length too small in the middle", changed(second + 3, 3), JRN_READ_LENGTH, second, 0, 5, 1},
      {"garbage in the middle, a torn tail after",
       whole.bytes.substr(0, second) + std::string(7, 'x') + whole.bytes.substr(second, last + 5 - second),
       JRN_READ_LENGTH, second, last + 7, 5, 1},
      {"not a journal", std::string(40, 'M'), JRN_READ_HEADER, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ReadBack r;
    JournalReadReport report{};
    uint64_t bad = 99;
    EXPECT_EQ(jrn_read_journal(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size(), collect, &r,
                               &bad, &report),
              row.fault);
    EXPECT_EQ(bad, row.at);
    EXPECT_EQ(report.tail, row.tail);
    EXPECT_EQ(r.records.size(), row.records);
    EXPECT_EQ(report.skipped, row.skipped);
  }
}

// A journal cut at every byte of its last record, as a writer killed in
// the middle of it leaves it: the reader gives every record before it and
// names the tail; the next task that journals cuts the tail off before
// its first record, so that every record, old and new, reads back sound.
TEST_F(JournalFixture, ATornLastRecordIsLeftOutByTheReaderAndCutByTheNextWriter) {
  OpenJournal();
  Journal("ER", "first");
  Journal("FX", std::string(40, 'L'));
  const std::string whole = Read("J");
  jrn_close_journal();
  ReadBack full = ReadJournal();
  ASSERT_EQ(full.fault, JRN_READ_OK);
  const uint64_t last = full.records[3].offset;  // LO TB ER FX
  ASSERT_EQ(Type(full.records[3]), "FX");
  const uint64_t end = last + full.records[3].length;
  for (uint64_t cut = last; cut < end; ++cut) {
    SCOPED_TRACE(cut);
    Write("J", whole.substr(0, cut));
    ReadBack r;
    JournalReadReport report{};
    r.bytes = Read("J");
    ASSERT_EQ(jrn_read_journal(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size(), collect, &r,
                               &r.bad, &report),
              JRN_READ_OK);
    EXPECT_EQ(Types(r), (std::vector<std::string>{"LO", "TB", "ER"}));
    EXPECT_EQ(report.tail, cut == last ? 0 : last);

    OpenJournal();
    Journal("ER", "after");
    jrn_close_journal();
    JournalReadReport after_report{};
    ReadBack after;
    after.bytes = Read("J");
    ASSERT_EQ(jrn_read_journal(reinterpret_cast<const uint8_t*>(after.bytes.data()), after.bytes.size(), collect,
                               &after, &after.bad, &after_report),
              JRN_READ_OK);
    EXPECT_EQ(Types(after), (std::vector<std::string>{"LO", "TB", "ER", "LO", "TB", "ER", "TC", "LC"}));
    EXPECT_EQ(after_report.tail, 0u);
    EXPECT_EQ(after.records[3].offset, last);
    EXPECT_EQ(Body(after.records[5]).substr(0, 5), "after");
  }
}

// Damage that is not a tail (sound records follow it) is never cut: the
// writer appends behind it and the reader steps over it.
TEST_F(JournalFixture, TheWriterKeepsDamageThatSoundRecordsFollow) {
  OpenJournal();
  Journal("ER", "first");
  Journal("ER", "second");
  const std::string whole = Read("J");
  jrn_close_journal();
  ReadBack full = ReadJournal();
  const uint64_t second = full.records[2].offset;
  std::string damaged = whole;
  damaged[second + JRH_TYPE] = 'Q';
  Write("J", damaged);
  OpenJournal();
  Journal("ER", "after");
  jrn_close_journal();
  ReadBack r;
  JournalReadReport report{};
  r.bytes = Read("J");
  EXPECT_EQ(r.bytes.substr(0, damaged.size()).substr(LOGH_SIZE_BYTES), damaged.substr(LOGH_SIZE_BYTES));
  EXPECT_EQ(jrn_read_journal(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size(), collect, &r, &r.bad,
                             &report),
            JRN_READ_TYPE);
  EXPECT_EQ(r.bad, second);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(Types(r), (std::vector<std::string>{"LO", "TB", "ER", "LO", "TB", "ER", "TC", "LC"}));
}

}  // namespace
}  // namespace journal_test
