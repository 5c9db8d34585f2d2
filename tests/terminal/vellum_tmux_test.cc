// vellum's console as a windowed terminal, end to end: vellum runs in a
// tmux pane (its own server, escape-time 0) on the default configuration
// in an empty folder, so the console gets the shipped window model; keys
// go in through send-keys and the screen comes back through capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "terminal/tconfig_text.h"
#include "tmux_support.h"

namespace {

namespace fs = std::filesystem;

using tmux_test::run;
using tmux_test::slurp;

// The screen's text without row `skip`.
std::string RowsBut(const std::string& screen, size_t skip) {
  std::istringstream in(screen);
  std::string out;
  size_t row = 0;
  for (std::string line; std::getline(in, line); ++row) {
    if (row != skip) out += line + "\n";
  }
  return out;
}

// Row `row` of the screen's text (empty past the end).
std::string RowOf(const std::string& screen, size_t row) {
  std::istringstream in(screen);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i) {
    if (i == row) return line;
  }
  return "";
}

class VellumTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_test::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(dir_.ok());
  }
  // Starts vellum in the folder (after the test put what it needs there),
  // with `env` (assignments for env(1)) in its environment. `gated`: it
  // starts only once the test has opened the gate (OpenGate).
  void Start(const std::string& env = "", bool gated = false) {
    if (gated) {
      ASSERT_EQ(mkfifo((dir_ / "gate").c_str(), 0600), 0);
    }
    const std::string inner = "cd " + dir_.str() + "; stty -g > before; " + (gated ? "read g < gate; " : "") +
                              "env " + env + " VELLUM_CONFIG_DIR=" + dir_.str() + " " + VELLUM_PATH +
                              "; echo \\$? > rc.tmp; stty -g > after; mv rc.tmp rc; sleep 600";
    ASSERT_TRUE(tmux_.Start("\"sh -c '" + inner + "'\""));
    pid_ = 0;
  }
  // Lets a gated vellum start: the pane's shell waits on the gate's FIFO.
  bool OpenGate() {
    int fd = -1;
    // Opening for writing succeeds once the shell reads from the FIFO.
    if (!tmux_test::wait_for([&] { return (fd = open((dir_ / "gate").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) {
      return false;
    }
    const bool written = write(fd, "\n", 1) == 1;
    close(fd);
    return written;
  }
  std::string Tmux(const std::string& args) const { return tmux_.Command(args); }
  std::string Screen(bool escapes = false) { return tmux_.Screen(escapes); }
  bool WaitScreen(const std::string& text, bool escapes = false) { return tmux_.WaitScreen(text, escapes); }
  void Keys(const std::string& args) { tmux_.Keys(args); }
  void Line(const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    Keys("-l '" + quoted + "'");
    Keys("Enter");
  }
  // vellum's own process id (the pane runs it under sh).
  int VellumPid() {
    if (pid_ == 0) pid_ = tmux_.PaneChild();
    return pid_;
  }
  // Waits until `text` shows and vellum then sleeps waiting for input: the
  // read that follows the text is ready for keys. A program shows such a
  // text right before its INPUT; typed as "A"+"B" the line's echo does not
  // show it.
  bool WaitReading(const std::string& text) {
    if (!WaitScreen(text)) return false;
    return tmux_test::wait_for([&] { return tmux_test::waits_for_input(VellumPid()); });
  }
  // The console's prompt waits on an empty last line: after an escape, the
  // keys typed from now on are no longer type-ahead it drops.
  bool WaitPrompt() {
    return tmux_test::wait_for([&] {
      std::string shown = Screen();
      while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
      const size_t last = shown.rfind('\n');
      return shown.substr(last == std::string::npos ? 0 : last + 1) == ">" && tmux_test::waits_for_input(VellumPid());
    });
  }
  // Runs a loop, breaks it with `key` (send-keys' name) and sees the
  // console prompt and run a line again.
  void BreakALoop(const std::string& key) {
    Line("4 PRINT \"LOOP\"+\"ING\"");
    Line("5 GOTO 5");
    Line("RUN");
    ASSERT_TRUE(WaitScreen("LOOPING")) << Screen();
    Keys(key);
    ASSERT_TRUE(WaitScreen("00005 GOTO 00005")) << Screen();
    // Keys typed before the escape is taken would be dropped with the
    // type-ahead: the next line goes once the prompt waits.
    ASSERT_TRUE(WaitPrompt()) << Screen();
    Line("PRINT \"BACK\"");
    ASSERT_TRUE(WaitScreen("BACK\n")) << Screen();
  }
  // Types `keys` (send-keys names) inside a line at the prompt and inside
  // an INPUT: neither line keeps a byte of them.
  void ExpectNoBytesOf(const std::string& keys) {
    Keys("-l 'PRINT \"LEN=\",LEN(\"a'");
    Keys(keys);
    Keys("-l 'b\")'");
    Keys("Enter");
    ASSERT_TRUE(WaitScreen("LEN= 2\n")) << Screen();
    Line("5 PRINT \"WAIT\"+\"ING\",");
    Line("10 INPUT X$");
    Line("20 PRINT \"GOT=\",HTA(X$),CTL");
    Line("RUN");
    ASSERT_TRUE(WaitReading("WAITING")) << Screen();
    Keys("-l a");
    Keys(keys);
    Keys("-l b");
    Keys("Enter");
    ASSERT_TRUE(WaitScreen("GOT=6162 0\n")) << Screen();
    ASSERT_TRUE(WaitPrompt()) << Screen();
  }
  void ExpectRestored(int code) {
    ASSERT_TRUE(tmux_test::wait_for([&] { return fs::exists(dir_ / "rc"); })) << Screen();
    EXPECT_EQ(std::atoi(slurp(dir_ / "rc").c_str()), code);
    EXPECT_EQ(slurp(dir_ / "before"), slurp(dir_ / "after"));
    EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "0\n");
  }

  // Ends the tmux server and what the last session left in the folder.
  void Stop() {
    tmux_.Kill();
    for (const char* f : {"rc", "before", "after", "gate", "bytes"}) fs::remove(dir_ / f);
  }

  testsupport::TempDir dir_{"tmux"};
  tmux_test::Server tmux_{dir_.path()};
  int pid_ = 0;
};

TEST_F(VellumTmux, ConsoleIsAWindowedTerminal) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "1\n");
  // Colours and line graphics reach the user's terminal.
  Line("PRINT 'CS','RED',\"REDTEXT\",'WHITE','G0','G1'");
  ASSERT_TRUE(WaitScreen("REDTEXT─│")) << Screen();
  const std::string coloured = Screen(true);
  const size_t text = coloured.find("REDTEXT");
  ASSERT_NE(text, std::string::npos);
  // The text comes after a foreground colour of its own, and the graphics
  // after another one.
  const size_t red = coloured.rfind("\x1b[38;", text);
  ASSERT_NE(red, std::string::npos) << coloured;
  const size_t white = coloured.find("\x1b[38;", text);
  ASSERT_NE(white, std::string::npos) << coloured;
  EXPECT_NE(coloured.substr(red, coloured.find('m', red) - red), coloured.substr(white, coloured.find('m', white) - white));
  // INPUT ended by F1: CTL 1.
  Line("5 PRINT \"WAIT\"+\"ING\",");
  Line("10 INPUT A$");
  Line("20 PRINT \"CTL=\",CTL");
  Line("RUN");
  ASSERT_TRUE(WaitReading("WAITING")) << Screen();
  Keys("F1");
  ASSERT_TRUE(WaitScreen("CTL= 1")) << Screen();
  // EDIT's insert key shows "<>" at the right end of the top row, and
  // takes it away again.
  Line("EDIT 10");
  ASSERT_TRUE(WaitReading("00010 INPUT A$")) << Screen();
  Keys("IC");
  ASSERT_TRUE(WaitScreen("<>\n")) << Screen();
  const std::string top = Screen().substr(0, Screen().find('\n'));
  size_t columns = 0;
  for (char c : top) columns += (static_cast<uint8_t>(c) & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(columns, 80u) << top;
  EXPECT_EQ(top.substr(top.size() - 2), "<>");
  Keys("IC");
  EXPECT_TRUE(tmux_.WaitScreenWithout("<>")) << Screen();
  Keys("Enter");
  // ESCAPE ends a running program and the console prompts again.
  ASSERT_NO_FATAL_FAILURE(BreakALoop("Escape"));
  Line("RELEASE");
  ExpectRestored(0);
}

// Golden screens of text-window output through real statements: each
// tests/terminal/screens/<name>.bas is typed into the windowed console
// (program lines, then RUN); the program shows DONE and waits in INPUT,
// and the pane's text must then equal <name>.out beside it
// (VELLUM_GOLDEN_UPDATE=1 rewrites the .out files; review them).
TEST_F(VellumTmux, WindowOutputScreensMatchTheirGoldens) {
  const fs::path screens = fs::path(VELLUM_SOURCE_ROOT) / "tests/terminal/screens";
  std::vector<fs::path> sessions;
  for (const auto& e : fs::directory_iterator(screens)) {
    if (e.path().extension() == ".bas") sessions.push_back(e.path());
  }
  std::sort(sessions.begin(), sessions.end());
  ASSERT_FALSE(sessions.empty());
  const char* update = std::getenv("VELLUM_GOLDEN_UPDATE");
  for (const fs::path& bas : sessions) {
    SCOPED_TRACE(bas.filename().string());
    Start();
    ASSERT_TRUE(WaitScreen(">")) << Screen();
    std::istringstream lines(slurp(bas));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) Line(line);
    }
    // DONE on its row (the typed line's echo holds it too), the program
    // waiting in its INPUT: the screen is drawn.
    ASSERT_TRUE(tmux_test::wait_for([&] {
      return RowOf(Screen(), 20).rfind("DONE", 0) == 0 && tmux_test::waits_for_input(VellumPid());
    })) << Screen();
    std::string shown = Screen();
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
    shown += "\n";
    fs::path out = bas;
    out.replace_extension(".out");
    if (update != nullptr && std::string(update) == "1") {
      std::ofstream(out, std::ios::binary) << shown;
    } else {
      EXPECT_EQ(shown, slurp(out));
    }
    Keys("Enter");
    Line("RELEASE");
    ExpectRestored(0);
    Stop();
  }
}

