// Trace and single-step (see trace.h).
#include "interpreter/trace.h"

#include <cstring>

#include "interpreter/channel_restore.h"
#include "interpreter/console.h"
#include "interpreter/cursor.h"
#include "interpreter/flow.h"
#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_listing.h"
#include "language/program_store.h"
#include "language/stmt_code.h"
#include "interpreter/stmt_copy.h"
#include "values/errors.h"
#include "values/values.h"

// Shows program lines and statements as they run and stops the program after a chosen number of
// steps. The trace hooks that trace_install sets print to g_trace_channel; the step hook runs
// after a statement, notes in g_next_line_no and g_next_stmt_offset where to go on, then either
// counts a step down or asks for the console. The console fetch calls the same hook with a null
// position, which shows the waiting statement. The console's step commands and the trace
// statements change both state records and call trace_sync, without which the main loop's flags
// would stay stale.
TraceState g_trace_live{};
TraceState g_trace_config{};
uint16_t g_trace_channel = 0;
uint8_t g_trace_console = 0;
uint8_t g_con_resume = 0;

namespace {

constexpr uint8_t OP_LABEL = 0x6B;

// os_wait_pumping gets hundredths of a second: a delay of 3 becomes 300.
void wait_seconds(uint16_t seconds) { os_wait_pumping(static_cast<int>(seconds) * 100); }

// Selects `channel` for the scope of `restore`; a failed selection is
// raised with the previous channel already current again.
void select_or_raise(ChannelRestore& restore, uint16_t channel) {
  const int err = restore.select(channel);
  if (err != 0) err_raise(err);
}

// f runs once on each record, so its result must depend only on the record it is given; the two
// may differ. A change made to the live record alone is lost at the next trace_reload_live.
template <typename F>
void both(F f) {
  f(&g_trace_live);
  f(&g_trace_config);
}

// A first byte of 0 marks a long record whose size follows as a big-endian word, otherwise that
// byte is the size itself. For example 00 01 2C is a record of 300 bytes with a 5-byte header.
uint32_t record_header_size(const uint8_t* rec) { return rec[0] == 0 ? 5 : 3; }
uint32_t record_size(const uint8_t* rec) {
  return rec[0] == 0 ? (static_cast<uint32_t>(rec[1]) << 8 | rec[2]) : rec[0];
}

// Shows the statement where the next step starts.
void show_next_position() {
  if (g_cur_program == nullptr || g_next_line_no == 0) return;
  uint16_t line = g_next_line_no;
  // An offset of -1 means the position is behind the whole line, so the search goes on at the next
  // number. LINE_LAST has no successor and ends it.
  if (g_next_stmt_offset == -1) {
    if (line == LINE_LAST) return;
    ++line;
  }
  const uint32_t line_offset = prog_find_line(line);
  uint8_t* rec = g_cur_program + line_offset;
  const uint16_t found = prog_record_line(rec);
  // The stored offset belongs to one particular line. When the lookup lands on a record with
  // another number, the offset means nothing there and the display starts at that record's first
  // statement.
  uint32_t stmt = g_next_stmt_offset > 0 && found == line ? static_cast<uint32_t>(g_next_stmt_offset) : 0;
  if (stmt != 0 && rec[stmt] == 0xF2) {
    // The position is the end of its line: the step starts on the next one.
    if (line == LINE_LAST) return;
    const uint32_t next = prog_find_line(static_cast<uint16_t>(line + 1));
    rec = g_cur_program + next;
    stmt = 0;
  }
  const uint16_t shown = prog_record_line(rec);
  if (stmt == 0) {
    stmt = record_header_size(rec);
    if (rec[stmt] >= 0xB0 && rec[stmt] != 0xF3) ++stmt;
  }
  // A skip block (the ELSE part of a THEN part that ran) is passed over.
  if (rec[stmt] == 0xE2 && stmt + 1 < record_size(rec)) {
    // After 0xE2 the length is one byte if 0xEB follows, else a big-endian word behind one more
    // byte. With E2 EB 0A at offset 20, the next statement is at 20 + 3 + 10 = 33. A zero length,
    // or a target outside the record, leaves the position on the block itself.
    const uint8_t* p = rec + stmt;
    uint32_t len = p[1] == 0xEB ? p[2] : (static_cast<uint32_t>(p[2]) << 8 | p[3]);
    uint32_t after = stmt + (p[1] == 0xEB ? 3 : 4) + len;
    if (len != 0 && after < record_size(rec)) stmt = after;
  }
  dbg_show_statement(rec + stmt, 0, shown);
}

void trace_line_hook() { dbg_show_line_channel(g_trace_channel); }

void trace_statement_hook() {
  // Called before the statement is decoded: the statement starts at the
  // decoder's position.
  if (g_code_ptr != nullptr && g_cur_program != nullptr && g_line_no != 0) {
    // The display wants an offset within the record, so it is taken from the decoder's pointer.
    // Without a program line to measure from, the other branch shows the current statement.
    const uint8_t* rec = g_cur_program + g_line_offset;
    dbg_trace_statement_in(g_trace_channel, g_cur_program, g_line_no, static_cast<uint32_t>(g_code_ptr - rec),
                           g_line_offset, 0, 0);
  } else {
    dbg_trace_statement_current(g_trace_channel, 0);
  }
  // The delay belongs to a partial trace with no steps left to count, and is dropped when the
  // console is about to be entered anyway.
  if ((g_trace_live.step_mode & STEP_PARTIAL) && trace_step_count(g_trace_live) == 0 && !g_enter_console &&
      trace_delay(g_trace_live) != 0) {
    g_trace_delay_wait(trace_delay(g_trace_live));
  }
}

// "DELAY=" value: a plain decimal number; 26 when it is not one, 41 when
// it is not a whole number from 0 to 15.
int read_delay(const uint8_t* t, uint32_t n, uint16_t* out) {
  uint32_t i = 0;
  uint32_t whole = 0;
  bool digits = false;
  bool fraction = false;
  while (i < n && t[i] >= '0' && t[i] <= '9') {
    // Accumulation stops once the value reaches 100000, so a long run of digits cannot wrap round
    // into the valid range.
    if (whole < 100000) whole = whole * 10 + static_cast<uint32_t>(t[i] - '0');
    digits = true;
    ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && t[i] >= '0' && t[i] <= '9') {
      // Zeros after the point are harmless: "3.0" gives 3, while "3.5" is refused with 41.
      if (t[i] != '0') fraction = true;
      digits = true;
      ++i;
    }
  }
  // Form is judged before range, so "20x" gives 26 and "20" gives 41. A lone "." has no digits and
  // gives 26 too.
  if (!digits || i != n) return 26;
  if (fraction || whole > 15) return 41;
  *out = static_cast<uint16_t>(whole);
  return 0;
}

