// The kill-point sweep of SORT/DIRECT files: a batch of new keys (leaf
// inserts, balances, splits up to the root) and then removals (merges,
// balances, predecessor moves, root collapses) is stopped at each of its
// file writes in turn (every write from the k-th on fails, as if the
// process had died there). After each stop:
//   - a reader that had the file open before scans it in key order, both
//     ways: every key once, strictly in order, within a step bound, and
//     every acknowledged key read back by key with its record;
//   - the checker finds no damage (a stopped change is allowed);
//   - a writer opens the file and goes on: the stopped change is finished
//     or undone before its own changes, and afterwards the checker finds
//     nothing stopped, and the scans hold.
// The figures (points tried, points that failed) go to standard output.
#include <algorithm>
#include <map>

#include "files/local_check.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;

std::string sweep_key(int i) {
  char k[16];
  std::snprintf(k, sizeof k, "%08d", static_cast<int>((static_cast<int64_t>(i) * 7919) % 99999989));
  return k;
}

struct SweepKind {
  const char* what;
  uint32_t rec;
  uint32_t max;  // 0: large format
};

class KeyedKillSweepLong : public KeyedFixture {
 protected:
  void TearDown() override {
    file_fault_plan(FAULT_PLAN_NONE, 0);
    KeyedFixture::TearDown();
  }

  struct BatchOp {
    bool insert;
    int i;
  };

  std::string Value(int i) const { return rec_len_ != 0 ? "v" + std::to_string(i) : ""; }

  // Runs ops until one fails; the model takes those that succeeded, the
  // failed one (if any) is the one in flight.
  int RunBatch(const std::vector<BatchOp>& ops, std::map<std::string, std::string>& model) {
    for (size_t n = 0; n < ops.size(); ++n) {
      const BatchOp& op = ops[n];
      std::string k = sweep_key(op.i);
      ErrorFlagWord st = op.insert ? Write(k, Value(op.i)) : Remove(k);
      if (st != 0) return static_cast<int>(n);
      if (op.insert) {
        model[k] = Value(op.i);
      } else {
        model.erase(k);
      }
    }
    return -1;
  }

  // A scan in key order on the current state: the keys, or a problem.
  std::string Scan(bool backwards, std::vector<std::string>& keys, size_t bound) {
    keys.clear();
    key_reset_position();
    if (backwards) std::memset(g_cur_key, 0xFF, sizeof g_cur_key);
    for (size_t steps = 0;; ++steps) {
      if (steps > bound) return "the scan does not end";
      ErrorFlagWord st = backwards ? ReadPrev() : ReadNext();
      if (st & ERRF_END_OF_FILE) break;
      if (st != 0) return "the scan failed with status " + std::to_string(st);
      std::string k = CurrentKey();
      if (!keys.empty() && (backwards ? k >= keys.back() : k <= keys.back())) {
        return "key " + k + " after " + keys.back();
      }
      keys.push_back(k);
    }
    return "";
  }

  // Both scans and the reads by key against the model; in flight: the key
  // of the stopped operation, which may be there or not.
  std::string Verify(const std::map<std::string, std::string>& model, const std::string& in_flight) {
    for (bool backwards : {false, true}) {
      std::vector<std::string> keys;
      std::string problem = Scan(backwards, keys, model.size() + 4);
      if (!problem.empty()) return (backwards ? "backwards: " : "forwards: ") + problem;
      if (backwards) std::reverse(keys.begin(), keys.end());
      std::vector<std::string> want;
      for (const auto& [k, v] : model) want.push_back(k);
      std::vector<std::string> got = keys;
      if (!in_flight.empty()) {
        got.erase(std::remove(got.begin(), got.end(), in_flight), got.end());
        want.erase(std::remove(want.begin(), want.end(), in_flight), want.end());
      }
      if (got != want) {
        return std::string(backwards ? "backwards" : "forwards") + " scan: " + std::to_string(keys.size()) +
               " keys for " + std::to_string(model.size());
      }
    }
    for (const auto& [k, v] : model) {
      if (k == in_flight) continue;
      if (ReadKey(k) != 0) return "key " + k + " not readable";
      if (rec_len_ != 0 && Got() != v) return "key " + k + " reads " + Got();
    }
    return "";
  }

  std::string Findings(CheckSeverity worst_allowed) {
    CheckReport r;
    if (!file_check_path(Path(name_).c_str(), r)) return "cannot check";
    std::string out;
    for (const CheckFinding& f : r.findings) {
      if (f.severity == CHECK_DAMAGE || (worst_allowed == CHECK_LEAK && f.severity == CHECK_STOP)) {
        out += f.text + "; ";
      }
    }
    return out;
  }

