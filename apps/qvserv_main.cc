// QVSERV: the network data server, one process per remote session. It is
// started by a listener (svlisten, inetd, systemd Accept=yes) with the
// connected socket's descriptor in SVSOCKHNDL, and an optional argument:
// an IPL file name (more than four characters) or a task id.
#include "apps/wiring.h"
#include "server/server.h"

int main(int argc, char** argv) {
  app_wire_devices();
  return srv_win_main(argc, argv);
}
