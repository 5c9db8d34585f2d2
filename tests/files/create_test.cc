#include "files/create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <string>
#include <vector>

#include "engines/isam/isam.h"
#include "files/folder_listing.h"
#include "files/pair.h"
#include "files/maintain.h"
#include "interpreter/option_clauses.h"
#include "files/names.h"
#include "interpreter/prm.h"
#include "interpreter/token_table.h"
#include "local_driver_fixture.h"
#include "values/errors.h"

namespace {

// What a fake create driver saw.
struct SeenCreate {
  uint32_t op;
  uint8_t file_type;
  std::string name;
  std::string device;
};
std::vector<SeenCreate> g_seen;
void FakeDriver() {
  g_seen.push_back({g_io_op, g_cur_file_type, g_cur_file->name, g_cur_device->name});
  g_io_status = 0;
}
ChannelDriver FakeTextLookup(int access, int type) {
  return type == FILE_TEXT ? FakeDriver : chan_driver_for(access, type);
}

// The multi-key create: the block the driver got, and the access kind.
IsamCreateBlock g_seen_block;
std::vector<int> g_seen_access;
std::string g_seen_srt;
void FakeIsamDriver() {
  if (g_io_op == CHAN_OP_CREATE || g_io_op == CHAN_OP_ADD_SORT) {
    std::memcpy(&g_seen_block, g_cur_file->sort_table, sizeof g_seen_block);
  }
  if (g_io_op == CHAN_OP_REMOVE_SORT) g_seen_srt = reinterpret_cast<const char*>(g_opt_srt);
  // The pair the local open took is given back as the engine's close would.
  if (g_io_op == CHAN_OP_CLOSE && g_cur_file->index_handle >= 0) file_isam_os_close(g_cur_file);
  FakeDriver();
}
// The multi-key cell of the driver table (the one the local open picks
// for a pair it finds).
ChannelDriver FakeIsamCell(int, int type, ChannelDriver cell) {
  return type == FILE_MSORT || type == FILE_SISAM ? FakeIsamDriver : cell;
}
ChannelDriver FakeIsamLookup(int access, int type) {
  if (type != FILE_MSORT) return chan_driver_for(access, type);
  g_seen_access.push_back(access);
  return FakeIsamDriver;
}

// One part of a sort as written: [offset:length:order] of field.
struct Part {
  int field, offset, length;
  const char* order;
};
struct Sort {
  const char* name;
  std::vector<Part> parts;
  const char* dups;
};

class Create : public local_test::LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    ASSERT_TRUE(val_session_init(65536, 4096, 16384));
    ASSERT_EQ(chan_table_setup(4), 0);
    ASSERT_EQ(file_state_setup(4), 0);
    for (int i = 0; i < 2; ++i) {
      std::string sub = "d" + std::to_string(i);
      ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
      DeviceEntry& d = devs_[i];
      d = disk_;
      d.in_use = 1;
      d.name[1] = static_cast<char>('0' + i);
      std::string p = Path(sub);
      std::snprintf(d.argument, sizeof d.argument, "%s", p.c_str());
      d.argument_length = static_cast<uint8_t>(p.size());
    }
    g_device_table = devs_;
    g_device_count = 2;
    g_create_err_slot = 0;
    g_seen.clear();
  }
  void TearDown() override {
    file_create_set_driver_lookup(nullptr);
    chan_set_driver_hook(nullptr);
    g_device_table = nullptr;
    g_device_count = 0;
    g_create_err_slot = 0;
    g_fdt_table = nullptr;
    g_fdt_count = 0;
    g_fdt_free_head = nullptr;
    chan_session_reset();
    LocalFixture::TearDown();
  }
  // Pushes a name and integers in source order; the top.
  ValueCell* Push(const std::string& name, std::vector<int32_t> numbers) {
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, name.data(), static_cast<uint32_t>(name.size()));
    for (int32_t n : numbers) val_set_int(--top, n);
    return top;
  }
  // Runs the handler of a statement with err_raise caught; the error or 0.
  int Run(uint8_t stmt, ValueHandler handler, ValueCell* top) {
    g_stmt_opcode = stmt;
    try {
      ValueCell* r = handler(top);
      return r == top ? 0 : 100000;
    } catch (const BasicError& e) {
      return e.number;
    }
  }
  // MSORT/SISAM cells as the compiled statement leaves them; the top.
  ValueCell* PushMulti(const std::string& file, const std::vector<Sort>& sorts,
                       std::vector<int32_t> tail) {
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, file.data(), static_cast<uint32_t>(file.size()));
    auto str = [&](const char* t) {
      --top;
      val_set_string(top, t, static_cast<uint32_t>(std::strlen(t)));
    };
    for (const Sort& so : sorts) {
      str(so.name);
      for (const Part& p : so.parts) {
        val_set_int(--top, p.field);
        val_set_int(--top, p.offset);
        val_set_int(--top, p.length);
        str(p.order);
      }
      str(so.dups);
      val_set_int(--top, static_cast<int32_t>(so.parts.size()));
    }
    val_set_int(--top, static_cast<int32_t>(sorts.size()));
    for (int32_t n : tail) val_set_int(--top, n);  // records, length, disk, variant
    return top;
  }
  // Four disks like the first, each on a folder prefix0..prefix3 of its
  // own, made the device table (the caller's array must outlive their use).
  void UseFourDisks(const std::string& prefix, DeviceEntry (&disks)[4]) {
    for (int i = 0; i < 4; ++i) {
      const std::string sub = prefix + std::to_string(i);
      ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
      disks[i] = devs_[0];
      disks[i].name[1] = static_cast<char>('0' + i);
      std::snprintf(disks[i].argument, sizeof disks[i].argument, "%s", Path(sub).c_str());
      disks[i].argument_length = static_cast<uint8_t>(Path(sub).size());
    }
    g_device_table = disks;
    g_device_count = 4;
    g_opt_opt_given = 0;
  }
  DeviceEntry devs_[2];
};

