// Local driver: the header check (implausible headers open as OS files),
// create of every classic type, rename with its roll-back, INITFILE, the
// type probe, the offset rule, and the operations that only answer a
// status.
#include "local_driver_fixture.h"

namespace {

using local_test::LocalFixture;

// Builds a header the check accepts as INDEXED, so that each table row can spoil just the fields
// it names. The name fills all 8 bytes, padded with blanks and without a terminator.
LocalFileHeader Indexed(uint32_t rec, uint32_t max) {
  LocalFileHeader h{};
  std::memcpy(h.name, "DATA    ", 8);
  h.type = FILE_INDEXED;
  h.rec_len = static_cast<uint16_t>(rec);
  h.max_records = max;
  h.block_size = 512;
  // Rounds the record bytes up to whole blocks: 100 bytes times 10 records is 1000, and (1000 +
  // 511) / 512 gives 2.
  h.block_count = (rec * max + 511) / 512;
  return h;
}

// One row of the header table: damage edits a fresh valid header, and expected_type is what the
// open must then report. Some rows sit on either side of a limit, such as 65000 against 65001 or
// 0xFFFFFF against 0x1000000, so moving a limit by one breaks a row.
struct HeaderCase {
  const char* what;
  void (*damage)(LocalFileHeader&);
  uint8_t expected_type;
};

// clang-format off
const HeaderCase kHeaderCases[] = {
    {"plain INDEXED",            [](LocalFileHeader&) {},                                              FILE_INDEXED},
    {"type 3",                   [](LocalFileHeader& h) { h.type = 3; },                               FILE_OS},
    {"record length 65001",      [](LocalFileHeader& h) { h.rec_len = 65001; },                         FILE_OS},
    {"record length 65000",      [](LocalFileHeader& h) { h.rec_len = 65000; },                         FILE_INDEXED},
    {"key length 145",           [](LocalFileHeader& h) { h.type = 2; h.key_len = 145; },               FILE_OS},
    {"keyed without key",        [](LocalFileHeader& h) { h.type = 2; },                                FILE_OS},
    {"keyed block 700",          [](LocalFileHeader& h) { h.type = 2; h.key_len = 4; h.block_size = 700; }, FILE_OS},
    {"keyed record length 3",    [](LocalFileHeader& h) { h.type = 2; h.key_len = 4; h.rec_len = 3; },  FILE_OS},
    {"INDEXED with a key",       [](LocalFileHeader& h) { h.key_len = 5; },                             FILE_OS},
    {"INDEXED record length 0",  [](LocalFileHeader& h) { h.rec_len = 0; },                             FILE_OS},
    {"PROGRAM record length 3",  [](LocalFileHeader& h) { h.type = 4; h.rec_len = 3; },                 FILE_OS},
    {"no maximum, blocks left",  [](LocalFileHeader& h) { h.max_records = 0; },                         FILE_OS},
    {"no maximum, no blocks",    [](LocalFileHeader& h) { h.max_records = 0; h.block_count = 0; },      FILE_INDEXED},
    {"maximum 0x1000000",        [](LocalFileHeader& h) { h.max_records = 0x1000000; },                 FILE_OS},
    {"maximum 0xFFFFFF",         [](LocalFileHeader& h) { h.max_records = 0xFFFFFF; },                  FILE_INDEXED},
    {"block size 0",             [](LocalFileHeader& h) { h.block_size = 0; },                          FILE_OS},
};
// clang-format on

TEST_F(LocalFixture, HeaderCheckTable) {
  for (const HeaderCase& c : kHeaderCases) {
    LocalFileHeader h = Indexed(100, 10);
    c.damage(h);
    // The 26-byte header plus a tail of 1000 gives a file of 1026 bytes, the number the OS file
    // checks below divide by 512.
    Write("DATA", HeaderBytes(h, 1000));
    OpenFileState* s = OpenFile("DATA");
    ASSERT_NE(s, nullptr) << c.what << " status " << std::hex << g_io_status;
    // The type is held twice, in the open-file state and in the working context, and the open has
    // to set both alike.
    EXPECT_EQ(s->file_type, c.expected_type) << c.what;
    EXPECT_EQ(g_cur_file_type, c.expected_type) << c.what;
    EXPECT_EQ(g_cur_driver, &file_local_driver) << c.what;
    if (c.expected_type == FILE_OS) {
      // An OS file: 512-byte records and blocks, its size in blocks plus one.
      EXPECT_EQ(s->rec_len, 512u) << c.what;
      EXPECT_EQ(s->block_size, 512u) << c.what;
      // 1026 / 512 is 2 in whole numbers, plus one makes 3, so the last, partly filled block is
      // counted.
      EXPECT_EQ(s->max_records, 1026u / 512 + 1) << c.what;
      EXPECT_EQ(s->blocks, 1026u / 512 + 1) << c.what;
      EXPECT_EQ(s->key_len, 0u) << c.what;
    }
    // Ends the use and closes before the next row, which writes and opens the same name DATA
    // again.
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
  }
}

TEST_F(LocalFixture, ShortAndEmptyFilesAndDirectoriesOpenWithoutHeader) {
  Write("EMPTY", "");
  OpenFileState* e = OpenFile("EMPTY");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->file_type, FILE_OS);
  // The same size rule at its lower end: 0 / 512 + 1 is 1, so an empty file still has a maximum of
  // one record.
  EXPECT_EQ(e->max_records, 1u);
  Write("SHORT", "abc");
  OpenFileState* s = OpenFile("SHORT");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->file_type, FILE_OS);
  // Raw offsets: record 0 of an OS file is its first 512 bytes.
  PutRecord("");
  g_opt_ind_given = 1;
  SetPosition(0);
  ASSERT_EQ(Op(CHAN_OP_READ_RECORD), 0u);
  std::string got = GotRecord();
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(got.substr(0, 3), "abc");
  // Only 3 bytes exist in the file, yet the record is a full 512 bytes long; the part beyond the
  // end of the file must read as zero, not as old buffer contents.
  EXPECT_EQ(got[3], '\0');
  // The directory reads below have to advance from entry to entry, which they would not do with a
  // position still given.
  g_opt_ind_given = 0;

  ASSERT_EQ(mkdir(Path("SUB").c_str(), 0755), 0);
  OpenFileState* d = OpenFile("SUB");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file_type, FILE_DIRECTORY);
  EXPECT_EQ(g_cur_file_type, FILE_DIRECTORY);
  // Entries are read in name order; IND= positions; the end is error 2.
  Write("SUB/B", "b");
  // B is created before A, so a listing in creation order would fail. Both also appear after the
  // directory was opened, so the entries cannot be fixed at the open.
  Write("SUB/A", "a");
  // Writing an empty record serves to reserve the buffer: 0 + 2 + 1024 bytes, room for the length
  // word and an entry.
  PutRecord("");
  ASSERT_EQ(Op(CHAN_OP_READ_RECORD), 0u);
  EXPECT_EQ(GotRecord()[1], '\x01');
  EXPECT_EQ(GotRecord().substr(2, 1), "A");
  ASSERT_EQ(Op(CHAN_OP_READ_RECORD), 0u);
  EXPECT_EQ(GotRecord().substr(2, 1), "B");
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_READ_RECORD)), 2);
  g_opt_ind_given = 1;
  // Goes back to the first entry after the end was reached, which shows that error 2 does not
  // finish the directory for later reads.
  SetPosition(0);
  ASSERT_EQ(Op(CHAN_OP_READ_RECORD), 0u);
  EXPECT_EQ(GotRecord().substr(2, 1), "A");
  g_opt_ind_given = 0;
  // Erase, rename and INITFILE of a directory: not found (error 12).
  for (uint32_t op : {CHAN_OP_ERASE, CHAN_OP_RENAME, CHAN_OP_INITIALISE}) {
    EXPECT_EQ(err_flags_to_basic(Op(op)), 12) << op;
  }
}

