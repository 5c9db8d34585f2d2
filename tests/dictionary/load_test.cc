// Loading and including formats: record initialisation, the validity table
// of definitions, include and delete, and damaged dictionaries.
#include "tests/dictionary/dict_fixture.h"

namespace {

// Loads formats from small dictionaries written as text and checks the resulting blocks in the
// format table. Dictionary builds the file, Format includes a format or, with 3 as its second
// argument, deletes it, and BlockOf gives the block number that Assign, Fetch and Record then work
// on. A block can hold a global (#) and a local (%) variant with separate records but one state,
// so deleting one must not disturb the other. The last test checks that a failed load leaves the
// session as it found it.
class Load : public DictSession {};

// The initial bytes of one occurrence per storage form.
TEST_F(Load, InitialisationTableByteForByte) {
  Dictionary(R"(file direct 256
format INIT
  name TEXT length=3
  name TXT1 length=3 scale=2
  name S3 length=3 storage=3 scale=1
  name S6 length=2 storage=6 scale=1
  name S7 length=3 storage=7 scale=1
  name S10 length=2 storage=10 scale=1
  name S11 length=2 storage=11 scale=1
  name S13 length=3 storage=13 scale=1
  name S14 length=3 storage=14 scale=1
  name S15 length=3 storage=15 scale=1
  name D5 length=4 type=5
  name ARR length=2 storage=14 scale=1 occurs=2
end
)");
  ASSERT_EQ(Format("#INIT"), 0);
  const uint8_t b = BlockOf("INIT");
  std::string s7;
  // Field 5 is checked through its fetched value, because the expected string below copies its
  // three bytes, at offset 11, from the record itself.
  EXPECT_EQ(Fetch(b, 5, &s7), 0);
  EXPECT_EQ(s7, "#0");
  const std::string want = std::string("   ") + "  0" + std::string(3, '\0') + "\x01\x01" + Record(b).substr(11, 3) +
                           std::string("\0\x0C\0\x0F", 4) + "000" + "+00" + "00+" + std::string("\x80\0\0\0", 4) + "+0+0";
  EXPECT_EQ(Record(b), want);
  EXPECT_EQ(dict_format_by_number(b)->state[0], 2);
}

TEST_F(Load, DefinitionValidityTable) {
  struct Case {
    int length, scale, storage, type_code;
    uint32_t offset, occurrences, record;
    int valid;  // 0 valid, 1 invalid
  };
  // Most rows sit on either side of a limit. A 4-byte field at offset 1 needs 5 bytes and fails in
  // a record of 4. Length 16 passes and 17 fails even though the record has room for it, so there
  // the length itself is refused.
  const Case cases[] = {
      {4, 0, 0, 0, 0, 1, 4, 0},     {4, 0, 0, 0, 1, 1, 4, 1},    {4, 0, 0, 0, 0, 2, 8, 0},
      {4, 0, 0, 0, 1, 2, 8, 1},     {6, 0, 0, 2, 0, 1, 6, 0},    {6, 3, 0, 2, 0, 1, 6, 1},
      {4, 1, 4, 8, 0, 1, 4, 0},     {4, 0, 0, 8, 0, 1, 4, 1},    {1, 3, 0, 0, 0, 1, 9, 1},
      {16, 15, 0, 0, 0, 1, 16, 0},  {17, 1, 0, 0, 0, 1, 17, 1},  {2, 3, 3, 0, 0, 1, 9, 0},
      {8, 15, 3, 0, 0, 1, 9, 0},    {9, 1, 3, 0, 0, 1, 9, 1},    {4, 1, 8, 0, 0, 1, 9, 0},
      {5, 1, 8, 0, 0, 1, 9, 1},     {8, 1, 9, 0, 0, 1, 9, 0},    {10, 15, 7, 0, 0, 1, 10, 0},
      {1, 0, 7, 0, 0, 1, 9, 1},     {6, 13, 6, 0, 0, 1, 9, 0},   {7, 1, 6, 0, 0, 1, 9, 1},
      {2, 2, 14, 0, 0, 1, 9, 0},    {2, 3, 14, 0, 0, 1, 9, 1},   {1, 1, 15, 0, 0, 1, 9, 1},
  };
  for (const Case& c : cases) {
    // The record length goes first in the call, although it is the last number before the verdict
    // in each row.
    EXPECT_EQ(dict_check_dataname_def(c.record, c.length, c.scale, c.storage, c.type_code, c.offset, c.occurrences),
              c.valid)
        << "L" << c.length << " s" << c.scale << " t" << c.storage << " k" << c.type_code;
  }
}

TEST_F(Load, IncludeDeleteAndIncludeAgain) {
  Dictionary("file direct 256\nformat A\n  name X length=3\nend\nformat B\n  name X length=3\nend\n");
  ASSERT_EQ(Format("#A"), 0);
  ASSERT_EQ(Format("#B"), 0);
  const uint8_t a = BlockOf("A");
  ASSERT_EQ(Assign(a, 1, "ABC"), 0);
  // A second include by the same program initialises the record again.
  ASSERT_EQ(Format("#A"), 0);
  EXPECT_EQ(BlockOf("A"), a);
  std::string v;
  ASSERT_EQ(Fetch(a, 1, &v), 0);
  EXPECT_EQ(v, "   ");
  // FORMATDELETE frees the block; the next include takes its number.
  ASSERT_EQ(Format("#A", 3), 0);
  EXPECT_EQ(dict_format_by_number(a)->state[0], 4);
  EXPECT_EQ(dict_format_by_number(a)->sec[0], nullptr);
  // Deleting a format that is no longer included raises 162.
  EXPECT_EQ(Format("#A", 3), 162);
  ASSERT_EQ(Format("#B", 3), 0);
  // Both blocks are free by now, and B takes the number A had rather than its own former one.
  ASSERT_EQ(Format("#B"), 0);
  EXPECT_EQ(BlockOf("B"), a);
  // Both variants of one format, each with its own record.
  ASSERT_EQ(Format("%B"), 0);
  EXPECT_EQ(Assign(a, 1, "GLO"), 0);
  // The stack is emptied first, so the reference and its value are the only cells the evaluation
  // works on.
  g_vstack_top = g_vstack_base;
  EXPECT_EQ(Raised([&] {
              // FREF_LOCAL directs the assignment to the % variant. The value goes into the cell
              // just below the reference, and the evaluation starts from that cell.
              ValueCell* top = PushRef(a, 1, 0, FREF_TARGET | FREF_LOCAL);
              --top;
              val_set_string(top, "LOC", 3);
              dict_eval_dataname(top);
            }),
            0);
  EXPECT_EQ(Record(a, 0), "GLO");
  EXPECT_EQ(Record(a, 1), "LOC");
  EXPECT_EQ(dict_format_by_number(a)->users, FUSE_GLOBAL_PROGRAM | FUSE_LOCAL_PROGRAM);
  ASSERT_EQ(Format("#B", 3), 0);
  EXPECT_EQ(Record(a, 1), "LOC");
  // State 6 rather than 4: the global variant is gone, but the local one keeps the block in use.
  EXPECT_EQ(dict_format_by_number(a)->state[0], 6);
}

// Each damaged dictionary is refused with 169; the file is closed, the
// block given back and the caller's channel current again.
TEST_F(Load, DamagedDictionaries) {
  struct Case {
    const char* name;
    const char* table;
  };
  // Each table entry is a line added to a format that is otherwise sound. For example, 300
  // occurrences of 255 bytes make 76500, beyond the 65535 limit.
  const Case cases[] = {
      {"no attributes", "omit A"},
      {"no names", "omit N"},
      {"count past the section", "damage attr-count 9"},
      {"total past the record", "damage attr-total 300"},
      {"names total short", "damage names-total 20"},
      {"attribute width 12", "damage attr-width 12"},
      {"names width 19", "damage names-width 19"},
      {"item list past its section", "items 00000005AB"},
      {"list-0 item cut short", "list 0 FE0100"},
      {"default past its list", "list 3 000105414243"},
      {"field past the record", "name Y length=4 start=250"},
      {"record above 65535", "name Z length=255 occurs=300"},
      {"occurrence count missing", "name Q length=2 occurs=2\n  list 0 -"},
      {"bad head", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new format table, which is why the checks below can look at block
    // 0.
    dict_session_reset();
    ASSERT_TRUE(dict_format_table_init());
    std::string t = std::string("file direct 128\nformat BAD\n  name A length=4 occurs=2\n  name B length=3\n  ") +
                    c.table + "\nend\n";
    // This case is picked by its name and replaces the whole dictionary. Under another name its
    // empty table entry would leave the format undamaged.
    if (std::string(c.name) == "bad head") {
      // The attribute section's record without its FF FF marker.
      t = "file direct 128\nformat BAD\n  name A length=4\n  omit A\nend\n"
          "raw 4642414420202020204131 0000464100001100\n";
    }
    Dictionary(t);
    EXPECT_EQ(Format("#BAD"), 169);
    EXPECT_FALSE(g_qkdbd_open);
    EXPECT_EQ(g_channel_no, 0);
    EXPECT_EQ(BlockOf("BAD"), 0);
    EXPECT_TRUE(dict_state_free(g_format_table[0]->state[0]));
    // Sections read before the damage was noticed must be released as well, not just the block
    // marked free.
    EXPECT_EQ(g_format_table[0]->sec[FSEC_ATTRIBUTES], nullptr);
    chan_close_all();
  }
}

}  // namespace
