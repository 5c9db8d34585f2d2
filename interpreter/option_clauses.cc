// Option clauses: decoding the option bytes and the per-statement reset.
#include "interpreter/option_clauses.h"

#include <cstring>
#include <ctime>

#include "interpreter/channel.h"
#include "interpreter/cursor.h"

int32_t g_opt_err_line = 0;
int32_t g_opt_erc_stmt = 0;
int32_t g_opt_erc_fn = 0;
int32_t g_opt_end_line = 0;
int32_t g_opt_dom_line = 0;
int32_t g_opt_blk = 0;
uint16_t g_opt_siz = 0;
uint16_t g_opt_tim = 0;
uint16_t g_opt_len = 0;
uint8_t g_opt_srt[OPT_SRT_SIZE] = {};
// The extra byte here and in g_opt_dev holds a closing zero, and the matching length words count
// it: a three-byte OPT= gives a length of 4.
uint8_t g_opt_opt[OPT_OPT_MAX + 1] = {};
uint32_t g_opt_opt_len = 0;
uint8_t g_opt_dev[OPT_DEV_MAX + 1] = {};
uint32_t g_opt_dev_len = 0;
uint8_t g_opt_pwd[OPT_PWD_SIZE] = {};
// Tells exec_reset_options that there is more to clear than the error words. A clause that sets a
// word cleared only there must set this too, or its value would carry over into the next
// statement.
uint8_t g_opts_present = 0;
uint8_t g_opt_ind_given = 0;
uint8_t g_opt_key_given = 0;
uint8_t g_opt_tim_given = 0;
uint8_t g_opt_srt_given = 0;
uint8_t g_opt_opt_given = 0;
uint8_t g_opt_edt_given = 0;
uint8_t g_opt_pwd_given = 0;
uint8_t g_opt_dev_given = 0;

namespace {

uint32_t clock_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

constexpr uint8_t OP_FINPUT = 0x59, OP_INPUTEDT = 0x5F;

// The kind is tested first, so val_int is not applied to a cell that holds no integer.
bool int_in(const ValueCell* c, int64_t lo, int64_t hi) {
  return c->kind == VALUE_INT && val_int(c) >= lo && val_int(c) <= hi;
}
// A string value's length; a value of another kind counts as no string.
int64_t string_len(const ValueCell* c) { return c->kind == VALUE_STRING ? val_string_len(c) : -1; }

// Pops a string and gives its bytes back when they are the last ones in
// the work area.
ValueCell* pop_release(ValueCell* top) {
  // With low 100, high 5 and the area's top at 105 the text is the last one, and the top drops to
  // 100. If other text lies above it, the area is left alone, as cutting it would lose that text.
  if (top->kind == VALUE_STRING && top->low + top->high == g_strarea_top) g_strarea_top = top->low;
  return top + 1;
}

// Keeps the first error of the list. Decoding goes on after a failure, and later errors do not
// replace it.
void fail(int* pending, int err) {
  if (*pending == 0) *pending = err;
}

void no_dict_state() {}

}  // namespace

void (*exec_reset_dict_state)() = no_dict_state;

// The clock is read through a pointer, so a fixed time can be put in its place.
uint32_t (*g_opt_clock)() = clock_seconds;

// Writes the 32-bit time twice, high byte first, to fill eight bytes: 0x01020304 gives 01 02 03 04
// 01 02 03 04.
void exec_pwd_from_clock() {
  const uint32_t t = g_opt_clock();
  for (int half = 0; half < 8; half += 4) {
    g_opt_pwd[half] = static_cast<uint8_t>(t >> 24);
    g_opt_pwd[half + 1] = static_cast<uint8_t>(t >> 16);
    g_opt_pwd[half + 2] = static_cast<uint8_t>(t >> 8);
    g_opt_pwd[half + 3] = static_cast<uint8_t>(t);
  }
}

