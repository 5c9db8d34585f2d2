// DLINK key expressions: compiled code byte for byte, keys built from
// records by hand, the transport order and damaged code.
#include <string>

#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "remote/remote.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

// Each int is cut to its low byte. Zero bytes are kept because the string grows by push_back and
// not from a C string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Compile() puts a hand-made T1 into the current logical file and has it compiled; the code then
// sits in the same table slot, where Code() and Build() read it.
class DlinkKeys : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    // ID fills record bytes 1 to 4. When a test gives no text for key 0, the compiled code gains a
    // default one over these four bytes.
    Dictionary(R"(file direct 256
format CUST
  name ID length=4 uncounted
  name NAME length=6
  name AMT length=4
end
)");
    ASSERT_EQ(Format("#CUST"), 0);
    node_.format = dict_format_by_number(BlockOf("CUST"));
    entry_.cached_node = &node_;
    // The compile call takes no arguments and finds its input through this global, so it must be
    // set before any Compile().
    g_cur_logical_file = &entry_;
  }
  void TearDown() override {
    // The global points into this fixture object, so it is cleared before the object goes away.
    mem_free(entry_.table[LF_T1_KEYS]);
    g_cur_logical_file = nullptr;
    DictSession::TearDown();
  }
  // T1 from (key number, text) pairs; the compile result.
  int Compile(std::initializer_list<std::pair<int, std::string>> keys, bool wide = false) {
    // An entry holds the key number, the text's start counted from 1, its length and four zero
    // bytes. After an 8-character first text the second starts at 9. The wide form has three
    // length bytes instead of one, making an entry 10 bytes instead of 8. Starts and lengths get
    // one byte of value here, so the texts must stay short.
    std::string entries, texts;
    for (const auto& k : keys) {
      entries += B({k.first, 0, static_cast<int>(texts.size() + 1)});
      if (wide) entries += B({0, 0, static_cast<int>(k.second.size())});
      else entries += B({static_cast<int>(k.second.size())});
      entries += B({0, 0, 0, 0});
      texts += k.second;
    }
    const std::string t1 = B({0, static_cast<int>(keys.size())}) + entries + texts;
    mem_free(entry_.table[LF_T1_KEYS]);
    // The table is released with mem_free by the next Compile() or by TearDown(), so it has to
    // come from mem_alloc.
    entry_.table[LF_T1_KEYS] = static_cast<uint8_t*>(mem_alloc(t1.size()));
    std::memcpy(entry_.table[LF_T1_KEYS], t1.data(), t1.size());
    entry_.table_len[LF_T1_KEYS] = static_cast<uint32_t>(t1.size());
    return dict_dlink_compile_keys();
  }
  std::string Code() const {
    return std::string(reinterpret_cast<const char*>(entry_.table[LF_T1_KEYS]), entry_.table_len[LF_T1_KEYS]);
  }
  // A k of 0 or more asks for the key with that number; a negative k counts the alternate keys in
  // order, -1 being the first. Clearing out first keeps an earlier key from passing as this
  // result.
  int Build(const std::string& record, int k, std::string* out) {
    out->clear();
    return dict_dlink_build_key(entry_.table[LF_T1_KEYS], entry_.table_len[LF_T1_KEYS],
                                reinterpret_cast<const uint8_t*>(record.data()), static_cast<uint32_t>(record.size()), k, out);
  }
  // A constant is op 4, the length 8, then an 8-byte cell whose last four bytes hold the value in
  // the host's byte order.
  static std::string Cell(int kind, int v) { return B({4, 8, kind, 0}) + std::string(2, '\0') + std::string(reinterpret_cast<const char*>(&v), 4); }
  // The length is stored high byte first and counts itself and the key number: five bytes of ops
  // give 8.
  static std::string Key(int number, const std::string& ops) {
    const int len = static_cast<int>(ops.size()) + 3;
    return B({len >> 8, len & 0xFF, number}) + ops;
  }

  LogicalFileEntry entry_{};
  LogicalFileChannelNode node_{};
};

TEST_F(DlinkKeys, CompiledCode) {
  // Key 0 E1$(5,3); key 1 CVT; key 2 XOR with a hex literal; key 3 two parts.
  ASSERT_EQ(Compile({{0, "E1$(5,3)"}, {1, "CVT(E1$(1,10),32)"}, {2, "XOR(E1$(1,2),$FFFF$)"}, {3, "\"AB\"+NOT(E1$(2,1))"}}), 0);
  // The 10 in the head is the last record byte any field reaches, here that of E1$(1,10). Field
  // starts are stored from 0, so E1$(5,3) becomes start 4, length 3. Operators follow their
  // operands, and a zero length ends the keys.
  const std::string want = B({1, 0, 10}) + Key(0, B({1, 0, 4, 0, 3})) + Key(1, B({1, 0, 0, 0, 10}) + Cell(0, 32) + B({5})) +
                           Key(2, B({1, 0, 0, 0, 2, 3, 0, 2, 0xFF, 0xFF, 7})) +
                           Key(3, B({3, 0, 2, 'A', 'B', 2, 1, 0, 1, 0, 1, 6})) + B({0, 0});
  EXPECT_EQ(Code(), want);
  // Compiled once: a second call leaves it.
  EXPECT_EQ(dict_dlink_compile_keys(), 0);
  EXPECT_EQ(Code(), want);
}

