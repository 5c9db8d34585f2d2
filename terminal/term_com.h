// COM ports: a terminal whose DEV line names a serial port reaches it
// through termios. Reads and writes block in poll with a deadline on the
// monotonic clock, never in a spin; a hang-up ends a read with an error.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

struct DeviceEntry;

struct ComPortSettings {
  int fd;             // -1 while closed
  int32_t port;       // 1.. for COMn
  int32_t baud;       // 0: keep the port's settings
  uint16_t mode;      // bits 0-1 data bits - 5, bit 2 two stop bits, 3-4 parity
  uint16_t eight_bit; // 0: bytes read are masked to 7 bits
};

// The device path of COMn: the [Host] setting "COMn" of "QVI.INI", else
// /dev/ttyS(n-1).
void term_com_path(int port, char* out, size_t cap);
// Framing of the mode word on a termios request (parity 3 keeps the
// port's own); the eight-bit flag follows 8 data bits.
void term_com_apply_mode(termios* t, uint16_t mode);
// The termios speed constant of a baud rate, or 0 when the rate needs the
// arbitrary-speed request (BOTHER), as 14400, 56000, 128000 and 256000 do.
speed_t term_com_speed(int32_t baud);
// Opens and sets up the port: 1, or -1 with the errno mapped into
// g_io_status (EBUSY when another holds it open) and g_os_errno holding
// it plus 100 (open) or 500 (settings). Baud 0 keeps every setting.
int term_com_open(ComPortSettings* s, const char* path);
// One byte within `seconds` (0: no limit): the byte, or -1 on time-out,
// the stop flag, or an error (a hung-up port ends with EIO mapped).
int term_com_read_char(ComPortSettings* s, const volatile uint8_t* stop, int seconds);
// Writes in chunks that poll bounds to 1,000 ms each, the stop flag
// tested between them: the bytes written.
int term_com_write(ComPortSettings* s, const volatile uint8_t* stop, const uint8_t* bytes, int length);
int term_com_purge(ComPortSettings* s);
int term_com_close(ComPortSettings* s);

// The port state of a terminal device, or null: with `create` a closed one
// is made at first use (null when the table is full).
ComPortSettings* term_com_of(DeviceEntry* device, bool create);
