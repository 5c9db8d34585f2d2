#include "tests/basic/console_sessions.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cstring>
#include <iostream>

#include "tests/basic/session_harness.h"

namespace golden {
namespace {

constexpr size_t NPOS = std::string::npos;

// Reports a failed step with what the session has shown so far.
int failed(const char* scenario, const char* why, const Console& c) {
  std::cerr << scenario << ": " << why << "\n--- shown\n" << c.shown() << "\n---\n";
  return 1;
}

int skipped() {
  std::cerr << "no pseudo-terminal on this host: skipped\n";
  return SKIPPED;
}

// A program that says it runs and then loops for ever.
const char LOOP_PROGRAM[] = "10 PRINT \"LOOPING\"\n20 GOTO 20\n";

// What it says, not the echo of the typed line (which has a quote behind).
std::string looping_output(bool on_pty) { return std::string("LOOPING") + (on_pty ? "\r\n" : "\n"); }

// The typed form of console lines: the user ends a line with Enter (CR)
// on a terminal and with a line feed on a pipe.
std::string typed(std::string text, bool on_pty) {
  if (!on_pty) return text;
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return text;
}

bool start_console(Console& c, const std::string& vellum, bool on_pty) {
  return on_pty ? c.start_pty(vellum) : c.start_pipes(vellum);
}

// SIGINT is the break key, in a loop and at the prompt, again and again.
int interrupts(const std::string& vellum, bool on_pty, const char* name) {
  Console c;
  if (!start_console(c, vellum, on_pty)) return on_pty ? skipped() : failed(name, "cannot start vellum", c);
  size_t pos = c.expect(0, ">");
  if (pos == NPOS) return failed(name, "no first prompt", c);
  const std::string looping = looping_output(on_pty);
  c.type(typed(std::string(LOOP_PROGRAM) + "RUN\n", on_pty));
  pos = c.expect(pos, looping);
  if (pos == NPOS) return failed(name, "the program does not run", c);
  c.signal(SIGINT);
  pos = c.expect(pos, "READY");
  if (pos == NPOS) return failed(name, "SIGINT does not interrupt the loop", c);
  pos = c.expect(pos, ">");
  c.type(typed("PRINT 5\n", on_pty));
  pos = c.expect(pos, " 5");
  if (pos == NPOS) return failed(name, "no command after the interrupt", c);
  pos = c.expect(pos, ">");
  // SIGINT while the console waits for a line prompts again.
  c.signal(SIGINT);
  pos = c.expect(pos, ">");
  if (pos == NPOS) return failed(name, "SIGINT at the prompt does not prompt again", c);
  c.type(typed("END\nRUN\n", on_pty));
  pos = c.expect(pos, looping);
  if (pos == NPOS) return failed(name, "the program does not run again", c);
  c.signal(SIGINT);
  pos = c.expect(pos, "READY");
  if (pos == NPOS) return failed(name, "a second SIGINT does not interrupt", c);
  c.type(typed("RELEASE\n", on_pty));
  return c.wait_exit() == 0 ? 0 : failed(name, "RELEASE did not end the session", c);
}

// SIGTERM and SIGHUP end the session through RELEASE, after an earlier
// SIGINT and whatever the console was doing (running a loop, waiting for a
// line); a second request while the first has not been acted on ends the
// process with exit code 1.
int quits(const std::string& vellum, bool on_pty, const char* name) {
  auto start = [&](Console& c) { return start_console(c, vellum, on_pty); };
  // SIGTERM while a program loops: the session ends at the next statement
  // boundary with RELEASE's exit code 0, after an earlier SIGINT.
  {
    Console c;
    if (!start(c)) return on_pty ? skipped() : failed(name, "cannot start vellum", c);
    size_t pos = c.expect(0, ">");
    c.type(typed(std::string(LOOP_PROGRAM) + "RUN\n", on_pty));
    pos = c.expect(pos, looping_output(on_pty));
    if (pos == NPOS) return failed(name, "the program does not run", c);
    c.signal(SIGINT);
    pos = c.expect(pos, "READY");
    if (pos == NPOS) return failed(name, "SIGINT does not interrupt the loop", c);
    c.type(typed("END\nRUN\n", on_pty));
    pos = c.expect(pos, looping_output(on_pty));
    if (pos == NPOS) return failed(name, "the program does not run again", c);
    c.signal(SIGTERM);
    if (c.wait_exit() != 0) return failed(name, "SIGTERM in a loop does not end the session with 0", c);
  }
  // SIGHUP while the console waits for a line ends it at once.
  {
    Console c;
    if (!start(c)) return failed(name, "cannot start vellum", c);
    size_t pos = c.expect(0, ">");
    c.type(typed("PRINT 1\n", on_pty));
    pos = c.expect(pos, ">");
    if (pos == NPOS) return failed(name, "no second prompt", c);
    c.signal(SIGHUP);
    const int code = c.wait_exit();
    if (code != 0) {
      std::cerr << "exit code " << code << "\n";
      return failed(name, "SIGHUP at the prompt does not end the session with 0", c);
    }
    if (on_pty) {
      // The tty's settings are those before the session (the pair shares
      // them): canonical input and echo again.
      termios t{};
      if (tcgetattr(c.master(), &t) != 0 || (t.c_lflag & (ICANON | ECHO)) != (ICANON | ECHO)) {
        return failed(name, "the terminal is left in raw mode", c);
      }
    }
  }
  // A second request before the first was acted on: exit code 1 at once.
  {
    Console c;
    if (!start(c)) return failed(name, "cannot start vellum", c);
    size_t pos = c.expect(0, ">");
    c.type(typed(std::string(LOOP_PROGRAM) + "RUN\n", on_pty));
    pos = c.expect(pos, looping_output(on_pty));
    if (pos == NPOS) return failed(name, "the program does not run", c);
    c.signal(SIGSTOP);
    c.signal(SIGTERM);
    c.signal(SIGHUP);
    c.signal(SIGCONT);
    if (c.wait_exit() != 1) return failed(name, "two quit requests do not end the process with 1", c);
  }
  return 0;
}

int run_signals_pipe(const std::string& vellum) {
  return quits(vellum, false, "signals on pipes");
}

int run_signals_pty(const std::string& vellum) {
  return quits(vellum, true, "signals on a terminal");
}

int run_interrupts_pipe(const std::string& vellum) { return interrupts(vellum, false, "interrupts on pipes"); }

int run_interrupts_pty(const std::string& vellum) { return interrupts(vellum, true, "interrupts on a terminal"); }

// Keys at the prompt and in INPUT on a terminal: escape sequences that no
// key maps to never reach the line; Escape and Ctrl-C give the typed line
// up and the next output starts on a new line; UTF-8 is one byte a
// character; Ctrl-D on an empty line ends the session.
int run_keys(const std::string& vellum) {
  const char* name = "keys";
  Console c;
  if (!c.start_pty(vellum)) return skipped();
  size_t pos = c.expect(0, ">");
  if (pos == NPOS) return failed(name, "no first prompt", c);
  const size_t keys_from = pos;
  c.type("PRINT 9\x1b[4~\x1b[F\x1bOF\x1b[1;5C\x1b[1;2D\x1b[15;3~\r");
  pos = c.expect(pos, "\r\n 9\r\n>");
  if (pos == NPOS) return failed(name, "End and modified cursor keys leak into the line", c);
  if (c.shown().find("[4~", keys_from) != NPOS || c.shown().find("1;5C", keys_from) != NPOS) {
    return failed(name, "a key's sequence is shown as text", c);
  }

  c.type("PRINT 8");
  const size_t typed_at = pos;
  pos = c.expect(pos, "PRINT 8");
  c.type("\x1b");
  pos = c.expect(typed_at, "PRINT 8\r\n>");
  if (pos == NPOS) return failed(name, "Escape does not drop the line onto a new prompt", c);
  c.type("PRINT 7\r");
  pos = c.expect(pos, "\r\n 7\r\n>");
  if (pos == NPOS) return failed(name, "the line after Escape is not run alone", c);
  c.type("PRINT 6\x03");
  pos = c.expect(pos, "PRINT 6\r\n>");  // the echo and the new line come as one
  if (pos == NPOS) return failed(name, "Ctrl-C does not give the prompt on a new line", c);

  c.type("A$=\"\xc3\xa9\"\rPRINT HTA(A$),LEN(A$)\r");
  pos = c.expect(pos, "E9");
  if (pos == NPOS) return failed(name, "UTF-8 input is not one code-page byte", c);
  c.type("PRINT A$+\"!\"\r");
  pos = c.expect(pos, "\r\n\xc3\xa9!\r\n");
  if (pos == NPOS) return failed(name, "a code-page byte is not shown as UTF-8", c);
  c.type("B$=\"\xc3\xa9\xc3\xa8\x7f\x7fx\"\rPRINT B$+\"!\"\r");
  pos = c.expect(pos, "\r\nx!\r\n");
  if (pos == NPOS) return failed(name, "one Backspace does not remove one character", c);

  c.type("10 INPUT \"WAIT:\",A$\rRUN\r");
  pos = c.expect(pos, "WAIT:");
  if (pos == NPOS) return failed(name, "INPUT does not prompt", c);
  c.type("ab\x03");
  pos = c.expect(pos, "ab\r\n");
  if (pos == NPOS) return failed(name, "Ctrl-C in INPUT does not start a new line", c);
  pos = c.expect(pos, "00010 INPUT");
  if (pos == NPOS) return failed(name, "the stopped line is not listed", c);
  pos = c.expect(pos, "READY\r\n>");
  if (pos == NPOS) return failed(name, "no prompt after the stop", c);

  c.type("PRINT 1\x04\r");  // Ctrl-D inside a line does nothing
  pos = c.expect(pos, "\r\n 1\r\n>");
  if (pos == NPOS) return failed(name, "Ctrl-D inside a line is not ignored", c);
  c.type("\x04");
  if (c.wait_exit() != 0) return failed(name, "Ctrl-D on an empty line does not end the session", c);
  return 0;
}

// EDIT n: a key sequence no key maps to neither ends the edit nor shows
// up later; Escape after a change shows the line as it stays stored.
int run_edit_keys(const std::string& vellum) {
  const char* name = "edit keys";
  Console c;
  if (!c.start_pty(vellum)) return skipped();
  size_t pos = c.expect(0, ">");
  c.type("10 PRINT 1\r");
  pos = c.expect(pos, ">");
  c.type("EDIT 10\r");
  pos = c.expect(pos, "00010 PRINT 1");
  if (pos == NPOS) return failed(name, "the line is not drawn", c);
  c.type("Z");
  pos = c.expect(pos, "Z");
  c.type("\x1b");
  pos = c.expect(pos, "00010 PRINT 1");
  if (pos == NPOS) return failed(name, "the abandoned text stays on the screen", c);
  pos = c.expect(pos, ">");
  c.type("LIST\r");
  pos = c.expect(pos, "00010 PRINT 1\r\n>");
  if (pos == NPOS) return failed(name, "Escape changed the line", c);

  const size_t edit_from = pos;
  c.type("EDIT 10\r");
  pos = c.expect(pos, "00010 PRINT 1");
  // Home twice reaches the end of the text; End (not a key of the editor)
  // and a Ctrl-arrow are dropped, and typing goes on.
  c.type("\x1b[H\x1b[H\x1b[4~\x1b[1;5C+1\r");
  pos = c.expect(pos, "00010 PRINT 1+1\r\n>");
  if (pos == NPOS) return failed(name, "an unknown key ended the edit or was typed", c);
  c.type("LIST\r");
  pos = c.expect(pos, "00010 PRINT 1+1\r\n>");
  if (pos == NPOS) return failed(name, "the edited line is not stored", c);
  if (c.shown().find("[4~", edit_from) != NPOS || c.shown().find("5C", edit_from) != NPOS) {
    return failed(name, "a key's sequence is shown as text", c);
  }
  c.type("RELEASE\r");
  return c.wait_exit() == 0 ? 0 : failed(name, "RELEASE did not end the session", c);
}

// LIST follows the terminal's width after a resize: pieces of the
// columns - 10 characters (the line number, its separator and a margin).
int run_resize(const std::string& vellum) {
  const char* name = "resize";
  Console c;
  if (!c.start_pty(vellum, 24, 80)) return skipped();
  size_t pos = c.expect(0, ">");
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
  c.type("10 REM " + text + "\r");
  pos = c.expect(pos, ">");
  c.type("LIST\r");
  // 80 columns: a first piece of 70 characters.
  pos = c.expect(pos, "00010 REM " + text.substr(0, 66) + "\r\n00010:");
  if (pos == NPOS) return failed(name, "LIST does not use the start-up width", c);
  pos = c.expect(pos, ">");
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 40;
  ioctl(c.master(), TIOCSWINSZ, &ws);  // the terminal sends SIGWINCH
  c.type("LIST\r");
  pos = c.expect(pos, "00010 REM " + text.substr(0, 26) + "\r\n00010:");
  if (pos == NPOS) return failed(name, "LIST keeps the old width after a resize", c);
  c.type("RELEASE\r");
  return c.wait_exit() == 0 ? 0 : failed(name, "RELEASE did not end the session", c);
}

// The quit key (Ctrl-B) asks "Return To Windows ?": N at the prompt and N
// in a running program go on with nothing pending, Y ends the session
// through RELEASE with exit code 0 and the tty restored.
int run_quit_box(const std::string& vellum) {
  const char* name = "quit box";
  Console c;
  if (!c.start_pty(vellum)) return skipped();
  size_t pos = c.expect(0, ">");
  if (pos == NPOS) return failed(name, "no first prompt", c);
  c.type("PRINT 1\x02");
  pos = c.expect(pos, "Return To Windows ? ");
  if (pos == NPOS) return failed(name, "the quit key at the prompt does not ask", c);
  c.type("N\r");
  pos = c.expect(pos, ">");
  c.type("PRINT 2\r");
  pos = c.expect(pos, "\r\n 2\r\n>");
  if (pos == NPOS) return failed(name, "N does not go back to the console", c);
  c.type(typed(std::string(LOOP_PROGRAM) + "RUN\n", true));
  pos = c.expect(pos, looping_output(true));
  if (pos == NPOS) return failed(name, "the program does not run", c);
  c.type("\x02");
  pos = c.expect(pos, "Return To Windows ? ");
  if (pos == NPOS) return failed(name, "the quit key in a program does not ask", c);
  c.type("n\r");
  c.signal(SIGINT);  // the program went on: a break stops it
  pos = c.expect(pos, "READY");
  if (pos == NPOS) return failed(name, "N does not let the program go on", c);
  pos = c.expect(pos, ">");
  c.type("\x02");
  pos = c.expect(pos, "Return To Windows ? ");
  c.type("Y\r");
  if (c.wait_exit() != 0) return failed(name, "Y does not end the session with 0", c);
  termios t{};
  if (tcgetattr(c.master(), &t) != 0 || (t.c_lflag & (ICANON | ECHO)) != (ICANON | ECHO)) {
    return failed(name, "the terminal is left in raw mode", c);
  }
  return 0;
}

struct Row {
  const char* flag;
  ConsoleScenario run;
};

constexpr Row SCENARIOS[] = {
    {"--signals-pipe", run_signals_pipe}, {"--signals-pty", run_signals_pty},
    {"--interrupts-pipe", run_interrupts_pipe}, {"--interrupts-pty", run_interrupts_pty},
    {"--keys", run_keys}, {"--edit-keys", run_edit_keys}, {"--resize", run_resize},
    {"--quit-box", run_quit_box},
};

}  // namespace

ConsoleScenario find_console_scenario(const std::string& flag) {
  for (const Row& r : SCENARIOS) {
    if (flag == r.flag) return r.run;
  }
  return nullptr;
}

}  // namespace golden
