// verb_io: the one handler of every record I/O statement. It classifies
// the statement by its byte, makes the channel current, applies KEY=,
// IND=, OPT= and TBL=, walks the I/O list (io_lists.cc) and ends the
// statement by turning the driver status into an error, a DOM=/END=
// branch or the guard word.
//
// On entry the main loop has decoded the channel and the option clauses;
// g_code_ptr stands on the first list marker after the options. On return
// g_stmt_complete is set and g_code_ptr stands after the byte that ended
// the list (0xF2 or the statement separator), so the loop goes on there.
#include <cstring>

#include "files/io.h"
#include "files/io_link_hooks.h"
#include "files/private_channel.h"
#include "files/terminal_hooks.h"
#include "interpreter/channel_dict.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/tbl_translate.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "values/errors.h"

IoStatementState g_io_state;

// The key area of the channel in bytes.
uint32_t chan_io_key_area() {
  uint32_t area = g_cur_key_len;
  if (g_cur_chan_link_indexed && g_cur_chan_ext_keylen > area) area = g_cur_chan_ext_keylen;
  if (g_cur_device != nullptr &&
      (g_cur_device->device_class == DEVCLASS_FOREIGN || g_cur_device->device_class == DEVCLASS_ODBC)) {
    area = CHAN_KEY_AREA;
  }
  return area;
}

uint32_t chan_io_record_limit() {
  const bool serial = g_cur_file_type == FILE_SERIAL && !g_cur_chan_ctx.size_given;
  if (serial && g_cur_file != nullptr) return g_cur_file->rec_len;
  return g_cur_rec_len;
}

