// The arbitrary-speed request of Linux serial ports (termios2 with BOTHER).
// It lives apart because the kernel's termios structures clash with the C
// library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

int term_com_set_other_speed(int fd, int baud) {
  struct termios2 t2;
  if (ioctl(fd, TCGETS2, &t2) != 0) return -1;
  t2.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
  t2.c_cflag |= BOTHER;
  t2.c_ispeed = static_cast<speed_t>(baud);
  t2.c_ospeed = static_cast<speed_t>(baud);
  return ioctl(fd, TCSETS2, &t2);
}
