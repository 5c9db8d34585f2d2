// Terminal definitions: the model record and the whole-definition check
// against damaged records, the preparation with its edge cases, the sorted
// table and its lookup, the cursor builders and the built-in definition.
#include <cstring>

#include "files/files.h"
#include "interpreter/os_env.h"
#include "interpreter/task_id.h"
#include "term_fixture.h"
#include "terminal/term_window.h"
#include "terminal/terminal.h"

using namespace term_test;

namespace {

// The record data of the shipped native model, with the length word in
// front, in a buffer of exactly its size (a read past it is caught).
std::vector<uint8_t> native_record() {
  // compile and model_named come from the fixture, so these bytes follow the shipped model
  // sources. A change to that model moves the list offsets, which is why the damage cases look
  // lists up through list_at.
  const TcfgModel m = model_named(compile(shipped_sources()), "VWINDOW");
  const std::vector<uint8_t> data = tcfg_model_record(m);
  std::vector<uint8_t> r(2 + data.size());
  // The length word is copied in host byte order, while the words inside the record are
  // big-endian. The cases that write r[0] = 29, r[1] = 0 rely on the low byte coming first.
  const uint16_t a = static_cast<uint16_t>(data.size());
  std::memcpy(r.data(), &a, 2);
  std::memcpy(r.data() + 2, data.data(), data.size());
  return r;
}

// 38 bytes: the length word, 28 bytes, the two-byte word called c in the cases, then six bytes
// that end in n, the definition's length. So DEF - 2 is n, and DEF - 6 to DEF - 3 hold the level
// header.
constexpr size_t DEF = 2 + 28 + 2 + 6;  // definition offset in native_record()

// Turns a header word number into an offset in r. The word lies 2 * word bytes into the definition
// and holds a big-endian offset counted from the definition's start. It is read from r itself, so
// look a list up before damaging its header word.
size_t list_at(const std::vector<uint8_t>& r, int word) { return DEF + tdef_be16(r.data() + DEF + 2 * word); }

// Gives only the result code; the offset is dropped because a refused record has no definition to
// point at.
int check(const std::vector<uint8_t>& r) {
  size_t at = 0;
  return term_model_record_check(r.data(), r.size(), &at);
}

}  // namespace

