// The current terminal: the device every terminal driver call works on,
// its definition, screen state and output buffer, and the cursor-address
// builders that write into that buffer.
#include <cstring>

#include "files/files.h"
#include "terminal/term_def.h"
#include "terminal/terminal.h"

// The bytes waiting to go out are the first out_cap - out_free bytes of out; the functions below
// all rely on this, and out_free equal to out_cap means nothing waits.
TerminalCurrent g_term_cur = {};

// Nothing is flushed here: out_free goes back to the full capacity, so bytes still waiting for the
// previous device are forgotten unless term_flush ran first. The scratch fields keep their values.
void term_current_set(DeviceEntry* device) {
  g_term_cur.device = device;
  g_term_cur.def = term_device_definition(device);
  g_term_cur.screen = device != nullptr ? device->term_screen : nullptr;
  g_term_cur.caps = device != nullptr && device->term_state_block != nullptr
                        ? static_cast<TerminalCapabilities*>(device->term_state_block)
                        : nullptr;
  int32_t cap = device != nullptr && device->window_mode == 1 ? 2048 : 512;
  if (device == nullptr || device->io_buffer == nullptr) cap = 0;
  // A buffer_size of 1024 cuts a windowed terminal's 2048 to 1024, while 4096 leaves it at 2048. A
  // capacity of 0, set above for a missing buffer, stays 0.
  if (device != nullptr && device->buffer_size > 0 && device->buffer_size < cap) cap = device->buffer_size;
  g_term_cur.out = device != nullptr ? device->io_buffer : nullptr;
  g_term_cur.out_cap = cap;
  g_term_cur.out_free = cap;
}

void term_flush() {
  const int32_t used = g_term_cur.out_cap - g_term_cur.out_free;
  if (used > 0 && g_term_cur.device != nullptr) term_dev_write(g_term_cur.device, g_term_cur.out, used);
  g_term_cur.out_free = g_term_cur.out_cap;
}

void term_out(const uint8_t* bytes, size_t n) {
  // With a capacity of 0 the bytes are dropped; without that test the loop would never end, since
  // a flush frees nothing. With 512 capacity and 12 free, 600 bytes go in as 12, 512 and 76, with
  // two flushes between.
  while (n > 0 && g_term_cur.out_cap > 0) {
    if (g_term_cur.out_free == 0) term_flush();
    const size_t room = static_cast<size_t>(g_term_cur.out_free);
    const size_t take = n < room ? n : room;
    std::memcpy(g_term_cur.out + (g_term_cur.out_cap - g_term_cur.out_free), bytes, take);
    g_term_cur.out_free -= static_cast<int32_t>(take);
    bytes += take;
    n -= take;
  }
}

// ---- cursor addresses -----------------------------------------------------------------------

namespace {

// The decimal text of v (one to three digits, no leading zeros).
int put_decimal(uint8_t* out, int v) {
  char digits[8];
  int n = 0;
  // The body runs once even for 0, which gives "0". Digits come out lowest first, so 405 is
  // collected as 5, 0, 4 and reversed below.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 3);
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(digits[n - 1 - i]);
  return n;
}

// Decimal addresses are one to three digits.
int clamp_address(int v) { return v < 0 ? 0 : v % 1000; }

const TerminalScreenState* cur() { return g_term_cur.screen; }

int to_output(int row, int column, int no_flush) {
  const TerminalScreenState* s = cur();
  if (s == nullptr || g_term_cur.out == nullptr) return 0;
  if (g_term_cur.out_free < static_cast<int32_t>(TDEF_ADDRESS_MAX)) term_flush();
  // Still too small after a flush means the whole buffer cannot hold the longest address, so
  // nothing is built.
  if (g_term_cur.out_free < static_cast<int32_t>(TDEF_ADDRESS_MAX)) return 0;
  const int n = term_cursor_build(s, row, column, g_term_cur.out + (g_term_cur.out_cap - g_term_cur.out_free));
  g_term_cur.out_free -= n;
  if (!no_flush) term_flush();
  return n;
}

int to_scratch(int row, int column) {
  const TerminalScreenState* s = cur();
  if (s == nullptr || g_term_cur.scratch == nullptr || g_term_cur.scratch_cap < static_cast<int32_t>(TDEF_ADDRESS_MAX)) {
    return 0;
  }
  return term_cursor_build(s, row, column, g_term_cur.scratch);
}

int rows_run(int first_row, int column, int count, uint8_t* out, int cap) {
  const TerminalScreenState* s = cur();
  if (s == nullptr) return 0;
  int total = 0;
  for (int i = 0; i < count; ++i) {
    // The length is known only after building, so each row needs room for its length byte and the
    // longest address; the run may end before count rows.
    if (total + 1 + static_cast<int>(TDEF_ADDRESS_MAX) > cap) break;
    const int n = term_cursor_build(s, first_row + i, column, out + total + 1);
    out[total] = static_cast<uint8_t>(n);
    total += 1 + n;
  }
  return total;
}

uint8_t* to_buffer(int row, int column, uint8_t* out) {
  const TerminalScreenState* s = cur();
  if (s == nullptr) return out;
  return out + term_cursor_build(s, row, column, out);
}

}  // namespace

int term_cursor_build(const TerminalScreenState* s, int row, int column, uint8_t* out) {
  if (s == nullptr || s->tmpl_len == 0) return 0;
  if (!s->decimal) {
    std::memcpy(out, s->tmpl, s->tmpl_len);
    // Binary addressing adds modulo 256: a template byte of 32 with row 5 sends 37.
    out[s->row_at] = static_cast<uint8_t>(out[s->row_at] + row);
    out[s->column_at] = static_cast<uint8_t>(out[s->column_at] + column);
    return s->tmpl_len;
  }
  int n = 0;
  // row_at and column_at index the template, not the output, which drifts ahead once a number
  // takes two or three digits.
  for (int i = 0; i < s->tmpl_len; ++i) {
    if (i == s->row_at) {
      n += put_decimal(out + n, clamp_address(s->tmpl[i] + row));
    } else if (i == s->column_at) {
      n += put_decimal(out + n, clamp_address(s->tmpl[i] + column));
    } else {
      out[n++] = s->tmpl[i];
    }
  }
  return n;
}

// The installed functions read g_term_cur.screen, not s, so they address whichever terminal is
// current when called.
void term_cursor_builders(TerminalScreenState* s) {
  s->cursor_to_output = to_output;
  s->cursor_to_scratch = to_scratch;
  s->cursor_rows = rows_run;
  s->cursor_to_buffer = to_buffer;
}
