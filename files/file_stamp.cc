#include "files/file_stamp.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "files/native.h"
#include "interpreter/channel.h"

namespace {

constexpr int64_t NS = 1000000000;

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * NS + t.tv_nsec; }

// A file system that keeps whole seconds (or coarser) truncates the time
// of a change: one that follows within two seconds may show the same.
int64_t margin_of(const struct timespec& t) { return t.tv_nsec == 0 ? 2 * NS : 0; }

int64_t coarse_now() {
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return ns_of(now);
}

// The look of st, and whether it equals the one kept.
bool take(OpenFileState* state, const struct stat& st) {
  const uint64_t seen[5] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(ns_of(st.st_ctim)),
                            static_cast<uint64_t>(ns_of(st.st_mtim))};
  bool same = true;
  for (int i = 0; i < 5; ++i) {
    same = same && state->stamp_words[i] == seen[i];
    state->stamp_words[i] = seen[i];
  }
  return same;
}

}  // namespace

FileLook file_stamp_look(OpenFileState* state, int fd) {
  // Read before the fstat: a change after it gets a time at least this.
  const int64_t now = coarse_now();
  struct stat st;
  ++g_stat_os_calls;
  const bool seen = fd >= 0 && fstat(fd, &st) == 0;
  state->stamp_calls = g_stat_os_calls;
  if (!seen) {
    state->stamp_state = STAMP_NONE | STAMP_LAPSED;
    return FILE_SHRUNK;
  }
  const bool had = (state->stamp_state & STAMP_LOOK) != STAMP_NONE;
  const bool proven = (state->stamp_state & STAMP_LOOK) == STAMP_PROVEN;
  const bool shrunk = had && (state->stamp_words[0] != static_cast<uint64_t>(st.st_dev) ||
                              state->stamp_words[1] != static_cast<uint64_t>(st.st_ino) ||
                              state->stamp_words[2] > static_cast<uint64_t>(st.st_size));
  if (take(state, st) && proven) {
    state->stamp_state = STAMP_PROVEN;
    return FILE_SAME;
  }
  // Every write of the file's bytes moves the modification time to the
  // clock at least (the stores through a mapping of a process that
  // announces its changes aside): one before the clock read above proves
  // the look.
  state->stamp_state = (ns_of(st.st_mtim) + margin_of(st.st_mtim) < now ? STAMP_PROVEN : STAMP_TAKEN) | STAMP_LAPSED;
  return shrunk ? FILE_SHRUNK : FILE_CHANGED;
}

void file_stamp_after_change(OpenFileState* state, int fd) {
  // Just below the clock, by a step of the process's own, so that another
  // process's mark in the same tick differs from it: any change after
  // this gets a modification time at least the clock.
  static const int64_t step = 1 + static_cast<int64_t>(getpid() % 997);
  const int64_t mark = coarse_now() - step;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mark / NS), static_cast<long>(mark % NS)}};
  struct stat st;
  g_stat_os_calls += 2;
  if (fd < 0 || futimens(fd, times) != 0 || fstat(fd, &st) != 0) {
    state->stamp_state = STAMP_NONE;
    state->stamp_calls = g_stat_os_calls;
    return;
  }
  take(state, st);
  state->stamp_calls = g_stat_os_calls;
  // A file system that cannot keep the time exactly may give a later
  // change the same one.
  state->stamp_state = ns_of(st.st_mtim) == mark ? STAMP_PROVEN : STAMP_TAKEN;
}

void file_stamp_forget(OpenFileState* state) { state->stamp_state = STAMP_NONE; }

int64_t file_clock_ns() {
  struct timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return ns_of(now);
}

namespace {

constexpr int64_t LEASE_DEFAULT_NS = 2000000;
int64_t s_lease_ns = -1;  // unread

}  // namespace

int64_t file_lease_ns() {
  if (s_lease_ns < 0) {
    s_lease_ns = LEASE_DEFAULT_NS;
    const char* v = std::getenv("VELLUM_CACHE_LEASE_US");
    char* end = nullptr;
    const long long us = v != nullptr && v[0] != 0 ? std::strtoll(v, &end, 10) : -1;
    // A second at most: a longer lease would only stretch how long a
    // disputing writer waits before its first change.
    if (end != nullptr && *end == 0 && us >= 0 && us <= 1000000) s_lease_ns = us * 1000;
  }
  return s_lease_ns;
}

void file_lease_set_ns(int64_t ns) { s_lease_ns = ns; }

bool file_lease_holds(const OpenFileState* state) { return file_clock_ns() < state->trusted_until; }

namespace {

int64_t s_margin_ns = -1;  // unread

}  // namespace

int64_t file_lease_margin_ns() {
  if (s_margin_ns < 0) {
    struct timespec tick{};
    // A tick of 10 ms (the coarsest kernels keep) when the clock will not say.
    const int64_t t = clock_getres(CLOCK_MONOTONIC_COARSE, &tick) == 0 ? ns_of(tick) : 10000000;
    s_margin_ns = 2000000 + std::min<int64_t>(std::max<int64_t>(t, 0), 10000000);
  }
  return s_margin_ns;
}

bool file_lease_ended_in_time(const OpenFileState* state) {
  return file_clock_ns() < state->trusted_until + file_lease_margin_ns();
}
