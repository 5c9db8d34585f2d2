// OOIO hooks: OPEN, reads, writes, REMOVE and CLOSE of a channel whose
// file has a method definition call the resident program "OOIO" and finish
// the operation from its answer.
//
// A hook saves the interrupted statement (OoioCallContext), fills _OOIO$,
// clears the statement's option clauses so that the method program starts
// without them, stores its completion in g_resume_routine and requests
// post-action 1: the main loop CALLs "OOIO". Its return by EXIT (or END
// outside the console) requests post-action 2, which runs the completion;
// any other return drops the context (chan_ooio_restore) and the operation
// is abandoned.
//
// Invariants:
//  1. g_ooio_depth counts running methods; s_ctx is the innermost one's
//     context, and the contexts of the outer ones are on the s_ctx.link
//     chain, each block followed by the outer call's elements 4 to 7.
//  2. A completion copies what it needs out of s_ctx before it restores
//     the context: restoring brings the outer method's context back.
//  3. A completion leaves g_code_ptr null (the CALL's return has set the
//     branch to the statement after the interrupted one), except the
//     close-all continuation, which runs the closing statement again.
#include <cstring>
#include <string>

#include "files/device_hooks.h"
#include "files/files.h"
#include "files/io.h"
#include "files/ooio.h"
#include "files/ooio_internal.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "language/program_store.h"
#include "values/errors.h"

