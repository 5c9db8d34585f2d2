// Link programs: the program a logical file's definition names runs as a
// nested CALL inside the statement that opens the file, before the file's
// physical name is built, and answers through the system string array
// _FSM$ (element 1: "ERROR n" refuses the open).
//
// The nested run shares the statement engine with the statement that
// opened the file, so everything that statement keeps in the engine's
// words is saved first (LinkContextSave, one static area with older saves
// chained in heap blocks while link programs nest) and put back after the
// run. The statement's operands live on the value stack and in the string
// work area, which every statement of the nested run resets: they are
// copied out before the run and laid down again after it. The code
// position is kept as an offset into its line record, whose block may
// move while the link program runs.
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "files/io.h"
#include "files/names.h"
#include "files/ooio.h"
#include "files/open_options.h"
#include "files/open_verb.h"
#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "interpreter/flow.h"
#include "interpreter/let.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/decimal.h"
#include "values/errors.h"
#include "values/memory.h"

uint8_t g_link_depth = 0;

namespace {

constexpr int ERR_BUFFER = 32;
constexpr int ERR_RANGE = 41;
constexpr int64_t NO_CODE_POSITION = -1;
constexpr uint32_t NAME_LEN = 8;
constexpr ErrorFlagWord ST_NOT_FOUND_BIT = 0x800;

// The statement context a link program runs beside.
struct LinkContextSave {
  LinkContextSave* link;  // the save of the next outer link program
  char logical_name[NAME_LEN];
  uint16_t entry_number;
  uint16_t node_channel;
  uint8_t fmt_local, dict_state;
  uint16_t line_no, next_line_no;
  int32_t next_stmt_offset;
  uint8_t alias[OPT_ALIAS_SIZE];
  int64_t code_pos;  // from the line record's start, or NO_CODE_POSITION
  uint8_t fmt_link;
  uint32_t stmt_offset, line_offset;
  uint8_t separator_seen;
  OptionClauseSave options;  // the statement's clauses
  uint8_t field_separator;
  OptTextSpan file_names[3];
  uint32_t io_op;
  uint8_t stmt_complete, trace_resync, opts_present, program_changed;
  // Engine words the nested run changes on its way.
  uint8_t stmt_byte, branch_pending, enter_console, via_dictionary, open_reversed;
  int16_t last_error;
  ErrorFlagWord io_status;
  IoStatementState io_state;
};

LinkContextSave s_save;

// ---- _FSM$ ------------------------------------------------------------------------

std::string fsm_element(uint32_t element) {
  if (g_partition_base == nullptr || VAR_FSM_SLOT > var_highest_slot()) return {};
  const uint32_t b = var_slot_entry(VAR_FSM_SLOT);
  if (b == 0 || var_block_type(b) != VAR_STR_ARRAY || element >= var_u32(b + VA_COUNT)) return {};
  const uint32_t e = var_u32(b + VA_DATA + 4 * element);
  if (e == 0) return {};
  return std::string(reinterpret_cast<const char*>(g_partition_base + e + VS_TEXT), var_u32(e + VS_LEN));
}

void fsm_set(uint32_t element, const void* bytes, uint32_t length) {
  exec_let_string_element(g_vstack_top, VAR_FSM_SLOT, static_cast<int32_t>(element),
                          static_cast<const uint8_t*>(bytes), length);
}

// ---- the statement's operands ------------------------------------------------------

// The cells of the value stack and the bytes of their strings.
struct Operands {
  ValueCell* top = nullptr;
  std::vector<ValueCell> cells;
  std::vector<std::string> texts;
};

void operands_aside(Operands* o) {
  o->top = g_vstack_top;
  for (ValueCell* c = g_vstack_top; c < g_vstack_base; ++c) {
    o->cells.push_back(*c);
    if ((c->kind & 0xE0) == VALUE_STRING) {
      o->texts.emplace_back(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
    } else {
      o->texts.emplace_back();
    }
  }
  g_vstack_top = g_vstack_base;
}

// The work area starts afresh above the heap as the nested statements
// left it; the strings are laid down again (33 when they no longer fit).
void operands_back(const Operands& o) {
  g_strarea_base = g_strarea_top = g_heap_tail + 20;
  g_vstack_top = o.top;
  for (size_t i = 0; i < o.cells.size(); ++i) {
    ValueCell* c = o.top + i;
    *c = o.cells[i];
    if ((c->kind & 0xE0) == VALUE_STRING) {
      const uint8_t kind = c->kind;
      val_set_string(c, o.texts[i].data(), static_cast<uint32_t>(o.texts[i].size()));
      c->kind = kind;
    }
  }
}

std::string trimmed_name(const char* name) {
  uint32_t n = NAME_LEN;
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == 0)) --n;
  return std::string(name, n);
}

