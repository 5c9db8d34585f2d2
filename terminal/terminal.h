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

#include "interpreter/device.h"
#include "terminal/term_def.h"
#include "terminal/term_window.h"

constexpr uint8_t MNE_ESC = 0x1B;
constexpr uint8_t MNE_COLUMN = 0x01;
constexpr uint8_t MNE_ADDRESS = 0x02;

extern uint8_t g_windows_on;        // text windows active on the terminal
extern uint8_t g_paging_on;         // output paging
extern uint32_t g_page_line_count;
// Set by window procedures and keyboard input, consumed by the main loop.
extern volatile uint8_t g_escape_pending;
extern volatile uint8_t g_quit_requested;
extern volatile uint8_t g_hotkey_pending;
extern uint8_t g_term_raw_io;       // special-I/O mark around internal writes
extern uint8_t g_term_out_flag;     // output suppression

struct TermInstance;         // the terminal window
struct TerminalDefinition;   // a loaded terminal model
struct WindowRecord;         // one text window
struct WindowCommandPacket;  // operation 25's packet
struct WindowInfoRecord;     // operation 25's reply to WIN(

// One printer mnemonic as prt_find_mnemonic returns it.
struct PrinterMnemonic {
  uint16_t name_len;
  uint16_t control_len;
  const uint8_t* name;
  const uint8_t* control;
};

// ---- built --------------------------------------------------------------------
// Terminal device control's write: the terminal window receives the bytes
// through its instance; nothing is written when length < 1 or the status
// word already holds an error. COM ports answer "not available" until the
// serial layer is built. The bytes written.
int term_dev_write(DeviceEntry* device, const uint8_t* bytes, int length);
// The start-up error box: "Error <n> occurred during startup" on standard
// error, then exit code 1.
[[noreturn]] void sys_startup_error(int error);

// ---- services of the later terminal issues -----------------------------------
// Each reports "not available" until built (see README, Placeholders).
void prt_driver();     // DEV types 3/4
void term_driver();    // windowed terminals (type 5)
void serial_driver();  // serial terminals (types 6/7)
int gui_quit_box();
const PrinterMnemonic* prt_find_mnemonic(DeviceEntry* printer, const uint8_t* name, int length);
void prt_load_mnemonic_table(const uint8_t* data, size_t length);
int serial_reset_input();
// Built with the line editor (language/line_editor_screen.cc): ESC 0x02,
// column and row as one write on the current channel; the insert-mode
// marker through the window system (channel operation 25).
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
