// Helpers of the compiler/lister round-trip tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "language/image.h"
#include "language/lister.h"
#include "values/values.h"

struct RoundTripResult {
  bool compiled = false;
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

inline RoundTripResult rt_check(const std::string& src) {
  RoundTripResult r;
  std::string c1 = rt_cpl(src);
  if (rt_is_error(c1)) return r;
  r.compiled = true;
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
  std::string path = dir ? std::string(dir) + "/tests/language/corpus.txt" : std::string(__FILE__);
  if (!dir) path = path.substr(0, path.rfind('/') + 1) + "corpus.txt";
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}
