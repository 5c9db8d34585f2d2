// FID(, XFD(, IND( and the key functions of programs on channels opened on
// real local files (a DIRECT file, a program file, a directory), and the
// scope rules: the previous channel is current again after every call.
#include "dictionary/logical/logical_file.h"
#include "engines/keyindex/local_format.h"
#include "remote/remote.h"
#include "files/key_index.h"
#include "interpreter/channel_info.h"
#include "interpreter/option_clauses.h"
#include "dictionary/unit_function.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

class ChannelInfo : public CallFiles {
 protected:
  void TearDown() override {
    g_chan_info_request = net_request;
    CallFiles::TearDown();
  }
  // An empty DIRECT file: key 4, records of 20 bytes, at most max.
  void MakeDirect(const std::string& name, uint32_t max) {
    const uint32_t index_blocks = 2 + max / 16;
    const uint32_t blocks = 1 + index_blocks + (max * 26 + 511) / 512;
    std::string image((1 + index_blocks) * 512, '\0');
    LocalFileHeader h{};
    std::memset(h.name, ' ', sizeof h.name);
    std::memcpy(h.name, name.data(), name.size());
    h.type = 2;
    h.key_len = 4;
    h.rec_len = 20;
    h.max_records = max;
    h.block_size = 512;
    h.block_count = blocks;
    lfh_put(reinterpret_cast<uint8_t*>(image.data()), h);
    KeyedIndexHeader k{};
    k.type = KIH_TYPE_CLASSIC;
    k.key_len = 4;
    k.rec_len = 20;
    k.max_records = max;
    k.next_free_node = 2;
    k.block_size = 512;
    k.block_count = blocks;
    k.index_blocks = index_blocks;
    k.marker = KIH_MARKER_F;
    kih_put(reinterpret_cast<uint8_t*>(image.data()) + 512, k);
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << image;
  }
  void OpenChannel(const std::string& name, uint16_t channel = 1) {
    g_channel_no = channel;
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, name.data(), static_cast<uint32_t>(name.size()));
    int r = file_resolve(c, -1);
    ASSERT_FALSE(g_result_is_error);
    ASSERT_EQ(file_find_on_disks(r == 1 ? 2 : 1), 0);
    chan_select(CHAN_SELECT_CLEAR);
  }
  // Runs lines; every error lands in E (ERR= 900).
  void Run(std::vector<std::string> lines) {
    lines.push_back("890 END");
    lines.push_back("900 E=ERR");
    lines.push_back("910 END");
    Program(lines);
    EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_line_no;
  }
  // The path as the file layer writes it: with backslashes.
  std::string Native(const std::string& tail) {
    std::string p = dir_ + tail;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    return p;
  }
  // One call of a handler on the value stack; its string or the error.
  std::string Call(ValueCell* (*bif)(ValueCell*), std::initializer_list<int32_t> args) {
    ValueCell* top = g_vstack_base;
    for (int32_t a : args) val_set_int(--top, a);
    try {
      ValueCell* r = bif(top);
      if (r->kind != VALUE_STRING) return "#" + std::to_string(val_int(r));
      return std::string(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    } catch (const BasicError& e) {
      return "!" + std::to_string(static_cast<uint16_t>(e.number));
    }
  }
};

TEST_F(ChannelInfo, FidOfADirectFileByteForByte) {
  MakeDirect("KF", 10);
  OpenChannel("KF");
  Run({"10 F$=FID(1)", "20 F=LEN(F$)"});
  EXPECT_EQ(StrVar("F$"), bytes({0, 0, 0}) + "KF    " + bytes({2, 8, 0, 0, 10, 0, 20, 0, 0, 3, 0}) + "  ");
  // Above 32767 records the key field carries key length + 6.
  MakeDirect("BIG", 40000);
  OpenChannel("BIG", 2);
  Run({"10 F$=FID(2)"});
  const std::string f = StrVar("F$");
  ASSERT_EQ(f.size(), 22u);
  EXPECT_EQ(static_cast<uint8_t>(f[10]), 10);
  EXPECT_EQ(f.substr(11, 3), bytes({0, 0x9C, 0x40}));
}