// The statements give the file that the driver's create gives for the
// same values: the supplied cells sit where file_create_common reads them.
TEST_F(Create, EachSingleKeyStatementMatchesTheDriversCreate) {
  struct Case {
    uint8_t stmt;
    ValueHandler handler;
    std::vector<int32_t> given;  // after the name, as written
    uint8_t type, key;
    uint32_t rec, max;
  } cases[] = {
      {TOK_INDEXED, verb_create_file, {10, 20, 0, 0}, FILE_INDEXED, 0, 20, 10},
      {TOK_SERIAL, verb_create_file, {5, 30, 0, 0}, FILE_SERIAL, 0, 30, 5},
      {TOK_SORT, verb_create_file, {8, 100, 0, 0}, FILE_SORT, 8, 0, 100},
      {TOK_SORT, verb_create_file, {8, 0, 0, 0}, FILE_SORT, 8, 0, 0},
      {TOK_DIRECT, file_create_common, {6, 50, 40, 0, 0}, FILE_SORT, 6, 40, 50},
      {TOK_DIRECT, file_create_common, {6, 0, 6, 0, 0}, FILE_SORT, 6, 6, 0},
      {TOK_PROGRAM, verb_create_file, {1000, 0, 0}, FILE_PROGRAM, 0, 1000, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "F" + std::to_string(n++);
    SCOPED_TRACE(name);
    ASSERT_EQ(Run(c.stmt, c.handler, Push(name, c.given)), 0);
    LocalFixture::Create(name, c.type, c.key, c.rec, c.max);
    EXPECT_EQ(Read("d0/" + name), Read(name));
    EXPECT_EQ(Run(c.stmt, c.handler, Push(name, c.given)), 12);  // exists now
  }
  // Disk 1 by number; a name on disk 0 already is found there.
  ASSERT_EQ(Run(TOK_INDEXED, verb_create_file, Push("ON1", {1, 10, 1, 0})), 0);
  EXPECT_TRUE(Exists("d1/ON1"));
  EXPECT_EQ(Run(TOK_INDEXED, verb_create_file, Push("F0", {1, 10, 1, 0})), 12);
  EXPECT_FALSE(Exists("d1/F0"));
}

// With four disks, creates and erases follow every change to them, this
// process's and others', in any case: with the folders' listings kept live
// by the kernel's reports and with the stamp rule alone.
TEST_F(Create, CreateAndEraseFollowEveryChangeOnFourDisks) {
  for (const bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "stamps");
    folder_listing_live(live);
    folder_listing_clear();
    const std::string set = live ? "live" : "stamps";
    DeviceEntry disks[4];
    ASSERT_NO_FATAL_FAILURE(UseFourDisks(set, disks));
    auto create = [&](const std::string& name, int32_t disk) {
      return Run(TOK_INDEXED, verb_create_file, Push(name, {10, 20, disk, 0}));
    };
    auto erase = [&](const std::string& name) { return Run(TOK_ERASE, verb_erase, Push(name, {})); };
    auto on = [&](int disk, const std::string& name) { return Exists(set + std::to_string(disk) + "/" + name); };
    for (int round = 0; round < 2; ++round) {  // the second with every folder listed already
      ASSERT_EQ(create("Cust", 3), 0);
      EXPECT_TRUE(on(3, "Cust"));
      EXPECT_EQ(create("CUST", 0), 12);  // on the fourth disk in another case
      EXPECT_FALSE(on(0, "CUST"));
      // Another process's file, in another case, on the second disk.
      std::ofstream(Path(set + "1/other")) << "x";
      EXPECT_EQ(create("OTHER", 2), 12);
      EXPECT_FALSE(on(2, "OTHER"));
      // ERASE finds the file on the fourth disk; the name is free again.
      EXPECT_EQ(erase("CUST"), 0);
      EXPECT_FALSE(on(3, "Cust"));
      EXPECT_EQ(erase("CUST"), 12);
      ASSERT_EQ(create("CUST", 0), 0);
      // Taken away by another process: free again at once.
      ASSERT_EQ(unlink(Path(set + "0/CUST").c_str()), 0);
      ASSERT_EQ(create("cust", 2), 0);
      EXPECT_EQ(erase("Cust"), 0);
      EXPECT_FALSE(on(2, "cust"));
      EXPECT_EQ(erase("OTHER"), 0);
      EXPECT_FALSE(on(1, "other"));
      EXPECT_EQ(erase("OTHER"), 12);
    }
    g_device_table = devs_;
    g_device_count = 2;
  }
  folder_listing_live(true);
}

