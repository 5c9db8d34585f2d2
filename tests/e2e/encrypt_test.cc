// ENCRYPT of a program on a data-server disk: the client sends the
// server its steps (requests 47, 46, 45 and, in place, 48 and 49), the
// server enciphers with the source it kept and the client's password, and
// the file that results loads as one enciphered locally does.
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

const char* const SESSION = R"S(10 PRINT "OPEN PART"
20 GOSUB 100
30 END
100 PRINT "HIDDEN PART"
110 RETURN
SAVE "PROG"
SAVE "PLAIN"
ENCRYPT "PROG","COPY",PWD="PASSWORD"
DELETE
LOAD "COPY"
LOAD "COPY",PWD="WRONGPWD"
LOAD "COPY",PWD="PASSWORD"
RUN
ENCRYPT "COPY","BACK",PWD="PASSWORD"
DELETE
LOAD "BACK"
RUN
ENCRYPT "NOSUCH","NEW",PWD="PASSWORD"
SERIAL "DATA",5,10
ENCRYPT "DATA","DATA2",PWD="PASSWORD"
ENCRYPT "PROG","PROG",PWD="PASSWORD"
DELETE
LOAD "PROG"
LOAD "PROG",PWD="PASSWORD"
RUN
PRINT "end"
)S";

class Encrypt : public E2e {};

TEST_F(Encrypt, ProgramsOnAServerDiskAsOnALocalOne) {
  const fs::path srv = server_folder("srv");
  const uint16_t port = start_server(srv);
  client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n");
  const Session remote = vellum(SESSION);
  wait_sessions_ended();
  const fs::path local = server_folder("local");
  client("", "DEV D0,1,0,,0,0,0," + local.string() + "\n");
  const Session here = vellum(SESSION);
  EXPECT_NE(here.output.find("HIDDEN PART"), std::string::npos);
  EXPECT_EQ(remote.output, here.output);
  // The copies are byte for byte what a local ENCRYPT writes: the same
  // cipher, key and header.
  // SAVE writes what a local SAVE writes (requests 38 and 63).
  EXPECT_EQ(read(srv / "PLAIN"), read(local / "PLAIN"));
  EXPECT_EQ(read(srv / "COPY"), read(local / "COPY"));
  EXPECT_EQ(read(srv / "BACK"), read(local / "BACK"));
  EXPECT_FALSE(fs::exists(srv / "NEW"));
  EXPECT_FALSE(fs::exists(srv / "DATA2"));
  EXPECT_NE(here.output.find("ERROR=17"), std::string::npos) << here.output;
  // In place: the enciphered copy under the temporary name took the
  // source's name, header and all, and nothing is left under the
  // temporary one.
  const std::string remote_prog = read(srv / "PROG"), local_prog = read(local / "PROG");
  ASSERT_EQ(remote_prog.size(), local_prog.size());
  ASSERT_GT(remote_prog.size(), 26u);
  EXPECT_EQ(remote_prog, local_prog);
  for (const auto& entry : fs::directory_iterator(srv)) {
    EXPECT_NE(entry.path().filename().string().rfind("#EN", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace e2e