// Handles one option whose value, if it has one, is on top of the stack. The code pointer moves
// past the option bytes before any check, so the caller can go on to the next option after an
// error. Errors go into *pending and are not raised here. Returning top leaves the value for the
// statement itself; top + 1 drops it.
ValueCell* exec_decode_option(ValueCell* top, const uint8_t** pc, int* pending, bool* ends_list) {
  const uint8_t* p = *pc;
  uint8_t option = *p++;
  // A following 0x8E selects a second set of meanings for the same byte: 0xB0 alone is BLK=, while
  // 0xB0 0x8E is SRT=.
  bool second = *p == 0x8E;
  if (second) ++p;
  *pc = p;
  if (second) {
    switch (option) {
      case 0xB0: {  // SRT=
        int64_t n = string_len(top);
        // A value that is no string has length -1, so this one range test refuses it as well as an
        // empty or overlong text.
        if (n < 1 || n > OPT_SRT_SIZE) {
          fail(pending, 41);
          return pop_release(top);
        }
        std::memset(g_opt_srt, 0, sizeof g_opt_srt);
        std::memcpy(g_opt_srt, val_string_bytes(top), n);
        g_opts_present = g_opt_srt_given = 1;
        return pop_release(top);
      }
      case 0xB1: {  // OPT=
        int64_t n = string_len(top);
        if (n < 0 || n > OPT_OPT_MAX) {
          fail(pending, 46);
          return pop_release(top);
        }
        // An empty OPT= is accepted but counts as not given: neither the flag nor the buffer
        // changes.
        if (n > 0) {
          g_opts_present = g_opt_opt_given = 1;
          std::memcpy(g_opt_opt, val_string_bytes(top), n);
          g_opt_opt[n] = 0;
          g_opt_opt_len = static_cast<uint32_t>(n) + 1;
        }
        return pop_release(top);
      }
      case 0xB2: {  // EDT=: the value stays
        int64_t n = string_len(top);
        if (n < 0 || n > 5) {
          fail(pending, 41);
          return top;
        }
        g_opts_present = g_opt_edt_given = 1;
        return top;
      }
      case 0xB3: {  // SEP=
        int64_t n = string_len(top);
        if (n < 0 || n > 1) {
          fail(pending, 46);
          return top + 1;
        }
        // An empty SEP= selects no separator character: the byte 0.
        g_field_separator = n == 1 ? val_string_bytes(top)[0] : 0;
        return top + 1;
      }
      case 0xB4: {  // DEV=: the value stays
        int64_t n = string_len(top);
        if (n < 0 || n > OPT_DEV_MAX) {
          fail(pending, 46);
          return top;
        }
        g_opts_present = g_opt_dev_given = 1;
        std::memcpy(g_opt_dev, val_string_bytes(top), n);
        g_opt_dev[n] = 0;
        g_opt_dev_len = static_cast<uint32_t>(n) + 1;
        return top;
      }
      case 0xB5:    // ERC=
      case 0xB6: {  // function-level ERC=
        // The upper bound makes the value fit the 32-bit words it is stored in.
        if (!int_in(top, 0, INT32_MAX)) {
          fail(pending, 41);
          return top + 1;
        }
        (option == 0xB5 ? g_opt_erc_stmt : g_opt_erc_fn) = val_int(top);
        return top + 1;
      }
      default: fail(pending, 1); return top;
    }
  }
  switch (option) {
    case 0xB0:  // BLK=
      // Only shared-memory channels read BLK=; a data server has none and
      // drops the value unchecked.
      if (g_files_server_profile) return top + 1;
      if (!int_in(top, 0, 8388608)) {
        fail(pending, 41);
      } else {
        g_opt_blk = val_int(top);
        g_opts_present = 1;
      }
      return top + 1;
    case 0xB1: fail(pending, 1); return top + 1;  // BNK=
    case 0xB2: g_opt_dom_line = static_cast<int32_t>(top->low); g_opts_present = 1; return top + 1;
    case 0xB3: g_opt_end_line = static_cast<int32_t>(top->low); g_opts_present = 1; return top + 1;
    // Does not set g_opts_present: the reset clears the ERR= and ERC= words on every call,
    // whatever that flag says.
    case 0xB4: g_opt_err_line = static_cast<int32_t>(top->low); return top + 1;
    case 0xB5: g_opt_ind_given = g_opts_present = 1; return top;
    // Consumes no value; it only tells the caller that the option list is finished.
    case 0xB6: *ends_list = true; return top;
    case 0xB7:  // ISZ=
    case 0xB9:  // SIZ=
      if (!int_in(top, 0, 65000)) {
        fail(pending, 41);
      } else {
        g_opt_siz = static_cast<uint16_t>(val_int(top));
        g_opts_present = 1;
      }
      return top + 1;
    case 0xB8: g_opt_key_given = g_opts_present = 1; return top;
    case 0xBA: g_opt_tbl = static_cast<int32_t>(top->low); g_opts_present = 1; return top + 1;
    case 0xBB:  // TIM=
      g_opts_present = g_opt_tim_given = 1;
      if (!int_in(top, 0, 32767)) {
        fail(pending, 41);
        return top + 1;
      }
      g_opt_tim = static_cast<uint16_t>(val_int(top));
      // For these two opcodes TIM=0 counts as no time-out given. With any other opcode a zero
      // stays a given value. g_opts_present remains set, so the reset still runs in full.
      if (g_opt_tim == 0 && (g_stmt_opcode == OP_FINPUT || g_stmt_opcode == OP_INPUTEDT)) g_opt_tim_given = 0;
      return top + 1;
    case 0xBC: g_opt_err_line_fn = static_cast<int32_t>(top->low); return top + 1;
    case 0xBD:  // LEN=
      if (!int_in(top, 0, 32767)) {
        fail(pending, 41);
      } else {
        g_opt_len = static_cast<uint16_t>(val_int(top));
        g_opts_present = 1;
      }
      return top + 1;
    case 0xBE: {  // PWD=
      int64_t n = string_len(top);
      // An empty PWD= takes its bytes from the clock. Four to eight bytes are copied over a
      // cleared buffer, so a shorter text ends in zeros. Lengths 1 to 3, over 8, or a value that
      // is no string give 46.
      if (n == 0) {
        exec_pwd_from_clock();
      } else if (n >= 4 && n <= 8) {
        std::memset(g_opt_pwd, 0, sizeof g_opt_pwd);
        std::memcpy(g_opt_pwd, val_string_bytes(top), n);
      } else {
        fail(pending, 46);
        return top + 1;
      }
      g_opts_present = g_opt_pwd_given = 1;
      return top + 1;
    }
    case 0xBF: return top;  // ATR=: the value stays
    default: return top;
  }
}

