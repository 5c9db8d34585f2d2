// SAVE's compaction and image, and the loader's sources and checks, on
// programs stored through the program store (the real compiler and
// binders) and PROGRAM files of a temporary disk.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "files/local_driver.h"
#include "files/open_library.h"
#include "files/maintain.h"
#include "interpreter/loader.h"
#include "language/compact.h"
#include "language/image.h"
#include "language/reftables.h"
#include "commands/save.h"
#include "language/saved_image.h"
#include "files/native.h"
#include "interpreter/token_table.h"
#include "files/open_library.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

class SaveLoad : public CallFiles {
 protected:
  void SetUp() override {
    CallFiles::SetUp();
    g_console_mode = 1;
    g_cur_program = g_console_program;
    // New names are stored unbound, as at the console.
    saved_lookup_ = g_ref_symbol_lookup;
    g_ref_symbol_lookup = [](const uint8_t*, uint32_t) -> int32_t { return 0; };
  }
  void TearDown() override {
    g_ref_symbol_lookup = saved_lookup_;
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
      std::string text =
          std::string(3, '\0') + num + (sp == std::string::npos ? "" : " " + l.substr(sp + 1));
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
  ValueCell* NameCell(const std::string& name) {
    name_cell_ = ValueCell{};
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, name.data(), static_cast<uint32_t>(name.size()));
    name_cell_ = *c;
    g_cur_program = g_console_program;
    return &name_cell_;
  }
  ValueCell name_cell_{};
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
  std::vector<std::string> VarNames() {
    return Names(H()->var_names_offset, H()->var_names_length, 0, 0);
  }
  std::vector<std::string> LabelNames() {
    return Names(H()->label_names_offset, H()->label_names_length, 4, 4);
  }
  // The numbers of the references of `kind` in line `line`.
  std::vector<int> Refs(uint16_t line, int kind) {
    H()->line_cache_count = 0;
    uint32_t off = prog_find_line(line);
    uint32_t hs = 0;
    uint32_t len = prog_record_length(g_console_program + off, &hs);
    std::vector<int> out;
    img_for_each_ref(
        g_console_program + off + hs, g_console_program + off + len, kind,
        [&](uint8_t*, uint8_t* n) {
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

  int32_t (*saved_lookup_)(const uint8_t*, uint32_t) = nullptr;
};

TEST_F(SaveLoad, CompactionDropsUnusedNamesAndRenumbersTheOthers) {
  Store({"10 A=1", "20 UNUSED=2", "30 B=A+1", "40 GOTO SECOND", "50 FIRST: PRINT B",
         "60 SECOND: C=B+A", "70 END"});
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
  img_for_each_ref(g_console_program + off + hs, g_console_program + off + len, REF_FORMAT,
                   [&](uint8_t* at, uint8_t* n) {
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
            "400000020000004cc0000005"  // 2 refs, lines 76 bytes, labels, functions, names 5
            "000082474f4c4420202020"
            "00"                                            // image length 130, "GOLD", no DEF FN
            "0a000a49ca0001eb01f2"                          // 10 A=1
            "1000148e6bf4a1000125f4f0ca0001f2"              // 20 TOP: PRINT A
            "16001e44f58dc90001ca0002f0f8c80002c800015ef2"  // 30 DEF FNDOUBLE(X)=X+A
            "08002836a10001f2"                              // 40 GOTO TOP
            "05ffff34f2030000"                              // END and the terminator
            "014101580"
            "0"  // A, X
            "ffff000d03544f50"
            "0014000a"
            "00"  // TOP: line 20 at offset 10
            "fffe000e06444f55424c45"
            "001e"
            "00"                  // DOUBLE: line 30
            "0000"                // to a multiple of 4
            "1e000000"            // function table (native order, padded)
            "140000000a000000"    // label table
            "0000000000000200");  // references: binding 0, name offsets 0 and 2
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

// Damage at documented offsets of a saved file (from the program file
// header on) is error 19, whatever the part that is damaged.
TEST_F(SaveLoad, DamagedProgramFilesAreError19) {
  Store({"10 A=1", "20 TOP: PRINT A", "30 DEF FNDOUBLE(X)=X+A", "40 GOTO TOP"});
  prog_compact_for_save();
  ASSERT_EQ(Save("DMG"), 0);
  const std::string good = FileBytes("DMG");
  const size_t h = 26, image = 38;
  const size_t lines = 0x4C, names = 5;
  const size_t labels = image + lines + names;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"truncated in the lines", [&](std::string& f) { f.resize(image + 30); }},
      {"truncated in the label list", [&](std::string& f) { f.resize(labels + 6); }},
      {"reference count above 4090",
       [&](std::string& f) {
         f[h + 2] = 0x0F;
         f[h + 3] = static_cast<char>(0xFB);
       }},
      {"name list shorter than two bytes a reference", [&](std::string& f) { f[h + 11] = 3; }},
      {"name list ends early", [&](std::string& f) { f[image + lines + 2] = 0; }},
      {"line length past the lines",
       [&](std::string& f) { f[image + 12] = static_cast<char>(0xF0); }},
      {"label list marker", [&](std::string& f) { f[labels + 1] = static_cast<char>(0xFE); }},
      {"label list length past the image", [&](std::string& f) { f[labels + 2] = 0x7F; }},
      {"formats announced but absent", [&](std::string& f) { f[h + 8] = static_cast<char>(0xE0); }},
      {"no line 65535", [&](std::string& f) { f[image + lines - 6] = 0x7F; }},
      // The walk accepts BEGIN, but the program would run on past its end.
      {"closing line not END", [&](std::string& f) { f[image + lines - 5] = TOK_BEGIN; }},
      {"terminator damaged", [&](std::string& f) { f[image + lines - 3] = 0x05; }},
      {"a byte between the terminator and the names",
       [&](std::string& f) {
         f.insert(image + lines, 1, '\x03');
         f[h + 7] = static_cast<char>(f[h + 7] + 1);  // the lines' length
       }},
      {"enciphered without a stretch",
       [&](std::string& f) {
         f.insert(image, std::string(15, '\0'));
         f[image] = static_cast<char>(0x80);
         f[image + 11] = 0x7F;  // plain part far beyond the image
       }},
  };
  for (const Case& c : cases) {
    std::string f = good;
    c.damage(f);
    WriteFile("DMG", f);
    EXPECT_EQ(Load("DMG"), 19) << c.what;
    EXPECT_EQ(Call(0x1A, {"DMG"}), 19) << c.what;
    EXPECT_EQ(g_workspace_list, nullptr) << c.what;
  }
  WriteFile("DMG", good);
  EXPECT_EQ(Load("DMG"), 0);
}

// A closing line that does not end the program (damaged code that walks
// cleanly) is damaged code: the run mode does not step past line 65535
// into the terminator and the lists behind it.
TEST_F(SaveLoad, NothingRunsPastTheClosingLine) {
  Store({"10 A=1"});
  const uint32_t last = prog_find_line(LINE_LAST);
  ASSERT_EQ(g_console_program[last + 3], TOK_END);
  g_console_program[last + 3] = TOK_BEGIN;
  g_enter_console = 0;
  EXPECT_EQ(RunProgram(), 1) << output();
  EXPECT_EQ(g_last_error, 30);
}

// An image written without the program file header has no name tables:
// CALL and ADDR refuse it, LOAD converts it line by line (its variables
// are named by letter in the code) and the program runs.
TEST_F(SaveLoad, ImageWithoutNameTablesIsRecompiledByLoad) {
  Store({"10 A=1"});
  ASSERT_EQ(Save("RAW"), 0);
  std::string f = FileBytes("RAW").substr(0, 26);
  const uint8_t lines[] = {0x09, 0x00, 0x0A, 0x49, 0xC2, 0x1B, 0xEB, 0x05, 0xF2,  // 10 LET B=5
                           0x0C, 0x00, 0x14, 0x49, 0xC2, 0x3B, 0xC0, 0x1B, 0xEB,
                           0x02, 0x5C, 0xF2,  // 20 LET D=B*2
                           0x05, 0xFF, 0xFF, 0x34, 0xF2, 0x03, 0x00, 0x00};
  std::string image(12, '\0');
  std::memcpy(image.data() + 3, "RAW     ", 8);
  image.append(reinterpret_cast<const char*>(lines), sizeof lines);
  image[2] = static_cast<char>(image.size());
  WriteFile("RAW", f + image);
  EXPECT_EQ(Call(0x1A, {"RAW"}), 19);
  ASSERT_EQ(Load("RAW"), 0);
  EXPECT_EQ(VarNames(), (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(Refs(20, REF_VARIABLE), (std::vector<int>{2, 1}));
  g_cur_program = g_console_program;
  g_enter_console = 0;
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("D"), 10);
}

// ADDR with an image string: no file is read and the name is not checked;
// an enciphered image may not come from a string.
TEST_F(SaveLoad, AddrTakesTheImageFromAString) {
  Store({"10 ENTER X", "20 X=X+100", "30 EXIT"});
  prog_compact_for_save();
  std::vector<uint8_t> img = prog_file_image(g_console_program);
  const std::string image(img.begin(), img.end());
  ASSERT_EQ(Call(0x1A, {"ADDED", image}), 0);
  WorkspaceNode* node = prog_find_workspace("ADDED");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->state, 2u);
  std::string enciphered = image;
  enciphered.insert(12, std::string(15, '\0'));
  enciphered[12] = static_cast<char>(0x80);
  EXPECT_EQ(Call(0x1A, {"OTHER", enciphered}), 19);
  EXPECT_EQ(Call(0x1A, {"SHORT", image.substr(0, 20)}), 19);
  // A second operand that is not a string: 20.
  g_stmt_opcode = 0x1A;
  val_set_string(g_vstack_base - 1, "NUM", 3);
  val_set_int(g_vstack_base - 2, 5);
  int e = 0;
  try {
    prog_load_program(g_vstack_base - 2);
  } catch (const BasicError& b) {
    e = b.number;
  }
  EXPECT_EQ(e, 20);
  // The resident program is called without any file.
  g_cur_program = rec_.data();
  Program({"10 A=1", "20 CALL \"ADDED\",A", "30 END"});
  g_token_handlers[TOK_END] = end_or_return;
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("A"), 101);
}

// A program library's sorted index is searched before the disks; a member
// is read from the library's channel at its position, whatever its stored
// name.
TEST_F(SaveLoad, CallFindsAProgramInALibrary) {
  Store({"10 ENTER X", "20 X=X*7", "30 EXIT"});
  prog_compact_for_save();
  ASSERT_EQ(Save("MEMBER"), 0);
  const std::string member = FileBytes("MEMBER").substr(26);
  ASSERT_EQ(std::remove((dir_ + "/MEMBER").c_str()), 0);
  const uint32_t at = 100;
  WriteFile("LIB", std::string(at, 'x') + member + std::string(40, 'y'));
  // Open the library on channel 7.
  g_channel_no = 7;
  ASSERT_EQ(chan_table_op(3), 0);
  ValueCell* c = g_vstack_base - 1;
  val_set_string(c, "LIB", 3);
  int r = file_resolve(c, -1);
  ASSERT_FALSE(g_result_is_error);
  ASSERT_EQ(file_find_on_disks(r == 1 ? 2 : 1), 0);
  // Three entries of width 8, each with a size byte in front of its size.
  std::vector<uint8_t> index;
  auto entry = [&](const char* name, uint32_t pos, uint16_t size) {
    std::string n(name);
    n.resize(8, ' ');
    index.insert(index.end(), n.begin(), n.end());
    for (int i = 3; i >= 0; --i) index.push_back(static_cast<uint8_t>(pos >> (8 * i)));
    index.push_back(0);
    index.push_back(static_cast<uint8_t>(size >> 8));
    index.push_back(static_cast<uint8_t>(size));
  };
  entry("AAA", 0, 512);
  entry("SEVENS", at, 512);
  entry("ZED", 0, 512);
  ProgramLibraryIndex lib{static_cast<int32_t>(index.size()), 8, 7, 1, index.data()};
  g_prog_libs = &lib;
  g_prog_lib_count = 1;
  g_cur_program = rec_.data();
  Program({"10 A=3", "20 CALL \"SEVENS\",A", "30 CALL \"MEMBER\",A,ERR=100", "40 END", "100 B=ERR",
           "110 END"});
  g_token_handlers[TOK_END] = end_or_return;
  g_channel_no = 0;
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("A"), 21);
  EXPECT_EQ(NumInt("B"), 12);  // not in the index, not on the disk
  // A position beyond the library's end is a damaged library: 19.
  index[15 + 8] = 0x7F;  // entry 1 (15 bytes an entry): its position's high byte
  g_cur_program = rec_.data();
  Program({"10 A=3", "20 CALL \"SEVENS\",A,ERR=100", "30 END", "100 B=ERR", "110 END"});
  g_token_handlers[TOK_END] = end_or_return;
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("B"), 19);
}

