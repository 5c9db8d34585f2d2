// OOIO methods: programs of the language acting as I/O methods of data
// files. A program's definitions are loaded from the keyed file "OOIOT0"
// (LOAD name,OPT="IOT", or PRM LOADTRIGGER at session start); a channel
// whose file has a definition interrupts OPEN, reads, writes, REMOVE and
// CLOSE, CALLs the resident program "OOIO" through the main loop's
// post-actions and finishes the operation from its answer in _OOIO$(0).
//
// The call protocol, elements of the system string array _OOIO$ (slot 5):
//   0  the answer: "X" skips the operation, "ERROR nnn" raises nnn (0 as
//      32767; above 65535 as 41), anything else continues
//   1  18-byte descriptor: statement byte, channel (BE16), file name (14,
//      blank-padded), access byte (2 IND=, 1 KEY=, else 0)
//   2  the definitions table, one 39-byte row per node in list order
//   3  channels open with methods: {channel BE16, 1-based row offset BE16},
//      newest first
//   4,5  read: key and record;  6,7  write: key and new record (5 the old
//      one);  remove: 6 the key, 5 the record
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// ---- definitions ---------------------------------------------------------------
// Each returns 0 or the BASIC error for the caller to raise (32767 stands
// for error 0).
// Loads the definitions of the program named in the cell from the
// "OOIOT0" file open on the current channel.
int chan_ooio_load(ValueCell* program_name);
// Frees the program's definitions; refused (32767) while one of them is in
// use by an open channel.
int chan_ooio_drop(ValueCell* program_name);
// PUB(2): the 8-character names of the programs with live definitions,
// each once, in load order, into `result`.
void chan_ooio_names(ValueCell* result);
// The 8-character logical name of the 'D' definition of a file name (OPEN
// without OPT= then opens it as DLINK), or null when there is none.
const uint8_t* chan_ooio_dlink_entry(const ValueCell* name);
// Forgets every definition and the call context (the session reset of
// unit tests; the allocator's sweep frees the blocks).
void chan_ooio_session_reset();

// ---- hooks -----------------------------------------------------------------------
// Each returns non-zero when the method program was started: the caller
// ends its statement and the completion finishes the operation.
// From the open tail, the new channel current and not yet saved; sets
// ooio_active when it starts the method.
int chan_ooio_on_open();
int chan_ooio_after_read();
int chan_ooio_before_write();
int chan_ooio_on_remove();
// From CLOSE of a channel marked ooio_active; closes it after the method.
int chan_ooio_on_close();
// Starts the CLOSE method of the next open channel that has one: 1 when
// started (the closing statement ends and runs again afterwards), 0 when
// none is left.
int chan_ooio_close_pending();
// Drops the innermost call context: a method program that ended otherwise
// than by EXIT (or END outside the console), or that could not be called.
void chan_ooio_restore();
// The same for a method program that ended by an error or could not be
// called: the interrupted statement's option clauses come back first, so
// that the error takes its ERR= branch.
void chan_ooio_abandon();

// The number of an "ERROR nnn" answer (also the link programs' answers):
// the digits at `text` up to the first non-digit, at most `len` bytes.
// 0..65535 as read; a larger number answers 65536, which no error word
// holds.
uint32_t chan_ooio_answer_number(const uint8_t* text, uint32_t len);
