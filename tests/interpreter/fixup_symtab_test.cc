// FIXUP, SYMTAB and DROP on programs built by the program store and saved
// to PROGRAM files of a temporary disk.
#include "dictionary/dictionary.h"
#include "language/program_format.h"
#include "commands/fixup.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

// Exercises FIXUP, SYMTAB and DROP on small programs stored line by line in the work program. The
// FIXUP tests save a program, change bytes of its file, run the handler and compare the file, the
// error report and the session state. The SYMTAB tests run a second program whose statement fills
// a string array, which is then read straight from the variable store. Expected lists are spelled
// out byte by byte, and be16s supplies their 16-bit words, high byte first.
std::string be16s(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// A program file without its table-present flags: the loader does not yet
// bring back the label, function and format lists, so a program written
// back from a loaded image announces only what the loader restored.
std::string WithoutTableFlags(std::string f) {
  // The program file header starts at byte 26, and its bytes 8 and 9 are cleared here. The size
  // test guarantees that both exist.
  if (f.size() > 26 + 10) f[26 + 8] = f[26 + 9] = 0;
  return f;
}

class ProgramTools : public CallFiles {
 protected:
  void SetUp() override {
    CallFiles::SetUp();
    // The duplicate report outlives a single statement, so each test has to start with it empty.
    dict_report_clear();
  }
  // Stores "NNNNN text" lines into the work program through the binders.
  void Store(const std::vector<std::string>& lines) {
    g_cur_program = g_console_program;
    for (const std::string& l : lines) {
      ValueCell* top = g_vstack_base - 1;
      val_set_string(top, l.data(), static_cast<uint32_t>(l.size()));
      g_vstack_top = top;
      // A failed assertion leaves only this helper, not the calling test, which goes on with the
      // lines stored so far.
      ASSERT_EQ(prog_insert_line(top, static_cast<uint16_t>(std::stoi(l.substr(0, 5)))), 1) << l;
      g_vstack_top = g_vstack_base;
      g_strarea_top = g_strarea_base;
    }
  }
  uint32_t LineOffset(uint16_t line) {
    ProgramHeader* h = prog_header(g_console_program);
    // Cached positions are dropped so that the search uses the lines as they are now. The result
    // counts from the first line, which therefore has offset 0.
    h->line_cache_count = 0;
    return prog_find_line_in(line, g_console_program) - h->first_line_offset;
  }
  // Runs a statement handler with a name string on the stack; 0 or the
  // error it raised (error 0 as 32767).
  int WithName(ValueCell* (*handler)(ValueCell*), const std::string& name) {
    ValueCell* cell = g_vstack_base - 1;
    val_set_string(cell, name.data(), static_cast<uint32_t>(name.size()));
    g_vstack_top = cell;
    int e = 0;
    try {
      handler(cell);
    } catch (const BasicError& b) {
      e = static_cast<uint16_t>(b.number);
    }
    // Reset on the error path too, because a handler that throws may leave its cells on the stack.
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return e;
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Element i of the string array `name` ("A$[").
  std::string Element(const std::string& name, uint32_t i) {
    // The block holds a count and then one four-byte offset per element. Offset 0 is an empty
    // string; other offsets lead from the partition base to a string block with its own length.
    // The bracketed texts let a missing array or a bad index fail differently from an empty
    // element. The index is a position from 0, whatever the array's lower bound.
    uint32_t b = Block(name);
    if (b == 0 || var_block_type(b) != VAR_STR_ARRAY) return "<no array>";
    if (i >= var_u32(b + VA_COUNT)) return "<out of range>";
    uint32_t e = var_u32(b + VA_DATA + 4 * i);
    if (e == 0) return "";
    return std::string(reinterpret_cast<const char*>(g_partition_base + e + VS_TEXT), var_u32(e + VS_LEN));
  }
  uint32_t Elements(const std::string& name) {
    uint32_t b = Block(name);
    return b == 0 ? 0 : var_u32(b + VA_COUNT);
  }
  std::string Report() {
    // The reported length leaves out the two zero bytes that close the report, so they are added
    // here and can be compared as well.
    return std::string(reinterpret_cast<const char*>(g_program_list), dict_report_length() + 2);
  }
};

const std::vector<std::string> kLabelled = {
    "00010 A: PRINT 1",        "00020 DEF FNLONG(X)=X+1", "00030 B: DEF FNOTHER(X)=X*2",
    "00040 GOTO A",            "00050 Q$=\"TEXT\""};

TEST_F(ProgramTools, PositionsAreRebuiltFromTheLinesIntoListsAndTables) {
  Store(kLabelled);
  ProgramHeader* h = prog_header(g_console_program);
  ASSERT_EQ(h->label_count, 2u);
  ASSERT_EQ(h->function_count, 2u);
  // Damage every position the lines can give back.
  std::memset(g_console_program + h->label_table_offset, 0x5A, 16);
  // Two functions take two bytes each, while the two labels above take eight each: a 32-bit line
  // and a 32-bit offset.
  std::memset(g_console_program + h->function_table_offset, 0x5A, 4);
  uint16_t dup = 0;
  ASSERT_EQ(prog_fixup_positions(g_console_program, &dup), 0);
  const uint8_t* labels = g_console_program + h->label_names_offset;
  const std::string b_off = be16s(LineOffset(30));
  // A label entry is a length byte, the name, the line and the offset. The word after the FF FF
  // mark counts the whole list, mark and closing zero included: 4 + 6 + 6 + 1 = 17. The strings
  // are built with explicit sizes because they contain zero bytes, and "\x01" stands apart from
  // "A" because A would be read as another hex digit.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(labels), h->label_names_length),
            "\xFF\xFF" + be16s(h->label_names_length) + std::string("\x01" "A\x00\x0A\x00\x00", 6) +
                std::string("\x01" "B\x00\x1E", 4) + b_off + std::string(1, '\0'));
  const uint8_t* fns = g_console_program + h->function_names_offset;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fns), h->function_names_length),
            "\xFF\xFE" + be16s(h->function_names_length) + std::string("\x04LONG\x00\x14", 7) +
                std::string("\x05OTHER\x00\x1E", 8) + std::string(1, '\0'));
  uint32_t t[4];
  // The tables hold the same positions as the lists, but as numbers in host byte order.
  std::memcpy(t, g_console_program + h->label_table_offset, 16);
  EXPECT_EQ(t[0], 10u);
  EXPECT_EQ(t[1], 0u);
  EXPECT_EQ(t[2], 30u);
  EXPECT_EQ(t[3], LineOffset(30));
  uint16_t f[2];
  std::memcpy(f, g_console_program + h->function_table_offset, 4);
  EXPECT_EQ(f[0], 20);
  EXPECT_EQ(f[1], 30);
}

