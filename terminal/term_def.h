// Terminal definitions: validating and preparing a model's definition for
// a terminal device, the sorted mnemonic table of windowed terminals and
// its lookup, the cursor-address builders, the current-terminal record with
// its output buffer, and choosing and loading a model from the terminal
// configuration file.
//
// Definitions come from files and from program output (SL ... EL), so every
// byte is untrusted: term_definition_check validates a whole definition
// before anything reads it, and nothing here trusts an offset, total or
// entry length that the check has not seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interpreter/device.h"
#include "terminal/term_def_format.h"

// ---- built-in vocabulary ------------------------------------------------------------
// MnemonicAction: the 114 built-in two-letter mnemonics in table order, each
// with its action number; LongMnemonic: the 22 long names.
struct MnemonicActionEntry {
  uint16_t code;
  int32_t action;
};
struct LongMnemonicEntry {
  const char* name;
  int32_t action;
};
constexpr int MNEMONIC_ACTION_COUNT = 114;
constexpr int LONG_MNEMONIC_COUNT = 22;
extern const MnemonicActionEntry MnemonicAction[MNEMONIC_ACTION_COUNT + 1];  // ends with code 0
extern const LongMnemonicEntry LongMnemonic[LONG_MNEMONIC_COUNT];
// The built-in action of a two-letter code (linear search), 0 when none.
int32_t term_builtin_action(uint16_t code);
// The action of a long name of `length` letters (exact upper case), 0 when none.
int32_t term_long_action(const uint8_t* name, int length);

// ---- prepared state -------------------------------------------------------------------
struct CapSeq {
  const uint8_t* seq;
  uint32_t len;
};

// Cached sequences of the mnemonics terminal initialisation looks up; all
// zero until it runs (the preparation leaves them so).
struct TerminalCapabilities {
  CapSeq cs, co, cn, br, er, bu, eu, sf, sb, bg, eg, eb, bb, bd, bf, bv, cf, vt;
  CapSeq ks, kt, ku, kv, kw, kx, ky, kz;
  CapSeq k[16];
  CapSeq a[5];   // A1..A5
  CapSeq aa[6];  // AA..AF
};

struct ResolvedMnemonic {
  int32_t action;       // built-in action, 0 when the code has none
  const uint8_t* seq;   // inside the state block; null when none
  uint32_t len;
  uint16_t code;
  uint8_t pad;          // pad bytes after the sequence
  uint8_t scroll_pad;   // serial terminals only
  uint8_t colour_mode;  // set by the window engine: 1 fg, 2 bg, 3 both
  uint8_t colour;
};

struct TerminalScreenState {
  // Window engine (text windows): record pool, function-key sets, counts.
  void* window_free;
  void* fkey_sets;
  int32_t windows_on_stack;
  int32_t windows_saved;
  // The four cursor-address builders (row first). Into the current
  // terminal's output buffer (flushing first when fewer than
  // TDEF_ADDRESS_MAX bytes are free, and afterwards unless no_flush): the
  // bytes written. Into the scratch buffer: the length. A run of counted
  // sequences {length byte, sequence} for `count` rows from first_row into
  // out (at most cap bytes): the total. Into a caller's buffer: its new end.
  int (*cursor_to_output)(int row, int column, int no_flush);
  int (*cursor_to_scratch)(int row, int column);
  int (*cursor_rows)(int first_row, int column, int count, uint8_t* out, int cap);
  uint8_t* (*cursor_to_buffer)(int row, int column, uint8_t* out);
  int32_t mnemonic_count;
  uint16_t* codes;          // ascending
  uint8_t positive_keys;
  uint8_t* seq_bytes;
  uint32_t seq_total;
  uint8_t decimal;
  uint8_t fill;
  uint8_t fill_char;
  uint8_t tmpl_len;         // template bytes, 0: no cursor addressing
  uint8_t tmpl[TDEF_ADDRESS_MAX];
  uint8_t row_at;           // index of the row byte in tmpl
  uint8_t column_at;
  // Capability values of terminal initialisation.
  uint8_t attr_table[2];
  uint8_t colour_capable;
  uint8_t planes;
  uint8_t composed[2];
  uint8_t attr_cell;
  uint8_t wraps_last_cell;
  uint8_t a9_flags;
  uint8_t has_vt;
  uint8_t graphics_complete;
  uint8_t colour_marks;
  int32_t longest_address;
  int32_t cols, cells, rows;
  uint8_t graphics[16];
  uint8_t corners[4];
  uint8_t horizontal, vertical, zero;
  ResolvedMnemonic* resolved;  // mnemonic_count entries in code order
};

