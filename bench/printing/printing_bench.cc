// Printing throughput beside its peers, in one run:
//   mode 0  lines/s of 132-column lines with one table mnemonic each,
//           through the printer driver to a file, beside one write(2) per
//           line of the same bytes (goal: within 1.5x);
//   mode 3  pages/s of 66 lines of 80 characters through the escape
//           machine to PDF, beside paps setting the same text in
//           PostScript (goal: at least half its rate);
//   serial  bytes/s through serial_write to a pseudo-terminal with the
//           xterm model (a cursor address every 80 bytes), beside the
//           same bytes written to the pty directly (goal: within 2x).
//
// Usage: bench_printing [LINES]   (default 100000 mode-0 lines)
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/scratch.h"
#include "files/files.h"
#include "interpreter/os_env.h"
#include "terminal/gui_settings.h"
#include "terminal/printer.h"
#include "terminal/prt_canvas.h"
#include "terminal/serial.h"
#include "terminal/tconfig_text.h"
#include "terminal/term_def.h"
#include "values/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Scratch folder that main sets before it runs a bench; the benches build their file paths from
// it, without a trailing slash.
std::string dir;

// ---- mode 0 ---------------------------------------------------------------------------
void bench_mode0(int lines) {
  DeviceEntry d{};
  d.in_use = 1;
  d.device_class = DEVCLASS_PRINTER;
  d.buffer_size = 136;
  d.io_buffer = static_cast<uint8_t*>(mem_alloc(136));
  d.work_area = static_cast<uint8_t*>(mem_alloc(PRT_FORM_MAX));
  const std::string path = dir + "/mode0.txt";
  std::memcpy(d.argument, path.data(), path.size());
  d.argument_length = static_cast<uint8_t>(path.size());
  prt_install_table(&d, nullptr, 0, nullptr, 0);
  buf_io_reserve(4096);
  g_cur_key_len = 0;
  g_cur_file = nullptr;
  // prt_driver takes no arguments: the device and the operation reach it through these globals, so
  // g_io_op must be set before each call. The open happens before the clock starts.
  g_cur_device = &d;
  g_io_op = CHAN_OP_OPEN;
  prt_driver();
  // 130 characters, then the LF mnemonic: 132 bytes printed per line.
  const std::string line = std::string(130, 'x') + "\x1b" "LF";
  const uint16_t n = static_cast<uint16_t>(line.size());
  // The buffer holds a two-byte length in host order, then the text. Here the length is 133: 130
  // x's, the escape byte and the two letters of the mnemonic.
  std::memcpy(g_io_buffer, &n, 2);
  std::memcpy(g_io_buffer + 2, line.data(), n);
  auto t = Clock::now();
  for (int i = 0; i < lines; ++i) {
    std::memcpy(g_io_buffer + 2, line.data(), n);
    g_io_op = CHAN_OP_WRITE;
    prt_driver();
  }
  // The close is inside the timed span, so output the driver still holds at that point counts
  // towards its rate. The peer's close is timed too.
  g_io_op = CHAN_OP_CLOSE;
  prt_driver();
  const double ours = lines / seconds_since(t);

  const std::string printed = std::string(130, 'x') + "\r\n";
  const int fd = open((dir + "/peer0.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  t = Clock::now();
  for (int i = 0; i < lines; ++i) {
    if (write(fd, printed.data(), printed.size()) < 0) break;
  }
  close(fd);
  const double peer = lines / seconds_since(t);
  // Both figures are rates, so peer over ours says how many times longer the driver takes: 400,000
  // against 600,000 lines/s gives 1.50.
  std::printf("mode 0: %.0f lines/s, write(2) per line %.0f lines/s, ratio %.2f (goal <= 1.5)\n", ours, peer,
              peer / ours);
}

// ---- mode 3 ---------------------------------------------------------------------------
int discard_start(const char*, const char*, const char*, int, void** job) {
  *job = &dir;
  return 0;
}
int discard_write(void*, const uint8_t*, size_t) { return 0; }
int discard_finish(void*) { return 0; }
void discard_cancel(void*) {}
// Accepts a job and drops its bytes, so the figure covers making the pages and not a print queue.
// The job handle is the address of dir merely to have a non-null pointer; none of these callbacks
// reads it.
const PrtJobSink DISCARD = {discard_start, discard_write, discard_finish, discard_cancel};

void bench_mode3() {
  // bench_serial writes its port entry to this same settings path, so this bench has to run before
  // it.
  std::strcpy(g_path_settings_ini, (dir + "/QVI.INI").c_str());
  os_ini_set(g_path_settings_ini, "Host", "print_media", "iso_a4_210x297mm");
  std::strcpy(g_gui_settings.printer_font.face, "DejaVu Sans Mono");
  g_prt_job_sink = &DISCARD;
  const int pages = 50;
  std::string page;
  std::string text;
  for (int i = 0; i < 66; ++i) {
    std::string l(80, static_cast<char>('A' + i % 26));
    page += l + "\r\n";
    text += l + "\n";
  }
  page += "\f";
  DeviceEntry d{};
  d.spool_mode = 3;
  d.timeout = 15;
  auto t = Clock::now();
  prt_page_open(&d);
  for (int p = 0; p < pages; ++p) prt_page_print(&d, reinterpret_cast<const uint8_t*>(page.data()), static_cast<int>(page.size()));
  prt_page_close(&d);
  const double ours = pages / seconds_since(t);
  // The sink is a global, so the CUPS one is put back before the early returns below can leave the
  // discarding one in place.
  g_prt_job_sink = &PRT_CUPS_SINK;

  std::string all;
  for (int p = 0; p < pages; ++p) all += text + "\f";
  const std::string in = dir + "/paps.txt";
  std::ofstream(in) << all;
  if (system("command -v paps >/dev/null 2>&1") != 0) {
    std::printf("mode 3: %.1f pages/s to PDF; paps not installed, no ratio\n", ours);
    return;
  }
  t = Clock::now();
  // Same page and cell: A4, 10 characters per inch (a 12-point monospace face).
  const std::string cmd = "paps --paper=A4 --font='DejaVu Sans Mono 10' --cpi=10 --lpi=6 '" + in + "' > '" + dir +
                          "/paps.ps' 2>/dev/null";
  // The peer's time includes starting the shell and paps itself, spread over the 50 pages.
  const int rc = system(cmd.c_str());
  const double peer = pages / seconds_since(t);
  if (rc != 0) {
    std::printf("mode 3: %.1f pages/s to PDF; paps failed, no ratio\n", ours);
    return;
  }
  // Ours over peer here, the reverse of the other two benches, so higher is better: 20 pages/s
  // against 40 gives 0.50.
  std::printf("mode 3: %.1f pages/s to PDF, paps %.1f pages/s, ratio %.2f (goal >= 0.5)\n", ours, peer, ours / peer);
}

// ---- serial ---------------------------------------------------------------------------
void bench_serial() {
  int master = -1, slave = -1;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::printf("serial: no pseudo-terminal, skipped\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> drained{0};
  // Keeps emptying the master side; without it the pty's buffer would fill and writes to the slave
  // would block. It borrows locals by reference, so it must be joined before this function
  // returns.
  std::thread reader([&] {
    char buf[65536];
    while (!stop) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      drained += n;
    }
  });
  // The slave's path is filed under COM3 to match port 3 of the device set up below.
  os_ini_set(g_path_settings_ini, "Host", "COM3", name);
  std::ifstream src(std::string(VELLUM_SOURCE_ROOT) + "/config/term_ansi.tcfg");
  std::stringstream ss;
  ss << src.rdbuf();
  TcfgConfig config;
  std::string error;
  if (!tcfg_compile(ss.str(), &config, &error) || config.models.empty()) {
    std::printf("serial: the xterm model does not compile: %s\n", error.c_str());
    // This early exit needs the same shutdown as the normal one: destroying a thread that is still
    // joinable ends the process.
    stop = true;
    close(slave);
    close(master);
    reader.join();
    return;
  }
  DeviceEntry d{};
  std::memcpy(d.name, "T1", 2);
  d.device_class = DEVCLASS_TERMINAL;
  d.port = 3;
  d.baud = 0;
  d.buffer_size = 512;
  d.io_buffer = static_cast<uint8_t*>(mem_alloc(512));
  term_definition_install(&d, config.models[0].def.data(), config.models[0].def.size());
  term_definition_setup(&d);
  g_cur_device = &d;
  g_io_op = CHAN_OP_DEVICE_OPEN;
  serial_driver();
  // 80 bytes of text and a cursor address, 2,000 times.
  std::string chunk = std::string("\x1b\x02") + static_cast<char>(0) + static_cast<char>(5) + std::string(80, 'y');
  const int rounds = 2000;
  std::string direct;
  auto t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    // serial_write takes a non-const pointer, so each round hands it a fresh copy, and that copy
    // is part of the measured time.
    std::string c = chunk;
    serial_write(&d, reinterpret_cast<uint8_t*>(c.data()), c.size());
  }
  // Counts the 80 text bytes of a round and leaves out the cursor address, on both sides alike, as
  // the address differs in length: 4 bytes here, 6 in the peer's.
  const double ours = rounds * 80.0 / seconds_since(t);
  const std::string plain = "\x1b[6;1H" + std::string(80, 'y');
  t = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (write(slave, plain.data(), plain.size()) < 0) break;
  }
  const double peer = rounds * 80.0 / seconds_since(t);
  std::printf("serial: %.0f bytes/s through serial_write, direct %.0f bytes/s, ratio %.2f (goal <= 2)\n", ours, peer,
              peer / ours);
  // The device is closed before the slave because a read on the master can stay blocked while a
  // slave descriptor is open; the stop flag is looked at only between reads.
  g_io_op = CHAN_OP_CLOSE;
  serial_driver();
  stop = true;
  close(slave);
  close(master);
  reader.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string scratch = bench_scratch::make("bench-print");
  if (scratch.empty()) return 1;
  dir = scratch;
  // Zero, a negative number or text that is not a number falls back to the default count.
  bench_mode0(lines > 0 ? lines : 100000);
  bench_mode3();
  bench_serial();
  std::string rm = "rm -rf '" + dir + "'";
  // The exit status reports whether the folder was removed; a missed goal or a skipped bench still
  // gives 0.
  return system(rm.c_str()) == 0 ? 0 : 1;
}