// An object library file: the 25-byte header at byte 35 (kind, "TA", name
// width, table position and length), the sorted table, then the member.
std::string Library(const std::string& member, uint8_t kind = 0, const char* ta = "TA",
                    int32_t table_shift = 0) {
  const uint32_t table_at = 100, member_at = 200;
  std::string table = "SEVENS  ";
  for (int i = 3; i >= 0; --i) table.push_back(static_cast<char>(member_at >> (8 * i)));
  table.push_back(static_cast<char>(member.size() >> 8));
  table.push_back(static_cast<char>(member.size() & 0xFF));
  std::string file(member_at, '\0');
  std::string h(25, '\0');
  h[0] = static_cast<char>(kind);
  h[15] = ta[0];
  h[16] = ta[1];
  h[18] = 8;
  const uint32_t at = table_at + static_cast<uint32_t>(table_shift);
  for (int i = 0; i < 4; ++i) h[19 + i] = static_cast<char>(at >> (8 * (3 - i)));
  h[23] = 0;
  h[24] = static_cast<char>(table.size());
  file.replace(35, 25, h);
  file.replace(table_at, table.size(), table);
  return file + member;
}

size_t LibraryEntriesInUse() {
  size_t n = 0;
  const LibraryEntry* e = chan_library_entries();
  for (int i = 0; i < OPEN_ALIAS_ENTRIES; ++i) n += e[i].in_use;
  return n;
}

