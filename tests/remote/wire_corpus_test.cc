// Replays the corpus of fuzz/wire_frames.cc when the tree has no generic
// corpus replay (see CMakeLists.txt).
#include <gtest/gtest.h>

#ifdef VELLUM_WIRE_CORPUS_REPLAY
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(WireCorpus, EveryInputReplays) {
  const std::filesystem::path dir = std::filesystem::path(VELLUM_SOURCE_ROOT) / "fuzz/corpus/wire_frames";
  int count = 0;
  // This form of the iterator throws when the directory is missing, so a wrong path fails the
  // test.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++count;
  }
  // Without a floor, an empty or thinned-out directory would pass with little or nothing replayed;
  // 73 inputs are the fewest accepted.
  EXPECT_GT(count, 72);
}
#endif