TEST_F(Create, FileDescriptions) {
  auto desc = [](uint8_t type, uint8_t entry, uint32_t records, uint16_t rec, const std::string& name,
                 uint8_t first = 0) {
    std::string d(20, '\0');
    d[0] = static_cast<char>(first);
    std::string head = (name + "      ").substr(0, 6);
    d.replace(3, 6, head);
    d[9] = static_cast<char>(type);
    d[10] = static_cast<char>(entry);
    d[11] = static_cast<char>(records >> 16);
    d[12] = static_cast<char>(records >> 8);
    d[13] = static_cast<char>(records);
    d[14] = static_cast<char>(rec >> 8);
    d[15] = static_cast<char>(rec);
    if (name.size() > 6) d += name.substr(6);
    return d;
  };
  auto file = [&](const std::string& d) {
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, d.data(), static_cast<uint32_t>(d.size()));
    return Run(TOK_FILE, verb_file, top);
  };
  // 20 bytes of type 2: SORT without a record length, DIRECT with one.
  ASSERT_EQ(file(desc(2, 12, 30, 0, "SRT")), 0);
  LocalFixture::Create("SRT", FILE_SORT, 8, 0, 30);
  EXPECT_EQ(Read("d0/SRT"), Read("SRT"));
  ASSERT_EQ(file(desc(2, 10, 40000, 16, "DIRECTLONG")), 0);  // key entry + 6 above 32767
  LocalFixture::Create("DIRECTLONG", FILE_SORT, 4, 16, 40000);
  EXPECT_EQ(Read("d0/DIRECTLONG"), Read("DIRECTLONG"));
  // "B" with a record count of 0 makes one record.
  ASSERT_EQ(file(desc(1, 0, 0, 8, "BSER", 'B')), 0);
  LocalFixture::Create("BSER", FILE_SERIAL, 0, 8, 1);
  EXPECT_EQ(Read("d0/BSER"), Read("BSER"));
  // The long form takes its name from byte 32 on.
  std::string lf = desc(0, 0, 3, 10, "");
  lf.replace(3, 4, "\xFF\xFF\xFF\xFF");
  lf += std::string(12, ' ') + "A_LONG_NAME";
  ASSERT_EQ(file(lf), 0);
  EXPECT_TRUE(Exists("d0/A_LONG_NAME"));
  EXPECT_EQ(file(lf.substr(0, 32)), 10);   // empty name
  EXPECT_EQ(file(lf.substr(0, 31)), 46);   // cut inside the long-form header
  EXPECT_EQ(file(std::string(19, 'x')), 46);
  EXPECT_EQ(file(desc(0, 0, 1, 10, "X") + "\x01"), 46);  // 21 bytes
  EXPECT_EQ(file(desc(5, 0, 1, 10, "X")), 17);
  EXPECT_EQ(file(desc(0, 0, 1, 10, "ABCDEFGH") + std::string("\0\0", 2)), 0);
  EXPECT_TRUE(Exists("d0/ABCDEFGH"));
  EXPECT_EQ(file(desc(0, 0, 1, 10, "ABCDEFGH") + std::string("\0x", 2)), 17);
  EXPECT_EQ(file(desc(0, 0, 1, 10, "ABCDEFGHI") + std::string("\0", 1)), 17);  // zero last
}

// TEXT always runs the text driver's create; the fake sees one op 7 on the
// disk asked for, and a name already open in this task is refused with 12
// before any disk is searched.
TEST_F(Create, TextThroughItsDriverCell) {
  file_create_set_driver_lookup(FakeTextLookup);
  g_btrieve_mode = 1;  // the access kind does not change the driver
  EXPECT_EQ(Run(TOK_TEXT, verb_text, Push("NOTES", {1, 0})), 0);
  g_btrieve_mode = 0;
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].op, CHAN_OP_CREATE);
  EXPECT_EQ(g_seen[0].file_type, FILE_TEXT);
  EXPECT_EQ(g_seen[0].name, "NOTES");
  EXPECT_EQ(g_seen[0].device.substr(0, 2), "D1");
  EXPECT_EQ(Run(TOK_TEXT, verb_text, Push("NOTES", {62, 0})), 41);

  ValueCell held{};
  val_set_string(&held, "HELD", 4);
  g_channel_no = 3;
  ASSERT_EQ(file_resolve(&held, -1), 2);
  g_cur_file->device = &devs_[0];  // as a channel's open leaves it
  g_seen.clear();
  EXPECT_EQ(Run(TOK_TEXT, verb_text, Push("HELD", {0, 0})), 12);
  EXPECT_TRUE(g_seen.empty());

  // ADDSORT on a file this task has open: 14. Cells from the top: disk,
  // part count, duplicate letters, one part, sort name, file name.
  ValueCell* top = g_vstack_base - 1;
  val_set_string(top, "HELD", 4);
  val_set_string(--top, "NEW", 3);
  val_set_int(--top, 0);
  val_set_int(--top, 1);
  val_set_int(--top, 4);
  val_set_string(--top, "", 0);
  val_set_string(--top, "", 0);
  val_set_int(--top, 1);
  val_set_int(--top, 0);
  EXPECT_EQ(Run(TOK_ADDSORT, verb_addsort, top), 14);
}

std::string SortName(const IsamKeyDescriptor& d) {
  return std::string(reinterpret_cast<const char*>(d.name), strnlen(reinterpret_cast<const char*>(d.name), 20));
}

