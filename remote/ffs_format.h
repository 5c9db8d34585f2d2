// The foreign file server wire: what the client (remote/ffs_*.cc), the
// in-process SQL mapper and a gateway serving the same frames share byte
// for byte. All numbers are big-endian.
//
// ForeignFileRequest (offset size field):
//    0  2  total length of the request, these two bytes included
//    2  2  request code; a read that locks the record carries code + 400
//    4  2  channel of the statement; 0 in the file-level requests 29, 36,
//          39, 40 and 41
//    6  4  record-level reads: number of the key in use (0 = primary)
//    6 or 10  payload of the code
// A request shorter than 10 bytes (4, 6 and 8) goes out followed by filler
// up to 10 bytes, its length field keeping the true length.
//
// ForeignFileReplyHeader (offset size field):
//    0  2  total length of the reply, at least 10
//    2  4  status in the form of ErrorFlagWord (0 = success), passed on
//          unchanged; the log-in reply's byte 2 is its reply code
//    6  4  native error number of the database, or a value the request
//          returns (the connection number of a log-in)
//   10     body: length - 10 bytes
//
// Record wire form: the fields in the order of the format, each in its text
// form. A field whose text ends in blanks is cut after its last non-blank
// character and followed by FFS_FIELD_END; an all-blank field is that one
// byte; a field that fills its width (or is marked full-width) travels
// whole without a terminator. The reader expands a terminator back into
// blanks up to the field's width, so a terminator in a field's last position
// is one blank.
//
// Markers: "PLEASESYNC" goes from the client alone, without a frame, when a
// receive waits too long; the server may put "SYNCAKNOWL" in front of a
// reply header, and the client drops it there (never inside a body).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/keyindex/local_format.h"
#include "values/memory.h"

constexpr size_t FFS_RQ_LENGTH = 0, FFS_RQ_CODE = 2, FFS_RQ_CHANNEL = 4, FFS_RQ_KEY_NO = 6,
                 FFS_RQ_PAYLOAD = 6, FFS_RQ_KEY = 10;
constexpr size_t FFS_MIN_FRAME = 10;  // bytes on the wire for any request
constexpr size_t FFS_RP_LENGTH = 0, FFS_RP_STATUS = 2, FFS_RP_NATIVE = 6, FFS_RP_BODY = 10;
constexpr size_t FFS_REPLY_HEADER = 10;
constexpr uint16_t FFS_LOCK_OFFSET = 400;  // added to a read code that locks
constexpr uint16_t FFS_KEY_FN_OFFSET = 50; // added to a read code for KEY( and the key functions
constexpr uint16_t FFS_MORE_OFFSET = 100;  // added to a write while text batches follow
constexpr uint8_t FFS_FIELD_END = 0x8A;
constexpr size_t FFS_MARKER_SIZE = 10;
constexpr char FFS_PLEASESYNC[] = "PLEASESYNC";
constexpr char FFS_SYNCAKNOWL[] = "SYNCAKNOWL";
constexpr size_t FFS_POSITION_TEXT = 12;  // 48-bit record position as hexadecimal text
constexpr size_t FFS_DATE_TEXT = 14;      // a date on the wire: "MMDDYYYYHHMISS"
constexpr uint32_t FFS_TEXT_BATCH = 64000;  // the items of one text-linked write request

// Request codes.
enum FfsRequestCode : uint16_t {
  FFS_OPEN_AGAIN = 0,
  FFS_CLOSE = 1,
  FFS_WRITE_NEW = 2,
  FFS_REWRITE = 3,
  FFS_REMOVE = 4,
  FFS_READ_KEY = 5,
  FFS_READ_NEXT = 6,
  FFS_READ_PREVIOUS = 7,
  FFS_READ_AFTER = 8,
  FFS_READ_AFTER_MISS = 9,
  FFS_READ_BEFORE = 10,
  FFS_READ_BEFORE_MISS = 11,
  FFS_READ_FIRST = 12,
  FFS_READ_LAST = 13,
  FFS_OPEN_CREATE = 14,
  FFS_READ_UPDATE = 22,
  FFS_UNLOCK = 27,
  FFS_REMOVE_FAILED = 28,
  FFS_SET_CTC = 29,
  FFS_GET_CTC = 30,
  FFS_ERASE = 36,
  FFS_LOCK = 37,
  FFS_LOGIN = 38,
  FFS_END = 39,
  FFS_INITFILE = 40,
  FFS_RENAME = 41,
  FFS_OPEN_TEXT = 43,
  FFS_TEXT_NEXT = 44,
  FFS_TEXT_LAST = 45,
  FFS_OPEN_FIRST = 46,
  FFS_READ_POSITION = 105,
  FFS_POSITION_OF_KEY = 108,
  FFS_TEXT_MORE = 145,
};

