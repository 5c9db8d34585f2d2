// The corpus replay driver: feeds each file named on the command line (or
// every file of a named folder, in name order) to the fuzz target's entry
// point once, in one process, as libFuzzer does with a corpus. A failure is
// the target's own abort or a sanitizer report, after which the file being
// fed is named on standard error; so is a file that runs past its time
// limit (60 s, times VELLUM_TEST_TIMEOUT_SCALE), which is how a hang is
// found: a watchdog thread, with every signal blocked so the sessions'
// own timers and signals still reach the thread they wait in, ends the
// process. VELLUM_REPLAY_VERBOSE=1 names every file as it is fed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when the sanitizers are linked in: called when one ends the process.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

// The file being fed, for the handlers below (they may only write(2)).
char g_current[4096];
std::atomic<size_t> g_current_length{0};

// Names the file being fed, once.
void say_current(const char* what) {
  const size_t n = g_current_length.exchange(0);
  if (n == 0) return;
  const char* head = "replay: ";
  (void)!write(2, head, std::strlen(head));
  (void)!write(2, what, std::strlen(what));
  (void)!write(2, g_current, n);
  (void)!write(2, "\n", 1);
}

void on_death() { say_current("failed on "); }

void on_signal(int sig) {
  say_current("failed on ");
  signal(sig, SIG_DFL);
  raise(sig);
}

// Each file fed bumps the serial; the watchdog ends the process when one
// serial lasts past the limit. Never destroyed: the watchdog still waits
// on it while the process exits.
struct Watch {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t serial = 0;
  bool feeding = false;
};
Watch* const g_watch = new Watch;

[[noreturn]] void watch(std::chrono::seconds limit) {
  Watch& w = *g_watch;
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    w.wake.wait(lock, [&w] { return w.feeding; });
    const uint64_t serial = w.serial;
    if (!w.wake.wait_for(lock, limit, [&w, serial] { return !w.feeding || w.serial != serial; })) {
      say_current("time limit passed on ");
      std::abort();
    }
  }
}

void start_watchdog(std::chrono::seconds limit) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread(watch, limit).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void feeding(bool on) {
  {
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    g_watch->feeding = on;
    if (on) ++g_watch->serial;
  }
  g_watch->wake.notify_all();
}

std::chrono::seconds limit() {
  double scale = 1;
  if (const char* s = std::getenv("VELLUM_TEST_TIMEOUT_SCALE")) scale = std::max(1.0, std::atof(s));
  return std::chrono::seconds(static_cast<long>(60 * scale));
}

bool replay(const std::filesystem::path& file, bool verbose) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string name = file.string();
  const size_t n = std::min(name.size(), sizeof g_current);
  std::memcpy(g_current, name.data(), n);
  g_current_length = n;
  if (verbose) std::fprintf(stderr, "replaying %s (%zu bytes)\n", name.c_str(), bytes.size());
  // A copy of exactly the input's size, so an overread is seen as one.
  std::vector<uint8_t> exact(bytes);
  feeding(true);
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  feeding(false);
  g_current_length = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|FOLDER...\n", argv[0]);
    return 2;
  }
  const char* v = std::getenv("VELLUM_REPLAY_VERBOSE");
  const bool verbose = v != nullptr && *v != '\0' && *v != '0';
  // The sanitizers report faults themselves and then call on_death; a
  // handler of ours would take their place.
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(on_death);
    signal(SIGABRT, on_signal);
  } else {
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_signal);
  }
  start_watchdog(limit());
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  bool ok = true;
  size_t fed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      if (files.empty()) {
        std::fprintf(stderr, "no files in %s\n", arg.c_str());
        ok = false;
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        ok = replay(f, verbose) && ok;
        ++fed;
      }
    } else {
      ok = replay(arg, verbose) && ok;
      ++fed;
    }
  }
  std::fprintf(stderr, "replayed %zu files\n", fed);
  return ok ? 0 : 1;
}
