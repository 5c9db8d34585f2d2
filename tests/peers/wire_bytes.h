// Helpers of the wire tests: frames written as sparse hex and byte strings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A frame of n bytes, zero except for "offset:hexbytes" tokens (offsets
// decimal), e.g. "1:00002e 6:0003 43:414243".
inline Bytes sparse_frame(size_t n, const std::string& tokens) {
  Bytes out(n, 0);
  std::istringstream in(tokens);
  std::string token;
  while (in >> token) {
    const size_t colon = token.find(':');
    size_t at = std::stoul(token.substr(0, colon));
    const std::string hex = token.substr(colon + 1);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.at(at++) = static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::string hex_of(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The first differing offset of two byte strings, and both sides there.
inline std::string first_difference(const Bytes& want, const Bytes& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  if (i == want.size() && i == got.size()) return "";
  std::ostringstream o;
  o << "sizes " << want.size() << "/" << got.size() << ", first difference at byte " << i
    << ": want " << hex_of(want.data() + i, std::min<size_t>(16, want.size() - std::min(i, want.size())))
    << " got " << hex_of(got.data() + i, std::min<size_t>(16, got.size() - std::min(i, got.size())));
  return o.str();
}
