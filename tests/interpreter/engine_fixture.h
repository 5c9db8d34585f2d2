// A session for the statement engine: partition, control stack, variable
// store, and a program record built by hand from statement code.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/control_stack.h"
#include "interpreter/cursor.h"
#include "interpreter/main_loop.h"
#include "interpreter/option_clauses.h"
#include "interpreter/program_cursor.h"
#include "interpreter/token_table.h"
#include "interpreter/var_store.h"
#include "files/files.h"
#include "language/program_store.h"
#include "language/syntax.h"
#include "terminal/terminal.h"
#include "values/values.h"

// Thrown by fake handlers to leave the run mode in a test.
struct StopRun {
  int code;
};

class EngineSession : public ::testing::Test {
 protected:
  using Code = std::vector<uint8_t>;

  void SetUp() override {
    val_session_init(64 * 1024, 4096, 0);
    ctl_.assign(4096, 0);
    exec_ctl_init(ctl_.data(), 4096);
    g_err_guard = 0;
    g_in_called_program = 0;
    var_heap_init(4);
    exec_token_table_reset();
    exec_hooks_reset();
    exec_engine_words_reset();
    g_console_mode = 0;
    g_prm_var_notset_err = 0;
    g_prm_if47 = 0;
    g_branch_pending = 0;
    g_escape_deferral = 0;
    g_trace_full = g_trace_partial = g_step_mode = 0;
    exec_reset_options();
    sys_pump_unregister_all();
  }
  void TearDown() override {
    exec_token_table_reset();
    exec_hooks_reset();
    g_cur_program = nullptr;
    var_heap_reset();
    val_session_free();
  }

  // Builds a record: lines {number, code ending in 0xF2}, then line 65535
  // END; variable names for reference-table entries 1..n.
  void Build(const std::vector<std::pair<uint16_t, Code>>& lines, const std::vector<std::string>& vars = {}) {
    rec_.assign(370, 0);
    for (const auto& [no, code] : lines) {
      size_t len = code.size() + 3;
      if (len <= 255) {
        rec_.push_back(static_cast<uint8_t>(len));
      } else {
        len += 2;
        rec_.push_back(0);
        rec_.push_back(static_cast<uint8_t>(len >> 8));
        rec_.push_back(static_cast<uint8_t>(len));
      }
      rec_.push_back(static_cast<uint8_t>(no >> 8));
      rec_.push_back(static_cast<uint8_t>(no));
      rec_.insert(rec_.end(), code.begin(), code.end());
    }
    const uint8_t tail[] = {5, 0xFF, 0xFF, 0x34, 0xF2, 3, 0, 0};
    rec_.insert(rec_.end(), std::begin(tail), std::end(tail));
    uint32_t names = static_cast<uint32_t>(rec_.size());
    std::vector<uint16_t> offsets;
    for (const std::string& v : vars) {
      offsets.push_back(static_cast<uint16_t>(rec_.size() - names));
      rec_.push_back(static_cast<uint8_t>(v.size()));
      rec_.insert(rec_.end(), v.begin(), v.end());
    }
    rec_.push_back(0);
    uint32_t names_len = static_cast<uint32_t>(rec_.size()) - names;
    while (rec_.size() % 4) rec_.push_back(0);
    uint32_t refs = static_cast<uint32_t>(rec_.size());
    for (uint16_t off : offsets) {
      rec_.push_back(0);
      rec_.push_back(0);
      rec_.push_back(static_cast<uint8_t>(off));
      rec_.push_back(static_cast<uint8_t>(off >> 8));
    }
    ProgramHeader h{};
    h.used_end = static_cast<uint32_t>(rec_.size());
    h.allocated = h.used_end;
    h.first_line_offset = 370;
    h.name_block_offset = 358;
    h.var_names_offset = names;
    h.var_names_length = names_len;
    h.var_refs_offset = vars.empty() ? 0 : refs;
    h.var_refs_count = static_cast<uint32_t>(vars.size());
    std::memcpy(rec_.data(), &h, sizeof h);
    g_cur_program = rec_.data();
    // The record was written by hand, past the store's writers, and may
    // sit where the last one did.
    mem_bump_epoch();
  }

