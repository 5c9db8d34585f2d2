// Public interface of the terminal, window and printer layers: the output
// mnemonic convention, the terminal, serial and printer drivers, the
// terminal window and the flags its window procedures set.
//
// Output text carries escape mnemonics: ESC and two letters name a terminal
// or printer function ("LF", "CS", "RB"...), ESC 0x01 col moves to a
// column, ESC 0x02 col row addresses the cursor, ESC with a length below
// 0x20 and a name selects a long mnemonic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/terminal_hooks.h"
#include "interpreter/device.h"
#include "interpreter/device_functions.h"
#include "interpreter/main_loop.h"
#include "terminal/term_def.h"
#include "terminal/term_window.h"
#include "values/value_cell.h"

constexpr uint8_t MNE_ESC = 0x1B;
constexpr uint8_t MNE_COLUMN = 0x01;
constexpr uint8_t MNE_ADDRESS = 0x02;

extern uint8_t g_windows_on;        // text windows active on the terminal
extern uint8_t g_paging_on;         // output paging
extern uint32_t g_page_line_count;
// g_escape_pending, g_quit_requested and g_hotkey_pending, which window
// procedures and keyboard input set, are the main loop's
// (interpreter/main_loop.h).
// g_term_raw_io, the raw-I/O flag around internal writes, is the I/O
// statements' (files/terminal_hooks.h).
extern uint8_t g_term_out_flag;     // output suppression

struct TermInstance;         // the terminal window
struct TerminalDefinition;   // a loaded terminal model
struct WindowRecord;         // one text window
struct WindowCommandPacket;  // operation 25's packet
struct WindowInfoRecord;     // operation 25's reply to WIN(


// SETTERM model$: the model's definition from the terminal configuration,
// sent to the control terminal on channel 0 (14 when channel 0 is not it).
ValueCell* verb_setterm(ValueCell* top);

// ---- built --------------------------------------------------------------------
// Terminal device control's write: the terminal window receives the bytes
// through its instance, a COM port through term_com_write with the escape
// condition as stop flag; nothing is written when length < 1 or the status
// word already holds an error. The bytes written.
int term_dev_write(DeviceEntry* device, const uint8_t* bytes, int length);
// Terminal device control: 1 or 2 open (the port of a COM terminal; the
// first control terminal becomes the registered console), 4 close (the
// control terminal's cursor-on sequence first); 10 and 11 do nothing.
// Failures leave the device closed with the status mapped.
void term_dev_control(DeviceEntry* device, int op);
int term_dev_is_open(DeviceEntry* device);
// Device settings: 2 and 3 take the escape key from the definition, 12
// switches the global echo on, 99 purges pending input.
void term_dev_setting(DeviceEntry* device, int op);
// One character into `buffer` within `seconds` (0: no limit, but a single
// look under TIM=0): 1, or 0 on time-out or escape (callers test
// g_escape_pending), or -2 when the session ends while waiting (RELEASE
// has then been run through exec_quit_session).
int term_dev_read_char(DeviceEntry* device, uint8_t* buffer, int space, int seconds);
// The same wait with the single look asked for by the caller (terminal
// input decides it from TIM= and the statement): one character, 0 or -2.
int term_dev_wait_char(DeviceEntry* device, uint8_t* buffer, int seconds, int look_once);
// The console's phase hook (1 to 5) of start-up, the shell and the end: 1.
int term_console_phase(int phase);
// The escape key of the console (ESC until a definition gives its own)
// and the global echo switch of terminal input.
extern uint8_t g_term_escape_key;
extern uint8_t g_term_echo;
// Timer 1's clock and the wait for keys (ms, -1 no limit; -2 when the
// session ends): the monotonic clock and the pump's poll unless a front
// end or a test installs its own.
extern int64_t (*g_term_clock_ms)();
extern int (*g_term_key_wait)(int timeout_ms);
// The quit box: while a quit is requested, hands over to the DEBUG=
// program (unless the request came from the close box) and returns 1, or
// asks through g_gui_quit_ask: 'Y' ends the session through RELEASE, any
// other answer (0: it could not be asked) drops the request, the pending
// escape and the raw-I/O mark; 0.
int gui_quit_box();
int gui_debug_handoff();
// The question 'Y' or 'N' (0 when it cannot be asked): a prompt line
// through the console by default, the front end's overlay, or a test's.
extern int (*g_gui_quit_ask)();
extern uint8_t g_gui_close_box;          // the request came from the close box
extern uint8_t g_gui_release_confirmed;  // 'Y' was answered
// The front end's part of the console phases (leaves and re-enters the
// screen around a shell, leaves it at the end), or null.
extern void (*g_term_host_phase)(int phase);
// The start-up error box: "Error <n> occurred during startup" on standard
// error, then exit code 1.
[[noreturn]] void sys_startup_error(int error);

// ---- services of the later terminal issues -----------------------------------
// Each reports "not available" until built (see README, Placeholders).
void prt_driver();     // DEV types 3/4
void term_driver();    // windowed terminals (type 5)
void serial_driver();  // serial terminals (types 6/7)
const PrinterMnemonic* prt_find_mnemonic(DeviceEntry* printer, const uint8_t* name, int length);
void prt_load_mnemonic_table(const uint8_t* data, size_t length);
int serial_reset_input();
// The writes the line editor and the field engine draw with
// (term_edit_output.cc): one write of the system's own output on the
// current channel (mnemonics are interpreted even under WRITE RECORD); a
// cursor coordinate, never negative, as the decoder encodes a position;
// ESC 0x02, column and row as one write; the insert-mode marker through
// the window system (channel operation 25).
void term_edit_write(const uint8_t* bytes, uint32_t n);
uint32_t term_put_coordinate(int v, uint8_t* out);
void term_cursor_to(int row, int column);
void term_show_insert_marker(int on);
// Start-up messages: a first text, n characters of a name, a second text,
// m characters of a second name, then ESC "LF" ESC "RB", written on channel
// 0 as the system's own output. ipl_build_message only builds it in the
// I/O buffer (16-bit length, text) and returns its length.
int ipl_build_message(const char* first, const char* name, int n, const char* second, const char* name2, int m);
void ipl_start_message(const char* first, const char* name, int n, const char* second, const char* name2, int m);
// Three texts one after the other.
void ipl_start_message(const char* a, const char* b, const char* c);