// The block handed to the driver through the new state: sorts named around
// a named one, parts with their 0-based starts and descending bits, the
// duplicates bits, the tail; SISAM's node size from its variant.
TEST_F(Create, MultiKeyBlockReachesTheDriver) {
  file_create_set_driver_lookup(FakeIsamLookup);
  const Part p1{0, 1, 4, "A"}, p2{3, 5, 2, "d"}, p3{0, 7, 1, "AD"};
  ASSERT_EQ(Run(TOK_MSORT, verb_msort,
                PushMulti("M1", {{"", {p1}, "U"}, {"0", {p2, p3}, ""}, {"", {p1}, "UD"}}, {100, 50, 1, 0})),
            0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].file_type, FILE_MSORT);
  EXPECT_EQ(g_seen[0].device.substr(0, 2), "D1");
  const IsamCreateBlock& b = g_seen_block;
  EXPECT_EQ(b.indexes, 3);
  EXPECT_EQ(b.max_records, 100u);
  EXPECT_EQ(b.rec_len, 50);
  EXPECT_EQ(b.node_size, 1024);
  EXPECT_EQ(b.min_rec_len, 0);
  EXPECT_EQ(b.counter_width, 2);
  EXPECT_EQ(SortName(b.keys[0]), "1");
  EXPECT_EQ(SortName(b.keys[1]), "0");
  EXPECT_EQ(SortName(b.keys[2]), "2");
  EXPECT_EQ(b.keys[0].flags, 0);
  EXPECT_EQ(b.keys[1].flags, 1);  // duplicates preset beyond the primary sort
  EXPECT_EQ(b.keys[2].flags, 1);
  EXPECT_EQ(b.keys[1].parts, 2);
  EXPECT_EQ(b.keys[1].key_len, 3);
  EXPECT_EQ(b.keys[1].part[0].start, 4);
  EXPECT_EQ(b.keys[1].part[0].field, 3);
  EXPECT_EQ(b.keys[1].part[0].type, 0x80);
  EXPECT_EQ(b.keys[1].part[1].type, 0x80);  // the last letter wins
  EXPECT_EQ(b.keys[0].part[0].type, 0);
  EXPECT_EQ(g_seen_access.back(), ACCESS_LOCAL);

  for (int node : {128, 65534}) {
    g_seen.clear();
    ASSERT_EQ(Run(TOK_SISAM, verb_msort, PushMulti("S" + std::to_string(node), {{"", {p1}, ""}}, {10, 20, 0, node})), 0);
    EXPECT_EQ(g_seen_block.node_size, node);
    EXPECT_EQ(g_seen[0].file_type, FILE_SISAM);
  }
  // COBOL mode: MSORT gets the COBOL access kind, 512-byte nodes, minimum
  // record length 4 and the variant, or the PRM default for 0.
  g_cobol_mode = 1;
  const int32_t saved_default = g_rms_default_sectors;
  g_rms_default_sectors = 7;
  ASSERT_EQ(Run(TOK_MSORT, verb_msort, PushMulti("C1", {{"", {p1}, ""}}, {10, 20, 0, -2})), 0);
  EXPECT_EQ(g_isam_variant, 2);
  EXPECT_EQ(g_seen_access.back(), ACCESS_COBOL);
  EXPECT_EQ(g_seen_block.node_size, 512);
  EXPECT_EQ(g_seen_block.min_rec_len, 4);
  ASSERT_EQ(Run(TOK_MSORT, verb_msort, PushMulti("C2", {{"", {p1}, ""}}, {10, 20, 0, 0})), 0);
  EXPECT_EQ(g_isam_variant, 7);
  g_cobol_mode = 0;
  g_rms_default_sectors = saved_default;
}

TEST_F(Create, MultiKeyRefusals) {
  file_create_set_driver_lookup(FakeIsamLookup);
  const Part p{0, 1, 4, ""};
  const std::vector<Part> nine(9, Part{0, 1, 1, ""});
  const std::string long_name(21, 'N');
  struct Case {
    uint8_t stmt;
    std::vector<Sort> sorts;
    std::vector<int32_t> tail;
    int error;
  } cases[] = {
      {TOK_MSORT, {{"", {p}, "D"}}, {10, 20, 0, 0}, 54},
      {TOK_MSORT, {{"", {p}, "DU"}}, {10, 20, 0, 0}, 0},
      {TOK_MSORT, {{"", {p}, "X"}}, {10, 20, 0, 0}, 57},
      {TOK_SISAM, {{"NAMED", {p}, ""}}, {10, 20, 0, 0}, 17},
      {TOK_MSORT, {{long_name.c_str(), {p}, ""}}, {10, 20, 0, 0}, 55},
      {TOK_MSORT, {{"", {Part{256, 1, 4, ""}}, ""}}, {10, 20, 0, 0}, 56},
      {TOK_MSORT, {{"", {Part{-1, 1, 4, ""}}, ""}}, {10, 20, 0, 0}, 41},
      {TOK_MSORT, {{"", {Part{0, 0, 4, ""}}, ""}}, {10, 20, 0, 0}, 41},
      {TOK_SISAM, {{"", nine, ""}}, {10, 20, 0, 0}, 53},
      {TOK_MSORT, {{"", nine, ""}}, {10, 20, 0, 0}, 0},
      {TOK_MSORT, {{"", {Part{0, 1, 100, ""}, Part{0, 101, 45, ""}}, ""}}, {10, 200, 0, 0}, 41},
      {TOK_MSORT, {}, {10, 20, 0, 0}, 0},  // no sorts: the driver judges
      {TOK_MSORT, {{"", {p}, ""}}, {10, 20, 62, 0}, 41},
      {TOK_MSORT, {{"", {p}, ""}}, {10, 65001, 0, 0}, 41},
      {TOK_MSORT, {{"", {p}, ""}}, {10, 20, 0, -4}, 41},
      {TOK_SISAM, {{"", {p}, ""}}, {10, 20, 0, 126}, 41},
      {TOK_SISAM, {{"", {p}, ""}}, {10, 20, 0, 129}, 41},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Run(c.stmt, verb_msort, PushMulti("R" + std::to_string(n++), c.sorts, c.tail)), c.error);
  }
  std::vector<Sort> seventeen(17, Sort{"", {p}, ""});
  EXPECT_EQ(Run(TOK_MSORT, verb_msort, PushMulti("R17", seventeen, {10, 20, 0, 0})), 51);
  EXPECT_EQ(Run(TOK_SISAM, verb_msort, PushMulti("R17", seventeen, {10, 20, 0, 0})), 52);
}

