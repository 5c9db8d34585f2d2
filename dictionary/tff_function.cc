// TFF( (see data_functions.h): the cipher ("C"), substitution ("S", "s"),
// URL decoding ("D", "d") and encoding ("E", "e") transforms, and the
// tagged record text of a format ("X", tff_xml.cc).
//
// The arguments are counted by the cell on top; the selector is the last
// argument (top + 1), the first one lies at top + count. The result
// replaces the first argument and the work area ends after it.
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/data_functions.h"
#include "dictionary/pr_internal.h"
#include "dictionary/tff_internal.h"
#include "values/cipher.h"
#include "values/errors.h"

namespace {

constexpr uint32_t WORK_AREA_RESERVE = 512;

// "C": the text XORed with the pad of the key block enciphered with itself.
// Obfuscation only: the same call restores the text.
int tff_cipher(const TffArgs& a, std::string* out) {
  if (a.count != 3) return 20;
  const std::string key = pr_text(a.arg[1]);
  if (key.size() < 4 || key.size() > 8) return 17;
  *out = pr_text(a.arg[0]);
  if (out->empty()) return 0;
  if (out->size() > STRING_MAX_LEN) return 46;
  uint8_t block[CRYPT_BLOCK_SIZE] = {};
  std::memcpy(block, key.data(), key.size());
  crypt_des_encrypt_block(block, block);
  crypt_des_xor_buffer(block, reinterpret_cast<uint8_t*>(out->data()), out->size(), 0);
  return 0;
}

void trim(std::string* s) {
  size_t b = 0, e = s->size();
  while (b < e && ((*s)[b] == ' ' || (*s)[b] == '\t')) ++b;
  while (e > b && ((*s)[e - 1] == ' ' || (*s)[e - 1] == '\t')) --e;
  *s = s->substr(b, e - b);
}

std::vector<std::string> split(const std::string& s, char delimiter, bool has_delimiter) {
  std::vector<std::string> items;
  if (!has_delimiter) {
    items.push_back(s);
    return items;
  }
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(delimiter, from);
    items.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return items;
    from = at + 1;
  }
}

// "S" and "s": replacements pair by pair, every or the first occurrence.
int tff_substitute(const TffArgs& a, const std::string& selector, std::string* out) {
  if (a.count != 4 && a.count != 5) return 20;
  *out = pr_text(a.arg[0]);
  const std::string search = pr_text(a.arg[1]);
  const std::string replace = pr_text(a.arg[2]);
  std::string delimiter = a.count == 5 ? pr_text(a.arg[3]) : std::string();
  if (out->empty() || search.empty()) return 0;
  const bool every = selector[0] == 'S';
  const bool trim_items = selector.back() == '+';
  const bool listed = !delimiter.empty();
  const std::vector<std::string> from = split(search, listed ? delimiter[0] : 0, listed);
  std::vector<std::string> to = split(replace, listed ? delimiter[0] : 0, listed);
  if (from.size() != to.size()) return 20;
  for (size_t k = 0; k < from.size(); ++k) {
    if (trim_items) trim(&to[k]);
    if (from[k].empty()) continue;
    size_t at = 0;
    while ((at = out->find(from[k], at)) != std::string::npos) {
      out->replace(at, from[k].size(), to[k]);
      if (out->size() > STRING_MAX_LEN) return 46;
      at += to[k].size();
      if (!every) break;
    }
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "D"/"d" and "E"/"e": percent escapes; "+" last turns on the blank rule.
int tff_url(const TffArgs& a, const std::string& selector, std::string* out) {
  if (a.count != 2) return 20;
  const std::string text = pr_text(a.arg[0]);
  const bool blanks = selector.size() > 1 && selector.back() == '+';
  out->clear();
  if (text.empty()) return 0;
  if (selector[0] == 'D' || selector[0] == 'd') {
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '%') {
        if (text.size() - i < 3) return 46;
        const int h = hex_digit(text[i + 1]), l = hex_digit(text[i + 2]);
        if (h < 0 || l < 0) return 26;
        out->push_back(static_cast<char>(h * 16 + l));
        i += 2;
      } else {
        out->push_back(blanks && c == '+' ? ' ' : c);
      }
    }
    return 0;
  }
  const uint32_t free_bytes = g_strarea_limit - g_strarea_top;
  uint32_t room = free_bytes > WORK_AREA_RESERVE ? free_bytes - WORK_AREA_RESERVE : 0;
  if (room > STRING_MAX_LEN) room = STRING_MAX_LEN;
  static const char HEX[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
        std::strchr("!()*-.\\_~", c) != nullptr) {
      out->push_back(c);
    } else if (c == ' ' && blanks) {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(HEX[u >> 4]);
      out->push_back(HEX[u & 15]);
    }
    if (out->size() > room) return 33;
  }
  return 0;
}

}  // namespace

ValueCell* bif_tff(ValueCell* top) {
  const int32_t count = val_int(top);
  if (top->kind != VALUE_INT || count < 1 || count >= g_vstack_base - top) {
    err_raise(20);
    return top;
  }
  TffArgs a;
  a.count = count;
  ValueCell* first = top + count;
  for (int32_t i = 0; i < count && i < TFF_ARGS_MAX; ++i) a.arg[i] = first - i;
  const ValueCell* sel_cell = top + 1;
  if (sel_cell->kind != VALUE_STRING) {
    err_raise(20);
    return first;
  }
  const std::string selector = pr_text(sel_cell);
  if (selector.empty() || std::strchr("CcDdEeSsX", selector[0]) == nullptr) {
    err_raise(17);
    return first;
  }
  const bool tagged = selector[0] == 'X';
  for (int32_t i = 0; i + 1 < count; ++i) {
    const ValueCell* c = first - i;
    if (c->kind != VALUE_STRING && !(tagged && c->kind == VALUE_INT)) {
      err_raise(20);
      return first;
    }
  }
  if (count > TFF_ARGS_MAX) {
    err_raise(20);
    return first;
  }
  std::string out;
  int e;
  switch (selector[0]) {
    case 'C': case 'c': e = tff_cipher(a, &out); break;
    case 'S': case 's': e = tff_substitute(a, selector, &out); break;
    case 'X': e = tff_tagged(a, selector, &out); break;
    default: e = tff_url(a, selector, &out); break;
  }
  if (e != 0) {
    err_raise(e);
    return first;
  }
  return pr_set_result(first, out);
}
