// The disk entry a benchmark works on: a local disk "D0" whose argument is
// the benchmark's own folder, default lock codes. Callers that open files
// through the channel layer add the driver, buffer size and in-use flag
// (bench_ready_disk).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/files.h"
#include "interpreter/device.h"

inline void bench_local_disk(DeviceEntry* d, const std::string& dir) {
  std::memset(d, 0, sizeof *d);
  d->device_class = DEVCLASS_DISK;
  std::memcpy(d->name, "D0", 2);
  std::snprintf(d->argument, sizeof d->argument, "%s", dir.c_str());
  d->argument_length = static_cast<uint8_t>(dir.size());
  d->lock_code_t = 1;
  d->lock_code_d = 1;
}

// A disk the channel layer's OPEN may pick: as above, with the local
// driver, a 64 KB buffer and in use.
inline void bench_ready_disk(DeviceEntry* d, const std::string& dir) {
  bench_local_disk(d, dir);
  d->driver = file_local_driver;
  d->buffer_size = 65536;
  d->in_use = 1;
}
