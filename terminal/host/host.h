// The front end of the terminal window in the user's own terminal: the one
// owner of the tty's settings, the renderer that draws an instance's grid
// by difference, the decoder that turns the host's key, mouse, paste and
// focus sequences into the instance's keys, and the wait that blocks in
// poll until input or a deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "terminal/term_window.h"

// ---- the tty ------------------------------------------------------------------------------
// Saves the tty's settings, enters raw mode, the alternate screen, mouse
// (1002, 1006), bracketed paste and focus reports, and pushes the host's
// title before setting `title` (null: keeps it). False when `in_fd` is no
// terminal or TERM is unset or "dumb"; then nothing was changed.
bool host_tty_start(int in_fd, int out_fd, const char* title);
// Undoes each step of host_tty_start (idempotent). Async-signal-safe: it
// writes a fixed sequence and calls tcsetattr with the saved settings.
void host_tty_stop();
// Re-enters after host_tty_stop (SIGCONT, a shell escape): raw mode, the
// alternate screen and the reports again; the caller repaints in full.
void host_tty_resume();
bool host_tty_active();
// The restore on every exit path: atexit, std::terminate, and the fatal
// signals (restored, then raised again with the default action); SIGTSTP
// leaves the screen and SIGCONT comes back with host_tty_take_resumed set.
void host_tty_install_exit_paths();
// True once after a SIGCONT re-entered the screen (a full repaint is due).
bool host_tty_take_resumed();
// Writes all of `bytes` to the tty; after a hang-up a failing write (EIO)
// is dropped, never retried.
void host_tty_write(const char* bytes, size_t n);
int host_tty_out_fd();
// Bytes written to the tty so far (what the front end costs the host).
extern uint64_t g_host_tty_bytes;
int host_tty_in_fd();
// The number of colours terminfo gives the terminal of TERM ("colors"):
// -1 when TERM has no entry, 0 when the entry names none.
int host_tty_colours();
// The host's size in rows and columns (24 x 80 when it cannot be read).
void host_tty_size(int* rows, int* columns);

// ---- the renderer -------------------------------------------------------------------------
struct HostRenderer {
  std::vector<TermCell> shown;  // the last frame sent, host_rows x host_cols
  int host_rows = 0, host_cols = 0;
  bool truecolor = false;      // 24-bit colours, over `colours`
  int colours = 256;           // the host's palette: 256, 88, 16, 8 or 0 (none)
  bool full = true;            // the next frame repaints every cell
  int top = 0, left = 0;       // the grid's cell shown at the host's top left
  int region_last = -1;        // the scroll region set on the host (-1 none)
  int cur_row = -1, cur_col = -1;  // the host cursor, -1 unknown
  bool sgr_known = false;
  TermCell sgr{};              // the attributes the host draws with now
  bool cursor_visible = true;
  std::string overlay;         // a one-line overlay on the host's last row ("" none)
  std::string out;             // bytes not yet written
};
// Sizes the renderer to the host; the next frame is a full repaint.
void host_render_resize(HostRenderer* r, int host_rows, int host_cols, bool truecolor);
// The machine's scroll hint: rows first..last moved `lines` up (> 0) or
// down. The main scroll region shown at the host's top becomes a host
// scroll; any other a repaint of those rows.
void host_render_scroll(HostRenderer* r, const TermInstance* t, int first, int last, int lines);
// Draws the rows the instance marked dirty that differ from the last frame
// into r->out, then places the cursor; clears the dirty marks.
void host_render_frame(HostRenderer* r, TermInstance* t);
// The colour of a cell's foreground or background as an SGR parameter
// list ("39", "38;2;r;g;b", "48;5;n", "31", "101"...): the nearest colour
// of the host's palette; "" when the host shows no colours.
std::string host_render_colour(const HostRenderer* r, int colour, bool second_shade, bool background);
// The palette for the renderer's `colours` from the terminal's count (the
// terminfo "colors" of TERM; below 0 when TERM has no entry): 256, 88, 16,
// 8 or 0.
int host_render_palette(int terminfo_colours);

