// SAVE's compaction and image, and the loader's sources and checks, on
// programs stored through the program store (the real compiler and
// binders) and PROGRAM files of a temporary disk.
#include <fcntl.h>

#include "interpreter/loader.h"
#include "language/compact.h"
#include "language/image.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

class SaveLoad : public CallFiles {
 protected:
  void SetUp() override {
    CallFiles::SetUp();
    g_console_mode = 1;
    g_cur_program = g_console_program;
  }
  void TearDown() override {
    g_prog_libs = nullptr;
    g_prog_lib_count = 0;
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    CallFiles::TearDown();
  }
  // Stores the lines (or deletes, for a bare line number) in the work
  // program through the store.
  void Store(const std::vector<std::string>& lines) {
    g_cur_program = g_console_program;
    for (const std::string& l : lines) {
      size_t sp = l.find(' ');
      int line = std::stoi(l.substr(0, sp));
      char num[8];
      std::snprintf(num, sizeof num, "%05d", line);
      std::string text = std::string(3, '\0') + num + (sp == std::string::npos ? "" : " " + l.substr(sp + 1));
      g_vstack_top = g_vstack_base;
      g_strarea_top = g_strarea_base;
      ValueCell* cell = g_vstack_base - 1;
      val_set_string(cell, text.data(), static_cast<uint32_t>(text.size()));
      try {
        prog_insert_line(cell, static_cast<uint16_t>(line));
      } catch (const BasicError& e) {
        ADD_FAILURE() << l << ": error " << e.number;
      }
    }
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
  }
  ProgramHeader* H() { return prog_header(g_console_program); }
  // The names of a list of the work program (`header` bytes in front,
  // `extra` behind each name).
  std::vector<std::string> Names(uint32_t at, uint32_t len, uint32_t header, uint32_t extra) {
    std::vector<std::string> out;
    if (len == 0) return out;
    const uint8_t* p = g_console_program + at + header;
    while (*p != 0) {
      out.emplace_back(reinterpret_cast<const char*>(p + 1), *p);
      p += 1 + *p + extra;
    }
    return out;
  }
  std::vector<std::string> VarNames() { return Names(H()->var_names_offset, H()->var_names_length, 0, 0); }
  std::vector<std::string> LabelNames() { return Names(H()->label_names_offset, H()->label_names_length, 4, 4); }
  // The numbers of the references of `kind` in line `line`.
  std::vector<int> Refs(uint16_t line, int kind) {
    H()->line_cache_count = 0;
    uint32_t off = prog_find_line(line);
    uint32_t hs = 0;
    uint32_t len = prog_record_length(g_console_program + off, &hs);
    std::vector<int> out;
    img_for_each_ref(g_console_program + off + hs, g_console_program + off + len, kind, [&](uint8_t*, uint8_t* n) {
      out.push_back(stmt_get16(n) & (kind == REF_VARIABLE ? VAR_NUMBER_MASK : 0xFFFF));
    });
    return out;
  }
  int Call(uint8_t op, const std::vector<std::string>& operands) {
    g_stmt_opcode = op;
    g_line_no = 0;
    ValueCell* top = g_vstack_base;
    for (const std::string& s : operands) {
      --top;
      val_set_string(top, s.data(), static_cast<uint32_t>(s.size()));
    }
    g_vstack_top = top;
    try {
      prog_load_program(top);
    } catch (const BasicError& e) {
      g_vstack_top = g_vstack_base;
      return static_cast<uint16_t>(e.number);
    }
    g_vstack_top = g_vstack_base;
    return 0;
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << bytes;
  }
  // Every open-file state is free again (nothing kept open or in use).
  bool NoFileInUse() {
    for (uint32_t i = 0; i < g_fdt_count; ++i) {
      if (g_fdt_table[i].in_use) return false;
    }
    return true;
  }
  static std::string Hex(const std::string& s) {
    std::string out;
    char b[4];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  }
};

