// Program store: fresh record, lookup cache, storing, replacing, appending
// and deleting lines, DEF FN table growth, direct statements, damage, and
// the restoration of fast NEXT bytes. The compiler, lister and control
// stack are replaced by fakes through g_prog_links, and so are the
// binders, because the fake compiler's images carry no names.
#include "language/program_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commands/list_delete_merge.h"
#include "files/files.h"
#include "language/program_area.h"
#include "interpreter/program_cursor.h"
#include "language/program_links.h"
#include "language/stmt_code.h"
#include "values/values.h"

namespace {

// ---- fakes ------------------------------------------------------------------
// The fake compiler reads "NNNNN" and a separator, then code bytes in
// hexadecimal (blanks ignored); "*n" adds n bytes 0x20. It appends 0xF2
// unless the code is in error form, then the code length and four empty
// name lists, as a real image.
ValueCell* fake_compile(ValueCell* top) {
  std::string text(reinterpret_cast<char*>(val_string_bytes(top)), val_string_len(top));
  if (!text.empty() && text[0] == '\0') text = text.substr(3);
  const uint16_t line = static_cast<uint16_t>(std::stoi(text.substr(0, 5)));
  std::vector<uint8_t> img = {static_cast<uint8_t>(line >> 8), static_cast<uint8_t>(line)};
  for (size_t i = 6; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '*') {
      size_t used = 0;
      int n = std::stoi(text.substr(i + 1), &used);
      img.insert(img.end(), n, 0x20);
      i += 1 + used;
    } else {
      img.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  if (img.size() < 3 || img[2] != CODE_ERROR) img.push_back(CODE_END_OF_LINE);
  const size_t code_len = img.size();
  img.push_back(static_cast<uint8_t>(code_len >> 8));
  img.push_back(static_cast<uint8_t>(code_len));
  for (int i = 0; i < 4; ++i) img.insert(img.end(), {0, 0, 1});
  val_set_string(top, img.data(), static_cast<uint32_t>(img.size()));
  return top;
}

ValueCell* fake_attach(ValueCell* top, const uint8_t*, uint32_t, int) { return top; }

// The fake compiler's images carry references without names, so the
// binders are fakes too: each drops its (empty) list, the variable binder
// also the code length word.
void fake_bind_drop_list(ValueCell* top) {
  top->high = static_cast<uint16_t>(val_string_len(top) - 3);
}
void fake_bind_variables(ValueCell* top) {
  top->high = static_cast<uint16_t>(val_string_len(top) - 5);
}

// ListedLine: three header bytes, "NNNNN ", the code bytes in hexadecimal.
ValueCell* fake_list(ValueCell* top) {
  const uint8_t* s = val_string_bytes(top);
  const uint32_t n = val_string_len(top);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u ", stmt_get16(s));
  std::string text(3, '\0');
  if (n > 5 && s[2] == CODE_ERROR) {  // the error number and position
    text[0] = static_cast<char>(s[3]);
    text[1] = static_cast<char>(s[4]);
    text[2] = static_cast<char>(s[5]);
  }
  text += buf;
  const uint32_t end = n > 0 && s[n - 1] == CODE_END_OF_LINE ? n - 1 : n;
  for (uint32_t i = 2; i < end; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", s[i]);
    text += buf;
  }
  val_set_string(top, text.data(), static_cast<uint32_t>(text.size()));
  return top;
}

// One FOR frame: its line and two stored offsets relative to the first line.
struct FakeFrame {
  uint16_t line;
  int32_t body;
  int32_t body_line;
};
std::vector<FakeFrame> g_frames;

int fake_frames_refer(const uint8_t*, uint16_t line) {
  for (const FakeFrame& f : g_frames) {
    if (f.line == line) return 1;
  }
  return 0;
}
void fake_shift(uint8_t*, uint8_t*, uint16_t line, int32_t delta) {
  for (FakeFrame& f : g_frames) {
    if (f.line > line) {
      f.body += delta;
      f.body_line += delta;
    }
  }
}

int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const BasicError& e) {
    return static_cast<uint16_t>(e.number);
  }
  return -1;
}