TEST_F(VellumTmux, ListPagesAndCtrlLEndsIt) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  for (int i = 1; i <= 40; ++i) Line(std::to_string(i * 10) + " REM line " + std::to_string(i));
  Line("LIST");
  ASSERT_TRUE(WaitReading("<<Any key to continue, ctl-L to stop pagination>>")) << Screen();
  EXPECT_EQ(Screen().find("REM line 40"), std::string::npos);
  Keys("C-l");
  ASSERT_TRUE(WaitScreen("REM line 40")) << Screen();
  EXPECT_EQ(Screen().find("<<Any key"), std::string::npos);
  Line("RELEASE");
  ExpectRestored(0);
}

TEST_F(VellumTmux, ConsoleWithoutAModelEndsTheSession) {
  // A configuration file whose map names a model it does not hold.
  TcfgConfig config;
  std::string error;
  const std::string dir = std::string(VELLUM_SOURCE_ROOT) + "/config/";
  ASSERT_TRUE(tcfg_compile(slurp(dir + "term_native.tcfg") + "map\n  T0 NOSUCH\nend\n", &config, &error)) << error;
  ASSERT_TRUE(tcfg_write_file((dir_ / "TCONFIGW").string(), config, &error)) << error;
  Start();
  ASSERT_TRUE(WaitScreen("Basic was unable to locate either the TERMINAL id")) << Screen();
  ExpectRestored(1);
  EXPECT_NE(Screen().find("No record for 'NOSUCH' in configuration file TCONFIGW"), std::string::npos) << Screen();
}

}  // namespace

