// Logical files opened and closed for channels from link records of a
// fixture QKDBD: the definition as read, the nodes, damaged definitions,
// the same definition from a data server's reply, and the physical name.
#include <string>
#include <vector>

#include "dictionary/logical/logical_file.h"
#include "files/open_options.h"
#include "interpreter/global_values.h"
#include "interpreter/server_requests.h"
#include "interpreter/task_id.h"
#include "remote/remote.h"
#include "tests/dictionary/dict_fixture.h"

namespace {

const char* const TABLE = R"(file direct 256
format CUST
  name ID length=6 uncounted
  name NAME length=10
  name CITY length=8
end
link CUSTD
  data CUSTDATLONGER
  format CUST
  type I
  size 1234567890
  code3 ABC
  layout 0  ID;  KEY 1   CITY
  key 1 E1$(17,8)
end
link CUSTL
  data CUSTDAT
  text TXT
  format CUST
  type I
  size 1234567xyz
end
link OTHER
  data OTHERDAT
  format CUST
  type I
end
link BADLEN
  data X
  format CUST
  type I
  layout 0 ID
  damage a 500
end
link BADB
  data X
  format CUST
  type I
  layout 0 ID
  damage b 40
end
link BADMARK
  data X
  format CUST
  type I
  layout 0 ID
  damage mark 90
end
link SKIPPAST
  data X
  format CUST
  type I
  layout 0 ID
  skip 1 2 3
  damage l3 60000
end
link BADOPT
  data X
  format CUST
  type I
  layout 0 ID(X)
end
link BIGKEY
  data X
  format CUST
  type I
  layout 256 ID
end
link NOFMT
  data X
  format NOPE
  type I
end
link NOSECT
  data X
  sort S
  format CUST
  type I
  letter Q
  damage omit 1
end
)";

ErrorFlagWord g_answer = 0;
std::string g_reply;
std::vector<uint8_t> g_sent;
int g_code = 0;

ErrorFlagWord fake_request(void*, int code) {
  g_code = code;
  g_sent.assign(g_ds_extra, g_ds_extra + g_ds_extra_len);
  if (g_answer != 0) return g_answer;
  g_ds_extra = reinterpret_cast<uint8_t*>(g_reply.data());
  g_ds_reply_value = static_cast<uint32_t>(g_reply.size());
  return 0;
}

class Links : public DictSession {
 protected:
  void SetUp() override {
    DictSession::SetUp();
    var_heap_init(4);  // the global values the physical name reads
    Dictionary(TABLE);
    ASSERT_TRUE(dict_logical_table_init());
  }
  void TearDown() override {
    g_dict_state = 0;
    DictSession::TearDown();
  }
  // OPEN (state 4) or close (state 5) of `name` for `channel`: the error
  // raised (0 none); the physical name in *physical.
  int Run(int state, const std::string& name, uint16_t channel, std::string* physical = nullptr) {
    g_vstack_top = g_vstack_base;
    g_strarea_top = g_strarea_base;
    g_channel_no = channel;
    g_dict_state = static_cast<uint8_t>(state);
    g_io_status = 0;
    const int e = Raised([&] {
      ValueCell* cell = g_vstack_top - 1;
      val_set_string(cell, name.data(), static_cast<uint32_t>(name.size()));
      g_vstack_top = cell;
      ValueCell* r = dict_logical_file_open_close(cell);
      if (physical != nullptr) *physical = Text(r);
    });
    g_dict_state = 0;
    return e;
  }
  static LogicalFileEntry* Find(const std::string& name) {
    for (uint32_t i = 0; i < g_logicals_in_use; ++i) {
      LogicalFileEntry* e = g_logical_table[i];
      if (e->kind == 2 && std::string(e->logical_name, 8).substr(0, name.size()) == name) return e;
    }
    return nullptr;
  }
  static std::string T(const LogicalFileEntry* e, int t) {
    return std::string(reinterpret_cast<const char*>(e->table[t]), e->table_len[t]);
  }
};