TEST(ModelRecord, DamagedRecordsAreRefusedWithoutReadingOutside) {
  const std::vector<uint8_t> good = native_record();
  size_t at = 0;
  // The undamaged record has to pass first, otherwise every refusal below could have a cause other
  // than the damage. A positive result means accepted, and at then locates the definition.
  const int n = term_model_record_check(good.data(), good.size(), &at);
  ASSERT_GT(n, 0);
  EXPECT_EQ(at, DEF);
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>&);
    int want;
  };
  // Each case breaks one rule. A wrong level header answers -2, all other damage -1. The lambdas
  // capture nothing, which lets them convert to the plain function pointer in Case, so they work
  // out every offset from r.
  const Case cases[] = {
      {"a below 30", [](std::vector<uint8_t>& r) { r[0] = 29, r[1] = 0; }, -1},
      {"a past what was read", [](std::vector<uint8_t>& r) { r[0] = 0xFF, r[1] = 0x7F; }, -1},
      {"c negative", [](std::vector<uint8_t>& r) { r[2 + 28] = 0xFF, r[2 + 29] = 0xFE; }, -1},
      {"c past the record", [](std::vector<uint8_t>& r) { r[2 + 28] = 0x7F; }, -1},
      {"level header 1 1 1 7", [](std::vector<uint8_t>& r) { r[DEF - 6] = 1, r[DEF - 5] = 1; }, -2},
      {"level header 1 8", [](std::vector<uint8_t>& r) { r[DEF - 3] = 8; }, -2},
      {"n of 1", [](std::vector<uint8_t>& r) { r[DEF - 2] = 0, r[DEF - 1] = 1; }, -1},
      {"n one past the record",
       [](std::vector<uint8_t>& r) { tdef_put_be16(&r[DEF - 2], static_cast<uint16_t>(r.size() - DEF + 1)); }, -1},
      {"n below the header", [](std::vector<uint8_t>& r) { r[DEF - 2] = 0, r[DEF - 1] = 27; }, -1},
      {"key entry of length 0", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_KEYS) + 2] = 0; }, -1},
      {"key entry of length 2", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_KEYS) + 2] = 2; }, -1},
      {"mnemonic entry of length 0", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_MNEMONICS) + 2] = 0; }, -1},
      {"mnemonic N past L",
       [](std::vector<uint8_t>& r) {
         // The + 2 steps over the list's total to its first entry, where byte 0 is L and byte 3 is
         // N. With L 5 this writes N 3, more sequence bytes than the entry has room for.
         const size_t e = list_at(r, TDEF_WORD_MNEMONICS) + 2;  // BS: L 5, N 1
         r[e + 3] = static_cast<uint8_t>(r[e] - 2);
       },
       -1},
      {"mnemonic N of 0", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_MNEMONICS) + 2 + 3] = 0; }, -1},
      {"mnemonic offset past n", [](std::vector<uint8_t>& r) { r[DEF + 8] = 0x7F; }, -1},
      {"key total past n", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_KEYS)] = 0x7F; }, -1},
      {"mnemonic total one short",
       [](std::vector<uint8_t>& r) {
         // Only the total changes, so the entries stay well formed one by one but their lengths no
         // longer add up to it.
         const size_t l = list_at(r, TDEF_WORD_MNEMONICS);
         tdef_put_be16(&r[l], static_cast<uint16_t>(tdef_be16(&r[l]) - 1));
       },
       -1},
      {"ignore list past n",
       [](std::vector<uint8_t>& r) {
         // The list now starts on the definition's last byte, so its offset is still inside. The
         // length 2 stored there reaches past the end, which only a check of offset and length
         // together can notice.
         const size_t len = r.size() - DEF;
         tdef_put_be16(&r[DEF + 2 * TDEF_WORD_IGNORE], static_cast<uint16_t>(len - 1));
         r.back() = 2;
       },
       -1},
      {"template row index outside", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_TEMPLATE) + 1] = 4; }, -1},
      {"template row and column the same byte",
       [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_TEMPLATE) + 1] = 3; }, -1},
      {"template inside the rewritten header words",
       [](std::vector<uint8_t>& r) { tdef_put_be16(&r[DEF + 2 * TDEF_WORD_TEMPLATE], 24); }, -1},
      {"ignore list inside the header", [](std::vector<uint8_t>& r) { tdef_put_be16(&r[DEF + 2 * TDEF_WORD_IGNORE], 10); },
       -1},
      {"template of one byte", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_TEMPLATE)] = 1; }, -1},
      {"template longer than the definition", [](std::vector<uint8_t>& r) { r[list_at(r, TDEF_WORD_TEMPLATE)] = 0xFF; },
       -1},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    std::vector<uint8_t> r = good;
    c.damage(r);
    std::vector<uint8_t> exact(r);  // same size: ASan sees any overread
    EXPECT_EQ(check(exact), c.want) << c.what;
  }
  // A template that builds more than 26 bytes, binary and decimal.
  std::string address = "  address";
  // 38 literal bytes plus one byte each for row and column make 40, well over the limit of 26.
  for (int i = 0; i < 38; ++i) address += " 0x41";
  address += " row column\n";
  TcfgConfig c = compile("model T\n" + address + mnemonics(6) + "end\n");
  EXPECT_EQ(term_definition_check(c.models[0].def.data(), c.models[0].def.size(), 0), TDEF_INVALID);
  // In decimal form row and column count as three digits each, whatever the position. 21 literals
  // + 6 = 27 is refused here, and the 20 literals + 6 = 26 below just fit.
  c = compile("model T\n  flags decimal\n  address 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 row column\n" +
              mnemonics(6) + "end\n");
  EXPECT_EQ(term_definition_check(c.models[0].def.data(), c.models[0].def.size(), 0), TDEF_INVALID);
  c = compile("model T\n  flags decimal\n  address 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 row column\n" +
              mnemonics(6) + "end\n");
  EXPECT_EQ(term_definition_check(c.models[0].def.data(), c.models[0].def.size(), 0), TDEF_OK);
}

