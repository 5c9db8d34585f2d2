// Program files: SAVE then load byte-exact at both image offsets, SAVE
// interrupted at every fault point keeps the old program, ENCRYPT round
// trip, a wrong password, nothing to encipher, and the name placement of
// rename.
#include <fstream>

#include "language/program_format.h"
#include "language/program_store.h"
#include "local_driver_fixture.h"
#include "values/cipher.h"

namespace {

using local_test::LocalFixture;

// A program image: name block, the lines given (each a REM-like code byte
// and the end byte), then line 65535.
std::vector<uint8_t> Image(const char* name, std::initializer_list<uint16_t> lines, int code = 3) {
  std::vector<uint8_t> im(12, 0);
  std::memcpy(im.data() + 3, name, 8);
  auto add = [&](uint16_t line, int n) {
    im.push_back(static_cast<uint8_t>(3 + n + 1));
    im.push_back(static_cast<uint8_t>(line >> 8));
    im.push_back(static_cast<uint8_t>(line));
    for (int i = 0; i < n; ++i) im.push_back(static_cast<uint8_t>(0x40 + (line + i) % 50));
    im.push_back(0xF2);
  };
  for (uint16_t l : lines) add(l, code);
  add(65535, 0);
  uint32_t n = static_cast<uint32_t>(im.size());
  im[0] = static_cast<uint8_t>(n >> 16);
  im[1] = static_cast<uint8_t>(n >> 8);
  im[2] = static_cast<uint8_t>(n);
  return im;
}

class ProgramFixture : public LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    std::memset(record_, 0, sizeof record_);
    ProgramHeader* h = prog_header(record_);
    h->var_refs_count = 3;
    h->name_block_offset = 250;
    h->var_names_offset = 250 + 300;
    h->var_names_length = 7;
    h->label_count = 1;
    h->format_count = 2;
    for (int i = 1; i < 15; ++i) h->cipher_block[i] = static_cast<uint8_t>(0x10 + i);
    g_cur_program = record_;
    g_save_password_state = 0;
    std::memcpy(g_encrypt_key, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  }
  void TearDown() override {
    g_cur_program = nullptr;
    g_prog_xfer = nullptr;
    g_prog_xfer_len = 0;
    g_encrypt_source = nullptr;
    g_save_password_state = 0;
    LocalFixture::TearDown();
  }
  // SAVE of image into the program file `name` (created when missing).
  ErrorFlagWord Save(const std::string& name, std::vector<uint8_t>& image) {
    if (!Exists(name)) Create(name, FILE_PROGRAM, 0, 512, 1);
    OpenFileState* s = OpenFile(name);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return g_io_status;
    g_prog_xfer = image.data();
    g_prog_xfer_len = static_cast<uint32_t>(image.size());
    ErrorFlagWord st = Op(CHAN_OP_SAVE_PROGRAM);
    saved_ = s;
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
    return st;
  }
  // ENCRYPT from the open program file `from` into `to`.
  ErrorFlagWord Encrypt(const std::string& from, const std::string& to) {
    if (!Exists(to)) Create(to, FILE_PROGRAM, 0, 512, 1);
    OpenFileState* src = OpenFile(from, 0, 7);
    EXPECT_NE(src, nullptr);
    source_ctx_ = g_cur_chan_ctx;
    g_encrypt_source = &source_ctx_;
    OpenFileState* dst = OpenFile(to, 0, 8);
    EXPECT_NE(dst, nullptr);
    ErrorFlagWord st = Op(CHAN_OP_ENCRYPT);
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
    Select(src, 7);
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
    return st;
  }
  static std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

  uint8_t record_[PROGRAM_HEADER_SIZE];
  OpenFileState* saved_ = nullptr;
  ChannelContext source_ctx_;
};

