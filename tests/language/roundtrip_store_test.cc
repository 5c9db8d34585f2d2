// Lines through the program store and back: compiled, bound into the work
// program's name lists and tables, then listed from the record with the
// program's names attached. Also the binders' definitions and limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "language/program_area.h"
#include "interpreter/program_cursor.h"
#include "language/image.h"
#include "language/lister.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/reftables.h"
#include "language/stmt_code.h"
#include "interpreter/stmt_copy.h"
#include "tests/language/roundtrip_util.h"
#include "values/values.h"

namespace {

// Stores lines in a fresh program area and checks that their records list like unattached images,
// that the program's name lists and tables keep their rules, and that trace copies and the
// loader's check can read the same records. The fixture puts stubs in place of two links to the
// running program and of the symbol lookup. The tests share the area through g_cur_program: store
// puts a line in, listed reads it back, and a derived fixture captures the trace output. Setup
// sets the area's sizes before prog_header_init, and the line cache is emptied before a line is
// looked up by number.
int no_frames(const uint8_t*, uint16_t) { return 0; }
void no_shift(uint8_t*, uint8_t*, uint16_t, int32_t) {}
// Answers with minus the name's length, so names of equal length get the same answer: X and A both
// give -1.
int32_t fake_symbols(const uint8_t*, uint32_t len) { return -static_cast<int32_t>(len); }

class StoreRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    val_session_init(4u << 20, 256u << 10, 64u << 10);
    // The defaults go in first, so that the links differ from them just in the two entries
    // replaced below.
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    g_prog_links.frames_refer_to_line = no_frames;
    g_prog_links.shift_running_positions = no_shift;
    saved_lookup_ = g_ref_symbol_lookup;
    g_ref_symbol_lookup = fake_symbols;
    g_call_depth = 0;
    g_console_mode = 1;
    g_program_name_len = 0;
    g_console_program = static_cast<uint8_t*>(mem_alloc(1024));
    prog_header(g_console_program)->allocated = 1024;
    g_main_area_size = 1024;
    g_main_area_min = 1024;
    g_cur_program = g_console_program;
    prog_header_init();
  }
  // Puts back the links and the lookup that SetUp replaced, so that no later test calls the stubs.
  void TearDown() override {
    mem_free(g_console_program);
    g_console_program = g_cur_program = nullptr;
    g_prog_links = PROGRAM_LINKS_DEFAULT;
    g_ref_symbol_lookup = saved_lookup_;
    val_session_free();
  }
  // Works the header out from g_cur_program at each call, because storing lines can outgrow the
  // first 1024 bytes; a header pointer kept across a store could go stale.
  ProgramHeader* h() { return prog_header(g_cur_program); }

  // Returns what prog_insert_line returns: 1 for a line that compiled, 0 for one stored in its
  // error form. A BasicError passes through to the caller.
  int store(const std::string& text) {
    val_reset_statement();
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, text.data(), static_cast<uint32_t>(text.size()));
    prog_normalise_line(top);
    uint32_t line = 0;
    // After normalising, the line number stands as five digits behind a three-byte header, so "10
    // X=1" reads 00010 here and gives 10.
    for (int i = 3; i < 8; ++i) line = line * 10 + static_cast<uint32_t>(val_string_bytes(top)[i] - '0');
    return prog_insert_line(top, static_cast<uint16_t>(line));
  }
  // The listed text of a stored line (without the ListedLine header).
  std::string listed(uint16_t line) {
    val_reset_statement();
    // An empty cache makes the search go through the records, so an offset from before the last
    // store cannot be returned.
    h()->line_cache_count = 0;
    const uint32_t off = prog_find_line(line);
    ValueCell* cell = lst_program_line(g_vstack_base, off);
    return std::string(reinterpret_cast<const char*>(val_string_bytes(cell)) + 3, val_string_len(cell) - 3);
  }
  // Gives 0 when nothing is thrown, whether the line compiled or went in as an error line, since
  // the result of store is dropped.
  int error_of(const std::string& text) {
    try {
      store(text);
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }

  int32_t (*saved_lookup_)(const uint8_t*, uint32_t) = nullptr;
};

