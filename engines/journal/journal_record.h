// One record of a log, made into bytes and taken apart again. The writer
// of the session gathers what a record names (its channel, time, counter,
// file and program) and hands the values here; nothing here reads a
// session word. Every byte read back is untrusted: a length or offset is
// bounded by the bytes at hand before it is used, and a record that does
// not hold together is a status, never a read outside it.
#pragma once

#include <cstdint>

#include "engines/journal/journal_format.h"

// The header's fields but the length, which is known last.
struct JournalRecordHead {
  uint16_t channel;
  char type[2];
  uint32_t time;
  uint16_t op_channel;
  uint32_t counter;
};

// The extension of a journal "WR", "IN" or "RM" record.
struct JournalExtension {
  const uint8_t* logical;  // 8 bytes, or null when the channel has no logical name
  uint8_t letter;          // the channel kind letter
  uint16_t record_length;  // from SIZ=, else 0
  const uint8_t* file;     // the file name
  uint32_t file_len;
  const uint8_t* sort_file;  // a DLINK channel's sort file, or null
  uint32_t sort_len;
};

// Statuses of the encoder.
enum JournalWriteStatus {
  JRN_WRITE_OK = 0,
  JRN_WRITE_BODY_ROOM = 1,      // a plain body longer than the room for it
  JRN_WRITE_COMPRESS_ROOM = 2,  // the compressed body does not fit its room
  JRN_WRITE_RECORD_ROOM = 3,    // extension or trailer past the buffer's end
};

// "WR", "IN" and "RM": the journal gives them the extension.
bool jrn_type_has_extension(const char type[2]);
bool jrn_known_record_type(const char type[2]);

// Bytes 4-17 of the header at out.
void jrn_put_record_head(uint8_t* out, const JournalRecordHead& head);
// Bytes 0-3: the length of the whole record.
void jrn_put_record_length(uint8_t* out, uint32_t total);
// The body into out[0..cap): as it is, or as a run-length string; the
// length stored in *stored. A compressed body must not overlap out; a
// plain one may.
int jrn_put_body(uint8_t* out, uint32_t cap, const uint8_t* body, uint32_t n, bool compress, uint32_t* stored);
// The extension and the trailer at out; each returns its size. The
// extension's file name may already lie where it goes.
uint32_t jrn_extension_size(const JournalExtension& ext);
uint32_t jrn_put_extension(uint8_t* out, const JournalExtension& ext);
uint32_t jrn_put_trailer(uint8_t* out, uint16_t line, const uint8_t* program, uint8_t program_len);

// A whole record into out[0..cap): head, body (compressed when asked),
// the extension when ext is not null, the trailer. JRN_WRITE_OK with
// *length set, or the status; nothing is promised of out then.
int jrn_encode_record(uint8_t* out, uint32_t cap, const JournalRecordHead& head, const uint8_t* body,
                      uint32_t body_len, bool compress, const JournalExtension* ext, uint16_t line,
                      const uint8_t* program, uint8_t program_len, uint32_t* length);

// A record read back: every pointer lies inside the bytes it came from.
struct JournalRecordView {
  uint64_t offset;
  uint32_t length;
  char type[2];
  uint16_t channel;
  uint32_t counter;
  const uint8_t* body;  // as stored (compressed in a compressed journal)
  uint32_t body_len;    // with the extension of "WR", "IN" and "RM"
  uint16_t line;
  const uint8_t* program;
  uint8_t program_len;
  uint32_t time;
  uint16_t op_channel;
};

// Statuses of the reader.
enum JournalReadFault {
  JRN_READ_OK = 0,
  JRN_READ_HEADER = 1,   // short, wrong magic, or not a journal
  JRN_READ_LENGTH = 2,   // shorter than 21 bytes or past the end
  JRN_READ_TYPE = 3,     // not a known record type
  JRN_READ_TRAILER = 4,  // program-name length does not fit
  JRN_READ_BODY = 5,     // a compressed body that does not expand
};

// The framing of the record at `at` of bytes[0..size): JRN_READ_OK with
// *length set, or the fault; JRN_READ_LENGTH with *past_end set when the
// record needs more bytes than there are (a torn tail's mark).
int jrn_record_frame(const uint8_t* bytes, uint64_t size, uint64_t at, uint32_t* length, bool* past_end);
// The record at `at` of bytes[0..size), framed and taken apart into *view
// (its offset `at`): JRN_READ_OK, or the fault of jrn_record_frame.
int jrn_decode_record(const uint8_t* bytes, uint64_t size, uint64_t at, JournalRecordView* view);
// The body of a view as written: expanded into out[0..cap) when
// `compressed` and the type carries no extension (only the body proper is
// compressed), else copied. The length, or -1 (JRN_READ_BODY) when it
// does not expand or fit.
int64_t jrn_record_body(const JournalRecordView& view, bool compressed, uint8_t* out, uint32_t cap);

// A "CF" record's body (stored form, trailer gone): the number after the
// last '.' within its last 64 characters, expanded first when the journal
// is compressed. False when there is none.
bool jrn_continued_number(const uint8_t* body, uint32_t n, bool compressed, uint32_t* number);