namespace {

struct StatementRow {
  uint8_t opcode;
  uint8_t item_class;
  uint8_t output;
};

// clang-format off
constexpr StatementRow kStatements[] = {
    {STMT_PRINT,           IO_PRINT,  1}, {STMT_WRITE,           IO_WRITE,  1},
    {STMT_INPUT,           IO_INPUT,  0}, {STMT_READ,            IO_READ,   0},
    {STMT_EXTRACT,         IO_READ,   0}, {STMT_FIND,            IO_READ,   0},
    {STMT_INPUT_RECORD,    IO_RECORD, 0}, {STMT_READ_RECORD,     IO_RECORD, 0},
    {STMT_EXTRACT_RECORD,  IO_RECORD, 0}, {STMT_FIND_RECORD,     IO_RECORD, 0},
    {STMT_PRINT_RECORD,    IO_RECORD, 1}, {STMT_WRITE_RECORD,    IO_RECORD, 1},
    {STMT_PREAD,           IO_READ,   0}, {STMT_PREAD_RECORD,    IO_RECORD, 0},
    {STMT_PEXTRACT,        IO_READ,   0}, {STMT_PEXTRACT_RECORD, IO_RECORD, 0},
    {STMT_FINPUT,          IO_FORM,   0}, {STMT_FPRINT,          IO_FORM,   1},
    {STMT_INPUTEDT,        IO_INPUT,  0}, {STMT_INPUTEDT_RECORD, IO_RECORD, 0},
};
// clang-format on

const StatementRow* find_row(uint8_t opcode) {
  for (const StatementRow& r : kStatements) {
    if (r.opcode == opcode) return &r;
  }
  return nullptr;
}

// REVERSED channels read backwards: the forward and backward forms swap.
uint8_t reversed_opcode(uint8_t op) {
  switch (op) {
    case STMT_READ: return STMT_PREAD;
    case STMT_PREAD: return STMT_READ;
    case STMT_EXTRACT: return STMT_PEXTRACT;
    case STMT_PEXTRACT: return STMT_EXTRACT;
    case STMT_READ_RECORD: return STMT_PREAD_RECORD;
    case STMT_PREAD_RECORD: return STMT_READ_RECORD;
    case STMT_EXTRACT_RECORD: return STMT_PEXTRACT_RECORD;
    case STMT_PEXTRACT_RECORD: return STMT_EXTRACT_RECORD;
    default: return op;
  }
}

bool opt_is(const char* word) {
  // The text is compared with its terminating zero: words match exactly.
  return std::memcmp(g_opt_opt, word, std::strlen(word) + 1) == 0;
}

// Errors of verb_io's own steps: the resume count and the key mark go first.
void fail(int error) {
  g_io_state.items_done = 0;
  g_io_state.key_given = 0;
  err_raise(error);
}

// Step 6. 0 or the error.
int apply_opt_words(uint8_t opcode) {
  IoStatementState& s = g_io_state;
  s.opt_lock = 0;
  s.opt_append = 0;
  if (!g_opt_opt_given) return 0;
  g_opt_opt_given = 0;
  // A data server has no socket channels and no signals: their texts are
  // words it does not know.
  const bool server = g_files_server_profile != 0;
  if (g_channel_no == 0 && !server) {
    if ((opcode == STMT_READ || opcode == STMT_WRITE) && opt_is("SOCKET")) return 17;
    if (opcode == STMT_WRITE && opt_is("SOCKET|CLOSE")) return 17;
  }
  if (opcode == STMT_WRITE || opcode == STMT_WRITE_RECORD) {
    if (opt_is("LOCK")) {
      s.opt_lock = 1;
      return 0;
    }
    if (opt_is("APPEND") && g_cur_file_type == FILE_TEXT) {
      s.opt_append = 1;
      return 0;
    }
    if (!server && std::memcmp(g_opt_opt, "SIGNAL=", 7) == 0) {
      s.io_flags |= IO_FLAG_SIGNAL;
      return 0;
    }
  }
  if ((opcode == STMT_INPUTEDT || opcode == STMT_INPUTEDT_RECORD) && opt_is("NOBLOCK")) {
    s.io_flags |= IO_FLAG_NOBLOCK;
    return 0;
  }
  return 20;
}

// What one read or write of the channel needs in the I/O buffer: the key
// area, the length word and the longer of SIZ= and the record length.
// Reserved before the key is placed, since a grown buffer loses its bytes.
uint32_t io_buffer_need() {
  uint32_t rec = g_opt_siz > g_cur_rec_len ? g_opt_siz : g_cur_rec_len;
  if (rec < 256) rec = 256;
  return chan_io_key_area() + 2 + rec;
}

// FINPUT's EDT= string (popped) and the field descriptor of FINPUT (then
// on top) or FPRINT (under PR3('s three operands) for the field engine.
int take_form_operands(uint8_t opcode) {
  IoStatementState& s = g_io_state;
  ValueCell* top = g_vstack_top;
  std::memset(s.edit_options, 0, sizeof s.edit_options);
  s.edit_given = 0;
  if (opcode == STMT_FINPUT && g_opt_edt_given) {
    g_opt_edt_given = 0;
    if (top >= g_vstack_base || top->kind != VALUE_STRING) return 17;
    // The option decoder allowed at most five bytes; an empty string or
    // five zero bytes cancel EDT=.
    const uint16_t n = val_string_len(top);
    std::memcpy(s.edit_options, val_string_bytes(top), n < 5 ? n : 5);
    for (uint8_t b : s.edit_options) s.edit_given |= b != 0 ? 1 : 0;
    g_vstack_top = ++top;
  }
  const ValueCell* desc = opcode == STMT_FPRINT ? top + 3 : top;
  if (desc >= g_vstack_base) return 41;
  if (desc->kind != VALUE_STRING) return 17;
  s.form_desc = desc->low;
  s.form_desc_len = val_string_len(desc);
  return 0;
}

// The I/O buffer holds at least `n` bytes.
int io_buffer_hold(uint32_t n) {
  if (g_io_buffer != nullptr && g_io_buffer_cap >= n) return 0;
  return buf_io_reserve(n);
}

// Step 7. Returns the new top, error in *err.
ValueCell* apply_key(ValueCell* top, int* err) {
  IoStatementState& s = g_io_state;
  g_io_data_len = 0;
  if (!g_opt_key_given) return top;
  if (top >= g_vstack_base || top->kind != VALUE_STRING) {
    *err = 20;
    return top;
  }
  if (chan_is_private_state(g_cur_file)) {
    // Shared-memory blocks and sockets have no keys: their drivers answer
    // KEY= with "not available".
    val_string_release(top);
    return top + 1;
  }
  if (g_cur_key_len == 0 && !g_cur_chan_link_indexed) {
    *err = 17;
    return top;
  }
  uint32_t area = chan_io_key_area();
  if (val_string_len(top) > area) {
    *err = 46;
    return top;
  }
  if (g_opt_tbl != 0) {
    exec_tbl_translate(top);
    if (g_err_guard != 0 && g_err_guard != ERR_GUARD_ARMED) {
      *err = -1;
      return top;
    }
  }
  s.key_given = 1;
  g_io_data_len = val_string_len(top);
  if (int e = io_buffer_hold(io_buffer_need()); e != 0) {
    *err = e;
    return top;
  }
  std::memcpy(g_io_buffer, val_string_bytes(top), val_string_len(top));
  std::memset(g_io_buffer + val_string_len(top), 0, area - val_string_len(top));
  val_string_release(top);
  return top + 1;
}

// The channel's current key into the I/O buffer: 0, 13 without one, or
// the error of growing the buffer.
int place_current_key() {
  if (!g_cur_key_valid) return 13;
  uint32_t area = chan_io_key_area();
  if (int e = io_buffer_hold(io_buffer_need()); e != 0) return e;
  std::memcpy(g_io_buffer, g_cur_key, area < CHAN_KEY_AREA ? area : CHAN_KEY_AREA);
  return 0;
}

// Step 8. Returns the new top, error in *err.
ValueCell* apply_index(ValueCell* top, int* err) {
  if (!g_opt_ind_given || g_opt_key_given) return top;
  if (top >= g_vstack_base) {
    *err = 20;
    return top;
  }
  int64_t index;
  if (top->kind == VALUE_INT) {
    index = val_int(top);
  } else if (top->kind == VALUE_DECIMAL) {
    int e = top->exponent;
    if (e < 0 || e > 14) {
      *err = 41;
      return top;
    }
    __int128 v = num_mantissa(top);
    for (int i = 0; i < e; ++i) v *= 10;
    // Beyond 64 bits the index cannot be held: refused like a bad power.
    if (v > INT64_MAX || v < INT64_MIN) {
      *err = 41;
      return top;
    }
    index = static_cast<int64_t>(v);
  } else {
    *err = 20;
    return top;
  }
  uint64_t u = static_cast<uint64_t>(index);
  g_cur_rec_index = static_cast<uint32_t>(u);
  g_cur_rec_index_hi = static_cast<uint32_t>(u >> 32);
  return top + 1;
}

// The line that a DOM=/END= target names: a label (-k) through the label
// table, else the value itself.
int32_t target_line(int32_t target) {
  if (target >= 0 || g_cur_program == nullptr) return target;
  uint32_t line = prog_label_line(g_cur_program, static_cast<uint32_t>(-static_cast<int64_t>(target)));
  return line == 0 ? target : static_cast<int32_t>(line);
}

// Skips one list item from `p` (standing on the item's first byte) to the
// marker that ends it.
const uint8_t* skip_item(const uint8_t* p) {
  const uint8_t* end = p + 0x20000;
  for (;;) {
    uint8_t b = *p;
    if (b == 0xF0 || b == 0xF1 || b == 0xED || b == 0xEF || b == 0xF2 || b == 0xE7 || b == 0xB6) return p;
    long n = stmt_operand_length(p, end, READER_DECODER);
    if (n < 0) return p;
    p += 1 + n;
  }
}


}  // namespace

