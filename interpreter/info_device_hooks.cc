/*
 * Supplies an answer for each entry of the InfoDevices table while no device layer has filled it,
 * so callers can go through the table without testing its pointers for null.
 */
#include "interpreter/info_device_hooks.h"

namespace {

constexpr int32_t kNoNativeError = 0;

int no_drive(int) { return -1; }
int no_drive_record(const char*, uint8_t*) { return 0; }
int no_disk_record(uint8_t*, DeviceEntry*) { return 0; }
int no_path(const char*, uint8_t*) { return 0; }
int nothing_refused(const char*, size_t) { return 0; }
int no_type(const char*) { return -1; }
DeviceEntry* no_server(const char*, size_t) { return nullptr; }
ErrorFlagWord no_request(void*, int) { return STATUS_NOT_AVAILABLE; }

}  // namespace

constexpr InfoDevices g_info_devices_unwired = {no_drive, no_drive_record, no_disk_record, no_path,
                                            nothing_refused, no_type, no_type, no_server,
                                            no_request, &kNoNativeError};
// Copied from constant data, so the table can be called even before dynamic initialization runs.
InfoDevices g_info_devices = g_info_devices_unwired;
