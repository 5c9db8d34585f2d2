// Printer devices by spool mode: 0 a file or device path created or
// truncated at open, 4 the same written at its end, 1 a raw job of the
// print system, 3 a page document drawn by the escape machine, 2 a slave
// printer (never opened here).
//
// The DEV text of modes 0 and 4 is a path and nothing else: no shell, no
// command. Every line passes through the terminal window's national
// character set before it is written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/files.h"
#include "files/native.h"
#include "terminal/printer.h"
#include "terminal/term_window.h"

ssize_t (*g_prt_os_write)(int fd, const void* bytes, size_t n) = ::write;

namespace {

constexpr int SPOOL_FILE = 0, SPOOL_RAW = 1, SPOOL_SLAVE = 2, SPOOL_PAGE = 3, SPOOL_APPEND = 4;
constexpr char RAW_FORMAT[] = "application/vnd.cups-raw";

void fail(int error, bool opening) {
  g_io_status |= prt_error_bits(error, opening);
  g_os_errno = static_cast<uint32_t>(error);
}

int timeout_of(const DeviceEntry* d) {
  return d->printer_timeout != 0 ? d->printer_timeout : (d->timeout != 0 ? d->timeout : 15);
}

int open_file(DeviceEntry* d) {
  char path[OS_PATH_MAX];
  if (file_os_native_path(d->argument, d->argument_length, path, sizeof path) != 0 || path[0] == 0) {
    fail(ENOENT, true);
    return -1;
  }
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (d->spool_mode == SPOOL_FILE) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail(errno, true);
    return -1;
  }
  if (d->spool_mode == SPOOL_APPEND && lseek(fd, 0, SEEK_END) < 0) {
    const int e = errno;
    close(fd);
    fail(e, true);
    return -1;
  }
  d->prt_fd = fd;
  d->prt_dev_open = 1;
  return fd;
}

// The whole buffer, through interrupted calls and short counts: 0 or the
// errno.
int write_all(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    const ssize_t w = g_prt_os_write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    if (w == 0) return EIO;
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

uint32_t prt_error_bits(int error, bool opening) {
  if (opening) {
    switch (error) {
      case 2: return ERRF_FAILED | ERRF_TIMEOUT;
      case 4: case 5: case 16: return ERRF_FAILED | ERRF_BUSY;
      case 23: return ERRF_FAILED | ERRF_ACCESS;
      case 24: return ERRF_FAILED | ERRF_CAPACITY;
      default: return ERRF_FAILED | ERRF_GENERAL;
    }
  }
  switch (error) {
    case 5: case 9: case 13: case 21: case 28: return ERRF_FAILED | ERRF_TIMEOUT;
    default: return ERRF_FAILED | ERRF_GENERAL;
  }
}

int prt_device_open(DeviceEntry* d) {
  switch (d->spool_mode) {
    case SPOOL_FILE:
    case SPOOL_APPEND:
      return open_file(d);
    case SPOOL_RAW: {
      char destination[256];
      prt_destination(destination, sizeof destination);
      void* job = nullptr;
      const int e = g_prt_job_sink->start(destination, PRT_DOCUMENT_NAME, RAW_FORMAT, timeout_of(d), &job);
      if (e != 0) {
        fail(e, true);
        return -1;
      }
      d->prt_page.job = job;
      d->prt_dev_open = 1;
      return 1;
    }
    case SPOOL_PAGE: {
      const int e = prt_page_open(d);
      if (e != 0) {
        fail(e, true);
        return -1;
      }
      d->prt_dev_open = 1;
      return 1;
    }
    default:
      fail(2, true);
      return -1;
  }
}

bool prt_device_write(DeviceEntry* d) {
  const size_t n = d->prt_end;
  if (n == 0) return false;
  if (d->spool_mode == SPOOL_SLAVE || !d->prt_dev_open) {
    fail(2, false);
    return true;
  }
  gui_term_translate_national(g_term_instance, d->io_buffer, static_cast<int>(n));
  int e = 0;
  switch (d->spool_mode) {
    case SPOOL_RAW:
      e = g_prt_job_sink->write(d->prt_page.job, d->io_buffer, n);
      if (e != 0) {
        // The print system failed or cancelled the job: it is over, and
        // the next OPEN starts a new one.
        g_prt_job_sink->cancel(d->prt_page.job);
        d->prt_page.job = nullptr;
        d->prt_dev_open = 0;
        d->prt_opened = 0;
      }
      break;
    case SPOOL_PAGE:
      if (prt_page_print(d, d->io_buffer, static_cast<int>(n)) < 0) e = static_cast<int>(g_os_errno);
      break;
    default:
      e = write_all(d->prt_fd, d->io_buffer, n);
      break;
  }
  if (e == 0) return false;
  fail(e, false);
  return true;
}

void prt_device_close(DeviceEntry* d) {
  if (!d->prt_dev_open) return;
  d->prt_dev_open = 0;
  int e = 0;
  switch (d->spool_mode) {
    case SPOOL_RAW:
      e = g_prt_job_sink->finish(d->prt_page.job);
      d->prt_page.job = nullptr;
      break;
    case SPOOL_PAGE:
      e = prt_page_close(d);
      break;
    case SPOOL_FILE:
    case SPOOL_APPEND:
      // close(2) on Linux frees the handle even when interrupted.
      if (::close(d->prt_fd) != 0 && errno != EINTR) e = errno;
      d->prt_fd = -1;
      break;
    default:
      break;
  }
  if (e != 0) fail(e, true);
}
