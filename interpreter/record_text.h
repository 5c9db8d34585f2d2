// Table-driven string conversions. RTD( and DTR(: delimited text laid out
// as a fixed-width record and fields of a record joined by the field
// separator, both driven by a field table of 4-byte entries {start u16 BE,
// length u16 BE}. TBL(: a byte translation through a mask and entries.
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

// RTD( text, table: each field of the text (cut at the separator, a zero
// byte ending the text) left-justified and blank-padded to its entry's
// length. A first entry {0,0} makes it lenient: long fields are cut, a
// short text leaves blank slots, text left over is ignored. Errors: 41
// malformed table, 1 a field too long or text left over, 46 a record over
// 65000 bytes, 33 no room.
ValueCell* bif_rtd(ValueCell* top);
// DTR( record, table: each field (start from 1) followed by the separator.
// Errors: 41 malformed table, 47 a field outside the record, 1 the last
// field does not end the record, 46 a result over 65000 bytes, 33 no room.
ValueCell* bif_dtr(ValueCell* top);
// DTR('s work on bytes: the fields of the record the table names, each
// followed by sep, into *out. 0 or DTR('s error (41, 47, 46, 1).
int rec_fields_joined(const uint8_t* record, uint32_t reclen, const uint8_t* table, uint32_t table_len,
                      uint8_t sep, std::string* out);
// TBL( text, table: the table is a string (its first byte the mask, the
// rest the entries) or a line number or label (-k) of the current program
// whose TABLE statement holds it. Each byte c becomes entry (c AND mask),
// or c AND mask itself when there is no such entry. Errors: 46 empty
// table, 45 no TABLE statement at the line or label, 41 another kind.
ValueCell* bif_tbl(ValueCell* top);
// PRA( attribute table, attribute size, occurrence records: the field table
// of a format's attribute entries (DataNameAttr: byte 0 stored length, byte
// 1 bit 0 field end, byte 4 bit 4 repeats and bit 6 absolute positions,
// bytes 11-12 the 1-based start). A repeating entry k takes its count and
// flag from the record {0xFE, k, BE16 count, flag}; flag 'Y' makes each
// occurrence a field of its own. Errors: 41 a size that is not an integer
// or a table that is not whole entries, 47 an entry of fewer than 13 bytes
// or an occurrence record cut short, 17 no occurrence record.
ValueCell* bif_pra(ValueCell* top);
// PRA('s walk over the bytes: 0 and the table in *out, or the error.
int rec_field_positions(const uint8_t* table, uint32_t n, int32_t size, const uint8_t* occ, uint32_t occ_len,
                        std::string* out);
