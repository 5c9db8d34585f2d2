/*
 * Fallback hook targets that ignore paging changes, fail server requests and report zero-length
 * file names.
 */
#include "dictionary/device_hooks.h"

#include "interpreter/server_requests.h"

namespace {

void no_paging(bool) {}

}  // namespace

void (*dict_console_paging)(bool on) = no_paging;

ErrorFlagWord dict_no_server_request(void*, int) {
  g_io_status = ERRF_FAILED | ERRF_GENERAL;
  // Clears any earlier reply, so none is read after this failure.
  g_ds_arg = 0;
  g_ds_extra = nullptr;
  g_ds_extra_len = 0;
  g_ds_offset = 0;
  return g_io_status;
}

uint32_t dict_no_server_file_name(OpenFileState*, uint8_t*) { return 0; }
