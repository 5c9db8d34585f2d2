// Reading a transaction log back: the state of its latest transaction,
// and the parts of one change record. Every byte is untrusted: lengths
// are bounded by the bytes at hand before use.
//
// A log holds its opening records, the "OP" records of the files opened
// while it was open, and the latest transaction from its "TB" on; the
// 4-byte end marker 0xFFFFFFFF follows the last record, and older bytes
// behind it are stale. A transaction is committed when its "TC" follows,
// rolled back with "TR", and unfinished when a change record follows its
// "TB" but neither of those does.
#pragma once

#include <cstdint>

enum TxnLogState {
  TXN_LOG_NONE = 0,        // no transaction with a change since the last "TB"
  TXN_LOG_FINISHED = 1,    // its "TC" or "TR" is there
  TXN_LOG_UNFINISHED = 2,  // changes and no end: a crash left it
  TXN_LOG_NOT_A_LOG = 3,   // no transaction-log header
};

struct TxnLogReport {
  int state;
  uint64_t tb_offset;    // the last "TB"
  uint32_t tb_time;
  uint32_t changes;      // "WR", "IN", "RM" after it
  uint64_t end;          // where the records end
};

// Reads n bytes at offset into out: the count read, or -1.
using TxnReadFn = int64_t (*)(void* context, uint64_t offset, uint8_t* out, uint32_t n);

// Walks a log of `size` bytes from its header on.
int txn_scan_log(TxnReadFn read, void* context, uint64_t size, TxnLogReport* report);

// The longest key a change record may name: the channel's key area.
constexpr uint32_t TXN_KEY_MAX = 144;

// One "WR", "IN" or "RM" record of the transaction log, parsed.
struct TxnImage {
  char type[2];
  uint16_t channel;          // header bytes 4-5
  uint16_t op_channel;       // header bytes 12-13 (the 65534 form)
  uint8_t letter;            // 'T', 'W', 'U' or 'V' (0x80 removed)
  uint8_t lock_text;         // the 0x80 bit
  uint64_t position;         // 'U', 'V'
  uint32_t key_len;          // 'T', 'W': prefix byte 6
  const uint8_t* section1;   // after its length word
  uint32_t section1_len;
  const uint8_t* section2;   // null when absent
  uint32_t section2_len;
};

// Checks the record's length field against `length`, its type, its
// trailer, the prefix, the option text's zero byte and both section
// lengths: true when every part lies inside the record.
bool txn_parse_image(const uint8_t* record, uint32_t length, TxnImage* image);
bool txn_is_change_type(const char type[2]);