TEST_F(DlinkKeys, NumWithConstantAndScale) {
  ASSERT_EQ(Compile({{1, "STR(1000+NUM(E1$(3,4),NTP=5)/10^2)"}}, true), 0);
  ValueCell thousand{};
  ASSERT_EQ(num_parse_text(reinterpret_cast<const uint8_t*>("1000"), 4, &thousand), 0);
  // The expected cell is filled from the parsed number's own fields, in host order, so the test
  // need not spell out how 1000 is represented.
  std::string cell(8, '\0');
  cell[0] = static_cast<char>(thousand.kind);
  cell[1] = static_cast<char>(thousand.exponent);
  std::memcpy(&cell[2], &thousand.high, 2);
  std::memcpy(&cell[4], &thousand.low, 4);
  // The default primary key of the key field ID follows.
  const std::string want = B({1, 0, 6}) +
                           Key(1, B({1, 0, 2, 0, 4}) + Cell(0, 5) + Cell(0x20, 3) + B({9, 4, 8}) + cell + B({11, 10})) +
                           Key(0, B({1, 0, 0, 0, 4})) + B({0, 0});
  EXPECT_EQ(Code(), want);
}

TEST_F(DlinkKeys, RefusedTexts) {
  // Among the refused are a trailing blank, a plus with nothing after it, a CVT without its second
  // argument, a hex literal with a G and a field starting at 0, since positions count from 1.
  for (const char* text : {"E1$(1,2", "XYZ", "\"AB", "E1$(1,2)+", "E1$(1,2) ", "NUM(E1$(1,2)", "12+CVT(E1$(1,2),3)",
                           "CVT(E1$(1,2))", "$4G$+E1$(1,1)", "E1$(0,2)"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Compile({{1, text}}), 173);
  }
  // A text that does not lie inside T1.
  Compile({{1, "E1$(1,2)"}});
  // A good text compiles again after all the refusals, so a failure leaves nothing behind that
  // blocks the next attempt.
  ASSERT_EQ(Compile({{1, "E1$(1,2)"}}), 0);
  mem_free(entry_.table[LF_T1_KEYS]);
  entry_.table[LF_T1_KEYS] = static_cast<uint8_t*>(mem_alloc(12));
  // One 8-byte entry claims 40 characters from position 1, but only the two bytes E1 follow it.
  const std::string t1 = B({0, 1, 1, 0, 1, 40, 0, 0, 0, 0, 'E', '1'});
  std::memcpy(entry_.table[LF_T1_KEYS], t1.data(), t1.size());
  entry_.table_len[LF_T1_KEYS] = 12;
  EXPECT_EQ(dict_dlink_compile_keys(), 173);
}

TEST_F(DlinkKeys, BuildingKeys) {
  ASSERT_EQ(Compile({{0, "E1$(1,4)"}, {3, "E1$(5,2)+\"-\"+CVT(E1$(7,3),32)"}, {5, "NOT(E1$(1,1))"}}), 0);
  // Bytes 5 and 6 are "ab" and bytes 7 to 9 are "cde", which CVT with 32 turns into "CDE".
  // Alternate keys start with their number as a byte; the primary key does not.
  const std::string rec = "0001abcdefXYZW";
  std::string k;
  EXPECT_EQ(Build(rec, 0, &k), 0);
  EXPECT_EQ(k, "0001");
  EXPECT_EQ(Build(rec, -1, &k), 0);
  EXPECT_EQ(k, B({3}) + "ab-CDE");
  EXPECT_EQ(Build(rec, -2, &k), 0);
  EXPECT_EQ(k, B({5, static_cast<uint8_t>(~'0') & 0xFF}));
  // There are two alternate keys, so a third does not exist, and neither does a key numbered 4.
  // Both answer -1, while -2 means that a key was found but could not be built.
  EXPECT_EQ(Build(rec, -3, &k), -1);
  EXPECT_EQ(Build(rec, 4, &k), -1);
  // A field past the record fails the build and says which key and part.
  EXPECT_EQ(Build("0001ab", -1, &k), -2);
  // The record has six bytes, enough for "ab" and the literal, but the third part needs bytes 7 to
  // 9. Parts count from 1.
  EXPECT_EQ(g_ds_reply_first, 3u);
  EXPECT_EQ(g_ds_reply_second, 3u);
  EXPECT_EQ(static_cast<int32_t>(g_ds_reply_third), -2);
  // Damaged code: an unknown op, an operand running past the key.
  std::string code = Code();
  code[6] = 12;  // key 0's first op
  EXPECT_EQ(dict_dlink_build_key(reinterpret_cast<const uint8_t*>(code.data()), static_cast<uint32_t>(code.size()),
                                 reinterpret_cast<const uint8_t*>(rec.data()), static_cast<uint32_t>(rec.size()), 0, &k),
            -2);
  code = Code();
  // Key 3 lies behind key 0, so the search cannot step over the bad length and reports the key as
  // not found.
  code[3] = 0x7F;  // key 0's length runs past the code
  EXPECT_EQ(dict_dlink_build_key(reinterpret_cast<const uint8_t*>(code.data()), static_cast<uint32_t>(code.size()),
                                 reinterpret_cast<const uint8_t*>(rec.data()), static_cast<uint32_t>(rec.size()), 3, &k),
            -1);
}