TEST_F(StoreRoundTrip, StoredLinesListAsTheirImages) {
  const char* lines[] = {
      "10 X=A+B*C",          "20 LOOP: PRINT X$,A(1)", "30 GOTO LOOP",
      "40 DEF FNLONG(X)=X+1", "50 Y=FNLONG(2)+FNA(3)", "60 FORMAT INCLUDE #FMT1",
      "70 IF A$=\"Q\" THEN GOSUB LOOP ELSE X=B FI; Z=A",  "80 READ (1,KEY=K$,DOM=30)A$,B",
  };
  for (const char* l : lines) {
    // The expected text comes from the image alone, without the program's names, so both ways of
    // listing must agree.
    const std::string expect = rt_lst(rt_cpl(l));
    ASSERT_EQ(store(l), 1) << l;
    uint16_t n = static_cast<uint16_t>(std::atoi(l));
    EXPECT_EQ(listed(n), expect) << l;
  }
  // each name once in the program, whatever line used it
  const std::string again = listed(10);
  EXPECT_EQ(again, "00010 LET X=A+B*C");
}

TEST_F(StoreRoundTrip, KnownNamesOnlyRenumber) {
  store("10 X=A+B");
  const uint32_t names = h()->var_names_length;
  const uint32_t refs = h()->var_refs_count;
  store("20 B=X-A");
  EXPECT_EQ(h()->var_names_length, names);
  EXPECT_EQ(h()->var_refs_count, refs);
  EXPECT_EQ(listed(20), "00020 LET B=X-A");
}

// A label's table entry starts with its defining line as a 32-bit number, 0 meaning undefined. The
// table's offset is read from the header again after each store, since the table may have moved.
TEST_F(StoreRoundTrip, LabelsAreDefinedOnceAndFollowTheirLine) {
  store("10 LOOP: PRINT 1");
  ASSERT_NE(h()->label_table_offset, 0u);
  EXPECT_EQ(h()->label_table_offset % 4, 0u);
  EXPECT_EQ(stmt_get16(g_cur_program + h()->label_names_offset), 0xFFFF);
  EXPECT_EQ(h()->label_count, 1u);
  uint32_t line;
  std::memcpy(&line, g_cur_program + h()->label_table_offset, 4);
  EXPECT_EQ(line, 10u);
  // the same label again on its own line keeps its entry
  EXPECT_EQ(store("10 LOOP: PRINT 2"), 1);
  std::memcpy(&line, g_cur_program + h()->label_table_offset, 4);
  EXPECT_EQ(line, 10u);
  // on another line it is error 21
  EXPECT_EQ(error_of("20 LOOP: PRINT 3"), 21);
  // another label on line 10 clears the old one
  EXPECT_EQ(store("10 OTHER: PRINT 4"), 1);
  std::memcpy(&line, g_cur_program + h()->label_table_offset, 4);
  EXPECT_EQ(line, 0u);
  EXPECT_EQ(store("20 LOOP: PRINT 5"), 1);
}

// A function's entry starts with a 16-bit line number, not the 32-bit one of a label, hence the
// copy of two bytes.
TEST_F(StoreRoundTrip, LongFunctionsAreDefinedOnce) {
  EXPECT_EQ(store("10 DEF FNLONG(X)=X"), 1);
  EXPECT_EQ(h()->function_count, 1u);
  uint16_t line;
  std::memcpy(&line, g_cur_program + h()->function_table_offset, 2);
  EXPECT_EQ(line, 10);
  EXPECT_EQ(error_of("20 DEF FNLONG(Y)=Y"), 24);
  EXPECT_EQ(error_of("DEF FNOTHER(X)=X"), 45);
}

TEST_F(StoreRoundTrip, GlobalFormatsCarryTheirOrdinal) {
  store("10 FORMAT DEFAULT #FMT1");
  store("20 FORMAT DEFAULT %FMT2");
  store("30 FORMAT DEFAULT #FMT3");
  EXPECT_EQ(h()->format_count, 3u);
  EXPECT_EQ(h()->global_format_count, 3u);
  // the format reference of line 30 names format 3, the third global one
  h()->line_cache_count = 0;
  const uint32_t off = prog_find_line(30);
  // The code is taken to start three bytes into the record; the search for the reference byte 0xA8
  // covers the next twelve.
  const uint8_t* code = g_cur_program + off + 3;
  const uint8_t* ref = static_cast<const uint8_t*>(std::memchr(code, 0xA8, 12));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref[1], 3);
  EXPECT_EQ(stmt_get16(ref + 2), 3);
  EXPECT_EQ(listed(30), "00030 FORMAT DEFAULT #FMT3");
}

