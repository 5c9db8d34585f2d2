// Bytes as a report line shows them: printable ASCII as it is, every other
// byte (and the backslash) as \xx in hexadecimal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string dict_printable(const uint8_t* p, uint32_t n) {
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\%02x", c);
      out += hex;
    }
  }
  return out;
}
