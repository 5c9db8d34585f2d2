// Operation codes, file types, access kinds and the status word of the
// channel layer: the vocabulary shared by every driver (local, remote,
// terminal, printer and the data server's replay of requests).
#pragma once

#include <cstdint>

#include "interpreter/device.h"

// The operation of one driver call, held in g_io_op.
// ORDER: the numbers are the request vocabulary of the data-server link too.
enum ChannelOp : uint32_t {
  CHAN_OP_DEVICE_OPEN = 0,     // open a device-level channel
  CHAN_OP_OPEN = 1,            // find and open the named file (0x800 when absent)
  CHAN_OP_CLOSE = 2,
  CHAN_OP_WRITE = 3,
  CHAN_OP_READ = 4,
  CHAN_OP_READ_RECORD = 5,
  CHAN_OP_REMOVE = 6,
  CHAN_OP_CREATE = 7,
  CHAN_OP_ERASE = 8,
  CHAN_OP_NEXT_KEY = 9,        // KEY(
  CHAN_OP_LOAD = 10,           // program image or one block of a text file
  CHAN_OP_COMPLETE_OPEN = 11,
  CHAN_OP_RENAME = 12,
  CHAN_OP_LOCK = 13,
  CHAN_OP_UNLOCK = 14,
  CHAN_OP_SAVE_PROGRAM = 15,
  CHAN_OP_PREVIOUS_KEY = 16,   // PKY(
  CHAN_OP_RECORD_INDEX = 18,   // IND(
  CHAN_OP_ENCRYPT = 19,
  CHAN_OP_LAST_KEY = 20,       // LKY(
  CHAN_OP_END_OF_USE = 21,     // release locks and hold; the file stays open
  CHAN_OP_INITIALISE = 23,     // INITFILE
  CHAN_OP_TERM_READ_KEY = 24,  // terminal form operation: read one key
  CHAN_OP_TERM_WINDOW = 25,    // terminal window-system packet
  CHAN_OP_ADD_SORT = 26,
  CHAN_OP_REMOVE_SORT = 27,
  CHAN_OP_FILE_INFO = 28,
  CHAN_OP_BEFORE_IMAGE = 29,
  CHAN_OP_FIRST_KEY = 30,      // FKY(
  CHAN_OP_FIXUP = 31,
  CHAN_OP_RELEASE_LOCK = 32,
};

// FileType: byte in the open-file state and the channel context.
enum FileType : uint8_t {
  FILE_INDEXED = 0,
  FILE_SERIAL = 1,
  FILE_SORT = 2,         // SORT and DIRECT (keyed; SORT has no records)
  FILE_TEXT = 3,
  FILE_PROGRAM = 4,
  FILE_MSORT = 6,
  FILE_SISAM = 7,
  FILE_DIRECTORY = 10,   // directory or device
  FILE_OS = 11,          // plain operating-system file
  FILE_COBOL_DATA = 13,  // data file of a COBOL variable-record pair
  FILE_COBOL_PAIR = 191,
};
constexpr int FILE_TYPE_COLUMNS = 12;  // driver table columns 0..11

// AccessKind: the row of the driver table.
enum AccessKind : uint8_t {
  ACCESS_LOCAL = 1,
  ACCESS_RESERVED = 2,
  ACCESS_COBOL = 3,
  ACCESS_BTRIEVE = 4,
  ACCESS_FOREIGN = 5,   // foreign file server
  ACCESS_ODBC = 6,
  ACCESS_DDE = 7,       // no table row; the driver is set directly
};
constexpr int ACCESS_KIND_ROWS = 6;  // rows 1..6

// FileDriverTable: rows by access kind 1..6 (index kind - 1), columns by
// file type 0..11; null where no driver exists (OPEN refuses those).
extern const ChannelDriver FileDriverTable[ACCESS_KIND_ROWS][FILE_TYPE_COLUMNS];
// The table cell, or null for an empty cell or a kind/type outside it.
ChannelDriver chan_driver_for(int access_kind, int file_type);
// Tests put a hook in front of the table to watch, through a fake, the
// statements whose drivers are not built yet: it gets the table's cell and
// returns the driver to use. Null removes it; the previous hook is returned.
using ChannelDriverHook = ChannelDriver (*)(int access_kind, int file_type, ChannelDriver cell);
ChannelDriverHook chan_set_driver_hook(ChannelDriverHook hook);

