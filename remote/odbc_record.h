// The record forms of an ODBC-linked channel: the record of its dictionary
// format (numbers and dates in their stored forms, as the program's
// variables and local files hold them) and its text image, in which each
// numeric field (storage code above 2) and date field (type code above 4)
// is written out as text of its text width (sql_text_width), text fields
// unchanged. Requests to the SQL mapper carry records and keys as text
// images (g_sql_image_codec).
//
// The format's record area (global variant) is the scratch of every
// conversion: FMT( reads a field's text from it, LETFMT stores a field's
// text there. Nothing here raises: a failed conversion returns 0 and the
// driver reports 0x40080000.
//
// A channel linked to a text table (OPEN with DLINK and TEXT) describes
// its records by the reserved format QKSV1: field 1 the key (the driver
// gives it the width key length - 1), fields 2 and 3 the two dates of the
// row; only those two dates are converted (the sql_text_* forms), the key
// and the text stay as they are.
#pragma once

#include <cstdint>
#include <string>

struct FormatBlock;

// One key of the channel's key table, built at open from the logical
// file's key descriptions; an in-memory table, in the order the driver
// fills it.
constexpr int ODBC_KEYS = 16;
constexpr int ODBC_KEY_SEGS = 16;
constexpr uint32_t ODBC_KEY_AREA = 144;
constexpr uint16_t ODBC_KEY_ALTERNATE = 0x0001;  // every key but key 0
constexpr uint16_t ODBC_KEY_CONVERTS = 0x8000;   // a numeric or date segment
struct OdbcKeySeg {
  uint16_t pos;    // in its record part: the field's position + start offset
  uint16_t len;
  uint16_t order;  // the key description's order byte
  uint16_t part;
  uint16_t field;  // data-name number, 1-based
  uint16_t start;  // offset in the field (start - 1), 0 whole field
};
struct OdbcKeyEntry {
  uint16_t flags;
  uint16_t nseg;
  char name[20];  // the key number in decimal
  OdbcKeySeg seg[ODBC_KEY_SEGS];
  uint16_t total;  // sum of the segment lengths
};

// ---- on buffers ---------------------------------------------------------------------
// Record (n bytes, brought to the format's record length first: padded
// with blanks or cut) to its text image: 1, or 0 when a field's text
// cannot be formed (an array without its occurrence count, a value FMT(
// refuses).
int sql_record_to_text(FormatBlock* f, const uint8_t* rec, uint32_t n, std::string* image);
// Text image to record: 1 or 0. With first_only, the image holds the
// first field only (the existence read) and the other fields keep the
// format's values. A date text of blanks only (a NULL column) gives a
// blank date: blanks, or 80 00 00 00 in a type-5 field of width 4.
int sql_record_from_text(FormatBlock* f, const uint8_t* image, uint32_t n, int first_only, std::string* rec);
// The key of `entry` taken from a stored record: each segment (its length,
// or the field's width when 0) from the segment's position, into out (144
// bytes, zero-filled past the key). The key length.
uint16_t sql_key_from_record(FormatBlock* f, const OdbcKeyEntry& entry, const uint8_t* rec, uint32_t n,
                             uint8_t* out);
// A stored key to its text form in place (key of *len bytes in a 144-byte
// area): for a key with ODBC_KEY_CONVERTS each numeric or date segment
// becomes its field's text; every other byte stays as it is (a control
// byte blanked would make the key name another row). 1, or 0 when a
// segment cannot be converted or the text would not fit.
int sql_key_to_text(FormatBlock* f, const OdbcKeyEntry& entry, uint8_t* key, uint16_t* len);

// ---- text-linked forms (f: the reserved format QKSV1) ------------------------------
// A record whose first bytes are the stored dates (fields 2 and 3, laid over
// them in that order) to its image: the dates' texts, then the rest of the
// record unchanged. 1, or 0 when the record is shorter than the two dates
// or a date's text cannot be formed.
int sql_text_record_to_text(FormatBlock* f, const uint8_t* rec, uint32_t n, std::string* image);
// A reply image (the key of `key` bytes, the dates' texts, the rest) to
// the record: the key, the stored dates, the rest. A date text of blanks
// only (NULL) gives a blank date. With first_only (the existence read)
// the image holds the key alone and is taken as it is. 1, or 0 when the
// image is cut short of its key or dates.
int sql_text_record_from_text(FormatBlock* f, uint32_t key, const uint8_t* image, uint32_t n, int first_only,
                              std::string* rec);
// The key of a text-linked record: byte 255 (the whole record), then the
// record's first key_len - 1 bytes (zero past its end), into out (144
// bytes, zero-filled past the key). key_len, or 0 when it is 0 or would
// not fit the key area.
uint16_t sql_text_key_from_record(const uint8_t* rec, uint32_t n, uint32_t key_len, uint8_t* out);

// ---- the driver's forms, on the working channel ----------------------------------
// On a text-linked channel (g_cur_chan_dlink_text) each takes its
// text-linked form above, f being QKSV1; the key table is not used and the
// key length is g_cur_key_len.
// The record after the key area of the I/O buffer (its 16-bit length
// before it) converted in place; the buffer grows as the record does.
int sql_odbc_record_to_text(FormatBlock* f);
// The key's width in a text-linked row: the channel's key length less its
// prefix byte (QKSV1's first field, whatever width the dictionary gave it).
uint32_t sql_odbc_text_key_width();
// The reply record of request `code` converted back in place (code 22:
// the first field only).
int sql_odbc_record_from_text(FormatBlock* f, int code);
// g_cur_key (g_cur_key_len bytes) to its text form.
int sql_odbc_key_to_text(FormatBlock* f, const OdbcKeyEntry& entry);
// The key `key_no` of the table from a record into g_cur_key: its length.
uint16_t sql_odbc_key_from_record(FormatBlock* f, const OdbcKeyEntry* table, int key_no, const uint8_t* rec,
                                  uint32_t n);