// Log-in reply codes (byte 2 of the reply header).
enum FfsLoginReply : uint8_t {
  FFS_LOGGED_IN = 0,
  FFS_NEED_LOGIN_AUTH = 151,
  FFS_NEED_LOGIN = 152,
  FFS_MESSAGE_PIECE = 154,
  FFS_SEND_AGAIN = 156,
  FFS_NO_RIVUREDU_FILE = 157,
};

struct ForeignFileRequest {
  uint16_t length;
  uint16_t code;
  uint16_t channel;
};

struct ForeignFileReplyHeader {
  uint16_t length;
  uint32_t status;
  uint32_t native;
};

inline void ffs_put_request(uint8_t* p, const ForeignFileRequest& r) {
  be16_put(p + FFS_RQ_LENGTH, r.length);
  be16_put(p + FFS_RQ_CODE, r.code);
  be16_put(p + FFS_RQ_CHANNEL, r.channel);
}
inline ForeignFileRequest ffs_get_request(const uint8_t* p) {
  return {mem_load_be_word(p + FFS_RQ_LENGTH), mem_load_be_word(p + FFS_RQ_CODE), mem_load_be_word(p + FFS_RQ_CHANNEL)};
}
inline void ffs_put_reply_header(uint8_t* p, const ForeignFileReplyHeader& h) {
  be16_put(p + FFS_RP_LENGTH, h.length);
  be32_put(p + FFS_RP_STATUS, h.status);
  be32_put(p + FFS_RP_NATIVE, h.native);
}
inline ForeignFileReplyHeader ffs_get_reply_header(const uint8_t* p) {
  return {mem_load_be_word(p + FFS_RP_LENGTH), mem_load_be_dword(p + FFS_RP_STATUS),
          mem_load_be_dword(p + FFS_RP_NATIVE)};
}

// True when a read code carries the key from byte 10: less 400 for a lock,
// then less 100 and less 50 where it is that large, it is 5, 8, 9, 10 or
// 22; and the first-of-key function 62. (105 carries a record position
// instead, which its builder puts there.)
inline bool ffs_read_sends_key(uint16_t code) {
  if (code >= FFS_LOCK_OFFSET) code = static_cast<uint16_t>(code - FFS_LOCK_OFFSET);
  if (code >= 100) code = static_cast<uint16_t>(code - 100);
  if (code == FFS_READ_FIRST + FFS_KEY_FN_OFFSET) return true;
  if (code >= FFS_KEY_FN_OFFSET) code = static_cast<uint16_t>(code - FFS_KEY_FN_OFFSET);
  return code == FFS_READ_KEY || code == FFS_READ_AFTER || code == FFS_READ_AFTER_MISS ||
         code == FFS_READ_BEFORE || code == FFS_READ_UPDATE;
}

// One field occurrence of the record wire form: the width of its text form
// and whether it always travels whole (the full-width attribute under the
// PRM option CREATWDBATTR).
struct FfsWireField {
  uint16_t width;
  uint8_t full;
};

// The text image (every field at its width, end to end; a shorter image
// counts its missing bytes as blanks) in wire form into out: the bytes
// written, or -1 when they would pass cap.
long net_ffs_compress_record(const FfsWireField* fields, size_t count, const uint8_t* image, size_t image_len,
                         uint8_t* out, size_t cap);
// The wire form back into the text image of every field at its width: the
// bytes written, or -1 when the image would pass cap or wire bytes are
// left over after the last field. Wire bytes that end early leave the
// rest of the image blank.
long net_ffs_expand_record(const FfsWireField* fields, size_t count, const uint8_t* wire, size_t wire_len,
                       uint8_t* out, size_t cap);

// Text-linked writes: the items' texts end to end, from item `from` on,
// as many whole items as keep the batch within FFS_TEXT_BATCH bytes. The
// index of the first item left over (from itself when that item alone
// passes a batch; net_ffs_text_items_fit tells beforehand).
size_t net_ffs_pack_text_items(const std::vector<std::string>& items, size_t from, std::string* batch);
// True when every item fits a batch on its own.
bool net_ffs_text_items_fit(const std::vector<std::string>& items);
