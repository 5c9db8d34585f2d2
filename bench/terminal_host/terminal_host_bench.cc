// The front end's costs in one run, each beside its peer:
// (a) bytes sent to the tty per full-screen change, one-row scroll and
//     single-cell change on a 132 x 25 window, beside a naive renderer that
//     repaints the whole grid after every change (our own full repaint);
// (b) 4 MB through term_com_write into a pseudo-terminal pair, beside one
//     plain write loop on the same kind of pair;
// (c) 8 MB of 80-column lines through the instance and the renderer into a
//     tmux pane, beside `cat` of the same file into a pane of the same size,
//     each timed until capture-pane shows the last line, with the bytes the
//     front end wrote to the pane (skipped without tmux).
//
//   bench_terminal_host [rounds [megabytes]]   (200 and 8 by default)
//   bench_terminal_host --stream FILE COUNT    (c)'s program in the pane
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/scratch.h"
#include "terminal/gui_settings.h"
#include "terminal/host/host.h"
#include "terminal/term_com.h"
#include "terminal/term_host_headless.h"
#include "terminal/terminal.h"
#include "tests/terminal/tmux_support.h"

namespace {

using Clock = std::chrono::steady_clock;

HostRenderer s_render;
TermInstance* s_t = nullptr;

void write_text(const std::string& s) {
  gui_term_write(s_t, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

std::string at(int row, int col) { return std::string("\x1b" "1") + static_cast<char>(row) + static_cast<char>(col); }

// Bytes of one flush after `change`, and of a full repaint of the same grid.
void measure(const char* what, int rounds, std::string (*change)(int round)) {
  size_t ours = 0, naive = 0;
  for (int i = 0; i < rounds; ++i) {
    write_text(change(i));
    s_render.out.clear();
    host_render_frame(&s_render, s_t);
    ours += s_render.out.size();
    // The naive peer: the whole grid again.
    s_render.out.clear();
    s_render.full = true;
    host_render_frame(&s_render, s_t);
    naive += s_render.out.size();
    s_render.out.clear();
  }
  std::printf("%-22s ours %8.1f bytes  naive %8.1f bytes  ratio %.4f\n", what, static_cast<double>(ours) / rounds,
              static_cast<double>(naive) / rounds, static_cast<double>(ours) / static_cast<double>(naive));
}

std::string full_screen(int round) {
  std::string s;
  for (int r = 0; r < 24; ++r) {
    s += at(r, 0);
    for (int c = 0; c < 132; ++c) s += static_cast<char>('!' + (r * 7 + c + round) % 90);
  }
  return s;
}

std::string one_row_scroll(int round) {
  std::string s = at(23, 0) + "\n";
  for (int c = 0; c < 132; ++c) s += static_cast<char>('A' + (c + round) % 26);
  return s;
}

std::string one_cell(int round) { return at(round % 24, round % 132) + static_cast<char>('a' + round % 26); }

double drain_and_time(int master, int (*send)(int fd, const std::string& data), int fd, const std::string& data) {
  const pid_t reader = fork();
  if (reader == 0) {
    size_t got = 0;
    char buf[65536];
    while (got < data.size()) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    _exit(got == data.size() ? 0 : 1);
  }
  const auto t0 = Clock::now();
  const int sent = send(fd, data);
  int status = 0;
  waitpid(reader, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (sent != static_cast<int>(data.size()) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "transfer incomplete\n");
    std::exit(1);
  }
  return ms;
}

ComPortSettings s_port{-1, 1, 115200, 0x03, 0};
int send_com(int, const std::string& data) {
  return term_com_write(&s_port, nullptr, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()));
}
int send_plain(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
    }
  }
  return static_cast<int>(done);
}

// A pty pair in raw mode (no echo, no output processing).
void open_pair(int* master, int* slave, char* name) {
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(master, slave, name, &raw, nullptr) != 0) {
    std::perror("openpty");
    std::exit(1);
  }
}

// (c), inside the pane: the file through the instance, the front end
// drawing at its own pace; then the bytes it wrote go to COUNT and the
// screen stays until the pane is killed.
int stream_in_pane(const char* file, const char* count) {
  gui_settings_defaults();
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, 80, 25};
  if (gui_term_create(&packet) != 1 || !host_open(g_term_instance, 0, 1, "bench")) return 1;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> chunk(64 * 1024);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    gui_term_write(g_term_instance, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(n));
    host_pump();
  }
  host_flush();
  std::ofstream(count) << g_host_tty_bytes << "\n";
  for (;;) pause();
}

using tmux_test::run;