// ---- the input decoder --------------------------------------------------------------------
// What the decoder reports besides the keys it queues.
constexpr int HOST_EV_CLOSE = 1;   // Alt+F4: the frame's close request
constexpr int HOST_EV_RESIZE = 2;  // a repaint is asked for
struct HostInput {
  uint8_t pending[64];
  size_t pending_length = 0;
  int64_t esc_since_ms = -1;    // a lone ESC waiting for the escape time
  int escape_time_ms = 25;      // [Host] escape_time
  bool in_paste = false;
  std::string paste;            // bracketed paste being collected
  int events = 0;               // HOST_EV_* bits since last taken
};
// Feeds host bytes at time now_ms (monotonic); complete sequences become
// keys, paste, mouse and focus events at once.
void host_input_feed(HostInput* in, const uint8_t* bytes, size_t n, int64_t now_ms);
// A lone ESC older than the escape time becomes the Escape key.
void host_input_tick(HostInput* in, int64_t now_ms);
// Milliseconds until host_input_tick has work (-1: none).
int host_input_deadline(const HostInput* in, int64_t now_ms);

// ---- keys of the terminal window ----------------------------------------------------------
// Modifier bits of TermInstance::modifiers.
constexpr uint8_t HOST_MOD_SHIFT = 1;
constexpr uint8_t HOST_MOD_CONTROL = 2;
constexpr uint8_t HOST_MOD_ALT = 4;
// Named keys of the decoder.
enum HostKey : int {
  HKEY_PAGE_UP = 1, HKEY_PAGE_DOWN, HKEY_END, HKEY_HOME, HKEY_LEFT, HKEY_UP, HKEY_RIGHT, HKEY_DOWN,
  HKEY_INSERT, HKEY_DELETE, HKEY_F1,  // F1..F12 follow
  HKEY_F12 = HKEY_F1 + 11,
};
// A named key with modifiers: queues the window's bytes for it (nothing for
// a combination without a code; Alt+F4 reports a close request).
void gui_term_key(int key, uint8_t modifiers, int* events);
// A typed character (code page 1252) with modifiers: the console's escape
// key (g_term_escape_key) notes an escape and is queued; Ctrl-C notes an
// escape (the break key) unless the console's model makes it an input key
// of INPUT; the quit key's control letter asks to quit; Shift+Tab queues
// 152; Alt+character queues nothing.
void gui_term_char(uint8_t c, uint8_t modifiers);
// Types clipboard text: a line feed after a carriage return is dropped;
// stops when the ring is full. Non-zero when something was typed.
int gui_term_paste(TermInstance* window, const uint8_t* text, size_t n);

// ---- the mouse and the clipboard ----------------------------------------------------------
// The [MOUSE] settings; without the section every mouse feature is off.
struct HostMouseSettings {
  bool actions = false, click = false, rightclick = false, dblclick = false;
  bool smartcopy = false, controlc = false, controlv = false;
};
extern HostMouseSettings g_host_mouse;
// What the last copy put on the clipboard (code page text).
extern std::string g_host_clipboard;
// An SGR mouse report in grid cells (view origin added): button 0 left,
// 1 middle, 2 right; motion while a button is held; release.
void host_mouse_event(int button, bool motion, bool release, int column, int row, uint8_t modifiers);
// ESC 'C': the selection to the clipboard (and the host's through OSC 52);
// the selection is then cleared. Nothing without a selection.
void gui_term_copy_selection();

// ---- clicks ------------------------------------------------------------------------------
// The rest of [MOUSE]: label delimiter pairs, the answer pattern, and the
// double-click time ([Host] double_click_time, 500 ms by default).
struct HostClickSettings {
  char pairs[8][2] = {};
  int pair_count = 0;
  char yesno[8] = {};
  int double_click_ms = 500;
};
extern HostClickSettings g_host_click;
// Reads [MOUSE] (and [Host] double_click_time) of the settings file.
void host_mouse_read_settings(const char* ini);
// Mouse actions on (the setting and ESC 'G' 3) and not in console mode.
bool host_clicks_on();
// The bytes the console terminal's definition gives the key code: their
// count (0 without such an entry) and where they are.
int host_definition_key(int code, const uint8_t** bytes);
// Queues the keys the console terminal's definition gives the key code
// (nothing without such an entry).
void host_send_definition_key(int code);
// A left press, a release that made no selection, a mouse move, the right
// button's release, and timer 2 (the single click waits for it).
void host_click_press(int64_t now_ms);
void host_click_release(int column, int row, int64_t now_ms);
void host_click_moved();
void host_click_right();
void host_click_tick(int64_t now_ms);
int host_click_deadline(int64_t now_ms);
void host_click_reset();

