// Load modes, language tables, the field-pair table, the refresh and the
// FORMAT options, aliases and LETFMT/LETFMD on fixture dictionaries.
#include <string>

#include "interpreter/record_text.h"
#include "tests/dictionary/dict_fixture.h"
#include "values/tz.h"

namespace {

class Modes : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    g_fmt_refresh_wait = 0;
  }
  void TearDown() override {
    sys_clock_release();
    g_fmt_refresh_wait = 100;
    DictSession::TearDown();
  }
  // FORMAT statement with OPT= text.
  int FormatOpt(const std::string& name, int op, const std::string& opt) {
    std::memcpy(g_opt_opt, opt.data(), opt.size());
    g_opt_opt[opt.size()] = 0;
    g_opt_opt_len = static_cast<uint32_t>(opt.size() + 1);
    g_opt_opt_given = 1;
    const int e = Format(name, op);
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    return e;
  }
  void Replace(const std::string& table) {
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(table, &d, &error)) << error;
    ASSERT_EQ(dictfix::replace_formats(dirs_[0], d, true), "");
    // The writer's device lived on its stack: nothing may point at it.
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = nullptr;
    g_cur_file = nullptr;
    g_channel_no = 0;
  }
  // The record of the global variant of `name`, from its block.
  std::string Value(const std::string& name, int n, int occurrence = 0) {
    std::string v;
    EXPECT_EQ(Fetch(BlockOf(name), n, &v, occurrence), 0);
    return v;
  }
  // A change stamp text for the same second as the clock's now.
  static std::string StampNow(int64_t clock) {
    sys_clock_set(clock);
    int32_t day, millionths;
    EXPECT_TRUE(dict_now_stamp(&day, &millionths));
    LocalDate ld;
    date_local_now(&ld);
    const int64_t secs = (static_cast<int64_t>(millionths) * 86400 + 500000) / 1000000;
    char t[64];
    std::snprintf(t, sizeof t, "%02d/%02d/%02d        %02d:%02d:%02d", int(ld.month), int(ld.day), int(ld.year % 100),
                  static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return t;
  }
};

// PRA('s walk as a table: entries of {length, flags byte 1, byte 4, start}.
TEST(FieldPositions, PraCases) {
  auto attr = [](int length, int b1, int b4, int start, int width = 13) {
    std::string a(static_cast<size_t>(width), '\0');
    a[0] = static_cast<char>(length);
    a[1] = static_cast<char>(b1);
    a[4] = static_cast<char>(b4);
    a[11] = static_cast<char>(start >> 8);
    a[12] = static_cast<char>(start);
    return a;
  };
  auto be = [](std::initializer_list<int> v) {
    std::string s;
    for (int x : v) {
      s.push_back(static_cast<char>(x >> 8));
      s.push_back(static_cast<char>(x));
    }
    return s;
  };
  struct Case {
    const char* what;
    std::string table;
    int size;
    std::string occ;
    int error;
    std::string want;
  };
  const std::string occ_y = std::string("\xFE\x02\x00\x03Y", 5);
  const std::string occ_n = std::string("\xFE\x02\x00\x03N", 5);
  const Case cases[] = {
      {"two fields", attr(3, 0, 0, 1) + attr(2, 1, 0, 4) + attr(4, 1, 0, 6), 13, "", 0, be({1, 5, 6, 4})},
      {"trailing field without end", attr(3, 1, 0, 1) + attr(2, 0, 0, 4), 13, "", 0, be({1, 3, 4, 2})},
      {"relative positions", attr(3, 1, 0, 11) + attr(2, 1, 0, 14), 13, "", 0, be({1, 3, 4, 2})},
      {"absolute positions", attr(3, 1, 0x40, 11) + attr(2, 1, 0, 14), 13, "", 0, be({11, 3, 14, 2})},
      {"repeats with Y", attr(3, 1, 0, 1) + attr(2, 0, 0x10, 4), 13, occ_y, 0, be({1, 3, 4, 2, 6, 2, 8, 2})},
      {"repeats without Y", attr(3, 1, 0, 1) + attr(2, 1, 0x10, 4), 13, occ_n, 0, be({1, 3, 4, 6})},
      {"wider entries", attr(3, 1, 0, 1, 16) + attr(2, 1, 0, 4, 16), 16, "", 0, be({1, 3, 4, 2})},
      {"not whole entries", attr(3, 1, 0, 1) + "x", 13, "", 41, ""},
      {"shorter than an entry", attr(3, 1, 0, 1).substr(0, 10), 13, "", 41, ""},
      {"size 0", attr(3, 1, 0, 1), 0, "", 41, ""},
      {"missing occurrence record", attr(3, 1, 0, 1) + attr(2, 1, 0x10, 4), 13, std::string("\xFE\x01\x00\x02N", 5), 17, ""},
      {"record cut short", attr(3, 1, 0, 1) + attr(2, 1, 0x10, 4), 13, std::string("\xFE\x02\x00", 3), 47, ""},
      {"attribute size 12", attr(3, 1, 0, 1, 12) + attr(2, 1, 0, 4, 12), 12, "", 47, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    const int e = rec_field_positions(reinterpret_cast<const uint8_t*>(c.table.data()),
                                      static_cast<uint32_t>(c.table.size()), c.size,
                                      reinterpret_cast<const uint8_t*>(c.occ.data()),
                                      static_cast<uint32_t>(c.occ.size()), &out);
    EXPECT_EQ(e, c.error);
    if (e == 0) {
      EXPECT_EQ(out, c.want);
    }
  }
}

const char* const LANG_DICT = R"(file direct 128
format QKSV
  name LANGUAGE-SUFFIX length=1
end
format CUST
  language L
  name NAME length=4
  name CITY length=3
  section 5 02000000000000
  section 7 020070707171
end
format ONLY5
  language L
  name NAME length=4
  section 5 02004141
end
format NOLANG
  language L
  name NAME length=4
end
format NOITEMS
  letters A - N
  name NAME length=4
  name AMT length=3 storage=14 scale=1
end
format GONE
  letters A I N
  omit I
  name NAME length=4
end
)";

