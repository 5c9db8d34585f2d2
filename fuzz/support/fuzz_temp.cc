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

}  // namespace

std::string fz_temp_root() {
  std::error_code ec;
  const char* t = std::getenv("TMPDIR");
  std::filesystem::path root = t != nullptr && *t != '\0' && std::filesystem::is_directory(t, ec) ? t : "/tmp";
  return std::filesystem::absolute(root, ec).string();
}

void fz_remove_dead_folders() {
  std::error_code ec;
  const std::string prefix(PREFIX);
  for (const auto& e : std::filesystem::directory_iterator(fz_temp_root(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const long pid = std::atol(name.c_str() + prefix.size());
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(e.path(), ec);
    }
  }
}

std::string fz_temp_folder(const char* tag) {
  if (made().empty()) {
    fz_remove_dead_folders();
    std::atexit(remove_made);
  }
  std::string tmpl = fz_temp_root() + "/" + PREFIX + std::to_string(getpid()) + "-" + tag + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  made().push_back(tmpl);
  return tmpl;
}
