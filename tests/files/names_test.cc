#include "files/names.h"

#include <dirent.h>
#include <climits>

#include "native_fixture.h"
#include "values/errors.h"
#include "values/value_cell.h"

namespace {

using native_test::NativeFixture;

TEST(NameCheck, TableOfNames) {
  struct Case {
    const char* in;
    int length;  // -1 refused
    const char* out;
  } cases[] = {
      {"A.B", 3, "A.B"},
      {"..\\X", 4, "..\\X"},
      {"./X", 3, ".\\X"},
      {"dir/sub/file", 12, "dir\\sub\\file"},
      {"NAME   ", 4, "NAME"},
      {"C:\\DATA\\F", 9, "C:\\DATA\\F"},
      {"ab:..x/y", 8, "ab:..x/y"},  // ':' third: accepted as it stands
      {"AB.", 3, "AB."},
      {"A..B", -1, nullptr},
      {".X", -1, nullptr},
      {"...\\X", -1, nullptr},
      {"A.\\B", -1, nullptr},
      {"X\\.Y", -1, nullptr},
      {"C:\\A:B", -1, nullptr},
      {"ABC:D", -1, nullptr},
      {"A?B", -1, nullptr},
      {"A,B", -1, nullptr},
      {"A=B", -1, nullptr},
      {"[X]", -1, nullptr},
  };
  for (const Case& c : cases) {
    char buf[140];
    size_t n = std::strlen(c.in);
    std::memcpy(buf, c.in, n);
    int got = file_os_check_name(buf, n);
    EXPECT_EQ(got, c.length) << c.in;
    if (got >= 0) {
      EXPECT_STREQ(buf, c.out) << c.in;
    }
  }
  g_open_via_dictionary = 1;  // link programs may name anything
  char buf[] = "A=B";
  EXPECT_EQ(file_os_check_name(buf, 3), 3);
  g_open_via_dictionary = 0;
}

TEST(NameCheck, NormalisedPaths) {
  os_drive_map_reset();
  std::string cwd = os_getcwd();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"c:\\a\\b\\..\\c", "C:\\a\\c"},
      {"C:/a//b/./c", "C:\\a\\b\\c"},
      {"C:\\a\\b.\\c.", "C:\\a\\b\\c"},
      {"C:\\..\\..\\x", "C:\\x"},  // never above the drive
      {"\\top\\x", "C:\\top\\x"},
      {"\\\\server\\share\\x", "\\\\server\\share\\x"},
      {"rel\\f", cwd + "rel\\f"},
      {"Q:rel", "Q:\\rel"},
  };
  for (const Case& c : cases) {
    char out[OS_PATH_MAX];
    ASSERT_TRUE(file_path_normalise(c.in.c_str(), out, sizeof out)) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  char small[4];
  EXPECT_FALSE(file_path_normalise("C:\\abc", small, sizeof small));
}

// Three disks and a PREFIX disk on temporary folders; a driver that opens
// the current state through the native layer.
class Disks : public NativeFixture {
 protected:
  static void OpenDriver() {
    g_io_status = 0;
    if (g_io_op == CHAN_OP_OPEN) {
      file_os_open(g_cur_file, 2);
    } else if (g_io_op == CHAN_OP_COMPLETE_OPEN) {
      file_hold(g_cur_file);
    }
  }
  void SetUp() override {
    NativeFixture::SetUp();
    for (int i = 0; i < 4; ++i) {
      std::string sub = "disk" + std::to_string(i);
      ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
      DeviceEntry& d = devs_[i];
      d = disk_;
      d.in_use = 1;
      d.name[1] = static_cast<char>('0' + i);
      std::string p = Path(sub);
      std::snprintf(d.argument, sizeof d.argument, "%s", p.c_str());
      d.argument_length = static_cast<uint8_t>(p.size());
    }
    devs_[3].prefix_or_links = 1;
    devs_[3].in_use = 0;  // the PREFIX disk joins in its own test
    g_device_table = devs_;
    g_device_count = 4;
    g_opt_disk_rel = 0;
    g_prefix_count = 0;
    g_prefix_text_len = 0;
    g_cur_driver = OpenDriver;
  }
  void TearDown() override {
    g_device_table = nullptr;
    g_device_count = 0;
    g_opt_disk_rel = 0;
    g_prefix_count = 0;
    g_prefix_text_len = 0;
    g_fdt_table = nullptr;
    g_fdt_count = 0;
    NativeFixture::TearDown();
  }
  // Finds name as OPEN's search does (find only), returns the error and
  // the disk the state ended on.
  int Find(const std::string& name, char* disk_found) {
    OpenFileState* s = State(name, nullptr);
    s->device = nullptr;
    g_cur_file = s;
    int err = file_find_on_disks(0);
    *disk_found = s->device != nullptr ? s->device->name[1] : '-';
    return err;
  }
  // Descriptors of this process still on files deleted from the disks.
  int DeletedFilesHeld() const {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
      char link[PATH_MAX];
      std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(fd_path.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      std::string target(link, static_cast<size_t>(n));
      if (target.rfind(dir_, 0) == 0 && target.find(" (deleted)") != std::string::npos) ++count;
    }
    closedir(d);
    return count;
  }
  DeviceEntry devs_[4];
};

