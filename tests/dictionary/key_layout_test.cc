// The key layout of a logical file compiled from its text (T0 bytes and key
// geometry), the physical geometry per type letter, the field groups and
// the data-name map, on formats loaded from a fixture dictionary.
#include "dictionary/logical/logical_file.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

class KeyLayout : public DictSession {
 protected:
  // CUSTNO and REGION are the format's key data names.
  void Load(const std::string& extra = "") {
    Dictionary(R"(file direct 256
format CUST
  name CUSTNO length=6 uncounted
  name REGION length=2 uncounted
  name NAME length=20
  name AMOUNT length=5 storage=3 scale=3
  name CODE length=4 field_end
)" + extra + "end\n");
    ASSERT_EQ(Format("#CUST"), 0);
    format_ = dict_format_by_number(BlockOf("CUST"));
    ASSERT_NE(format_, nullptr);
  }
  void TearDown() override {
    for (int t = 0; t < LF_TABLES; ++t) mem_free(entry_.table[t]);
    g_cur_logical_file = nullptr;
    DictSession::TearDown();
  }
  void Entry(char type) {
    for (int t = 0; t < LF_TABLES; ++t) mem_free(entry_.table[t]);
    std::memset(&entry_, 0, sizeof entry_);
    std::memset(&node_, 0, sizeof node_);
    entry_.type_letter = static_cast<uint8_t>(type);
    node_.format = format_;
    entry_.cached_node = &node_;
    entry_.nodes = &node_;
    g_cur_logical_file = &entry_;
  }
  // Compiles `text`; the error raised, 0 when none.
  int Compile(const std::string& text, char type = 'I') {
    Entry(type);
    if (!text.empty()) {
      entry_.table[LF_T0_LAYOUT] = static_cast<uint8_t*>(mem_alloc(text.size()));
      std::memcpy(entry_.table[LF_T0_LAYOUT], text.data(), text.size());
      entry_.table_len[LF_T0_LAYOUT] = static_cast<uint32_t>(text.size());
    }
    return Raised([] { dict_compile_key_layout(); });
  }
  std::string T(int t) const {
    return std::string(reinterpret_cast<const char*>(entry_.table[t]), entry_.table_len[t]);
  }
  void Name(int slot, char* field, const std::string& text) {
    std::memset(field, ' ', LF_NAME_FIELD);
    std::memcpy(field, text.data(), text.size());
    node_.names.name_len[slot] = static_cast<uint8_t>(text.size());
  }
  std::string NodeName(int slot, const char* field) const { return std::string(field, node_.names.name_len[slot]); }

  FormatBlock* format_ = nullptr;
  LogicalFileEntry entry_{};
  LogicalFileChannelNode node_{};
};

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
const std::string K0 = B({0xFF, 0xFF, 0});
const std::string K1 = B({0xFF, 0xFF, 1});
std::string Seg(int n, int flags = 0, int a = 0, int b = 0) { return B({n, 1, flags, a, b}); }
std::string Lit(int kind, const std::string& bytes) {
  return B({0, kind, static_cast<int>(bytes.size())}) + bytes;
}
const std::string END = B({0});

TEST_F(KeyLayout, CharacterClasses) {
  const std::string chars = "aZ9%-_ (,)+;\"$.*";
  const int want[] = {0, 0, 1, 2, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11};
  for (size_t i = 0; i < chars.size(); ++i) {
    EXPECT_EQ(dict_key_layout_char_class(static_cast<uint8_t>(chars[i])), want[i]) << chars[i];
  }
}

