// What the session takes from the operating system at start and gives back
// to it: the environment and command-line tables, the time-zone default,
// "TERM.MAP", the folders and ini files, error numbers, waits and clocks,
// shell commands, the quit count and the exit phases.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/channel.h"

// ---- start-up tables ---------------------------------------------------------------
// The environment ("NAME=value" entries in process order, null-ended),
// taken once at start-up; null until then (readers fall back to environ).
extern char** g_env_table;
// Command-line words: the program path, then every argument upper-cased.
extern char** g_cmd_words;
extern int g_cmd_word_count;
extern char g_terminal_id[8];  // from "TERM.MAP", blank-padded
extern int32_t g_process_task_no;

// The environment table in force (g_env_table, else the process's).
char** os_env_entries();
// Takes the environment and the words of argv: a word longer than four
// characters names the IPL file, one of 1 to 4 the task id (the last of
// each wins); then the TZ default and the TERM lookup. Returns 1.
int sys_startup_environment(int argc, char** argv);
// TZ rule of a zone `seconds_west` of UTC: "SSS5", "SSS5:30", "SSS-1",
// "SSS5:30:15", with "DDD" when the zone has daylight saving.
void os_tz_default_rule(long seconds_west, bool has_dst, char* out, size_t cap);
// The terminal id that "TERM.MAP" (in the working folder) gives `term`
// into g_terminal_id; blanks when there is none.
void term_map_lookup(const char* term);
// Upper-cases 'a'..'z' in place.
void text_upper(char* text);

// ---- system version ------------------------------------------------------------------
// The version class, one bit per system family; code that differs by
// system tests these bits. Platform ids: 0 Win32s, 1 the 9x family, 2 NT,
// 3 CE.
constexpr uint32_t OSV_WIN32S = 0x1, OSV_WIN95 = 0x2, OSV_WIN98 = 0x4, OSV_WINME = 0x8,
                   OSV_NT3 = 0x10, OSV_NT4 = 0x20, OSV_NT50 = 0x40, OSV_NT51 = 0x80,
                   OSV_NT52 = 0x100, OSV_NT6 = 0x200, OSV_CE = 0x100000, OSV_UNKNOWN = 0x80000000;
constexpr uint8_t OS_PLATFORM_WIN32S = 0, OS_PLATFORM_9X = 1, OS_PLATFORM_NT = 2, OS_PLATFORM_CE = 3;
extern uint32_t g_os_version;     // set by os_version
extern uint8_t g_os_platform_id;  // set beside it
// The class of a platform id and version: a 9x minor version or an NT 5.x
// minor version the table does not know gives 0; an NT major version or
// a platform it does not know gives OSV_UNKNOWN.
uint32_t os_version_class(uint32_t platform_id, uint32_t major, uint32_t minor);
// Classes the host and stores the class and platform id for the session.
// Linux runs every branch of the NT family, so it is classed as an NT
// system of the newest class (major version 6).
uint32_t os_version();

// ---- folders and ini files ---------------------------------------------------------
// The configuration folder takes the place of the common application-data
// folder: $VELLUM_CONFIG_DIR, else $XDG_CONFIG_HOME/vellum, else
// ~/.config/vellum; each path ends in '/'.
extern char g_path_working[4096];
extern char g_path_config[4096];
extern char g_path_constants_ini[4096];  // "RURAREDI.INI" in the configuration folder
extern char g_path_settings_ini[4096];   // "QVI.INI"
// 1 builds the paths, 0 clears them.
void os_paths(int phase);
// Ini files: [section] and key=value lines; names compare without regard
// to case. os_ini_get copies the value (or `fallback`) and returns its
// length; os_ini_set rewrites the file through a side file and a rename,
// created 0600. 0 ok, else errno.
size_t os_ini_get(const char* path, const char* section, const char* key, const char* fallback,
                  char* out, size_t cap);