TEST_F(LocalFixture, StatusOnlyOperations) {
  Create("IDX", FILE_INDEXED, 0, 10, 5);
  OpenFileState* s = OpenFile("IDX");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Op(CHAN_OP_ADD_SORT), 0x40000010u);
  EXPECT_EQ(Op(CHAN_OP_REMOVE_SORT), 0x40000010u);
  // Set by hand in the state while the file itself stays writable, so the refusal of LOCK rests on
  // this field. It is cleared again below so that the next LOCK really takes the range.
  s->read_only = 1;
  EXPECT_EQ(Op(CHAN_OP_LOCK), 0x40000002u);
  s->read_only = 0;
  EXPECT_EQ(Op(CHAN_OP_LOCK), 0u);
  // The last argument asks as a reader would, so only an exclusive lock counts as held. A shared
  // lock that remains after UNLOCK would therefore not show in the same question below.
  EXPECT_TRUE(HeldElsewhere("IDX", lock_file_byte(s->lock_base), LOCK_TASK_RANGE, false));
  EXPECT_EQ(Op(CHAN_OP_UNLOCK), 0u);
  EXPECT_FALSE(HeldElsewhere("IDX", lock_file_byte(s->lock_base), LOCK_TASK_RANGE, false));
  // No data operation leaves the use lock behind.
  EXPECT_EQ(Op(CHAN_OP_FILE_INFO), 0u);
  EXPECT_FALSE(HeldElsewhere("IDX", lock_use_byte(s->lock_base), 1, false));
}