TEST_F(KeyLayout, CompiledBytesAndGeometry) {
  Load();
  struct Case {
    const char* text;
    std::string t0;
    int primary, secondary, keys, segments;
  } cases[] = {
      // Key 0 of two data names (the second with D), key 1 of one.
      {"0 CUSTNO+REGION(D);KEY11 NAME", K0 + Seg(1) + Seg(2, 1) + END + K1 + Seg(3) + END, 8, 20, 2, 2},
      // No key 0: the format's key data names make it, placed first.
      {"KEY11 NAME", K0 + Seg(1, 2) + Seg(2, 2) + END + K1 + Seg(3) + END, 8, 20, 2, 2},
      // Key 0 written last moves to the front.
      {"KEY11 NAME;PKEY0 REGION", K0 + Seg(2) + END + K1 + Seg(3) + END, 2, 20, 2, 1},
      // Options with both numbers: the second number is the key length.
      {"1 NAME(C,3,10)", K0 + Seg(1, 2) + Seg(2, 2) + END + K1 + Seg(3, 2, 3, 10) + END, 8, 10, 2, 2},
      {"0 NAME( D, 4)", K0 + Seg(3, 1, 4) + END, 20, 0, 1, 1},
      {"0 NAME(C,D)", K0 + Seg(3, 3) + END, 20, 0, 1, 1},
      // Literals: text and hexadecimal (lower-case digits upper-cased).
      {"1 \"AB\"+NAME", K0 + Seg(1, 2) + Seg(2, 2) + END + K1 + Lit(2, "AB") + Seg(3) + END, 8, 22, 2, 2},
      {"0 $4142$", K0 + Lit(3, "AB") + END, 2, 0, 1, 1},
      {"0 $4a$+REGION", K0 + Lit(3, "J") + Seg(2) + END, 3, 0, 1, 2},
      // The text ends in each end state.
      {"0 REGION", K0 + Seg(2) + END, 2, 0, 1, 1},
      {"0 REGION ", K0 + Seg(2) + END, 2, 0, 1, 1},
      {"0 REGION(D)", K0 + Seg(2, 1) + END, 2, 0, 1, 1},
      {"0 REGION(D) ", K0 + Seg(2, 1) + END, 2, 0, 1, 1},
      {"0 \"X\"", K0 + Lit(2, "X") + END, 1, 0, 1, 1},
      {"0 \"X\" ", K0 + Lit(2, "X") + END, 1, 0, 1, 1},
      {"0 $41$", K0 + Lit(3, "A") + END, 1, 0, 1, 1},
      {"0 $41$ ", K0 + Lit(3, "A") + END, 1, 0, 1, 1},
      {"0 \"X\";", K0 + Lit(2, "X") + END, 1, 0, 1, 1},
      // A stop keeps the completed keys and drops the open one.
      {"0 CUSTNO;KEY11 NAME+?", K0 + Seg(1) + END, 6, 0, 1, 1},
      {"0 CUSTNO;KEY11 NAME;2", K0 + Seg(1) + END + K1 + Seg(3) + END, 6, 20, 2, 1},
      {"0 CUSTNO;;", K0 + Seg(1) + END, 6, 0, 1, 1},
      // A stop before key 0 completes: the format's primary key is used.
      {"0 CUST*", K0 + Seg(1, 2) + Seg(2, 2) + END, 8, 0, 1, 2},
      // An unknown data name is stored as number 0 and adds no length.
      {"0 NOSUCH+REGION", K0 + Seg(0) + Seg(2) + END, 2, 0, 1, 2},
      // Empty text: only the format's primary key.
      {"", K0 + Seg(1, 2) + Seg(2, 2) + END, 8, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Compile(c.text), 0);
    EXPECT_EQ(T(LF_T0_LAYOUT), c.t0);
    EXPECT_EQ(entry_.primary_len, c.primary);
    EXPECT_EQ(entry_.max_secondary_len, c.secondary);
    EXPECT_EQ(entry_.key_count, c.keys);
    EXPECT_EQ(entry_.max_segments, c.segments);
    EXPECT_EQ(entry_.layout_built, 1);
    EXPECT_EQ(entry_.sort_key_len, c.primary + c.secondary + 1 > 255 ? 0 : c.primary + c.secondary + 1);
  }
}

TEST_F(KeyLayout, SecondaryKeyCountsDisplayWidthOfScaledNumbers) {
  Load();
  const uint8_t* a = dict_attr_of(format_, 4);
  ASSERT_NE(a, nullptr);
  const int width = dict_field_width(a[0], dict_attr_storage_code(a), dict_attr_value_kind(a), dict_attr_decimals(a)) + 1;
  ASSERT_EQ(Compile("1 AMOUNT;PKEY0 AMOUNT"), 0);
  EXPECT_EQ(entry_.max_secondary_len, width < 14 ? width : 14);
  EXPECT_NE(entry_.max_secondary_len, 5);
  EXPECT_EQ(entry_.primary_len, 5);  // the stored length in a primary key
}

TEST_F(KeyLayout, RefusedDefinitions) {
  Load();
  const std::string long_literal = "0 \"" + std::string(256, 'x') + "\"";
  for (const std::string& text :
       {std::string("0 CUSTNO(CC)"), std::string("0 CUSTNO(C,DD)"), std::string("0 CUSTNO(X)"),
        std::string("0 CUSTNO(C,X)"), std::string("0 $4G$"), std::string("0 $414$"), std::string("256 CUSTNO"),
        std::string("1 NAME(C,256)"), std::string("1 NAME(C,1,256)"), long_literal,
        std::string("1 NAME(C,1,200)+NAME(C,1,56)")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Compile(text), 174);
  }
  // The largest values still fit; a sort key beyond 255 bytes is refused
  // only where a sort file is needed.
  EXPECT_EQ(Compile("0 \"" + std::string(255, 'x') + "\""), 0);
  EXPECT_EQ(entry_.primary_len, 255);
  EXPECT_EQ(Raised([] { dict_logical_file_geometry(); }), 0);
  EXPECT_EQ(entry_.sort_key_len, 0);
  EXPECT_EQ(Compile("255 NAME(C,255,255)"), 0);
  EXPECT_EQ(entry_.sort_key_len, 0);
  EXPECT_EQ(Raised([] { dict_logical_file_geometry(); }), 174);
  EXPECT_EQ(Compile("255 NAME(C,255,246)"), 0);
  EXPECT_EQ(entry_.sort_key_len, 255);
}

