#include "apps/wiring.h"

#include <cstdint>

#include "dictionary/dictionary.h"
#include "dictionary/unit_function.h"
#include "files/pair.h"
#include "interpreter/device.h"
#include "interpreter/os_env.h"
#include "interpreter/token_table.h"
#include "remote/remote.h"
#include "terminal/window_function.h"
#include "terminal/window_verb.h"

namespace {

// RELEASE: the foreign file server's sessions, the ODBC environment, the
// journal, then the data servers' sockets.
void release_connections() {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    if (g_device_table[i].foreign_type != 0) net_ffs_release(&g_device_table[i]);
  }
  sql_odbc_free_env();
  if (g_log_flags != 0) jrn_close_journal();
  net_release_servers();
}

}  // namespace

void app_wire_devices() {
  sys_release_devices = release_connections;
  // The statements and functions that are a device's own.
  exec_token_install(TOK_FN_UNT, bif_unt);
  exec_token_install(TOK_WINDOW, verb_window);
  exec_token_install(TOK_FN_WIN, bif_win);
  // The pair engine's files and channel words.
  file_isam_host_install();
}
