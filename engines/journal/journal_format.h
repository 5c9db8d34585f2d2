// The byte layouts of the log files: the journal, a transaction log and
// Master.Log. Every number is big-endian. This engine knows no session:
// its callers hand it the values a header or record carries.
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

#include "values/memory.h"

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
constexpr uint32_t LOGH_NAME_SIZE = 16;  // the operating-system and computer names
constexpr uint32_t LOGH_TASK_ID_SIZE = 4;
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

// The 16- and 32-bit big-endian stores of the records; the loads are the
// value core's (mem_load_be_word, mem_load_be_dword).
inline void jrn_put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void jrn_put32(uint8_t* p, uint32_t v) { mem_store_be_dword(p, v); }

// What a log header says; the names are NUL-padded as stored.
struct LogHeaderFields {
  uint32_t counter;
  uint8_t kind;  // 'a', 'r' or 'm'
  uint32_t created;
  char os_name[LOGH_NAME_SIZE];
  char computer[LOGH_NAME_SIZE];
  uint8_t task_id[LOGH_TASK_ID_SIZE];
  uint16_t limit_mb;
  uint8_t compression;
  uint32_t pid;
};

void jrn_put_log_header(uint8_t out[LOGH_SIZE_BYTES], const LogHeaderFields& fields);
// n bytes read from the start of a file hold a header of `kind` ('M' in
// byte 8 and the kind in byte 9); the magic word is not looked at.
bool jrn_log_header_is(const uint8_t* bytes, uint64_t n, uint8_t kind);
// The same, with the magic word 65537 in bytes 4-7.
bool jrn_log_header_sound(const uint8_t* bytes, uint64_t n, uint8_t kind);
