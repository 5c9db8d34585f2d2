// Shared by the field descriptor functions (not a public interface).
//
// FieldDescriptorPair (a string):
//   OFFSET   SIZE DESCRIPTION
//        0      1 n, the item entry's size
//        1      n FieldItemEntry: item bytes 0 and 1, display width,
//                 attribute number, [BE16 occurrence number when n is 6]
//      n+1      1 m, the attribute entry's size
//      n+2      m DataNameAttr (dictionary.h)
// Every byte is read through pr_byte, which answers false past the string:
// a pair is program data and may be cut anywhere.
#pragma once

#include <cstdint>
#include <string>

#include "values/value_cell.h"

struct PrPair {
  const uint8_t* p;
  uint32_t len;
  uint32_t n;  // P[0]
};

inline bool pr_byte(const PrPair& q, uint32_t i, uint8_t* v) {
  if (i >= q.len) return false;
  *v = q.p[i];
  return true;
}
// Byte i of the attribute entry.
inline bool pr_attr(const PrPair& q, uint32_t i, uint8_t* v) { return pr_byte(q, q.n + 2 + i, v); }

inline PrPair pr_pair_of(const ValueCell* c) {
  PrPair q{val_string_bytes(c), val_string_len(c), 0};
  if (q.len > 0) q.n = q.p[0];
  return q;
}

std::string pr_text(const ValueCell* c);
// The result replaces the first argument: over its bytes when it lies in
// the string work area, else as a new string; the work area then ends
// after it. 46 over 65000 bytes, 33 without room (the cell unchanged).
ValueCell* pr_set_result(ValueCell* first, const std::string& out);
// The justification of PR5( by class 0..7 into width w: 0 and the text,
// or 47.
int pr_justify(std::string* text, int justify_class, uint32_t width);
