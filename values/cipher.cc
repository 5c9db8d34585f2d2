// The program cipher and the record scrambler (see cipher.h).
#include "values/cipher.h"

#include <array>
#include <cstring>

namespace {

// ---- the format-defining tables --------------------------------------------
// Never change a value here: every protected program file and every text
// ciphered by TFF( was produced with them. The known-answer tests pin them.
// clang-format off

// Key permutation: 64 source bits of the key into the 64-bit round key.
// Source bit 49 is taken twice (entries 9 and 50) and bit 3 not at all.
constexpr uint8_t KEY_PERM[64] = {
    28,  0,  8, 45, 37, 57, 31, 55,
    24, 49, 16, 27, 17, 34, 25, 30,
    12, 23, 40,  9, 54, 29, 53, 22,
    14, 42, 32, 20, 18, 48, 61, 13,
    50, 47, 38,  6, 59, 60, 63, 26,
    33, 58, 36, 44, 39, 46,  7,  1,
    51, 41, 49, 35, 52, 62,  5, 43,
    10, 15,  2, 56,  4, 21, 19, 11,
};

// Subkey selection: 48 bits of the rotated round key, as eight 6-bit groups.
constexpr uint8_t SUBKEY_SELECT[48] = {
    33, 47,  9, 60, 23, 22, 39, 62,
    40,  3, 55, 13, 46, 44, 34, 21,
    11, 59, 41,  5, 56,  0, 32, 20,
    51, 16, 37, 38, 25, 14, 19, 15,
    50, 43, 29, 53, 63,  8, 26, 27,
    35, 12, 24, 52, 31, 45, 54, 49,
};

// Expansion of a 32-bit half into eight 6-bit groups: group g takes bits
// 4g-1 .. 4g+4, wrapping around the half.
constexpr uint8_t EXPANSION[48] = {
    31,  0,  1,  2,  3,  4,
     3,  4,  5,  6,  7,  8,
     7,  8,  9, 10, 11, 12,
    11, 12, 13, 14, 15, 16,
    15, 16, 17, 18, 19, 20,
    19, 20, 21, 22, 23, 24,
    23, 24, 25, 26, 27, 28,
    27, 28, 29, 30, 31,  0,
};

// Permutation of the round function's 32 output bits.
constexpr uint8_t ROUND_PERM[32] = {
    11,  2,  0, 15, 30, 10,  3,  4,
    13, 19, 29, 20,  6, 16, 26, 17,
    31, 22, 18, 21, 25, 14,  8, 24,
     5, 12, 23, 28,  9,  1,  7, 27,
};

// Final permutation of the 8 result bytes; its first 48 entries also select
// the subkey of the pad derivation.
constexpr uint8_t FINAL_PERM[64] = {
    25, 45, 40, 36, 53, 55, 28, 38,
    50,  5,  7,  8, 52, 47,  9, 23,
    37, 19, 39, 44, 20, 61,  4, 54,
    22, 60, 56,  0, 63, 24, 18,  6,
    26,  1, 31,  2, 41, 29, 48, 16,
    32, 42, 34, 17, 21, 58, 27, 10,
    49, 12, 14, 30, 13, 33, 35, 59,
    57, 15, 51, 46, 62, 11, 43,  3,
};

// Left rotation of both round-key halves before round r: ROTATION[r % 4].
constexpr uint8_t ROTATION[4] = {1, 2, 3, 2};

// The eight substitution boxes of FIPS 46, written as published: four rows
// of sixteen columns each.
constexpr uint8_t SBOX_ROWS[8][4][16] = {
    {{14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7},
     { 0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8},
     { 4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0},
     {15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13}},
    {{15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10},
     { 3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5},
     { 0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15},
     {13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9}},
    {{10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8},
     {13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1},
     {13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7},
     { 1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12}},
    {{ 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15},
     {13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9},
     {10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4},
     { 3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14}},
    {{ 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9},
     {14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6},
     { 4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14},
     {11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3}},
    {{12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11},
     {10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8},
     { 9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6},
     { 4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13}},
    {{ 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1},
     {13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6},
     { 1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2},
     { 6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12}},
    {{13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7},
     { 1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2},
     { 7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8},
     { 2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11}},
};
// clang-format on

// Each box stored as 64 entries indexed by column x 4 + row.
using SboxTable = std::array<std::array<uint8_t, 64>, 8>;
constexpr SboxTable make_sboxes() {
  SboxTable boxes{};
  for (int b = 0; b < 8; ++b)
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 16; ++col) boxes[b][col * 4 + row] = SBOX_ROWS[b][row][col];
  return boxes;
}
constexpr SboxTable SBOXES = make_sboxes();

