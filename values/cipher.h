// The program cipher and the record scrambler of the data-server link.
//
// Both are obfuscation of defined byte formats, not protection of secrets:
// they keep program text and link traffic from casual reading, and their
// output must stay byte-identical in every build because program files and
// peers depend on it.
//
// Program cipher. A block transform maps an 8-byte block and an 8-byte key
// to a new 8-byte block in sixteen half-rounds of a Feistel-shaped network.
// Its round function replaces a half by a function of itself (it does not
// XOR it into the other half) and combines key material with OR, so the
// transform is one-way: it serves to derive a check block from a password
// and an 8-byte pad from that block. The pad, repeated with period 8, is
// XORed over a buffer; the same XOR restores it.
//
// Bit numbering, used by every table below: bit i of a byte array is bit
// (i mod 8) of byte i / 8, where bit 0 is the least significant (value 1).
// A selection table builds output bytes from chosen source bits, the first
// entry of a group giving the most significant bit of that group, the group
// right-aligned in its byte.
//
// The bit-selection tables, the rotation schedule and the substitution
// boxes live in cipher.cc. Their values fix the format of every protected
// program file and every text ciphered by TFF(: they may never change.
//
// Record scrambler. A data-server frame is XORed from byte 12 on with one
// row of a 100-byte key table that both ends of a connection hold.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CRYPT_BLOCK_SIZE = 8;
constexpr int CRYPT_ROUNDS = 16;
constexpr size_t CRYPT_RECORD_PLAIN = 12;     // scrambling starts at this byte
constexpr uint8_t CRYPT_RECORD_FLAG = 0x10;   // byte 0: the body is scrambled
constexpr size_t CRYPT_KEY_TABLE_SIZE = 100;  // five rows of five 32-bit words
constexpr size_t CRYPT_ROW_SIZE = 20;

// Builds `groups` output bytes in dst, each from `bits` (1..8) source bits
// chosen by consecutive entries of table (bit numbers into src), the first
// entry of a group as its most significant bit. src and dst must not overlap.
void crypt_des_permute(const uint8_t* src, uint8_t* dst, const uint8_t* table, int groups,
                       int bits);

// The round function on a 32-bit half (4 bytes, replaced in place): the
// half is expanded into eight 6-bit groups, each ORed with the subkey's
// group (subkey: 8 bytes, each holding one right-aligned 6-bit group),
// passed through its substitution box, and the eight nibbles (box 1 in the
// high nibble of byte 0) are permuted into the new half.
void crypt_des_round(uint8_t* half, const uint8_t* subkey);

// Substitution box `box` (0..7) applied to a 6-bit group: the outer two
// bits select the row, the middle four the column.
uint8_t crypt_des_sbox(int box, uint8_t group);

// Transforms the 8-byte block in place under the 8-byte key. key and block
// may be the same area (a password block transformed with itself).
void crypt_des_encrypt_block(const uint8_t* key, uint8_t* block);

// Derives the pad from the 8-byte block (which is not changed) and XORs it
// over length bytes of buffer: byte i of the buffer takes pad byte
// (phase + i) mod 8. Applying it twice with the same block and phase
// restores the buffer; a buffer handled in pieces gives the same bytes as a
// whole when each piece's phase is the previous phase plus the previous
// piece's length, modulo 8.
void crypt_des_xor_buffer(const uint8_t* block, uint8_t* buffer, size_t length, unsigned phase);

// The pad that crypt_des_xor_buffer derives from block (8 bytes out).
void crypt_des_pad(const uint8_t* block, uint8_t* pad);

// Scrambles (mode 0) or unscrambles (mode 1) a data-server frame of length
// bytes with the 100-byte key table (null: nothing happens).
// Mode 0: a frame of 12 bytes or less stays as it is; otherwise bit 0x10 of
// byte 0 is set and bytes 12.. are XORed. Mode 1: only a frame whose byte 0
// has bit 0x10 set is changed: the bit is cleared and the same XOR applied.
// The XOR uses row (selector mod 5) of the table, 20 bytes at a time, its
// five words in stored order when bit 0x10 of the selector is set and in
// reverse word order otherwise (the bytes within each word keep their
// order); a last partial group uses the leading bytes of that sequence. No
// byte outside the frame is read or written. Other modes do nothing.
void crypt_record_xor(uint8_t* record, size_t length, const uint8_t* key_table,
                      uint16_t selector, int mode);
