// Helpers shared by the grammar engine, the syntax actions and the image
// builders; not part of the language library's interface.
#pragma once

#include <cstdint>

#include "language/syntax.h"

// Records an error number unless one is recorded already.
void syn_set_error(CompilerState* st, int error);
// Clears the action state and lays out the empty private name lists.
void syn_state_init(CompilerState* st);
// Opens an expression level (action 1's work). With `pending`, the next
// alternative's level test is due; without it, the level is logged at once
// (the engine's own opening for an action-first alternative).
bool syn_open_level(CompilerState* st, bool pending);
// Appends a level to the level log (error 35 when it is full).
bool syn_log_level(CompilerState* st, uint8_t level);
// Replaces `remove` bytes of the parsed text at pos by n bytes.
bool syn_replace_text(CompilerState* st, uint32_t pos, uint32_t remove, const uint8_t* insert, uint32_t n);

// ---- code output (syntax_actions.cc) ----------------------------------------
// Each appends after the room check (error 33 when the code would reach the
// name lists); every emitted byte marks the statement as having code and
// ends the "label definition just emitted" state.
bool syn_emit(CompilerState* st, uint8_t b);
bool syn_emit_bytes(CompilerState* st, const uint8_t* p, uint32_t n);
// Pushes n bytes as one block on the operator stack (error 35 when full).
bool syn_op_push_block(CompilerState* st, const uint8_t* p, uint32_t n);

// ---- name lists (syntax_names.cc) -------------------------------------------
void syn_names_init(CompilerState* st);
// Finds or appends a name in the list of `kind`: its number, or 0 with an
// error recorded.
int syn_names_add(CompilerState* st, int kind, const uint8_t* name, int n);
// The current token's text without blanks: its length (which may exceed
// max; only max bytes are copied).
int syn_token_name(const CompilerState* st, uint8_t* out, int max);
int syn_add_variable_name(CompilerState* st, const uint8_t* name, int n);
// Writes the variable reference of the current token (deferred on the
// operator stack for array and substring forms).
bool syn_variable_ref(CompilerState* st, bool by_reference);
// Find or append and write the number over the two bytes before the output
// position. False without an error recorded means refused.
bool syn_add_label_name(CompilerState* st, const uint8_t* name, int n);
bool syn_add_function_name(CompilerState* st, const uint8_t* name, int n);
// The format, format and data-name, or occurrence reference of the token.
bool syn_add_format_ref(CompilerState* st, bool by_reference);
