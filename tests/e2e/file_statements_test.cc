// The file-creation and file-maintenance statements on a data-server disk
// (requests 0-6, 26, 27, 30, 32, 33 and 37) leave the files the same
// statements leave on a local disk, byte for byte, and answer the same
// errors: the server runs the shared statements, so nothing may be lost
// between the client's request and the statement's operands.
#include <map>
#include <sstream>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// Each statement prints its label with "ok" or with its error; a SISAM
// of another node size (the statement's last operand) and the failures
// come too.
const char* const STATEMENTS[][2] = {
    {"direct", "DIRECT \"DI\",6,50,20"},
    {"direct again", "DIRECT \"DI\",6,50,20"},
    {"indexed", "INDEXED \"IX\",30,40"},
    {"serial", "SERIAL \"SE\",30,40"},
    {"sort", "SORT \"SO\",6,40"},
    {"msort", "MSORT \"MP\",\"BYKEY\":[1:3],24,60"},
    {"sisam 512", "SISAM \"SP\",[1:4],100,50,0,512"},
    {"sisam", "SISAM \"SQ\",[1:4]+[7:2],100,50"},
    {"text", "TEXT \"TX\""},
    {"program", "PROGRAM \"PG\",2000"},
    {"addsort", "ADDSORT \"MP\",\"BYNAME\":[5:3]:\"D\",0"},
    {"addsort missing", "ADDSORT \"NOSUCH\",[1:4],0"},
    {"addsort sisam", "ADDSORT \"SQ\",[9:2],0"},
    {"remsort", "REMSORT \"MP\",SRT=\"BYKEY\""},
    {"remsort none", "REMSORT \"MP\",SRT=\"NONE\""},
    {"rename", "RENAME \"SE\",\"SE2\""},
    {"rename onto", "RENAME \"SO\",\"SE2\""},
    {"write", "OPEN (1)\"DI\"; WRITE (1,KEY=\"K1\")\"R1\"; CLOSE (1)"},
    {"initfile", "INITFILE \"DI\""},
    {"erase", "ERASE \"IX\""},
    {"erase missing", "ERASE \"MISSING\""},
};

std::string program() {
  std::string p;
  int line = 10;
  for (const auto& [label, statement] : STATEMENTS) {
    const std::string l = std::to_string(line), failed = std::to_string(line + 1), next = std::to_string(line + 10);
    const bool has_err = std::string(statement).rfind("OPEN", 0) != 0;
    p += l + " " + statement + (has_err ? ",ERR=" + failed : "") + "; PRINT \"" + label + " ok\"; GOTO " + next + "\n";
    p += failed + " PRINT \"" + label + "\",ERR\n";
    line += 10;
  }
  return p + "RUN\n";
}

class FileStatements : public E2e {
 protected:
  // The regular files of a folder that a session leaves, by name.
  static std::map<std::string, std::string> files_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name == "TERMINAL" || name == "events.log") continue;
      out[name] = read(e.path());
    }
    return out;
  }
};

TEST_F(FileStatements, LeaveTheFilesTheyLeaveLocally) {
  const fs::path local = server_folder("local"), srv = server_folder("srv");
  const uint16_t port = start_server(srv);
  client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n");
  const Session remote = vellum(program());
  const Session here = vellum_wait(vellum_start(program(), {}, local));
  EXPECT_EQ(here.exit_code, 0) << here.output;
  EXPECT_EQ(remote.exit_code, 0) << remote.output;
  EXPECT_EQ(remote.output, here.output);
  ASSERT_NE(here.output.find("sisam 512 ok"), std::string::npos) << here.output;
  wait_sessions_ended();
  const auto expected = files_of(local), got = files_of(srv);
  for (const auto& [name, bytes] : expected) {
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name << " is missing on the server";
    EXPECT_TRUE(it->second == bytes) << name << " differs";
  }
  for (const auto& [name, bytes] : got) EXPECT_NE(expected.count(name), 0u) << name << " only on the server";
}

// The request codes a server's event log shows (bytes 6-7 of each logged
// request), in order.
std::vector<unsigned> request_codes(const std::string& events) {
  std::istringstream lines(events);
  std::string line;
  std::vector<unsigned> codes;
  while (std::getline(lines, line)) {
    const size_t data = line.find("data=");
    if (line.rfind("id=0x40000003", 0) != 0 || data == std::string::npos || line.size() < data + 5 + 16) continue;
    codes.push_back(static_cast<unsigned>(std::stoul(line.substr(data + 5 + 12, 4), nullptr, 16)));
  }
  return codes;
}

// ADDSORT and REMSORT close the file on the server, let it change the
// file there by name, and open it there again before the client's close,
// so that the close gives back an open file as it does on a local disk.
TEST_F(FileStatements, SortStatementsReopenTheFileOnTheServerBeforeTheClose) {
  const fs::path srv = server_folder("srv");
  const uint16_t port = start_server(srv, {"ELGROUP=DEBUG"});
  client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n");
  const Session made = vellum("MSORT \"MP\",\"BYKEY\":[1:3],24,60\nPRINT \"made\"\n");
  ASSERT_NE(made.output.find("made"), std::string::npos) << made.output;
  wait_sessions_ended();
  fs::remove(srv / "events.log");
  const Session run = vellum("ADDSORT \"MP\",\"BYNAME\":[5:3]:\"D\",0\nREMSORT \"MP\",SRT=\"BYNAME\"\nPRINT \"done\"\n");
  EXPECT_NE(run.output.find("done"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("ERR"), std::string::npos) << run.output;
  wait_sessions_ended();
  const std::vector<unsigned> codes = request_codes(read(srv / "events.log"));
  auto after = [&](unsigned code, size_t count) {
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == code) return std::vector<unsigned>(codes.begin() + i, codes.begin() + std::min(codes.size(), i + count));
    }
    return std::vector<unsigned>{};
  };
  // ADDSORT (32): its end of use finds nothing held there; OPEN (7),
  // then the close (8).
  EXPECT_EQ(after(32, 3), (std::vector<unsigned>{32, 7, 8}));
  // REMSORT (33): OPEN (7) at once, then the end of use and the close.
  EXPECT_EQ(after(33, 4), (std::vector<unsigned>{33, 7, 8, 8}));
}

}  // namespace
}  // namespace e2e