class ProgramStore : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(1 << 20, 64 * 1024, 64 * 1024);
    g_err_guard = 0;
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    g_prog_links.compile = fake_compile;
    g_prog_links.attach_names = fake_attach;
    g_prog_links.bind_formats = fake_bind_drop_list;
    g_prog_links.bind_functions = fake_bind_drop_list;
    g_prog_links.bind_labels = fake_bind_drop_list;
    g_prog_links.bind_variables = fake_bind_variables;
    g_prog_links.list_statement = fake_list;
    g_prog_links.frames_refer_to_line = fake_frames_refer;
    g_prog_links.shift_running_positions = fake_shift;
    g_frames.clear();
    g_program_stopped = 0;
    g_call_depth = 0;
    g_console_mode = 1;
    g_stmt_opcode = 0;
    g_program_name_len = 0;
    g_console_program = static_cast<uint8_t*>(mem_alloc(1024));
    prog_header(g_console_program)->allocated = 1024;
    g_main_area_size = 1024;
    g_main_area_min = 1024;
    g_cur_program = g_console_program;
    prog_header_init();
  }
  void TearDown() override {
    mem_free(g_console_program);
    g_console_program = g_cur_program = nullptr;
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    val_session_free();
  }

  ProgramHeader* h() { return prog_header(g_cur_program); }

  // Stores "NNNNN<sep>text" as normalised source.
  int store(uint16_t line, const std::string& code, char sep = ' ') {
    char num[8];
    std::snprintf(num, sizeof num, "%05u", line);
    std::string text =
        std::string(3, '\0') + num + (code.empty() && sep == ' ' ? "" : std::string(1, sep)) + code;
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, text.data(), static_cast<uint32_t>(text.size()));
    return prog_insert_line(top, line);
  }

  // The record of `line` (code after the line number, up to its end).
  std::vector<uint8_t> code_of(uint16_t line) {
    h()->line_cache_count = 0;
    uint32_t off = prog_find_line(line);
    if (g_result_is_error) return {};
    uint32_t header = 0;
    uint32_t len = prog_record_length(g_cur_program + off, &header);
    return std::vector<uint8_t>(g_cur_program + off + header, g_cur_program + off + len);
  }

  std::vector<uint16_t> lines() {
    std::vector<uint16_t> out;
    uint32_t off = h()->first_line_offset;
    for (;;) {
      uint32_t header = 0;
      uint32_t len = prog_record_length(g_cur_program + off, &header);
      uint16_t line = prog_record_line(g_cur_program + off);
      if (len == 0 || line == 0) break;
      out.push_back(line);
      off += len;
    }
    return out;
  }

  uint8_t def_count() { return g_cur_program[h()->name_block_offset + 11]; }
};

TEST_F(ProgramStore, FreshRecordLayout) {
  const uint8_t lines_and_names[] = {0x05, 0xFF, 0xFF, 0x34, 0xF2, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(g_cur_program + 370, lines_and_names, sizeof lines_and_names), 0);
  EXPECT_EQ(h()->used_end, 379u);
  EXPECT_EQ(h()->first_line_offset, 370u);
  EXPECT_EQ(h()->name_block_offset, 358u);
  EXPECT_EQ(h()->var_names_offset, 378u);
  EXPECT_EQ(h()->var_names_length, 1u);
  const uint8_t block[] = {0, 0, 21, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0};
  EXPECT_EQ(std::memcmp(g_cur_program + 358, block, sizeof block), 0);

  std::memcpy(g_program_name, "PROG", 4);
  g_program_name_len = 4;
  prog_header_init();
  g_program_name_len = 0;
  const uint8_t run[] = {11, 0, 1, 0x04, 0xE3, 4, 'P', 'R', 'O', 'G', 0xF2, 0x05, 0xFF, 0xFF};
  EXPECT_EQ(h()->first_line_offset, 359u);
  EXPECT_EQ(h()->name_block_offset, 347u);
  EXPECT_EQ(std::memcmp(g_cur_program + 359, run, sizeof run), 0);
  EXPECT_EQ((std::vector<uint16_t>{1, 65535}), lines());
}

