// Routines of the compiler, the name binder and the lister that the program
// store calls. Their owners define them; until an owner's definition is
// linked in, a weak stand-in answers as below (see program_links.cc).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// CPL( (the line compiler): the string argument becomes a StatementImage
// (success or error form) in place. Stand-in: error 65535.
ValueCell* bif_cpl(ValueCell* top);

// Name binding of a StatementImage into g_cur_program, last list first;
// each removes its list from the image, the variable binder also the code
// length word, leaving line number, code and 0xF2. Stand-ins: an empty list
// needs no binding and is removed; any name gives error 65535.
void prog_bind_format_refs(ValueCell* top);
void prog_bind_function_refs(ValueCell* top);
void prog_bind_label_refs(ValueCell* top);
void prog_bind_variable_refs(ValueCell* top);

// Extends a cell holding line number, code and 0xF2 (the last bytes of the
// string work area) into a StatementImage with the names of g_cur_program
// (mode 0) or of the given name block (mode 1). Stand-in: error 65535.
ValueCell* stmt_attach_names(ValueCell* top, const uint8_t* names, uint32_t names_length, int mode);
// The lister core: the StatementImage on top becomes its ListedLine (a 3-byte
// header, then the line's text). Stand-in: error 65535.
ValueCell* lst_list_statement(ValueCell* top);

// The routines the store calls, through one table so that tests can put
// fakes in place (restore g_prog_links afterwards). The defaults are the
// routines declared above and the store's entries of
// language/program_positions.h, which ask the control stack once wired.
struct ProgramLinks {
  ValueCell* (*compile)(ValueCell* top);
  void (*bind_formats)(ValueCell* top);
  void (*bind_functions)(ValueCell* top);
  void (*bind_labels)(ValueCell* top);
  void (*bind_variables)(ValueCell* top);
  ValueCell* (*attach_names)(ValueCell* top, const uint8_t* names, uint32_t names_length, int mode);
  ValueCell* (*list_statement)(ValueCell* top);
  int (*frames_refer_to_line)(const uint8_t* record, uint16_t line);
  void (*shift_running_positions)(uint8_t* old_record, uint8_t* record, uint16_t line,
                                  int32_t delta);
};
extern ProgramLinks g_prog_links;
extern const ProgramLinks PROGRAM_LINKS_DEFAULT;

// TBL= translation of a string cell in place through the TABLE line named
// by g_opt_tbl (interpreter/tbl_translate.h).
ValueCell* exec_tbl_translate(ValueCell* top);