TEST_F(Links, DefinitionAsRead) {
  std::string physical;
  ASSERT_EQ(Run(4, "CUSTD", 5, &physical), 0);
  EXPECT_EQ(physical, "CUSTDATLONGER");
  LogicalFileEntry* e = Find("CUSTD");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data_name_long, 1);
  EXPECT_EQ(std::string(e->names.data_file, e->names.name_len[0]), "CUSTDATLONGER");
  EXPECT_EQ(e->names.name_len[2], 0);  // a blank text-file name
  EXPECT_EQ(e->file_size, 1234567890u);
  EXPECT_EQ(std::string(e->code3, 3), "ABC");
  EXPECT_EQ(e->type_letter, 'I');
  // T0 compiled from the text with its blank runs made one.
  EXPECT_EQ(e->key_count, 2);
  EXPECT_EQ(e->primary_len, 6);
  EXPECT_EQ(e->max_secondary_len, 8);
  EXPECT_EQ(e->sort_key_len, 15);
  // T1: not compiled, the count, one 8-byte entry and its text.
  const std::string t1 = T(e, LF_T1_KEYS);
  ASSERT_EQ(t1.size(), 2u + 8 + 9);
  EXPECT_EQ(t1[0], 0);
  EXPECT_EQ(t1[1], 1);
  EXPECT_EQ(t1.substr(10), "E1$(17,8)");
  // The node's sort-file name is derived; the format is in use.
  LogicalFileChannelNode* n = dict_find_channel_node(e, 5);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(std::string(n->names.sort_file, n->names.name_len[1]), "CUSTDATLONGERsk");
  ASSERT_NE(n->format, nullptr);
  EXPECT_NE(n->format->users & FUSE_GLOBAL_LOGICAL, 0);

  // A second channel's node gets the derived name too.
  ASSERT_EQ(Run(4, "CUSTD", 6), 0);
  n = dict_find_channel_node(e, 6);
  EXPECT_EQ(std::string(n->names.sort_file, n->names.name_len[1]), "CUSTDATLONGERsk");

  // Only the first seven characters parse: they give the size.
  ASSERT_EQ(Run(4, "CUSTL", 5), 0);
  EXPECT_EQ(Find("CUSTL")->file_size, 1234567u);
  EXPECT_EQ(Find("CUSTL")->names.name_len[2], 3);
}

TEST_F(Links, NodesAndReuse) {
  for (uint16_t ch : {5, 2, 9}) ASSERT_EQ(Run(4, "CUSTL", ch), 0);
  LogicalFileEntry* e = Find("CUSTL");
  ASSERT_NE(e, nullptr);
  std::vector<int> order;
  for (LogicalFileChannelNode* n = e->nodes; n != nullptr; n = n->next) order.push_back(n->channel);
  EXPECT_EQ(order, (std::vector<int>{2, 5, 9}));
  EXPECT_EQ(Run(4, "CUSTL", 5), 103);  // the channel has it open already
  EXPECT_EQ(e->node_count, 3);
  EXPECT_EQ(Run(5, "CUSTL", 5), 0);
  EXPECT_EQ(e->kind, 2);
  EXPECT_EQ(Run(5, "CUSTL", 2), 0);
  FormatBlock* f = dict_find_channel_node(e, 9)->format;
  EXPECT_EQ(Run(5, "CUSTL", 9), 0);
  EXPECT_EQ(e->kind, 1);
  EXPECT_EQ(f->users & FUSE_GLOBAL_LOGICAL, 0);
  EXPECT_EQ(Run(5, "CUSTL", 9), 103);  // nothing open
  ASSERT_EQ(Run(4, "OTHER", 3), 0);
  EXPECT_EQ(Find("OTHER"), e);  // the freed entry is taken again
}

