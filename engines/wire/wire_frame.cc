// Frames on the data-server connection (see wire_frame.h).
#include "engines/wire/wire_frame.h"

#include <cstring>

namespace {

// Writes the length field in the direction's meaning for a frame of n bytes.
void put_length(uint8_t* frame, size_t n, WireDirection dir) {
  // A request announces its whole size and a reply only what follows the prefix, so 35 bytes are
  // stored as 35 or as 31.
  wire_put24(frame + 1, static_cast<uint32_t>(dir == WIRE_REQUEST ? n : n - WIRE_PREFIX_SIZE));
}

// Drops both transform flags, so 0x11 is still recognised as type 1 before unscrambling.
uint8_t reply_type(uint8_t first) { return first & static_cast<uint8_t>(~WIRE_FLAGS); }
}  // namespace

size_t wire_compress(uint8_t* frame, size_t n, WireDirection dir) {
  if (n < WIRE_MIN_COMPRESS || frame[0] != 0) return n;
  // The prefix is never counted as zeros, so the length field stays in place even when everything
  // after it is zero.
  size_t limit = n - WIRE_PREFIX_SIZE;
  if (limit > WIRE_MAX_ZERO_COUNT) limit = WIRE_MAX_ZERO_COUNT;
  size_t c = 0;
  while (c < limit && frame[n - 1 - c] == 0) ++c;
  // The count itself takes two bytes, so three zeros are the shortest run that saves anything.
  if (c < WIRE_MIN_ZEROS) return n;
  // The count overwrites the first two zeros of the run. A 43-byte request ending in 10 zeros gets
  // its count at bytes 33-34 and becomes 35 bytes.
  wire_put16(frame + n - c, static_cast<uint16_t>(c));
  frame[0] = WIRE_FLAG_COMPRESSED;
  const size_t out = n - c + 2;
  put_length(frame, out, dir);
  return out;
}

long wire_expand(uint8_t* frame, size_t n, size_t cap, WireDirection dir) {
  if (n == 0 || frame[0] != WIRE_FLAG_COMPRESSED) return static_cast<long>(n);
  if (n < WIRE_PREFIX_SIZE + 2 || n > cap) return -1;
  const size_t p = n - 2;
  const size_t c = mem_load_be_word(frame + p);
  // Compared by subtraction, which cannot wrap because n is already known to be within cap.
  if (c > cap - p) return -1;
  // Zeroing starts on the count bytes themselves, which stood in for the first zeros: with n 35
  // and count 10, bytes 33-42 are cleared and the length is 43 again.
  std::memset(frame + p, 0, c);
  frame[0] = 0;
  put_length(frame, p + c, dir);
  return static_cast<long>(p + c);
}

void wire_key_table(uint8_t seed, uint8_t* table) {
  uint64_t state = seed;
  for (size_t at = 0; at < CRYPT_KEY_TABLE_SIZE; at += 8) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The table is not a multiple of eight bytes: the thirteenth output supplies only its four
    // high bytes.
    for (size_t i = 0; i < 8 && at + i < CRYPT_KEY_TABLE_SIZE; ++i) {
      table[at + i] = static_cast<uint8_t>(z >> (56 - 8 * i));
    }
  }
}

size_t wire_pack(uint8_t* frame, size_t n, WireDirection dir, uint8_t level,
                 const uint8_t* table, uint16_t sequence) {
  // Compression has to come first, because scrambling would break up the run of zeros it looks
  // for.
  if (level != 0) n = wire_compress(frame, n, dir);
  if (table != nullptr) crypt_record_xor(frame, n, table, sequence, 0);
  return n;
}

long wire_unpack(uint8_t* frame, size_t n, size_t cap, WireDirection dir, const uint8_t* table,
                 uint16_t sequence) {
  if (n != 0 && (frame[0] & WIRE_FLAG_SCRAMBLED)) {
    if (table == nullptr) return -1;
    crypt_record_xor(frame, n, table, sequence, 1);
  }
  return wire_expand(frame, n, cap, dir);
}

WireExtent wire_reply_frame_extent(const uint8_t* bytes, size_t have) {
  if (have < WIRE_PREFIX_SIZE) return {WIRE_NEED_MORE, 0};
  if (size_t fixed = wire_error_reply_size(reply_type(bytes[0])); fixed != 0) return {WIRE_FRAME, fixed};
  // The extent can exceed have; the caller must gather the remaining bytes before unpacking.
  return {WIRE_FRAME, WIRE_PREFIX_SIZE + wire_get24(bytes + 1)};
}

WireExtent wire_reply_extent(const uint8_t* bytes, size_t have) {
  if (have != 0 && bytes[0] == 'S') {
    // Only the letters received so far are compared, so a partial "SYN" waits for more instead of
    // being read as a length.
    const size_t n = have < WIRE_SYNC_LETTERS ? have : WIRE_SYNC_LETTERS;
    if (std::memcmp(bytes, WIRE_SYNCACK, n) == 0) {
      return have < WIRE_SYNC_SIZE ? WireExtent{WIRE_NEED_MORE, 0} : WireExtent{WIRE_SYNC, WIRE_SYNC_SIZE};
    }
  }
  return wire_reply_frame_extent(bytes, have);
}

WireExtent wire_split_request(const uint8_t* bytes, size_t have, size_t max) {
  if (have == 0) return {WIRE_NEED_MORE, 0};
  if (bytes[0] == 'S') {
    if (have < WIRE_SYNC_SIZE) return {WIRE_NEED_MORE, 0};
    return {wire_is_sync(bytes, WIRE_SYNCREQ) ? WIRE_SYNC : WIRE_DISCARD, WIRE_SYNC_SIZE};
  }
  if (have < WIRE_PREFIX_SIZE) return {WIRE_NEED_MORE, 0};
  const size_t total = wire_get24(bytes + 1);
  // Skipping the prefix guarantees progress; a total of 0 would otherwise leave the caller at the
  // same byte. Totals from 4 to 42 are accepted because compression can shrink the header itself.
  if (total < WIRE_PREFIX_SIZE) return {WIRE_DISCARD, WIRE_PREFIX_SIZE};
  if (total > max) return {WIRE_DISCARD, total};
  return {WIRE_FRAME, total};
}

void wire_put_sync(uint8_t* out, const char* letters, uint16_t count) {
  std::memcpy(out, letters, WIRE_SYNC_LETTERS);
  wire_put16(out + WIRE_SYNC_LETTERS, count);
}

bool wire_is_sync(const uint8_t* bytes, const char* letters) {
  // The caller must already hold seven readable bytes.
  return std::memcmp(bytes, letters, WIRE_SYNC_LETTERS) == 0;
}

uint16_t wire_sync_count(const uint8_t* record) { return mem_load_be_word(record + WIRE_SYNC_LETTERS); }
