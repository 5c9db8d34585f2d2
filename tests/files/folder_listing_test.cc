// The folder listings kept for the case-insensitive lookup: a listing is
// used again only while its folder stands as it was scanned (by its stamps,
// or live by the kernel's reports), so a name another process adds (in any
// case) or takes away is always seen.
#include "files/folder_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "files/native.h"
#include "tests/support/test_deadline.h"
#include "tests/support/test_temp.h"

namespace {

int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

// Waits until the clock has passed the folder's last change by more than
// the step a listing allows for (twice the coarse clock's resolution, at
// least 20 ms; 2 s more for whole-second stamps), so that a scan from now
// on keeps its listing. A folder's change time cannot be set back.
bool stamps_aged(const std::string& folder) {
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) return false;
  int64_t step = 20000000;
  timespec res{};
  if (clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 && 2 * ns_of(res) > step) step = 2 * ns_of(res);
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) step += 2000000000;
  const int64_t last = std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
  return testsupport::wait_until([&] { return now_ns() > last + 2 * step; }, testsupport::hang_deadline(),
                                 std::chrono::milliseconds(5));
}

// The stamp rule alone (live listings off) or the live listings; the
// cases that hold for both run under each.
class FolderListing : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    os_drive_map_reset();
    folder_listing_live(Live());
    folder_listing_clear();
    ASSERT_TRUE(temp_.ok());
    root_ = temp_.str();
    ASSERT_EQ(mkdir((root_ + "/D0").c_str(), 0755), 0);
    std::ofstream(root_ + "/D0/Cust") << "x";
    std::ofstream(root_ + "/D0/cust") << "x";
    // Older than any clock step: the first scan's listing is kept.
    ASSERT_TRUE(stamps_aged(root_ + "/D0"));
  }
  void TearDown() override {
    folder_listing_clear();
    folder_listing_live(true);
  }
  virtual bool Live() const { return GetParam(); }
  // The Linux path the lookup gives for a name in D0.
  std::string native(const std::string& name) {
    const std::string in = root_ + "/D0/" + name;
    char out[OS_PATH_MAX];
    EXPECT_EQ(file_os_native_path(in.c_str(), in.size(), out, sizeof out), 0) << in;
    return std::string(out).substr(root_.size() + 4);
  }
  testsupport::TempDir temp_{"listing"};
  std::string root_;
};

TEST_P(FolderListing, AnUnchangedFolderIsScannedOnceAndAnsweredAsAScanWould) {
  const FolderListingCounts before = folder_listing_counts();
  EXPECT_EQ(native("CUST"), "Cust");  // the smallest spelling, whatever the order
  EXPECT_EQ(native("NONE"), "NONE");  // found in no case: kept as written
  EXPECT_EQ(native("cUsT"), "Cust");
  EXPECT_EQ(native("Nonesuch"), "Nonesuch");
  const FolderListingCounts after = folder_listing_counts();
  EXPECT_EQ(after.scans - before.scans, 1u);
  EXPECT_EQ(after.reused - before.reused, 3u);
}

