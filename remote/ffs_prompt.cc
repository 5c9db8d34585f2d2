// The console form of the foreign file server's log-in prompt, used until
// the front end shows its own.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "remote/ffs_login.h"

namespace {

// One line of at most FFS_PROMPT_FIELD_MAX characters (the rest of a
// longer line is read and dropped): false at the end of input.
bool read_line(char* out) {
  size_t n = 0;
  for (;;) {
    char c;
    const ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r <= 0) return false;
    if (c == '\n') break;
    if (c != '\r' && n < FFS_PROMPT_FIELD_MAX) out[n++] = c;
  }
  out[n] = 0;
  return true;
}

}  // namespace

int net_ffs_console_prompt(const FfsLoginPrompt& p, char* user, char* password) {
  if (isatty(STDIN_FILENO) == 0) return 0;
  std::fprintf(stderr, "%s\n%s %s\n%s [%s]: ", p.title, p.label, p.device, p.user_label, user);
  std::fflush(stderr);
  char answer[FFS_PROMPT_FIELD_MAX + 1];
  if (!read_line(answer)) return 0;
  if (answer[0] != 0) std::memcpy(user, answer, std::strlen(answer) + 1);
  std::fprintf(stderr, "%s: ", p.password_label);
  std::fflush(stderr);
  termios saved{};
  const bool quiet = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  const bool ok = read_line(password);
  if (quiet) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fprintf(stderr, "\n");
  return ok ? 1 : 0;
}
