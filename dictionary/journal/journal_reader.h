// Reading a journal back: the header and each record's framing, for the
// tests and for the recovery work of the transactions. Every byte is
// untrusted; the reader stops at the first fault and names its offset.
#pragma once

#include <cstdint>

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
};

enum JournalReadFault {
  JRN_READ_OK = 0,
  JRN_READ_HEADER = 1,     // short, wrong magic, or not a journal
  JRN_READ_LENGTH = 2,     // shorter than 21 bytes or past the end
  JRN_READ_TYPE = 3,       // not a known record type
  JRN_READ_TRAILER = 4,    // program-name length does not fit
  JRN_READ_BODY = 5,       // a compressed body that does not expand
};

// Called for each sound record; returns false to stop early.
using JournalRecordFn = bool (*)(const JournalRecordView& record, void* context);

// Walks bytes[0..size): the header, then every record. JRN_READ_OK, or the
// fault with *bad_offset at the header (0) or the record that failed.
int jrn_read_journal(const uint8_t* bytes, uint64_t size, JournalRecordFn fn, void* context,
                     uint64_t* bad_offset);
bool jrn_known_record_type(const char type[2]);
