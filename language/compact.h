// Compaction of a program's name tables before it is saved.
//
// Each routine works on g_cur_program: the names of its kind that no
// statement refers to are dropped (with their index-table entries), the
// remaining ones are numbered 1, 2, ... in table order, and every
// reference in the lines (and in the stored direct statement) is rewritten
// to the new number. The tables behind the lines are then rebuilt packed:
// variable names, label names, function names, format names, the global
// format bytes, and 4-aligned the function line table, the label table and
// the reference table. A list that becomes empty is removed (its header
// fields zeroed).
//
// Entries carry what a saved image needs: a label entry's 4 bytes hold the
// BE16 line of its definition and the BE16 offset of that line from the
// first line (0 when it does not fit in 16 bits); a function entry's 2
// bytes hold the BE16 line of its DEF.
//
// The variable names of a program that is active in more than one CALL
// level (a program calling itself) are left as they are: the outer
// activations hold its reference table by number.
//
// A reference whose number lies outside its table, or lists that do not
// agree with their counts, are error 30 (Program Checksum); nothing is
// changed then. Under the error guard the routine returns after recording
// the error.
#pragma once

#include <cstdint>

void prog_compact_variables();
void prog_compact_labels();
void prog_compact_functions();
void prog_compact_formats();
// The same for the format names, keeping also those that bind a format
// (a non-zero global byte) though no line refers to them: what goes are
// the names of formats deleted or never included, so that a full list
// takes new names again.
void prog_reclaim_format_names();