namespace {

constexpr uint8_t STMT_OPEN_BYTE = 0x20;
constexpr uint8_t STMT_CLOSE_BYTE = 0x21;
constexpr int ERR_END_OF_RECORD = 1;
constexpr int ERR_CHANNEL = 14;
constexpr int ERR_RANGE = 41;
constexpr int ERR_BUFFER = 32;
constexpr int ERR_STRING_SIZE = 46;
constexpr uint32_t INDEX_BYTES = 6;
constexpr int64_t NO_CODE_POSITION = -1;

enum Answer { ANSWER_CONTINUE, ANSWER_SKIP, ANSWER_ERROR };

struct OoioCallContext {
  OoioCallContext* link;  // the outer method's saved context
  void (*completion)();
  uint8_t stmt_complete, more_items, item_class, separator_seen;
  uint8_t stmt_byte;  // the interrupted statement's (the closing one for a close-all)
  uint16_t channel;
  uint16_t line;
  uint32_t stmt_offset;
  int64_t code_pos;  // from the line record's start, or NO_CODE_POSITION
  int64_t item_pos;  // INPUT: the item being read, or NO_CODE_POSITION
  uint8_t access;    // 2 IND=, 1 KEY=, 0
  OptionClauseSave options;  // the statement's clauses
  uint8_t lock_option;
  uint32_t driver_op;
  uint32_t data_len;  // the statement's key length given
  uint8_t close_all;  // the CLOSE method of a close-all
  // The statement's I/O state: the method program's own I/O statements
  // use the same words.
  IoStatementState io_state;
};

OoioCallContext s_ctx;

// ---- the context -------------------------------------------------------------------

void append_be16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Step 1: pushes the running method's context and records the statement.
void save_context() {
  if (g_ooio_depth != 0) {
    std::string saved;
    for (uint32_t e = OOIO_READ_KEY; e <= OOIO_NEW_RECORD; ++e) {
      const std::string v = ooio_element(e);
      append_be16(saved, static_cast<uint32_t>(v.size()));
      saved += v;
    }
    auto* block = static_cast<uint8_t*>(mem_alloc(sizeof(OoioCallContext) + saved.size()));
    if (block == nullptr) {
      err_raise(ERR_BUFFER);
      return;
    }
    std::memcpy(block, &s_ctx, sizeof s_ctx);
    std::memcpy(block + sizeof s_ctx, saved.data(), saved.size());
    s_ctx.link = reinterpret_cast<OoioCallContext*>(block);
  } else {
    s_ctx.link = nullptr;
  }
  ++g_ooio_depth;
  s_ctx.channel = g_channel_no;
  s_ctx.stmt_byte = g_stmt_opcode;
  s_ctx.stmt_offset = g_stmt_offset;
  s_ctx.line = g_line_no;
  s_ctx.separator_seen = g_stmt_separator_seen;
  s_ctx.stmt_complete = g_stmt_complete;
  s_ctx.more_items = g_io_state.more_items;
  s_ctx.item_class = g_io_state.item_class;
  s_ctx.driver_op = g_io_op;
  s_ctx.io_state = g_io_state;
  s_ctx.close_all = 0;
  s_ctx.access = g_opt_ind_given && !g_opt_key_given ? 2 : (g_opt_key_given ? 1 : 0);
  s_ctx.code_pos = NO_CODE_POSITION;
  s_ctx.item_pos = NO_CODE_POSITION;
  if (g_code_ptr != nullptr && g_cur_program != nullptr && g_line_offset != 0) {
    const uint8_t* line = g_cur_program + g_line_offset;
    s_ctx.code_pos = g_code_ptr - line;
    if (g_io_state.item_class == IO_INPUT && g_io_state.input_item != nullptr) {
      s_ctx.item_pos = g_io_state.input_item - line;
    }
  }
}

// Step 2: the answer cleared and the descriptor.
void set_descriptor(uint8_t stmt_byte) {
  ooio_set_element(OOIO_ANSWER, nullptr, 0);
  uint8_t d[4 + OOIO_FILE_LEN];
  d[0] = stmt_byte;
  d[1] = static_cast<uint8_t>(g_channel_no >> 8);
  d[2] = static_cast<uint8_t>(g_channel_no);
  std::memset(d + 3, ' ', OOIO_FILE_LEN);
  if (g_cur_file != nullptr) {
    const uint32_t n = g_cur_file->name_len < OOIO_FILE_LEN ? g_cur_file->name_len : OOIO_FILE_LEN;
    std::memcpy(d + 3, g_cur_file->name, n);
  }
  d[3 + OOIO_FILE_LEN] = s_ctx.access;
  ooio_set_element(OOIO_DESCRIPTOR, d, sizeof d);
}

void save_options() {
  OoioCallContext& c = s_ctx;
  exec_options_save(&c.options);
  c.lock_option = g_io_state.opt_lock;
  c.data_len = g_io_data_len;
  exec_options_clear();
  g_io_state.opt_lock = 0;
  g_io_state.key_given = 0;
  g_io_data_len = 0;
}

void restore_options(const OoioCallContext& c) {
  exec_options_restore(c.options);
  g_io_state.opt_lock = c.lock_option;
  g_io_data_len = c.data_len;
}

// Steps 4 and 5: the options cleared, the completion stored, the CALL of
// "OOIO" requested.
void start_method(void (*completion)()) {
  save_options();
  s_ctx.completion = completion;
  g_resume_routine = completion;
  g_post_action = POST_CALL_OOIO;
}

// ---- keys and records ----------------------------------------------------------------

// The key of the statement: the IND= index as 6 bytes, or the key area
// without its trailing zero bytes ("" when the channel has no key).
std::string statement_key(uint8_t access) {
  std::string key;
  if (access == 2) {
    const uint64_t index = uint64_t{g_cur_rec_index_hi} << 32 | g_cur_rec_index;
    for (int shift = 40; shift >= 0; shift -= 8) key.push_back(static_cast<char>(index >> shift & 0xFF));
    return key;
  }
  uint32_t n = chan_io_key_area();
  if (g_io_buffer == nullptr || n > g_io_buffer_cap) return key;
  while (n > 0 && g_io_buffer[n - 1] == 0) --n;
  key.assign(reinterpret_cast<const char*>(g_io_buffer), n);
  return key;
}

// The record now in the I/O buffer.
std::string buffer_record() {
  const uint32_t area = chan_io_key_area();
  if (g_io_buffer == nullptr || area + 2 > g_io_buffer_cap) return {};
  uint16_t len;
  std::memcpy(&len, g_io_buffer + area, 2);
  const uint32_t room = g_io_buffer_cap - area - 2;
  return std::string(reinterpret_cast<const char*>(g_io_buffer + area + 2), len < room ? len : room);
}

// A key that the method program wrote back, into the key area (or as the
// record index of an IND= statement): 0 or 46. The key area is cleared
// first.
int place_key(const std::string& key, uint8_t access) {
  const uint32_t area = chan_io_key_area();
  if (access == 2) {
    if (key.size() != INDEX_BYTES) return ERR_STRING_SIZE;
    uint64_t index = 0;
    for (char ch : key) index = index << 8 | static_cast<uint8_t>(ch);
    g_cur_rec_index = static_cast<uint32_t>(index);
    g_cur_rec_index_hi = static_cast<uint32_t>(index >> 32);
    return 0;
  }
  if (key.size() > area) return ERR_STRING_SIZE;
  if (g_io_buffer != nullptr && area <= g_io_buffer_cap) std::memset(g_io_buffer, 0, area);
  if (!key.empty()) std::memcpy(g_io_buffer, key.data(), key.size());
  if (g_opt_key_given) {
    g_io_data_len = static_cast<uint32_t>(key.size());
    g_io_state.key_given = 1;
  }
  return 0;
}

// A record that the method program wrote back, into the I/O buffer after
// the key area, the buffer grown to hold it and the key area kept: 0, 1
// (longer than a written file's records), 32 (over 65000 bytes or no
// memory).
int place_record(const std::string& rec, bool written) {
  if (rec.size() > IO_RECORD_MAX) return ERR_BUFFER;
  const bool text = g_cur_file_type == FILE_TEXT;
  const uint32_t limit = chan_io_record_limit();
  if (written && limit != 0 && !text && rec.size() > limit) return ERR_END_OF_RECORD;
  const uint32_t area = chan_io_key_area();
  const uint32_t need = area + 2 + static_cast<uint32_t>(rec.size()) + 8;
  if (g_io_buffer == nullptr || g_io_buffer_cap < need) {
    uint8_t key[CHAN_KEY_AREA] = {};
    const uint32_t keep = area < CHAN_KEY_AREA ? area : CHAN_KEY_AREA;
    if (g_io_buffer != nullptr) std::memcpy(key, g_io_buffer, keep);
    if (int e = buf_io_reserve(need); e != 0) return e;
    std::memcpy(g_io_buffer, key, keep);
  }
  const uint16_t len = static_cast<uint16_t>(rec.size());
  std::memcpy(g_io_buffer + area, &len, 2);
  if (!rec.empty()) std::memcpy(g_io_buffer + area + 2, rec.data(), rec.size());
  return 0;
}

// ---- answers -------------------------------------------------------------------------

// Puts the interrupted statement's position back and decodes element 0.
Answer read_answer(const OoioCallContext& c, uint32_t* error) {
  g_line_no = c.line;
  if (g_cur_program != nullptr) {
    if (c.line == 0) {
      const ProgramHeader* h = prog_header(g_cur_program);
      g_line_offset = h->direct_stmt_offset != 0 ? h->direct_stmt_offset : h->first_line_offset;
    } else {
      ErrGuard guard;
      const uint32_t off = prog_find_line(c.line);
      if (!guard.failed()) g_line_offset = off;
    }
  }
  g_stmt_offset = c.stmt_offset;
  g_stmt_opcode = c.stmt_byte;
  g_stmt_separator_seen = c.separator_seen;
  g_opts_present = 1;
  const std::string a = ooio_element(OOIO_ANSWER);
  if (a == "X") return ANSWER_SKIP;
  if (a.size() > 6 && a.compare(0, 6, "ERROR ") == 0) {
    *error = chan_ooio_answer_number(reinterpret_cast<const uint8_t*>(a.data()) + 6, static_cast<uint32_t>(a.size() - 6));
    return ANSWER_ERROR;
  }
  return ANSWER_CONTINUE;
}

// The start of every completion but the close-all's: the context copied
// out (restoring it brings the outer method's back), the interrupted
// statement's position and option clauses back, the answer decoded.
Answer take_answer(OoioCallContext* c, uint32_t* number) {
  *c = s_ctx;
  const Answer answer = read_answer(*c, number);
  restore_options(*c);
  return answer;
}

void raise_answer(uint32_t number) { err_raise(number > 65535 ? ERR_RANGE : static_cast<int>(number)); }

// Loads the interrupted statement's channel: 0 or 14.
int load_channel(uint16_t channel, int op) {
  g_channel_no = channel;
  if (chan_table_op(op) != 0) {
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return ERR_CHANNEL;
  }
  return 0;
}

// Closes the loaded channel of a method definition without its method.
void close_without_method(uint16_t channel) {
  chan_ooio_unlist_channel(channel);
  if (load_channel(channel, 6) == 0) {
    g_cur_chan_ctx.ooio_active = 0;
    chan_close_current();
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
}

// A completion that loaded the statement's channel and then failed puts
// the channel's state back into its own entry before the statement is
// left: left loaded, the next selection of a channel would save it under
// channel 0 (leave_statement clears the number), the console's entry.
void put_back_channel(uint16_t channel) {
  g_channel_no = channel;
  chan_table_op(2);
}

// The end of a completion that let the statement finish.
void leave_statement() {
  g_code_ptr = nullptr;
  g_channel_no = 0;
  // A direct statement goes back to the prompt it came from, without the
  // messages of entering the console anew.
  if (g_console_mode) g_enter_console = 0;
}

// ---- completions ---------------------------------------------------------------------

void open_done() {
  OoioCallContext c;
  uint32_t number = 0;
  if (take_answer(&c, &number) == ANSWER_ERROR) {
    close_without_method(c.channel);
    chan_ooio_restore();
    leave_statement();
    raise_answer(number);
    return;
  }
  chan_ooio_restore();
  leave_statement();
}

void read_done() {
  OoioCallContext c;
  uint32_t number = 0;
  const Answer answer = take_answer(&c, &number);
  if (answer == ANSWER_ERROR) {
    chan_ooio_restore();
    leave_statement();
    raise_answer(number);
    return;
  }
  if (answer == ANSWER_SKIP) {
    chan_ooio_restore();
    g_stmt_complete = 0;
    leave_statement();
    return;
  }
  const std::string key = ooio_element(OOIO_READ_KEY);
  const std::string rec = ooio_element(OOIO_RECORD);
  int e = load_channel(c.channel, 1);
  g_stmt_complete = c.stmt_complete;
  g_io_state = c.io_state;
  g_io_state.list_done = 0;
  g_io_state.more_items = c.more_items;
  g_io_state.item_class = c.item_class;
  g_io_state.output = 0;
  g_io_state.items_done = 0;
  const bool loaded = e == 0;
  if (e == 0) e = place_key(key, c.access);
  if (e == 0) e = place_record(rec, false);
  chan_ooio_restore();
  if (e != 0) {
    if (loaded) put_back_channel(c.channel);
    leave_statement();
    err_raise(e);
    return;
  }
  g_io_status = 0;
  uint8_t* line = g_cur_program + g_line_offset;
  int r = 0;
  if (c.code_pos == NO_CODE_POSITION) {
    // nothing to assign
  } else if (c.item_class != IO_INPUT) {
    g_code_ptr = line + c.code_pos;
    r = chan_io_input_items();
  } else {
    // INPUT reads on for its remaining items, which may start the next
    // method: that one's CALL then follows this completion.
    const bool assign = c.item_pos != NO_CODE_POSITION;
    g_code_ptr = line + (assign ? c.item_pos : c.code_pos);
    r = chan_io_input_resume(assign ? 1 : 0);
  }
  if (r == IO_QUIET_END) {
    g_io_status = 0;
    r = 0;
  }
  g_channel_no = c.channel;
  chan_io_finish(r);
  if (g_post_action == POST_CALL_OOIO && g_code_ptr != nullptr) {
    chan_io_leave_statement();
  } else {
    g_code_ptr = nullptr;
  }
  g_channel_no = 0;
  g_io_state.key_given = 0;
}

// The write or the removal after a continue answer, its status mapped as
// the statement maps it (the error, or the DOM= or END= branch).
void perform_and_finish(uint16_t channel) {
  g_channel_no = channel;  // record locks belong to the channel
  g_io_status = 0;
  g_file_dict_hooks.dlink_io();
  chan_io_finish(g_io_status & ERRF_FAILED ? IO_DRIVER_FAILED : 0);
  g_channel_no = 0;
  g_io_state.key_given = 0;
}

// The tail of a continued write or removal: `e` is the error of loading
// the channel (`loaded` false) or of placing the key and record; the
// context goes, then the change runs.
void change_after_continue(const OoioCallContext& c, int e, bool loaded) {
  chan_ooio_restore();
  if (e != 0 && loaded) put_back_channel(c.channel);
  leave_statement();
  if (e != 0) {
    err_raise(e);
    return;
  }
  g_io_op = c.driver_op;
  perform_and_finish(c.channel);
}

void write_done() {
  OoioCallContext c;
  uint32_t number = 0;
  const Answer answer = take_answer(&c, &number);
  if (answer != ANSWER_CONTINUE) {
    chan_ooio_restore();
    leave_statement();
    if (answer == ANSWER_ERROR) raise_answer(number);
    g_stmt_complete = 0;
    return;
  }
  const std::string key = ooio_element(OOIO_WRITE_KEY);
  const std::string rec = ooio_element(OOIO_NEW_RECORD);
  g_stmt_complete = c.stmt_complete;
  g_io_state = c.io_state;
  g_io_state.item_class = c.item_class;
  g_io_state.output = 1;
  int e = load_channel(c.channel, 1);
  const bool loaded = e == 0;
  if (e == 0) e = place_key(key, c.access);
  if (e == 0) e = place_record(rec, true);
  change_after_continue(c, e, loaded);
}

void remove_done() {
  OoioCallContext c;
  uint32_t number = 0;
  const Answer answer = take_answer(&c, &number);
  g_channel_no = c.channel;
  int e = load_channel(c.channel, 1);
  if (answer != ANSWER_CONTINUE) {
    // The record stays, and so must not its lock from the EXTRACT read.
    if (e == 0) {
      g_io_status = 0;
      chan_driver_call(CHAN_OP_RELEASE_LOCK);
      g_io_status = 0;
      chan_table_op(2);
    }
    chan_ooio_restore();
    leave_statement();
    if (e != 0) {
      err_raise(e);
      return;
    }
    if (answer == ANSWER_ERROR) raise_answer(number);
    g_stmt_complete = 0;
    return;
  }
  const std::string key = ooio_element(OOIO_WRITE_KEY);
  const bool loaded = e == 0;
  if (e == 0) e = place_key(key, c.access);
  if (e == 0) e = place_record(std::string(), false);
  change_after_continue(c, e, loaded);
}

void close_done() {
  OoioCallContext c;
  uint32_t number = 0;
  const Answer answer = take_answer(&c, &number);
  g_channel_no = c.channel;
  if (answer == ANSWER_ERROR) {
    chan_ooio_restore();
    leave_statement();
    raise_answer(number);
    return;
  }
  chan_ooio_unlist_channel(c.channel);
  int error = 0;
  g_io_status = 0;
  if (load_channel(c.channel, 6) == 0) {
    g_cur_chan_ctx.ooio_active = 0;
    error = chan_close_current();
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  chan_ooio_restore();
  leave_statement();
  if (g_opt_err_line != 0 && (g_io_status != 0 || error != 0)) {
    err_raise(g_io_status != 0 ? err_flags_to_basic(g_io_status) : error);
    return;
  }
  g_io_status = 0;
  g_opt_err_line_fn = 0;
}

// A close-all's CLOSE method is done, whatever it answered: the channel
// closes, and the closing statement runs again for the next channel.
void close_all_next() {
  const OoioCallContext c = s_ctx;
  chan_ooio_restore();
  g_line_no = c.line;
  if (c.line == 0) {
    const ProgramHeader* h = prog_header(g_cur_program);
    g_line_offset = h->direct_stmt_offset != 0 ? h->direct_stmt_offset : h->first_line_offset;
  } else {
    g_line_offset = prog_find_line(c.line);
  }
  g_stmt_offset = c.stmt_offset;
  g_stmt_opcode = c.stmt_byte;
  close_without_method(c.channel);
  g_channel_no = 0;
  g_branch_pending = 0;
  g_enter_console = 0;
  g_code_ptr = g_cur_program + g_line_offset + g_stmt_offset;
  g_post_action = POST_CONTINUE_DECODING;
}

}  // namespace

// ---- hooks -----------------------------------------------------------------------------

int chan_ooio_on_open() {
  if (g_stmt_opcode != STMT_OPEN_BYTE || g_channel_no == CHAN_INTERNAL) return 0;
  const OoioNode* node = chan_ooio_methods_of_current();
  if (node == nullptr) return 0;
  save_context();
  set_descriptor(STMT_OPEN_BYTE);
  std::string entry;
  append_be16(entry, g_channel_no);
  append_be16(entry, ooio_row_offset(node));
  ooio_set_element(OOIO_OPEN_CHANNELS, entry + ooio_element(OOIO_OPEN_CHANNELS));
  g_cur_chan_ctx.ooio_active = 1;
  start_method(open_done);
  return 1;
}

int chan_ooio_after_read() {
  if (chan_ooio_methods_of_current() == nullptr) return 0;
  save_context();
  set_descriptor(g_stmt_opcode);
  ooio_set_element(OOIO_READ_KEY, g_opt_key_given || s_ctx.access == 2 ? statement_key(s_ctx.access) : std::string());
  ooio_set_element(OOIO_RECORD, buffer_record());
  start_method(read_done);
  return 1;
}

int chan_ooio_before_write() {
  if (chan_ooio_methods_of_current() == nullptr) return 0;
  save_context();
  set_descriptor(g_stmt_opcode);
  ooio_set_element(OOIO_WRITE_KEY, statement_key(s_ctx.access));
  ooio_set_element(OOIO_NEW_RECORD, buffer_record());
  // The old record, read with the statement's key; it is locked only when
  // the write goes to the channel's current record. A write that names no
  // record (no KEY=, IND= or current record) has none: a read there would
  // move the position the write goes to.
  bool found = false;
  if (g_opt_key_given || g_opt_ind_given || g_cur_key_valid) {
    const uint8_t stmt = g_stmt_opcode;
    const uint32_t op = g_io_op;
    const uint8_t lock = g_io_state.opt_lock;
    g_io_state.opt_lock = g_cur_key_valid && g_opt_dom_line == 0 && !g_opt_key_given ? 1 : 0;
    g_stmt_opcode = STMT_READ_RECORD;
    g_io_status = 0;
    chan_driver_call(CHAN_OP_READ_RECORD);
    g_stmt_opcode = stmt;
    g_io_op = op;
    g_io_state.opt_lock = lock;
    found = (g_io_status & ERRF_FAILED) == 0;
  }
  if (found && g_opt_dom_line != 0 && g_opt_key_given) {
    // The write would be refused anyway: the DOM= branch, without the
    // method.
    chan_ooio_restore();
    g_io_status = ERRF_FAILED | ERRF_KEY;
    return 0;
  }
  ooio_set_element(OOIO_RECORD, found ? buffer_record() : std::string());
  g_io_status = 0;
  ooio_set_element(OOIO_READ_KEY, nullptr, 0);
  start_method(write_done);
  return 1;
}

int chan_ooio_on_remove() {
  if (chan_ooio_methods_of_current() == nullptr) return 0;
  save_context();
  set_descriptor(g_stmt_opcode);
  ooio_set_element(OOIO_WRITE_KEY, statement_key(s_ctx.access));
  ooio_set_element(OOIO_NEW_RECORD, nullptr, 0);
  // The record to be removed, read and locked.
  const uint8_t stmt = g_stmt_opcode;
  const uint32_t op = g_io_op;
  g_stmt_opcode = STMT_EXTRACT_RECORD;
  g_io_status = 0;
  chan_driver_call(CHAN_OP_READ_RECORD);
  g_stmt_opcode = stmt;
  g_io_op = op;
  if (g_io_status & ERRF_FAILED) {
    chan_ooio_restore();
    return 0;
  }
  ooio_set_element(OOIO_RECORD, buffer_record());
  start_method(remove_done);
  chan_table_op(2);
  g_channel_no = 0;
  return 1;
}

int chan_ooio_on_close() {
  save_context();
  set_descriptor(STMT_CLOSE_BYTE);
  chan_table_op(2);
  start_method(close_done);
  return 1;
}

int chan_ooio_close_pending() {
  if (g_chan_index == nullptr) return 0;
  for (ChannelIndexEntry* at = g_chan_index + 1; at < g_chan_index_end; ++at) {
    if (at->block == nullptr || !at->block->ooio_active) continue;
    const uint16_t channel = at->channel;
    chan_select(channel | CHAN_SELECT_CLEAR);
    if (g_enter_console) {
      // The console is about to be entered: no method runs now.
      close_without_method(channel);
      at = g_chan_index;
      continue;
    }
    const uint8_t closing = g_stmt_opcode;
    if (load_channel(channel, 6) != 0) continue;
    save_context();
    s_ctx.stmt_byte = closing;
    s_ctx.close_all = 1;
    set_descriptor(STMT_CLOSE_BYTE);
    chan_table_op(2);
    start_method(close_all_next);
    g_channel_no = 0;
    return 1;
  }
  return 0;
}

void chan_ooio_restore() {
  if (g_ooio_depth == 0) return;
  --g_ooio_depth;
  if (g_ooio_depth == 0 || s_ctx.link == nullptr) return;
  auto* block = reinterpret_cast<uint8_t*>(s_ctx.link);
  std::memcpy(&s_ctx, block, sizeof s_ctx);
  g_resume_routine = s_ctx.completion;
  // The outer call's elements 4 to 7, as it left them; a failed
  // assignment (no room) leaves the element as the inner call left it.
  const uint32_t size = mem_capacity(block);
  uint32_t at = sizeof s_ctx;
  for (uint32_t e = OOIO_READ_KEY; e <= OOIO_NEW_RECORD && at + 2 <= size; ++e) {
    const uint32_t n = static_cast<uint32_t>(block[at] << 8 | block[at + 1]);
    at += 2;
    if (n > size - at) break;
    ErrGuard guard;
    ooio_set_element(e, block + at, n);
    at += n;
  }
  mem_free(block);
}

void chan_ooio_abandon() {
  if (g_ooio_depth == 0) return;
  // The error that ends the method is the interrupted statement's: its
  // ERR= and the other clauses apply to it.
  const OoioCallContext c = s_ctx;
  restore_options(c);
  chan_ooio_restore();
  // A close-all whose method cannot finish closes that channel without
  // it, or the closing statement could never get past the channel.
  if (c.close_all) {
    ErrGuard guard;
    close_without_method(c.channel);
    g_channel_no = 0;
  }
}

uint32_t chan_ooio_answer_number(const uint8_t* text, uint32_t len) {
  constexpr uint32_t LIMIT = 65536;
  uint32_t n = 0;
  for (uint32_t i = 0; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Past 65535 the value is out of every error word's range: counting
    // stops there, so no run of digits can overflow.
    if (n < LIMIT) n = n * 10 + static_cast<uint32_t>(text[i] - '0');
    if (n > LIMIT) n = LIMIT;
  }
  return n;
}