// The edge cases of loading as one table.
TEST_F(Modes, LoadingEdgeCases) {
  Dictionary(LANG_DICT);
  // QKSV not included: no language table, even though the format has them.
  ASSERT_EQ(Format("#CUST"), 0);
  FormatBlock* c = dict_format_by_number(BlockOf("CUST"));
  EXPECT_EQ(c->sec[FSEC_LANGUAGE_GLOBAL], nullptr);
  ASSERT_EQ(Format("#CUST", 3), 0);
  // A blank item-lists letter and a missing item-lists section: no lists.
  for (const char* name : {"#NOITEMS", "#GONE"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Format(name), 0);
    FormatBlock* b = dict_format_by_number(BlockOf(name + 1));
    EXPECT_EQ(b->sec[FSEC_ITEM_LISTS], nullptr);
    EXPECT_EQ(Format(name, 2), 0);  // defaults with no item lists
  }
  // LANGUAGE-SUFFIX "3" selects section '7'; without it, the first section
  // from '5' on; with no language section at all, none.
  ASSERT_EQ(Format("#QKSV"), 0);
  ASSERT_EQ(Assign(BlockOf("QKSV"), 1, "3"), 0);
  struct Case {
    const char* name;
    int flag;  // the language flag: the letter less 4, 0 none
    std::string table;
  } const cases[] = {
      {"#CUST", '7' - 4, "ppqq"},
      {"#ONLY5", '5' - 4, "AA"},
      {"#NOLANG", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Format(k.name), 0);
    FormatBlock* b = dict_format_by_number(BlockOf(k.name + 1));
    EXPECT_EQ(b->lang_flag[FVAR_GLOBAL], k.flag);
    const uint8_t* t = b->sec[FSEC_LANGUAGE_GLOBAL];
    EXPECT_EQ(t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t), b->sec_len[FSEC_LANGUAGE_GLOBAL]),
              k.table);
  }
  EXPECT_FALSE(g_qkdbd_open);
}

const char* const V1 = R"(file direct 128
format QKSV
  name LANGUAGE-SUFFIX length=1
end
format CUST
  language L
  stamp 01/01/05        10:00:00
  main 93=1
  name NAME length=4
  name AMT length=3 storage=14 scale=1
  name ARR length=2 occurs=2
  name OLD length=2
  section 5 02004141424243434444