TEST(ModelRecord, ParseReadsTheRecordAfterTheKeyInTheIoBuffer) {
  const std::vector<uint8_t> r = native_record();
  // The buffer must hold the eight key bytes as well as the record, and it has to be reserved
  // before anything is copied into it.
  ASSERT_EQ(buf_io_reserve(8 + r.size()), 0);
  std::memcpy(g_io_buffer, "VWINDOW ", 8);
  std::memcpy(g_io_buffer + 8, r.data(), r.size());
  // The parse takes no offset: this global tells it how many key bytes to skip. It is set back to
  // 0 at the end so that later tests do not inherit it.
  g_cur_key_len = 8;
  int n = 0;
  const uint8_t* def = term_model_record_parse(&n);
  ASSERT_NE(def, nullptr);
  // The result points into the I/O buffer and is not a copy, so it holds only as long as the
  // buffer's content does.
  EXPECT_EQ(def, g_io_buffer + 8 + DEF);
  EXPECT_EQ(std::memcmp(def + TDEF_MODEL_NAME, "VWINDOW ", 8), 0);
  // The same level header damage as in the table above, made in place. The parse then returns null
  // and passes the reason, -2, through n.
  g_io_buffer[8 + DEF - 6] = 1;
  g_io_buffer[8 + DEF - 5] = 1;
  EXPECT_EQ(term_model_record_parse(&n), nullptr);
  EXPECT_EQ(n, -2);
  g_cur_key_len = 0;
}

class Preparation : public DeviceFixture {};

// Zero in the model is a request for the default size, and the derived cell count must use the
// replaced values: 24 * 80 = 1920.
TEST_F(Preparation, RowsAndColumnsZeroMeanTwentyFourByEighty) {
  TcfgConfig c = compile(model_text(mnemonics(6), "  rows 0\n  columns 0\n"));
  ASSERT_EQ(Prepare(c.models[0].def), 1);
  EXPECT_EQ(device_.term_rows_count, 24);
  EXPECT_EQ(device_.term_cols, 80);
  EXPECT_EQ(device_.term_cells, 24 * 80);
  ASSERT_NE(device_.term_screen, nullptr);
  EXPECT_EQ(device_.term_screen->cols, 80);
}

TEST_F(Preparation, FirstPositiveKey) {
  struct Case {
    const char* keys;
    int word12, word13, count, longest;
  };
  // In the first case F1 is the first positive key and stands behind PU, so its index is 1. The
  // last case has none: the offset word becomes 0xFFFF and the index equals the key count, 2. The
  // longest key comes to four plus the value bytes, so 0x81 "AB" gives 4 + 3 = 7.
  const Case cases[] = {
      {"  key PU 0x96\n  key F1 0x81 \"AB\"\n  key F2 0x81 \"B\"\n", 4, 1, 3, 7},
      {"  key F1 0x81 \"A\"\n  key F2 0x81 \"B\"\n", 0, 0, 2, 6},
      {"  key PU 0x96\n  key PD 0x97\n", 0xFFFF, 2, 2, 5},
  };
  for (const Case& k : cases) {
    TcfgConfig c = compile(model_text(std::string(k.keys) + mnemonics(6)));
    ASSERT_EQ(Prepare(c.models[0].def), 1) << k.keys;
    const uint8_t* def = term_device_definition(&device_);
    EXPECT_EQ(tdef_word(def, TDEF_WORD_FIRST_POSITIVE), k.word12) << k.keys;
    EXPECT_EQ(tdef_word(def, TDEF_WORD_POSITIVE_INDEX), k.word13) << k.keys;
    EXPECT_EQ(device_.term_key_count, k.count);
    EXPECT_EQ(device_.term_longest_key, k.longest);
  }
}

TEST_F(Preparation, WindowedCountsFiveRefusedSixAccepted) {
  TcfgConfig five = compile(model_text(mnemonics(5)));
  // Installing succeeds even with five mnemonics. The minimum is enforced by the setup, which is
  // why the two steps are called separately here.
  ASSERT_EQ(term_definition_install(&device_, five.models[0].def.data(), five.models[0].def.size()), 1);
  try {
    term_definition_setup(&device_);
    ADD_FAILURE() << "no error 33";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 33);
  }
  // The refused setup must not leave a half-built screen state behind.
  EXPECT_EQ(device_.term_screen, nullptr);
  TcfgConfig six = compile(model_text(mnemonics(6)));
  EXPECT_EQ(Prepare(six.models[0].def), 1);
  ASSERT_NE(device_.term_screen, nullptr);
  EXPECT_EQ(device_.term_screen->mnemonic_count, 6);
  // A terminal that is not windowed takes any count.
  device_.window_mode = 0;
  EXPECT_EQ(Prepare(five.models[0].def), 1);
}

