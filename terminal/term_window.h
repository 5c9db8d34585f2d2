// The terminal window: its instance (a grid of cells, the key ring and the
// escape-machine state), the 57-state escape machine that interprets every
// byte written to it, the national character sets, and the host interface
// through which the instance reaches whatever shows it.
//
// The instance never draws. It keeps the cells, marks rows dirty, gives
// scroll hints and keeps the cursor and caret position; the host (the
// front end in the user's terminal, or the headless host of tests and the
// data server) draws from that and answers the few questions the machine
// asks (keyboard focus, the menu, system colours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct TermCell {
  uint8_t ch;
  uint8_t attr;  // TCELL_* bits
  uint8_t fg;    // colour numbers 0..31
  uint8_t bg;
};
static_assert(sizeof(TermCell) == 4);

// Cell attribute bits.
constexpr uint8_t TCELL_UNDERLINE = 0x01;
constexpr uint8_t TCELL_REVERSE = 0x04;
constexpr uint8_t TCELL_SHADE = 0x08;  // second shade; survives clear-unprotected
constexpr uint8_t TCELL_GRAPHICS = 0x10;
constexpr uint8_t TCELL_SELECTED = 0x80;

// Instance flags.
constexpr uint8_t TFLAG_PAINTING = 0x01;
constexpr uint8_t TFLAG_CARET = 0x02;
constexpr uint8_t TFLAG_SCROLL = 0x04;
constexpr uint8_t TFLAG_WRAP = 0x08;
constexpr uint8_t TFLAG_QUIT_KEY = 0x40;
constexpr uint8_t TFLAG_SWALLOW = 0x80;

constexpr int TERM_STATES = 57;
constexpr uint32_t TERM_KEY_RING = 65536;
constexpr uint32_t TERM_COMMAND_MAX = 1024;
constexpr int TERM_MAX_COLUMNS = 132;

// The host interface. Every member may be null (the call is then skipped).
struct TermHost {
  void* context;
  void (*beep)(void* context, int kind);  // -1 system beep; 0..4 OK, asterisk, exclamation, hand, question
  void (*caret)(void* context, int create);            // 1 create a one-cell caret, 0 destroy
  int (*has_focus)(void* context);                     // keyboard focus inside the frame
  void (*fill_background)(void* context, int from_row);  // clear the client area from a row
  void (*scroll_hint)(void* context, int first_row, int last_row, int lines);  // >0 up, <0 down
  void (*invalidate)(void* context);                   // the whole window needs drawing
  void (*repaint)(void* context);                      // ESC 'R'
  void (*system_colours)(void* context, uint32_t out[16][2]);  // colours 16..31, both shades
  void (*copy_selection)(void* context);               // ESC 'C'
  int (*has_terminal_menu)(void* context);             // the frame's "&Terminal" popup exists
  void (*menu_check_132)(void* context, int on);       // the check of "&132 Columns"
  void (*warning_box)(void* context, const char* text);
  // ESC 'O' 0: start the captured file with its argument vector (argv[0]
  // is the file, null-terminated); > 32 when it was started.
  int (*open_file)(void* context, const char* file, char* const* argv);
  void (*menu_check_autosize)(void* context, int on);  // the check of "&Autosize"
};
extern const TermHost* g_term_host;

struct TermInstance {
  void* window;
  TermCell* cells;            // grid_cols x grid_rows
  uint16_t grid_cols, grid_rows;
  uint8_t* key_ring;          // TERM_KEY_RING bytes
  uint32_t key_write, key_read;
  char command[TERM_COMMAND_MAX];
  uint16_t sel_anchor[2], sel_end[2], last_pointer[2];  // column, row
  uint32_t keys_waiting;
  uint32_t escape_state;      // 0..56
  uint32_t national;          // 0..9
  uint32_t selection_length;
  uint32_t command_length;
  uint16_t columns, rows;     // rows includes the status line
  uint16_t cur_row, cur_col;
  uint16_t view_cols, view_rows, view_left, view_top;
  uint8_t attr, fg, bg;
  uint8_t flags;
  uint8_t modifiers;
  uint8_t capturing;
  uint8_t mask;               // ESC '9' mask, kept for later sequences
  uint8_t mouse_actions;      // ESC 'G' 2/3
  uint16_t caret_row, caret_col;
  uint8_t* dirty;             // one byte per grid row
};

// The program's one instance (null until the console opens it).
extern TermInstance* g_term_instance;

// The creation packet: window, 1, width, height.
struct TermCreatePacket {
  void* window;
  uint8_t one;
  uint16_t width;
  uint16_t height;
};

// ---- the control interface -------------------------------------------------------------
// The creation packet of the console's instance: window_hsize columns and
// window_vsize + 1 rows (the status line) of the settings, which keep both
// within what ESC '1' addresses.
TermCreatePacket gui_term_packet(void* window);
int gui_term_font_refcount(int acquire);
int gui_term_create(const TermCreatePacket* packet);
int gui_term_destroy(void* window);
int gui_term_write(TermInstance* window, const uint8_t* bytes, int length);
int gui_term_read_key(TermInstance* window, uint8_t* out);
int gui_term_key_count(TermInstance* window);
int gui_term_translate_national(TermInstance* window, uint8_t* bytes, int length);
int gui_term_has_selection(TermInstance* window);
int gui_term_queue_key(uint8_t byte);
void gui_term_clear_modifiers(TermInstance* window);

// ---- the machine ----------------------------------------------------------------------
// The transition table, built once (gui_term_font_refcount's first acquire).
extern uint8_t g_term_escape_table[TERM_STATES][256];
void gui_term_build_escape_table();
// Runs bytes through the machine of an instance.
void term_machine_feed(TermInstance* t, const uint8_t* bytes, size_t length);

// Colour numbers 0..31, two shades each (0x00BBGGRR); 16..31 from the host.
extern uint32_t g_term_colours[32][2];
// The code page 437 box characters by line-graphics index.
extern const uint8_t TERM_BOX_CP437[16];
// National character sets 0..9 over the 11 ASCII positions.
extern const uint8_t TERM_NATIONAL[10][11];
uint8_t term_national_out(uint32_t set, uint8_t c);
uint8_t term_national_in(uint32_t set, uint8_t c);

// An ESC 'O' capture split into the file and its argument vector: a
// leading single or double quote takes the file up to the matching quote,
// else the file ends at the first blank; the parameters follow, split on
// blanks with double quotes grouping. argv[0] is the file.
struct TermOpenRequest {
  std::string file;
  std::string params;
  std::vector<std::string> argv;
};
// False for an empty capture (or one of blanks only).
bool term_open_split(const char* capture, TermOpenRequest* out);
// ESC 'O' 0 on the instance: splits the capture and hands it to the host
// (unless the [Host] setting switched the feature off); a failure shows
// "Cannot open file: %s" with the whole capture.
void term_open_capture(TermInstance* t);
// Starts a file as the capture asks: an executable (an executable path, or
// a bare name found on PATH) with posix_spawnp and the argument vector, any
// other file through xdg-open as its single argument. The child has
// /dev/null as its standard streams and a session of its own. 33 when it
// started (as a success result above 32), else 2.
int term_open_spawn(const char* file, char* const* argv);