end
)";
std::string V2(const std::string& stamp, const std::string& amt = "storage=14 scale=1") {
  return R"(file direct 128
format CUST
  language L
  stamp )" + stamp + R"(
  main 93=1
  name NEW length=3 default=NNN
  name AMT length=3 )" + amt + R"(
  name NAME length=6
  name ARR length=2 occurs=2
  section 5 0200414142424343444445
end
)";
}

// DESC_TBL sees a change: the values of surviving data names are kept in
// both program variants, under the same number; new data names are
// initialised, removed ones are gone; the old slot reads the new layout.
TEST_F(Modes, DescTblRefreshKeepsValuesAndNumber) {
  Dictionary(V1);
  ASSERT_EQ(Format("#QKSV"), 0);
  ASSERT_EQ(Assign(BlockOf("QKSV"), 1, "1"), 0);
  ASSERT_EQ(Format("#CUST"), 0);
  ASSERT_EQ(Format("%CUST"), 0);
  const uint8_t n = BlockOf("CUST");
  FormatBlock* b = dict_format_by_number(n);
  EXPECT_EQ(b->pair_count, 1);
  ASSERT_EQ(Assign(n, 1, "ABCD"), 0);
  ASSERT_EQ(Assign(n, 2, "7", 0, true), 0);
  ASSERT_EQ(Assign(n, 3, "X1", 1), 0);
  ASSERT_EQ(Assign(n, 3, "X2", 2), 0);
  g_vstack_top = g_vstack_base;
  ASSERT_EQ(Raised([&] {
              ValueCell* top = PushRef(n, 1, 0, FREF_TARGET | FREF_LOCAL);
              --top;
              val_set_string(top, "LOCL", 4);
              dict_eval_dataname(top);
            }),
            0);
  // Without DESC_TBL an included format is not compared.
  Replace(V2("01/01/30        10:00:00"));
  ASSERT_EQ(FormatOpt("#CUST", 0, "NONE"), 0);
  EXPECT_EQ(dict_format_by_number(n)->count, 4);
  EXPECT_EQ(Value("CUST", 1), "ABCD");
  ASSERT_EQ(FormatOpt("#CUST", 0, "DESC_TBL"), 0);
  b = dict_format_by_number(n);
  EXPECT_EQ(BlockOf("CUST"), n);
  ASSERT_EQ(b->count, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->sec[FSEC_NAMES]), 3), "NEW");
  EXPECT_EQ(Value("CUST", 1), "   ");  // new: initialised
  EXPECT_EQ(Value("CUST", 2), "#7");
  EXPECT_EQ(Value("CUST", 3), "ABCD  ");
  EXPECT_EQ(Value("CUST", 4, 1), "X1");
  EXPECT_EQ(Value("CUST", 4, 2), "X2");
  EXPECT_EQ(Record(n, 1).substr(6, 6), "LOCL  ");
  EXPECT_EQ(b->users, FUSE_GLOBAL_PROGRAM | FUSE_LOCAL_PROGRAM);
  EXPECT_EQ(b->pair_count, 1);
  EXPECT_EQ(b->lang_flag[FVAR_GLOBAL], '5' - 4);
  EXPECT_FALSE(g_fmt_refreshing);
  // The freed place is bound by nothing and is taken by the next include.
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* f = g_format_table[i];
    if (f != b && f->number != BlockOf("QKSV")) {
      EXPECT_TRUE(dict_state_free(f->state[0])) << int(f->number);
    }
  }
  Replace("file direct 128\nformat OTHER\n  name X length=1\nend\n");
  const uint32_t in_use = g_formats_in_use;
  ASSERT_EQ(Format("#OTHER"), 0);
  EXPECT_EQ(g_formats_in_use, in_use);
  EXPECT_FALSE(g_qkdbd_open);
}

