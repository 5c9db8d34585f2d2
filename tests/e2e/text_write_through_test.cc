// A PRINT to a text file is in the file when the statement ends: another
// process reading the file between two statements sees every line printed
// so far, and a session killed with SIGKILL after a PRINT keeps that line.
// The write's own failure belongs to that PRINT (its ERR= branch), and the
// file is shared with other processes that hold no lock, so the text
// driver keeps no output of its own to write later.
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

class TextWriteThrough : public E2e {
 protected:
  void SetUp() override {
    E2e::SetUp();
    fs::create_directories(root_ / "client" / "data");
    client("", "DEV D0,1,0,,0,0,0," + (root_ / "client" / "data").string() + "\n");
  }
  fs::path log() const { return root_ / "client" / "data" / "LOG"; }
  bool said(const Running& r, const std::string& what) const {
    return read(r.output).find(what) != std::string::npos;
  }
};

// Line i is printed, then "ACK i" goes to the console and the session
// waits for a line of input: the file is read from outside at each wait.
TEST_F(TextWriteThrough, EachLineIsInTheFileWhenThePrintEndsAndSurvivesAKill) {
  const Running session = vellum_start_piped(
      "10 TEXT \"LOG\"\n20 OPEN (1,OPT=\"TEXT\")\"LOG\"\n30 FOR I=1 TO 3\n"
      "40 PRINT (1)\"LINE\"+STR(I)\n50 PRINT \"ACK\"+STR(I)\n60 INPUT X$\n70 NEXT I\nRUN\n");
  std::string want;
  for (int i = 1; i <= 2; ++i) {
    const std::string ack = "ACK" + std::to_string(i);
    ASSERT_TRUE(testsupport::wait_until([&] { return said(session, ack); })) << read(session.output);
    want += "LINE" + std::to_string(i) + "\r\n";
    EXPECT_EQ(read(log()), want) << "after " << ack;
    if (i < 2) say(session, "GO\n");
  }
  // Killed while it waits after the second line: nothing printed is lost.
  ASSERT_EQ(kill(session.pid, SIGKILL), 0);
  const Session run = vellum_wait(session);
  EXPECT_EQ(run.exit_code, 128 + SIGKILL) << run.output;
  EXPECT_EQ(read(log()), want);
}

// A second session reads the lines of a session still running, which
// holds no LOCK and keeps its channel open.
TEST_F(TextWriteThrough, AnotherSessionReadsTheLinesOfAChannelStillOpen) {
  const Running writer = vellum_start_piped(
      "10 TEXT \"LOG\"\n20 OPEN (1,OPT=\"TEXT\")\"LOG\"\n30 PRINT (1)\"FIRST\"\n40 PRINT (1)\"SECOND\"\n"
      "50 PRINT \"WRITTEN\"\n60 INPUT X$\n70 CLOSE (1)\nRUN\n");
  ASSERT_TRUE(testsupport::wait_until([&] { return said(writer, "WRITTEN"); })) << read(writer.output);
  const Session reader = vellum(
      "10 OPEN (1,OPT=\"TEXT\")\"LOG\"\n20 READ (1,END=50)A$\n30 PRINT \"GOT:\"+A$\n40 GOTO 20\n"
      "50 PRINT \"DONE\"\nRUN\n");
  EXPECT_NE(reader.output.find("GOT:FIRST"), std::string::npos) << reader.output;
  EXPECT_NE(reader.output.find("GOT:SECOND"), std::string::npos) << reader.output;
  EXPECT_NE(reader.output.find("DONE"), std::string::npos) << reader.output;
  say(writer, "GO\n");
  EXPECT_EQ(vellum_wait(writer).exit_code, 0);
}

}  // namespace
}  // namespace e2e