TEST_F(ProgramStore, LookupCacheRules) {
  ASSERT_EQ(store(10, "25"), 1);
  ASSERT_EQ(store(20, "25"), 1);
  h()->line_cache_count = 0;
  const uint32_t at20 = prog_find_line(20);
  EXPECT_EQ(g_result_is_error, 0);
  // A missing line gives the next higher one, cached under the number asked.
  uint32_t off = prog_find_line(15);
  EXPECT_EQ(off, at20);
  EXPECT_EQ(g_result_is_error, 1);
  EXPECT_EQ(h()->line_cache[0].line, 15);
  g_result_is_error = 0;
  EXPECT_EQ(prog_find_line(15), at20);  // from the cache: the flag is left alone
  EXPECT_EQ(g_result_is_error, 0);
  // A hit moves its entry one place forward, not to the front.
  h()->line_cache_count = 0;
  prog_find_line(1);
  prog_find_line(2);
  prog_find_line(3);  // cache: 3, 2, 1
  prog_find_line(1);  // 3, 1, 2
  EXPECT_EQ(h()->line_cache[0].line, 3);
  EXPECT_EQ(h()->line_cache[1].line, 1);
  EXPECT_EQ(h()->line_cache[2].line, 2);
  // The 21st distinct lookup drops the last entry.
  h()->line_cache_count = 0;
  for (uint16_t n = 100; n < 121; ++n) prog_find_line(n);
  EXPECT_EQ(h()->line_cache_count, 20u);
  EXPECT_EQ(h()->line_cache[19].line, 101);
  EXPECT_EQ(h()->line_cache[0].line, 120);
  // Line 65535 is always there.
  h()->line_cache_count = 0;
  off = prog_find_line(65535);
  EXPECT_EQ(g_result_is_error, 0);
  EXPECT_EQ(prog_record_line(g_cur_program + off), 65535);
}

TEST_F(ProgramStore, ShortAndLongLineForms) {
  // 251 code bytes: line number + code + 0xF2 = 254, record 255: short.
  ASSERT_EQ(store(10, "25 *250"), 1);
  h()->line_cache_count = 0;
  uint32_t off = prog_find_line(10);
  EXPECT_EQ(g_cur_program[off], 255);
  // One more byte: the long form, 0 and the BE16 total length.
  ASSERT_EQ(store(20, "25 *251"), 1);
  h()->line_cache_count = 0;
  off = prog_find_line(20);
  EXPECT_EQ(g_cur_program[off], 0);
  EXPECT_EQ(stmt_get16(g_cur_program + off + 1), 258);
  EXPECT_EQ(prog_record_line(g_cur_program + off), 20);
  ASSERT_EQ(store(30, "34"), 1);
  EXPECT_EQ((std::vector<uint16_t>{10, 20, 30, 65535}), lines());
  EXPECT_EQ(code_of(30), (std::vector<uint8_t>{0x34, 0xF2}));
  // A compiled line above 32760 bytes is refused.
  EXPECT_EQ(error_of([&] { store(40, "25 *32760"); }), 19);
  // Lines and tables must stay below 5 MB (checked before anything moves).
  const uint32_t used = h()->used_end;
  h()->used_end = h()->first_line_offset + PROGRAM_LINES_LIMIT - 5;
  EXPECT_EQ(error_of([&] { store(40, "25"); }), 33);  // record of 5 bytes reaches it
  h()->used_end = h()->first_line_offset + PROGRAM_LINES_LIMIT - 6;
  h()->allocated = h()->used_end;  // then the growth is what refuses
  mem_fail_nth_alloc(1);
  EXPECT_EQ(error_of([&] { store(40, "25"); }), 33);
  mem_fail_nth_alloc(0);
  h()->used_end = used;
  h()->allocated = 1024;
}

TEST_F(ProgramStore, ReplaceDeleteAndAppend) {
  ASSERT_EQ(store(10, "25"), 1);
  ASSERT_EQ(store(20, "33"), 1);
  ASSERT_EQ(store(10, "34"), 1);  // replaces
  EXPECT_EQ(code_of(10), (std::vector<uint8_t>{0x34, 0xF2}));
  const uint32_t used = h()->used_end;
  EXPECT_EQ(store(15, ""), 1);  // bare number of a missing line: nothing changes
  EXPECT_EQ(h()->used_end, used);
  EXPECT_EQ(store(20, ""), 1);  // bare number deletes
  EXPECT_EQ((std::vector<uint16_t>{10, 65535}), lines());
  EXPECT_EQ(h()->used_end, used - 5);

  // Append form: the listed line, then the text after the colon.
  EXPECT_EQ(store(10, "E7 33", ':'), 1);
  EXPECT_EQ(code_of(10), (std::vector<uint8_t>{0x34, 0xE7, 0x33, 0xF2}));
  EXPECT_EQ(error_of([&] { store(12, "33", ':'); }), 21);
  EXPECT_EQ(error_of([&] { store(65535, "33"); }), 21);

  // A line that does not compile is stored in its error form; result 0.
  EXPECT_EQ(store(30, "F3 14 00 09 41"), 0);
  EXPECT_EQ(code_of(30), (std::vector<uint8_t>{0xF3, 0x14, 0x00, 0x09, 0x41}));
}

