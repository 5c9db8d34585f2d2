// WIN( (see window_function.h): the request is built in the I/O buffer,
// channel 0's terminal driver answers it in place (operation 25), and the
// reply text is copied out after its length has been checked against the
// reply the driver says it wrote.
#include "terminal/window_function.h"

#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/option_clauses.h"
#include "terminal/window_verb.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

namespace {

constexpr uint32_t WIN_REQUEST_MAX = WIN_ARGS_AT + 2 + 8;  // the longest argument list: a name


// The request's arguments into out (packed as the WINDOW statements pack
// theirs): their length, or -1 after a raise under the guard.
int build_arguments(uint8_t code, const ValueCell* const* arg, int count, uint8_t* out) {
  const int kind = code & 0x7F;
  const bool flagged = code & 0x80;
  auto at = [&](int i) { return i < count ? arg[i] : nullptr; };
  uint8_t* end = out;
  if (kind == 1 && flagged) {
    if (at(1) == nullptr || at(1)->kind != VALUE_INT) {
      err_raise(77);
      return -1;
    }
    out[0] = static_cast<uint8_t>(val_int(at(1)));
    return 1;
  }
  if (kind == 3 && flagged) {
    if (at(1) == nullptr) {
      err_raise(26);
      return -1;
    }
    end = twin_pack_name(at(1), out);
  } else if (kind == 7 || kind == 10 || kind == 13 || kind == 15) {
    if (at(1) == nullptr) {
      err_raise(77);
      return -1;
    }
    end = twin_pack_numbers(at(1), 1, -3, 1000, out);
  } else if (kind == 8 || kind == 11 || kind == 14 || kind == 16) {
    if (at(3) == nullptr) {
      err_raise(77);
      return -1;
    }
    end = twin_pack_numbers(at(1), 2, -3, 1000, out);
    if (end != nullptr) end = twin_pack_numbers(at(3), 1, -4, 50000, end);
  }
  return end == nullptr ? -1 : static_cast<int>(end - out);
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
  twin_packet_head(request, 1, code);
  twin_packet_lengths(request, request + length);

  if (!twin_send_packet(request, length)) return first;
  // The reply replaced the request. A length word that cannot describe a
  // reply inside what the driver wrote is a failed driver call.
  const uint32_t written = 2u + mem_load_be_word(g_io_buffer);
  const uint32_t word = mem_load_be_word(g_io_buffer + 6);
  if (word < WIN_REPLY_BASE || written > g_io_buffer_cap || WIN_ARGS_AT + (word - WIN_REPLY_BASE) > written) {
    err_raise(103);
    return first;
  }
  val_set_string(first, g_io_buffer + WIN_ARGS_AT, word - WIN_REPLY_BASE);
  g_opt_err_line_fn = 0;
  return first;
}
