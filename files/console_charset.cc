// The console's character set on a terminal: strings hold one byte per
// character in Windows code page 1252, the user's terminal speaks UTF-8.
// Output maps each byte to its character's UTF-8 form; input maps a typed
// character back to its byte, so that one character is one byte of a
// string and one Backspace removes it.
#include "files/console.h"

namespace {

constexpr uint32_t REPLACEMENT = 0xFFFD;

// Characters of the bytes 0x80-0x9F; 0 where the code page has none.
// The rest of the upper half (0xA0-0xFF) is Latin-1, the code point of
// the same number.
constexpr uint16_t UPPER_CONTROLS[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

}  // namespace

size_t con_cp1252_to_utf8(uint8_t byte, uint8_t* out) {
  if (byte < 0x80) {
    out[0] = byte;
    return 1;
  }
  uint32_t cp = byte >= 0xA0 ? byte : UPPER_CONTROLS[byte - 0x80];
  // A byte without a character is never sent as a C1 control (0x90 and
  // 0x9D would open a device or operating-system command on the terminal).
  if (cp == 0) cp = REPLACEMENT;
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<uint8_t>(0xE0 | cp >> 12);
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 3;
}

uint8_t con_unicode_to_cp1252(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<uint8_t>(cp);
  for (uint8_t i = 0; i < 32; ++i) {
    if (UPPER_CONTROLS[i] != 0 && UPPER_CONTROLS[i] == cp) return static_cast<uint8_t>(0x80 + i);
  }
  return '?';
}