// OPEN ... OLIB: two channels share one table and CALL finds a member
// through it; closing in either order, many times, leaves the list empty;
// the 49th library open at once is 16; damaged libraries are 17.
TEST_F(SaveLoad, ObjectLibrariesShareTablesAndReleaseEveryEntry) {
  chan_library_session_reset();
  Store({"10 ENTER X", "20 X=X*7", "30 EXIT"});
  prog_compact_for_save();
  ASSERT_EQ(Save("MEMBER"), 0);
  const std::string member = FileBytes("MEMBER").substr(26);
  ASSERT_EQ(std::remove((dir_ + "/MEMBER").c_str()), 0);
  WriteFile("LIB", Library(member));
  auto run = [&](const std::vector<std::string>& lines) {
    g_cur_program = rec_.data();
    var_clear();  // the names of the last program would shadow this one's
    Program(lines);
    g_token_handlers[TOK_END] = end_or_return;
    g_channel_no = 0;
    EXPECT_EQ(RunProgram(), 0) << output();
  };
  run({"10 OPEN (7,OPT=\"OLIB\")\"LIB\"", "20 OPEN (8,OPT=\"OLIB\")\"LIB\"", "30 END"});
  ASSERT_EQ(LibraryEntriesInUse(), 2u);
  ASSERT_EQ(g_prog_lib_count, 2u);
  EXPECT_EQ(g_prog_libs[0].entries, g_prog_libs[1].entries);  // one table, shared
  EXPECT_EQ(g_prog_libs[0].name_width, 8);
  const uint32_t blocks = mem_block_count();
  run({"10 A=3", "20 CALL \"SEVENS\",A", "30 CLOSE (7)", "40 B=3", "50 CALL \"SEVENS\",B",
       "60 CLOSE (8)", "70 END"});
  EXPECT_EQ(NumInt("A"), 21);
  EXPECT_EQ(NumInt("B"), 21);  // the table stayed with the remaining channel
  EXPECT_EQ(LibraryEntriesInUse(), 0u);
  EXPECT_EQ(g_prog_libs, nullptr);
  for (int cycle = 0; cycle < 30; ++cycle) {
    const bool first_first = cycle % 2 == 0;
    run({"10 OPEN (7,OPT=\"OLIB\")\"LIB\"", "20 OPEN (8,OPT=\"OLIB\")\"LIB\"",
         first_first ? "30 CLOSE (7)" : "30 CLOSE (8)", first_first ? "40 CLOSE (8)" : "40 CLOSE (7)",
         "50 END"});
  }
  EXPECT_EQ(LibraryEntriesInUse(), 0u);
  EXPECT_LE(mem_block_count(), blocks);
  run({"10 FOR I=1 TO 48", "20 OPEN (I,OPT=\"OLIB\")\"LIB\"", "30 NEXT I",
       "40 OPEN (49,OPT=\"OLIB\",ERR=100)\"LIB\"", "50 E=0", "60 GOTO 110", "100 E=ERR",
       "110 FOR I=1 TO 49", "120 CLOSE (I)", "130 NEXT I", "140 END"});
  EXPECT_EQ(NumInt("E"), 16);
  EXPECT_EQ(LibraryEntriesInUse(), 0u);
  // An allocation failing at each step of a good OLIB open: the open fails
  // whole (no entry, no channel) or succeeds whole.
  int failures = 0;
  for (uint32_t nth = 1; nth < 64; ++nth) {
    mem_fail_nth_alloc(nth);
    run({"10 E=-2", "20 OPEN (5,OPT=\"OLIB\",ERR=100)\"LIB\"", "30 END", "100 E=ERR", "110 END"});
    mem_fail_nth_alloc(0);
    g_channel_no = 5;
    if (NumInt("E") == -2) {
      EXPECT_EQ(LibraryEntriesInUse(), 1u) << nth;
      ASSERT_NE(chan_index_lookup(), nullptr) << nth;
      run({"10 CLOSE (5)", "20 END"});
      EXPECT_EQ(LibraryEntriesInUse(), 0u);
      break;
    }
    ++failures;
    EXPECT_EQ(NumInt("E"), 33) << nth;
    EXPECT_EQ(LibraryEntriesInUse(), 0u) << nth;
    EXPECT_EQ(chan_index_lookup(), nullptr) << nth;
  }
  EXPECT_GT(failures, 0);
  // Damaged libraries: wrong kind, no "TA", a table reaching past the end.
  const std::string bad[] = {Library(member, 3), Library(member, 0, "XA"),
                             Library(member, 0, "TA", static_cast<int32_t>(member.size()) + 200)};
  for (const std::string& image : bad) {
    WriteFile("BAD", image);
    run({"10 E=0", "20 OPEN (5,OPT=\"OLIB\",ERR=100)\"BAD\"", "30 END", "100 E=ERR", "110 END"});
    EXPECT_EQ(NumInt("E"), 17);
    EXPECT_EQ(LibraryEntriesInUse(), 0u);
    g_channel_no = 5;
    EXPECT_EQ(chan_index_lookup(), nullptr);
  }
}

