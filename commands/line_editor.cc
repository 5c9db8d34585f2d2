// EDIT and EDITF: the edit command language, the line reference of EDIT,
// storing the edited line, the editor programs called without a line, and
// the console's recall command.
//
// EDIT's operand is raw text (token 0x0D, 0xF4, a big-endian length and
// the bytes, then the end byte). The statement stores a line into the
// program it runs from (the console's work program), which may move that
// record: the statement therefore always ends its line (g_code_ptr null).
#include "commands/line_editor.h"

#include <cstring>
#include <string>

#include "commands/list_delete_merge.h"
#include "files/files.h"
#include "interpreter/call_level.h"
#include "interpreter/console.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_verbs.h"
#include "interpreter/token_table.h"
#include "interpreter/trace.h"
#include "interpreter/var_store.h"
#include "language/image.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr uint32_t LISTED_HEADER = 3;     // error number and BE16 position
constexpr uint32_t PROGRAM_NAME_LEN = 8;  // EDIT= / EDITF= names as called
constexpr uint32_t RECALL_OUT_MAX = 32767;
constexpr uint16_t LINE_REF_MAX = 65534;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

uint32_t area_offset(const uint8_t* p) { return static_cast<uint32_t>(p - val_addr(0)); }

// Makes room for `extra` more bytes at the end of the text (the top of the
// string work area). False after error 33 was raised under the guard.
bool grow(EditText* t, uint32_t extra) {
  if (t->len + extra > STRING_MAX_LEN || g_strarea_limit - g_strarea_top < extra) {
    err_raise(33);
    return false;
  }
  g_strarea_top += extra;
  t->len += extra;
  return true;
}

void shrink(EditText* t, uint32_t fewer) {
  t->len -= fewer;
  g_strarea_top -= fewer;
}

// The first occurrence of `what` in the text at or after `from`, or -1.
int64_t find(const EditText& t, uint32_t from, const uint8_t* what, uint32_t n) {
  if (n == 0) return from;
  for (uint32_t i = from; i + n <= t.len; ++i) {
    if (std::memcmp(t.bytes + i, what, n) == 0) return i;
  }
  return -1;
}

bool insert_at(EditText* t, uint32_t at, const uint8_t* what, uint32_t n) {
  const uint32_t old = t->len;
  if (!grow(t, n)) return false;
  std::memmove(t->bytes + at + n, t->bytes + at, old - at);
  std::memcpy(t->bytes + at, what, n);
  return true;
}


// Pushes a string cell holding the first 8 characters of a setting, or
// of its default while the setting holds no name (the settings are filled
// only when the PRM options are set up).
ValueCell* push_program_name(ValueCell* top, const char* setting, const char* fallback) {
  if (!val_check_scratch(top, 1)) return top;
  bool empty = true;
  for (uint32_t i = 0; i < PROGRAM_NAME_LEN; ++i) empty = empty && (setting[i] == ' ' || setting[i] == 0);
  ValueCell* cell = top - 1;
  val_set_int(cell, 0);
  if (empty) {
    val_set_string(cell, fallback, static_cast<uint32_t>(std::strlen(fallback)));
  } else {
    val_set_string(cell, setting, PROGRAM_NAME_LEN);
  }
  return cell;
}

// CALL of an editor program, as the statement CALL "name" with no
// arguments would do it.
ValueCell* call_editor_program(ValueCell* top, const char* setting, const char* fallback) {
  ValueCell* cell = push_program_name(top, setting, fallback);
  if (cell == top) return top;
  g_stmt_opcode = TOK_CALL;
  g_code_ptr = nullptr;
  return verb_call(cell);
}

bool listing_protected() { return g_cur_program != nullptr && prog_header(g_cur_program)->protected_flag != 0; }

// Stores the edited text as a line (its number read from the text again)
// and lists it on the console with paging on.
void store_and_list(const EditText& t) {
  ValueCell* cell = g_vstack_base - 1;
  val_set_int(cell, 0);
  g_strarea_top = area_offset(t.bytes);
  val_string_commit(cell, t.len);
  g_vstack_top = cell;
  cell = prog_normalise_line(cell);
  const uint8_t* s = val_string_bytes(cell);
  uint16_t line = 0;
  for (int k = 3; k < 8; ++k) line = static_cast<uint16_t>(line * 10 + (s[k] - '0'));
  // Line 0 is the direct statement running this EDIT: a text whose number
  // was removed or zeroed names no program line.
  if (line == 0) {
    err_raise(21);
    return;
  }
  prog_insert_line(cell, line);
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  const uint32_t previous = chan_select(0);
  if (g_result_is_error) {
    err_raise(static_cast<int>(previous));
    return;
  }
  struct Restore {
    uint32_t previous;
    ~Restore() {
      g_paging_on = 0;
      g_page_line_count = 0;
      ErrGuard guard;
      chan_select(previous);
    }
  } restore{previous};
  g_paging_on = 1;
  g_page_line_count = 0;
  prog_list_lines(line, line);
}

}  // namespace