TEST_F(Preparation, TwoHundredAndOneUnderTheGuardKeepTwoHundred) {
  TcfgConfig c = compile(model_text(mnemonics(201)));
  ASSERT_EQ(term_definition_install(&device_, c.models[0].def.data(), c.models[0].def.size()), 1);
  int32_t guard = 0;
  {
    // While the guard lives, error 33 is recorded in it instead of being thrown, so the setup runs
    // on and keeps the first 200 it can hold. The result must be read before the guard's scope
    // ends.
    ErrGuard g;
    EXPECT_EQ(term_definition_setup(&device_), 1);
    guard = g.result();
  }
  EXPECT_EQ(guard, 33);
  ASSERT_NE(device_.term_screen, nullptr);
  EXPECT_EQ(device_.term_screen->mnemonic_count, 200);
}

TEST_F(Preparation, UnguardedRefusalLeavesThePreviousDefinitionAndScreenState) {
  TcfgConfig ok = compile(model_text(mnemonics(8)));
  // term_model_install installs and prepares in one call and answers 0 on success, unlike
  // term_definition_install and term_definition_setup, which answer 1.
  ASSERT_EQ(term_model_install(&device_, ok.models[0].def.data(), ok.models[0].def.size()), 0);
  void* def = device_.term_definition;
  TerminalScreenState* screen = device_.term_screen;
  // The bytes are saved as well as the pointer, because an overwrite in place would leave the
  // pointer equal.
  const std::vector<uint8_t> before(static_cast<uint8_t*>(def), static_cast<uint8_t*>(def) + device_.term_def_length);
  TcfgConfig too_many = compile(model_text(mnemonics(201)));
  try {
    term_model_install(&device_, too_many.models[0].def.data(), too_many.models[0].def.size());
    ADD_FAILURE() << "no error 33";
  } catch (const BasicError& e) {
    EXPECT_EQ(e.number, 33);
  }
  EXPECT_EQ(device_.term_definition, def);
  EXPECT_EQ(device_.term_screen, screen);
  EXPECT_EQ(screen->mnemonic_count, 8);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(def), static_cast<uint8_t*>(def) + before.size()), before);
  // An invalid definition is refused without a raise; the device keeps its own.
  std::vector<uint8_t> bad = too_many.models[0].def;
  // This definition stands alone, so the header offset counts from its first byte without DEF. It
  // still has 201 mnemonics, yet the answer is TDEF_INVALID and no error 33: the structure is
  // checked before the count.
  bad[tdef_be16(bad.data() + 2 * TDEF_WORD_MNEMONICS) + 2] = 0;
  EXPECT_EQ(term_model_install(&device_, bad.data(), bad.size()), TDEF_INVALID);
  EXPECT_EQ(device_.term_screen, screen);
}

TEST_F(Preparation, PreparingTwiceChangesNothing) {
  const TcfgModel m = model_named(compile(shipped_sources()), "VWINDOW");
  ASSERT_EQ(Prepare(m.def), 1);
  const uint8_t* def = term_device_definition(&device_);
  const std::vector<uint8_t> once(def, def + device_.term_def_length);
  const std::vector<uint16_t> codes(device_.term_screen->codes, device_.term_screen->codes + device_.term_screen->mnemonic_count);
  // def is not fetched again, so this also requires the second run to work on the same storage.
  ASSERT_EQ(term_definition_setup(&device_), 1);
  EXPECT_EQ(std::vector<uint8_t>(def, def + device_.term_def_length), once);
  EXPECT_EQ(std::vector<uint16_t>(device_.term_screen->codes, device_.term_screen->codes + device_.term_screen->mnemonic_count),
            codes);
  // The prepared word must still equal the model's big-endian value; a header word converted twice
  // would differ.
  EXPECT_EQ(tdef_word(def, TDEF_WORD_MNEMONICS), tdef_be16(m.def.data() + 2 * TDEF_WORD_MNEMONICS));
}

