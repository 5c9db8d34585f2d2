// Public interface of the file layer: open-file states and closing, file
// names and the file services that the dictionary, the terminal and the
// remote layers use, over the channel interface (interpreter/channel.h:
// the channel index, the working channel context and the driver call).
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/ooio.h"
#include "interpreter/channel.h"
#include "interpreter/device.h"
#include "values/errors.h"  // g_result_is_error
#include "values/memory.h"
#include "values/value_cell.h"

// 1 once the ODBC driver manager and every entry point are bound
// (remote/odbc_bind.cc sets it); the host's "&ODBC" menu items read it.
inline uint8_t g_odbc_menu_enabled = 0;

// The low byte of a data server's client logging state (request 56): its
// bit 1 gives writes the transaction lock as the process's own begun
// transaction does. Always 0 in vellum.
extern uint8_t g_txn_client_state;

// ---- names (built) --------------------------------------------------------------
void file_name_hash_to_star(uint8_t* buffer, size_t length);  // '#'->'*', upper case
void file_name_star_to_hash(uint8_t* buffer, size_t length);  // '*'->'#'

// ---- open-file states and closing (built) --------------------------------------
// Allocates g_fdt_count states (at least 1), all on the free list in table
// order: 0, or 32 without memory.
int file_state_setup(uint32_t count);
// The head of the free list, unlinked, zeroed (state_no kept) and in use;
// a deferred close there is closed first. Null when none is free.
OpenFileState* file_state_take();
// Releases one use: kinds 0/2 close (state to the head), 1/3 defer the
// close (state to the tail); 2/3 also clear the working copy (keeping
// link_physical). Kind 4 takes the state off the free list, kind 5 also
// zeroes it.
OpenFileState* file_state_unref(int kind, OpenFileState* state);
// Closes a state's file (operation 2 through its driver) and frees it.
void chan_driver_close(OpenFileState* state);
// Ends the current channel's use of its file (operation 2 or 21).
void chan_file_detach();
// Closes the current channel completely and deletes its index entry: the
// file layer's chan_close_current (g_chan_close_file, set at start-up).
int file_close_current();
// Opens the file named by the n bytes on the channel as an OPEN without
// options does, the channel current and saved: 0 or the BASIC error.
int chan_open_named(uint16_t channel, const char* name, uint32_t n);
// Closes every channel but 0, the internal one, the journal's and those
// holding a table loaded at OPEN.
void chan_close_all();

// ---- services of the later channel and file issues -----------------------------
// Each reports "not available" until built (see README, Placeholders).
DeviceEntry* file_dev_by_disk(int disk);
int file_dev_fid_info(OpenFileState* state, uint8_t* out);
int file_find_on_disks(int mode);
int file_isam_os_fid_info(OpenFileState* state, uint8_t* out);
void file_os_close_path(OpenFileState* state);
int file_os_disk_info(uint8_t* name, DeviceEntry* device);
// What the terminal layer answers for the terminal records above: the
// cursor (row and column), the keys waiting and the model name (8 bytes).
// Null members leave their bytes 0 (the terminal layer installs them).
struct TermDeviceInfo {
  bool (*cursor)(const DeviceEntry* device, int* row, int* column);
  int (*keys_waiting)(const DeviceEntry* device);
  void (*model)(const DeviceEntry* device, uint8_t out[8]);
};
extern TermDeviceInfo g_term_device_info;
int file_os_fid_info(OpenFileState* state, uint8_t* out);
bool file_os_is_ntfs(const char* path, size_t length);
// Set by the data server's compatibility setting: file_os_is_ntfs answers
// false, so every disk uses the small lock offsets.
extern uint8_t g_os_small_lock_offsets;
int file_os_open_path(OpenFileState* state, const char* path, int mode);
int file_os_read_line_cur(uint8_t* buffer, int maximum);
int file_os_read_line(OpenFileState* state, uint8_t* buffer, int maximum);
bool file_os_seek(OpenFileState* state, uint64_t offset);
uint32_t file_os_size_info(int item);
int file_os_stat_info(const char* path, uint8_t* out);
int file_parse_prefix_list(const uint8_t* text, size_t length);
int file_probe_type(const char* name);
int file_resolve(ValueCell* name, int disk);
void file_local_driver();
void file_text_driver();
void file_sisam_driver();
void file_local_driver_cobol();
int os_get_drive(int n);
const char* os_getcwd();
int os_set_drive(int drive);
ValueCell* verb_create_file(ValueCell* top);
ValueCell* verb_erase(ValueCell* top);
