// NEA('s "]" names, which also take a variable-name entry ending in "$"
// where the array's own entry ends in "[".
#include "interpreter/info_functions.h"

#include "tests/interpreter/engine_fixture.h"
#include "values/errors.h"

namespace {

class ArrayNames : public EngineSession {
 protected:
  // A program whose variable names are `names`, each bound to a
  // one-dimensional numeric array of `count` elements from 0.
  void Arrays(const std::vector<std::string>& names, uint32_t count) {
    Build({}, names);
    const ProgramHeader* h = prog_header(rec_.data());
    for (size_t i = 0; i < names.size(); ++i) {
      const uint16_t slot = var_new_slot();
      ASSERT_NE(var_create_array(slot, false, count), 0u);
      std::memcpy(rec_.data() + h->var_refs_offset + 4 * i, &slot, 2);
    }
  }
  int32_t Nea(const std::string& name, int32_t item) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* first = --g_vstack_top;
    val_set_string(first, name.data(), static_cast<uint32_t>(name.size()));
    ValueCell* top = --g_vstack_top;
    val_set_int(top, item);
    return val_int(bif_nea(top));
  }
};

TEST_F(ArrayNames, BracketNamesAlsoMatchDollarEntries) {
  Arrays({"]A$", "AB$", "]C[", "D["}, 6);
  EXPECT_EQ(Nea("]A", 0), 1);
  EXPECT_EQ(Nea("]A", 1), 5);
  EXPECT_EQ(Nea("]C", 1), 5);
  EXPECT_EQ(Nea("D", 1), 5);
  // Only a name beginning with "]" takes the "$" entry.
  EXPECT_EQ(Nea("AB", 0), 0);
  // The same length is needed, and the name must exist.
  EXPECT_EQ(Nea("]", 0), 0);
  EXPECT_EQ(Nea("]A$", 0), 0);
  EXPECT_EQ(Nea("]Q", 0), 0);
}

}  // namespace
