// FORMAT's name push (the 0xA9 operand in a FORMAT statement): the name of
// the format comes from the program's format-name list, and a damaged list
// or a program already at its 255 global formats leaves an error that the
// statement raises at its end, the first such error winning.
#include <string>
#include <vector>

#include "interpreter/cursor.h"
#include "language/program_store.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

constexpr uint8_t STMT_FORMAT = 0x7D;

class FormatPush : public DictSession {
 protected:
  // A program whose format-name list holds "#CUST" (name 1) and whose
  // global format table counts `globals` formats.
  void Program(uint32_t globals) {
    Build({});
    const std::vector<uint8_t> names = {0, 0, 0, 12, 0, 5, '#', 'C', 'U', 'S', 'T', 0};
    rec_.resize((rec_.size() + 3) & ~size_t{3});
    const uint32_t list = static_cast<uint32_t>(rec_.size());
    rec_.insert(rec_.end(), names.begin(), names.end());
    const uint32_t table = static_cast<uint32_t>(rec_.size());
    rec_.insert(rec_.end(), 255, 0);
    ProgramHeader h;
    std::memcpy(&h, rec_.data(), sizeof h);
    h.format_names_offset = list;
    h.format_count = 1;
    h.format_names_length = static_cast<uint32_t>(names.size());
    h.global_format_offset = table;
    h.global_format_count = globals;
    h.used_end = h.allocated = static_cast<uint32_t>(rec_.size());
    std::memcpy(rec_.data(), &h, sizeof h);
    g_cur_program = rec_.data();
  }
  int Push(const Code& code) {
    g_stmt_opcode = STMT_FORMAT;
    return EvalError(code);
  }
};

TEST_F(FormatPush, PushesTheNameFromTheProgramList) {
  Program(0);
  ASSERT_EQ(Push({0xA9, 0, 0x00, 0x01, 0xF2}), -1);
  EXPECT_EQ(EngineSession::Text(Top()), "#CUST");
}

TEST_F(FormatPush, DeferredErrorsAreRaisedAtTheStatementEnd) {
  struct Case {
    const char* what;
    uint32_t globals;
    Code code;
    int error;
  };
  const Case cases[] = {
      {"name number past the list", 0, {0xA9, 0, 0x00, 0x02, 0xF2}, 30},
      {"name number 0", 0, {0xA9, 0, 0x00, 0x00, 0xF2}, 30},
      {"no room for another global format", 255, {0xA9, 0, 0x00, 0x01, 0xF2}, 37},
      {"a format that already has its global slot", 255, {0xA9, 1, 0x00, 0x01, 0xF2}, -1},
      {"254 globals leave room", 254, {0xA9, 0, 0x00, 0x01, 0xF2}, -1},
      {"the first deferred error wins", 255, {0xA9, 0, 0x00, 0x02, 0xA9, 0, 0x00, 0x01, 0xF2}, 30},
      {"and in the other order", 255, {0xA9, 0, 0x00, 0x01, 0xA9, 0, 0x00, 0x02, 0xF2}, 37},
  };
  for (const Case& c : cases) {
    Program(c.globals);
    EXPECT_EQ(Push(c.code), c.error) << c.what;
  }
}

}  // namespace
