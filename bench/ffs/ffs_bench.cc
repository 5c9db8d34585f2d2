// The foreign file server client: the record wire codec on a 20-field
// record (8 text, 8 numeric, 4 date fields in their text forms) beside
// memcpy of the same bytes, and a read by key through the request exchange
// (net_ffs_transact) against a peer answering that record, beside a bare
// loopback echo of the same byte counts. Then the channel driver on a
// format of that shape: its conversions alone (record to wire, wire to
// record, key to wire) beside memcpy, and READ with KEY= (5) and EXTRACT
// with KEY= (405) through the driver against a peer answering the
// converted record, beside the echo. The ratios follow the output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback_echo.h"
#include "bench/support/program_record.h"
#include "bench/support/run_program.h"
#include "bench/support/timing_reporter.h"
#include "files/files.h"
#include "remote/ffs_client.h"
#include "remote/ffs_request.h"
#include "bench/support/dict_disk.h"
#include "dictionary/dictionary.h"
#include "dictionary/logical/logical_file.h"
#include "files/local_driver.h"
#include "interpreter/option_clauses.h"
#include "remote/ffs_driver.h"
#include "remote/remote.h"
#include "values/date.h"
#include "values/memory.h"

namespace {

// Matches the ten characters of the literal "CUST000123" in ReadRoundTrip::run. The peer there
// reads exactly FFS_RQ_KEY + KEY_LEN bytes for each request, so the literal and this length must
// change together.
constexpr size_t KEY_LEN = 10;

// One sample row in both forms. The text widths run 12, 14 ... 26 (152 bytes), then come 8 numbers
// of 10 and 4 dates of 14, so the image is 152 + 80 + 56 = 288 bytes. Fields must be appended in
// the order their text is added, since the codec is given only widths and finds each field by
// position.
struct Record {
  std::vector<FfsWireField> fields;
  std::string image;
  std::vector<uint8_t> wire;
  Record() {
    for (int i = 0; i < 8; ++i) {
      fields.push_back({static_cast<uint16_t>(12 + i * 2), 0});
      std::string t = "TEXT" + std::to_string(i);
      // Pads with blanks to the field's width: "TEXT0" becomes 5 characters and 7 blanks. A short
      // text would shift all later fields.
      t.resize(fields.back().width, ' ');
      image += t;
    }
    for (int i = 0; i < 8; ++i) {
      fields.push_back({10, 0});
      char n[16];
      // The largest value is 1234.5 * 8 = 9876.00, so each number prints as exactly 10 characters,
      // right-justified, and keeps to its field.
      std::snprintf(n, sizeof n, "%10.2f", 1234.5 * (i + 1));
      image += n;
    }
    for (int i = 0; i < 4; ++i) {
      fields.push_back({14, 0});
      // The last date is left blank, so the codec also meets an empty date field.
      image += i == 3 ? std::string(14, ' ') : "01312024000000";
    }
    // The buffer starts with room for the image and one more byte per field (288 + 20 = 308), then
    // is cut to the length the codec returns.
    wire.resize(image.size() + fields.size());
    wire.resize(static_cast<size_t>(net_ffs_compress_record(fields.data(), fields.size(),
                                                            reinterpret_cast<const uint8_t*>(image.data()),
                                                            image.size(), wire.data(), wire.size())));
  }
};
// Built during static initialization, before main runs; main takes the memcpy sizes from it and
// ReadRoundTrip its reply length.
const Record RECORD;

void BM_compress(benchmark::State& state) {
  std::vector<uint8_t> out(RECORD.image.size() + RECORD.fields.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(net_ffs_compress_record(RECORD.fields.data(), RECORD.fields.size(),
                                                     reinterpret_cast<const uint8_t*>(RECORD.image.data()),
                                                     RECORD.image.size(), out.data(), out.size()));
  }
}
BENCHMARK(BM_compress);

void BM_expand(benchmark::State& state) {
  // Expanding restores the full image, so the output needs the image's size and no spare bytes.
  std::vector<uint8_t> out(RECORD.image.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(net_ffs_expand_record(RECORD.fields.data(), RECORD.fields.size(), RECORD.wire.data(),
                                                   RECORD.wire.size(), out.data(), out.size()));
  }
}
BENCHMARK(BM_expand);

// The byte count comes from the benchmark argument. main registers two, the image size and the
// wire size.
void BM_memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(static_cast<size_t>(state.range(0)), 'x'), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler treat the copied bytes as read by someone, so that the copy is not
    // dropped from the loop.
    benchmark::ClobberMemory();
  }
}