// LOAD with OPT=: only "IOT", never while an OOIO method runs, names of at
// most 8 characters; the definitions are read from the file OOIOT0.
TEST_F(SaveLoad, OoioDefinitionLoadChecks) {
  auto load_opt = [&](const char* opt, const char* name) {
    g_opt_opt_given = 1;
    g_opt_opt_len = static_cast<uint32_t>(std::strlen(opt)) + 1;
    std::memcpy(g_opt_opt, opt, g_opt_opt_len);
    int e = Call(0x0B, {name});
    g_opt_opt_given = 0;
    return e;
  };
  EXPECT_EQ(load_opt("XYZ", "PROG"), 20);
  EXPECT_EQ(load_opt("IOT", "NINECHARS"), 46);
  g_ooio_depth = 1;
  EXPECT_EQ(load_opt("IOT", "PROG"), 45);
  g_ooio_depth = 0;
  EXPECT_EQ(load_opt("IOT", "PROG"), 12);  // no OOIOT0 file
  WriteFile("OOIOT0", "definitions");
  // A file that is no keyed file of at least 22-byte keys and 47-byte
  // records cannot hold definitions.
  EXPECT_EQ(load_opt("IOT", "PROG"), 17);
  EXPECT_TRUE(NoFileInUse());
}

// A plain LOAD only at the console, outside a called program.
TEST_F(SaveLoad, LoadInsideAProgramIsError45) {
  Store({"10 A=1"});
  ASSERT_EQ(Save("PROG"), 0);
  g_stmt_opcode = 0x0B;
  g_line_no = 10;
  g_vstack_top = g_vstack_base - 1;
  val_set_string(g_vstack_top, "PROG", 4);
  int e = 0;
  try {
    prog_load_program(g_vstack_top);
  } catch (const BasicError& b) {
    e = b.number;
  }
  EXPECT_EQ(e, 45);
}