// ---- validation and loading ---------------------------------------------------------------
constexpr int TDEF_OK = 0;
constexpr int TDEF_INVALID = -1;
constexpr int TDEF_LEVEL = -2;
constexpr int TDEF_COUNT_REFUSED = -3;  // window mode 1: fewer than 6 or more than 200 mnemonics

// Validates a definition in its file form (big-endian words): every offset
// and structure inside the n bytes, the template (no addressing, or row and
// column indexes inside it and a built address of at most TDEF_ADDRESS_MAX
// bytes in the chosen addressing), the ignore count, each list's total
// against the bytes left and its entries summing exactly to it, input-key
// entries of at least 4 bytes, mnemonic entries of 3 bytes or with
// 1 <= N <= L - 3. With window_mode 1 the mnemonic count must be 6..200.
// TDEF_OK, TDEF_INVALID or TDEF_COUNT_REFUSED; *mnemonics gets the count.
int term_definition_check(const uint8_t* def, size_t n, int window_mode, int* mnemonics = nullptr);
// The model record in `record` (avail bytes from its length word): the
// definition's offset from `record` and its length, -1 invalid, -2 level
// header wrong. The definition is validated as a whole.
int term_model_record_check(const uint8_t* record, size_t avail, size_t* def_offset);
// The definition inside the model record that the last keyed read left in
// the I/O buffer (after the key). *out_length: its length, -1, -2.
const uint8_t* term_model_record_parse(int* out_length);

// The built-in "Default " definition (host order; never converted, sorted
// or freed) and its length.
const uint8_t* term_builtin_definition(size_t* length);
// The definition the device uses: its own, or the built-in one.
const uint8_t* term_device_definition(const DeviceEntry* device);

// Copies n definition bytes (file form, already validated) into the
// device's definition buffer (grown to max(n, 256)), clears the prepared
// flag and records the length. 0 without memory (the device is unchanged).
int term_definition_install(DeviceEntry* device, const uint8_t* def, size_t n);
// Puts the device back on the built-in definition (its buffer freed).
void term_definition_reset(DeviceEntry* device);
// Prepares the device's definition (idempotent): 1, or 0 when memory ran
// out or the bytes are not a valid definition. A window-mode-1 count out
// of 6..200 raises 33 before anything changes; under the guard it goes on
// with what the sort collects.
int term_definition_setup(DeviceEntry* device);
// Builds the state block of window mode 1: 1, or 0 without memory (then
// the device keeps no screen state). Raises 33 for an empty list, 5 or
// fewer, or more than 200 entries before anything changes; under the guard
// goes on with at most 200.
int term_mnemonics_sort(DeviceEntry* device, const uint8_t* def);
// Index of a code in the current terminal's sorted codes, or -1.
int term_find_mnemonic(uint16_t code);
// The sequence of entry `index` of that table: its length (0, null for none).
int term_mnemonic_control(int index, const uint8_t** control);
// The resolved entry of a code on the current terminal, or null.
const ResolvedMnemonic* term_resolved(uint16_t code);
// Slave printing: for the device named by the session's task id, the PS
// and PE sequences of its definition (cleared first).
void term_slave_print_setup(DeviceEntry* device);
extern uint8_t g_term_slave_start[256];
extern uint8_t g_term_slave_start_len;
extern uint8_t g_term_slave_end[256];
extern uint8_t g_term_slave_end_len;

