// The damaged-pair fuzz target's corpus replayed as an ordinary test, and
// seeded mutations of valid pairs (bytes changed at random places, files
// cut short) through the same harness: no crash, sanitizer report or hang.
// The default run feeds every 5th of the 1,000 mutations (the same ones,
// drawn in the same order), IsamFuzzReplayLong (label long) all of them.
// VELLUM_WRITE_CORPUS=1 writes the seeds into fuzz/corpus/isam_pair/.
#include <dirent.h>

#include <fstream>
#include <random>

#include "fuzz/isam_pair_harness.h"
#include "isam_fixture.h"

namespace {

using isam_test::IsamFixture;
using isam_test::Key;

std::string CorpusDir() { return std::string(VELLUM_SOURCE_ROOT) + "/fuzz/corpus/isam_pair"; }

class IsamFuzzReplay : public IsamFixture {
 protected:
  std::string Image(const std::string& name) {
    // A COBOL pair named by its data file keeps its index as ".idx".
    bool cobol = Exists(name + ".idx");
    std::string index = Read(cobol ? name + ".idx" : name);
    std::string data = Read(cobol ? name : name + ".dat");
    std::string out(2, '\0');
    out[0] = static_cast<char>(index.size() >> 8);
    out[1] = static_cast<char>(index.size());
    return out + index + data;
  }
  void Run(const std::string& image) {
    std::string dir = Path("fuzz");
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    isam_fuzz_one(reinterpret_cast<const uint8_t*>(image.data()), image.size(), dir);
  }
  std::vector<std::string> Seeds() {
    std::vector<std::string> seeds;
    struct Seed {
      const char* name;
      int type;
      IsamKeyDescriptor key;
      int records;
    };
    const Seed list[] = {
        {"S1", FILE_SISAM, Key(1 | 2 | 4 | 8, {{0, 6, 0, 0}}), 60},
        {"S2", FILE_MSORT, Key(1, {{0, 4, 0x82, 0}, {4, 2, 0, 0}}, "BYNUM"), 40},
        {"S3", FILE_SISAM, Key(0, {{0, 8, 6, 0}}), 30},
        {"S4", FILE_COBOL_PAIR, Key(1 | 2 | 4, {{0, 6, 0, 0}}), 40},
    };
    for (const Seed& s : list) {
      OpenFileState* st = Build(s.name, s.type, 16, s.key, 184);
      if (st == nullptr) return seeds;
      if (s.type == FILE_SISAM) {
        IsamKeyDescriptor second = Key(4, {{8, 4, 1, 0}});
        EXPECT_EQ(file_isam_add_description(&second), 0);
      }
      std::mt19937 rng(3);
      std::vector<int32_t> added;
      for (int i = 0; i < s.records; ++i) {
        std::string r(16, ' ');
        for (char& c : r) c = static_cast<char>("AB \x01\x80"[rng() % 5]);
        added.push_back(Add(r));
        EXPECT_GT(added.back(), 0);
      }
      for (size_t i = 0; i < added.size(); i += 7) EXPECT_EQ(Remove(static_cast<uint32_t>(added[i])), 0);
      ClosePair(st);
      seeds.push_back(Image(s.name));
    }
    return seeds;
  }
  void CorpusAndMutations(int every);
};

void IsamFuzzReplay::CorpusAndMutations(int every) {
  std::vector<std::string> seeds = Seeds();
  ASSERT_EQ(seeds.size(), 4u);
  if (std::getenv("VELLUM_WRITE_CORPUS") != nullptr) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream(CorpusDir() + "/seed" + std::to_string(i + 1), std::ios::binary) << seeds[i];
    }
  }
  // The stored corpus.
  int replayed = 0;
  if (DIR* d = opendir(CorpusDir().c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(CorpusDir() + "/" + e->d_name, std::ios::binary);
      Run(std::string(std::istreambuf_iterator<char>(in), {}));
      ++replayed;
    }
    closedir(d);
  }
  EXPECT_GT(replayed, 0);
  // Seeded mutations.
  std::mt19937 rng(12345);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 250; ++round) {
      std::string image = seed;
      int changes = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        size_t at = 2 + rng() % (image.size() - 2);
        image[at] = static_cast<char>(rng() % 4 == 0 ? 0xFF : rng());
      }
      if (rng() % 8 == 0) image.resize(2 + rng() % (image.size() - 2));
      if (round % every == 0) Run(image);
    }
  }
}

TEST_F(IsamFuzzReplay, CorpusAndMutationsRunClean) { CorpusAndMutations(5); }

class IsamFuzzReplayLong : public IsamFuzzReplay {};
TEST_F(IsamFuzzReplayLong, CorpusAndEveryMutationRunClean) { CorpusAndMutations(1); }

}  // namespace