// A read by key (code 5) through net_ffs_transact against a peer that
// answers the record.
class ReadRoundTrip {
 public:
  // Bytes of one request and of one reply. They are set before the constructor body runs, so the
  // peer thread can size its buffers from them.
  size_t up = FFS_RQ_KEY + KEY_LEN, down = FFS_REPLY_HEADER + RECORD.wire.size();
  explicit ReadRoundTrip(int cpu) {
    int client = -1;
    // On failure no device channel and no thread exist; the destructor tests for each before
    // touching it.
    if (!bench_loopback_pair(&client, &server_)) return;
    device_.foreign_type = 1;
    device_.ffs = net_ffs_device(&device_);
    device_.ffs->fd = client;
    // Started last, once the sizes and the server socket are set. The thread keeps a pointer to
    // this object, which therefore must stay where it is until the join.
    peer_ = std::thread([this, cpu] {
      bench_pin_to_cpu(cpu);
      std::vector<uint8_t> in(up), out(down);
      // The length in the header counts the header itself as well as the record. The reply is
      // built once, so the loop does only socket work.
      ffs_put_reply_header(out.data(), {static_cast<uint16_t>(down), 0, 0});
      std::memcpy(out.data() + FFS_REPLY_HEADER, RECORD.wire.data(), RECORD.wire.size());
      // The request is not parsed: the peer takes a fixed number of bytes and answers. The loop
      // ends when a read or write fails, which is how the destructor stops it.
      while (bench_read_exact(server_, in.data(), in.size()) && bench_write_all(server_, out.data(), out.size())) {
      }
    });
  }
  // The order matters. Shutting down the client's socket ends the peer's blocking read, and only
  // then can the join return. The server socket is closed last, when no thread uses it any more.
  ~ReadRoundTrip() {
    if (device_.ffs != nullptr && device_.ffs->fd >= 0) shutdown(device_.ffs->fd, SHUT_RDWR);
    if (peer_.joinable()) peer_.join();
    net_ffs_forget(&device_);
    if (server_ >= 0) close(server_);
  }
  // Times whole exchanges, the building of the frame included. It stops at the first nonzero
  // status without recording that exchange; samples taken before it stay in the vector.
  bool run(int rounds, std::vector<double>* samples) {
    // net_ffs_transact takes no arguments, so the device and the frame reach it through globals.
    // main must have reserved the I/O buffer first.
    g_cur_device = &device_;
    for (int i = 0; i < rounds; ++i) {
      const double t0 = bench_now_us();
      net_ffs_read_frame(g_io_buffer, g_io_buffer_cap, FFS_READ_KEY, 3, 0,
                         reinterpret_cast<const uint8_t*>("CUST000123"), KEY_LEN, nullptr);
      net_ffs_transact();
      if (g_io_status != 0) return false;
      samples->push_back(bench_now_us() - t0);
    }
    return true;
  }

 private:
  DeviceEntry device_{};
  int server_ = -1;
  std::thread peer_;
};

// ---- the channel driver on a 20-field format ------------------------------------

const char* const TABLE = R"(
file direct 512
format ROW20
  name T1 length=12
  name T2 length=14
  name T3 length=16
  name T4 length=18
  name T5 length=20
  name T6 length=22
  name T7 length=24
  name T8 length=26
  name N1 length=5 storage=3 scale=3
  name N2 length=5 storage=3 scale=3
  name N3 length=5 storage=3 scale=3
  name N4 length=5 storage=3 scale=3
  name N5 length=5 storage=3 scale=3
  name N6 length=5 storage=3 scale=3
  name N7 length=5 storage=3 scale=3
  name N8 length=5 storage=3 scale=3
  name D1 length=6 type=5
  name D2 length=6 type=5
  name D3 length=6 type=5
  name D4 length=6 type=5
