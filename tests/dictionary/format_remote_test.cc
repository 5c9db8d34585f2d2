// The data-server load against a fake net_request: the request block, a
// first load compared with a local load of the same table, the replacement
// of a changed block, a further variant, and damaged replies.
#include <functional>
#include <string>
#include <vector>

#include "dictionary/format_definition_format.h"
#include "dictionary/qkdbd_format.h"
#include "interpreter/server_requests.h"
#include "remote/remote.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

std::vector<uint8_t> g_reply;
std::vector<uint8_t> g_sent;
DeviceEntry* g_device_seen = nullptr;
int g_code_seen = 0;
ErrorFlagWord g_answer = 0;

ErrorFlagWord fake_request(void*, int code) {
  g_code_seen = code;
  g_device_seen = g_cur_device;
  g_sent.assign(g_ds_extra, g_ds_extra + g_ds_extra_len);
  if (g_answer != 0) return g_answer;
  g_ds_extra = g_reply.data();
  g_ds_reply_value = static_cast<uint32_t>(g_reply.size());
  return 0;
}

// A reply describing variant v of block b, as a data server sends it.
std::vector<uint8_t> Describe(const FormatBlock* b, uint8_t users) {
  std::vector<uint8_t> r(FDR_SECTIONS, 0);
  r[0] = b->number;
  std::memcpy(&r[FDR_STATES], b->state, 3);
  r[FDR_USERS] = users;
  uint8_t* h = &r[FDR_HEADER];
  h[FDH_COUNT] = b->count;
  h[FDH_ATTR_WIDTH] = b->attr_width;
  h[FDH_NAME_WIDTH] = b->name_width;
  h[FDH_LANG_WIDTH] = b->lang_width;
  h[FDH_RESERVED] = b->reserved;
  h[FDH_MAIN_BYTE] = b->main_byte;
  h[FDH_FLAGGED] = b->flagged_count;
  h[FDH_PAIRS] = b->pair_count;
  std::memcpy(h + FDH_LANG_FLAGS, b->lang_flag, 3);
  h[FDH_Y_FLAG] = b->y_flag;
  qk_put16(&r[FDR_DATA_START], b->data_start);
  qk_put16(&r[FDR_MAIN_WORD], static_cast<uint16_t>(b->main_word));
  fdr_put32(&r[FDR_DAY], static_cast<uint32_t>(b->stamp_day));
  fdr_put32(&r[FDR_MILLIONTHS], static_cast<uint32_t>(b->stamp_millionths));
  for (int s = 0; s < FMT_SECTIONS; ++s) fdr_put32(&r[FDR_SECTION_LENGTHS + 4 * s], b->sec[s] ? b->sec_len[s] : 0);
  for (int k = 0; k < FMT_ITEM_LISTS; ++k) qk_put16(&r[FDR_ITEM_OFFSETS + 2 * k], b->item_off[k]);
  std::memcpy(&r[FDR_NAME], b->name, FMT_NAME_LEN);
  for (int s = 0; s < FMT_SECTIONS; ++s) {
    if (b->sec[s] != nullptr) r.insert(r.end(), b->sec[s], b->sec[s] + b->sec_len[s]);
  }
  return r;
}

const char* const TABLE = R"(file direct 128
format CUST
  main 93=1 90=7
  name NAME length=4 field_end
  name AMT length=3 storage=14 scale=1 field_end
  name ARR length=2 occurs=2 default=AB
end
)";

