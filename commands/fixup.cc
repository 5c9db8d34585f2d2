// FIXUP: a program file is loaded, the positions of its labels and long
// user functions are rebuilt from its lines, its format references are
// checked again, and it is written back to its file.
//
// The program is loaded into a workspace node of its own and made the
// current program only while FIXUP works on it; it is never entered as a
// CALL level, so nothing of the caller's state changes. Whatever ends the
// statement (an error raised by the write, a damaged image), the caller's
// program is current again and the node is freed before the error reaches
// the recovery point.
//
// Errors found on the way are kept and raised at the end, in this order:
// unresolved format references (160, after the report), then the error of
// the steps (18 protected, 21/24 duplicate definitions, 30 damaged lines,
// 33 memory, a write error).
#include "commands/fixup.h"

#include <cstring>

#include "dictionary/dictionary.h"
#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "interpreter/loader.h"
#include "language/image.h"
#include "language/program_store.h"
#include "commands/save.h"
#include "language/stmt_code.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

constexpr uint8_t OP_CALL = 0x05;
constexpr uint8_t LOG_JOURNAL_OPEN = 0x08;
constexpr uint32_t CHAN_OP_FIXUP_ENTRY = 31;
constexpr uint32_t LIST_HEADER = 4;  // marker and BE16 length of the label and function lists

constexpr char DUPLICATE_LABEL[] = " DUPLICATE LABEL";
constexpr char DUPLICATE_FUNCTION[] = " DUPLICATE FUNCTION";
static_assert(sizeof DUPLICATE_LABEL - 1 == 16 && sizeof DUPLICATE_FUNCTION - 1 == 19);

void put16be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One line of a record during a walk.
struct Line {
  uint32_t offset;  // of the LineRecord in the record
  uint16_t number;
  uint8_t* code;    // after the line number
  uint8_t* end;     // end of the record
};

// Calls fn for every line before line 65535; false when the lines are
// damaged (a bad length or the terminator before line 65535).
template <class Fn>
bool for_each_line(uint8_t* rec, Fn fn) {
  const ProgramHeader* h = prog_header(rec);
  uint32_t off = h->first_line_offset;
  const uint32_t limit = h->var_names_offset;
  while (off < limit) {
    uint32_t hs = 0;
    const uint32_t len = prog_record_length(rec + off, &hs);
    if (len == 0 || len < hs + 1 || off + len > limit) return false;
    const uint16_t number = prog_record_line(rec + off);
    if (number == LINE_LAST) return true;
    if (number == 0) return false;
    Line l{off, number, rec + off + hs, rec + off + len};
    if (!fn(l)) return true;
    off += len;
  }
  return false;
}

// Format and data-name references of the lines: data-name operands and
// the format names of the FORMAT statements.
bool has_format_refs(uint8_t* rec) {
  if (prog_header(rec)->format_count != 0) return true;
  bool found = false;
  const bool intact = for_each_line(rec, [&](const Line& l) {
    img_for_each_ref(l.code, l.end, REF_FORMAT, [&](uint8_t*, uint8_t*) { found = true; });
    int flag = 0;
    if (!found && stmt_next_ref(l.code, l.end, &flag, REF_DICT_FORMAT) != nullptr) found = true;
    return !found;
  });
  return found || !intact;
}

// A DEF of a long user function: DEF, 0xF5, 0x8D 0xC9 and its number.
bool is_long_def(const uint8_t* first, const uint8_t* end) {
  return first + 6 <= end && first[0] == STMT_DEF && first[1] == CODE_TEXT && first[2] == CODE_EXTENDED &&
         first[3] == EXT_LONG_FN;
}

// The k-th entry's data bytes (behind its name) in a label or function
// list, or nullptr when the list is shorter.
uint8_t* entry_data(uint8_t* rec, uint32_t list_offset, uint32_t list_length, uint32_t extra, uint32_t k) {
  if (list_length <= LIST_HEADER) return nullptr;
  uint8_t* p = rec + list_offset + LIST_HEADER;
  uint8_t* end = rec + list_offset + list_length;
  for (uint32_t i = 1; p < end && *p != 0; ++i) {
    uint8_t* data = p + 1 + *p;
    if (data + extra > end) return nullptr;
    if (i == k) return data;
    p = data + extra;
  }
  return nullptr;
}