// ---- the input ring ---------------------------------------------------------------------
// 5120 bytes; writes stop `reserve` bytes short so push-back always fits.
constexpr uint32_t TERM_INPUT_RING_SIZE = 5120;
int term_ring_init(TermInputRing* ring, uint32_t reserve);  // 1, or 0 without memory
int term_ring_put(TermInputRing* ring, uint8_t byte);       // 1, or 0 when full
int term_ring_get(TermInputRing* ring, uint8_t* byte);      // 1, or 0 when empty
int term_ring_push_back(TermInputRing* ring, uint8_t byte); // 1, or 0 without room
uint32_t term_ring_count(const TermInputRing* ring);
void term_ring_clear(TermInputRing* ring);

// ---- the current terminal --------------------------------------------------------------
struct TerminalCurrent {
  DeviceEntry* device;
  const uint8_t* def;
  uint8_t* out;          // the device's output buffer
  int32_t out_cap;
  int32_t out_free;
  TerminalScreenState* screen;
  TerminalCapabilities* caps;
  uint8_t* scratch;      // rows x columns + 8, from terminal initialisation
  int32_t scratch_cap;
};
extern TerminalCurrent g_term_cur;
// Makes `device` the current terminal (output buffer 2048 bytes for a
// windowed terminal, 512 otherwise, never beyond its I/O buffer).
void term_current_set(DeviceEntry* device);
// Writes the filled part of the output buffer through term_dev_write and
// resets it.
void term_flush();
// Appends bytes to the output buffer, flushing when they do not fit.
void term_out(const uint8_t* bytes, size_t n);
// One cursor address for (row, column) into out (room for
// TDEF_ADDRESS_MAX bytes) by the screen state's template: its length.
int term_cursor_build(const TerminalScreenState* screen, int row, int column, uint8_t* out);
// Installs the four builders of the screen state's addressing kind.
void term_cursor_builders(TerminalScreenState* screen);

// ---- choosing and loading a model ------------------------------------------------------
// The model name (8 bytes) for a terminal device: the TERM.MAP model when
// the device is named by the task id, else the map record's entry for a
// two-character task id. `map` / map_len: the map record's data. False:
// the device keeps the built-in definition.
bool term_choose_model(const DeviceEntry* device, const uint8_t* map, size_t map_len, char model[8]);
// Installs and prepares the model definition for the device (session
// start): 0 done, TDEF_INVALID (built-in kept), 33 raised for a refused
// mnemonic count before the device changes, or 0 with status 33 guarded.
int term_model_install(DeviceEntry* device, const uint8_t* def, size_t n);
// What loading reports for the start-up messages (model: the 8-byte name,
// null for the map record).
constexpr int TERM_LOAD_NO_MAP = 1;
constexpr int TERM_LOAD_NO_RECORD = 2;
constexpr int TERM_LOAD_INVALID = 3;
constexpr int TERM_LOAD_LEVEL = 4;  // after TERM_LOAD_INVALID: the level header was wrong
using TermLoadReport = void (*)(int event, const char* model);
constexpr int TERM_LOAD_NO_FILE = -1;
constexpr int TERM_LOAD_BAD_FILE = -2;
// Session start: opens the configuration file ("TCONFIGW" when windowed
// definitions are wanted, else "TCONFIG8") over the disks and loads the
// model of every terminal device. Returns the number of devices loaded,
// TERM_LOAD_NO_FILE when no disk holds the file, TERM_LOAD_BAD_FILE when
// it is not a configuration file.
int term_load_models(TermLoadReport report = nullptr);
// The same with the configuration file already current on the channel.
int term_load_models_current(TermLoadReport report = nullptr);
// SETTERM's read: the definition (file form) of the model `name` (1 to 8
// characters, blank-padded as the key) from the session's configuration
// file, or from the shipped copy when no disk holds it. 0, or the error
// for the statement to raise: 13 not a configuration file or no valid
// level-8 record, 46 a bad name, 12 no file at all. The configuration
// file is closed before it returns.
int term_config_model(const uint8_t* name, size_t length, std::vector<uint8_t>* def);
// The folder of the configuration shipped with the program (set by the
// session start; empty: none).
extern std::string g_term_shipped_dir;
// The start-up step: term_load_models with its messages; without the file
// on any disk, the copy in shipped_dir; without that either, the end of
// the process for "TCONFIGW" and a message for "TCONFIG8".
int term_session_load(const char* shipped_dir);