end
)";

// Equals the length of T1 in TABLE. It sizes the key in both the driver reads and the echo they
// are compared with.
constexpr size_t KEY0 = 12;  // key 0: T1

// Everything the driver needs for an open channel: dictionary, format, foreign device, peer thread
// and a converted row. The constructor returns early when a step fails, leaving ok false. The
// object still counts as constructed then, so its destructor cleans up whatever was made.
struct DriverWorld {
  DeviceEntry devices[2]{};
  FfsChannel* ch = nullptr;
  std::string rec, wire;
  int server = -1;
  std::thread peer;
  bool ok = false;

  // The dictionary, the format included, channel 1 linked to it and open
  // on a foreign disk whose server answers on loopback.
  explicit DriverWorld(int cpu) {
    val_session_init(1 << 20, 64 * 1024, 4096);
    date_session_reset();
    dict_session_reset();
    dict_format_table_init();
    dictfix::Dictionary dict;
    bench_dictionary_disk(&devices[0], TABLE, &dict);
    dictfix::format_statement("#ROW20", 0, 0);
    g_stmt_opcode = 0;
    const uint8_t block = bench_format_block("ROW20   ");
    FormatBlock* f = dict_format_by_number(block);
    if (f == nullptr || !dict_logical_table_init()) return;
    // The free entry is handed over through g_cur_logical_file, which is why it is read on the
    // next line.
    dict_get_free_logical_file();
    LogicalFileEntry* e = g_cur_logical_file;
    std::memcpy(e->logical_name, "ROWS    ", 8);
    e->kind = 2;
    // Ties channel 1 to the format. The open further down names this entry by its number in
    // g_cur_chan_dict_id.
    dict_add_channel_node(e, 1)->format = f;
    // Slot 0 is the disk the dictionary was built on; the foreign device takes slot 1.
    DeviceEntry& d = devices[1];
    d.name[0] = 'D';
    d.name[1] = '1';
    d.in_use = 1;
    d.device_class = DEVCLASS_FOREIGN;
    d.foreign_type = 5;
    d.driver = net_ffs_driver;
    g_device_count = 2;
    // A row: texts, numbers and days with their times.
    std::vector<FfsConvField> fields;
    uint32_t rec_len = 0;
    if (!net_ffs_format_fields(f, &fields, &rec_len)) return;
    // A hand-filled channel, needed because the conversions want one before any is open: the peer
    // must hold its reply before OPEN can run, and the real channel comes only from OPEN.
    FfsChannel probe;
    probe.format = f;
    probe.fields = fields;
    probe.rec_len = rec_len;
    std::string image;
    for (const FfsConvField& s : fields) {
      // Each field starts as blanks of its text width and is overwritten without changing its
      // length, so the fields stay aligned in the image.
      std::string t(s.text, ' ');
      // Overwrites the last 7 characters, which right-justifies the number.
      if (s.numeric_kind > 2) t.replace(t.size() - 7, 7, "1234.50");
      if (s.date_kind != 0) t = "01312024103000";
      // The remainder is a single digit, so exactly 5 characters replace 5: n = 12 gives "TEXT2".
      if (s.numeric_kind <= 2 && s.date_kind == 0) t.replace(0, 5, "TEXT" + std::to_string(s.n % 10));
      image += t;
    }
    // The stored record from the converted image: the driver's own reply path.
    if (!net_ffs_record_from_wire(probe, reinterpret_cast<const uint8_t*>(image.data()),
                                  static_cast<uint32_t>(image.size()), false, &rec) ||
        !net_ffs_record_to_wire(probe, reinterpret_cast<const uint8_t*>(rec.data()), rec_len, true, &wire)) {
      // Nothing has been started yet at this point, so a failed conversion needs no undoing. On
      // success rec and wire hold the same row, since wire is made from rec.
      return;
    }
    int client = -1;
    if (!bench_loopback_pair(&client, &server)) return;
    net_ffs_device(&d)->fd = client;
    // wire must be final before this thread starts, because the reply is sized and copied from it
    // here. The thread must run before the open below, which waits for its answer.
    peer = std::thread([this, cpu] {
      bench_pin_to_cpu(cpu);
      std::vector<uint8_t> in(4096), rows(FFS_REPLY_HEADER + wire.size());
      ffs_put_reply_header(rows.data(), {static_cast<uint16_t>(rows.size()), 0, 0});
      std::memcpy(rows.data() + FFS_REPLY_HEADER, wire.data(), wire.size());
      const uint8_t keys[] = {0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
      // Unlike the peer of ReadRoundTrip, this one reads frames by their own length, since open
      // and read requests may differ in size. The first two bytes give the total length, high byte
      // first.
      while (bench_read_exact(server, in.data(), 2)) {
        const size_t len = mem_load_be_word(in.data());
        // A frame must hold the length and the request code (4 bytes) and fit the buffer. At least
        // 10 bytes are taken in total: a length of 6 still reads 8 more, a length of 22 reads 20
        // more.
        if (len < 4 || len > in.size() || !bench_read_exact(server, in.data() + 2, (len < 10 ? 10 : len) - 2)) break;
        const bool open = mem_load_be_word(in.data() + 2) == FFS_OPEN_FIRST;
        // An open gets the fixed key reply; any other request gets the row, so READ and EXTRACT
        // cost the peer the same work.
        if (!(open ? bench_write_all(server, keys, sizeof keys) : bench_write_all(server, rows.data(), rows.size()))) {
          break;
        }
      }
    });
    g_channel_no = 1;
    // The driver is called without arguments other than the operation, so the channel, device,
    // file and driver must all be made current before the open.
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_device = &d;
    OpenFileState* s = file_state_take();
    std::snprintf(s->name, sizeof s->name, "ROWS");
    s->name_len = 4;
    s->device = &d;
    s->access_kind = ACCESS_FOREIGN;
    g_cur_file = s;
    g_cur_driver = net_ffs_driver;
    g_cur_chan_dict_id = e->number;
    // The channel is asked for only after the open succeeded; ok is true only if it exists.
    ok = chan_driver_call(CHAN_OP_OPEN) == 0 && (ch = ffs_channel()) != nullptr;
  }
  // Same order as in ReadRoundTrip: shut down to wake the peer, join it, then release the sockets.
  // Each step is guarded because the constructor may have returned early.
  ~DriverWorld() {
    if (devices[1].ffs != nullptr && devices[1].ffs->fd >= 0) shutdown(devices[1].ffs->fd, SHUT_RDWR);
    if (peer.joinable()) peer.join();
    net_ffs_forget(&devices[1]);
    if (server >= 0) close(server);
  }
  // READ or EXTRACT with KEY=: false on a failure.
  bool read(uint8_t stmt) {
    g_stmt_opcode = stmt;
    g_opt_key_given = 1;
    // T1 is the first field of the stored row, so the first KEY0 bytes of rec serve as its key.
    std::memcpy(g_io_buffer, rec.data(), KEY0);
    return chan_driver_call(CHAN_OP_READ) == 0;
  }
};

// The statements themselves: READ and EXTRACT with KEY= compiled into a
// program of one line and END, run through the recovery point as a
// program runs them (verb_io, the channel table, the I/O list and the
// driver), the channel entered into the channel table as OPEN leaves it.
struct Stop {};
// Throwing is the way out of the interpreter when the program reaches END; bench_run_program is
// instantiated with this type.
ValueCell* stop_at_end(ValueCell*) { throw Stop{}; }

class Statements {
 public:
  // Needs a DriverWorld that is set up and still alive, as the table operations work on the
  // channel it left current. Both programs are built once here, so run times execution and not
  // compilation. The key goes between quotes in the source line and so must not contain one.
  explicit Statements(const std::string& key) {
    bench_program_session(&ctl_, stop_at_end);
    ok_ = chan_table_op(3) == 0 && chan_table_op(7) == 0;
    read_ = bench_program_record({"10 READ RECORD (1,KEY=\"" + key + "\")A$"});
    extract_ = bench_program_record({"10 EXTRACT RECORD (1,KEY=\"" + key + "\")A$"});
  }
  // g_cur_program points into the vectors of this object and must not outlive them.
  ~Statements() { g_cur_program = nullptr; }
  bool ok() const { return ok_; }
  // One statement: false when it ended with an error.
  bool run(bool extract) {
    g_cur_program = extract ? extract_.data() : read_.data();
    // Cleared first, so that an error left by an earlier statement is not taken for one of this
    // run.
    g_last_error = 0;
    bench_run_program<Stop>();
    return g_last_error == 0;
  }

