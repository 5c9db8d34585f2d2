// Printer mnemonic tables when the dictionary file QKDBD lies on a data
// server: the session start and OPEN's INITTAB and TABLE= ask that server
// (request 68) and give what a local QKDBD gives.
#include <string>

#include "tests/dictionary/qkdbd_writer.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// P1's default table is LASER1 ("<n>" for LF, "[B" for BO); P2 names a
// model without a table; ALT1 is a table no device names ("{n}" for LF).
const char* const TABLE = R"(printer P1 LASER1
printer P2 NOTAB1
mnemonics LASER1 07024C463C6E3E0602424F5B42
mnemonics ALT1 07024C467B6E7D
)";

const char* const SESSION = R"S(PRINT HTA(DSD("P1"))
PRINT HTA(DSD("P2"))
OPEN (1)"P1"
PRINT (1)"ONE"
PRINT (1)'BO',"TWO"
CLOSE (1)
OPEN (1,OPT="TABLE=ALT1")"P1"
PRINT (1)"THREE"
CLOSE (1)
PRINT HTA(DSD("P1"))
OPEN (1,OPT="INITTAB")"P1"
PRINT (1)"FOUR"
CLOSE (1)
OPEN (1,OPT="TABLE=NONE")"P1"
PRINT HTA(DSD("P1")),HTA(DSD("P2"))
PRINT "end"
)S";

// P2's device record names a table the dictionary lacks: a server that
// has none for it leaves INITTAB the built-in table.
const char* const DEFAULT_SESSION = R"S(OPEN (2,OPT="INITTAB")"P2"
PRINT (2)"FIVE"
CLOSE (2)
PRINT HTA(DSD("P2"))
)S";

const char* const PRINTERS =
    "DEV P1,3,0,40,0,0,0,./printed.txt\n"
    "DEV P2,3,0,0,0,0,0,./other.txt\n";

class PrinterTables : public E2e {
 protected:
  void write_dictionary(const fs::path& folder) {
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(TABLE, &d, &error)) << error;
    ASSERT_EQ(dictfix::write_dictionary(folder.string(), d), "");
  }
  struct Run {
    Session session;
    std::string printed, other;
  };
  Run run(const char* session) {
    Run r;
    r.session = vellum(session);
    r.printed = read(root_ / "client" / "printed.txt");
    r.other = read(root_ / "client" / "other.txt");
    fs::remove(root_ / "client" / "printed.txt");
    fs::remove(root_ / "client" / "other.txt");
    return r;
  }
};

TEST_F(PrinterTables, TablesFromTheServersQkdbdAsFromALocalOne) {
  const fs::path srv = server_folder("srv");
  write_dictionary(srv);
  const uint16_t port = start_server(srv);
  client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n" + PRINTERS);
  const Run remote = run(SESSION);
  const Run remote_default = run(DEFAULT_SESSION);
  const fs::path local = server_folder("local");
  write_dictionary(local);
  client("", "DEV D0,1,0,,0,0,0," + local.string() + "\n" + PRINTERS);
  const Run here = run(SESSION);
  // P1 starts with LASER1 and P2 with the built-in table; TABLE= loads
  // ALT1, INITTAB gives P1 its LASER1 back; a table the dictionary lacks
  // is 11 and leaves the printer's table as it was.
  EXPECT_NE(here.session.output.find("414C5431"), std::string::npos) << here.session.output;
  EXPECT_EQ(count(here.session.output, "4C41534552312020"), 2u) << here.session.output;
  EXPECT_NE(here.session.output.find("ERROR=11"), std::string::npos) << here.session.output;
  EXPECT_NE(here.session.output.find("end"), std::string::npos) << here.session.output;
  EXPECT_EQ(here.printed, "FOUR<n>");  // each OPEN of the printer starts its file again
  EXPECT_EQ(remote.session.output, here.session.output);
  EXPECT_EQ(remote.printed, here.printed);
  EXPECT_EQ(remote_default.session.output.find("ERROR"), std::string::npos) << remote_default.session.output;
  EXPECT_NE(remote_default.session.output.find("44656661756C7420"), std::string::npos);  // "Default "
  EXPECT_EQ(remote_default.other, "FIVE\r\n");
}

}  // namespace
}  // namespace e2e
