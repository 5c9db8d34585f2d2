// What the remote clients do for the file layer's statements (reached
// through files/device_hooks.h, installed by apps/wiring.cc).
#pragma once

#include "interpreter/device.h"

// RECONNECT: a new connection for a foreign-file-server or data-server
// disk. 0 or error 13.
int net_reconnect_disk(DeviceEntry* disk);

// The disk that serves a logical file's two-character server field: the
// foreign file server's (net_ffs_disk_for_server) first, else the ODBC
// data source's (sql_odbc_disk_for_server); or null.
DeviceEntry* net_sql_disk_for_server(const char* server);
