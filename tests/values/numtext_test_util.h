// Small value-stack fixture for the numeric text, relation and math tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "interpreter/program_cursor.h"
#include "interpreter/option_clauses.h"
#include "values/numtext.h"
#include "values/values.h"

class ValueStackTest : public ::testing::Test {
 protected:
  // Sets every option the handlers under test read, so a test only has to change the ones it is
  // about. The session comes first because the stack and string area lie inside its partition.
  void SetUp() override {
    val_session_init(1 << 20, 64 * 1024, 4096);
    g_precision = 2;
    g_opt_noround = 0;
    g_opt_full_compare = 0;
    g_opt_errmask = 0;
    g_opt_nostrerr = 0;
    g_opt_ieeeswap = 0;
    g_mask_literal_minus = 0;
    g_opt_err_line_fn = 0;
    g_err_guard = 0;
    g_code_ptr = nullptr;
    num_cmask_init();
  }
  void TearDown() override {
    g_precision = 2;
    g_code_ptr = nullptr;
    num_cmask_init();
    val_session_free();
  }

  // Pushes the number written in `text` (parsed as program text).
  ValueCell* num(const char* text) {
    // The stack grows downwards, so a push lowers the top and then fills the cell.
    ValueCell* c = --g_vstack_top;
    int err = num_parse_text(reinterpret_cast<const uint8_t*>(text),
                             static_cast<uint16_t>(std::char_traits<char>::length(text)), c);
    EXPECT_EQ(err, 0) << text;
    return c;
  }
  ValueCell* integer(int32_t v) {
    ValueCell* c = --g_vstack_top;
    val_set_int(c, v);
    return c;
  }
  ValueCell* hundredths(int32_t count) {
    ValueCell* c = --g_vstack_top;
    // Stores the count first and changes the kind afterwards, since val_set_int marks the cell as
    // an integer. A count of 125 stands for 1.25.
    val_set_int(c, count);
    c->kind = VALUE_HUNDREDTHS;
    return c;
  }
  ValueCell* str(const std::string& s) {
    ValueCell* c = --g_vstack_top;
    val_set_string(c, s.data(), static_cast<uint32_t>(s.size()));
    return c;
  }
  // Runs a handler on the current top and makes its result the top.
  ValueCell* run(ValueHandler h) {
    g_vstack_top = h(g_vstack_top);
    return g_vstack_top;
  }
  // The error a handler raises, or 0.
  int raised(ValueHandler h) {
    try {
      run(h);
    } catch (const BasicError& e) {
      return static_cast<uint16_t>(e.number);
    }
    return 0;
  }
  static std::string text_of(const ValueCell* c) {
    if (c->kind == VALUE_STRING)
      return std::string(reinterpret_cast<const char*>(val_string_bytes(c)), val_string_len(c));
    uint8_t buf[NUM_TEXT_MAX];
    uint8_t* last = num_to_text(c, buf);
    // num_to_text returns the address of the last character, not one past it, hence the + 1.
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(last - buf + 1));
  }
  std::string top_text() const { return text_of(g_vstack_top); }
};