// Names of two and three characters make the lists end at uneven offsets, so the tables behind
// them need padding to stay on multiples of 4. Listing the first and last line shows that old and
// new references both survive the moves.
TEST_F(StoreRoundTrip, TablesStayAlignedAsListsGrow) {
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(store(std::to_string(10 + i) + " L" + n + ": X" + n + "=FNF" + n + "(1)"), 1);
  }
  EXPECT_EQ(h()->label_count, 40u);
  EXPECT_EQ(h()->function_count, 40u);
  EXPECT_EQ(h()->label_table_offset % 4, 0u);
  EXPECT_EQ(h()->function_table_offset % 4, 0u);
  EXPECT_EQ(h()->var_refs_offset % 4, 0u);
  EXPECT_EQ(listed(49), "00049 L39: LET X39=FNF39(1)");
  EXPECT_EQ(listed(10), "00010 L0: LET X0=FNF0(1)");
}

// A syntax error is not thrown: store returns 0 and the typed text is kept in the record.
TEST_F(StoreRoundTrip, ErrorLinesAreStoredAndListedAsTyped) {
  EXPECT_EQ(store("10 PRINT X Y"), 0);
  EXPECT_EQ(listed(10), "00010 PRINT X Y");
}

TEST_F(StoreRoundTrip, AttachInModeOneReadsASavedNameBlock) {
  // line number, code of "X=Y" with variables 1 and 2, 0xF2
  const uint8_t code[] = {0x00, 0x0A, 0x49, 0xCA, 0x00, 0x01, 0xC8, 0x00, 0x02, 0xF2};
  // Names are numbered by their order in the block, so X answers to variable 1 and Y to variable 2
  // in the code above.
  const uint8_t block[] = {1, 'X', 1, 'Y', 0, 0xFF, 0xFF, 0x00, 0x05, 0x00};
  val_reset_statement();
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, code, sizeof code);
  stmt_attach_names(top, block, sizeof block, 1);
  // The bytes are copied into a string first, because rt_lst resets the statement's values before
  // it lists.
  EXPECT_EQ(rt_lst(std::string(reinterpret_cast<const char*>(val_string_bytes(top)), val_string_len(top))),
            "00010 LET X=Y");
  // a block whose sizes disagree is error 30
  val_reset_statement();
  val_set_string(top, code, sizeof code);
  try {
    stmt_attach_names(top, block, sizeof block - 1, 1);
    FAIL();
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 30);
  }
}

// ---- statement copies for trace and DUMP ------------------------------------

std::string g_traced;
uint32_t g_traced_channel;
// Stands in for the channel writer and keeps just the last record. The length is needed because
// the record is not a C string.
void capture_trace(uint32_t channel, const uint8_t* record, uint32_t length) {
  g_traced_channel = channel;
  g_traced.assign(reinterpret_cast<const char*>(record), length);
}
bool windows_on(uint32_t) { return true; }

class TraceCopy : public StoreRoundTrip {
 protected:
  void SetUp() override {
    StoreRoundTrip::SetUp();
    g_trace_write = capture_trace;
    g_traced.clear();
  }
  void TearDown() override {
    g_trace_write = dbg_trace_write_channel;
    // Back to no windows, as a test may have left windows_on installed.
    g_trace_windows_active = [](uint32_t) { return false; };
    StoreRoundTrip::TearDown();
  }
  // Offset of line `line`'s record and of the statement after the n-th
  // separator (0xE7 or 0xEC) of its code.
  uint32_t line_at(uint16_t line) {
    h()->line_cache_count = 0;
    return prog_find_line(line);
  }
  // Returns an offset from the start of the record, header included. With n = 0 that is the first
  // code byte; with fewer than n separators in the line it is the record's length.
  uint32_t stmt_after(uint16_t line, int n) {
    const uint32_t off = line_at(line);
    uint32_t header = 0;
    const uint32_t len = prog_record_length(g_cur_program + off, &header);
    uint8_t* p = g_cur_program + off + header;
    const uint8_t* end = g_cur_program + off + len;
    while (n > 0 && p < end) {
      // Stepping over whole operands keeps a 0xE7 or 0xEC inside a string or number from counting
      // as a separator.
      const long k = stmt_operand_length(p, end, READER_WALKER);
      if (*p == CODE_SEPARATOR || *p == CODE_ITEM_SEPARATOR) --n;
      p += 1 + k;
    }
    return static_cast<uint32_t>(p - (g_cur_program + off));
  }
};

