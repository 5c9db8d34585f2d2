// FMT( and LETFMT called from a driver on a format's record area, for the
// record conversions of the SQL-backed drivers (foreign file server and
// ODBC-linked files). Each call leaves the value stack, the string area
// and the working precision as it found them, so it may run inside an
// expression (the key functions), and never raises: a failure is false.
#pragma once

#include <cstdint>
#include <string>

// FMT( of data name n (element occ, 0 when not an array) of the format
// named `name` ("#NAME" or "%NAME"), with the working precision set to
// `precision` for the call (negative: as it is). False when FMT( raises or
// answers no text.
bool fmt_call_text(const std::string& name, uint32_t n, uint32_t occ, int precision, std::string* out);
// LETFMT's assignment to data name n (element occ) of block `b`, in its
// global ("#") or, with local, its local ("%") variant, the format named by
// its block rather than looked up by name: the conversions of a record's
// many fields know their format already.
struct FormatBlock;
bool fmt_call_assign_to(FormatBlock* b, bool local, uint32_t n, uint32_t occ, int precision, const uint8_t* text,
                        uint32_t len);
// FORMAT INCLUDE of the format `name` ("#NAME") as a logical file's open
// includes it (dictionary state 4), its block number into *block; or, with
// release, FORMAT DELETE of block *block as a logical file's close lets
// it go (state 5). The dictionary state and the OPT= text are put back
// after; false when FORMAT raised.
bool fmt_call_link(const std::string& name, uint8_t* block, bool release);

// A channel's own logical use of its format's global variant. FMT( and
// LETFMT address a format by its global ('#') name and the record
// conversions use that variant's record area as their scratch, while a
// DLINK channel without ALIAS= loads only the link variant. So the
// channel takes a use of the global variant at OPEN, as a logical file
// opened with ALIAS= does, and gives it back at CLOSE: a program need not
// include the format to reach a SQL table through either road, and may
// delete its own include while the channel is open.
struct FormatHold {
  uint8_t block;  // 0: nothing held
  char name[8];   // the format's name, checked before the use ends
};
// Takes the use (loading the variant when the program has not): false,
// with nothing held, when it cannot be had.
bool fmt_call_hold(FormatBlock* f, FormatHold* h);
// Ends the use, when the block still holds that format and a use of its
// global variant (the session's formats may have gone meanwhile).
void fmt_call_let_go(FormatHold* h);
