// What the configuration reader asks of the device floors above it: for
// each kind of device a DEV line makes, its driver and the work that sets
// it up or connects it; the file layer's open-file states, prefix list and
// disk checks; the data servers' log-in and shared slots.
//
// The table and the hooks start unwired: no kind is available (a DEV line
// of that kind fails with the message the reader gives for a device it
// does not know), and the file and server words answer as a program
// without those floors would. The device floors fill them at start-up
// (apps/wiring.cc); the data server's profile of the reader
// (IplServerProfile) decides per line which of them it uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/device.h"
#include "values/value_cell.h"

// The kinds, by the byte the reader looks them up with. The DEV line's
// type picks the first four; a disk's server type the last three.
enum IplDeviceKindId : uint8_t {
  IPL_KIND_DISK = 0,         // types 1 and 2: a local disk
  IPL_KIND_PRINTER = 1,      // types 3 and 4
  IPL_KIND_TERMINAL = 2,     // type 5: the windowed terminal
  IPL_KIND_SERIAL = 3,       // types 6 and 7: a serial terminal
  IPL_KIND_FOREIGN = 4,      // server types 1, 4 and 5: the foreign file server
  IPL_KIND_DATA_SERVER = 5,  // server type 2
  IPL_KIND_ODBC = 6,         // server type 3
  IPL_KIND_COUNT = 7,
};

struct IplDeviceKind {
  // The device's driver; null while the kind is not available.
  ChannelDriver driver;
  // Run as soon as the line names the kind (null: nothing to do).
  void (*prepare)(DeviceEntry* device);
  // Run once the entry is filled in: 0 ready, else the kind's own failure
  // code, which the reader reads as that kind's failure (null: nothing to
  // do, always ready). A data server is connected at once, as its line
  // names it.
  int (*connect)(DeviceEntry* device);
};
extern IplDeviceKind g_ipl_device_kinds[IPL_KIND_COUNT];

struct IplDeviceHooks {
  // A name of the configuration (the IPL file, an INCLUDE, "IPLPRM.TXT")
  // as the host's path: 0, or the errno. Unwired: the name as written.
  int (*host_path)(const char* name, size_t length, char* out, size_t cap);
  // The open-file states and the pool of record-lock nodes of `count`
  // channels: 0, or non-zero without memory. Unwired: nothing to make.
  int (*open_files)(uint32_t count);
  // Makes a PREFIX disk's path the prefix list (replacing the last one).
  // Unwired: there is no list to fill.
  void (*prefix_list)(const char* path, size_t length);
  // Does the path lie on a volume that takes the high lock offsets?
  // Unwired: no.
  bool (*high_lock_volume)(const char* path, size_t length);
  // Resolves the name in the cell as a device on no particular disk, as
  // OPEN does: 0 when it names a device (then the current one), else not.
  // Unwired: no name names a device.
  int (*resolve_device)(ValueCell* name);
  // Logs in to every configured data server before the IPL line: false
  // after it has shown why not. Unwired: there are none, true.
  bool (*login_servers)();
  // Makes the data-server slots that share one connection agree, at END.
  // Unwired: there are none.
  void (*share_server_slots)();
};
extern IplDeviceHooks g_ipl_device_hooks;

// Puts the table and the hooks back to unwired (tests).
void ipl_devices_unwire();