TEST_F(Links, OpenOptionsOverTheDefaults) {
  // SORT-FILE= replaces the node's name; ALIAS= names the format, whose
  // local variant the channel then uses.
  const std::string text = "DLINK|SORT-FILE=MYSORT|ALIAS=%CUST";
  std::memcpy(g_opt_opt, text.data(), text.size());
  g_opt_opt_len = static_cast<uint32_t>(text.size() + 1);
  g_opt_file_names[1] = {static_cast<uint16_t>(text.find("MYSORT")), 6};
  std::memset(g_opt_alias, ' ', OPT_ALIAS_SIZE);
  std::memcpy(g_opt_alias, "%CUST", 5);
  g_fmt_local = 1;
  ASSERT_EQ(Run(4, "CUSTD", 7), 0);
  std::memset(g_opt_file_names, 0, sizeof g_opt_file_names);
  g_opt_opt_len = 0;
  LogicalFileEntry* e = Find("CUSTD");
  LogicalFileChannelNode* n = dict_find_channel_node(e, 7);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->uses_alias, 1);
  EXPECT_EQ(std::string(n->names.sort_file, n->names.name_len[1]), "MYSORT");
  EXPECT_EQ(g_opt_alias[0], ' ');  // the request is used up
  FormatBlock* f = n->format;
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->users & FUSE_LOCAL_LOGICAL, 0);
  EXPECT_EQ(f->users & FUSE_GLOBAL_LOGICAL, 0);
  // The close gives the local variant back: the format is released.
  g_fmt_local = 1;
  ASSERT_EQ(Run(5, "CUSTD", 7), 0);
  EXPECT_EQ(f->users & FUSE_LOCAL_LOGICAL, 0);
  EXPECT_EQ(Find("CUSTD"), nullptr);
}

TEST_F(Links, RefusedDefinitions) {
  const struct {
    const char* name;
    int error;
  } cases[] = {
      {"XY", 171},       {"NINECHARS", 171}, {"NOSUCH", 171}, {"BADLEN", 173}, {"BADB", 173},
      {"BADMARK", 173},  {"SKIPPAST", 173},  {"BADOPT", 174}, {"BIGKEY", 174}, {"NOFMT", 161},
      {"NOSECT", 11},
  };
  ASSERT_EQ(Run(4, "CUSTL", 1), 0);  // another channel's open stays
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(4, c.name, 5), c.error);
    EXPECT_EQ(Find(c.name), nullptr);
    EXPECT_FALSE(g_qkdbd_open);
    EXPECT_EQ(g_dict_state, 0);
  }
  // A failed open of a file another channel has open keeps that one's.
  EXPECT_EQ(Run(4, "CUSTL", 1), 103);
  LogicalFileEntry* e = Find("CUSTL");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->node_count, 1);
  const uint8_t block = BlockOf("CUST");
  ASSERT_NE(block, 0);
  EXPECT_EQ(dict_format_by_number(block)->lf_uses[FVAR_GLOBAL], 1);
}