// Moves g_code_ptr past the end of the statement's list (after 0xF2 or the
// separator) for the main loop to go on there.
void chan_io_leave_statement() {
  if (g_code_ptr == nullptr) return;
  if (g_io_state.list_done) return;
  const uint8_t* p = g_code_ptr;
  for (;;) {
    uint8_t b = *p;
    if (b == 0xF2 || b == 0xE7) {
      g_code_ptr = const_cast<uint8_t*>(p + 1);
      return;
    }
    if (b == 0xF8 || b == 0xF0 || b == 0xF1 || b == 0xED || b == 0xEF || b == 0xB6) {
      ++p;
      continue;
    }
    p = skip_item(p);
    if (*p != 0xF0 && *p != 0xF1 && *p != 0xED && *p != 0xEF && *p != 0xF2 && *p != 0xE7 && *p != 0xB6) {
      ++p;  // a damaged list: step on rather than loop
    }
  }
}

int chan_io_status_error(ErrorFlagWord status, int code) {
  uint32_t cause = status & ~ERRF_FAILED;
  if (cause == 0) return code;
  // The cause bit is chosen by the status map's row order, so a status
  // with several causes and the causes the exact table does not list map
  // to their own error instead of error 0.
  uint32_t bit = 0;
  int row_error = 103;
  for (const ErrorFlagMapEntry& row : ErrorFlagMap) {
    if ((row.mask & cause) == 0) continue;
    bit = row.mask & cause;
    row_error = row.error == 32767 ? 0 : static_cast<uint16_t>(row.error);
    break;
  }
  if (bit == 0) {
    if (cause & ERRF_MNEMONIC) return 29;
    if (cause & ERRF_CHAR_CODE) return static_cast<uint16_t>(g_last_error);
    return 103;
  }
  switch (bit) {
    case ERRF_NAME_OR_KEY: return 10;
    case ERRF_PARAMETER: return 17;
    case ERRF_CAPACITY: return 16;
    case ERRF_KEY:
      if (g_opt_dom_line != 0) g_opt_err_line = target_line(g_opt_dom_line);
      return 11;
    case ERRF_END_OF_RECORD: return 1;
    case ERRF_END_OF_FILE:
      if (g_opt_end_line != 0) g_opt_err_line = target_line(g_opt_end_line);
      return 2;
    case ERRF_NOT_FOUND: return 12;
    case ERRF_TIMEOUT:
    case ERRF_BUSY:
    case ERRF_TIMEOUT | ERRF_BUSY: return 0;
    case ERRF_CORRUPT: return 7;
    case ERRF_ACCESS: return 13;
    case ERRF_NUMBER_A:
    case ERRF_NUMBER_B:
    case ERRF_NUMBER_C: return static_cast<uint16_t>(g_io_error_number);
    case ERRF_NOT_AVAILABLE: return ERR_NOT_AVAILABLE;
    default: return row_error;
  }
}