// FILE with key records: a description, a zero byte and a describe record
// of `sorts` sorts of `parts` parts each, cut to `keep` bytes when given.
std::string KeyedDescription(uint8_t first, uint8_t variant, uint8_t type, int sorts, int parts,
                             size_t cut = 0) {
  std::string d(20, '\0');
  d[0] = static_cast<char>(first);
  d[1] = static_cast<char>(variant);
  d.replace(3, 6, "KEYED ");
  d[9] = static_cast<char>(type);
  d[13] = 50;   // records
  d[15] = 40;   // record length
  d[19] = 1;    // disk
  d += "F";
  d += std::string(1, '\0');
  std::string rec(44, '\0');
  rec[2] = static_cast<char>(sorts);
  rec[12] = 2;  // node size 512
  rec[15] = 4;  // minimum record length
  for (int s = 0; s < sorts; ++s) {
    std::string h(39, '\0');
    h[0] = static_cast<char>(parts);
    h[1] = static_cast<char>(parts);
    h.replace(3, 5, "SORT" + std::string(1, static_cast<char>('A' + s)));
    h[24] = s == 0 ? 'N' : 'Y';
    rec += h;
    for (int p = 0; p < parts; ++p) {
      std::string part(8, '\0');
      part[0] = static_cast<char>(p);
      part[2] = static_cast<char>(p + 1);  // offset p + 1
      part[3] = 1;
      part[4] = p % 2 == 0 ? 'A' : 'D';
      rec += part;
    }
  }
  d += rec;
  if (cut != 0) d.resize(d.size() - cut);
  return d;
}

TEST_F(Create, FileWithKeyRecords) {
  file_create_set_driver_lookup(FakeIsamLookup);
  auto file = [&](const std::string& d) {
    ValueCell* top = g_vstack_base - 1;
    val_set_string(top, d.data(), static_cast<uint32_t>(d.size()));
    return Run(TOK_FILE, verb_file, top);
  };
  ASSERT_EQ(file(KeyedDescription(0, 0, FILE_MSORT, 1, 1)), 0);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].name, "KEYED F");  // trailing blanks only are dropped
  EXPECT_EQ(g_seen[0].device.substr(0, 2), "D1");
  EXPECT_EQ(g_seen_block.indexes, 1);
  EXPECT_EQ(g_seen_block.node_size, 512);
  EXPECT_EQ(g_seen_block.min_rec_len, 4);
  EXPECT_EQ(g_seen_block.rec_len, 40);
  EXPECT_EQ(g_seen_block.max_records, 50u);
  EXPECT_EQ(SortName(g_seen_block.keys[0]), "SORTA");
  EXPECT_EQ(g_seen_access.back(), ACCESS_LOCAL);

  g_seen.clear();
  ASSERT_EQ(file(KeyedDescription(0, 0, FILE_MSORT, 16, 16)), 0);
  const IsamKeyDescriptor& last = g_seen_block.keys[15];
  EXPECT_EQ(g_seen_block.indexes, 16);
  EXPECT_EQ(SortName(last), "SORTP");
  EXPECT_EQ(last.flags, 1);
  EXPECT_EQ(last.parts, 16);
  EXPECT_EQ(last.part[15].start, 15);
  EXPECT_EQ(last.part[15].field, 15);
  EXPECT_EQ(last.part[15].type, 0x80);
  EXPECT_EQ(last.part[14].type, 0);

  // SISAM takes no sort names; COBOL access with its variant.
  ASSERT_EQ(file(KeyedDescription(0, 0, FILE_SISAM, 2, 3)), 0);
  EXPECT_EQ(SortName(g_seen_block.keys[1]), "");
  g_seen.clear();
  std::string cobol = KeyedDescription('C', 3, FILE_MSORT, 1, 1);
  cobol.replace(3, 6, "COBOL ");
  ASSERT_EQ(file(cobol), 0);
  EXPECT_EQ(g_seen_access.back(), ACCESS_COBOL);
  EXPECT_EQ(g_isam_variant, 3);

  // Refusals: a record cut short anywhere, bad letters, variants, types.
  EXPECT_EQ(file(KeyedDescription(0, 0, FILE_MSORT, 16, 16, 1)), 17);
  EXPECT_EQ(file(KeyedDescription(0, 0, FILE_MSORT, 2, 1, 8)), 17);
  EXPECT_EQ(file(KeyedDescription(0, 0, FILE_SISAM, 1, 9)), 17);
  EXPECT_EQ(file(KeyedDescription(0, 0, FILE_MSORT, 17, 0)), 17);
  EXPECT_EQ(file(KeyedDescription('C', 4, FILE_MSORT, 1, 1)), 13);
  EXPECT_EQ(file(KeyedDescription(0, 0x80, FILE_MSORT, 1, 1)), 13);
  EXPECT_EQ(file(KeyedDescription(0, 0, FILE_SORT, 1, 1)), 17);
  std::string bad_dup = KeyedDescription(0, 0, FILE_MSORT, 1, 1);
  bad_dup[22 + 44 + 24] = 'X';
  EXPECT_EQ(file(bad_dup), 17);
  std::string bad_order = KeyedDescription(0, 0, FILE_MSORT, 1, 1);
  bad_order[22 + 44 + 39 + 4] = 'Z';
  EXPECT_EQ(file(bad_order), 17);
}