TEST_F(Disks, FileOnTheSecondOfThreeDisksAndDiskRanges) {
  Write("disk1/CUST", "c");
  Write("disk2/CUST", "c");
  struct Case {
    uint8_t rel;
    uint8_t id;
    int error;
    char disk;
  } cases[] = {
      {0, 0, 0, '1'},
      {'=', '2', 0, '2'},
      {'=', '0', 12, '0'},
      {'<', '1', 12, '0'},  // only the disk before D1
      {'<', '2', 0, '1'},
      {'>', '0', 0, '1'},
      {'>', '1', 0, '2'},
      {'>', '2', 12, '-'},
  };
  for (const Case& c : cases) {
    g_opt_disk_rel = c.rel;
    g_opt_disk_id = c.id;
    char disk = 0;
    EXPECT_EQ(Find("CUST", &disk), c.error) << c.rel << c.id;
    if (c.error == 0) {
      EXPECT_EQ(disk, c.disk) << c.rel << c.id;
    }
  }
  g_opt_disk_rel = 0;
  for (OpenFileState* s : states_) file_os_close(s);
  // A busy answer stops the search with its error.
  OpenFileState* holder = Open("disk1/CUST", 1, 4);
  ASSERT_NE(holder, nullptr);
  char disk = 0;
  EXPECT_EQ(Find("CUST", &disk), 32767);
  EXPECT_EQ(disk, '1');
}

TEST_F(Disks, AbsoluteNamesNeedAPrefixDiskAndPrefixesAreSearchedInOrder) {
  Write("A/F", "a");
  Write("B/F", "b");
  Write("B/G", "b");
  char disk = 0;
  std::string absolute = Path("A/F");
  EXPECT_EQ(Find(absolute, &disk), 12);  // no PREFIX disk

  devs_[3].in_use = 1;
  std::string list = Path("A") + " " + Path("B");
  ASSERT_EQ(file_parse_prefix_list(reinterpret_cast<const uint8_t*>(list.data()), list.size()), 0);
  EXPECT_EQ(Find(absolute, &disk), 0);
  EXPECT_EQ(disk, '3');
  for (auto [name, from] : {std::pair<const char*, const char*>{"F", "A"}, {"G", "B"}}) {
    OpenFileState* s = State(name);
    s->device = nullptr;
    g_cur_file = s;
    ASSERT_EQ(file_find_on_disks(0), 0) << name;
    EXPECT_EQ(std::string(s->device->argument), Path(from)) << name;
    EXPECT_EQ(s->data_handle >= 0, true);
  }
  EXPECT_EQ(Find("H", &disk), 12);
  EXPECT_STREQ(devs_[3].argument, ".");  // reset after a failed search
}

TEST_F(Disks, OpenTailHoldsTheFileAndSavesTheChannel) {
  mem_free_all();
  chan_session_reset();
  ASSERT_EQ(chan_table_setup(4), 0);
  g_cur_driver = OpenDriver;
  Write("disk0/DATA", "x");
  OpenFileState* s = State("DATA");
  s->device = nullptr;
  s->rec_len = 77;
  g_channel_no = 3;
  g_cur_file = s;
  g_stmt_opcode = STMT_OPEN;
  g_field_separator = ';';
  ASSERT_EQ(file_find_on_disks(1), 0);
  EXPECT_EQ(s->hold_marker, '$');
  EXPECT_EQ(g_field_separator, g_opt_sep_char);
  ASSERT_EQ(chan_table_op(1), 0);  // the channel was saved
  EXPECT_EQ(g_cur_file, s);
  EXPECT_EQ(g_cur_rec_len, 77u);
  EXPECT_EQ(g_cur_chan_ctx.terminator, ';');
  EXPECT_EQ(g_cur_chan_ctx.seq_pos, SEQ_NOT_STARTED);
  g_stmt_opcode = 0;
  chan_session_reset();
}

