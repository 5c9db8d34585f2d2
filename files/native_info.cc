// Description records of files, paths, devices and disks, as the
// file-information functions hand them to programs, and the 6-byte time
// stamp (layouts in interpreter/native_info_format.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "files/native.h"
#include "interpreter/native_info_format.h"
#include "platform/os_clock.h"

namespace {

// Stores only the low 16 bits, high byte first. Callers hand it wider values such as inode and
// link numbers, whose upper bits drop out here: 0x12345 is stored as 23 45.
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Fills from the last byte back to the first, so the lowest byte of v lands in p[5]. Bits 48 and
// up are lost.
void put_be48(uint8_t* p, uint64_t v) {
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Days from 1 January 1970 of a Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day is the last day of its year. For 1 January 1970 y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is first moved down by 399 to get the
  // floor; yoe then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Kept in the order in which put_stamps writes them, six bytes each.
struct FileTimes {
  time_t created;
  time_t accessed;
  time_t changed;
};

// Creation time where the file system keeps one, else the last change.
FileTimes times_of(int dirfd, const char* path, int flags, const struct stat& st) {
  FileTimes t{st.st_mtime, st.st_atime, st.st_mtime};
  struct statx sx;
  // statx can succeed without delivering a creation time, so the returned mask is tested as well;
  // otherwise the change time set above stays.
  if (statx(dirfd, path, flags, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    t.created = static_cast<time_t>(sx.stx_btime.tv_sec);
  }
  return t;
}

void put_stamps(uint8_t* p, const FileTimes& t) {
  file_os_time_stamp(p, t.created);
  file_os_time_stamp(p + 6, t.accessed);
  file_os_time_stamp(p + 12, t.changed);
}

// Copies up to the first zero byte or max bytes, whichever comes first, and writes no terminator.
// Callers learn the end of the text only from the returned count.
size_t put_text(uint8_t* p, const char* s, size_t max) {
  size_t n = strnlen(s, max);
  std::memcpy(p, s, n);
  return n;
}

}  // namespace

// Writes local time as one 48-bit number: the day number times 10000 plus the elapsed part of the
// day in ten-thousandths. Noon adds 43200 * 10000 / 86400 = 5000. One unit is 8.64 seconds, so
// times closer together than that can give equal stamps.
void file_os_time_stamp(uint8_t out[6], time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  int64_t day = days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                static_cast<unsigned>(local.tm_mday)) +
                DAY_NUMBER_1970;
  int64_t seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  put_be48(out, static_cast<uint64_t>(day * 10000 + seconds * 10000 / 86400));
}

// Returns the number of bytes filled, or 0 with the I/O status set when fstat fails. Only the part
// before FID_PATH is cleared, so bytes past the returned length are not defined.
int file_os_fid_info(OpenFileState* state, uint8_t* out) {
  std::memset(out, 0, FID_PATH);
  // Answered before the fstat, from the state's name alone: the three stamps are all the present
  // time, and the name is closed with a '|' that counts in the length.
  if (state->access_kind == ACCESS_DDE) {
    out[FID_ACCESS] = ACCESS_DDE;
    std::memcpy(out + 2, "DDE", 3);
    time_t now = os_time_now();
    put_stamps(out + FID_CREATED, FileTimes{now, now, now});
    size_t n = put_text(out + FID_PATH, state->name, state->name_len);
    out[FID_PATH + n] = '|';
    return static_cast<int>(FID_PATH + n + 1);
  }
  struct stat st;
  if (fstat(state->data_handle, &st) != 0) {
    file_os_errno_to_status();
    return 0;
  }
  out[FID_ACCESS] = state->access_kind;
  out[FID_TYPE_FLAGS] = state->type_flags;
  put_be16(out + FID_MODE, st.st_mode);
  put_be16(out + FID_INODE, static_cast<uint32_t>(st.st_ino));
  // Leaves the file type out of the mode: 0100644 becomes 0644.
  put_be16(out + FID_MODE12, st.st_mode & 07777);
  // Holds the size modulo 4 GiB, while FID_SIZE48 below takes 48 bits: a file of 5 GiB shows 1 GiB
  // here and its full size there.
  put_be32(out + FID_SIZE32, static_cast<uint32_t>(st.st_size));
  out[FID_FLAG_A] = 'N';
  out[FID_FLAG_A + 1] = 'N';
  out[FID_READ_ONLY] = state->read_only ? 'Y' : 'N';
  out[FID_READ_ONLY + 1] = 'N';
  out[FID_LOCKED] = state->locked ? 'Y' : 'N';
  // With AT_EMPTY_PATH and an empty path, statx reads the open handle itself, so the times belong
  // to the same file as st even if its name has changed since.
  put_stamps(out + FID_CREATED, times_of(state->data_handle, "", AT_EMPTY_PATH, st));
  put_be48(out + FID_SIZE48, static_cast<uint64_t>(st.st_size));
  size_t n = put_text(out + FID_PATH, state->full_path, OFS_FULL_PATH_MAX);
  return static_cast<int>(FID_PATH + n);
}

// Returns STAT_LENGTH, or -1 on failure, unlike file_os_fid_info, which returns 0.
int file_os_stat_info(const char* path, uint8_t* out) {
  std::memset(out, 0, STAT_CLEARED);
  char native[OS_PATH_MAX];
  int e = file_os_native_path(path, std::strlen(path), native, sizeof native);
  struct stat st;
  if (e != 0 || stat(native, &st) != 0) {
    // The path conversion hands its error back as a value, so it is put into errno before the
    // status is derived. When stat failed, errno already holds the reason.
    if (e != 0) errno = e;
    file_os_errno_to_status();
    return -1;
  }
  out[1] = ' ';
  uint32_t kind = S_ISREG(st.st_mode) ? 11 : S_ISDIR(st.st_mode) ? 10 : 3;
  // Differs from kind only for what is neither a file nor a directory: a character device gives 3
  // and 65, a pipe 3 and 79.
  uint32_t mode_kind = S_ISCHR(st.st_mode) ? 65 : S_ISDIR(st.st_mode) ? 10 : S_ISREG(st.st_mode) ? 11 : 79;
  put_be16(out + STAT_KIND, kind);
  put_be32(out + STAT_DEVICE, static_cast<uint32_t>(st.st_dev));
  put_be16(out + STAT_MODE, st.st_mode);
  put_be16(out + STAT_INODE, static_cast<uint32_t>(st.st_ino));
  put_be16(out + STAT_MODE12, st.st_mode & 07777);
  put_be16(out + STAT_MODE_KIND, mode_kind);
  put_be16(out + STAT_LINKS, static_cast<uint32_t>(st.st_nlink));
  put_be16(out + STAT_OWNER, st.st_uid);
  put_be16(out + STAT_GROUP, st.st_gid);
  put_be32(out + STAT_RDEV, static_cast<uint32_t>(st.st_rdev));
  put_be32(out + STAT_SIZE32, static_cast<uint32_t>(st.st_size));
  // Flags 0 make statx follow symbolic links as stat did, so both describe the same file.
  put_stamps(out + STAT_CREATED, times_of(AT_FDCWD, native, 0, st));
  put_be48(out + STAT_SIZE48, static_cast<uint64_t>(st.st_size));
  return STAT_LENGTH;
}

int file_dev_fid_info(OpenFileState* state, uint8_t* out) {
  std::memset(out, 0, DEVFID_PATH);
  DeviceEntry* dev = state->device;
  if (dev == nullptr) {
    g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
    return 0;
  }
  uint8_t kind = 0;
  switch (dev->device_class) {
    case DEVCLASS_DISK: kind = 1; break;
    case DEVCLASS_PRINTER: kind = 4; break;
    case DEVCLASS_TERMINAL:
    case DEVCLASS_FOREIGN:
    case DEVCLASS_ODBC: kind = 7; break;
    default: kind = 0; break;
  }
  out[0] = kind;
  out[1] = static_cast<uint8_t>(dev->name[0]);
  out[2] = static_cast<uint8_t>(dev->name[1]);
  if (dev->device_class == DEVCLASS_PRINTER) {
    // The printer driver's state: the form's length, the column the next
    // text goes to, the print width and the line of the form reached.
    put_be16(out + 3, dev->prt_form_length);
    put_be16(out + 5, dev->prt_pos);
    // Four less than the buffer size, so 84 gives 80. The test keeps a smaller size from wrapping:
    // 2 would otherwise come out as 65534.
    put_be16(out + 7, static_cast<uint32_t>(dev->buffer_size > 4 ? dev->buffer_size - 4 : 0));
    put_be16(out + 9, dev->prt_form_line);
    out[11] = dev->spool_mode;
    out[12] = dev->printer_lock;
    // A printer timeout of 0 means none of its own, and the device's general one is reported.
    put_be16(out + 13, dev->printer_timeout != 0 ? dev->printer_timeout : dev->timeout);
  } else if (dev->device_class == DEVCLASS_TERMINAL) {
    int row = 0, column = 0;
    uint32_t columns = dev->term_columns, rows = dev->term_rows;
    // The test of term_cols also guards the divisions below. With 80 columns, position 165 is row
    // 2, column 5.
    if (dev->window_mode == 0 && dev->serial_open && dev->term_cols > 0) {
      // A serial terminal keeps its cursor as one cell index, on the
      // screen its definition gives.
      put_be16(out + 3, static_cast<uint32_t>(dev->serial_position / dev->term_cols));
      put_be16(out + 5, static_cast<uint32_t>(dev->serial_position % dev->term_cols));
      columns = static_cast<uint32_t>(dev->term_cols);
      rows = static_cast<uint32_t>(dev->term_rows_count);
    } else if (g_term_device_info.cursor != nullptr && g_term_device_info.cursor(dev, &row, &column)) {
      // If there is no callback or it returns false, row and column stay zero from the memset,
      // while the screen size is still reported.
      put_be16(out + 3, static_cast<uint32_t>(row));
      put_be16(out + 5, static_cast<uint32_t>(column));
    }
    put_be16(out + 7, columns);
    put_be16(out + 9, rows);
    out[11] = static_cast<uint8_t>(dev->name[2]);
    out[12] = static_cast<uint8_t>(dev->name[3]);
  }
  size_t n = put_text(out + DEVFID_PATH, dev->argument, dev->argument_length);
  return static_cast<int>(DEVFID_PATH + n);
}

// While this is not zero, file_os_is_ntfs answers false without looking at the file system.
uint8_t g_os_small_lock_offsets = 0;
// Starts with no callbacks set, so each one is tested for null before it is called.
TermDeviceInfo g_term_device_info = {};

bool file_os_is_ntfs(const char* path, size_t length) {
  if (g_os_small_lock_offsets != 0 || length < 2) return false;
  char native[OS_PATH_MAX];
  if (file_os_native_path(path, length, native, sizeof native) != 0) return false;
  struct statfs fs;
  // The file may not exist yet: ask for its directory then.
  if (statfs(native, &fs) != 0) {
    char* slash = std::strrchr(native, '/');
    if (slash == nullptr) {
      std::strcpy(native, ".");
    } else if (slash == native) {
      // The only slash is the leading one: it is kept, so that "/new" asks for "/" and not for an
      // empty path.
      native[1] = 0;
    } else {
      *slash = 0;
    }
    // Goes up one level only; if the directory is missing too, the answer is false.
    if (statfs(native, &fs) != 0) return false;
  }
  // The cast compares 32 bits, whatever width and sign f_type has on the platform.
  return static_cast<uint32_t>(fs.f_type) == NTFS_MAGIC || static_cast<uint32_t>(fs.f_type) == NTFS3_MAGIC;
}

// path[0] must be a drive letter; the rest of path is not read. Bytes 0 and 1 of out are left
// untouched.
int file_os_drive_info(const char* path, uint8_t* out) {
  std::memset(out + 2, 0, DRIVE_RECORD - 2);
  char root[4] = {path[0], ':', '\\', 0};
  char native[OS_PATH_MAX];
  if (file_os_native_path(root, 3, native, sizeof native) != 0) {
    g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
    return 0;
  }
  char letter = path[0] >= 'a' ? static_cast<char>(path[0] - 32) : path[0];
  bool removable = letter == 'A' || letter == 'B';
  out[3] = removable ? 'F' : 'H';
  out[4] = removable ? 3 : 6;
  // The letter's place in the alphabet, counted from 1: 'C' gives 3.
  out[5] = static_cast<uint8_t>(letter - 64);
  out[16] = removable ? 0xFD : 0xF8;
  struct statvfs vfs;
  // When this fails, bytes 17 to 21 stay zero and the record is still returned.
  if (statvfs(native, &vfs) == 0) {
    out[17] = 1;  // sectors per cluster: the block is the cluster
    put_le16(out + 18, static_cast<uint32_t>(vfs.f_bsize) & 0xFF);
    put_le16(out + 20, static_cast<uint32_t>(vfs.f_blocks));
  }
  out[22] = static_cast<uint8_t>(letter);
  out[23] = ':';
  out[24] = '\\';
  return DRIVE_RECORD;
}

// Returns the record's length, which depends on the device class. Bytes 0 and 1 are left as they
// were, and the memset covers just the rest of the 20-byte form; the longer forms fill byte 20
// onward themselves.
int file_os_disk_info(uint8_t* out, DeviceEntry* device) {
  std::memset(out + 2, 0, 18);
  if (device->device_class == DEVCLASS_PRINTER) {
    out[2] = 'P';
    out[3] = 9;
    out[4] = device->spool_mode;
    // The printer's table name, blank-padded ("Default" for the built-in one).
    for (int i = 0; i < 8; ++i) out[10 + i] = static_cast<uint8_t>(device->prt_model[i] != 0 ? device->prt_model[i] : ' ');
    return 20;
  }
  // Under the server profile a terminal falls through to the '?' record, and no terminal callback
  // is called.
  if (device->device_class == DEVCLASS_TERMINAL && !g_files_server_profile) {
    out[2] = 'T';
    if (g_term_device_info.model != nullptr) g_term_device_info.model(device, out + 10);
    if (g_term_device_info.keys_waiting != nullptr) {
      const int keys = g_term_device_info.keys_waiting(device);
      // Clamped to what 16 bits hold: 70000 gives 65535 rather than 4464, and a negative count
      // gives 0.
      put_be16(out + 18, static_cast<uint32_t>(keys > 0 ? (keys < 0xFFFF ? keys : 0xFFFF) : 0));
    }
    return 20;
  }
  bool disk = device->device_class == DEVCLASS_DISK || device->device_class == DEVCLASS_SERVER ||
              device->device_class == DEVCLASS_FOREIGN || device->device_class == DEVCLASS_ODBC;
  if (!disk) {
    out[2] = '?';
    return 20;
  }
  const char* path = device->argument;
  size_t plen = device->argument_length;
  // A disk whose argument is just a drive, such as "C:" or "C:\", gets the drive record instead.
  if (plen >= 2 && path[1] == ':' && plen <= 3 && device->device_class == DEVCLASS_DISK) {
    return file_os_drive_info(path, out);
  }
  // Stays 0 when the path names no drive; such a device counts as not removable, and the current
  // drive is put in front of its path below.
  char letter = plen >= 2 && path[1] == ':' ? path[0] : 0;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  bool removable = letter == 'A' || letter == 'B';
  out[3] = removable ? 'F' : 'H';
  out[4] = removable ? 3 : 6;
  out[5] = device->prefix_or_links != 0 && device->device_class == DEVCLASS_DISK ? 3 : device->subdir_chars;
  // One letter for the state: disabled hides reserved, and reserved hides locked.
  out[10] = device->disabled ? 'D' : device->reserved ? 'R' : device->locked ? 'L' : ' ';
  out[11] = device->close_on_last_use ? 0 : 1;
  out[20] = 2;
  out[21] = 0;
  bool prefix = device->prefix_or_links != 0 && device->device_class == DEVCLASS_DISK;
  if (prefix && (plen == 0 || (plen == 1 && path[0] == '.'))) {
    out[22] = '.';
    std::memset(out + 23, ' ', DISK_RECORD_DOT - 23);
    return DISK_RECORD_DOT;
  }
  size_t at = 22;
  if (letter == 0 && device->device_class != DEVCLASS_SERVER) {
    int drive = os_get_drive(0);
    // os_get_drive(0) counts from 0, so 3 gives 'D'; a negative answer falls back to 'C'.
    out[at++] = static_cast<uint8_t>('A' + (drive < 0 ? 2 : drive));
    out[at++] = ':';
  }
  // Whatever the drive prefix took is missing from the room left. A longer path is cut and a
  // shorter one padded with blanks, so the record keeps its fixed length.
  size_t room = DISK_RECORD - at;
  size_t n = plen < room ? plen : room;
  std::memcpy(out + at, path, n);
  std::memset(out + at + n, ' ', room - n);
  return DISK_RECORD;
}