TEST_F(Preparation, SortedLookupAndResolvedEntries) {
  TcfgConfig c = compile(model_text(
      "  mnemonic WS ESC \"[h\" NUL\n  mnemonic CS pad 3 scroll-pad 2 effect 0xE3 ESC \"3\" NUL\n"
      "  mnemonic A6\n  mnemonic KX \"\"\n  mnemonic BS BS\n  mnemonic ZZ \"zz\"\n  mnemonic G0 0x80\n"));
  ASSERT_EQ(Prepare(c.models[0].def), 1);
  // The lookups below take no device and search the current terminal, so it has to be set before
  // them.
  Current();
  const TerminalScreenState* s = device_.term_screen;
  // The model lists its mnemonics out of order. Strictly ascending codes show both the sorting and
  // that no code occurs twice.
  for (int i = 1; i < s->mnemonic_count; ++i) EXPECT_LT(s->codes[i - 1], s->codes[i]);
  const ResolvedMnemonic* cs = term_resolved(tdef_code('C', 'S'));
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->action, 10);
  EXPECT_EQ(cs->pad, 3);
  EXPECT_EQ(cs->scroll_pad, 2);
  ASSERT_EQ(cs->len, 3u);
  // The literal is split after \x1b because the digit 3 would otherwise be read as part of the hex
  // escape. The trailing NUL belongs to the sequence, hence length 3 and memcmp.
  EXPECT_EQ(std::memcmp(cs->seq, "\x1b" "3\0", 3), 0);
  const ResolvedMnemonic* zz = term_resolved(tdef_code('Z', 'Z'));
  ASSERT_NE(zz, nullptr);
  // A code outside the built-in table is still found and keeps its sequence, but has action 0.
  EXPECT_EQ(zz->action, 0);
  const ResolvedMnemonic* a6 = term_resolved(tdef_code('A', '6'));
  ASSERT_NE(a6, nullptr);
  EXPECT_EQ(a6->len, 0u);
  EXPECT_EQ(a6->seq, nullptr);
  // An empty sequence does not cost a mnemonic its built-in action.
  EXPECT_EQ(term_resolved(tdef_code('K', 'X'))->action, 108);
  EXPECT_EQ(term_find_mnemonic(tdef_code('C', 'L')), -1);
  const uint8_t* control = nullptr;
  EXPECT_EQ(term_mnemonic_control(term_find_mnemonic(tdef_code('W', 'S')), &control), 4);
  EXPECT_EQ(std::memcmp(control, "\x1b[h\0", 4), 0);
  // Every code of a large sorted table is found at its own index.
  const TcfgModel m = model_named(compile(shipped_sources()), "VWINDOW");
  ASSERT_EQ(Prepare(m.def), 1);
  Current();
  for (int i = 0; i < device_.term_screen->mnemonic_count; ++i) {
    EXPECT_EQ(term_find_mnemonic(device_.term_screen->codes[i]), i);
  }
}

TEST_F(Preparation, CursorAddressesBinaryAndDecimal) {
  TcfgConfig bin = compile("model T\n  address ESC \"=\" row column\n" + mnemonics(6) + "end\n");
  ASSERT_EQ(Prepare(bin.models[0].def), 1);
  uint8_t out[TDEF_ADDRESS_MAX];
  int n = term_cursor_build(device_.term_screen, 5, 79, out);
  // Binary form sends the positions as raw bytes: row 5 is 0x05 and column 79 is 0x4F. The decimal
  // form below writes digits without padding.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), std::string("\x1b=\x05\x4f", 4));
  TcfgConfig dec = compile("model T\n  flags decimal\n  address ESC \"[\" row \";\" column \"H\"\n" + mnemonics(6) + "end\n");
  ASSERT_EQ(Prepare(dec.models[0].def), 1);
  n = term_cursor_build(device_.term_screen, 5, 79, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), "\x1b[5;79H");
  EXPECT_EQ(device_.term_screen->decimal, 1);
  // The run of counted row sequences and the caller's-buffer builder.
  Current();
  uint8_t rows[64];
  // Builds rows 8, 9 and 10 at column 0, each sequence led by a byte with its length. Row 10 needs
  // one digit more, so its count is 7 instead of 6.
  const int total = device_.term_screen->cursor_rows(8, 0, 3, rows, sizeof rows);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rows), static_cast<size_t>(total)),
            "\x06\x1b[8;0H\x06\x1b[9;0H\x07\x1b[10;0H");
  // Returns the position just past the last byte written, so the length is end - out.
  uint8_t* end = device_.term_screen->cursor_to_buffer(1, 2, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(end - out)), "\x1b[1;2H");
}

