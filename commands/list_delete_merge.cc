// LIST, DELETE and MERGE.
//
// Line ranges are two operands: a line number, or a label as a negative
// index into the program's label table. MERGE collects the pieces of one
// line (a first piece and its ":" continuations, as LIST writes them) in a
// pending line and stores it through the program store when the next line
// begins, as if it had been typed.
#include "commands/list_delete_merge.h"

#include <cstring>

#include "files/files.h"
#include "interpreter/option_clauses.h"
#include "language/program_area.h"
#include "interpreter/program_cursor.h"
#include "language/image.h"
#include "language/program_links.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "terminal/terminal.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

// Carries out three verbs over a program's numbered lines: writing a range to a channel, removing
// a range, and reading lines back in. The verbs take operands from a stack that grows downward,
// give back their top on an early error and the stack base when done. While merging, records pass
// through merge_record into a static pending buffer, which store_pending hands to the program
// store once the line is complete. Deleting and merging can shift the very line being executed, so
// the code pointer is saved as an offset first and rebuilt by relocate.
constexpr uint16_t PROTECTED_LIST_LIMIT = 99;
constexpr uint32_t PENDING_MAX = STRING_MAX_LEN;
constexpr uint32_t FRESH_LINE_AREA = 8;  // line 65535 END and the terminator

uint8_t s_pending[PENDING_MAX];
uint32_t s_pending_len = 0;
uint16_t s_pending_line = 0;

// A line operand: a number, or -k for label k. 0 when a label is unknown.
uint16_t resolve_line(const ValueCell* c) {
  const int32_t v = val_int(c);
  if (c->kind != VALUE_INT) {
    err_raise(41);
    return 0;
  }
  if (v >= 0) return v > 65535 ? 0 : static_cast<uint16_t>(v);
  // Widened to 64 bits before negation, because the lowest 32-bit value has no positive
  // counterpart. Operand -3 looks up label 3.
  const uint32_t line = prog_label_line(g_cur_program, static_cast<uint32_t>(-static_cast<int64_t>(v)));
  return line > 65535 ? 0 : static_cast<uint16_t>(line);
}

bool listing_protected() { return g_console_mode && prog_header(g_cur_program)->protected_flag != 0; }

void make_channel_current() {
  const int e = chan_table_op(1);
  if (e != 0) err_raise(e);
}

void save_channel() {
  const int e = chan_table_op(2);
  if (e != 0) err_raise(e);
}

// The offset of the code pointer within the current line, or -1.
int64_t code_offset() {
  // An offset within the line stays valid when the line's record moves; a raw pointer would not.
  if (g_code_ptr == nullptr || g_line_offset == 0 || g_cur_program == nullptr) return -1;
  return g_code_ptr - (g_cur_program + g_line_offset);
}

// Rebuilds the line offset and code pointer from the line number after lines were stored or
// removed. A negative offset refreshes the line offset and leaves the code pointer as it is.
void relocate(int64_t offset) {
  // Line number 0 is the direct statement, which has its own offset in the header and cannot be
  // found by number.
  if (g_line_no == 0) {
    g_line_offset = prog_header(g_cur_program)->direct_stmt_offset;
  } else {
    ErrGuard guard;
    const uint32_t off = prog_find_line(g_line_no);
    if (guard.failed() || g_result_is_error) {
      g_code_ptr = nullptr;
      return;
    }
    g_line_offset = off;
  }
  if (offset >= 0) g_code_ptr = g_cur_program + g_line_offset + offset;
}

// ---- MERGE ----------------------------------------------------------------------------

