// The configuration's text files, read with the host's own calls (see
// ipl_text.h).
#include "interpreter/ipl_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "interpreter/channel.h"
#include "interpreter/ipl_devices.h"
#include "values/memory.h"

constexpr size_t IPL_TEXT_BLOCK = 512;
constexpr size_t IPL_TEXT_PATH_MAX = 4096;

struct IplTextFile {
  int fd;          // -1 while closed
  uint32_t at;     // next byte of `block`
  uint32_t held;   // bytes read into `block`
  uint8_t block[IPL_TEXT_BLOCK];
};

namespace {

constexpr int BYTE_END = -1;
constexpr int BYTE_ERROR = -2;

int next_byte(IplTextFile* f) {
  if (f->at == f->held) {
    ssize_t n;
    do {
      n = read(f->fd, f->block, sizeof f->block);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      g_os_errno = static_cast<uint32_t>(errno);
      return BYTE_ERROR;
    }
    if (n == 0) return BYTE_END;
    f->at = 0;
    f->held = static_cast<uint32_t>(n);
  }
  return f->block[f->at++];
}

}  // namespace

IplTextFile* ipl_text_new() {
  auto* f = static_cast<IplTextFile*>(mem_alloc(sizeof(IplTextFile)));
  if (f != nullptr) f->fd = -1;
  return f;
}

bool ipl_text_open(IplTextFile* file, const char* name) {
  char path[IPL_TEXT_PATH_MAX];
  if (g_ipl_device_hooks.host_path(name, std::strlen(name), path, sizeof path) != 0) return false;
  // A failed open leaves its error as the session's last OS error, as
  // the file layer's opens do: a data server's first error reply carries
  // it (a file the reader looks for and does not find leaves 2).
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    g_os_errno = static_cast<uint32_t>(errno);
    return false;
  }
  struct stat st{};
  const bool status_known = fstat(fd, &st) == 0;
  if (!status_known || S_ISDIR(st.st_mode)) {
    g_os_errno = static_cast<uint32_t>(status_known ? EISDIR : errno);
    close(fd);
    return false;
  }
  file->fd = fd;
  file->at = file->held = 0;
  return true;
}

const char* ipl_text_open_problem(const char* name, uint32_t error, char* out, size_t cap) {
  char path[IPL_TEXT_PATH_MAX];
  const char* reason = std::strerror(static_cast<int>(error));
  if (g_ipl_device_hooks.host_path(name, std::strlen(name), path, sizeof path) != 0) {
    std::snprintf(path, sizeof path, "%s", name);
    reason = "the name does not make a path";
  }
  char folder[IPL_TEXT_PATH_MAX];
  if (path[0] != '/' && getcwd(folder, sizeof folder) != nullptr) {
    std::snprintf(out, cap, "%s/%s: %s", folder, path, reason);
  } else {
    std::snprintf(out, cap, "%s: %s", path, reason);
  }
  return out;
}

int ipl_text_read_line(IplTextFile* file, uint8_t* out, int maximum) {
  if (maximum <= 0) return 0;
  for (;;) {
    int n = 0;
    bool ended = false;
    while (n < maximum) {
      const int c = next_byte(file);
      if (c == BYTE_ERROR) return -1;
      if (c == BYTE_END) break;
      if (c == '\r' || c == '\n') {
        ended = true;
        break;
      }
      out[n++] = static_cast<uint8_t>(c);
    }
    if (n == 0 && ended) continue;  // an empty line, or the LF of CR LF
    return n;
  }
}

bool ipl_text_rewind(IplTextFile* file) {
  file->at = file->held = 0;
  return lseek(file->fd, 0, SEEK_SET) == 0;
}

void ipl_text_free(IplTextFile*& file) {
  if (file == nullptr) return;
  if (file->fd >= 0) close(file->fd);
  mem_free(file);
  file = nullptr;
}
