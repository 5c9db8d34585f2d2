// The golden sessions of the file statements run again with D0 on a data
// server (QVSERV through svlisten, a fresh server folder per session) and
// must print what they print locally, byte for byte. Sessions that rightly
// differ, and those that show a fault of the remote driver still open, are
// listed with their reason in differential_exclusions.txt.
#include <algorithm>
#include <map>

#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// The areas whose sessions use only D0 (sessions with their own IPL or
// dictionary set up more than the disk and are left to their own runs).
const char* const AREAS[] = {"files", "create", "maintain"};

std::vector<std::string> sessions() {
  std::vector<std::string> out;
  const fs::path root = fs::path(VELLUM_SOURCE_ROOT) / "tests" / "basic";
  for (const char* area : AREAS) {
    for (const auto& e : fs::directory_iterator(root / area)) {
      const fs::path p = e.path();
      if (p.extension() != ".bas") continue;
      if (fs::exists(fs::path(p).replace_extension(".ipl")) || fs::exists(fs::path(p).replace_extension(".dict"))) {
        continue;
      }
      out.push_back(std::string(area) + "/" + p.stem().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> exclusions() {
  std::map<std::string, std::string> out;
  std::ifstream in(fs::path(VELLUM_SOURCE_ROOT) / "tests" / "e2e" / "differential_exclusions.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    out[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return out;
}

class Differential : public E2e, public ::testing::WithParamInterface<std::string> {};

TEST_P(Differential, TheSessionPrintsWhatItPrintsLocally) {
  const std::string name = GetParam();
  const auto excluded = exclusions();
  if (const auto e = excluded.find(name); e != excluded.end()) GTEST_SKIP() << name << ": " << e->second;
  const fs::path bas = fs::path(VELLUM_SOURCE_ROOT) / "tests" / "basic" / (name + ".bas");
  const fs::path srv = server_folder("srv");
  const uint16_t port = start_server(srv);
  client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n");
  const Session run = vellum(read(bas), {}, 60);
  std::string got = run.output;
  if (run.exit_code < 0) got += "[timed out]\n";
  if (run.exit_code > 0) got += "[exit " + std::to_string(run.exit_code) + "]\n";
  EXPECT_EQ(got, read(fs::path(bas).replace_extension(".out"))) << name;
}

INSTANTIATE_TEST_SUITE_P(FileSessions, Differential, ::testing::ValuesIn(sessions()),
                         [](const ::testing::TestParamInfo<std::string>& session) {
                           std::string n = session.param;
                           std::replace(n.begin(), n.end(), '/', '_');
                           return n;
                         });

}  // namespace
}  // namespace e2e