// ---- the command language ---------------------------------------------------------

void edit_apply_commands(EditText* t, const uint8_t* c, uint32_t n) {
  uint32_t cursor = 0;
  uint32_t i = 0;
  for (;;) {
    while (i < n && c[i] == ' ') ++i;
    if (i >= n) return;
    uint8_t letter = 0;
    if (c[i] != '[') {
      letter = static_cast<uint8_t>(c[i] & ~0x20);  // either case
      if (letter != 'C' && letter != 'D' && letter != 'R') {
        err_raise(20);
        return;
      }
      ++i;
      while (i < n && c[i] == ' ') ++i;
      if (i >= n || c[i] != '[') {
        err_raise(20);
        return;
      }
    }
    const uint32_t open = i + 1;
    uint32_t close = open;
    while (close < n && c[close] != ']') ++close;
    if (close >= n) {
      err_raise(20);
      return;
    }
    const uint8_t* arg = c + open;
    const uint32_t len = close - open;
    i = close + 1;
    switch (letter) {
      case 'C':
      case 'D': {
        const int64_t at = find(*t, cursor, arg, len);
        if (at < 0) {
          err_raise(20);
          return;
        }
        const uint32_t end = static_cast<uint32_t>(at) + len;
        if (letter == 'C') {
          cursor = end;
        } else {
          std::memmove(t->bytes + cursor, t->bytes + end, t->len - end);
          shrink(t, end - cursor);
        }
        break;
      }
      case 'R':
        if (cursor + len > t->len) {
          const uint32_t old = t->len;
          if (!grow(t, cursor + len - old)) return;
          std::memset(t->bytes + old, ' ', t->len - old);
        }
        std::memcpy(t->bytes + cursor, arg, len);
        cursor += len;
        break;
      default:
        if (!insert_at(t, cursor, arg, len)) return;
        cursor += len;
        break;
    }
  }
}

uint32_t prog_find_label_by_name(const uint8_t* text, uint32_t n) {
  uint32_t i = 0;
  while (i < n && text[i] == ' ') ++i;
  uint32_t end = i;
  while (end < n && text[end] != ' ' && text[end] != '[') ++end;
  const uint32_t name_len = end - i;
  if (name_len == 0 || g_cur_program == nullptr) return 0;
  const ProgramHeader* h = prog_header(g_cur_program);
  if (h->label_names_offset == 0 || h->label_names_length < 4) return 0;
  // FF FF, BE16 length, entries {length, name, 4 zero bytes}, 0.
  const uint8_t* p = g_cur_program + h->label_names_offset + 4;
  const uint8_t* stop = g_cur_program + h->label_names_offset + h->label_names_length;
  for (uint32_t k = 1; k <= h->label_count && p < stop && *p != 0; ++k) {
    const uint32_t len = *p;
    if (p + 1 + len > stop) return 0;
    if (len == name_len && std::memcmp(p + 1, text + i, len) == 0) return prog_label_line(g_cur_program, k);
    p += 1 + len + 4;
  }
  return 0;
}

uint16_t edit_parse_line_ref(const uint8_t* text, uint32_t n, uint32_t* used) {
  uint32_t i = 0;
  while (i < n && text[i] == ' ') ++i;
  const uint32_t start = i;
  uint32_t number = 0;
  while (i < n && is_digit(text[i])) {
    if (number <= LINE_REF_MAX) number = number * 10 + static_cast<uint32_t>(text[i] - '0');
    ++i;
  }
  const bool digits_only = i > start && (i == n || text[i] == ' ' || text[i] == '[');
  if (digits_only && number != 0 && number <= LINE_REF_MAX) {
    *used = i;
    return static_cast<uint16_t>(number);
  }
  // A label name, up to a blank or "[".
  i = start;
  while (i < n && text[i] != ' ' && text[i] != '[') ++i;
  *used = i;
  const uint32_t line = prog_find_label_by_name(text + start, i - start);
  if (line == 0 || line > LINE_REF_MAX) {
    err_raise(21);
    return 0;
  }
  return static_cast<uint16_t>(line);
}

// ---- the statements ------------------------------------------------------------------