TEST_F(LocalFixture, CreateWritesHeaderAndEmptyStructure) {
  Create("IDX", FILE_INDEXED, 0, 100, 10);
  std::string idx = Read("IDX");
  // The two blocks counted in the header are not written at create: an empty INDEXED file is its
  // header and nothing more.
  ASSERT_EQ(idx.size(), LFH_SIZE);
  LocalFileHeader h = lfh_get(reinterpret_cast<const uint8_t*>(idx.data()));
  EXPECT_EQ(std::string(h.name, 8), "IDX     ");
  EXPECT_EQ(h.type, FILE_INDEXED);
  EXPECT_EQ(h.rec_len, 100u);
  EXPECT_EQ(h.max_records, 10u);
  EXPECT_EQ(h.block_size, 512u);
  EXPECT_EQ(h.block_count, 2u);  // ceil(1000 / 512)
  EXPECT_EQ(idx.substr(LFH_RESERVED, 4), std::string(4, '\0'));

  Create("SER", FILE_SERIAL, 0, 50, 20);
  std::string ser = Read("SER");
  ASSERT_EQ(ser.size(), LFH_SIZE + SERIAL_CONTROL_SIZE);
  // The explicit length 11 is needed because the expected bytes contain zeros; without it the
  // string would end at the first one and compare as empty.
  EXPECT_EQ(ser.substr(LFH_SIZE), std::string("\x00\x00\x01\x00\x00\x00\x0B\x00\x00\x53\x01", 11));
  // The INDEXED file above also has 1000 bytes of records but counts 2 blocks; the SERIAL count is
  // 1, so the two types do not share one formula.
  EXPECT_EQ(lfh_get(reinterpret_cast<const uint8_t*>(ser.data())).block_count, 1u);

  // The 2000 given as record length comes out as a number of blocks: ceil(2000 / 512) is 4, while
  // the stored record length becomes 512.
  Create("PRG", FILE_PROGRAM, 0, 2000, 0 + 1);
  LocalFileHeader p = lfh_get(reinterpret_cast<const uint8_t*>(Read("PRG").data()));
  EXPECT_EQ(p.rec_len, 512u);  // record length = block size
  EXPECT_EQ(p.max_records, 1u);
  EXPECT_EQ(p.block_count, 4u);
}

