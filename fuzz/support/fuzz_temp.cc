#include "fuzz/support/fuzz_temp.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/test_temp.h"

namespace {

constexpr const char* PREFIX = "vellum-fuzz-";

std::vector<std::string>& made() {
  static std::vector<std::string> folders;
  return folders;
}

void remove_made() {
  std::error_code ec;
  for (const std::string& f : made()) std::filesystem::remove_all(f, ec);
}

// Absolute: a session changes its current folder.
std::string temp_root() {
  std::error_code ec;
  return std::filesystem::absolute(testsupport::temp_root(), ec).string();
}

// A process that crashed (what fuzzing is for) cannot remove its own
// folders: those of processes that no longer run go first.
void remove_dead_folders() {
  std::error_code ec;
  const std::string prefix(PREFIX);
  for (const auto& e : std::filesystem::directory_iterator(temp_root(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::atol(name.c_str() + prefix.size());
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }
}

}  // namespace

std::string fz_temp_folder(const char* tag) {
  if (made().empty()) {
    remove_dead_folders();
    std::atexit(remove_made);
  }
  std::string tmpl = temp_root() + "/" + PREFIX + std::to_string(getpid()) + "-" + tag + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  made().push_back(tmpl);
  return tmpl;
}
