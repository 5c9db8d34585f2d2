// SETTERM model$: loads a terminal model from the configuration and sends
// its definition to the control terminal on channel 0.
#include <cstdint>
#include <cstring>
#include <vector>

#include "files/io.h"
#include "interpreter/channel.h"
#include "interpreter/console_io.h"
#include "terminal/term_def.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/values.h"

ValueCell* verb_setterm(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(41);
    return top;
  }
  // 1-3. The model's definition from the configuration file, which is
  // closed again whatever happens.
  std::vector<uint8_t> def;
  const int error = term_config_model(val_string_bytes(top), val_string_len(top), &def);
  if (error != 0) {
    err_raise(error);
    return top;
  }
  // 4. Channel 0 again: it must be the control terminal.
  g_channel_no = 0;
  const uint32_t previous = chan_select(0);
  if (g_result_is_error || g_cur_file == nullptr || g_cur_file->device_class != DEVCLASS_TERMINAL ||
      g_cur_device == nullptr || !g_cur_device->control_terminal) {
    g_result_is_error = 0;
    chan_select(previous);
    err_raise(14);
    return top;
  }
  // 5. ESC "SL", the definition in hexadecimal, ESC "EL" as one write.
  static const char DIGITS[] = "0123456789ABCDEF";
  const size_t n = 4 + 2 * def.size() + 3;
  if (n > 0xFFFF || buf_io_reserve(g_cur_key_len + 2 + n) != 0) {
    chan_select(previous);
    err_raise(33);
    return top;
  }
  uint8_t* out = g_io_buffer + g_cur_key_len + 2;
  size_t at = 0;
  out[at++] = 0x1B;
  out[at++] = 'S';
  out[at++] = 'L';
  for (uint8_t b : def) {
    out[at++] = static_cast<uint8_t>(DIGITS[b >> 4]);
    out[at++] = static_cast<uint8_t>(DIGITS[b & 15]);
  }
  out[at++] = 0x1B;
  out[at++] = 'E';
  out[at++] = 'L';
  const uint16_t len = static_cast<uint16_t>(at);
  std::memcpy(g_io_buffer + g_cur_key_len, &len, 2);
  const uint8_t internal = g_term_internal_write;
  g_term_internal_write = 1;
  const ErrorFlagWord status = chan_driver_call(CHAN_OP_WRITE);
  g_term_internal_write = internal;
  chan_table_op(7);
  chan_select(previous);
  if (status != 0) err_raise(chan_io_status_error(status, 103));
  return top;
}
