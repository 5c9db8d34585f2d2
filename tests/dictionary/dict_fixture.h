// A dictionary session for the unit tests: partition, channel table,
// open-file states, up to three disks in temporary folders, a QKDBD built
// by the fixture writer, and helpers that push reference cells the way the
// decoder leaves them and catch the errors raised.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dataname_internal.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "files/files.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "interpreter/option_clauses.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "tests/interpreter/engine_fixture.h"
#include "tests/support/test_temp.h"
#include "values/errors.h"
#include "values/memory.h"
#include "values/numtext.h"

class DictSession : public EngineSession {
 protected:
  void SetUp() override {
    EngineSession::SetUp();
    val_session_free();
    val_session_init(1 << 20, 8192, 0);
    ASSERT_EQ(buf_io_reserve(65536), 0);
    g_fdt_count = 16;
    ASSERT_EQ(chan_table_setup(16), 0);
    ASSERT_EQ(file_state_setup(16), 0);
    std::memset(devices_, 0, sizeof devices_);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(temps_[i].ok());
      dirs_[i] = temps_[i].str();
      dictfix::make_disk(&devices_[i], dirs_[i], i);
    }
    g_device_table = devices_;
    g_device_count = 1;
    g_channel_no = 0;
    dict_session_reset();
    ASSERT_TRUE(dict_format_table_init());
  }
  void TearDown() override {
    dict_session_reset();
    chan_close_all();
    g_device_table = nullptr;
    g_device_count = 0;
    g_precision = 2;
    g_opt_noround = 0;
    EngineSession::TearDown();
  }

  // Builds QKDBD on disk `disk` from a table; uses that many disks.
  void Dictionary(const std::string& table, int disk = 0, int disks = 1) {
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(table, &d, &error)) << error;
    ASSERT_EQ(dictfix::write_dictionary(dirs_[disk], d), "");
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_device_count = static_cast<uint32_t>(disks);
    g_channel_no = 0;
  }

  // Runs f; the BASIC error it raised, 0 when none.
  template <class F>
  static int Raised(F f) {
    try {
      f();
    } catch (const BasicError& e) {
      return static_cast<uint16_t>(e.number) == ERR_ZERO_CARRIER ? 0 : static_cast<uint16_t>(e.number);
    }
    return 0;
  }

  // FORMAT statement `op` on a named format ('#', '%').
  int Format(const std::string& name, int op = 0) {
    const uint8_t slot = op == 0 ? 0 : BlockOf(name.substr(1));
    const int e = Raised([&] { dictfix::format_statement(name, op, slot); });
    g_stmt_opcode = 0;
    return e;
  }
  // The number of the block named `name` (global variant in use), 0 none.
  static uint8_t BlockOf(const std::string& name) {
    for (uint32_t i = 0; i < g_formats_in_use; ++i) {
      FormatBlock* b = g_format_table[i];
      if (std::string(b->name, 8).substr(0, name.size()) == name && (name.size() == 8 || b->name[name.size()] == ' ') &&
          !dict_state_free(b->state[0]))
        return b->number;
    }
    return 0;
  }

  // Pushes the reference of data name n of block `block` (occurrence 0:
  // none), as the decoder leaves it; the top.
  static ValueCell* PushRef(uint8_t block, int n, int occurrence, uint16_t extra = 0) {
    ValueCell* top = g_vstack_top;
    uint16_t flags = FREF_DATANAME | FREF_FROM_ATTR | FREF_DIRECT | extra;
    if (occurrence != 0) {
      --top;
      val_set_int(top, occurrence);
      flags |= FREF_OCCURRENCE;
    }
    --top;
    dict_make_format_ref(top, 0, block, flags);
    --top;
    dict_make_dataname_ref(top, static_cast<uint8_t>(n), 0, 0, 1, 0);
    g_vstack_top = top;
    return top;
  }
  // Fetches: the value as text ("#" and the number for numbers).
  static int Fetch(uint8_t block, int n, std::string* out, int occurrence = 0, uint16_t extra = 0) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return Raised([&] {
      ValueCell* r = dict_fetch_dataname(PushRef(block, n, occurrence, extra));
      *out = Text(r);
    });
  }
  static std::string Text(ValueCell* r) {
    if (r->kind == VALUE_STRING) {
      return std::string(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    }
    ValueCell c = *r;
    dict_to_text(&c);
    return "#" + std::string(reinterpret_cast<const char*>(val_string_bytes(&c)), val_string_len(&c));
  }
  // Assigns a string (or, with numeric, the number that text reads as).
  static int Assign(uint8_t block, int n, const std::string& value, int occurrence = 0, bool numeric = false) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    return Raised([&] {
      ValueCell* top = PushRef(block, n, occurrence, FREF_TARGET);
      --top;
      if (numeric) {
        ASSERT_EQ(num_parse_text(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint16_t>(value.size()), top), 0);
      } else {
        val_set_string(top, value.data(), static_cast<uint32_t>(value.size()));
      }
      g_vstack_top = top;
      dict_eval_dataname(top);
    });
  }
  // The variant's record bytes.
  static std::string Record(uint8_t block, int variant = 0) {
    FormatBlock* b = dict_format_by_number(block);
    return std::string(reinterpret_cast<const char*>(b->sec[variant]), b->sec_len[variant]);
  }

  DeviceEntry devices_[3];
  // The disks' folders, removed with the fixture (on failure too).
  testsupport::TempDir temps_[3]{testsupport::TempDir("dict"), testsupport::TempDir("dict"),
                                 testsupport::TempDir("dict")};
  std::string dirs_[3];
};