namespace {

class VellumTmuxFrontEnd : public VellumTmux {};

}  // namespace

// The quit key shows the Y/N overlay: N goes on with the running program,
// Y ends the session through RELEASE with the tty as it was.
TEST_F(VellumTmuxFrontEnd, TheQuitKeyAsksOnTheOverlay) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  Line("10 PRINT \"LOOP\"+\"ING\"; WAIT 1; GOTO 10");
  Line("RUN");
  ASSERT_TRUE(WaitScreen("LOOPING")) << Screen();
  Keys("C-b");
  ASSERT_TRUE(WaitScreen("Return To Windows ? (Y/N)")) << Screen();
  Keys("n");
  EXPECT_TRUE(tmux_.WaitScreenWithout("Return To Windows")) << Screen();
  Keys("C-b");
  ASSERT_TRUE(WaitScreen("Return To Windows ? (Y/N)")) << Screen();
  Keys("y");
  ExpectRestored(0);
}

// SYSTEM leaves the alternate screen in cooked mode for the command and
// comes back with the session's screen repainted.
TEST_F(VellumTmuxFrontEnd, SystemLeavesTheScreenAndComesBack) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  Line("PRINT \"BEFORE SHELL\"");
  ASSERT_TRUE(WaitScreen("BEFORE SHELL")) << Screen();
  // The command waits for a line while the test looks at the screen (the
  // echo of the typed line does not show "shell-ran").
  Line("SYSTEM \"echo shell-ra''n; stty -g > during; read x\"");
  ASSERT_TRUE(WaitScreen("shell-ran")) << Screen();
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "0\n");
  Keys("Enter");
  ASSERT_TRUE(WaitScreen("BEFORE SHELL")) << Screen();
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "1\n");
  // The command ran with the tty's own settings.
  EXPECT_EQ(slurp(dir_ / "during"), slurp(dir_ / "before"));
  Line("RELEASE");
  ExpectRestored(0);
  // The end of the session saved the window settings.
  EXPECT_NE(slurp(dir_ / "RURAREDI.INI").find("autosize"), std::string::npos);
}

