// vellum against real QVSERV processes through svlisten on loopback: the
// log-in's task-number agreement, the access list of "TCBSERV.TXT" with
// names that try to leave it, and RECONNECT under the same number and list.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <string>

#include "interpreter/task_id.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// The session's task id as TSK(1) shows it (bytes 5 on, zeros dropped).
const char* const SHOW_ID = "X$=TSK(1); PRINT \"ID=\"+X$(5)\n";

std::string id_of(int32_t number) {
  char id[TASK_ID_SIZE + 1] = {};
  task_id_from_number(number, id);
  return std::string(id, strnlen(id, TASK_ID_SIZE));
}

std::string shown_id(const std::string& output, const std::string& key = "ID=") {
  const size_t at = output.find(key);
  if (at == std::string::npos) return "<none>";
  const size_t end = output.find('\n', at);
  std::string id = output.substr(at + key.size(), end - at - key.size());
  while (!id.empty() && (id.back() == ' ' || id.back() == 0 || id.back() == '\r')) id.pop_back();
  return id;
}

class Login : public E2e {
 protected:
  // Two servers named by two host texts (slots share a connection by host
  // text), each the data server of one disk.
  void two_servers(const fs::path& a, const fs::path& b, bool secure_second = false) {
    const uint16_t pa = start_server(a);
    const uint16_t pb = start_server(b);
    client("SA:127.0.0.1:" + std::to_string(pa) + "\nSB:localhost:" + std::to_string(pb) +
               (secure_second ? ":SECURE" : "") + "\n",
           "DEV D0,1,0,2,0,0,0,SA:" + lang(a) + "\nDEV D1,1,0,2,0,0,0,SB:" + lang(b) + "\n");
  }
};

TEST_F(Login, TheSessionAdoptsTheFirstNumberEveryServerCanHold) {
  const fs::path a = server_folder("a"), b = server_folder("b");
  hold_task_bytes(a, 0, 2);
  hold_task_bytes(b, 3, 4);
  two_servers(a, b, true);
  const Session run = vellum(SHOW_ID);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(shown_id(run.output), id_of(5)) << run.output;
}

// True when a byte of a folder's "TERMINAL" is write-locked by a process.
bool task_byte_locked(const fs::path& folder, off_t at) {
  const int fd = open((folder / "TERMINAL").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  const bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return locked;
}

// While the session runs, TSK(3) of a session working in either server's
// folder lists the number both servers hold for it.
TEST_F(Login, EachServersFolderListsTheAgreedNumber) {
  const fs::path a = server_folder("a"), b = server_folder("b");
  hold_task_bytes(a, 0, 2);
  hold_task_bytes(b, 3, 4);
  two_servers(a, b);
  // The session waits in an INPUT until the folders have been listed.
  const Running session = vellum_start_piped(std::string("10 ") + SHOW_ID + "20 INPUT G$\nRUN\n");
  ASSERT_TRUE(testsupport::wait_until([&] { return task_byte_locked(a, 5) && task_byte_locked(b, 5); }));
  for (const fs::path& folder : {a, b}) {
    const Session lister = vellum_wait(vellum_start("PRINT \"TASKS=\"+TSK(3)\n", {}, folder));
    const std::string tasks = lister.output.substr(std::min(lister.output.find("TASKS="), lister.output.size()));
    EXPECT_NE(tasks.find(id_of(5)), std::string::npos) << folder << ": " << lister.output;
  }
  say(session, "GO\n");
  const Session run = vellum_wait(session);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(shown_id(run.output), id_of(5)) << run.output;
}

TEST_F(Login, ACommandLineIdTakenOnOneServerFailsWithMessage14) {
  const fs::path a = server_folder("a"), b = server_folder("b");
  hold_task_bytes(b, 0, 0);
  two_servers(a, b);
  const Session run = vellum(SHOW_ID, {id_of(0)});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("do not agree on one task id"), std::string::npos) << run.output;
}

// A server that can hold no number answers 0; beside one that answers 3
// the proposal may never swing back: message 14, and no hang.
TEST_F(Login, AServerThatCanHoldNoNumberEndsTheLogInWithMessage14) {
  const fs::path a = server_folder("a"), b = server_folder("b");
  fs::create_directory(a / "TERMINAL");
  hold_task_bytes(b, 0, 2);
  two_servers(a, b);
  const Session run = vellum(SHOW_ID);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("do not agree on one task id"), std::string::npos) << run.output;
}

