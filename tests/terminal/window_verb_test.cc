// The WINDOW statements as the compiler leaves them: each of the 33
// keywords, run as a program line, sends its exact WindowCommandPacket to
// a fake windowed terminal on channel 0; the option strings' records and
// errors; WINDOWATTR and WINDOWCOLOR operands; WINDOWGETINFO's array.
#include <string>
#include <vector>

#include "terminal/term_output.h"
#include "terminal/window_verb.h"
#include "tests/terminal/window_session.h"

namespace {

// These three globals are the only link between the driver, which takes no arguments, and the
// tests. They outlive a test, so SetUp empties them each time.
std::string g_packet;   // what the fake terminal was sent
std::string g_answer;   // what it writes back from byte 0 (empty: nothing)
// Counts the packets received, so that a statement that sends nothing can be told from one that
// sends something.
int g_packets = 0;

// Stands in for the terminal's driver: it records the request, optionally overwrites the I/O
// buffer with a prepared answer, and reports through g_io_status. Unlike a real window it draws
// nothing, so the tests see exactly the bytes a statement produced.
void fake_window_terminal() {
  // The failure status is set first and cleared only at the end, so an operation other than the
  // window one returns as failed and leaves g_packet and g_packets as they were.
  g_io_status = ERRF_FAILED | ERRF_PARAMETER;
  if (g_io_op != CHAN_OP_TERM_WINDOW) return;
  // The first two bytes hold a big-endian count of the bytes that follow them, hence the added 2.
  // WINDOWPUSH without options says 9 and is 11 bytes long.
  const uint32_t n = 2u + static_cast<uint32_t>(g_io_buffer[0] << 8 | g_io_buffer[1]);
  g_packet.assign(reinterpret_cast<const char*>(g_io_buffer), n);
  ++g_packets;
  if (!g_answer.empty()) std::memcpy(g_io_buffer, g_answer.data(), g_answer.size());
  g_io_status = 0;
}

// Builds the string byte by byte because packets contain zero bytes, which would end a string made
// from a plain literal. Values above 127, such as 0xFF, are narrowed to one char.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A group-0 packet of this sub-command byte and operands.
std::string packet(int sub, const std::string& operands) {
  // The fixed head is 11 bytes, and the count leaves out the first length word, so 9 remain before
  // the operands. The same count goes into both length words: with the four bytes of W1 it is 13.
  const int n = 9 + static_cast<int>(operands.size());
  return bytes({n >> 8, n & 0xFF, 0x1B, 'W', 'I', 1, n >> 8, n & 0xFF, 2, 0, sub}) + operands;
}

// Packets are compared as hexadecimal text so that a failed expectation prints control and zero
// bytes legibly. The buffer holds two digits, a blank and the closing zero.
std::string hex(const std::string& s) {
  std::string out;
  char h[4];
  for (unsigned char c : s) {
    std::snprintf(h, sizeof h, "%02X ", c);
    out += h;
  }
  return out;
}

// Puts the fake terminal on channel 0 and turns one statement into the packet it sends. The
// statements go through the whole path from source text to driver call, so a wrong operand shows
// up either as different bytes or as an error number.
class WindowVerb : public WindowSession {
 protected:
  void SetUp() override {
    WindowSession::SetUp();
    terminal_.device_class = DEVCLASS_TERMINAL;
    std::memcpy(terminal_.name, "T0", 2);
    terminal_.window_mode = 1;
    terminal_.driver = fake_window_terminal;
    AttachChannel0(&terminal_, fake_window_terminal);
    g_packet.clear();
    g_answer.clear();
    g_packets = 0;
    // Colour words start from the terminal's current colour.
    g_term_colour_fg = 0x0F;
    // Foreground 15 on background 0 is the starting point for the INITCOLOR cases. RED alone
    // replaces the low half and keeps the background, giving 0C; WHITE+BACKGR+BLUE sets the low
    // half to F and the high half to 9, giving 9F.
    g_term_colour_bg = 0;
  }
  // The channel block points at terminal_, a member of this fixture, so it is detached before the
  // fixture goes away.
  void TearDown() override {
    DetachChannel0();
    WindowSession::TearDown();
  }
  // One WINDOW statement (line 10): its packet, or "!error".
  std::string Packet(const std::string& statement) {
    // Without this a statement that sends nothing would return the packet of the statement before
    // it.
    g_packet.clear();
    const int e = Run({"10 " + statement});
    // The mark cannot be confused with a packet here: the packets in these tests are shorter than
    // 256 bytes, so they begin with a zero byte.
    if (e != 0) return "!" + std::to_string(e);
    return g_packet;
  }
  DeviceEntry terminal_{};
};

// A name record: tag 4, the length, then the characters. The same record serves for a NAME= option
// and for a window name given as an operand.
const std::string W1 = bytes({4, 2, 'W', '1'});

// The table fixes the byte layout for each statement. Numbers are big-endian words, negative ones
// in two's complement: -2 is FF FE and 50000 is C3 50. Where a keyword such as ALL, UP or CREATE
// selects the form, bit 80 is set in the sub-command byte and the keyword's code comes first, so
// WINDOWDELETE is 1 with a name but 81 with ALL.
TEST_F(WindowVerb, EveryKeywordSendsItsPacket) {
  // A contents image of one text map of two cells.
  const std::string image = bytes({0, 1, 0, 2, 0, 0, 'h', 'i'});
  // In a packet the image follows its own length word, here 8. The literal $0001000200006869$ in
  // the statements is these same eight bytes.
  const std::string image_str = bytes({0, 8}) + image;
  struct Case {
    const char* statement;
    std::string want;
  } cases[] = {
      {"WINDOWCREATE (10,5,2,3)\"BORDER=LG\"", packet(0, bytes({0, 10, 0, 5, 0, 2, 0, 3, 0, 1}))},
      {"WINDOWDELETE (ALL)", packet(0x81, bytes({2}))},
      {"WINDOWDELETE (ALLCLEAR)", packet(0x81, bytes({12}))},
      {"WINDOWDELETE (\"W1\")", packet(1, W1)},
      {"WINDOWSELECT (\"W1\")", packet(2, W1)},
      {"WINDOWSELECT (NOUPDATE,\"W1\")", packet(0x82, bytes({10}) + W1)},
      {"WINDOWPUSH", packet(3, "")},
      {"WINDOWPUSH \"NAME=W1\"", packet(3, W1)},
      {"WINDOWPOP", packet(4, "")},
      {"WINDOWMOVE (3,4)\"NAME=W1\"", packet(5, bytes({0, 3, 0, 4}) + W1)},
      {"WINDOWSAVE (\"W1\")", packet(6, W1)},
      {"WINDOWSAVE (POP,\"W1\")", packet(0x86, bytes({16}) + W1)},
      {"WINDOWWRAP (ON)", packet(0x87, bytes({1}))},
      {"WINDOWWRAP (NO)", packet(0x87, bytes({0}))},
      {"WINDOWFKEYS (\"AB\")\"NAME=W1\"", packet(8, W1 + bytes({0, 'A', 'B'}))},
      {"WINDOWSHAPE (BOX,4,3,1,2)\"BORDER=NONE\"", packet(0x89, bytes({5, 0, 4, 0, 3, 0, 1, 0, 2, 0, 0}))},
      {"WINDOWSHAPE (LINE,VERTICAL,1,2,5)", packet(0x89, bytes({13, 0, 15, 0, 1, 0, 2, 0, 5}))},
      {"WINDOWRESIZE (20,10)\"UPDOWN=UP\",\"LEFTRIGHT=RIGHT\"", packet(10, bytes({0, 20, 0, 10, 17, 13, 18, 6}))},
      {"WINDOWSCROLL (UP,2)", packet(0x8B, bytes({6, 0, 2}))},
      {"WINDOWSCROLL (LEFT,-2)", packet(0x8B, bytes({8, 0xFF, 0xFE}))},
      {"WINDOWSCROLL (RIGHT)", packet(0x8B, bytes({9}))},
      {"WINDOWSCROLL (OFF)", packet(0x8B, bytes({0}))},
      {"WINDOWREFRESH", packet(12, "")},
      {"WINDOWRESTORE (\"W1\")", packet(13, W1)},
      {"WINDOWIOREGION (CREATE,5,4,1,1)", packet(0x8E, bytes({3, 0, 5, 0, 4, 0, 1, 0, 1}))},
      {"WINDOWIOREGION (DELETE)", packet(0x8E, bytes({4}))},
      {"WINDOWPANEL (CREATE,5,4,1,1,\"W1\")\"BORDER=LG\"",
       packet(0x8F, bytes({3, 0, 5, 0, 4, 0, 1, 0, 1}) + W1 + bytes({0, 1}))},
      {"WINDOWPANEL (DELETE,\"W1\")", packet(0x8F, bytes({4}) + W1)},
      {"WINDOWPANEL (SELECT,\"W1\")", packet(0x8F, bytes({11}) + W1)},
      {"WINDOWPANEL (OFF)", packet(0x8F, bytes({0}))},
      {"WINDOWPUT ($0001000200006869$)", packet(16, bytes({0}) + image_str)},
      {"WINDOWPUKE ($0001000200006869$)\"NAME=W1\"", packet(16, bytes({1}) + W1 + image_str)},
      {"WINDOWSWAP", packet(17, "")},
      {"WINDOWATTR (3)", packet(18, bytes({3}))},
      {"WINDOWPUTTEXT (\"AB\")", packet(19, bytes({0, 2, 'A', 'B'}))},
      {"WINDOWPUTTEXTROW (-1,\"AB\")", packet(20, bytes({0xFF, 0xFF, 0, 2, 'A', 'B'}))},
      {"WINDOWPUTTEXTCHAR (5,2,-3,\"AB\")", packet(21, bytes({0, 5, 0, 2, 0xFF, 0xFD, 0, 2, 'A', 'B'}))},
      {"WINDOWPUTATTR (\"AB\")", packet(22, bytes({0, 2, 'A', 'B'}))},
      {"WINDOWPUTATTRROW (-3,\"AB\")", packet(23, bytes({0xFF, 0xFD, 0, 2, 'A', 'B'}))},
      {"WINDOWPUTATTRCHAR (-1,-2,-4,\"AB\")",
       packet(24, bytes({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFC, 0, 2, 'A', 'B'}))},
      {"WINDOWPUTCOLOR (\"AB\")", packet(25, bytes({0, 2, 'A', 'B'}))},
      {"WINDOWPUTCOLORROW (1000,\"AB\")", packet(26, bytes({0x03, 0xE8, 0, 2, 'A', 'B'}))},
      {"WINDOWPUTCOLORCHAR (1,2,50000,\"AB\")", packet(27, bytes({0, 1, 0, 2, 0xC3, 0x50, 0, 2, 'A', 'B'}))},
      {"WINDOWPUTROW (1,$0001000200006869$)", packet(28, bytes({0, 1}) + image_str)},
      {"WINDOWPUTCHAR (1,2,3,$0001000200006869$)", packet(29, bytes({0, 1, 0, 2, 0, 3}) + image_str)},
      {"WINDOWCOLOR (31)", packet(31, bytes({31}))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(Packet(c.statement)), hex(c.want)) << c.statement;
    // Channel 0 is released again.
    EXPECT_EQ(g_cur_device, nullptr) << c.statement;
  }
}

// The answer: 9 + 138 in both length words, the record from byte 11.
class WindowGetInfo : public WindowVerb {
 protected:
  void SetUp() override {
    // The base SetUp empties g_answer, so the answer must be built after it.
    WindowVerb::SetUp();
    info_.assign(138, '\0');
    // Repeating letters make a field's text tell its offset: offset 30 reads E, because 30 modulo
    // 26 is 4.
    for (int i = 0; i < 138; ++i) info_[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);
    const int n = 9 + 138;
    g_answer = bytes({n >> 8, n & 0xFF, 0x1B, 'W', 'I', 1, n >> 8, n & 0xFF, 2, 0, 30}) + info_;
  }
  std::string info_;
};

TEST_F(WindowGetInfo, UndimensionedArrayGetsElementsZeroTo25) {
  ASSERT_EQ(Run({"10 WINDOWGETINFO (A$[ALL])\"NAME=W1\"", "20 B$=A$[25]", "30 C$=A$[1]", "40 D$=A$[0]"}), 0);
  EXPECT_EQ(hex(g_packet), hex(packet(30, W1)));
  // Element 25 takes 64 bytes from offset 73 of the record, so it ends at offset 136.
  EXPECT_EQ(StrVar("B$"), info_.substr(73, 64));
  // The record's first field goes to element 1; element 0 is kept for a summary of what was
  // filled.
  EXPECT_EQ(StrVar("C$"), info_.substr(0, 8));
  // The first two bytes give the highest element filled, 25. The third is 80 here and 0 in the
  // test where the array ends at element 9.
  EXPECT_EQ(hex(StrVar("D$")), hex(bytes({0, 25, 0x80})));
}

TEST_F(WindowGetInfo, TenElementsFillZeroToNine) {
  ASSERT_EQ(Run({"5 DIM G$[9]", "10 WINDOWGETINFO (G$[ALL])", "20 D$=G$[0]", "30 E$=G$[9]"}), 0);
  EXPECT_EQ(hex(StrVar("D$")), hex(bytes({0, 9, 0})));
  // The sum is the widths of elements 1 to 8, which is 30, so element 9 is the two bytes EF.
  EXPECT_EQ(StrVar("E$"), info_.substr(8 + 4 + 4 + 4 + 2 + 2 + 4 + 2, 2));
}

TEST_F(WindowGetInfo, ThirtyElementsFillOnly26) {
  // Element 26 is set beforehand to show that elements past 25 keep their values.
  ASSERT_EQ(Run({"5 DIM H$[29]", "6 H$[26]=\"keep\"", "10 WINDOWGETINFO (H$[ALL])", "20 D$=H$[0]", "30 E$=H$[26]"}),
            0);
  EXPECT_EQ(hex(StrVar("D$")), hex(bytes({0, 25, 0x80})));
  EXPECT_EQ(StrVar("E$"), "keep");
}

TEST_F(WindowVerb, AttrAndColorOperands) {
  struct Case {
    const char* statement;
    std::string want;  // the packet's operands, or "!error", or "none"
  } cases[] = {
      {"WINDOWATTR ($0F$)", bytes({15})},
      {"WINDOWATTR (16)", "!73"},
      {"WINDOWATTR (\"AB\")", "!41"},
      {"WINDOWATTR (\"\")", "none"},
      {"WINDOWCOLOR (\"\")", "none"},
      {"WINDOWCOLOR (\"A\")", "A"},
      {"WINDOWCOLOR (256)", "!41"},
      {"WINDOWCOLOR (1.5)", "!17"},
  };
  for (const Case& c : cases) {
    // The count must start at zero for each case, since the "none" cases are judged by it.
    g_packets = 0;
    const std::string got = Packet(c.statement);
    if (c.want == "none") {
      EXPECT_EQ(g_packets, 0) << c.statement;
    } else if (c.want[0] == '!') {
      EXPECT_EQ(got, c.want) << c.statement;
    } else {
      // The 11 bytes of the head are dropped, leaving the operands.
      EXPECT_EQ(hex(got.substr(11)), hex(c.want)) << c.statement;
    }
  }
}

// Option strings on WINDOWCREATE (1,1,0,0): the records after the numbers,
// or the error.
TEST_F(WindowVerb, OptionStrings) {
  const std::string numbers = bytes({0, 1, 0, 1, 0, 0, 0, 0});
  // Each option becomes a tag byte and its value, in the order written. SEP= changes the separator
  // and leaves no record, which is why the bar in TITLE=A|B stays part of the title. A name loses
  // its trailing blanks but keeps its leading ones.
  struct Case {
    std::string options;  // the source text after the parenthesis
    std::string want;     // records, or "!error"
  } cases[] = {
      {"\"SEP=;BORDER=LG;TITLE=A|B\"", bytes({0, 1, 2, 3, 'A', '|', 'B'})},
      {"\"BORDER=CHAR *\"", bytes({0, 2, '*'})},
      {"\"BORDER=CHAR\"", "!82"},
      {"\"BORDER=CHAR  *\"", "!82"},
      {"\"BORDER=CHAR \"+$01$", "!83"},
      {"\"BORDER=FORMAT 3\"", bytes({0, 4, 3})},
      {"\"BORDER=FORMAT X\"", "!20"},
      {"\"INITCOLOR=WHITE+BACKGR+BLUE\"", bytes({7, 0x9F})},
      {"\"INITCOLOR=RED\"", bytes({7, 0x0C})},
      {"\"INITCOLOR=RED+ON\"", "!85"},
      {"\"INITCOLOR=RED+XX\"", "!79"},
      {"\"INITCOLOR=200\"", bytes({7, 200})},
      {"\"BORDERATR=RV+BL\"", bytes({1, 0x06})},
      {"\"BORDERATR=NV+RV\"", "!84"},
      {"\"BORDERATR=BG+FG\"", "!84"},
      {"\"BORDERATR=RV+RV\"", "!84"},
      {"\"BORDERATR=RV BL\"", "!84"},
      {"\"BORDERATR=RV+\"", "!84"},
      {"\"BORDERATR=RV+XY\"", "!84"},
      {"\"BORDERATR=RED\"", "!85"},
      {"\"BORDERATR=1\"", bytes({1, 0x11})},
      {"\"SELECTATR=10\"", bytes({21, 0x0E})},
      {"\"INITATR=16\"", "!73"},
      {"\"INITATR=1X\"", "!82"},
      {"\"PANELCOUNT=15\"", bytes({19, 15})},
      {"\"PANELCOUNT=16\"", "!77"},
      {"\"PANELCOUNT=NONE\"", "!82"},
      {"\"TITLEAT=CENTER\",\"WRAP=NO\"", bytes({3, 7, 8, 9})},
      {"\"TITLEAT=UP\"", "!85"},
      {"\"TITLEAT=SIDEWAYS\"", "!82"},
      {"\"PAINTMODE=CIRCLEIN|SCROLL=YES\"", bytes({22, 22, 9, 8})},
      {"\"|TYPE=4GL\"", bytes({10, 11})},
      {"\"NAME=  AB  \"", bytes({4, 4, ' ', ' ', 'A', 'B'})},
      {"\"NAME=   \"", "!75"},
      {"\"NAME=ABCDEFGHI\"", "!75"},
      {"\"NAME=A\"+$07$", "!75"},
      {"\"BORDER\"", "!78"},
      {"\"B=LG\"", "!78"},
      {"\"BORDERCOLORS=RED\"", "!78"},
      {"\"BORDERS=LG\"", "!79"},
      {"\"BORDER=LG|BORDER=NONE\"", "!80"},
      {"\"ALL=1\"", "!81"},
      {"\"UPDOWN=UP\"", "!86"},
      {"\"SCROLL=MAYBE\"", "!82"},
      {"\"INIT=CHAR \"+$7F$", "!83"},
      // CONTENTS says its own length, so its image may hold the separator.
      {"\"CONTENTS=\"+$0001000100007C$+\"|WRAP=NO\"", bytes({20, 0, 7, 0, 1, 0, 1, 0, 0, '|', 8, 9})},
      {"\"CONTENTS=\"+$0001000100007C$+\"WRAP=NO\"", "!78"},
      {"\"CONTENTS=\"+$00010009$", "!76"},
      {"\"CONTENTS=\"+$0001$", "!76"},
  };
  for (const Case& c : cases) {
    const std::string got = Packet("WINDOWCREATE (1,1,0,0)" + c.options);
    if (c.want[0] == '!') {
      EXPECT_EQ(got, c.want) << c.options;
    } else {
      // The records start after the 11-byte head and the four two-byte numbers, at byte 19. A
      // shorter result, such as an error text, is shown whole.
      EXPECT_EQ(hex(got.size() > 19 ? got.substr(19) : got), hex(c.want)) << c.options;
    }
  }
  // Options on a sub-command that takes none (the grammar writes none).
  ValueCell* cell = g_vstack_base - 1;
  // The packer is called directly on a hand-made cell, because no program line can bring options
  // to such a sub-command. The 4 passed to it is the byte WINDOWPOP sends.
  val_set_string(cell, "NAME=X", 6);
  uint8_t out[16];
  int error = 0;
  try {
    twin_pack_options(cell, cell, out, 4);
  } catch (const BasicError& e) {
    error = e.number;
  }
  // If nothing is thrown, error is still 0 and the check fails.
  EXPECT_EQ(error, 20);
}

TEST_F(WindowVerb, OperandErrors) {
  EXPECT_EQ(Packet("WINDOWCREATE (1001,1,0,0)"), "!77");
  // A fraction is error 77 here, while WINDOWCOLOR reports the same operand as 17.
  EXPECT_EQ(Packet("WINDOWCREATE (1.5,1,0,0)"), "!77");
  EXPECT_EQ(Packet("WINDOWSCROLL (UP,256)"), "!77");
  EXPECT_EQ(Packet("WINDOWSELECT (\"\")"), "!75");
  EXPECT_EQ(Packet("WINDOWPUTTEXT (\"\")"), "!76");
  EXPECT_EQ(Packet("WINDOWPUT (\"ABCD\")"), "!76");
  // Counts down to -4 are accepted, as WINDOWPUTATTRCHAR shows with -4 itself; -5 is the first one
  // refused.
  EXPECT_EQ(Packet("WINDOWPUTTEXTCHAR (1,2,-5,\"AB\")"), "!77");
  // A line-mode console: channel 0 is no windowed terminal.
  terminal_.window_mode = 0;
  EXPECT_EQ(Packet("WINDOWREFRESH"), "!70");
  // The current device must be released on the error path as well as after a packet was sent.
  EXPECT_EQ(g_cur_device, nullptr);
}

}  // namespace