TEST_F(ChannelInfo, FidOfAProgramFileAndALongName) {
  Program({"10 PRINT \"X\""});
  ASSERT_EQ(Save("PROGRAMA1"), 0);
  const size_t size = FileBytes("PROGRAMA1").size();
  OpenChannel("PROGRAMA1");
  Run({"10 F$=FID(1)", "20 X$=XFD(1,6)", "30 C$=XFD(1,10)"});
  const std::string f = StrVar("F$");
  ASSERT_EQ(f.size(), 14u + 9u);
  EXPECT_EQ(f.substr(3, 6), "PROGRA");
  EXPECT_EQ(f[9], 4);
  EXPECT_EQ(f.substr(10, 4), bytes({0, 0, 0, 1}));
  const size_t body = size - 26;
  EXPECT_EQ(f.substr(14, 2), bytes({static_cast<int>(body >> 8), static_cast<int>(body & 0xFF)}));
  EXPECT_EQ(f.substr(16, 3), bytes({0, 0, static_cast<int>((body + 512) / 512)}));
  EXPECT_EQ(f[19], 0);  // disk D0
  EXPECT_EQ(f.substr(20), "MA1");
  EXPECT_EQ(StrVar("X$"), bytes({4, 0, 0, 0, 0, 1, static_cast<int>(body >> 8), static_cast<int>(body & 0xFF)}) +
                              "PROGRAMA1");
  EXPECT_EQ(StrVar("C$"), bytes({0, 0, 0, 0, 1}));
}

TEST_F(ChannelInfo, FidOfADirectoryPlainAndWideAndOfADevice) {
  ASSERT_EQ(mkdir((dir_ + "/SUB").c_str(), 0755), 0);
  OpenChannel("SUB");
  g_channel_no = 1;
  ChannelIndexEntry* e = chan_index_lookup();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->block->file->directory);
  EXPECT_EQ(Call(bif_fid, {1}), bytes({0, 0, 0}) + "SUB   " + bytes({10, 0}) + Call(bif_fid, {1}).substr(11, 8) +
                                    bytes({0}) + "  ");
  e->block->file->type_flags |= OFS_FLAG_WIDE;
  const std::string wide = Call(bif_fid, {1});
  EXPECT_EQ(wide.size(), 46u);
  EXPECT_EQ(wide.substr(20), std::string(26, ' '));
  e->block->file->type_flags &= static_cast<uint8_t>(~OFS_FLAG_WIDE);
  // A printer channel: its device name; a serial terminal adds its
  // further name characters.
  DeviceEntry printer{};
  printer.device_class = DEVCLASS_PRINTER;
  std::memcpy(printer.name, "LP", 2);
  DeviceEntry serial{};
  serial.device_class = DEVCLASS_TERMINAL;
  serial.port = 2;
  std::memcpy(serial.name, "T12", 3);
  g_channel_no = 4;
  ASSERT_EQ(chan_table_op(3), 0);
  g_channel_no = 4;
  chan_index_lookup()->block->device = &printer;
  EXPECT_EQ(Call(bif_fid, {4}), "LP");
  EXPECT_EQ(Call(bif_xfd, {4, 0}), "");
  EXPECT_EQ(Call(bif_ind, {4}), "!32767");
  g_channel_no = 4;
  chan_index_lookup()->block->device = &serial;
  EXPECT_EQ(Call(bif_fid, {4}), "T12");
  g_channel_no = 4;
  chan_index_lookup()->block->device = nullptr;
}

TEST_F(ChannelInfo, XfdSelectorsOnAFileAndOnTheConsole) {
  MakeDirect("KF", 10);
  OpenChannel("KF");
  Run({"10 A$=XFD(1,0)", "20 B$=XFD(1,4)", "30 C$=XFD(1,6)", "40 D$=XFD(1,7)", "50 G$=XFD(1,3)",
       "60 H$=XFD(1,5)", "70 I$=XFD(1,10)", "80 J$=XFD(1,1)"});
  EXPECT_GT(StrVar("A$").size(), 85u);
  EXPECT_EQ(StrVar("A$").substr(85), Native("/KF"));
  EXPECT_EQ(StrVar("B$"), std::string(68, ' ') + std::string(15, '\0'));
  EXPECT_EQ(StrVar("C$"), bytes({2, 4, 0, 0, 0, 10, 0, 20}) + "KF");
  const std::string d = StrVar("D$");
  ASSERT_EQ(d.size(), 32u + dir_.size() + 3);
  EXPECT_EQ(d.substr(0, 3), bytes({0, 0, 0}));
  EXPECT_EQ(d.substr(3, 6), "KF    ");
  EXPECT_EQ(d.substr(32), Native("/KF"));
  EXPECT_EQ(StrVar("G$"), "");  // no key description but for types 6 and 7
  EXPECT_EQ(StrVar("H$").size(), 23u);
  EXPECT_EQ(StrVar("H$").back(), '\0');
  EXPECT_EQ(StrVar("I$"), bytes({0, 0, 0, 0, 0}));  // no record written yet
  EXPECT_EQ(StrVar("J$").substr(0, 3), bytes({1}) + "D0");

  // Selectors 2, 8 and 9 and out-of-range ones are 41; the console gives
  // empty descriptions and its device name.
  struct Case {
    int32_t channel, selector;
    std::string want;
  } cases[] = {
      {1, 2, "!41"}, {1, 8, "!41"}, {1, 9, "!41"}, {1, 11, "!41"}, {1, -1, "!41"}, {0, 0, ""},
      {0, 3, ""},    {0, 4, ""},    {3, 0, "!14"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(bif_xfd, {c.channel, c.selector}), c.want) << c.channel << "," << c.selector;
  }
}