TEST_F(ProgramStore, DefFnKeys) {
  ASSERT_EQ(store(10, "44 F5 8F 41 F8 EB 01 F2"), 1);
  EXPECT_EQ(def_count(), 1);
  const uint32_t nb = h()->name_block_offset;
  EXPECT_EQ(nb + 12 + 3, h()->first_line_offset);
  EXPECT_EQ(error_of([&] { store(20, "44 F5 8F 41 F8 EB 02 F2"); }), 24);
  EXPECT_EQ(store(10, "44 F5 8F 41 F8 EB 03 F2"), 1);  // same line: replaced
  EXPECT_EQ(def_count(), 1);
  const uint8_t* e = g_cur_program + h()->name_block_offset + 12;
  EXPECT_EQ(e[0], 0x41);
  EXPECT_EQ(stmt_get16(e + 1), 10);
  // A long-named function is not a one-letter entry.
  ASSERT_EQ(store(30, "44 F5 8D C9 00 01 F2"), 1);
  EXPECT_EQ(def_count(), 1);
  EXPECT_EQ(store(10, ""), 1);
  EXPECT_EQ(def_count(), 0);
  EXPECT_EQ(h()->name_block_offset + 12, h()->first_line_offset);
  EXPECT_EQ(error_of([&] { store(0, "44 F5 8F 42 F8 EB 01 F2"); }), 45);
}

TEST_F(ProgramStore, DefFnTableGrowsWithoutOverwritingDirectStatementOrHeader) {
  // A direct statement that ends exactly at the name block.
  const uint32_t room = h()->name_block_offset - PROGRAM_HEADER_SIZE;  // 108
  ASSERT_EQ(store(0, "25 *" + std::to_string(room - 5)), 1);
  ASSERT_EQ(h()->name_block_offset, PROGRAM_HEADER_SIZE + room);
  std::vector<uint8_t> direct(g_cur_program + 250, g_cur_program + 250 + room);
  std::memset(prog_header(g_cur_program)->cipher_block, 0x5A, 15);

  for (int key = 1; key <= 60; ++key) {
    char code[40];
    std::snprintf(code, sizeof code, "44 F5 8F %02X F8 EB 01 F2", key);
    ASSERT_EQ(store(static_cast<uint16_t>(key * 10), code), 1) << key;
    ASSERT_GE(h()->name_block_offset, PROGRAM_HEADER_SIZE + room) << key;
  }
  EXPECT_EQ(def_count(), 60);
  EXPECT_EQ(std::vector<uint8_t>(g_cur_program + 250, g_cur_program + 250 + room), direct);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(h()->cipher_block[i], 0x5A);
  EXPECT_EQ(h()->name_block_offset + 12 + 60 * 3, h()->first_line_offset);
  for (int i = 0; i < 60; ++i) {
    const uint8_t* e = g_cur_program + h()->name_block_offset + 12 + i * 3;
    EXPECT_EQ(e[0], i + 1);
    EXPECT_EQ(stmt_get16(e + 1), (i + 1) * 10);
  }
  EXPECT_EQ(lines().size(), 61u);
  EXPECT_EQ(code_of(600)[3], 60);
}

TEST_F(ProgramStore, DefFnTableHoldsAtMost255Keys) {
  for (int key = 1; key <= 255; ++key) {
    char code[40];
    std::snprintf(code, sizeof code, "44 F5 8F %02X F8 F2", key);
    ASSERT_EQ(store(static_cast<uint16_t>(key), code), 1) << key;
  }
  EXPECT_EQ(def_count(), 255);
  EXPECT_EQ(error_of([&] { store(300, "44 F5 8F 00 F8 F2"); }), 24);
  // Replacing a line that holds a key still works with the table full.
  EXPECT_EQ(store(7, "44 F5 8F 07 F8 EB 01 F2"), 1);
  EXPECT_EQ(def_count(), 255);
}