// ADDSORT and REMSORT on a pair the local open finds: the multi-key
// driver gets the new sort's description (ADDSORT) or the sort's name in
// SRT= (REMSORT), then the end of use and the close, and no state is left
// in use. The classic driver refuses both (the golden maintain/sorts).
TEST_F(Create, SortStatementsReachTheMultiKeyDriver) {
  OpenFileState* s = State("PAIR", &devs_[1]);
  s->file_type = FILE_MSORT;
  Select(s);
  g_cur_chan_ctx.terminator = 0x8A;
  IsamKeyDescriptor key{};
  key.parts = 1;
  key.part[0].length = 4;
  std::memset(key.name, ' ', sizeof key.name);
  key.name[0] = '1';
  ASSERT_EQ(file_isam_build(20, &key, 0, 1024, 0, 2), 0);
  file_isam_close();
  file_isam_os_close(s);
  chan_set_driver_hook(FakeIsamCell);

  ValueCell* top = g_vstack_base - 1;
  auto str = [&](const char* t) {
    --top;
    val_set_string(top, t, static_cast<uint32_t>(std::strlen(t)));
  };
  val_set_string(top, "PAIR", 4);
  str("NEW");
  val_set_int(--top, 2);
  val_set_int(--top, 3);
  val_set_int(--top, 2);
  str("D");
  str("U");
  val_set_int(--top, 1);
  val_set_int(--top, 0);
  ASSERT_EQ(Run(TOK_ADDSORT, verb_addsort, top), 0);
  std::vector<uint32_t> ops;
  for (const SeenCreate& c : g_seen) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<uint32_t>{CHAN_OP_COMPLETE_OPEN, CHAN_OP_ADD_SORT, CHAN_OP_END_OF_USE,
                                         CHAN_OP_CLOSE}));
  EXPECT_EQ(g_seen[1].device.substr(0, 2), "D1");
  EXPECT_EQ(g_seen_block.indexes, 1);
  EXPECT_EQ(SortName(g_seen_block.keys[0]), "NEW");
  EXPECT_EQ(g_seen_block.keys[0].flags, 0);  // U: no duplicates
  EXPECT_EQ(g_seen_block.keys[0].parts, 1);
  EXPECT_EQ(g_seen_block.keys[0].part[0].field, 2);
  EXPECT_EQ(g_seen_block.keys[0].part[0].start, 2);
  EXPECT_EQ(g_seen_block.keys[0].part[0].length, 2);
  EXPECT_EQ(g_seen_block.keys[0].part[0].type, 0x80);
  EXPECT_EQ(s->in_use, 0);

  g_seen.clear();
  top = g_vstack_base - 1;
  val_set_string(top, "PAIR", 4);
  str("NEW");
  ASSERT_EQ(Run(TOK_REMSORT, verb_remsort, top), 0);
  ops.clear();
  for (const SeenCreate& c : g_seen) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<uint32_t>{CHAN_OP_COMPLETE_OPEN, CHAN_OP_REMOVE_SORT, CHAN_OP_END_OF_USE,
                                         CHAN_OP_CLOSE}));
  EXPECT_EQ(g_seen_srt, "NEW");
  for (uint32_t i = 0; i < g_fdt_count; ++i) EXPECT_EQ(g_fdt_table[i].in_use, 0) << i;
}

