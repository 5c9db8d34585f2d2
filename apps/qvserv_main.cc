// QVSERV: the network data server, one process per remote session. It is
// started by a listener (svlisten, inetd, systemd Accept=yes) with the
// connected socket's descriptor in SVSOCKHNDL, and an optional argument:
// an IPL file name (more than four characters) or a task id. -h and
// --help print the usage, --version the version; a word that starts with
// '-' is neither and is refused (exit 64).
#include "apps/wiring.h"
#include "platform/os_usage.h"
#include "server/server.h"

namespace {

const OsUsage USAGE = {
    "QVSERV", "[IPLFILE | TASKID]",
    "The data server of one remote session, started by a listener (svlisten, inetd,\n"
    "systemd Accept=yes) with the connected socket's descriptor in SVSOCKHNDL.\n"
    "A word of more than four characters names the IPL file (default IPLSERV.TXT),\n"
    "one of one to four the task id.\n"
    "  -h, --help  this text;  --version  the version\n"
    "Exit status: 0 the session ended, 1 start-up failed, 64 usage.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = os_usage_standard(USAGE, argc, argv); rc >= 0) return rc;
  if (const int rc = os_usage_operands(USAGE, 1, argc, argv); rc >= 0) return rc;
  app_wire_devices();
  return srv_win_main(argc, argv);
}