 private:
  std::vector<uint8_t> ctl_ = std::vector<uint8_t>(8192);
  std::vector<uint8_t> read_, extract_;
  bool ok_ = false;
};

// Mean time of one call, from a single interval around all rounds: 30000 us over 20000 rounds
// gives 1500 ns. Returns -1 as soon as a call fails, and that value is what gets printed. The cost
// of calling through std::function is included.
double ns_per(int rounds, const std::function<bool()>& f) {
  const double t0 = bench_now_us();
  for (int i = 0; i < rounds; ++i) {
    if (!f()) return -1;
  }
  return (bench_now_us() - t0) * 1000.0 / rounds;
}

void driver_section() {
  const int cpu = sched_getcpu();
  // Client, peer and echo all share one processor, so the driver and its floor are compared under
  // the same scheduling.
  bench_pin_to_cpu(cpu);
  DriverWorld w(cpu);
  if (!w.ok) {
    std::printf("\nthe channel driver section could not be set up\n");
    return;
  }
  const FfsChannel& ch = *w.ch;
  const int rounds = 20000;
  std::string out, back;
  const double to_wire = ns_per(rounds, [&] {
    return net_ffs_record_to_wire(ch, reinterpret_cast<const uint8_t*>(w.rec.data()),
                                  static_cast<uint32_t>(w.rec.size()), true, &out);
  });
  const double from_wire = ns_per(rounds, [&] {
    return net_ffs_record_from_wire(ch, reinterpret_cast<const uint8_t*>(w.wire.data()),
                                    static_cast<uint32_t>(w.wire.size()), false, &back);
  });
  // A key of a number and a day with its time.
  FfsKeyEntry entry{};
  // Field numbers count from 1 while ch.fields counts from 0: field 9 is fields[8], the first
  // number, and field 17 is fields[16], the first date. The stored lengths 5 and 6 add up to the
  // entry's 11.
  entry.flags = FFS_KEY_CONVERTS;
  entry.segments = 2;
  entry.seg[0].field = 9;
  entry.seg[0].length = 5;
  entry.seg[1].field = 17;
  entry.seg[1].length = 6;
  entry.length = 11;
  uint8_t stored[FFS_KEY_AREA] = {}, key[FFS_KEY_AREA];
  std::memcpy(stored, w.rec.data() + ch.fields[8].at, 5);
  std::memcpy(stored + 5, w.rec.data() + ch.fields[16].at, 6);
  const double key_wire = ns_per(rounds, [&] {
    // The conversion works on the key and its length in place, so both are restored on each round;
    // otherwise the second round would convert an already converted key. This small copy is part
    // of the time shown.
    std::memcpy(key, stored, sizeof key);
    uint32_t len = 11;
    return net_ffs_key_to_wire(ch, entry, key, &len, 0);
  });
  std::vector<uint8_t> a(w.rec.size(), 'x'), b(a.size());
  // Ten times the rounds, as one copy of a record is very short beside the clock's resolution.
  const double copy = ns_per(rounds * 10, [&] {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    return true;
  });
  std::printf("\nthe driver's conversions, 20-field record of %zu bytes (%zu on the wire):\n", w.rec.size(),
              w.wire.size());
  std::printf("  record to wire  %8.1f ns  (memcpy %5.1f ns; goal < 5000 ns)\n", to_wire, copy);
  std::printf("  wire to record  %8.1f ns  (goal < 5000 ns)\n", from_wire);
  std::printf("  key to wire     %8.1f ns  (a number and a day with its time)\n", key_wire);

  // 20 blocks of 250 make 5000 samples a row. Reads, extracts and echoes alternate block by block,
  // so a change in the machine's load falls on all of them.
  const int blocks = 20, block = 250;
  std::vector<double> read_us, extract_us, echo_us;
  // Records a sample only when the call succeeded, so failures cannot distort the percentiles.
  auto timed = [](std::vector<double>* v, const std::function<bool()>& f) {
    const double t0 = bench_now_us();
    if (!f()) return false;
    v->push_back(bench_now_us() - t0);
    return true;
  };
  for (int i = 0; i < 200; ++i) w.read(local_stmt::READ);  // warm up
  const size_t up = FFS_RQ_KEY + KEY0, down = FFS_REPLY_HEADER + w.wire.size();
  LoopbackEcho floor_echo(up, down, cpu);
  bool good = true;
  for (int k = 0; k < blocks && good; ++k) {
    for (int i = 0; i < block && good; ++i) good = timed(&read_us, [&] { return w.read(local_stmt::READ); });
    for (int i = 0; i < block && good; ++i) good = timed(&extract_us, [&] { return w.read(local_stmt::EXTRACT); });
    good = good && floor_echo.run(block, &echo_us);
  }
  if (!good) {
    std::printf("\nthe driver's reads failed (status %08X)\n", g_io_status);
    return;
  }
  // The same reads as statements of a program.
  std::vector<double> stmt_read_us, stmt_extract_us, stmt_echo_us;
  {
    // The inner scope ends the statements, and clears g_cur_program, before any figures are
    // printed.
    Statements st(w.rec.substr(0, KEY0));
    // One statement of each kind runs untimed first, which catches a setup error before the loops.
    good = st.ok() && st.run(false) && st.run(true);
    for (int k = 0; k < blocks && good; ++k) {
      for (int i = 0; i < block && good; ++i) good = timed(&stmt_read_us, [&] { return st.run(false); });
      for (int i = 0; i < block && good; ++i) good = timed(&stmt_extract_us, [&] { return st.run(true); });
      good = good && floor_echo.run(block, &stmt_echo_us);
    }
    // No return here: the driver's own figures were already gathered and are still printed below.
    if (!good) std::printf("\nthe statements failed (error %d, status %08X)\n", static_cast<int>(g_last_error), g_io_status);
  }
  const double e50 = bench_percentile(echo_us, 0.5), e99 = bench_percentile(echo_us, 0.99);
  if (good) {
    // The statements are held against the echoes taken between their own blocks, not against those
    // of the earlier driver run.
    const double s50 = bench_percentile(stmt_echo_us, 0.5), s99 = bench_percentile(stmt_echo_us, 0.99);
    std::printf("\nthe statements through verb_io, %d each, %zu bytes up and %zu down (loopback):\n",
                blocks * block, up, down);
    for (auto [name, v] : {std::pair<const char*, std::vector<double>*>{"READ RECORD KEY=   ", &stmt_read_us},
                           {"EXTRACT RECORD KEY=", &stmt_extract_us}}) {
      const double p50 = bench_percentile(*v, 0.5), p99 = bench_percentile(*v, 0.99);
      std::printf("  %s p50 %7.1f us  p99 %7.1f us  ratio to the echo p50 %.2f (goal within 1.2), p99 %.2f\n",
                  name, p50, p99, s50 > 0 ? p50 / s50 : 0, s99 > 0 ? p99 / s99 : 0);
    }
    std::printf("  bare loopback echo  p50 %7.1f us  p99 %7.1f us\n", s50, s99);
  }
  std::printf("\nthe driver, %d reads each, %zu bytes up and %zu down (loopback):\n", blocks * block, up, down);
  for (auto [name, v] : {std::pair<const char*, std::vector<double>*>{"READ KEY= (5)   ", &read_us},
                         {"EXTRACT KEY= (405)", &extract_us}}) {
    const double p50 = bench_percentile(*v, 0.5), p99 = bench_percentile(*v, 0.99);
    std::printf("  %s p50 %7.1f us  p99 %7.1f us  ratio to the echo p50 %.2f (goal within 1.2), p99 %.2f\n", name,
                p50, p99, e50 > 0 ? p50 / e50 : 0, e99 > 0 ? p99 / e99 : 0);
  }
  std::printf("  bare loopback echo  p50 %7.1f us  p99 %7.1f us\n", e50, e99);
}

}  // namespace