// Two lines defining the same label or function: the file's definition
// number of the second is patched to the first's.
TEST_F(ProgramTools, DuplicateDefinitionsAreReportedAndNothingIsWritten) {
  struct Case {
    std::string from, to;
    int error;
    uint16_t line;
    std::string text;
  };
  // Each pair differs only in its last byte, where definition number 2 becomes 1. The length stays
  // the same, so nothing behind the patch moves.
  const Case cases[] = {
      {std::string("\x8E\x6B\xF4\xA1\x00\x02", 6), std::string("\x8E\x6B\xF4\xA1\x00\x01", 6), 21, 30,
       " DUPLICATE LABEL"},
      {std::string("\x44\xF5\x8D\xC9\x00\x02", 6), std::string("\x44\xF5\x8D\xC9\x00\x01", 6), 24, 30,
       " DUPLICATE FUNCTION"},
  };
  Store(kLabelled);
  ASSERT_EQ(Save("PROG"), 0);
  const std::string clean = FileBytes("PROG");
  for (const Case& c : cases) {
    dict_report_clear();
    std::string bytes = clean;
    size_t at = bytes.find(c.from);
    // Guards the patch: if the saved code no longer contains this pattern, the case stops here and
    // does not run on an unpatched file.
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, c.to.size(), c.to);
    WriteFile("PROG", bytes);
    // FIXUP loads the file as another program, so on an error it must also put the current program
    // back and leave no loaded image in the workspace list.
    uint8_t* before = g_cur_program;
    EXPECT_EQ(WithName(verb_fixup, "PROG"), c.error);
    EXPECT_EQ(g_cur_program, before);
    EXPECT_EQ(g_workspace_list, nullptr);
    EXPECT_EQ(FileBytes("PROG"), bytes) << "nothing is written";
    // A report entry is the line, the error, a length byte and the text. For the label case that
    // is 00 1E, 00 15, 10 and 16 characters.
    EXPECT_EQ(Report(), be16s(c.line) + be16s(c.error) + static_cast<char>(c.text.size()) + c.text +
                            std::string(2, '\0'));
  }
  // A second duplicate is appended behind the first.
  EXPECT_EQ(WithName(verb_fixup, "PROG"), 24);
  EXPECT_EQ(dict_report_length(), 2u * (5 + 19));
}

