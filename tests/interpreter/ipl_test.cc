// The configuration reader on IPL files written into a temporary folder:
// order, INCLUDE, IPLPRM.TXT, $ names, table sizing, DEV types, and every
// message as the text the user sees.
#include "interpreter/ipl.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/flow.h"
#include "interpreter/ipl_devices.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/recovery.h"
#include "interpreter/task_id.h"
#include "interpreter/var_store.h"
#include "terminal/terminal.h"
#include "values/date.h"
#include "tests/support/test_temp.h"
#include "values/tz.h"
#include "values/values.h"

namespace {

namespace fs = std::filesystem;

// Filled through g_ipl_message_sink in the order the reader shows its messages. SetUp empties it,
// so a count of 1 means one message since the last SetUp.
std::vector<std::string> g_messages;
void collect(const char* text, size_t n) { g_messages.emplace_back(text, n); }

// The period after the message is added here, so expected messages are written without it. An
// empty line argument still prints the quotes, which is what errors tied to no input line look
// like.
std::string box(const std::string& message, const std::string& line) {
  return "'IPLINPUT' file error.\n" + message + ".\nError =>\"" + line + "\"";
}

// Lines of a minimal configuration around the lines a test adds.
constexpr char CNF[] = "CNF 1,1,1,20\n";
// The 20000 is what g_ipl_partition_size must hold after a successful read.
constexpr char PTN[] = "PTN 1,20000\n";
// The IPL line is refused unless its control task T0 has been defined, so successful files need a
// terminal line such as this one before it.
constexpr char DEV_T0[] = "DEV T0,5,9600,0,0,0,0,CON\n";
constexpr char IPL[] = "IPL 0,64,0,\n";
// Needed at the end of the main file: one that stops after its IPL line is a sequence error with
// an empty quoted line.
constexpr char END[] = "END\n";

// Runs each case inside a temporary current folder, so the relative name IPLINPUT.TXT finds the
// file that read() has just written. The reader works on globals, so SetUp resets the session
// state and can be called again in the middle of a test.
class IplRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // A table of cases calls SetUp again for each: every case gets a
    // folder of its own, and the folder to go back to stays the first.
    auto fresh = std::make_unique<testsupport::TempDir>("ipl");
    ASSERT_TRUE(fresh->ok());
    if (old_cwd_.empty()) old_cwd_ = fs::current_path();
    // The process moves to the new folder before tmp_ is replaced. The assignment below destroys
    // the previous case's TempDir, which must not still be the current folder at that moment.
    fs::current_path(fresh->path());
    tmp_ = std::move(fresh);
    dir_ = tmp_->path();
    g_messages.clear();
    g_ipl_message_sink = collect;
    env_.clear();
    // The table may still point into env_ptrs_, whose strings were freed by the clear above. A
    // case therefore starts with no environment until it calls set_env.
    g_env_table = nullptr;
    ipl_session_reset();
    prm_session_reset();
    task_session_reset();
    chan_session_reset();
    lock_session_reset();
    g_lock_free_list = nullptr;
    date_session_reset();
    g_prefix_count = 0;
    g_prefix_text_len = 0;
    g_exception_program[0] = 0;
    std::strcpy(g_ipl_file_name, "IPLINPUT.TXT");
    // The trailing slash belongs to the value. Tests that need an IPLPRM.TXT write it into this
    // cfg folder.
    std::strcpy(g_path_config, (dir_ / "cfg/").c_str());
    g_path_settings_ini[0] = 0;
    fs::create_directory(dir_ / "cfg");
  }
  void TearDown() override {
    // old_cwd_ is still empty if SetUp stopped at its first assertion, and then there is nothing
    // to go back to. Leaving the folder has to come before tmp_ is released.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    tmp_.reset();
    g_env_table = nullptr;
    g_path_config[0] = 0;
    ipl_session_reset();
    prm_session_reset();
    task_session_reset();
    chan_session_reset();
    date_session_reset();
  }

  void write(const std::string& name, const std::string& text) {
    // Binary mode keeps line ends exactly as the test spells them.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Builds a table in the style of environ: "NAME=value" pointers closed by a null. The pointers
  // are taken only after the strings have reached env_, because moving or changing a string
  // afterwards could leave its pointer dangling.
  void set_env(std::vector<std::string> entries) {
    env_ = std::move(entries);
    env_ptrs_.clear();
    for (auto& e : env_) env_ptrs_.push_back(e.data());
    env_ptrs_.push_back(nullptr);
    g_env_table = env_ptrs_.data();
  }
  // Reads `text` as IPLINPUT.TXT.
  int read(const std::string& text) {
    write("IPLINPUT.TXT", text);
    return ipl_read_config();
  }
  // Expects exactly one message but still returns "" when there is none, so the caller's
  // comparison fails without reading past the vector. After "<<" on an assertion it runs only when
  // that assertion has failed, so a successful read with no messages does not trip the count.
  std::string only_message() {
    EXPECT_EQ(g_messages.size(), 1u);
    return g_messages.empty() ? "" : g_messages[0];
  }

  std::unique_ptr<testsupport::TempDir> tmp_;
  fs::path dir_, old_cwd_;
  std::vector<std::string> env_;
  // Points into the strings of env_, so the two must be changed together, as set_env does.
  std::vector<char*> env_ptrs_;
};

