#include "apps/wiring.h"

#include <cstdint>
#include <utility>

#include "commands/fixup.h"
#include "commands/line_editor.h"
#include "commands/list_delete_merge.h"
#include "commands/save.h"
#include "dictionary/data_functions.h"
#include "dictionary/decode_refs.h"
#include "dictionary/device_hooks.h"
#include "dictionary/dictionary.h"
#include "dictionary/iolist_function.h"
#include "dictionary/journal/journal.h"
#include "dictionary/logical/link_files.h"
#include "dictionary/unit_function.h"
#include "engines/keyindex/local_format.h"
#include "files/create.h"
#include "files/device_hooks.h"
#include "files/files.h"
#include "files/io.h"
#include "files/io_link_hooks.h"
#include "files/ipl_devices.h"
#include "files/maintain.h"
#include "files/names.h"
#include "files/native.h"
#include "files/ooio.h"
#include "files/open_verb.h"
#include "files/pair.h"
#include "files/path_refusal.h"
#include "files/program_open.h"
#include "files/terminal_hooks.h"
#include "interpreter/channel_describe.h"
#include "interpreter/channel_dict.h"
#include "interpreter/channel_info.h"
#include "interpreter/console.h"
#include "interpreter/control_stack.h"
#include "interpreter/decode_dict.h"
#include "interpreter/device.h"
#include "interpreter/device_functions.h"
#include "interpreter/dump.h"
#include "interpreter/info_device_hooks.h"
#include "interpreter/ipl.h"
#include "interpreter/let.h"
#include "interpreter/loader.h"
#include "interpreter/ooio_call.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "interpreter/program_file_hooks.h"
#include "interpreter/program_listing.h"
#include "interpreter/program_verbs.h"
#include "interpreter/sysvalues.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "language/program_positions.h"
#include "language/reftables.h"
#include "remote/file_routes.h"
#include "remote/ipl_devices.h"
#include "remote/remote.h"
#include "remote/session_options.h"
#include "terminal/form_engine.h"
#include "terminal/ipl_devices.h"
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

// A format or data-name reference cell, which the dictionary assigns.
bool dictionary_reference(const ValueCell* cell) {
  return cell->kind == VALUE_FORMAT_REF || cell->kind == VALUE_DATANAME_REF;
}

uint32_t io_items_exchange(uint32_t items) { return std::exchange(g_io_state.items_done, items); }

void reset_dict_state() { g_dict_state = 0; }

bool journal_open() { return (g_log_flags & 0x08) != 0; }

bool dictionary_tables() { return dict_format_table_init() && dict_logical_table_init(); }

const char* prefix_text(uint32_t* length) {
  *length = g_prefix_text_len;
  return g_prefix_text;
}
const char* dict_error_text(uint32_t* length) {
  *length = DICT_ERROR_TEXT_LEN;
  return g_dict_error_text;
}
const uint8_t* dict_report(uint32_t* length) {
  if (g_program_list == nullptr) return nullptr;
  *length = dict_report_length();
  return g_program_list;
}

// XFD( 4 takes the dictionary's link description into a buffer of the
// channel side's size.
static_assert(DICT_LINK_DESC_MAX <= CHAN_LINK_DESC_MAX, "XFD( 4 buffer too small for the link description");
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

// The journal's stand-in in every driver call and the file layer's close
// of a channel; what the file layer asks of the dictionary and the remote
// clients: logical files, remote disks' drivers.
void wire_files() {
  g_chan_journal_call = jrn_driver_call;
  g_chan_close_file = file_close_current;
  file_dict_hooks_install({jrn_rollback_silent, jrn_logclose, dict_open_linked, dict_end_link_side,
                           dict_logical_close, dict_dlink_io, dict_remove_index_key, dict_logical_names});
  file_remote_hooks_install({net_remote_driver, file_btrieve_driver, net_ffs_driver, sql_odbc_driver,
                             net_ffs_describe_file, sql_odbc_describe_file, net_reconnect_disk, net_request,
                             net_internal_reuse, net_sql_disk_for_server});
}

// The configuration reader: the kinds of device a DEV line makes, the file
// layer's words and the data servers' log-in.
void wire_ipl() {
  file_ipl_devices_install();
  net_ipl_devices_install();
  term_ipl_devices_install();
}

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
  // The I/O statements: linked I/O lists through the dictionary's link
  // layer (their record operation is g_channel_dictionary's, below),
  // FINPUT and FPRINT on the terminal.
  g_io_link = {dictionary_reference,   chan_dlink_items_begin,  chan_dlink_next_field,
               chan_dlink_input_field, chan_dlink_input_record, chan_dlink_skip_field,
               chan_dlink_items_record};
  io_form_engine = chan_io_form_engine;
  // The dictionary's data-server requests and the console's paging.
  g_jrn_net_request = net_request;
  g_qkdbd_server_request = net_request;
  jrn_server_file_name = net_server_file_name;
  dict_console_paging = console_paging;
  dev_lookups_install({prt_find_mnemonic, term_find_mnemonic, term_mnemonic_control, net_ffs_get_ctc, windows_on});
  // files/: what a CALL of an OOIO method keeps and abandons.
  exec_io_items_exchange = io_items_exchange;
  exec_ooio_abandon = chan_ooio_abandon;
  // dictionary/: its references in the decoder and LET, its stage of the
  // statement, the journal, its tables at the IPL's end, what FID(, XFD(
  // and the key functions ask of a link.
  exec_decode_dict_ref = dict_decode_ref;
  exec_decode_occurrence = dict_decode_occurrence;
  exec_let_dictionary = dict_eval_dataname;
  exec_reset_dict_state = reset_dict_state;
  exec_journal_open = journal_open;
  ipl_dictionary_tables = dictionary_tables;
  g_channel_dictionary = {dict_logical_name, dict_link_description, dict_dlink_io};
  // files/ and dictionary/: DIR, PREFIX, DNE, ERRBUF, FMTNL.
  g_sys_device_values = {os_getcwd, prefix_text, dict_error_text, dict_report,
                         dict_push_format_names};
  // files/ and remote/: what XFD( tells of a file.
  g_channel_descriptions = {file_os_fid_info, file_dev_fid_info, file_isam_os_fid_info,
                            file_btrieve_describe_file};
  // remote/: SETPRM's flags and the channel information requests to the
  // data servers.
  prm_send_to_servers = net_send_session_options;
  g_chan_info_request = net_request;
  g_chan_info_arg = &g_ds_arg;
  g_chan_info_reply = &g_ds_reply_value;
  // files/: the loader's program files and OOIO definitions; files/ and
  // remote/: the drives, disks, files and servers DSK(, DSD(, FST( and
  // TCB( 20 tell of.
  g_program_files = {file_open_program, LFH_SIZE, file_os_size, file_os_read_retry, file_release_program_name,
                     chan_ooio_load, chan_ooio_drop, chan_ooio_names};
  g_info_devices = {os_get_drive, file_os_drive_info, file_os_disk_info, file_os_stat_info,
                    file_path_refusal, file_probe_type, file_btrieve_probe_type, net_find_server_device,
                    net_request, &g_sql_native_error};
  // commands/: the console's recall command, and the lines the console,
  // the error display and trace list.
  con_recall_edit = prog_recall_edit;
  g_list_lines = prog_list_lines;
  for (const DeviceSlot& d : kDeviceSlots) exec_token_install(d.slot, d.handler);
  // The pair engine's files and channel words.
  file_isam_host_install();
  wire_files();
  wire_ipl();
}

