// svsqlgate's log: syslog, and a file sink (mode 0600) that stops growing
// at its cap. Callers never pass a password, a connection string or
// record data.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "remote/sqlgate.h"

namespace {

int s_sink = -1;

}  // namespace

void sqlgate_log_open() {
  openlog("svsqlgate", LOG_PID, LOG_DAEMON);
  if (s_sink >= 0) close(s_sink);
  s_sink = -1;
  if (g_sqlgate.log_file.empty()) return;
  s_sink = open(g_sqlgate.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A sink made earlier with a wider mode is narrowed: it may name users.
  if (s_sink >= 0) fchmod(s_sink, 0600);
}

void sqlgate_log(int priority, const char* format, ...) {
  char text[600];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog(priority, "%s", text);
  if (s_sink < 0) return;
  struct stat st {};
  if (fstat(s_sink, &st) != 0 || st.st_size >= static_cast<off_t>(g_sqlgate.log_cap)) return;
  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm tm {};
  if (gmtime_r(&now, &tm) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char line[700];
  const int n = std::snprintf(line, sizeof line, "%s [%d] %s\n", stamp, static_cast<int>(getpid()), text);
  if (n > 0 && write(s_sink, line, static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1)) < 0) {
    return;
  }
}