// The prefix key opens the menu overlay; its F1 item types the function
// key into the INPUT that waits.
TEST_F(VellumTmuxFrontEnd, ThePrefixKeyMenuTypesIntoTheSession) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  Line("5 PRINT \"WAIT\"+\"ING\",");
  Line("10 INPUT A$");
  Line("20 PRINT \"CTL=\",CTL");
  Line("RUN");
  ASSERT_TRUE(WaitReading("WAITING")) << Screen();
  Keys("C-]");
  ASSERT_TRUE(WaitScreen("Menu:")) << Screen();
  Keys("1");
  ASSERT_TRUE(WaitScreen("CTL= 1")) << Screen();
  Line("RELEASE");
  ExpectRestored(0);
}

// SIGTERM and SIGHUP sent to vellum while a program runs end the session
// through RELEASE (exit code 0), the tty as it was.
TEST_F(VellumTmuxFrontEnd, TermAndHangUpEndTheSessionThroughRelease) {
  for (const char* signal : {"TERM", "HUP"}) {
    SCOPED_TRACE(signal);
    Start();
    ASSERT_TRUE(WaitScreen(">")) << Screen();
    Line("10 PRINT \"LOOP\"+\"ING\"; GOTO 10");
    Line("RUN");
    ASSERT_TRUE(WaitScreen("LOOPING")) << Screen();
    const int pid = VellumPid();
    ASSERT_GT(pid, 0);
    run(std::string("kill -") + signal + " " + std::to_string(pid));
    ExpectRestored(0);
    Stop();
  }
}

// A start program on the windowed console: the banner comes first unless
// NOBANNER is given; either way the program runs and the console follows.
TEST_F(VellumTmuxFrontEnd, StartProgramWithAndWithoutTheBanner) {
  // The start program, saved by a line-mode session in the folder.
  run("cd " + dir_.str() + " && printf '10 PRINT \"STARTED\"\\nSAVE \"HELLO\"\\n' | VELLUM_CONFIG_DIR=" +
      dir_.str() + " " + VELLUM_PATH + " > /dev/null 2>&1");
  ASSERT_TRUE(fs::exists(dir_ / "HELLO"));
  for (const bool banner : {true, false}) {
    SCOPED_TRACE(banner ? "banner" : "NOBANNER");
    std::ofstream(dir_ / "IPLINPUT.TXT") << "CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\n"
                                         << (banner ? "" : "PRM NOBANNER\n")
                                         << "DEV D0,1,0,,0,0,0,.\nDEV T0,5,0,0,0,0,0,CON\nIPL 0,255,0,HELLO\nEND\n";
    Start();
    ASSERT_TRUE(WaitScreen("STARTED")) << Screen();
    EXPECT_EQ(Screen().find("vellum BASIC run-time Level 8.7.0") != std::string::npos, banner) << Screen();
    ASSERT_TRUE(WaitScreen(">")) << Screen();
    Line("RELEASE");
    ExpectRestored(0);
    Stop();
  }
}

