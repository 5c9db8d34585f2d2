// The console device behind channel 0 in line mode: standard input is not
// a terminal (a scripted session), or no front end can draw on it. On a
// terminal the console is a terminal device of its own (the terminal
// window, drawn by the front end), never this device.
//
// A read takes one line of standard input; a write sends plain text, the
// line-feed mnemonic as a line feed, a column move as blanks and every
// other output mnemonic dropped whole. End of input ends the session as
// RELEASE does, also inside an INPUT, so that a scripted session can never
// loop on a trapped status.
#include "files/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/program_verbs.h"
#include "values/errors.h"

void (*g_con_end_of_input)() = nullptr;

namespace {

constexpr uint8_t ESC = 0x1B;
// How long a console read waits in poll between runs of the message pump
// while a key source (DDE) is active.
constexpr int KEY_SOURCE_POLL_MS = 100;

DeviceEntry s_device;
OpenFileState s_state;
// Bytes of standard input read in one piece and not taken yet;
// s_pending[s_pending_head] is the next.
uint8_t s_pending[4096];
int s_pending_head = 0;
int s_pending_len = 0;

int pending_pop() {
  const int c = s_pending[s_pending_head];
  --s_pending_len;
  s_pending_head = s_pending_len == 0 ? 0 : s_pending_head + 1;
  return c;
}

void write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(g_con_out_fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Reads a coordinate at p (one byte, or 0xFF and 16 bits, or 0xFF 0x80 and
// a letter's magnitude); returns the bytes it took, 0 when incomplete.
size_t coordinate(const uint8_t* p, size_t left, int* value) {
  if (left == 0) return 0;
  if (p[0] != 0xFF) {
    *value = p[0];
    return 1;
  }
  if (left < 3) return 0;
  *value = p[1] == 0x80 ? -static_cast<int>(p[2]) : (p[1] << 8 | p[2]);
  return 3;
}

uint32_t s_line_column = 0;  // the column the output has reached

}  // namespace

void con_line_column_reset() { s_line_column = 0; }

void con_translate_output(const uint8_t* text, size_t n, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < n;) {
    uint8_t c = text[i];
    if (c != ESC) {
      out->push_back(c);
      s_line_column = c == '\n' || c == '\r' ? 0 : s_line_column + 1;
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    uint8_t k = text[i + 1];
    if (k == 0x01 || k == 0x02 || k == 0x00) {
      int col = 0, row = -1;
      size_t used = coordinate(text + i + 2, n - i - 2, &col);
      if (used == 0) break;
      size_t total = 2 + used;
      if (k != 0x01) {
        size_t more = coordinate(text + i + total, n - i - total, &row);
        if (more == 0) break;
        total += more;
      }
      if (k == 0x01 && col > 0 && static_cast<uint32_t>(col) > s_line_column) {
        // A column move in a stream: blanks up to the column (a column
        // already passed stays passed), so that what is written at the
        // column, such as the "V" under a compile error, lines up.
        out->insert(out->end(), static_cast<uint32_t>(col) - s_line_column, ' ');
        s_line_column = static_cast<uint32_t>(col);
      }
      i += total;
      continue;
    }
    if (k >= 3 && k <= 8) {
      i += 2 + k;  // a long mnemonic: ESC, its length and its name
      continue;
    }
    if (i + 2 >= n) break;
    uint8_t k2 = text[i + 2];
    if (k == 'L' && k2 == 'F') {
      out->push_back('\n');
      s_line_column = 0;
    } else if (k == 'S' && k2 == 'L') {
      // A definition load (SETTERM's): its text up to ESC "EL" is for a
      // terminal that takes definitions, never shown.
      size_t j = i + 3;
      while (j + 2 < n && !(text[j] == ESC && text[j + 1] == 'E' && text[j + 2] == 'L')) ++j;
      i = j + 2 < n ? j + 3 : n;
      continue;
    }
    i += 3;
  }
}

void sys_note_interrupt() {
  g_escape_pending = 1;
  if (!g_prm_off_err127) g_last_error = 127;
}

namespace {

// One byte of input; -1 at end of input or on an error, -2 on an
// interrupt.
int read_byte() {
  if (s_pending_len > 0) return pending_pop();
  if (con_key_queued()) return con_take_queued_key();
  for (;;) {
    // The signals are looked at with them blocked and then waited for
    // together with input (ppoll unblocks them atomically), so that one
    // arriving just before the wait cannot be missed until the next line.
    // SIGINT ends the wait as an interrupt; SIGTERM and SIGHUP end the
    // session from here (RELEASE does not come back).
    sigset_t watched, previous;
    sigemptyset(&watched);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&watched, sig);
    sigprocmask(SIG_BLOCK, &watched, &previous);
    // While another program can type keys (a pump source is registered),
    // the wait is cut into slices that serve it.
    int ready = -1;
    if (g_pump_signalled == 0) {
      pollfd p{g_con_in_fd, POLLIN, 0};
      const timespec slice{0, KEY_SOURCE_POLL_MS * 1000000L};
      ready = ::ppoll(&p, 1, g_con_keys_pumped ? &slice : nullptr, &previous);
    }
    const int wait_errno = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (ready == 0) {
      sys_pump_messages();
      // A pump source may have queued keys.
      if (s_pending_len > 0) return pending_pop();
      if (con_key_queued()) return con_take_queued_key();
      continue;
    }
    if (ready < 0) {
      if (ready == -1 && g_pump_signalled == 0 && wait_errno != EINTR) return -1;
      sys_pump_take_signals();
      if (g_escape_pending) return -2;
      continue;
    }
    // What has arrived is taken at once (a piped session), not a byte per
    // system call.
    const ssize_t r = ::read(g_con_in_fd, s_pending, sizeof s_pending);
    if (r > 0) {
      s_pending_head = 0;
      s_pending_len = static_cast<int>(r);
      return pending_pop();
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return -1;
  }
}

void end_of_input() {
  if (g_con_end_of_input != nullptr) {
    g_con_end_of_input();
    return;
  }
  // As RELEASE: every channel closed, exit code 0.
  g_releasing = 1;
  chan_close_all();
  std::exit(0);
}

constexpr int LINE_INTERRUPTED = -1;
constexpr int LINE_TOO_LONG = -3;

// Reads one line into out (at most cap bytes): its length,
// LINE_INTERRUPTED, or LINE_TOO_LONG for a line that does not fit (read
// to its end and refused whole).
int read_line(uint8_t* out, uint32_t cap) {
  uint32_t n = 0;
  bool too_long = false;
  for (;;) {
    int c = read_byte();
    if (c == -2) return LINE_INTERRUPTED;
    if (c == -1) {
      if (n > 0 || too_long) return too_long ? LINE_TOO_LONG : static_cast<int>(n);  // a last line without its end
      end_of_input();
      return LINE_INTERRUPTED;
    }
    if (c == '\n') return too_long ? LINE_TOO_LONG : static_cast<int>(n);
    if (c == '\r') continue;
    if (n < cap) {
      out[n++] = static_cast<uint8_t>(c);
    } else {
      too_long = true;
    }
  }
}

void store_record(const uint8_t* bytes, uint32_t n) {
  uint32_t at = g_cur_key_len;
  if (g_io_buffer == nullptr || g_io_buffer_cap < at + 2 + n) {
    if (buf_io_reserve(at + 2 + n) != 0) {
      g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
      return;
    }
  }
  uint16_t len = static_cast<uint16_t>(n);
  std::memcpy(g_io_buffer + at, &len, 2);
  std::memcpy(g_io_buffer + at + 2, bytes, n);
}

uint8_t s_line[IO_CONSOLE_LINE_MAX];

void drive() {
  switch (g_io_op) {
    case CHAN_OP_DEVICE_OPEN:
    case CHAN_OP_OPEN:
    case CHAN_OP_CLOSE:
    case CHAN_OP_COMPLETE_OPEN:
    case CHAN_OP_END_OF_USE:
      return;
    case CHAN_OP_WRITE: {
      uint32_t at = g_cur_key_len;
      uint16_t n;
      std::memcpy(&n, g_io_buffer + at, 2);
      const uint8_t* text = g_io_buffer + at + 2;
      std::vector<uint8_t> out;
      out.reserve(static_cast<size_t>(n) + 16);
      con_translate_output(text, n, &out);
      write_all(out.data(), out.size());
      return;
    }
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD: {
      int n = read_line(s_line, sizeof s_line);
      if (n == LINE_TOO_LONG) {
        // No part of the line is taken: INPUT raises 46 "String Size".
        g_io_error_number = 46;
        g_io_status = ERRF_FAILED | ERRF_NUMBER_C;
      }
      store_record(s_line, n < 0 ? 0 : static_cast<uint32_t>(n));
      return;
    }
    case CHAN_OP_TERM_READ_KEY: {
      // One byte of the stream; CTL 0 (a stream has no function keys).
      int c = read_byte();
      if (c == -1) {
        end_of_input();
        c = -2;
      }
      g_ctl_value = 0;
      uint8_t b = static_cast<uint8_t>(c);
      store_record(&b, c < 0 ? 0 : 1);
      return;
    }
    default:
      g_io_status = ERRF_FAILED | ERRF_PARAMETER;
      return;
  }
}

}  // namespace

void con_device_driver() {
  g_io_status = 0;
  drive();
}

int con_device_setup() {
  if (g_chan_index == nullptr && chan_table_setup(g_fdt_count) != 0) return 32;
  std::memset(&s_device, 0, sizeof s_device);
  s_device.driver = con_device_driver;
  s_device.in_use = 1;
  s_device.device_class = DEVCLASS_TERMINAL;
  std::memcpy(s_device.name, "T0", 2);
  s_device.control_terminal = 1;
  s_device.port = 0;
  s_device.term_columns = 80;
  s_device.term_rows = 24;
  std::memset(&s_state, 0, sizeof s_state);
  s_state.in_use = 1;
  s_state.use_count = 1;
  s_state.device_class = DEVCLASS_TERMINAL;
  s_state.device = &s_device;
  s_state.data_handle = -1;
  s_state.index_handle = -1;
  s_device.open_state = &s_state;
  ChannelContext* block = g_chan_index[0].block;
  block->device = &s_device;
  block->file = &s_state;
  block->driver = con_device_driver;
  block->size_given = 1;
  block->file_type = FILE_DIRECTORY;
  block->terminator = 0x8A;
  s_pending_head = 0;
  s_pending_len = 0;
  // The error path, the prompts and the console messages write and read
  // through channel 0 from now on.
  g_con_write = con_device_write;
  g_con_read_line = con_device_read_line;
  return 0;
}

bool con_screen_position(DeviceEntry*, int* row, int* column) {
  *row = 0;
  *column = 0;
  return true;
}

void con_device_write(const uint8_t* text, uint32_t n) {
  uint32_t previous = chan_select(0);
  if (g_result_is_error) return;
  if (n > IO_CONSOLE_LINE_MAX) n = IO_CONSOLE_LINE_MAX;
  if (g_io_buffer == nullptr || g_io_buffer_cap < n + 2) buf_io_reserve(n + 2);
  if (g_io_buffer != nullptr && g_io_buffer_cap >= n + 2) {
    uint16_t len = static_cast<uint16_t>(n);
    std::memcpy(g_io_buffer, &len, 2);
    std::memcpy(g_io_buffer + 2, text, n);
    const uint8_t internal = g_term_internal_write;
    g_term_internal_write = 1;
    chan_driver_call(CHAN_OP_WRITE);
    g_term_internal_write = internal;
  }
  chan_select(previous);
}

int con_device_read_line(uint8_t* buf, uint32_t size) {
  uint32_t previous = chan_select(0);
  if (g_result_is_error) return -1;
  g_io_status = 0;
  {
    // Put back however the read ends (a release from inside it unwinds).
    struct OwnRead {
      uint8_t was = g_con_own_read;
      OwnRead() { g_con_own_read = 1; }
      ~OwnRead() { g_con_own_read = was; }
    } own;
    chan_driver_call(CHAN_OP_READ);
  }
  int result = -1;
  if ((g_io_status & ERRF_NUMBER_C) != 0 && g_io_error_number == 46) result = CON_READ_TOO_LONG;
  if (g_io_status == 0 && !g_escape_pending) {
    uint16_t n;
    std::memcpy(&n, g_io_buffer, 2);
    result = n < size ? n : static_cast<int>(size);
    std::memcpy(buf, g_io_buffer + 2, static_cast<size_t>(result));
  }
  chan_select(previous);
  return result;
}
