// The driver table: the file layer's drivers by access kind and file type.
// The driver call that runs the chosen one, and the mapping of the status
// word it leaves, are the channel interface's (interpreter/channel_call.cc).
#include <cstring>

#include "files/device_hooks.h"
#include "files/files.h"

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
  uint8_t* const end = buffer + length;
  for (uint8_t* p = static_cast<uint8_t*>(std::memchr(buffer, '*', length)); p != nullptr;
       p = static_cast<uint8_t*>(std::memchr(p + 1, '*', static_cast<size_t>(end - p - 1)))) {
    *p = '#';
  }
}
