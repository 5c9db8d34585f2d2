// Public interface of remote and foreign data access: the data-server
// client, the foreign file server client, ODBC-linked files and the
// Btrieve access method.
//
// Drivers here follow the channel driver convention (files/files.h): no
// arguments, status left in g_io_status, never a raised error. Until each
// is built it answers "not available" (see README, Placeholders).
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/files.h"
#include "interpreter/device.h"
#include "interpreter/server_requests.h"

struct ServerSlot;       // one data-server connection
struct ServerMapEntry;   // one SERVER.MAP line: 2-character name, host

// The request argument block and the reply words (g_ds_*) stand with the
// request codes, below every folder that sends a request
// (interpreter/server_requests.h).

extern ServerMapEntry* g_server_map;
extern int g_server_map_count;
extern ServerSlot* g_server_slots;
extern int32_t g_sql_native_error;  // native error of the last ODBC/foreign error

// Channel drivers (stored in DeviceEntry.driver or FileDriverTable).
void net_remote_driver();    // class 6 data-server disks
void net_ffs_driver();       // class 2 foreign file server disks
void sql_odbc_driver();      // class 5 ODBC disks
void file_btrieve_driver();  // access kind 4

int file_btrieve_describe_file(OpenFileState* state, uint8_t* out);
// Key description records of files on the foreign file server and of
// ODBC-linked files (the FID( family): the length written, or 0.
int net_ffs_describe_file(OpenFileState* state, uint8_t* out);
int sql_odbc_describe_file(OpenFileState* state, uint8_t* out);
int file_btrieve_probe_type(const char* name);  // 2 or 6, or -1
// The record manager's version check through the bound BTRCALL entry: 1
// when it is usable.
int file_btrieve_check_version(void* btrcall);
void net_close_server(DeviceEntry* device);     // null: every slot
// RELEASE: request 41 once to every connected data server, then every
// connection closed.
void net_release_servers();
int net_connect_server(DeviceEntry* device);    // 1 connected, 0 failed
int net_ffs_connect(DeviceEntry* device, int reuse);  // 0 ok, 1..8 failures
uint16_t net_ffs_get_ctc();                     // 0 on failure (g_io_status set)
int net_ffs_set_ctc(uint16_t value);            // 1 failed, 0 ok
// SETCTC value, disk: 41 a value outside 0-65535, 14 no such disk, 150
// the request failed.
ValueCell* verb_setctc(ValueCell* top);
void net_ffs_shutdown(DeviceEntry* device);
// The connected foreign-server disk whose SERVER.MAP entry name begins
// with a logical file's two-character server name, or null.
DeviceEntry* net_ffs_disk_for_server(const char* server);
// RELEASE of a foreign disk: the connection ended (net_ffs_shutdown) and
// the kept log-in text zeroed and freed.
void net_ffs_release(DeviceEntry* device);
// A data-server file's name for the journal: the disk's three-character
// server prefix and the name the server knows the file by; n bytes at out
// (at most JRN_SERVER_NAME_MAX), 0 when it has none.
uint32_t net_server_file_name(OpenFileState* state, uint8_t* out);
int net_login_all();                            // 1 ok, 0 after reporting a failure
// Sends one request for the current device; status bits in g_io_status.
ErrorFlagWord net_request(void* block, int request_code);

// The data server's internal channel (65534), both ends
// (remote/remote_internal.cc):
// - the server holds state's file there for the use in progress;
bool net_internal_holds(OpenFileState* state);
// - an internal use of a state this side kept cached opens it on the
//   server again (0, g_io_status untouched, for other channels and local
//   disks; else the status of the open);
ErrorFlagWord net_internal_reuse(OpenFileState* state);
// - the end of an internal use lets go of what the server holds for it;
void net_internal_end_of_use(OpenFileState* state);
// - a create on the server leaves the new file there;
void net_internal_created(OpenFileState* state);
// - QVSERV: what the internal channel holds is closed before another
//   OPEN takes the channel.
void net_internal_release_srv();
void net_slots_fixup();
// SERVER.MAP: 1 ok (also once parsed), 0 no memory, 2 file missing, 3 a
// second PARENT word.
int net_read_server_map();
// Request 68 (printer mnemonic table) to the data server of the disk
// numbered `disk` (of the device itself when disk is negative): with a
// text, that table by name; without one, the device's own 2-character
// name, whose device record names the table. The reply (the table record)
// in the I/O buffer, g_ds_reply_value bytes.
ErrorFlagWord net_send_text_request(DeviceEntry* device, int disk, const uint8_t* text, size_t len);
// The connected data-server disk whose SERVER.MAP entry has this name
// (FST( of "\\\\name\\..." or "XY:..."), or null.
DeviceEntry* net_find_server_device(const char* name, size_t len);
int net_wsock_startup(int flags);               // 1
// ODBC (remote/odbc.h): the driver manager bound at a DEV line of server
// type 3 (1 bound), the data source checked (0 ok, 1 the line fails), the
// environment freed at RELEASE.
int sql_odbc_bind_dll();
int sql_odbc_connect(DeviceEntry* device);
void sql_odbc_free_env();
// The ODBC disk that serves a logical file's two-character server field:
// the one bound to the first SERVER.MAP entry whose name begins with it,
// or null.
DeviceEntry* sql_odbc_disk_for_server(const char* server);
