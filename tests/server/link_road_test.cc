// The dictionary roads of the server's OPEN: LINK and DLINK of a logical
// file from the server's own QKDBD, whose link program the server runs
// (and which CALLs a program of a served disk), and TABLE= and INITTAB on
// a printer of the server, with the tables of that QKDBD; ENCRYPT in a
// program the server runs.
#include <cstdlib>
#include <iterator>

#include "dictionary/logical/logical_file.h"
#include "tests/dictionary/qkdbd_writer.h"
#include "tests/server/dispatch_fixture.h"

namespace {

using srvtest::Dispatch;
namespace fs = std::filesystem;

const char* const TABLE = R"(file direct 256
format CUST
  name ID length=6 uncounted
  name NAME length=10
end
link PROGL
  data CUSTDAT
  format CUST
  type I
  program LPCALL
end
link FAILL
  data CUSTDAT
  format CUST
  type I
  program LPFAIL
end
link PLAIN
  data CUSTDAT
  format CUST
  type I
end
printer P1 LASER1
mnemonics LASER1 07024C463C6E3E
mnemonics ALT1 07024C467B6E7D
)";

// The programs and the data file, saved by a vellum session in the folder.
const char* const PROGRAMS = R"(10 CALL "SUBP"
20 EXIT
SAVE "LPCALL"
DELETE 10,20
10 SERIAL "MARK",5,10
20 EXIT
SAVE "SUBP"
DELETE 10,20
10 X=1/0
20 EXIT
SAVE "LPFAIL"
DELETE 10,20
DIRECT "CUSTDAT",6,10,24
10 PRINT "OPEN PART"
20 GOSUB 100
30 END
100 PRINT "HIDDEN PART"
110 RETURN
SAVE "PROG"
ENCRYPT "PROG","ENC",PWD="PASSWORD"
SYSTEM "mv ENC ENC.VELLUM"
)";

class LinkRoads : public Dispatch {
 protected:
  // The built-in lines with a printer.
  std::string ipl_lines() const override {
    return "CNF 1,2,1,50\nPTN 1,60000\nDEV D0,1,,,,1,,\nDEV T0,5,,,,,,tty\n"
           "DEV P1,3,0,40,0,0,0,./printed.txt\nIPL 1,2,T0\nEND\n";
  }
  void SetUp() override {
    Dispatch::SetUp();
    fs::create_directory(dir_ / "cfg");
    std::ofstream(dir_ / "session.bas", std::ios::binary) << PROGRAMS;
    // Runtime sockets go to the test's folder, not to /tmp.
    const std::string cmd = "cd '" + dir_.string() + "' && ASAN_OPTIONS=detect_leaks=0 VELLUM_CONFIG_DIR='" +
                            (dir_ / "cfg/").string() + "' XDG_RUNTIME_DIR='" + dir_.string() + "' '" + VELLUM_PATH +
                            "' < session.bas > session.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(fs::exists(dir_ / "LPCALL"));
    ASSERT_TRUE(fs::exists(dir_ / "CUSTDAT"));
    dictfix::Dictionary d;
    std::string error;
    ASSERT_TRUE(dictfix::parse_table(TABLE, &d, &error)) << error;
    fs::create_directory(dir_ / "DICT");
    ASSERT_EQ(dictfix::write_dictionary((dir_ / "DICT").string(), d), "");
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = nullptr;
    g_cur_file = nullptr;
    srv_session_reset();
    ASSERT_TRUE(srv_interp_init());
    std::snprintf(g_srv_dict_folder, sizeof g_srv_dict_folder, "%s", "DICT");
  }
  void TearDown() override {
    dict_session_reset();
    Dispatch::TearDown();
  }

  // OPEN (channel, OPT=opt) name as a program the server runs makes it:
  // the error raised, 0 for none.
  static int open(uint16_t channel, const std::string& opt, const std::string& name) {
    std::memcpy(g_opt_opt, opt.c_str(), opt.size() + 1);
    g_opt_opt_len = static_cast<uint32_t>(opt.size() + 1);
    g_opt_opt_given = 1;
    g_opts_present = 1;
    g_stmt_opcode = STMT_OPEN;
    ValueCell* top = g_vstack_top - 1;
    val_set_string(top, name.data(), static_cast<uint32_t>(name.size()));
    g_vstack_top = top;
    g_channel_no = channel;
    int error = 0;
    try {
      verb_open_srv(top);
    } catch (const BasicError& e) {
      error = e.number;
    }
    g_opt_opt_given = 0;
    g_opt_opt_len = 0;
    g_vstack_top = g_vstack_base;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    return error;
  }
  static std::string file_of(uint16_t channel) {
    g_channel_no = channel;
    if (chan_table_op(1) != 0) return "closed";
    const std::string name = g_cur_file != nullptr ? g_cur_file->name : "none";
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
    return name;
  }
  static int close(uint16_t channel) {
    g_channel_no = channel;
    try {
      verb_close_srv(g_vstack_top);
    } catch (const BasicError& e) {
      return e.number;
    }
    return 0;
  }
};