// In an image over 64 KB a label's offset does not fit in the saved entry
// (0 is written) and the loader looks the line up.
TEST_F(SaveLoad, LabelOffsetsOfLargeImagesAreLookedUp) {
  std::vector<std::string> lines = {"1 GOTO FAR"};
  const std::string text(230, 'X');
  for (int n = 10; n < 3000; n += 10) lines.push_back(std::to_string(n) + " A$=\"" + text + "\"");
  lines.push_back("3000 FAR: B=1");
  Store(lines);
  prog_compact_for_save();
  ASSERT_GT(H()->var_names_offset - H()->first_line_offset, 65535u);
  ASSERT_EQ(Save("LARGE"), 0);
  const uint8_t* entry = g_console_program + H()->label_names_offset + 4 + 1 + 3;
  EXPECT_EQ(stmt_get16(entry), 3000);
  EXPECT_EQ(stmt_get16(entry + 2), 0);
  ASSERT_EQ(Load("LARGE"), 0);
  uint32_t table[2];
  std::memcpy(table, g_console_program + H()->label_table_offset, 8);
  H()->line_cache_count = 0;
  EXPECT_EQ(table[0], 3000u);
  EXPECT_EQ(table[1], prog_find_line(3000) - H()->first_line_offset);
  g_cur_program = g_console_program;
  g_enter_console = 0;
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("B"), 1);
}

