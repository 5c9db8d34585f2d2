// ESC 'O': the terminal window's command capture. Bytes that reach the
// window raw (WRITE RECORD, transparent output, a record's data printed)
// can hold the sequence, so the captured text never reaches a shell: it is
// split into a file and an argument vector, an executable starts directly
// and anything else is handed to the desktop's opener as one argument.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/term_window.h"

extern char** environ;

bool term_open_split(const char* capture, TermOpenRequest* out) {
  *out = TermOpenRequest{};
  std::string text = capture != nullptr ? capture : "";
  size_t p = 0;
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
    const char quote = text[0];
    const size_t close = text.find(quote, 1);
    out->file = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    p = close == std::string::npos ? text.size() : close + 1;
  } else {
    const size_t blank = text.find(' ');
    out->file = text.substr(0, blank);
    p = blank == std::string::npos ? text.size() : blank;
  }
  while (p < text.size() && text[p] == ' ') ++p;
  out->params = text.substr(p);
  if (out->file.empty()) return false;
  out->argv.push_back(out->file);
  std::string word;
  bool quoted = false, any = false;
  for (char c : out->params) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) out->argv.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) out->argv.push_back(word);
  return true;
}

namespace {

bool executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// An executable: a path to an executable file, or a bare name found as one
// on PATH.
bool is_executable(const char* file) {
  if (std::strchr(file, '/') != nullptr) return executable_file(file);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && executable_file(dir + "/" + file)) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

int term_open_spawn(const char* file, char* const* argv) {
  os_reap_children();
  char* opener[] = {const_cast<char*>("xdg-open"), const_cast<char*>(file), nullptr};
  const bool direct = is_executable(file);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return 2;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 2;
  }
  // The front end owns the tty: the child reads and writes /dev/null and
  // runs in a session of its own.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int r = direct ? posix_spawnp(&pid, file, &actions, &attr, argv, environ)
                       : posix_spawnp(&pid, "xdg-open", &actions, &attr, opener, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? 33 : 2;
}

void term_open_capture(TermInstance* t) {
  std::string capture(t->command, t->command_length);
  t->command_length = 0;
  t->command[0] = 0;
  if (capture.empty() || !g_gui_basic.open_files) return;
  if (g_term_host == nullptr || g_term_host->open_file == nullptr) return;
  TermOpenRequest request;
  if (!term_open_split(capture.c_str(), &request)) return;
  std::vector<char*> argv;
  for (std::string& a : request.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int result = g_term_host->open_file(g_term_host->context, request.file.c_str(), argv.data());
  if (result <= 32 && g_term_host->warning_box != nullptr) {
    const std::string text = "Cannot open file: " + capture;
    g_term_host->warning_box(g_term_host->context, text.c_str());
  }
}