// The comment, star and unknown lines sit between CNF and PTN to show that they neither stop the
// reader nor upset the required order. The 20 of the CNF line becomes g_fdt_count.
TEST_F(IplRead, MinimalFileSizesTheSessionAndOpensChannelZero) {
  ASSERT_EQ(read(std::string(CNF) + "REM a comment\n*** stars\nXYZ unknown\n" + PTN + DEV_T0 + IPL + END), 1)
      << (g_messages.empty() ? "" : g_messages[0]);
  EXPECT_TRUE(g_messages.empty());
  EXPECT_EQ(g_device_count, 1u);
  EXPECT_EQ(g_fdt_count, 20u);
  EXPECT_EQ(g_ipl_partition_size, 20000u);
  EXPECT_EQ(g_heap_gc_threshold, 4096u);
  EXPECT_EQ(g_ctl_stack_size, 8192u);
  const DeviceEntry& t = g_device_table[0];
  EXPECT_EQ(std::string(t.name, 2), "T0");
  EXPECT_EQ(t.device_class, DEVCLASS_TERMINAL);
  EXPECT_EQ(t.window_mode, 1);
  EXPECT_EQ(t.control_terminal, 1);
  EXPECT_EQ(t.port, 0);
  EXPECT_NE(t.open_state, nullptr);  // channel 0 holds it
  // chan_index_lookup takes no argument: the channel it looks up is the one in this global.
  g_channel_no = 0;
  ASSERT_NE(chan_index_lookup(), nullptr);
  EXPECT_EQ(g_ipl_state, 4);
}

// The reader puts some date state back to its defaults, but a zone that was set beforehand has to
// survive. SSS5DDD is 5 hours west, that is 18000 seconds in the rule and 300 minutes in the older
// global.
TEST_F(IplRead, ZoneFromTheEnvironmentSurvivesTheReader) {
  ASSERT_EQ(date_tz_parse("SSS5DDD"), 0);
  g_tz_minutes_west = 300;
  // Spoils the first month name on purpose. Finding JANUARY afterwards proves that the reader did
  // reset the names, so the zone was kept through a real reset.
  g_month_names[0] = g_month_names[1];
  ASSERT_EQ(read(std::string(CNF) + PTN + DEV_T0 + IPL + END), 1) << only_message();
  EXPECT_EQ(g_tz_rule.std_offset, 5 * 3600);
  EXPECT_EQ(g_tz_minutes_west, 300);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_month_names[0]), g_month_name_lengths[0]),
            "JANUARY");
}

// With an id given beforehand, the T0 line yields an entry named T1 and the IPL line accepts that
// as its control task. The ordinal 1 comes from the same id.
TEST_F(IplRead, CommandLineIdNamesTheTerminal) {
  std::memcpy(g_task_id, "T1", 2);
  g_task_id_given = 1;
  ASSERT_EQ(read(std::string(CNF) + PTN + DEV_T0 + IPL + END), 1) << only_message();
  EXPECT_EQ(std::string(g_device_table[0].name, 2), "T1");
  EXPECT_EQ(g_task_ordinal, 1);
}

// The time fields show both forms: 91:3 is day 91 at 3 hours, so minute 180, while 300 has no hour
// and gets 2 hours, so minute 120. The empty fifth field leaves the exception program empty.
TEST_F(IplRead, CnfFieldsSetTheDefaults) {
  ASSERT_EQ(read("CNF 1,2,1,50,,0,2,D,.,91:3,300\n" + std::string(PTN) +
                 "DEV D0,1,0,,0,0,0,.\n" + DEV_T0 + IPL + END),
            1)
      << only_message();
  EXPECT_EQ(g_fdt_count, 50u);
  EXPECT_EQ(g_exception_program[0], 0);
  EXPECT_EQ(g_cnf_close_default, 0);
  EXPECT_EQ(g_cnf_share_default, 0);
  EXPECT_EQ(g_date_order, 'D');
  EXPECT_EQ(g_date_delimiter, '.');
  EXPECT_EQ(g_dst_window.start_day, 91);
  EXPECT_EQ(g_dst_window.start_minute, 180);
  EXPECT_EQ(g_dst_window.end_day, 300);
  EXPECT_EQ(g_dst_window.end_minute, 120);
  // The disk line says nothing of its own here, so the entry takes the close default that the CNF
  // line has just set.
  EXPECT_EQ(g_device_table[0].close_on_last_use, 0);
  EXPECT_EQ(g_device_table[0].lock_base, IPL_LOCK_BASE);
}

