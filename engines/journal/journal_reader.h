// Reading a journal back: the header and each record's framing, for the
// tests, the replay of a journal and the writer's check of the tail it
// appends to. Every byte is untrusted.
//
// A process killed in the middle of a record write (or a power loss)
// leaves a torn tail: the last record shorter than its header or its
// length says, or zero bytes where the file was grown. The reader ends
// there as at the end of the file and names the tail; the next writer
// cuts it off before appending (jrn_tail_sound_end). Damage anywhere
// else is stepped over: the reader finds the next offset where sound
// records begin again and goes on, so one bad stretch never hides the
// records behind it.
#pragma once

#include <cstdint>

#include "engines/journal/journal_record.h"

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

// For a stretch bytes[0..n) that begins on a record boundary: n when its
// records end exactly at n, or when a damaged record is followed by sound
// records that do (damage the reader steps over); otherwise the offset of
// the record where the sound records stop (the torn tail to cut).
uint64_t jrn_stretch_sound_end(const uint8_t* bytes, uint64_t n);
// True when, from some offset of bytes[0..n) (not known to be a record
// boundary), sound records run exactly to n.
bool jrn_stretch_ends_sound(const uint8_t* bytes, uint64_t n);
