// The records a process keeps of a keyed file: a write forgets exactly the
// kept records it overlaps, on the classic format's grid of one record
// length and off it (the large format keeps a record and the record
// number in front of it).
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "files/io.h"
#include "files/record_cache.h"

namespace {

struct Kept {
  uint64_t offset;
  uint32_t length;
};

struct ForgetCase {
  const char* what;
  uint64_t offset, length;
  std::set<uint64_t> gone;
};

void CheckForgets(const std::vector<Kept>& kept, const std::vector<ForgetCase>& cases) {
  OpenFileState owner{};
  for (const ForgetCase& c : cases) {
    SCOPED_TRACE(c.what);
    rcache_begin(&owner, false);
    for (const Kept& k : kept) {
      std::vector<uint8_t> bytes(k.length, static_cast<uint8_t>(k.offset));
      rcache_put(&owner, k.offset, bytes.data(), k.length);
    }
    rcache_forget(&owner, c.offset, c.length);
    for (const Kept& k : kept) {
      std::vector<uint8_t> out(k.length, 0xEE);
      const bool hit = rcache_get(&owner, k.offset, out.data(), k.length);
      EXPECT_EQ(hit, c.gone.count(k.offset) == 0) << "record at " << k.offset;
      if (hit) {
        EXPECT_EQ(out, std::vector<uint8_t>(k.length, static_cast<uint8_t>(k.offset)));
      }
    }
  }
  rcache_clear();
}

TEST(RecordCache, AWriteForgetsOnlyTheRecordsItOverlapsOffTheGrid) {
  // Record numbers of 4 bytes in front of 50-byte records, an index block
  // between the two slots.
  CheckForgets({{96, 4}, {100, 50}, {1196, 4}, {1200, 50}},
               {
                   {"the record rewritten", 100, 50, {100}},
                   {"its number rewritten", 96, 4, {96}},
                   {"an index block between", 150, 1024, {}},
                   {"a write ending where a number begins", 1150, 46, {}},
                   {"a byte inside a record", 120, 1, {100}},
                   {"a span from a record's last byte into the next number", 149, 1048, {100, 1196}},
                   {"everything", 0, 4096, {96, 100, 1196, 1200}},
               });
}

TEST(RecordCache, AWriteForgetsOnlyTheRecordsItOverlapsOnTheGrid) {
  CheckForgets({{1000, 100}, {1100, 100}, {1200, 100}},
               {
                   {"one record", 1100, 100, {1100}},
                   {"the end of one and the start of the next", 1150, 100, {1100, 1200}},
                   {"the index before them", 0, 1000, {}},
               });
}

// Beside a model: records put again in place, rewritten records forgotten
// and put again many times over (the table's freed cells reused and the
// table rebuilt as it grows), on the grid and off it.
TEST(RecordCache, KeepsWhatAModelKeepsThroughManyPutsAndForgets) {
  for (bool grid : {true, false}) {
    SCOPED_TRACE(grid ? "on the grid" : "off the grid");
    OpenFileState owner{};
    rcache_begin(&owner, false);
    std::map<uint64_t, std::vector<uint8_t>> model;
    std::mt19937 rng(7);
    const uint32_t stride = 40;
    auto place = [&](uint32_t n, uint64_t& offset, uint32_t& length) {
      // Off the grid: an 8-byte number in front of each 32-byte record.
      offset = 1024 + uint64_t{n} * stride + (grid || n % 2 == 0 ? 0 : 8);
      length = grid ? stride : (n % 2 == 0 ? 8 : 32);
    };
    for (int step = 0; step < 20000; ++step) {
      const uint32_t n = rng() % 3000;
      uint64_t offset;
      uint32_t length;
      place(n, offset, length);
      if (rng() % 4 == 0) {
        rcache_forget(&owner, offset, length);
        model.erase(offset);
      } else {
        std::vector<uint8_t> bytes(length, static_cast<uint8_t>(step));
        rcache_put(&owner, offset, bytes.data(), length);
        model[offset] = bytes;
      }
    }
    for (uint32_t n = 0; n < 3000; ++n) {
      uint64_t offset;
      uint32_t length;
      place(n, offset, length);
      std::vector<uint8_t> out(length, 0xEE);
      const bool hit = rcache_get(&owner, offset, out.data(), length);
      auto it = model.find(offset);
      ASSERT_EQ(hit, it != model.end()) << "record at " << offset;
      if (hit) {
        EXPECT_EQ(out, it->second) << "record at " << offset;
      }
    }
    rcache_clear();
  }
}

}  // namespace