TEST_F(ProgramTools, CleanProgramIsWrittenBackWithThePositionsOfItsLines) {
  Store(kLabelled);
  // Taken from the work program, whose lines are the ones being saved, so it gives the position
  // that the rewritten file must carry.
  const std::string b_position = be16s(30) + be16s(LineOffset(30));
  ASSERT_EQ(Save("PROG"), 0);
  const std::string saved = FileBytes("PROG");
  WriteFile("PROG", saved + "TRAILING BYTES THE LOADER NEVER READS");
  uint8_t* before = g_cur_program;
  EXPECT_EQ(WithName(verb_fixup, "PROG"), 0);
  EXPECT_EQ(g_cur_program, before);
  EXPECT_EQ(g_workspace_list, nullptr);
  EXPECT_EQ(dict_report_length(), 0u);
  const std::string out = FileBytes("PROG");
  EXPECT_EQ(out.find("TRAILING"), std::string::npos) << "the file is written anew";
  // Header, lines and variable names as SAVE wrote them.
  const ProgramFileHeader fh = pfh_get(reinterpret_cast<const uint8_t*>(out.data()) + 26);
  // 38 is the 26 bytes before the header plus the header's own 12; the image and the variable
  // names follow.
  const size_t names_end = 38 + fh.image_size + fh.varnames_len;
  ASSERT_LE(names_end, out.size());
  EXPECT_EQ(WithoutTableFlags(out.substr(0, names_end)), WithoutTableFlags(saved.substr(0, names_end)));
  // The lists behind the variable names, where the loader brought them
  // back (and SAVE wrote them), carry the positions of the lines.
  size_t at = names_end;
  if (out.size() > names_end && (fh.table_flags & PFH_HAS_LABELS)) {
    // The expected text stops before the closing zero and is 16 bytes long, while the list's own
    // length is 17. The step below therefore uses 17, to land on the function list.
    const std::string list = "\xFF\xFF" + be16s(17) + "\x01" "A" + be16s(10) + be16s(0) + "\x01" "B" + b_position;
    EXPECT_EQ(out.substr(at, list.size()), list);
    at += 17;
  }
  if (out.size() > names_end && (fh.table_flags & PFH_HAS_FUNCTIONS)) {
    const std::string list = "\xFF\xFE" + be16s(20) + "\x04" "LONG" + be16s(20) + "\x05" "OTHER" + be16s(30);
    EXPECT_EQ(out.substr(at, list.size()), list);
  }
}

TEST_F(ProgramTools, FixupErrors) {
  // Protected: nothing is written.
  Store({"00010 A=1", "00100 B=2"});
  Password("KEY");
  ASSERT_EQ(Save("LOCKED", 2), 0);
  // Withdraws the password option, so the FIXUP and the saves below run without it.
  g_opt_pwd_given = 0;
  const std::string locked = FileBytes("LOCKED");
  EXPECT_EQ(WithName(verb_fixup, "LOCKED"), 18);
  EXPECT_EQ(FileBytes("LOCKED"), locked);
  // Missing file, name mismatch.
  EXPECT_EQ(WithName(verb_fixup, "NONE"), 12);
  ASSERT_EQ(Save("ONE"), 0);
  // The content still names the program ONE, so loading it as TWO is refused.
  WriteFile("TWO", FileBytes("ONE"));
  EXPECT_EQ(WithName(verb_fixup, "TWO"), 19);
  EXPECT_EQ(g_workspace_list, nullptr);
}

