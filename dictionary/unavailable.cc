// Dictionary and journal state, and the services that later work builds.
// Until then each service answers as the real code answers "not
// available": the logging hook leaves STATUS_NOT_AVAILABLE like a driver,
// handlers raise 65535, lookups return their "not found" value (for which
// the callers raise their own error), and the fixup check reports failure.
#include <cstring>

#include "dictionary/dictionary.h"
#include "files/files.h"
#include "values/errors.h"

uint8_t g_log_flags = 0;
char g_dict_error_text[DICT_ERROR_TEXT_LEN];
uint8_t g_dict_state = 0;
uint8_t g_dict_value_check = 0;
uint32_t g_dict_occurrence = 0;
uint8_t g_format_flag_a = 0;
uint32_t g_dataname_index = 0;
const uint8_t* g_cur_dataname = nullptr;
FormatBlock* g_cur_format = nullptr;
LogicalFileEntry* g_cur_logical_file = nullptr;

void jrn_driver_call() { g_io_status = STATUS_NOT_AVAILABLE; }


// No format or data name can be current yet, so the text names none.
void dict_error(int error) {
  std::memset(g_dict_error_text, ' ', sizeof g_dict_error_text);
  err_raise(error);
}

ValueCell* dict_eval_dataname(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

ValueCell* dict_fetch_dataname(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

ValueCell* dict_push_format_names(ValueCell* top) {
  err_raise(ERR_NOT_AVAILABLE);
  return top;
}

int dict_find_dataname_index(FormatBlock*, const uint8_t*, size_t) { return 0; }

FormatBlock* dict_find_format(ValueCell*) { return nullptr; }

const uint8_t* dict_find_item_by_id(const uint8_t*, int) { return nullptr; }

LogicalFileEntry* dict_find_logical_file(ValueCell*) { return nullptr; }

const uint8_t* dict_find_section_item(const uint8_t*, int, int) { return nullptr; }

// Reports unresolved references: without the dictionary none of a
// program's format references can be checked.
int dict_fixup_program() { return 1; }

const uint8_t* dict_nth_name(const uint8_t*, int) { return nullptr; }

void dict_report_bad_refs() {}

void dict_run_link_program() { err_raise(ERR_NOT_AVAILABLE); }

// Journaling never starts without the journal, so there is none to close.
void jrn_close_journal() { g_log_flags = static_cast<uint8_t>(g_log_flags & ~0x08); }

void jrn_start() {}

// No channel can be linked, and no transaction begun, before the
// dictionary and the journal exist.
void dict_logical_close(int, int) { g_io_status = STATUS_NOT_AVAILABLE; }
void jrn_rollback_silent() { g_io_status = STATUS_NOT_AVAILABLE; }
void jrn_logclose() { g_io_status = STATUS_NOT_AVAILABLE; }