  // The sweep over kind, trying every step-th write; the failures.
  void Sweep(const SweepKind& kind, uint32_t step) {
    const int base_keys = 400, batch = 120;
    Make(std::string("SW") + (kind.max ? "C" : "L") + (kind.rec ? "R" : "K"), 8, kind.rec, kind.max);
    std::map<std::string, std::string> base;
    for (int i = 1; i <= base_keys; ++i) {
      ASSERT_EQ(Write(sweep_key(i), Value(i)), 0u);
      base[sweep_key(i)] = Value(i);
    }
    Op(CHAN_OP_CLOSE);
    const std::string image = Read(name_);
    std::vector<BatchOp> ops;
    for (int i = 1; i <= batch; ++i) ops.push_back({true, base_keys + i});
    for (int i = 1; i <= batch; ++i) ops.push_back({false, i * 3});
    uint32_t points = 0, failed = 0;
    for (uint32_t k = 1;; k += step) {
      native_test::NativeFixture::Write(name_, image);
      OpenFileState* reader = OpenFile(name_, 0, 2);
      ASSERT_NE(reader, nullptr);
      OpenFileState* writer = OpenFile(name_, 0, 1);
      ASSERT_NE(writer, nullptr);
      file_ = writer;
      std::map<std::string, std::string> model = base;
      file_fault_plan(FAULT_PLAN_FAIL_FROM, k);
      int stopped = RunBatch(ops, model);
      uint32_t writes = file_fault_writes();
      file_fault_plan(FAULT_PLAN_NONE, 0);
      if (stopped < 0 && writes < k) {
        Select(writer);
        Op(CHAN_OP_CLOSE);
        Select(reader, 2);
        Op(CHAN_OP_CLOSE);
        break;  // the batch ran to its end before the k-th write
      }
      ++points;
      std::string in_flight = stopped >= 0 ? sweep_key(ops[static_cast<size_t>(stopped)].i) : "";
      std::string problem = Findings(CHECK_STOP);
      if (!problem.empty()) problem = "checker after the stop: " + problem;
      if (problem.empty()) {
        Select(reader, 2);
        file_ = reader;
        problem = Verify(model, in_flight);
        if (!problem.empty()) problem = "reader: " + problem;
      }
      Select(writer);
      Op(CHAN_OP_CLOSE);
      Select(reader, 2);
      Op(CHAN_OP_CLOSE);
      if (problem.empty()) {
        // The next writer, opened afresh, goes on.
        file_ = OpenFile(name_);
        if (file_ == nullptr) {
          problem = "the file no longer opens";
        } else {
          if (ReadKey(in_flight) == 0) {
            model[in_flight] = Got();
          } else {
            model.erase(in_flight);
          }
          for (int i = 0; i < 6 && problem.empty(); ++i) {
            std::string nk = "z" + std::to_string(i);
            if (Write(nk, rec_len_ ? "n" : "") != 0) problem = "next writer: insert failed";
            model[nk] = rec_len_ ? "n" : "";
          }
          for (int i = 0; i < 4 && problem.empty() && !model.empty(); ++i) {
            std::string gone = std::next(model.begin(), static_cast<long>(model.size() / 2))->first;
            if (Remove(gone) != 0) problem = "next writer: remove of " + gone + " failed";
            model.erase(gone);
          }
          if (problem.empty()) problem = Verify(model, "");
          Op(CHAN_OP_CLOSE);
          if (problem.empty()) {
            problem = Findings(CHECK_LEAK);
            if (!problem.empty()) problem = "checker after the next writer: " + problem;
          }
        }
      }
      if (!problem.empty()) {
        ++failed;
        if (failed <= 10) ADD_FAILURE() << kind.what << ", stopped at write " << k << ": " << problem;
      }
    }
    std::printf("kill sweep, %s: %u points tried, %u failed\n", kind.what, points, failed);
    EXPECT_GT(points, 100u);
    EXPECT_EQ(failed, 0u);
  }
};

const SweepKind CLASSIC{"classic DIRECT", 40, 2000};
const SweepKind CLASSIC_SORT{"classic SORT", 0, 2000};
const SweepKind LARGE{"large-format DIRECT", 40, 0};
const SweepKind LARGE_SORT{"large-format SORT", 0, 0};

TEST_F(KeyedKillSweepLong, ClassicDirectEveryWrite) { Sweep(CLASSIC, 1); }
TEST_F(KeyedKillSweepLong, ClassicSortEveryWrite) { Sweep(CLASSIC_SORT, 1); }
TEST_F(KeyedKillSweepLong, LargeDirectEveryWrite) { Sweep(LARGE, 1); }
TEST_F(KeyedKillSweepLong, LargeSortEveryWrite) { Sweep(LARGE_SORT, 1); }
// The sample CI runs.
TEST_F(KeyedKillSweepLong, ClassicDirectSample) { Sweep(CLASSIC, 7); }
TEST_F(KeyedKillSweepLong, LargeDirectSample) { Sweep(LARGE, 7); }

}  // namespace
