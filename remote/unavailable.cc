// Data-server client state, and the remote, foreign and ODBC services that
// later work builds. Until then drivers and requests leave
// STATUS_NOT_AVAILABLE (error 65535), connections fail with their own
// failure value, and descriptions are empty.
#include <cstdio>

#include "interpreter/task_id.h"
#include "remote/remote.h"

uint32_t g_ds_reply_first = 0;
uint32_t g_ds_reply_second = 0;
uint32_t g_ds_reply_third = 0;
uint32_t g_ds_reply_fourth = 0;
uint32_t g_ds_arg = 0;
uint8_t* g_ds_extra = nullptr;
uint32_t g_ds_extra_len = 0;
uint32_t g_ds_offset = 0;
uint32_t g_ds_reply_value = 0;
uint32_t g_ds_size = 0;
ServerMapEntry* g_server_map = nullptr;
int g_server_map_count = 0;
ServerSlot* g_server_slots = nullptr;
int32_t g_sql_native_error = 0;

void net_remote_driver() { g_io_status = STATUS_NOT_AVAILABLE; }
void net_ffs_driver() { g_io_status = STATUS_NOT_AVAILABLE; }
void sql_odbc_driver() { g_io_status = STATUS_NOT_AVAILABLE; }
void file_btrieve_driver() { g_io_status = STATUS_NOT_AVAILABLE; }

int file_btrieve_describe_file(OpenFileState*, uint8_t*) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return 0;
}

int net_ffs_describe_file(OpenFileState*, uint8_t*) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return 0;
}

int sql_odbc_describe_file(OpenFileState*, uint8_t*) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return 0;
}

int file_btrieve_probe_type(const char*) { return -1; }

void net_close_server(DeviceEntry*) {}

int net_connect_server(DeviceEntry*) { return 0; }

int net_ffs_connect(DeviceEntry*, int) { return 5; }  // no connection

uint16_t net_ffs_get_ctc() {
  g_io_status = STATUS_NOT_AVAILABLE;
  return 0;
}

int net_ffs_set_ctc(uint16_t) { return 1; }

void net_ffs_shutdown(DeviceEntry*) {}

// No data server can be connected yet (net_connect_server fails), so the
// log-in is that of a session without servers: only the local pseudo entry
// takes part, and it agrees the proposal (the command-line id's number, or
// 0). The message box of the log-in is standard error here.
int net_login_all() {
  if (g_task_id_given && task_id_to_number(g_task_id) < 0) {
    std::fprintf(stderr, "ERROR: Invalid Task ID specified: %.4s\n", g_task_id);
    std::fflush(stderr);
    return 0;
  }
  return task_set_own_id(0);
}

ErrorFlagWord net_request(void*, int) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return g_io_status;
}

void net_slots_fixup() {}

// Linux needs no socket library start-up.
int net_wsock_startup(int) { return 1; }

void sql_odbc_bind_dll() {}

int sql_odbc_connect(DeviceEntry*) { return 1; }

void sql_odbc_free_env() {}
