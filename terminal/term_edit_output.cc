// The terminal writes the line editor and the FINPUT field engine draw
// with: the cursor address, the window system's insert marker, and one
// write of the system's own output on the current channel.
#include <cstring>

#include "files/terminal_hooks.h"
#include "interpreter/channel.h"
#include "interpreter/console_io.h"
#include "interpreter/decode.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/memory.h"

void term_edit_write(const uint8_t* bytes, uint32_t n) {
  if (buf_io_reserve(n + 2) != 0) return;
  const uint16_t len = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer, &len, 2);
  std::memcpy(g_io_buffer + 2, bytes, n);
  g_term_raw_io = 1;
  const uint8_t internal = g_term_internal_write;
  g_term_internal_write = 1;
  chan_driver_call(CHAN_OP_WRITE);
  g_term_internal_write = internal;
}

uint32_t term_put_coordinate(int v, uint8_t* out) {
  return static_cast<uint32_t>(exec_encode_position(v < 0 ? 0 : v, out));
}

void term_cursor_to(int row, int column) {
  uint8_t seq[2 + 3 + 3] = {MNE_ESC, MNE_ADDRESS};
  uint32_t n = 2;
  n += term_put_coordinate(column, seq + n);
  n += term_put_coordinate(row, seq + n);
  term_edit_write(seq, n);
}

void term_show_insert_marker(int on) {
  // The window packet at the start of the I/O buffer: BE16 length of what
  // follows (9), ESC W I 1, the length again, 2, group 2 at byte 9 and the
  // switch at byte 10: 1 shows the marker, 0 restores the cells.
  constexpr uint16_t PACKET_LEN = 9;
  const uint8_t packet[PACKET_LEN + 2] = {0, PACKET_LEN, MNE_ESC, 'W', 'I', 1, 0, PACKET_LEN, 2, 2,
                                          static_cast<uint8_t>(on != 0 ? 1 : 0)};
  if (buf_io_reserve(sizeof packet) != 0) {
    err_raise(33);
    return;
  }
  std::memcpy(g_io_buffer, packet, sizeof packet);
  // A refusing driver leaves its error number as the ERR value.
  if (chan_driver_call(CHAN_OP_TERM_WINDOW) != 0) err_raise(g_last_error != 0 ? g_last_error : 103);
}
