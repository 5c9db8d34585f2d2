// Programs compiled from source for the flow, error-branching and
// assignment tests: each line goes through the line compiler, and the
// images are bound into one program record (variable names merged into one
// reference table, labels into the label table), as the program store does.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "interpreter/console_io.h"
#include "interpreter/control_stack.h"
#include "interpreter/flow.h"
#include "interpreter/recovery.h"
#include "language/stmt_code.h"
#include "language/syntax.h"
#include "tests/interpreter/engine_fixture.h"

class CompiledSession : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    // A partition that holds the largest arrays.
    val_session_free();
    val_session_init(1 << 20, 4096, 0);
    exec_ctl_init(ctl_.data(), static_cast<uint32_t>(ctl_.size()));
    var_heap_init(4);
    g_con_write = capture_write;
    g_con_read_line = scripted_read;
    output().clear();
    answers().clear();
    shown_lines().clear();
    exec_flow_session_reset();
    g_token_handlers[TOK_END] = stop_at_end;
    g_token_handlers[TOK_STOP] = stop_at_end;
    exec_console = stop_at_console;
    dbg_show_line = record_shown_line;
  }
  void TearDown() override {
    con_io_reset();
    EngineSession::TearDown();
  }

  static std::string& output() {
    static std::string s;
    return s;
  }
  static ValueCell* stop_at_end(ValueCell*) { throw StopRun{0}; }
  static void stop_at_console() { throw StopRun{1}; }
  static std::vector<int>& shown_lines() {
    static std::vector<int> v;
    return v;
  }
  static void record_shown_line(uint16_t line) { shown_lines().push_back(line); }
  static std::vector<std::string>& answers() {
    static std::vector<std::string> a;
    return a;
  }
  static void capture_write(const uint8_t* t, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (t[i] == 0x1B && i + 2 < n && t[i + 1] == 'L' && t[i + 2] == 'F') {
        output() += "\n";
        i += 2;
      } else if (t[i] == 0x1B && i + 2 < n && t[i + 1] >= 'A') {
        output() += "<" + std::string(reinterpret_cast<const char*>(t + i + 1), 2) + ">";
        i += 2;
      } else if (t[i] == 0x1B && i + 3 < n && t[i + 1] == 0x02) {
        output() += "<@" + std::to_string(t[i + 2]) + "," + std::to_string(t[i + 3]) + ">";
        i += 3;
      } else {
        output() += static_cast<char>(t[i]);
      }
    }
  }
  static int scripted_read(uint8_t* buf, uint32_t size) {
    if (answers().empty()) return -1;
    std::string a = answers().front();
    answers().erase(answers().begin());
    uint32_t n = static_cast<uint32_t>(a.size() < size ? a.size() : size);
    std::memcpy(buf, a.data(), n);
    return static_cast<int>(n);
  }

  // The image of one source line "NNNN text" (line number then text).
  std::vector<uint8_t> CompileImage(const std::string& source) {
    size_t sp = source.find(' ');
    int line = std::stoi(source.substr(0, sp));
    char head[16];
    std::snprintf(head, sizeof head, "%05d ", line);
    std::string src = std::string(3, '\0') + head + source.substr(sp + 1);
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    ValueCell* cell = g_vstack_top - 1;
    val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
    g_vstack_top = cell;
    syn_compile_line(cell);
    const uint8_t* p = val_string_bytes(cell);
    std::vector<uint8_t> img(p, p + val_string_len(cell));
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return img;
  }

  // Compiles and binds the lines into the current program (line 65535 END
  // is added). A line that does not compile fails the test.
  void Program(const std::vector<std::string>& lines) {
    std::vector<std::pair<uint16_t, Code>> codes;
    std::vector<std::string> vars;
    std::vector<std::string> labels;
    std::map<int, std::pair<uint16_t, size_t>> label_defs;  // label -> line, index in codes
    for (const std::string& source : lines) {
      // "text | hex": the hex bytes go in before the line's final 0xF2
      // (option clauses the grammar writes only on other statements).
      std::string l = source;
      std::vector<uint8_t> extra;
      size_t bar = l.find(" | ");
      if (bar != std::string::npos) {
        for (size_t i = bar + 3; i + 1 < l.size(); i += 2) extra.push_back(static_cast<uint8_t>(std::stoi(l.substr(i, 2), nullptr, 16)));
        l = l.substr(0, bar);
      }
      std::vector<uint8_t> img = CompileImage(l);
      uint16_t no = static_cast<uint16_t>(img[0] << 8 | img[1]);
      ASSERT_NE(img[2], 0xF3) << "does not compile: " << l << " (error " << int(img[3]) << ")";
      size_t f2 = 2;
      // The code length after the 0xF2 tells where the code ends.
      for (size_t end = 3; end + 2 <= img.size(); ++end) {
        if (img[end - 1] == 0xF2 && static_cast<size_t>(img[end] << 8 | img[end + 1]) == end) {
          f2 = end;
          break;
        }
      }
      Code code(img.begin() + 2, img.begin() + static_cast<long>(f2));
      code.insert(code.end() - 1, extra.begin(), extra.end());
      size_t p = f2 + 2;
      std::vector<std::string> lists[4];
      for (int k = 0; k < 4; ++k) {
        while (img[p] != 0) {
          lists[k].push_back(std::string(reinterpret_cast<const char*>(&img[p + 1]), img[p]));
          p += 1 + img[p];
        }
        p += 3;
      }
      auto global = [](std::vector<std::string>& all, const std::string& n) {
        for (size_t i = 0; i < all.size(); ++i)
          if (all[i] == n) return static_cast<uint16_t>(i + 1);
        all.push_back(n);
        return static_cast<uint16_t>(all.size());
      };
      uint8_t* begin = code.data();
      const uint8_t* end = code.data() + code.size();
      int flag = 0;
      for (uint8_t* r = stmt_next_ref(begin, end, &flag, REF_VARIABLE); r != nullptr;
           r = stmt_next_ref(r + 3, end, &flag, REF_VARIABLE)) {
        uint16_t n = stmt_var_number(r);
        stmt_set_var_number(r, global(vars, lists[0][n - 1]));
      }
      for (uint8_t* r = stmt_next_ref(begin, end, &flag, REF_LABEL); r != nullptr;
           r = stmt_next_ref(r + 3, end, &flag, REF_LABEL)) {
        uint16_t n = stmt_get16(r + 1);
        uint16_t g = global(labels, lists[1][n - 1]);
        stmt_put16(r + 1, g);
        if (r == begin + 3 && stmt_has_label_prefix(begin)) label_defs[g] = {no, codes.size()};
      }
      codes.push_back({no, code});
    }
    Build(codes, vars);
    // The label table behind the reference table.
    if (!labels.empty()) {
      ProgramHeader h;
      std::memcpy(&h, rec_.data(), sizeof h);
      uint32_t at = static_cast<uint32_t>(rec_.size());
      rec_.resize(rec_.size() + 8 * labels.size(), 0);
      for (const auto& [label, where] : label_defs) {
        uint32_t line = where.first;
        uint32_t off = RecordOffset(where.first) - h.first_line_offset;
        std::memcpy(&rec_[at + 8 * (label - 1)], &line, 4);
        std::memcpy(&rec_[at + 8 * (label - 1) + 4], &off, 4);
      }
      h.label_table_offset = at;
      h.label_count = static_cast<uint32_t>(labels.size());
      h.label_live_count = static_cast<uint32_t>(label_defs.size());
      h.used_end = h.allocated = static_cast<uint32_t>(rec_.size());
      std::memcpy(rec_.data(), &h, sizeof h);
      g_cur_program = rec_.data();
      // Written by hand, past the store's writers, perhaps where the last
      // record was.
      mem_bump_epoch();
    }
  }

  uint32_t RecordOffset(uint16_t line) {
    ProgramHeader h;
    std::memcpy(&h, rec_.data(), sizeof h);
    uint32_t off = h.first_line_offset;
    for (;;) {
      uint32_t header = 0;
      uint32_t len = prog_record_length(rec_.data() + off, &header);
      if (prog_record_line(rec_.data() + off) >= line || len == 0) return off;
      off += len;
    }
  }

  // A variable's block by name (0 when it has none): through the name
  // table, or, for the unnamed variables of a called program, through the
  // program's reference table.
  uint32_t Block(const std::string& name) {
    int32_t slot = var_name_search(reinterpret_cast<const uint8_t*>(name.data()),
                                   static_cast<uint32_t>(name.size()), 0);
    if (slot <= 0) {
      const ProgramHeader* h = prog_header(g_cur_program);
      for (uint32_t i = 1; i <= h->var_refs_count; ++i) {
        uint16_t off;
        std::memcpy(&off, g_cur_program + h->var_refs_offset + 4 * (i - 1) + 2, 2);
        const uint8_t* n = g_cur_program + h->var_names_offset + off;
        if (std::string(reinterpret_cast<const char*>(n + 1), n[0]) == name) slot = RefSlot(i);
      }
    }
    return slot > 0 ? var_slot_entry(static_cast<uint32_t>(slot)) : 0;
  }
  ValueCell Num(const std::string& name) {
    ValueCell c{};
    uint32_t b = Block(name);
    if (b != 0 && var_block_type(b) == VAR_NUMBER) std::memcpy(&c, g_partition_base + b + VN_CELL, 8);
    return c;
  }
  int32_t NumInt(const std::string& name) {
    ValueCell c = Num(name);
    EXPECT_EQ(c.kind, VALUE_INT) << name;
    return val_int(&c);
  }
  std::string StrVar(const std::string& name) {
    uint32_t b = Block(name);
    if (b == 0 || var_block_type(b) != VAR_STRING) return "<none>";
    return std::string(reinterpret_cast<const char*>(g_partition_base + b + VS_TEXT), var_u32(b + VS_LEN));
  }

  // Runs the program through the recovery point from its first line until
  // END (65535, or an END statement), the console or a fake stop. Returns
  // the stop code: 0 at END, 1 at the console.
  int RunProgram() {
    g_line_offset = 0;
    g_line_no = 1;
    g_stmt_offset = 0;
    g_branch_pending = 0;
    g_code_ptr = nullptr;
    g_console_mode = 0;
    try {
      exec_recovery_point();
    } catch (const StopRun& s) {
      return s.code;
    }
    return -1;
  }
};