// The whole word must match one of the two spellings, in upper case.
bool word_is(const uint8_t* w, uint32_t n, const char* a, const char* b) {
  const uint32_t la = static_cast<uint32_t>(std::strlen(a));
  const uint32_t lb = static_cast<uint32_t>(std::strlen(b));
  return (n == la && std::memcmp(w, a, la) == 0) || (n == lb && std::memcmp(w, b, lb) == 0);
}

bool word_starts(const uint8_t* w, uint32_t n, const char* a, uint32_t* skip) {
  const uint32_t la = static_cast<uint32_t>(std::strlen(a));
  if (n < la || std::memcmp(w, a, la) != 0) return false;
  *skip = la;
  return true;
}

// One SETTRACEMODE word applied to both states: 0, or the error to raise.
int apply_mode_word(const uint8_t* w, uint32_t n) {
  uint32_t skip = 0;
  if (word_is(w, n, "FULL", "F")) {
    // FULL also converts a partial trace that is already running, and clearing step_mode drops
    // single-stepping with it. PARTIAL converts the other way but keeps the single-step bit.
    both([](TraceState* s) {
      s->partial = 0;
      if (s->step_mode & STEP_PARTIAL) {
        s->step_mode = 0;
        s->full_trace = 1;
      }
    });
  } else if (word_is(w, n, "PARTIAL", "P")) {
    both([](TraceState* s) {
      s->partial = 1;
      if (s->full_trace) {
        s->step_mode |= STEP_PARTIAL;
        s->full_trace = 0;
      }
    });
  } else if (word_is(w, n, "SKIPCALLS", "SC")) {
    both([](TraceState* s) { s->skip_calls = 1; });
  } else if (word_is(w, n, "SKIPGOSUBS", "SG")) {
    both([](TraceState* s) { s->skip_gosubs = 1; });
  } else if (word_starts(w, n, "DELAY=", &skip) || word_starts(w, n, "D=", &skip)) {
    uint16_t delay = 0;
    const int err = read_delay(w + skip, n - skip, &delay);
    if (err != 0) return err;
    both([delay](TraceState* s) {
      s->delay[0] = static_cast<uint8_t>(delay >> 8);
      s->delay[1] = static_cast<uint8_t>(delay);
    });
  } else {
    // An empty word ends here as well, so a doubled or trailing '|' is an error.
    return 17;
  }
  return 0;
}

}  // namespace