namespace {

// Editing is a console command and never shows a protected listing: 45
// outside the console, 18 for a protected program, else 0.
int edit_refusal() {
  if (!g_console_mode) return 45;
  if (listing_protected()) return 18;
  return 0;
}

}  // namespace

ValueCell* verb_edit(ValueCell* top) {
  // The raw text: after 0xF4, a big-endian length and the bytes.
  std::string operand;
  if (g_code_ptr != nullptr && g_code_ptr[-1] == CODE_INNER_SEPARATOR) {
    const uint16_t n = mem_load_be_word(g_code_ptr);
    operand.assign(reinterpret_cast<const char*>(g_code_ptr + 2), n);
  }
  g_code_ptr = nullptr;
  if (const int refused = edit_refusal(); refused != 0) {
    err_raise(refused);
    return top;
  }
  const auto* text = reinterpret_cast<const uint8_t*>(operand.data());
  const uint32_t n = static_cast<uint32_t>(operand.size());
  uint32_t first = 0;
  while (first < n && text[first] == ' ') ++first;
  if (first == n) return call_editor_program(top, g_edit_program, "*EDIT*");

  uint32_t used = 0;
  const uint16_t line = edit_parse_line_ref(text, n, &used);
  if (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) return top;
  uint32_t rest = used;
  while (rest < n && text[rest] == ' ') ++rest;
  if (n - rest == 1) {
    err_raise(20);
    return top;
  }

  // Editing the line the stopped program continues with restarts it.
  if (g_next_line_no == line && g_next_stmt_offset != -1) {
    g_next_stmt_offset = 0;
    g_branch_pending = 1;
    g_program_stopped = 0;  // the new text of the line may be stored
  }

  ProgramHeader* h = prog_header(g_cur_program);
  h->line_cache_count = 0;
  const uint32_t offset = prog_find_line(line);
  if (g_result_is_error || prog_record_line(g_cur_program + offset) != line) {
    err_raise(21);
    return top;
  }
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  ValueCell* cell = lst_program_line(g_vstack_base, offset);
  if (cell == g_vstack_base) return top;
  EditText t{val_string_bytes(cell) + LISTED_HEADER, static_cast<uint32_t>(val_string_len(cell)) - LISTED_HEADER};
  // The text (without the listed line's header) moves to the start of the
  // string work area so that it ends at its top.
  g_vstack_top = g_vstack_base;
  uint8_t* base = val_addr(g_strarea_base);
  std::memmove(base, t.bytes, t.len);
  t.bytes = base;
  g_strarea_top = g_strarea_base + t.len;

  if (rest < n) {
    edit_apply_commands(&t, text + rest, n - rest);
  } else {
    prog_edit_line(t.bytes, &t.len);
    g_strarea_top = g_strarea_base + t.len;
    if (g_escape_pending) {
      g_escape_pending = 0;
      return g_vstack_base;
    }
  }
  store_and_list(t);
  return g_vstack_base;
}

ValueCell* verb_editf(ValueCell* top) {
  g_code_ptr = nullptr;
  if (g_in_called_program) {
    err_raise(38);
    return top;
  }
  if (const int refused = edit_refusal(); refused != 0) {
    err_raise(refused);
    return top;
  }
  if (chan_ooio_close_pending()) return top;
  trace_clear_debug_state();
  trace_set_step_count(&g_trace_live, 0);
  trace_set_step_count(&g_trace_config, 0);
  trace_sync();
  g_paging_on = 0;
  g_page_line_count = 0;
  verb_reset(g_vstack_base);
  chan_close_all();
  g_line_no = 0;
  g_stmt_offset = 0;
  g_next_line_no = 1;
  g_next_stmt_offset = 0;
  return call_editor_program(g_vstack_base, g_editf_program, "8EDITF");
}

// ---- the console's recall command ------------------------------------------------------

void prog_recall_edit(uint8_t* out, uint32_t* n) {
  *n = 0;
  if (g_recall_line == nullptr) return;
  g_strarea_top = g_strarea_base;
  uint8_t* base = val_string_reserve(g_recall_len);
  if (base == nullptr) return;
  std::memcpy(base, g_recall_line, g_recall_len);
  g_strarea_top += g_recall_len;
  uint32_t len = g_recall_len;
  prog_edit_line(base, &len);
  g_strarea_top = g_strarea_base;
  if (g_escape_pending) {
    g_escape_pending = 0;
    return;
  }
  uint32_t start = 0;
  while (start < len && base[start] == ' ') ++start;
  if (len - start > RECALL_OUT_MAX) {
    err_raise(33);
    return;
  }
  std::memmove(out, base + start, len - start);
  *n = len - start;
}