// Pushes the name as a string cell on the (empty) stack.
ValueCell* push_name(const char* name, uint32_t length) {
  ValueCell* cell = g_vstack_top - 1;
  if (cell < g_vstack_limit) {
    err_raise(33);
    return nullptr;
  }
  val_set_int(cell, 0);
  val_set_string(cell, name, length);
  g_vstack_top = cell;
  return cell;
}

// Runs a loader statement (ADDR or DROP) on the name as a private
// recovery point: true when it raised no error. The statement's byte, its
// OPT= and SIZ= and the stack are put back.
bool run_loader(ValueCell* (*handler)(ValueCell*), uint8_t stmt_byte, const char* name, uint32_t length) {
  const uint8_t stmt = g_stmt_opcode;
  const uint8_t opt_given = g_opt_opt_given;
  const uint16_t siz = g_opt_siz;
  ValueCell* const top = g_vstack_top;
  const uint32_t strings = g_strarea_top;
  bool failed;
  {
    ErrGuard guard;
    ValueCell* cell = push_name(name, length);
    g_opt_opt_given = 0;
    g_opt_siz = 0;
    g_stmt_opcode = stmt_byte;
    if (!guard.failed()) handler(cell);
    failed = guard.failed();
  }
  g_stmt_opcode = stmt;
  g_opt_opt_given = opt_given;
  g_opt_siz = siz;
  g_vstack_top = top;
  g_strarea_top = strings;
  return !failed;
}

}  // namespace

int dict_link_context_push() {
  if (g_link_depth > 0) {
    auto* block = static_cast<LinkContextSave*>(mem_alloc(sizeof(LinkContextSave)));
    if (block == nullptr) return ERR_BUFFER;
    std::memcpy(static_cast<void*>(block), &s_save, sizeof s_save);
    s_save.link = block;
  } else {
    s_save.link = nullptr;
  }
  ++g_link_depth;
  LinkContextSave& c = s_save;
  const LogicalFileEntry* e = g_cur_logical_file;
  std::memcpy(c.logical_name, e != nullptr ? e->logical_name : "        ", NAME_LEN);
  c.entry_number = e != nullptr ? e->number : 0;
  c.node_channel = e != nullptr && e->cached_node != nullptr ? e->cached_node->channel : g_channel_no;
  c.fmt_local = g_fmt_local;
  c.fmt_link = g_fmt_link;
  c.dict_state = g_dict_state;
  std::memcpy(c.alias, g_opt_alias, sizeof c.alias);
  c.line_no = g_line_no;
  c.next_line_no = g_next_line_no;
  c.next_stmt_offset = g_next_stmt_offset;
  c.line_offset = g_line_offset;
  c.stmt_offset = g_stmt_offset;
  c.code_pos = g_code_ptr != nullptr && g_cur_program != nullptr && g_code_ptr >= g_cur_program + g_line_offset
                   ? g_code_ptr - (g_cur_program + g_line_offset)
                   : NO_CODE_POSITION;
  c.separator_seen = g_stmt_separator_seen;
  exec_options_save(&c.options);
  c.field_separator = g_field_separator;
  std::memcpy(c.file_names, g_opt_file_names, sizeof c.file_names);
  c.io_op = g_io_op;
  c.stmt_complete = g_stmt_complete;
  c.trace_resync = g_trace_resync;
  c.opts_present = g_opts_present;
  c.program_changed = g_program_changed;
  c.stmt_byte = g_stmt_opcode;
  c.branch_pending = g_branch_pending;
  c.enter_console = g_enter_console;
  c.via_dictionary = g_open_via_dictionary;
  c.open_reversed = g_open_reversed;
  c.last_error = g_last_error;
  c.io_status = g_io_status;
  c.io_state = g_io_state;

  g_dict_state = 0;
  g_fmt_local = g_fmt_link = 0;
  std::memset(g_opt_alias, ' ', OPT_ALIAS_SIZE);
  g_open_via_dictionary = 0;
  g_open_reversed = 0;
  // The link program's statements start with none of the OPEN's clauses.
  exec_options_clear();
  std::memset(g_opt_file_names, 0, sizeof g_opt_file_names);
  g_stmt_complete = g_trace_resync = g_program_changed = 0;
  g_opts_present = 1;  // the next statement's reset clears what is left
  return 0;
}