int main(int argc, char** argv) {
  // Registered here because the sizes are known only once RECORD is built. The argument becomes
  // part of the name, "BM_memcpy/288" for the image, and the lookup below relies on that.
  BENCHMARK(BM_memcpy)->Arg(static_cast<int64_t>(RECORD.image.size()))->Arg(static_cast<int64_t>(RECORD.wire.size()));
  benchmark::Initialize(&argc, argv);
  TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double c = reporter.time("BM_compress"), e = reporter.time("BM_expand");
  const double mi = reporter.time("BM_memcpy/" + std::to_string(RECORD.image.size()));
  std::printf("\nrecord wire codec, 20 fields, %zu bytes of text image, %zu on the wire:\n", RECORD.image.size(),
              RECORD.wire.size());
  std::printf("  image to wire  %7.1f ns  (memcpy of the image %5.1f ns, ratio %.1f; goal < 5000 ns)\n", c, mi,
              mi > 0 ? c / mi : 0);
  std::printf("  wire to image  %7.1f ns  (ratio %.1f; goal < 5000 ns)\n", e, mi > 0 ? e / mi : 0);

  // Must precede ReadRoundTrip::run, which builds its frames in this buffer.
  if (buf_io_reserve(4096) != 0) return 1;
  const int blocks = 40, block = 500;
  std::vector<double> trip_us, echo_us;
  size_t up = 0, down = 0;
  {
    const int cpu = sched_getcpu();
    bench_pin_to_cpu(cpu);
    ReadRoundTrip trip(cpu);
    up = trip.up;
    down = trip.down;
    // The first block only warms up the connection and caches; its samples are thrown away.
    trip.run(block, &trip_us);  // warm up
    trip_us.clear();
    LoopbackEcho floor_echo(up, down, cpu);
    for (int b = 0; b < blocks; ++b) {
      if (!trip.run(block, &trip_us) || !floor_echo.run(block, &echo_us)) break;
    }
  }
  const double t50 = bench_percentile(trip_us, 0.5), t99 = bench_percentile(trip_us, 0.99);
  const double e50 = bench_percentile(echo_us, 0.5), e99 = bench_percentile(echo_us, 0.99);
  std::printf("\nread by key, %d exchanges of %zu bytes up and %zu down (loopback):\n", blocks * block, up, down);
  std::printf("  request exchange    p50 %7.1f us  p99 %7.1f us\n", t50, t99);
  std::printf("  bare loopback echo  p50 %7.1f us  p99 %7.1f us\n", e50, e99);
  // c and e are in nanoseconds and the echo in microseconds, hence the division by 1e3: 400 ns of
  // codec beside a 10 us echo is 4 %.
  std::printf("  ratio p50 %.2f (goal within 1.2), p99 %.2f; codec share of the echo p50 %.2f %%\n",
              e50 > 0 ? t50 / e50 : 0, e99 > 0 ? t99 / e99 : 0, e50 > 0 ? (c + e) / 1e3 / e50 * 100 : 0);
  // Runs after the block above has closed, so that the earlier peer and echo are gone and do not
  // compete for the processor.
  driver_section();
  return 0;
}
