// Reference tables: binding a statement image's private name lists into
// the lists and index tables of g_cur_program.
//
// Program lists (offsets, counts and lengths in the ProgramHeader; tables
// in native byte order):
//   variables   entries {length byte, name}, 0; reference table entry k
//               {16-bit symbol index, 16-bit offset of the name from
//               var_names_offset} belongs to variable number k
//   labels      FF FF, BE16 list length, entries {length, name, 4 zero
//               bytes}, 0; label table entries {32-bit line, 32-bit offset
//               of the line from first_line_offset}
//   functions   FF FE, BE16 length, entries {length, name, 2 zero bytes},
//               0; function line table: one 16-bit line per name
//   formats     FF FD, BE16 length, count of global names ("#"/"%"),
//               entries {length, name}, 0; then one byte per global name
// Each bind takes the last list of the image, binds it and removes it with
// its length word (the variable bind also the code length word), so that
// after the four the image is line number, code and 0xF2.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

void prog_bind_format_refs(ValueCell* top);
void prog_bind_function_refs(ValueCell* top);
void prog_bind_label_refs(ValueCell* top);
void prog_bind_variable_refs(ValueCell* top);
// Adds a format name to the work program's list unless it is there; false
// after a raised error (37, 38, 33). The program record may move.
bool prog_add_format_name(const uint8_t* name, uint32_t len);

// The symbol index recorded for a new variable name: the index in the
// sorted symbol table of the variable store, or the negative insertion
// position while the name has no symbol. The wiring installs the variable
// store's own search of its symbol table (var_symbol_lookup,
// interpreter/var_store.h); unwired, no name has a symbol (-1). Tests may
// put a fake in place.
extern int32_t (*g_ref_symbol_lookup)(const uint8_t* name, uint32_t len);

constexpr uint32_t NAME_LIST_LIMIT = 65000;
constexpr uint32_t VAR_REFS_LIMIT = 4090;
constexpr uint32_t LABEL_ENTRY_MAX = 37;  // length byte, 32 characters, 4 zero bytes
constexpr uint32_t GLOBAL_FORMATS_MAX = 255;
constexpr uint32_t FORMATS_MAX = 256;