int os_ini_set(const char* path, const char* section, const char* key, const char* value);
// A burst of reads of one file reads it once: from os_ini_hold(path) until
// os_ini_release(), os_ini_get of that path answers from the text read at
// the hold (a missing file gives every key its fallback). Another path is
// read as before; os_ini_set of the held path ends the hold. Hold only
// over reads that belong together: the file is read again at its next use.
void os_ini_hold(const char* path);
void os_ini_release();
// Holds a file's text for the scope: a BASIC error raised meanwhile still
// ends the hold, so no later read answers from stale text.
struct OsIniHold {
  explicit OsIniHold(const char* path) { os_ini_hold(path); }
  ~OsIniHold() { os_ini_release(); }
  OsIniHold(const OsIniHold&) = delete;
  OsIniHold& operator=(const OsIniHold&) = delete;
};
// Opens a configuration file by name: exact case first, then upper case.
// The descriptor (close-on-exec), or -1.
int os_open_config_file(const char* folder, const char* name);

// ---- errors, messages ------------------------------------------------------------------
// ORs the status of an operating-system error number into g_io_status.
void os_errno_to_flags(int os_error);
// The start-up message box: text on standard error (CR LF as LF). Returns length.
size_t sys_error_box(const char* text, size_t length);

// ---- clocks and waits ---------------------------------------------------------------------
int os_hundredths();
void os_wait_pumping(int hundredths);
void os_wait_seconds(int seconds);
int os_wait_hundredths(int hundredths);
uint32_t os_unix_time();
// TimeStamp: seconds since 1970, the zone's minutes west of UTC, 1 while
// the zone has daylight-saving rules. Kept in memory only.
struct TimeStamp {
  uint32_t seconds;
  int16_t minutes_west;
  int16_t daylight;
};
void os_time_stamp(TimeStamp* out);
size_t os_user_name(char* out, size_t cap);
// SysInfoRecord (57 bytes, the journal's log header): zero-filled; bytes
// 0-7 "MS-WINNT", 9-22 the computer name (at most 14), 24-31 the system
// version "major.minor.patch" (at most 8), 33-40 "INTELx86", 42-55 blanks.
constexpr size_t SYS_INFO_SIZE = 57;
void sys_info_record(uint8_t out[SYS_INFO_SIZE]);

// ---- interrupts and quit ----------------------------------------------------------------
extern uint32_t g_quit_count;
// A quit request of the terminal: 1..8 mark ESCAPE pending, the 9th on
// end the session through RELEASE, a 16th ends the process at once.
void sys_quit_request();
// The host asks the session to end (SIGTERM, SIGHUP: a service manager,
// a closed terminal, `timeout`): it counts as the 9th request, so the
// session ends through RELEASE with its files closed and locks freed.
void sys_host_quit_request();

// ---- shell and exit ------------------------------------------------------------------------
extern uint8_t g_shell_result[2];
// Runs a command for SYSTEM and "!": through /bin/sh -c (running a shell
// command is the statement's job); a final "&" runs it without waiting
// (the child is reaped later); an empty command starts $SHELL. Returns 0,
// or the errno of a failed start.
int os_shell(const char* command);
// Reaps finished background children without waiting.
void os_reap_children();
// Phases: 1 start, 2 suspend before a shell command, 3 resume after it,
// 4 end (exit code 0), 5 end after a failure (exit code 1).
int sys_exit_phase(int phase);
// The file layer's part of each phase (the creation mask kept across a
// shell command, the current folder noted at the start): file_os_phase,
// installed at start-up (apps/wiring.h); run first.
extern int (*sys_files_phase)(int phase);
// The console's part of each phase (the terminal window and the front end
// that shows it: term_console_phase), run after the file layer's; null
// while channel 0 is not on the terminal window.
extern int (*sys_console_phase)(int phase);
// RELEASE's shutdown of what the session connected to on the device floors
// (data servers, the foreign file server, the ODBC environment, the
// journal). Installed at start-up (apps/wiring.h); none by default, for a
// session that has none of them.
extern void (*sys_release_devices)();
// The file layer's closing phase, then the end of the process.
void sys_terminate(int exit_code);
// sys_exit_process (program_verbs.h) ends the process.
