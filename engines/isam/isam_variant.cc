// What a pair is from the first bytes of one of its files, and the
// numbered names the SISAM variant gives its indexes.
#include "engines/isam/isam.h"

int file_isam_os_detect_type(const uint8_t* h, size_t n) {
  if (n >= 2 && h[0] == 0xFE && h[1] == 0x53) return ISAM_TYPE_SISAM;
  if (n >= 2 && h[0] == 0xD4 && h[1] == 0xC2) return ISAM_TYPE_MSORT;
  if (n >= 2 && h[0] == 0x31 && h[1] == 0xFE) return ISAM_TYPE_COBOL_PAIR;
  if (n >= 38 && h[0] == '0' && h[36] == 0 && h[37] == '>') return ISAM_TYPE_COBOL_DATA;
  return -1;
}

int file_two_digits(int number, char* out) {
  if (number >= 10) {
    out[0] = static_cast<char>('0' + number / 10 % 10);
    out[1] = static_cast<char>('0' + number % 10);
    return 2;
  }
  out[0] = static_cast<char>('0' + (number < 0 ? 0 : number));
  return 1;
}