TEST_F(IplRead, OrderAndFileMessages) {
  struct Case {
    std::string text;
    std::string message;
    std::string line;
  };
  const std::string head = std::string(CNF) + PTN;
  // Two rules are checked only when the IPL line is reached: that the control task exists, and
  // that journaling has a prefix folder. Their messages therefore quote the IPL line and not the
  // line that is lacking or wrong.
  const Case cases[] = {
      {std::string(CNF) + "PRM UPPER\n" + PTN, "IPL sequence error", "PRM UPPER"},
      {std::string(CNF) + CNF, "IPL sequence error", "CNF 1,1,1,20"},
      {head + DEV_T0 + IPL + "DEV D0,1,0,,0,0,0,.\n" + END, "IPL sequence error", "DEV D0,1,0,,0,0,0,."},
      {head + DEV_T0 + END, "IPL sequence error", "END"},
      {head + DEV_T0 + IPL, "IPL sequence error", ""},
      {"CNF 1,0,1,20\n", "Invalid parameter", "CNF 1,0,1,20"},
      {std::string(CNF) + "PTN 0,2000\n", "Invalid parameter", "PTN 0,2000"},
      {head + "DEV D0,1,0,,0,0,0,.\n" + IPL + END, "No control task T0 defined", "IPL 0,64,0,"},
      {head + "PRM JOURNALING,1,/j,0,0,0\n" + DEV_T0 + IPL + END,
       "A PREFIX directory must be defined to use PRM JOURNALING", "IPL 0,64,0,"},
  };
  for (const Case& c : cases) {
    // A failed read leaves globals half filled, so each case starts from a reset session and an
    // empty message list.
    SetUp();
    EXPECT_EQ(read(c.text), 0) << c.text;
    EXPECT_EQ(only_message(), box(c.message, c.line)) << c.text;
  }
}

// A file that does not open names the path tried (absolute) and the
// system's reason on a line after the box's own lines, which stay as they
// were; an upper-cased name that exists but does not open is the one named.
TEST_F(IplRead, FileThatDoesNotOpenNamesPathAndReason) {
  // Taken from the system and not from dir_, since the current folder is reported with symbolic
  // links resolved and may be spelled differently from the temporary path.
  const std::string here = fs::current_path().string() + "/";
  std::strcpy(g_ipl_file_name, "NOSUCH.TXT");
  EXPECT_EQ(ipl_read_config(), 0);
  EXPECT_EQ(only_message(), box("IPL open error", "") + "\n" + here + "NOSUCH.TXT: No such file or directory");

  SetUp();
  // This name is already absolute, so the message must repeat it unchanged. A folder counts as a
  // file that does not open.
  std::strcpy(g_ipl_file_name, (dir_ / "cfg").c_str());
  EXPECT_EQ(ipl_read_config(), 0);
  EXPECT_EQ(only_message(), box("IPL open error", "") + "\n" + (dir_ / "cfg").string() + ": Is a directory");

  SetUp();
  // Only the upper-case name exists, and as a folder. The lower-case one in the INCLUDE line is
  // missing, so the fallback is tried and its failure is the one reported.
  fs::create_directory(dir_ / "MISSING.TXT");
  write("main.txt", std::string(CNF) + PTN + "INCLUDE missing.txt\n" + DEV_T0 + IPL + END);
  std::strcpy(g_ipl_file_name, "main.txt");
  EXPECT_EQ(ipl_read_config(), 0);
  EXPECT_EQ(only_message(), box("IPL open error", "INCLUDE missing.txt") + "\n" + fs::current_path().string() +
                                "/MISSING.TXT: Is a directory");

  SetUp();
  // Neither spelling exists here, so the message keeps the name as the INCLUDE line wrote it.
  write("main.txt", std::string(CNF) + PTN + "INCLUDE nothere.txt\n" + DEV_T0 + IPL + END);
  std::strcpy(g_ipl_file_name, "main.txt");
  EXPECT_EQ(ipl_read_config(), 0);
  EXPECT_EQ(only_message(), box("IPL open error", "INCLUDE nothere.txt") + "\n" + fs::current_path().string() +
                                "/nothere.txt: No such file or directory");
}

// Only the upper-case file is on disk, so the read succeeds just through the second try with the
// name in capitals.
TEST_F(IplRead, LowerCaseNameFallsBackToUpperCase) {
  write("MYIPL.TXT", std::string(CNF) + PTN + DEV_T0 + IPL + END);
  std::strcpy(g_ipl_file_name, "myipl.txt");
  EXPECT_EQ(ipl_read_config(), 1) << only_message();
}

TEST_F(IplRead, IncludeFilesAndIplprmLinesAreRead) {
  // END closes only the included file: the D9 line after it is not read, and the main file goes on
  // with its IPL line. Two devices instead of three prove it.
  write("devs.txt", "DEV D0,1,0,,0,0,0,.\nDEV T0,5,9600,0,0,0,0,CON\nEND\nDEV D9,1,0,,0,0,0,never\n");
  // The same rule holds for IPLPRM.TXT. The PRM line before END takes effect, while NOROUND after
  // it stays 0.
  std::ofstream(dir_ / "cfg/IPLPRM.TXT") << "PRM WAITLOCK=30,UPPERCASE\nEND\nPRM NOROUND\n";
  ASSERT_EQ(read(std::string(CNF) + PTN + "INCLUDE devs.txt\n" + IPL + END), 1) << only_message();
  EXPECT_EQ(g_device_count, 2u);
  EXPECT_EQ(std::string(g_device_table[0].name, 2), "D0");
  EXPECT_EQ(std::string(g_device_table[1].name, 2), "T0");
  EXPECT_EQ(g_waitlock, 30);
  EXPECT_EQ(*prm_flag(PRM_UPPER), 1);
  EXPECT_EQ(*prm_flag(PRM_NOROUND), 0);
}