constexpr bool rows_are_permutations() {
  for (const auto& box : SBOX_ROWS)
    for (const auto& row : box) {
      unsigned seen = 0;
      for (uint8_t v : row) seen |= 1u << v;
      if (seen != 0xFFFF) return false;
    }
  return true;
}
static_assert(rows_are_permutations(), "each substitution box row maps onto 0..15");

inline int get_bit(const uint8_t* src, int i) { return (src[i >> 3] >> (i & 7)) & 1; }

// A round-key half as a 32-bit number whose bit j is bit j of its 4 bytes.
inline uint32_t load_half(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_half(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t rotate_left(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

void crypt_des_permute(const uint8_t* src, uint8_t* dst, const uint8_t* table, int groups,
                       int bits) {
  for (int g = 0; g < groups; ++g) {
    unsigned out = 0;
    for (int k = 0; k < bits; ++k) out = (out << 1) | get_bit(src, *table++);
    dst[g] = static_cast<uint8_t>(out);
  }
}

uint8_t crypt_des_sbox(int box, uint8_t group) {
  const unsigned row = ((group >> 4) & 2) | (group & 1);
  const unsigned col = (group >> 1) & 0xF;
  return SBOXES[box & 7][col * 4 + row];
}

void crypt_des_round(uint8_t* half, const uint8_t* subkey) {
  uint8_t groups[8];
  crypt_des_permute(half, groups, EXPANSION, 8, 6);
  uint8_t nibbles[4];
  for (int g = 0; g < 8; g += 2) {
    const uint8_t hi = crypt_des_sbox(g, (groups[g] | subkey[g]) & 0x3F);
    const uint8_t lo = crypt_des_sbox(g + 1, (groups[g + 1] | subkey[g + 1]) & 0x3F);
    nibbles[g / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  crypt_des_permute(nibbles, half, ROUND_PERM, 4, 8);
}

void crypt_des_encrypt_block(const uint8_t* key, uint8_t* block) {
  uint8_t round_key[8];
  crypt_des_permute(key, round_key, KEY_PERM, 8, 8);  // key may alias block: read it first
  uint32_t c = load_half(round_key);
  uint32_t d = load_half(round_key + 4);
  uint8_t subkeys[CRYPT_ROUNDS][8];
  for (int r = 0; r < CRYPT_ROUNDS; ++r) {
    c = rotate_left(c, ROTATION[r % 4]);
    d = rotate_left(d, ROTATION[r % 4]);
    store_half(round_key, c);
    store_half(round_key + 4, d);
    crypt_des_permute(round_key, subkeys[r], SUBKEY_SELECT, 8, 6);
  }

  uint8_t halves[8];
  for (int i = 0; i < 8; ++i) halves[i] = block[i];
  uint8_t* left = halves;
  uint8_t* right = halves + 4;
  for (int r = 0; r < CRYPT_ROUNDS; r += 2) {
    crypt_des_round(left, subkeys[r]);
    crypt_des_round(right, subkeys[r + 1]);
    uint8_t* t = left;
    left = right;
    right = t;
  }
  uint8_t joined[8];
  for (int i = 0; i < 4; ++i) {
    joined[i] = left[i];
    joined[i + 4] = right[i];
  }
  crypt_des_permute(joined, block, FINAL_PERM, 8, 8);
}

void crypt_des_pad(const uint8_t* block, uint8_t* pad) {
  uint8_t t[8];
  crypt_des_permute(block, t, FINAL_PERM, 8, 8);
  uint8_t subkey[8];
  crypt_des_permute(t, subkey, FINAL_PERM, 8, 6);
  crypt_des_round(t, subkey);
  crypt_des_round(t + 4, subkey);
  crypt_des_permute(t, pad, FINAL_PERM, 8, 8);
}

void crypt_des_xor_buffer(const uint8_t* block, uint8_t* buffer, size_t length, unsigned phase) {
  uint8_t pad[8];
  crypt_des_pad(block, pad);
  uint8_t stream[8];
  for (unsigned i = 0; i < 8; ++i) stream[i] = pad[(phase + i) & 7];
  size_t i = 0;
  for (; i + 8 <= length; i += 8)
    for (int k = 0; k < 8; ++k) buffer[i + k] ^= stream[k];
  for (int k = 0; i < length; ++i, ++k) buffer[i] ^= stream[k];
}

void crypt_record_xor(uint8_t* record, size_t length, const uint8_t* key_table,
                      uint16_t selector, int mode) {
  if (key_table == nullptr || length == 0) return;
  if (mode == 0) {
    if (length <= CRYPT_RECORD_PLAIN) return;
    record[0] |= CRYPT_RECORD_FLAG;
  } else if (mode == 1) {
    if ((record[0] & CRYPT_RECORD_FLAG) == 0) return;
    record[0] &= static_cast<uint8_t>(~CRYPT_RECORD_FLAG);
  } else {
    return;
  }
  if (length <= CRYPT_RECORD_PLAIN) return;  // a flagged short frame: only the bit changes

  // The link XORs whole 32-bit words; a word XOR is the XOR of its bytes in
  // place, so the byte sequence of one group is the row's words in the
  // chosen order, each word's 4 bytes as stored.
  const uint8_t* row = key_table + (selector % 5) * CRYPT_ROW_SIZE;
  const bool in_order = (selector & 0x10) != 0;
  uint8_t group[CRYPT_ROW_SIZE];
  for (int w = 0; w < 5; ++w) {
    const uint8_t* word = row + (in_order ? w : 4 - w) * 4;
    for (int b = 0; b < 4; ++b) group[w * 4 + b] = word[b];
  }
  uint8_t* p = record + CRYPT_RECORD_PLAIN;
  size_t n = length - CRYPT_RECORD_PLAIN;
  // Four groups make 80 bytes, ten 64-bit words: large frames go a word at
  // a time (the byte order of the words does not matter to an XOR).
  constexpr size_t SPAN = 4 * CRYPT_ROW_SIZE;
  if (n >= 4 * SPAN) {  // below that, setting up the words costs more than it saves
    uint64_t words[SPAN / 8];
    for (size_t k = 0; k < SPAN; k += CRYPT_ROW_SIZE)
      std::memcpy(reinterpret_cast<uint8_t*>(words) + k, group, CRYPT_ROW_SIZE);
    for (; n >= SPAN; n -= SPAN, p += SPAN) {
      for (size_t w = 0; w < SPAN / 8; ++w) {
        uint64_t v;
        std::memcpy(&v, p + 8 * w, 8);
        v ^= words[w];
        std::memcpy(p + 8 * w, &v, 8);
      }
    }
  }
  for (; n >= CRYPT_ROW_SIZE; n -= CRYPT_ROW_SIZE, p += CRYPT_ROW_SIZE)
    for (size_t k = 0; k < CRYPT_ROW_SIZE; ++k) p[k] ^= group[k];
  for (size_t k = 0; k < n; ++k) p[k] ^= group[k];
}