// Stores the pending line (TBL= first) and empties it.
void store_pending() {
  if (s_pending_len == 0) return;
  const uint32_t n = s_pending_len;
  // Emptied before anything can fail, so a line that cannot be stored is not tried again with the
  // next record.
  s_pending_len = 0;
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  if (g_strarea_limit - g_strarea_top < n + 16) {
    err_raise(33);
    return;
  }
  ValueCell* cell = g_vstack_base - 1;
  val_set_int(cell, 0);
  val_set_string(cell, s_pending, n);
  g_vstack_top = cell;
  if (g_opt_tbl != 0) cell = exec_tbl_translate(cell);
  prog_insert_line(cell, s_pending_line);
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Raises the error a failed read status stands for, after storing the
// pending line.
void end_with_status(ErrorFlagWord status) {
  store_pending();
  // The flags are tested in this order, so a status with both bits set is reported as end of file,
  // error 2.
  if (status & ERRF_END_OF_FILE) {
    err_raise(2);
  } else if (status & ERRF_GENERAL) {
    err_raise(103);
  } else {
    err_raise(0);
  }
}

// One record or text line; false when MERGE ends here.
bool merge_record(const uint8_t* rec, uint32_t n, bool* moved_current, bool* replaced_current) {
  if (n > 0 && rec[0] == 0) {
    store_pending();
    err_raise(21);
    return false;
  }
  // LIST writes such a marker record in front of a line in error form; it holds no program text.
  if (n >= 4 && std::memcmp(rec, "*ERR", 4) == 0) return true;

  // The line number through the normaliser, with UPPER off so that the
  // text keeps its case.
  const uint8_t upper = g_opt_upper;
  g_opt_upper = 0;
  g_vstack_top = g_vstack_base;
  g_strarea_top = g_strarea_base;
  ValueCell* cell = g_vstack_base - 1;
  val_set_int(cell, 0);
  if (g_strarea_limit - g_strarea_top < n + 16) {
    g_opt_upper = upper;
    err_raise(33);
    return false;
  }
  val_set_string(cell, rec, n);
  g_vstack_top = cell;
  {
    // The destructor puts UPPER back on leaving this block, before the pending line goes through
    // the store.
    struct Restore {
      uint8_t v;
      ~Restore() { g_opt_upper = v; }
    } restore{upper};
    cell = prog_normalise_line(cell);
  }
  // Storing the pending line reuses the string work area: the normalised
  // text is kept aside.
  static uint8_t normalised[PENDING_MAX + 16];
  const uint32_t slen = val_string_len(cell) < sizeof normalised ? val_string_len(cell) : sizeof normalised;
  std::memcpy(normalised, val_string_bytes(cell), slen);
  const uint8_t* s = normalised;
  uint16_t line = 0;
  // Three header bytes come first, then five digits: "00120" gives 120.
  for (int k = 3; k < 8; ++k) line = static_cast<uint16_t>(line * 10 + (s[k] - '0'));
  if (line == 0) {
    // The line before it was read whole: it is kept, as at any other end.
    store_pending();
    err_raise(45);
    return false;
  }
  // A continuation piece: the number's digits (blanks between them passed
  // over) directly followed by ":".
  uint32_t after_digits = 0;
  while (after_digits < n && (is_digit(rec[after_digits]) || rec[after_digits] == ' ')) ++after_digits;
  while (after_digits > 0 && rec[after_digits - 1] == ' ') --after_digits;
  // "00120:X" stops at index 5 on the colon and is a continuation. In "00120 X" the scan passes
  // the blank and backs up to 5, finds a blank there, and the record starts a line.
  const bool continuation = after_digits < n && rec[after_digits] == ':';

  // A line stored at or before the executing one can shift it; an equal number replaces it, so the
  // old code offset means nothing afterwards.
  if (g_line_no != 0 && line <= g_line_no) {
    *moved_current = true;
    if (line == g_line_no) *replaced_current = true;
  }
  // A repeated number without a colon is a new line, not more of the pending one. Both are stored,
  // in the order read.
  if (s_pending_len != 0 && (line != s_pending_line || !continuation)) store_pending();
  const bool first = s_pending_len == 0;
  // A continuation with nothing pending also lands here and is taken as a first piece.
  if (first) {
    s_pending_line = line;
    merge_append_piece(s + 3, slen - 3, false);
    if (merge_is_end_line(s + 9, slen > 9 ? slen - 9 : 0)) {
      store_pending();
      return false;
    }
  } else {
    // Taken from the raw record, so blanks after the colon survive; the lister moves blanks there
    // when it splits a line.
    merge_append_piece(rec + after_digits + 1, n - after_digits - 1, true);
  }
  return true;
}

}  // namespace

void merge_append_piece(const uint8_t* piece, uint32_t n, bool continuation) {
  (void)continuation;
  while (n > 0 && piece[n - 1] == 0) --n;
  // Zero padding must be gone by now, since the escape is looked for exactly three bytes from the
  // end. With "A", ESC, "LF" and two zeros, n goes from 6 to 4 to 1. The two letters are not
  // checked.
  if (n >= 3 && piece[n - 3] == MNE_ESC) n -= 3;
  if (n > 0 && piece[n - 1] == g_field_separator) --n;
  if (n == 0) {
    err_raise(21);
    return;
  }
  // Measured from the base of the work area, because store_pending resets the top to it and then
  // asks for the same 16 spare bytes. On error the pending text stays unchanged.
  if (s_pending_len + n > PENDING_MAX || g_strarea_limit - g_strarea_base < s_pending_len + n + 16) {
    err_raise(33);
    return;
  }
  std::memcpy(s_pending + s_pending_len, piece, n);
  s_pending_len += n;
}

