// Reading a journal back: the header and each record's framing, for the
// tests, the replay of a journal and the writer's check of the tail it
// appends to. Every byte is untrusted.
//
// A process killed in the middle of a record write (or a power loss)
// leaves a torn tail: the last record shorter than its header or its
// length says, or zero bytes where the file was grown. The reader ends
// there as at the end of the file and names the tail; the next writer
// cuts it off before appending (jrn_journal_sound_end). Damage anywhere
// else is stepped over: the reader finds the next offset where sound
// records begin again and goes on, so one bad stretch never hides the
// records behind it.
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

// What a walk stepped over.
struct JournalReadReport {
  uint64_t tail;     // where a torn tail begins; 0 when the records end with the file
  uint32_t skipped;  // damaged stretches stepped over before the tail
};

// Called for each sound record; returns false to stop early.
using JournalRecordFn = bool (*)(const JournalRecordView& record, void* context);

// Walks bytes[0..size): the header, then every record, a torn tail left
// out. JRN_READ_OK when every record before the tail is sound; otherwise
// the first fault, with *bad_offset at the header (0) or where the first
// damaged stretch begins; the records behind each damaged stretch are
// still delivered.
int jrn_read_journal(const uint8_t* bytes, uint64_t size, JournalRecordFn fn, void* context,
                     uint64_t* bad_offset, JournalReadReport* report = nullptr);
bool jrn_known_record_type(const char type[2]);

// The framing of the record at `at` of bytes[0..size): JRN_READ_OK with
// *length set, or the fault; JRN_READ_LENGTH with *past_end set when the
// record needs more bytes than there are (a torn tail's mark).
int jrn_record_frame(const uint8_t* bytes, uint64_t size, uint64_t at, uint32_t* length, bool* past_end);

// For a stretch bytes[0..n) that begins on a record boundary: n when its
// records end exactly at n, or when a damaged record is followed by sound
// records that do (damage the reader steps over); otherwise the offset of
// the record where the sound records stop (the torn tail to cut).
uint64_t jrn_stretch_sound_end(const uint8_t* bytes, uint64_t n);
// True when, from some offset of bytes[0..n) (not known to be a record
// boundary), sound records run exactly to n.
bool jrn_stretch_ends_sound(const uint8_t* bytes, uint64_t n);
