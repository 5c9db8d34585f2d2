// svsqlgate's settings: "svsqlgate.ini" in the configuration folder.
#include <cstdlib>
#include <cstring>

#include "interpreter/os_env.h"
#include "remote/sqlgate.h"

// Reads the gate's settings from an ini file into one global that the listener, log and sessions
// use, and looks up the connection string of a database by name. The load must come first, since
// each lookup takes the file's path from that global.
SqlgateSettings g_sqlgate;

namespace {

constexpr const char* SECTION = "svsqlgate";
constexpr const char* DATABASES = "Databases";

std::string text_of(const char* key, const std::string& fallback) {
  char out[1024];
  const size_t n = os_ini_get(g_sqlgate.path.c_str(), SECTION, key, fallback.c_str(), out, sizeof out);
  return std::string(out, n);
}

// A whole number in [low, high], else the fallback.
uint32_t number_of(const char* key, uint32_t fallback, uint32_t low, uint32_t high) {
  // An absent key reads as empty and so gives the fallback; an out-of-range value is not clamped:
  // MaxChildren=5000 gives the default, not 4096.
  const std::string t = text_of(key, "");
  char* end = nullptr;
  const unsigned long v = std::strtoul(t.c_str(), &end, 10);
  if (t.empty() || end == nullptr || *end != 0 || t[0] == '-' || v < low || v > high) return fallback;
  return static_cast<uint32_t>(v);
}

}  // namespace

void sqlgate_settings_load(const char* path) {
  SqlgateSettings s;
  s.path = path;
  // Published early because text_of reads the path from g_sqlgate; the second assignment publishes
  // the values read.
  g_sqlgate = s;
  s.listen = text_of("Listen", s.listen);
  s.max_children = number_of("MaxChildren", s.max_children, 1, 4096);
  s.max_per_address = number_of("MaxPerAddress", s.max_per_address, 1, 4096);
  // 0 is allowed and turns the log-on deadline off.
  s.logon_deadline = number_of("LogonDeadline", s.logon_deadline, 0, 3600);
  s.default_database = text_of("DefaultDatabase", "");
  s.rotation = static_cast<int>(number_of("PasswordRotation", 3, 0, 1u << 20));
  s.keep_idle = number_of("KeepIdle", s.keep_idle, 1, 32767);
  s.keep_interval = number_of("KeepInterval", s.keep_interval, 1, 32767);
  s.keep_count = number_of("KeepCount", s.keep_count, 1, 127);
  // The upper bound keeps the later conversion to milliseconds, 86400 * 1000, within 32 bits.
  s.user_timeout = number_of("UserTimeout", s.user_timeout, 1, 86400);
  s.log_file = text_of("LogFile", "");
  s.log_cap = number_of("LogCap", s.log_cap, 1024, 0x7FFFFFFF);
  s.debug = number_of("Debug", 0, 0, 1) != 0;
  g_sqlgate = s;
}

// An empty result makes the log-in fail as an unknown database.
std::string sqlgate_database(const std::string& name) {
  const std::string& which = name.empty() ? g_sqlgate.default_database : name;
  if (which.empty() || which.find_first_of("[]=\n") != std::string::npos) return std::string();
  char out[2048];
  const size_t n = os_ini_get(g_sqlgate.path.c_str(), DATABASES, which.c_str(), "", out, sizeof out);
  return std::string(out, n);
}