TEST_F(ProgramTools, UnresolvedFormatReferencesAreError160AfterTheWrite) {
  // A data-name operand, and the format name of a FORMAT statement.
  for (const std::string line : {"00010 #FMT1.NAME=5", "00010 FORMATINIT #FMT1"}) {
    // Both passes use line number 10 and the file name FMTS, so the second case replaces the
    // first.
    Store({line});
    const int saved = Save("FMTS");
    // SAVE may report the unresolved reference itself; either way the file has to exist for FIXUP
    // to work on.
    ASSERT_TRUE(saved == 0 || saved == 160) << saved;
    const std::string bytes = FileBytes("FMTS");
    // The two extra bytes must be gone afterwards, which shows that the file was rewritten
    // although the statement ended in an error.
    WriteFile("FMTS", bytes + "XX");
    EXPECT_EQ(WithName(verb_fixup, "FMTS"), 160) << line;
    EXPECT_EQ(WithoutTableFlags(FileBytes("FMTS")), WithoutTableFlags(bytes)) << "written before the error";
  }
}

// ---- SYMTAB ---------------------------------------------------------------

class Symtab : public ProgramTools {
 protected:
  // Runs `statement` (after optional `before` lines) as the running program.
  // A fresh session for the next case of a table.
  void Again() {
    // The framework calls SetUp and TearDown once per test, so the calls here must stay in this
    // order: the framework's last TearDown then closes the session opened by the latest SetUp.
    TearDown();
    SetUp();
  }
  int Run(const std::vector<std::string>& lines) {
    std::vector<std::string> all = lines;
    // The END takes number 9000, so the caller's lines must be numbered below it.
    all.push_back("9000 END");
    uint8_t* work = g_console_program;
    Program(all);
    // Puts the stored work program back as the console program after Program has set up the lines
    // to run. SYMTABMAIN then describes the stored lines, not the ones that execute it.
    g_console_program = work;
    return RunProgram();
  }
};

TEST_F(Symtab, MainFillsFourElementsOfANewArray) {
  Store({"00010 A: X=1", "00020 DEF FNLONG(Y)=Y+1", "00030 #FMT1.NAME=5", "00040 GOTO A"});
  EXPECT_EQ(Run({"10 SYMTABMAIN ,T$[ALL]", "20 DIM U$[4]", "30 SYMTABMAIN ,U$[ALL]"}), 0) << output();
  ProgramHeader* h = prog_header(g_console_program);
  // An array the statement has to create gets elements 0 to 4, the same count as DIM U$[4].
  ASSERT_EQ(Elements("T$["), 5u);
  EXPECT_EQ(Element("T$[", 0), std::string("\x00\x03\x80", 3));
  // Variable names are a length byte and the text each, closed by a zero. Y is only the parameter
  // of FNLONG but is listed too.
  EXPECT_EQ(Element("T$[", 1), std::string("\x01X\x01Y\x00", 5));
  // From memory the label table's line word, little-endian.
  EXPECT_EQ(Element("T$[", 2), "\xFF\xFF" + be16s(h->label_names_length) + std::string("\x01" "A\x0A\x00\x00\x00\x00", 7));
  EXPECT_EQ(Element("T$[", 3),
            "\xFF\xFE" + be16s(h->function_names_length) + std::string("\x04LONG\x14\x00\x00", 8));
  EXPECT_EQ(Element("T$[", 4), "") << "element 4 of a new array stays empty";
  // The work program's own format list serves as the expected value. Only its FF FD mark is
  // checked separately, and U$, dimensioned beforehand, must receive the whole list in element 4.
  const std::string formats(reinterpret_cast<const char*>(g_console_program + h->format_names_offset),
                            h->format_names_length);
  EXPECT_EQ(formats.substr(0, 2), "\xFF\xFD");
  EXPECT_EQ(Element("U$[", 0), std::string("\x00\x04\x00", 3));
  EXPECT_EQ(Element("U$[", 4), formats);
}

