// A SECURE entry of SERVER.MAP scrambles the session's requests and
// replies: through the fault proxy, a session of every statement family
// (keyed, indexed, serial, text and MSORT records, KEY(, SAVE and LOAD)
// shows no record text in clear on the wire, while the same session over
// a plain entry does. The record text is built at run time, so the
// program's own text (which SAVE and LOAD carry in clear) never holds it.
//
// The scrambler leaves the first 12 bytes of every frame as they are: a
// reply's prefix and the first 8 bytes of its payload. Every record here
// begins with 8 bytes that may show ("abcdefgh"); what follows may not.
#include "tests/e2e/e2e_fixture.h"
#include "tests/peers/fault_proxy.h"

namespace e2e {
namespace {

const char* const SESSION =
    "5 REM PROGMARK\n"
    "10 P$=\"abcdefgh\"; M$=P$+\"SEC\"+\"RET\"\n"
    "20 DIRECT \"DK\",10,20,40; OPEN (1)\"DK\"\n"
    "30 WRITE (1,KEY=P$+\"K1\")M$+\"D1\"\n"
    "40 READ (1,KEY=P$+\"K1\")A$\n"
    "50 EXTRACT (1,KEY=P$+\"K1\")B$; WRITE (1,KEY=P$+\"K1\")B$\n"
    "60 FIND (1,KEY=P$+\"K1\")C$\n"
    "70 K$=KEY(1,ERR=80)\n"
    "80 REMOVE (1,KEY=P$+\"K1\")\n"
    "90 INDEXED \"IX\",10,40; OPEN (2)\"IX\"; WRITE (2,IND=3)M$+\"I3\"; READ (2,IND=3)D$\n"
    "100 SERIAL \"SE\",10,40; OPEN (3)\"SE\"; WRITE (3)M$+\"S1\"; CLOSE (3); OPEN (3)\"SE\"; READ (3)E$\n"
    "110 TEXT \"TX\"; OPEN (4,OPT=\"TEXT\")\"TX\"; PRINT (4)M$+\"T1\"; CLOSE (4); OPEN (4,OPT=\"TEXT\")\"TX\"; "
    "READ (4)F$\n"
    "120 MSORT \"MS\",[1:10],10,40; OPEN (5)\"MS\"; WRITE (5)M$+\"M1\"; READ (5,KEY=P$+\"SE\")G$\n"
    "130 PRINT \"got \",A$,\" \",B$,\" \",C$,\" \",D$,\" \",E$,\" \",F$,\" \",G$\n"
    "140 SAVE \"PG\"\n"
    "150 END\n"
    "160 REM TAILMARK\n"
    "RUN\n"
    "LOAD \"PG\"\n"
    "PRINT \"loaded \",PGN\n";

class SecureCapture : public E2e, public ::testing::WithParamInterface<bool> {};

TEST_P(SecureCapture, NoRecordTextTravelsInClear) {
  const bool secure = GetParam();
  const fs::path srv = server_folder("srv");
  FaultProxy proxy(start_server(srv));
  client("SV:127.0.0.1:" + std::to_string(proxy.port()) + (secure ? ":SECURE" : "") + "\n",
         "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n");
  const Session run = vellum(SESSION);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("got abcdefghSECRETD1 abcdefghSECRETD1 abcdefghSECRETD1 abcdefghSECRETI3 "
                            "abcdefghSECRETS1 abcdefghSECRETT1 abcdefghSECRETM1"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("loaded PG"), std::string::npos) << run.output;
  const std::string up = proxy.captured(PROXY_UP), down = proxy.captured(PROXY_DOWN);
  // The program went up with SAVE in clear, and LOAD's reply (after the
  // program's head, read by ordinary requests) came down in clear.
  EXPECT_NE(up.find("PROGMARK"), std::string::npos);
  EXPECT_NE(down.find("TAILMARK"), std::string::npos);
  // The records: in clear only without SECURE.
  EXPECT_EQ(up.find("SECRET") != std::string::npos, !secure);
  EXPECT_EQ(down.find("SECRET") != std::string::npos, !secure);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, SecureCapture, ::testing::Values(false, true));

}  // namespace
}  // namespace e2e
