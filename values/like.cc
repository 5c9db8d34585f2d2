// LIKE: wildcard matching with "*", "?" and bracket sets.
//
// The matcher walks pattern and subject forward; on a mismatch it walks the
// pattern back to the latest "*", giving back one subject byte for every
// pattern element it passes, and lets that star absorb one more byte.
//
// Only the latest star is ever retried. Every element other than "*"
// consumes exactly one subject byte and the elements are fixed by the
// pattern alone, so when the latest star has absorbed the rest of the
// subject without a match, no other choice of the earlier stars can match
// either: they would only start the same pattern tail further right. This
// keeps the matcher at O(pattern x subject) with the same outcomes (and the
// same error 34, which depends only on how far into the pattern a match can
// get) as retrying every earlier star in turn, which is exponential in the
// number of stars.
#include "values/relations.h"

#include "values/values.h"

namespace {

// Finds the "]" that closes the set whose "[" is at p, or nullptr.
const uint8_t* bracket_close(const uint8_t* p, const uint8_t* end) {
  for (const uint8_t* q = p + 1; q < end; ++q)
    if (*q == ']') return q;
  return nullptr;
}

// The set between open and close (exclusive) tested against one byte:
// "x-y" is a range (a reversed range matches only x), anything else
// matches itself; "-" right before "]" is an ordinary byte.
bool bracket_set_matches(const uint8_t* open, const uint8_t* close, uint8_t b) {
  const uint8_t* q = open + 1;
  while (q < close) {
    uint8_t first = *q;
    if (q + 2 < close && q[1] == '-') {
      uint8_t last = q[2];
      if (first <= last ? (b >= first && b <= last) : b == first) return true;
      q += 3;
    } else {
      if (b == first) return true;
      ++q;
    }
  }
  return false;
}

}  // namespace

int expr_like_bracket(LikeState* st) {
  const uint8_t* open = st->pat;
  const uint8_t* close = bracket_close(open, st->pat_end);
  if (close == nullptr) return -1;
  if (st->bracket_index + 1 >= LIKE_MAX_BRACKETS) {
    err_raise(34);
    return -2;
  }
  if (!bracket_set_matches(open, close, *st->subj)) return 0;
  ++st->bracket_index;
  st->bracket_starts[st->bracket_index] = open;
  st->bracket_ends[st->bracket_index] = close;
  return static_cast<int>(close - open) + 1;
}

bool expr_like_backtrack(LikeState* st) {
  if (st->star_top < 0) return false;
  for (;;) {
    const uint8_t* p = st->pat - 1;
    int idx = st->bracket_index;
    if (*p == ']' && idx >= 0 && st->bracket_ends[idx] == p) {
      st->pat = st->bracket_starts[idx];
      st->bracket_index = idx - 1;
      --st->subj;
      continue;
    }
    if (*p == '*') {
      // The latest star: pattern cursor just after it, subject at the
      // position it has absorbed up to.
      if (st->subj == st->subj_end) return false;
      ++st->star_counts[st->star_top];
      ++st->subj;
      return true;
    }
    st->pat = p;
    --st->subj;
  }
}

int expr_like_match(const uint8_t* subj, size_t subj_len, const uint8_t* pat, size_t pat_len) {
  LikeState st;
  st.pat = st.pat_start = pat;
  st.subj = st.subj_start = subj;
  st.pat_end = pat + pat_len;
  st.subj_end = subj + subj_len;
  st.star_top = -1;
  st.bracket_index = -1;
  for (;;) {
    if (st.pat == st.pat_end) {
      if (st.subj == st.subj_end) return 1;
      if (!expr_like_backtrack(&st)) return 0;
      continue;
    }
    uint8_t c = *st.pat;
    if (c == '*') {
      if (st.star_top + 1 >= LIKE_MAX_STARS) {
        err_raise(34);
        return 0;
      }
      st.star_counts[++st.star_top] = 0;
      ++st.pat;
      continue;
    }
    bool ok = false;
    if (st.subj != st.subj_end) {
      if (c == '?') {
        ++st.pat;
        ++st.subj;
        continue;
      }
      if (c == '[') {
        int n = expr_like_bracket(&st);
        if (n == -2) return 0;
        if (n > 0) {
          st.pat += n;
          ++st.subj;
          continue;
        }
        // An unclosed "[" is an ordinary byte.
        ok = n < 0 && *st.subj == '[';
      } else {
        ok = *st.subj == c;
      }
    }
    if (ok) {
      ++st.pat;
      ++st.subj;
      continue;
    }
    if (!expr_like_backtrack(&st)) return 0;
  }
}