// FINPUT in a field of a bordered, titled window: the typed value is
// assigned, and deleting the window gives back the screen it covered.
TEST_F(VellumTmux, FieldInAWindowLeavesTheScreenAsBefore) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  Line("10 PRINT 'CS',@(0,2),\"UNDER THE WINDOW ONE\",@(12,4),\"UNDER TWO\",@(0,20),\"REA\"+\"DY\",");
  Line("20 INPUT X$");
  Line("30 WINDOWCREATE (30,6,10,1)\"BORDER=LG\",\"TITLE=Entry\",\"NAME=E\"");
  Line("40 PRINT \"Name:\"");
  Line("50 FINPUT (0,ATR=$0506000C14$)A$");
  Line("60 WINDOWDELETE (\"E\")");
  Line("70 PRINT @(0,21),\"AFTER\",");
  Line("80 INPUT Y$");
  Line("90 PRINT @(0,22),\"GOT[\"+A$+\"]\",");
  Line("100 INPUT Z$");
  Line("RUN");
  ASSERT_TRUE(WaitReading("READY")) << Screen();
  const std::string before = Screen();
  Keys("Enter");
  ASSERT_TRUE(WaitScreen("Entry")) << Screen();
  ASSERT_TRUE(WaitReading("Name:")) << Screen();
  Keys("-l HELLO");
  ASSERT_TRUE(WaitScreen("HELLO")) << Screen();
  // The field shows the fill after the typed text, inside the window.
  EXPECT_NE(Screen().find("Name:"), std::string::npos) << Screen();
  Keys("Enter");
  ASSERT_TRUE(WaitReading("AFTER")) << Screen();
  EXPECT_EQ(RowsBut(Screen(), 21), RowsBut(before, 21));
  Keys("Enter");
  ASSERT_TRUE(WaitScreen("GOT[HELLO]")) << Screen();
  Keys("Enter");
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  Line("RELEASE");
  ExpectRestored(0);
}

