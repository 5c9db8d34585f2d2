// COM ports on termios. Every wait blocks in the pump's poll with its
// deadline on the monotonic clock: a read that has nothing, a write the
// port cannot take yet, never a spin.
#include "terminal/term_com.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "files/files.h"
#include "interpreter/main_loop.h"
#include "interpreter/os_env.h"
#include "terminal/terminal.h"

int term_com_set_other_speed(int fd, int baud);

namespace {

constexpr int WRITE_LIMIT_MS = 1000;
// Steps of the open whose failure the reported OS error number tells
// apart (the status bits come from the plain errno).
constexpr uint32_t STEP_OPEN = 100;
constexpr uint32_t STEP_STATE = 500;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void map_errno(int e, uint32_t step = 0) {
  g_os_errno = static_cast<uint32_t>(e) + step;
  os_errno_to_flags(e);
}

bool stopped(const volatile uint8_t* stop) { return (stop != nullptr && *stop != 0) || g_quit_now != 0; }

}  // namespace

void term_com_path(int port, char* out, size_t cap) {
  char key[16];
  char fallback[32];
  std::snprintf(key, sizeof key, "COM%d", port);
  std::snprintf(fallback, sizeof fallback, "/dev/ttyS%d", port - 1);
  if (g_path_settings_ini[0] != 0) {
    os_ini_get(g_path_settings_ini, "Host", key, fallback, out, cap);
  } else {
    std::snprintf(out, cap, "%s", fallback);
  }
}

void term_com_apply_mode(termios* t, uint16_t mode) {
  static const tcflag_t SIZES[4] = {CS5, CS6, CS7, CS8};
  t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB);
  t->c_cflag |= SIZES[mode & 3];
  if (mode & 4) t->c_cflag |= CSTOPB;
  switch ((mode >> 3) & 3) {
    case 0:
      t->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
      break;
    case 1:
      t->c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t->c_cflag = (t->c_cflag | PARENB) & ~static_cast<tcflag_t>(PARODD);
      break;
    default:
      break;  // the port's own parity
  }
  t->c_cflag |= CREAD | CLOCAL;
}

speed_t term_com_speed(int32_t baud) {
  // clang-format off
  static const struct {
    int32_t baud;
    speed_t code;
  } TABLE[] = {{50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
               {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
               {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
               {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  // clang-format on
  for (const auto& e : TABLE) {
    if (e.baud == baud) return e.code;
  }
  return 0;
}

int term_com_open(ComPortSettings* s, const char* path) {
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    map_errno(errno, STEP_OPEN);
    return -1;
  }
  auto fail = [&](int e, uint32_t step) {
    ::close(fd);
    map_errno(e, step);
    return -1;
  };
  // No sharing: another opener gets EBUSY while we hold the port.
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno, STEP_OPEN);
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(errno, STEP_STATE);
  if (s->baud != 0) {
    cfmakeraw(&t);
    term_com_apply_mode(&t, s->mode);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t code = term_com_speed(s->baud);
    if (code != 0) cfsetspeed(&t, code);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno, STEP_STATE);
    if (code == 0 && term_com_set_other_speed(fd, s->baud) != 0) return fail(errno, STEP_STATE);
    // The mode word's data bits decide: only a 7-bit port masks what it reads.
    s->eight_bit = (s->mode & 3) == 3 ? 1 : 0;
  } else {
    // Every setting stays as the port has it, its character size included.
    s->eight_bit = (t.c_cflag & CSIZE) == CS8 ? 1 : 0;
  }
  s->fd = fd;
  return 1;
}

int term_com_read_char(ComPortSettings* s, const volatile uint8_t* stop, int seconds) {
  if (s->fd < 0) {
    map_errno(EBADF);
    return -1;
  }
  const int64_t deadline = seconds > 0 ? now_ms() + seconds * 1000LL : -1;
  bool hung_up = false;
  for (;;) {
    sys_pump_messages();
    if (stopped(stop)) return -1;
    uint8_t b = 0;
    // With VMIN = VTIME = 0 a read returns 0 when nothing is there; only
    // poll tells a hang-up, and what arrived before it is still read.
    const ssize_t n = ::read(s->fd, &b, 1);
    if (n == 1) return s->eight_bit ? b : (b & 0x7F);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      map_errno(errno);
      return -1;  // EIO after a hang-up, or a port that went away
    }
    if (hung_up) {
      map_errno(EIO);
      return -1;
    }
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) return -1;
      wait = static_cast<int>(left);
    }
    pollfd pfd{s->fd, POLLIN, 0};
    if (sys_pump_wait(&pfd, 1, wait) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) hung_up = true;
  }
}

int term_com_write(ComPortSettings* s, const volatile uint8_t* stop, const uint8_t* bytes, int length) {
  if (s->fd < 0) {
    map_errno(EBADF);
    return 0;
  }
  int done = 0;
  int64_t limit = now_ms() + WRITE_LIMIT_MS;
  while (done < length) {
    if (stopped(stop)) break;
    const ssize_t n = ::write(s->fd, bytes + done, static_cast<size_t>(length - done));
    if (n > 0) {
      done += static_cast<int>(n);
      limit = now_ms() + WRITE_LIMIT_MS;  // the limit bounds each chunk
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      map_errno(errno);
      break;
    }
    const int64_t left = limit - now_ms();
    if (left <= 0) {
      map_errno(ETIMEDOUT);
      break;
    }
    pollfd pfd{s->fd, POLLOUT, 0};
    if (sys_pump_wait(&pfd, 1, static_cast<int>(left)) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
        !(pfd.revents & POLLOUT)) {
      map_errno(EIO);
      break;
    }
  }
  return done;
}

int term_com_purge(ComPortSettings* s) {
  if (s->fd < 0 || tcflush(s->fd, TCIFLUSH) != 0) {
    map_errno(s->fd < 0 ? EBADF : errno);
    return 0;
  }
  return 1;
}

int term_com_close(ComPortSettings* s) {
  if (s->fd < 0) return 0;
  // The exclusive mode belongs to the tty, not to our descriptor.
  ioctl(s->fd, TIOCNXCL);
  const int r = ::close(s->fd);
  s->fd = -1;
  if (r != 0) {
    map_errno(errno);
    return 0;
  }
  return 1;
}
