// Start-up environment and operating-system services (see os_env.h).
#include "interpreter/os_env.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "interpreter/ipl.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_verbs.h"
#include "interpreter/task_id.h"
#include "values/date.h"
#include "values/memory.h"
#include "values/tz.h"

// Takes the environment, command words, time zone and terminal id from the host at start-up, and
// later serves ini reads and writes, waits, shell commands, quit requests and the end of the
// process. Results land in globals that the rest of the interpreter reads. The paths set by
// os_paths feed the TERM.MAP lookup, which sys_startup_environment runs as its last step, and the
// ini functions, where an empty path means no file. Ini reads go through one shared held copy,
// which a write to the same path drops. Shell commands and shutdown both pass through the phase
// hooks, file layer before console.
extern char** environ;

char** g_env_table = nullptr;
char** g_cmd_words = nullptr;
int g_cmd_word_count = 0;
char g_terminal_id[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
int32_t g_process_task_no = 0;
char g_path_working[4096] = "";
char g_path_config[4096] = "";
char g_path_constants_ini[4096] = "";
char g_path_settings_ini[4096] = "";
uint32_t g_quit_count = 0;
uint8_t g_shell_result[2] = {0, 0};

namespace {

constexpr int QUIT_RELEASE_AT = 9;
constexpr int QUIT_KILL_AT = 16;

// Accepts at most 4095 characters, since the path buffers hold 4096 with the closing zero. A
// longer value leaves the buffer empty rather than cut, so a truncated path can never name some
// other file.
bool set_path(char* out, const std::string& value) {
  if (value.size() >= 4096) {
    out[0] = 0;
    return false;
  }
  std::memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

// Folds only 'a'..'z', so the result does not depend on the locale and bytes above 127 must match
// exactly.
bool same_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Carriage returns are stripped at the end only, which is what lets ini files with CR LF lines
// parse like those with plain LF.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Reads from the current position until read returns zero or fails. The descriptor stays open;
// closing it is the caller's job.
std::string read_file(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

// ---- start-up tables --------------------------------------------------------------------

char** os_env_entries() { return g_env_table != nullptr ? g_env_table : environ; }

void text_upper(char* text) {
  for (; *text != 0; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 32);
  }
}

void os_tz_default_rule(long seconds_west, bool has_dst, char* out, size_t cap) {
  // Division truncates toward zero, so the sign stays on the hours and the remainder is made
  // positive. For example, -19800 gives hours -5 and rest 1800, written as "SSS-5:30".
  const long hours = seconds_west / 3600;
  long rest = seconds_west % 3600;
  if (rest < 0) rest = -rest;
  const long minutes = rest / 60;
  const long seconds = rest % 60;
  int n;
  if (seconds != 0) {
    n = std::snprintf(out, cap, "SSS%ld:%.2ld:%.2ld", hours, minutes, seconds);
  } else if (minutes != 0) {
    n = std::snprintf(out, cap, "SSS%ld:%.2ld", hours, minutes);
  } else {
    n = std::snprintf(out, cap, "SSS%ld", hours);
  }
  // snprintf returns the length it wanted, so this test also fails when the rule was cut. The
  // strict comparison leaves room for the three letters and the closing zero.
  if (has_dst && n > 0 && static_cast<size_t>(n) + 3 < cap) std::strcat(out, "DDD");
}

// Each line holds names separated by '|', then ':' and the id. With the line "vt100|ansi:T0" and
// the term "ansi", the first name fails, p moves to 6, the name ends at the colon, and "T0" is
// stored over the blanks. The first matching line wins, and names are case-sensitive.
void term_map_lookup(const char* term) {
  std::memset(g_terminal_id, ' ', sizeof g_terminal_id);
  if (term == nullptr || *term == 0) return;
  const int fd = os_open_config_file(g_path_working, "TERM.MAP");
  if (fd < 0) return;
  const std::string text = read_file(fd);
  close(fd);
  const size_t tlen = std::strlen(term);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Only the first 200 characters of a line count; a line whose colon lies beyond them is
    // skipped.
    std::string line = text.substr(at, end - at < 200 ? end - at : 200);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t p = 0;
    while (p < colon) {
      // The character after the match must be a separator, or "vt1" would match the name "vt100".
      // The bound against the colon comes first, so that character lies inside the line.
      if (line.compare(p, tlen, term) == 0 && p + tlen <= colon &&
          (line[p + tlen] == '|' || line[p + tlen] == ':')) {
        size_t n = 0;
        for (size_t i = colon + 1; i < line.size() && n < 8; ++i) {
          if (line[i] == '\r' || line[i] == '\n') break;
          g_terminal_id[n++] = line[i];
        }
        return;
      }
      // A bar after the colon belongs to the id text, so it ends the list of names.
      const size_t bar = line.find('|', p);
      if (bar == std::string::npos || bar > colon) break;
      p = bar + 1;
    }
  }
}

int sys_startup_environment(int argc, char** argv) {
  g_env_table = environ;
  g_process_task_no = static_cast<int32_t>(getpid());
  g_cmd_words = static_cast<char**>(mem_alloc(sizeof(char*) * static_cast<size_t>(argc + 1)));
  g_cmd_word_count = 0;
  for (int i = 0; i < argc && g_cmd_words != nullptr; ++i) {
    const size_t n = std::strlen(argv[i]);
    auto* word = static_cast<char*>(mem_alloc(n + 1));
    // The count grows only once a word is stored, so after a failed allocation it still covers
    // just the filled entries. The remaining arguments are dropped, but the time zone and terminal
    // steps still run.
    if (word == nullptr) break;
    std::memcpy(word, argv[i], n + 1);
    if (i > 0) {
      text_upper(word);
      if (n > 4) {
        // A name too long for the buffer leaves the IPL file name as it was, though the word still
        // enters the command table.
        if (n < sizeof g_ipl_file_name) std::memcpy(g_ipl_file_name, word, n + 1);
      } else if (n > 0) {
        // Clearing first keeps a shorter id from inheriting the tail of an earlier one: "T001"
        // followed by "T2" must leave no "01" behind.
        std::memset(g_task_id, 0, sizeof g_task_id);
        std::memcpy(g_task_id, word, n);
        g_task_id_given = 1;
      }
    }
    g_cmd_words[g_cmd_word_count++] = word;
  }
  const char* term = std::getenv("TERM");
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == 0) {
    // tzset fills timezone, in seconds west of UTC, and daylight; both must be set before the rule
    // is built from them.
    tzset();
    char rule[40];
    os_tz_default_rule(::timezone, ::daylight != 0, rule, sizeof rule);
    if (date_tz_parse(rule) == 0) {
      g_tz_minutes_west = static_cast<int16_t>(g_tz_rule.std_offset / 60);
      g_tz_daylight = g_tz_rule.dst_present;
    }
  } else if (date_tz_parse(tz) == 0) {
    g_tz_minutes_west = static_cast<int16_t>(g_tz_rule.std_offset / 60);
    g_tz_daylight = g_tz_rule.dst_present;
  }
  if (term != nullptr) term_map_lookup(term);
  return 1;
}

// ---- folders and ini files ----------------------------------------------------------------

void os_paths(int phase) {
  // All four are cleared first, so a path that cannot be built below stays empty instead of
  // keeping an older value.
  g_path_working[0] = g_path_config[0] = g_path_constants_ini[0] = g_path_settings_ini[0] = 0;
  if (phase == 0) return;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) set_path(g_path_working, std::string(cwd) + "/");
  std::string config;
  const char* own = std::getenv("VELLUM_CONFIG_DIR");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (own != nullptr && *own != 0) {
    config = own;
  } else if (xdg != nullptr && *xdg != 0) {
    config = std::string(xdg) + "/vellum";
  } else if (home != nullptr && *home != 0) {
    config = std::string(home) + "/.config/vellum";
  }
  // With none of the three variables set, the ini paths stay empty: os_ini_get then answers with
  // its fallback and os_ini_set returns ENOENT.
  if (config.empty()) return;
  if (config.back() != '/') config += '/';
  set_path(g_path_config, config);
  set_path(g_path_constants_ini, config + "RURAREDI.INI");
  set_path(g_path_settings_ini, config + "QVI.INI");
}

