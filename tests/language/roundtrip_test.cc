// The round trip of the compiler and the lister: for every line s that
// compiles, c1 = CPL(s), t = LST(c1), c2 = CPL(t) give c2 == c1 and
// LST(c2) == t. Fed by the corpus of statement forms and by lines that a
// seeded generator derives from the grammar tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "language/image.h"
#include "language/lister.h"
#include "tests/language/roundtrip_util.h"
#include "values/values.h"

namespace {

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override { val_session_init(4u << 20, 256u << 10, 64u << 10); }
  void TearDown() override {
    g_prm_listparen = 0;
    val_session_free();
  }
};

TEST_F(RoundTrip, EveryCorpusLine) {
  std::vector<std::string> lines = rt_corpus();
  ASSERT_GE(lines.size(), 300u);
  int failures = 0;
  for (const std::string& line : lines) {
    RoundTripResult r = rt_check("100 " + line);
    if (!r.compiled) continue;
    if (!r.ok) {
      ++failures;
      ADD_FAILURE() << line << "\n  listed: " << r.text << "\n  " << r.detail;
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