// SAVE with the operands of a PROGRAM creation makes a new file: an
// existing one is error 12, and a file it created goes again when the
// save fails; a failed save over an existing file leaves the old program.
TEST_F(SaveLoad, SaveThatCreatesTheFile) {
  Store({"10 A=1"});
  ASSERT_EQ(prog_save_to(NameCell("NEWF"), 0, true), 0);
  EXPECT_EQ(prog_save_to(NameCell("NEWF"), 0, true), 12);
  const std::string before = FileBytes("NEWF");
  static int fail_writes = 0;
  // The sync of the new image fails (creating the file does not sync).
  file_local_set_fault_hook(
      [](LocalFaultPoint p) { return p == LOCAL_FAULT_SYNC && fail_writes ? EIO : 0; });
  fail_writes = 1;
  Store({"20 B=2"});
  EXPECT_NE(prog_save_to(NameCell("NEWF"), 0, false), 0);
  EXPECT_EQ(FileBytes("NEWF"), before);
  EXPECT_NE(prog_save_to(NameCell("OTHER"), 0, true), 0);
  fail_writes = 0;
  file_local_set_fault_hook(nullptr);
  EXPECT_FALSE(std::ifstream(dir_ + "/OTHER").good());
  EXPECT_TRUE(NoFileInUse());
}