TEST_F(Login, TwoDisksOfOneHostTextLogOnOnce) {
  const fs::path a = server_folder("a");
  const uint16_t port = start_server(a, {"ELGROUP=DEBUG"});
  client("SA:127.0.0.1:" + std::to_string(port) + "\nSB:127.0.0.1:" + std::to_string(port) + "\n",
         "DEV D0,1,0,2,0,0,0,SA:" + lang(a) + "\nDEV D1,1,0,2,0,0,0,SB:" + lang(a) + "\n");
  const Session run = vellum(SHOW_ID);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // One log-on (code 0x0041, bytes 6-7 of the request) in the server's log.
  const std::string events = read(a / "events.log");
  std::istringstream lines(events);
  std::string line;
  size_t logons = 0;
  while (std::getline(lines, line)) {
    const size_t data = line.find("data=");
    if (line.rfind("id=0x40000003", 0) == 0 && data != std::string::npos && line.compare(data + 5 + 12, 4, "0041") == 0) {
      ++logons;
    }
  }
  EXPECT_EQ(logons, 1u) << events;
}

class Access : public E2e {
 protected:
  void SetUp() override {
    E2e::SetUp();
    srv_ = server_folder("srv");
    fs::create_directories(srv_ / "DATA");
    fs::create_directories(srv_ / "DATABASE");
    fs::create_directories(srv_ / "PFX");
    write(srv_ / "OUT", "outside");
    fs::create_symlink(srv_ / "OUT", srv_ / "DATA" / "LINK");
    fs::create_symlink(root_ / "NEWFILE", srv_ / "DATA" / "DANGLE");
  }
  void serve(const std::string& tcbserv, const std::string& d0_path, bool secure = false) {
    write(srv_ / "TCBSERV.TXT", tcbserv);
    const uint16_t port = start_server(srv_);
    client("SV:127.0.0.1:" + std::to_string(port) + (secure ? ":SECURE" : "") + "\n",
           "DEV D0,1,0,2,0,0,0,SV:" + d0_path + "\n");
  }
  fs::path srv_;
};

TEST_F(Access, AClientWithoutASectionIsRejected) {
  serve("[10.9.9.9]\n" + lang(srv_ / "DATA") + "\n", lang(srv_ / "DATA"));
  const Session run = vellum(SHOW_ID);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find(" (Client Rejected)"), std::string::npos) << run.output;
}

TEST_F(Access, AD0PathOutsideTheListIsRejected) {
  serve("[127.0.0.1]\n" + lang(srv_ / "DATA") + "\n", lang(srv_ / "PFX"));
  const Session run = vellum(SHOW_ID);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find(" (D0 Rejected)"), std::string::npos) << run.output;
}

