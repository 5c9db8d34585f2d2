#include "interpreter/tbl_translate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "files/files.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/syntax.h"
#include "values/values.h"

namespace {

// A program record built by hand: header, line records, label table.
class TblTranslate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(val_session_init(1 << 16, 1 << 12, 1 << 10));
    record_.assign(PROGRAM_FRESH_FIRST_LINE, 0);

    // 10 TABLE: 256 entries, mask 0xFF, entry i = 255 - i (long record form).
    std::vector<uint8_t> reverse;
    for (int i = 0; i < 256; ++i) reverse.push_back(static_cast<uint8_t>(255 - i));
    add_line(10, table_code(0xFF, reverse));
    // 20 TABLE: mask 0x7F, four entries.
    add_line(20, table_code(0x7F, {'a', 'b', 'c', 'd'}));
    add_line(30, {0x40, 'h', 'i', 0xF2});  // REM
    // 40 with a label prefix, then TABLE: mask 0xFF, two entries.
    std::vector<uint8_t> labelled = {0x8E, 0x6B, 0xF4, 0xA1, 0x00, 0x01};
    for (uint8_t b : table_code(0xFF, {'x', 'y'})) labelled.push_back(b);
    add_line(40, labelled);
    // 50 TABLE whose count claims more entries than the line holds.
    std::vector<uint8_t> damaged = table_code(0xFF, {'q'});
    damaged[3] = 0xFF;
    damaged[4] = 0xFF;
    add_line(50, damaged);
    add_line(LINE_LAST, {0x34, 0xF2});  // END
    record_.insert(record_.end(), {0x03, 0x00, 0x00});

    // Label table: label 1 at line 40, label 2 deleted (line 0).
    while (record_.size() % 4) record_.push_back(0);
    const uint32_t labels_at = static_cast<uint32_t>(record_.size());
    const uint32_t entries[4] = {40, 0, 0, 0};
    record_.resize(record_.size() + sizeof entries);
    std::memcpy(record_.data() + labels_at, entries, sizeof entries);

    ProgramHeader* h = prog_header(record_.data());
    h->first_line_offset = PROGRAM_FRESH_FIRST_LINE;
    h->used_end = static_cast<uint32_t>(record_.size());
    h->allocated = h->used_end;
    h->label_table_offset = labels_at;
    h->label_count = 2;
    saved_program_ = g_cur_program;
    g_cur_program = record_.data();
  }
  void TearDown() override {
    g_cur_program = saved_program_;
    g_opt_tbl = 0;
    val_session_free();
  }

  static std::vector<uint8_t> table_code(uint8_t mask, std::vector<uint8_t> entries) {
    const size_t count = entries.size() + 1;
    std::vector<uint8_t> code;
    code.reserve(count + 6);
    for (uint8_t b : {uint8_t{0x42}, uint8_t{0xF5}, uint8_t{0xFB}, static_cast<uint8_t>(count >> 8),
                      static_cast<uint8_t>(count), mask})
      code.push_back(b);
    for (uint8_t b : entries) code.push_back(b);
    code.push_back(0xF2);
    return code;
  }
  void add_line(uint16_t line, const std::vector<uint8_t>& code) {
    const size_t short_len = code.size() + 3;
    if (short_len <= 255) {
      record_.push_back(static_cast<uint8_t>(short_len));
    } else {
      const size_t long_len = code.size() + 5;
      record_.insert(record_.end(), {0x00, static_cast<uint8_t>(long_len >> 8),
                                     static_cast<uint8_t>(long_len)});
    }
    record_.insert(record_.end(), {static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line)});
    record_.insert(record_.end(), code.begin(), code.end());
  }

  // Translates text through TBL=tbl with an unwinding raise: the text after
  // the call, and the error (0 none).
  static std::string translate(int32_t tbl, const std::string& text, int* error) {
    g_opt_tbl = tbl;
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, text.data(), static_cast<uint32_t>(text.size()));
    *error = 0;
    try {
      EXPECT_EQ(exec_tbl_translate(top), top);
    } catch (const BasicError& e) {
      *error = e.number;
    }
    return std::string(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top));
  }

  std::vector<uint8_t> record_;
  uint8_t* saved_program_ = nullptr;
};