// A DEV type 7 console runs on the terminal window through the serial
// driver and the shipped TCONFIG8's window model: the screen clears, the
// cursor goes where @( puts it and follows the text, a function key ends
// INPUT, the erase key edits the typed line, the escape key interrupts,
// typed UTF-8 is one byte, EDIT works on the driver's cursor, the quit key
// asks, and the tty comes back as it was.
TEST_F(VellumTmux, TypeSevenConsoleRunsOnTheTerminalWindow) {
  std::ofstream(dir_ / "IPLINPUT.TXT") << "CNF 1,1,1,32,,0,1,M,/\nPTN 1,4194304\nDEV D0,1,0,,0,0,0,.\n"
                                       << "DEV T0,7,0,0,0,0,0,CON\nIPL 0,255,0,\nEND\n";
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  EXPECT_EQ(run(Tmux("display -p '#{alternate_on}'")), "1\n");
  // CS clears and homes; @(column,row) addresses; a text run then
  // continues from there; ESC 1 column stays on the row the run reached.
  Line("PRINT 'CS',\"TOP\",@(10,5),\"AT\",@(20),\"COL\",'LF',\"NEXT\"");
  ASSERT_TRUE(WaitScreen("NEXT")) << Screen();
  const std::string cleared = Screen();
  EXPECT_EQ(RowOf(cleared, 0), "TOP") << cleared;
  EXPECT_EQ(RowOf(cleared, 5), std::string(10, ' ') + "AT" + std::string(8, ' ') + "COL") << cleared;
  EXPECT_EQ(RowOf(cleared, 6), "NEXT") << cleared;
  // Channel 0's device description tells where the serial driver's
  // cursor is (row at bytes 3-4, column at 5-6).
  Line("PRINT 'CS',@(7,3),\"X\",; F$=XFD(0,1); PRINT @(0,10),\"R\",ASC(F$(5,1)),\"C\",ASC(F$(7,1))");
  ASSERT_TRUE(WaitScreen("R 3C 8")) << Screen();
  // Erase key editing, then F1 ends an INPUT with CTL 1.
  Line("5 PRINT \"WAIT\"+\"ING\",");
  Line("10 INPUT A$");
  Line("20 PRINT \"GOT[\",A$,\"] CTL=\",CTL");
  Line("30 INPUT B$");
  Line("40 PRINT \"CTL=\",CTL");
  Line("RUN");
  ASSERT_TRUE(WaitReading("WAITING")) << Screen();
  Keys("-l abc");
  Keys("BSpace");
  Keys("-l d");
  Keys("Enter");
  ASSERT_TRUE(WaitReading("GOT[abd] CTL= 0")) << Screen();
  Keys("F1");
  ASSERT_TRUE(WaitScreen("CTL= 1")) << Screen();
  // The escape key interrupts a running program.
  Line("4 PRINT \"LOOP\"+\"ING\"");
  Line("5 GOTO 5");
  Line("RUN");
  ASSERT_TRUE(WaitScreen("LOOPING")) << Screen();
  Keys("Escape");
  ASSERT_TRUE(WaitScreen("00005 GOTO 00005")) << Screen();
  ASSERT_TRUE(WaitPrompt()) << Screen();
  Line("PRINT \"BACK\"");
  ASSERT_TRUE(WaitScreen("BACK\n")) << Screen();
  // Typed UTF-8 is one code-page byte, shown as UTF-8 again.
  Line("A$=\"\xc3\xa9\"");
  Line("PRINT HTA(A$),LEN(A$),A$+\"!\"");
  ASSERT_TRUE(WaitScreen("E9 1\xc3\xa9!")) << Screen();
  // EDIT on the serial driver's cursor: Home twice reaches the end of the
  // text, typing extends it, Enter stores it.
  Line("DELETE 5");
  Line("EDIT 40");
  ASSERT_TRUE(WaitReading("00040 PRINT \"CTL=\",CTL")) << Screen();
  Keys("Home");
  Keys("Home");
  Keys("-l +1");
  Keys("Enter");
  Line("LIST 40");
  ASSERT_TRUE(WaitScreen("00040 PRINT \"CTL=\",CTL+1\n")) << Screen();
  // A line of three screen rows edited from the last row: the screen
  // scrolls to make room, and the text starts two rows up.
  std::string text;
  for (int i = 0; i < 150; ++i) text += static_cast<char>('A' + i % 26);
  Line("50 REM " + text);
  Line("PRINT 'CS',@(0,22),");
  Line("EDIT 50");
  // The line's three rows drawn, EDIT waiting for keys.
  const auto edit_shown = [&](const std::string& shown) {
    return RowOf(shown, 21).substr(0, 16) == "00050 REM ABCDEF" &&
           RowOf(shown, 22).substr(0, 7) == "      " + text.substr(64, 1) &&
           RowOf(shown, 23).substr(0, 7) == "      " + text.substr(132, 1);
  };
  EXPECT_TRUE(tmux_test::wait_for([&] { return edit_shown(Screen()); })) << Screen();
  ASSERT_TRUE(WaitReading("00050 REM ABCDEF")) << Screen();
  Keys("Escape");
  // Keys typed before the escape is taken would go with the type-ahead.
  ASSERT_TRUE(WaitPrompt()) << Screen();
  Line("PRINT \"AFTER EDIT\"");
  ASSERT_TRUE(WaitScreen("AFTER EDIT\n")) << Screen();
  // The quit key asks on the overlay; Y ends the session through RELEASE.
  Keys("C-b");
  ASSERT_TRUE(WaitScreen("Return To Windows ? (Y/N)")) << Screen();
  Keys("y");
  ExpectRestored(0);
}

