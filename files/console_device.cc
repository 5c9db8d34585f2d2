// The console device behind channel 0 on Linux, until the terminal
// subsystem's drivers replace it.
//
// Line mode (standard input is not a terminal): a read takes one line of
// standard input; a write sends plain text, the line-feed mnemonic as a
// line feed and every other output mnemonic dropped whole. End of input
// ends the session as RELEASE does, also inside an INPUT, so that a
// scripted session can never loop on a trapped status.
//
// Raw mode (standard input is a terminal): the tty is switched to
// non-canonical input without echo; the driver echoes and edits the line
// itself, translates the mnemonics the console uses into ANSI sequences,
// reads single keys for operation 24, turns Ctrl-C into an interrupt and
// restores the tty on every exit path (normal exit, fatal signals).
#include "files/console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <vector>

#include "files/files.h"
#include "interpreter/console_io.h"
#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/program_verbs.h"
#include "terminal/terminal.h"
#include "values/errors.h"

uint8_t g_prm_off_err127 = 0;
int g_con_in_fd = 0;
int g_con_out_fd = 1;
void (*g_con_end_of_input)() = nullptr;

namespace {

constexpr uint8_t ESC = 0x1B;
// How long a console read waits in poll between runs of the message pump
// while a key source (DDE) is active.
constexpr int KEY_SOURCE_POLL_MS = 100;

DeviceEntry s_device;
OpenFileState s_state;
bool s_raw = false;
// Bytes read ahead of the next read: typed ahead, put back, or read from
// standard input in one piece. s_pending[s_pending_head] is the next.
uint8_t s_pending[4096];
int s_pending_head = 0;
std::deque<uint8_t> s_key_queue;  // keys typed by another program
int s_pending_len = 0;

constexpr int PENDING_SIZE = static_cast<int>(sizeof s_pending);

int pending_pop() {
  const int c = s_pending[s_pending_head];
  --s_pending_len;
  s_pending_head = s_pending_len == 0 ? 0 : s_pending_head + 1;
  return c;
}

// Appends a byte (dropped when the queue is full).
void pending_push(uint8_t b) {
  if (s_pending_len == PENDING_SIZE) return;
  if (s_pending_head + s_pending_len == PENDING_SIZE) {
    std::memmove(s_pending, s_pending + s_pending_head, static_cast<size_t>(s_pending_len));
    s_pending_head = 0;
  }
  s_pending[s_pending_head + s_pending_len++] = b;
}

// Puts bytes back in front of the queue (the tail of an escape sequence
// that named no key); the newest typed-ahead bytes give way when full.
void pending_unread(const uint8_t* p, int n) {
  if (n <= 0 || n > PENDING_SIZE) return;
  if (s_pending_head < n) {
    const int keep = s_pending_len < PENDING_SIZE - n ? s_pending_len : PENDING_SIZE - n;
    std::memmove(s_pending + n, s_pending + s_pending_head, static_cast<size_t>(keep));
    s_pending_head = n;
    s_pending_len = keep;
  }
  s_pending_head -= n;
  s_pending_len += n;
  std::memcpy(s_pending + s_pending_head, p, static_cast<size_t>(n));
}
// Set by SIGWINCH (and once when raw mode starts): the size is read again
// at the next use of the device, so LIST and the editor follow a resized
// terminal.
volatile sig_atomic_t s_resized = 0;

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

void put_text(const char* s) { write_all(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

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

// The ANSI form of a two-letter mnemonic in raw mode, or null (dropped).
const char* ansi_for(uint8_t a, uint8_t b) {
  struct Row {
    char name[3];
    const char* seq;
  };
  static const Row rows[] = {
      {"CS", "\x1b[H\x1b[2J"}, {"CL", "\r\x1b[2K"}, {"CN", "\x1b[?25h"}, {"CO", "\x1b[?25l"},
      {"LI", "\x1b[L"},        {"LD", "\x1b[M"},    {"RB", "\a"},        {"LF", "\r\n"},
  };
  for (const Row& r : rows) {
    if (r.name[0] == a && r.name[1] == b) return r.seq;
  }
  return nullptr;
}

}  // namespace

namespace {
uint32_t s_line_column = 0;  // line mode: the column the output has reached
}  // namespace

void con_line_column_reset() { s_line_column = 0; }

void con_translate_output(const uint8_t* text, size_t n, bool raw, std::vector<uint8_t>* out) {
  const auto put = [out](const char* seq) { out->insert(out->end(), seq, seq + std::strlen(seq)); };
  for (size_t i = 0; i < n;) {
    uint8_t c = text[i];
    if (c != ESC) {
      if (raw) {
        if (c == '\n') out->push_back('\r');
        uint8_t utf8[4];
        out->insert(out->end(), utf8, utf8 + con_cp1252_to_utf8(c, utf8));
      } else {
        out->push_back(c);
        s_line_column = c == '\n' || c == '\r' ? 0 : s_line_column + 1;
      }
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
      if (!raw && k == 0x01 && col > 0 && static_cast<uint32_t>(col) > s_line_column) {
        // A column move in a stream: blanks up to the column (a column
        // already passed stays passed), so that what is written at the
        // column, such as the "V" under a compile error, lines up.
        out->insert(out->end(), static_cast<uint32_t>(col) - s_line_column, ' ');
        s_line_column = static_cast<uint32_t>(col);
      }
      if (raw && col >= 0) {
        char seq[32];
        if (k == 0x01) {
          std::snprintf(seq, sizeof seq, "\x1b[%dG", col + 1);
        } else {
          std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", (row < 0 ? 0 : row) + 1, col + 1);
        }
        put(seq);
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
      if (raw) out->push_back('\r');
      out->push_back('\n');
      s_line_column = 0;
    } else if (k == 'S' && k2 == 'L') {
      // A definition load (SETTERM's): its text up to ESC "EL" is for a
      // terminal that takes definitions, never shown.
      size_t j = i + 3;
      while (j + 2 < n && !(text[j] == ESC && text[j + 1] == 'E' && text[j + 2] == 'L')) ++j;
      i = j + 2 < n ? j + 3 : n;
      continue;
    } else if (raw) {
      if (const char* seq = ansi_for(k, k2)) put(seq);
    }
    i += 3;
  }
}

void con_queue_keys(const uint8_t* keys, size_t n) { s_key_queue.insert(s_key_queue.end(), keys, keys + n); }

void sys_note_interrupt() {
  g_escape_pending = 1;
  if (!g_prm_off_err127) g_last_error = 127;
}

bool g_con_keys_pumped = false;

namespace {

void follow_resize();

// A queued key; a carriage return is the Enter key in line mode too.
int take_queued_key() {
  int c = s_key_queue.front();
  s_key_queue.pop_front();
  if (c == '\r' && !s_raw) c = '\n';
  return c;
}

// One byte of input; -1 at end of input or on an error.
int read_byte() {
  if (s_pending_len > 0) return pending_pop();
  if (!s_key_queue.empty()) return take_queued_key();
  for (;;) {
    // The signals are looked at with them blocked and then waited for
    // together with input (ppoll unblocks them atomically), so that one
    // arriving just before the wait cannot be missed until the next key.
    // SIGINT ends the wait as an interrupt; SIGTERM and SIGHUP end the
    // session from here (RELEASE does not come back); a resize is taken
    // and the wait goes on.
    sigset_t watched, previous;
    sigemptyset(&watched);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&watched, sig);
    sigprocmask(SIG_BLOCK, &watched, &previous);
    // While another program can type keys (a pump source is registered),
    // the wait is cut into slices that serve it.
    int ready = -1;
    if (g_pump_signalled == 0 && s_resized == 0) {
      pollfd p{g_con_in_fd, POLLIN, 0};
      const timespec slice{0, KEY_SOURCE_POLL_MS * 1000000L};
      ready = ::ppoll(&p, 1, g_con_keys_pumped ? &slice : nullptr, &previous);
    }
    const int wait_errno = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (ready == 0) {
      sys_pump_messages();
      // A pump source may have queued keys or taken typed-ahead bytes.
      if (s_pending_len > 0) return pending_pop();
      if (!s_key_queue.empty()) return take_queued_key();
      continue;
    }
    if (ready < 0) {
      if (ready == -1 && g_pump_signalled == 0 && s_resized == 0 && wait_errno != EINTR) return -1;
      sys_pump_take_signals();
      if (g_escape_pending) return -2;
      follow_resize();
      continue;
    }
    // What has arrived is taken at once (a pasted program, a piped
    // session), not a byte per system call.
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

void unread_bytes(const uint8_t* p, int n) { pending_unread(p, n); }

// The next byte if one arrives within the wait, else -1: a key's escape
// sequence comes in one burst, so a pause ends it.
constexpr int KEY_SEQUENCE_WAIT_MS = 50;

int read_byte_soon() {
  if (s_pending_len > 0) return read_byte();
  pollfd p{g_con_in_fd, POLLIN, 0};
  int r;
  for (;;) {
    r = ::poll(&p, 1, KEY_SEQUENCE_WAIT_MS);
    if (r >= 0 || errno != EINTR) break;
    sys_pump_take_signals();
    if (g_escape_pending) break;
  }
  if (r <= 0 || (p.revents & POLLIN) == 0) return -1;
  uint8_t c;
  return ::read(g_con_in_fd, &c, 1) == 1 ? c : -1;
}

struct KeySequence {
  const char* bytes;  // after the ESC
  int16_t code;
};

// The escape sequences of xterm-like terminals (normal and application
// cursor modes) and the CTL code of each key.
constexpr KeySequence KEY_SEQUENCES[] = {
    {"[C", -1},    {"OC", -1},    {"[D", -2},    {"OD", -2},    {"[B", -3},    {"OB", -3},
    {"[A", -4},    {"OA", -4},    {"[3~", -6},   {"[2~", -7},   {"[H", -14},   {"OH", -14},
    {"[1~", -14},  {"[7~", -14},  {"[6~", -16},  {"[5~", -17},  {"OP", 1},     {"OQ", 2},
    {"OR", 3},     {"OS", 4},     {"[11~", 1},   {"[12~", 2},   {"[13~", 3},   {"[14~", 4},
    {"[15~", 5},   {"[17~", 6},   {"[18~", 7},   {"[19~", 8},   {"[20~", 9},   {"[21~", 10},
    {"[23~", 11},  {"[24~", 12},  {"[Z", -13},
};
// Longest sequence kept for matching; longer ones are read whole and
// dropped.
constexpr int KEY_SEQUENCE_MAX = 16;
// A whole sequence that names no key of the table (End, modified cursor
// keys, keys of other terminals): read and dropped, never typed as text.
constexpr int32_t KEY_UNMAPPED = INT32_MIN;

// After an ESC: the code of the key whose sequence follows, KEY_UNMAPPED
// for a whole control sequence no key maps to, or 0 when none follows (the
// bytes read after the ESC are put back and the ESC stands alone). A
// control sequence (ESC "[") and a single shift (ESC "O") are read whole:
// parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, then the final
// byte 0x40-0x7E.
int32_t read_key_sequence() {
  uint8_t got[KEY_SEQUENCE_MAX];
  int n = 0;
  bool kept_all = true;
  const int first = read_byte_soon();
  if (first != '[' && first != 'O') {
    if (first >= 0) {
      const uint8_t b = static_cast<uint8_t>(first);
      unread_bytes(&b, 1);
    }
    return 0;
  }
  got[n++] = static_cast<uint8_t>(first);
  for (;;) {
    const int c = read_byte_soon();
    if (c < 0) {
      // A cut sequence: the ESC stands alone and the rest is read again.
      if (kept_all) unread_bytes(got, n);
      return 0;
    }
    if (c < 0x20 || c > 0x7E) {
      // Not part of a sequence: the sequence ends before it, unnamed.
      const uint8_t b = static_cast<uint8_t>(c);
      unread_bytes(&b, 1);
      return KEY_UNMAPPED;
    }
    if (n < KEY_SEQUENCE_MAX) {
      got[n++] = static_cast<uint8_t>(c);
    } else {
      kept_all = false;
    }
    if (c >= 0x40) break;  // the final byte
  }
  if (!kept_all) return KEY_UNMAPPED;
  for (const KeySequence& k : KEY_SEQUENCES) {
    if (std::strlen(k.bytes) == static_cast<size_t>(n) && std::memcmp(k.bytes, got, static_cast<size_t>(n)) == 0) {
      return k.code;
    }
  }
  return KEY_UNMAPPED;
}

// One character: in raw mode the terminal's UTF-8 becomes the string byte
// of the character (see console_charset.cc); a byte that does not start a
// whole UTF-8 character is taken as it came. -1 and -2 as read_byte.
int read_char() {
  const int c = read_byte();
  if (!s_raw || c < 0xC2 || c > 0xF4) return c;
  const int need = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  static constexpr uint32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
  uint32_t cp = static_cast<uint32_t>(c) & (0x3Fu >> need);
  uint8_t got[3];
  int n = 0;
  while (n < need) {
    const int d = read_byte_soon();
    if (d < 0) break;
    got[n++] = static_cast<uint8_t>(d);
    if ((d & 0xC0) != 0x80) break;
    cp = cp << 6 | (static_cast<uint32_t>(d) & 0x3F);
  }
  if (n < need || (got[n - 1] & 0xC0) != 0x80) {
    unread_bytes(got, n);
    return c;
  }
  if (cp < SMALLEST[need] || cp > 0x10FFFF) return '?';
  return con_unicode_to_cp1252(cp);
}

// Echoes a typed string byte in the terminal's character set.
void echo_char(uint8_t c) {
  uint8_t out[4];
  write_all(out, con_cp1252_to_utf8(c, out));
}

void end_of_input() {
  if (g_con_end_of_input != nullptr) {
    g_con_end_of_input();
    return;
  }
  // As RELEASE: every channel closed, the tty restored, exit code 0.
  g_releasing = 1;
  chan_close_all();
  con_tty_restore();
  std::exit(0);
}

constexpr int LINE_INTERRUPTED = -1;
constexpr int LINE_TOO_LONG = -3;

// A line given up at the terminal (interrupt or escape key): the next
// output starts on a new line, never behind the text typed so far.
int line_interrupted() {
  if (s_raw) put_text("\r\n");
  return LINE_INTERRUPTED;
}

// Reads one line into out (at most cap bytes): its length,
// LINE_INTERRUPTED, or LINE_TOO_LONG for a line that does not fit (read
// to its end and refused whole).
int read_line(uint8_t* out, uint32_t cap) {
  uint32_t n = 0;
  bool too_long = false;
  for (;;) {
    int c = read_char();
    if (c == -2) return line_interrupted();
    if (c == -1) {
      if ((n > 0 || too_long) && !s_raw) return too_long ? LINE_TOO_LONG : static_cast<int>(n);  // a last line without its end
      end_of_input();
      return LINE_INTERRUPTED;
    }
    if (c == '\n' || (s_raw && c == '\r')) {
      if (s_raw) put_text("\r\n");
      return too_long ? LINE_TOO_LONG : static_cast<int>(n);
    }
    if (c == '\r') continue;
    if (s_raw) {
      if (c == g_quit_key && c != 0 && c < 0x20) {  // the quit key (QUIT=, Ctrl-B)
        sys_quit_request();
        return line_interrupted();
      }
      if (c == 0x03) {  // Ctrl-C: the interrupt key
        sys_note_interrupt();
        return line_interrupted();
      }
      if (c == 0x04) {  // Ctrl-D on an empty line: end of input
        if (n > 0 || too_long) continue;
        put_text("\r\n");
        end_of_input();
        return LINE_INTERRUPTED;
      }
      if (c == 0x7F || c == 0x08) {
        if (n > 0) {
          --n;
          put_text("\b \b");
        }
        continue;
      }
      if (c == ESC) {
        // The escape key alone drops the line as an interrupt; the
        // sequences of cursor and function keys are dropped whole, since
        // the line is edited with Backspace only.
        if (read_key_sequence() != 0) continue;
        sys_note_interrupt();
        return line_interrupted();
      }
      if (c < 0x20) continue;
      echo_char(static_cast<uint8_t>(c));
    }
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

const char PAGE_PROMPT[] = "<<Any key to continue, ctl-L to stop pagination>>";
constexpr size_t PAGE_PROMPT_LEN = sizeof PAGE_PROMPT - 1;

// Waits for a key under the paging prompt and erases the prompt again.
// Ctrl-L, an interrupt key or a pending escape ends paging for this listing.
void page_prompt() {
  write_all(reinterpret_cast<const uint8_t*>(PAGE_PROMPT), PAGE_PROMPT_LEN);
  int c = read_byte();
  if (c == -1) {
    end_of_input();
    return;
  }
  if (c == 0x03 || c == ESC) sys_note_interrupt();
  if (c == 0x0C || g_escape_pending) {
    g_paging_on = 0;
    g_page_line_count = 0;
  }
  uint8_t erase[PAGE_PROMPT_LEN * 3];
  std::memset(erase, '\b', PAGE_PROMPT_LEN);
  std::memset(erase + PAGE_PROMPT_LEN, ' ', PAGE_PROMPT_LEN);
  std::memset(erase + PAGE_PROMPT_LEN * 2, '\b', PAGE_PROMPT_LEN);
  write_all(erase, sizeof erase);
}

// Raw mode with paging on: the translated text goes out a line at a time,
// and when the lines counted since the last prompt fill the screen but one
// the prompt holds the output. A screen too small to page (under 2 rows or
// 50 columns) switches paging off.
void write_paged(const uint8_t* out, size_t n) {
  winsize ws{};
  if (ioctl(g_con_out_fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row < 2 || ws.ws_col < 50) {
    g_paging_on = 0;
    g_page_line_count = 0;
    write_all(out, n);
    return;
  }
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    if (out[i] != '\n' || !g_paging_on) continue;
    if (++g_page_line_count + 1 < ws.ws_row) continue;
    g_page_line_count = 0;
    write_all(out + from, i + 1 - from);
    from = i + 1;
    page_prompt();
  }
  write_all(out + from, n - from);
}

// The tty's size becomes the device's geometry (kept when unknown).
void take_tty_size(DeviceEntry* device) {
  winsize ws{};
  if (ioctl(g_con_out_fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return;
  device->term_rows = ws.ws_row;
  device->term_columns = ws.ws_col;
}

extern "C" void note_resize(int) {
  s_resized = 1;
  g_pump_signalled = g_pump_signalled | PUMP_SIGNAL_EVENT;
}

// The console's device and the device channel 0 stands for (the IPL's
// control terminal) take the new size.
void follow_resize() {
  if (!s_resized) return;
  s_resized = 0;
  take_tty_size(&s_device);
  const ChannelContext* block = g_chan_index != nullptr ? g_chan_index[0].block : nullptr;
  if (block != nullptr && block->device != nullptr && block->device != &s_device &&
      block->device->driver == con_device_driver) {
    take_tty_size(block->device);
  }
}

constexpr int POSITION_REPLY_WAIT_MS = 500;

}  // namespace

namespace {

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
      out.reserve(static_cast<size_t>(n) * 2 + 16);
      con_translate_output(text, n, s_raw, &out);
      if (s_raw && g_paging_on) {
        write_paged(out.data(), out.size());
      } else {
        write_all(out.data(), out.size());
      }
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
      int c;
      for (;;) {
        c = read_char();
        if (c == -1) {
          end_of_input();
          c = -2;
        }
        g_ctl_value = 0;
        if (c == 0x03 && s_raw) {
          sys_note_interrupt();
          c = -2;
        }
        if (c == ESC && s_raw) {
          const int32_t code = read_key_sequence();
          if (code == KEY_UNMAPPED) continue;  // no key: the next one is read
          g_ctl_value = code;
          if (code != 0) c = -2;  // a key: its code alone, no character
        }
        break;
      }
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
  // A resize noted while the device waited or wrote is taken both before
  // and after the operation: a command read just now (LIST) already
  // works with the new size.
  if (s_raw) follow_resize();
  drive();
  if (s_raw) follow_resize();
}

bool con_raw_mode() { return s_raw; }

bool (*g_con_tty_raw)(int fd) = nullptr;
void (*g_con_tty_restore)() = nullptr;

void con_tty_restore() {
  if (s_raw && g_con_tty_restore != nullptr) g_con_tty_restore();
  s_raw = false;
}

int con_device_setup(bool allow_raw) {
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
  s_raw = false;
  // The error path, the prompts and the console messages write and read
  // through channel 0 from now on.
  g_con_write = con_device_write;
  g_con_read_line = con_device_read_line;
  // The tty's settings belong to its owner (the front end), which saves
  // and restores them, also on the fatal signals and at exit.
  if (allow_raw && isatty(g_con_in_fd) && g_con_tty_raw != nullptr && g_con_tty_raw(g_con_in_fd)) {
    s_raw = true;
    take_tty_size(&s_device);
    s_resized = 1;  // channel 0's device may change before its first use
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = note_resize;
    sigaction(SIGWINCH, &sa, nullptr);
    // Keys typed while a program runs (ESCAPE, Ctrl-C) are seen by the pump.
    sys_pump_register(con_poll_input);
  }
  return 0;
}

bool con_screen_position(DeviceEntry* device, int* row, int* column) {
  *row = 0;
  *column = 0;
  if (!s_raw) return true;
  if (device != nullptr) take_tty_size(device);
  put_text("\x1b[6n");
  // The reply ESC [ row ; column R may come behind keys typed ahead: those
  // go to the typed-ahead bytes, in order.
  std::vector<uint8_t> got;
  const auto from_ms = [](const timespec& t) { return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long deadline = from_ms(now) + POSITION_REPLY_WAIT_MS;
  bool found = false;
  int r = 0, c = 0;
  size_t reply_at = 0, reply_end = 0;
  while (!found) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long left = deadline - from_ms(now);
    if (left <= 0) break;
    pollfd p{g_con_in_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLIN) == 0) break;
    uint8_t b;
    if (::read(g_con_in_fd, &b, 1) != 1) break;
    got.push_back(b);
    if (b != 'R') continue;
    // Looks back for ESC [ digits ; digits R.
    size_t i = got.size() - 1;
    int values[2] = {0, 0};
    int part = 1;
    int digits = 0;
    int scale = 1;
    while (i > 0) {
      const uint8_t d = got[i - 1];
      if (d >= '0' && d <= '9' && digits < 5) {
        values[part] += (d - '0') * scale;
        scale *= 10;
        ++digits;
      } else if (d == ';' && part == 1 && digits > 0) {
        part = 0;
        digits = 0;
        scale = 1;
      } else {
        break;
      }
      --i;
    }
    if (part == 0 && digits > 0 && i >= 2 && got[i - 1] == '[' && got[i - 2] == ESC) {
      found = true;
      r = values[0];
      c = values[1];
      reply_at = i - 2;
      reply_end = got.size();
    }
  }
  std::vector<uint8_t> typed(got.begin(), got.begin() + static_cast<long>(found ? reply_at : got.size()));
  if (found) typed.insert(typed.end(), got.begin() + static_cast<long>(reply_end), got.end());
  for (uint8_t b : typed) pending_push(b);
  if (!found || r < 1 || c < 1) return false;
  *row = r - 1;
  *column = c - 1;
  return true;
}

void con_poll_input() {
  // Raw mode: keys typed while a program runs are looked at here; ESCAPE
  // (the escape key or Ctrl-C) marks an interrupt, others wait for the
  // next read.
  if (!s_raw) return;
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_con_in_fd, &set);
    timeval tv{0, 0};
    if (select(g_con_in_fd + 1, &set, nullptr, nullptr, &tv) <= 0) return;
    uint8_t c;
    if (::read(g_con_in_fd, &c, 1) != 1) return;
    if (c == ESC && s_pending_len + 1 < PENDING_SIZE) {
      // ESC with more bytes in the same burst starts a key's sequence,
      // which waits for the next read; ESC alone is the escape key.
      pollfd p{g_con_in_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        pending_push(c);
        continue;
      }
    }
    if (c == g_quit_key && c != 0 && c < 0x20) {
      sys_quit_request();
    } else if (c == 0x03 || c == ESC) {
      sys_note_interrupt();
    } else {
      pending_push(c);
    }
  }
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
  chan_driver_call(CHAN_OP_READ);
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