TEST_F(Symtab, ExistingArraysKeepTheirShape) {
  struct Case {
    std::string dim;
    uint32_t elements;
    std::string first;
  };
  // With lower bound 0, DIM T$[6] has seven elements and keeps them. DIM T$[1] has room only for
  // elements 0 and 1, so the lists that do not fit are left out. DIM T$[2,2] would have nine
  // elements, and the count of five shows that it was replaced.
  const Case cases[] = {
      {"DIM T$[6]", 7, std::string("\x00\x04\x00", 3)},
      {"DIM T$[3]", 4, std::string("\x00\x03\x80", 3)},
      {"DIM T$[1]", 2, std::string("\x00\x01\x00", 3)},
      {"DIM T$[2,2]", 5, std::string("\x00\x03\x80", 3)},  // not one dimension: made anew
  };
  for (const Case& c : cases) {
    Again();
    Store({"00010 X=1"});
    EXPECT_EQ(Run({"10 " + c.dim, "20 SYMTABMAIN ,T$[ALL]"}), 0) << output();
    EXPECT_EQ(Elements("T$["), c.elements) << c.dim;
    EXPECT_EQ(Element("T$[", 0), c.first) << c.dim << output();
    EXPECT_EQ(Element("T$[", 1), std::string("\x01X\x00", 3)) << c.dim;
  }
  // Filled from the array's own lower bound.
  Again();
  Store({"00010 X=1"});
  EXPECT_EQ(Run({"10 DIM T$[5:9]", "20 SYMTABMAIN ,T$[ALL]"}), 0) << output();
  // Position 0 is subscript 5 here, so the lists fill subscripts 5 to 9.
  EXPECT_EQ(Element("T$[", 0), std::string("\x00\x04\x00", 3));
}

TEST_F(Symtab, CurrentIsTheRunningProgram) {
  Store({"00010 X=1"});
  EXPECT_EQ(Run({"10 ZZ=1", "20 SYMTABCURRENT ,T$[ALL]"}), 0) << output();
  // The stored program has only X, so finding ZZ first shows that the running program was read.
  // Further names may follow, hence the comparison of one entry only.
  EXPECT_EQ(Element("T$[", 1).substr(0, 3), "\x02ZZ");
}

// A program file with every list, as the saved image holds them.
TEST_F(Symtab, FileListsAsStored) {
  Store({"00010 A: X=1", "00020 GOTO A"});
  ASSERT_EQ(Save("PROG"), 0);
  std::string f = FileBytes("PROG");
  const ProgramFileHeader fh = pfh_get(reinterpret_cast<const uint8_t*>(f.data()) + 26);
  // Cuts the file right after the variable names, so that lists written by SAVE cannot stand in
  // front of the ones added below.
  f.resize(26 + 12 + fh.image_size + fh.varnames_len);
  const std::string labels = "\xFF\xFF" + be16s(11) + std::string("\x01" "A\x00\x0A\x00\x00\x00", 7);
  const std::string fns = "\xFF\xFE" + be16s(10) + std::string("\x03" "FNZ\x00\x14\x00", 6);  // no final 0: added
  // The explicit count of 7 ends the text after #FMT1 and leaves out the zero, so this list, like
  // the function list, has no closing byte and must gain one when read.
  const std::string fmts = "\xFF\xFD" + be16s(11) + std::string("\x01\x05#FMT1\x00", 7);
  f += labels + fns + fmts;
  // Announces all three lists; 0x80 alone, used further down, leaves only the labels.
  f[26 + 8] = static_cast<char>(0xE0);
  WriteFile("PROG", f);
  EXPECT_EQ(Run({"10 SYMTAB \"PROG\",T$[ALL]"}), 0) << output();
  EXPECT_EQ(Element("T$[", 0), std::string("\x00\x03\x80", 3));
  EXPECT_EQ(Element("T$[", 1), std::string("\x01X\x00", 3));
  EXPECT_EQ(Element("T$[", 2), labels);
  EXPECT_EQ(Element("T$[", 3), fns + std::string(1, '\0'));
  EXPECT_EQ(Element("T$[", 4), "") << "five elements only in an array that has them";
  Again();
  WriteFile("PROG", f);
  EXPECT_EQ(Run({"10 DIM T$[4]", "20 SYMTAB \"PROG\",T$[ALL]"}), 0) << output();
  EXPECT_EQ(Element("T$[", 4), fmts + std::string(1, '\0'));
  // A list whose presence flag is clear is empty.
  Again();
  // The function and format bytes are still in the file, so the empty elements below follow from
  // the flags and not from missing data.
  f[26 + 8] = static_cast<char>(0x80);
  WriteFile("PROG", f);
  EXPECT_EQ(Run({"10 DIM T$[4]", "20 SYMTAB \"PROG\",T$[ALL]"}), 0) << output();
  EXPECT_EQ(Element("T$[", 3), "");
  EXPECT_EQ(Element("T$[", 4), "");
}