bool merge_is_end_line(const uint8_t* t, uint32_t n) {
  uint32_t i = 0;
  while (i < n && t[i] == ' ') ++i;
  // An optional label and ":".
  uint32_t j = i;
  while (j < n && t[j] != ':' && t[j] != ' ' && t[j] != ';' && t[j] != '"') ++j;
  // The scan stops at a blank, quote or semicolon, so a colon inside a string is not mistaken for
  // a label's end.
  if (j < n && t[j] == ':' && j > i) {
    i = j + 1;
    while (i < n && t[i] == ' ') ++i;
  }
  if (n - i < 3 || std::memcmp(t + i, "END", 3) != 0) return false;
  i += 3;
  while (i < n && t[i] == ' ') ++i;
  // "FIN: END ; REM" passes; "ENDX" does not.
  return i == n || t[i] == ';';
}

int merge_read_text_line() {
  const int got = file_os_read_line_cur(g_io_buffer, static_cast<int>(g_io_buffer_cap));
  if (got <= 0) {
    // A status the read left itself is kept, so callers must clear g_io_status before the call.
    if (g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_END_OF_FILE;
    return -1;
  }
  return got;
}

ValueCell* verb_list(ValueCell* top) {
  // The last operand is on top: end line, then start line, then IND.
  uint16_t to = resolve_line(top);
  uint16_t from = resolve_line(top + 1);
  ValueCell* ind = g_opt_ind_given ? top + 2 : nullptr;
  if (from == 0 || to == 0) {
    err_raise(21);
    return top;
  }
  if (to < from) {
    err_raise(45);
    return top;
  }
  bool refuse_after = false;
  if (listing_protected()) {
    if (from > PROTECTED_LIST_LIMIT) {
      err_raise(18);
      return top;
    }
    if (to > PROTECTED_LIST_LIMIT) {
      // A range of 50 to 200 still lists 50 to 99, and error 18 follows once those are written.
      to = PROTECTED_LIST_LIMIT;
      refuse_after = true;
    }
  }
  if (from == LINE_LAST) return g_vstack_base;
  make_channel_current();
  if (g_cur_file != nullptr && g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_DISK &&
      g_cur_file_type != FILE_INDEXED && g_cur_file_type != FILE_SERIAL) {
    err_raise(17);
    return top;
  }
  if (ind != nullptr) {
    if (ind->kind == VALUE_STRING) {
      err_raise(41);
      return top;
    }
    g_cur_rec_index = static_cast<uint32_t>(val_int(ind));
    g_cur_rec_index_hi = 0;
  }
  const bool paging = g_channel_no == 0 && g_console_mode;
  if (paging) g_paging_on = 1;
  // prog_list_lines builds its text below g_vstack_top, so the operands, already read, are dropped
  // first.
  g_vstack_top = g_vstack_base;
  struct PagingOff {
    bool on;
    ~PagingOff() {
      if (on) {
        g_paging_on = 0;
        g_page_line_count = 0;
      }
    }
  } paging_off{paging};
  prog_list_lines(from, to);
  save_channel();
  if (refuse_after) err_raise(18);
  return g_vstack_base;
}

ValueCell* verb_delete_lines(ValueCell* top) {
  const uint16_t to = resolve_line(top);
  const uint16_t from = resolve_line(top + 1);
  if (from == 0 || to == 0) {
    err_raise(21);
    return top;
  }
  if (to < from) {
    err_raise(45);
    return top;
  }
  // A protected program can be deleted whole but not in part, which would leave the rest
  // unprotected or altered.
  if (listing_protected() && !(from <= 1 && to >= 65534)) {
    err_raise(18);
    return top;
  }
  int64_t keep_offset = code_offset();
  if (g_line_no != 0 && to >= g_line_no) {
    if (g_line_no >= from) {
      g_next_line_no = static_cast<uint16_t>(to + 1);
      g_next_stmt_offset = 0;
    } else {
      g_next_line_no = g_line_no;
      // The offset test comes first, so a null code pointer is never read here.
      g_next_stmt_offset = keep_offset < 0 || g_code_ptr[-1] == CODE_END_OF_LINE
                               ? -1
                               : static_cast<int32_t>(keep_offset);
    }
    g_code_ptr = nullptr;
    g_branch_pending = 1;
    keep_offset = -1;
  }
  uint32_t removed = 0;
  for (;;) {
    uint8_t* rec = g_cur_program;
    // Reset on every pass, since each deletion shifts the lines behind it and cached positions
    // would be stale.
    prog_header(rec)->line_cache_count = 0;
    const uint32_t off = prog_find_line(from);
    const uint16_t line = prog_record_line(rec + off);
    // The closing line is never removed, even when the range reaches it.
    if (line > to || line == LINE_LAST) break;
    uint32_t header = 0;
    removed += prog_record_length(rec + off, &header);
    prog_delete_line(line);
  }
  if (g_line_no != 0 && g_branch_pending == 0) relocate(keep_offset);
  ProgramHeader* h = prog_header(g_cur_program);
  if (g_cur_program == g_console_program) {
    uint32_t lines_end = h->var_names_offset;
    // Nothing but the closing line is left, so the name and the protection go too and the program
    // starts afresh.
    if (lines_end - h->first_line_offset <= FRESH_LINE_AREA) {
      g_program_name_len = 0;
      std::memset(g_program_name, 0, sizeof g_program_name);
      h->protected_flag = 0;
      prog_header_init();
    } else if (removed > 0) {
      mem_shrink_program_area(removed);
    }
  }
  return g_vstack_base;
}

ValueCell* verb_merge(ValueCell* top) {
  ValueCell* ind = g_opt_ind_given ? top : nullptr;
  if (g_cur_program != g_console_program) {
    err_raise(38);
    return top;
  }
  if (listing_protected()) {
    err_raise(18);
    return top;
  }
  make_channel_current();
  const bool disk = g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_DISK && g_cur_file != nullptr;
  const uint8_t type = g_cur_file_type;
  if (disk && (type == FILE_SORT || type == FILE_PROGRAM || type == FILE_DIRECTORY)) {
    err_raise(17);
    return top;
  }
  // Records come through the driver with a length word; other disk files are read as text lines.
  const bool records = !disk || type == FILE_INDEXED || type == FILE_SERIAL;
  int64_t ind_value = 0;
  if (ind != nullptr) {
    if (ind->kind == VALUE_STRING) {
      err_raise(41);
      return top;
    }
    ind_value = val_int(ind);
  }
  const int64_t keep_offset = code_offset();
  bool moved_current = false;
  bool replaced_current = false;
  // The buffer is static and could still hold a piece from an earlier statement.
  s_pending_len = 0;
  g_vstack_top = g_vstack_base;

  if (records) {
    if (ind != nullptr) {
      g_cur_rec_index = static_cast<uint32_t>(ind_value);
      g_cur_rec_index_hi = 0;
    }
  } else {
    file_os_seek(g_cur_file, 0);
    // IND counts lines to pass over: 3 starts at the fourth line. A file that ends sooner gives
    // error 2.
    for (int64_t skip = 0; skip < ind_value; ++skip) {
      g_io_status = 0;
      if (merge_read_text_line() < 0) {
        err_raise(2);
        return top;
      }
    }
  }
  for (;;) {
    if (g_escape_pending) {
      // The pending line may lack its continuations, so it is dropped; lines stored before it
      // stay.
      s_pending_len = 0;
      break;
    }
    g_io_status = 0;
    const uint8_t* rec = nullptr;
    uint32_t n = 0;
    if (records) {
      const ErrorFlagWord status = chan_driver_call(CHAN_OP_READ);
      if (status != 0) {
        end_with_status(status);
        return top;
      }
      uint16_t len;
      // The buffer holds the key, a two-byte length, then the data: with a 4-byte key the length
      // is at 4 and the data starts at 6.
      std::memcpy(&len, g_io_buffer + g_cur_key_len, 2);
      rec = g_io_buffer + g_cur_key_len + 2;
      n = len;
    } else {
      const int got = merge_read_text_line();
      if (got < 0) {
        end_with_status(g_io_status);
        return top;
      }
      rec = g_io_buffer;
      n = static_cast<uint32_t>(got);
    }
    // The record is copied out: storing a line may use the I/O buffer.
    static uint8_t copy[PENDING_MAX];
    const uint32_t take = n < PENDING_MAX ? n : PENDING_MAX;
    std::memcpy(copy, rec, take);
    if (!merge_record(copy, take, &moved_current, &replaced_current)) break;
  }
  save_channel();
  if (moved_current && g_line_no != 0) {
    // A line that merely moved resumes at its old offset; a replaced one gets a null code pointer.
    relocate(replaced_current ? -1 : keep_offset);
    if (replaced_current) g_code_ptr = nullptr;
  }
  return g_vstack_base;
}
