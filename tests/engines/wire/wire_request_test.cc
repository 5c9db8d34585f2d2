/*
 * Pins down the bytes of each request the client can send, and what the decoder makes of them. A
 * table of rows pairs header fields and payload parts with a hand-written frame; the main test
 * builds each row, compares it with that frame, decodes it again and compares the fields and
 * parts. The header takes 43 bytes, so the first payload byte is at offset 43 and a frame length
 * in the table is 43 plus the payload. The remaining tests cover key positions, unused codes,
 * lying lengths, OPEN options, FST paths and input the builder refuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engines/wire/wire_request.h"
#include "tests/peers/wire_bytes.h"

namespace {

// One request: header fields and payload in, the frame expected as sparse
// hex (bytes 1-5 hold the total, sequence and code of every row).
struct Row {
  const char* what;
  ServerRequestHeader h;
  Bytes name, name2, keydefs, key, srt, data, fixed, link;
  uint8_t candidates;
  size_t frame_len;  // bytes built (request 38: the header alone)
  std::string want;  // sparse hex of everything after the code
};

// Makes one encoded key definition with a single segment. The code is passed on because it decides
// the layout: whether positions are 0-based or 1-based, and whether the name is sent. The start
// given here is always 0-based.
Bytes keydef(int code, uint16_t flags, const char* name, uint16_t start) {
  WireKeyDef k;
  k.flags = flags;
  k.segment_count = 1;
  k.spare_word = 4;
  k.name_len = static_cast<uint8_t>(std::strlen(name));
  std::memcpy(k.name, name, k.name_len);
  // The four values go out as two-byte words at offset 32 of the definition, which is frame offset
  // 76 behind a one-letter file name.
  k.segments[0] = {start, 4, 0x80, 0};
  Bytes out(WIRE_KEYDEF_SIZE);
  wire_put_keydef(out.data(), k, code);
  return out;
}

// Sequence 1 matches the 4:0001 that the main test puts in the prefix of each expected frame.
ServerRequestHeader hdr(uint16_t code) {
  ServerRequestHeader h;
  h.sequence = 1;
  h.code = code;
  return h;
}

std::vector<Row> rows() {
  std::vector<Row> r;
  // The pointer returned leads into the vector, so it holds only until the next add, which may
  // move the rows. Fill in the payload parts before adding another row.
  auto add = [&](const char* what, ServerRequestHeader h, size_t frame_len, std::string want) {
    Row row{what, h, {}, {}, {}, {}, {}, {}, {}, {}, 0, frame_len, std::move(want)};
    r.push_back(row);
    return &r.back();
  };
  ServerRequestHeader h;

  // This row shows the basic places: key size at 14, count_a at 15-18, count_b at 19-22, name
  // length at 35. Three name bytes make 43 + 3 = 46.
  h = hdr(0), h.key_size = 8, h.count_a = 100, h.count_b = 128;
  add("DIRECT", h, 46, "14:08 15:00000064 19:00000080 35:03 43:414243")->name = text_bytes("ABC");
  for (uint16_t code : {1, 2}) {
    h = hdr(code), h.count_a = 100, h.count_b = 128;
    add("INDEXED, SERIAL", h, 45, "15:00000064 19:00000080 35:02 43:4142")->name = text_bytes("AB");
  }
  h = hdr(3), h.key_size = 8, h.count_a = 100;
  add("SORT", h, 45, "14:08 15:00000064 35:02 43:4142")->name = text_bytes("AB");
  // Key definitions: 0-based positions for 4 and 5, 1-based for 32; no names for 5.
  h = hdr(4), h.count_a = 1000, h.count_b = 64;
  // The 1 at bytes 10-13 is the key count, which the row does not set: the builder works it out
  // from the size of the key definitions. The length is 43 + 1 + 160 = 204.
  Row* k = add("MSORT", h, 204,
               "10:00000001 15:000003e8 19:00000040 35:01 43:46 44:000100010004 54:0002 56:4b31 "
               "76:0000000400800000");
  k->name = text_bytes("F"), k->keydefs = keydef(4, 1, "K1", 0);
  h = hdr(5), h.channel = 0x0200, h.count_a = 1000, h.count_b = 64;
  // The definition is made with the name K1, but for code 5 neither the name length at 54 nor the
  // name at 56 is expected.
  k = add("SISAM, zero names", h, 204,
          "8:0200 10:00000001 15:000003e8 19:00000040 35:01 43:46 44:000100010004 "
          "76:0000000400800000");
  k->name = text_bytes("F"), k->keydefs = keydef(5, 1, "K1", 0);
  h = hdr(32);
  // The same start of 0 that codes 4 and 5 send as 0000 goes out as 0001 here.
  k = add("ADDSORT", h, 204,
          "10:00000001 35:01 43:46 44:000000010004 54:0002 56:4b31 76:0001000400800000");
  k->name = text_bytes("F"), k->keydefs = keydef(32, 0, "K1", 0);
  for (uint16_t code : {6, 26, 30, 44}) {
    h = hdr(code);
    add("name only", h, 44, "35:01 43:46")->name = text_bytes("F");
  }
  for (uint16_t code : {7, 43}) {
    h = hdr(code), h.channel = 3, h.count_b = 128;
    add("OPEN, ADD", h, 46, "8:0003 19:00000080 35:03 43:414243")->name = text_bytes("ABC");
  }
  // The link block comes before the name behind a three-byte length: 43-45 hold 4, 46-49 the
  // block, 50-51 the name. Byte 35 still counts the name alone.
  h = hdr(7), h.channel = 3, h.count_b = 65000, h.options = RQ_OPEN_LINK_BLOCK | RQ_OPEN_OLIB;
  k = add("OPEN with a link block", h, 52, "8:0003 19:0000fde8 24:12 35:02 43:000004 46:2c000141 50:4142");
  k->link = {',', 0, 1, 'A'}, k->name = text_bytes("AB");
  // With candidates byte 35 holds their number, 2, and not a byte count. Each entry is a disk
  // number, a name length and the name, here 3 + 5 = 8 bytes.
  h = hdr(7), h.channel = 3, h.options = RQ_OPEN_CANDIDATES;
  k = add("OPEN with two candidates", h, 51, "8:0003 24:20 35:02 43:010141 46:02035553 50:52");
  k->name = {1, 1, 'A', 2, 3, 'U', 'S', 'R'}, k->candidates = 2;
  for (uint16_t code : {8, 25, 28, 29, 34, 45, 47, 48, 49, 57, 63}) {
    h = hdr(code), h.channel = 3;
    add("channel only", h, 43, "8:0003");
  }
  for (uint16_t code = 9; code <= 18; ++code) {
    // Here siz takes two bytes at 31, where LOAD and the log seek below put the four-byte size. A
    // request uses one or the other.
    h = hdr(code), h.channel = 3, h.options = 0x07, h.position = 0x000100000002, h.siz = 512;
    k = add("read", h, 46, "8:0003 24:07 25:000100000002 31:0200 37:01 38:02 43:4b 44:5332");
    k->key = text_bytes("K"), k->srt = text_bytes("S2");
  }
  for (uint16_t code : {19, 20}) {
    h = hdr(code), h.channel = 3, h.options = 0x03, h.position = 5;
    // Data follows the key directly, and its length is a four-byte field at 39: 43 + 1 + 4 = 48.
    k = add("write", h, 48, "8:0003 24:03 25:000000000005 37:01 39:00000004 43:4b 44:44415441");
    k->key = text_bytes("K"), k->data = text_bytes("DATA");
  }
  h = hdr(20), h.channel = 3;
  add("write of length 0", h, 43, "8:0003");
  // These codes send their argument as the SRT= part, with its length at 38, and leave the key
  // length at 37 zero.
  for (uint16_t code = 21; code <= 24; ++code) {
    h = hdr(code), h.channel = 3;
    add("key", h, 44, "8:0003 38:01 43:53")->srt = text_bytes("S");
  }
  h = hdr(27);
  k = add("RENAME", h, 46, "35:01 36:02 43:41 44:4243");
  k->name = text_bytes("A"), k->name2 = text_bytes("BC");
  h = hdr(31), h.channel = 3;
  add("REMOVE", h, 45, "8:0003 37:02 43:4b4b")->key = text_bytes("KK");
  h = hdr(33);
  // 25 letters go in and 20 come out: the length byte is 0x14 and the frame ends with T, at 43 + 1
  // + 20 = 64.
  k = add("REMSORT cuts SRT= to 20", h, 64,
          "35:01 38:14 43:46 44:4142434445464748494a4b4c4d4e4f5051525354");
  k->name = text_bytes("F"), k->srt = text_bytes("ABCDEFGHIJKLMNOPQRSTUVWXY");
  h = hdr(35), h.selector = 2;
  add("FST", h, 45, "23:02 35:02 43:2f78")->name = text_bytes("/x");
  h = hdr(36), h.channel = 3, h.selector = 3;
  add("XFD", h, 43, "8:0003 23:03");
  h = hdr(37), h.count_b = 4096;
  add("PROGRAM", h, 44, "19:00001000 35:01 43:50")->name = text_bytes("P");
  // The 100 data bytes are counted at 39 (0x64) but not copied into the frame, which stays at 43.
  // The main test appends them before it decodes.
  h = hdr(38), h.channel = 3, h.position = 0x10;
  add("SAVE counts its extra bytes", h, 43, "8:0003 25:000000000010 39:00000064")->data = Bytes(100, 7);
  h = hdr(39), h.channel = 3, h.count_b = 80, h.options = 0x20, h.size = 5000;
  add("LOAD", h, 43, "8:0003 19:00000050 24:20 31:00001388");
  for (uint16_t code : {40, 41, 50, 51, 53, 62}) add("nothing", hdr(code), 43, "");
  h = hdr(42), h.channel = 3, h.options = 0xAF;
  add("restore access", h, 46, "8:0003 24:af 39:00000003 43:010203")->data = {1, 2, 3};
  // A fixed part has no length field in the header. Its size follows from the code, so the
  // password always takes all 8 bytes, padded with zeros.
  h = hdr(46);
  add("password", h, 51, "43:5057440000000000")->fixed = {'P', 'W', 'D', 0, 0, 0, 0, 0};
  h = hdr(52), h.size = 0x12345678;
  add("log seek", h, 43, "31:12345678");
  // data_len is set by the caller while the data part is empty. The builder must leave such a
  // number alone and not replace it with the size of the missing data. Codes 56, 61, 66 and 67 use
  // the field in the same way.
  h = hdr(54), h.position = 0x20, h.data_len = 512;
  add("log read: a count, no data", h, 43, "25:000000000020 39:00000200");
  h = hdr(55), h.position = 0x20;
  add("log write", h, 45, "25:000000000020 39:00000002 43:abcd")->data = {0xAB, 0xCD};
  h = hdr(56), h.data_len = 0x81;
  add("logging flags", h, 43, "39:00000081");
  h = hdr(61), h.data_len = 42;
  add("task number", h, 43, "39:0000002a");
  h = hdr(64), h.size = 30;
  Bytes switches(WIRE_SWITCH_COUNT, 0);
  // Setting the first and the last switch fixes both ends of the block, at offsets 43 and 74.
  switches[0] = 1, switches[31] = 1;
  add("session options", h, 75, "31:0000001e 43:01 74:01")->fixed = switches;
  h = hdr(65), h.selector = WIRE_CLIENT_LEVEL;
  add("log-on", h, 43, "23:02");
  for (uint16_t code : {66, 67}) {
    h = hdr(code), h.data_len = 9;
    WireDictBlock block;
    block.head[0] = 0x11, block.name[0] = 'N', block.name_len = 1, block.values[2] = 0x01020304;
    Bytes fixed(WIRE_DICT_BLOCK_SIZE);
    wire_put_dict_block(fixed.data(), block);
    // The 30-byte block comes first and the path after it, at 73. values[2] lands at 69, so the
    // values start at 61, four bytes each.
    k = add("dictionary", h, 75, "35:02 39:00000009 43:11 50:4e 59:0001 69:01020304 73:2f64");
    k->fixed = fixed, k->name = text_bytes("/d");
  }
  h = hdr(68), h.options = 1;
  k = add("printer table", h, 47, "24:01 35:02 36:02 43:5031 45:2f64");
  k->name = text_bytes("P1"), k->name2 = text_bytes("/d");
  // The two link flags lie at bytes 15 and 16, inside the space other codes use for count_a.
  // count_a therefore stays zero in this row.
  h = hdr(69), h.channel = 3, h.link_keyed = 1, h.link_indexed = 1, h.count_b = 3, h.selector = 0x2a,
  h.options = 0x03, h.position = 9, h.siz = 100;
  k = add("DLINK write", h, 47,
          "8:0003 15:0101 19:00000003 23:2a 24:03 25:000000000009 31:0064 37:01 39:00000003 43:4b 44:000158");
  k->key = text_bytes("K"), k->data = {0, 1, 'X'};
  h = hdr(70);
  Bytes info(WIRE_INFO_SIZE);
  // wire_put_client_info returns how much it wrote, and the part is cut to that: 127 - 43 = 84
  // bytes.
  info.resize(wire_put_client_info(info.data(), "host1", ""));
  add("client information, no user name", h, 127,
      "43:382e372e3000 53:57 55:686f737431 119:554e4b4e4f574e00")->fixed = info;
  h = hdr(71), h.size = 4242;
  add("process id in 31-34 only", h, 43, "31:00001092");
  return r;
}

TEST(WireRequest, EveryCodeBuildsItsGoldenBytesAndDecodesBack) {
  std::vector<bool> seen(DS_REQUEST_COUNT, false);
  for (const Row& row : rows()) {
    SCOPED_TRACE(std::string(row.what) + ", code " + std::to_string(row.h.code));
    seen[row.h.code] = true;
    WireRequestParts parts;
    auto view = [](const Bytes& b) { return WireBytes{b.data(), b.size()}; };
    parts.name = view(row.name), parts.name2 = view(row.name2), parts.keydefs = view(row.keydefs);
    parts.key = view(row.key), parts.srt = view(row.srt), parts.data = view(row.data);
    parts.fixed = view(row.fixed), parts.link = view(row.link), parts.candidates = row.candidates;
    // Work on a copy, since the builder writes the total and the part lengths into the header. The
    // decoded fields are compared with this filled-in copy and not with the row.
    ServerRequestHeader h = row.h;
    // The 0xEE filling makes any byte the builder leaves untouched differ from the expected frame.
    Bytes frame(512, 0xEE);
    const size_t n = wire_build_request(frame.data(), frame.size(), &h, parts);
    ASSERT_EQ(n, row.frame_len);
    frame.resize(n);
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "1:%06x 4:0001 6:%04x ", h.total, row.h.code);
    EXPECT_EQ(first_difference(sparse_frame(n, prefix + row.want), frame), "");

    if (row.h.code == DS_REQUEST_SAVE) {  // the extra bytes follow on the stream
      frame.insert(frame.end(), row.data.begin(), row.data.end());
    }
    ServerRequestHeader got;
    WireRequestParts back;
    ASSERT_EQ(wire_decode_request(frame.data(), frame.size(), &got, &back), WIRE_DECODE_OK);
    EXPECT_EQ(got.total, h.total);
    EXPECT_EQ(got.channel, h.channel);
    EXPECT_EQ(got.key_count, h.key_count);
    EXPECT_EQ(got.key_size, h.key_size);
    EXPECT_EQ(got.count_a, h.count_a);
    EXPECT_EQ(got.link_keyed, h.link_keyed);
    EXPECT_EQ(got.link_indexed, h.link_indexed);
    EXPECT_EQ(got.count_b, h.count_b);
    EXPECT_EQ(got.selector, h.selector);
    EXPECT_EQ(got.options, h.options);
    EXPECT_EQ(got.position, h.position);
    EXPECT_EQ(got.size, h.size);
    EXPECT_EQ(got.siz, h.siz);
    EXPECT_EQ(got.name_len, h.name_len);
    EXPECT_EQ(got.name2_len, h.name2_len);
    EXPECT_EQ(got.key_len, h.key_len);
    EXPECT_EQ(got.srt_len, h.srt_len);
    EXPECT_EQ(got.data_len, h.data_len);
    // The decoded parts are views into the frame, so contents are compared, and the frame must
    // stay alive and unresized until the last check.
    auto same = [](WireBytes b, const Bytes& want) { return Bytes(b.p, b.p + b.n) == want; };
    EXPECT_TRUE(same(back.name, row.name));
    EXPECT_TRUE(same(back.name2, row.name2));
    EXPECT_TRUE(same(back.keydefs, row.keydefs));
    EXPECT_TRUE(same(back.key, row.key));
    // The builder may cut SRT=, so only the first srt_len bytes are expected back: 20 of 25 in the
    // REMSORT row.
    EXPECT_TRUE(same(back.srt, Bytes(row.srt.begin(), row.srt.begin() + std::min<size_t>(row.srt.size(), h.srt_len))));
    EXPECT_TRUE(same(back.data, row.data));
    EXPECT_TRUE(same(back.fixed, row.fixed));
    EXPECT_TRUE(same(back.link, row.link));
    EXPECT_EQ(back.candidates, row.candidates);
  }
  for (int code = 0; code < DS_REQUEST_COUNT; ++code) {
    // Fails for a code without a row as well as for a row on one of the unused codes 58 to 60. A
    // new request code needs a row in the table.
    EXPECT_EQ(seen[code], code < 58 || code > 60) << "code " << code;
  }
}

TEST(WireRequest, KeyPositionsReachTheServerOneBased) {
  // Whichever side does the shift, the decoded start is 1-based: 4 becomes 5. Codes 4 and 5 travel
  // 0-based and are raised in decoding, while 32 is raised in encoding.
  for (int code : {4, 5, 32}) {
    WireKeyDef back;
    wire_get_keydef(keydef(code, 1, "K1", 4).data(), code, &back);  // 0-based in the descriptor
    EXPECT_EQ(back.segments[0].start, 5) << code;
    EXPECT_EQ(back.name_len, code == 5 ? 0 : 2) << code;
  }
}

TEST(WireRequest, UnusedAndUnknownCodesDecodeAsUnknown) {
  for (uint16_t code : {58, 59, 60, 72, 0xFFFF}) {
    ServerRequestHeader h = hdr(code);
    // The total is set to match the bare header, so the code is the only thing wrong with the
    // frame.
    h.total = WIRE_HEADER_SIZE;
    uint8_t frame[WIRE_HEADER_SIZE];
    wire_encode_header(h, frame);
    ServerRequestHeader got;
    WireRequestParts parts;
    EXPECT_EQ(wire_decode_request(frame, sizeof frame, &got, &parts), WIRE_DECODE_UNKNOWN) << code;
    ServerRequestHeader build = hdr(code);
    EXPECT_EQ(wire_build_request(frame, sizeof frame, &build, parts), 0u) << code;
  }
}

TEST(WireRequest, PayloadLengthsAreCheckedAgainstTheTotal) {
  struct Case {
    const char* what;
    size_t n;
    std::string tokens;
    WireDecodeResult want;
  };
  // Apart from the second row the total at bytes 1-3 agrees with the size, so the payload lengths
  // have to be caught on their own. The ffffffff values matter for sums: in 32 bits 43 +
  // 0xffffffff wraps to 42, which would seem to fit.
  const Case cases[] = {
      {"shorter than a header", 42, "1:00002a 6:0008", WIRE_DECODE_SHORT},
      {"total disagrees with the bytes", 44, "1:00002b 6:0006 35:01", WIRE_DECODE_SHORT},
      {"name past the end", 44, "1:00002c 6:0006 35:02", WIRE_DECODE_OVERRUN},
      {"key count past the end", 44, "1:00002c 6:0020 10:ffffffff 35:01", WIRE_DECODE_OVERRUN},
      {"data past the end", 43, "1:00002b 6:0014 39:ffffffff", WIRE_DECODE_OVERRUN},
      {"link block past the end", 46, "1:00002e 6:0007 24:10 43:ffffff", WIRE_DECODE_OVERRUN},
      {"candidate part past the end", 46, "1:00002e 6:0007 24:20 35:01 43:0102", WIRE_DECODE_OVERRUN},
      {"password cut short", 50, "1:000032 6:002e", WIRE_DECODE_OVERRUN},
      {"dictionary path past the end", 73, "1:000049 6:0042 35:01", WIRE_DECODE_OVERRUN},
  };
  for (const Case& c : cases) {
    Bytes frame = sparse_frame(c.n, c.tokens);
    ServerRequestHeader h;
    WireRequestParts parts;
    EXPECT_EQ(wire_decode_request(frame.data(), frame.size(), &h, &parts), c.want) << c.what;
  }
}

TEST(WireRequest, OpenOptionBitsAndTheSizeField) {
  struct Case {
    uint32_t siz;
    const char* opt;
    uint8_t bits;
  };
  // An option counts only together with the size 65000. Words must match whole, so TEXTX gives
  // nothing, while TABLE= matches as a prefix with or without a value behind it.
  const Case cases[] = {
      {65000, "TEXT", 0x01},    {65000, "TEXTX", 0x00},  {65000, "OLIB", 0x02},
      {65000, "INITTAB", 0x04}, {65000, "TABLE=X", 0x08}, {65000, "TABLE=", 0x08},
      {65000, "TABLE", 0x00},   {64999, "TEXT", 0x00},   {0, "TABLE=X", 0x00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire_open_options(c.siz, c.opt, std::strlen(c.opt)), c.bits) << c.opt << " " << c.siz;
  }
  // Bytes 19-22 carry the SIZ= value unless the option byte is exactly TEXT.
  for (uint8_t options : {0x01, 0x03, 0x02, 0x11}) {
    // 0x03 and 0x11 contain the TEXT bit too and still send 65000, so the builder has to compare
    // the whole byte and not test one bit.
    ServerRequestHeader h = hdr(DS_REQUEST_OPEN);
    h.count_b = 65000;
    h.options = options;
    uint8_t frame[64];
    WireRequestParts parts;
    ASSERT_NE(wire_build_request(frame, sizeof frame, &h, parts), 0u);
    EXPECT_EQ(mem_load_be_dword(frame + RQ_COUNT_B), options == 0x01 ? 0u : 65000u) << int(options);
  }
}

TEST(WireRequest, FstSendsThePathPart) {
  struct Case {
    const char* arg;
    const char* sent;
  };
  // A part up to the first colon is dropped, and so is a host after two slashes or backslashes;
  // the separator after the host stays. A host with no path leaves nothing to send, and a plain
  // name passes unchanged.
  const Case cases[] = {{"D1:/usr/f", "/usr/f"}, {"\\\\host\\share\\f", "\\share\\f"},
                        {"//host", ""},           {"//host/x", "/x"},
                        {"plain/f", "plain/f"},   {"a:b:c", "b:c"}};
  for (const Case& c : cases) {
    WireBytes b = wire_fst_path(c.arg, std::strlen(c.arg));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.p), b.n), c.sent) << c.arg;
  }
}

TEST(WireRequest, BuildRefusesWhatDoesNotFit) {
  uint8_t frame[50];
  Bytes big(300, 'x');
  ServerRequestHeader h = hdr(DS_REQUEST_ERASE);
  WireRequestParts parts;
  // Cut to one byte, 256 would become 0, and the request would look like one without a name.
  parts.name = {big.data(), 256};  // longer than its length byte
  EXPECT_EQ(wire_build_request(frame, sizeof frame, &h, parts), 0u);
  parts.name = {big.data(), 10};  // longer than the buffer
  // The capacity passed is 45, while the frame would need 43 + 10 = 53 bytes.
  EXPECT_EQ(wire_build_request(frame, 45, &h, parts), 0u);
  h = hdr(DS_REQUEST_MSORT);
  parts = WireRequestParts{};
  // One definition takes 160 bytes, so 100 gives no whole key count.
  parts.keydefs = {big.data(), 100};  // not whole key definitions
  EXPECT_EQ(wire_build_request(frame, sizeof frame, &h, parts), 0u);
}

}  // namespace