TEST_F(Preparation, BuiltInDefinitionHasNoScreenState) {
  // Nothing was installed, so the setup falls back to the built-in definition. It builds no screen
  // state even though the device is windowed.
  ASSERT_EQ(term_definition_setup(&device_), 1);
  EXPECT_EQ(device_.term_screen, nullptr);
  EXPECT_EQ(device_.term_cols, 80);
  EXPECT_EQ(device_.term_rows_count, 24);
  EXPECT_EQ(device_.term_key_count, 5);
  const uint8_t* def = term_device_definition(&device_);
  EXPECT_EQ(std::memcmp(def + TDEF_MODEL_NAME, "Default ", 8), 0);
  EXPECT_EQ(def[TDEF_ESCAPE_KEY], 0x7F);
  EXPECT_EQ(tdef_word(def, TDEF_WORD_POSITIVE_INDEX), 1);
  // The same preparation run on a non-windowed terminal answers 1 too.
  device_.window_mode = 0;
  EXPECT_EQ(term_definition_setup(&device_), 1);
}

TEST_F(Preparation, SlavePrintSequencesOnlyForTheTaskTerminal) {
  TcfgConfig c = compile(model_text(mnemonics(6) + "  mnemonic PS ESC \"[5i\"\n  mnemonic PE ESC \"[4i\"\n"));
  // Matches the name T0 that the fixture gives the device, which makes it the task's own terminal.
  std::memcpy(g_task_id, "T0\0\0", 4);
  ASSERT_EQ(term_model_install(&device_, c.models[0].def.data(), c.models[0].def.size()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_term_slave_start), g_term_slave_start_len), "\x1b[5i");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_term_slave_end), g_term_slave_end_len), "\x1b[4i");
  std::memcpy(device_.name, "T1", 2);
  // Cleared first, so that a copy made for the renamed device T1 would show as a length other than
  // 0.
  g_term_slave_start_len = 0;
  term_slave_print_setup(&device_);
  EXPECT_EQ(g_term_slave_start_len, 0);
}

TEST_F(Preparation, InputRingKeepsItsPushBackRoom) {
  TcfgConfig c = compile(model_text("  key F1 0x81 \"ABCD\"\n" + mnemonics(6)));
  ASSERT_EQ(Prepare(c.models[0].def), 1);
  TermInputRing* ring = &device_.term_input;
  EXPECT_EQ(ring->reserve, 9u);  // the longest entry (8 bytes) + 1
  uint32_t stored = 0;
  while (term_ring_put(ring, static_cast<uint8_t>(stored))) ++stored;
  // Ordinary input stops nine bytes short of the ring's size; that room is kept for push-back.
  EXPECT_EQ(stored, TERM_INPUT_RING_SIZE - 9);
  uint8_t b = 0;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(term_ring_get(ring, &b), 1);
  // Nine reserved bytes plus the five just read make room for exactly 14, which fills the ring,
  // and the next push-back is refused.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(term_ring_push_back(ring, static_cast<uint8_t>(0xE0 + i)), 1);
  EXPECT_EQ(term_ring_count(ring), TERM_INPUT_RING_SIZE);
  EXPECT_EQ(term_ring_push_back(ring, 1), 0);
  ASSERT_EQ(term_ring_get(ring, &b), 1);
  // Push-back goes to the front, so the last byte pushed, 0xE0 + 13 = 0xED, is read first.
  EXPECT_EQ(b, 0xED);
  term_ring_clear(ring);
  EXPECT_EQ(term_ring_get(ring, &b), 0);
}

