// The folder listings kept for the case-insensitive lookup: a listing is
// used again only while its folder stands as it was scanned, so a name
// another process adds (in any case) or takes away is always seen.
#include "files/folder_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "files/native.h"

namespace {

class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    os_drive_map_reset();
    folder_listing_clear();
    char tmpl[] = "/tmp/vellum_listing_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(mkdir((root_ + "/D0").c_str(), 0755), 0);
    std::ofstream(root_ + "/D0/Cust") << "x";
    std::ofstream(root_ + "/D0/cust") << "x";
    // Older than any clock step: the first scan's listing is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  void TearDown() override {
    folder_listing_clear();
    const std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The Linux path the lookup gives for a name in D0.
  std::string native(const std::string& name) {
    const std::string in = root_ + "/D0/" + name;
    char out[OS_PATH_MAX];
    EXPECT_EQ(file_os_native_path(in.c_str(), in.size(), out, sizeof out), 0) << in;
    return std::string(out).substr(root_.size() + 4);
  }
  std::string root_;
};

TEST_F(FolderListing, AnUnchangedFolderIsScannedOnceAndAnsweredAsAScanWould) {
  const FolderListingCounts before = folder_listing_counts();
  EXPECT_EQ(native("CUST"), "Cust");  // the smallest spelling, whatever the order
  EXPECT_EQ(native("NONE"), "NONE");  // found in no case: kept as written
  EXPECT_EQ(native("cUsT"), "Cust");
  EXPECT_EQ(native("Nonesuch"), "Nonesuch");
  const FolderListingCounts after = folder_listing_counts();
  EXPECT_EQ(after.scans - before.scans, 1u);
  EXPECT_EQ(after.reused - before.reused, 3u);
}

TEST_F(FolderListing, ANameAnotherProcessAddsOrRemovesIsSeenAtOnce) {
  EXPECT_EQ(native("NEW.DAT"), "NEW.DAT");
  // Straight through the system, as another process would: nothing of
  // this process is told.
  const int fd = open((root_ + "/D0/new.Dat").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(native("NEW.DAT"), "new.Dat");
  ASSERT_EQ(unlink((root_ + "/D0/Cust").c_str()), 0);
  EXPECT_EQ(native("CUST"), "cust");
  ASSERT_EQ(rename((root_ + "/D0/cust").c_str(), (root_ + "/D0/Moved").c_str()), 0);
  EXPECT_EQ(native("CUST"), "CUST");
  EXPECT_EQ(native("MOVED"), "Moved");
}

TEST_F(FolderListing, AFolderReplacedByAnotherIsScannedAgain) {
  EXPECT_EQ(native("CUST"), "Cust");
  // Another folder under the same path, with the same stamps' second:
  // its identity tells it apart.
  ASSERT_EQ(rename((root_ + "/D0").c_str(), (root_ + "/OLD").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/D0").c_str(), 0755), 0);
  std::ofstream(root_ + "/D0/CUST") << "x";
  EXPECT_EQ(native("cust"), "CUST");
}

TEST_F(FolderListing, ThisProcesssOwnChangesDropTheListing) {
  EXPECT_EQ(native("CUST"), "Cust");
  const FolderListingCounts before = folder_listing_counts();
  folder_listing_forget((root_ + "/D0/ANY").c_str());
  EXPECT_EQ(native("CUST"), "Cust");
  EXPECT_EQ(folder_listing_counts().scans - before.scans, 1u);
  // A path in another folder leaves this one's listing alone.
  folder_listing_forget((root_ + "/D1/ANY").c_str());
  EXPECT_EQ(native("CUST"), "Cust");
  EXPECT_EQ(folder_listing_counts().scans - before.scans, 1u);
}

TEST_F(FolderListing, AFolderChangedJustBeforeItsScanIsNotKept) {
  // A change this recent could be followed, within the same stamp, by one
  // the folder's times would not show: the scan's listing is not kept.
  std::ofstream(root_ + "/D0/Fresh") << "x";
  const FolderListingCounts before = folder_listing_counts();
  EXPECT_EQ(native("FRESH"), "Fresh");
  EXPECT_EQ(native("FRESH"), "Fresh");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/D0").c_str(), &st), 0);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double age = static_cast<double>(now.tv_sec - st.st_ctim.tv_sec) +
                     static_cast<double>(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
  // Only meaningful when the two lookups ran within the clock's step of the
  // change (not so on a machine too loaded to run them in time).
  if (age < 0.015) {
    EXPECT_EQ(folder_listing_counts().scans - before.scans, 2u);
  }
}

}  // namespace
