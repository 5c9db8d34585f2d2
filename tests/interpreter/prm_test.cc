// PRM words, the packing of the 32 flags and SETPRM.
#include "interpreter/prm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interpreter/flow.h"
#include "interpreter/ipl.h"
#include "language/image.h"
#include "values/charmask.h"
#include "values/decimal.h"
#include "values/strings.h"
#include "values/values.h"

namespace {

// Feeds PRM lines to ipl_line_prm and checks its result, the globals it sets and the text of the
// message box it shows. Boxes reach g_shown through collect, which SetUp installs as the message
// sink, and message() cuts the wording out of the box. The settings are process-wide globals, so
// the fixture resets them before and after each test. The last two tests leave the parser and
// check how prm_pack lays the flags out in four bytes and which flags verb_setprm refuses to
// change.
std::vector<std::string> g_shown;
// Copies exactly n bytes, so the text needs no closing zero and may change once the call returns.
void collect(const char* text, size_t n) { g_shown.emplace_back(text, n); }

class Prm : public ::testing::Test {
 protected:
  // Also called by hand inside tests that run many lines, so it has to undo everything an earlier
  // line may have set.
  void SetUp() override {
    prm_session_reset();
    num_cmask_init();
    g_opt_sep_char = 0x8A;
    g_shown.clear();
    g_ipl_message_sink = collect;
  }
  void TearDown() override {
    prm_session_reset();
    num_cmask_init();
    g_opt_sep_char = 0x8A;
  }
  // The message part of the one box shown.
  std::string message() {
    // A failed EXPECT does not stop the function, so the empty case still needs its own return
    // before g_shown[0] is read.
    EXPECT_EQ(g_shown.size(), 1u);
    if (g_shown.empty()) return "";
    const std::string& box = g_shown[0];
    // The wording runs from behind the first line break up to the period before "Error =>", which
    // is why the expected texts have no final period. Without a line break, npos + 1 wraps to 0
    // and the text is taken from the start.
    const size_t start = box.find('\n') + 1;
    return box.substr(start, box.find(".\nError =>") - start);
  }
};

TEST_F(Prm, WordsSetFlagsAndSettings) {
  // FROB is no keyword and is passed over without a box or a failure.
  EXPECT_EQ(ipl_line_prm("UPPERCASE,NOBANNER,WAITLOCK=30,FROB,IF47,SEP=7C,STACK=3001,FULL_COMPARE"), 1);
  EXPECT_TRUE(g_shown.empty());
  EXPECT_EQ(g_opt_upper, 1);  // a longer word that begins with a keyword matches
  EXPECT_EQ(g_opt_nobanner, 1);
  EXPECT_EQ(g_waitlock, 30);
  EXPECT_EQ(*prm_flag(PRM_IF47), 1);
  EXPECT_EQ(g_opt_sep_char, 0x7C);
  // The size is rounded up to a multiple of 4: 3001 becomes 3004.
  EXPECT_EQ(g_ctl_stack_size, 3004u);
  EXPECT_EQ(g_opt_full_compare, 1);
  EXPECT_EQ(ipl_line_prm("SMPLOCK,PUBLICS=7,QUIT=3,WINDOWCOUNT=5,PGCHARBASE=A,BASE-YEAR=2000"), 1);
  EXPECT_EQ(*prm_flag(PRM_SMPLOCK), 1);
  EXPECT_EQ(g_publics_count, 7);
  EXPECT_EQ(g_quit_key, 3);
  // The stored count is not the number written: WINDOWCOUNT=5 ends as 7 here.
  EXPECT_EQ(g_window_count, 7);
  // The hex digit becomes the high half of the byte: A is 10, and 10 * 16 = 160.
  EXPECT_EQ(g_opt_pgcharbase, 160);
  EXPECT_EQ(g_base_year, 2000);
  EXPECT_EQ(ipl_line_prm("SENTINEL,EDIT=MYED,LOADTRIGGER=TRIGA,TRIGB"), 1);
  // SENTINEL switches off the SMPLOCK that the line before had set.
  EXPECT_EQ(*prm_flag(PRM_SMPLOCK), 0);
  EXPECT_EQ(std::string(g_edit_program, 6), "MYED  ");
  ASSERT_EQ(g_load_trigger_count, 2);
  EXPECT_STREQ(g_load_triggers[0], "TRIGB");  // newest first
  // The quotes keep the comma inside CMASK from ending the word. Its first character is the
  // decimal character and the rest the currency text; a decimal comma turns the thousands
  // character into a period.
  EXPECT_EQ(ipl_line_prm("OPENLIB=/lib/x.lib,12,CMASK=\",EUR\",JOURNALING,1,/jr,2,0,15"), 1);
  ASSERT_EQ(g_openlib_count, 1);
  EXPECT_STREQ(g_openlibs[0].name, "/lib/x.lib");
  EXPECT_EQ(g_openlibs[0].channel, 12);
  EXPECT_EQ(num_char_mask().decimal_char, ',');
  EXPECT_EQ(num_char_mask_default().thousands_char, '.');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(num_char_mask().currency), 3), "EUR");
  EXPECT_EQ(g_prm_journaling, 1);
  EXPECT_EQ(g_journal_compression, 1);
  EXPECT_EQ(std::string(g_journal_dir, 4), "/jr ");
  // The switch size is given in megabytes: 2 is stored as 2 * 1048576 = 2097152 bytes.
  EXPECT_EQ(g_journal_switch_bytes, 2u * 1048576u);
  EXPECT_EQ(g_journal_recheck_minutes, 15u);
}