TEST_F(ProgramStore, DeletingMovesForFramesAndRefusesTheirLines) {
  ASSERT_EQ(store(10, "25 E3 03 41 42 43"), 1);
  ASSERT_EQ(store(20, "3A C8 00 01"), 1);
  ASSERT_EQ(store(30, "25"), 1);
  h()->line_cache_count = 0;
  const int32_t at30 = static_cast<int32_t>(prog_find_line(30) - h()->first_line_offset);
  g_frames.push_back({20, at30, at30});
  h()->line_cache_count = 0;
  uint32_t header = 0;
  const int32_t len10 =
      static_cast<int32_t>(prog_record_length(g_cur_program + prog_find_line(10), &header));

  EXPECT_EQ(store(10, ""), 1);
  EXPECT_EQ(g_frames[0].body, at30 - len10);
  EXPECT_EQ(g_frames[0].body_line, at30 - len10);
  h()->line_cache_count = 0;
  EXPECT_EQ(static_cast<int32_t>(prog_find_line(30) - h()->first_line_offset), g_frames[0].body);

  EXPECT_EQ(error_of([&] { store(20, ""); }), 27);
  EXPECT_EQ(error_of([&] { store(20, "25"); }), 27);  // replacing deletes first
  EXPECT_EQ(code_of(20), (std::vector<uint8_t>{0x3A, 0xC8, 0x00, 0x01, 0xF2}));

  // A program stopped by ESCAPE protects the line it goes on at, in or
  // after.
  g_program_stopped = 1;
  g_next_line_no = 30;
  for (int32_t at : {0, 4, -1}) {
    g_next_stmt_offset = at;
    EXPECT_EQ(error_of([&] { store(30, ""); }), 27) << at;
    EXPECT_EQ(error_of([&] { store(30, "25"); }), 27) << at;
  }
  g_next_stmt_offset = 0;
  g_program_stopped = 0;
  EXPECT_EQ(store(30, ""), 1);
}

TEST_F(ProgramStore, LongDirectStatementMovesTheRegions) {
  ASSERT_EQ(store(10, "25 E3 01 41"), 1);
  ASSERT_EQ(store(20, "34"), 1);
  const uint32_t first = h()->first_line_offset;
  const uint32_t names = h()->var_names_offset;
  const std::vector<uint8_t> line10 = code_of(10);

  ASSERT_EQ(store(0, "25 *200"), 1);
  EXPECT_EQ(h()->direct_stmt_offset, 250u);
  EXPECT_EQ(h()->direct_stmt_flag, 1);
  EXPECT_EQ(g_cur_program[250], 2 + 201 + 1 + 1);
  EXPECT_EQ(stmt_get16(g_cur_program + 251), 0);
  EXPECT_GE(h()->name_block_offset, 250u + 205);
  const uint32_t moved = h()->first_line_offset - first;
  EXPECT_GT(moved, 0u);
  EXPECT_EQ(h()->var_names_offset, names + moved);
  EXPECT_EQ(code_of(10), line10);
  EXPECT_EQ((std::vector<uint16_t>{10, 20, 65535}), lines());

  // A shorter direct statement reuses the larger area.
  ASSERT_EQ(store(0, "25 *50"), 1);
  EXPECT_EQ(h()->first_line_offset - first, moved);
  // REM as a direct statement is cut to its token.
  ASSERT_EQ(store(0, "40 F5 00 02 41 42"), 1);
  EXPECT_EQ(g_cur_program[250], 5);
  EXPECT_EQ(g_cur_program[253], 0x40);
  EXPECT_EQ(g_cur_program[254], 0xF2);
}

TEST_F(ProgramStore, DamagedRecordIsError30) {
  ASSERT_EQ(store(10, "25 *260"), 1);  // long form
  ASSERT_EQ(store(20, "34"), 1);
  h()->line_cache_count = 0;
  uint32_t off = prog_find_line(10);
  g_cur_program[off + 1] |= 0x80;  // long length with the top bit set
  h()->line_cache_count = 0;
  EXPECT_EQ(error_of([&] { prog_find_line(20); }), 30);
  g_cur_program[off + 1] &= 0x7F;
  // The END line's number damaged: the walk meets the terminator.
  h()->line_cache_count = 0;
  off = prog_find_line(65535);
  g_cur_program[off + 1] = 0;
  g_cur_program[off + 2] = 0;
  h()->line_cache_count = 0;
  EXPECT_EQ(error_of([&] { prog_find_line(65535); }), 30);
  // Under the guard the error is recorded and nothing is stored.
  {
    ErrGuard guard;
    EXPECT_EQ(store(40, "25"), 0);
    EXPECT_EQ(static_cast<uint16_t>(guard.result()), 30);
  }
}

