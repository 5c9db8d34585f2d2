// The configuration reader's text files: line ends, empty lines, long
// lines in pieces across the read blocks, rewinding, and what opens.
#include "interpreter/ipl_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "interpreter/ipl_devices.h"
#include "tests/support/test_temp.h"

namespace {

// Reads to the end of the file, which shows as a length of 0. The length, not a terminator, marks
// where each piece ends, and piece must not exceed the 200 bytes of the buffer.
std::vector<std::string> all_lines(IplTextFile* f, int piece) {
  std::vector<std::string> lines;
  uint8_t buffer[200];
  for (int n; (n = ipl_text_read_line(f, buffer, piece)) > 0;) {
    lines.emplace_back(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return lines;
}

TEST(IplText, LinesEndAtCrOrLfAndLongOnesComeInPieces) {
  testsupport::TempDir dir("ipltext");
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir.path() / "T.TXT").string();
  const std::string long_line = std::string(600, 'x') + "y";
  // CR and LF each end a line and empty lines are skipped, so the run after "ab" yields nothing.
  // The 601 characters come back as four pieces of 150 and one of 1. The last line has no line end
  // and is still returned.
  std::ofstream(path, std::ios::binary) << "ab\r\n\r\n\ncd\rEF\n" << long_line << "\n\x1A" << "z";
  IplTextFile* f = ipl_text_new();
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(ipl_text_open(f, path.c_str()));
  const std::vector<std::string> expected = {"ab",
                                             "cd",
                                             "EF",
                                             std::string(150, 'x'),
                                             std::string(150, 'x'),
                                             std::string(150, 'x'),
                                             std::string(150, 'x'),
                                             "y",
                                             "\x1Az"};  // the reader's own end mark
  EXPECT_EQ(all_lines(f, 150), expected);
  ASSERT_TRUE(ipl_text_rewind(f));
  uint8_t first[4];
  EXPECT_EQ(ipl_text_read_line(f, first, 4), 2);
  EXPECT_EQ(std::memcmp(first, "ab", 2), 0);
  ipl_text_free(f);
  // Freeing also clears the caller's pointer.
  EXPECT_EQ(f, nullptr);
}

// The names go through the file layer's word for host paths.
std::string g_folder;
// Stands in for the host_path hook: the name comes with a length, and the result is 0 or an errno
// value. A path as long as cap is refused, because the closing NUL needs a byte too.
int under_folder(const char* name, size_t length, char* out, size_t cap) {
  const std::string path = g_folder + "/" + std::string(name, length);
  if (path.size() >= cap) return ENAMETOOLONG;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

TEST(IplText, NamesBecomeHostPathsAndOnlyFilesOpen) {
  testsupport::TempDir dir("ipltext");
  ASSERT_TRUE(dir.ok());
  g_folder = dir.path().string();
  std::ofstream(dir.path() / "CONF.TXT") << "END\n";
  std::filesystem::create_directory(dir.path() / "SUB");
  // Saves the hooks before they are changed and puts them back on leaving the test, even when an
  // ASSERT returns early.
  struct Restore {
    IplDeviceHooks wired = g_ipl_device_hooks;
    ~Restore() { g_ipl_device_hooks = wired; }
  } restore;
  g_ipl_device_hooks.host_path = under_folder;
  IplTextFile* f = ipl_text_new();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(ipl_text_open(f, "SUB"));
  EXPECT_FALSE(ipl_text_open(f, "MISSING.TXT"));
  // The same object is used again after two refused opens, so a failure must leave it usable.
  ASSERT_TRUE(ipl_text_open(f, "CONF.TXT"));
  EXPECT_EQ(all_lines(f, 150), std::vector<std::string>{"END"});
  ipl_text_free(f);
}

}  // namespace