// Milliseconds from starting `command` in a fresh 80 x 25 pane of the tmux
// server at `socket` (a path) until the pane shows `marker`.
double pane_time(const std::string& socket, const std::string& command, const std::string& marker) {
  const std::string tmux = "tmux -S " + socket + " ";
  const auto t0 = Clock::now();
  run(tmux + "-f /dev/null new-session -d -x 80 -y 25 \"" + command + "; sleep 600\"");
  run(tmux + "set -g escape-time 0");
  double ms = -1;
  for (int i = 0; i < 60000; ++i) {
    if (run(tmux + "capture-pane -p").find(marker) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run(tmux + "kill-server 2>/dev/null");
  return ms;
}

void stream_bench(const char* self, int megabytes) {
  if (std::system("command -v tmux > /dev/null 2>&1") != 0) {
    std::printf("%d MB into a tmux pane: skipped (no tmux)\n", megabytes);
    return;
  }
  namespace fs = std::filesystem;
  const fs::path dir = bench_scratch::make("bench-stream");
  if (dir.empty()) return;
  const fs::path file = dir / "lines.txt";
  const std::string marker = "END-OF-THE-STREAM";
  size_t text = 0;
  {
    std::ofstream out(file, std::ios::binary);
    std::string line(78, ' ');
    const size_t total = static_cast<size_t>(megabytes) << 20;
    for (size_t n = 0; text < total; ++n) {
      for (size_t c = 0; c < line.size(); ++c) line[c] = static_cast<char>('!' + (n * 7 + c) % 90);
      out << line << "\r\n";
      text += line.size() + 2;
    }
    out << marker << "\r\n";
    text += marker.size() + 2;
  }
  // The tmux server's socket lives in the scratch folder, so it goes with it.
  const std::string socket = (dir / "tmux").string();
  constexpr int RUNS = 3;
  std::vector<double> cat_ms, ours_ms;
  uint64_t bytes = 0;
  for (int attempt = 0; attempt < RUNS; ++attempt) {
    cat_ms.push_back(pane_time(socket, "cat " + file.string(), marker));
    const fs::path count = dir / "count";
    fs::remove(count);
    ours_ms.push_back(pane_time(socket, std::string(self) + " --stream " + file.string() + " " + count.string(), marker));
    bytes = std::strtoull(run("cat " + count.string() + " 2>/dev/null").c_str(), nullptr, 10);
  }
  bench_scratch::remove(dir.string());
  std::sort(cat_ms.begin(), cat_ms.end());
  std::sort(ours_ms.begin(), ours_ms.end());
  const double cat = cat_ms[RUNS / 2], ours = ours_ms[RUNS / 2];
  std::printf("%d MB of 80-column lines into a tmux pane (median of %d): ours %.0f ms  cat %.0f ms  ratio %.2f\n",
              megabytes, RUNS, ours, cat, ours / cat);
  std::printf("bytes to the pane: ours %llu  text %zu  ratio %.4f\n", static_cast<unsigned long long>(bytes), text,
              static_cast<double>(bytes) / static_cast<double>(text));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--stream") return stream_in_pane(argv[2], argv[3]);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const int megabytes = argc > 2 ? std::atoi(argv[2]) : 8;
  gui_settings_defaults();
  term_headless_install(nullptr);
  gui_term_font_refcount(1);
  const TermCreatePacket packet{nullptr, 1, 132, 25};
  if (gui_term_create(&packet) != 1) return 1;
  s_t = g_term_instance;
  TermHost table{};
  table.scroll_hint = [](void*, int first, int last, int lines) {
    host_render_scroll(&s_render, s_t, first, last, lines);
  };
  table.invalidate = [](void*) { s_render.full = true; };
  table.has_terminal_menu = [](void*) { return 1; };
  g_term_host = &table;
  host_render_resize(&s_render, 25, 132, true);
  write_text("\x1b[?3h");  // all 132 columns shown
  write_text(full_screen(0));
  host_render_frame(&s_render, s_t);
  s_render.out.clear();
  std::printf("renderer, 132 x 25, %d rounds each\n", rounds);
  measure("full-screen change", rounds, full_screen);
  measure("one-row scroll", rounds, one_row_scroll);
  measure("single-cell change", rounds, one_cell);

  std::string data(4 << 20, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // Alternating runs; the medians are compared (the machine is shared).
  constexpr int RUNS = 9;
  std::vector<double> com_ms, plain_ms;
  for (int run = 0; run < RUNS; ++run) {
    int master = -1, slave = -1;
    char name[256];
    open_pair(&master, &slave, name);
    if (term_com_open(&s_port, name) != 1) {
      std::fprintf(stderr, "cannot open %s as a port\n", name);
      return 1;
    }
    com_ms.push_back(drain_and_time(master, send_com, -1, data));
    term_com_close(&s_port);
    close(slave);
    close(master);
    open_pair(&master, &slave, name);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    plain_ms.push_back(drain_and_time(master, send_plain, slave, data));
    close(slave);
    close(master);
  }
  std::sort(com_ms.begin(), com_ms.end());
  std::sort(plain_ms.begin(), plain_ms.end());
  const double com = com_ms[RUNS / 2], plain = plain_ms[RUNS / 2];
  std::printf("4 MB into a pty pair (median of %d): term_com_write %.1f ms  plain write loop %.1f ms  ratio %.2f\n",
              RUNS, com, plain, com / plain);
  stream_bench(std::filesystem::read_symlink("/proc/self/exe").c_str(), megabytes);
  return 0;
}
