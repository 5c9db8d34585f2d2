// Program records for the benchmarks, built from source lines without the
// console: the compiled code of each line, then the names bound in order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "language/program_store.h"
#include "language/stmt_code.h"
#include "language/syntax.h"
#include "values/values.h"

// A program record holding the compiled lines (number and code, in order)
// and the variable names their references 1..n stand for, laid out as the
// program store lays it out: header, lines, the END line, the name list and
// the reference table.
inline std::vector<uint8_t> bench_record_from_code(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& codes,
                                                   const std::vector<std::string>& vars) {
  std::vector<uint8_t> rec;
  rec.assign(370, 0);
  for (const auto& [no, code] : codes) {
    size_t len = code.size() + 3;
    if (len <= 255) {
      rec.push_back(static_cast<uint8_t>(len));
    } else {
      len += 2;  // long form: 0 and a 16-bit length
      rec.push_back(0);
      rec.push_back(static_cast<uint8_t>(len >> 8));
      rec.push_back(static_cast<uint8_t>(len));
    }
    rec.push_back(static_cast<uint8_t>(no >> 8));
    rec.push_back(static_cast<uint8_t>(no));
    rec.insert(rec.end(), code.begin(), code.end());
  }
  const uint8_t tail[] = {5, 0xFF, 0xFF, 0x34, 0xF2, 3, 0, 0};
  rec.insert(rec.end(), std::begin(tail), std::end(tail));
  uint32_t names_at = static_cast<uint32_t>(rec.size());
  std::vector<uint16_t> offsets;
  for (const std::string& v : vars) {
    offsets.push_back(static_cast<uint16_t>(rec.size() - names_at));
    rec.push_back(static_cast<uint8_t>(v.size()));
    rec.insert(rec.end(), v.begin(), v.end());
  }
  rec.push_back(0);
  uint32_t names_len = static_cast<uint32_t>(rec.size()) - names_at;
  while (rec.size() % 4) rec.push_back(0);
  uint32_t refs = static_cast<uint32_t>(rec.size());
  for (uint16_t off : offsets) {
    rec.push_back(0);
    rec.push_back(0);
    rec.push_back(static_cast<uint8_t>(off));
    rec.push_back(static_cast<uint8_t>(off >> 8));
  }
  ProgramHeader h{};
  h.used_end = h.allocated = static_cast<uint32_t>(rec.size());
  h.first_line_offset = 370;
  h.name_block_offset = 358;
  h.var_names_offset = names_at;
  h.var_names_length = names_len;
  h.var_refs_offset = vars.empty() ? 0 : refs;
  h.var_refs_count = static_cast<uint32_t>(vars.size());
  std::memcpy(rec.data(), &h, sizeof h);
  return rec;
}

// Compiles the source lines and binds their variable names into one program
// record. A line that does not compile aborts.
inline std::vector<uint8_t> bench_program_record(const std::vector<std::string>& lines) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> codes;
  std::vector<std::string> vars;
  for (const std::string& l : lines) {
    size_t sp = l.find(' ');
    char head[16];
    std::snprintf(head, sizeof head, "%05d ", std::stoi(l.substr(0, sp)));
    std::string src = std::string(3, '\0') + head + l.substr(sp + 1);
    g_vstack_top = g_vstack_base - 1;
    g_strarea_top = g_strarea_base;
    val_set_string(g_vstack_top, src.data(), static_cast<uint32_t>(src.size()));
    syn_compile_line(g_vstack_top);
    const uint8_t* p = val_string_bytes(g_vstack_top);
    std::vector<uint8_t> img(p, p + val_string_len(g_vstack_top));
    g_vstack_top = g_vstack_base;
    size_t f2 = 0;
    for (size_t end = 3; end + 2 <= img.size(); ++end) {
      if (img[end - 1] == 0xF2 && static_cast<size_t>(img[end] << 8 | img[end + 1]) == end) {
        f2 = end;
        break;
      }
    }
    if (img[2] == 0xF3 || f2 == 0) {
      std::fprintf(stderr, "does not compile: %s\n", l.c_str());
      std::abort();
    }
    std::vector<uint8_t> code(img.begin() + 2, img.begin() + static_cast<long>(f2));
    std::vector<std::string> names;
    for (size_t q = f2 + 2; img[q] != 0; q += 1 + img[q]) names.emplace_back(reinterpret_cast<const char*>(&img[q + 1]), img[q]);
    int flag = 0;
    for (uint8_t* r = stmt_next_ref(code.data(), code.data() + code.size(), &flag, REF_VARIABLE); r != nullptr;
         r = stmt_next_ref(r + 3, code.data() + code.size(), &flag, REF_VARIABLE)) {
      const std::string& n = names[stmt_var_number(r) - 1];
      size_t k = 0;
      while (k < vars.size() && vars[k] != n) ++k;
      if (k == vars.size()) vars.push_back(n);
      stmt_set_var_number(r, static_cast<uint16_t>(k + 1));
    }
    codes.push_back({static_cast<uint16_t>(img[0] << 8 | img[1]), code});
  }
  return bench_record_from_code(codes, vars);
}