TEST_F(ChannelInfo, KeyFunctionsAndIndOnADirectFile) {
  MakeDirect("KF", 3);
  OpenChannel("KF");
  Run({"20 WRITE (1,KEY=\"B\")\"bee\"",
       "30 WRITE (1,KEY=\"A\")\"ay\"",
       "40 WRITE (1,KEY=\"CC\")\"sea\"",
       "45 C$=XFD(1,10)",
       "50 F$=FKY(1)",
       "60 L$=LKY(1)",
       "70 READ (1,KEY=\"A\")X$",
       "80 K$=KEY(1)",
       "90 I0=IND(1)",
       "100 READ (1,KEY=\"B\")X$",
       "105 I1=IND(1)",
       "110 P$=PKY(1)",
       "120 READ (1,KEY=\"CC\")X$",
       "130 K$=KEY(1,END=150)",
       "140 K$=\"no end\"",
       "150 E1=ERR",
       "160 I2=IND(1,ERR=170)",
       "170 E2=ERR"});
  EXPECT_EQ(NumInt("E"), 0) << NumInt("E");
  EXPECT_EQ(StrVar("C$"), bytes({0, 0, 0, 0, 3}));  // the records written
  EXPECT_EQ(StrVar("F$"), "A");
  EXPECT_EQ(StrVar("L$"), "CC");  // the key's trailing zero bytes are gone
  EXPECT_EQ(StrVar("K$"), "B");  // at the end of file K$ keeps its value
  EXPECT_EQ(NumInt("I0"), 0);    // the next record, "B", was written first
  EXPECT_EQ(NumInt("I1"), 2);
  EXPECT_EQ(StrVar("P$"), "A");
  EXPECT_EQ(NumInt("E1"), 2);
  EXPECT_EQ(NumInt("E2"), 2);
}

TEST_F(ChannelInfo, EveryRaiseLeavesThePreviousChannelCurrent) {
  MakeDirect("KF", 3);
  OpenChannel("KF");
  OpenChannel("KF", 2);
  struct Case {
    ValueCell* (*bif)(ValueCell*);
    std::initializer_list<int32_t> args;
    std::string want;
  } cases[] = {
      {bif_fid, {99}, "!14"},    {bif_fid, {32765}, "!41"}, {bif_xfd, {1, 8}, "!41"},
      {bif_ind, {0}, "!32767"},  {bif_key, {0}, "!13"},     {bif_fky, {1}, "!2"},
      {bif_lky, {1}, "!2"},      {bif_pky, {77}, "!14"},
  };
  for (const Case& c : cases) {
    chan_select(CHAN_SELECT_CLEAR);
    EXPECT_EQ(Call(c.bif, c.args), c.want);
    EXPECT_EQ(g_cur_device, nullptr);
    // With channel 2 current: the key functions refuse (20), the others
    // answer and give channel 2 back.
    chan_select(2);
    const std::string got = Call(c.bif, c.args);
    EXPECT_EQ(g_channel_no, 2);
    EXPECT_NE(g_cur_device, nullptr);
    EXPECT_EQ(g_cur_file->name, std::string("KF"));
    if (c.bif == bif_key || c.bif == bif_fky || c.bif == bif_lky || c.bif == bif_pky) {
      EXPECT_EQ(got, "!20");
    }
    chan_select(CHAN_SELECT_CLEAR);
  }
  // IND= in the statement: 17; a success clears the function-level ERR=.
  g_opt_ind_given = 1;
  EXPECT_EQ(Call(bif_key, {1}), "!17");
  g_opt_ind_given = 0;
  g_opt_err_line_fn = 100;
  EXPECT_EQ(Call(bif_fid, {1}).substr(3, 6), "KF    ");
  EXPECT_EQ(g_opt_err_line_fn, 0);
  // END= becomes the function-level ERR= line before error 2.
  g_opt_end_line = 300;
  EXPECT_EQ(Call(bif_fky, {1}), "!2");
  EXPECT_EQ(g_opt_err_line_fn, 300);
  g_opt_end_line = g_opt_err_line_fn = 0;
}