void (*g_trace_delay_wait)(uint16_t) = wait_seconds;

// The count is held as two bytes, high byte first, which keeps the record free of alignment
// padding: 0x01 0x2C is 300.
uint16_t trace_step_count(const TraceState& s) {
  return static_cast<uint16_t>(s.step_count[0] << 8 | s.step_count[1]);
}
void trace_set_step_count(TraceState* s, uint16_t n) {
  s->step_count[0] = static_cast<uint8_t>(n >> 8);
  s->step_count[1] = static_cast<uint8_t>(n);
}
uint16_t trace_delay(const TraceState& s) { return static_cast<uint16_t>(s.delay[0] << 8 | s.delay[1]); }

void trace_sync() {
  g_trace_full = g_trace_live.full_trace;
  // Only the single-step bit is passed on, so that a partial trace by itself does not make the
  // main loop step.
  g_step_mode = g_trace_live.step_mode & STEP_SINGLE;
  g_trace_partial = (g_trace_live.step_mode & STEP_PARTIAL) ? 1 : 0;
}

void trace_reload_live() {
  // Whatever was set in the live record alone, such as show_next from dbg_step_state_run, does not
  // survive this copy.
  g_trace_live = g_trace_config;
  trace_sync();
}

void trace_set_display_flags(uint8_t bits) {
  // The display flags are not mirrored into the main loop, so no trace_sync is needed here.
  both([bits](TraceState* s) { s->display_flags |= bits; });
}

void trace_clear_display_flags(uint8_t bits) {
  both([bits](TraceState* s) { s->display_flags &= static_cast<uint8_t>(~bits); });
}

// The partial choice, delay and skip settings stay, so a later SETTRACE still starts the kind of
// trace that was chosen.
void trace_clear_debug_state() {
  both([](TraceState* s) {
    s->full_trace = 0;
    s->debug_flags = 0;
    s->step_mode = 0;
  });
  trace_sync();
}

void trace_reset() {
  g_trace_live = TraceState{};
  g_trace_config = TraceState{};
  g_trace_channel = 0;
  g_trace_console = 0;
  g_con_resume = 0;
  g_trace_resync = 1;
  trace_sync();
}

void trace_install() {
  dbg_trace_line = trace_line_hook;
  dbg_trace_statement = trace_statement_hook;
  dbg_step_state = dbg_step_state_run;
  con_step_command = con_step_command_run;
}

// The 0 returned after a raised error looks the same as "00"; a caller that goes on after
// err_raise must check the error state.
int parse_two_digits(const uint8_t* text) {
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
    err_raise(20);
    return 0;
  }
  return (text[0] - '0') * 10 + (text[1] - '0');
}

// ---- displays ----------------------------------------------------------------------------

