// The tail check on a journal file: a sound end is kept, a torn or
// zero-padded last record is named for the cut, damage that sound records
// follow is left alone, and a boundary the task knows starts the walk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engines/journal/journal_tail.h"
#include "engines/journal/journal_reader.h"
#include "tests/support/test_temp.h"

namespace {

std::string Record(const char* type, const std::string& body) {
  uint8_t out[512];
  const JournalRecordHead head{1, {type[0], type[1]}, 1700000000, 0, 0};
  uint32_t n = 0;
  const std::string program = "P";
  EXPECT_EQ(jrn_encode_record(out, sizeof out, head, reinterpret_cast<const uint8_t*>(body.data()),
                              static_cast<uint32_t>(body.size()), false, nullptr, 10,
                              reinterpret_cast<const uint8_t*>(program.data()), 1, &n),
            JRN_WRITE_OK);
  return std::string(reinterpret_cast<char*>(out), n);
}

class JournalTail : public ::testing::Test {
 protected:
  // The bytes as a file; the sound end the check finds with `known`.
  uint64_t SoundEnd(const std::string& bytes, uint64_t known = 0) {
    const std::string path = (dir_.path() / "J").string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const uint64_t end = jrn_tail_sound_end(fd, bytes.size(), known);
    ::close(fd);
    return end;
  }
  testsupport::TempDir dir_{"jtail"};
};

TEST_F(JournalTail, CutsOnlyATornOrPaddedTail) {
  uint8_t h[LOGH_SIZE_BYTES];
  LogHeaderFields fields{};
  fields.kind = 'a';
  jrn_put_log_header(h, fields);
  const std::string header(reinterpret_cast<char*>(h), LOGH_SIZE_BYTES);
  const std::string a = Record("ER", "first");
  const std::string b = Record("FX", std::string(40, 'L'));
  const std::string sound = header + a + b;
  std::string damaged = sound;
  damaged[LOGH_SIZE_BYTES + JRH_TYPE] = 'Q';
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t known;
    uint64_t end;
  } cases[] = {
      {"sound", sound, 0, sound.size()},
      {"header only", header, 0, header.size()},
      {"torn last record", sound + b.substr(0, 30), 0, sound.size()},
      {"torn length word", sound + b.substr(0, 2), 0, sound.size()},
      {"zero padded", sound + std::string(64, '\0'), 0, sound.size()},
      {"damage that sound records follow", damaged + a + a, 0, damaged.size() + 2 * a.size()},
      {"known end, sound behind it", sound + a, sound.size(), sound.size() + a.size()},
      {"known end at the end", sound, sound.size(), sound.size()},
      {"known end, torn behind it", sound + a + b.substr(0, 30), sound.size(), sound.size() + a.size()},
      {"known end past the file is not used", sound + b.substr(0, 30), sound.size() + 100, sound.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SoundEnd(c.bytes, c.known), c.end);
  }
  // A file that cannot be read is left as it is.
  EXPECT_EQ(jrn_tail_sound_end(-1, sound.size() + 7, 0), sound.size() + 7);
}

}  // namespace