TEST_F(LocalFixture, SortDirectBlockSizeFollowsKeyLength) {
  // Key 78 -> 512-byte blocks, 79 -> 1024, whatever the statement gave.
  for (auto [key, block] : {std::pair{78, 512}, std::pair{79, 1024}}) {
    std::string name = "K" + std::to_string(key);
    OpenFileState* s = State(name);
    s->file_type = FILE_SORT;
    s->key_len = static_cast<uint8_t>(key);
    s->rec_len = 20;
    s->max_records = 100;
    // Fits neither key length, so the create has to replace the size in the state rather than keep
    // it.
    s->block_size = 4096;
    Select(s);
    ASSERT_EQ(Op(CHAN_OP_CREATE), 0u);
    Op(CHAN_OP_CLOSE);
    std::string f = Read(name);
    const auto* b = reinterpret_cast<const uint8_t*>(f.data());
    EXPECT_EQ(lfh_get(b).block_size, block) << key;
    // Block 0 holds the file header and block 1 the index header. The size is asserted first
    // because kih_get reads at b + block, which a shorter file would not contain.
    ASSERT_GE(f.size(), 3u * block) << key;
    KeyedIndexHeader k = kih_get(b + block);
    EXPECT_EQ(k.type, 3u);
    EXPECT_EQ(k.next_free_node, 2u);
    EXPECT_EQ(k.marker, 'F');
    EXPECT_EQ(k.index_blocks, s->index_blocks);
    EXPECT_EQ(k.block_count, lfh_get(b).block_count);
  }
  // Key 10, record 20, 100 records: E = 14, C = 36, N = ceil(200/36) + 1 = 7;
  // 4 data blocks + 7 index blocks.
  OpenFileState* s = Create("SD", FILE_SORT, 10, 20, 100);
  // 36 entries of 14 bytes take 504 of a block's 512 bytes. Twice the 100 records over 36 is 5.6,
  // rounded up to 6, plus one is 7. The records take 2000 bytes, hence 4 data blocks.
  EXPECT_EQ(s->index_blocks, 7u);
  EXPECT_EQ(lfh_get(reinterpret_cast<const uint8_t*>(Read("SD").data())).block_count, 11u);
  // The new file opens as SORT/DIRECT with its geometry.
  OpenFileState* o = OpenFile("SD");
  ASSERT_NE(o, nullptr) << std::hex << g_io_status;
  EXPECT_EQ(g_cur_file_type, FILE_SORT);
  EXPECT_EQ(o->blocks, 11u);
  EXPECT_EQ(key_geometry_load(o).entries, 36u);
  EXPECT_EQ(g_cur_rec_index, 0xFFFFFFFFu);
  // A SORT/DIRECT index block of an unknown format without SIZ=: error 19.
  Op(CHAN_OP_END_OF_USE);
  Op(CHAN_OP_CLOSE);
  std::string f = Read("SD");
  // Byte 512 is the first byte of the index header. The file header stays valid, so the file is
  // still taken for SORT/DIRECT and it is the index that makes the open fail.
  f[512] = 9;
  Write("SD", f);
  EXPECT_EQ(OpenFile("SD"), nullptr);
  EXPECT_NE(g_io_status & ERRF_PROGRAM_FORMAT, 0u);
}

TEST_F(LocalFixture, KeyGeometryEdgeCases) {
  OpenFileState* s = State("G");
  // key_geometry_init takes no argument and works on the current file, so the state must be made
  // current before the first call.
  g_cur_file = s;
  s->key_len = 1;
  s->rec_len = 10;
  s->max_records = 100;
  s->block_size = 512;
  key_geometry_init();
  KeyGeometry g = key_geometry_load(s);
  EXPECT_EQ(g.entry_size, 5u);
  // 512 / 5 would give 102 entries; the expected 101 shows that a block does not give all its
  // bytes to entries. The 16-byte case below shows the same: 31, although 32 would fill the block
  // exactly.
  EXPECT_EQ(g.entries, 101u);
  s->key_len = 10;
  s->rec_len = 100;
  s->max_records = 1000000;
  key_geometry_init();
  g = key_geometry_load(s);
  EXPECT_EQ(g.rec_ptr, 3u);
  // Three bytes although the 64518 index blocks expected below would fit in two, so the pointer
  // width cannot be derived from that final count alone.
  EXPECT_EQ(g.node_ptr, 3u);
  EXPECT_EQ(g.entry_size, 16u);
  EXPECT_EQ(g.entries, 31u);
  // Same rule as for a small file: 2000000 / 31 is 64516.1, rounded up to 64517, plus one.
  EXPECT_EQ(s->index_blocks, 64518u);
  // A SORT file (record length 0) has no record pointers and no data blocks.
  s->rec_len = 0;
  key_geometry_init();
  EXPECT_EQ(key_geometry_load(s).rec_ptr, 0u);
  EXPECT_EQ(s->blocks, 0u);
}

