// Model test of the classic keyed file beside a std::map: random inserts,
// overwrites, DOM=, removes, reads by key, sequential READ and PREAD from
// random points, KEY(, PKY(, FKY(, LKY(, IND(, EXTRACT then WRITE without
// KEY=, with the on-disk checker every few hundred operations.
#include <map>
#include <random>

#include "files/local_check.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::KeyedFixture;

struct Geometry {
  uint8_t key;
  uint32_t rec;
  uint32_t max;  // 0: the large format
  int ops;
  int pool;
  uint8_t alloc;  // PRM ALLOC
  uint8_t locked;  // the file LOCKed for the run
};

class KeyedModel : public KeyedFixture, public ::testing::WithParamInterface<Geometry> {
 protected:
  void TearDown() override {
    g_opt_alloc = 0;
    KeyedFixture::TearDown();
  }
  void Check(const char* when) {
    CheckReport report;
    ASSERT_TRUE(file_check_path(Path(name_).c_str(), report));
    std::string all;
    for (const CheckFinding& f : report.findings) all += f.text + "; ";
    EXPECT_TRUE(report.findings.empty()) << when << ": " << all;
    EXPECT_EQ(report.keys, model_.size()) << when;
  }
  std::map<std::string, std::string> model_;
};

TEST_P(KeyedModel, RandomOperationsMatchAMap) {
  const Geometry geo = GetParam();
  uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  g_opt_alloc = geo.alloc;
  Make("M", geo.key, geo.rec, geo.max);
  if (geo.locked) {
    ASSERT_EQ(Op(CHAN_OP_LOCK), 0u);
    file_->locked = 1;  // as the LOCK statement marks it
  }
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  auto key_of = [&](int i) { return "k" + std::to_string(i * 7919 % 100003); };
  auto value = [&] { return "v" + std::to_string(rng() % 1000000); };
  auto existing = [&]() -> std::string {
    if (model_.empty()) return "";
    auto it = model_.begin();
    std::advance(it, pick(static_cast<int>(model_.size())));
    return it->first;
  };

  for (int step = 0; step < geo.ops; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int what = pick(100);
    std::string k = key_of(pick(geo.pool));
    if (what < 35) {  // WRITE with KEY=
      std::string v = value();
      ASSERT_EQ(Write(k, v), 0u) << k;
      model_[k] = v;
    } else if (what < 40) {  // WRITE with DOM=
      g_opt_dom_line = 100;
      ErrorFlagWord st = Write(k, "dom");
      g_opt_dom_line = 0;
      if (model_.count(k)) {
        EXPECT_EQ(st, ERRF_FAILED | ERRF_KEY);
      } else {
        ASSERT_EQ(st, 0u);
        model_[k] = "dom";
      }
    } else if (what < 60) {  // REMOVE
      if (pick(3) != 0 && !model_.empty()) k = existing();
      ErrorFlagWord st = Remove(k);
      if (model_.erase(k)) {
        ASSERT_EQ(st, 0u) << k;
      } else {
        EXPECT_EQ(st, ERRF_FAILED | ERRF_KEY);
      }
    } else if (what < 68) {  // READ by key
      ErrorFlagWord st = ReadKey(k);
      auto it = model_.find(k);
      if (it != model_.end()) {
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(Got(), it->second);
      } else {
        EXPECT_EQ(st, ERRF_FAILED | ERRF_KEY);
      }
    } else if (what < 78) {  // sequential READ or PREAD from a key
      if (model_.empty()) continue;
      k = existing();
      ASSERT_EQ(ReadKey(k), 0u);
      bool back = pick(2) == 0;
      auto it = model_.find(k);
      for (int i = 0; i < 5; ++i) {
        ErrorFlagWord st = back ? ReadPrev() : ReadNext();
        if (back) {
          if (it == model_.begin()) {
            EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE);
            break;
          }
          --it;
        } else {
          ++it;
          if (it == model_.end()) {
            EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE);
            break;
          }
        }
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(CurrentKey(), it->first);
        EXPECT_EQ(Got(), it->second);
      }
    } else if (what < 86) {  // KEY( or PKY( then READ / PREAD
      if (model_.empty()) continue;
      k = existing();
      ASSERT_EQ(ReadKey(k), 0u);
      bool back = pick(2) == 0;
      auto it = model_.find(k);
      ErrorFlagWord st;
      std::string got = KeyOp(back ? CHAN_OP_PREVIOUS_KEY : CHAN_OP_NEXT_KEY, &st);
      if (back ? it == model_.begin() : std::next(it) == model_.end()) {
        EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE);
        continue;
      }
      auto want = back ? std::prev(it) : std::next(it);
      ASSERT_EQ(got, want->first);
      EXPECT_EQ(KeyOp(back ? CHAN_OP_PREVIOUS_KEY : CHAN_OP_NEXT_KEY), want->first);  // twice: the same key
      ASSERT_EQ(back ? ReadPrev() : ReadNext(), 0u);
      EXPECT_EQ(CurrentKey(), want->first);
    } else if (what < 90) {  // FKY( and LKY( leave the position alone
      if (model_.empty()) continue;
      k = existing();
      ASSERT_EQ(ReadKey(k), 0u);
      EXPECT_EQ(KeyOp(CHAN_OP_FIRST_KEY), model_.begin()->first);
      EXPECT_EQ(KeyOp(CHAN_OP_LAST_KEY), model_.rbegin()->first);
      auto it = std::next(model_.find(k));
      ErrorFlagWord st = ReadNext();
      if (it == model_.end()) {
        EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE);
      } else {
        ASSERT_EQ(st, 0u);
        EXPECT_EQ(CurrentKey(), it->first);
      }
    } else if (what < 95) {  // IND( names the record the next READ reads
      if (model_.empty()) continue;
      k = existing();
      ASSERT_EQ(ReadKey(k), 0u);
      auto it = std::next(model_.find(k));
      ErrorFlagWord st = Op(CHAN_OP_RECORD_INDEX);
      if (it == model_.end()) {
        EXPECT_EQ(st, ERRF_FAILED | ERRF_END_OF_FILE);
        continue;
      }
      ASSERT_EQ(st, 0u);
      ASSERT_EQ(ReadInd(Position()), 0u);
      EXPECT_EQ(Got(), it->second);
    } else {  // EXTRACT, then WRITE without KEY= rewrites it
      if (model_.empty()) continue;
      k = existing();
      ASSERT_EQ(ReadKey(k, local_stmt::EXTRACT), 0u);
      std::string v = value();
      ASSERT_EQ(WriteHeld(v), 0u);
      model_[k] = v;
      ASSERT_EQ(ReadKey(k), 0u);
      EXPECT_EQ(Got(), v);
    }
    if (HasFatalFailure()) return;
    if (step % 300 == 299) Check("periodic");
  }
  // A whole scan in key order from a fresh position.
  ASSERT_EQ(Op(CHAN_OP_CLOSE), 0u);
  file_ = OpenFile(name_);
  ASSERT_NE(file_, nullptr);
  for (const auto& [k, v] : model_) {
    ASSERT_EQ(ReadNext(), 0u) << k;
    EXPECT_EQ(CurrentKey(), k);
    EXPECT_EQ(Got(), v);
  }
  EXPECT_EQ(ReadNext(), ERRF_FAILED | ERRF_END_OF_FILE);
  Check("end");
}

// Long keys (C = 6, a deep tree) and a realistic geometry (C = 33); the
// large format with long keys (C = 11), realistic, and under PRM ALLOC;
// both formats LOCKed (the blocks of one operation kept for the next).
INSTANTIATE_TEST_SUITE_P(Geometries, KeyedModel,
                         ::testing::Values(Geometry{78, 8, 2000, 5000, 400, 0, 0},
                                           Geometry{10, 100, 5000, 3000, 1500, 0, 0},
                                           Geometry{78, 8, 0, 4000, 400, 0, 0},
                                           Geometry{10, 100, 0, 3000, 1500, 0, 0},
                                           Geometry{10, 20, 0, 3000, 1500, 1, 0},
                                           Geometry{78, 8, 2000, 4000, 400, 0, 1},
                                           Geometry{78, 8, 0, 4000, 400, 1, 1}));

}  // namespace