TEST_F(Links, DataServerReplyEqualsLocalRead) {
  dictfix::Dictionary d;
  std::string error;
  ASSERT_TRUE(dictfix::parse_table(TABLE, &d, &error)) << error;
  ASSERT_EQ(Run(4, "CUSTD", 5), 0);
  LogicalFileEntry local = *Find("CUSTD");
  const std::string t0 = T(&local, LF_T0_LAYOUT);
  devices_[1].device_class = DEVCLASS_SERVER;
  auto* old = g_qkdbd_server_request;
  g_qkdbd_server_request = fake_request;
  for (const dictfix::Link& l : d.links) {
    if (l.name == "CUSTD") g_reply = dictfix::link_reply(l);
  }
  g_answer = 0;
  g_channel_no = 6;
  int e = Raised([] {
    dict_get_free_logical_file();
    ValueCell* cell = g_vstack_top - 1;
    val_set_string(cell, "CUSTD", 5);
    dict_read_file_definition(cell, 1);
  });
  ASSERT_EQ(e, 0);
  EXPECT_EQ(g_code, DS_REQUEST_LINK_INCLUDE);
  ASSERT_EQ(g_sent.size(), 30u);
  EXPECT_EQ(std::string(g_sent.begin() + 7, g_sent.begin() + 12), "CUSTD");
  EXPECT_EQ(g_sent[17], 5);
  LogicalFileEntry* r = g_cur_logical_file;
  EXPECT_EQ(std::string(r->logical_name, 8), std::string(local.logical_name, 8));
  EXPECT_EQ(r->data_name_long, local.data_name_long);
  EXPECT_EQ(r->file_size, local.file_size);
  EXPECT_EQ(r->type_letter, local.type_letter);
  EXPECT_EQ(std::string(r->code3, 3), std::string(local.code3, 3));
  EXPECT_EQ(std::string(r->names.format_name, 8), std::string(local.names.format_name, 8));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r->names.name_len[i], local.names.name_len[i]);
  EXPECT_EQ(std::string(r->names.data_file, 256), std::string(local.names.data_file, 256));
  EXPECT_EQ(T(r, LF_T1_KEYS), T(&local, LF_T1_KEYS));
  EXPECT_EQ(r->layout_built, 0);  // the text: compiled at the open
  dict_logical_file_reset();

  // Damaged replies: a name longer than its field, tables past the end.
  std::string bad = g_reply;
  bad[21] = static_cast<char>(200);
  bad[22] = static_cast<char>(200);
  const std::string cut = g_reply.substr(0, g_reply.size() - 1);
  for (const std::string& reply : {bad, cut}) {
    g_reply = reply;
    e = Raised([] {
      dict_get_free_logical_file();
      ValueCell* cell = g_vstack_top - 1;
      val_set_string(cell, "CUSTD", 5);
      dict_read_file_definition(cell, 1);
    });
    EXPECT_EQ(e, 173);
  }
  g_answer = ERRF_FAILED | ERRF_KEY;
  e = Raised([] {
    dict_get_free_logical_file();
    ValueCell* cell = g_vstack_top - 1;
    val_set_string(cell, "CUSTD", 5);
    dict_read_file_definition(cell, 1);
  });
  EXPECT_EQ(e, err_flags_to_basic(ERRF_FAILED | ERRF_KEY));
  g_qkdbd_server_request = old;
}

TEST_F(Links, PhysicalNameOrder) {
  // QKSV's FILE-SUFFIX replaces the first '@', the task id the first '#',
  // and "]PFX$" goes in front; the second of each stays.
  Dictionary(std::string(TABLE) + "format QKSV\n  name FILE-SUFFIX length=6\nend\n");
  ASSERT_EQ(Format("#QKSV"), 0);
  FormatBlock* q = dict_format_by_number(BlockOf("QKSV"));
  std::memcpy(q->sec[FSEC_RECORD_GLOBAL], " S1   ", 6);
  auto resolve = [&](const std::string& in) {
    std::string out;
    EXPECT_EQ(Raised([&] {
                ValueCell* cell = g_vstack_top - 1;
                val_set_string(cell, in.data(), static_cast<uint32_t>(in.size()));
                g_vstack_top = cell;
                out = Text(dict_resolve_physical_name(cell, nullptr, nullptr));
                g_vstack_top = cell + 1;
              }),
              0);
    return out;
  };
  task_session_reset();  // "T0"
  g_cur_chan_ctx.link_physical = 1;  // the prefix is kept
  EXPECT_EQ(Raised([] {
              ValueCell* top = g_vstack_top - 2;
              val_set_string(&top[1], "]PFX$", 5);
              val_set_string(&top[0], "/P/", 3);
              g_vstack_top = top;
              bif_cgv(top);
              g_vstack_top = top + 2;
            }),
            0);
  EXPECT_EQ(resolve("D@X#Y@#"), "/P/DS1XT0Y@#");
  g_cur_chan_ctx.link_physical = 0;  // not open yet: "]PFX$" is cleared first
  EXPECT_EQ(resolve("D#"), "DT0");
  std::memcpy(q->sec[FSEC_RECORD_GLOBAL], "      ", 6);
  EXPECT_EQ(resolve("A@B"), "AB");
  uint8_t state = 3;
  g_io_status = 0;
  EXPECT_EQ(Raised([&] {
              ValueCell* cell = g_vstack_top - 1;
              val_set_string(cell, "N", 1);
              dict_resolve_physical_name(cell, "PROG    ", &state);
            }),
            0);
  EXPECT_EQ(g_io_status, ERRF_FAILED | ERRF_LINK_REF);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 179);
  g_io_status = 0;
}

}  // namespace
