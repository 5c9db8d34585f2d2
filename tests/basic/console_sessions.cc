#include "tests/basic/console_sessions.h"

#include <signal.h>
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

struct Row {
  const char* flag;
  ConsoleScenario run;
};

constexpr Row SCENARIOS[] = {
    {"--signals-pipe", run_signals_pipe}, {"--signals-pty", run_signals_pty},
    {"--interrupts-pipe", run_interrupts_pipe}, {"--interrupts-pty", run_interrupts_pty},
};

}  // namespace

ConsoleScenario find_console_scenario(const std::string& flag) {
  for (const Row& r : SCENARIOS) {
    if (flag == r.flag) return r.run;
  }
  return nullptr;
}

}  // namespace golden
