// Built-in functions that reach the data dictionary through names or field
// descriptors held in strings at run time: FMD( and FMT(, and the field
// descriptor functions PR0( to PR9( (PRA( lives with the record-text
// conversions, which the format load calls).
#pragma once

#include <cstdint>

#include "values/value_cell.h"

// ATR( name$, number, code: an attribute of an included format or of one
// of its data names, as text (41, 17, 161, 163, 169, 33).
ValueCell* bif_atr(ValueCell* top);
// The field position table of the format a VALUE_FORMAT_REF cell names
// (ATR( code 4 of that format, in the cell's variant): its bytes and
// length; null after raising 161.
const uint8_t* dict_format_positions(ValueCell* format_ref, uint32_t* length);

// FMD( name$, number, occurrence: the whole record of a format, or one data
// name's value as stored (dictionary state 3). The compiled call always
// supplies three cells.
ValueCell* bif_fmd(ValueCell* top);
// FMT( name$, number, occurrence : mask$: a data name's value as text,
// formatted by the mask ("DNM" and "DCM" stand for the data name's default
// edit masks without and with thousands separators).
ValueCell* bif_fmt(ValueCell* top);

// Field descriptor functions on FieldDescriptorPair strings: byte 0 the item
// size n, bytes 1..n the item entry, byte n+1 the attribute size m, then
// the DataNameAttr entry.
ValueCell* bif_pr0_handler(ValueCell* top);  // item table$, size, attr table$, size, item
ValueCell* bif_pr1_handler(ValueCell* top);  // pair$, selector 1..14
ValueCell* bif_pr2_handler(ValueCell* top);  // pair$, value blocks$, selector 0..9
// PR3( pair$, record$, mask table$, mask text$: the display text of the
// field. Also the field engine's entry for every field FPRINT shows: under
// the FPRINT statement byte a blank field sets the blank mark and every
// result is padded to the display width; in dictionary state 2 the
// attribute entry is the current data name and the record argument is the
// field itself.
ValueCell* bif_pr3_handler(ValueCell* top);
// Set by PR3( under FPRINT for a blank field (the engine shows it empty);
// cleared at each call.
extern uint8_t g_pr3_blank_mark;
ValueCell* bif_pr4_handler(ValueCell* top);  // pair$, text$: 0, 1 missing, 2 length
// PR5( pair$, text$: the text justified into the field (also called by
// PR3( for justified fields).
ValueCell* bif_pr5_handler(ValueCell* top);
ValueCell* bif_pr6_handler(ValueCell* top);  // pair$, text$: the numeric check
ValueCell* bif_pr7_handler(ValueCell* top);  // pair$, prompt layout$, mode
ValueCell* bif_pr8_handler(ValueCell* top);  // pair$, selector 1..13
ValueCell* bif_pr9_handler(ValueCell* top);  // compiled name lists$

// NUM(field, code [, scale]) and UPK(packed): the value core's readers
// (num_from_field_core, num_upk_core) under the session's error policy.
// While DUMP runs (the statement byte STMT_DUMP) or the dictionary fetches
// for formatting (its states 7 and 11), a read error comes back as the
// result value with g_result_is_error set; otherwise it is raised.
ValueCell* num_from_field(ValueCell* top);
ValueCell* bif_upk(ValueCell* top);
bool num_field_errors_reported();

// TFF( args..., selector$ (count cell on top): "C" cipher, "S"/"s"
// substitution, "D"/"E" URL decoding and encoding, "XO"/"XI" the tagged
// text of a format's current record.
ValueCell* bif_tff(ValueCell* top);
