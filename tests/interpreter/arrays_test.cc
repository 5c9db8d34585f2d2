// PACKARRAY/UNPACKARRAY byte for byte and back, INSERTARRAY/DELETEARRAY on
// flat runs, SHORTVAR/LONGVAR.
#include "interpreter/arrays.h"
#include "language/lexer.h"
#include "tests/interpreter/flow_fixture.h"

namespace {

using Arrays = CompiledSession;

std::string Element(uint32_t arr, uint32_t i) {
  uint32_t e = var_u32(arr + VA_DATA + 4 * i);
  if (e == 0) return "<null>";
  return std::string(reinterpret_cast<char*>(g_partition_base + e + VS_TEXT), var_u32(e + VS_LEN));
}

TEST_F(Arrays, PackedFormIsByteExactAndUnpacksToEqualContents) {
  Program({"10 DIM B$[1,2]", "20 B$[0,0]=\"AB\"; B$[1,2]=\"XYZ\"", "30 PACKARRAY B$[ALL],P$",
           "35 DIM C$[0], D$[0]", "40 UNPACKARRAY P$,C$[ALL]", "50 PACKARRAY B$[ALL],Q$,1", "60 UNPACKARRAY Q$,D$[ALL]", "70 END"});
  ASSERT_EQ(RunProgram(), 0) << output();
  std::string expected("\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02", 17);
  expected += std::string("\0\x02" "AB", 4) + std::string(8, '\0') + std::string("\0\x03" "XYZ", 5);
  EXPECT_EQ(StrVar("P$"), expected);
  EXPECT_EQ(StrVar("Q$")[0], '\x12');
  for (const char* name : {"C$[", "D$["}) {
    uint32_t c = Block(name);
    ASSERT_NE(c, 0u) << name;
    EXPECT_EQ(var_u32(c + VA_DIMS), 2u);
    EXPECT_EQ(var_u32(c + VA_COUNT), 6u);
    EXPECT_EQ(Element(c, 0), "AB");
    EXPECT_EQ(Element(c, 1), "<null>");
    EXPECT_EQ(Element(c, 5), "XYZ");
  }
}

TEST_F(Arrays, MalformedPackedStrings) {
  struct Case {
    std::string packed;
    int error;
  } cases[] = {
      {std::string("\x01\0\0\0\0\0\0\0", 8), 46},                       // 8 bytes
      {std::string("\x01\0\0\0\0\0\0\0\x01\0\x05" "AB", 13), 46},       // element past the end
      {std::string("\x01\0\0\0\0\0\0\0\x01\0", 10), 46},                // inside a length
      {std::string("\x01\0\0\0\x05\0\0\0\x01", 9), 41},                 // upper below lower
  };
  for (const Case& c : cases) {
    SetUp();
    Program({"5 DIM C$[0]", "10 UNPACKARRAY P$,C$[ALL]", "20 END"});
    uint16_t slot = var_bind_name(reinterpret_cast<const uint8_t*>("P$"), 2, REF_STRING, 0);
    var_store_string(slot, reinterpret_cast<const uint8_t*>(c.packed.data()), static_cast<uint32_t>(c.packed.size()));
    // The program's reference to P$ is the slot just bound.
    const ProgramHeader* h = prog_header(g_cur_program);
    for (uint32_t i = 1; i <= h->var_refs_count; ++i) {
      uint16_t off;
      std::memcpy(&off, g_cur_program + h->var_refs_offset + 4 * (i - 1) + 2, 2);
      if (g_cur_program[h->var_names_offset + off + 1] == 'P') std::memcpy(g_cur_program + h->var_refs_offset + 4 * (i - 1), &slot, 2);
    }
    EXPECT_EQ(RunProgram(), 1) << c.packed.size();
    EXPECT_EQ(g_last_error, c.error) << c.packed.size();
    TearDown();
  }
  SetUp();
}

// Runs INSERTARRAY (0x6C) or DELETEARRAY (0x6D) on the array in `slot`
// with (position, count) pairs for dimensions 1.. in source order.
int InsertDelete(uint8_t opcode, uint16_t slot, std::vector<int32_t> operands) {
  ValueCell* c = g_vstack_base - 1;
  var_make_ref(c, 0x0300, slot);
  for (int32_t v : operands) val_set_int(--c, v);
  g_vstack_top = c;
  g_stmt_opcode = opcode;
  try {
    verb_array_insert_delete(c);
  } catch (const BasicError& e) {
    return e.number;
  }
  return 0;
}

TEST_F(Arrays, InsertAndDeleteColumnsAndRows) {
  Program({"10 DIM A(1,2)", "20 FOR I=0 TO 1; FOR J=0 TO 2; A(I,J)=I*10+J+1; NEXT J; NEXT I", "30 END"});
  ASSERT_EQ(RunProgram(), 0);
  uint16_t slot = static_cast<uint16_t>(var_name_search(reinterpret_cast<const uint8_t*>("A["), 2, 0));
  ASSERT_NE(slot, 0);
  auto cells = [&]() {
    uint32_t b = var_slot_entry(slot);
    std::vector<int32_t> v;
    for (uint32_t i = 0; i < var_u32(b + VA_COUNT); ++i) {
      ValueCell c;
      std::memcpy(&c, g_partition_base + b + VA_DATA + 8 * i, 8);
      v.push_back(val_int(&c));
    }
    return v;
  };
  // A 2 x 3 array gets a zero column at position 1 of dimension 2.
  EXPECT_EQ(InsertDelete(0x6C, slot, {0, 0, 1, 1}), 0);
  EXPECT_EQ(cells(), (std::vector<int32_t>{1, 0, 2, 3, 11, 0, 12, 13}));
  uint32_t b = var_slot_entry(slot);
  EXPECT_EQ(var_u32(b + VA_EXT2), 3u);
  EXPECT_EQ(var_u32(b + VA_MUL1), 4u);
  // A row appended at the end, then the first row removed.
  EXPECT_EQ(InsertDelete(0x6C, slot, {2, 1}), 0);
  EXPECT_EQ(InsertDelete(0x6D, slot, {0, 1}), 0);
  EXPECT_EQ(cells(), (std::vector<int32_t>{11, 0, 12, 13, 0, 0, 0, 0}));
  // Errors: past the extent, a dimension the array lacks, non-integers.
  EXPECT_EQ(InsertDelete(0x6D, slot, {1, 2}), 42);
  EXPECT_EQ(InsertDelete(0x6C, slot, {0, 0, 0, 0, 0, 1}), 42);
  EXPECT_EQ(InsertDelete(0x6C, slot, {0, 0, 5, 1}), 42);
  // Deleting every row removes the array and its name.
  EXPECT_EQ(InsertDelete(0x6D, slot, {0, 2}), 0);
  EXPECT_EQ(var_slot_entry(slot), 0u);
  EXPECT_EQ(var_name_search(reinterpret_cast<const uint8_t*>("A["), 2, 0), 0);
}

TEST_F(Arrays, ShortvarSetsTheLexersMode) {
  Program({"10 SHORTVAR", "20 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(g_shortvar_mode, 1);
  SetUp();
  Program({"10 LONGVAR", "20 END"});
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_EQ(g_shortvar_mode, 0);
}

}  // namespace
