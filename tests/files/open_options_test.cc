/*
 * Feeds option strings to chan_open_parse_options and checks the returned bit set and the values
 * it leaves in globals. Input and output both travel through globals: the text goes into
 * g_opt_opt, the statement opcode into g_stmt_opcode, and the kept alias, file names and disk
 * range are read back afterwards. Device lookups go to a two-entry table that the fixture installs
 * for the length of one test.
 */
#include "files/open_options.h"

#include <gtest/gtest.h>

#include <cstring>

#include "files/names.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"

namespace {

// The stored length counts the closing zero byte, so "LINK" gives 5. The text stays in g_opt_opt
// after the call, which lets a test resolve the offsets in g_opt_file_names until the next Parse
// overwrites it.
OpenOptionBits Parse(const char* text, uint8_t stmt = STMT_OPEN) {
  const size_t n = std::strlen(text);
  std::memcpy(g_opt_opt, text, n);
  g_opt_opt[n] = 0;
  g_opt_opt_len = static_cast<uint32_t>(n + 1);
  g_stmt_opcode = stmt;
  return chan_open_parse_options();
}

// Swaps in a device table holding D0 and Da, so that DISK= results don't depend on the
// configuration of the machine.
class OpenOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(devices_, 0, sizeof devices_);
    std::memcpy(devices_[0].name, "D0", 2);
    std::memcpy(devices_[1].name, "Da", 2);
    devices_[0].in_use = devices_[1].in_use = 1;
    saved_table_ = g_device_table;
    saved_count_ = g_device_count;
    // The global now points into this fixture object, which dies with the test; TearDown has to
    // put the old pointer back or it would dangle.
    g_device_table = devices_;
    g_device_count = 2;
  }
  void TearDown() override {
    g_device_table = saved_table_;
    g_device_count = saved_count_;
    g_stmt_opcode = 0;
    g_opt_opt_len = 0;
    g_opt_disk_rel = 0;
    g_opt_disk_id = 0;
  }
  DeviceEntry devices_[2];
  DeviceEntry* saved_table_ = nullptr;
  uint32_t saved_count_ = 0;
};

