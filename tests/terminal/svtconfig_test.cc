// svtconfig: the shipped models round-trip text -> file -> text, load into
// terminal devices by the map and by a TERM.MAP model, and the checks
// refuse duplicate codes, shadowed keys and windowed counts out of range.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "interpreter/os_env.h"
#include "interpreter/task_id.h"
#include "term_fixture.h"
#include "tests/files/local_driver_fixture.h"

using namespace term_test;

namespace {

// Checks the terminal model compiler through its library calls and through the svtconfig program.
// Source text goes through compile to a TcfgConfig, then to a file and back, and is compared as
// tcfg_dump text, so differences in source layout do not count. The loading test lends its own
// local devices to the global device table and sets the global task and terminal ids. TearDown
// therefore clears that table and restores the ids before the base fixture is taken down, or a
// later user would follow pointers into a finished test. The program tests run svtconfig as a
// child process and judge its exit status and redirected output.
class Svtconfig : public local_test::LocalFixture {
 protected:
  void TearDown() override {
    g_device_table = nullptr;
    g_device_count = 0;
    std::memset(g_terminal_id, ' ', sizeof g_terminal_id);
    std::memcpy(g_task_id, "T0\0\0", 4);
    LocalFixture::TearDown();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
};

}  // namespace

TEST_F(Svtconfig, ShippedModelsRoundTripThroughTheFile) {
  const TcfgConfig source = compile(shipped_sources());
  ASSERT_EQ(source.models.size(), 3u);
  std::string error;
  for (const TcfgModel& m : source.models) EXPECT_TRUE(tcfg_validate(m, &error)) << error;
  ASSERT_TRUE(tcfg_write_file(Path("TCONFIGW"), source, &error)) << error;
  TcfgConfig back;
  ASSERT_TRUE(tcfg_read_file(Path("TCONFIGW"), &back, &error)) << error;
  const std::string canonical = tcfg_dump(source);
  EXPECT_EQ(tcfg_dump(back), canonical);
  // The canonical text compiles to the same bytes again.
  EXPECT_EQ(tcfg_dump(compile(canonical)), canonical);
  // An ASSERT, because the loop below indexes by this count and comparing the wrong number of
  // models would say little.
  ASSERT_EQ(back.models.size(), 3u);
  for (size_t i = 0; i < back.models.size(); ++i) {
    const TcfgModel& b = back.models[i];
    // A name padded with blanks is cut at the first one, so "XTERM   " is looked up as "XTERM";
    // without a blank, find gives npos and substr keeps the whole name. Looking up by name leaves
    // the order of the models out of this comparison.
    const TcfgModel s = model_named(source, b.name.substr(0, b.name.find(' ')));
    EXPECT_EQ(b.def, s.def) << b.name;
  }
}

TEST_F(Svtconfig, TheBuildMadeBothShippedFiles) {
  for (const char* name : {"TCONFIGW", "TCONFIG8"}) {
    // The eighth character tells the two files apart: 'W' takes term_map.tcfg, '8' takes
    // term_map8.tcfg.
    const std::string canonical =
        tcfg_dump(compile(shipped_sources(name[7] == 'W' ? "term_map.tcfg" : "term_map8.tcfg")));
    TcfgConfig built;
    std::string error;
    // Read from the build's directory, not the fixture's, so both files must have been built
    // before this test runs.
    ASSERT_TRUE(tcfg_read_file(std::string(VELLUM_TCONFIG_DIR) + "/" + name, &built, &error)) << name << ": " << error;
    EXPECT_EQ(tcfg_dump(built), canonical) << name;
  }
}

TEST_F(Svtconfig, ModelsLoadByTheMapAndByTermMap) {
  std::string error;
  ASSERT_TRUE(tcfg_write_file(Path("TCONFIGW"), compile(shipped_sources()), &error)) << error;
  DeviceEntry devices[2] = {};
  for (DeviceEntry& d : devices) {
    d.in_use = 1;
    d.device_class = DEVCLASS_TERMINAL;
    d.window_mode = 1;
  }
  // Two bytes are enough: the array was zeroed, so the rest of each name stays zero.
  std::memcpy(devices[0].name, "T0", 2);
  std::memcpy(devices[1].name, "T9", 2);
  g_device_table = devices;
  g_device_count = 2;
  std::memcpy(g_task_id, "T0\0\0", 4);
  std::memset(g_terminal_id, ' ', 8);
  OpenFileState* f = OpenFile("TCONFIGW");
  ASSERT_NE(f, nullptr);
  // The map is searched with the session's task id (T0) for every terminal.
  EXPECT_EQ(term_load_models_current(), 2);
  for (DeviceEntry& d : devices) {
    // The name fills eight bytes, padded with blanks, so it is compared by length and not as a C
    // string.
    EXPECT_EQ(std::memcmp(term_device_definition(&d) + TDEF_MODEL_NAME, "VWINDOW ", 8), 0);
    ASSERT_NE(d.term_screen, nullptr);
  }
  // TERM.MAP names a model for the terminal named by the task id.
  std::memcpy(g_terminal_id, "XTERM   ", 8);
  // The second load replaces definitions already in place. T0 matches the task id and turns from
  // VWINDOW to XTERM; T9 does not match and keeps the map's model.
  EXPECT_EQ(term_load_models_current(), 2);
  EXPECT_EQ(std::memcmp(term_device_definition(&devices[0]) + TDEF_MODEL_NAME, "XTERM   ", 8), 0);
  EXPECT_EQ(std::memcmp(term_device_definition(&devices[1]) + TDEF_MODEL_NAME, "VWINDOW ", 8), 0);
  // A four-character task id takes no map entry: the built-in stays.
  DeviceEntry fresh = devices[1];
  // The copy shares its pointers with devices[1]. Clearing them keeps the two entries apart and
  // lets the null check below show that nothing was loaded.
  fresh.term_definition = nullptr;
  fresh.term_screen = nullptr;
  g_device_table = &fresh;
  g_device_count = 1;
  std::memcpy(g_task_id, "TA00", 4);
  EXPECT_EQ(term_load_models_current(), 0);
  EXPECT_EQ(fresh.term_definition, nullptr);
  Op(CHAN_OP_CLOSE);
}

TEST_F(Svtconfig, ChecksRefuseDuplicatesShadowedKeysAndCounts) {
  struct Case {
    std::string text;
    const char* reason;
  };
  // Shadowing is tried with the shorter code first, with it last, and with two equal codes: 0x81
  // begins 0x81 "B", so either order must be refused. The counts 5 and 201 lie just outside the
  // range.
  const Case cases[] = {
      {model_text(mnemonics(6) + "  mnemonic AB 0x42\n"), "defined twice"},
      {model_text("  key F1 0x81\n  key F2 0x81 \"B\"\n" + mnemonics(6)), "shadowed"},
      {model_text("  key F2 0x81 \"B\"\n  key F1 0x81\n" + mnemonics(6)), "shadowed"},
      {model_text("  key F1 0x81 \"B\"\n  key F2 0x81 \"B\"\n" + mnemonics(6)), "shadowed"},
      {model_text(mnemonics(5)), "6 to 200"},
      {model_text(mnemonics(201)), "6 to 200"},
  };
  for (const Case& c : cases) {
    const TcfgConfig config = compile(c.text);
    std::string error;
    EXPECT_FALSE(tcfg_validate(config.models[0], &error)) << c.reason;
    // The reason is checked too, so a case cannot pass by failing some other check.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::string error;
  // The accepted side: 0x81 "A" and 0x81 "B" share a first byte but neither begins the other, and
  // 200 mnemonics is the upper limit itself.
  EXPECT_TRUE(tcfg_validate(compile(model_text("  key F1 0x81 \"A\"\n  key F2 0x81 \"B\"\n" + mnemonics(200))).models[0],
                            &error))
      << error;
  TcfgConfig bad;
  EXPECT_FALSE(tcfg_compile("model T\n  mnemonic ABC\nend\n", &bad, &error));
  EXPECT_EQ(error, "line 2: mnemonic takes two letters");
  // These sources fail in the compiler itself, before there is a model to validate: a row count of
  // 300, a key called XX, an unclosed quote and a model without its end.
  EXPECT_FALSE(tcfg_compile("model T\n  rows 300\nend\n", &bad, &error));
  EXPECT_FALSE(tcfg_compile("model T\n  key XX 1\nend\n", &bad, &error));
  EXPECT_FALSE(tcfg_compile("model T\n  ignore \"open\nend\n", &bad, &error));
  EXPECT_FALSE(tcfg_compile("model T\n", &bad, &error));
}

TEST_F(Svtconfig, TheProgramRefusesABadSourceAndDumpsAFile) {
  const std::string svtconfig = std::string(VELLUM_TCONFIG_DIR) + "/../apps/svtconfig";
  {
    std::FILE* f = std::fopen(Path("bad.tcfg").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(model_text(mnemonics(6) + "  mnemonic AA 1\n").c_str(), f);
    // Closed before the program starts, so that the buffered text is in the file when the child
    // reads it.
    std::fclose(f);
  }
  const std::string quiet = " 2>" + Path("err.txt");
  int rc = std::system((svtconfig + " " + Path("OUT") + " " + Path("bad.tcfg") + quiet).c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_NE(read_text(Path("err.txt")).find("defined twice"), std::string::npos);
  rc = std::system((svtconfig + " --dump " + std::string(VELLUM_TCONFIG_DIR) + "/TCONFIGW >" + Path("dump.txt")).c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  EXPECT_EQ(read_text(Path("dump.txt")), tcfg_dump(compile(shipped_sources())));
  rc = std::system((svtconfig + quiet).c_str());
  // Run without arguments, the program answers 64, which keeps a wrong call apart from a refused
  // source, status 1.
  EXPECT_EQ(WEXITSTATUS(rc), 64);
}

// What a source holds comes back in svtconfig's message with every byte
// that is not printable ASCII shown as \xNN; a bad \x escape is an error
// like any other; random bytes never crash it.
TEST_F(Svtconfig, MessagesShowUnprintableBytesEscaped) {
  const std::string svtconfig = std::string(VELLUM_TCONFIG_DIR) + "/../apps/svtconfig";
  // The program on a source of these bytes: its exit status (-1 when a
  // signal ended it) and what it wrote on standard error.
  const auto run_on = [&](const std::string& bytes, std::string* err) {
    {
      std::FILE* f = std::fopen(Path("T.TXT").c_str(), "wb");
      if (f == nullptr) return -2;
      // Written by length in binary mode, so zero bytes in a case reach the program.
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    const int rc = std::system((svtconfig + " " + Path("OUT") + " " + Path("T.TXT") + " 2>" + Path("err.txt")).c_str());
    *err = read_text(Path("err.txt"));
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  const auto printable = [](const std::string& text) {
    for (const char ch : text) {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c != '\n' && (c < 0x20 || c >= 0x7F)) return false;
    }
    return true;
  };
  // The messages are compared whole. The second source gives its length, 5, because a plain
  // literal would end at the zero byte after 'a'. The last has a map but no model, so its entry
  // T\x07 points nowhere; the message shows M padded to eight characters.
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"\x1b[31mRED\n", "svtconfig: line 1: unexpected \\x1B[31mRED\n"},
      {std::string("a\0b\xff\n", 5), "svtconfig: line 1: unexpected a\\x00b\\xFF\n"},
      {"model M\n  key F1 \"\\xZZ\"\nend\n", "svtconfig: line 2: bad \\x escape in quoted text\n"},
      {"model M\n  key F1 \"\\x4\"\nend\n", "svtconfig: line 2: bad \\x escape in quoted text\n"},
      {"model M\n  flags \x07\x9b\nend\n", "svtconfig: line 2: unknown flag \\x07\\x9B\n"},
      {"map\n  T\x07 M\nend\n", "svtconfig: map entry T\\x07 names no model: M       \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::string err;
    EXPECT_EQ(run_on(c.bytes, &err), 1);
    EXPECT_EQ(err, c.message);
  }
  // Random bytes, as `head -c 300 /dev/urandom` gives them, seeded.
  uint32_t seed = 67;
  for (int round = 0; round < 20; ++round) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
      // Unsigned arithmetic wraps at 32 bits, so each run makes the same bytes; the seed carries
      // over between rounds, so a failing round can be repeated only by running those before it.
      seed = seed * 1103515245u + 12345u;
      // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the
      // lowest byte has a period of at most 256, shorter than one source of 300 bytes.
      bytes += static_cast<char>(seed >> 16);
    }
    SCOPED_TRACE(round);
    std::string err;
    EXPECT_EQ(run_on(bytes, &err), 1);
    EXPECT_TRUE(printable(err)) << err;
  }
}
