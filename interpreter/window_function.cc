// WIN( (see window_function.h): the request is built in the I/O buffer,
// channel 0's terminal driver answers it in place (operation 25), and the
// reply text is copied out after its length has been checked against the
// reply the driver says it wrote.
#include "interpreter/window_function.h"

#include <cstring>

#include "files/channel_restore.h"
#include "files/console.h"
#include "files/files.h"
#include "interpreter/option_clauses.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

constexpr uint32_t WIN_REQUEST_MAX = WIN_ARGS_AT + 2 + 8;  // the longest argument list: a name

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// A numeric argument: an integer cell within lo..hi, else 77.
bool number_arg(const ValueCell* c, int32_t lo, int32_t hi, int32_t* v) {
  if (c == nullptr || c->kind != VALUE_INT || val_int(c) < lo || val_int(c) > hi) {
    err_raise(77);
    return false;
  }
  *v = val_int(c);
  return true;
}

// The request's arguments into out: their length, or -1 after raising.
int build_arguments(uint8_t code, const ValueCell* const* arg, int count, uint8_t* out) {
  const int kind = code & 0x7F;
  const bool flagged = code & 0x80;
  auto at = [&](int i) { return i < count ? arg[i] : nullptr; };
  int32_t v;
  if (kind == 1 && flagged) {
    if (at(1) == nullptr || at(1)->kind != VALUE_INT) {
      err_raise(77);
      return -1;
    }
    out[0] = static_cast<uint8_t>(val_int(at(1)));
    return 1;
  }
  if (kind == 3 && flagged) {
    const ValueCell* c = at(1);
    if (c == nullptr || c->kind != VALUE_STRING) {
      err_raise(26);
      return -1;
    }
    const uint8_t* name = val_string_bytes(c);
    uint32_t n = val_string_len(c);
    while (n > 0 && name[n - 1] == ' ') --n;
    bool ok = n >= 1 && n <= 8;
    for (uint32_t i = 0; ok && i < n; ++i) ok = name[i] >= 0x21 && name[i] <= 0x7E;
    if (!ok) {
      err_raise(75);
      return -1;
    }
    out[0] = 0x04;
    out[1] = static_cast<uint8_t>(n);
    std::memcpy(out + 2, name, n);
    return static_cast<int>(n + 2);
  }
  if (kind == 7 || kind == 10 || kind == 13 || kind == 15) {
    if (!number_arg(at(1), -3, 1000, &v)) return -1;
    put_be16(out, static_cast<uint32_t>(v));
    return 2;
  }
  if (kind == 8 || kind == 11 || kind == 14 || kind == 16) {
    for (int i = 1; i <= 3; ++i) {
      if (!number_arg(at(i), -3 - (i == 3), i == 3 ? 50000 : 1000, &v)) return -1;
      put_be16(out + 2 * (i - 1), static_cast<uint32_t>(v));
    }
    return 6;
  }
  return 0;
}

}  // namespace

ValueCell* bif_win(ValueCell* top) {
  const int32_t cells = top->kind == VALUE_INT ? val_int(top) : 0;
  if (cells < 1 || cells > 4 || top + cells >= g_vstack_base) {
    err_raise(20);
    return top;
  }
  ValueCell* first = top + cells;
  if (g_cur_device != nullptr) {
    err_raise(20);
    return first;
  }
  const ValueCell* arg[4] = {};
  for (int i = 0; i < cells; ++i) arg[i] = first - i;
  if (first->kind != VALUE_INT) {
    err_raise(77);
    return first;
  }
  const uint8_t code = static_cast<uint8_t>(val_int(first));
  uint8_t request[WIN_REQUEST_MAX];
  const int n = build_arguments(code, arg, cells, request + WIN_ARGS_AT);
  if (n < 0) return first;
  const uint32_t length = WIN_ARGS_AT + static_cast<uint32_t>(n);
  put_be16(request, length - 2);
  request[2] = 0x1B;
  request[3] = 'W';
  request[4] = 'I';
  request[5] = 1;
  put_be16(request + 6, length - 2);
  request[8] = 2;
  request[9] = 1;
  request[10] = code;

  ChannelRestore scope;
  if (const int e = scope.select(CHAN_CONSOLE); e != 0) {
    err_raise(e);
    return first;
  }
  // The console device that stands in for console-port terminals until the
  // terminal layer draws its own windows is a plain terminal, whatever
  // type the DEV line gave.
  if (g_cur_device == nullptr || g_cur_device->window_mode == 0 || g_cur_device->driver == con_device_driver) {
    err_raise(70);
    return first;
  }
  if (buf_io_reserve(WIN_REQUEST_MAX) != 0) {
    err_raise(33);
    return first;
  }
  std::memcpy(g_io_buffer, request, length);
  g_io_data_len = length;
  const ErrorFlagWord st = chan_driver_call(CHAN_OP_TERM_WINDOW);
  if (st != 0) {
    err_raise(err_flags_to_basic(st));
    return first;
  }
  // The reply replaced the request. A length word that cannot describe a
  // reply inside what the driver wrote is a failed driver call.
  const uint32_t written = 2u + be16(g_io_buffer);
  const uint32_t word = be16(g_io_buffer + 6);
  if (word < WIN_REPLY_BASE || written > g_io_buffer_cap || WIN_ARGS_AT + (word - WIN_REPLY_BASE) > written) {
    err_raise(103);
    return first;
  }
  val_set_string(first, g_io_buffer + WIN_ARGS_AT, word - WIN_REPLY_BASE);
  g_opt_err_line_fn = 0;
  return first;
}
