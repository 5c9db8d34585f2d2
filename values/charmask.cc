// The character mask records and their defaults.
#include "values/charmask.h"

// Keeps the mask state as two records, so a restore just copies the defaults over the current one.
CharacterMask g_char_masks[2] = {CHAR_MASK_INITIAL, CHAR_MASK_INITIAL};

void num_cmask_init() {
  g_char_masks[0] = CHAR_MASK_INITIAL;
  g_char_masks[1] = CHAR_MASK_INITIAL;
}

void num_cmask_restore_default() { g_char_masks[0] = g_char_masks[1]; }

bool num_cmask_is_plain(const CharacterMask& m) {
  // The length test stops a longer symbol that merely starts with $ from passing.
  return m.decimal_char == '.' && m.currency_len == 1 && m.currency[0] == '$';
}
