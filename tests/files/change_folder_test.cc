// A change folder that cannot hold a file's change segment (full, missing,
// not a folder) costs speed, never a session: the file runs uncached, the
// process says so once, and what it writes is there, in a sound file.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "files/file_cache.h"
#include "files/local_check.h"
#include "files/native.h"
#include "keyed_fixture.h"

namespace {

using keyed_test::key_of;

class ChangeFolder : public keyed_test::KeyedFixture {
 protected:
  void TearDown() override {
    unsetenv("VELLUM_CHANGE_DIR");
    if (mounted_) umount(Path("full").c_str());
    KeyedFixture::TearDown();
  }
  bool mounted_ = false;
};

// A full folder needs a small file system of its own, which only root can
// mount: the store into a page it could not give ended the process with
// SIGBUS before its pages were allocated at the open.
TEST_F(ChangeFolder, ThatCannotHoldASegmentLeavesTheFileUncached) {
  const std::string full = Path("full");
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  mounted_ = geteuid() == 0 && mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k") == 0;
  if (mounted_) std::ofstream(full + "/fill", std::ios::binary) << std::string(64 * 1024, 'x');
  std::ofstream(Path("plain")) << "a file, not a folder";
  struct Case {
    const char* what;
    std::string folder;
  };
  const Case cases[] = {
      {"full", mounted_ ? full : ""},
      {"missing", Path("none/there")},
      {"notafolder", Path("plain")},
  };
  for (const Case& c : cases) {
    if (c.folder.empty()) continue;
    SCOPED_TRACE(c.what);
    setenv("VELLUM_CHANGE_DIR", c.folder.c_str(), 1);
    const uint64_t uncached = g_stat_uncached_files;
    for (uint32_t max : {500u, 0u}) {
      Make(std::string(c.what) + (max ? "C" : "L"), 8, 40, max);
      for (int i = 0; i < 50; ++i) ASSERT_EQ(Write(key_of(i), "r" + std::to_string(i)), 0u) << i;
      for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(ReadKey(key_of(i)), 0u) << i;
        EXPECT_EQ(Got(), "r" + std::to_string(i));
      }
      Op(CHAN_OP_CLOSE);
      EXPECT_EQ(Damage(), "");
    }
    if (file_cache_enabled()) {
      EXPECT_GT(g_stat_uncached_files, uncached);
    }
  }
}

}  // namespace