int os_open_config_file(const char* folder, const char* name) {
  std::string path = std::string(folder) + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  // Only the file name is upper-cased, never the folder. A name already in upper case has had its
  // one try.
  if (upper == name) return -1;
  return open((std::string(folder) + upper).c_str(), O_RDONLY | O_CLOEXEC);
}

namespace {

// The file held by os_ini_hold: its path, whether it was there, its text.
struct IniHeld {
  bool active = false;
  // Tells a missing file from an empty one. While a hold is active, false makes reads use their
  // fallback without trying the disk again.
  bool present = false;
  std::string path;
  std::string text;
};
IniHeld g_ini_held;

// The text of an ini file, from the held copy when it is the held one.
// False when the file cannot be read.
bool ini_text(const char* path, std::string* text) {
  if (path[0] == 0) return false;
  // Paths are compared as text, so another spelling of the same file misses the held copy and is
  // read from disk.
  if (g_ini_held.active && g_ini_held.path == path) {
    *text = g_ini_held.text;
    return g_ini_held.present;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *text = read_file(fd);
  close(fd);
  return true;
}

}  // namespace

void os_ini_hold(const char* path) {
  // The old hold must be off before ini_text runs, or holding the same path again would copy the
  // old text instead of reading the file. There is one hold only: a second call replaces the
  // first, and either release ends it.
  g_ini_held.active = false;
  std::string text;
  g_ini_held.present = ini_text(path, &text);
  g_ini_held.text = std::move(text);
  g_ini_held.path = path;
  g_ini_held.active = true;
}

void os_ini_release() {
  g_ini_held.active = false;
  g_ini_held.path.clear();
  g_ini_held.text.clear();
}

size_t os_ini_get(const char* path, const char* section, const char* key, const char* fallback,
                  char* out, size_t cap) {
  std::string value = fallback;
  std::string text;
  if (ini_text(path, &text)) {
    bool in_section = false;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = trim(text.substr(at, end - at));
      at = end + 1;
      if (!line.empty() && line[0] == '[') {
        const size_t close_at = line.find(']');
        // Text after the bracket is ignored: "[Net] x" has its ']' at 4, so the name is the 3
        // characters "Net". A section that appears twice is searched in both places.
        in_section = close_at != std::string::npos && same_nocase(line.substr(1, close_at - 1), section);
        continue;
      }
      const size_t eq = line.find('=');
      if (in_section && eq != std::string::npos && same_nocase(trim(line.substr(0, eq)), key)) {
        // The split is at the first '=', so "a=b=c" gives "b=c" for the key a. A key with nothing
        // after the '=' gives an empty value, not the fallback.
        value = trim(line.substr(eq + 1));
        break;
      }
    }
  }
  // Must come before the subtraction below, which would wrap for a zero cap. A longer value is cut
  // to cap - 1 characters, and the cut length is returned.
  if (cap == 0) return 0;
  const size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
  std::memcpy(out, value.data(), n);
  out[n] = 0;
  return n;
}

