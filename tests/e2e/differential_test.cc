// The golden sessions of the file statements run again with D0 on a data
// server (QVSERV through svlisten, a fresh server folder per session) and
// must print what they print locally, byte for byte; a session's
// dictionary (QKDBD) lies on the server with its disk. Sessions that rightly
// differ, and those that show a fault of the remote driver still open, are
// listed with their reason in differential_exclusions.txt.
#include <algorithm>
#include <map>

#include "tests/dictionary/qkdbd_writer.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

// The areas whose sessions use only D0 (sessions with their own IPL set
// up more than the disk and are left to their own runs), and those whose
// sessions have a dictionary, which then lies on the server too.
const char* const AREAS[] = {"files", "create", "maintain"};
const char* const DICTIONARY_AREAS[] = {"dictionary", "logical"};

std::vector<std::string> sessions(bool with_dictionary) {
  std::vector<std::string> out;
  const fs::path root = fs::path(VELLUM_SOURCE_ROOT) / "tests" / "basic";
  const auto areas = with_dictionary ? std::vector<const char*>(std::begin(DICTIONARY_AREAS), std::end(DICTIONARY_AREAS))
                                     : std::vector<const char*>(std::begin(AREAS), std::end(AREAS));
  for (const char* area : areas) {
    for (const auto& e : fs::directory_iterator(root / area)) {
      const fs::path p = e.path();
      if (p.extension() != ".bas") continue;
      if (fs::exists(fs::path(p).replace_extension(".ipl")) ||
          fs::exists(fs::path(p).replace_extension(".dict")) != with_dictionary) {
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
  const fs::path table = fs::path(bas).replace_extension(".dict");
  if (fs::exists(table)) {
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(read(table), &d, &error)) << error;
    ASSERT_EQ(dictfix::write_dictionary(srv.string(), d), "");
  }
  const uint16_t port = start_server(srv);
  client("SV:127.0.0.1:" + std::to_string(port) + "\n", "DEV D0,1,0,2,0,0,0,SV:" + lang(srv) + "\n");
  const Session run = vellum(read(bas));
  std::string got = run.output;
  if (run.exit_code < 0) got += "[timed out]\n";
  if (run.exit_code > 0) got += "[exit " + std::to_string(run.exit_code) + "]\n";
  EXPECT_EQ(got, read(fs::path(bas).replace_extension(".out"))) << name;
}

std::string test_name(const ::testing::TestParamInfo<std::string>& session) {
  std::string n = session.param;
  std::replace(n.begin(), n.end(), '/', '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(FileSessions, Differential, ::testing::ValuesIn(sessions(false)), test_name);
INSTANTIATE_TEST_SUITE_P(DictionarySessions, Differential, ::testing::ValuesIn(sessions(true)), test_name);

}  // namespace
}  // namespace e2e