TEST_P(FolderListing, ANameAnotherProcessAddsOrRemovesIsSeenAtOnce) {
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

TEST_P(FolderListing, AFolderReplacedByAnotherIsScannedAgain) {
  EXPECT_EQ(native("CUST"), "Cust");
  // Another folder under the same path, with the same stamps' second:
  // its identity tells it apart.
  ASSERT_EQ(rename((root_ + "/D0").c_str(), (root_ + "/OLD").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/D0").c_str(), 0755), 0);
  std::ofstream(root_ + "/D0/CUST") << "x";
  EXPECT_EQ(native("cust"), "CUST");
}

INSTANTIATE_TEST_SUITE_P(StampsAndLive, FolderListing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Live" : "Stamps"; });

// The stamp rule's own cases: live listings off.
class FolderListingStamps : public FolderListing {
 protected:
  bool Live() const override { return false; }
};

TEST_F(FolderListingStamps, ThisProcesssOwnChangesDropTheListing) {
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

TEST_F(FolderListingStamps, AFolderChangedJustBeforeItsScanIsNotKept) {
  // A change this recent could be followed, within the same stamp, by one
  // the folder's times would not show: the scan's listing is not kept.
  // The folder's time is set ahead of the clock, so that however late the
  // lookups run, the change is never older than the scan's step.
  std::ofstream(root_ + "/D0/Fresh") << "x";
  const timespec ahead[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now_ns() / 1000000000 + 3600), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/D0").c_str(), ahead, 0), 0);
  const FolderListingCounts before = folder_listing_counts();
  EXPECT_EQ(native("FRESH"), "Fresh");
  EXPECT_EQ(native("FRESH"), "Fresh");
  EXPECT_EQ(folder_listing_counts().scans - before.scans, 2u);
}

// Live listings: the kernel's reports keep them, so neither a change of
// this process nor one just before the scan costs another scan, and every
// change in between is seen.
class FolderListingLive : public FolderListing {
 protected:
  bool Live() const override { return true; }
  unsigned long Scans() const { return folder_listing_counts().scans; }
};

TEST_F(FolderListingLive, ChangesAreFollowedWithoutAnotherScan) {
  EXPECT_EQ(native("CUST"), "Cust");
  if (folder_listing_counts().live == 0) GTEST_SKIP() << "no inotify here";
  const unsigned long scans = Scans();
  // This process's own change, told to the listings as every writer does.
  const std::string fresh = root_ + "/D0/Fresh";
  folder_listing_forget(fresh.c_str());
  std::ofstream(fresh) << "x";
  EXPECT_EQ(native("FRESH"), "Fresh");
  // The folder's own change time says nothing here: set ahead, as in the
  // stamp rule's case, it would keep a stamp listing from being kept.
  const timespec ahead[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(now_ns() / 1000000000 + 3600), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/D0").c_str(), ahead, 0), 0);
  ASSERT_EQ(unlink(fresh.c_str()), 0);
  EXPECT_EQ(native("FRESH"), "FRESH");
  ASSERT_EQ(unlink((root_ + "/D0/Cust").c_str()), 0);
  EXPECT_EQ(native("CUST"), "cust");
  ASSERT_EQ(rename((root_ + "/D0/cust").c_str(), (root_ + "/D0/Moved").c_str()), 0);
  EXPECT_EQ(native("CUST"), "CUST");
  EXPECT_EQ(native("mOVED"), "Moved");
  // The lookup before an open: a missing name needs no call at all.
  std::string path = root_ + "/D0/NONE";
  EXPECT_EQ(folder_live_lookup(path.data(), false), 0);
  path = root_ + "/D0/moved";
  EXPECT_EQ(folder_live_lookup(path.data(), false), 2);
  EXPECT_EQ(path, root_ + "/D0/Moved");
  EXPECT_EQ(folder_live_lookup(path.data(), false), 1);
  EXPECT_EQ(Scans(), scans);
}

TEST_F(FolderListingLive, NamesComingAndGoingAgainAndAgainAreAnsweredAsTheFolderStands) {
  EXPECT_EQ(native("CUST"), "Cust");
  if (folder_listing_counts().live == 0) GTEST_SKIP() << "no inotify here";
  const unsigned long scans = Scans();
  // Many names, each made and taken away by another process: the listing
  // keeps up with all of them, and with the names it holds beside them.
  for (int i = 0; i < 300; ++i) {
    const std::string name = "T" + std::to_string(i);
    std::ofstream(root_ + "/D0/" + name) << "x";
    std::string path = root_ + "/D0/t" + std::to_string(i);
    ASSERT_EQ(folder_live_lookup(path.data(), false), 2) << name;
    ASSERT_EQ(path, root_ + "/D0/" + name);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // (A name held as written is answered without the reports unless
    // asked for fresh: the open that follows would decide.)
    ASSERT_EQ(folder_live_lookup(path.data(), true), 0) << name;
  }
  EXPECT_EQ(native("t7"), "t7");
  std::ofstream(root_ + "/D0/t7") << "x";
  EXPECT_EQ(native("T7"), "t7");
  // A name's spellings going one by one, and another coming after the last.
  EXPECT_EQ(native("CUST"), "Cust");
  ASSERT_EQ(unlink((root_ + "/D0/Cust").c_str()), 0);
  EXPECT_EQ(native("CUST"), "cust");
  ASSERT_EQ(unlink((root_ + "/D0/cust").c_str()), 0);
  EXPECT_EQ(native("CUST"), "CUST");
  std::ofstream(root_ + "/D0/cUST") << "x";
  EXPECT_EQ(native("Cust"), "cUST");
  EXPECT_EQ(Scans(), scans);
}

TEST_F(FolderListingLive, ASearchReadsTheReportsOnceUntilThisProcessChangesAFolder) {
  EXPECT_EQ(native("CUST"), "Cust");
  if (folder_listing_counts().live == 0) GTEST_SKIP() << "no inotify here";
  std::string path = root_ + "/D0/LATE";
  {
    const FolderLiveSearch search;
    EXPECT_EQ(folder_live_lookup(path.data(), false), 0);
    // Another process's name after the search's first look: the search
    // answers as of that look, one snapshot of the disks ...
    std::ofstream(root_ + "/D0/late") << "x";
    EXPECT_EQ(folder_live_lookup(path.data(), false), 0);
    // ... until this process changes a folder itself.
    folder_listing_forget((root_ + "/D0/OTHER").c_str());
    EXPECT_EQ(folder_live_lookup(path.data(), false), 2);
  }
  path = root_ + "/D0/LATER";
  std::ofstream(root_ + "/D0/Later") << "x";
  EXPECT_EQ(folder_live_lookup(path.data(), false), 2);
}

TEST_F(FolderListingLive, AMovedFolderOrAForkedChildLetsGoOfTheListing) {
  EXPECT_EQ(native("CUST"), "Cust");
  if (folder_listing_counts().live == 0) GTEST_SKIP() << "no inotify here";
  // A child shares the parent's report queue: it must not read the
  // parent's reports, nor answer from listings it cannot keep current.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string p = root_ + "/D0/cust";
    const bool none = folder_live_lookup(p.data(), false) == -1;
    std::ofstream(root_ + "/D0/KID") << "x";
    _exit(none && native("kid") == "KID" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(native("Kid"), "KID");  // the parent's listing followed the child
  std::string path = root_ + "/D0/CUST";
  ASSERT_EQ(folder_live_lookup(path.data(), false), 2);
  ASSERT_EQ(rename((root_ + "/D0").c_str(), (root_ + "/OLD").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/D0").c_str(), 0755), 0);
  path = root_ + "/D0/CUST";
  EXPECT_EQ(folder_live_lookup(path.data(), true), -1);
  EXPECT_EQ(native("cust"), "cust");
  // A folder above a kept one moved away, and the path made again: the
  // path names another folder, which is scanned.
  ASSERT_EQ(mkdir((root_ + "/Up").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/Up/D1").c_str(), 0755), 0);
  auto in_d1 = [&](const std::string& name) {
    const std::string in = root_ + "/Up/D1/" + name;
    char out[OS_PATH_MAX];
    EXPECT_EQ(file_os_native_path(in.c_str(), in.size(), out, sizeof out), 0) << in;
    return std::string(out).substr(root_.size() + 7);
  };
  EXPECT_EQ(in_d1("NEW"), "NEW");
  path = root_ + "/Up/D1/NEW";
  ASSERT_EQ(folder_live_lookup(path.data(), false), 0);
  ASSERT_EQ(rename((root_ + "/Up").c_str(), (root_ + "/Gone").c_str()), 0);
  ASSERT_EQ(mkdir((root_ + "/Up").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/Up/D1").c_str(), 0755), 0);
  std::ofstream(root_ + "/Up/D1/new") << "x";
  EXPECT_EQ(in_d1("NEW"), "new");
  // A relative path is never kept live: a change of directory would make
  // it name another folder.
  const std::string here = root_ + "/Up";
  char cwd[OS_PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  char out[OS_PATH_MAX];
  ASSERT_EQ(file_os_native_path("D1/NEW", 6, out, sizeof out), 0);
  EXPECT_STREQ(out, "D1/new");
  std::string relative = "D1/NEW";
  EXPECT_EQ(folder_live_lookup(relative.data(), false), -1);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
