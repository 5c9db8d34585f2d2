// A private temporary folder per test: made under $TMPDIR (or /tmp) and
// removed with everything in it when the object goes, on failure too, so a
// run leaves nothing behind and runs side by side never share a folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// The folder temporary folders are made in: $TMPDIR when it is set and
// names a folder, else /tmp.
inline std::filesystem::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') {
    std::error_code ec;
    if (std::filesystem::is_directory(t, ec)) return t;
  }
  return "/tmp";
}

// Makes a fresh folder "<root>/vellum-<tag>-XXXXXX"; empty on failure.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string tmpl = (temp_root() / ("vellum-" + tag + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") : path_(make_temp_dir(tag)) {}
  ~TempDir() { remove(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  bool ok() const { return !path_.empty(); }

  // Removes the folder now (a test that must see it gone); idempotent.
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
