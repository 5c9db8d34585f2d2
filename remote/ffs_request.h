// Builders of the foreign file server's request frames (ffs_format.h),
// shared by the channel driver and the tests that read frames back. Each
// writes into buf (cap bytes) and returns the frame's length, or 0 when it
// would not fit; lengths below 10 are padded on the wire by the exchange.
#pragma once

#include <cstddef>
#include <cstdint>

// A request of the header alone: close (1), UNLOCK (27), the remove after a
// failed read (28), LOCK (37), the next text part (44).
size_t net_ffs_bare_frame(uint8_t* buf, uint16_t code, uint16_t channel);
// A read (codes 5-13, 22, 55-63, 105, 108, each + 400 with a lock): the key
// number, then the key when the code carries one, or for 105 the
// 12-character record position.
size_t net_ffs_read_frame(uint8_t* buf, size_t cap, uint16_t code, uint16_t channel, uint32_t key_no,
                          const uint8_t* key, size_t key_len, const uint8_t* position);
// Data from byte 6: writes (2, 3, +100), text batches (45, 145), remove (4).
size_t net_ffs_data_frame(uint8_t* buf, size_t cap, uint16_t code, uint16_t channel, const uint8_t* data,
                          size_t n);
// ERASE (36) and INITFILE (40): channel 0, the file name, a 0 byte and the
// open file's second name (at most 31 characters).
size_t net_ffs_table_frame(uint8_t* buf, size_t cap, uint16_t code, const uint8_t* name, size_t name_len,
                           const uint8_t* second, size_t second_len);
// RENAME (41): channel 0, a 16-bit length and the name, a 16-bit length and
// the new name (at most 64 characters).
size_t net_ffs_rename_frame(uint8_t* buf, size_t cap, const uint8_t* name, size_t name_len, const uint8_t* new_name,
                            size_t new_len);
// The 48-bit record position as 12 hexadecimal characters, and back: false
// when the text is not 12 hexadecimal digits.
void net_ffs_position_text(uint16_t high, uint32_t low, uint8_t* out);
bool net_ffs_position_value(const uint8_t* text, uint16_t* high, uint32_t* low);