TEST_F(Preparation, OutputBufferFlushesIntoTheTerminalWindow) {
  const TcfgModel m = model_named(compile(shipped_sources()), "VWINDOW");
  ASSERT_EQ(Prepare(m.def), 1);
  // The device gets only a pointer to this storage, so the vector must outlive every write below.
  std::vector<uint8_t> io(2048);
  device_.io_buffer = io.data();
  device_.buffer_size = 2048;
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, 132, 25};
  ASSERT_EQ(gui_term_create(&packet), 1);
  Current();
  EXPECT_EQ(g_term_cur.out_cap, 2048);
  g_io_status = 0;
  EXPECT_EQ(device_.term_screen->cursor_to_output(7, 9, 1), 4);
  // The cursor sequence is only in the output buffer so far; the window moves when term_flush
  // passes it on.
  EXPECT_EQ(g_term_instance->cur_row, 0);  // not flushed yet
  term_out(reinterpret_cast<const uint8_t*>("x"), 1);
  term_flush();
  EXPECT_EQ(g_term_instance->cur_row, 7);
  // The cursor was set to column 9 and the x drawn there moved it one on.
  EXPECT_EQ(g_term_instance->cur_col, 10);
  EXPECT_EQ(g_term_instance->cells[7 * 132 + 9].ch, 'x');
  EXPECT_EQ(g_term_cur.out_free, 2048);
  // A COM port is not drawn in the window (this one was never opened); an
  // error in the status word stops writes.
  device_.port = 1;
  EXPECT_EQ(term_dev_write(&device_, reinterpret_cast<const uint8_t*>("y"), 1), 0);
  EXPECT_NE(g_io_status, 0u);
  device_.port = 0;
  // The port is the window again, but the status left by the failed write still blocks output
  // until it is cleared.
  EXPECT_EQ(term_dev_write(&device_, reinterpret_cast<const uint8_t*>("y"), 1), 0);
  g_io_status = 0;
  EXPECT_EQ(term_dev_write(&device_, reinterpret_cast<const uint8_t*>("y"), 0), 0);
  EXPECT_EQ(term_dev_write(&device_, reinterpret_cast<const uint8_t*>("y"), 1), 1);
  // The window goes before the font reference taken ahead of its creation is given back.
  gui_term_destroy(nullptr);
  gui_term_font_refcount(0);
}

TEST(MnemonicTables, BuiltInVocabulary) {
  int count = 0;
  while (MnemonicAction[count].code != 0) ++count;
  EXPECT_EQ(count, MNEMONIC_ACTION_COUNT);
  EXPECT_EQ(term_builtin_action(tdef_code('B', 'S')), 1);
  EXPECT_EQ(term_builtin_action(tdef_code('K', '0')), 87);
  EXPECT_EQ(term_builtin_action(tdef_code('K', 'F')), 102);
  EXPECT_EQ(term_builtin_action(tdef_code('G', 'F')), 77);
  EXPECT_EQ(term_builtin_action(tdef_code('W', 'S')), 114);
  EXPECT_EQ(term_builtin_action(tdef_code('A', '6')), 0);
  std::vector<int32_t> actions;
  for (int i = 0; i < count; ++i) actions.push_back(MnemonicAction[i].action);
  // After sorting, entry i must be i + 1, which rules out gaps and duplicates without depending on
  // the table's order.
  std::sort(actions.begin(), actions.end());
  for (int i = 0; i < count; ++i) EXPECT_EQ(actions[i], i + 1);  // 1..114, each once
  EXPECT_EQ(term_long_action(reinterpret_cast<const uint8_t*>("LMAGENTA"), 8), 123);
  EXPECT_EQ(term_long_action(reinterpret_cast<const uint8_t*>("POP"), 3), 115);
  // Long names are matched by case, and an unknown name gives 0.
  EXPECT_EQ(term_long_action(reinterpret_cast<const uint8_t*>("pop"), 3), 0);
  EXPECT_EQ(term_long_action(reinterpret_cast<const uint8_t*>("PANTO"), 5), 136);
  int colours = 0;
  // Adds 1 for each entry whose action lies in 118 to 133, a range of 16 numbers.
  for (const LongMnemonicEntry& e : LongMnemonic) colours += e.action >= 118 && e.action <= 133;
  EXPECT_EQ(colours, 16);
}