TEST_F(Disks, ResolveErrorsDevicesAndSharedStates) {
  ASSERT_TRUE(val_session_init(65536, 4096, 16384));
  auto resolve = [](const std::string& name, int disk = -1) {
    ValueCell cell{};
    val_set_string(&cell, name.data(), static_cast<uint32_t>(name.size()));
    return file_resolve(&cell, disk);
  };
  struct Bad {
    std::string name;
    int error;
  } bad[] = {{"", 10}, {"   ", 10}, {std::string(129, 'a'), 10}, {std::string(65, 'a'), 10}, {"A..B", 10}};
  for (const Bad& b : bad) {
    EXPECT_EQ(resolve(b.name), b.error) << b.name;
    EXPECT_EQ(g_result_is_error, 1);
  }
  g_opt_disk_rel = '=';
  g_opt_disk_id = '1';
  EXPECT_EQ(resolve("D1"), 20);
  g_opt_disk_rel = 0;

  // A printer's own state.
  DeviceEntry printer{};
  printer.in_use = 1;
  std::memcpy(printer.name, "LP", 2);
  printer.device_class = DEVCLASS_PRINTER;
  printer.driver = OpenDriver;
  OpenFileState printer_state{};
  printer.open_state = &printer_state;
  DeviceEntry table[5];
  for (int i = 0; i < 4; ++i) table[i] = devs_[i];
  table[4] = printer;
  g_device_table = table;
  g_device_count = 5;
  EXPECT_EQ(resolve("LP"), 0);
  EXPECT_EQ(g_result_is_error, 0);
  EXPECT_EQ(g_cur_file, &printer_state);
  EXPECT_EQ(printer_state.use_count, 1u);
  EXPECT_EQ(printer_state.device_class, static_cast<uint32_t>(DEVCLASS_PRINTER));

  // A disk's own state is shared as its directory.
  OpenFileState dir_state{};
  table[0].open_state = &dir_state;
  EXPECT_EQ(resolve("D0"), 1);
  EXPECT_EQ(g_cur_file, &dir_state);
  EXPECT_EQ(dir_state.directory, 1);

  // Open and deferred states of the same name on the disks.
  Write("disk1/KEEP", "KEEP    rest of the file");
  Write("disk1/GONE", "GONE    rest");
  OpenFileState states[3]{};
  g_fdt_table = states;
  g_fdt_count = 3;
  auto place = [&](OpenFileState& s, const char* name) {
    s.device = &table[1];
    s.access_kind = ACCESS_LOCAL;
    s.file_type = FILE_INDEXED;
    std::snprintf(s.name, sizeof s.name, "%s", name);
    s.name_len = static_cast<uint8_t>(std::strlen(name));
    file_name_tail(s.name, s.name_len, s.short_name);
    s.data_handle = open(Path(std::string("disk1/") + name).c_str(), O_RDWR | O_CLOEXEC);
  };
  place(states[0], "KEEP");
  states[0].deferred_close = 1;
  place(states[1], "GONE");
  states[1].deferred_close = 1;
  unlink(Path("disk1/GONE").c_str());
  EXPECT_EQ(resolve("KEEP"), 1);
  EXPECT_EQ(g_cur_file, &states[0]);
  EXPECT_EQ(states[0].reopened, 1);
  EXPECT_EQ(states[0].use_count, 1u);
  EXPECT_EQ(resolve("KEEP", 1), 1);      // on disk 1
  EXPECT_EQ(states[0].use_count, 2u);
  EXPECT_NE(resolve("KEEP", 2), 1);      // not on disk 2
  EXPECT_TRUE(file_state_is_stale(&states[1]));
  EXPECT_NE(resolve("GONE"), 1);         // stale: never shared again
  EXPECT_NE(g_cur_file, &states[1]);
  // Another file now at the deferred state's place is stale too.
  Write("disk1/KEEP", "OTHER   file");
  EXPECT_TRUE(file_state_is_stale(&states[0]));
  for (OpenFileState& s : states) {
    if (s.data_handle > 0) close(s.data_handle);
  }
  g_device_table = devs_;
  g_device_count = 4;
  val_session_free();
}

