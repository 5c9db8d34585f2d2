// READ, WRITE, EXTRACT, FIND and REMOVE of a program on a SORT/DIRECT file
// opened on a channel through the name resolution and the disk search: the
// statements reach the keyed index through the I/O verbs and the local
// driver.
#include "files/local_check.h"
#include "engines/keyindex/local_format.h"
#include "tests/interpreter/call_level_fixture.h"

namespace {

class KeyedStatements : public CallFiles {
 protected:
  // An empty SORT/DIRECT file: key 4, records of 20 bytes, at most 10
  // (512-byte blocks, two index blocks).
  void MakeDirect(const std::string& name) {
    std::string bytes(3 * 512, '\0');
    LocalFileHeader h{};
    std::memset(h.name, ' ', sizeof h.name);
    std::memcpy(h.name, name.data(), name.size());
    h.type = 2;
    h.key_len = 4;
    h.rec_len = 20;
    h.max_records = 10;
    h.block_size = 512;
    h.block_count = 3;
    lfh_put(reinterpret_cast<uint8_t*>(bytes.data()), h);
    KeyedIndexHeader k{};
    k.type = KIH_TYPE_CLASSIC;
    k.key_len = 4;
    k.rec_len = 20;
    k.max_records = 10;
    k.next_free_node = 2;
    k.block_size = 512;
    k.block_count = 3;
    k.index_blocks = 2;
    k.marker = KIH_MARKER_F;
    kih_put(reinterpret_cast<uint8_t*>(bytes.data()) + 512, k);
    WriteFile(name, bytes);
  }
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(dir_ + "/" + name, std::ios::binary);
    out << bytes;
  }
  // Opens name on channel 1 the way OPEN will: resolve, then search the disks.
  void OpenChannel(const std::string& name, uint32_t channel = 1) {
    g_channel_no = channel;
    ValueCell* c = g_vstack_base - 1;
    val_set_string(c, name.data(), static_cast<uint32_t>(name.size()));
    int r = file_resolve(c, -1);
    ASSERT_FALSE(g_result_is_error);
    ASSERT_EQ(file_find_on_disks(r == 1 ? 2 : 1), 0);
  }
};

TEST_F(KeyedStatements, ReadWriteExtractAndFindGoThroughTheIndex) {
  MakeDirect("KF");
  OpenChannel("KF");
  Program({"10 WRITE (1,KEY=\"B\")\"bee\"",
           "20 WRITE (1,KEY=\"A\")\"ay\"",
           "30 WRITE (1,KEY=\"C\")\"sea\"",
           "40 READ (1,KEY=\"A\")X$",
           "50 READ (1)Y$",
           "60 EXTRACT (1,KEY=\"C\")Z$",
           "70 WRITE (1)\"SEA\"",
           "80 READ (1,KEY=\"C\")W$",
           "90 FIND (1,KEY=\"Q\",DOM=110)V$",
           "100 V$=\"found\"",
           "110 READ (1,KEY=\"B\")U$",
           "120 READ (1,END=140)T$",
           "130 READ (1,END=140)T$",
           "135 T$=\"no end\"",
           "140 WRITE (1,KEY=\"A\",DOM=160)\"x\"",
           "150 D$=\"no dom\"",
           "160 END"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_line_no;
  EXPECT_EQ(StrVar("X$"), "ay");
  EXPECT_EQ(StrVar("Y$"), "bee");
  EXPECT_EQ(StrVar("Z$"), "sea");
  EXPECT_EQ(StrVar("W$"), "SEA");
  EXPECT_EQ(StrVar("V$"), "<none>");
  EXPECT_EQ(StrVar("U$"), "bee");
  EXPECT_EQ(StrVar("T$"), "SEA");
  EXPECT_EQ(StrVar("D$"), "<none>");
  CheckReport report;
  ASSERT_TRUE(file_check_path((dir_ + "/KF").c_str(), report));
  EXPECT_TRUE(report.findings.empty());
  EXPECT_EQ(report.keys, 3u);
}

// REMOVE takes KEY=, else the current key an EXTRACT left; the key removed
// with the current key is no longer current.
TEST_F(KeyedStatements, RemoveByKeyOrByTheCurrentKey) {
  MakeDirect("KF");
  OpenChannel("KF");
  Program({"10 WRITE (1,KEY=\"A\")\"ay\"",
           "20 WRITE (1,KEY=\"BB\")\"bee\"",
           "30 WRITE (1,KEY=\"C\")\"sea\"",
           "40 EXTRACT (1,KEY=\"BB\")X$",
           "50 REMOVE (1)",
           "60 REMOVE (1,ERR=200)",
           "70 REMOVE (1,KEY=\"ABCDE\",ERR=210)",
           "80 REMOVE (1,KEY=\"A\")",
           "90 REMOVE (1,IND=0,ERR=220)",
           "100 REMOVE (1,KEY=\"A\",DOM=120)",
           "110 D$=\"no dom\"",
           "120 READ (1,KEY=\"BB\",DOM=140)Y$",
           "130 Y$=\"still there\"",
           "140 READ (1,KEY=\"C\")Z$",
           "150 END",
           "200 E1=ERR",
           "205 GOTO 70",
           "210 E2=ERR",
           "215 GOTO 80",
           "220 E3=ERR",
           "225 GOTO 100"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_line_no;
  EXPECT_EQ(StrVar("X$"), "bee");
  EXPECT_EQ(NumInt("E1"), 13);  // no current key after the removal
  EXPECT_EQ(NumInt("E2"), 46);  // one byte over the key length
  EXPECT_EQ(NumInt("E3"), 13);  // IND= on a channel without a dictionary link
  EXPECT_EQ(StrVar("D$"), "<none>");
  EXPECT_EQ(StrVar("Y$"), "<none>");
  EXPECT_EQ(StrVar("Z$"), "sea");
  CheckReport report;
  ASSERT_TRUE(file_check_path((dir_ + "/KF").c_str(), report));
  EXPECT_TRUE(report.findings.empty());
  EXPECT_EQ(report.keys, 1u);
}

TEST_F(KeyedStatements, RemoveWithoutAnyKeyAndOnAKeylessFile) {
  Program({"10 INDEXED \"IX\",10,20", "20 END"});
  ASSERT_EQ(RunProgram(), 0) << output();
  MakeDirect("KF");
  OpenChannel("KF");
  Program({"10 REMOVE (1,ERR=100)", "20 END", "100 E1=ERR"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_line_no;
  EXPECT_EQ(NumInt("E1"), 13);
  OpenChannel("IX", 2);
  Program({"10 REMOVE (2,KEY=\"A\",ERR=100)", "20 END", "100 E1=ERR"});
  EXPECT_EQ(RunProgram(), 0) << output() << " line " << g_line_no;
  EXPECT_EQ(NumInt("E1"), 17);
}

}  // namespace
