// OptionClauses: the option-clause values of the current statement.
//
// In statement code each clause is its value's operand bytes followed by
// one option byte (0xB0-0xBF, or 0xB0-0xB6 with 0x8E for the second set),
// so the value is on top of the value stack when the option byte is
// decoded. exec_decode_option checks it, records it here and usually pops
// it; handlers read these words; exec_reset_statement clears them.
//
// A function-level ERR= or ERC= clause (written inside a function's
// argument list) covers exactly the next function call: the decoder clears
// both after every operator or function call (except in the guarded
// evaluation mode), and a built-in that succeeds clears the ERR= word.
// TBL= lives in the channel layer's g_opt_tbl and SEP= in its
// g_field_separator.
#pragma once

#include <cstdint>

#include "values/errors.h"
#include "values/value_cell.h"

constexpr uint32_t OPT_SRT_SIZE = 20;
constexpr uint32_t OPT_OPT_MAX = 512;
constexpr uint32_t OPT_DEV_MAX = 166;
constexpr uint32_t OPT_PWD_SIZE = 8;

extern int32_t g_opt_err_line;     // statement ERR=: line, or -label index
// The function-level ERR= word, g_opt_err_line_fn, is the value core's
// (values/errors.h): the built-ins clear it.
extern int32_t g_opt_erc_stmt;     // statement ERC=
extern int32_t g_opt_erc_fn;       // function-level ERC=
extern int32_t g_opt_end_line;     // END=
extern int32_t g_opt_dom_line;     // DOM=
extern int32_t g_opt_blk;          // BLK= 0..8388608 (not cleared per statement)
extern uint16_t g_opt_siz;         // SIZ= and ISZ= 0..65000
extern uint16_t g_opt_tim;         // TIM= seconds 0..32767
extern uint16_t g_opt_len;         // LEN= 0..32767
extern uint8_t g_opt_srt[OPT_SRT_SIZE];       // SRT= text, zero-filled
extern uint8_t g_opt_opt[OPT_OPT_MAX + 1];    // OPT= text and a zero
extern uint32_t g_opt_opt_len;                // its length + 1, 0 = none
extern uint8_t g_opt_dev[OPT_DEV_MAX + 1];    // DEV= text and a zero
extern uint32_t g_opt_dev_len;                // its length + 1
extern uint8_t g_opt_pwd[OPT_PWD_SIZE];       // PWD= key

extern uint8_t g_opts_present;  // an option the reset must clear was given
extern uint8_t g_opt_ind_given;
extern uint8_t g_opt_key_given;
extern uint8_t g_opt_tim_given;
extern uint8_t g_opt_srt_given;
extern uint8_t g_opt_opt_given;
extern uint8_t g_opt_edt_given;
extern uint8_t g_opt_pwd_given;
extern uint8_t g_opt_dev_given;

// The clock an empty PWD= key is made from (seconds); tests replace it.
extern uint32_t (*g_opt_clock)();

// The PWD= key made from the clock: its seconds twice, high byte first.
void exec_pwd_from_clock();

// Decodes the option byte at *pc (and a following 0x8E) against the value
// on top: records it, pops it unless the clause keeps it, advances *pc past
// the option bytes and returns the new top. A bad value leaves its error in
// *pending_error (the first one wins), raised by the main loop when the
// operand list ends. *ends_list is set for IOL=.
ValueCell* exec_decode_option(ValueCell* top, const uint8_t** pc, int* pending_error, bool* ends_list);

// The option part of the per-statement reset.
void exec_reset_options();
// With it, when the statement had option clauses, the dictionary's stage
// of the channel operation goes back to none (g_dict_state = 0); the
// dictionary installs it at start-up (apps/wiring.cc), and unwired it has
// no stage to clear.
extern void (*exec_reset_dict_state)();

// The option clauses of a statement, kept while another program runs
// inside it (an OOIO method, a link program) and put back afterwards.
struct OptionClauseSave {
  int32_t err_line, err_line_fn, erc_stmt, erc_fn, end_line, dom_line, tbl;
  uint16_t siz, tim, len;
  uint8_t srt[OPT_SRT_SIZE];
  uint8_t opt[OPT_OPT_MAX + 1];
  uint32_t opt_len;
  uint8_t dev[OPT_DEV_MAX + 1];
  uint32_t dev_len;
  uint8_t ind_given, key_given, tim_given, srt_given, opt_given, dev_given;
};
void exec_options_save(OptionClauseSave* s);
// Clears every clause, as a statement without any starts.
void exec_options_clear();
// Puts them back; the next statement's reset clears them again.
void exec_options_restore(const OptionClauseSave& s);
