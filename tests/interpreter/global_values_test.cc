// CGV(: random operations beside a model of the ordered entries (the name
// index must never change what programs see), and the creation-error slot
// that takes a missing name's 49 instead of a raise.
#include "interpreter/global_values.h"

#include <random>
#include <utility>

#include "files/files.h"
#include "tests/interpreter/engine_fixture.h"
#include "values/errors.h"

namespace {

class GlobalValues : public EngineSession {
 protected:
  void TearDown() override {
    g_create_err_slot = 0;
    EngineSession::TearDown();
  }
  // CGV(name, value) or, with value null, the read form; "ERR n" on error.
  std::string Cgv(const std::string& name, const char* value) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* first = --g_vstack_top;
    val_set_string(first, name.data(), static_cast<uint32_t>(name.size()));
    ValueCell* top = --g_vstack_top;
    if (value != nullptr) {
      val_set_string(top, value, static_cast<uint32_t>(std::strlen(value)));
    } else {
      val_set_int(top, 0);
    }
    try {
      ValueCell* r = bif_cgv(top);
      return std::string(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    } catch (const BasicError& e) {
      return "ERR " + std::to_string(e.number);
    }
  }
};

TEST_F(GlobalValues, ArmedCreationSlotTakesMissingNames) {
  ASSERT_EQ(Cgv("X", "1"), "1");
  // Disarmed: a read and a CLEAR of a missing name raise 49.
  EXPECT_EQ(Cgv("NONE", nullptr), "ERR 49");
  EXPECT_EQ(Cgv("!CLEAR", "NONE"), "ERR 49");
  // Armed: 49 lands in the slot, nothing is raised, the result is empty.
  g_create_err_slot = 1;
  EXPECT_EQ(Cgv("NONE", nullptr), "");
  EXPECT_EQ(g_create_err_slot, 49);
  g_create_err_slot = 1;
  EXPECT_EQ(Cgv("!CLEAR", "NONE"), "");
  EXPECT_EQ(g_create_err_slot, 49);
  // Names that exist, and misused commands, are not its business.
  g_create_err_slot = 1;
  EXPECT_EQ(Cgv("X", nullptr), "1");
  EXPECT_EQ(Cgv("!CLEARTO", "NONE"), "ERR 49");
  EXPECT_EQ(Cgv("!LIST", "X"), "ERR 49");
  EXPECT_EQ(g_create_err_slot, 1);
  EXPECT_EQ(Cgv("!CLEAR", "X"), "");
  EXPECT_EQ(g_create_err_slot, 1);
  g_create_err_slot = 0;
  EXPECT_EQ(Cgv("X", nullptr), "ERR 49");
}

TEST_F(GlobalValues, RandomOperationsMatchAnOrderedModel) {
  const unsigned seed = 20261214;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::vector<std::pair<std::string, std::string>> model;
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) pool.push_back((i % 10 == 0 ? "!K" : "N") + std::to_string(i));
  auto at = [&](const std::string& n) {
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i].first == n) return static_cast<int>(i);
    return -1;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string n = pool[rng() % pool.size()];
    const int op = static_cast<int>(rng() % 100);
    const int i = at(n);
    if (op < 45) {
      const std::string v = std::to_string(step);
      ASSERT_EQ(Cgv(n, v.c_str()), v) << step;
      if (i >= 0) model.erase(model.begin() + i);
      model.emplace_back(n, v);
    } else if (op < 80) {
      ASSERT_EQ(Cgv(n, nullptr), i >= 0 ? model[i].second : "ERR 49") << step;
    } else if (op < 90) {
      ASSERT_EQ(Cgv("!CLEAR", n.c_str()), i >= 0 ? "" : "ERR 49") << step;
      if (i >= 0) model.erase(model.begin() + i);
    } else if (op < 94) {
      ASSERT_EQ(Cgv("!CLEARTO", n.c_str()), i >= 0 ? "" : "ERR 49") << step;
      if (i >= 0) {
        model.erase(model.begin() + i);
        for (size_t k = static_cast<size_t>(i); k < model.size();) {
          if (model[k].first[0] != '!') model.erase(model.begin() + static_cast<long>(k));
          else ++k;
        }
      }
    } else if (op < 96) {
      ASSERT_EQ(Cgv("!CLEARALL", nullptr), "") << step;
      std::erase_if(model, [](const auto& e) { return e.first[0] != '!'; });
    } else if (op < 98) {
      std::string list;
      for (const auto& e : model) list += e.first + std::string(1, '\0');
      ASSERT_EQ(Cgv("!LIST", nullptr), list) << step;
    } else {
      // The store compacts the heap now and then: the array moves.
      var_collect_garbage();
    }
  }
}

TEST_F(GlobalValues, ElementsChangedBehindTheIndexAreFoundAfresh) {
  ASSERT_EQ(Cgv("X", "1"), "1");
  ASSERT_EQ(Cgv("Y", "2"), "2");
  ASSERT_EQ(Cgv("X", nullptr), "1");
  // Swap the two entries' elements: same block, same count.
  const uint32_t b = var_slot_entry(3);
  const uint32_t e2 = var_u32(b + VA_DATA + 8), e3 = var_u32(b + VA_DATA + 12);
  var_set_u32(b + VA_DATA + 8, e3);
  var_set_u32(b + VA_DATA + 12, e2);
  EXPECT_EQ(Cgv("X", nullptr), "1");
  EXPECT_EQ(Cgv("Y", nullptr), "2");
  EXPECT_EQ(Cgv("!LIST", nullptr), std::string("Y\0X\0", 4));
  ASSERT_EQ(Cgv("Y", "3"), "3");
  EXPECT_EQ(Cgv("!LIST", nullptr), std::string("X\0Y\0", 4));
}

}  // namespace
