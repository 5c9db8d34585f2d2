// Display width of a data name.
#include "dictionary/dictionary.h"
#include "values/numtext.h"

uint16_t dict_field_width(int stored_len, int storage_code, int value_kind, int decimals) {
  int c = stored_len;
  // A numeric storage type without a scale has no decimal places.
  if (storage_code != 0 && decimals == 0) decimals = 1;
  int w;
  switch (value_kind) {
    case 0:
      w = num_field_digits_width(c, storage_code, decimals);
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
      w = c == 4 ? num_field_digits_width(c, 3, 1) : num_field_digits_width(c, 4, 5);
      break;
    case 8:
      w = num_field_digits_width(c, storage_code, decimals);
      break;
    default:
      w = c + 2;
      break;
  }
  return static_cast<uint16_t>(w < 0 ? 0 : w);  // a zero length gives no width
}
