// One session per test. A test binary runs every test in one process, so
// what one test leaves in the session's globals (a published block the
// allocator has swept, a hook, a flag, a table) would meet the next one and
// make results hang on the order. Each binary installs one reset entry here:
// it runs before every test and after it, whatever fixture the test uses,
// and puts the session back as the process started.
//
// The entry has two halves: the product's own reset routines (which know
// the blocks and tables behind their globals), then the bytes of the plain
// globals the tests and the product write, restored from a snapshot taken
// before the first test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "values/charmask.h"
#include "values/date.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/math.h"
#include "values/memory.h"
#include "values/numtext.h"
#include "values/strings.h"
#include "values/tz.h"
#include "values/value_cell.h"

namespace testsession {

class Snapshot {
 public:
  template <typename T>
  void keep(T& global) {
    static_assert(std::is_trivially_copyable_v<std::remove_reference_t<T>> && !std::is_const_v<T>,
                  "plain globals only");
    add(const_cast<void*>(static_cast<const volatile void*>(&global)), sizeof global);
  }
  // Takes the bytes now (before the first test).
  void take() {
    for (Entry& e : entries_) {
      e.bytes.resize(e.size);
      std::memcpy(e.bytes.data(), e.at, e.size);
    }
  }
  void restore() const {
    for (const Entry& e : entries_) std::memcpy(e.at, e.bytes.data(), e.size);
  }

 private:
  struct Entry {
    void* at;
    size_t size;
    std::vector<unsigned char> bytes;
  };
  void add(void* at, size_t size) { entries_.push_back(Entry{at, size, {}}); }
  std::vector<Entry> entries_;
};

// Installs `reset` (given the snapshot of the globals `keep` listed) to run
// before and after every test of the binary.
inline bool install(std::function<void(Snapshot&)> keep, std::function<void(const Snapshot&)> reset) {
  class Listener : public ::testing::EmptyTestEventListener {
   public:
    Listener(std::function<void(Snapshot&)> k, std::function<void(const Snapshot&)> r)
        : keep_(std::move(k)), reset_(std::move(r)) {}
    void OnTestProgramStart(const ::testing::UnitTest&) override {
      keep_(snapshot_);
      snapshot_.take();
    }
    void OnTestStart(const ::testing::TestInfo&) override { reset_(snapshot_); }
    void OnTestEnd(const ::testing::TestInfo&) override { reset_(snapshot_); }

   private:
    std::function<void(Snapshot&)> keep_;
    std::function<void(const Snapshot&)> reset_;
    Snapshot snapshot_;
  };
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(std::move(keep), std::move(reset)));
  return true;
}

// The globals of values/ (the allocator's list and epoch excepted: the
// sweep empties the one, and the other only ever grows, so that nothing a
// test remembered from an earlier one reads as current).
inline void keep_values(Snapshot& s) {
  s.keep(g_char_masks);
  s.keep(g_month_name_buf);
  s.keep(g_day_name_buf);
  s.keep(g_month_names);
  s.keep(g_day_names);
  s.keep(g_month_name_lengths);
  s.keep(g_day_name_lengths);
  s.keep(g_date_order);
  s.keep(g_date_delimiter);
  s.keep(g_date_mask);
  s.keep(g_date_mask_len);
  s.keep(g_date_value_check);
  s.keep(g_precision);
  s.keep(g_default_precision);
  s.keep(g_saved_precision);
  s.keep(g_opt_noround);
  s.keep(g_round_skipped);
  s.keep(g_opt_full_compare);
  s.keep(g_err_guard);
  s.keep(g_last_error);
  s.keep(g_rnd_seed);
  s.keep(g_rnd_modulus);
  s.keep(g_rnd_last);
  s.keep(g_opt_errmask);
  s.keep(g_opt_nostrerr);
  s.keep(g_opt_ieeeswap);
  s.keep(g_mask_literal_minus);
  s.keep(g_opt_cvtstrip);
  s.keep(g_opt_sep_char);
  s.keep(g_tz_rule);
  s.keep(g_dst_window);
  s.keep(g_tz_minutes_west);
  s.keep(g_tz_daylight);
  s.keep(g_date_session_now);
}

// Ends the session of values/: every tracked block swept, the partition
// freed, the allocator's test hooks disarmed.
inline void reset_values(const Snapshot& s) {
  mem_free_all();
  val_session_free();
  mem_fail_nth_alloc(0);
  mem_set_budget(0);
  date_session_reset();
  s.restore();
}

}  // namespace testsession