class Remote : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    Dictionary(TABLE, 0, 2);
    devices_[1].device_class = DEVCLASS_SERVER;
    old_ = g_qkdbd_server_request;
    g_qkdbd_server_request = fake_request;
    g_fmt_server_disk = 1;
    g_fmt_refresh_wait = 0;
    g_answer = 0;
    // The local load that the replies describe.
    ASSERT_EQ(Format("#CUST"), 0);
    local_ = *dict_format_by_number(BlockOf("CUST"));
    reply_ = Describe(&local_, FUSE_GLOBAL_PROGRAM);
    record_ = Record(BlockOf("CUST"));
    attrs_.assign(local_.sec[FSEC_ATTRIBUTES], local_.sec[FSEC_ATTRIBUTES] + local_.sec_len[FSEC_ATTRIBUTES]);
  }
  void TearDown() override {
    g_qkdbd_server_request = old_;
    g_fmt_refresh_wait = 100;
    DictSession::TearDown();
  }
  // Loads #name (or %name) through the remote routine into a new block
  // (or, with block != 0, that block) in `mode`.
  int Load(const std::vector<uint8_t>& reply, int mode, uint8_t block = 0, const std::string& ref = "#CUST") {
    g_reply = reply;
    return Raised([&] {
      g_fmt_local = ref[0] == '%';
      if (block == 0) {
        dict_alloc_format();
      } else {
        g_cur_format = dict_format_by_number(block);
        g_cur_format_no = block;
      }
      ValueCell* name = g_vstack_base - 1;
      val_set_string(name, ref.data(), static_cast<uint32_t>(ref.size()));
      dict_load_format_remote(name, mode);
      g_fmt_local = 0;
    });
  }
  ErrorFlagWord (*old_)(void*, int) = nullptr;
  FormatBlock local_;
  std::vector<uint8_t> reply_;
  std::string record_;
  std::string attrs_;
};

TEST_F(Remote, RequestFieldByField) {
  dict_session_reset();
  ASSERT_TRUE(dict_format_table_init());
  g_cur_device = &devices_[0];
  g_dict_state = 0;
  ASSERT_EQ(Load(reply_, 6, 0, "%CUST"), 0);
  EXPECT_EQ(g_code_seen, DS_REQUEST_FORMAT_INCLUDE);
  EXPECT_EQ(g_device_seen, &devices_[1]);
  EXPECT_EQ(g_cur_device, &devices_[0]);  // put back
  ASSERT_EQ(g_sent.size(), FDP_SIZE);
  EXPECT_EQ(g_sent[FDP_LANGUAGE], 0);  // no QKSV
  EXPECT_EQ(g_sent[FDP_USERS], 0);
  EXPECT_EQ(g_sent[FDP_COUNT], 0);
  EXPECT_EQ(g_sent[FDP_LOCAL], 1);
  EXPECT_EQ(g_sent[FDP_LINK], 0);
  EXPECT_EQ(g_sent[FDP_STATE], 0);
  EXPECT_EQ(g_sent[FDP_REFRESHING], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&g_sent[FDP_REFERENCE]), 12), std::string("%CUST\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(g_sent[FDP_REFERENCE_LEN], 5);
  uint32_t mode;
  std::memcpy(&mode, &g_sent[FDP_MODE], 4);
  EXPECT_EQ(mode, 6u);
  EXPECT_EQ(g_ds_extra, nullptr);  // the caller clears the parameter area
}

TEST_F(Remote, FirstLoadIsTheLocalBlock) {
  dict_session_reset();
  ASSERT_TRUE(dict_format_table_init());
  ASSERT_EQ(Load(reply_, 0), 0);
  FormatBlock* b = g_cur_format;
  EXPECT_EQ(std::string(b->name, 8), "CUST    ");
  EXPECT_EQ(b->count, local_.count);
  EXPECT_EQ(b->attr_width, local_.attr_width);
  EXPECT_EQ(b->name_width, local_.name_width);
  EXPECT_EQ(b->pair_count, 3);
  EXPECT_EQ(b->main_byte, 7);
  EXPECT_EQ(b->sec_len[FSEC_RECORD_GLOBAL], local_.sec_len[FSEC_RECORD_GLOBAL]);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->sec[FSEC_ATTRIBUTES]), b->sec_len[FSEC_ATTRIBUTES]), attrs_);
  EXPECT_EQ(std::memcmp(b->item_off, local_.item_off, sizeof b->item_off), 0);
  EXPECT_EQ(b->state[FVAR_GLOBAL], 1);
  // The block works: it initialises with its defaults and its item lists.
  b->users = FUSE_GLOBAL_PROGRAM;
  EXPECT_EQ(Raised([] { dict_format_create(1); }), 0);
  EXPECT_EQ(Record(b->number).substr(7, 4), "ABAB");
}

