// Every test of this binary starts, and leaves, a fresh session: the
// product's own reset routines for the tables and blocks behind its
// globals, every tracked block swept, and the plain globals the tests and
// the product write put back as the process started. Fixtures then build
// only what they need on top.
#include <gtest/gtest.h>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "dictionary/logical/logical_file.h"
#include "files/console.h"
#include "files/files.h"
#include "files/names.h"
#include "files/native.h"
#include "files/ooio.h"
#include "files/open_library.h"
#include "interpreter/call_level.h"
#include "interpreter/channel_info.h"
#include "interpreter/console.h"
#include "interpreter/console_io.h"
#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/dde.h"
#include "interpreter/device.h"
#include "interpreter/device_functions.h"
#include "interpreter/external_calls.h"
#include "interpreter/flow.h"
#include "interpreter/ipl.h"
#include "interpreter/loader.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/os_env.h"
#include "interpreter/predecoded.h"
#include "interpreter/prm.h"
#include "language/program_area.h"
#include "interpreter/program_cursor.h"
#include "interpreter/recovery.h"
#include "interpreter/set_verbs.h"
#include "interpreter/sysvalues.h"
#include "interpreter/task_id.h"
#include "interpreter/token_table.h"
#include "interpreter/trace.h"
#include "interpreter/var_store.h"
#include "language/image.h"
#include "language/lexer.h"
#include "commands/line_editor.h"
#include "language/lister.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/reftables.h"
#include "language/stmt_code.h"
#include "interpreter/stmt_copy.h"
#include "terminal/term_output.h"
#include "terminal/terminal.h"
#include "tests/language/session_keep.h"
#include "tests/values/session_reset.h"