// The file would set 30, so the 15 found at the end is the value that stands when no line changes
// it.
TEST_F(IplRead, IplprmIsSkippedWhenTheEnvironmentSaysNo) {
  std::ofstream(dir_ / "cfg/IPLPRM.TXT") << "PRM WAITLOCK=30\n";
  set_env({"IPLPRM=no"});
  ASSERT_EQ(read(std::string(CNF) + PTN + DEV_T0 + IPL + END), 1) << only_message();
  EXPECT_EQ(g_waitlock, 15);
}

// The name after "$" is matched whole, so $D gives "short" although DIR comes earlier in the
// table. An unknown name becomes nothing, which leaves the two blanks of "A  b", and a doubled "$"
// is left as it stands.
TEST_F(IplRead, DollarNamesExpandFromTheEnvironment) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The entry that begins with "=" must not answer to $C:. There the name ends at the colon, C is
  // unknown, and only ":" remains.
  set_env({"=C:=hidden", "DIR=/data/x", "D=short", "EMPTY="});
  const Case cases[] = {
      {"DEV D0,1,0,,0,0,0,$DIR/y", "DEV D0,1,0,,0,0,0,/data/x/y"},
      {"A $NOPE1x b", "A  b"},
      {"A $$DIR", "A $$DIR"},
      {"$D$DIR", "short/data/x"},
      {"x$EMPTY.", "x."},
      {"$C:", ":"},
  };
  for (const Case& c : cases) {
    // Expansion works in place, so the array must have room for the longest result and not just
    // for the input.
    char line[IPL_LINE_MAX + 2] = {};
    std::strcpy(line, c.in);
    ASSERT_TRUE(ipl_expand_vars(line)) << c.in;
    EXPECT_STREQ(line, c.out) << c.in;
  }
}

// V has 100 characters, so 51 more make 151, which still fits, and 52 more make 152, which does
// not.
TEST_F(IplRead, ExpandedLineLimitIs151Characters) {
  set_env({"V=" + std::string(100, 'v')});
  char exact[IPL_LINE_MAX + 2] = {};
  std::strcpy(exact, ("$V" + std::string(51, 't')).c_str());
  ASSERT_TRUE(ipl_expand_vars(exact));
  EXPECT_EQ(std::strlen(exact), 151u);
  char over[IPL_LINE_MAX + 2] = {};
  std::strcpy(over, ("$V" + std::string(52, 't')).c_str());
  EXPECT_FALSE(ipl_expand_vars(over));
  // Here "PRM " adds 4, the variable 100 and the tail 48, again 152. The line in the message is
  // the unexpanded one from the file.
  EXPECT_EQ(read(std::string(CNF) + PTN + "PRM $V" + std::string(48, 'p') + "\n"), 0);
  EXPECT_EQ(only_message(), box("Expanded line in IPL file overflows buffer", "PRM $V" + std::string(48, 'p')));
}

TEST_F(IplRead, DevLineMessages) {
  struct Case {
    std::string dev;
    std::string message;
  };
  // The message texts are compared exactly, odd spellings included, so they must not be tidied
  // here alone. The five type-7 cases start from 9600,0,0,0,0 and spoil one field each, so each
  // shows the limit of that field.
  const Case cases[] = {
      {"DEV T0,8,0,0,0,0,0,CON", "Invalid device on IPL line"},
      {"DEV T0,0,0,0,0,0,0,CON", "Invalid device on IPL line"},
      {"DEV D#,1,0,,0,0,0,.", "Disk device name must be D0-D9, DA-DZ or Da-Dz"},
      {"DEV DDD,1,0,,0,0,0,.", "Device name must be 2 characters"},
      {"DEV T12345,5,0,0,0,0,0,CON", "Device name must 2, 3, or 4 characters"},
      {"DEV D0,1,0,,0,0,0," + std::string(129, 'a'), "DEV record last argument is too long"},
      {"DEV Da,1,0,2,0,0,0,srv", "Data-server disk name must be D0-D9 or DA-DZ"},
      {"DEV D0,1,0,9,0,0,0,.", "Invalid Silverfallow foreign file server type"},
      {"DEV D0,1,0,0,0,0,0,.", "Invalid Silverfallow foreign file server type"},
      {"DEV D0,1,0,X,0,0,0,.", "Invalid format for LOCK parameter"},
      {"DEV D0,1,0,TZ,0,0,0,.", "Invalid format for LOCK parameter"},
      {"DEV D0,1,0,,10,0,0,.",
       "Invalid Subdirectory parameter.\r\nA 0 means don't bother with subdirectories.\r\nA value of 1 "
       "means use 3 character subdirectory names.\r\nA value between 2 and 9 inclusive means use "
       "that many characters"},
      {"DEV D0,1,0,,2,1,0,.", "Subdirectory flag can not be combined with PREFIX flag"},
      {"DEV D0,1,0,4,0,0,0,srv:u/p", "Cannot mix SQL and Windows Authentication for SQL Server"},
      {"DEV D0,1,0,1,1,0,0,srv:u/p", "No match for server id in SERVER.MAP"},
      {"DEV LP,3,0,0,0,5,0,lp", "Cannot invoke spooler under DOS"},
      {"DEV LP,3,0,65001,0,0,0,lp", "Line Print Carriage Width to big"},
      {"DEV T0,7,1234,0,0,0,0,COM1", "Invalid SERAL PORT configuration"},
      {"DEV T0,7,9600,3,0,0,0,COM1", "Invalid SERAL PORT configuration"},
      {"DEV T0,7,9600,0,6,0,0,COM1", "Invalid SERAL PORT configuration"},
      {"DEV T0,7,9600,0,0,3,0,COM1", "Invalid SERAL PORT configuration"},
      {"DEV T0,7,9600,0,0,0,4,COM1", "Invalid SERAL PORT configuration"},
  };
  for (const Case& c : cases) {
    SetUp();
    // A good terminal, IPL and END follow the bad line, so the 0 can come only from the device
    // under test.
    EXPECT_EQ(read(std::string(CNF) + PTN + c.dev + "\n" + DEV_T0 + IPL + END), 0) << c.dev;
    char shown[IPL_LINE_MAX + 2];
    // The expected line is cut to one read piece and masked by the reader's own function, since
    // some cases carry a user and password form. What the mask looks like is pinned as literal
    // text in CredentialsAreMaskedInMessages.
    ipl_mask_line(c.dev.substr(0, IPL_READ_PIECE).c_str(), shown);
    EXPECT_EQ(only_message(), box(c.message, shown)) << c.dev;
  }
  // The T0 line comes after the slave printer here. The terminal must already be defined when the
  // printer line is read, so a later one does not help.
  SetUp();
  EXPECT_EQ(read(std::string(CNF) + PTN + "DEV LP,4,0,0,0,2,0,lp\n" + DEV_T0 + IPL + END), 0);
  EXPECT_EQ(only_message(), box("DEV sequence error, no terminal defined for this slave printer",
                                "DEV LP,4,0,0,0,2,0,lp"));
}

