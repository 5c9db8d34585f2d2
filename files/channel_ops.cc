// The driver table, the one driver call every caller uses, and the mapping
// of the status word to a BASIC error number.
#include "files/device_hooks.h"
#include "files/files.h"

uint32_t g_io_op = 0;
ErrorFlagWord g_io_status = 0;
uint32_t g_io_data_len = 0;
int16_t g_io_error_number = 0;
uint32_t g_os_errno = 0;
OpModifierBits g_io_op_flags = {};
uint16_t g_ooio_depth = 0;
uint8_t g_field_separator = 0x8A;  // PRM SEP= default until the configuration says otherwise
uint8_t g_escape_rerun = 0;

// clang-format off
namespace {
constexpr ChannelDriver L = file_local_driver;
constexpr ChannelDriver T = file_text_driver;
constexpr ChannelDriver S = file_sisam_driver;
constexpr ChannelDriver C = file_local_driver_cobol;
constexpr ChannelDriver _ = nullptr;

// The cells the remote clients serve: their driver for the row's access
// kind (Btrieve, the foreign file server, ODBC), once installed. The
// stand-in itself is never handed out.
void remote_cell() { g_io_status = STATUS_NOT_AVAILABLE; }
constexpr ChannelDriver R = remote_cell;

ChannelDriver remote_driver_of(int access_kind) {
  switch (access_kind) {
    case ACCESS_BTRIEVE: return g_file_remote_hooks.btrieve_driver;
    case ACCESS_FOREIGN: return g_file_remote_hooks.foreign_driver;
    case ACCESS_ODBC: return g_file_remote_hooks.odbc_driver;
    default: return nullptr;
  }
}
}  // namespace

//                                                     type: 0  1  2  3  4  5  6  7  8  9 10 11
const ChannelDriver FileDriverTable[ACCESS_KIND_ROWS][FILE_TYPE_COLUMNS] = {
    /* 1 local   */ {L, L, L, T, L, _, S, S, _, _, L, L},
    /* 2         */ {_, _, _, T, L, _, _, S, _, _, L, L},
    /* 3 COBOL   */ {L, L, L, T, L, _, C, S, _, _, L, L},
    /* 4 Btrieve */ {L, L, R, T, L, _, R, S, _, _, L, L},
    /* 5 foreign */ {L, L, L, T, L, _, R, R, _, _, L, L},
    /* 6 ODBC    */ {L, L, L, T, L, _, R, S, _, _, L, L},
};

// Searched in this order: busy or time-out wins over everything, not-found
// over record size, and so on.
const ErrorFlagMapEntry ErrorFlagMap[ERROR_FLAG_MAP_ROWS] = {
    {0x3000,     32767},  // error 0, busy or time-out
    {0x800,      12},
    {0x200,      32},
    {0x20,       19},
    {0x4000,     7},
    {0x40,       16},
    {0x100,      11},
    {0x8,        10},
    {0x10,       17},
    {0x10000,    50},
    {0x20000,    58},
    {0x400,      2},
    {0x2,        13},
    {0x40000,    61},
    {0x80000,    167},
    {0x100000,   15},
    {0x20000000, -1},     // 65535
    {0x200000,   150},
    {0x2000000,  107},    // the failing layer's number is in g_io_error_number
    {0x400000,   161},
    {0x800000,   169},
    {0x1000000,  179},
};
// clang-format on

namespace {
ChannelDriverHook g_driver_hook = nullptr;
}  // namespace

ChannelDriver chan_driver_for(int access_kind, int file_type) {
  if (access_kind < 1 || access_kind > ACCESS_KIND_ROWS) return nullptr;
  if (file_type < 0 || file_type >= FILE_TYPE_COLUMNS) return nullptr;
  ChannelDriver cell = FileDriverTable[access_kind - 1][file_type];
  if (cell == R) cell = remote_driver_of(access_kind);
  return g_driver_hook != nullptr ? g_driver_hook(access_kind, file_type, cell) : cell;
}

ChannelDriverHook chan_set_driver_hook(ChannelDriverHook hook) {
  const ChannelDriverHook previous = g_driver_hook;
  g_driver_hook = hook;
  return previous;
}

ErrorFlagWord chan_driver_call(uint32_t op) {
  g_io_op = op;
  if (g_log_flags != 0) {
    g_file_dict_hooks.journal_call();
  } else if (g_cur_driver != nullptr) {
    g_cur_driver();
  } else {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;  // no driver is current
  }
  return g_io_status;
}

int (*g_err_flags_to_basic_profile)(ErrorFlagWord status) = nullptr;

int err_flags_to_basic(ErrorFlagWord status) {
  if (g_err_flags_to_basic_profile != nullptr) return g_err_flags_to_basic_profile(status);
  if ((status & ERRF_FAILED) == 0) return 103;
  status &= ~ERRF_FAILED;
  for (const ErrorFlagMapEntry& row : ErrorFlagMap) {
    if ((row.mask & status) == 0) continue;
    if (row.mask == ERRF_NUMBER_A || row.mask == ERRF_NUMBER_B || row.mask == ERRF_NUMBER_C) {
      return g_io_error_number;
    }
    return row.error;
  }
  return 103;
}

void file_name_hash_to_star(uint8_t* buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    uint8_t c = buffer[i];
    if (c == '#') {
      buffer[i] = '*';
    } else if (c >= 'a' && c <= 'z') {
      buffer[i] = static_cast<uint8_t>(c - 'a' + 'A');
    }
  }
}

void file_name_star_to_hash(uint8_t* buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] == '*') buffer[i] = '#';
  }
}
