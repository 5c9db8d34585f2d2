// OPEN over the data-server disks of one server: the client asks all of
// them in one request and the server names the disk that had the file.
#include <sstream>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

class CandidateOpen : public E2e {};

// OPEN requests (code 7, bytes 6-7 of the logged request) of a file name
// in a server's event log.
size_t open_requests(const std::string& events, const std::string& name) {
  std::string hex;
  for (unsigned char c : name) {
    static const char* const DIGITS = "0123456789abcdef";
    hex += DIGITS[c >> 4];
    hex += DIGITS[c & 15];
  }
  std::istringstream lines(events);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    const size_t data = line.find("data=");
    if (line.rfind("id=0x40000003", 0) == 0 && data != std::string::npos && line.compare(data + 5 + 12, 4, "0007") == 0 &&
        line.find(hex, data) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST_F(CandidateOpen, OneRequestFindsTheFileOnTheSecondDiskAndNothingIsRetried) {
  const fs::path srv = server_folder("srv");
  fs::create_directories(srv / "a" / "CU");
  fs::create_directories(srv / "b" / "CU");
  // Every sub-directory the parts name exists: the server answers a
  // missing one with error 13, which is no "not found" and ends the walk.
  fs::create_directories(srv / "a" / "USR");
  fs::create_directories(srv / "b" / "USR");
  // The file, made by a local session, in D1's sub-directory only.
  client("", "DEV D0,1,0,,0,0,0," + (srv / "b" / "CU").string() + "\n");
  const Session made = vellum("SERIAL \"CUST\",5,10\nPRINT \"made\"\n");
  ASSERT_NE(made.output.find("made"), std::string::npos) << made.output;
  const uint16_t port = start_server(srv, {"ELGROUP=DEBUG"});
  client("SV:127.0.0.1:" + std::to_string(port) + "\n",
         "DEV D0,1,0,2,2,0,0,SV:" + lang(srv / "a") + "\nDEV D1,1,0,2,2,0,0,SV:" + lang(srv / "b") + "\n");
  const Session found = vellum(
      "10 OPEN (1)\"CUST\"\n20 D$=FID(1)\n30 PRINT \"disk\",ASC(D$(20,1))\n40 PRINT XFD(1,6)\nRUN\n");
  wait_sessions_ended();
  EXPECT_EQ(found.exit_code, 0) << found.output;
  EXPECT_NE(found.output.find("disk 1"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("\\b\\CU\\CUST"), std::string::npos) << found.output;
  EXPECT_EQ(open_requests(read(srv / "events.log"), "CUST"), 1u);
  fs::remove(srv / "events.log");
  const Session missing = vellum("10 OPEN (1,ERR=20)\"CUXX\"\n20 PRINT \"error\",ERR\nRUN\n");
  wait_sessions_ended();
  EXPECT_NE(missing.output.find("error 12"), std::string::npos) << missing.output;
  EXPECT_EQ(open_requests(read(srv / "events.log"), "CUXX"), 1u);
}

}  // namespace
}  // namespace e2e