TEST_F(Prm, BoundsAndFormatMessages) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The numbers lie just outside their ranges, such as 4 and 201 for 5 to 200, so a limit that is
  // off by one shows up. The last CMASK lacks its closing quote, and the last OPENLIB line fails
  // because channel 3 is already taken by its first library.
  const Case cases[] = {
      {"WAITLOCK=61",
       "WAITLOCK value must be between 0 and 60. Default time to wait\r\nfor a record in a file to "
       "become available is 15 seconds"},
      {"PUBLICS=4", "PUBLICS value must be between 5 and 200. Default value is 100"},
      {"PUBLICS=201", "PUBLICS value must be between 5 and 200. Default value is 100"},
      {"WINDOWCOUNT=201", "WINDOWCOUNT value must be between 5 and 200. Default WINDOWCOUNT value is 50"},
      {"STACK=2047", "CALL stack greater than max size (64000 bytes) or less than min (2048)"},
      {"STACK=64001", "CALL stack greater than max size (64000 bytes) or less than min (2048)"},
      {"QUIT=256", "Invalid QUIT definition"},
      {"BASE_YEAR=1950", "Invalid BASE-YEAR= parameter.\r\nThe base year must be a multiple of 100"},
      {"PGCHARBASE=2", "PGCHARBASE values are 1, 8, 9, A, B, C, D, E and F. Default value is C"},
      {"SEP=7", "Invalid SEP= parameter.\r\nThe value must be 2 characters long and a valid hexadecimal "
                "value\r\n( i.e. each character must be between '0' thru '9' or 'A' thru 'F' )"},
      {"SEP=7g", "Invalid SEP= parameter.\r\nThe value must be 2 characters long and a valid hexadecimal "
                 "value\r\n( i.e. each character must be between '0' thru '9' or 'A' thru 'F' )"},
      {"CMASK=\";$\"", "Invalid CMASK value"},
      {"CMASK=\".123456789\"", "Invalid CMASK value"},
      {"CMASK=\".$", "Invalid CMASK value"},
      {"COBOL,0,5", "Invaild default sector parameter for RMS files"},
      {"LOADTRIGGER=TOOLONGNAME", "Invalid 3GL Trigger name"},
      {"OPENLIB=mylib", "A channel number must follow OPENLIB parameter as follows:\r\nPRM OPENLIB=libname,channel"},
      {"OPENLIB=mylib,40000", "Channel number specified on PRM OPENLIB is invalid"},
      {"OPENLIB=mylib,0", "Channel number specified on PRM OPENLIB is invalid"},
      {"OPENLIB=a,3,OPENLIB=b,3", "Channel number specified on PRM OPENLIB is invalid"},
  };
  for (const Case& c : cases) {
    // Starts each case with an empty g_shown, since message() expects exactly one box, and without
    // the settings a rejected line may have left behind.
    SetUp();
    EXPECT_EQ(ipl_line_prm(c.line), 0) << c.line;
    EXPECT_EQ(message(), c.message) << c.line;
  }
  SetUp();
  // The channels differ because a repeated one is refused. After 32 libraries, channel 33 is
  // itself new, so the refusal can only come from the count.
  for (int i = 1; i <= 32; ++i) ASSERT_EQ(ipl_line_prm(("OPENLIB=l," + std::to_string(i)).c_str()), 1);
  EXPECT_EQ(ipl_line_prm("OPENLIB=l,33"), 0);
  EXPECT_EQ(message(), "Too many PRM OPENLIB's specified");
}

