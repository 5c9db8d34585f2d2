// DeviceEntry: one configured disk, printer or terminal from a DEV line.
//
// The configuration reader builds the device table (one zero-filled entry
// per DEV line, in file order); the channel layer, the terminal and printer
// layers and the data-server client read it through g_cur_device and the
// table. This header holds the fields those layers read today; the
// configuration reader completes it (its own state, the printer's saved
// settings block and the terminal definition fields stay with their
// owners). Entries live in memory only and are never written to a file, so
// pointer fields hold host pointers.
#pragma once

#include <cstdint>

// A channel driver: performs the operation in g_io_op on the working
// channel context and leaves its status word in g_io_status. It never
// raises a BASIC error.
using ChannelDriver = void (*)();

struct OpenFileState;
struct TerminalScreenState;
struct FfsDevice;

// The input ring of a terminal: received characters in a fixed buffer,
// reached only through the term_ring_ routines of the terminal layer, by
// index and never by pointer arithmetic. Writes leave `reserve` bytes free
// so that characters read ahead can always be pushed back in front of the
// next one read.
struct TermInputRing {
  uint8_t* base;
  uint32_t size;     // bytes at base
  uint32_t reserve;  // push-back room: longest input key + 1
  uint32_t read;     // index of the next byte read
  uint32_t count;    // bytes waiting
};

// The class field of a DeviceEntry.
enum DeviceClass : int32_t {
  DEVCLASS_DISK = 0,      // local disk
  DEVCLASS_PRINTER = 1,
  DEVCLASS_FOREIGN = 2,   // disk on a foreign file server (SQL gateway)
  DEVCLASS_TERMINAL = 3,
  DEVCLASS_ODBC = 5,      // disk on an ODBC data source
  DEVCLASS_SERVER = 6,    // disk on a data server
  DEVCLASS_WINDOWED_ROW = 31,  // type-row classes; a DEV line turns both into 3
  DEVCLASS_PLAIN_ROW = 32,
};

constexpr int DEVICE_ARGUMENT_MAX = 128;

// A printer's settings as they were before an OPEN applied a DEV= list;
// put back when its last channel closes.
struct PrinterSavedSettings {
  uint16_t line_width;
  uint8_t flag;
  uint8_t spool_mode;
  uint16_t timeout;
  int32_t buffer_size;
  uint8_t* io_buffer;          // the buffer in use before; the DEV= one is freed
  char argument[DEVICE_ARGUMENT_MAX + 1];
  uint8_t argument_length;
};

struct PrinterMnemonic;

// A font of the page-drawing printer as the escape machine sets it; the
// canvas turns it into a real face. Width and height are device units,
// negative for a character cell size and 0 for the face's default.
struct PrinterFont {
  int32_t height;
  int32_t width;
  int32_t weight;     // 400 normal, 700 bold
  uint8_t italic;
  uint8_t underline;
  uint8_t strike_out;
  uint8_t line_drawing;  // the line-drawing face instead of the text face
};

// The page-drawing fields of a printer (spool modes 1 and 3). `job` is the
// open raw job or page document (terminal/printer.h), null while none is
// open. Sizes and positions are device units.
struct PrinterContext {
  uint8_t page_flags;         // bit 1 (0x02): a page is started
  void* job;
  uint8_t escape_state;       // 0..27
  int32_t base_line_height;
  int32_t base_char_width;
  int32_t y, x;
  int32_t page_bottom;
  int32_t page_right;
  int32_t device_page_height;
  int32_t device_page_width;
  int32_t top_margin, left_margin;
  uint8_t orientation;        // 1 portrait, 2 landscape
  uint8_t line_font_selected; // the line-drawing face is the current one
  uint8_t forced_graphics;    // ESC G draws
  uint8_t held_byte;          // lead byte of a two-byte character, 0 none
  uint8_t held_printed;
  PrinterFont text_font;      // height and width as last measured
  PrinterFont line_font;
};