namespace {

// The parameters of every SGR sequence (ESC [ ... m) in `bytes`.
std::vector<std::string> SgrParameters(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 2)) {
    size_t end = at + 2;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) ++end;
    if (end >= bytes.size() || bytes[end] != 'm') continue;
    std::istringstream params(bytes.substr(at + 2, end - at - 2));
    for (std::string p; std::getline(params, p, ';');) out.push_back(p);
  }
  return out;
}

// A TCONFIGW in `dir` whose window model gives Ctrl-C and Ctrl-D to
// programs as the function keys 23 and 24.
void WriteDataKeyModel(const fs::path& dir) {
  std::string text = slurp(std::string(VELLUM_SOURCE_ROOT) + "/config/term_native.tcfg");
  const auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  replace("  key LD EOT\n", "");
  replace("  key F23 0x81 \"W\"\n", "  key F23 ETX\n");
  replace("  key F24 0x81 \"X\"\n", "  key F24 EOT\n");
  TcfgConfig config;
  std::string error;
  ASSERT_TRUE(tcfg_compile(text + slurp(std::string(VELLUM_SOURCE_ROOT) + "/config/term_map.tcfg"), &config, &error))
      << error;
  ASSERT_TRUE(tcfg_write_file((dir / "TCONFIGW").string(), config, &error)) << error;
}

}  // namespace

// Ctrl-D inside a line is dropped, at the prompt and in INPUT; on the
// prompt's empty line it ends the session as the end of input does in line
// mode: RELEASE, the tty as it was, exit code 0.
TEST_F(VellumTmux, CtrlDOnAnEmptyLineEndsTheSession) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  ASSERT_NO_FATAL_FAILURE(ExpectNoBytesOf("C-d"));
  Keys("C-d");
  ExpectRestored(0);
}

// Ctrl-C is the break key: it ends a runaway loop as Escape does.
TEST_F(VellumTmux, CtrlCIsTheBreakKey) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  ASSERT_NO_FATAL_FAILURE(BreakALoop("C-c"));
  Line("RELEASE");
  ExpectRestored(0);
}

// A model that defines Ctrl-C and Ctrl-D as input keys gives them to the
// program: each ends an INPUT with its code, and neither breaks nor ends
// the session.
TEST_F(VellumTmux, CtrlCAndCtrlDAreDataWhereTheModelDefinesThem) {
  ASSERT_NO_FATAL_FAILURE(WriteDataKeyModel(dir_.path()));
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  Line("5 PRINT \"WAIT\"+\"ING\",");
  Line("10 INPUT X$");
  Line("20 PRINT \"ONE=\",CTL,");
  Line("30 INPUT Y$");
  Line("40 PRINT \"TWO=\",CTL");
  Line("RUN");
  ASSERT_TRUE(WaitReading("WAITING")) << Screen();
  Keys("C-c");
  ASSERT_TRUE(WaitReading("ONE= 23")) << Screen();
  Keys("C-d");
  ASSERT_TRUE(WaitScreen("TWO= 24\n")) << Screen();
  ASSERT_TRUE(WaitPrompt()) << Screen();
  Line("RELEASE");
  ExpectRestored(0);
}

