// The session loop: the top level of a QVSERV process after its start.
// Each request runs inside its own recovery point (a catch of the raised
// BasicError around the dispatch): an error anywhere in the shared
// statements and drivers becomes that request's error reply, the request's
// partial state is reset, and the session goes on.
//
// RELEASE on a quit request (SIGTERM, SIGHUP) runs only between requests:
// the pump leaves the request pending (g_pump_defer_quit) and the loop acts
// on it after the reply has gone out, or at once while it waits for a
// request that has not begun to arrive.
#include "dictionary/dictionary.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_verbs.h"
#include "interpreter/var_store.h"
#include "engines/wire/wire_format.h"
#include "server/server.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/values.h"

uint8_t g_srv_session_over = 0;
int g_srv_last_send = 1;

namespace {

void session_end() {
  srv_registry_remove();
  srv_event_source(2);
}

[[noreturn]] void release_session() {
  session_end();
  g_quit_now = 0;
  g_vstack_top = g_vstack_base;
  verb_release(g_vstack_base);
  sys_exit_process(0);
  __builtin_unreachable();
}

}  // namespace

void srv_session_reset() {
  if (g_cur_device != nullptr) chan_table_op(2);
  g_strarea_base = g_strarea_top = g_heap_tail + 20;
  g_vstack_top = g_vstack_base;
  g_channel_no = 0;
  g_stmt_opcode = 0;
  g_io_status = 0;
  g_io_op = 0;
  g_io_data_len = 0;
  g_io_state.opt_lock = 0;
  g_io_state.opt_append = 0;
  g_opts_present = 1;
  exec_reset_options();
  g_opt_siz = 0;
  g_opt_dom_line = 0;
  g_opt_end_line = 0;
  g_err_guard = 0;
  // No later request may read this one's dictionary block or state.
  dict_server_request_clear();
  g_dict_state = 0;
  sys_pump_messages();
}

bool srv_serve_request() {
  const unsigned code = mem_load_be_word(g_srv_request + RQ_CODE);
  bool go_on = true;
  try {
    go_on = srv_dispatch(g_srv_request, g_srv_request_len);
  } catch (const BasicError& e) {
    if (e.number == 12 && g_srv_open_pending != 0) {
      // The same OPEN runs again with its next name; nothing is sent.
    } else {
      g_srv_open_pending = 0;
      srv_reply_status(e.number);
    }
  }
  if (!go_on) return false;
  srv_report_event(SRV_EVENT_SERVED, 0, nullptr, code);
  try {
    srv_session_reset();
  } catch (const BasicError&) {
    // A reset that raises (a channel that cannot be saved) leaves the
    // session as clean as it can; the next request finds its own state.
  }
  return true;
}

int srv_session_run() {
  g_pump_defer_quit = 1;
  g_srv_session_over = 0;
  g_srv_last_send = 1;
  srv_dispatch_reset();
  srv_session_reset();
  srv_frame_reset();
  srv_socket_adopt();
  for (;;) {
    if (g_quit_now) release_session();
    srv_report_event(SRV_EVENT_WAIT, 0, nullptr, 0);
    const long n = srv_recv_request();
    if (n < 0) {
      if (g_quit_now) release_session();
      srv_report_event(SRV_EVENT_FAILURE, 0, nullptr, 0);
      session_end();
      return g_srv_logon_expired ? SRV_EXIT_NO_LOGON : 0;
    }
    if (!srv_serve_request()) {
      session_end();
      return 0;
    }
    if (g_srv_session_over || g_srv_last_send < 1) {
      session_end();
      return 0;
    }
  }
}
