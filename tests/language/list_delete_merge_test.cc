// MERGE's end-of-program rule: only an END statement ends the merge, never
// another statement whose listed form begins with "END".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/list_delete_merge.h"

namespace {

bool ends(const std::string& text) {
  return merge_is_end_line(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

TEST(MergeEndLine, OnlyAnEndStatementEndsTheMerge) {
  struct Case {
    const char* text;
    bool last;
  } cases[] = {
      {" END", true},
      {"END", true},
      {" END  ", true},
      {" END;PRINT 1", true},
      {" END ;REM", true},
      {" LOOP: END", true},
      {" END ESCAPE WHEN", false},  // the lister's form of ENDESCAPEWHEN
      {" ENDTRACE", false},
      {" ENDESCAPEWHEN", false},
      {" END1=5", false},
      {" PRINT \"END\"", false},
      {" REM END", false},
      {" EN", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ends(c.text), c.last) << "[" << c.text << "]";
}

}  // namespace