int chan_io_finish(int code) {
  IoStatementState& s = g_io_state;
  if (code == IO_DRIVER_FAILED) code = 0;
  if (g_io_status == 0 && (code == 0 || code == IO_QUIET_END)) {
    g_stmt_complete = 1;
    chan_table_op(2);
    return 0;
  }
  int error = chan_io_status_error(g_io_status, code);
  // The count of completed items survives only a hot-key interruption.
  if (!g_hotkey_pending) s.items_done = 0;
  s.key_given = 0;
  // A failed conversion of input leaves no channel state behind.
  if (error == 26 && !s.output) std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  err_raise(error);
  // Only under the guard does the raise return: the error is in the guard
  // word and the statement ends normally.
  g_stmt_complete = 1;
  chan_table_op(2);
  return 0;
}

int chan_io_list() {
  IoStatementState& s = g_io_state;
  int result = 0;
  if (s.output) {
    result = chan_io_output();
  } else if (s.item_class == IO_READ || s.item_class == IO_RECORD) {
    result = chan_io_perform(1);
  } else {
    // INPUT: one read per input item; prompts are written as they come.
    do {
      s.more_items = 0;
      result = chan_io_input_step();
    } while (result == 0 && s.more_items);
  }
  if (result == IO_QUIET_END) {
    g_io_status = 0;
    result = 0;
  }
  return chan_io_finish(result);
}