void dbg_show_line_channel(uint16_t channel) {
  if (g_cur_program == nullptr || prog_header(g_cur_program)->protected_flag) return;
  // The comparison is with the exact value, not a bit test: once the second flag is added it no
  // longer matches, so the stop happens once. The line is not listed in that case.
  if (g_trace_live.debug_flags == TRACE_DEBUG_STOP_PENDING) {
    g_trace_live.debug_flags = TRACE_DEBUG_STOP_PENDING | TRACE_DEBUG_SHOW_AT_CONSOLE;
    g_trace_live.full_trace = 0;
    g_enter_console = 1;
    trace_sync();
    return;
  }
  const bool windows = g_trace_windows_active(channel);
  if (windows) g_trace_write(channel, reinterpret_cast<const uint8_t*>("\x1bWO"), 3);
  {
    // The inner block ends the channel selection before the closing sequence is written, which
    // names its channel itself.
    ChannelRestore restore;
    select_or_raise(restore, channel);
    exec_list_lines(g_line_no, 0);
  }
  if (windows) g_trace_write(channel, reinterpret_cast<const uint8_t*>("\x1bWN"), 3);
}

void dbg_show_statement(const uint8_t* position, uint8_t, uint16_t line) {
  if (g_cur_program == nullptr || position == nullptr) return;
  const uint32_t line_offset = prog_find_line(line);
  const uint8_t* rec = g_cur_program + line_offset;
  // A position outside the line's record would give a meaningless offset, so nothing is shown.
  if (position < rec || position >= rec + record_size(rec)) return;
  dbg_trace_statement_in(g_trace_channel, g_cur_program, line, static_cast<uint32_t>(position - rec), line_offset,
                         0, 0);
  // Unlike trace_statement_hook, this does not look at g_enter_console.
  if ((g_trace_live.step_mode & STEP_PARTIAL) && trace_step_count(g_trace_live) == 0 &&
      trace_delay(g_trace_live) != 0) {
    g_trace_delay_wait(trace_delay(g_trace_live));
  }
}

void dbg_step_state_run(const uint8_t* position, uint8_t end_byte) {
  if (position == nullptr && end_byte == 0 && g_console_mode) {
    // The console fetch: the next step's statement, once.
    if (g_trace_live.show_next) {
      // Cleared before the display, so that an error raised while listing does not make the
      // statement due again.
      g_trace_live.show_next = 0;
      show_next_position();
    }
    return;
  }
  // The console's own direct statements (RUN, a typed GOTO) are not steps,
  // and EXECUTE is one step with the direct statement it stored: its return
  // position in g_next_line_no must survive until that statement ran.
  if (g_stmt_opcode == OP_LABEL || g_line_no == 0 || g_execute_pending) return;
  // With a branch pending, the statement has already set its own target, which must not be
  // overwritten.
  if (!g_branch_pending) {
    g_next_line_no = g_line_no;
    const uint8_t* rec = g_cur_program + g_line_offset;
    // The decoder may stand behind the line's final 0xF2 already.
    if (position == nullptr || end_byte == 0xF2 || end_byte == 0xE2 || position >= rec + record_size(rec) - 1) {
      // The next line by its own number, so that the continuation does not
      // depend on looking up a line that does not exist.
      if (g_line_no != LINE_LAST) {
        g_next_line_no = prog_record_line(rec + record_size(rec));
        g_next_stmt_offset = 0;
      } else {
        // show_next_position reads this as nothing left to show.
        g_next_stmt_offset = -1;
      }
    } else {
      g_next_stmt_offset = static_cast<int32_t>(position - (g_cur_program + g_line_offset));
    }
  }
  const uint16_t count = trace_step_count(g_trace_live);
  if (count != 0) {
    trace_set_step_count(&g_trace_live, static_cast<uint16_t>(count - 1));
    // The configured count follows the live one, otherwise a reload would bring back steps already
    // taken.
    trace_set_step_count(&g_trace_config, static_cast<uint16_t>(count - 1));
    return;
  }
  // Stop: the console shows where the next step starts; the line is left
  // so that RUN continues through the pending branch.
  g_trace_live.show_next = 1;
  g_enter_console = 1;
  g_program_stopped = 0;
  g_branch_pending = 0;
  g_code_ptr = nullptr;
}

// ---- the console's "." and ";n" -------------------------------------------------------------