TEST_F(Remote, ReplacementKeepsValuesAndNumber) {
  const uint8_t n = BlockOf("CUST");
  ASSERT_EQ(Assign(n, 1, "KEEP"), 0);
  ASSERT_EQ(Assign(n, 2, "5", 0, true), 0);
  std::vector<uint8_t> changed = reply_;
  changed[FDR_USERS] = FUSE_GLOBAL_PROGRAM | FDR_REPLACE;
  // Logical files hold the block: 170.
  dict_format_by_number(n)->users |= FUSE_GLOBAL_LOGICAL;
  EXPECT_EQ(Load(changed, 5, n), 170);
  dict_format_by_number(n)->users &= static_cast<uint8_t>(~FUSE_GLOBAL_LOGICAL);
  const uint32_t in_use = g_formats_in_use;
  ASSERT_EQ(Load(changed, 5, n), 0);
  EXPECT_EQ(BlockOf("CUST"), n);
  EXPECT_FALSE(g_fmt_refreshing);
  std::string v;
  ASSERT_EQ(Fetch(n, 1, &v), 0);
  EXPECT_EQ(v, "KEEP");
  ASSERT_EQ(Fetch(n, 2, &v), 0);
  EXPECT_EQ(v, "#5");
  EXPECT_EQ(dict_format_by_number(n)->users, FUSE_GLOBAL_PROGRAM);
  for (uint32_t i = 0; i < in_use + 1 && i < g_formats_in_use; ++i) {
    if (g_format_table[i]->number != n) {
      EXPECT_TRUE(dict_state_free(g_format_table[i]->state[0]));
    }
  }
}

TEST_F(Remote, FurtherVariant) {
  const uint8_t n = BlockOf("CUST");
  std::vector<uint8_t> variant(reply_);
  // The server sends no sections for a further variant.
  for (int s = 0; s < FMT_SECTIONS; ++s) fdr_put32(&variant[FDR_SECTION_LENGTHS + 4 * s], 0);
  variant.resize(FDR_SECTIONS);
  ASSERT_EQ(Load(variant, 7, n, "%CUST"), 0);
  FormatBlock* b = dict_format_by_number(n);
  EXPECT_EQ(b->sec_len[FSEC_RECORD_LOCAL], b->sec_len[FSEC_RECORD_GLOBAL]);
  EXPECT_NE(b->sec[FSEC_RECORD_LOCAL], b->sec[FSEC_RECORD_GLOBAL]);
  EXPECT_EQ(b->state[FVAR_LOCAL], 1);
  EXPECT_EQ(b->pair_count, 3);
  EXPECT_EQ(Record(n), record_);
}

TEST_F(Remote, DamagedRepliesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>*)> damage;
  };
  const Case cases[] = {
      {"shorter than its head", [](std::vector<uint8_t>* r) { r->resize(FDR_SECTIONS - 1); }},
      {"a section past the end", [](std::vector<uint8_t>* r) { r->pop_back(); }},
      {"a huge section length",
       [](std::vector<uint8_t>* r) { fdr_put32(&(*r)[FDR_SECTION_LENGTHS + 4 * FSEC_NAMES], 0xFFFFFFF0u); }},
      {"count beyond the attributes", [](std::vector<uint8_t>* r) { (*r)[FDR_HEADER + FDH_COUNT] = 9; }},
      {"attribute width 12", [](std::vector<uint8_t>* r) { (*r)[FDR_HEADER + FDH_ATTR_WIDTH] = 12; }},
      {"names width 19", [](std::vector<uint8_t>* r) { (*r)[FDR_HEADER + FDH_NAME_WIDTH] = 19; }},
      {"pairs beyond their section", [](std::vector<uint8_t>* r) { (*r)[FDR_HEADER + FDH_PAIRS] = 4; }},
      {"item list outside section 4", [](std::vector<uint8_t>* r) { qk_put16(&(*r)[FDR_ITEM_OFFSETS + 6], 0x7000); }},
      {"state 9", [](std::vector<uint8_t>* r) { (*r)[FDR_STATES + 1] = 9; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> r = reply_;
    c.damage(&r);
    const uint32_t in_use = g_formats_in_use;
    EXPECT_EQ(Load(r, 0), 169);
    EXPECT_EQ(g_formats_in_use, in_use + (in_use == g_formats_in_use ? 0 : 1));
    EXPECT_TRUE(dict_state_free(g_cur_format == nullptr ? 4 : g_cur_format->state[0]));
  }
  // A failed request raises its mapped error; nothing is loaded.
  g_answer = ERRF_FAILED | ERRF_KEY;
  EXPECT_EQ(Load(reply_, 0), err_flags_to_basic(ERRF_FAILED | ERRF_KEY));
  EXPECT_TRUE(dict_state_free(g_cur_format->state[0]));
}

}  // namespace