TEST_F(Symtab, FileErrors) {
  Store({"00010 X=1", "00100 Y=2"});
  ASSERT_EQ(Save("PLAIN"), 0);
  const std::string plain = FileBytes("PLAIN");
  Password("KEY");
  ASSERT_EQ(Save("LOCKED", 2), 0);
  g_opt_pwd_given = 0;
  std::string not_program = plain;
  // Clears the first byte of the program header, so the file no longer passes as a program.
  not_program[26] = 0;
  WriteFile("NOTPROG", not_program);
  std::string bad_list = plain;
  bad_list[26 + 8] = static_cast<char>(0x80);  // labels announced, none there
  WriteFile("BADLIST", bad_list);
  WriteFile("TEXT.TXT", "JUST TEXT\n");
  const std::pair<std::string, int> cases[] = {
      {"LOCKED", 18}, {"NOTPROG", 19}, {"BADLIST", 19}, {"NONE", 12}, {"TEXT.TXT", 17}};
  bool first = true;
  for (const auto& [name, error] : cases) {
    // Each case in a session of its own; the temporary disk stays. (The
    // first stays in the session that saved the files: SAVE's creation of
    // a new file leaves the file's state, and its lock, behind.)
    if (first) {
      first = false;
      EXPECT_EQ(Run({"10 SYMTAB \"" + name + "\",T$[ALL],ERR=100", "20 E=0", "30 END", "100 E=ERR"}), 0);
      EXPECT_EQ(NumInt("E"), error) << name << output();
      continue;
    }
    const std::string dir = dir_;
    const std::string keep = dir + ".keep";
    // Moves the disk directory out of the way before Again, whose TearDown and SetUp replace the
    // session's disk.
    ASSERT_EQ(std::rename(dir.c_str(), keep.c_str()), 0);
    Again();
    // dir_ is read again because the new session may have chosen another path. The fresh directory
    // has to go first: mv onto an existing directory would put the kept one inside it.
    std::string cmd = "rm -rf '" + dir_ + "' && mv '" + keep + "' '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Run({"10 SYMTAB \"" + name + "\",T$[ALL],ERR=100", "20 E=0", "30 END", "100 E=ERR"}), 0)
        << output();
    EXPECT_EQ(NumInt("E"), error) << name << output();
  }
}

// ---- DROP -----------------------------------------------------------------

TEST_F(ProgramTools, DropReleasesOnlyProgramsKeptByAddr) {
  Resident("SUB", {"10 EXIT"});
  // The lower-case name finds SUB. Dropping it a second time is error 13, because no kept program
  // is left.
  EXPECT_EQ(WithName(verb_drop, "sub"), 0);
  EXPECT_EQ(g_workspace_list, nullptr);
  EXPECT_EQ(WithName(verb_drop, "SUB"), 13);
  ValueCell* none = g_vstack_base;
  // DROPALL with nothing to release raises an error, while with two programs kept it releases both
  // and returns the stack as it was.
  EXPECT_THROW(verb_dropall(none), BasicError);
  Resident("ONE", {"10 EXIT"});
  Resident("TWO", {"10 EXIT"});
  EXPECT_EQ(verb_dropall(none), g_vstack_base);
  EXPECT_EQ(g_workspace_list, nullptr);
}

TEST_F(ProgramTools, DropOptionText) {
  // Four bytes, so the terminating zero is copied and counted in the option length.
  std::memcpy(g_opt_opt, "XYZ", 4);
  g_opt_opt_len = 4;
  g_opt_opt_given = 1;
  EXPECT_EQ(WithName(verb_drop, "SUB"), 20);
  std::memcpy(g_opt_opt, "IOT", 4);
  g_ooio_depth = 1;
  // IOT is accepted as text but refused while g_ooio_depth is 1. No SUB is kept here, which alone
  // would give 13, so the option is checked before the name is looked up.
  EXPECT_EQ(WithName(verb_drop, "SUB"), 45);
  // These globals are shared by the whole test program, so they are restored for the tests that
  // follow.
  g_ooio_depth = 0;
  g_opt_opt_len = 0;
  g_opt_opt_given = 0;
}

TEST_F(ProgramTools, DropOfARunningProgramWaitsForItsReturn) {
  Resident("SUB", {"10 DROP \"SUB\"", "20 X=1", "30 EXIT"});
  Program({"10 CALL \"SUB\"", "20 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(g_workspace_list, nullptr);
}

}  // namespace
