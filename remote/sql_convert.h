// Conversions between the text image of a record and SQL values: field
// kinds and text widths, numbers and dates fetched from a row, and the
// dates bound as parameters.
//
// A field descriptor is the dictionary's attribute entry (dictionary.h,
// DataNameAttr): byte 0 stored width, byte 1 numeric kind and decimals
// nibble, byte 2 date type and entry rule, byte 4 flags, bytes 11-12 the
// position.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <string>

enum SqlColumnKind : uint8_t { SQL_KIND_TEXT = 0, SQL_KIND_NUMERIC = 1, SQL_KIND_DATE = 2 };

SqlColumnKind sql_column_kind(const uint8_t* desc);
// Width of the field's text in the text image.
uint16_t sql_text_width(const uint8_t* desc);
// Display width of a numeric field by its stored width, kind and decimals
// nibble (the mapper's own table; dict_field_width governs the image).
uint16_t sql_numeric_text_width(int width, int kind, int nibble);
// Decimals of a field: nibble - 1, -1 when none.
int sql_field_decimals(const uint8_t* desc);

// A number (decimal text: sign, digits, point) written as the field's text
// of `width` characters: right-aligned, blanks before it for text kinds and
// '0' for numeric kinds (the sign moved first), d fraction digits.
std::string sql_number_to_text(const char* number, const uint8_t* desc, int width);
// A number as decimal text from a fetched C value.
std::string sql_number_from_c(SQLSMALLINT c_type, const void* value, int decimals);
// A numeric field's text as the decimal text bound for it: blanks dropped,
// grouping commas dropped, blanks only -> "0". Empty on a text that is no
// number.
std::string sql_number_for_sql(const char* text, size_t len);

// Layout of a date type's six-character text: 0 MMDDYY, 1 DDMMYY,
// 2 YYMMDD, 3 YYDDD (five characters).
int sql_date_layout(int date_type);
// A fetched date as the field's text of `width` characters (blanks for a
// null or zero date).
std::string sql_date_to_text(const TIMESTAMP_STRUCT& ts, int date_type, int width);
// The century of a two-digit year by the window around the current year.
int sql_full_year(int yy);
// A date field's text as a timestamp: 1 ok, 0 blank (NULL), -1 not a date.
int sql_date_from_text(const char* text, size_t len, int date_type, TIMESTAMP_STRUCT* ts);
// The literal that Debug SQL shows for a date value ("" for none).
std::string sql_date_to_literal(const TIMESTAMP_STRUCT& ts, int width, SQLSMALLINT sql_type);