TEST_F(LocalFixture, CreateFailuresLeaveNothingOpen) {
  FailAt(LOCAL_FAULT_CREATE, ENOSPC);
  OpenFileState* s = State("FULL");
  s->file_type = FILE_INDEXED;
  s->rec_len = 10;
  s->max_records = 10;
  Select(s);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_CREATE)), 15);
  EXPECT_FALSE(Exists("FULL"));
  // The header write fails: the state is left closed.
  FailAt(LOCAL_FAULT_WRITE, EIO);
  // Repeats the create on the same state and working context, so the failed first attempt must
  // have left both usable.
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_CREATE)), 103);
  EXPECT_EQ(s->data_handle, -1);
  // The fault stays armed until it is cleared, and the creates below have to write their headers.
  NoFaults();
  // Creating over an existing file cuts it back; with no free open-file
  // state that is error 16 (capacity), not a wrong error number.
  Create("OVER", FILE_INDEXED, 0, 10, 10);
  // Makes the state of OVER current again, open this time; the direct call of file_local_create
  // below works on that state.
  OpenFileState* o = OpenFile("OVER");
  ASSERT_NE(o, nullptr);
  g_fdt_free_head = nullptr;
  g_io_op_flags.bits = 0;
  g_stmt_opcode = local_stmt::INITFILE;
  EXPECT_FALSE(file_local_create());
  EXPECT_EQ(g_io_status, 0x40000040u);
  EXPECT_EQ(err_flags_to_basic(g_io_status), 16);
}

TEST_F(LocalFixture, RenameRewritesHeaderAndRollsBackOnFailure) {
  Create("OLD", FILE_INDEXED, 0, 10, 10);
  OpenFileState* s = OpenFile("OLD");
  ASSERT_NE(s, nullptr);
  // The rename takes its target from new_name in the state, so it has to be filled in before the
  // operation.
  std::snprintf(s->new_name, sizeof s->new_name, "NEWNAME");
  ASSERT_EQ(Op(CHAN_OP_RENAME), 0u);
  EXPECT_FALSE(Exists("OLD"));
  EXPECT_EQ(Read("NEWNAME").substr(0, 8), "NEWNAME ");
  EXPECT_STREQ(s->name, "NEWNAME");
  EXPECT_EQ(s->data_handle, -1);  // rename closes the file

  // The header write fails after the native rename: back to the old name
  // with the old header.
  std::string before = Read("NEWNAME");
  // The successful rename closed the file, so the next attempt needs a fresh open under the new
  // name.
  OpenFileState* t = OpenFile("NEWNAME");
  ASSERT_NE(t, nullptr);
  std::snprintf(t->new_name, sizeof t->new_name, "THIRD");
  FailAt(LOCAL_FAULT_WRITE, EIO);
  ErrorFlagWord st = Op(CHAN_OP_RENAME);
  EXPECT_NE(st & ERRF_FAILED, 0u);
  EXPECT_TRUE(Exists("NEWNAME"));
  EXPECT_FALSE(Exists("THIRD"));
  EXPECT_EQ(Read("NEWNAME"), before);
  EXPECT_STREQ(t->name, "NEWNAME");
  NoFaults();

  // An existing target is never replaced.
  Create("TAKEN", FILE_INDEXED, 0, 10, 10);
  std::string taken = Read("TAKEN");
  OpenFileState* u = OpenFile("NEWNAME");
  ASSERT_NE(u, nullptr);
  std::snprintf(u->new_name, sizeof u->new_name, "TAKEN");
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_RENAME)), 12);
  EXPECT_EQ(Read("TAKEN"), taken);
  EXPECT_TRUE(Exists("NEWNAME"));
}

