// The checker reads what it checks once: a damaged large-format file whose
// directory names the same pages from thousands of entries is checked
// with one read of each chunk of the file, and the findings stay what a
// walk of the file finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "files/check_reader.h"
#include "files/local_check.h"
#include "tests/support/test_temp.h"

namespace {

const std::string DAMAGED_LARGE =
    std::string(VELLUM_SOURCE_ROOT) + "/fuzz/corpus/local_file_image/66a6ce283d942308c41c8c2a0e097b0f0968b8ab";

uint64_t chunks_of(uint64_t size) { return (size + CheckReader::CHUNK - 1) / CheckReader::CHUNK; }

TEST(CheckReader, ADamagedDirectoryIsReadOnce) {
  CheckReport report;
  ASSERT_TRUE(file_check_path(DAMAGED_LARGE.c_str(), report));
  EXPECT_EQ(report.kind, "large-format keyed");
  EXPECT_EQ(report.count(CHECK_DAMAGE), 199);
  EXPECT_EQ(report.count(CHECK_LEAK), 1);
  EXPECT_EQ(report.count(CHECK_STOP), 0);
  EXPECT_EQ(report.keys, 0u);
  // 26,832 bytes: one chunk, read once (the walk read it 980,271 times).
  EXPECT_EQ(report.chunk_reads, chunks_of(26832));
}

// Reads across chunk boundaries and at the file's end give the file's
// bytes; a read past the end fails; chunks kept beyond the bound are read
// again, never wrong.
TEST(CheckReader, ReadsAcrossChunksAndBounds) {
  testsupport::TempDir temp("ckread");
  ASSERT_TRUE(temp.ok());
  const std::string path = (temp.path() / "F").string();
  const uint64_t size = uint64_t{CheckReader::CHUNK} * 3 + 100;
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
  CheckReader in(fd, size);
  const struct {
    uint64_t offset;
    uint32_t length;
    bool ok;
  } rows[] = {
      {0, 16, true},
      {CheckReader::CHUNK - 5, 10, true},                 // two chunks
      {CheckReader::CHUNK - 1, CheckReader::CHUNK + 2, true},  // three
      {size - 100, 100, true},                            // the short last chunk
      {size - 99, 100, false},                            // one byte past the end
      {size, 0, true},
      {size + 1, 0, false},
  };
  std::vector<uint8_t> got;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    got.assign(r.length, 0);
    ASSERT_EQ(in.read(r.offset, got.data(), r.length), r.ok);
    if (r.ok) {
      EXPECT_EQ(std::memcmp(got.data(), bytes.data() + r.offset, r.length), 0);
    }
  }
  EXPECT_EQ(in.chunk_reads(), chunks_of(size));
  // Keeping one chunk: going back reads it again, and still right.
  CheckReader one(fd, size, 1);
  for (uint64_t at : {uint64_t{0}, uint64_t{CheckReader::CHUNK}, uint64_t{10}}) {
    got.assign(8, 0);
    ASSERT_TRUE(one.read(at, got.data(), 8));
    EXPECT_EQ(std::memcmp(got.data(), bytes.data() + at, 8), 0);
  }
  EXPECT_EQ(one.chunk_reads(), 3u);
  close(fd);
}

}  // namespace
