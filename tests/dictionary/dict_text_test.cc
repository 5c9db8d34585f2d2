// The dictionary's text form read back from a file: every definition the
// sessions use makes a file whose listing makes the same file again, byte
// for byte (damaged ones included, through raw records); definitions the
// text can say list without raw records; the check finds what a session
// would refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dictionary/text/dict_text.h"
#include "tests/support/test_temp.h"

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, so comparing two results compares the files themselves. A
// file that cannot be opened yields an empty string, and two missing files would then look equal;
// the tests therefore assert that make() succeeded before they compare.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes `folder`/QKDBD from text; "" or the failure.
std::string make(const std::string& text, const fs::path& folder) {
  // The folder is created only after the text has parsed. A parse failure gets a prefix and a
  // write failure is passed on as it is, so a test that expects a message searches for part of it.
  DictText d;
  std::string error;
  if (!dict_text_parse(text, &d, &error)) return "parse: " + error;
  fs::create_directories(folder);
  return dict_text_write(folder.string(), d);
}

// The read failure goes out through error, but the listing is still printed from whatever was
// read. The result means something only when error is empty.
std::string list(const fs::path& folder, std::string* error) {
  DictText kind;
  std::vector<DictTextRecord> records;
  *error = dict_text_read(folder.string(), &kind, &records);
  return dict_text_print(dict_text_decode(kind, records));
}

// A failed read becomes the single problem in the list, since an empty list stands for a sound
// dictionary.
std::vector<std::string> check(const fs::path& folder) {
  DictText kind;
  std::vector<DictTextRecord> records;
  const std::string error = dict_text_read(folder.string(), &kind, &records);
  if (!error.empty()) return {error};
  return dict_text_check(kind, records);
}

// Words of a definition that say more than the file can tell back.
bool says_only_what_lists_back(const std::string& text) {
  // These are plain substring searches; "list" is tied to a line start and its indent so that it
  // does not match inside other text. A chance match elsewhere only skips the stricter checks for
  // that definition.
  for (const char* w : {"damage ", "raw ", "omit ", "items ", "\n  list ", "main ", "present="}) {
    if (text.find(w) != std::string::npos) return false;
  }
  return true;
}

// The chain is text, first file, listing, second file, second listing. The two files must agree in
// every byte and the two listings in every character, so nothing the file holds may be lost in the
// text form.
TEST(DictText, EveryDefinitionOfTheSessionsListsBackToTheSameFile) {
  testsupport::TempDir temp("ddtext");
  ASSERT_TRUE(temp.ok());
  int definitions = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(VELLUM_SOURCE_ROOT) / "tests/basic")) {
    if (e.path().extension() != ".dict") continue;
    SCOPED_TRACE(e.path().string());
    ++definitions;
    const std::string text = slurp(e.path());
    const fs::path first = temp.path() / "first", second = temp.path() / "second";
    // Both folders are reused for each definition, so a QKDBD left from the previous round must go
    // before it can be compared.
    fs::remove_all(first);
    fs::remove_all(second);
    ASSERT_EQ(make(text, first), "");
    std::string error;
    const std::string listed = list(first, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(make(listed, second), "") << listed;
    EXPECT_EQ(slurp(first / "QKDBD"), slurp(second / "QKDBD")) << listed;
    // The listing of the listing is the listing.
    EXPECT_EQ(list(second, &error), listed);
    // Damaged or raw definitions may need raw records to come back exactly, and the check may
    // rightly complain about them. Only the others must list without raw lines and pass the check.
    if (says_only_what_lists_back(text)) {
      EXPECT_EQ(listed.find("\nraw "), std::string::npos) << listed;
      EXPECT_EQ(check(first), std::vector<std::string>{});
    }
  }
  // Without this floor the test would pass even if the walk found no definitions at all.
  EXPECT_GT(definitions, 40);
}