TEST_F(ChannelInfo, ReversedChannelSwapsTheKeyFunctions) {
  MakeDirect("KF", 3);
  OpenChannel("KF");
  Run({"20 WRITE (1,KEY=\"B\")\"bee\"", "30 WRITE (1,KEY=\"A\")\"ay\""});
  g_channel_no = 1;
  ChannelIndexEntry* e = chan_index_lookup();
  ASSERT_NE(e, nullptr);
  e->block->reversed = 1;
  EXPECT_EQ(Call(bif_fky, {1}), "B");
  EXPECT_EQ(Call(bif_lky, {1}), "A");
  e->block->reversed = 0;
  EXPECT_EQ(Call(bif_fky, {1}), "A");
}

TEST_F(ChannelInfo, IndOfARecordLengthZeroChannelAndPastTheMaximum) {
  MakeDirect("KF", 2);
  OpenChannel("KF");
  g_channel_no = 1;
  ChannelIndexEntry* e = chan_index_lookup();
  ASSERT_NE(e, nullptr);
  e->block->key_valid = 1;
  e->block->rec_index = 0;
  e->block->rec_index_hi = 1;  // position 2^32: a decimal
  EXPECT_EQ(Call(bif_ind, {1}).substr(0, 1), "#");
  ValueCell* top = g_vstack_base - 1;
  val_set_int(top, 1);
  ValueCell* r = bif_ind(top);
  EXPECT_EQ(r->kind, VALUE_DECIMAL);
  EXPECT_EQ(num_mantissa(r), int64_t{1} << 32);
  e->block->rec_len = 0;
  EXPECT_EQ(Call(bif_ind, {1}), "#0");
  // Unpositioned past the maximum: 2.
  e->block->rec_len = 20;
  e->block->key_valid = 0;
  e->block->pos_valid = 1;
  e->block->rec_index_hi = 0;
  e->block->rec_index = 1;
  e->block->key_len = 0;
  EXPECT_EQ(Call(bif_ind, {1}), "!2");
  EXPECT_EQ(e->block->rec_index, 1u);  // the position is kept
}

TEST_F(ChannelInfo, UntFindsTheChannelOfANameOrDevice) {
  MakeDirect("KF", 3);
  MakeDirect("LF", 3);
  OpenChannel("KF", 5);
  OpenChannel("LF", 7);
  OpenChannel("KF", 9);
  auto unt = [](const std::string& name) {
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, name.data(), static_cast<uint32_t>(name.size()));
    return val_int(bif_unt(top));
  };
  EXPECT_EQ(unt("KF"), 5);
  EXPECT_EQ(unt("LF  "), 7);  // trailing blanks and zeros do not count
  EXPECT_EQ(unt(std::string("LF\0", 3)), 7);
  EXPECT_EQ(unt("L"), 0);
  EXPECT_EQ(unt("LFX"), 0);
  EXPECT_EQ(unt(""), 0);
  EXPECT_EQ(unt("   "), 0);
  // A channel closed inside a transaction is passed over.
  g_channel_no = 5;
  chan_index_lookup()->block->close_pending = 1;
  EXPECT_EQ(unt("KF"), 9);
  chan_index_lookup()->block->close_pending = 0;
  // A device-level channel answers to its two-character device name; the
  // OOIO channels are looked at only while a method runs.
  DeviceEntry printer{};
  printer.device_class = DEVCLASS_PRINTER;
  std::memcpy(printer.name, "LP", 2);
  for (uint16_t channel : {12, 32770}) {
    g_channel_no = channel;
    ASSERT_EQ(chan_table_op(3), 0);
    g_channel_no = channel;
    chan_index_lookup()->block->device = &printer;
  }
  EXPECT_EQ(unt("LP"), 12);
  g_ooio_depth = 1;
  EXPECT_EQ(unt("LP"), 32770);
  EXPECT_EQ(unt("KF"), 0);
  g_ooio_depth = 0;
  for (uint16_t channel : {12, 32770}) {
    g_channel_no = channel;
    chan_index_lookup()->block->device = nullptr;
  }
}