// DISABLE of a disk with a file of this process open on it gives 0 and
// leaves the disk enabled; the marked form under PRM DISABLE locks it all
// the same. Once the file is closed DISABLE goes through.
TEST_F(Create, DisableWaitsForTheDisksFilesToClose) {
  ASSERT_EQ(Run(TOK_INDEXED, verb_create_file, Push("HELD", {1, 10, 1, 0})), 0);
  g_channel_no = CHAN_INTERNAL;
  ValueCell* name = g_vstack_base - 1;
  val_set_string(name, "HELD", 4);
  const int r = file_resolve(name, -1);
  ASSERT_FALSE(g_result_is_error);
  ASSERT_EQ(file_find_on_disks(r == 1 ? 2 : 3), 0);
  auto disable = [&](bool marked) {
    ValueCell* top = g_vstack_base - 1;
    val_set_int(top, 1);
    if (marked) (--top)->kind = VALUE_MARKER;
    return Run(TOK_DISABLE, verb_enable, top);
  };
  EXPECT_EQ(disable(false), 32767);  // error 0
  EXPECT_EQ(devs_[1].disabled, 0);
  EXPECT_EQ(disable(true), 32767);
  g_prm_disable = 1;
  EXPECT_EQ(disable(true), 0);
  g_prm_disable = 0;
  EXPECT_EQ(devs_[1].locked, 1);
  chan_close_current();
  EXPECT_EQ(disable(false), 0);
  EXPECT_EQ(devs_[1].disabled, 1);
}

// The unnamed statement byte beside ENABLE, DISABLE and RESERVE runs
// their handler as ENABLE.
TEST_F(Create, DeviceFlagsRowIsTheEnableHandler) {
  devs_[1].disabled = 1;
  ValueCell* top = g_vstack_base - 1;
  val_set_int(top, 1);
  ASSERT_EQ(Run(TOK_DEVICE_FLAGS, g_token_handlers[TOK_DEVICE_FLAGS], top), 0);
  EXPECT_EQ(devs_[1].disabled, 0);
  EXPECT_EQ(Run(TOK_DEVICE_FLAGS, g_token_handlers[TOK_DEVICE_FLAGS], top), 14);
}

// An internal caller gets the error in the slot and no stack top.
TEST_F(Create, InternalCallersGetTheErrorInTheSlot) {
  g_create_err_slot = 1;
  g_stmt_opcode = TOK_SAVE;
  EXPECT_EQ(verb_create_file(Push("P", {5242881, 0, 0})), nullptr);
  EXPECT_EQ(g_create_err_slot, 41);
  g_create_err_slot = 1;
  ValueCell* top = Push("P", {100, 0, 0});
  EXPECT_EQ(verb_create_file(top), top);
  EXPECT_EQ(g_create_err_slot, 1);
  EXPECT_TRUE(Exists("d0/P"));
}

}  // namespace

// Every new empty file holds exactly the bytes of its format, whatever
// the number of writes that lay them down: the size and an FNV-1a digest
// of each, taken from files made before the writes were gathered.
TEST_F(Create, NewFilesHoldTheFormatsBytes) {
  struct Case {
    const char* name;
    uint8_t stmt;
    ValueHandler handler;
    std::vector<int32_t> given;  // after the name, as written
    uint8_t alloc;               // PRM ALLOC
    uint64_t size, digest;
  } cases[] = {
      {"IND", TOK_INDEXED, verb_create_file, {10, 20, 0, 0}, 0, 26, 0x41188d262bf4b635ull},
      {"SER", TOK_SERIAL, verb_create_file, {5, 30, 0, 0}, 0, 37, 0xc37ebc8c58ec42ccull},
      {"SERZ", TOK_SERIAL, verb_create_file, {5, 0, 0, 0}, 0, 37, 0x9be0029ab9c863bcull},
      {"SRT", TOK_SORT, verb_create_file, {8, 100, 0, 0}, 0, 1536, 0x44515f915dd88678ull},
      {"SRTWIDE", TOK_SORT, verb_create_file, {100, 100, 0, 0}, 0, 3072, 0xfe76a95426550a3cull},
      {"SRTBIG", TOK_SORT, verb_create_file, {8, 0, 0, 0}, 0, 1724, 0x0a1b9fd1a2652beaull},
      {"SRTALLOC", TOK_SORT, verb_create_file, {8, 100, 0, 0}, 1, 3584, 0x984d7ece220cce85ull},
      {"DIR", TOK_DIRECT, file_create_common, {6, 50, 40, 0, 0}, 0, 1536, 0xdd113568e959b296ull},
      {"DIRWIDE", TOK_DIRECT, file_create_common, {120, 50, 400, 0, 0}, 0, 3072, 0x347baeca9e61ffeeull},
      {"DIRBIG", TOK_DIRECT, file_create_common, {6, 0, 6, 0, 0}, 0, 19724, 0x09a9432ca91377eaull},
      {"PRG", TOK_PROGRAM, verb_create_file, {1000, 0, 0}, 0, 26, 0x6d5758020419d389ull},
  };
  const uint8_t saved_alloc = g_opt_alloc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_opt_alloc = c.alloc;
    ASSERT_EQ(Run(c.stmt, c.handler, Push(c.name, c.given)), 0);
    const std::string bytes = Read(std::string("d0/") + c.name);
    uint64_t digest = 0xcbf29ce484222325ull;
    for (const char b : bytes) digest = (digest ^ static_cast<uint8_t>(b)) * 0x100000001b3ull;
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(digest, c.digest);
  }
  g_opt_alloc = saved_alloc;
}