TEST_F(SaveLoad, CompactionDropsUnusedNamesAndRenumbersTheOthers) {
  Store({"10 A=1", "20 UNUSED=2", "30 B=A+1", "40 GOTO SECOND", "50 FIRST: PRINT B", "60 SECOND: C=B+A",
         "70 END"});
  Store({"20", "50"});
  ASSERT_EQ(VarNames(), (std::vector<std::string>{"A", "UNUSED", "B", "C"}));
  ASSERT_EQ(LabelNames(), (std::vector<std::string>{"SECOND", "FIRST"}));
  prog_compact_for_save();
  EXPECT_EQ(VarNames(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(Refs(30, REF_VARIABLE), (std::vector<int>{2, 1}));
  EXPECT_EQ(Refs(60, REF_VARIABLE), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(LabelNames(), (std::vector<std::string>{"SECOND"}));
  EXPECT_EQ(Refs(40, REF_LABEL), (std::vector<int>{1}));
  EXPECT_EQ(Refs(60, REF_LABEL), (std::vector<int>{1}));
  EXPECT_EQ(H()->var_refs_count, 3u);
  EXPECT_EQ(H()->label_count, 1u);
  EXPECT_EQ(H()->label_live_count, 1u);
  // The label entry carries its line and the line's offset; the tables
  // stay 4-aligned and the program still runs.
  const uint8_t* entry = g_console_program + H()->label_names_offset + 4 + 1 + 6;
  EXPECT_EQ(stmt_get16(entry), 60);
  H()->line_cache_count = 0;
  EXPECT_EQ(stmt_get16(entry + 2), prog_find_line(60) - H()->first_line_offset);
  EXPECT_EQ(H()->label_table_offset % 4, 0u);
  EXPECT_EQ(H()->var_refs_offset % 4, 0u);
  EXPECT_EQ(H()->used_end, H()->var_refs_offset + 12);
  // New names bind behind the compacted tables; saved and loaded, the
  // program runs.
  Store({"80 D=C"});
  EXPECT_EQ(VarNames(), (std::vector<std::string>{"A", "B", "C", "D"}));
  ASSERT_EQ(Save("PROG"), 0);
  ASSERT_EQ(Load("PROG"), 0);
  g_cur_program = g_console_program;
  g_enter_console = 0;
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("C"), 3);
}

TEST_F(SaveLoad, FormatCompactionKeepsGlobalOrdinals) {
  // A data name is a format name of its own: #ONE, NAME, #TWO, #THREE.
  Store({"10 #ONE.NAME=1", "20 #TWO.NAME=2", "30 #THREE.NAME=3"});
  ASSERT_EQ(H()->format_count, 4u);
  ASSERT_EQ(H()->global_format_count, 3u);
  Store({"10"});
  prog_compact_formats();
  EXPECT_EQ(H()->format_count, 3u);
  EXPECT_EQ(H()->global_format_count, 2u);
  EXPECT_EQ(Names(H()->format_names_offset, H()->format_names_length, 5, 0),
            (std::vector<std::string>{"NAME", "#TWO", "#THREE"}));
  EXPECT_EQ(g_console_program[H()->format_names_offset + 4], 2);
  // Line 30's reference: ordinal 2 in its first operand byte, number 3.
  H()->line_cache_count = 0;
  uint32_t off = prog_find_line(30);
  uint32_t hs = 0;
  uint32_t len = prog_record_length(g_console_program + off, &hs);
  int seen = 0;
  img_for_each_ref(g_console_program + off + hs, g_console_program + off + len, REF_FORMAT, [&](uint8_t* at, uint8_t* n) {
    if (n != at + 2) return;
    EXPECT_EQ(at[1], 2);
    EXPECT_EQ(stmt_get16(n), 3);
    ++seen;
  });
  EXPECT_EQ(seen, 1);
}

TEST_F(SaveLoad, DamagedReferenceIsError30AndChangesNothing) {
  Store({"10 A=1", "20 B=A"});
  H()->line_cache_count = 0;
  uint32_t off = prog_find_line(20);
  uint32_t hs = 0;
  prog_record_length(g_console_program + off, &hs);
  uint8_t* code = g_console_program + off + hs;
  int n = 0;
  uint32_t len = prog_record_length(g_console_program + off, &hs);
  img_for_each_ref(code, g_console_program + off + len, REF_VARIABLE, [&](uint8_t*, uint8_t* num) {
    if (n++ == 0) stmt_put16(num, static_cast<uint16_t>((stmt_get16(num) & ~VAR_NUMBER_MASK) | 9));
  });
  const std::vector<uint8_t> before(g_console_program, g_console_program + H()->used_end);
  int e = 0;
  try {
    prog_compact_variables();
  } catch (const BasicError& b) {
    e = b.number;
  }
  EXPECT_EQ(e, 30);
  EXPECT_EQ(std::vector<uint8_t>(g_console_program, g_console_program + H()->used_end), before);
}

// The whole file of a small program, byte for byte from the program file
// header on: header, name block with the image length and the file's name,
// the lines, the variable names, the label list with the line and offset of
// its label, the function list with its DEF line, the function table, the
// label table and the reference table (bindings written as 0).
TEST_F(SaveLoad, SavedAndLoadedProgramsLeaveNoFileInUse) {
  Store({"10 A=1"});
  ASSERT_EQ(Save("FRESH"), 0);  // created by the save
  EXPECT_TRUE(NoFileInUse());
  ASSERT_EQ(Save("FRESH"), 0);  // written over
  EXPECT_TRUE(NoFileInUse());
  ASSERT_EQ(Call(0x1A, {"FRESH"}), 0);
  ASSERT_EQ(Load("FRESH"), 0);
  EXPECT_TRUE(NoFileInUse());
  // A program file that a channel holds open is not written: error 0.
  g_channel_no = CHAN_INTERNAL;
  ValueCell* c = g_vstack_base - 1;
  val_set_string(c, "FRESH", 5);
  ASSERT_EQ(file_resolve(c, -1), 1);
  OpenFileState* held = g_cur_file;
  g_cur_program = g_console_program;
  EXPECT_EQ(Save("FRESH"), 0x7FFF);
  EXPECT_EQ(held->use_count, 1);
  file_state_unref(0, held);
}

TEST_F(SaveLoad, GoldenSavedImage) {
  Store({"10 A=1", "20 TOP: PRINT A", "30 DEF FNDOUBLE(X)=X+A", "40 GOTO TOP"});
  prog_compact_for_save();
  ASSERT_EQ(Save("gold"), 0);
  const std::string f = FileBytes("gold");
  EXPECT_EQ(Hex(f.substr(26)),
            "400000020000004cc0000005"                  // 2 refs, lines 76 bytes, labels, functions, names 5
            "000082474f4c4420202020" "00"               // image length 130, "GOLD", no DEF FN
            "0a000a49ca0001eb01f2"                      // 10 A=1
            "1000148e6bf4a1000125f4f0ca0001f2"          // 20 TOP: PRINT A
            "16001e44f58dc90001ca0002f0f8c80002c800015ef2"  // 30 DEF FNDOUBLE(X)=X+A
            "08002836a10001f2"                          // 40 GOTO TOP
            "05ffff34f2030000"                          // END and the terminator
            "014101580" "0"                             // A, X
            "ffff000d03544f50" "0014000a" "00"          // TOP: line 20 at offset 10
            "fffe000e06444f55424c45" "001e" "00"        // DOUBLE: line 30
            "0000"                                      // to a multiple of 4
            "1e000000"                                  // function table (native order, padded)
            "140000000a000000"                          // label table
            "0000000000000200");                        // references: binding 0, name offsets 0 and 2
  EXPECT_EQ(f.size(), 38u + 130u);
  // Loaded back and saved again, the file is the same.
  ASSERT_EQ(Load("gold"), 0);
  g_cur_program = g_console_program;
  prog_compact_for_save();
  ASSERT_EQ(Save("gold"), 0);
  EXPECT_EQ(FileBytes("gold"), f);
}

// A file renamed in the same session loads under its new name (the
// rename writes the new name into the stored program).
TEST_F(SaveLoad, RenamedProgramFileLoadsUnderItsNewName) {
  Store({"10 A=1"});
  ASSERT_EQ(Save("SRC"), 0);
  g_channel_no = CHAN_INTERNAL;
  ValueCell* c = g_vstack_base - 1;
  val_set_string(c, "SRC", 3);
  int r = file_resolve(c, -1);
  ASSERT_FALSE(g_result_is_error);
  ASSERT_EQ(file_find_on_disks(r == 1 ? 2 : 3), 0);
  if (r == 1) chan_table_op(1);
  std::snprintf(g_cur_file->new_name, sizeof g_cur_file->new_name, "%s", "DST");
  g_io_status = 0;
  EXPECT_EQ(chan_driver_call(CHAN_OP_RENAME), 0u);
  chan_close_current();
  EXPECT_TRUE(NoFileInUse());
  EXPECT_EQ(Load("DST"), 0);
  EXPECT_EQ(Load("SRC"), 12);
}

}  // namespace