// Images with random damage (bytes changed, images cut short) load or are
// refused with 18 or 19; what loads can be compacted and saved again. Run
// under the sanitizers this shows that no count or offset of an image
// leads outside it or its record. Seed printed on failure.
TEST_F(SaveLoad, RandomlyDamagedImagesNeverLeaveTheirBounds) {
  Store({"10 A=1", "20 TOP: PRINT A", "30 DEF FNDOUBLE(X)=X+A", "40 GOTO TOP", "50 #F.NAME=B$",
         "60 C=3"});
  prog_compact_for_save();
  const std::vector<uint8_t> good = prog_file_image(g_console_program);
  uint32_t seed = 20261214;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    const uint32_t at_seed = seed;
    std::vector<uint8_t> img = good;
    const int changes = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < changes; ++k) img[next() % img.size()] = static_cast<uint8_t>(next());
    if (next() % 8 == 0) img.resize(next() % img.size());
    WorkspaceNode* node = nullptr;
    const int e = prog_load_image(img.data(), static_cast<uint32_t>(img.size()), "FUZZ", 2, &node);
    ASSERT_TRUE(e == 0 || e == 18 || e == 19) << "error " << e << ", seed " << at_seed;
    if (e != 0) continue;
    ++loaded;
    g_cur_program = node->block;
    {
      ErrGuard guard;
      prog_compact_for_save();
      std::vector<uint8_t> again = prog_saved_image(node->block);
      EXPECT_FALSE(again.empty());
    }
    g_cur_program = g_console_program;
    mem_release_workspace_node(node);
    g_workspace_list = nullptr;
  }
  EXPECT_GT(loaded, 0);
}

// ENCRYPT onto the source's own name: a failure at any write, sync or
// rename of the work leaves the original program as it was, loadable,
// and no file under the temporary name.
class EncryptInPlace : public SaveLoad {
 protected:
  void TearDown() override {
    file_local_set_fault_hook(nullptr);
    g_opt_pwd_given = 0;
    SaveLoad::TearDown();
  }
  int Encrypt(const std::string& from, const std::string& to) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* top = g_vstack_base - 2;
    val_set_string(&top[1], from.data(), static_cast<uint32_t>(from.size()));
    val_set_string(&top[0], to.data(), static_cast<uint32_t>(to.size()));
    g_stmt_opcode = TOK_ENCRYPT;
    int e = 0;
    try {
      verb_encrypt(top);
    } catch (const BasicError& b) {
      e = static_cast<uint16_t>(b.number);
    }
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return e;
  }
  uint32_t FreeStates() {
    uint32_t n = 0;
    for (const OpenFileState* f = g_fdt_free_head; f != nullptr; f = f->free_link) ++n;
    return n;
  }
  bool TemporaryLeft() {
    std::string cmd = "ls '" + dir_ + "' | grep -q '^#EN'";
    return std::system(cmd.c_str()) == 0;
  }
  static inline LocalFaultPoint point_ = LOCAL_FAULT_WRITE;
  static inline int countdown_ = 0;
  static inline bool fired_ = false;
  static int Fail(LocalFaultPoint p) {
    if (p != point_ || fired_ || --countdown_ > 0) return 0;
    fired_ = true;
    return EIO;
  }
};

TEST_F(EncryptInPlace, AFailureAnywhereLeavesTheOriginal) {
  Store({"10 PRINT \"OPEN\"", "20 GOSUB 100", "30 END", "100 PRINT \"HIDDEN\"", "110 RETURN"});
  ASSERT_EQ(Save("PROG"), 0);
  const std::string original = FileBytes("PROG");
  Password("PASSWORD");
  for (LocalFaultPoint p : {LOCAL_FAULT_WRITE, LOCAL_FAULT_SYNC, LOCAL_FAULT_RENAME}) {
    int failures = 0;
    for (int k = 1;; ++k) {
      point_ = p;
      countdown_ = k;
      fired_ = false;
      file_local_set_fault_hook(Fail);
      const int e = Encrypt("PROG", "PROG");
      file_local_set_fault_hook(nullptr);
      EXPECT_FALSE(TemporaryLeft()) << p << " " << k;
      EXPECT_TRUE(NoFileInUse()) << p << " " << k;
      EXPECT_EQ(FreeStates(), g_fdt_count) << p << " " << k;  // every state given back
      if (e == 0) {
        // Done, or failed only after the copy took the source's place
        // (a sync of the closing): enciphering again deciphers it back
        // byte for byte.
        EXPECT_NE(FileBytes("PROG"), original) << p << " " << k;
        ASSERT_EQ(Encrypt("PROG", "PROG"), 0) << p << " " << k;
        EXPECT_EQ(FileBytes("PROG"), original) << p << " " << k;
        if (!fired_) break;
        continue;
      }
      ASSERT_TRUE(fired_) << p << " " << k << " error " << e;
      ++failures;
      EXPECT_EQ(FileBytes("PROG"), original) << p << " " << k;
      g_opt_pwd_given = 0;
      EXPECT_EQ(Load("PROG"), 0) << p << " " << k;
      g_cur_program = g_console_program;
      Password("PASSWORD");
    }
    EXPECT_GT(failures, 0) << p;
  }
}

