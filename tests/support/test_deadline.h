// Deadlines of tests. A test waits for a sign (a line, a file, an answer),
// never for a fixed time; its deadline only catches a hang, so it is long
// and is scaled for slow or loaded machines by one variable:
//
//   VELLUM_TEST_TIMEOUT_SCALE=N   multiplies every deadline by N (default 1)
//
// A deadline that passes is a failure, never the normal road of a test.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace testsupport {

inline double deadline_scale() {
  const char* s = std::getenv("VELLUM_TEST_TIMEOUT_SCALE");
  if (s == nullptr) return 1.0;
  const double v = std::atof(s);
  return v >= 1.0 ? v : 1.0;
}

// A hang-catching bound: `base` times the scale.
inline std::chrono::milliseconds deadline(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(static_cast<long long>(base.count() * deadline_scale()));
}

// The default bound for "the other side will answer": two minutes.
inline std::chrono::milliseconds hang_deadline() { return deadline(std::chrono::minutes(2)); }

// Waits until `ready` holds, checking it every `step`, for at most `bound`.
// True when it held; false means the other side hung (a failure).
inline bool wait_until(const std::function<bool()>& ready,
                       std::chrono::milliseconds bound = hang_deadline(),
                       std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    const timespec ts{static_cast<time_t>(step.count() / 1000),
                      static_cast<long>(step.count() % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace testsupport
