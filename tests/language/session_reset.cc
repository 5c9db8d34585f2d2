// Every test of this binary starts, and leaves, a fresh session: the
// globals of values/ and of language/ as the process started.
#include "tests/language/session_keep.h"
#include "tests/values/session_reset.h"

namespace {

void keep(testsession::Snapshot& s) {
  testsession::keep_values(s);
  testsession::keep_language(s);
}

[[maybe_unused]] const bool installed = testsession::install(keep, testsession::reset_values);

}  // namespace
