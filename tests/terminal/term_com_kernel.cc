// The port's speed as the kernel keeps it, read through termios2: kept
// apart from the tests because the kernel's termios structures clash with
// the C library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

int term_com_test_kernel_speed(int fd, unsigned* speed, bool* other) {
  struct termios2 t2 {};
  if (ioctl(fd, TCGETS2, &t2) != 0) return -1;
  *speed = t2.c_ospeed;
  *other = (t2.c_cflag & CBAUD) == BOTHER;
  return 0;
}