TEST_F(LocalFixture, InitfileRebuildsUnlessHeldElsewhere) {
  Create("INI", FILE_INDEXED, 0, 10, 10);
  // A second task on its own channel keeps the file open, which is what must stop the INITFILE
  // below.
  OpenFileState* other = OpenFile("INI", /*task=*/5, /*channel=*/2);
  ASSERT_NE(other, nullptr);
  // The extra 100 bytes make a rebuild visible: they must survive the refused INITFILE and be gone
  // after the one that succeeds.
  std::string f = Read("INI") + std::string(100, 'x');
  Write("INI", f);
  OpenFileState* s = OpenFile("INI", 1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(err_flags_to_basic(Op(CHAN_OP_INITIALISE)), 32767);  // busy: error 0
  EXPECT_EQ(Read("INI"), f);
  EXPECT_EQ(s->data_handle, -1);
  EXPECT_EQ(s->in_use, 0u);
  // The other task goes away: INITFILE cuts the file back to its header.
  Select(other, 2);
  Op(CHAN_OP_END_OF_USE);
  Op(CHAN_OP_CLOSE);
  // The refused INITFILE closed its state as well, so the second try has to open the file again.
  OpenFileState* again = OpenFile("INI", 1, 1);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(Op(CHAN_OP_INITIALISE), 0u);
  EXPECT_EQ(Read("INI"), f.substr(0, LFH_SIZE));
  // A SORT/DIRECT file gets its empty index back, byte for byte.
  Create("SD", FILE_SORT, 6, 30, 40);
  const std::string fresh = Read("SD");
  Write("SD", fresh + std::string(700, 'z'));
  std::string damaged = Read("SD");
  // Key length 6 gives 512-byte blocks, so the index header starts at 512. The file must still
  // open with this wrong count, and INITFILE must restore the count as well as cut off the 700
  // bytes.
  damaged[512 + 36] = 9;  // record count in the index header
  Write("SD", damaged);
  OpenFileState* sd = OpenFile("SD");
  ASSERT_NE(sd, nullptr);
  ASSERT_EQ(Op(CHAN_OP_INITIALISE), 0u);
  EXPECT_EQ(Read("SD"), fresh);
}

TEST_F(LocalFixture, ProbeTellsTheTypeAndLeavesTheChannelAlone) {
  Create("IDX", FILE_INDEXED, 0, 10, 10);
  Create("PRG", FILE_PROGRAM, 0, 512, 1);
  Write("TINY", "0123456789");
  OpenFileState* s = OpenFile("IDX");
  ASSERT_NE(s, nullptr);
  // Taken while a file is open on the channel, so the byte comparison after the probes would show
  // a change to a context in use.
  ChannelContext before = g_cur_chan_ctx;
  EXPECT_EQ(file_probe_type(Path("IDX").c_str()), FILE_INDEXED);
  EXPECT_EQ(file_probe_type(Path("PRG").c_str()), FILE_PROGRAM);
  // Ten bytes are fewer than the 26 of a header, so the probe must settle on an OS file without a
  // full header to read.
  EXPECT_EQ(file_probe_type(Path("TINY").c_str()), FILE_OS);
  EXPECT_EQ(file_probe_type(Path("MISSING").c_str()), -1);
  EXPECT_EQ(std::memcmp(&before, &g_cur_chan_ctx, sizeof before), 0);
  // The missing file was reported through the return value -1 alone; no error may remain in the
  // status word.
  EXPECT_EQ(g_io_status, 0u);
}

TEST_F(LocalFixture, OffsetRule) {
  OpenFileState* s = State("O");
  g_cur_file = s;
  s->block_size = 1024;
  s->file_type = FILE_SORT;
  g_io_op_flags.bits = 0;
  // With 1 as second argument the position counts blocks, and the header takes a whole block of a
  // SORT file: 3 * 1024 + 1024 is 4096. With 2, below, it counts bytes: 7 + 1024 is 1031.
  EXPECT_EQ(file_local_offset(3, 1), 3u * 1024 + 1024);
  EXPECT_EQ(file_local_offset(7, 2), 7u + 1024);
  s->file_type = FILE_INDEXED;
  // An INDEXED file is shifted by the 26 header bytes only, not by a block, so byte 7 of the data
  // lies at 33.
  EXPECT_EQ(file_local_offset(7, 2), 7u + 26);
  // With this flag the header shift is dropped and positions count from the start of the file:
  // block 3 is at 3072 and byte 9 at 9.
  g_io_op_flags.bits = OPMOD_NO_HEADER;
  EXPECT_EQ(file_local_offset(3, 1), 3u * 1024);
  EXPECT_EQ(file_local_offset(9, 5), 9u);
  // The flags are global and outlive the test, so the header shift is put back in force here.
  g_io_op_flags.bits = 0;
}

}  // namespace
