#include "interpreter/info_device_hooks.h"

#include "interpreter/default_hooks.h"

namespace {

const int32_t kNoNativeError = 0;

int no_drive(int) { return -1; }
int no_drive_record(const char*, uint8_t*) { return 0; }
int no_disk_record(uint8_t*, DeviceEntry*) { return 0; }
int no_path(const char*, uint8_t*) { return 0; }
int nothing_refused(const char*, size_t) { return 0; }
int no_type(const char*) { return -1; }
DeviceEntry* no_server(const char*, size_t) { return nullptr; }
ErrorFlagWord no_request(void*, int) { return STATUS_NOT_AVAILABLE; }

constexpr InfoDevices kNoDevices = {no_drive, no_drive_record, no_disk_record, no_path, nothing_refused,
                                    no_type,  no_type,         no_server,      no_request, &kNoNativeError};

}  // namespace

InfoDevices g_info_devices = kNoDevices;

void info_devices_install(const InfoDevices& devices) {
  InfoDevices& d = g_info_devices;
  d = kNoDevices;
  hook_take(d.drive, devices.drive);
  hook_take(d.drive_record, devices.drive_record);
  hook_take(d.disk_record, devices.disk_record);
  hook_take(d.path_status, devices.path_status);
  hook_take(d.path_refusal, devices.path_refusal);
  hook_take(d.file_type, devices.file_type);
  hook_take(d.btrieve_file_type, devices.btrieve_file_type);
  hook_take(d.find_server, devices.find_server);
  hook_take(d.server_request, devices.server_request);
  hook_take(d.sql_native_error, devices.sql_native_error);
}