// In the second file the link stands before the format A it names, so a reference to a format
// defined further down must be accepted.
TEST(DictText, TheOrderOfADefinitionDoesNotChangeTheFile) {
  testsupport::TempDir temp("ddorder");
  ASSERT_TRUE(temp.ok());
  const std::string a = "format A\n  name X length=2\nend\n", b = "format B\n  name Y length=3 occurs=4\nend\n";
  const std::string l = "link L\n  data LD\n  format A\n  key 0 E1$(1,2)\nend\nprinter P1 LASER1\n";
  ASSERT_EQ(make(a + b + l, temp.path() / "ab"), "");
  ASSERT_EQ(make(l + b + a, temp.path() / "ba"), "");
  EXPECT_EQ(slurp(temp.path() / "ab/QKDBD"), slurp(temp.path() / "ba/QKDBD"));
  std::string error;
  const std::string listed = list(temp.path() / "ab", &error);
  // Equal files could still both lack something, so one line of each kind is looked for in the
  // listing.
  EXPECT_NE(listed.find("  name Y length=3 occurs=4\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("  key 0 E1$(1,2)\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("printer P1 LASER1\n"), std::string::npos) << listed;
}

TEST(DictText, BadDefinitionsAreRefusedWithTheirLine) {
  testsupport::TempDir temp("ddbad");
  ASSERT_TRUE(temp.ok());
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"format A\n  name X length=2\n  colour red\nend\n", "line 3"},
      {"name X length=2\n", "line 1"},
      {"link L\n  data LD\n  skip -1 0 0\nend\n", "line 3"},
      {"format A\n  name X length=300\nend\n", "line 2"},
      {"raw 4G 00\n", "line 1"},
      {"format A\n  name X length=2\nend\nformat A\n  name Y length=2\nend\n", "two records"},
      {"file direct 50\nformat A\nend\n", "96 bytes"},
      // Names longer than their fields are refused, never cut.
      {"format CUSTOMERS\n  name X length=2\nend\n", "line 1: format name CUSTOMERS is longer than 8"},
      {"format A\n  name X length=2\nend\nlink CUSTOMERS\n  data CD\nend\n", "line 4: logical file name"},
      {"link L\n  data LD\n  format CUSTOMERS\nend\n", "line 3: format name"},
      {"format A\n  name ABCDEFGHIJKLMNOPQRSTU length=2\nend\n", "line 2: data name ABCDEFGHIJKLMNOPQRSTU is longer than 20"},
      {"format A\n  widths 13 4\n  name ABCDE length=2\nend\n", "line 3: data name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An accepted definition returns an empty string, in which no expected message can be found,
    // so wrongly taking one fails here too.
    const std::string e = make(c.text, temp.path() / "bad");
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
  // Names that fill their fields exactly are taken.
  EXPECT_EQ(make("format ABCDEFGH\n  name ABCDEFGHIJKLMNOPQRST length=2\nend\nlink LINKNAME\n  data LD\n"
                 "  format ABCDEFGH\nend\n",
                 temp.path() / "full"),
            "");
}

TEST(DictText, CheckNamesWhatASessionWouldRefuse) {
  testsupport::TempDir temp("ddcheck");
  ASSERT_TRUE(temp.ok());
  struct Case {
    const char* text;
    const char* problem;  // null: sound
  };
  // The damage and omit lines make the file disagree with itself: attr-count 9 claims nine data
  // names where one is defined.
  const Case cases[] = {
      {"format A\n  name X length=2\nend\nlink L\n  data LD\n  format A\nend\n", nullptr},
      {"link L\n  data LD\n  format NONE\nend\n", "logical file L: its format NONE is not defined"},
      {"format A\n  name X length=2\n  damage attr-count 9\nend\n", "format A: 9 data names need"},
      {"format A\n  name X length=2\n  damage names-total 400\nend\n", "format A section N: its head says 400"},
      {"format A\n  name X length=2\n  omit N\nend\n", "format A: no names section N"},
      {"format A\n  name X length=2\n  name X length=3\nend\n", "format A: data name X twice"},
      {"link L\n  data LD\n  key 0 E1$(1,2)\n  damage b 90\nend\n", "logical file L: key layout and definition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(temp.path() / "c");
    // The faulty definitions must still parse and be written; the fault is for the check to find,
    // not for the parser.
    ASSERT_EQ(make(c.text, temp.path() / "c"), "");
    const std::vector<std::string> problems = check(temp.path() / "c");
    if (c.problem == nullptr) {
      EXPECT_EQ(problems, std::vector<std::string>{});
    } else {
      // One fault must give exactly one problem, with no follow-on complaints.
      ASSERT_EQ(problems.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix and leaves the rest of the message free.
      EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
    }
  }
}

}  // namespace
