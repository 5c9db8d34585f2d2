// The disks on other servers that a DEV line makes, and the data servers'
// log-in (see interpreter/ipl_devices.h).
#include "remote/ipl_devices.h"

#include "interpreter/ipl_devices.h"
#include "remote/remote.h"

namespace {

int connect_data_server(DeviceEntry* device) { return net_connect_server(device) != 0 ? 0 : 1; }
void start_sockets(DeviceEntry*) { net_wsock_startup(0); }
int connect_foreign(DeviceEntry* device) { return net_ffs_connect(device, 0); }
void bind_odbc(DeviceEntry*) { sql_odbc_bind_dll(); }
bool log_in_to_servers() { return net_login_all() != 0; }

}  // namespace

void net_ipl_devices_install() {
  g_ipl_device_kinds[IPL_KIND_FOREIGN] = {net_ffs_driver, start_sockets, connect_foreign};
  g_ipl_device_kinds[IPL_KIND_DATA_SERVER] = {net_remote_driver, nullptr, connect_data_server};
  g_ipl_device_kinds[IPL_KIND_ODBC] = {sql_odbc_driver, bind_odbc, sql_odbc_connect};
  g_ipl_device_hooks.login_servers = log_in_to_servers;
  g_ipl_device_hooks.share_server_slots = net_slots_fixup;
}
