// The session's character mask: the decimal point, thousands separator and
// currency symbol that number formatting reads.
//
// Two records sit side by side: the current mask and the defaults that an
// empty SETCMASK text restores (the IPL's CMASK= word sets both at start).
// The 12-byte layout is what the CMASK system value shows.
#pragma once

#include <cstdint>

struct CharacterMask {
  uint8_t decimal_char;    // "." or ","
  uint8_t thousands_char;  // "," or "."
  uint16_t currency_len;   // 1..8
  uint8_t currency[8];     // zero-filled after the symbol
};
static_assert(sizeof(CharacterMask) == 12, "a character mask is 12 bytes");

constexpr CharacterMask CHAR_MASK_INITIAL = {'.', ',', 1, {'$', 0, 0, 0, 0, 0, 0, 0}};

// g_char_masks[0] is the current mask, g_char_masks[1] the defaults.
extern CharacterMask g_char_masks[2];
inline CharacterMask& num_char_mask() { return g_char_masks[0]; }
inline CharacterMask& num_char_mask_default() { return g_char_masks[1]; }

// Session start: both records get the initial values.
void num_cmask_init();
// SETCMASK with an empty text: the current mask becomes the defaults again.
void num_cmask_restore_default();
// True when the mask formats as the initial one does (no localising needed).
bool num_cmask_is_plain(const CharacterMask& m);