struct DeviceEntry {
  ChannelDriver driver;        // channel driver of the device
  OpenFileState* open_state;   // device-level channel's state, or null
  uint8_t* io_buffer;          // disks share one buffer of the disk buffer size
  uint8_t in_use;
  uint8_t disabled;            // DISABLE sets it, ENABLE clears it (SSZ( error 17)
  uint8_t printer_lock;        // printers: "Lock" as DUMP shows it
  uint8_t subdir_chars;        // disks: 0 none, else 2..9
  uint8_t spool_mode;          // printers: 0..4
  uint8_t close_on_last_use;   // disks: close a file when its last channel closes
  uint8_t prefix_or_links;     // PREFIX disk flag; foreign disks: connection count
  uint16_t timeout;            // seconds
  char name[4];                // "D0".."Dz", printer and terminal names, zero-padded
  int32_t foreign_type;        // 0 none, 1/4/5 SQL gateway kinds, 3 ODBC
  int32_t device_class;        // DeviceClass
  int32_t buffer_size;
  char argument[DEVICE_ARGUMENT_MAX + 1];
  uint8_t argument_length;
  uint8_t* work_area;
  uint64_t lock_base;          // disks: offset above which record locks go
  uint8_t lock_code_t;         // 1 'T', 0 'R'
  uint8_t lock_code_d;         // 1 'D', 0 'U'
  uint8_t share;
  // Terminal block: definition pointer and window mode (0 none, 1 windowed);
  // WIN( refuses channel 0 with error 70 while window_mode is 0.
  void* term_definition;
  uint8_t window_mode;
  // Terminal fields of the definition layer (terminal/term_def.h). The
  // definition bytes above are prepared in place; term_def_prepared is set
  // by the preparation and cleared whenever new bytes are copied in, so a
  // second preparation never swaps the header words back.
  uint8_t term_attached;
  uint8_t term_def_prepared;
  TermInputRing term_input;
  uint8_t* term_screen_image;       // rows x columns, with definition word 0 bit 15
  TerminalScreenState* term_screen; // window mode 1 only
  void* term_state_block;           // capabilities, screen state, codes, sequences
  int32_t term_longest_key;         // longest input-key entry + 1
  int32_t term_def_size;            // bytes of the definition buffer (0: built-in)
  int32_t term_def_length;          // definition bytes last copied in
  int32_t term_cols, term_cells, term_rows_count;
  int32_t term_key_count;           // entries of the input-key list
  // Terminals without a definition: their own mnemonic list (a big-endian
  // u16 count of the item bytes that follow, then items {length byte of
  // the whole item, two-letter name, offset byte k, control string from k
  // bytes after the offset byte}), or null while the terminal layer gives
  // none.
  const uint8_t* term_mnemonics;
  uint16_t printer_timeout;    // printers: 0 = use the device time-out
  int32_t control_terminal;    // terminals: 1 for the control terminal
  int32_t port;                // terminals: COM port (-1 none, 0 console)
  int32_t baud;
  uint16_t serial_mode;
  uint16_t handshake;
  // The type-block kind word and the SID text (length byte first, or null)
  // that the session start collects into the SID list.
  uint16_t sid_kind;
  const uint8_t* sid_text;
  // Fields read by the channel layer and the lister.
  uint8_t access_flag;         // second access flag, cleared by ENABLE, DISABLE
                               // and RESERVE (SSZ( error 13)
  uint8_t reserved;            // "R" byte
  uint8_t locked;              // "L" byte
  uint16_t printer_line_width; // listings use width - 3
  uint16_t term_columns;       // listings use columns - 1
  uint16_t term_rows;
  uint16_t printer_open_count; // channels open on the printer
  uint8_t printer_flag;        // printers: DEV= field 2 (0/1), the printer driver's
  uint8_t settings_saved;      // printers: saved_settings holds the settings to put back
  PrinterSavedSettings* saved_settings;
  // Shared-memory channels (private device records): the mapped view and
  // the bytes of it that every access stays inside.
  uint8_t* shared_view;
  uint32_t shared_size;
  // Socket channels (private device records): the host is the argument
  // text (at most 80 characters and a zero byte); the receive buffer is
  // io_buffer (buffer_size bytes), holding sock_held bytes of which
  // sock_next is the next unread. It starts at 1500 bytes and grows only
  // when a failed read gives its bytes back.
  int32_t sock_fd;             // connected socket, -1 none
  uint16_t sock_port;
  uint16_t sock_host_len;
  uint32_t sock_held;
  uint32_t sock_next;
  // Printer driver state (terminal/printer.h). The line buffer is
  // io_buffer (buffer_size bytes: the width and 4 spare) and the form
  // channels are work_area (88 bytes), both allocated by the IPL reader;
  // positions are indices into io_buffer because DEV= may move it.
  uint32_t prt_pos;            // where the next text goes
  uint32_t prt_end;            // highest position written so far
  PrinterMnemonic* prt_table;  // entries in table order; owned, freed at the next load
  uint8_t* prt_table_data;     // long names and values of the entries; owned
  uint16_t prt_table_count;
  char prt_model[8];           // table name, blank-padded ("Default" for the built-in one)
  uint8_t prt_model_len;
  uint16_t prt_form_length;    // 0..88
  uint16_t prt_form_line;      // 1-based
  uint8_t prt_line_has_data;
  uint8_t prt_form_loaded;
  uint8_t prt_collect_form;
  uint8_t prt_collect_table;
  uint8_t prt_default_table;
  uint8_t prt_transparent;
  uint8_t prt_ignore_unknown;
  uint8_t prt_opened;          // the driver has opened the device
  uint8_t prt_dev_open;        // the target below (file, job) is open
  int32_t prt_fd;              // modes 0 and 4: the file's handle
  uint8_t* prt_collect;        // text collected since LT or SL; owned
  uint32_t prt_collect_len;
  uint32_t prt_collect_cap;
  PrinterContext prt_page;
  // Serial terminals (DEV type 7): the cursor as row x columns + column,
  // and whether the driver has attached the device.
  int32_t serial_position;
  uint8_t serial_open;
  uint8_t serial_flags;        // 1 ignore undefined mnemonics, 2 transparent until EO
  uint8_t serial_background;   // text written now is background ("0" in the image)
  // Foreign file server disks (DEV server types 1, 4 and 5): the client's
  // connection state (remote/ffs_client.h), made by the first connection
  // and freed at RELEASE; null before.
  FfsDevice* ffs;
};

// The device table: one entry per DEV line, in file order. The
// configuration reader allocates and fills it; until then it is empty.
extern DeviceEntry* g_device_table;
extern uint32_t g_device_count;
