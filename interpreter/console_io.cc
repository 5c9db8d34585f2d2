// Console seam: default writer and reader on the standard streams.
#include "interpreter/console_io.h"

#include <cstdio>
#include <cstring>
#include <deque>

// Routes console text and answer lines through two replaceable function pointers, so the print
// helpers and the answer reader follow whichever writer and reader are installed at the time of
// the call. The defaults render mnemonics as plain text on stdout and read lines from stdin. A
// separate first-in, first-out queue holds injected keys until a caller takes them.
uint8_t g_term_internal_write = 0;
uint8_t g_con_own_read = 0;
int g_con_in_fd = 0;
int g_con_out_fd = 1;
bool g_con_keys_pumped = false;
// The cast picks the pointer-and-length overload of con_print.
void (*g_con_escape_echo)(const uint8_t* bytes, uint32_t n) = static_cast<void (*)(const uint8_t*, uint32_t)>(con_print);

namespace {

constexpr uint8_t ESC = 0x1B;

std::deque<uint8_t> s_key_queue;  // keys typed by another program

// Mnemonics become what a plain text stream shows: a line feed for "LF",
// nothing for the screen and cursor functions.
void stdout_write(const uint8_t* text, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = text[i];
    if (c != ESC) {
      std::fputc(c, stdout);
      continue;
    }
    if (i + 1 >= n) break;
    uint8_t k = text[i + 1];
    if (k == 0x01 || k == 0x02) {
      // Positions: one byte, or 0xFF and two more.
      uint32_t j = i + 2;
      for (int part = 0; part < (k == 0x02 ? 2 : 1) && j < n; ++part) j += text[j] == 0xFF ? 3 : 1;
      // Stops on the last byte consumed, as the loop's ++i steps past it: ESC 0x02 5 7 at i=0
      // gives j=4 and i=3.
      i = j - 1;
    } else if (k >= 3 && k <= 8) {
      // Codes 3 to 8 give their own count of argument bytes: 3 skips ESC, the code and three more.
      i += 1 + k;
    } else {
      if (i + 2 < n && k == 'L' && text[i + 2] == 'F') std::fputc('\n', stdout);
      i += 2;
    }
  }
  // A prompt has no line feed, so it could otherwise stay in the stdio buffer.
  std::fflush(stdout);
}

int stdin_read(uint8_t* buf, uint32_t size) {
  uint32_t n = 0;
  for (;;) {
    int c = std::fgetc(stdin);
    // A last line without a newline is still delivered; only an end of input with nothing read
    // gives -1.
    if (c == EOF) return n == 0 ? -1 : static_cast<int>(n);
    if (c == '\n') break;
    if (c == '\r') continue;
    if (n < size) buf[n] = static_cast<uint8_t>(c);
    ++n;
  }
  return static_cast<int>(n < size ? n : size);
}

}  // namespace

void (*g_con_write)(const uint8_t*, uint32_t) = stdout_write;
int (*g_con_read_line)(uint8_t*, uint32_t) = stdin_read;

void con_io_reset() {
  g_con_write = stdout_write;
  g_con_read_line = stdin_read;
}

void con_print(const uint8_t* text, uint32_t n) { g_con_write(text, n); }

void con_print(const char* text) {
  g_con_write(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

void con_print_number(int32_t n) {
  char buf[16];
  int len = std::snprintf(buf, sizeof buf, "%d", n);
  g_con_write(reinterpret_cast<const uint8_t*>(buf), static_cast<uint32_t>(len));
}

void con_cursor_to(uint8_t column, uint8_t row) {
  // A coordinate of 0xFF would be parsed as the start of a three-byte position.
  const uint8_t seq[] = {ESC, 0x02, column, row};
  g_con_write(seq, sizeof seq);
}

void con_print_mnemonic(const char* two) {
  const uint8_t seq[] = {ESC, static_cast<uint8_t>(two[0]), static_cast<uint8_t>(two[1])};
  g_con_write(seq, sizeof seq);
}

int con_read_answer() {
  uint8_t buf[256];
  int n = g_con_read_line(buf, sizeof buf);
  if (n < 0) return -1;
  if (n == 0) return 0;
  if (n == 1) return buf[0];
  return -1;
}

void con_put_number5(uint32_t value, uint8_t* out) {
  // Fills from the right without a terminator: 42 gives "00042".
  for (int i = 4; i >= 0; --i) {
    out[i] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  }
}

void con_queue_keys(const uint8_t* keys, size_t n) { s_key_queue.insert(s_key_queue.end(), keys, keys + n); }

bool con_key_queued() { return !s_key_queue.empty(); }

int con_take_queued_key() {
  const int c = s_key_queue.front();
  s_key_queue.pop_front();
  return c == '\r' ? '\n' : c;
}
