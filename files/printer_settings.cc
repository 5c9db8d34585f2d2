// The DEV= list of a printer channel: "width,flag,spool mode,time-out,
// destination". The printer's settings are saved before the list applies
// and come back when its last channel closes (or at once on an error).
//
// The destination is program data: it may only replace the device path
// (at most DEVICE_ARGUMENT_MAX characters). The printer driver hands that
// path to its spooler as one element of an argument vector; nothing here
// builds a command line from it.
#include <cstring>

#include "files/open_verb.h"
#include "interpreter/option_clauses.h"
#include "values/memory.h"

namespace {

constexpr int ERR_PARAMETER = 17;
constexpr int ERR_MEMORY = 33;
constexpr int FIELDS = 5;
constexpr uint32_t WIDTH_MIN = 32;
constexpr uint32_t WIDTH_MAX = 32763;
constexpr uint32_t SPOOL_MODE_MAX = 4;
constexpr uint32_t TIMEOUT_MAX = 0xFFFF;
constexpr uint32_t SPOOL_2_EXTRA = 40;
constexpr uint32_t BUFFER_EXTRA = 4;

struct Field {
  const uint8_t* text;
  uint32_t length;
};

// Digits only; values beyond `cap` stop counting at cap + 1. False for an
// empty field or another character.
bool number(const Field& f, uint32_t cap, uint32_t* out) {
  if (f.length == 0) return false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < f.length; ++i) {
    const uint8_t c = f.text[i];
    if (c < '0' || c > '9') return false;
    if (v <= cap) v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

void save(DeviceEntry* d, PrinterSavedSettings* s) {
  s->line_width = d->printer_line_width;
  s->flag = d->printer_flag;
  s->spool_mode = d->spool_mode;
  s->timeout = d->printer_timeout;
  s->buffer_size = d->buffer_size;
  s->io_buffer = d->io_buffer;
  std::memcpy(s->argument, d->argument, sizeof s->argument);
  s->argument_length = d->argument_length;
}

// The fields into the device: 0 or 17.
int apply(DeviceEntry* d, const Field* f) {
  uint32_t v = 0;
  if (f[0].length != 0) {
    if (!number(f[0], WIDTH_MAX, &v)) return ERR_PARAMETER;
    if (v < WIDTH_MIN) v = WIDTH_MIN;
    if (v > WIDTH_MAX) v = WIDTH_MAX;
    d->printer_line_width = static_cast<uint16_t>(v);
    d->buffer_size = static_cast<int32_t>(v + BUFFER_EXTRA);
  }
  if (f[1].length != 0) {
    if (!number(f[1], 1, &v) || v > 1) return ERR_PARAMETER;
    d->printer_flag = static_cast<uint8_t>(v);
  }
  if (f[2].length != 0) {
    if (!number(f[2], SPOOL_MODE_MAX, &v) || v > SPOOL_MODE_MAX) return ERR_PARAMETER;
    d->spool_mode = static_cast<uint8_t>(v);
  }
  if (f[3].length != 0) {
    if (!number(f[3], TIMEOUT_MAX, &v) || v > TIMEOUT_MAX) return ERR_PARAMETER;
    d->printer_timeout = static_cast<uint16_t>(v);
  }
  if (f[4].length != 0) {
    if (f[4].length > static_cast<uint32_t>(DEVICE_ARGUMENT_MAX)) return ERR_PARAMETER;
    if (std::memchr(f[4].text, 0, f[4].length) != nullptr) return ERR_PARAMETER;
    std::memcpy(d->argument, f[4].text, f[4].length);
    d->argument[f[4].length] = 0;
    d->argument_length = static_cast<uint8_t>(f[4].length);
  }
  return 0;
}

}  // namespace

int chan_printer_restore(DeviceEntry* d) {
  if (d == nullptr || !d->settings_saved || d->saved_settings == nullptr) return 0;
  PrinterSavedSettings* s = d->saved_settings;
  if (d->io_buffer != s->io_buffer) mem_free(d->io_buffer);
  d->io_buffer = s->io_buffer;
  d->printer_line_width = s->line_width;
  d->printer_flag = s->flag;
  d->spool_mode = s->spool_mode;
  d->printer_timeout = s->timeout;
  d->buffer_size = s->buffer_size;
  std::memcpy(d->argument, s->argument, sizeof d->argument);
  d->argument_length = s->argument_length;
  mem_free(s);
  d->saved_settings = nullptr;
  d->settings_saved = 0;
  return 0;
}

int chan_open_parse_size_options() {
  DeviceEntry* d = g_cur_device;
  const uint8_t* text = g_opt_dev;
  const uint32_t length = g_opt_dev_len > 0 ? g_opt_dev_len - 1 : 0;
  Field f[FIELDS] = {};
  int n = 0;
  uint32_t start = 0;
  for (uint32_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != ',') continue;
    if (n == FIELDS) return ERR_PARAMETER;  // more than four commas
    f[n++] = Field{text + start, i - start};
    start = i + 1;
  }
  bool empty = true;
  for (const Field& x : f) empty = empty && x.length == 0;
  if (empty) return 0;
  auto* saved = static_cast<PrinterSavedSettings*>(mem_alloc(sizeof(PrinterSavedSettings)));
  if (saved == nullptr) return ERR_MEMORY;
  save(d, saved);
  d->saved_settings = saved;
  d->settings_saved = 1;
  if (int e = apply(d, f); e != 0) {
    chan_printer_restore(d);
    return e;
  }
  uint32_t size = static_cast<uint32_t>(d->buffer_size > 0 ? d->buffer_size : 0);
  if (d->spool_mode == 2) size += SPOOL_2_EXTRA;
  auto* buffer = static_cast<uint8_t*>(mem_alloc(size > 0 ? size : 1));
  if (buffer == nullptr) {
    chan_printer_restore(d);
    return ERR_MEMORY;
  }
  d->io_buffer = buffer;
  return 0;
}