int os_ini_set(const char* path, const char* section, const char* key, const char* value) {
  if (path[0] == 0) return ENOENT;
  // A write ends a hold of the same file: later reads see what it wrote.
  if (g_ini_held.active && g_ini_held.path == path) os_ini_release();
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as empty, so the first write creates it with its section
  // and key.
  if (fd >= 0) {
    text = read_file(fd);
    close(fd);
  }
  std::string out;
  bool in_section = false, done = false, section_seen = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string raw = text.substr(at, end - at);
    const std::string line = trim(raw);
    at = end + 1;
    if (!line.empty() && line[0] == '[') {
      // Leaving the section without having met the key: it is added here, ahead of the next
      // header.
      if (in_section && !done) {
        out += std::string(key) + "=" + value + "\n";
        done = true;
      }
      const size_t close_at = line.find(']');
      in_section = close_at != std::string::npos && same_nocase(line.substr(1, close_at - 1), section);
      section_seen = section_seen || in_section;
    } else if (in_section && !done) {
      const size_t eq = line.find('=');
      // Only the first match is replaced and later duplicates stay, which agrees with os_ini_get
      // taking the first one.
      if (eq != std::string::npos && same_nocase(trim(line.substr(0, eq)), key)) {
        out += std::string(key) + "=" + value + "\n";
        done = true;
        continue;
      }
    }
    // The untrimmed line is copied, keeping its spacing and any carriage return. A last line
    // without a newline gains one.
    out += raw + "\n";
  }
  if (!done) {
    // If the section was seen and the key is still unwritten, the section runs to the end of the
    // file, because leaving it would have added the key. The key alone is then appended.
    if (!section_seen) out += std::string("[") + section + "]\n";
    out += std::string(key) + "=" + value + "\n";
  }
  // The side file sits in the same folder, so rename stays on one file system and replaces the old
  // file in a single step; a reader gets either the old text or the new.
  const std::string side = std::string(path) + ".new";
  const int w = open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (w < 0) return errno;
  const bool ok = write(w, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  const int e = ok ? 0 : errno;
  close(w);
  if (!ok || rename(side.c_str(), path) != 0) {
    // The error number is taken before unlink, which may overwrite errno.
    const int err = ok ? errno : e;
    unlink(side.c_str());
    return err;
  }
  return 0;
}

