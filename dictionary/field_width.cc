// Display width of a data name.
#include "dictionary/dictionary.h"

namespace {

// Width of the digits and signs of a numeric field of stored length c,
// storage code t and decimals d (the attribute nibble, places + 1).
int numeric_width(int c, int t, int d) {
  int w;
  switch (t) {
    case 3:
    case 5:
      w = c <= 3 ? 2 * c + 1 : c <= 5 ? 2 * c + 2 : 2 * c + 3;
      break;
    case 4:
      w = c <= 2 ? 2 * c + 1 : c <= 4 ? 2 * c + 2 : c <= 7 ? 2 * c + 3 : 2 * c + 4;
      break;
    case 6:
    case 12:
      w = 2 * c;
      break;
    case 7:
      if (c == 10) {
        w = 16;
      } else if (d % 2 != 0) {
        w = (20 * c - 10) / 10 - 1;
      } else {
        w = (20 * c - 30) / 10;
      }
      break;
    case 8:
      w = 8;
      break;
    case 9:
      w = 14;
      break;
    case 10:
    case 11:
      w = 2 * c - 1;
      break;
    default:
      w = c;
      break;
  }
  if (t == 3 || (t >= 5 && t <= 10) || t == 13) ++w;  // sign
  if (d != 1 && t >= 3 && t <= 15) ++w;                // decimal point
  return w;
}

}  // namespace

uint16_t dict_field_width(int stored_len, int storage_code, int value_kind, int decimals) {
  int c = stored_len;
  // A numeric storage type without a scale has no decimal places.
  if (storage_code != 0 && decimals == 0) decimals = 1;
  int w;
  switch (value_kind) {
    case 0:
      w = numeric_width(c, storage_code, decimals);
      break;
    case 2:
    case 6:
      w = c + 4;
      break;
    case 7:
      w = c + 7;
      break;
    case 4:
      w = c;
      break;
    case 5:  // a date held as a number: whole day, or 4 decimal places
      w = c == 4 ? numeric_width(c, 3, 1) : numeric_width(c, 4, 5);
      break;
    case 8:
      w = numeric_width(c, storage_code, decimals);
      break;
    default:
      w = c + 2;
      break;
  }
  return static_cast<uint16_t>(w < 0 ? 0 : w);  // a zero length gives no width
}
