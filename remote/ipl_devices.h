// The remote layer's part of the configuration reader's device table and
// hooks (interpreter/ipl_devices.h).
#pragma once

// Fills the kinds of the disks on a data server, an ODBC source and the
// foreign file server, and the data servers' log-in and shared slots.
void net_ipl_devices_install();