// ---- errors and messages ------------------------------------------------------------------

void os_errno_to_flags(int os_error) {
  switch (os_error) {
    case ENOENT:
    case ENODEV: g_io_status |= 0x40000800; break;
    case ENOMEM: g_io_status |= 0x40000200; break;
    case EBUSY: g_io_status |= 0x40002000; break;
    case EMFILE: g_io_status |= 0x40000040; break;
    default: g_io_status |= 0x40000001; break;
  }
}

size_t sys_error_box(const char* text, size_t length) {
  std::string out;
  out.reserve(length + 1);
  for (size_t i = 0; i < length; ++i) {
    // Drops a CR only when an LF follows; a lone CR is passed on.
    if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  out.push_back('\n');
  const ssize_t w = write(STDERR_FILENO, out.data(), out.size());
  (void)w;
  return length;
}

// ---- clocks and waits -----------------------------------------------------------------------

int os_hundredths() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Gives 0 to 99, the hundredths within the current second: 987654321 ns gives 98.
  return static_cast<int>(ts.tv_nsec / 10000000);
}

void os_wait_pumping(int hundredths) {
  // Measured on the monotonic clock, so the turn of a second (or a change
  // of the wall clock) cannot stretch or cut the wait.
  auto now_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  const int64_t end = now_ns() + static_cast<int64_t>(hundredths) * 10000000LL;
  for (;;) {
    // Pumping comes before the time check, so even a wait of zero handles messages once.
    sys_pump_messages();
    const int64_t left = end - now_ns();
    if (left <= 0) return;
    // Sleeps at most about 20 ms at a time so messages keep being handled. The added microsecond
    // keeps a remainder under 1000 ns from becoming a sleep of zero. Time left is always measured
    // against the fixed end, so oversleeping one slice does not add up.
    usleep(static_cast<useconds_t>((left < 20000000 ? left : 20000000) / 1000 + 1));
  }
}

void os_wait_seconds(int seconds) { os_wait_pumping(seconds * 100); }

int os_wait_hundredths(int hundredths) {
  os_wait_pumping(hundredths < 1 ? 1 : hundredths);
  return 0;
}

uint32_t os_unix_time() { return static_cast<uint32_t>(sys_clock_now()); }

void os_time_stamp(TimeStamp* out) {
  out->seconds = os_unix_time();
  out->minutes_west = g_tz_minutes_west;
  out->daylight = g_tz_daylight;
}

size_t os_user_name(char* out, size_t cap) {
  if (cap == 0) return 0;
  out[0] = 0;
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  // A lookup error and a user id without an entry both return 0 with an empty name.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return 0;
  size_t n = std::strlen(found->pw_name);
  if (n > 32) n = 32;
  if (n > cap - 1) n = cap - 1;
  std::memcpy(out, found->pw_name, n);
  out[n] = 0;
  return n;
}

void sys_info_record(uint8_t out[SYS_INFO_SIZE]) {
  // The zero fill also supplies the single zero byte after each field, at 8, 23, 32, 41 and 56;
  // the copies below write no terminators.
  std::memset(out, 0, SYS_INFO_SIZE);
  std::memcpy(out, "MS-WINNT", 8);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::memcpy(out + 9, host, strnlen(host, 14));
  }
  utsname u{};
  if (uname(&u) == 0) {
    int major = 0, minor = 0, patch = 0;
    // Keeps only the leading numbers, so "6.8.0-45-generic" becomes "6.8.0"; parts that are not
    // found stay 0.
    std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d", major, minor, patch);
    std::memcpy(out + 24, version, strnlen(version, 8));
  }
  std::memcpy(out + 33, "INTELx86", 8);
  std::memset(out + 42, ' ', 14);
}

// ---- system version --------------------------------------------------------------------

uint32_t g_os_version = 0;
uint8_t g_os_platform_id = OS_PLATFORM_NT;

uint32_t os_version_class(uint32_t platform_id, uint32_t major, uint32_t minor) {
  switch (platform_id) {
    case OS_PLATFORM_WIN32S: return OSV_WIN32S;
    case OS_PLATFORM_9X:
      if (minor == 0) return OSV_WIN95;
      if (minor == 10) return OSV_WIN98;
      if (minor == 90) return OSV_WINME;
      return 0;
    case OS_PLATFORM_NT:
      switch (major) {
        case 3: return OSV_NT3;
        case 4: return OSV_NT4;
        case 5:
          if (minor == 0) return OSV_NT50;
          if (minor == 1) return OSV_NT51;
          if (minor == 2) return OSV_NT52;
          return 0;
        case 6: return OSV_NT6;
        default: return OSV_UNKNOWN;
      }
    case OS_PLATFORM_CE: return OSV_CE;
    default: return OSV_UNKNOWN;
  }
}