// ERASE of a keyed file that another task has open, shared or LOCKed, is
// error 0 and leaves the file as it was; once that task closes it, ERASE
// takes it away.
TEST_F(Create, EraseOfAFileOpenElsewhereIsZeroUntilItIsClosed) {
  g_opt_opt_given = 0;
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "LOCKed" : "shared");
    ASSERT_EQ(Run(TOK_SORT, verb_create_file, Push("HELD", {8, 100, 0, 0})), 0);
    const std::string bytes = Read("d0/HELD");
    OpenFileState* other = State("HELD", &devs_[0]);
    g_task_no = 5;
    Select(other);
    ASSERT_EQ(Op(CHAN_OP_OPEN), 0u);
    if (locked) {
      ASSERT_EQ(Op(CHAN_OP_LOCK), 0u);
    }
    g_task_no = 0;
    EXPECT_EQ(Run(TOK_ERASE, verb_erase, Push("HELD", {})), ERR_ZERO_CARRIER);
    EXPECT_EQ(Read("d0/HELD"), bytes);
    g_task_no = 5;
    Select(other);
    Op(CHAN_OP_CLOSE);
    g_task_no = 0;
    EXPECT_EQ(Run(TOK_ERASE, verb_erase, Push("HELD", {})), 0);
    EXPECT_FALSE(Exists("d0/HELD"));
  }
}

// A create whose write fails leaves no file behind, for every type that
// writes its structure, and the name is free for the next create.
TEST_F(Create, ACreateWhoseWriteFailsLeavesNoFile) {
  struct Case {
    uint8_t stmt;
    ValueHandler handler;
    std::vector<int32_t> given;
  } cases[] = {
      {TOK_INDEXED, verb_create_file, {10, 20, 0, 0}},
      {TOK_SERIAL, verb_create_file, {5, 30, 0, 0}},
      {TOK_SORT, verb_create_file, {8, 100, 0, 0}},
      {TOK_SORT, verb_create_file, {100, 100, 0, 0}},
      {TOK_DIRECT, file_create_common, {6, 50, 40, 0, 0}},
  };
  const struct {
    int e, error;
  } faults[] = {{EIO, 103}, {ENOSPC, 15}};
  int n = 0;
  for (const Case& c : cases) {
    for (const auto& f : faults) {
      const std::string name = "W" + std::to_string(n++);
      SCOPED_TRACE(name);
      FailAt(LOCAL_FAULT_WRITE, f.e);
      EXPECT_EQ(Run(c.stmt, c.handler, Push(name, c.given)), f.error);
      NoFaults();
      EXPECT_FALSE(Exists("d0/" + name));
      EXPECT_EQ(Run(c.stmt, c.handler, Push(name, c.given)), 0);
      EXPECT_TRUE(Exists("d0/" + name));
    }
  }
}

// A file this process made and another process then moved to the second
// disk: ERASE's search opens the name its listing of the first disk still
// holds, finds it gone, and goes on to erase it on the second.
TEST_F(Create, EraseFollowsAFileMovedAwayByAnotherProcess) {
  g_opt_opt_given = 0;
  folder_listing_clear();
  ASSERT_EQ(Run(TOK_INDEXED, verb_create_file, Push("MOVED", {10, 20, 0, 0})), 0);
  ASSERT_EQ(rename(Path("d0/MOVED").c_str(), Path("d1/MOVED").c_str()), 0);
  EXPECT_EQ(Run(TOK_ERASE, verb_erase, Push("MOVED", {})), 0);
  EXPECT_FALSE(Exists("d1/MOVED"));
  EXPECT_EQ(Run(TOK_ERASE, verb_erase, Push("MOVED", {})), 12);
}

// A file found on a later disk, after the search has read the folders'
// reports, is erased unread when its folder holds no name a partner could
// take: a pair there still goes whole (its data file in either case), and
// a plain file goes alone beside a file named as its partner would be.
TEST_F(Create, EraseOnALaterDiskTakesAPairWholeAndAPlainFileAlone) {
  folder_listing_live(true);
  folder_listing_clear();
  DeviceEntry disks[4];
  ASSERT_NO_FATAL_FAILURE(UseFourDisks("q", disks));
  auto erase = [&](const std::string& name) { return Run(TOK_ERASE, verb_erase, Push(name, {})); };
  const Part p{0, 1, 4, "A"};
  for (const char* name : {"PAIR", "PAIR2"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string("q3/") + name;
    ASSERT_EQ(Run(TOK_MSORT, verb_msort, PushMulti(name, {{"", {p}, ""}}, {100, 50, 3, 0})), 0);
    ASSERT_TRUE(Exists(file) && Exists(file + ".dat"));
    std::string data = file + ".dat";
    if (std::string(name) == "PAIR2") {
      data = file + ".DAT";
      ASSERT_EQ(rename(Path(file + ".dat").c_str(), Path(data).c_str()), 0);
    }
    EXPECT_EQ(erase(name), 0);
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(Exists(data));
  }
  for (const char* name : {"PLAIN", "ALONE"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string("q3/") + name;
    ASSERT_EQ(Run(TOK_INDEXED, verb_create_file, Push(name, {10, 20, 3, 0})), 0);
    if (std::string(name) == "PLAIN") std::ofstream(Path("q3/plain.idx")) << "not a pair";
    EXPECT_EQ(erase(name), 0);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(erase(name), 12);
  }
  EXPECT_TRUE(Exists("q3/plain.idx"));
  g_device_table = devs_;
  g_device_count = 2;
}