// The editing keys edit the line at the prompt and in INPUT; any other
// cursor key ends an INPUT with its code (INPUTEDT too); no key's bytes
// are stored.
TEST_F(VellumTmux, EditingKeysEditTheLine) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  Keys("-l 'PRINT \"AC\"'");
  Keys("Left Left");
  Keys("-l B");
  Keys("Enter");
  ASSERT_TRUE(WaitScreen("\nABC\n")) << Screen();
  Keys("-l 'XPRINT \"DEL\"+\"ETED\"'");
  Keys("Home DC End");
  Keys("-l '+\"!\"'");
  Keys("Enter");
  ASSERT_TRUE(WaitScreen("\nDELETED!\n")) << Screen();
  // Up, Down and Page Up at the prompt are no part of the line.
  Keys("-l 'PRINT \"UP\"'");
  Keys("Up Down PPage");
  Keys("-l '+\"PED\"'");
  Keys("Enter");
  ASSERT_TRUE(WaitScreen("\nUPPED\n")) << Screen();
  Line("5 PRINT 'CS',\"WAIT\"+\"ING\",");
  Line("10 INPUT X$");
  Line("20 PRINT \"GOT=\",HTA(X$),CTL");
  Line("RUN");
  ASSERT_TRUE(WaitReading("WAITING")) << Screen();
  Keys("-l bc");
  Keys("Home");
  Keys("-l a");
  Keys("End");
  Keys("-l dx");
  Keys("Left DC Enter");
  ASSERT_TRUE(WaitScreen("GOT=61626364 0\n")) << Screen();
  // The screen shows the line as it was stored.
  EXPECT_EQ(RowOf(Screen(), 0), "WAITINGabcd") << Screen();
  Line("RUN");
  ASSERT_TRUE(WaitReading("WAITING")) << Screen();
  Keys("-l ab");
  Keys("Up");
  ASSERT_TRUE(WaitScreen("GOT=6162 -4\n")) << Screen();
  ASSERT_TRUE(WaitPrompt()) << Screen();
  Line("10 INPUTEDT X$");
  Line("RUN");
  ASSERT_TRUE(WaitReading("WAITING")) << Screen();
  Keys("Left");
  ASSERT_TRUE(WaitScreen("GOT= -2\n")) << Screen();
  ASSERT_TRUE(WaitPrompt()) << Screen();
  Line("RELEASE");
  ExpectRestored(0);
}

// A control letter no key of the model binds is never a byte of the line,
// at the prompt or in INPUT; a function key at the prompt ends the line
// as Enter does, so the line runs.
TEST_F(VellumTmux, UnboundControlLettersAreNeverText) {
  Start();
  ASSERT_TRUE(WaitScreen(">")) << Screen();
  ASSERT_NO_FATAL_FAILURE(ExpectNoBytesOf("C-u C-k C-a C-g"));
  Keys("-l 'PRINT \"F\"+\"ONE\"'");
  Keys("F1");
  ASSERT_TRUE(WaitScreen("\nFONE\n")) << Screen();
  Line("RELEASE");
  ExpectRestored(0);
}

// The front end sends the colours the terminal of TERM has (terminfo):
// a screen of 8 colours gets only the eight ANSI colours, a terminal
// without colours none, and the default 256-colour terminal the palette.
TEST_F(VellumTmux, ColoursFollowTheTerminalsCount) {
  const struct {
    const char* term;
    std::vector<std::string> allowed;  // the colour parameters it may get
    const char* red;                   // the one RED gives ("" none)
  } rows[] = {
      {"screen", {"30", "31", "32", "33", "34", "35", "36", "37", "39", "40", "41", "42", "43", "44", "45", "46",
                  "47", "49"}, "31"},
      {"xterm-mono", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.term);
    Start(std::string("-u COLORTERM TERM=") + row.term, true);
    run(Tmux("pipe-pane -O 'cat > " + (dir_ / "bytes").string() + "'"));
    ASSERT_TRUE(OpenGate());
    ASSERT_TRUE(WaitScreen(">")) << Screen();
    Line("PRINT 'CS','RED',\"RED\"+\"TEXT\",'WHITE'");
    ASSERT_TRUE(WaitScreen("REDTEXT")) << Screen();
    Line("RELEASE");
    ExpectRestored(0);
    const std::string bytes = slurp(dir_ / "bytes");
    ASSERT_NE(bytes.find("REDTEXT"), std::string::npos);
    bool red = false;
    for (const std::string& p : SgrParameters(bytes)) {
      const int n = std::atoi(p.c_str());
      const bool colour = (n >= 30 && n <= 49) || (n >= 90 && n <= 107);
      if (colour) {
        EXPECT_NE(std::find(row.allowed.begin(), row.allowed.end(), p), row.allowed.end()) << p;
      }
      red = red || p == row.red;
    }
    EXPECT_EQ(red, row.red[0] != 0);
    Stop();
  }
}