void dict_link_context_pop() {
  LinkContextSave& c = s_save;
  g_dict_state = c.dict_state;
  g_fmt_local = c.fmt_local;
  g_fmt_link = c.fmt_link;
  std::memcpy(g_opt_alias, c.alias, sizeof c.alias);
  g_channel_no = c.node_channel;
  if (c.entry_number != 0) {
    ValueCell number{};
    val_set_int(&number, c.entry_number);
    dict_find_logical_file(&number);
  }
  g_line_no = c.line_no;
  g_next_line_no = c.next_line_no;
  g_next_stmt_offset = c.next_stmt_offset;
  g_line_offset = c.line_offset;
  g_stmt_offset = c.stmt_offset;
  g_code_ptr = c.code_pos != NO_CODE_POSITION && g_cur_program != nullptr ? g_cur_program + g_line_offset + c.code_pos
                                                                          : nullptr;
  g_stmt_separator_seen = c.separator_seen;
  exec_options_restore(c.options);
  g_field_separator = c.field_separator;
  std::memcpy(g_opt_file_names, c.file_names, sizeof c.file_names);
  g_io_op = c.io_op;
  g_stmt_complete = c.stmt_complete;
  g_trace_resync = c.trace_resync;
  g_opts_present = c.opts_present;
  g_program_changed = c.program_changed;
  g_stmt_opcode = c.stmt_byte;
  g_branch_pending = c.branch_pending;
  g_enter_console = c.enter_console;
  g_open_via_dictionary = c.via_dictionary;
  g_open_reversed = c.open_reversed;
  g_last_error = c.last_error;
  g_io_status = c.io_status;
  g_io_state = c.io_state;
  if (g_link_depth > 0) --g_link_depth;
  if (g_link_depth > 0 && c.link != nullptr) {
    // The outer program's save comes back, and its name into _FSM$.
    LinkContextSave* head = c.link;
    std::memcpy(&s_save, head, sizeof s_save);
    mem_free(head);
    ErrGuard guard;
    fsm_set(1, s_save.logical_name, NAME_LEN);
  }
}

void dict_link_program_load(const char* name, uint32_t length, uint8_t* state) {
  *state = run_loader(verb_addr, TOK_ADDR, name, length) ? 1 : 2;
}