int chan_io_perform(int distribute) {
  IoStatementState& s = g_io_state;
  bool terminal = g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_TERMINAL;
  if (int e = io_buffer_hold(io_buffer_need()); e != 0) return e;
  uint8_t op = g_stmt_opcode;
  bool record_op = (op >= STMT_INPUT_RECORD && op <= STMT_WRITE_RECORD) || (s.io_flags & IO_FLAG_NOBLOCK);
  g_io_op = record_op ? CHAN_OP_READ_RECORD : CHAN_OP_READ;
  g_term_raw_io = s.no_line_end;
  g_io_status = 0;
  g_channel_dictionary.link_io();
  g_term_raw_io = 0;
  s.no_line_end = 0;
  if (g_io_status & ERRF_FAILED) return IO_DRIVER_FAILED;
  g_io_status = 0;
  if (terminal && (g_escape_pending == 1 || g_hotkey_pending)) {
    if (g_escape_pending == 1) s.escape_stop = 1;
    return IO_QUIET_END;
  }
  ++s.items_done;
  if (g_cur_chan_ctx.ooio_active && chan_ooio_after_read() != 0) return IO_QUIET_END;
  if (distribute) return chan_io_input_items();
  return 0;
}

int chan_io_output() {
  DeviceEntry* device = g_cur_device;
  OpenFileState* file = g_cur_file;
  bool disk = device != nullptr && file != nullptr && file->device_class == 0 &&
              device->device_class != DEVCLASS_PRINTER && device->device_class != DEVCLASS_TERMINAL;
  if (disk && !g_opt_key_given && !g_opt_ind_given) {
    uint8_t type = g_cur_file_type;
    if (g_cur_key_len != 0 && type != FILE_MSORT && type != FILE_SISAM && !g_cur_chan_dlink) {
      if (int e = place_current_key(); e != 0) return e;
    }
  }
  if (disk && g_cur_file_type == FILE_SERIAL && file->added && !g_cur_chan_ctx.size_given && !file->locked) {
    return 13;
  }
  return chan_io_output_items();
}

void (*g_io_recheck)() = nullptr;

// An error raised while an item is evaluated (a bad subscript, a missing
// format) leaves the statement by unwinding, past chan_io_finish: the count
// of completed items must not survive it, or the next I/O statement would
// skip that many of its own items as though resuming after a hot key.
// The error is caught and thrown on: a scope guard would ask the runtime
// for the exceptions in flight on every PRINT and READ.
namespace {
ValueCell* io_statement(ValueCell* top);
}  // namespace

ValueCell* verb_io(ValueCell* top) {
  try {
    return io_statement(top);
  } catch (const BasicError&) {
    if (!g_hotkey_pending) g_io_state.items_done = 0;
    g_io_state.key_given = 0;
    throw;
  }
}