TEST_F(TraceCopy, ShowsTheStatementBeingExecuted) {
  store("10 LOOP: X=1; PRINT A$,X");
  const uint32_t off = line_at(10);
  // the first statement, with the label the line starts with
  EXPECT_EQ(dbg_statement_text(g_cur_program, 10, 0, off, 0, 0), "00010 LOOP: LET X=1");
  EXPECT_EQ(dbg_statement_text(g_cur_program, 10, 0, off, 0, TRACE_LABEL_PREFIX), "00010 LOOP: LET X=1");
  // a later statement, with and without the line's label
  EXPECT_EQ(dbg_statement_text(g_cur_program, 10, stmt_after(10, 1), off, 0, 0), "00010 PRINT A$,X");
  EXPECT_EQ(dbg_statement_text(g_cur_program, 10, stmt_after(10, 1), off, 0, TRACE_LABEL_PREFIX),
            "00010 LOOP: PRINT A$,X");
}

// The fifth argument, 0x49, is LET's code byte. B=2 has no keyword byte of its own and takes it
// from there, while A=1 already has one and must not show it twice.
TEST_F(TraceCopy, ContinuedLetShowsItsKeywordOnce) {
  store("20 LET A=1,B=2");
  const uint32_t off = line_at(20);
  EXPECT_EQ(dbg_statement_text(g_cur_program, 20, stmt_after(20, 1), off, 0x49, 0), "00020 LET B=2");
  EXPECT_EQ(dbg_statement_text(g_cur_program, 20, 0, off, 0x49, 0), "00020 LET A=1");
}

TEST_F(TraceCopy, WritesBehindTheMarkerToTheTraceChannel) {
  store("10 X=1");
  dbg_trace_statement_in(7, g_cur_program, 10, 0, line_at(10), 0, 0);
  EXPECT_EQ(g_traced_channel, 7u);
  EXPECT_EQ(g_traced, "-->00010 LET X=1\x1bLF");
  g_trace_windows_active = windows_on;
  dbg_trace_statement_in(7, g_cur_program, 10, 0, line_at(10), 0, 0);
  EXPECT_EQ(g_traced, "\x1bWO-->00010 LET X=1\x1bLF\x1bWN");
  // DUMP's output form 4 leaves the text in the I/O buffer
  g_traced.clear();
  // The writer is not called here. The buffer gets a 16-bit length in the machine's byte order,
  // then the marker and text, without the escape sequences even though windows are still on.
  dbg_trace_statement_in(7, g_cur_program, 10, 0, line_at(10), 0, TRACE_TO_IO_BUFFER);
  EXPECT_TRUE(g_traced.empty());
  uint16_t n;
  std::memcpy(&n, g_io_buffer, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_io_buffer) + 2, n), "-->00010 LET X=1");
}

TEST_F(TraceCopy, ProtectedProgramsShowNothing) {
  store("10 X=1");
  h()->protected_flag = 1;
  dbg_trace_statement_in(7, g_cur_program, 10, 0, line_at(10), 0, 0);
  EXPECT_TRUE(g_traced.empty());
}

}  // namespace

namespace {

// Every statement form of the corpus, stored in one program, walks cleanly
// with the loader's check against that program's lists.
TEST_F(StoreRoundTrip, StoredCorpusPassesTheLoadersCodeCheck) {
  uint32_t number = 10;
  for (const std::string& text : rt_corpus()) {
    // Stops while the numbers still fit the 16 bits that store casts them to.
    if (number > 65000) break;
    store(std::to_string(number) + " " + text);
    number += 10;
  }
  // The limits are read after the last store, since a line may refer to names that were added
  // late.
  const CodeLimits limits{h()->var_refs_count, h()->label_count, h()->function_count, h()->format_count, false};
  uint32_t off = h()->first_line_offset;
  int lines = 0;
  for (;;) {
    uint32_t header = 0;
    const uint32_t len = prog_record_length(g_cur_program + off, &header);
    // A record of length 0 would leave off unchanged and the loop would never end.
    ASSERT_NE(len, 0u);
    const uint16_t line = prog_record_line(g_cur_program + off);
    EXPECT_TRUE(stmt_code_intact(g_cur_program + off + header, g_cur_program + off + len, limits))
        << "line " << line << ": " << listed(line);
    ++lines;
    if (line == LINE_LAST) break;
    off += len;
  }
  // Guards against a pass with a missing or nearly empty corpus; the closing LINE_LAST record is
  // counted too.
  EXPECT_GT(lines, 300);
}

}  // namespace