// Runs between statements, so the common case must be cheap: the four error words are cleared and,
// if no other clause was seen, it returns. The text buffers keep their old bytes; their given
// flags, now 0, say that they do not count.
void exec_reset_options() {
  g_opt_err_line = g_opt_err_line_fn = g_opt_erc_stmt = g_opt_erc_fn = 0;
  if (!g_opts_present) return;
  g_opt_edt_given = g_opt_opt_given = g_opt_srt_given = g_opt_tim_given = 0;
  g_opt_pwd_given = g_opt_key_given = g_opt_ind_given = g_opt_dev_given = g_opts_present = 0;
  g_opt_len = g_opt_tim = g_opt_siz = 0;
  g_opt_tbl = g_opt_dom_line = g_opt_end_line = 0;
  g_io_status = 0;
  g_io_op = 0;
  g_io_op_flags = OpModifierBits{};
  exec_reset_dict_state();
}

// Copies the buffers whole, whatever the given flags say, so the restore can put them back without
// looking at lengths.
void exec_options_save(OptionClauseSave* s) {
  s->err_line = g_opt_err_line;
  s->err_line_fn = g_opt_err_line_fn;
  s->erc_stmt = g_opt_erc_stmt;
  s->erc_fn = g_opt_erc_fn;
  s->end_line = g_opt_end_line;
  s->dom_line = g_opt_dom_line;
  s->tbl = g_opt_tbl;
  s->siz = g_opt_siz;
  s->tim = g_opt_tim;
  s->len = g_opt_len;
  std::memcpy(s->srt, g_opt_srt, sizeof s->srt);
  std::memcpy(s->opt, g_opt_opt, sizeof s->opt);
  s->opt_len = g_opt_opt_len;
  std::memcpy(s->dev, g_opt_dev, sizeof s->dev);
  s->dev_len = g_opt_dev_len;
  s->ind_given = g_opt_ind_given;
  s->key_given = g_opt_key_given;
  s->tim_given = g_opt_tim_given;
  s->srt_given = g_opt_srt_given;
  s->opt_given = g_opt_opt_given;
  s->dev_given = g_opt_dev_given;
}

// Unlike the reset it does not look at g_opts_present, wipes the SRT=, OPT= and DEV= buffers too,
// and leaves the I/O status words and the dictionary hook alone.
void exec_options_clear() {
  g_opt_err_line = g_opt_err_line_fn = g_opt_erc_stmt = g_opt_erc_fn = 0;
  g_opt_end_line = g_opt_dom_line = g_opt_tbl = 0;
  g_opt_siz = g_opt_tim = g_opt_len = 0;
  std::memset(g_opt_srt, 0, sizeof g_opt_srt);
  std::memset(g_opt_opt, 0, sizeof g_opt_opt);
  g_opt_opt_len = 0;
  std::memset(g_opt_dev, 0, sizeof g_opt_dev);
  g_opt_dev_len = 0;
  g_opt_ind_given = g_opt_key_given = g_opt_tim_given = g_opt_srt_given = 0;
  g_opt_opt_given = g_opt_dev_given = 0;
}

void exec_options_restore(const OptionClauseSave& s) {
  g_opt_err_line = s.err_line;
  g_opt_err_line_fn = s.err_line_fn;
  g_opt_erc_stmt = s.erc_stmt;
  g_opt_erc_fn = s.erc_fn;
  g_opt_end_line = s.end_line;
  g_opt_dom_line = s.dom_line;
  g_opt_tbl = s.tbl;
  g_opt_siz = s.siz;
  g_opt_tim = s.tim;
  g_opt_len = s.len;
  std::memcpy(g_opt_srt, s.srt, sizeof s.srt);
  std::memcpy(g_opt_opt, s.opt, sizeof s.opt);
  g_opt_opt_len = s.opt_len;
  std::memcpy(g_opt_dev, s.dev, sizeof s.dev);
  g_opt_dev_len = s.dev_len;
  g_opt_ind_given = s.ind_given;
  g_opt_key_given = s.key_given;
  g_opt_tim_given = s.tim_given;
  g_opt_srt_given = s.srt_given;
  g_opt_opt_given = s.opt_given;
  g_opt_dev_given = s.dev_given;
  // The saved block has no copy of this flag. Setting it makes the next exec_reset_options clear
  // the restored clauses; with 0 it would return early and leave them to the following statement.
  g_opts_present = 1;
}
