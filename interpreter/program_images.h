// PFP( and CPP(: building programs from compiled lines.
//
// ProgramNameLists (the string PFP( keeps up to date, and the name lists
// CPP( writes behind a program's lines), every number big-endian:
//
//   SIZE  DESCRIPTION
//   ...   variable names: entries {length byte, name}, then a 0 byte
//   then, each optional and in this order, a section
//   2     marker: FF FF labels, FF FE user functions, FF FD formats
//   2     section length, from the marker through its closing 0 byte
//   1     (formats only) number of names beginning with "#" or "%"
//   ...   entries {length byte, name, extra}: 4 extra bytes for a label
//         (line, offset of the line from the first line), 2 for a
//         function (line of its DEF); a 0 byte
//
// A name PFP( adds carries 00 00 FF FF (label) or FF FF (function) until
// CPP( fills in where it is defined.
//
// Program image produced by CPP( (what ADDR "name", image$ loads):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     0x40: the image carries name tables
//   1       1     0
//   2       2     number of variable names
//   4       4     offset of the name lists, counted from byte 12
//   8       1     tables present: 0x80 labels, 0x40 functions, 0x20 formats
//   9       1     0
//   10      2     length of the variable-name list
//   12      3     length of the image (from byte 12) through the name lists
//   15      8     program name
//   23      1     number of one-letter user functions
//   24      3*n   {key byte, line of its DEF}
//   ...           line records in line order, the line 65535 END
//                 (05 FF FF 34 F2) and the terminator 03 00 00
//   ...           the ProgramNameLists of the lines
#pragma once

#include <cstdint>
#include <vector>

#include "values/value_cell.h"

constexpr uint32_t NAME_LISTS_MAX = 32714;

// Merges the private name lists of the StatementImage `image` into `lists`
// (a well-formed ProgramNameLists) and renumbers the references of its
// code to the places of their names there; `code` receives the statement
// code (line number through 0xF2). An image in error form gives its code
// unchanged and leaves `lists` alone. 0, or the BASIC error: 30 a
// malformed image or name lists, 46 name lists over NAME_LISTS_MAX bytes.
// `lists` is unchanged after an error.
int pfp_merge_names(const uint8_t* image, uint32_t image_len, std::vector<uint8_t>* lists,
                    std::vector<uint8_t>* code);

// True when `lists` is a well-formed ProgramNameLists.
bool pfp_lists_valid(const std::vector<uint8_t>& lists);

// PFP( image$, names$: the statement code of the image, numbered against
// the name-list string variable, which receives the merged lists. Errors:
// 20 while a channel is current, 30 a malformed image or name lists, 46
// name lists too long, 33 no room.
ValueCell* bif_pfp(ValueCell* top);

// CPP( text$: 8 bytes of program name, then source lines, each preceded by
// its BE16 length; the result is the program image. Errors: 30 a length
// running past the end (or no 8-byte name), 19 a line number given twice,
// 21 a line without a number or a label defined twice, 24 a user function
// defined twice, 46 name lists too long, 33 no room, 160 format
// references that do not resolve.
ValueCell* bif_cpp(ValueCell* top);
