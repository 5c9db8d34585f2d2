// Byte readers the listing and the check of the text form share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dictionary/text/dict_text.h"

// A logical file's main record and the head of its key section.
constexpr size_t DICT_LINK_MAIN_LEN = 224;
constexpr size_t DICT_LINK_SECTION_HEAD = 21;

// The byte at i, 0 past the end.
inline uint8_t dict_text_at(const std::string& s, size_t i) { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; }
// A big-endian 16-bit number at i, zeros past the end.
inline uint16_t dict_text_get16(const std::string& s, size_t i) {
  return static_cast<uint16_t>(dict_text_at(s, i) << 8 | dict_text_at(s, i + 1));
}
// Text without its trailing blanks.
inline std::string dict_text_trim(const std::string& s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}
// Drops the zero bytes at the end.
inline void dict_text_trim_zeros(std::string* s) {
  while (!s->empty() && s->back() == '\0') s->pop_back();
}
// A section part's bytes as the file holds them: in either kind of file the
// whole record, the zeros after what was written included.
inline std::string dict_text_part(const DictTextRecord& r, const DictText& kind) {
  std::string data = r.data;
  if (data.size() < kind.record_size) data.resize(kind.record_size, '\0');
  return data;
}
