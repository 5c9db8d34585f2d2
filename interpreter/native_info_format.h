// Byte layouts of the description records that the file-information
// functions return to programs. Numbers are big-endian except in the drive
// record, whose 16-bit words are little-endian.
//
// Disk file record (file_os_fid_info): 85 bytes, then the full path.
//   0      access kind            45-46  'N' 'N'
//   1      type flags             47     'Y' read-only, else 'N'
//   2-5    0                      48     'N'
//   6-7    mode bits              49     'Y' LOCKed, else 'N'
//   8-9    inode number (low 16)  50-52  0
//   10-34  0                      53-58  stamp of creation
//   35-36  mode bits (12 bits)    59-64  stamp of last access
//   37-40  size (low 32 bits)     65-70  stamp of last change
//   41-44  0                      71-76  size (48 bits)
//                                 77-84  0;  85- full path
// A DDE channel: 0 = 7, 2-4 "DDE", three stamps of now at 53, then the
// channel name and '|'.
//
// Path status record (file_os_stat_info): 118 bytes, 311 cleared first.
//   0 = 0, 1 = ' ', 4-5 kind (11 file, 10 directory, 3 other),
//   10-13 device, 14-15 mode, 16-17 inode, 18-19 mode (12 bits),
//   20-21 kind code (65 character device, 10 directory, 11 file, 79 other),
//   22-23 links, 24-25 owner, 26-27 group, 28-31 special device,
//   32-35 size (low 32), 36-41 creation, 42-47 access, 48-53 change,
//   54-59 size (48 bits).
//
// Device record (file_dev_fid_info): 43 bytes, then the device path.
// Drive record (file_os_drive_info): 25 bytes. Disk record
// (file_os_disk_info): 172 bytes, 170 for a PREFIX disk shown as ".".
//
// Time stamp: 48 bits, DayNumber of the local date x 10000 + the time of
// day in ten-thousandths of a day (seconds x 10000 / 86400, truncated).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int64_t DAY_NUMBER_1970 = 719165;  // DayNumber of 1 January 1970

constexpr size_t FID_ACCESS = 0;
constexpr size_t FID_TYPE_FLAGS = 1;
constexpr size_t FID_MODE = 6;
constexpr size_t FID_INODE = 8;
constexpr size_t FID_MODE12 = 35;
constexpr size_t FID_SIZE32 = 37;
constexpr size_t FID_FLAG_A = 45;
constexpr size_t FID_READ_ONLY = 47;
constexpr size_t FID_LOCKED = 49;
constexpr size_t FID_CREATED = 53;
constexpr size_t FID_SIZE48 = 71;
constexpr size_t FID_PATH = 85;

constexpr size_t STAT_CLEARED = 311;
constexpr int STAT_LENGTH = 118;
constexpr size_t STAT_KIND = 4;
constexpr size_t STAT_DEVICE = 10;
constexpr size_t STAT_MODE = 14;
constexpr size_t STAT_INODE = 16;
constexpr size_t STAT_MODE12 = 18;
constexpr size_t STAT_MODE_KIND = 20;
constexpr size_t STAT_LINKS = 22;
constexpr size_t STAT_OWNER = 24;
constexpr size_t STAT_GROUP = 26;
constexpr size_t STAT_RDEV = 28;
constexpr size_t STAT_SIZE32 = 32;
constexpr size_t STAT_CREATED = 36;
constexpr size_t STAT_SIZE48 = 54;

constexpr size_t DEVFID_PATH = 43;
constexpr int DRIVE_RECORD = 25;
constexpr int DISK_RECORD = 172;
constexpr int DISK_RECORD_DOT = 170;

constexpr uint32_t NTFS_MAGIC = 0x5346544E;   // ntfs and ntfs-3g report this
constexpr uint32_t NTFS3_MAGIC = 0x7366746E;  // the ntfs3 driver
