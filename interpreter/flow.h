// Flow statements: GOTO/GOSUB in line, RETURN, ON, FOR/NEXT with the
// one-byte NEXT, WHILE/WEND, EXITTO, IF and the label statement; and the
// cursor moves they share.
//
// Frames keep positions as offsets from the program record's start, so a
// record that moves or grows keeps its loops (see control_stack_positions.cc
// for lines inserted or removed under running frames).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// Set while no trace is active: loop and return statements move the cursor
// themselves and decoding goes on at once; clear: they request a branch so
// that the fetch (and the trace) sees the move.
extern uint8_t g_trace_resync;
// PRM STACK= bytes of the control stack; the IPL reader sets it.
extern uint32_t g_ctl_stack_size;

// Handlers (main loop convention).
ValueCell* verb_for(ValueCell* top);
ValueCell* verb_next(ValueCell* top);
ValueCell* verb_on_goto(ValueCell* top);
ValueCell* verb_on_gosub(ValueCell* top);
ValueCell* verb_return(ValueCell* top);
ValueCell* verb_exitto(ValueCell* top);
ValueCell* verb_while(ValueCell* top);
ValueCell* verb_wend(ValueCell* top);
ValueCell* verb_if(ValueCell* top);
ValueCell* verb_label(ValueCell* top);

// The one-byte NEXT met by the decoder (g_code_ptr after the 0xA0): 1
// decodes on at g_code_ptr, 0 ends the line (a branch may be pending).
int exec_next_step_run(ValueCell* top);
// GOTO (0x36) and GOSUB (0x37) in line: `operand` points at 0xE0 or 0xA1
// and its 16-bit number. Returns where decoding goes on, or nullptr when a
// branch is pending.
uint8_t* exec_inline_goto_run(uint8_t* operand, uint8_t opcode);
// Continues after the code at `position` of the line at `line_offset`:
// fillers skipped; 0xF2 takes the next line, else the statement after the
// byte there.
void exec_loop_jump(uint32_t line_offset, uint8_t* position);
// Takes a line number or a negative label index from the top cell (0 or an
// undefined label: 21), requests a branch to it and pops the cell.
ValueCell* exec_set_branch_target(ValueCell* top);
// The line of a label (1-based index), 0 when it is not defined.
uint16_t exec_label_line(uint32_t label);
// Moves the cursor to the label's line, past its label prefix (21 when it
// is not defined); returns the code position there.
uint8_t* exec_jump_to_label(uint32_t label);

// Installs the main loop hooks of this file and of the recovery point and
// clears the flow and error state: for start-up and tests.
void exec_flow_session_reset();