// The string work area as a zeroed scratch table of `n` bytes on a 2-byte
// boundary; nullptr when it does not fit. The caller gives it back.
uint8_t* scratch_table(uint32_t n) {
  const uint32_t at = (g_strarea_top + 1) & ~1u;
  if (static_cast<uint64_t>(at) + n > g_strarea_limit) return nullptr;
  uint8_t* p = val_addr(at);
  std::memset(p, 0, n);
  return p;
}

// The loaded program is current while FIXUP works on it.
struct LoadedProgram {
  WorkspaceNode* node = nullptr;
  uint8_t* caller = g_cur_program;
  uint8_t opcode = g_stmt_opcode;
  uint32_t strarea_used = g_strarea_top - g_strarea_base;
  LoadedProgram() = default;
  LoadedProgram(const LoadedProgram&) = delete;
  LoadedProgram& operator=(const LoadedProgram&) = delete;
  ~LoadedProgram() {
    g_cur_program = caller;
    g_stmt_opcode = opcode;
    g_strarea_top = g_strarea_base + strarea_used;
    if (node != nullptr) mem_release_workspace_node(node);
  }
};

// The FIXUP entry of the journal (only while journaling is on): operation
// 31 with the program file's open-file state and device current, as the
// load left them, so that "FX" names the program file. The journal reports
// its own failures; they never fail FIXUP.
void journal_fixup_entry() {
  if (g_prog_file_copy.full_path[0] == 0) return;
  const ChannelContext saved = g_cur_chan_ctx;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_file = &g_prog_file_copy;
  g_cur_device = g_prog_file_device;
  g_cur_file_type = FILE_PROGRAM;
  chan_driver_call(CHAN_OP_FIXUP_ENTRY);
  g_io_status = 0;
  g_cur_chan_ctx = saved;
}

}  // namespace

