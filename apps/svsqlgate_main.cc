// svsqlgate: the foreign file server in front of a SQL database through
// ODBC (remote/sqlgate.h).
//
//   svsqlgate [-c INI] [-a ADDRESS:PORT] [-n MAX]
//
//   -c  the settings file (default: "svsqlgate.ini" in the configuration
//       folder)
//   -a  the address to bind, over the file's Listen (default 127.0.0.1:5675;
//       port 0 picks a free one)
//   -n  the most connections at once, over the file's MaxChildren
//
// It prints "svsqlgate: listening on port N" once it listens. SIGTERM stops
// the listening; running connections go on.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "interpreter/os_env.h"
#include "remote/sqlgate.h"

int main(int argc, char** argv) {
  os_paths(1);
  std::string ini = std::string(g_path_config) + "svsqlgate.ini";
  std::string address;
  long limit = 0;
  int opt;
  while ((opt = getopt(argc, argv, "c:a:n:h")) != -1) {
    switch (opt) {
      case 'c': ini = optarg; break;
      case 'a': address = optarg; break;
      case 'n': limit = std::strtol(optarg, nullptr, 10); break;
      default:
        std::fprintf(stderr, "usage: %s [-c INI] [-a ADDRESS:PORT] [-n MAX]\n", argv[0]);
        return opt == 'h' ? 0 : 2;
    }
  }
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
