// The foreign-file channel driver (net_ffs_driver): what its files share.
// A channel of a table behind the foreign file server keeps an FfsChannel
// in its context (ChannelContext::foreign_keys): the fields of its format
// as the wire and the key table see them, the key table built from the
// open reply, the key in use and the position flags of the key-position
// machine (key_position.h).
//
// Invariants:
//  1. The FfsChannel belongs to the channel's context from a successful
//     open to the close; it is freed there, with the channel's foreign lock
//     nodes.
//  2. Every offset and length read from the server's reply is checked
//     against the key table, the format and the reply before it is used;
//     a violation is 0x40000001 with nothing written.
//  3. A key in its text form never passes the channel's 144-byte key area:
//     a key whose text would is refused (0x40000100) and left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interpreter/channel_types.h"
#include "remote/ffs_client.h"
#include "remote/ffs_format.h"
#include "remote/ffs_keys.h"
#include "remote/format_calls.h"
#include "remote/key_position.h"

struct FormatBlock;

constexpr ErrorFlagWord FFS_LINK_FAILED = ERRF_FAILED | ERRF_GENERAL;        // 0x40000001
constexpr ErrorFlagWord FFS_BAD_ARRAY = ERRF_FAILED | ERRF_ACCESS;           // 0x40000002
constexpr ErrorFlagWord FFS_BAD_OPTION = ERRF_FAILED | ERRF_PARAMETER;       // 0x40000010
constexpr ErrorFlagWord FFS_NO_KEY = ERRF_FAILED | ERRF_KEY;                 // 0x40000100
constexpr ErrorFlagWord FFS_NO_ROOM = ERRF_FAILED | ERRF_END_OF_RECORD;      // 0x40000200
constexpr ErrorFlagWord FFS_EOF = ERRF_FAILED | ERRF_END_OF_FILE;            // 0x40000400
constexpr ErrorFlagWord FFS_IN_USE = ERRF_FAILED | ERRF_BUSY;                // 0x40002000
constexpr ErrorFlagWord FFS_BAD_RECORD = ERRF_FAILED | ERRF_DATANAME_VALUE;  // 0x40080000
constexpr uint32_t FFS_TEXT_BUFFER = 100000;  // the I/O buffer of a text-linked channel
constexpr uint32_t FFS_TEXT_ITEMS_MAX = 65000;

// One field of the channel's format.
struct FfsConvField {
  uint16_t n;        // data-name number, 1-based
  uint16_t width;    // stored width of one element
  uint16_t count;    // elements (1 unless an array)
  uint16_t text;     // width of one element's text on the wire
  uint32_t at;       // offset in the record (fields end to end)
  uint32_t area_at;  // offset in the format's record area
  uint16_t part;     // record part, for the key table
  uint32_t part_at;  // offset in the part
  uint8_t numeric_kind;
  uint8_t date_kind;
  uint8_t full;  // travels at full width (CREATWDBATTR)
};

struct FfsChannel {
  FormatBlock* format = nullptr;
  std::vector<FfsConvField> fields;
  std::vector<FfsKeyEntry> keys;  // 100 entries, or 1 on a text-linked channel
  uint32_t rec_len = 0;           // the record: every field at its width
  int32_t key_no = 0;
  KeyPosState pos{};
  uint8_t text = 0;  // text-linked (OPEN with DLINK and TEXT)
  uint8_t text_block = 0;  // the block of QKSV1 the text-linked channel holds
  FormatHold held{};       // the channel's use of its format's global variant
  // Key 0 of the record last read, whatever key read it: what a REMOVE
  // without KEY= names the record by.
  uint8_t read_key0[FFS_KEY_AREA] = {};
};

// The channel's state, or null when the channel has none (not open here).
FfsChannel* ffs_channel();
// The key-position machine's pending words, process-wide.
extern KeyPosPending g_ffs_pending;

// ---- conversions (ffs_convert.cc) -------------------------------------------------
// Fields of a format in record order, their kinds and wire widths: false
// when a field has no descriptor or its array no occurrence count.
bool net_ffs_format_fields(FormatBlock* f, std::vector<FfsConvField>* out, uint32_t* rec_len);
// The record (n bytes, brought to the record length) in its wire form:
// fields as text (control bytes kept), compressed with 0x8A terminators
// when `compress`. False when a field's text cannot be had.
bool net_ffs_record_to_wire(const FfsChannel& ch, const uint8_t* rec, uint32_t n, bool compress,
                            std::string* out);
// A reply's wire form back to the record (the format's widths): false
// when it does not expand within the record or a text cannot be assigned.
// With first_only only the first field is taken (the rest stays blank).
bool net_ffs_record_from_wire(const FfsChannel& ch, const uint8_t* wire, uint32_t n,
                              bool first_only, std::string* rec);
// The key of the key in use in its text form, in place in `key` (a key
// area of 144 bytes holding *len bytes after `prefix` bytes): numeric and
// date segments become their fields' text. False (key untouched) when a
// text cannot be had or would not fit the key area.
bool net_ffs_key_to_wire(const FfsChannel& ch, const FfsKeyEntry& entry, uint8_t* key,
                         uint32_t* len, uint32_t prefix);
// The key `entry` of a record into out (144 bytes, zero past the key):
// its length.
uint32_t net_ffs_key_from_record(const FfsChannel& ch, const FfsKeyEntry& entry, const uint8_t* rec,
                                 uint32_t n, uint8_t* out);

// ---- the driver's parts -------------------------------------------------------------
void net_ffs_open();
void net_ffs_close();
void net_ffs_read();
void net_ffs_key_op(int which);
void net_ffs_record_position();
void net_ffs_write(uint16_t more);
void net_ffs_remove();
// The key length of the key in use (plus 2 on a text-linked channel).
uint32_t net_ffs_key_length(const FfsChannel& ch);

// ---- text-linked channels (ffs_text.cc) --------------------------------------------
// The dates of a text-linked record (fields 2 and 3 of QKSV1, `q`, stored
// over the record's first bytes; missing bytes are blank) to their 14
// characters each, the rest as it is; and back. False when a date cannot
// be converted (or, back, the text is shorter than both dates).
bool net_ffs_text_to_wire(FormatBlock* q, const uint8_t* rec, uint32_t n, std::string* out);
bool net_ffs_text_from_wire(FormatBlock* q, const uint8_t* wire, uint32_t n, std::string* rec);
// QKSV1 as the channel holds it, or null.
FormatBlock* net_ffs_text_format(const FfsChannel& ch);
// Includes QKSV1 for the channel as a logical file's open does (state 4);
// lets it go as a close does (state 5).
bool net_ffs_text_link(FfsChannel* ch);
void net_ffs_text_release(FfsChannel* ch);
// A text-linked record with its key (key_len bytes, no prefix byte) in
// wire form; a reply's record (the key, then the record) back.
bool net_ffs_text_record_to_wire(const FfsChannel& ch, const uint8_t* key, uint32_t key_len,
                                 const uint8_t* rec, uint32_t n, std::string* out);
bool net_ffs_text_record_from_wire(const FfsChannel& ch, const uint8_t* wire, uint32_t n,
                                   std::string* rec);
// The text of a read (the record `rec` after its key) and its further
// parts (request 44, until a reply carries none) into g_io_text_items for
// the string array that follows the read: 0 or the failure's status.
ErrorFlagWord net_ffs_text_parts(const FfsChannel& ch, const std::string& rec);
