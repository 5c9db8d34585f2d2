// What the functions that tell of the session's surroundings ask of the
// file layer and the data-server client: the drives (DSK(), the drive and
// disk records (DSD(), a path's status and file type (FST(), a path on a
// data server (FST( through the server) and the native error of the last
// ODBC or foreign-server failure (TCB( 20). The device floors fill the
// table at start-up (apps/wiring.cc).
//
// Unwired there are no drives, disks, files or servers: DSK( and DSD( are
// error 17, FST( error 12, and TCB( 20 is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/channel.h"

struct InfoDevices {
  // The drive map: n 0 the current drive, 1-26 drive A-Z. The current
  // drive's 0-based number when n is 0 or names a drive that is there;
  // -1 otherwise.
  int (*drive)(int n);
  // DSD( "X:": the drive record behind the two name bytes already in out
  // (native_info_format.h): its length, 0 or less when it cannot be made.
  int (*drive_record)(const char* path, uint8_t* out);
  // DSD( of a configured disk: the disk record behind the name bytes.
  int (*disk_record)(uint8_t* out, DeviceEntry* device);
  // FST(: the path status record into out (STAT_CLEARED bytes): its
  // length, 0 or less when there is no such path.
  int (*path_status)(const char* path, uint8_t* out);
  // FST(: the error that refuses a name before anything probes it (the
  // data server's confinement and access list): 13 for a refused absolute
  // name, else 12; 0 when the name may be looked at.
  int (*path_refusal)(const char* name, size_t length);
  // FST( 1 of an ordinary file: the file type its contents show, through
  // the local formats and through the Btrieve layer; -1 when none.
  int (*file_type)(const char* name);
  int (*btrieve_file_type)(const char* name);
  // FST( of a path on a data server: the connected server disk the name
  // leads with (n bytes), or null; and the request sent to it.
  DeviceEntry* (*find_server)(const char* name, size_t n);
  ErrorFlagWord (*server_request)(void* block, int request_code);
  // TCB( 20: the native error of the last ODBC or foreign-server failure.
  const int32_t* sql_native_error;
};
extern InfoDevices g_info_devices;
// The answers above when nothing is wired (tests put them back).
extern const InfoDevices g_info_devices_unwired;
