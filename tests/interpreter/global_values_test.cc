// CGV( under an armed creation-error slot: a missing name is stored there
// as 49 instead of raised.
#include "interpreter/global_values.h"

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

}  // namespace