// Lines entered in order start their lookup at the line stored last; lines
// stored out of order, replaced and deleted in between must still land in
// order, and every lookup after that (cache emptied) finds them.
TEST_F(ProgramStore, LinesEnteredInOrderAndOutOfOrderStayOrdered) {
  std::vector<uint16_t> want;
  for (uint16_t n = 10; n <= 3000; n += 10) {
    ASSERT_EQ(store(n, "25 E3 03 *3"), 1);
    want.push_back(n);
  }
  for (uint16_t n : {15, 5, 3005, 2995, 1501, 1505}) {
    ASSERT_EQ(store(n, "25 E3 01 *1"), 1);
    want.push_back(n);
  }
  ASSERT_EQ(store(20, "25 E3 05 *5"), 1);  // replaced: longer
  ASSERT_EQ(store(21, ""), 1);             // a line that is not there
  ASSERT_EQ(store(30, ""), 1);             // deleted
  want.erase(std::find(want.begin(), want.end(), 30));
  ASSERT_EQ(store(3010, "25 E3 01 *1"), 1);
  want.push_back(3010);
  std::sort(want.begin(), want.end());
  want.push_back(LINE_LAST);
  const std::vector<uint16_t> got = lines();
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  ASSERT_EQ(got.size(), want.size());
  for (uint16_t n : want) {
    h()->line_cache_count = 0;
    const uint32_t off = prog_find_line(n);
    EXPECT_EQ(g_result_is_error, 0) << n;
    EXPECT_EQ(prog_record_line(g_cur_program + off), n);
  }
}

TEST_F(ProgramStore, AreaGrowsInStepsAndRefusedGrowthKeepsTheOldLine) {
  for (uint16_t n = 1; n <= 40; ++n) ASSERT_EQ(store(n, "25 E3 10 *16"), 1);
  EXPECT_GT(h()->allocated, 1024u);
  EXPECT_EQ(h()->allocated % 256, 0u);
  EXPECT_EQ(g_main_area_size, h()->allocated);
  EXPECT_EQ(lines().size(), 41u);
  const uint32_t free_bytes = h()->allocated - h()->used_end;
  const std::vector<uint8_t> old = code_of(5);
  mem_fail_nth_alloc(1);
  EXPECT_EQ(error_of([&] { store(5, "25 *" + std::to_string(free_bytes + 300)); }), 33);
  mem_fail_nth_alloc(0);
  EXPECT_EQ(code_of(5), old);
}

TEST_F(ProgramStore, RestoringFastNextLeavesTextAlone) {
  ASSERT_EQ(store(10, "3D C8 00 01 E7 40 F5 00 02 A0 A0"), 1);
  ASSERT_EQ(store(20, "0D F4 00 02 A0 F2 E7 3D"), 1);
  h()->line_cache_count = 0;
  uint32_t off10 = prog_find_line(10);
  g_cur_program[off10 + 3] = CODE_FAST_NEXT;
  h()->line_cache_count = 0;
  uint32_t off20 = prog_find_line(20);
  g_cur_program[off20 + 3 + 7] = CODE_FAST_NEXT;
  g_program_changed = 1;
  prog_restore_next_opcodes();
  EXPECT_EQ(g_program_changed, 0);
  EXPECT_EQ(code_of(10),
            (std::vector<uint8_t>{0x3D, 0xC8, 0, 1, 0xE7, 0x40, 0xF5, 0, 2, 0xA0, 0xA0, 0xF2}));
  EXPECT_EQ(code_of(20), (std::vector<uint8_t>{0x0D, 0xF4, 0, 2, 0xA0, 0xF2, 0xE7, 0x3D, 0xF2}));
}

}  // namespace

