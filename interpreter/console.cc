// The console command mode: the prompt, numbered lines stored into the work
// program, the console's one- and two-character commands, and direct
// commands compiled into line 0 for the main loop to run.
//
// Input and the prompt go through the console seam (console_io.h), which
// the channel layer connects to channel 0. Errors of a command unwind to
// the recovery point, which shows "!ERROR=" and comes back here.
#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/console.h"
#include "interpreter/console_io.h"
#include "interpreter/flow.h"
#include "interpreter/main_loop.h"
#include "interpreter/prm.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_listing.h"
#include "interpreter/program_verbs.h"
#include "interpreter/recovery.h"
#include "interpreter/task_id.h"
#include "interpreter/trace.h"
#include "interpreter/var_store.h"
#include "language/image.h"
#include "language/program_store.h"
#include "language/reftables.h"
#include "values/errors.h"
#include "values/values.h"

uint8_t* g_recall_line = nullptr;
uint32_t g_recall_len = 0;

namespace {

constexpr uint32_t INPUT_MAX = 32767;
constexpr uint32_t RECALL_INDENT = 6;

void recall_na(uint8_t*, uint32_t*) { err_raise(ERR_NOT_AVAILABLE); }
void step_na(const uint8_t*, uint32_t) { err_raise(ERR_NOT_AVAILABLE); }
int quit_na() {
  g_quit_requested = 0;
  return 0;
}

uint8_t s_input[INPUT_MAX + 16];

void select_console() {
  if (g_chan_index == nullptr) return;
  if (g_channel_no != 0 || g_cur_device == nullptr) chan_select(0);
}

void show_prompt() {
  if (!g_prm_long_prompt) {
    con_print(">");
    return;
  }
  // Program name, a blank, ERR and ">".
  if (g_cur_program != nullptr) {
    const std::string name = prog_name_of(g_cur_program);
    con_print(reinterpret_cast<const uint8_t*>(name.data()), static_cast<uint32_t>(name.size()));
  }
  con_print(" ");
  con_print_number(g_last_error);
  con_print(">");
}

// Keeps the line as the recall line, after six blanks.
void keep_recall(const uint8_t* text, uint32_t n) {
  auto* kept = static_cast<uint8_t*>(mem_alloc(n + RECALL_INDENT));
  if (kept == nullptr) return;  // nothing to recall is not an error
  std::memset(kept, ' ', RECALL_INDENT);
  std::memcpy(kept + RECALL_INDENT, text, n);
  mem_free(g_recall_line);
  g_recall_line = kept;
  g_recall_len = n + RECALL_INDENT;
}

// Puts the text on the value stack as a string cell.
ValueCell* push_text(const uint8_t* text, uint32_t n) {
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  if (g_strarea_limit - g_strarea_top < n + 16) {
    err_raise(33);
    return nullptr;
  }
  ValueCell* cell = g_vstack_base - 1;
  val_set_int(cell, 0);
  val_set_string(cell, text, n);
  g_vstack_top = cell;
  return cell;
}

// Numbered line: delete, store, or extend it. Returns after the work.
void store_numbered_line(const uint8_t* text, uint32_t n) {
  if (prog_header(g_cur_program)->protected_flag) {
    err_raise(18);
    return;
  }
  ValueCell* cell = push_text(text, n);
  cell = prog_normalise_line(cell);
  const uint8_t* s = val_string_bytes(cell);
  uint32_t len = val_string_len(cell);
  uint16_t line = 0;
  for (int k = 3; k < 8; ++k) line = static_cast<uint16_t>(line * 10 + (s[k] - '0'));
  while (len > 9 && s[len - 1] == ' ') --len;
  const bool colon = s[8] == ':';
  if (len <= 9 && !colon) {
    // A number alone deletes the line, which must exist.
    prog_header(g_cur_program)->line_cache_count = 0;
    prog_find_line(line);
    if (g_result_is_error || line == 0) {
      err_raise(21);
      return;
    }
    prog_delete_line(line);
    return;
  }
  const int stored = prog_insert_line(cell, line);
  if (stored == 0 || colon) {
    select_console();
    g_vstack_top = g_vstack_base;
    exec_list_lines(line, line);
  }
}

// A direct command: compiled into line 0. True when it is ready to run.
bool store_direct_command(const uint8_t* text, uint32_t n) {
  ValueCell* cell = push_text(text, n);
  cell = prog_normalise_line(cell);
  const int stored = prog_insert_line(cell, 0);
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  if (stored == 0) {
    select_console();
    g_vstack_top = g_vstack_base;
    exec_list_lines(0, 0);
    return false;
  }
  if (g_cur_device != nullptr) chan_table_op(2);
  return true;
}

// "CALL" and the quoted name as the command text in s_input.
uint32_t call_command(const uint8_t* name, uint32_t n) {
  uint32_t len = 0;
  std::memcpy(s_input, "CALL \"", 6);
  len = 6;
  for (uint32_t i = 0; i < n && name[i] != 0 && name[i] != ' ' && len < INPUT_MAX; ++i) s_input[len++] = name[i];
  s_input[len++] = '"';
  return len;
}

uint32_t set_command(const char* text) {
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  std::memcpy(s_input, text, n);
  return n;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// ";n": the step count, or 0 when the text is not a step command.
uint32_t step_count(const uint8_t* t, uint32_t n) {
  if (n == 0 || t[0] != ';') return 0;
  if (n == 1) return 1;
  uint32_t v = 0;
  for (uint32_t i = 1; i < n; ++i) {
    if (!is_digit(t[i]) || v > 65535) return 0;
    v = v * 10 + static_cast<uint32_t>(t[i] - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

// The failing or interrupted line, listed on the console (the previous
// channel comes back afterwards). A line that cannot be listed shows
// nothing, so that the error path never loops.
void show_line_on_console(uint16_t line) {
  if (g_chan_index == nullptr || line == 0) return;
  ErrGuard guard;
  const uint32_t previous = chan_select(0);
  if (!g_result_is_error) {
    ValueCell* saved_top = g_vstack_top;
    exec_list_lines(line, 0);
    g_vstack_top = saved_top;
  }
  chan_select(previous);
}

// The first word of a new variable-reference entry is what the operand
// decoder reads there: the slot of a name the session already knows, or 0
// for a name to bind at its first use.
int32_t symbol_slot_or_unbound(const uint8_t* name, uint32_t len) {
  return g_in_called_program ? 0 : var_name_search(name, len, 0);
}

}  // namespace

void (*con_recall_edit)(uint8_t*, uint32_t*) = recall_na;
void (*con_step_command)(const uint8_t*, uint32_t) = step_na;
int (*con_quit_dialog)() = quit_na;

void exec_console_run() {
  for (;;) {
    select_console();
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    trace_reload_live();
    show_prompt();
    if (g_cur_program != nullptr) prog_header(g_cur_program)->saved_stmt_offset = 0;

    int got = g_con_read_line(s_input, INPUT_MAX);
    if (got == CON_READ_TOO_LONG) {
      // Refused whole: a cut line would run or be stored as something
      // the user did not type.
      err_raise(46);
      return;
    }
    if (got < 0 && !g_escape_pending) {
      // The console cannot be read: the session ends as RELEASE ends it.
      verb_release(g_vstack_base);
      return;
    }
    uint32_t n = got < 0 ? 0 : static_cast<uint32_t>(got);
    if (g_escape_pending) {
      g_escape_pending = 0;
      if (g_quit_requested && con_quit_dialog() == 1) {
        n = call_command(reinterpret_cast<const uint8_t*>(g_debug_program), sizeof g_debug_program);
        if (store_direct_command(s_input, n)) return;
        continue;
      }
      if (!g_trace_full) g_trace_resync = 1;
      continue;
    }
    if (g_hotkey_pending) {
      g_hotkey_pending = 0;
      const uint8_t* name = g_hotkey_seq_len != 0 ? g_hotkey_seq + g_hotkey_seq_len : g_hotkey_program;
      n = call_command(name, g_hotkey_seq_len != 0 ? HOTKEY_SEQ_SIZE - g_hotkey_seq_len : HOTKEY_PROGRAM_SIZE);
      if (store_direct_command(s_input, n)) return;
      continue;
    }

    // Leading and trailing blanks go; an empty line prompts again.
    uint32_t start = 0;
    while (start < n && s_input[start] == ' ') ++start;
    while (n > start && s_input[n - 1] == ' ') --n;
    if (start > 0) {
      std::memmove(s_input, s_input + start, n - start);
      n -= start;
    }
    if (n == 0) continue;

    // Recall and the EDIT shortcut.
    if (n == 1 && s_input[0] == '\'') {
      if (g_task_id[0] == 'G' || g_recall_line == nullptr) continue;
      con_recall_edit(s_input, &n);
      if (n == 0) continue;
    } else {
      keep_recall(s_input, n);
    }
    if (s_input[0] == '\'' && n > 1) {
      std::memmove(s_input + 5, s_input + 1, n - 1);
      std::memcpy(s_input, "EDIT ", 5);
      n += 4;
    }

    // One- and two-character commands.
    if ((n == 1 && s_input[0] == '.') || step_count(s_input, n) != 0) {
      con_step_command(s_input, n);
      if (g_con_resume) {
        g_con_resume = 0;
        n = set_command("RUN");
        if (store_direct_command(s_input, n)) return;
      }
      continue;
    }
    if (n == 2 && s_input[0] == '@') {
      switch (s_input[1]) {
        case '@': n = set_command("RUN \"**\""); break;
        case 'I':
        case 'i': n = set_command("RUN \"QK\""); break;
        case 'O':
        case 'o': n = set_command("RUN \"OO\""); break;
        case 'Z':
        case 'z': n = set_command("WINDOW SELECT (\"0\")"); break;
        case 'P':
        case 'p': g_prm_long_prompt = !g_prm_long_prompt; continue;
        case 'T':
        case 't': g_opt_upper = !g_opt_upper; continue;
        default: break;
      }
    }

    if (is_digit(s_input[0])) {
      store_numbered_line(s_input, n);
      continue;
    }
    if (store_direct_command(s_input, n)) return;
  }
}

void exec_console_install() {
  exec_console = exec_console_run;
  exec_execute_take = exec_execute_take_run;
  exec_hotkey_program = exec_hotkey_program_run;
  exec_quit_session = [] { verb_release(g_vstack_base); };
  dbg_show_line = show_line_on_console;
  g_ref_symbol_lookup = symbol_slot_or_unbound;
}