int prog_fixup_positions(uint8_t* rec, uint16_t* duplicate_line) {
  ProgramHeader* h = prog_header(rec);
  // The numbers the lines use may pass the counts of a record whose name
  // lists were not loaded: the scratch table covers both.
  uint32_t labels = h->label_count;
  uint32_t functions = h->function_count;
  const bool intact_numbers = for_each_line(rec, [&](const Line& l) {
    if (l.end - l.code >= LABEL_PREFIX_SIZE && stmt_has_label_prefix(l.code)) {
      const uint32_t k = mem_load_be_word(l.code + 4);
      if (k > labels) labels = k;
    }
    const uint8_t* first = l.end - l.code >= LABEL_PREFIX_SIZE ? stmt_first_token(l.code) : l.code;
    if (is_long_def(first, l.end)) {
      const uint32_t k = mem_load_be_word(first + 4);
      if (k > functions) functions = k;
    }
    return true;
  });
  if (!intact_numbers) return 30;
  uint32_t need = FIXUP_LABEL_POSITION_SIZE * labels;
  if (FIXUP_FUNCTION_POSITION_SIZE * functions > need) need = FIXUP_FUNCTION_POSITION_SIZE * functions;
  uint8_t* scratch = scratch_table(need + 1);
  if (scratch == nullptr) return 33;

  int error = 0;
  // Labels: the prefix of a line defines its label.
  bool intact = for_each_line(rec, [&](const Line& l) {
    if (l.end - l.code < LABEL_PREFIX_SIZE || !stmt_has_label_prefix(l.code)) return true;
    const uint32_t k = mem_load_be_word(l.code + 4);
    if (k == 0) {
      error = 30;
      return false;
    }
    uint8_t* e = scratch + FIXUP_LABEL_POSITION_SIZE * (k - 1);
    if (mem_load_be_word(e) != 0) {
      error = 21;
      *duplicate_line = l.number;
      return false;
    }
    const uint32_t rel = l.offset - h->first_line_offset;
    put16be(e, l.number);
    put16be(e + 2, rel > 0xFFFF ? 0 : rel);
    return true;
  });
  if (!intact) return 30;
  if (error != 0) return error;
  for (uint32_t k = 1; k <= labels; ++k) {
    const uint8_t* e = scratch + FIXUP_LABEL_POSITION_SIZE * (k - 1);
    uint8_t* data = entry_data(rec, h->label_names_offset, h->label_names_length, FIXUP_LABEL_POSITION_SIZE, k);
    if (data != nullptr) std::memcpy(data, e, FIXUP_LABEL_POSITION_SIZE);
    if (h->label_table_offset != 0 && k <= h->label_count) {
      // The table holds the line and its offset in full.
      const uint32_t line = mem_load_be_word(e);
      uint32_t rel = 0;
      if (line != 0) {
        rel = mem_load_be_word(e + 2);
        if (rel == 0) {
          h->line_cache_count = 0;
          rel = prog_find_line_in(static_cast<uint16_t>(line), rec) - h->first_line_offset;
        }
      }
      uint8_t* t = rec + h->label_table_offset + 8 * (k - 1);
      std::memcpy(t, &line, 4);
      std::memcpy(t + 4, &rel, 4);
    }
  }

  // Long user functions: a DEF (after the label prefix, if any) defines
  // the function it names.
  std::memset(scratch, 0, need + 1);
  intact = for_each_line(rec, [&](const Line& l) {
    const uint8_t* first = l.end - l.code >= LABEL_PREFIX_SIZE ? stmt_first_token(l.code) : l.code;
    if (!is_long_def(first, l.end)) return true;
    const uint32_t k = mem_load_be_word(first + 4);
    if (k == 0) {
      error = 30;
      return false;
    }
    uint8_t* e = scratch + FIXUP_FUNCTION_POSITION_SIZE * (k - 1);
    if (mem_load_be_word(e) != 0) {
      error = 24;
      *duplicate_line = l.number;
      return false;
    }
    put16be(e, l.number);
    return true;
  });
  if (!intact) return 30;
  if (error != 0) return error;
  for (uint32_t k = 1; k <= functions; ++k) {
    const uint8_t* e = scratch + FIXUP_FUNCTION_POSITION_SIZE * (k - 1);
    uint8_t* data =
        entry_data(rec, h->function_names_offset, h->function_names_length, FIXUP_FUNCTION_POSITION_SIZE, k);
    if (data != nullptr) std::memcpy(data, e, FIXUP_FUNCTION_POSITION_SIZE);
    if (h->function_table_offset != 0 && k <= h->function_count) {
      const uint16_t line = mem_load_be_word(e);
      std::memcpy(rec + h->function_table_offset + 2 * (k - 1), &line, 2);
    }
  }
  return 0;
}

ValueCell* verb_fixup(ValueCell* top) {
  if (top >= g_vstack_base || (top->kind & 0xE0) != VALUE_STRING) {
    err_raise(20);
    return top;
  }
  ValueCell name = *top;
  int error = 0;
  bool formats_failed = false;
  {
    LoadedProgram loaded;
    g_stmt_opcode = OP_CALL;
    int e = prog_load_file_node(&name, &loaded.node);
    g_stmt_opcode = loaded.opcode;
    if (e != 0) {
      err_raise(e);
      return top;
    }
    uint8_t* rec = loaded.node->block;
    g_cur_program = rec;
    uint16_t duplicate_line = 0;
    if (prog_header(rec)->protected_flag != 0) {
      error = 18;
    } else {
      error = prog_fixup_positions(rec, &duplicate_line);
    }
    if (error == 21 || error == 24) {
      const char* text = error == 21 ? DUPLICATE_LABEL : DUPLICATE_FUNCTION;
      if (dict_report_add(duplicate_line, static_cast<uint16_t>(error), text,
                          static_cast<uint8_t>(std::strlen(text))) != 0) {
        error = 33;
      }
    } else if (error == 0) {
      if (has_format_refs(rec)) formats_failed = dict_fixup_program() != 0;
      g_strarea_top = g_strarea_base + loaded.strarea_used;
      error = prog_save_to(&name, 0);
    }
  }
  if (formats_failed) {
    dict_report_bad_refs();
    err_raise(160);
    return top;
  }
  if (error != 0) {
    err_raise(error);
    return top;
  }
  if (g_log_flags & LOG_JOURNAL_OPEN) journal_fixup_entry();
  return g_vstack_base;
}
