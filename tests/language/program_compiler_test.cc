// The walkers and the store on code from the real line compiler: every
// variable reference the compiler wrote is found, an IF's blocks are jumped
// as the compiler measured them, and name-free lines store and restore.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/program_links.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "language/syntax.h"
#include "values/values.h"

namespace {

// The store hands over the text without the 3-byte header of normalised
// source; the compiler wants it.
ValueCell* compile_with_header(ValueCell* top) {
  std::string text(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top));
  text.insert(0, 3, '\0');
  val_set_string(top, text.data(), static_cast<uint32_t>(text.size()));
  return syn_compile_line(top);
}

class CompiledCode : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(1 << 20, 64 * 1024, 64 * 1024);
    g_err_guard = 0;
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    g_prog_links.compile = compile_with_header;
    g_console_program = static_cast<uint8_t*>(mem_alloc(1024));
    prog_header(g_console_program)->allocated = 1024;
    g_cur_program = g_console_program;
    prog_header_init();
  }
  void TearDown() override {
    mem_free(g_console_program);
    g_console_program = g_cur_program = nullptr;
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    val_session_free();
  }

  // The image of a source line: line number, code, 0xF2, lists.
  std::vector<uint8_t> image(const std::string& source) {
    std::string text = std::string(3, '\0') + source;
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, text.data(), static_cast<uint32_t>(text.size()));
    syn_compile_line(top);
    return std::vector<uint8_t>(val_string_bytes(top), val_string_bytes(top) + val_string_len(top));
  }
  // Names in the image's variable list.
  static int variable_names(const std::vector<uint8_t>& img) {
    // Lists from the end: formats, functions, labels, variables.
    size_t end = img.size();
    for (int skip = 0; skip < 3; ++skip) end -= 2 + stmt_get16(&img[end - 2]);
    const size_t length = stmt_get16(&img[end - 2]);
    size_t p = end - 2 - length;
    int count = 0;
    while (img[p] != 0) {
      p += 1 + img[p];
      ++count;
    }
    return count;
  }
  static size_t code_end(const std::vector<uint8_t>& img) {
    size_t end = img.size();
    for (int skip = 0; skip < 4; ++skip) end -= 2 + stmt_get16(&img[end - 2]);
    return end - 2;  // the code length word
  }
};

TEST_F(CompiledCode, EveryVariableReferenceIsFound) {
  const char* lines[] = {
      "00010 IF A=1 THEN PRINT B ELSE PRINT C FI; PRINT D",
      "00020 READ (1,KEY=K$,ERR=100)X$,Y",
      "00030 FOR I=1 TO 10 STEP 2; NEXT I",
      "00040 X=LEN(A$)+B(1,2); ON X GOTO 10,20",
  };
  for (const char* line : lines) {
    std::vector<uint8_t> img = image(line);
    ASSERT_NE(img[2], CODE_ERROR) << line;
    const uint8_t* end = img.data() + code_end(img);
    std::vector<uint16_t> seen;
    uint8_t* p = img.data() + 2;
    int flag = 0;
    while (uint8_t* hit = stmt_next_ref(p, end, &flag, REF_VARIABLE)) {
      ASSERT_EQ(g_code_bytes[*hit].cls, CC_VARIABLE) << line;
      const uint16_t number = stmt_var_number(hit);
      bool known = false;
      for (uint16_t n : seen) known = known || n == number;
      if (!known) seen.push_back(number);
      p = hit + 3;
    }
    EXPECT_EQ(static_cast<int>(seen.size()), variable_names(img)) << line;
  }
}

TEST_F(CompiledCode, IfBlocksAreJumpedAsTheCompilerMeasuredThem) {
  std::vector<uint8_t> img = image("00010 IF A=1 THEN PRINT B ELSE PRINT C FI; PRINT D");
  const uint8_t* end = img.data() + code_end(img);
  int flag = 0;
  // From the condition (after 8E 58) to the separator after FI.
  uint8_t* hit = stmt_next_ref(img.data() + 4, end, &flag, REF_AFTER_IF);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit[-1], CODE_FI);
  EXPECT_EQ(hit[0], CODE_SEPARATOR);
  EXPECT_EQ(hit[1], 0x25);  // PRINT D
  // Without FI the THEN part runs to the end of the line.
  img = image("00020 IF A=1 THEN PRINT B; PRINT C");
  EXPECT_EQ(stmt_next_ref(img.data() + 4, img.data() + code_end(img), &flag, REF_AFTER_IF),
            nullptr);
}

TEST_F(CompiledCode, NameFreeLinesStoreAsCompiledAndNamedOnesAreBound) {
  EXPECT_EQ(prog_insert_line(
                [] {
                  ValueCell* top = g_vstack_base - 1;
                  val_set_string(top, "00010 PRINT 1", 13);
                  return top;
                }(),
                10),
            1);
  const std::vector<uint8_t> compiled = image("00020 GOTO 10");
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, "00020 GOTO 10", 13);
  EXPECT_EQ(prog_insert_line(top, 20), 1);
  prog_header(g_cur_program)->line_cache_count = 0;
  const uint32_t off = prog_find_line(20);
  ASSERT_EQ(g_result_is_error, 0);
  uint32_t header = 0;
  const uint32_t length = prog_record_length(g_cur_program + off, &header);
  EXPECT_EQ(std::vector<uint8_t>(g_cur_program + off + header - 2, g_cur_program + off + length),
            std::vector<uint8_t>(compiled.begin(), compiled.begin() + code_end(compiled)));

  // a named line is bound into the program's variable list
  val_set_string(top, "00030 PRINT X", 13);
  EXPECT_EQ(prog_insert_line(top, 30), 1);
  EXPECT_EQ(prog_header(g_cur_program)->var_refs_count, 1u);
}

}  // namespace
