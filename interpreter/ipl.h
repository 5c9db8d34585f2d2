// The configuration reader: sizes and configures the session from an IPL
// file of CNF, PTN, PRM, DEV, IPL and END lines (in that order), with
// INCLUDE files, "IPLPRM.TXT" from the configuration folder after the PTN
// line, and $NAME references to the environment.
//
// It runs once, before the main loop's recovery point exists: every
// failure shows one message through ipl_error and makes ipl_read_config
// return 0, and the caller ends the process with exit code 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/device.h"

constexpr size_t IPL_LINE_MAX = 151;   // one line after $ expansion
constexpr int IPL_READ_PIECE = 150;    // longer lines arrive in pieces
constexpr uint64_t IPL_LOCK_BASE = 0x3FFFF356;
constexpr uint64_t IPL_LOCK_BASE_NTFS = 0x7FFFFFFFFEFFF356ULL;
constexpr uint32_t IPL_VALUE_STACK = 12000;

extern char g_ipl_file_name[4096];     // "IPLINPUT.TXT" unless the command line names one
extern int g_ipl_state;                // 0 start, 1 CNF, 2 PTN, 3 DEV, 4 IPL
extern DeviceEntry* g_control_terminal_dev;
extern uint32_t g_ipl_partition_size;  // the PTN size (PTN system value)
extern uint8_t g_cnf_close_default;    // disks' close_on_last_use default
extern uint8_t g_cnf_share_default;    // disks' share default
extern uint8_t g_cnf_prompt_flag;      // the error and escape prompt's flag
extern char g_start_program[65];       // the IPL line's start program ("" none)
extern uint8_t g_spool_in_use;
extern uint8_t g_odbc_in_use;
extern uint8_t g_term_windowed_defs;   // "TCONFIGW" instead of "TCONFIG8"
extern uint8_t g_prefix_disk_seen;
extern uint8_t* g_disk_buffer;         // the shared disk I/O buffer
extern uint32_t g_disk_buffer_size;

// Where ipl_error's text goes: the start-up message box (standard error).
// Tests put a collector here.
extern void (*g_ipl_message_sink)(const char* text, size_t length);

// The data dictionary's tables (formats, then logical files), made at the
// END line: false without memory. The dictionary installs it at start-up
// (apps/wiring.cc); unwired there are no tables to make.
extern bool (*ipl_dictionary_tables)();

// The data server's profile of the reader, set by QVSERV before it reads:
// when the IPL file cannot be opened the nine built-in lines stand in for
// it; SVCHANNELS (channels) and SVCNF7 (cnf7) override the CNF line only
// for those lines; a disk's server type 0-5 makes an ordinary local disk;
// no data-server log-in runs and the control terminal is not opened on
// channel 0. Messages go wherever g_ipl_message_sink says (QVSERV drops
// them). `event` hears 0x4000000a (file read) or 0x4000000b (built-in
// lines used).
struct IplServerProfile {
  bool on = false;
  uint32_t channels = 0;  // 0: none
  char cnf7 = 0;          // 0: none
  void (*event)(uint32_t id) = nullptr;
};
extern IplServerProfile g_ipl_server;
constexpr uint32_t IPL_EVENT_FILE_READ = 0x4000000A;
constexpr uint32_t IPL_EVENT_BUILT_IN = 0x4000000B;

// Reads the whole configuration: 1 when every table exists, 0 after a
// failure (its message has been shown).
int ipl_read_config();
// Shows "'IPLINPUT' file error." with the message and the current line,
// credentials masked (ipl_mask_line), and the detail (when given) on a
// line of its own.
void ipl_error(const char* message, const char* detail = nullptr);
// Restores the reader's state and the tables' globals (tests).
void ipl_session_reset();

// ---- field scanning (shared with the PRM words) ------------------------------
// The next comma and past it; or stops at a colon or the end; a colon met
// at once is stepped over.
const char* ipl_skip_field(const char* p);
// The decimal digits up to a comma, blank, colon or control character
// (other printable characters ignored; an empty field is 0).
uint32_t ipl_get_number(const char* p);

// $NAME expansion in place (line terminated, at most IPL_LINE_MAX): false
// when the expanded line would overflow.
bool ipl_expand_vars(char* line);
// The line as a message may show it: the value of ORACLE-LOGIN= and the
// user and password of a server DEV argument ("entry:user/password")
// become "****". `out` holds at least IPL_LINE_MAX + 1 bytes.
void ipl_mask_line(const char* line, char* out);

// Device helpers of the DEV and IPL lines.
void ipl_dev_add_prefix(DeviceEntry* device);
void ipl_dev_check_ntfs(DeviceEntry* device);
void ipl_init_date_names();
