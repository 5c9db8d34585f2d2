// Programs kept on a data-server disk: CALL, ADDR, LOAD and RUN bring the
// image over the wire (the first record with a read, the rest with the
// load request), whatever its size and whether a program channel holds
// the file.
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

class ProgramLoad : public E2e {
 protected:
  fs::path srv_;
  void SetUp() override {
    E2e::SetUp();
    srv_ = server_folder("srv");
    const uint16_t port = start_server(srv_);
    client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv_) + "\n");
  }
  // A program of `lines` lines, 10 to 10 * lines, each printing its number.
  static std::string program(int lines) {
    std::string p;
    for (int i = 1; i <= lines; ++i) {
      p += std::to_string(i * 10) + " PRINT \"line " + std::to_string(i * 10) + " of the long program\"\n";
    }
    return p;
  }
};

TEST_F(ProgramLoad, EveryLoadBringsTheWholeImageFromTheServer) {
  // 2000 lines: far more than the first record and than one 64 KB reply.
  const std::string lines = program(2000);
  const Session run = vellum(lines + "SAVE \"BIG\"\nDELETE 10,20000\nLOAD \"BIG\"\nLIST 19990,20000\n" +
                             "DELETE 10,20000\nRUN \"BIG\"\nADDR \"BIG\"\nCALL \"BIG\"\nDROP \"BIG\"\n");
  EXPECT_GT(fs::file_size(srv_ / "BIG"), 65536u);
  EXPECT_NE(run.output.find("19990 PRINT \"line 19990 of the long program\"\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("20000 PRINT \"line 20000 of the long program\"\n"), std::string::npos);
  // RUN and CALL each print every line once.
  size_t count = 0;
  for (size_t at = 0; (at = run.output.find("line 20000 of the long program\n", at)) != std::string::npos; ++at) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
}

TEST_F(ProgramLoad, AProgramFileHeldByAChannelStillLoads) {
  // The channel's CLOSE leaves the file cached on this side: the loader's
  // own channel must still be opened on the server.
  const Session run = vellum(program(3) + "SAVE \"SMALL\"\nDELETE 10,30\nOPEN (1)\"SMALL\"\nCALL \"SMALL\"\n"
                                          "CLOSE (1)\nCALL \"SMALL\"\nOPEN (1)\"SMALL\"\nCLOSE (1)\nPRINT \"end\"\n");
  size_t count = 0;
  for (size_t at = 0; (at = run.output.find("line 30 of the long program\n", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << run.output;
  EXPECT_NE(run.output.find("end\n"), std::string::npos);
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
}

TEST_F(ProgramLoad, ADamagedProgramFileIsAnErrorNotAProgram) {
  const Session run = vellum(program(100) + "SAVE \"CUT\"\nDELETE 10,1000\n" + "SYSTEM \"truncate -s 1500 " +
                             (srv_ / "CUT").string() + "\"\nLOAD \"CUT\"\nLIST\nPRINT \"end\"\n");
  EXPECT_NE(run.output.find("!ERROR=19"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("PRINT \"line"), std::string::npos) << run.output;
}

// The server's internal channel holds one file for one use: programs kept
// by this side between uses (SAVE, LOAD and RUN of two programs in turn)
// are opened there again on reuse, and every use lets go of its file, so
// both ERASEs succeed; the session prints what it prints locally.
TEST_F(ProgramLoad, TwoProgramsTakeTheInternalChannelInTurn) {
  const std::string session = "10 PRINT \"first\"\nSAVE \"PA\"\nDELETE 10\n20 PRINT \"second\"\nSAVE \"PB\"\n"
                              "RUN \"PA\"\nLOAD \"PB\"\nSAVE \"PA\"\nRUN \"PA\"\nRUN \"PB\"\nERASE \"PA\"\n"
                              "ERASE \"PB\"\nPRINT \"erased\"\n";
  const fs::path local = server_folder("local");
  const Session here = vellum_wait(vellum_start(session, {}, local));
  const Session remote = vellum(session);
  EXPECT_NE(here.output.find("erased"), std::string::npos) << here.output;
  EXPECT_EQ(remote.output, here.output);
  EXPECT_FALSE(fs::exists(srv_ / "PA"));
  EXPECT_FALSE(fs::exists(srv_ / "PB"));
}

}  // namespace
}  // namespace e2e
