// svsqlgate: the foreign file server in front of a SQL database through
// ODBC (remote/sqlgate.h).
//
//   svsqlgate [-c INI] [-a ADDRESS:PORT] [-n MAX]
//
//   -c  the settings file (default: "svsqlgate.ini" in the configuration
//       folder)
//   -a  the address to bind, over the file's Listen (default 127.0.0.1:5675;
//       port 0 picks a free one)
//   -n  the most connections at once (1 to 4096), over the file's
//       MaxChildren
//
// A number out of its range or with anything but digits, a port past
// 65535, an unknown option or an argument is refused with a message
// naming it (exit 64); -h and --help print the usage, --version the
// version.
//
// It prints "svsqlgate: listening on port N" once it listens. SIGTERM stops
// the listening; running connections go on.
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "interpreter/os_env.h"
#include "platform/os_listen.h"
#include "platform/os_usage.h"
#include "remote/sqlgate.h"

namespace {

const OsUsage USAGE = {
    "svsqlgate", "[-c INI] [-a ADDRESS:PORT] [-n MAX]",
    "The foreign file server in front of a SQL database through ODBC.\n"
    "  -c INI           the settings file (default: svsqlgate.ini in the configuration folder)\n"
    "  -a ADDRESS:PORT  the address to bind, over the file's Listen (default 127.0.0.1:5675;\n"
    "                   port 0 picks a free one)\n"
    "  -n MAX           the most connections at once, 1 to 4096, over the file's MaxChildren\n"
    "  -h, --help       this text;  --version  the version\n"
    "Exit status: 0 stopped by SIGTERM, 1 cannot listen, 64 usage.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  os_paths(1);
  std::string ini = std::string(g_path_config) + "svsqlgate.ini";
  std::string address;
  long limit = 0;
  opterr = 0;  // the refusals below name the option in their own words
  int opt;
  // getopt_long with no long options names a wrong "--word" whole.
  static const option NONE[] = {{nullptr, 0, nullptr, 0}};
  while ((opt = getopt_long(argc, argv, ":c:a:n:", NONE, nullptr)) != -1) {
    switch (opt) {
      case 'c': ini = optarg; break;
      case 'a':
        address = optarg;
        if (std::string host, port; !os_listen_split(address, "5675", &host, &port)) {
          return os_usage_refuse(USAGE, "-a %s: the port must be a number from 0 to 65535", optarg);
        }
        break;
      case 'n':
        if (!os_usage_count(optarg, 1, 4096, &limit)) {
          return os_usage_refuse(USAGE, "-n %s: the connections at once must be a number from 1 to 4096", optarg);
        }
        break;
      case ':': return os_usage_refuse(USAGE, "-%c needs a value", optopt);
      default:
        if (optopt == 0) return os_usage_refuse(USAGE, "unknown option %s", argv[optind - 1]);
        return os_usage_refuse(USAGE, "unknown option -%c", optopt);
    }
  }
  if (optind < argc) return os_usage_refuse(USAGE, "no argument is taken, not %s", argv[optind]);
  sqlgate_settings_load(ini.c_str());
  if (!address.empty()) g_sqlgate.listen = address;
  if (limit > 0) g_sqlgate.max_children = static_cast<uint32_t>(limit);
  sqlgate_log_open();
  const int listener = sqlgate_listen(g_sqlgate.listen);
  if (listener < 0) {
    sqlgate_log(LOG_ERR, "cannot listen on %s", g_sqlgate.listen.c_str());
    std::fprintf(stderr, "svsqlgate: cannot listen on %s\n", g_sqlgate.listen.c_str());
    return 1;
  }
  sqlgate_log(LOG_INFO, "listening on %s", g_sqlgate.listen.c_str());
  std::printf("svsqlgate: listening on port %d\n", sqlgate_bound_port(listener));
  std::fflush(stdout);
  return sqlgate_serve(listener);
}
