// Byte layouts shared by the journal's writer and its reader. Every number
// is big-endian.
//
// LogFileHeader: the first 80 bytes of the journal, a transaction log and
// Master.Log.
//   OFFSET SIZE DESCRIPTION
//   0      4    open counter (journal); 0 for the other kinds
//   4      4    65537 (00 01 00 01)
//   8      1    'M'
//   9      1    kind: 'a' journal, 'r' transaction log, 'm' Master.Log
//   10     4    creation time, seconds since 1970 UTC
//   14     2    reserved, written as zeros
//   16     16   operating-system name, NUL-padded
//   32     16   computer name, NUL-padded
//   48     4    task id
//   52     2    size limit in MB (journal; else 0)
//   54     1    compression flag (journal; else 0)
//   55     4    process id
//   59     21   0xFF
//
// MasterLogSlot: Master.Log holds, after its header ('m' in byte 9), one
// 194-byte slot per task code at 80 + 194 x task code: the task's
// transaction log name, zero-filled; a first byte 0 = no log open.
//
// JournalRecordHeader: the first 18 bytes of every record.
//   OFFSET SIZE DESCRIPTION
//   0      4    record length: header, body, extension, trailer
//   4      2    channel (65534: the physical file behind a linked channel)
//   6      2    record type, two ASCII letters
//   8      4    time written, seconds since 1970 UTC
//   12     2    the operation's channel in the 65534 form, else 0
//   14     4    the writing task's journal open counter
//
// A record is header, body (compressed in a compressed journal, as a
// run-length string), the extension (journal "WR", "IN", "RM" only) and
// the trailer: line number (2), program name (m), m (1). So the last byte
// of every record is the program-name length.
#pragma once

#include <cstdint>

#include "engines/keyindex/local_format.h"  // be16_put, be32_put
#include "values/memory.h"       // mem_load_be_word, mem_load_be_dword

constexpr uint32_t LOGH_SIZE_BYTES = 80;
constexpr uint32_t LOGH_COUNTER = 0;
constexpr uint32_t LOGH_MAGIC = 4;
constexpr uint32_t LOGH_M = 8;
constexpr uint32_t LOGH_KIND = 9;
constexpr uint32_t LOGH_CREATED = 10;
constexpr uint32_t LOGH_OS_NAME = 16;
constexpr uint32_t LOGH_COMPUTER = 32;
constexpr uint32_t LOGH_TASK_ID = 48;
constexpr uint32_t LOGH_LIMIT_MB = 52;
constexpr uint32_t LOGH_COMPRESSION = 54;
constexpr uint32_t LOGH_PID = 55;
constexpr uint32_t LOGH_FILLER = 59;
constexpr uint32_t LOGH_MAGIC_VALUE = 65537;
static_assert(LOGH_FILLER + 21 == LOGH_SIZE_BYTES);

constexpr uint32_t JRH_SIZE = 18;
constexpr uint32_t JRH_LENGTH = 0;
constexpr uint32_t JRH_CHANNEL = 4;
constexpr uint32_t JRH_TYPE = 6;
constexpr uint32_t JRH_TIME = 8;
constexpr uint32_t JRH_OP_CHANNEL = 12;
constexpr uint32_t JRH_COUNTER = 14;
static_assert(JRH_COUNTER + 4 == JRH_SIZE);
// Header and a trailer with an empty program name: the shortest record.
constexpr uint32_t JRN_RECORD_MIN = JRH_SIZE + 3;
// The transaction log's end marker after its last record.
constexpr uint32_t JRN_END_MARKER = 4;

constexpr uint32_t MASTER_SLOT_SIZE = 194;
// A name must leave its slot's last byte zero.
constexpr uint32_t MASTER_NAME_MAX = MASTER_SLOT_SIZE - 1;