// Every statement that names a file is refused outside the list, before
// anything is opened, created or changed; inside it works.
TEST_F(Access, NamesThatLeaveTheListAreRefusedAndNothingChanges) {
  serve("[127.0.0.]\n" + lang(srv_ / "DATA") + "   # the data\n", lang(srv_ / "DATA"));
  const std::string outside = lang(srv_ / "OUT");
  const std::string program =
      "10 DIRECT \"IN\",6,10,10\n"
      "20 OPEN (1,ERR=30)\"..\\OUT\"\n30 PRINT \"open dots\",ERR\n"
      "40 OPEN (1,ERR=50)\"LINK\"\n50 PRINT \"open link\",ERR\n"
      "60 DIRECT \"DANGLE\",6,10,10,ERR=70\n70 PRINT \"direct dangle\",ERR\n"
      "80 SERIAL \"..\\DATABASE\\S\",10,10,ERR=90\n90 PRINT \"serial base\",ERR\n"
      "100 TEXT \"..\\T\",ERR=110\n110 PRINT \"text dots\",ERR\n"
      "120 RENAME \"IN\",\"..\\MOVED\",ERR=130\n130 PRINT \"rename\",ERR\n"
      "140 ERASE \"..\\OUT\",ERR=150\n150 PRINT \"erase\",ERR\n"
      "160 INITFILE \"..\\OUT\",ERR=170\n170 PRINT \"initfile\",ERR\n"
      "180 ADDSORT \"..\\OUT\",[1:2],0,ERR=190\n190 PRINT \"addsort\",ERR\n"
      "200 A$=FST(\"SV:" + outside + "\",0,ERR=210)\n210 PRINT \"fst out\",ERR\n"
      "220 A$=FST(\"SV:" + lang(srv_ / "GONE") + "\",0,ERR=230)\n230 PRINT \"fst gone\",ERR\n"
      "240 OPEN (1)\"IN\"\n250 PRINT \"inside ok\"\n"
      "RUN\n";
  const Session run = vellum(program);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (const char* refused : {"open dots 13", "open link 13", "direct dangle", "serial base", "text dots", "rename",
                              "erase", "initfile", "addsort", "fst out", "fst gone"}) {
    const size_t at = run.output.find(refused);
    ASSERT_NE(at, std::string::npos) << refused << "\n" << run.output;
    const std::string line = run.output.substr(at, run.output.find('\n', at) - at);
    EXPECT_TRUE(line.find(" 13") != std::string::npos || line.find(" 12") != std::string::npos) << line;
  }
  // An outside name answers alike whether it exists or not.
  const size_t out_at = run.output.find("fst out"), gone_at = run.output.find("fst gone");
  EXPECT_EQ(run.output.substr(out_at + 7, 4), run.output.substr(gone_at + 8, 4)) << run.output;
  EXPECT_NE(run.output.find("inside ok"), std::string::npos) << run.output;
  EXPECT_EQ(read(srv_ / "OUT"), "outside");
  EXPECT_FALSE(fs::exists(root_ / "NEWFILE"));
  EXPECT_FALSE(fs::exists(srv_ / "MOVED"));
  EXPECT_FALSE(fs::exists(srv_ / "T"));
  EXPECT_FALSE(fs::exists(srv_ / "DATABASE" / "S"));
  EXPECT_TRUE(fs::exists(srv_ / "DATA" / "IN"));
}

// Clients from other loopback addresses (the settings file's
// [Data Server] LocalAddress): a section matches whole octets, so
// "[127.0.0.2]" leaves out 127.0.0.20 while "[127.0.0.]" takes both.
TEST_F(Access, SectionsMatchTheClientAddressOnOctetBoundaries) {
  struct Row {
    const char* section;
    const char* address;
    bool served;
  };
  const Row rows[] = {{"[127.0.0.2]", "127.0.0.2", true},
                      {"[127.0.0.2]", "127.0.0.20", false},
                      {"[127.0.0.]", "127.0.0.2", true},
                      {"[127.0.0.]", "127.0.0.20", true}};
  const std::string program = "10 DIRECT \"IN\",6,10,10,ERR=20\n"
                              "20 OPEN (1,ERR=30)\"..\\OUT\"\n30 PRINT \"open dots\",ERR\n"
                              "40 OPEN (2)\"IN\"\n50 PRINT \"inside ok\"\nRUN\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.section) + " from " + row.address);
    write(root_ / "cfg" / "QVI.INI", std::string("[Data Server]\nLocalAddress=") + row.address + "\n");
    serve(std::string(row.section) + "\n" + lang(srv_ / "DATA") + "\n", lang(srv_ / "DATA"));
    const Session run = vellum(program);
    if (row.served) {
      EXPECT_EQ(run.exit_code, 0) << run.output;
      EXPECT_NE(run.output.find("open dots 13"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("inside ok"), std::string::npos) << run.output;
    } else {
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_NE(run.output.find(" (Client Rejected)"), std::string::npos) << run.output;
    }
  }
}