TEST_F(Prm, WarningsLetTheLineGoOn) {
  // The conflict shows a box, yet the result is 1 and UPPER behind it still takes effect.
  EXPECT_EQ(ipl_line_prm("COBOL,1,2,BTRIEVE,UPPER"), 1);
  EXPECT_EQ(message(), "BTRIEVE and COBOL can not both be active");
  EXPECT_EQ(g_opt_upper, 1);
  EXPECT_EQ(g_rms_default_sectors, -2);
}

TEST_F(Prm, PackingPutsFlagZeroInTheHighBit) {
  *prm_flag(PRM_UPPER) = 1;
  *prm_flag(PRM_NOROUND) = 1;
  *prm_flag(PRM_EDITPUBLICS) = 1;
  *prm_flag(PRM_PIPE_FSTAT_OK) = 1;
  uint8_t packed[4];
  prm_pack(packed);
  // Flag i sits in byte i / 8 under the mask 0x80 >> (i % 8). 0x81 is therefore flags 0 and 7, and
  // 0x88 in the last byte is flags 24 and 28.
  EXPECT_EQ(packed[0], 0x81);
  EXPECT_EQ(packed[1], 0x00);
  EXPECT_EQ(packed[2], 0x00);
  EXPECT_EQ(packed[3], 0x88);
  EXPECT_EQ(g_opt_noround, 1);  // the table holds the owners' bytes
}

TEST_F(Prm, SetprmKeepsTheLockAndJournalFlags) {
  *prm_flag(PRM_SLEEPLOCK) = 1;
  val_session_init(4096, 512, 0);
  // The value stack grows downward, so the one argument sits just below the base, and the verb
  // returns the base once it has taken it.
  ValueCell* top = g_vstack_base - 1;
  const uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  val_set_string(top, bytes, 4);
  EXPECT_EQ(verb_setprm(top), g_vstack_base);
  uint8_t packed[4];
  prm_pack(packed);
  // SLEEPLOCK (13) kept at 1, SMPLOCK (22) and JOURNALING (23) kept at 0.
  EXPECT_EQ(packed[0], 0xFF);
  EXPECT_EQ(packed[1], 0xFF);
  // Flags 22 and 23 are the masks 0x02 and 0x01 of this byte, so 0xFF without them is 0xFC.
  EXPECT_EQ(packed[2], 0xFC);
  EXPECT_EQ(packed[3], 0xFF);
  const uint8_t zero[4] = {0, 0, 0, 0};
  // The SETPRM above has set NOTRANS to 1; with the log open, the zeros below must not clear it.
  g_txn_log_open = 1;
  val_set_string(top, zero, 4);
  verb_setprm(top);
  EXPECT_EQ(*prm_flag(PRM_NOTRANS), 1);  // kept while the transaction log is open
  EXPECT_EQ(*prm_flag(PRM_SLEEPLOCK), 1);
  EXPECT_EQ(g_opt_upper, 0);
  // The argument has to hold all four flag bytes; three are refused with an error.
  val_set_string(top, zero, 3);
  EXPECT_THROW(verb_setprm(top), BasicError);
  val_session_free();
}

}  // namespace