namespace {
ValueCell* io_statement(ValueCell* top) {
  IoStatementState& s = g_io_state;
  uint8_t opcode = g_stmt_opcode;
  const StatementRow* row = find_row(opcode);
  if (row == nullptr) {
    fail(ERR_NOT_AVAILABLE);
    return top;
  }
  s.item_class = row->item_class;
  s.output = row->output;
  s.no_line_end = 0;
  s.more_items = 0;
  s.escape_stop = 0;
  s.dlink_mode = 0;
  s.list_done = 0;
  // The OPT= words belong to this statement only (step 6 sets them again).
  s.opt_lock = 0;
  s.opt_append = 0;
  s.io_flags = 0;
  // The journal's periodic re-check: one clock read unless it is due.
  if (g_io_recheck != nullptr) g_io_recheck();
  g_io_status = 0;

  // Step 2: INPUT without items reads one line and discards it.
  if ((opcode == STMT_INPUT || opcode == STMT_INPUTEDT) && g_code_ptr != nullptr) {
    const uint8_t* p = g_code_ptr;
    while (*p == 0xF8) ++p;
    if (*p == 0xF2 || *p == 0xE7) {
      if (int e = chan_table_op(1); e != 0) {
        fail(e);
        return top;
      }
      int r = chan_io_perform(0);
      if (r == IO_DRIVER_FAILED) {
        chan_io_finish(0);
        if (g_err_guard == 0) return top;
      }
      g_code_ptr = const_cast<uint8_t*>(p + 1);
      g_stmt_complete = 1;
      g_channel_no = 0;
      g_opt_err_line = 0;
      if (!g_hotkey_pending) s.items_done = 0;
      return g_vstack_base;
    }
  }
  // Step 1: a statement run again after a hot-key program skips the items
  // it completed.
  if (s.items_done > 0 && g_code_ptr != nullptr) {
    const uint8_t* p = g_code_ptr;
    for (uint32_t i = 0; i < s.items_done && (*p == 0xF0 || *p == 0xF1 || *p == 0xED); ++i) {
      p = *p == 0xED ? p + 1 : skip_item(p + 1);
    }
    g_code_ptr = const_cast<uint8_t*>(p);
  }
  // Step 4.
  if (int e = chan_table_op(1); e != 0) {
    fail(e);
    return top;
  }
  // Step 5.
  if (g_cur_chan_ctx.reversed) {
    opcode = reversed_opcode(opcode);
    g_stmt_opcode = opcode;
  }
  // Steps 6-8.
  int err = apply_opt_words(opcode);
  if (err == 0) top = apply_key(top, &err);
  if (err == 0) top = apply_index(top, &err);
  if (err != 0) {
    if (err > 0) fail(err);
    return top;
  }
  g_vstack_top = top;
  // Step 10: FINPUT and FPRINT belong to the field engine.
  if (s.item_class == IO_FORM) {
    const int e = take_form_operands(opcode);
    chan_io_finish(e != 0 ? e : io_form_engine());
  } else {
    chan_io_list();
  }
  // Step 14.
  chan_io_leave_statement();
  g_stmt_complete = 1;
  g_channel_no = 0;
  g_opt_err_line = 0;
  if (!g_hotkey_pending) s.items_done = 0;
  s.key_given = 0;
  return g_vstack_base;
}
}  // namespace

ValueCell* verb_remove(ValueCell* top) {
  if (chan_table_op(1) != 0) {
    fail(14);
    return top;
  }
  int err = 0;
  if (g_opt_ind_given && !g_opt_key_given) {
    // IND= names a record of a dictionary-linked file without a key.
    if (!g_cur_chan_linked || g_cur_key_len != 0) {
      err = 13;
    } else if (top >= g_vstack_base || top->kind != VALUE_INT || val_int(top) < 0 || val_int(top) > 999999) {
      err = 41;
    } else {
      err = chan_remove_index_key(val_int(top));
    }
  } else if (g_opt_key_given) {
    top = apply_key(top, &err);
  } else {
    err = place_current_key();
  }
  if (err != 0) {
    if (err > 0) fail(err);
    return top;
  }
  g_io_op = CHAN_OP_REMOVE;
  g_io_status = 0;
  if (g_cur_chan_ctx.ooio_active && chan_ooio_on_remove() != 0) return g_vstack_base;
  // Without a method the record goes; a failed read of the method's
  // record leaves its status to report.
  if (g_io_status == 0) g_channel_dictionary.link_io();
  chan_io_finish(0);
  g_channel_no = 0;
  g_io_state.key_given = 0;
  return g_vstack_base;
}