// ---- the frame's menu -----------------------------------------------------------------------
// Runs a menu command (the ids of the frame's menu): 1 when done, 0 when
// the item is grayed or unknown. 150-181 type keys, 101 asks to quit, 103
// copies, 110 pastes the in-process clipboard, 104 and 109 ask for the
// print destination ([Host] print_destination; Cancel keeps it) and the
// printer font, 700 says "not available in terminal mode", 701, 702 and
// 40001-40003 switch.
int gui_frame_command(int id);
bool gui_frame_item_enabled(int id);
int gui_frame_item_checked(int id);
// The check marks and the ODBC items' graying at start-up: with autosize,
// 132 columns or an ODBC switch set, the ODBC items are grayed unless the
// driver manager is loaded (g_odbc_menu_enabled, which the ODBC layer
// sets when it binds). The check marks follow the settings.
extern uint8_t g_gui_odbc_grayed;
void gui_init_menus();
// The frame's title: [BASIC] window_name, else "Silverfallow[N]" and "[S/C]"
// when this session serves DDE, "[C]" when another one does.
std::string gui_frame_title();
// The overlay's question (1 answered into `out`, 0 cancelled) and message
// line; tests put their own in place.
extern int (*g_host_ask_text)(const char* prompt, char* out, size_t cap);
extern void (*g_host_message)(const char* text);

// The menu's prefix key ([Host] menu_key; Ctrl+] by default): a control
// key that neither the key table nor QUIT= uses. The wait runs the menu
// the key asked for (host_menu_request), outside the decoder; false when
// the key is typed twice, which types it.
extern uint8_t g_host_menu_key;
bool host_menu_request();

// ---- the record manager -------------------------------------------------------------------
// The BTRCALL entry of the configured library and the version check (1
// usable; tests put their own check in place); 0 with the library freed.
extern void* g_btrieve_library;
extern void* g_btrcall;
extern int (*g_btrieve_check_version)(void* btrcall);
int gui_bind_btrieve();
// Start-up under PRM BTRIEVE: a failed binding switches Btrieve access off
// and shows "Unable to initialize Btrieve! Using native file system.".
void gui_bind_btrieve_at_start();

// ---- the partner's messages ---------------------------------------------------------------
// The partner text rules: a text opening with STX "HST" starts a raw block
// (marker removed) typed unchanged, as every text after it, until one
// ending with STX "THS" (marker cut); outside one, "**cF" + two characters
// + "**" becomes the definition's function key of two digits (not 00) or
// the byte of a letter pair (PU 150 ... CR 13); others stay as they are.
std::string gui_partner_text(const uint8_t* text, size_t n);
void gui_partner_reset_text();
// The socket of the session of `task_id` in the runtime folder ("" when
// there is no usable folder or the id cannot name a file).
std::string gui_partner_path(const char* task_id);
// Binds the partner socket (a stale one of ours is replaced), puts its path
// in VELLUM_PARTNER and registers with the pump: 1, or 0 when it cannot.
int gui_partner_open(const char* task_id);
void gui_partner_poll();
int gui_partner_wait_fds(struct pollfd* fds, int cap);
// The end (exit phase 4): the remembered partner gets code 3, every
// connection is closed and the socket removed.
void gui_partner_close();

// ---- the wait -----------------------------------------------------------------------------
int64_t host_now_ms();
// Installs the front end as the instance's host: renderer, decoder and the
// tty; polls the tty until a key is waiting, the deadline passes (ms, -1
// none), an escape or a quit; flushes the renderer first. 1 a key is
// waiting, 0 time-out, -2 the session is ending.
int host_wait_key(int timeout_ms);
// Reads what the tty has without blocking, decodes it and renders.
void host_pump();
// Flushes the renderer now (end of output).
void host_flush();
// Sets up the front end on the instance: host table, sizes, colours.
bool host_open(TermInstance* t, int in_fd, int out_fd, const char* title);
void host_close();
// Bytes for the host terminal itself (OSC 52), sent with the next flush.
void host_send_to_tty(const std::string& bytes);
// Alt+F4: nothing with NOWINCLOSE, else a quit request.
void host_close_request();
