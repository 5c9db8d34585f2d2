// Helpers of the compiler/lister round-trip tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "language/image.h"
#include "language/lister.h"
#include "language/stmt_code.h"
#include "values/values.h"

struct RoundTripResult {
  bool compiled = false;
  bool unreadable = false;  // the compiler wrote a skip word after an operator
  bool ok = false;
  std::string text;
  std::string detail;
};

inline std::string rt_hex(const std::string& b) {
  std::string s;
  char h[3];
  for (unsigned char c : b) {
    std::snprintf(h, sizeof h, "%02X", c);
    s += h;
  }
  return s;
}

// CPL( of a text: the image bytes.
inline std::string rt_cpl(const std::string& src) {
  val_reset_statement();
  ValueCell* cell = --g_vstack_top;
  val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
  bif_cpl(cell);
  std::string r(reinterpret_cast<const char*>(val_string_bytes(cell)), val_string_len(cell));
  ++g_vstack_top;
  return r;
}

// LST( of an image: the text.
inline std::string rt_lst(const std::string& image) {
  val_reset_statement();
  ValueCell* cell = --g_vstack_top;
  val_set_string(cell, image.data(), static_cast<uint32_t>(image.size()));
  bif_lst(cell);
  std::string r(reinterpret_cast<const char*>(val_string_bytes(cell)), val_string_len(cell));
  ++g_vstack_top;
  return r;
}

inline bool rt_is_error(const std::string& image) {
  return image.size() > 3 && static_cast<unsigned char>(image[2]) == 0xF3;
}

// Whether the code of an image holds a byte below 0x50 directly after an
// operator or function byte: a skip word that the statement-code rules do
// not place there (the main loop would read it as a statement token).
inline bool rt_unreadable(const std::string& image) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
  const size_t n = image.size();
  size_t end = 0;
  for (size_t e = 3; e + 2 <= n; ++e) {
    if (p[e - 1] == 0xF2 && static_cast<size_t>((p[e] << 8) | p[e + 1]) == e) {
      end = e;
      break;
    }
  }
  const uint8_t* q = p + 2;
  bool after_operator = false;
  while (q < p + end) {
    const uint8_t b = *q;
    if (b == 0xF2) break;
    // a remark's or EDIT's text runs to the end of the line
    if ((b == 0x40 && q + 1 < p + end && q[1] == 0xF5) || b == 0x0D) break;
    // ON's GOTO/GOSUB byte follows its expression, then 0xF4
    const bool on_branch = (b == 0x00 || b == 0x01) && q + 1 < p + end && q[1] == 0xF4;
    if (after_operator && b < 0x50 && !on_branch) return true;
    const long k = stmt_operand_length(q, p + end, READER_LISTER);
    if (k < 0) return false;
    after_operator = (b >= 0x5A && b <= 0x8C) || (b == 0x8D && q[1] != 0xB1 && q[1] != 0xBA && q[1] != 0xC9);
    q += 1 + k;
  }
  return false;
}

inline RoundTripResult rt_check(const std::string& src) {
  RoundTripResult r;
  std::string c1 = rt_cpl(src);
  if (rt_is_error(c1)) return r;
  r.compiled = true;
  r.unreadable = rt_unreadable(c1);
  try {
    r.text = rt_lst(c1);
    std::string c2 = rt_cpl(r.text);
    if (c2 != c1) {
      r.detail = "c1 " + rt_hex(c1) + "\n  c2 " + rt_hex(c2);
      return r;
    }
    std::string t2 = rt_lst(c2);
    if (t2 != r.text) {
      r.detail = "second listing: " + t2;
      return r;
    }
  } catch (const BasicError& e) {
    r.detail = "error " + std::to_string(e.number) + " c1 " + rt_hex(c1);
    return r;
  }
  r.ok = true;
  return r;
}

inline std::vector<std::string> rt_corpus() {
  const char* dir = std::getenv("VELLUM_SOURCE_DIR");
  std::string path = std::string(dir ? dir : VELLUM_SOURCE_ROOT) + "/tests/language/corpus.txt";
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}