// ErrorFlagWord: the status a driver leaves in g_io_status. 0 is success;
// any failure has bit 30 plus one or more cause bits.
using ErrorFlagWord = uint32_t;
constexpr ErrorFlagWord ERRF_FAILED = 0x40000000;
constexpr ErrorFlagWord ERRF_GENERAL = 0x1;           // general OS error
constexpr ErrorFlagWord ERRF_ACCESS = 0x2;
constexpr ErrorFlagWord ERRF_METHOD = 0x4;            // unsupported by SQL/Btrieve
constexpr ErrorFlagWord ERRF_NAME_OR_KEY = 0x8;
constexpr ErrorFlagWord ERRF_PARAMETER = 0x10;        // or unsupported operation
constexpr ErrorFlagWord ERRF_PROGRAM_FORMAT = 0x20;
constexpr ErrorFlagWord ERRF_CAPACITY = 0x40;
constexpr ErrorFlagWord ERRF_MNEMONIC = 0x80;
constexpr ErrorFlagWord ERRF_KEY = 0x100;             // missing or duplicate key
constexpr ErrorFlagWord ERRF_END_OF_RECORD = 0x200;
constexpr ErrorFlagWord ERRF_END_OF_FILE = 0x400;
constexpr ErrorFlagWord ERRF_NOT_FOUND = 0x800;
constexpr ErrorFlagWord ERRF_TIMEOUT = 0x1000;
constexpr ErrorFlagWord ERRF_BUSY = 0x2000;
constexpr ErrorFlagWord ERRF_CORRUPT = 0x4000;
constexpr ErrorFlagWord ERRF_CHAR_CODE = 0x8000;
constexpr ErrorFlagWord ERRF_PRIMARY_SORT = 0x10000;
constexpr ErrorFlagWord ERRF_NO_FIELD = 0x20000;
constexpr ErrorFlagWord ERRF_TRANSACTION = 0x40000;
constexpr ErrorFlagWord ERRF_DATANAME_VALUE = 0x80000;
constexpr ErrorFlagWord ERRF_DISK_FULL = 0x100000;
constexpr ErrorFlagWord ERRF_FOREIGN = 0x200000;
constexpr ErrorFlagWord ERRF_NUMBER_A = 0x400000;     // number in g_io_error_number
constexpr ErrorFlagWord ERRF_NUMBER_B = 0x800000;
constexpr ErrorFlagWord ERRF_LINK_REF = 0x1000000;
constexpr ErrorFlagWord ERRF_NUMBER_C = 0x2000000;
constexpr ErrorFlagWord ERRF_NOT_AVAILABLE = 0x20000000;
// What a service that is not built yet answers: maps to error 65535.
constexpr ErrorFlagWord STATUS_NOT_AVAILABLE = ERRF_FAILED | ERRF_NOT_AVAILABLE;

// ErrorFlagMap: {cause mask, BASIC error}, searched in order.
struct ErrorFlagMapEntry {
  uint32_t mask;
  int16_t error;  // 32767 stands for error 0; -1 is 65535
};
constexpr int ERROR_FLAG_MAP_ROWS = 22;
extern const ErrorFlagMapEntry ErrorFlagMap[ERROR_FLAG_MAP_ROWS];

// OpModifierBits: the per-call modifier block, cleared at entry by the
// local, large-format and MSORT/SISAM drivers.
constexpr uint32_t OPMOD_LOCK_1 = 0x1;
constexpr uint32_t OPMOD_LOCK_2 = 0x2;
constexpr uint32_t OPMOD_LOCK_4 = 0x4;
constexpr uint32_t OPMOD_NO_HEADER = 0x10;
constexpr uint32_t OPMOD_RELEASE_LOCK = 0x20;
constexpr uint32_t OPMOD_USE_LOCK = 0x40;
constexpr uint32_t OPMOD_PROGRAM_REWRITE = 0x80;
constexpr uint32_t OPMOD_BACKWARDS = 0x100;
constexpr uint32_t OPMOD_LOAD_PROGRAM = 0x200;
constexpr uint32_t OPMOD_CORE_INTERNAL = 0x400;
constexpr uint32_t OPMOD_KEY_FOUND = 0x800;
constexpr uint32_t OPMOD_LAST_KEY = 0x1000;
constexpr uint32_t OPMOD_KEY_SEARCH = 0x2000;
constexpr uint32_t OPMOD_REUSE_KEY = 0x4000;

struct OpModifierBits {
  uint32_t bits;
  uint8_t wait_lock;    // wait for the record lock and retry
  uint64_t saved_pos;   // SERIAL and large-format drivers
};