TEST_F(LinkRoads, ALinkProgramRunsAndCallsAProgramOfAServedDisk) {
  EXPECT_EQ(open(5, "LINK", "PROGL"), 0);
  EXPECT_EQ(file_of(5), "CUSTDAT");
  // The link program's CALL ran SUBP from the served disk.
  EXPECT_TRUE(fs::exists(dir_ / "MARK"));
  EXPECT_EQ(open(6, "DLINK", "PLAIN"), 0);
  EXPECT_EQ(file_of(6), "CUSTDAT");
  EXPECT_EQ(close(5), 0);
  EXPECT_EQ(close(6), 0);
  EXPECT_EQ(file_of(5), "closed");
  // The definition went with its last channel.
  ValueCell name;
  val_set_string(&name, "PROGL", 5);
  EXPECT_EQ(dict_find_logical_file(&name), nullptr);
}

TEST_F(LinkRoads, AFailingLinkProgramFailsTheOpenAndLeavesNoChannel) {
  EXPECT_NE(open(5, "LINK", "FAILL"), 0);
  EXPECT_EQ(file_of(5), "closed");
  // The session goes on: the next OPEN works.
  EXPECT_EQ(open(5, "LINK", "PLAIN"), 0);
  EXPECT_EQ(file_of(5), "CUSTDAT");
  EXPECT_EQ(close(5), 0);
}

// ENCRYPT in a program the server runs writes the file vellum's ENCRYPT
// writes, on the server's own disk.
TEST_F(LinkRoads, EncryptWritesTheFileVellumWrites) {
  auto bytes = [&](const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_FALSE(bytes("ENC.VELLUM").empty());
  ValueCell* top = g_vstack_base - 2;
  val_set_string(top + 1, "PROG", 4);
  val_set_string(top, "ENC", 3);
  g_vstack_top = top;
  std::memcpy(g_opt_pwd, "PASSWORD", 8);
  g_opt_pwd_given = 1;
  g_stmt_opcode = TOK_ENCRYPT;
  int error = 0;
  try {
    g_token_handlers[TOK_ENCRYPT](top);
  } catch (const BasicError& e) {
    error = e.number;
  }
  g_opt_pwd_given = 0;
  g_stmt_opcode = 0;
  g_vstack_top = g_vstack_base;
  ASSERT_EQ(error, 0);
  EXPECT_EQ(bytes("ENC"), bytes("ENC.VELLUM"));
  EXPECT_NE(bytes("ENC"), bytes("PROG"));
}

TEST_F(LinkRoads, PrinterTablesComeFromTheServersDictionary) {
  DeviceEntry* p1 = nullptr;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    if (std::memcmp(g_device_table[i].name, "P1", 2) == 0) p1 = &g_device_table[i];
  }
  ASSERT_NE(p1, nullptr);
  auto model = [&] { return std::string(p1->prt_model, p1->prt_model_len); };
  EXPECT_EQ(open(7, "TABLE=ALT1", "P1"), 0);
  EXPECT_EQ(model(), "ALT1  ");
  EXPECT_EQ(close(7), 0);
  // INITTAB: the table the device record names.
  EXPECT_EQ(open(7, "INITTAB", "P1"), 0);
  EXPECT_EQ(model(), "LASER1");
  EXPECT_EQ(close(7), 0);
  EXPECT_EQ(open(7, "TABLE=NONE", "P1"), 11);
  EXPECT_EQ(file_of(7), "closed");
}

}  // namespace

namespace {

// Names of devices in a served OPEN: a disk's name opens its folder, any
// other device a device-level channel on the device's own state; the
// server's terminal, which nothing draws, refuses the channel and the
// session goes on.
TEST_F(LinkRoads, DeviceNamesOpenTheDevicesOwnState) {
  struct Row {
    const char* name;
    const char* answer;
    DeviceClass device_class;
  };
  const Row rows[] = {
      {"P1", "data", DEVCLASS_PRINTER},
      {"D0", "data", DEVCLASS_DISK},
      {"T0", "13", DEVCLASS_TERMINAL},
      {"NOSUCH", "12", DEVCLASS_DISK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    EXPECT_EQ(error_of(serve_open(rq(DS_REQUEST_OPEN, 9), name_part(name))), row.answer);
    g_channel_no = 9;
    if (std::string(row.answer) == "data") {
      ASSERT_EQ(chan_table_op(1), 0);
      ASSERT_NE(g_cur_device, nullptr);
      EXPECT_EQ(g_cur_device->device_class, row.device_class);
      EXPECT_EQ(g_cur_file, g_cur_device->open_state);
      std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
      EXPECT_EQ(serve(rq(DS_REQUEST_CLOSE, 9)), Bytes(4, 0));
    } else {
      EXPECT_EQ(chan_index_lookup(), nullptr);
    }
  }
  EXPECT_EQ(error_of(serve(rq(DS_REQUEST_PROCESS_ID))), "data");
}

}  // namespace