// A file opened on a channel and closed keeps its state deferred with the
// descriptor open. Once the file is deleted and another made under the same
// name, OPEN of the name must take a fresh state on the new file: the old
// descriptor is closed, never shared, whether the pool has other free
// states or only the stale one's slot to give.
TEST_F(Disks, DeferredStateOfAReplacedFileIsReopenedFresh) {
  for (uint32_t pool : {3u, 1u}) {
    SCOPED_TRACE(pool);
    mem_free_all();
    chan_session_reset();
    ASSERT_TRUE(val_session_init(65536, 4096, 16384));
    ASSERT_EQ(chan_table_setup(4), 0);
    ASSERT_EQ(file_state_setup(pool), 0);
    // OPEN of "NOTE" on channel; the state it took or shared in *state.
    auto open_on = [](uint16_t channel, OpenFileState** state) {
      ValueCell cell{};
      val_set_string(&cell, "NOTE", 4);
      g_channel_no = channel;
      g_stmt_opcode = STMT_OPEN;
      int r = file_resolve(&cell, -1);
      if (g_result_is_error) return -r;
      *state = g_cur_file;
      int e = file_find_on_disks(r == 1 ? 2 : 1);
      return e != 0 ? -e : r;
    };
    auto read_all = [](const OpenFileState* s) {
      char buf[64];
      ssize_t n = pread(s->data_handle, buf, sizeof buf, 0);
      return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    Write("disk1/NOTE", "old contents of the note");
    OpenFileState* old_state = nullptr;
    ASSERT_EQ(open_on(3, &old_state), 2);
    ASSERT_GE(old_state->data_handle, 0);
    EXPECT_EQ(read_all(old_state), "old contents of the note");
    int old_fd = old_state->data_handle;
    ASSERT_EQ(chan_table_op(1), 0);
    ASSERT_EQ(chan_close_current(), 0);
    ASSERT_EQ(old_state->deferred_close, 1);  // closed, file still open
    ASSERT_NE(fcntl(old_fd, F_GETFD), -1);

    // Unchanged on disk: the deferred state is shared again.
    OpenFileState* shared = nullptr;
    ASSERT_EQ(open_on(4, &shared), 1);
    EXPECT_EQ(shared, old_state);
    ASSERT_EQ(chan_table_op(1), 0);
    ASSERT_EQ(chan_close_current(), 0);
    ASSERT_EQ(old_state->deferred_close, 1);

    ASSERT_EQ(unlink(Path("disk1/NOTE").c_str()), 0);
    Write("disk1/NOTE", "NEW");
    OpenFileState* fresh = nullptr;
    ASSERT_EQ(open_on(5, &fresh), 2);
    EXPECT_EQ(fresh->use_count, 1u);
    EXPECT_EQ(fresh->reopened, 0);
    ASSERT_GE(fresh->data_handle, 0);
    EXPECT_EQ(read_all(fresh), "NEW");
    struct stat on_disk;
    struct stat held;
    ASSERT_EQ(stat(Path("disk1/NOTE").c_str(), &on_disk), 0);
    ASSERT_EQ(fstat(fresh->data_handle, &held), 0);
    EXPECT_EQ(held.st_ino, on_disk.st_ino);
    EXPECT_EQ(held.st_nlink, 1u);
    EXPECT_EQ(DeletedFilesHeld(), 0) << "the old descriptor was left open";
    if (pool > 1) {
      EXPECT_NE(fresh, old_state);
      EXPECT_EQ(old_state->deferred_close, 0);  // no longer offered
      EXPECT_FALSE(old_state->in_use);
    }
    ASSERT_EQ(chan_table_op(1), 0);
    ASSERT_EQ(chan_close_current(), 0);
    for (uint32_t i = 0; i < g_fdt_count; ++i) {
      if (g_fdt_table[i].data_handle >= 0) file_os_close(&g_fdt_table[i]);
    }
    g_stmt_opcode = 0;
    chan_session_reset();
    g_fdt_table = nullptr;
    g_fdt_count = 0;
    g_fdt_free_head = g_fdt_free_tail = nullptr;
    val_session_free();
  }
}

TEST(SetPrefix, ListsAndErrors) {
  ASSERT_TRUE(val_session_init(65536, 4096, 16384));
  g_prefix_count = 0;
  g_prefix_text_len = 0;
  auto run = [](const std::string& text) {
    ValueCell cell{};
    val_set_string(&cell, text.data(), static_cast<uint32_t>(text.size()));
    ErrGuard guard;
    verb_setprefix(&cell);
    return guard.failed() ? guard.result() : 0;
  };
  EXPECT_EQ(run("A  B/x C"), 0);
  ASSERT_EQ(g_prefix_count, 3);
  EXPECT_EQ(std::string(g_prefix_text + g_prefix_list[1].offset, g_prefix_list[1].length), "B/x");
  EXPECT_STREQ(g_prefix_text, "A  B/x C");
  EXPECT_EQ(run("   "), 0);  // blanks change nothing
  EXPECT_EQ(g_prefix_count, 3);
  EXPECT_EQ(run("A\tB"), 17);
  EXPECT_EQ(run(std::string(129, 'w')), 41);
  std::string many;
  for (int i = 0; i < 21; ++i) many += "d" + std::to_string(i) + " ";
  EXPECT_EQ(run(many), 41);
  EXPECT_EQ(g_prefix_count, 3);  // the old list stays
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(g_prefix_count, 0);
  // The configuration appends each PREFIX disk's path.
  ASSERT_EQ(file_parse_prefix_list(reinterpret_cast<const uint8_t*>("P1"), 2), 0);
  ASSERT_EQ(file_parse_prefix_list(reinterpret_cast<const uint8_t*>("P2 P3"), 5), 0);
  EXPECT_EQ(g_prefix_count, 3);
  EXPECT_EQ(std::string(g_prefix_text + g_prefix_list[2].offset, g_prefix_list[2].length), "P3");
  g_prefix_count = 0;
  g_prefix_text_len = 0;
  val_session_free();
}

TEST(Confinement, CanonicalPathsOnComponentBoundaries) {
  const testsupport::TempDir temp("conf");
  ASSERT_TRUE(temp.ok());
  std::string base = temp.str();
  std::string root = base + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + "/rootX").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(base.c_str(), (root + "/out").c_str()), 0);
  const char* roots[] = {root.c_str()};
  // missing: the folder that would hold the path is not there, and the
  // nearest one that is lies inside the root (the answer is "not found").
  struct Case {
    std::string path;
    bool inside;
    bool missing;
  } cases[] = {
      {root, true, false},
      {root + "/sub", true, false},
      {root + "/sub/new.file", true, false},  // not there yet: its folder decides
      {root + "/sub/../sub/x", true, false},
      {root + "/../rootX/x", false, false},
      {base + "/rootX", false, false},        // same prefix, other component
      {root + "/out/rootX", false, false},    // a link leading out
      {root + "/..", false, false},
      {root + "/missing/x", false, true},
      {root + "/sub/missing/deeper/x", false, true},
      {root + "/missing/../../rootX/x", false, true},  // the lookup stops at missing
      {base + "/rootX/missing/x", false, false},       // stops outside the root
      {root + "/out/missing/x", false, false},         // stops outside through the link
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_path_confined(c.path.c_str(), roots, 1), c.inside) << c.path;
    EXPECT_EQ(file_path_folder_missing(c.path.c_str(), roots, 1), c.missing) << c.path;
  }
}

}  // namespace

namespace {

// Random names of every length through the check, the normaliser and the
// Linux conversion: never a write past a buffer (the sanitizers watch),
// and a checked name never grows.
TEST(NameCheck, RandomNamesStayInBounds) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  const char alphabet[] = "ab.\\/:?* \0#Z";
  for (int round = 0; round < 20000; ++round) {
    size_t n = next() % 140;
    std::vector<char> name(n + 1);
    for (size_t i = 0; i < n; ++i) name[i] = alphabet[next() % (sizeof alphabet - 1)];
    int got = file_os_check_name(name.data(), n);
    ASSERT_LE(got, static_cast<int>(n)) << "seed " << seed;
    char out[OS_PATH_MAX];
    std::string text(name.data(), got < 0 ? 0 : got);
    file_path_normalise(text.c_str(), out, sizeof out);
    file_os_native_path(text.data(), text.size(), out, 64);
  }
}

}  // namespace