namespace {

std::vector<std::string> g_written;
ErrorFlagWord g_driver_status = 0;
void capture_driver() {
  uint16_t n;
  std::memcpy(&n, g_io_buffer, 2);
  g_written.emplace_back(reinterpret_cast<char*>(g_io_buffer + 2), n);
  g_io_status = g_driver_status;
}

class ProgramListing : public ProgramStore {
 protected:
  void SetUp() override {
    ProgramStore::SetUp();
    g_written.clear();
    g_driver_status = 0;
    device_ = DeviceEntry{};
    device_.device_class = DEVCLASS_TERMINAL;
    device_.term_columns = 25;  // width 24: pieces of 15 characters
    g_cur_device = &device_;
    g_cur_driver = capture_driver;
    g_console_mode = 0;
  }
  void TearDown() override {
    g_cur_device = nullptr;
    g_cur_file = nullptr;
    g_cur_driver = nullptr;
    ProgramStore::TearDown();
  }
  DeviceEntry device_;
};

TEST_F(ProgramListing, PiecesAndContinuationMarks) {
  ASSERT_EQ(store(10, "25"), 1);
  ASSERT_EQ(store(20, "33 *10"), 1);
  ASSERT_EQ(store(30, "34"), 1);
  prog_list_lines(10, 20);
  // The fake lister writes the code bytes in hexadecimal: line 20 has 22
  // characters of text, so it takes two pieces.
  ASSERT_EQ(g_written.size(), 3u);
  EXPECT_EQ(g_written[0], "00010 25\x1BLF");
  EXPECT_EQ(g_written[1], "00020 332020202020202\x1BLF");
  EXPECT_EQ(g_written[2], "00020:0202020\x1BLF");
  g_written.clear();
  prog_list_lines(30, 0);  // only the first
  ASSERT_EQ(g_written.size(), 1u);
  g_written.clear();
  prog_list_lines(65535, 0);
  EXPECT_TRUE(g_written.empty());
}

TEST_F(ProgramListing, ErrorLinesGetAMarkerAboveTheFailingColumn) {
  ASSERT_EQ(store(30, "F3 14 00 0A"), 0);
  ASSERT_EQ(store(40, "F3 14 00 1A *10"), 0);
  prog_list_lines(30, 40);
  ASSERT_EQ(g_written.size(), 5u);
  EXPECT_EQ(g_written[0], std::string("*ERR\x1B\x01\x07V\x1BLF"));
  EXPECT_EQ(g_written[1], "00030 F314000A\x1BLF");
  EXPECT_EQ(g_written[2], "00040 F314001A2020202\x1BLF");
  EXPECT_EQ(g_written[3], std::string("*ERR\x1B\x01\x08V\x1BLF"));  // counted on
  EXPECT_EQ(g_written[4], "00040:0202020202020\x1BLF");
}

TEST_F(ProgramListing, DriverStatusStopsTheListingWithItsError) {
  ASSERT_EQ(store(10, "25"), 1);
  ASSERT_EQ(store(20, "25"), 1);
  g_driver_status = 0x40000400;
  EXPECT_EQ(error_of([] { prog_list_lines(1, 60000); }), 2);
  EXPECT_EQ(g_written.size(), 1u);
}

TEST_F(ProgramListing, DiskFilesNeedTheirRecordLengthOrTheLock) {
  ASSERT_EQ(store(10, "25"), 1);
  OpenFileState file{};
  device_.device_class = DEVCLASS_DISK;
  g_cur_file = &file;
  file.file_type = FILE_SERIAL;
  EXPECT_EQ(error_of([] { prog_list_lines(10, 0); }), 13);
  file.file_type = FILE_INDEXED;
  file.rec_len = 9;
  EXPECT_EQ(error_of([] { prog_list_lines(10, 0); }), 1);
  file.rec_len = 20;
  prog_list_lines(10, 0);
  ASSERT_EQ(g_written.size(), 1u);
  EXPECT_EQ(g_written[0], std::string("00010 25\x1BLF") + std::string(9, '\0'));
}

}  // namespace

namespace {

// Lays out the three tables behind the name lists by hand: a 3-entry
// function table, one label and two references, starting at `at`.
void lay_out_tables(ProgramHeader* h, uint8_t* rec, uint32_t at) {
  h->function_count = 3;
  h->function_table_offset = at;
  h->label_count = 1;
  h->label_table_offset = at + 8;
  h->var_refs_count = 2;
  h->var_refs_offset = at + 16;
  h->used_end = at + 24;
  for (uint32_t i = 0; i < 24; ++i) rec[at + i] = static_cast<uint8_t>(0xA0 + i);
}

TEST_F(ProgramStore, TablesRealignDownWhenTheListsAllowElseUp) {
  uint8_t* rec = g_cur_program;
  lay_out_tables(h(), rec, 381);  // lists end at 379
  prog_realign_tables();
  EXPECT_EQ(h()->function_table_offset, 380u);
  EXPECT_EQ(h()->label_table_offset, 388u);
  EXPECT_EQ(h()->var_refs_offset, 396u);
  EXPECT_EQ(h()->used_end, 404u);
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(rec[380 + i], 0xA0 + i);

  h()->var_names_length = 4;  // lists now end at 382: down would overlap them
  lay_out_tables(h(), rec, 383);
  prog_realign_tables();
  EXPECT_EQ(h()->function_table_offset, 384u);
  EXPECT_EQ(h()->var_refs_offset, 400u);
  EXPECT_EQ(h()->used_end, 408u);
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(rec[384 + i], 0xA0 + i);
}

TEST_F(ProgramStore, LabelAndFunctionTablesFollowDeletedLines) {
  uint8_t* rec = g_cur_program;
  lay_out_tables(h(), rec, 380);
  h()->label_count = 2;
  h()->var_refs_offset = 0;
  h()->var_refs_count = 0;
  h()->label_live_count = 2;
  h()->function_live_count = 3;
  const uint32_t labels[4] = {20, 8, 30, 16};
  std::memcpy(rec + h()->label_table_offset, labels, sizeof labels);
  const uint16_t functions[3] = {10, 20, 20};
  std::memcpy(rec + h()->function_table_offset, functions, sizeof functions);

  h()->keep_label_entry = 1;  // a replaced line's entry was just re-pointed
  prog_shift_label_lines(20, -8);
  uint32_t got[4];
  std::memcpy(got, rec + h()->label_table_offset, sizeof got);
  EXPECT_EQ(got[0], 20u);
  EXPECT_EQ(got[3], 8u);
  EXPECT_EQ(h()->keep_label_entry, 0);
  prog_shift_label_lines(20, -8);
  std::memcpy(got, rec + h()->label_table_offset, sizeof got);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[3], 0u);
  EXPECT_EQ(h()->label_live_count, 1u);

