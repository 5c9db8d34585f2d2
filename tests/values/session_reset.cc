// Every test of this binary starts, and leaves, a fresh session.
#include "tests/values/session_reset.h"

namespace {

[[maybe_unused]] const bool installed = testsession::install(testsession::keep_values, testsession::reset_values);

}  // namespace