namespace {

// A definition with every table a load makes: item lists (occurrences and
// defaults), a language table chosen by QKSV, field pairs, a flagged data
// name, the 'Y' flag and the main-record word.
const char* const FULL = R"(file direct 96
format CUST
  main 90=3 91=1 92=2 93=1 95=Y
  language L
  start 5
  name NAME length=4 field_end
  name AMT length=3 storage=14 scale=1 default=+05 field_end
  name ARR length=2 occurs=3 default=AB field_end
  name TAG length=1 field_end
  section 5 0200AABBCCDDEEFF0011
  section 7 01007777
end
format QKSV
  name LANGUAGE-SUFFIX length=1
end
)";

dictfix::Dictionary g_served;

// The data server: answers request 66 with the writer's reply for the
// format named in the request, in the variant and language it asks for.
ErrorFlagWord serve_from_table(void*, int code) {
  if (code == DS_REQUEST_OPEN) return 0;  // QKDBD opened again there
  g_code_seen = code;
  g_sent.assign(g_ds_extra, g_ds_extra + g_ds_extra_len);
  if (code != DS_REQUEST_FORMAT_INCLUDE) return ERRF_FAILED | ERRF_GENERAL;
  const std::string ref(reinterpret_cast<const char*>(&g_sent[FDP_REFERENCE + 1]), g_sent[FDP_REFERENCE_LEN] - 1u);
  for (const dictfix::Format& f : g_served.formats) {
    if (f.name != ref) continue;
    dictfix::ReplyOptions o;
    o.variant = g_sent[FDP_LOCAL];
    o.language = g_sent[FDP_LANGUAGE];
    o.day = 9000;
    o.millionths = 500000;
    const std::string r = dictfix::format_reply(f, o);
    g_reply.assign(r.begin(), r.end());
    g_ds_extra = g_reply.data();
    g_ds_reply_value = static_cast<uint32_t>(g_reply.size());
    return 0;
  }
  return ERRF_FAILED | ERRF_KEY;
}

// What a load put into a block, beside its stamp and record values.
struct Loaded {
  std::vector<uint8_t> head;
  std::string sections[FMT_SECTIONS];
  std::vector<uint16_t> item_off;
};

Loaded Snapshot(const FormatBlock* b) {
  Loaded l;
  l.head = {b->count, b->attr_width, b->name_width, b->lang_width, b->reserved, b->main_byte,
            b->flagged_count, b->pair_count, b->lang_flag[0], b->lang_flag[1], b->lang_flag[2], b->y_flag,
            static_cast<uint8_t>(b->data_start), static_cast<uint8_t>(b->main_word >> 8),
            static_cast<uint8_t>(b->main_word)};
  for (int s = 0; s < FMT_SECTIONS; ++s) {
    if (b->sec[s] != nullptr) l.sections[s].assign(reinterpret_cast<const char*>(b->sec[s]), b->sec_len[s]);
  }
  l.item_off.assign(b->item_off, b->item_off + FMT_ITEM_LISTS);
  return l;
}

class RemoteRoad : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    std::string error;
    g_served = dictfix::Dictionary{};
    ASSERT_TRUE(dictfix::parse_table(FULL, &g_served, &error)) << error;
    old_ = g_qkdbd_server_request;
    g_qkdbd_server_request = serve_from_table;
  }
  void TearDown() override {
    g_qkdbd_server_request = old_;
    DictSession::TearDown();
  }
  // QKSV with LANGUAGE-SUFFIX "1" (letter '5'), then #CUST: the block.
  FormatBlock* IncludeBoth() {
    EXPECT_EQ(Format("#QKSV"), 0);
    EXPECT_EQ(Assign(BlockOf("QKSV"), 1, "1"), 0);
    EXPECT_EQ(Format("#CUST"), 0);
    return dict_format_by_number(BlockOf("CUST"));
  }
  ErrorFlagWord (*old_)(void*, int) = nullptr;
};