TEST_F(ProgramFixture, SaveThenLoadByteExactAtBothOffsets) {
  for (uint8_t pwd : {0, 1}) {
    g_save_password_state = pwd;
    std::string name = pwd ? "LOCKED" : "PLAIN";
    std::vector<uint8_t> image = Image("XXXXXXXX", {10, 20, 150});
    ASSERT_EQ(Save(name, image), 0u) << name;
    std::string f = Read(name);
    uint32_t at = pwd ? 53 : 38;
    ASSERT_EQ(f.size(), at + image.size()) << name;
    EXPECT_EQ(f.substr(at), Bytes(image)) << name;
    const auto* b = reinterpret_cast<const uint8_t*>(f.data());
    LocalFileHeader h = lfh_get(b);
    EXPECT_EQ(h.type, FILE_PROGRAM);
    EXPECT_EQ(h.max_records, 1u);
    ProgramFileHeader p = pfh_get(b + 26);
    EXPECT_EQ(p.mark, 0x40);
    EXPECT_EQ(p.ref_count, 3u);
    EXPECT_EQ(p.image_size, 300u);
    EXPECT_EQ(p.table_flags, PFH_HAS_LABELS | PFH_HAS_FORMATS);
    EXPECT_EQ(p.varnames_len, 7u);
    EXPECT_EQ(pfh_image_offset(b + 26) + 26, static_cast<int>(at));
    if (pwd) {
      EXPECT_EQ(b[38], 0x80);
      EXPECT_EQ(std::memcmp(b + 39, prog_header(record_)->cipher_block + 1, 14), 0);
    }
    EXPECT_EQ(saved_->blocks, (image.size() + at - 26) / 512 + 1);

    // Load the image back through operation 10 (offset in rec_len).
    OpenFileState* s = OpenFile(name);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> back(image.size(), 0xEE);
    g_prog_xfer = back.data();
    g_prog_xfer_len = static_cast<uint32_t>(back.size());
    g_cur_rec_len = at - 26;
    ASSERT_EQ(Op(CHAN_OP_LOAD), 0u);
    EXPECT_EQ(back, image) << name;
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
  }
}

TEST_F(ProgramFixture, InterruptedSaveKeepsTheOldProgram) {
  std::vector<uint8_t> old_image = Image("OLD     ", {10, 20});
  ASSERT_EQ(Save("PRG", old_image), 0u);
  const std::string old_file = Read("PRG");
  std::vector<uint8_t> new_image = Image("NEW     ", {10, 20, 30, 40, 50, 60}, 200);
  struct Fault {
    LocalFaultPoint point;
    int e;
    int after;
    int error;
  };
  // clang-format off
  const Fault faults[] = {
      {LOCAL_FAULT_CREATE, EMFILE, 0, 16},
      {LOCAL_FAULT_WRITE,  ENOSPC, 0, 15},   // the header
      {LOCAL_FAULT_WRITE,  ENOSPC, 2, 15},   // the image: a full disk, never "busy"
      {LOCAL_FAULT_WRITE,  EIO,    1, 103},
      {LOCAL_FAULT_SYNC,   EIO,    0, 103},
      {LOCAL_FAULT_RENAME, EXDEV,  0, 103},
  };
  // clang-format on
  for (bool named : {false, true}) {
    // The unnamed side file, and the named one of file systems without.
    local_test::g_named_side = named;
    for (const Fault& f : faults) {
      FailAt(f.point, f.e, f.after);
      ErrorFlagWord st = Save("PRG", new_image);
      NoFaults();
      EXPECT_EQ(err_flags_to_basic(st), f.error) << named << " " << f.point << "/" << f.after;
      EXPECT_EQ(Read("PRG"), old_file) << named << " " << f.point << "/" << f.after;
      std::vector<std::string> left = DirEntries();
      EXPECT_EQ(left, std::vector<std::string>{"PRG"}) << named << " " << f.point << "/" << f.after;
    }
  }
  local_test::g_named_side = false;
  ASSERT_EQ(Save("PRG", new_image), 0u);
  EXPECT_EQ(Read("PRG").substr(38), Bytes(new_image));
}