TEST_F(TblTranslate, FullTableMapsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  int error = -1;
  const std::string out = translate(10, all, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(out.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<uint8_t>(out[i]), 255 - i) << i;
}

TEST_F(TblTranslate, MaskAppliesBeforeTheLookupAndBeyondTheTable) {
  int error = -1;
  const std::string in = {'\x00', '\x81', '\x03', '\x84', '\xC1', 'Z'};
  // 0 -> a; 0x81 -> 1 -> b; 3 -> d; 0x84 -> 4 (no entry); 0xC1 -> 'A'; 'Z' stays.
  EXPECT_EQ(translate(20, in, &error), std::string("abd\x04" "AZ", 6));
  EXPECT_EQ(error, 0);
}

TEST_F(TblTranslate, LabelNamesTheLineOfItsEntry) {
  int error = -1;
  EXPECT_EQ(translate(-1, std::string("\x00\x01\x02", 3), &error), std::string("xy\x02", 3));
  EXPECT_EQ(error, 0);
}

TEST_F(TblTranslate, DamagedCountStopsAtTheLineEnd) {
  int error = -1;
  // Entries available: 'q' and the line's closing 0xF2; index 2 on lies past.
  EXPECT_EQ(translate(50, std::string("\x00\x01\x02\x50", 4), &error),
            std::string("q\xF2\x02\x50", 4));
  EXPECT_EQ(error, 0);
}

TEST_F(TblTranslate, MissingLinesAndOtherStatements) {
  struct Case {
    int32_t tbl;
    int error;
  };
  const Case cases[] = {
      {30, 45},      // REM
      {25, 21},      // no line 25: the lookup finds 30
      {41, 21},      // between 40 and 50
      {70000, 21},   // beyond the line numbers
      {-2, 21},      // deleted label
      {-3, 21},      // no third label
      {LINE_LAST, 45},  // END
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_EQ(translate(c.tbl, "AB", &error), "AB") << c.tbl;
    EXPECT_EQ(error, c.error) << c.tbl;
  }
  // The checks come first: an empty string meets them too.
  int error = 0;
  EXPECT_EQ(translate(30, "", &error), "");
  EXPECT_EQ(error, 45);
  EXPECT_EQ(translate(20, "", &error), "");
  EXPECT_EQ(error, 0);
}

TEST_F(TblTranslate, GuardedErrorLeavesTheStringUntranslated) {
  ErrGuard guard;
  int error = 0;
  EXPECT_EQ(translate(25, "ab", &error), "ab");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(guard.result(), 21);
}

// The same through lines stored by the line compiler, so that the layout
// read here is the one the compiler writes.
ValueCell* compile_with_header(ValueCell* top) {
  std::string text(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top));
  text.insert(0, 3, '\0');
  val_set_string(top, text.data(), static_cast<uint32_t>(text.size()));
  return syn_compile_line(top);
}

class TblCompiledLines : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(val_session_init(1 << 20, 64 * 1024, 64 * 1024));
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    g_prog_links.compile = compile_with_header;
    saved_console_ = g_console_program;
    saved_program_ = g_cur_program;
    g_console_program = static_cast<uint8_t*>(mem_alloc(1024));
    prog_header(g_console_program)->allocated = 1024;
    g_cur_program = g_console_program;
    prog_header_init();
  }
  void TearDown() override {
    mem_free(g_console_program);
    g_console_program = saved_console_;
    g_cur_program = saved_program_;
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    g_opt_tbl = 0;
    val_session_free();
  }
  static void store(const std::string& source, uint16_t line) {
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, source.data(), static_cast<uint32_t>(source.size()));
    ASSERT_EQ(prog_insert_line(top, line), 1) << source;
  }
  uint8_t* saved_console_ = nullptr;
  uint8_t* saved_program_ = nullptr;
};

TEST_F(TblCompiledLines, TranslatesThroughAStoredTableLine) {
  store("00010 TABLE 7F61626364", 10);  // mask 0x7F, entries "abcd"
  store("00020 REM 7F61626364", 20);
  ValueCell* top = g_vstack_base - 1;
  const std::string in = {'\x00', '\x81', '\x02', '\x03', '\x04', 'Z'};
  val_set_string(top, in.data(), static_cast<uint32_t>(in.size()));
  g_opt_tbl = 10;
  ASSERT_EQ(exec_tbl_translate(top), top);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top)),
            std::string("abcd\x04Z", 6));

  g_opt_tbl = 20;
  try {
    exec_tbl_translate(top);
    FAIL() << "a REM line is no table";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 45);
  }
}

}  // namespace
