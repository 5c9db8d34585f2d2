// Frames on the data-server connection, the same at both ends: compression
// of trailing zeros, scrambling, the key table, where a reply or a request
// ends in the byte stream, and the resynchronisation records.
//
// Order: the sender compresses, then scrambles; the receiver unscrambles,
// then expands. A compression count never exceeds 65535 (the field is
// 16-bit), so a frame ending in more zeros keeps the rest of them; every
// peer expands such a frame correctly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/wire/wire_format.h"

enum WireDirection : uint8_t {
  WIRE_REQUEST,  // length field: total of the frame
  WIRE_REPLY,    // length field: payload after the prefix
};

// Compresses the trailing zeros of an uncompressed frame (byte 0 == 0) of n
// bytes in place; returns the new length (n when nothing changed: byte 0
// not 0, n of 6 or less, fewer than 3 zeros).
size_t wire_compress(uint8_t* frame, size_t n, WireDirection dir);
// Expands a compressed frame (byte 0 == 0x04) of n bytes in a buffer of
// cap bytes; returns the new length (n when byte 0 is not 0x04), or -1 when
// the frame is too short to hold its count or would expand past cap.
long wire_expand(uint8_t* frame, size_t n, size_t cap, WireDirection dir);

// The 100-byte key table of a seed (SplitMix64, outputs big-endian).
void wire_key_table(uint8_t seed, uint8_t* table);

// The sequence number of a request frame of n bytes (bytes 4-5), the row
// its scrambling uses; 0 for a frame too short to hold one.
inline uint16_t wire_request_sequence(const uint8_t* frame, size_t n) {
  return n >= RQ_SEQUENCE + 2 ? mem_load_be_word(frame + RQ_SEQUENCE) : 0;
}

// Sender: compress (when level is non-zero), then scramble with table (when
// not null) under the sequence number. Returns the length to send.
size_t wire_pack(uint8_t* frame, size_t n, WireDirection dir, uint8_t level,
                 const uint8_t* table, uint16_t sequence);
// Receiver: unscramble, then expand. -1 when the frame is scrambled and
// there is no table, or the expansion fails.
long wire_unpack(uint8_t* frame, size_t n, size_t cap, WireDirection dir, const uint8_t* table,
                 uint16_t sequence);

// ---- the byte stream ------------------------------------------------------------
enum WireExtentKind : uint8_t {
  WIRE_NEED_MORE,  // too few bytes to tell
  WIRE_SYNC,       // a 9-byte resynchronisation record
  WIRE_FRAME,      // a frame of n bytes
  WIRE_DISCARD,    // n bytes that are no frame: skip them
};
struct WireExtent {
  WireExtentKind kind;
  size_t n;
};

// Replies: classify byte 0 with the flags 0x04 and 0x10 masked off. Error
// types 1, 2 and 8 have their fixed sizes (their bytes 1-3 hold an error
// number, not a length, scrambled or not); a data frame is 4 + its length.
// A leading 'S' is a SYNCACK record when the 9 bytes spell one.
WireExtent wire_reply_extent(const uint8_t* bytes, size_t have);
// Replies without the 'S' rule: the extent of a reply frame only.
WireExtent wire_reply_frame_extent(const uint8_t* bytes, size_t have);

// Requests: at a frame boundary 'S' starts a 9-byte record (a request's
// first byte is 0, 0x04, 0x10 or 0x14); a record other than SYNCREQ is
// discarded whole. Anything else is a request of its announced total; a
// total above max or below the 4-byte prefix is discarded (n = the total,
// or 4), so the caller skips exactly the bytes that were announced.
WireExtent wire_split_request(const uint8_t* bytes, size_t have, size_t max);

// Resynchronisation records.
void wire_put_sync(uint8_t* out, const char* letters, uint16_t count);
bool wire_is_sync(const uint8_t* bytes, const char* letters);
uint16_t wire_sync_count(const uint8_t* record);
