#include "apps/wiring.h"

#include <cstdint>

#include "commands/fixup.h"
#include "commands/line_editor.h"
#include "commands/list_delete_merge.h"
#include "commands/save.h"
#include "dictionary/data_functions.h"
#include "dictionary/device_hooks.h"
#include "dictionary/dictionary.h"
#include "dictionary/iolist_function.h"
#include "dictionary/journal/journal.h"
#include "dictionary/unit_function.h"
#include "files/create.h"
#include "files/files.h"
#include "files/io.h"
#include "files/maintain.h"
#include "files/native.h"
#include "files/names.h"
#include "files/open_verb.h"
#include "files/pair.h"
#include "interpreter/control_stack.h"
#include "interpreter/device.h"
#include "interpreter/device_functions.h"
#include "interpreter/dump.h"
#include "interpreter/os_env.h"
#include "interpreter/program_verbs.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "language/program_positions.h"
#include "language/reftables.h"
#include "remote/remote.h"
#include "terminal/prompt_function.h"
#include "terminal/terminal.h"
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

bool windows_on() { return g_windows_on != 0; }

void console_paging(bool on) { g_paging_on = on ? 1 : 0; }

struct DeviceSlot {
  uint16_t slot;
  ValueHandler handler;
};

// The statements and functions that are a device's own, by the floor that
// does their work.
constexpr DeviceSlot kDeviceSlots[] = {
    // files/: file creation and upkeep, OPEN and CLOSE, the I/O verbs.
    {TOK_PROGRAM, verb_create_file},
    {TOK_INDEXED, verb_create_file},
    {TOK_SERIAL, verb_create_file},
    {TOK_SORT, verb_create_file},
    {TOK_DIRECT, file_create_common},
    {TOK_FILE, verb_file},
    {TOK_ERASE, verb_erase},
    {TOK_INITFILE, verb_erase},
    {TOK_MSORT, verb_msort},
    {TOK_SISAM, verb_msort},
    {TOK_ADDSORT, verb_addsort},
    {TOK_REMSORT, verb_remsort},
    {TOK_TEXT, verb_text},
    {TOK_RENAME, verb_rename},
    {TOK_SYNC, verb_sync},
    {TOK_ENABLE, verb_enable},
    {TOK_DISABLE, verb_enable},
    {TOK_RESERVE, verb_enable},
    {TOK_DEVICE_FLAGS, verb_enable},
    {TOK_SETPREFIX, verb_setprefix},
    {TOK_SETDIR, verb_setdir},
    {TOK_SETDRIVE, verb_setdrive},
    {TOK_OPEN, verb_open},
    {TOK_ADD, verb_open},
    {TOK_CLOSE, verb_close},
    {TOK_LOCK, verb_lock},
    {TOK_UNLOCK, verb_unlock},
    {TOK_PUT, verb_not_available},
    {TOK_GET, verb_not_available},
    {TOK_REMOVE, verb_remove},
    {TOK_PRINT, verb_io},
    {TOK_WRITE, verb_io},
    {TOK_INPUT, verb_io},
    {TOK_READ, verb_io},
    {TOK_EXTRACT, verb_io},
    {TOK_FIND, verb_io},
    {TOK_INPUTRECORD, verb_io},
    {TOK_READRECORD, verb_io},
    {TOK_EXTRACTRECORD, verb_io},
    {TOK_FINDRECORD, verb_io},
    {TOK_PRINTRECORD, verb_io},
    {TOK_WRITERECORD, verb_io},
    {TOK_PREAD, verb_io},
    {TOK_PREADRECORD, verb_io},
    {TOK_PEXTRACT, verb_io},
    {TOK_PEXTRACTRECORD, verb_io},
    {TOK_FINPUT, verb_io},
    {TOK_FPRINT, verb_io},
    {TOK_INPUTEDT, verb_io},
    {TOK_INPUTEDTRECORD, verb_io},
    // dictionary/: formats and their fields, the journal and transactions,
    // the pair functions.
    {TOK_FORMAT, verb_format},
    {TOK_LETFMD, verb_letfmd},
    {TOK_LETFMT, verb_letfmt},
    {TOK_LETPR3, verb_letpr3},
    {TOK_LOGOPEN, verb_logopen},
    {TOK_LOGCLOSE, verb_logclose},
    {TOK_TRANSACTIONBEGIN, verb_transactionbegin},
    {TOK_COMMIT, verb_commit},
    {TOK_ROLLBACK, verb_rollback},
    {TOK_FN_CPL, bif_cpl_checked},
    {TOK_FN_UPK, bif_upk},
    {TOK_FN_NUM_FIELD, num_from_field},
    {TOK_FN_PR0, bif_pr0_handler},
    {TOK_FN_PR1, bif_pr1_handler},
    {TOK_FN_PR2, bif_pr2_handler},
    {TOK_FN_PR3, bif_pr3_handler},
    {TOK_FN_PR4, bif_pr4_handler},
    {TOK_FN_PR5, bif_pr5_handler},
    {TOK_FN_PR6, bif_pr6_handler},
    {TOK_FN_PR8, bif_pr8_handler},
    {TOK_FN_PR9, bif_pr9_handler},
    {TOK_FN_ATR, bif_atr},
    {TOK_FN_FMD, bif_fmd},
    {TOK_FN_FMT, bif_fmt},
    {TOK_FN_TFF, bif_tff},
    {TOK_FN_IOL, bif_iol},
    {TOK_FN_UNT, bif_unt},
    // remote/: the foreign file server's value.
    {TOK_SETCTC, verb_setctc},
    // terminal/: windows and the prompt layout.
    {TOK_WINDOW, verb_window},
    {TOK_FN_WIN, bif_win},
    {TOK_FN_PR7, bif_pr7_handler},
    {TOK_SETTERM, verb_setterm},
    // commands/: the statements that work on the program through devices.
    {TOK_LIST, verb_list},
    {TOK_DELETE, verb_delete_lines},
    {TOK_MERGE, verb_merge},
    {TOK_EDIT, verb_edit},
    {TOK_EDITF, verb_editf},
    {TOK_SAVE, verb_save},
    {TOK_PSAVE, verb_save},
    {TOK_ENCRYPT, verb_encrypt},
    {TOK_FIXUP, verb_fixup},
    {TOK_SYMTAB, verb_symtab},
};

}  // namespace

void app_wire_devices() {
  // The program store's questions to the control stack and the variable
  // store.
  g_running_positions = {exec_frames_refer_to_line, exec_shift_running_positions};
  g_ref_symbol_lookup = var_symbol_lookup;
  sys_release_devices = release_connections;
  sys_files_phase = file_os_phase;
  exec_close_channels = chan_close_all;
  exec_close_method_pending = chan_ooio_close_pending;
  dump_format_values = dict_dump_formats;
  // The dictionary's data-server requests and the console's paging.
  g_jrn_net_request = net_request;
  g_qkdbd_server_request = net_request;
  jrn_server_file_name = net_server_file_name;
  dict_console_paging = console_paging;
  dev_lookups_install({prt_find_mnemonic, term_find_mnemonic, term_mnemonic_control, net_ffs_get_ctc, windows_on});
  for (const DeviceSlot& d : kDeviceSlots) exec_token_install(d.slot, d.handler);
  // The pair engine's files and channel words.
  file_isam_host_install();
}