int dict_link_main_loop(uint16_t depth) {
  const int32_t guard = g_err_guard;
  g_err_guard = 0;  // the program's errors unwind to this loop
  int mode = MAIN_LOOP_RUN;
  int result = 0;
  for (;;) {
    try {
      exec_main_loop(mode);
      break;
    } catch (const BasicError& e) {
      g_err_guard = 0;
      if (g_call_depth <= depth) {
        // The error left the link program (unhandled there, or EXIT
        // with an error): it ends the nested run and fails the open.
        result = e.number;
        break;
      }
      if (e.number == ERR_RESTART) {
        g_last_error = 0;
        mode = MAIN_LOOP_RUN;
        continue;
      }
      g_last_error = static_cast<int16_t>(e.number == ERR_ZERO_CARRIER ? 0 : e.number);
      g_precision = g_default_precision;
      mode = MAIN_LOOP_RESUME;
    }
  }
  g_err_guard = guard;
  return result;
}

int dict_link_program_run(const char* name, uint32_t length) {
  const uint8_t stmt = g_stmt_opcode;
  const int32_t err_line = g_opt_err_line;
  const uint16_t depth = g_call_depth;
  int error = 0;
  {
    ErrGuard guard;
    fsm_set(0, "", 0);
    if (!guard.failed()) fsm_set(1, g_cur_logical_file->logical_name, NAME_LEN);
    ValueCell* cell = guard.failed() ? nullptr : push_name(name, length);
    g_nested_run_state = 1;
    g_opt_opt_given = 0;
    g_opt_siz = 0;
    g_stmt_opcode = TOK_CALL;
    g_code_ptr = nullptr;
    if (!guard.failed()) verb_call(cell);
    if (guard.failed()) error = guard.result();
  }
  g_code_ptr = nullptr;
  if (error == 0 && g_call_depth > depth) {
    error = dict_link_main_loop(depth);
  } else if (error == 0) {
    error = ERR_BUFFER;  // the CALL made no level
  }
  g_nested_run_state = 0;
  g_stmt_opcode = stmt;
  g_opt_err_line = err_line;
  if (error != 0) return error;
  const std::string answer = fsm_element(1);
  if (answer.size() <= 6 || answer.compare(0, 6, "ERROR ") != 0) return 0;
  const uint32_t n = chan_ooio_answer_number(reinterpret_cast<const uint8_t*>(answer.data()) + 6,
                                             static_cast<uint32_t>(answer.size() - 6));
  if (n == 0) return ERR_ZERO_CARRIER;
  return n > 65535 ? ERR_RANGE : static_cast<int>(n);
}

void dict_link_program_for_name(const char* link_program, uint8_t* link_state) {
  // The name built so far is kept by the caller, which lays it down again.
  Operands operands;
  operands_aside(&operands);
  if (int r = dict_link_context_push(); r != 0) {
    operands_back(operands);
    dict_error(r);
    return;
  }
  const uint16_t channel = g_channel_no;
  g_cur_chan_ctx.link_state = 1;
  chan_table_op(2);
  g_channel_no = 0;
  const std::string name = trimmed_name(link_program);
  int result = 0;
  if (*link_state == 0) {
    dict_link_program_load(name.data(), static_cast<uint32_t>(name.size()), link_state);
    if (*link_state != 1) g_io_status &= ~ST_NOT_FOUND_BIT;
  }
  if (*link_state == 1) {
    *link_state = 3;
    result = dict_link_program_run(name.data(), static_cast<uint32_t>(name.size()));
    *link_state = 1;
  }
  g_vstack_top = g_vstack_base;
  g_strarea_base = g_strarea_top = g_heap_tail + 20;
  dict_link_context_pop();
  g_channel_no = channel;
  chan_table_op(1);
  g_cur_chan_ctx.link_state = 0;
  chan_table_op(7);
  {
    ErrGuard guard;
    operands_back(operands);
    if (guard.failed() && result == 0) result = guard.result();
  }
  if (result > 0) dict_error(-result);
}

void dict_link_program_drop(const char* link_program, uint8_t* link_state) {
  if (*link_state != 1) return;
  const int32_t err_line = g_opt_err_line;
  const std::string name = trimmed_name(link_program);
  *link_state = run_loader(verb_drop, TOK_DROP, name.data(), static_cast<uint32_t>(name.size())) ? 0 : 2;
  g_opt_err_line = err_line;
}