TEST_F(IplRead, DevTypesFillTheirEntries) {
  ASSERT_EQ(read(std::string(CNF) + PTN +
                 "DEV T0,6,0,0,0,0,0,\n"
                 "DEV Da,1,0,RU,1,0,4,.\n"
                 "DEV Dz,2,0,,0,1,0,pre\n"
                 "DEV LP,3,0,20,0,1,7,TTYB\n"
                 "DEV SP,4,0,0,0,2,0,other\n"
                 "DEV D5,1,0,2,0,0,0,srv\n"
                 "DEV T42,7,19200,2,7,2,3,COM3\n" +
                 IPL + END),
            1)
      << only_message();
  // The slave printer whose argument differs from the terminal's is dropped.
  EXPECT_EQ(g_device_count, 6u);
  // Entries follow the order of the lines. With the SP printer dropped, D5 moves up to index 4 and
  // T42 to index 5.
  const DeviceEntry* d = g_device_table;
  EXPECT_EQ(d[0].device_class, DEVCLASS_TERMINAL);
  EXPECT_EQ(d[0].port, 0);
  EXPECT_EQ(d[0].window_mode, 0);
  // A type-6 terminal takes its model from TCONFIGW, as a type-5 one does.
  EXPECT_EQ(g_term_windowed_defs, 1);
  EXPECT_EQ(std::string(d[1].name, 2), "Da");
  EXPECT_EQ(d[1].lock_code_t, 0);
  EXPECT_EQ(d[1].lock_code_d, 0);
  // The 1 on the line stands for 3-character subdirectory names; the other valid values give the
  // number of characters directly.
  EXPECT_EQ(d[1].subdir_chars, 3);
  EXPECT_EQ(d[1].share, 1);
  EXPECT_EQ(d[1].close_on_last_use, 1);
  EXPECT_EQ(d[2].prefix_or_links, 1);
  EXPECT_EQ(g_prefix_disk_seen, 1);
  EXPECT_EQ(std::string(g_prefix_text, g_prefix_text_len), "pre");
  EXPECT_EQ(d[3].device_class, DEVCLASS_PRINTER);
  EXPECT_EQ(d[3].buffer_size, 36);
  EXPECT_EQ(d[3].spool_mode, 1);
  EXPECT_EQ(d[3].printer_timeout, 7);
  // A TTY name stores its letter plus 16, so TTYB gives 66 + 16 = 82, whereas COM3 below stores
  // plain 3.
  EXPECT_EQ(d[3].port, 'B' + 16);
  EXPECT_EQ(g_spool_in_use, 1);
  EXPECT_EQ(d[4].device_class, DEVCLASS_SERVER);
  EXPECT_EQ(d[4].disabled, 1);  // no data server could be connected
  EXPECT_EQ(std::string(d[5].name, 3), "T42");
  EXPECT_EQ(d[5].baud, 19200);
  // The second term is already contained in the first, so the whole value is 0x0016.
  EXPECT_EQ(d[5].serial_mode, 0x0012 | 0x0002 | 0x0004);
  EXPECT_EQ(d[5].handshake, 3);
  EXPECT_EQ(d[5].port, 3);
  EXPECT_EQ(d[5].control_terminal, 0);
}

