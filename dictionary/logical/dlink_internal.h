// Shared by the handlers of a DLINK channel's record operations: the view
// of one operation and the internal driver calls on either side.
//
// Side 0 is the data file (the channel's working copy), side 1 the sort
// file (the second working copy). Every internal call lays the I/O buffer
// out for the key length of the side it runs on; the statement's own
// layout uses the channel's key area (the larger of the two).
#pragma once

#include <cstdint>
#include <string>

#include "files/files.h"

struct LogicalFileEntry;

constexpr ErrorFlagWord DLINK_NO_KEY = ERRF_FAILED | ERRF_ACCESS;
constexpr ErrorFlagWord DLINK_KEY_NOT_FOUND = ERRF_FAILED | ERRF_KEY;
constexpr ErrorFlagWord DLINK_END_OF_FILE = ERRF_FAILED | ERRF_END_OF_FILE;
constexpr uint8_t DLINK_PAIR = 0x01;  // the data file is an MSORT or SISAM pair
constexpr uint8_t DLINK_OUT_OF_STEP = 0x40;
constexpr int DLINK_RECORD_DIGITS = 6;
// A keyed channel's data-file key beyond its primary key: the 0xFF and
// the suffix of a whole record's key.
constexpr uint32_t DLINK_WHOLE_SUFFIX = 4;  // a record number standing for the primary key

// One operation's view of the channel.
struct DlinkOp {
  const LogicalFileEntry* entry;
  const uint8_t* code;
  uint32_t code_len;
  uint32_t area;         // the statement's key area
  uint32_t primary_len;  // the data file's key length; 0: records by number
  uint32_t sort_len;     // the sort file's key length
  uint32_t io_op;        // the statement's operation
  uint8_t stmt;          // the statement byte on entry
  uint8_t srt_given;
  int k;                 // the SRT= key number (0 without SRT=)
  uint8_t flags;
  // The format's field table (null when its record is laid out by
  // position): records on disk are its fields joined by the separator.
  const uint8_t* fields;
  uint32_t fields_len;
  uint8_t separator;
};

// Runs op on one side with the key (KEY=, or null for a call by position)
// and record laid out for that side's key length. With `index` set and no
// key the call addresses the record number held in the data side's
// position (IND=). The contexts stay on that side for the caller.
ErrorFlagWord dlink_side_call(uint8_t side, uint32_t op, uint8_t stmt, const std::string* key,
                              const std::string* rec, bool index = false);
// The record a read left after the current side's key area.
std::string dlink_side_record();
// Moves a data-file read's record to the statement's key area.
void dlink_record_to_statement(const DlinkOp& op);
// Releases the data file's record lock, keeping the status word.
void dlink_release_lock();
// The six digits that stand for the primary key of record number n.
std::string dlink_record_digits(uint64_t n);
// The data side's record position.
uint64_t dlink_record_number();
void dlink_set_record_number(uint64_t n);
// The length of the record identity in a sort-file key.
inline uint32_t dlink_identity_len(const DlinkOp& op) {
  return op.primary_len != 0 ? op.primary_len : DLINK_RECORD_DIGITS;
}
// Reads the data record whose identity (primary key, or six digits) is
// given, with op and stmt: 0, or the status of a failed call.
ErrorFlagWord dlink_read_by_identity(const DlinkOp& op, uint32_t io_op, uint8_t stmt,
                                     const std::string& identity);
inline const uint8_t* dlink_bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// The record as the key code reads it: a record of a format with a field
// table converted by RTD( to the format's layout (as stored when the
// conversion fails, so that its keys fail to build as they would).
std::string dlink_key_record(const DlinkOp& op, const std::string& rec);

// Whole records of a keyed channel (link_keyed): whether the statement's
// KEY= names one (0xFF first, at least 2 bytes, no key 255 in use), the
// statement's operation on it (the text file beside a pair, else the data
// file; the channel's position stays), and the removal of every whole
// record of a primary key: 0, or the status of a failed removal.
bool dlink_whole_record_key(const DlinkOp& op);
int dlink_whole_record_io(DlinkOp& op);
ErrorFlagWord dlink_remove_whole_records(const DlinkOp& op, const std::string& primary);

// The handlers: 0 or a BASIC error to raise once the channel is put back.
int dlink_write(DlinkOp& op);
int dlink_remove(DlinkOp& op);
int dlink_read_keyed(DlinkOp& op);
int dlink_read(DlinkOp& op);
int dlink_key_next(DlinkOp& op);
int dlink_key_named(DlinkOp& op);
int dlink_key_first_last(DlinkOp& op);