  prog_drop_function_line(20);
  uint16_t f[3];
  std::memcpy(f, rec + h()->function_table_offset, sizeof f);
  EXPECT_EQ(f[0], 10);
  EXPECT_EQ(f[1], 0);
  EXPECT_EQ(f[2], 0);
  EXPECT_EQ(h()->function_live_count, 1u);
}

TEST_F(ProgramStore, GuardedErrorsChangeNothing) {
  ASSERT_EQ(store(10, "44 F5 8F 41 F8 F2"), 1);
  const uint32_t used = h()->used_end;
  ErrGuard guard;
  EXPECT_EQ(store(20, "44 F5 8F 41 F8 F2"), 0);
  EXPECT_EQ(static_cast<uint16_t>(guard.result()), 24);
  EXPECT_EQ(h()->used_end, used);
  EXPECT_EQ(def_count(), 1);
}

TEST_F(ProgramStore, CalledProgramAtTheConsoleCannotGrowForADirectStatement) {
  std::vector<uint8_t> called(g_console_program, g_console_program + 1024);
  g_cur_program = called.data();
  g_call_depth = 1;
  g_console_mode = 1;
  EXPECT_EQ(error_of([&] { store(0, "25 *200"); }), 33);
  EXPECT_EQ(store(0, "25 *20"), 1);  // fits the area as it is
  // Numbered lines too: the area routine would grow the main area instead.
  const uint32_t used = h()->used_end;
  EXPECT_EQ(error_of([&] { store(10, "25 *900"); }), 33);
  EXPECT_EQ(h()->used_end, used);
  EXPECT_EQ(store(10, "25 *20"), 1);
  g_call_depth = 0;
  g_cur_program = g_console_program;
}

}  // namespace

namespace {

// One damaged byte anywhere in the lines: lookups end in a line or error
// 30, and restoring NEXT bytes never leaves the record.
TEST_F(ProgramStore, DamagedBytesGiveError30OrALine) {
  for (uint16_t n = 1; n <= 12; ++n) ASSERT_EQ(store(n, n % 3 ? "3D C8 00 01" : "25 *300"), 1);
  const std::vector<uint8_t> pristine(g_cur_program, g_cur_program + h()->used_end);
  const uint32_t first = h()->first_line_offset;
  uint32_t seed = 99;
  for (int round = 0; round < 3000; ++round) {
    std::memcpy(g_cur_program, pristine.data(), pristine.size());
    seed = seed * 1103515245u + 12345u;
    const uint32_t at = first + (seed >> 8) % (h()->var_names_offset - first);
    g_cur_program[at] = static_cast<uint8_t>(seed >> 3);
    h()->line_cache_count = 0;
    {
      ErrGuard guard;
      const uint32_t off = prog_find_line(static_cast<uint16_t>(1 + round % 14));
      if (!guard.failed()) {
        ASSERT_GE(off, first);
        ASSERT_LT(off, h()->used_end);
      } else {
        ASSERT_EQ(static_cast<uint16_t>(guard.result()), 30);
      }
    }
    prog_restore_next_opcodes();
  }
  std::memcpy(g_cur_program, pristine.data(), pristine.size());
}

}  // namespace