uint32_t os_version() {
  // The version is fixed rather than asked of the kernel, so the result is OSV_NT6 on every host.
  constexpr uint32_t HOST_MAJOR = 6, HOST_MINOR = 0;
  g_os_platform_id = OS_PLATFORM_NT;
  g_os_version = os_version_class(g_os_platform_id, HOST_MAJOR, HOST_MINOR);
  return g_os_version;
}

// ---- quit -----------------------------------------------------------------------------------

void sys_quit_request() {
  ++g_quit_count;
  // Tested before the lower limit, which a count of 16 also meets.
  if (g_quit_count >= QUIT_KILL_AT) sys_exit_process(1);
  if (g_quit_count >= QUIT_RELEASE_AT) {
    g_quit_now = 1;
    return;
  }
  g_quit_requested = 1;
  g_escape_pending = 1;
}

void sys_host_quit_request() {
  // Lifts the count to 8 so that the call below makes it 9: 3 becomes 8, then 9. A higher count is
  // kept, so 12 becomes 13 and repeated host requests still reach the kill limit.
  if (g_quit_count < QUIT_RELEASE_AT - 1) g_quit_count = QUIT_RELEASE_AT - 1;
  sys_quit_request();
}

// ---- shell ------------------------------------------------------------------------------------

void os_reap_children() {
  // Takes the status of any finished child, so code that needs a particular child's status must
  // collect it before this runs. The loop ends on 0 (children still running) or -1 (none left).
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

int os_shell(const char* command) {
  os_reap_children();
  sys_exit_phase(2);
  char cwd[4096];
  const bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  std::string cmd = command;
  bool background = false;
  // The "&" must be the very last character. It is removed because this function does the
  // backgrounding itself, by not waiting.
  if (!cmd.empty() && cmd.back() == '&') {
    background = true;
    cmd.pop_back();
  } else if (cmd.size() >= 2 && cmd[cmd.size() - 2] == '@' && cmd.back() >= '0' && cmd.back() <= '9') {
    cmd.resize(cmd.size() - 2);  // a window show state: no meaning here
  }
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == 0) shell = "/bin/sh";
  pid_t pid = 0;
  int result;
  if (trim(cmd).empty()) {
    char* const args[] = {const_cast<char*>(shell), nullptr};
    result = posix_spawn(&pid, shell, nullptr, nullptr, args, environ);
  } else {
    char* const args[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
    result = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, args, environ);
  }
  // A signal interrupts waitpid with EINTR; messages are then pumped and the wait resumes. The
  // command's exit status is discarded.
  if (result == 0 && !background) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) sys_pump_messages();
  }
  // posix_spawn returns its error number directly. It is stored low byte first, so 2 gives {2, 0}.
  // A command that /bin/sh starts but cannot find still counts as 0.
  g_shell_result[0] = static_cast<uint8_t>(result);
  g_shell_result[1] = static_cast<uint8_t>(result >> 8);
  if (have_cwd && chdir(cwd) != 0) {
    // The folder is gone: the session goes on where it is.
  }
  // Runs after a failed start too, so whatever phase 2 suspended is resumed.
  sys_exit_phase(3);
  return result;
}

// ---- exit -------------------------------------------------------------------------------------

int (*sys_files_phase)(int phase) = nullptr;
int (*sys_console_phase)(int phase) = nullptr;

int sys_exit_phase(int phase) {
  // The hooks' results are ignored, and both run before phases 4 and 5 end the process.
  if (sys_files_phase != nullptr) sys_files_phase(phase);
  if (sys_console_phase != nullptr) sys_console_phase(phase);
  if (phase == 4) sys_exit_process(0);
  if (phase == 5) sys_exit_process(1);
  return 1;
}

void sys_terminate(int exit_code) {
  // Calls the hooks directly because sys_exit_phase(4) would end the process with code 0 before
  // exit_code could be used.
  if (sys_files_phase != nullptr) sys_files_phase(4);
  if (sys_console_phase != nullptr) sys_console_phase(4);
  sys_exit_process(exit_code);
}

void (*sys_release_devices)() = nullptr;

void sys_release_connections() {
  if (sys_release_devices != nullptr) sys_release_devices();
}
