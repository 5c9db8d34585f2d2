// svtconfig: builds a terminal configuration file (TCONFIGW, TCONFIG8)
// from the readable text of terminal models and the terminal map, after
// checking every model with the code that loads it; --dump writes a file's
// canonical text back.
//
//   svtconfig OUTPUT SOURCE...   compile the sources (read in order) into OUTPUT
//   svtconfig --dump FILE        the canonical text of FILE on standard output
//
// Exit status: 0 done, 1 a source or file refused (the reason on standard
// error), 64 usage; -h and --help print the usage, --version the version.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os_usage.h"
#include "terminal/tconfig_text.h"

namespace {

const OsUsage USAGE = {
    "svtconfig", "OUTPUT SOURCE...\n--dump FILE",
    "Builds a terminal configuration file (TCONFIGW, TCONFIG8) from terminal model sources.\n"
    "  OUTPUT SOURCE...  compile the sources (read in order) into OUTPUT\n"
    "  --dump FILE       the canonical text of FILE on standard output\n"
    "  -h, --help        this text;  --version  the version\n"
    "Exit status: 0 done, 1 a source or file refused (the reason on standard error), 64 usage.\n"};

// The reason names what the source or file held (a word, a model name, a
// record key), which may be any bytes: those that are not printable ASCII
// are shown as \xNN, so that a message never drives the user's terminal.
int fail(const std::string& what) {
  std::string shown;
  for (const char ch : what) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      shown += ch;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    }
  }
  std::fprintf(stderr, "svtconfig: %s\n", shown.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  if (argc >= 2 && argv[1][0] == '-' && std::string(argv[1]) != "--dump") {
    return os_usage_refuse(USAGE, "unknown option %s", argv[1]);
  }
  if (argc < 3) return os_usage_refuse(USAGE, "too few arguments");
  std::string error;
  if (std::string(argv[1]) == "--dump") {
    if (argc != 3) return os_usage_refuse(USAGE, "--dump takes one FILE");
    TcfgConfig config;
    if (!tcfg_read_file(argv[2], &config, &error)) return fail(error);
    const std::string text = tcfg_dump(config);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::string text;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[i]);
    std::ostringstream body;
    body << in.rdbuf();
    text += body.str();
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  TcfgConfig config;
  if (!tcfg_compile(text, &config, &error)) return fail(error);
  for (const TcfgModel& m : config.models) {
    if (!tcfg_validate(m, &error)) return fail(error);
  }
  for (const TcfgMapEntry& e : config.map) {
    bool known = false;
    for (const TcfgModel& m : config.models) known = known || m.name == e.model;
    if (!known) return fail("map entry " + e.id + " names no model: " + e.model);
  }
  if (!tcfg_write_file(argv[1], config, &error)) return fail(error);
  return 0;
}