// A login with a slash passes silently. One without a slash is only warned about, and the read
// still returns 1.
TEST_F(IplRead, CredentialsAreMaskedInMessages) {
  EXPECT_EQ(read(std::string(CNF) + PTN + "PRM ORACLE-LOGIN=scott/tiger@db\n" + DEV_T0 + IPL + END), 1);
  ASSERT_EQ(g_messages.size(), 0u);  // a '/' is there: no warning
  SetUp();
  // The fault lies in QUIT, yet the login later on the same line must be masked too, because the
  // message quotes the whole line.
  EXPECT_EQ(read(std::string(CNF) + PTN + "PRM QUIT=999,ORACLE_LOGIN=secretword\n"), 0);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], box("Invalid QUIT definition", "PRM QUIT=999,ORACLE_LOGIN=****"));
  SetUp();
  EXPECT_EQ(read(std::string(CNF) + PTN + "PRM ORACLE-LOGIN=nosecretslash\n" + DEV_T0 + IPL + END), 1);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], box("Invalid format for ORACLE-LOGIN", "PRM ORACLE-LOGIN=****"));
  SetUp();
  set_env({"PW=hunter2"});
  // The password reaches the line through the environment. The message must show neither its value
  // nor the name it came from.
  EXPECT_EQ(read(std::string(CNF) + PTN + "DEV D0,1,0,4,0,0,0,ent:sa/$PW\n" + DEV_T0 + IPL + END), 0);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0], box("Cannot mix SQL and Windows Authentication for SQL Server",
                               "DEV D0,1,0,4,0,0,0,ent:****"));
  EXPECT_EQ(g_messages[0].find("hunter2"), std::string::npos);
}

}  // namespace

// ---- the data server's profile ------------------------------------------------------
class IplServer : public IplRead {
 protected:
  // The base SetUp has to run first, because it resets the session and sets the file name back to
  // IPLINPUT.TXT.
  void SetUp() override {
    IplRead::SetUp();
    std::strcpy(g_ipl_file_name, "IPLSERV.TXT");
    g_ipl_server.on = true;
    g_ipl_server.event = [](uint32_t id) { g_events.push_back(id); };
    g_events.clear();
  }
  // A null text leaves IPLSERV.TXT unwritten, so the reader falls back to its built-in lines. Zero
  // for channels or cnf7 means no override.
  int read_server(const std::string* text, uint32_t channels = 0, char cnf7 = 0) {
    if (text != nullptr) write("IPLSERV.TXT", *text);
    g_ipl_server.on = true;
    g_ipl_server.event = [](uint32_t id) { g_events.push_back(id); };
    g_ipl_server.channels = channels;
    g_ipl_server.cnf7 = cnf7;
    return ipl_read_config();
  }
  // Static because the event hook is a lambda without captures and has no fixture object to reach.
  static inline std::vector<uint32_t> g_events;
};

TEST_F(IplServer, BuiltInLinesWithoutTheFile) {
  ASSERT_EQ(read_server(nullptr), 1) << only_message();
  EXPECT_EQ(g_events, std::vector<uint32_t>{IPL_EVENT_BUILT_IN});
  EXPECT_EQ(g_fdt_count, 50u);
  ASSERT_EQ(g_device_count, 2u);
  EXPECT_EQ(std::string(g_device_table[0].name, 2), "D0");
  EXPECT_EQ(g_device_table[0].device_class, DEVCLASS_DISK);
  EXPECT_EQ(g_device_table[0].argument_length, 0);
  EXPECT_EQ(g_device_table[1].device_class, DEVCLASS_TERMINAL);
  EXPECT_EQ(std::string(g_device_table[1].name, 2), "T0");  // the IPL line's control terminal
  // The built-in PRM lines carry " =": they change nothing.
  EXPECT_EQ(g_window_count, 50);
  // Nothing was opened on channel 0; the internal channel is saved.
  g_channel_no = CHAN_CONSOLE;
  const ChannelIndexEntry* console = chan_index_lookup();
  // Each of the three states means that nothing is open on the channel. The tests run from the
  // outside in, so no null pointer is followed.
  EXPECT_TRUE(console == nullptr || console->block == nullptr || console->block->device == nullptr);
  g_channel_no = CHAN_INTERNAL;
  EXPECT_NE(chan_index_lookup(), nullptr);
}

// The override of 200 replaces the built-in 50, but 40 does not replace the 30 that a real file
// gives.
TEST_F(IplServer, OverridesStandOnlyForTheBuiltInLines) {
  ASSERT_EQ(read_server(nullptr, 200), 1);
  EXPECT_EQ(g_fdt_count, 200u);
  SetUp();
  // Both disk lines would be refused in the ordinary profile: type 0 is no valid server type
  // there, and type 2 does not admit a name with a small second letter.
  const std::string file = std::string("CNF 1,1,1,30,,,2\n") + PTN + "PRM BTRIEVE\nDEV D0,1,,0,,,,\n" +
                           "DEV Ds,1,,2,,,,srv\n" + DEV_T0 + IPL + END;
  ASSERT_EQ(read_server(&file, 40, '4'), 1) << only_message();
  EXPECT_EQ(g_events, std::vector<uint32_t>{IPL_EVENT_FILE_READ});
  EXPECT_EQ(g_fdt_count, 30u);
  EXPECT_EQ(g_cnf_share_default, 0);  // the file's mode 2, not SVCNF7's 4
  EXPECT_EQ(g_btrieve_mode, 0);
  // Server types 0 and 2 are ordinary local disks.
  EXPECT_EQ(g_device_table[0].device_class, DEVCLASS_DISK);
  EXPECT_EQ(g_device_table[1].device_class, DEVCLASS_DISK);
  EXPECT_EQ(g_device_table[1].driver, g_device_table[0].driver);
  EXPECT_TRUE(g_messages.empty());
}

