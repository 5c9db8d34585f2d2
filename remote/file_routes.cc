// RECONNECT of a server disk, and the disk that serves a logical file on
// a foreign server: the remote clients' answers to the file layer.
#include "remote/file_routes.h"

#include "remote/remote.h"

namespace {

constexpr int ERR_DEVICE = 13;

}  // namespace

// A data server's new process is logged in by the connect itself (the
// session's number and access list); the log-in also asks it, with
// request 71, to end the process that served the old connection.
int net_reconnect_disk(DeviceEntry* d) {
  if (d->device_class == DEVCLASS_FOREIGN) {
    net_ffs_shutdown(d);
    return net_ffs_connect(d, 1) == 0 ? 0 : ERR_DEVICE;
  }
  net_close_server(d);
  return net_connect_server(d) ? 0 : ERR_DEVICE;
}

DeviceEntry* net_sql_disk_for_server(const char* server) {
  DeviceEntry* disk = net_ffs_disk_for_server(server);
  return disk != nullptr ? disk : sql_odbc_disk_for_server(server);
}