TEST_F(DlinkKeys, ExtentAndRecordKeys) {
  ASSERT_EQ(Compile({{0, "E1$(1,4)"}, {3, "E1$(5,2)+\"-\"+CVT(E1$(7,3),32)"}, {5, "STR(NUM(E1$(1,4)))"}}), 0);
  const uint8_t* code = entry_.table[LF_T1_KEYS];
  const uint32_t n = entry_.table_len[LF_T1_KEYS];
  EXPECT_EQ(dict_dlink_key_extent(code, n, 0, 4), 4u);
  // One byte for the key number, then the field lengths 2 and 3.
  EXPECT_EQ(dict_dlink_key_extent(code, n, 3, 4), 1u + 2 + 3);  // literals do not count
  EXPECT_EQ(dict_dlink_key_extent(code, n, 5, 4), 1u + 4);
  EXPECT_EQ(dict_dlink_key_extent(code, n, 7, 4), 0u);
  EXPECT_EQ(dict_dlink_key_extent(code, n, DK_WHOLE_RECORD, 4), 8u);
  const std::string rec = "0001abcdefXYZW";
  // The finished key is left in the I/O buffer; an error comes back as "#" and its number so that
  // one string comparison covers both outcomes.
  auto key = [&](int k, bool primary, uint64_t number) {
    const int e = dict_dlink_make_key(code, n, reinterpret_cast<const uint8_t*>(rec.data()),
                                      static_cast<uint32_t>(rec.size()), k, primary, number);
    return e != 0 ? "#" + std::to_string(e) : std::string(reinterpret_cast<char*>(g_io_buffer), g_io_data_len);
  };
  EXPECT_EQ(key(0, true, 0), "0001");
  // An alternate key is made unique by a tail: the primary key "0001" when primary is set,
  // otherwise the last six digits of the record number, so 1234567 gives 234567.
  EXPECT_EQ(key(3, true, 0), B({3}) + "ab-CDE0001");
  EXPECT_EQ(key(3, false, 1234567), B({3}) + "ab-CDE234567");
  EXPECT_EQ(key(9, true, 0), "#13");
  const std::string short_rec = "00";
  EXPECT_EQ(dict_dlink_make_key(code, n, reinterpret_cast<const uint8_t*>(short_rec.data()), 2, 0, true, 0), 13);
}

TEST_F(DlinkKeys, NumConversionFailure) {
  ASSERT_EQ(Compile({{2, "STR(NUM(E1$(1,4),NTP=3))"}}), 0);
  std::string k;
  // The length 4 is given because the record begins with zero bytes. They read as the binary
  // number 0x2A, which is 42.
  EXPECT_EQ(Build(std::string("\0\0\0\x2A", 4), -1, &k), 0);
  EXPECT_EQ(k, B({2}) + "42");
  ASSERT_EQ(Compile({{2, "NUM(E1$(1,2),NTP=0)"}}), 0);
  // "zz" is not a number, and a failed conversion has its own result, -3, with a nonzero detail in
  // the fourth reply word.
  EXPECT_EQ(Build("zz", -1, &k), -3);
  EXPECT_EQ(static_cast<int32_t>(g_ds_reply_third), -3);
  EXPECT_NE(g_ds_reply_fourth, 0u);
}

TEST_F(DlinkKeys, TransportOrder) {
  ASSERT_EQ(Compile({{1, "CVT(E1$(1,10),258)"}}), 0);
  std::string code = Code();
  chan_dlink_keys_to_wire(reinterpret_cast<uint8_t*>(code.data()), static_cast<uint32_t>(code.size()));
  // 258 is 0x0102, so its byte order shows: the value must travel as 0, 0, 1, 2. Lengths and field
  // starts are already high byte first in the compiled code and stay as they are.
  const std::string want = B({1, 0, 10}) + Key(1, B({1, 0, 0, 0, 10, 4, 8, 0, 0, 0, 0, 0, 0, 1, 2, 5})) +
                           Key(0, B({1, 0, 0, 0, 4})) + B({0, 0});
  EXPECT_EQ(code, want);
}

}  // namespace
