// A journal's tail before an append: a task killed in the middle of a
// record write leaves that record torn at the end of the file, and a
// record appended behind it would be read as part of it. The writer cuts
// the tail back to the last sound record first, under the journal's use
// lock, so that no writer is in the middle of a record.
#pragma once

#include <cstdint>

// The stretch a torn record can take at most: the tail window looked at
// when no boundary is known, and the most the writer ever cuts.
constexpr uint64_t JRN_TAIL_WINDOW = 1u << 20;

// Where the sound records of the journal open on fd end: size, or where
// a torn last record begins (to be cut off). known_end is a record
// boundary this task wrote up to in the same file, or 0 when it knows
// none; a walk then starts there. A file that cannot be read is taken as
// sound (size).
uint64_t jrn_tail_sound_end(int fd, uint64_t size, uint64_t known_end);
