// SAVE to a data server writes, block by block, the same bytes that a
// local SAVE writes into the program file.
#include <fcntl.h>

#include <fstream>
#include <iterator>

#include "files/local_driver.h"
#include "language/program_format.h"
#include "language/program_store.h"
#include "remote/net_client.h"
#include "tests/files/local_driver_fixture.h"
#include "tests/peers/scripted_peer.h"
#include "tests/support/test_temp.h"

namespace {

// Holds one program record and one image that both saves read through globals, so any difference
// in the bytes comes from the save path and not from the input.
class SaveBesideLocal : public local_test::LocalFixture {
 protected:
  void SetUp() override {
    LocalFixture::SetUp();
    net_client_reset();
    std::memset(record_, 0, sizeof record_);
    ProgramHeader* h = prog_header(record_);
    // The offsets are relative to the start of record_: the name block spans 250 to 550 and the 7
    // bytes of variable names end at 557, well inside the 1024-byte record.
    h->var_refs_count = 3;
    h->name_block_offset = 250;
    h->var_names_offset = 250 + 300;
    h->var_names_length = 7;
    h->label_count = 1;
    // Index 0 stays zero and bytes 1 to 14 become 0x11 to 0x1E, all different, so a shifted or
    // swapped byte shows up in the comparison.
    for (int i = 1; i < 15; ++i) h->cipher_block[i] = static_cast<uint8_t>(0x10 + i);
    g_cur_program = record_;
    image_.assign(1500, 0);
    // Neighbouring bytes always differ and the pattern repeats only after 256 bytes, so a small
    // slip in the image offset is caught.
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<uint8_t>(i * 5 + 1);
  }
  void TearDown() override {
    net_client_reset();
    g_cur_program = nullptr;
    g_prog_xfer = nullptr;
    g_prog_xfer_len = 0;
    g_save_password_state = 0;
    LocalFixture::TearDown();
  }
  // Builds the whole expected request, header plus n bytes copied from the local file. The total
  // counts the header, the data length does not.
  static Bytes block(uint16_t seq, uint32_t offset, const Bytes& file, size_t from, size_t n) {
    Bytes f(WIRE_HEADER_SIZE, 0);
    wire_put24(f.data() + RQ_TOTAL, static_cast<uint32_t>(WIRE_HEADER_SIZE + n));
    be16_put(f.data() + RQ_SEQUENCE, seq);
    be16_put(f.data() + RQ_CODE, DS_REQUEST_SAVE);
    be16_put(f.data() + RQ_CHANNEL, 1);
    wire_put48(f.data() + RQ_POSITION, offset);
    be32_put(f.data() + RQ_DATA_LEN, static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) f.push_back(file[from + i]);
    return f;
  }
  // A request without data: position and data length stay zero, and the total is just the header
  // size.
  static Bytes status_request(uint16_t code, uint16_t seq) {
    Bytes f(WIRE_HEADER_SIZE, 0);
    wire_put24(f.data() + RQ_TOTAL, WIRE_HEADER_SIZE);
    be16_put(f.data() + RQ_SEQUENCE, seq);
    be16_put(f.data() + RQ_CODE, code);
    be16_put(f.data() + RQ_CHANNEL, 1);
    return f;
  }
  alignas(8) uint8_t record_[1024];
  std::vector<uint8_t> image_;
};

TEST_F(SaveBesideLocal, ThePeerReceivesTheLocalFilesBytes) {
  for (int password : {0, 1}) {
    SCOPED_TRACE(password);
    const std::string name = password ? "PW" : "PG";
    Create(name, FILE_PROGRAM, 0, 512, 1);
    OpenFileState* local = OpenFile(name);
    ASSERT_NE(local, nullptr);
    // Copied before the local save and close run, so the remote save starts from the state the
    // file had when opened.
    OpenFileState remote = *local;  // what the server's OPEN reply gave
    g_save_password_state = static_cast<uint8_t>(password);
    g_prog_xfer = image_.data();
    g_prog_xfer_len = static_cast<uint32_t>(image_.size());
    ASSERT_EQ(Op(CHAN_OP_SAVE_PROGRAM), 0u);
    Op(CHAN_OP_END_OF_USE);
    Op(CHAN_OP_CLOSE);
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The blocks before the image end at 26 + 12 = 38; a password adds 15 bytes, giving 53. With
    // the 1500-byte image the file is 1538 or 1553 bytes long.
    const size_t image_at = password ? 53 : 38;
    ASSERT_EQ(file.size(), image_at + image_.size());

    // Lock and truncate must come before the first data block, and each request gets a four-byte
    // zero reply.
    std::vector<PeerStep> script = {peer_expect(status_request(DS_REQUEST_LOCK, 1)), peer_send(Bytes(4, 0)),
                                    peer_expect(status_request(DS_REQUEST_TRUNCATE, 2)), peer_send(Bytes(4, 0)),
                                    peer_expect(block(3, 0, file, 0, LFH_SIZE)), peer_send(Bytes(4, 0)),
                                    peer_expect(block(4, 26, file, 26, 12)), peer_send(Bytes(4, 0))};
    uint16_t seq = 5;
    if (password) {
      script.push_back(peer_expect(block(seq++, 38, file, 38, 15)));
      script.push_back(peer_send(Bytes(4, 0)));
    }
    // The image is number 5 without a password and 6 with one, because the extra block has
    // advanced seq.
    script.push_back(peer_expect(block(seq, static_cast<uint32_t>(image_at), file, image_at, image_.size())));
    script.push_back(peer_send(Bytes(4, 0)));
    ScriptedPeer peer(script);

    // SetUp runs once for both passes, and each script starts again at sequence 1.
    net_client_reset();
    // An unnamed file under $TMPDIR: nothing to remove afterwards.
    const int fd = open(testsupport::temp_root().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string map = "ACME:127.0.0.1:" + std::to_string(peer.port()) + "\n";
    ASSERT_EQ(write(fd, map.data(), map.size()), static_cast<ssize_t>(map.size()));
    // Writing left the offset at the end, so without this the parser would find nothing to read.
    lseek(fd, 0, SEEK_SET);
    ASSERT_EQ(net_parse_server_map_file(fd), 1);
    close(fd);
    DeviceEntry server{};
    server.name[0] = 'D';
    server.name[1] = 'A';
    server.device_class = DEVCLASS_SERVER;
    server.driver = net_remote_driver;
    std::snprintf(server.argument, sizeof server.argument, "ACME:p");
    server.argument_length = 6;
    ASSERT_EQ(net_connect_server(&server), 1);
    g_net_slots[10].os_letter = 'W';
    remote.device = &server;
    // The copy still carries the local file's handles and pointers, which must not be used once
    // that file is closed.
    remote.data_handle = -1;
    remote.index_handle = -1;
    remote.cache = nullptr;
    remote.lock_list = nullptr;
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_file = &remote;
    g_cur_device = &server;
    g_cur_driver = net_remote_driver;
    // Matches the channel number that the expected frames carry.
    g_channel_no = 1;
    ASSERT_EQ(buf_io_reserve(1024), 0);
    EXPECT_EQ(chan_driver_call(CHAN_OP_SAVE_PROGRAM), 0u);
    net_close_server(nullptr);
    EXPECT_EQ(peer.finish(), "");
    g_cur_file = nullptr;
  }
}

}  // namespace
