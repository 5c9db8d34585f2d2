/*
 * Checks the LIKE operator through the value stack, from single cases up to its limits on pending
 * stars and bracket sets. The helper pushes the subject first and the pattern on top, then reads
 * the integer result. Tests that run several matches put the stack top back to its base between
 * them. A plain recursive matcher serves as the second opinion for random strings.
 */
#include <string>

#include "numtext_test_util.h"
#include "values/relations.h"

namespace {

class LikeTest : public ValueStackTest {
 protected:
  int like(const std::string& subject, const std::string& pattern) {
    str(subject);
    str(pattern);
    return val_int(run(expr_op_like));
  }
};

TEST_F(LikeTest, Table) {
  struct Case {
    const char* subject;
    const char* pattern;
    int expected;
  };
  // A range running downward matches its first character alone, so [C-A] takes C but not B. A
  // bracket that is not closed is an ordinary character, and the empty set [] matches nothing.
  const Case cases[] = {
      {"", "", 1},          {"A", "", 0},           {"", "*", 1},          {"", "?", 0},
      {"ABCD", "A*D", 1},   {"ABCD", "A?C?", 1},    {"ABCD", "A*C", 0},    {"ABCD", "*", 1},
      {"ABCD", "**D", 1},   {"ABCD", "*B*", 1},     {"ABCD", "*E*", 0},    {"ABAB", "*AB", 1},
      {"B", "[A-C]", 1},    {"B", "[C-A]", 0},      {"C", "[C-A]", 1},     {"-", "[A-]", 1},
      {"A", "[A-]", 1},     {"[", "[", 1},          {"[A", "[A", 1},       {"X", "[", 0},
      {"a", "A", 0},        {"*", "[*]", 1},        {"X", "[]", 0},        {"]", "]", 1},
      {"AXB", "A[XYZ]B", 1}, {"AQB", "A[XYZ]B", 0}, {"A1B2", "A[0-9]*[0-9]", 1},
      {"AB1", "*[0-9][0-9]", 0}, {"ab12", "*[0-9]", 1}, {"ZZ", "[A-CX-Z][X-Z]", 1},
      {"MISSISSIPPI", "M*SS*PI", 1}, {"MISSISSIPPI", "M*SS*SS*SS*", 0},
      {"XAYBZ", "*A*B*", 1}, {"\xC8", "[\xC0-\xCF]", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(like(c.subject, c.pattern), c.expected) << c.subject << " LIKE " << c.pattern;
    g_vstack_top = g_vstack_base;
  }
}

TEST_F(LikeTest, ReleasesBothStrings) {
  uint32_t before = g_strarea_top;
  like("ABC", "A*");
  EXPECT_EQ(g_strarea_top, before);
}

TEST_F(LikeTest, StarAndBracketLimits) {
  EXPECT_EQ(like("A", std::string(50, '*')), 1);
  g_vstack_top = g_vstack_base;
  str("A");
  str(std::string(51, '*'));
  EXPECT_EQ(raised(expr_op_like), 34);

  // 50 bracket sets pending at once are allowed, a 51st is not.
  g_vstack_top = g_vstack_base;
  std::string sets50;
  for (int i = 0; i < 50; ++i) sets50 += "[A]";
  EXPECT_EQ(like(std::string(50, 'A'), sets50), 1);
  g_vstack_top = g_vstack_base;
  str(std::string(51, 'A'));
  str(sets50 + "[A]");
  EXPECT_EQ(raised(expr_op_like), 34);

  // A match that fails before the 51st star is reached raises nothing.
  g_vstack_top = g_vstack_base;
  EXPECT_EQ(like("B", "A" + std::string(60, '*')), 0);
  // Bracket sets given back by backtracking are no longer pending.
  g_vstack_top = g_vstack_base;
  // The star must end up covering 160 of the 200 A's, leaving 40 for the sets. Each earlier try
  // fills all 40 sets before failing at B, so sets counted from two tries would already pass 50.
  std::string p = "*";
  for (int i = 0; i < 40; ++i) p += "[A]";
  p += "B";
  EXPECT_EQ(like(std::string(200, 'A') + "B", p), 1);
}

TEST_F(LikeTest, GuardedLimitGivesFalse) {
  str("A");
  str(std::string(51, '*'));
  // With a guard in place the error is recorded for result() and the operator still returns a
  // cell, holding 0.
  ErrGuard guard;
  ValueCell* r = run(expr_op_like);
  EXPECT_EQ(guard.result(), 34);
  EXPECT_EQ(val_int(r), 0);
}

// Many stars against a long subject that never matches: the retries of
// earlier stars would take exponential time; the answer must still come.
TEST_F(LikeTest, ManyStarsDoNotBlowUp) {
  // The 26 stars stay under the limit of 50, so a plain answer is due and not error 34.
  std::string pattern;
  for (int i = 0; i < 25; ++i) pattern += "*A";
  pattern += "*B";
  EXPECT_EQ(like(std::string(2000, 'A'), pattern), 0);
  g_vstack_top = g_vstack_base;
  EXPECT_EQ(like(std::string(2000, 'A') + "B", pattern), 1);
}

// The matcher against a slow reference that retries every star choice,
// on short random strings over a small alphabet.
int reference_like(const std::string& s, size_t si, const std::string& p, size_t pi) {
  if (pi == p.size()) return si == s.size();
  char c = p[pi];
  if (c == '*') {
    // k runs up to and including the end, so a star may take nothing or the whole rest.
    for (size_t k = si; k <= s.size(); ++k)
      if (reference_like(s, k, p, pi + 1)) return 1;
    return 0;
  }
  // This must follow the star case, because a star still matches when the subject is used up.
  if (si == s.size()) return 0;
  if (c == '?') return reference_like(s, si + 1, p, pi + 1);
  if (c == '[') {
    size_t close = p.find(']', pi + 1);
    if (close != std::string::npos) {
      bool m = false;
      for (size_t q = pi + 1; q < close;) {
        unsigned char a = p[q];
        unsigned char b = static_cast<unsigned char>(s[si]);
        // A range needs a character after the dash and before the bracket, so the dash in [A-]
        // stands for itself.
        if (q + 2 < close && p[q + 1] == '-') {
          unsigned char z = p[q + 2];
          m = m || (a <= z ? (b >= a && b <= z) : b == a);
          q += 3;
        } else {
          m = m || a == b;
          ++q;
        }
      }
      return m && reference_like(s, si + 1, p, close + 1);
    }
  }
  return s[si] == c && reference_like(s, si + 1, p, pi + 1);
}

TEST_F(LikeTest, AgreesWithExhaustiveReference) {
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    // The upper half is used because the low bits of such a generator repeat quickly. The fixed
    // seed makes a failure repeatable.
    return (seed >> 16) % n;
  };
  const char subj_chars[] = "AB[]-";
  const char pat_chars[] = "AB*?[]-";
  for (int iter = 0; iter < 4000; ++iter) {
    std::string s, p;
    for (uint32_t i = rnd(7); i > 0; --i) s += subj_chars[rnd(5)];
    for (uint32_t i = rnd(7); i > 0; --i) p += pat_chars[rnd(7)];
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ASSERT_EQ(like(s, p), reference_like(s, 0, p, 0)) << "seed " << iter << ": \"" << s << "\" LIKE \"" << p << "\"";
  }
}

}  // namespace