// A relative name on a disk with PREFIX goes to the server as written and
// is searched in the server's PREFIX directories: a candidate outside the
// list is never opened, one inside is, and without a list both are.
TEST_F(Access, APrefixDirectoryOutsideTheListIsNotSearched) {
  fs::create_directories(srv_ / "DATA" / "DATA");
  fs::create_directories(srv_ / "OUTPFX" / "DATA");
  // The files, made by local sessions in the folders that hold them.
  vellum_wait(vellum_start("DIRECT \"DATA/IN\",6,10,10\n", {}, srv_ / "DATA"));
  vellum_wait(vellum_start("DIRECT \"DATA/PF\",6,10,10\n", {}, srv_ / "OUTPFX"));
  ASSERT_TRUE(fs::exists(srv_ / "DATA" / "DATA" / "IN"));
  ASSERT_TRUE(fs::exists(srv_ / "OUTPFX" / "DATA" / "PF"));
  write(srv_ / "IPLSERV.TXT", "CNF 1,2,1,50\nPTN 1,60000\nDEV D0,1,,,,1,," + (srv_ / "DATA").string() + " " +
                                  (srv_ / "OUTPFX").string() + "\nDEV T0,5,,,,,,tty\nIPL 1,2,T0\nEND\n");
  const std::string program = "10 OPEN (1,ERR=20)\"DATA\\IN\"\n20 PRINT \"inside\",ERR\n"
                              "30 OPEN (2,ERR=40)\"DATA\\PF\"\n40 PRINT \"outside\",ERR\nRUN\n";
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed);
    if (listed) write(srv_ / "TCBSERV.TXT", "[127.0.0.1]\nDATA\n");
    const uint16_t port = start_server(srv_);
    client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,1,0,SV:.\n");
    const Session run = vellum(program);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("inside 0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(listed ? "outside 12" : "outside 0"), std::string::npos) << run.output;
  }
}

class Reconnect : public Access, public ::testing::WithParamInterface<bool> {};

TEST_P(Reconnect, KeepsTheTaskNumberAndTheList) {
  hold_task_bytes(srv_, 0, 1);
  serve("[127.0.0.1]\n" + lang(srv_ / "DATA") + "\n", lang(srv_ / "DATA"), GetParam());
  const std::string program = std::string("10 ") + SHOW_ID +
                              "20 DIRECT \"IN\",6,10,10\n"
                              "30 ENABLE 0,\"RECONNECT\"\n"
                              "40 X$=TSK(1); PRINT \"AGAIN=\"+X$(5)\n"
                              "50 OPEN (1,ERR=60)\"..\\OUT\"\n60 PRINT \"open dots\",ERR\n"
                              "70 OPEN (1)\"IN\"\n80 PRINT \"inside ok\"\n"
                              "RUN\n";
  const Session run = vellum(program);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(shown_id(run.output), id_of(2)) << run.output;
  EXPECT_EQ(shown_id(run.output, "AGAIN="), id_of(2)) << run.output;
  EXPECT_NE(run.output.find("open dots 13"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("inside ok"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, Reconnect, ::testing::Values(false, true));

// A server stopped in the middle of a session keeps its task number and
// never sees the client leave: RECONNECT's log-in asks the new server to
// end it (request 71 with the old process id) before asking for the
// number, so the session goes on under the same task id.
TEST_F(Access, ReconnectEndsTheStoppedServerOfTheOldConnection) {
  serve("[127.0.0.1]\n" + lang(srv_ / "DATA") + "\n", lang(srv_ / "DATA"));
  const std::string program = std::string("10 ") + SHOW_ID +
                              "20 DIRECT \"MARK\",6,10,10\n"
                              "25 PRINT \"DIRECTED\"\n"
                              "30 INPUT G$\n"
                              "40 ENABLE 0,\"RECONNECT\"\n"
                              "50 X$=TSK(1); PRINT \"AGAIN=\"+X$(5)\n"
                              "60 OPEN (1)\"MARK\"\n70 PRINT \"reopened\"\n"
                              "RUN\n";
  // The session's server registers itself at the task number and then
  // serves the DIRECT; stop it once the session has its answer (the file
  // alone is there before the reply is sent, and a server stopped then
  // would leave the session waiting for it). The program waits in an INPUT
  // until the server is stopped.
  const Running session = vellum_start_piped(program);
  pid_t stopped = 0;
  testsupport::wait_until([&] {
    if (read(session.output).find("DIRECTED") == std::string::npos) return false;
    for (const pid_t pid : live_sessions(srv_)) {
      if (kill(pid, SIGSTOP) == 0) stopped = pid;
    }
    return stopped != 0;
  });
  say(session, "GO\n");
  const Session run = vellum_wait(session);
  ASSERT_NE(stopped, 0) << run.output;
  // Ended by the new server; a stopped process that survived would stay
  // (svlisten reaps its children as they end).
  const bool gone = testsupport::wait_until([&] { return kill(stopped, 0) != 0; });
  if (!gone) kill(stopped, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(shown_id(run.output, "AGAIN="), shown_id(run.output)) << run.output;
  EXPECT_NE(run.output.find("reopened"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace e2e