// FORMAT INCLUDE with QKDBD on a data-server disk takes the road through
// request 66; the block it makes is the block a local load of the same
// table makes, and it works like one.
TEST_F(RemoteRoad, IncludeThroughTheServerMakesTheLocalBlock) {
  Dictionary(FULL, 1, 2);
  devices_[1].device_class = DEVCLASS_SERVER;
  g_code_seen = 0;
  FormatBlock* remote = IncludeBoth();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(g_code_seen, DS_REQUEST_FORMAT_INCLUDE);
  EXPECT_EQ(g_sent[FDP_LANGUAGE], '5');
  EXPECT_EQ(remote->stamp_day, 9000);
  EXPECT_EQ(remote->stamp_millionths, 500000);
  const Loaded got = Snapshot(remote);
  std::string v;
  ASSERT_EQ(Fetch(remote->number, 3, &v, 2), 0);
  EXPECT_EQ(v, "  ");
  EXPECT_EQ(Raised([] { dict_format_create(1); }), 0);
  ASSERT_EQ(Fetch(remote->number, 3, &v, 3), 0);
  EXPECT_EQ(v, "AB");

  // The same table loaded from a local QKDBD.
  dict_session_reset();
  chan_close_all();
  ASSERT_TRUE(dict_format_table_init());
  devices_[1].device_class = DEVCLASS_DISK;
  Dictionary(FULL, 0, 1);
  g_code_seen = 0;
  FormatBlock* local = IncludeBoth();
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(g_code_seen, 0);
  const Loaded want = Snapshot(local);
  EXPECT_EQ(got.head, want.head);
  for (int s = 0; s < FMT_SECTIONS; ++s) EXPECT_EQ(got.sections[s], want.sections[s]) << "section " << s;
  EXPECT_EQ(got.item_off, want.item_off);
  EXPECT_EQ(want.head[7], 4);  // a pair per field, ARR's occurrences in one
  EXPECT_EQ(want.sections[FSEC_LANGUAGE_GLOBAL], std::string("\xAA\xBB\xCC\xDD\xEE\xFF\x00\x11", 8));
}

// A further variant and a replacement through the same road.
TEST_F(RemoteRoad, FurtherVariantAndReplacement) {
  Dictionary(FULL, 1, 2);
  devices_[1].device_class = DEVCLASS_SERVER;
  FormatBlock* b = IncludeBoth();
  ASSERT_NE(b, nullptr);
  const uint8_t n = b->number;
  ASSERT_EQ(Assign(n, 1, "KEEP"), 0);
  ASSERT_EQ(Format("%CUST"), 0);
  EXPECT_EQ(g_sent[FDP_LOCAL], 1);
  uint32_t mode;
  std::memcpy(&mode, &g_sent[FDP_MODE], 4);
  EXPECT_EQ(mode, 7u);
  EXPECT_EQ(b->sec_len[FSEC_RECORD_LOCAL], b->sec_len[FSEC_RECORD_GLOBAL]);
  // The server says the definition changed: the block is replaced, its
  // number and values kept.
  g_fmt_refresh_wait = 0;
  dictfix::Format& f = g_served.formats[0];
  f.names.push_back(dictfix::DataName{});
  f.names.back().name = "NEW";
  f.names.back().length = 2;
  f.sections[0].second += "\x12\x34";  // the language tables grow with it
  f.sections[1].second += "\x56";
  auto changed = [](void* block, int code) {
    const ErrorFlagWord st = serve_from_table(block, code);
    if (st == 0) g_reply[FDR_USERS] = FUSE_GLOBAL_PROGRAM | FUSE_LOCAL_PROGRAM | FDR_REPLACE;
    return st;
  };
  g_qkdbd_server_request = changed;
  std::memcpy(g_opt_opt, "DESC_TBL", 8);
  g_opt_opt_len = 9;
  g_opt_opt_given = 1;
  const int e = Format("#CUST");
  g_opt_opt_given = 0;
  g_fmt_refresh_wait = 100;
  ASSERT_EQ(e, 0);
  EXPECT_EQ(BlockOf("CUST"), n);
  FormatBlock* now = dict_format_by_number(n);
  EXPECT_EQ(now->count, 5);
  std::string v;
  ASSERT_EQ(Fetch(n, 1, &v), 0);
  EXPECT_EQ(v, "KEEP");
}

}  // namespace