// Side files of SAVEs that were killed are removed by the next SAVE of the
// same name: those whose exclusive lock nobody holds. A side file still
// locked (a SAVE running in another process) and side files of other
// names stay.
TEST_F(ProgramFixture, SaveRemovesSideFilesOfDeadSaves) {
  std::vector<uint8_t> image = Image("P       ", {10});
  ASSERT_EQ(Save("PRG", image), 0u);
  const uint64_t lock_byte = lock_file_byte(saved_->lock_base);
  for (const char* name : {"PRG.~svAAAAAA", "PRG.~svBBBBBB", "PRG.~svLINKED", "PRGX.~svCCCCCC", "PRG.~svTOOLONG"}) {
    std::ofstream(Path(name)) << "leftover";
  }
  int live = open(Path("PRG.~svBBBBBB").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(lock_byte);
  fl.l_len = 1;
  ASSERT_EQ(fcntl(live, F_OFD_SETLK, &fl), 0);

  // The unnamed road meets the dead side name when it links.
  std::vector<uint8_t> next = Image("Q       ", {10, 20});
  ASSERT_EQ(Save("PRG", next), 0u);
  EXPECT_EQ(Read("PRG").substr(38), Bytes(next));
  std::vector<std::string> left = DirEntries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"PRG", "PRG.~svBBBBBB", "PRG.~svTOOLONG", "PRGX.~svCCCCCC"}));

  // The named road looks for them before it creates its own.
  std::ofstream(Path("PRG.~svAAAAAA")) << "leftover";
  local_test::g_named_side = true;
  ASSERT_EQ(Save("PRG", image), 0u);
  local_test::g_named_side = false;
  left = DirEntries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"PRG", "PRG.~svBBBBBB", "PRG.~svTOOLONG", "PRGX.~svCCCCCC"}));
  close(live);
}

TEST_F(ProgramFixture, SaveOfAProgramOpenElsewhereIsBusy) {
  std::vector<uint8_t> image = Image("P       ", {10});
  ASSERT_EQ(Save("PRG", image), 0u);
  const std::string before = Read("PRG");
  OpenFileState* other = OpenFile("PRG", /*task=*/9, /*channel=*/3);
  ASSERT_NE(other, nullptr);
  std::vector<uint8_t> next = Image("Q       ", {10, 20});
  EXPECT_EQ(err_flags_to_basic(Save("PRG", next)), 32767);  // error 0
  EXPECT_EQ(Read("PRG"), before);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"PRG"});
}

TEST_F(ProgramFixture, SaveLeavesNoHandleOnTheOldFile) {
  std::vector<uint8_t> image = Image("P       ", {10});
  ASSERT_EQ(Save("PRG", image), 0u);
  // A deferred-close state of this process still holds the old file.
  OpenFileState table[2]{};
  for (OpenFileState& t : table) {
    t.data_handle = -1;
    t.index_handle = -1;
  }
  ASSERT_EQ(file_os_open_path(&table[1], Path("PRG").c_str(), 2), 1);
  table[1].deferred_close = 1;
  g_fdt_table = table;
  g_fdt_count = 2;
  OpenFileState* s = OpenFile("PRG");
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> next = Image("Q       ", {10, 20, 30});
  g_prog_xfer = next.data();
  g_prog_xfer_len = static_cast<uint32_t>(next.size());
  ASSERT_EQ(Op(CHAN_OP_SAVE_PROGRAM), 0u);
  EXPECT_EQ(table[1].data_handle, -1);
  EXPECT_EQ(table[1].deferred_close, 0u);
  // The state serves the new file, still exclusively locked.
  struct stat by_name, by_handle;
  ASSERT_EQ(stat(Path("PRG").c_str(), &by_name), 0);
  ASSERT_EQ(fstat(s->data_handle, &by_handle), 0);
  EXPECT_EQ(by_name.st_ino, by_handle.st_ino);
  EXPECT_TRUE(HeldElsewhere("PRG", lock_file_byte(s->lock_base), LOCK_TASK_RANGE, false));
  Op(CHAN_OP_END_OF_USE);
  Op(CHAN_OP_CLOSE);
  EXPECT_FALSE(HeldElsewhere("PRG", lock_file_byte(s->lock_base), LOCK_TASK_RANGE, false));
  g_fdt_table = nullptr;
  g_fdt_count = 0;
}

