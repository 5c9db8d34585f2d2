// Several processes journal into one file at once; the reader finds every
// record framed, each task's records once and in order, and the tasks'
// open counters distinct. A torn or padded tail is named by its offset.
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

TEST_F(JournalFixture, ReaderNamesTheOffsetOfATornOrPaddedTail) {
  OpenJournal();
  Journal("ER", "first");
  Journal("ER", "second");
  jrn_close_journal();
  ReadBack whole = ReadJournal();
  ASSERT_EQ(whole.fault, JRN_READ_OK);
  const uint64_t last = whole.records[3].offset;
  struct Row {
    const char* what;
    std::string bytes;
    int fault;
    uint64_t at;
  } rows[] = {
      {"cut mid-record", whole.bytes.substr(0, last + 10), JRN_READ_LENGTH, last},
      {"zero padded", whole.bytes + std::string(64, '\0'), JRN_READ_LENGTH, whole.bytes.size()},
      {"unknown type", [&] {
         std::string b = whole.bytes;
         b[last + JRH_TYPE] = 'Q';
         return b;
       }(), JRN_READ_TYPE, last},
      {"name longer than the record", [&] {
         std::string b = whole.bytes;
         b[last + whole.records[3].length - 1] = static_cast<char>(200);
         return b;
       }(), JRN_READ_TRAILER, last},
      {"not a journal", std::string(40, 'M'), JRN_READ_HEADER, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uint64_t bad = 99;
    EXPECT_EQ(jrn_read_journal(reinterpret_cast<const uint8_t*>(row.bytes.data()), row.bytes.size(),
                               nullptr, nullptr, &bad),
              row.fault);
    EXPECT_EQ(bad, row.at);
  }
}

}  // namespace
}  // namespace journal_test