namespace {

// Lists what s.restore() puts back at the end of reset(). A global that a test or the product
// writes must be named here or in one of the two helpers, unless a reset routine returns it to its
// start value; otherwise its last value leaks into the next test. Keeping a pointer covers the
// variable alone: the block it refers to is released by the sweep in reset().
void keep(testsession::Snapshot& s) {
  testsession::keep_values(s);
  testsession::keep_language(s);
  s.keep(g_base_year);
  s.keep(g_branch_pending);
  s.keep(g_btrieve_mode);
  s.keep(g_call_depth);
  s.keep(g_chan_free_blocks);
  // The index pointer is kept together with its capacity, end and insert position. Putting back
  // the pointer alone would pair a null index with the bounds of a table that is gone.
  s.keep(g_chan_index);
  s.keep(g_chan_index_cap);
  s.keep(g_chan_index_end);
  s.keep(g_chan_info_request);
  s.keep(g_chan_insert_at);
  s.keep(g_channel_no);
  s.keep(g_cmd_word_count);
  s.keep(g_cmd_words);
  s.keep(g_cnf_close_default);
  s.keep(g_cnf_share_default);
  s.keep(g_code_ptr);
  s.keep(g_con_read_line);
  s.keep(g_con_write);
  s.keep(g_console_mode);
  s.keep(g_create_err_slot);
  // As with the channel index, base, limit, size and top go back as one set, so a null g_ctl_base
  // cannot stand beside an old g_ctl_top.
  s.keep(g_ctl_base);
  s.keep(g_ctl_limit);
  s.keep(g_ctl_stack_size);
  s.keep(g_ctl_top);
  s.keep(g_cur_call_level);
  s.keep(g_cur_chan_ctx);
  s.keep(g_cur_chan_ext);
  s.keep(g_cur_dataname);
  s.keep(g_cur_device);
  s.keep(g_cur_driver);
  s.keep(g_cur_file);
  s.keep(g_cur_file_type);
  s.keep(g_cur_format);
  s.keep(g_cur_key_len);
  s.keep(g_cur_logical_file);
  s.keep(g_cur_rec_len);
  // While this is nonzero, TRACEMODE adds DEBUGGER to its text, so a value left set would change
  // what a later trace test reads.
  s.keep(g_debug_program_running);
  s.keep(g_device_count);
  s.keep(g_device_lookups);
  // Tests may point this at an array local to the test body. If it outlived the test together with
  // g_device_count, a device lookup would walk a dead stack frame.
  s.keep(g_device_table);
  s.keep(g_edit_program);
  s.keep(g_enter_console);
  s.keep(g_env_table);
  s.keep(g_erc_value);
  s.keep(g_escape_deferral);
  s.keep(g_escape_enabled);
  s.keep(g_escape_pending);
  s.keep(g_escape_rerun);
  s.keep(g_exception_locked);
  s.keep(g_exception_program);
  s.keep(g_exception_status);
  s.keep(g_execute_pending);
  s.keep(g_execute_return);
  s.keep(g_failing_line);
  s.keep(g_fdt_count);
  s.keep(g_fdt_free_head);
  s.keep(g_fdt_free_tail);
  s.keep(g_fdt_table);
  s.keep(g_field_separator);
  s.keep(g_files_server_profile);
  s.keep(g_global_escape_code);
  s.keep(g_global_escape_fired);
  s.keep(g_global_escape_text);
  s.keep(g_global_escape_text_len);
  s.keep(g_heap_base);
  s.keep(g_heap_free);
  s.keep(g_heap_gc_threshold);
  s.keep(g_heap_tail);
  s.keep(g_hotkey_pending);
  s.keep(g_in_called_program);
  s.keep(g_io_data_len);
  s.keep(g_io_error_number);
  s.keep(g_io_op);
  s.keep(g_io_op_flags);
  s.keep(g_io_status);
  s.keep(g_ipl_file_name);
  s.keep(g_ipl_message_sink);
  s.keep(g_ipl_partition_size);
  s.keep(g_ipl_server);
  s.keep(g_ipl_state);
  s.keep(g_item_resume_opcode);
  s.keep(g_item_resume_pos);
  s.keep(g_item_saved_pos);
  s.keep(g_journal_compression);
  s.keep(g_journal_dir);
  s.keep(g_journal_recheck_minutes);
  s.keep(g_journal_switch_bytes);
  s.keep(g_line_no);
  s.keep(g_line_offset);
  s.keep(g_load_trigger_count);
  s.keep(g_load_triggers);
  s.keep(g_lock_free_list);
  s.keep(g_log_flags);
  s.keep(g_logical_table);
  s.keep(g_main_area_min);
  s.keep(g_main_area_size);
  s.keep(g_next_line_no);
  s.keep(g_next_stmt_offset);
  s.keep(g_ooio_depth);
  s.keep(g_openlib_count);
  s.keep(g_openlibs);
  s.keep(g_opt_clock);
  s.keep(g_opt_end_line);
  s.keep(g_opt_erc_fn);
  s.keep(g_opt_erc_stmt);
  s.keep(g_opt_err_line);
  s.keep(g_opt_err_line_fn);
  s.keep(g_opt_ind_given);
  s.keep(g_opt_key_given);
  s.keep(g_opt_nobanner);
  s.keep(g_opt_opt);
  s.keep(g_opt_opt_given);
  s.keep(g_opt_opt_len);
  s.keep(g_opt_pgcharbase);
  s.keep(g_opt_pwd);
  s.keep(g_opt_pwd_given);
  s.keep(g_opt_siz);
  s.keep(g_opt_srt);
  s.keep(g_opt_srt_given);
  s.keep(g_opt_tbl);
  s.keep(g_opt_tim);
  s.keep(g_opt_tim_given);
  s.keep(g_opts_present);
  // TSK(3) stores the system's error number here when its lock file is missing. Put back, it
  // cannot pass for the result of a later test.
  s.keep(g_os_errno);
  s.keep(g_os_platform_id);
  s.keep(g_os_version);
  s.keep(g_paging_on);
  s.keep(g_path_config);
  s.keep(g_path_settings_ini);
  s.keep(g_path_working);
  s.keep(g_post_action);
  s.keep(g_prefix_count);
  s.keep(g_prefix_disk_seen);
  s.keep(g_prefix_text);
  s.keep(g_prefix_text_len);
  s.keep(g_prm_if47);
  s.keep(g_prm_journaling);
  s.keep(g_prm_var_notset_err);
  s.keep(g_prog_lib_count);
  s.keep(g_prog_libs);
  // Pointer and capacity belong together: a null list with an old capacity would claim room that
  // no longer exists.
  s.keep(g_program_list);
  s.keep(g_program_list_cap);
  s.keep(g_publics_count);
  s.keep(g_pump_signalled);
  s.keep(g_quit_count);
  s.keep(g_quit_key);
  s.keep(g_quit_now);
  s.keep(g_quit_requested);
  s.keep(g_recall_len);
  s.keep(g_recall_line);
  s.keep(g_resume_opcode);
  s.keep(g_resume_routine);
  s.keep(g_rms_default_sectors);
  s.keep(g_seterr_line);
  s.keep(g_spool_in_use);
  s.keep(g_step_mode);
  s.keep(g_stmt_offset);
  s.keep(g_stmt_opcode);
  s.keep(g_stmt_separator_seen);
  s.keep(g_task_id);
  // While this flag is set, task_set_own_id() takes the id from g_task_id and ignores the number
  // it is passed. Flag and id are therefore kept as a pair.
  s.keep(g_task_id_given);
  s.keep(g_task_no);
  s.keep(g_task_ordinal);
  s.keep(g_term_windowed_defs);
  s.keep(g_terminal_id);
  // SETTIME moves the session's clock through this offset; a leftover would shift
  // sys_time_of_day() for the tests that follow.
  s.keep(g_time_offset);
  s.keep(g_day_text);
  s.keep(g_day_text_set);
  s.keep(g_token_handlers);
  s.keep(g_trace_channel);
  // SETTRACEMODE writes g_trace_config and g_trace_live alike, so keeping one without the other
  // would leave the two disagreeing.
  s.keep(g_trace_config);
  s.keep(g_trace_full);
  s.keep(g_trace_live);
  s.keep(g_trace_partial);
  s.keep(g_trace_resync);
  s.keep(g_txn_log_open);
  s.keep(g_var_alloc_adopted);
  s.keep(g_var_alloc_block);
  s.keep(g_var_alloc_dims);
  s.keep(g_var_alloc_index);
  s.keep(g_var_alloc_mode);
  s.keep(g_var_alloc_name);
  s.keep(g_var_alloc_release);
  s.keep(g_var_alloc_string_mark);
  s.keep(g_var_alloc_type);
  s.keep(g_var_names);
  s.keep(g_var_slots);
  s.keep(g_waitlock);
  s.keep(g_window_count);
  s.keep(g_windows_on);
  s.keep(g_workspace_list);
  s.keep(g_workspace_node_count);
  s.keep(g_workspace_nodes);
}

// Works in four steps whose order matters: release what holds live resources, sweep the blocks,
// let each area forget its pointers and tables, then restore the kept globals. A new reset routine
// must be placed by what it touches: ahead of the sweep if it still reads its blocks, after it if
// it just clears state.
void reset(const testsession::Snapshot& s) {
  // What holds live resources (descriptors, peers, libraries) lets them go
  // while its blocks are still there.
  dde_session_reset();
  ext_session_reset();
  jrn_session_reset();
  // A fixture's workspace nodes went with the fixture.
  g_workspace_list = nullptr;
  // The workspace list is already null here, so neither this routine nor a later one can follow it
  // into nodes that died with a fixture.
  exec_call_session_reset();
  // This is the dividing line. Routines above may still use their blocks; from here on, a pointer
  // into a swept block may be overwritten but not followed.
  testsession::reset_values(s);
  // The pointers into the swept blocks, and the tables of each area.
  chan_session_reset();
  chan_library_session_reset();
  chan_ooio_session_reset();
  lock_session_reset();
  os_drive_map_reset();
  ipl_session_reset();
  prm_session_reset();
  task_session_reset();
  dict_session_reset();
  exec_flow_session_reset();
  exec_predecoded_reset();
  // Trace fixtures call this from SetUp and TearDown as well, and the TaskSession fixture does the
  // same with task_session_reset(), so both must tolerate several runs in a row.
  trace_reset();
  var_heap_reset();
  exec_engine_words_reset();
  exec_reset_options();
  exec_error_state_reset();
  exec_token_table_reset();
  exec_hooks_reset();
  con_io_reset();
  con_line_column_reset();
  term_mnemonic_reset();
  sys_pump_unregister_all();
  // Comes last so that the kept start values win over whatever the routines above wrote into the
  // same globals. Run earlier, it would leave their writes standing.
  s.restore();
}

// The initialiser is there for its side effect: it hands both functions over during static
// initialisation, before main() starts the tests. Nothing reads the constant, hence the attribute.
[[maybe_unused]] const bool installed = testsession::install(keep, reset);

// Whatever ran before (shuffled runs put any test here), a test meets no
// block, table or working copy of an earlier one: these are the pointers
// that, left behind, made later tests read freed memory.
TEST(SessionReset, EveryTestStartsWithNothingAnEarlierOneLeft) {
  // The count shows that the sweep left no tracked block, while the null checks below show that
  // the globals do not point at one. Both are needed, because a stale pointer to a freed block
  // would still pass this line.
  EXPECT_EQ(mem_block_count(), 0u);
  EXPECT_EQ(g_program_list, nullptr);
  EXPECT_EQ(g_chan_index, nullptr);
  EXPECT_EQ(g_fdt_table, nullptr);
  EXPECT_EQ(g_cur_chan_ctx.device, nullptr);
  EXPECT_EQ(g_cur_device, nullptr);
  EXPECT_EQ(g_cur_file, nullptr);
  EXPECT_EQ(g_device_table, nullptr);
  EXPECT_EQ(g_ctl_base, nullptr);
  // g_cur_program and g_console_program are not in the list in keep() above, so these two checks
  // cover the language helper and the reset routines rather than this file's own list. The same
  // holds for g_program_name_len and g_partition_base below.
  EXPECT_EQ(g_cur_program, nullptr);
  EXPECT_EQ(g_console_program, nullptr);
  EXPECT_EQ(g_workspace_list, nullptr);
  EXPECT_EQ(g_prog_libs, nullptr);
  EXPECT_EQ(g_program_name_len, 0);
  EXPECT_EQ(g_partition_base, nullptr);
}

}  // namespace