TEST_F(ProgramFixture, EncryptRoundTripAndRename) {
  std::vector<uint8_t> image = Image("SRC     ", {10, 20, 150, 200, 300}, 40);
  ASSERT_EQ(Save("SRC", image), 0u);
  const std::string source_file = Read("SRC");
  ASSERT_EQ(Encrypt("SRC", "ENC"), 0u);
  EXPECT_EQ(Read("SRC"), source_file);
  std::string enc = Read("ENC");
  const auto* e = reinterpret_cast<const uint8_t*>(enc.data());
  ASSERT_EQ(enc.size(), 53 + image.size());
  EXPECT_EQ(e[38], 0x80);
  uint8_t mask = e[38 + 13] ^ e[38 + 14];
  uint8_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = e[39 + i] ^ mask;
  EXPECT_EQ(std::memcmp(key, g_encrypt_key, 8), 0);
  uint32_t plain = static_cast<uint32_t>((e[38 + 11] ^ mask) << 8 | (e[38 + 12] ^ mask));
  uint32_t ciphered = static_cast<uint32_t>((e[38 + 9] ^ mask) << 8 | (e[38 + 10] ^ mask));
  EXPECT_EQ(plain, 12u + 2 * 44);  // the name block and lines 10 and 20
  EXPECT_EQ(ciphered, image.size() - plain);
  std::vector<uint8_t> expect = image;
  std::memcpy(expect.data() + 3, "ENC     ", 8);
  EXPECT_EQ(enc.substr(53, plain), Bytes(expect).substr(0, plain));
  EXPECT_NE(enc.substr(53 + plain), Bytes(expect).substr(plain));
  uint16_t sum = 0;
  for (uint32_t i = plain; i < image.size(); ++i) sum = static_cast<uint16_t>(sum + image[i]);
  for (uint8_t k : key) sum = static_cast<uint16_t>(sum + k);
  EXPECT_EQ(e[38 + 13], sum >> 8);
  EXPECT_EQ(e[38 + 14], sum & 0xFF);

  // Deciphering gives the image back byte for byte, under the new name.
  ASSERT_EQ(Encrypt("ENC", "DEC"), 0u);
  std::string dec = Read("DEC");
  std::memcpy(expect.data() + 3, "DEC     ", 8);
  ASSERT_EQ(dec.size(), 38 + image.size());
  EXPECT_EQ(dec.substr(38), Bytes(expect));
  EXPECT_EQ(dec.substr(26, 12), source_file.substr(26, 12));

  // Rename writes the new name into the stored program: 18 bytes into the
  // area after the program file header when enciphered, 3 when plain.
  for (auto [from, to, at] : {std::tuple{"ENC", "ENC2", 38 + 18}, std::tuple{"DEC", "DEC2", 38 + 3}}) {
    OpenFileState* s = OpenFile(from);
    ASSERT_NE(s, nullptr);
    std::snprintf(s->new_name, sizeof s->new_name, "%s", to);
    ASSERT_EQ(Op(CHAN_OP_RENAME), 0u) << from;
    std::string r = Read(to);
    EXPECT_EQ(r.substr(0, 8), std::string(to) + std::string(8 - std::strlen(to), ' '));
    EXPECT_EQ(r.substr(at, 8), std::string(to) + std::string(8 - std::strlen(to), ' ')) << from;
  }
}

TEST_F(ProgramFixture, EncryptRefusals) {
  std::vector<uint8_t> image = Image("SRC     ", {10, 20, 150}, 10);
  ASSERT_EQ(Save("SRC", image), 0u);
  ASSERT_EQ(Encrypt("SRC", "ENC"), 0u);
  const std::string enc = Read("ENC");
  // Another password: the key bit (error 11); the source is not written.
  std::memcpy(g_encrypt_key, "wrongkey", 8);
  ErrorFlagWord st = Encrypt("ENC", "OUT");
  EXPECT_EQ(st & ERRF_KEY, ERRF_KEY);
  EXPECT_EQ(err_flags_to_basic(st), 11);
  EXPECT_EQ(Read("ENC"), enc);
  // Every line at or below 99: nothing to encipher (error 32).
  std::vector<uint8_t> low = Image("LOW     ", {10, 99});
  ASSERT_EQ(Save("LOW", low), 0u);
  st = Encrypt("LOW", "OUT2");
  EXPECT_EQ(st, 0x40000200u);
  // A source shorter than the image it announces is damaged, in either
  // direction: nothing is copied from beyond its end.
  for (const char* name : {"SRC", "ENC"}) {
    const std::string cut = std::string(name) + "CUT";
    std::string bytes = Read(name);
    bytes.resize(bytes.size() - 5);
    {
      std::ofstream out(dir_ + "/" + cut, std::ios::binary);
      out << bytes;
    }
    std::memcpy(g_encrypt_key, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    st = Encrypt(cut, cut + "O");
    EXPECT_EQ(st & (ERRF_FAILED | ERRF_CORRUPT), ERRF_FAILED | ERRF_CORRUPT) << name;
    EXPECT_EQ(Read(cut), bytes) << name;
  }
}

}  // namespace