// Errors are added to the bits of the options accepted before them: "LINK|OLIB" yields OPT_LINK
// plus the conflict bit. Order counts too, as "DLINK|TEXT" passes while "TEXT|DLINK" conflicts.
// After SEP=, the bar no longer separates, so "LINK|TEXT" is then one unknown word.
TEST_F(OpenOptions, WordsAndTheirPrecedence) {
  constexpr OpenOptionBits C = OPT_ERR_CONFLICT, U = OPT_ERR_UNKNOWN;
  struct Case {
    const char* text;
    uint8_t stmt;
    OpenOptionBits bits;
  } cases[] = {
      {"LINK", STMT_OPEN, OPT_LINK},
      {"TEXT|LINK", STMT_OPEN, OPT_TEXT | OPT_LINK},
      {"LINK|TEXT", STMT_OPEN, OPT_LINK | OPT_TEXT},
      {"REVERSED|TEXT", STMT_OPEN, OPT_REVERSED | OPT_TEXT},
      {"OLIB", STMT_OPEN, OPT_OLIB},
      {"REVERSED|OLIB", STMT_OPEN, OPT_REVERSED | OPT_OLIB},
      {"LINK|OLIB", STMT_OPEN, OPT_LINK | C},
      {"SHMEM", 0x18, OPT_SHMEM},
      {"LINK|SHMEM", STMT_OPEN, OPT_LINK | C},
      {"SOCKET|REVERSED", STMT_OPEN, OPT_SOCKET | OPT_REVERSED},
      {"LINK|LINK", STMT_OPEN, OPT_LINK | C},
      {"SHELL", STMT_OPEN, C},
      {"DLINK|TEXT", STMT_OPEN, OPT_DLINK | OPT_TEXT},  // a text-linked channel
      {"DLINK|ALIAS=#CUST|TEXT|CREATE", STMT_OPEN, OPT_DLINK | OPT_ALIAS | OPT_TEXT | OPT_CREATE},
      {"TEXT|DLINK", STMT_OPEN, OPT_TEXT | C},
      {"DLINK|TEXT|TEXT", STMT_OPEN, OPT_DLINK | OPT_TEXT | C},
      {"LINK|ALIAS=#CUST|TEXT", STMT_OPEN, OPT_LINK | OPT_ALIAS | C},
      {"DLINK|ALIAS=#CUST", STMT_OPEN, OPT_DLINK | OPT_ALIAS},
      {"ALIAS=#CUST", STMT_OPEN, C},
      {"LINK|ALIAS=#AB", STMT_OPEN, OPT_LINK | U},           // 3 characters
      {"LINK|ALIAS=%ABCDEFGH", STMT_OPEN, OPT_LINK | OPT_ALIAS},
      {"LINK|ALIAS=%ABCDEFGHI", STMT_OPEN, OPT_LINK | U},    // 10 characters
      {"LINK|ALIAS=XABC", STMT_OPEN, OPT_LINK | U},
      {"DLINK|CREATE", STMT_OPEN, OPT_DLINK | OPT_CREATE},
      {"DLINK|CREATE", STMT_ADD, OPT_DLINK | C},
      {"LINK|CREATE", STMT_ADD, OPT_LINK | OPT_CREATE},
      {"CREATE", STMT_OPEN, C},
      {"DLINK|DATA-FILE=X.DAT|CHECK", STMT_OPEN, OPT_DLINK | OPT_DATA_FILE | OPT_CHECK},
      {"DLINK|CHECK", STMT_OPEN, OPT_DLINK | C},
      {"DATA-FILE=X", STMT_OPEN, C},
      {"DLINK|TEXT-FILE=T|SORT-FILE=S", STMT_OPEN, OPT_DLINK | OPT_TEXT_FILE | OPT_SORT_FILE},
      {"TABLE=ABCDEF", STMT_OPEN, OPT_TABLE},
      {"TABLE=ABCDEFG", STMT_OPEN, U},
      {"LINK|TABLE=A", STMT_OPEN, OPT_LINK | C},
      {"INITTAB", STMT_OPEN, OPT_INITTAB},
      {"EXCLUSIVE|REVERSED", STMT_OPEN, OPT_ERR_NOT_AVAILABLE | OPT_REVERSED},
      {"NOSUCH", STMT_OPEN, U},
      {"LINK|", STMT_OPEN, OPT_LINK | U},
      {"TEXT=1", STMT_OPEN, U},
      {"DISK=D0", STMT_OPEN, OPT_DISK},
      {"DISK<Da|TEXT", STMT_OPEN, OPT_DISK | OPT_TEXT},
      {"DISK=D0", STMT_ADD, C},
      {"DISK=D9", STMT_OPEN, C},                  // not configured
      {"DISK=D0|DISK=D0", STMT_OPEN, OPT_DISK | U},
      {"DISK=X0", STMT_OPEN, U},
      {"DISK=D00", STMT_OPEN, U},
      {"SEP=,LINK,TEXT", STMT_OPEN, OPT_LINK | OPT_TEXT},
      {"SEP=,LINK|TEXT", STMT_OPEN, U},
  };
  for (const Case& c : cases) {
    // The opcode is printed as well because the same text can appear under two statements with
    // different results, as "DLINK|CREATE" does.
    EXPECT_EQ(Parse(c.text, c.stmt), c.bits) << c.text << " stmt " << int(c.stmt);
  }
}

TEST_F(OpenOptions, ValuesAreKept) {
  ASSERT_EQ(Parse("DLINK|ALIAS=#CUST|DATA-FILE=CUST.DAT|SORT-FILE=CUST.S"),
            OPT_DLINK | OPT_ALIAS | OPT_DATA_FILE | OPT_SORT_FILE);
  // The alias is blank-padded to its fixed size, here five characters and seven blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_opt_alias), OPT_ALIAS_SIZE), "#CUST       ");
  // Offsets count from the start of the option text: "DLINK|" is 6, "ALIAS=#CUST|" 12 and
  // "DATA-FILE=" 10, together 28.
  EXPECT_EQ(g_opt_file_names[0].offset, 28);
  EXPECT_EQ(g_opt_file_names[0].length, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_opt_opt) + g_opt_file_names[1].offset,
                        g_opt_file_names[1].length),
            "CUST.S");
  EXPECT_EQ(g_opt_file_names[2].length, 0);

  // 256 characters is the longest name accepted; one more sets the error bit in place of
  // OPT_DATA_FILE.
  std::string long_name = "DLINK|DATA-FILE=" + std::string(256, 'F');
  EXPECT_EQ(Parse(long_name.c_str()), OPT_DLINK | OPT_DATA_FILE);
  long_name += "F";
  EXPECT_EQ(Parse(long_name.c_str()), OPT_DLINK | OPT_ERR_TOO_LONG);

  ASSERT_EQ(Parse("DISK>Da"), OPT_DISK);
  EXPECT_EQ(g_opt_disk_rel, '>');
  EXPECT_EQ(g_opt_disk_id, 'a');
  Parse("LINK");
  EXPECT_EQ(g_opt_disk_rel, 0);  // each parse starts without a range
}

}  // namespace
