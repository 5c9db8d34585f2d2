// Linking variable names between programs: a program that shares its
// caller's variables (ENTER without parameters) takes the caller's
// bindings when it enters, and gives the caller the variables it created
// when it returns.
//
// A program record keeps its variable names in one list {length, name}...0
// and one reference-table entry {u16 slot, u16 name offset} per name (the
// entry's index is the variable number the statement code uses). Linking
// a name the target lacks appends it to both, so the record grows: every
// routine here that may grow a record returns where the record now lies
// (the work program and workspace nodes follow the move).
#pragma once

#include <cstdint>

// Gives `target` the bindings of `source`: for every name of the source
// bound to a slot, the target's entry of the same name takes that slot; a
// name missing in the target is appended to it. When the target is the work
// program the symbol-name table follows (var_rebind_name). Unbound names of
// the source leave the target alone. Returns the target record; 33 when it
// cannot grow.
uint8_t* var_link_program_names(const uint8_t* source, uint8_t* target);
// The same with the session's symbol-name table as the source.
uint8_t* var_link_session_names(uint8_t* image);
// Opens `bytes` at the end of the variable-name list of `image` (in front
// of its closing 0): the later name lists move up by `bytes`, the index
// tables behind them by as much as keeps them 4-aligned. The record must
// have the room. Returns the offset of the opened bytes.
uint32_t prog_shift_name_tables(uint32_t bytes, uint8_t* image);
// Points the symbol-name entry of `name` at `slot`, enters the name when it
// has none, or removes the entry when `slot` is 0.
void var_rebind_name(const uint8_t* name, uint32_t len, uint16_t slot);