void con_step_command_run(const uint8_t* text, uint32_t n) {
  const uint8_t stopped_in_line = TRACE_DISPLAY_CONSOLE_GOTO | TRACE_DISPLAY_ESCAPE_STMT;
  prog_restore_next_opcodes();
  g_trace_resync = 0;
  if (n == 1 && text[0] == '.') {
    both([](TraceState* s) {
      s->full_trace = 1;
      s->step_mode = 0;
      s->show_next = 0;
      trace_set_step_count(s, 0);
    });
    trace_sync();
    // With either flag set, the position is displayed right here and RUN is not requested. The
    // flags are used up in both records, so the next step command goes through g_con_resume.
    if (g_trace_live.display_flags & stopped_in_line) {
      both([=](TraceState* s) { s->display_flags &= static_cast<uint8_t>(~stopped_in_line); });
      dbg_show_line_channel(g_trace_channel);
      return;
    }
    g_con_resume = 1;
    return;
  }
  uint32_t steps = 1;
  if (n > 1) {
    steps = 0;
    // The bytes are not checked, so the caller must pass digits after the ";". The loop stops as
    // soon as the number passes 65535, before it can overflow.
    for (uint32_t i = 1; i < n && steps <= 65535; ++i) steps = steps * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  // A count of 0 or one too large leaves both trace records as they were.
  if (steps < 1 || steps > 65535) return;
  both([steps](TraceState* s) {
    s->full_trace = 0;
    s->step_mode = STEP_SINGLE;
    // The stop comes when the count is already 0, so one less is stored: ";3" stores 2, two
    // statements count it down and the third stops.
    trace_set_step_count(s, static_cast<uint16_t>(steps - 1));
  });
  trace_sync();
  if (g_trace_live.display_flags & stopped_in_line) {
    both([=](TraceState* s) { s->display_flags &= static_cast<uint8_t>(~stopped_in_line); });
    show_next_position();
    return;
  }
  g_con_resume = 1;
}

// ---- statements ----------------------------------------------------------------------------

ValueCell* verb_settrace(ValueCell* top) {
  const uint16_t channel = g_channel_no;
  ChannelRestore restore;
  // Selecting the channel first proves it usable before any trace state changes; a failure leaves
  // the earlier trace in force.
  select_or_raise(restore, channel);
  both([](TraceState* s) {
    if (s->partial) {
      s->step_mode = STEP_PARTIAL;
    } else {
      s->full_trace = 1;
    }
  });
  if (channel == 0) g_trace_console = 1;
  prog_restore_next_opcodes();
  g_trace_resync = 0;
  g_trace_channel = channel;
  trace_sync();
  return top;
}

ValueCell* verb_endtrace(ValueCell* top) {
  both([](TraceState* s) { s->full_trace = 0; });
  // While counted steps remain, the partial trace and its channel are kept and only the full trace
  // ends.
  if (trace_step_count(g_trace_live) == 0) {
    both([](TraceState* s) { s->step_mode &= static_cast<uint8_t>(~STEP_PARTIAL); });
    g_trace_channel = 0;
    if (!g_escape_pending) g_trace_resync = 1;
    g_trace_console = 0;
  }
  trace_sync();
  return top;
}

ValueCell* verb_settracemode(ValueCell* top) {
  if (top->kind != VALUE_STRING) {
    err_raise(41);
    return top;
  }
  // Words take effect one by one, so both records are kept to undo the earlier words when a later
  // one is bad.
  const TraceState saved_live = g_trace_live;
  const TraceState saved_config = g_trace_config;
  // The skip options last until the next successful SETTRACEMODE, which must name them again; the
  // partial choice and the delay stay unless a word changes them.
  both([](TraceState* s) {
    s->skip_calls = 0;
    s->skip_gosubs = 0;
  });
  const uint8_t* t = val_string_bytes(top);
  const uint32_t n = val_string_len(top);
  uint32_t start = 0;
  // Running to i == n lets the end of the string close the last word: "P|D=5" gives words of
  // length 1 at 0 and length 3 at 2.
  for (uint32_t i = 0; i <= n; ++i) {
    if (i < n && t[i] != '|') continue;
    const int err = apply_mode_word(t + start, i - start);
    if (err != 0) {
      g_trace_live = saved_live;
      g_trace_config = saved_config;
      trace_sync();
      err_raise(err);
      return top;
    }
    start = i + 1;
  }
  trace_sync();
  // The operand is popped on success, while the error paths leave it on the stack.
  return top + 1;
}