TEST_F(KeyLayout, GeometryPerTypeLetter) {
  Load();
  const uint32_t rec = format_->sec_len[0];
  ASSERT_EQ(rec, 37u);
  // 'I' with a primary key and one secondary key.
  ASSERT_EQ(Compile("0 CUSTNO;KEY11 NAME"), 0);
  Name(0, node_.names.data_file, "CUST@");
  dict_logical_file_geometry();
  EXPECT_EQ(entry_.data_key_len, 6);
  EXPECT_EQ(entry_.data_rec_len, rec);
  EXPECT_EQ(entry_.sort_key_len, 6 + 20 + 1);
  EXPECT_EQ(NodeName(1, node_.names.sort_file), "CUSTsk@");
  EXPECT_EQ(entry_.geometry_done, 1);
  // A key as long as the record: a key-only file.
  ASSERT_EQ(Compile("0 CUSTNO(C,0,37)"), 0);
  dict_logical_file_geometry();
  EXPECT_EQ(entry_.data_rec_len, 0);
  EXPECT_EQ(entry_.sort_key_len, 0);  // one key: no sort file
  EXPECT_EQ(node_.names.name_len[1], 0);
  // 'I' by record number: the record loses its start offset, 300 records.
  format_->flagged_count = 0;
  ASSERT_EQ(Compile("KEY11 NAME"), 0);
  Name(0, node_.names.data_file, "NUM");
  dict_logical_file_geometry();
  EXPECT_EQ(entry_.primary_len, 0);
  EXPECT_EQ(entry_.data_rec_len, rec - format_->data_start);
  EXPECT_EQ(entry_.file_size, 300u);
  EXPECT_EQ(entry_.sort_key_len, format_->data_start + 20 + 1);
  EXPECT_EQ(NodeName(1, node_.names.sort_file), "NUMsk");
  // A given sort-file name stays.
  ASSERT_EQ(Compile("KEY11 NAME"), 0);
  Name(0, node_.names.data_file, "NUM");
  Name(1, node_.names.sort_file, "MINE");
  dict_logical_file_geometry();
  EXPECT_EQ(NodeName(1, node_.names.sort_file), "MINE");
  // The 'Y' flag: four more key bytes, a record of at least 64, and a text
  // file for 'T'.
  format_->flagged_count = 2;
  format_->y_flag = 1;
  ASSERT_EQ(Compile("0 CUSTNO", 'T'), 0);
  Name(0, node_.names.data_file, "SIS");
  dict_logical_file_geometry();
  EXPECT_EQ(entry_.data_key_len, 10);
  EXPECT_EQ(entry_.data_rec_len, 64);
  EXPECT_EQ(NodeName(2, node_.names.text_file), "SIS.TXT");
  format_->y_flag = 0;
}

TEST_F(KeyLayout, FieldPositionsGroupsAndNameMap) {
  // A: 2 bytes ends a field; B, C share one; R repeats 3 times as fields of
  // their own; S has 2 occurrences inside one field; E ends it.
  Dictionary(R"(file direct 256
format MFILE
  name A length=2 field_end
  name B length=3
  name C length=1 field_end
  name R length=2 occurs=3
  name S length=4 occurs=2
  name E length=1
  list 0 FE04000359FE0500024E
end
)");
  ASSERT_EQ(Format("#MFILE"), 0);
  format_ = dict_format_by_number(BlockOf("MFILE"));
  ASSERT_NE(format_, nullptr);
  // Item list 0 marks R repeated ('Y'), S not ('N').
  ASSERT_EQ(Compile("", 'M'), 0);
  entry_.fixed_flag = 1;
  dict_logical_file_geometry();
  EXPECT_EQ(T(LF_T4_FIELDS), B({1, 1, 0, 1, 2, 2, 0, 1, 3, 2, 0, 4, 4, 3, 0, 1, 5, 6, 0, 1, 6, 6, 0, 9}));
  dict_build_dataname_map();
  EXPECT_EQ(T(LF_T3_NAME_MAP), B({1, 2, 3, 4, 4, 4, 5, 5, 6}));
  dict_build_field_groups();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(format_->sec[FSEC_SERVER_B]), format_->sec_len[FSEC_SERVER_B]),
            B({0, 1, 2, 3, 4, 4, 0, 1, 4, 4, 0, 2, 4, 4, 0, 3, 5, 6}));
}

TEST_F(KeyLayout, MissingOccurrenceCountIsFormatCorruption) {
  Dictionary(R"(file direct 256
format BAD
  name A length=2 occurs=2
end
)");
  ASSERT_EQ(Format("#BAD"), 0);
  format_ = dict_format_by_number(BlockOf("BAD"));
  ASSERT_NE(format_, nullptr);
  // The item loses its tag after the load, as a damaged block would.
  const uint8_t* items;
  uint32_t len;
  ASSERT_TRUE(dict_item_list(format_, 0, &items, &len));
  ASSERT_GT(len, 0u);
  std::memset(const_cast<uint8_t*>(items), 0, len);
  Entry('M');
  entry_.fixed_flag = 1;
  EXPECT_EQ(Raised([] { dict_logical_file_geometry(); }), 169);
  EXPECT_EQ(Raised([] { dict_build_dataname_map(); }), 169);
  EXPECT_EQ(Raised([] { dict_build_field_groups(); }), 169);
}

}  // namespace
