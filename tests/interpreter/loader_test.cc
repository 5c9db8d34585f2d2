// The loader and SAVE/PSAVE on PROGRAM files of a temporary disk.
#include "tests/interpreter/call_level_fixture.h"

namespace {

// The saved file is checked byte by byte first, then used through CALL. The program changes its
// argument in place, so two calls take A from 2 to 6 to 18.
TEST_F(CallFiles, SavedProgramIsCalledFromItsFileAndReadAgainEachCall) {
  Program({"10 ENTER X", "20 X=X*3", "30 EXIT"});
  ASSERT_EQ(Save("TRIPLE"), 0);
  std::string f = FileBytes("TRIPLE");
  // Keeps the reads below inside the string; the name field ends at byte 49.
  ASSERT_GT(f.size(), 38u + 12u);
  EXPECT_EQ(static_cast<uint8_t>(f[26]), 0x40);
  EXPECT_EQ(f.substr(38 + 3, 8), "TRIPLE  ");
  // A three-byte length, high byte first. It counts from its own first byte to the end of the
  // file, as the size check below shows, and equals the span from the name block to used_end in
  // memory.
  uint32_t len = static_cast<uint8_t>(f[38]) << 16 | static_cast<uint8_t>(f[39]) << 8 | static_cast<uint8_t>(f[40]);
  ProgramHeader* h = prog_header(rec_.data());
  EXPECT_EQ(len, h->used_end - h->name_block_offset);
  EXPECT_EQ(f.size(), 38u + len);

  Program({"10 A=2", "20 CALL \"TRIPLE\",A", "30 CALL \"TRIPLE\",A", "40 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("A"), 18);
  EXPECT_EQ(g_workspace_list, nullptr);  // loaded for the call only
}

TEST_F(CallFiles, AddrKeepsTheProgramSoTheFileIsNotReadAgain) {
  Program({"10 ENTER X", "20 X=X+1", "30 EXIT"});
  ASSERT_EQ(Save("INC"), 0);
  Program({"10 ADDR \"INC\"", "20 A=0", "30 CALL \"INC\",A", "40 END"});
  // An END outside a called program stops the run without going through verb_end, so no end
  // processing comes between the ADDR and the second program's CALL.
  g_token_handlers[TOK_END] = [](ValueCell* top) -> ValueCell* {
    if (g_in_called_program) return verb_end(top);
    throw StopRun{0};
  };
  EXPECT_EQ(RunProgram(), 0) << output();
  // With the file gone, the next CALL can only succeed from the copy kept in memory.
  ASSERT_EQ(std::remove((dir_ + "/INC").c_str()), 0);
  Program({"10 A=5", "20 CALL \"INC\",A", "30 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("A"), 6);
  EXPECT_NE(prog_find_workspace("INC"), nullptr);
}

TEST_F(CallFiles, NameMismatchAndMissingFiles) {
  Program({"10 EXIT"});
  ASSERT_EQ(Save("ONE"), 0);
  {
    // The stream lives in its own block so that it is closed, and its bytes written out, before
    // the file is read. The copy still carries the name ONE inside.
    std::ofstream out(dir_ + "/TWO", std::ios::binary);
    out << FileBytes("ONE");
  }
  Program({"10 CALL \"TWO\",ERR=100", "20 END", "100 R=1", "110 CALL \"NONE\",ERR=200", "120 END", "200 R=2", "210 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 2);
  EXPECT_EQ(g_last_error, 12);
  EXPECT_EQ(g_failing_line, 110);
}

TEST_F(CallFiles, NameMismatchIsError19) {
  Program({"10 EXIT"});
  ASSERT_EQ(Save("ONE"), 0);
  {
    std::ofstream out(dir_ + "/TWO", std::ios::binary);
    out << FileBytes("ONE");
  }
  EXPECT_EQ(Load("TWO"), 19);
  // The same bytes load under their own name, so the 19 above comes from the name alone.
  EXPECT_EQ(Load("ONE"), 0);
}

TEST_F(CallFiles, PsaveLoadWithPasswordAndSaveAgainGivesThePlainFile) {
  Program({"10 A=1", "20 B=2", "100 C=A+B", "110 PRINT C", "120 D$=\"SOME TEXT THAT IS LONG ENOUGH\"", "130 END"});
  ASSERT_EQ(Save("PROG"), 0);
  const std::string plain = FileBytes("PROG");
  const uint32_t image_at = prog_header(rec_.data())->name_block_offset;
  // Only the part from the name block on is compared, which leaves the program header before it
  // out of the check.
  const std::vector<uint8_t> before(rec_.begin() + image_at, rec_.end());
  Password("SECRET");
  ASSERT_EQ(Save("PROG", 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(rec_.begin() + image_at, rec_.end()), before) << "the program in memory stays plain";
  const std::string protected_file = FileBytes("PROG");
  EXPECT_EQ(static_cast<uint8_t>(protected_file[38]), 0x80);
  // The compare starts 15 bytes further into the protected file; a plain image merely moved behind
  // a longer prefix would be equal here and fail the test.
  EXPECT_NE(protected_file.substr(53), plain.substr(38));

  Password("WRONG");
  EXPECT_EQ(Load("PROG"), 18);
  Password("SECRET");
  ASSERT_EQ(Load("PROG"), 0);
  EXPECT_EQ(prog_header(g_console_program)->protected_flag, 2);
  // Makes the loaded copy the program to save, in place of the one in rec_. With the password
  // option cleared, the save must give back the first file byte for byte.
  g_cur_program = g_console_program;
  g_opt_pwd_given = 0;
  ASSERT_EQ(Save("PROG"), 0);
  EXPECT_EQ(FileBytes("PROG"), plain);

  // Without PWD= the program loads, but its listing stays protected and
  // it cannot be saved in the clear.
  g_cur_program = rec_.data();
  Password("SECRET");
  ASSERT_EQ(Save("PROG", 2), 0);
  g_opt_pwd_given = 0;
  ASSERT_EQ(Load("PROG"), 0);
  // The flag tells the two loads apart: 2 after the right password, 1 without any.
  EXPECT_EQ(prog_header(g_console_program)->protected_flag, 1);
}

// Both lines are below 100, so the protected save is refused with 18. Here the whole record is
// compared, header included: a refused save must leave no trace in memory.
TEST_F(CallFiles, PsaveNeedsALineFrom100On) {
  Program({"10 A=1", "20 END"});
  const std::vector<uint8_t> before(rec_);
  Password("SECRET");
  EXPECT_EQ(Save("LOW", 2), 18);
  EXPECT_EQ(rec_, before);
}

TEST_F(CallFiles, LoadedPlainProgramRunsAsTheWorkProgram) {
  Program({"10 X=41", "20 X=X+1", "30 END"});
  ASSERT_EQ(Save("WORK"), 0);
  ASSERT_EQ(Load("WORK"), 0);
  g_cur_program = g_console_program;
  // If this flag were set, the main loop would turn to the console instead of running the program.
  g_enter_console = 0;
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("X"), 42);
}

}  // namespace

namespace {

// CALL with an ESCAPE arriving while the CALL statement runs.
ValueCell* call_with_escape(ValueCell* top) {
  // Set before verb_call, so the escape is already pending when the called program reaches its
  // first statement.
  g_escape_pending = 1;
  return verb_call(top);
}

class EscapeInCall : public CallFiles {
 protected:
  void SetUp() override {
    CallFiles::SetUp();
    g_escape_enabled = 1;
    g_token_handlers[TOK_CALL] = call_with_escape;
  }
  // The handler table and the escape flags are globals that outlive the test object; left as they
  // are, they would reach into later tests.
  void TearDown() override {
    g_token_handlers[TOK_CALL] = verb_call;
    g_escape_pending = 0;
    g_escape_deferral = 0;
    CallFiles::TearDown();
  }
};

TEST_F(EscapeInCall, ASetescAtTheTopOfTheCalledProgramTakesIt) {
  // The escape waits for the first statement after SETESC, so X is 1.
  Program({"10 SETESC 100", "20 X=1", "30 X=2", "40 EXIT", "100 EXIT X+10"});
  ASSERT_EQ(Save("ESCTOP"), 0);
  Program({"10 R=0", "20 CALL \"ESCTOP\",ERR=100", "30 R=-1", "40 END", "100 R=ERR", "110 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 11);
  EXPECT_EQ(g_escape_pending, 0);
  EXPECT_EQ(g_call_depth, 0);
}

TEST_F(EscapeInCall, WithoutSetescTheCallerCatchesError39) {
  Program({"10 X=1", "20 X=2", "30 EXIT"});
  ASSERT_EQ(Save("NOESC"), 0);
  Program({"10 CALL \"NOESC\",ERR=100", "20 R=-1", "30 END", "100 R=ERR", "110 END"});
  EXPECT_EQ(RunProgram(), 0) << output();
  EXPECT_EQ(NumInt("R"), 39);
  EXPECT_EQ(g_call_depth, 0);
  EXPECT_EQ(g_in_called_program, 0);
}

}  // namespace