// Files of foreign-server and ODBC disks are known by their logical
// file's name: in FID( (unless the channel lists a folder), in XFD( 6 (all
// eight characters) and to UNT( on a foreign-server disk.
TEST_F(ChannelInfo, ForeignAndOdbcFilesShowTheirLogicalFileName) {
  MakeDirect("KF", 3);
  OpenChannel("KF", 4);
  ASSERT_TRUE(dict_logical_table_init());
  LogicalFileEntry* e = g_logical_table[0];
  e->kind = 2;
  std::memcpy(e->logical_name, "CUSTLOG ", 8);
  g_channel_no = 4;
  ChannelContext* block = chan_index_lookup()->block;
  OpenFileState* file = block->file;
  DeviceEntry* disk = block->device;
  DeviceEntry foreign = *disk;
  foreign.device_class = DEVCLASS_FOREIGN;
  std::memcpy(foreign.argument, "XY", 2);
  block->device = &foreign;
  block->dict_id = 1;
  file->access_kind = ACCESS_ODBC;
  std::string f = Call(bif_fid, {4});
  ASSERT_EQ(f.size(), 22u);
  EXPECT_EQ(f.substr(0, 9), "SXYCUSTLO");
  EXPECT_EQ(f.substr(20), "G ");
  EXPECT_EQ(Call(bif_xfd, {4, 6}).substr(8), "CUSTLOG ");
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, "CUSTLOG", 7);
  EXPECT_EQ(val_int(bif_unt(top)), 4);
  // A listing shows its own name and type 10; without a logical file the
  // open name stands.
  file->type_flags |= OFS_FLAG_LISTING;
  f = Call(bif_fid, {4});
  EXPECT_EQ(f.substr(3, 6), "KF    ");
  EXPECT_EQ(f[9], 10);
  file->type_flags &= static_cast<uint8_t>(~OFS_FLAG_LISTING);
  block->dict_id = 2;
  EXPECT_EQ(Call(bif_fid, {4}).substr(3, 6), "KF    ");
  EXPECT_EQ(Call(bif_xfd, {4, 6}).substr(8), "KF");
  val_set_string(top, "CUSTLOG", 7);
  EXPECT_EQ(val_int(bif_unt(top)), 0);
  file->access_kind = 0;
  block->device = disk;
  block->dict_id = 0;
}

// A data server that answers every request with g_server_reply.
std::string g_server_reply;
int g_server_request = -1;
uint32_t g_server_arg = 0;
ErrorFlagWord fake_server(void*, int code) {
  g_server_request = code;
  g_server_arg = g_ds_arg;
  std::memcpy(g_io_buffer, g_server_reply.data(), g_server_reply.size());
  g_ds_reply_value = static_cast<uint32_t>(g_server_reply.size());
  return g_io_status = g_server_reply == "fail" ? (ERRF_FAILED | ERRF_NOT_FOUND) : 0;
}

TEST_F(ChannelInfo, DataServerRepliesAreTheResultWhenTheyFit) {
  MakeDirect("KF", 3);
  OpenChannel("KF");
  DeviceEntry server{};
  server.device_class = DEVCLASS_SERVER;
  std::memcpy(server.name, "S1", 2);
  g_channel_no = 1;
  ChannelIndexEntry* e = chan_index_lookup();
  DeviceEntry* local = e->block->device;
  e->block->device = &server;
  g_chan_info_request = fake_server;
  g_server_reply = "REMOTE-FID";
  EXPECT_EQ(Call(bif_fid, {1}), "REMOTE-FID");
  EXPECT_EQ(g_server_request, 34);
  // XFD(1): bytes 1-2 become the local device name, when the reply has them.
  g_server_reply = "xABCD";
  EXPECT_EQ(Call(bif_xfd, {1, 1}), "xS1CD");
  EXPECT_EQ(g_server_request, 36);
  EXPECT_EQ(g_server_arg, 1u);
  g_server_reply = "x";
  EXPECT_EQ(Call(bif_xfd, {1, 1}), "x");
  g_server_reply = "fail";
  EXPECT_EQ(Call(bif_fid, {1}), "!12");
  // A reply larger than the free string work area: 33, nothing written.
  g_server_reply = std::string(64, 'r');
  const uint32_t limit = g_strarea_limit;
  g_strarea_limit = g_strarea_top + 32;
  EXPECT_EQ(Call(bif_fid, {1}), "!33");
  EXPECT_EQ(Call(bif_xfd, {1, 6}), "!33");
  g_strarea_limit = limit;
  // KEY( with a valid current key asks the server (23).
  e->block->key_valid = 1;
  g_server_reply = std::string("K9\0\0", 4);
  EXPECT_EQ(Call(bif_key, {1}), "K9");
  EXPECT_EQ(g_server_request, 23);
  e->block->key_valid = 0;
  g_chan_info_request = net_request;
  e->block->device = local;
}

}  // namespace