  // Evaluates an operand list (ending in an end byte) in `mode`.
  void Eval(const Code& code, int mode = MAIN_LOOP_EVALUATE) {
    if (g_cur_program == nullptr) Build({});
    eval_code_ = code;
    g_code_ptr = eval_code_.data();
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    exec_main_loop(mode);
  }
  int EvalError(const Code& code, int mode = MAIN_LOOP_EVALUATE) {
    try {
      Eval(code, mode);
    } catch (const BasicError& e) {
      return static_cast<uint16_t>(e.number);
    }
    return -1;
  }
  // Runs source lines as a program (lines 10, 20, ... and an END that the
  // test's END handler turns into StopRun): 0, or the BASIC error raised.
  int RunSource(const std::vector<std::string>& src) {
    std::vector<std::string> names;
    std::vector<std::pair<uint16_t, Code>> lines;
    uint16_t no = 10;
    for (const std::string& s : src) {
      lines.push_back({no, Compile(no, s, &names)});
      no = static_cast<uint16_t>(no + 10);
    }
    lines.push_back({no, {0x34, 0xF2}});
    Build(lines, names);
    g_line_offset = 0;
    g_line_no = 1;
    g_code_ptr = nullptr;
    try {
      exec_main_loop(MAIN_LOOP_RUN);
    } catch (const StopRun&) {
      return 0;
    } catch (const BasicError& e) {
      return static_cast<uint16_t>(e.number);
    }
    return -1;
  }
  const ValueCell& Top() { return *g_vstack_top; }
  int Depth() { return static_cast<int>(g_vstack_base - g_vstack_top); }
  std::string Text(const ValueCell& c) {
    EXPECT_EQ(c.kind, VALUE_STRING);
    return std::string(reinterpret_cast<const char*>(val_string_bytes(&c)), val_string_len(&c));
  }
  int32_t Int(const ValueCell& c) {
    EXPECT_EQ(c.kind, VALUE_INT);
    return val_int(&c);
  }
  // The slot of reference-table entry `index` (0 = unbound).
  uint16_t RefSlot(uint32_t index) {
    const ProgramHeader* h = prog_header(g_cur_program);
    uint16_t slot;
    std::memcpy(&slot, g_cur_program + h->var_refs_offset + 4 * (index - 1), 2);
    return slot;
  }

  // Compiles a source line with the line compiler and returns its code
  // (after the line number, through 0xF2, or the error form); the names of
  // its private variable list are appended to *names in reference order.
  // Lines must not define labels, functions or formats.
  Code Compile(int line, const std::string& text, std::vector<std::string>* names) {
    ValueCell* saved_top = g_vstack_top;
    uint32_t saved_area = g_strarea_top;
    char head[16];
    std::snprintf(head, sizeof head, "%05d ", line);
    std::string src = std::string(3, '\0') + head + text;
    ValueCell* cell = g_vstack_top - 1;
    val_set_string(cell, src.data(), static_cast<uint32_t>(src.size()));
    syn_compile_line(cell);
    const uint8_t* img = val_string_bytes(cell);
    uint32_t pos = val_string_len(cell);
    Code out;
    if (pos >= 3 && img[2] == 0xF3) {
      out.assign(img + 2, img + pos);
    } else {
      auto be16 = [&](uint32_t at) { return static_cast<uint32_t>(img[at] << 8 | img[at + 1]); };
      for (int k = 0; k < 3; ++k) pos -= 2 + be16(pos - 2);  // formats, functions, labels
      uint32_t len = be16(pos - 2);
      uint32_t list = pos - 2 - len;
      for (uint32_t p = list; img[p] != 0; p += 1 + img[p]) {
        names->push_back(std::string(reinterpret_cast<const char*>(img + p + 1), img[p]));
      }
      pos = list;
      uint32_t code_len = be16(pos - 2);
      out.assign(img + 2, img + code_len);
    }
    g_vstack_top = saved_top;
    g_strarea_top = saved_area;
    return out;
  }

  static Code Str(const std::string& s) {
    Code c;
    c.reserve(s.size() + 2);
    c.push_back(0xE3);
    c.push_back(static_cast<uint8_t>(s.size()));
    for (char ch : s) c.push_back(static_cast<uint8_t>(ch));
    return c;
  }
  static Code Cat(std::initializer_list<Code> parts) {
    Code out;
    for (const Code& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  static Code Int32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return {0xE8, static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
            static_cast<uint8_t>(u)};
  }

  std::vector<uint8_t> ctl_;
  std::vector<uint8_t> rec_;
  Code eval_code_;
};
