// System values (ERR, TIM, DAY, PRM, ...): handlers of TokenHandlerTable
// that push one cell and return the new top. Texts go to the string work
// area (33 when it is full). SYS keeps its defined text, which programs test.
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

// The words behind DIR, PREFIX, DNE, ERRBUF and FMTNL are the device
// floors': the drive map, the prefix list, the dictionary's last error
// and report list, the format table. Those floors fill this table at
// start-up (apps/wiring.cc). Unwired, DIR finds no folder (103), PREFIX
// and DNE are empty, ERRBUF is as never used and FMTNL raises 65535.
struct SysDeviceValues {
  // DIR: the current folder as the drive map shows it; null when it
  // cannot be read.
  const char* (*current_folder)();
  // PREFIX: the text of the prefix list.
  const char* (*prefix_text)(uint32_t* length);
  // DNE: the data name of the last dictionary error, blank-filled.
  const char* (*dict_error_text)(uint32_t* length);
  // ERRBUF: the report list of the last program check and its length
  // without the two end bytes; null when none was ever made.
  const uint8_t* (*dict_report)(uint32_t* length);
  // FMTNL: pushes the names of the defined formats.
  ValueCell* (*format_names)(ValueCell* top);
};
extern SysDeviceValues g_sys_device_values;

ValueCell* sys_value_ctl(ValueCell* top);
ValueCell* sys_value_day(ValueCell* top);
ValueCell* sys_value_dir(ValueCell* top);
ValueCell* sys_value_dne(ValueCell* top);
// DSZ compacts the variable heap first: free bytes after a full collection.
ValueCell* sys_value_dsz(ValueCell* top);
ValueCell* sys_value_erc(ValueCell* top);
ValueCell* sys_value_err(ValueCell* top);
ValueCell* sys_value_esc(ValueCell* top);
ValueCell* sys_value_fdt(ValueCell* top);
ValueCell* sys_value_och(ValueCell* top);
// PGN: the current program's name, blank-padded to 8 when shorter; a
// called program's name is the whole name it was loaded by (up to 64).
ValueCell* sys_value_pgn(ValueCell* top);
// The whole name of the running program (a called program's as it was
// loaded, the work program's as PGN holds it), without padding.
std::string sys_current_program_name();
ValueCell* sys_value_prc(ValueCell* top);
ValueCell* sys_value_prm(ValueCell* top);
ValueCell* sys_value_psz(ValueCell* top);
ValueCell* sys_value_ptn(ValueCell* top);
ValueCell* sys_value_quo(ValueCell* top);
ValueCell* sys_value_sep(ValueCell* top);
ValueCell* sys_value_sys(ValueCell* top);
ValueCell* sys_value_tim(ValueCell* top);
ValueCell* sys_value_tsm(ValueCell* top);
ValueCell* sys_value_unt(ValueCell* top);
ValueCell* sys_value_cmask(ValueCell* top);
ValueCell* sys_value_datemask(ValueCell* top);
ValueCell* sys_value_datestrings(ValueCell* top);
ValueCell* sys_value_pgcharbase(ValueCell* top);
ValueCell* sys_value_prefix(ValueCell* top);
ValueCell* sys_value_argc(ValueCell* top);
// ERRBUF: the report list of the last program check, end mark included.
ValueCell* sys_value_errbuf(ValueCell* top);
// FMTNL: the names of the defined formats, built by the data dictionary.
ValueCell* sys_value_fmtnl(ValueCell* top);
// HOTKEY: the SETHOTKEY binding: byte 1, the sequence length and the
// 79-byte sequence-and-name field for a key sequence; byte 2, the key code
// and the 64-byte program name for a key code; empty without a binding.
ValueCell* sys_value_hotkey(ValueCell* top);
// TRACEMODE: "FULL" or "PARTIAL", then "|SKIPCALLS", "|SKIPGOSUBS",
// "|DELAY=n" and "|DEBUGGER" for each setting that is on.
ValueCell* sys_value_tracemode(ValueCell* top);
// Set while the DEBUG= program runs through the debug hand-off of the
// terminal window; TRACEMODE reports it.
extern uint8_t g_debug_program_running;
// ARG( n: the n-th command-line word (0 to ARGC - 1, else 17).
ValueCell* bif_arg(ValueCell* top);
