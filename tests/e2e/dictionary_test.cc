// A session whose dictionary file QKDBD lies on the data server: formats
// come over the wire (request 66) and give what a local QKDBD gives.
#include <string>

#include "tests/dictionary/qkdbd_writer.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

const char* const TABLE = R"(file direct 256
format CUST
  name NAME length=10
  name QTY length=3 scale=1
  name ITEMS length=2 occurs=3
end
format CUSTR
  name ID length=6 uncounted
  name NAME length=10
  name CITY length=8
end
link CUSTL
  data CUSTDAT
  format CUSTR
  type I
end
)";

const char* const SESSION = R"(FORMATINCLUDE #CUST
LET #CUST.NAME="SMITH"
LET #CUST.QTY=42
LET #CUST.ITEMS(2)="BB"
PRINT "["+#CUST.NAME+"]",#CUST.QTY,"["+#CUST.ITEMS(2)+"]"
FORMATDELETE #CUST
FORMATINCLUDE #CUST
PRINT "["+#CUST.NAME+"]"
FORMATINCLUDE #NOSUCH
PRINT "end"
)";

// A logical file whose definition comes from the server (request 67).
const char* const LINK_SESSION = R"S(DIRECT "CUSTDAT",6,10,24
OPEN (1,OPT="LINK")"CUSTL"
WRITE (1,KEY="000001")"SMITH","PARIS"
READ RECORD (1,KEY="000001")A$
PRINT LEN(A$),A$(1,5)
CLOSE (1)
OPEN (3,OPT="LINK")"NOSUCH"
OPEN (3,OPT="LINK")"XY"
PRINT "end"
)S";

class Dictionary : public E2e {
 protected:
  // The same session with QKDBD and D0 on a data server and locally.
  void compare(const char* session, const std::string& expect) {
    const fs::path srv = server_folder("srv");
    write_dictionary(srv);
    const uint16_t port = start_server(srv);
    client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n");
    const Session remote = vellum(session);
    const fs::path local = server_folder("local");
    write_dictionary(local);
    client("", "DEV D0,1,0,,0,0,0," + local.string() + "\n");
    const Session here = vellum(session);
    EXPECT_NE(here.output.find(expect), std::string::npos) << here.output;
    EXPECT_EQ(remote.output, here.output);
    EXPECT_NE(here.output.find("end"), std::string::npos) << here.output;
    fs::remove_all(srv);
    fs::remove_all(local);
  }
  void write_dictionary(const fs::path& folder) {
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(TABLE, &d, &error)) << error;
    ASSERT_EQ(dictfix::write_dictionary(folder.string(), d), "");
  }
};

TEST_F(Dictionary, FormatsFromTheServersQkdbdAsFromALocalOne) { compare(SESSION, "[SMITH     ]"); }

TEST_F(Dictionary, LogicalFilesFromTheServersQkdbdAsFromALocalOne) { compare(LINK_SESSION, "SMITH"); }

}  // namespace
}  // namespace e2e
