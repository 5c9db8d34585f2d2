// Linking variable names between program records: names missing in the
// target are appended behind its list, the tables behind the lists move and
// stay 4-aligned, and the work program's names reach the symbol-name table.
#include "interpreter/var_link.h"

#include "tests/interpreter/flow_fixture.h"
#include "values/memory.h"

namespace {

class VarLink : public CompiledSession {
 protected:
  void TearDown() override {
    if (g_console_program != nullptr) mem_free(g_console_program);
    g_console_program = nullptr;
    CompiledSession::TearDown();
  }
  // The fixture's record as the work program, with `slack` bytes free.
  void AsWorkProgram(uint32_t slack) {
    auto* block = static_cast<uint8_t*>(mem_alloc(rec_.size() + slack));
    std::memcpy(block, rec_.data(), rec_.size());
    prog_header(block)->allocated = static_cast<uint32_t>(rec_.size() + slack);
    g_console_program = g_cur_program = block;
  }
  static std::map<std::string, uint16_t> Names(uint8_t* rec) {
    std::map<std::string, uint16_t> out;
    ProgramHeader* h = prog_header(rec);
    for (uint32_t i = 0; i < h->var_refs_count; ++i) {
      uint16_t slot, off;
      std::memcpy(&slot, rec + h->var_refs_offset + 4 * i, 2);
      std::memcpy(&off, rec + h->var_refs_offset + 4 * i + 2, 2);
      const uint8_t* n = rec + h->var_names_offset + off;
      out[std::string(reinterpret_cast<const char*>(n + 1), n[0])] = slot;
    }
    return out;
  }
  static void SetSlot(std::vector<uint8_t>& rec, const std::string& name, uint16_t slot) {
    ProgramHeader* h = prog_header(rec.data());
    for (uint32_t i = 0; i < h->var_refs_count; ++i) {
      uint16_t off;
      std::memcpy(&off, &rec[h->var_refs_offset + 4 * i + 2], 2);
      const uint8_t* n = &rec[h->var_names_offset + off];
      if (std::string(reinterpret_cast<const char*>(n + 1), n[0]) == name) std::memcpy(&rec[h->var_refs_offset + 4 * i], &slot, 2);
    }
  }
  static int32_t Symbol(const char* name) {
    return var_name_search(reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(std::strlen(name)), 0);
  }
};

TEST_F(VarLink, MissingNamesAreAppendedAndTheLabelTableMovesWithTheRecord) {
  // The target lacks three of the source's names; a little slack makes it
  // grow (and move) on the way.
  Program({"10 TOP: X=1", "20 Y=2", "30 GOTO TOP"});
  const uint32_t labels_before = prog_label_line(rec_.data(), 1);
  AsWorkProgram(8);
  Program({"10 AAA=1; Y=2; LONGERNAME$=\"\"; Q=3", "20 END"});
  std::vector<uint8_t> source = rec_;
  SetSlot(source, "AAA", 21);
  SetSlot(source, "Y", 20);
  SetSlot(source, "LONGERNAME$", 22);
  SetSlot(source, "Q", 0);  // unbound: nothing to give
  uint8_t* target = var_link_program_names(source.data(), g_console_program);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target, g_console_program);
  std::map<std::string, uint16_t> names = Names(target);
  EXPECT_EQ(names.size(), 4u);  // X, Y, AAA, LONGERNAME$
  EXPECT_EQ(names["X"], 0);
  EXPECT_EQ(names["Y"], 20);
  EXPECT_EQ(names["AAA"], 21);
  EXPECT_EQ(names["LONGERNAME$"], 22);
  EXPECT_EQ(names.count("Q"), 0u);
  ProgramHeader* h = prog_header(target);
  EXPECT_EQ(target[h->var_names_offset + h->var_names_length - 1], 0);
  EXPECT_EQ(h->var_refs_offset % 4, 0u);
  EXPECT_EQ(h->label_table_offset % 4, 0u);
  EXPECT_GE(h->var_refs_offset, h->var_names_offset + h->var_names_length);
  EXPECT_LE(h->used_end, h->allocated);
  EXPECT_EQ(prog_label_line(target, 1), labels_before);
  // The work program's names reach the symbol-name table.
  EXPECT_EQ(Symbol("Y"), 20);
  EXPECT_EQ(Symbol("AAA"), 21);
  EXPECT_EQ(Symbol("LONGERNAME$"), 22);
  // A slot of 0 takes the name out of the table.
  var_rebind_name(reinterpret_cast<const uint8_t*>("Y"), 1, 0);
  EXPECT_EQ(Symbol("Y"), 0);
}

TEST_F(VarLink, SessionNamesBindIntoAProgram) {
  const uint16_t a = var_bind_name(reinterpret_cast<const uint8_t*>("A"), 1, 0, 0);
  const uint16_t b = var_bind_name(reinterpret_cast<const uint8_t*>("B$"), 2, REF_STRING, 0);
  Program({"10 A=1", "20 END"});
  AsWorkProgram(256);
  uint8_t* target = var_link_session_names(g_console_program);
  ASSERT_NE(target, nullptr);
  std::map<std::string, uint16_t> names = Names(target);
  EXPECT_EQ(names["A"], a);
  EXPECT_EQ(names["B$"], b);
}

TEST_F(VarLink, ARecordThatCannotGrowIsError33) {
  Program({"10 A=1", "20 END"});
  std::vector<uint8_t> source = rec_;
  SetSlot(source, "A", 30);
  Program({"10 B=1", "20 END"});  // the fixture's own record: never reallocated
  EXPECT_EQ(err_guarded([&] { var_link_program_names(source.data(), rec_.data()); }), 33);
}

}  // namespace
