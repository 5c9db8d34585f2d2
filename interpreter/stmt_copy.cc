// Statement copies for trace and DUMP. The copy is a string cell in the
// string work area: line number, optionally the label prefix, optionally
// the token of a continued LET or DIM, then the statement code with its
// last byte replaced by 0xF2; it gets the program's names and goes through
// the lister in trace mode.
#include "interpreter/stmt_copy.h"

#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/main_loop.h"
#include "interpreter/program_cursor.h"
#include "language/image.h"
#include "language/lister.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/values.h"


namespace {

bool failed() { return g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED; }

bool no_windows(uint32_t) { return false; }

// Builds the copy on top of the value stack and lists it; the ListedLine
// cell, or nullptr when nothing is to be shown.
ValueCell* list_copy(ValueCell* top, uint8_t* record, uint16_t line, uint32_t stmt_offset,
                     uint32_t line_offset, uint8_t token, uint32_t flags) {
  ProgramHeader* h = prog_header(record);
  if (h->protected_flag) return nullptr;
  uint32_t header = 0;
  const uint32_t rec_len = prog_record_length(record + line_offset, &header);
  if (rec_len == 0) {
    err_raise(30);
    return nullptr;
  }
  const uint32_t start = stmt_offset != 0 ? line_offset + stmt_offset : line_offset + header;
  const bool stopped = (flags & TRACE_STOPPED) != 0;
  h->line_cache_count = 0;
  uint32_t end = prog_find_line_in(static_cast<uint16_t>(stmt_offset == 0 && !stopped ? line : line + 1), record);
  if (failed()) return nullptr;
  h = prog_header(record);
  if (end <= start) {
    if (flags & TRACE_GLOBAL_ESCAPE) return nullptr;
    end = start + 1024 < h->used_end ? start + 1024 : h->used_end;
  }
  if (end <= start) return nullptr;
  uint32_t n = end - start;
  const uint8_t* code = record + start;
  // the label prefix, unless the copy starts with it anyway
  const bool label = (flags & TRACE_LABEL_PREFIX) != 0 && stmt_has_label_prefix(record + line_offset + header) &&
                     code != record + line_offset + header;
  // a continued LET or DIM lists its keyword once
  if (token != 0 && (code[0] == 0x49 || code[0] == 0x41)) {
    ++code;
    --n;
  }
  const uint32_t total = 2 + (label ? LABEL_PREFIX_SIZE : 0) + (token ? 1 : 0) + n;
  if (g_strarea_top + total + 6 > g_strarea_limit || total > STRING_MAX_LEN) {
    err_raise(33);
    return nullptr;
  }
  if (!val_check_scratch(top, 1)) return nullptr;
  uint8_t* dst = val_string_reserve(total);
  if (dst == nullptr) return nullptr;
  uint32_t k = 0;
  stmt_put16(dst, line);
  k += 2;
  if (label) {
    std::memcpy(dst + k, record + line_offset + header, LABEL_PREFIX_SIZE);
    k += LABEL_PREFIX_SIZE;
  }
  if (token) dst[k++] = token;
  std::memcpy(dst + k, code, n);
  k += n;
  dst[k - 1] = CODE_END_OF_LINE;
  ValueCell* cell = top - 1;
  val_string_commit(cell, k);
  stmt_attach_names_in(cell, record, nullptr, 0, 0);
  if (failed()) return nullptr;
  const uint8_t saved = g_lst_trace_mode;
  g_lst_trace_mode = 1;
  try {
    lst_list_statement(cell);
  } catch (const BasicError&) {
    g_lst_trace_mode = saved;
    throw;
  }
  g_lst_trace_mode = saved;
  if (failed()) return nullptr;
  return cell;
}

}  // namespace

void (*g_trace_write)(uint32_t channel, const uint8_t* record, uint32_t length) = dbg_trace_write_channel;
bool (*g_trace_windows_active)(uint32_t channel) = no_windows;