// The digit 4 turns sharing on. The 9 is out of range and ignored, so the built-in line's own mode
// stands, with sharing off and closing on.
TEST_F(IplServer, Cnf7ReplacesTheModeOnlyWithADigitUpToFour) {
  ASSERT_EQ(read_server(nullptr, 0, '4'), 1);
  EXPECT_EQ(g_cnf_share_default, 1);
  EXPECT_EQ(g_cnf_close_default, 1);
  SetUp();
  ASSERT_EQ(read_server(nullptr, 0, '9'), 1);
  EXPECT_EQ(g_cnf_share_default, 0);
  EXPECT_EQ(g_cnf_close_default, 1);
}

TEST_F(IplServer, ServerTypeAboveFiveFails) {
  const std::string file = std::string(CNF) + PTN + "DEV D0,1,,6,,,,\n" + DEV_T0 + IPL + END;
  EXPECT_EQ(read_server(&file), 0);
}

// ---- the device kinds and hooks the device floors fill ----------------------------
namespace {

// What the kinds below were asked, in order.
std::vector<std::string> g_kind_calls;
// Returned by record_connect for whichever kind is faked; 0 means connected. SetUp sets it back to
// 0, so a test must set it after calling SetUp.
int g_connect_result = 0;
// Only its address matters: tests compare it with the driver stored in the device entry.
void fake_driver() {}
void record_prepare(DeviceEntry* d) { g_kind_calls.push_back("prepare " + std::string(d->name, 2)); }
int record_connect(DeviceEntry* d) {
  g_kind_calls.push_back("connect " + std::string(d->name, 2));
  return g_connect_result;
}

}  // namespace

// The table and hooks as the wiring left them are put back after each test.
class IplKinds : public IplRead {
 protected:
  // The copies are taken before the first SetUp and put back in the destructor, so a test that
  // stops at an assertion restores them as well.
  IplKinds() : hooks_(g_ipl_device_hooks) { std::memcpy(kinds_, g_ipl_device_kinds, sizeof kinds_); }
  ~IplKinds() override {
    std::memcpy(g_ipl_device_kinds, kinds_, sizeof kinds_);
    g_ipl_device_hooks = hooks_;
  }
  // Kinds that were faked or unwired stay so across this call. Only the call log and the result
  // are renewed, and tests with several cases rely on that.
  void SetUp() override {
    IplRead::SetUp();
    g_kind_calls.clear();
    g_connect_result = 0;
  }
  void fake(IplDeviceKindId id) { g_ipl_device_kinds[id] = {fake_driver, record_prepare, record_connect}; }
  // The device under test comes first and is therefore g_device_table[0]; T0 follows so that the
  // IPL line can succeed.
  int read_dev(const std::string& dev) { return read(std::string(CNF) + PTN + dev + "\n" + DEV_T0 + IPL + END); }

  IplDeviceKind kinds_[IPL_KIND_COUNT];
  IplDeviceHooks hooks_;
};

TEST_F(IplKinds, UnwiredKindsAnswerWithTheReadersOwnMessage) {
  struct Case {
    IplDeviceKindId wired_only;  // IPL_KIND_COUNT: none
    std::string dev;
    std::string message;
  };
  // A missing disk, printer or terminal kind gets the general device message. With disks wired but
  // the server kind missing, the message is the one about the server type.
  const Case cases[] = {
      {IPL_KIND_COUNT, "DEV D0,1,0,,0,0,0,.", "Invalid device on IPL line"},
      {IPL_KIND_COUNT, "DEV LP,3,0,0,0,0,0,lp", "Invalid device on IPL line"},
      {IPL_KIND_COUNT, "DEV T0,5,9600,0,0,0,0,CON", "Invalid device on IPL line"},
      {IPL_KIND_COUNT, "DEV T0,6,0,0,0,0,0,", "Invalid device on IPL line"},
      {IPL_KIND_DISK, "DEV D5,1,0,2,0,0,0,srv", "Invalid Silverfallow foreign file server type"},
      {IPL_KIND_DISK, "DEV D0,1,0,3,0,0,0,dsn", "Invalid Silverfallow foreign file server type"},
      {IPL_KIND_DISK, "DEV D0,1,0,5,0,0,0,srv", "Invalid Silverfallow foreign file server type"},
  };
  for (const Case& c : cases) {
    SetUp();
    ipl_devices_unwire();
    // Puts back a single kind from the saved table. Unwiring again in each round removes what the
    // previous case had put back.
    if (c.wired_only != IPL_KIND_COUNT) g_ipl_device_kinds[c.wired_only] = kinds_[c.wired_only];
    EXPECT_EQ(read_dev(c.dev), 0) << c.dev;
    EXPECT_EQ(only_message(), box(c.message, c.dev)) << c.dev;
  }
}

