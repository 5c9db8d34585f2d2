// Compiled statement images: a line's code standing alone with its four
// private name lists, so that it can be passed around as a string, listed,
// or bound into any program.
//
// StatementImage (a string value; every number big-endian):
//
//   SIZE  DESCRIPTION
//   2     line number (0 for a direct statement)
//   n     statement code, ending in 0xF2
//   2     code length: the bytes from the line number through the 0xF2
//   ...   variable list: entries {length byte, name}, then a 0 byte
//   2     variable list length (including its 0 byte)
//   ...   label list and its length, as the variable list
//   ...   function list (long user-function names) and its length
//   ...   format list (format and data names) and its length
//
// Name references in the code carry the 1-based position of their name in
// the list of their kind. Error form: line number, 0xF3, error number,
// BE16 column of the offending token counted from the first byte of the
// normalised text, the rest of the normalised text from its seventh byte,
// the BE16 length of the normalised text and four empty lists (00 00 01).
//
// Normalised source text: 00 00 00, the line number as five digits, a blank
// (or ":" in the append form) and the statement text.
#pragma once

#include <cstdint>

#include "values/value_cell.h"

constexpr uint32_t IMAGE_MIN_SIZE = 18;   // one-token code and four empty lists
constexpr uint32_t IMAGE_ERROR_TAIL = 14;  // code length and four empty lists

// Session switches read by normalisation.
extern uint8_t g_opt_upper;              // UPPER: letters outside quotes upper-cased

// Rewrites the string cell on top into normalised form, as the last string
// of the string work area. Errors 21 (empty text, number above 65534, NUL
// after a digit) and 33.
ValueCell* prog_normalise_line(ValueCell* top);

// CPL(: the string argument becomes its StatementImage (success or error
// form). Syntax errors do not raise.
ValueCell* bif_cpl(ValueCell* top);

// Extends a cell holding line number, code and 0xF2 (the last bytes of the
// string work area) into a StatementImage. Mode 0 takes the names of
// g_cur_program, mode 1 those of the given name block (a variable list,
// then sections FF FF labels, FF FE functions, FF FD formats, each with its
// BE16 length including its 4-byte header). Errors 30 and 33.
ValueCell* stmt_attach_names(ValueCell* top, const uint8_t* names, uint32_t names_length, int mode);
// The same reading the lists of `record` in mode 0.
ValueCell* stmt_attach_names_in(ValueCell* top, uint8_t* record, const uint8_t* names,
                                uint32_t names_length, int mode);

// Appends the private list of kind 1..3 (labels, functions, formats) to the
// image on top and renumbers its references; `section` is the given
// section in mode 1, ignored in mode 0.
void stmt_namelist_walk(ValueCell* top, const uint8_t* section, uint32_t section_length, int mode,
                        int kind);
void stmt_namelist_walk_in(ValueCell* top, uint8_t* record, const uint8_t* section,
                           uint32_t section_length, int mode, int kind);

// Calls fn(class_byte_position, number_position) for every name reference
// of `kind` (REF_VARIABLE .. REF_FORMAT) in code[0, end). For a format
// reference with a data name the callback runs a second time with the
// position of that number. The number is BE16 at number_position (for
// variables its low 13 bits). Returns false when the code is damaged.
template <class Fn>
bool img_for_each_ref(uint8_t* code, const uint8_t* end, int kind, Fn fn);

#include "language/image_walk.h"