void dbg_trace_write_channel(uint32_t channel, const uint8_t* record, uint32_t length) {
  const uint32_t previous = chan_select(channel & 0xFFFF);
  if (g_result_is_error) {
    err_raise(static_cast<int>(previous));
    return;
  }
  if (buf_io_reserve(length) != 0) {
    chan_select((previous & 0xFFFF) | ((previous & 0x10000) ? CHAN_SELECT_CLEAR : 0));
    err_raise(32);
    return;
  }
  const uint16_t len16 = static_cast<uint16_t>(length);
  std::memcpy(g_io_buffer, &len16, 2);
  std::memcpy(g_io_buffer + 2, record, length);
  const ErrorFlagWord status = chan_driver_call(3);
  chan_select((previous & 0xFFFF) | ((previous & 0x10000) ? CHAN_SELECT_CLEAR : 0));
  if (status & 0x40000000u) err_raise(err_flags_to_basic(status));
}

std::string dbg_statement_text(uint8_t* record, uint16_t line, uint32_t stmt_offset, uint32_t line_offset,
                               uint8_t token, uint32_t flags) {
  const uint32_t mark = g_strarea_top;
  ValueCell* cell = list_copy(g_vstack_top, record, line, stmt_offset, line_offset, token, flags);
  std::string text;
  if (cell != nullptr && val_string_len(cell) >= 3) {
    text.assign(reinterpret_cast<const char*>(val_string_bytes(cell)) + 3, val_string_len(cell) - 3);
  }
  g_strarea_top = mark;
  return text;
}

void dbg_trace_statement_in(uint32_t channel, uint8_t* record, uint16_t line, uint32_t stmt_offset,
                            uint32_t line_offset, uint8_t token, uint32_t flags) {
  const uint32_t mark = g_strarea_top;
  ValueCell* cell = list_copy(g_vstack_top, record, line, stmt_offset, line_offset, token, flags);
  if (cell == nullptr) {
    g_strarea_top = mark;
    return;
  }
  const uint8_t* text = val_string_bytes(cell) + 3;
  const uint32_t len = val_string_len(cell) - 3;
  if (flags & TRACE_TO_IO_BUFFER) {
    if (buf_io_reserve(len + 3) != 0) {
      g_strarea_top = mark;
      err_raise(32);
      return;
    }
    const uint16_t len16 = static_cast<uint16_t>(len + 3);
    std::memcpy(g_io_buffer, &len16, 2);
    std::memcpy(g_io_buffer + 2, "-->", 3);
    std::memcpy(g_io_buffer + 5, text, len);
    g_strarea_top = mark;
    return;
  }
  // "-->", the text and a line feed; on a windowed terminal switched to the
  // base window and back
  const bool windows = g_trace_windows_active(channel);
  std::string record_text;
  if (windows) record_text += "\x1bWO";
  record_text += "-->";
  record_text.append(reinterpret_cast<const char*>(text), len);
  record_text += "\x1bLF";
  if (windows) record_text += "\x1bWN";
  g_strarea_top = mark;
  g_trace_write(channel, reinterpret_cast<const uint8_t*>(record_text.data()),
                static_cast<uint32_t>(record_text.size()));
}

void dbg_trace_statement_current(uint32_t channel, int copy_label_prefix) {
  // A LET or DIM continued after its item separator: the copy starts at
  // the recorded item and gets the statement's token in front.
  uint32_t stmt_offset = g_stmt_offset;
  uint8_t token = 0;
  if (g_item_resume_set && g_item_resume_pos != nullptr) {
    stmt_offset = static_cast<uint32_t>(g_item_resume_pos - (g_cur_program + g_line_offset));
    token = g_stmt_opcode != 0 ? g_stmt_opcode : g_item_resume_opcode;
  }
  if (token != 0x49 && token != 0x41) token = 0;
  dbg_trace_statement_in(channel, g_cur_program, g_line_no, stmt_offset, g_line_offset, token,
                         (copy_label_prefix ? TRACE_LABEL_PREFIX : 0) | (g_program_stopped ? TRACE_STOPPED : 0));
}