TEST_F(Modes, RefreshRefusedByLogicalFilesAndByAKeptValue) {
  Dictionary(V1);
  ASSERT_EQ(Format("#CUST"), 0);
  const uint8_t n = BlockOf("CUST");
  ASSERT_EQ(Assign(n, 1, "ABCD"), 0);
  Replace(V2("01/01/30        10:00:00"));
  dict_format_by_number(n)->users |= FUSE_GLOBAL_LOGICAL;
  EXPECT_EQ(FormatOpt("#CUST", 0, "DESC_TBL"), 170);
  dict_format_by_number(n)->users &= static_cast<uint8_t>(~FUSE_GLOBAL_LOGICAL);
  // NAME's text cannot go into the numeric NAME the new definition has.
  std::string v3 = V2("01/01/30        10:00:00");
  v3.replace(v3.find("name NAME length=6"), 18, "name NAME length=6 storage=13 scale=1");
  Replace(v3);
  const uint32_t in_use = g_formats_in_use;
  EXPECT_EQ(FormatOpt("#CUST", 0, "DESC_TBL"), 166);
  EXPECT_FALSE(g_fmt_refreshing);
  EXPECT_EQ(BlockOf("CUST"), n);
  EXPECT_EQ(std::string(dict_format_by_number(n)->name, 8), "CUST    ");
  EXPECT_EQ(dict_format_by_number(n)->count, 4);
  EXPECT_EQ(Value("CUST", 1), "ABCD");
  for (uint32_t i = 0; i < in_use; ++i) {
    if (g_format_table[i]->number != n) {
      EXPECT_TRUE(dict_state_free(g_format_table[i]->state[0]));
    }
  }
  EXPECT_FALSE(g_qkdbd_open);
}

// A change made in the same second as the load is seen; a load two
// seconds after the change is not refreshed.
TEST_F(Modes, ChangeInTheLoadsSecondIsRefreshed) {
  const int64_t t = 1781098245;
  Dictionary(V1);
  const std::string same = StampNow(t);
  sys_clock_set(t);
  ASSERT_EQ(Format("#CUST"), 0);
  const uint8_t n = BlockOf("CUST");
  ASSERT_EQ(Assign(n, 1, "ABCD"), 0);
  Replace(V2(same));
  ASSERT_EQ(FormatOpt("#CUST", 0, "DESC_TBL"), 0);
  EXPECT_EQ(dict_format_by_number(n)->count, 4);
  EXPECT_EQ(Value("CUST", 3), "ABCD  ");
  // Loaded at t + 2 against a change stamped t: no refresh.
  sys_clock_set(t + 2);
  ASSERT_EQ(Format("#CUST", 3), 0);
  ASSERT_EQ(Format("#CUST"), 0);
  const uint8_t m = BlockOf("CUST");
  ASSERT_EQ(Assign(m, 3, "KEPT"), 0);
  std::string v = V2(same);
  v.replace(v.find("name NAME length=6"), 18, "name NAME length=5");
  Replace(v);
  ASSERT_EQ(FormatOpt("#CUST", 0, "DESC_TBL"), 0);
  EXPECT_EQ(dict_attr_of(dict_format_by_number(m), 3)[0], 6);
  EXPECT_EQ(Value("CUST", 3), "KEPT  ");
}

// Mode 7 (a '%' include of a format loaded as '#') gets its own record and
// keeps the block's field-pair count, as does DESC_TBL.
TEST_F(Modes, FurtherVariantKeepsThePairCount) {
  Dictionary(R"(file direct 128
format P
  main 93=1
  name A length=2 field_end
  name B length=3 field_end
  name C length=1
end
)");
  ASSERT_EQ(Format("#P"), 0);
  const uint8_t n = BlockOf("P");
  FormatBlock* b = dict_format_by_number(n);
  EXPECT_EQ(b->pair_count, 3);
  ASSERT_EQ(Format("%P"), 0);
  EXPECT_EQ(b->pair_count, 3);
  ASSERT_NE(b->sec[FSEC_RECORD_LOCAL], nullptr);
  EXPECT_NE(b->sec[FSEC_RECORD_LOCAL], b->sec[FSEC_RECORD_GLOBAL]);
  EXPECT_EQ(b->sec_len[FSEC_RECORD_LOCAL], 6u);
  ASSERT_EQ(FormatOpt("#P", 0, "DESC_TBL"), 0);
  EXPECT_EQ(b->pair_count, 3);
  EXPECT_EQ(b->sec_len[FSEC_FIELD_PAIRS], 12u);
}

// An empty field-pair result leaves no table and a count of 0.
TEST_F(Modes, EmptyPairTableCountsZero) {
  Dictionary("file direct 128\nformat E\n  main 93=5\n  letters A - N\nend\n");
  ASSERT_EQ(Format("#E"), 0);
  FormatBlock* b = dict_format_by_number(BlockOf("E"));
  EXPECT_EQ(b->pair_count, 0);
  EXPECT_EQ(b->sec[FSEC_FIELD_PAIRS], nullptr);
}

}  // namespace