// Nothing is faked here, so this checks the table as the wiring left it. The 80 * 24 = 1920 cells
// show that the prepare step ran for both terminal types.
TEST_F(IplKinds, WiredKindsGiveTheDevicesTheirDrivers) {
  ASSERT_EQ(read(std::string(CNF) + PTN + "DEV D0,1,0,,0,0,0,.\nDEV LP,3,0,0,0,0,0,lp\n" + DEV_T0 +
                 "DEV T42,7,9600,0,0,0,0,COM3\n" + IPL + END),
            1)
      << only_message();
  EXPECT_EQ(g_device_table[0].driver, file_local_driver);
  EXPECT_EQ(g_device_table[1].driver, prt_driver);
  EXPECT_EQ(g_device_table[2].driver, term_driver);
  EXPECT_EQ(g_device_table[3].driver, serial_driver);
  // The terminals' definitions were prepared.
  EXPECT_EQ(g_device_table[2].term_cells, 80 * 24);
  EXPECT_EQ(g_device_table[3].term_cells, 80 * 24);
}

TEST_F(IplKinds, ServerKindsAreSetUpInTheOrderOfTheLine) {
  fake(IPL_KIND_DATA_SERVER);
  fake(IPL_KIND_ODBC);
  fake(IPL_KIND_FOREIGN);
  // A data server is connected as the line names it; one that cannot be
  // reached leaves the disk disabled and the line goes on.
  for (int result : {0, 1}) {
    SetUp();
    g_connect_result = result;
    ASSERT_EQ(read_dev("DEV D5,1,0,2,0,0,0,srv"), 1) << only_message();
    EXPECT_EQ(g_kind_calls, std::vector<std::string>{"connect D5"});
    EXPECT_EQ(g_device_table[0].driver, fake_driver);
    EXPECT_EQ(g_device_table[0].device_class, DEVCLASS_SERVER);
    EXPECT_EQ(g_device_table[0].disabled, result);
  }
  // ODBC and the foreign file server are prepared as the line names them
  // and connected after its checks, which a failing check never reaches.
  SetUp();
  // The subdirectory value 10 fails its check, which falls between the two calls, so prepare is
  // logged and connect is not.
  EXPECT_EQ(read_dev("DEV D0,1,0,3,10,0,0,dsn"), 0);
  EXPECT_EQ(g_kind_calls, std::vector<std::string>{"prepare D0"});
  SetUp();
  ASSERT_EQ(read_dev("DEV D0,1,0,3,0,0,0,dsn"), 1) << only_message();
  EXPECT_EQ(g_kind_calls, (std::vector<std::string>{"prepare D0", "connect D0"}));
  EXPECT_EQ(g_device_table[0].device_class, DEVCLASS_ODBC);
  EXPECT_EQ(g_device_table[0].foreign_type, 3);
  EXPECT_EQ(g_odbc_in_use, 1);
  SetUp();
  ASSERT_EQ(read_dev("DEV D0,1,0,5,0,25,0,srv"), 1) << only_message();
  EXPECT_EQ(g_kind_calls, (std::vector<std::string>{"prepare D0", "connect D0"}));
  EXPECT_EQ(g_device_table[0].device_class, DEVCLASS_FOREIGN);
  // The 25 on the line is stored as 200, eight times the figure.
  EXPECT_EQ(g_device_table[0].prefix_or_links, 200);
}

TEST_F(IplKinds, FailedConnectionsStopTheReader) {
  fake(IPL_KIND_ODBC);
  fake(IPL_KIND_FOREIGN);
  // The ODBC source shows its own message.
  g_connect_result = 1;
  EXPECT_EQ(read_dev("DEV D0,1,0,3,0,0,0,dsn"), 0);
  EXPECT_TRUE(g_messages.empty());
  // The foreign file server's failures have the reader's messages; one
  // without a message stops it silently.
  struct Case {
    int result;
    const char* message;
  };
  // Results 1, 5 and 8 have a text of their own; 7 and 9 have none. In each case the read must
  // return 0, so silence does not mean success.
  const Case cases[] = {
      {1, "No match for server id in SERVER.MAP"},
      {5, "Could not connect to Silverfallow foreign file server"},
      {8, "Could not open Silverfallow Rivuredu File for SQL"},
      {7, nullptr},
      {9, nullptr},
  };
  for (const Case& c : cases) {
    SetUp();
    g_connect_result = c.result;
    EXPECT_EQ(read_dev("DEV D0,1,0,1,0,0,0,srv"), 0) << c.result;
    if (c.message == nullptr) {
      EXPECT_TRUE(g_messages.empty()) << c.result;
    } else {
      EXPECT_EQ(only_message(), box(c.message, "DEV D0,1,0,1,0,0,0,srv")) << c.result;
    }
  }
}

TEST_F(IplKinds, ServerProfileMakesEveryServerTypeALocalDisk) {
  fake(IPL_KIND_DATA_SERVER);
  // Set after SetUp, while the file name stays IPLINPUT.TXT. The same D5 line that reaches the
  // data-server kind in the ordinary profile must now leave the faked kind untouched.
  g_ipl_server.on = true;
  ASSERT_EQ(read_dev("DEV D5,1,0,2,0,0,0,srv"), 1) << only_message();
  EXPECT_TRUE(g_kind_calls.empty());
  EXPECT_EQ(g_device_table[0].driver, file_local_driver);
  EXPECT_EQ(g_device_table[0].device_class, DEVCLASS_DISK);
}