// A failed ENCRYPT into a new name leaves no file of that name; a data
// file is no program (17).
// While another process has the program open, an in-place ENCRYPT, ERASE
// and INITFILE answer 0 and change nothing; once it has closed it, they
// work.
TEST_F(EncryptInPlace, AnotherProcessHoldingTheFileMakesThemAnswerZero) {
  Store({"10 PRINT \"OPEN\"", "20 GOSUB 100", "30 END", "100 PRINT \"HIDDEN\"", "110 RETURN"});
  ASSERT_EQ(Save("PROG"), 0);
  const std::string original = FileBytes("PROG");
  int opened[2], release[2];
  ASSERT_EQ(pipe(opened), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The other process: its own open of the file, held until told.
    close(opened[0]);
    close(release[1]);
    g_channel_no = CHAN_INTERNAL;
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, "PROG", 4);
    const int r = file_resolve(c, -1);
    const bool ok = !g_result_is_error && file_find_on_disks(r == 1 ? 2 : 3) == 0;
    const char answer = ok ? 'y' : 'n';
    if (write(opened[1], &answer, 1) != 1) _exit(2);
    char b;
    while (read(release[0], &b, 1) > 0) {
    }
    _exit(ok ? 0 : 1);
  }
  close(opened[1]);
  close(release[0]);
  char answer = 0;
  ASSERT_EQ(read(opened[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  // ERASE or INITFILE of the program: the error, or -1 when none.
  auto erase = [&](uint8_t stmt) {
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, "PROG", 4);
    g_stmt_opcode = stmt;
    int e = -1;
    try {
      verb_erase(top);
    } catch (const BasicError& b) {
      e = static_cast<uint16_t>(b.number);
    }
    g_vstack_top = g_vstack_base;
    return e;
  };
  constexpr int ERROR_ZERO = 32767;  // error 0 as raised
  Password("PASSWORD");
  EXPECT_EQ(Encrypt("PROG", "PROG"), ERROR_ZERO);
  g_opt_pwd_given = 0;
  EXPECT_EQ(erase(TOK_ERASE), ERROR_ZERO);
  EXPECT_EQ(erase(TOK_INITFILE), ERROR_ZERO);
  EXPECT_EQ(FileBytes("PROG"), original);
  EXPECT_FALSE(TemporaryLeft());
  EXPECT_TRUE(NoFileInUse());
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(opened[0]);
  Password("PASSWORD");
  EXPECT_EQ(Encrypt("PROG", "PROG"), 0);
  EXPECT_NE(FileBytes("PROG"), original);
  g_opt_pwd_given = 0;
  EXPECT_EQ(erase(TOK_ERASE), -1);
  EXPECT_FALSE(std::ifstream(dir_ + "/PROG").good());
}

TEST_F(EncryptInPlace, FailuresIntoANewTargetAndDataFiles) {
  Store({"10 PRINT \"OPEN\"", "100 PRINT \"HIDDEN\"", "110 END"});
  ASSERT_EQ(Save("PROG"), 0);
  Password("PASSWORD");
  ASSERT_EQ(Encrypt("PROG", "LOCKED"), 0);
  Password("WRONGPWD");
  EXPECT_EQ(Encrypt("LOCKED", "BACK"), 18);
  EXPECT_EQ(FileBytes("BACK"), "");
  EXPECT_FALSE(std::ifstream(dir_ + "/BACK").good());
  std::ofstream(dir_ + "/DATA", std::ios::binary) << std::string(512, '\0');
  EXPECT_EQ(Encrypt("DATA", "OUT"), 17);
  EXPECT_FALSE(std::ifstream(dir_ + "/OUT").good());
}

}  // namespace
