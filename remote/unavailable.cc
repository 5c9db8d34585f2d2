// The foreign and ODBC services
// that later work builds. Until then drivers leave STATUS_NOT_AVAILABLE
// (error 65535), connections fail with their own failure value, and
// descriptions are empty.
#include "remote/remote.h"

int32_t g_sql_native_error = 0;

void sql_odbc_driver() { g_io_status = STATUS_NOT_AVAILABLE; }

int sql_odbc_describe_file(OpenFileState*, uint8_t*) {
  g_io_status = STATUS_NOT_AVAILABLE;
  return 0;
}

// Linux needs no socket library start-up.
int net_wsock_startup(int) { return 1; }

