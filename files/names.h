// File names, disks and prefixes: the name check, resolution of a name to
// a device or an open-file state, the search over the configured disks
// (DISK= ranges, PREFIX disks and the SETPREFIX list), and the check that
// confines a resolved path to given roots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/files.h"
#include "interpreter/cursor.h"          // g_stmt_opcode
#include "interpreter/option_clauses.h"  // g_opt_siz
#include "values/strings.h"              // g_opt_sep_char

// ---- configuration and statement inputs ---------------------------------------
extern uint8_t g_open_via_dictionary; // the open comes from a dictionary link
// Set while the open tail's operation 11 follows the disk search's
// operation 1 of the same state at once (the driver may take the headers
// that operation 1 read).
extern uint8_t g_open_after_search;
// The foreign-server disk that a dictionary-linked open of a logical file
// on a foreign server goes to: while set, the disk search tries it alone.
extern DeviceEntry* g_open_sql_disk;
// Set by the disk search around a data-server open: the driver may ask
// for this disk and the directly following disks of the same server in
// one request. It clears the flag when it does not; when it does,
// g_open_candidate_last is the device-table index of the last disk that
// the request covered, so that a "not found" skips them all.
extern uint8_t g_open_ask_candidates;
extern uint32_t g_open_candidate_last;
extern uint8_t g_btrieve_mode;        // PRM BTRIEVE
extern uint8_t g_opt_disk_rel;        // DISK= relation '<', '=', '>' (0: no DISK=)
extern uint8_t g_opt_disk_id;         // DISK= disk id character

constexpr uint8_t STMT_ADD = 0x19;
constexpr uint8_t STMT_OPEN = 0x20;

// ---- the SETPREFIX list ------------------------------------------------------------
constexpr int PREFIX_MAX_ENTRIES = 20;
constexpr int PREFIX_MAX_WORD = 128;
constexpr size_t PREFIX_TEXT_MAX = 65000;

struct PrefixEntry {
  uint16_t offset;  // into g_prefix_text
  uint16_t length;  // at most 128
};
extern PrefixEntry g_prefix_list[PREFIX_MAX_ENTRIES];
extern uint16_t g_prefix_count;
extern char g_prefix_text[PREFIX_TEXT_MAX + 1];  // the PREFIX system value
extern uint16_t g_prefix_text_len;

// ---- disks ---------------------------------------------------------------------------
// Disk number (0-61) <-> id character ('0'-'9', 'A'-'Z', 'a'-'z'); -1 / 0 when invalid.
int file_disk_number(uint8_t id);
uint8_t file_disk_id(int number);
bool file_dev_is_disk(const DeviceEntry* device);
DeviceEntry* file_prefix_dev();
void file_dev_path_reset(DeviceEntry* device);
bool file_disk_range_skip(const DeviceEntry* device);
void file_prefix_dev_path(size_t length, const char* name, DeviceEntry* device);
void file_prefix_search(DeviceEntry* device);
// A disk search's open of the state on its device (set), answered without
// the driver: true with the status of "not found" when the local driver's
// open could only fail so (file_os_known_missing), false when the open
// must run. Only plain disks opened by the local driver while nothing is
// logged qualify.
bool file_open_known_missing(OpenFileState* state);

// ---- names ------------------------------------------------------------------------------
// Checks a name in place (buffer must hold length + 1 bytes): trailing
// blanks and NULs cut, '/' turned into '\'. New length, or -1.
int file_os_check_name(char* buffer, size_t length);
// The absolute form of a name (drive letter upper-cased, dots folded,
// doubled separators collapsed). False when it does not fit out.
bool file_path_normalise(const char* name, char* out, size_t cap);
// Is an absolute name (single leading '\', "X:", or "?:?\")?
bool file_name_is_absolute(const char* name, size_t length);
// Has the deferred state's file gone stale (deleted, unreadable handle,
// or another file now at its place)?
bool file_state_is_stale(OpenFileState* state);
// Does the Linux path lie inside one of the roots, comparing canonical
// paths on component boundaries (".." and links cannot leave a root)? A
// path that does not exist yet is judged by its parent directory.
bool file_path_confined(const char* path, const char* const* roots, int count);
// Is the folder that would hold the Linux path not there, while the
// nearest folder above it that is there lies inside one of the roots? No
// OS call can find or create such a path, and saying "not found" tells
// nothing about what lies outside the roots.
bool file_path_folder_missing(const char* path, const char* const* roots, int count);

ValueCell* verb_setprefix(ValueCell* top);
