// The data-server wire: what vellum's client and QVSERV share byte for byte.
//
// Decisions that bind the codec, the client and the server:
//  1. The protocol is byte-exact. Every number is big-endian; a request is
//     a 43-byte header and a payload; lengths in frame prefixes are 24-bit;
//     the version text is "8.7.0", the client's protocol level 2 and the
//     server's 3. QVSERV answers the operating-system letter 'W'.
//  2. Both ends set TCP_NODELAY through net_socket_nodelay (remote/wire_transport.h):
//     the client's connect and the server's socket adoption both call it.
//     Without it the 1472-byte pieces and SAVE's two sends each wait for
//     the small-segment delay plus the peer's delayed ACK (about 40 ms).
//  3. The scrambling seed is one random byte that QVSERV draws per process
//     (getrandom) and sends in byte 16 of every log-on reply, a byte the
//     client otherwise ignores (it reads bytes 4-13, 14, 15 and 31).
//  4. Both ends expand the seed into the 100-byte key table with
//     wire_key_table (SplitMix64 seeded with the byte, each output stored
//     big-endian, until 100 bytes are filled). The generator fixes the wire
//     form of SECURE connections: it may never change.
//  5. Scrambling is obfuscation, not protection: the seed travels in clear,
//     LOAD replies and SAVE's extra bytes are never scrambled.
//  6. Request 71 keeps both of its fields: the client fills bytes 31-34,
//     QVSERV reads bytes 39-42 (always zero from this client), so a client
//     never names a process to the server (RECONNECT would put a slot
//     number, not a process id, there). The codec carries both.
//
// ServerRequest header (offset size field):
//    0  1  frame flags: 0x04 trailing zeros compressed, 0x10 body scrambled
//    1  3  total length of the request, header included
//    4  2  sequence number (row selector of the scrambler)
//    6  2  request code (request_codes.def)
//    8  2  channel; the second 16-bit size value (5); the caller's channel (57)
//   10  4  key count (4, 5, 32)
//   14  1  key size (0, 3)
//   15  4  count A: records (0-3), 32-bit size value (4, 5);
//          69: byte 15 linked-keyed flag, byte 16 linked-indexed flag
//   19  4  count B: record size, the first 16-bit size value, SIZ=/ISZ= at
//          OPEN, record length of a SYMTAB load; 69: the ChannelOp
//   23  1  selector: FST(/XFD( (35, 36), client level (65), statement byte (69)
//   24  1  option flags
//   25  6  48-bit record position or file offset
//   31  4  size: image size (39), seek offset (52), WAITLOCK (64), process
//          id (71); reads (9-18, 69): bytes 31-32 alone hold SIZ=/ISZ=
//   35  1  name length (7, 43: count of candidate parts with option 0x20)
//   36  1  second name length
//   37  1  key length
//   38  1  SRT= text length
//   39  4  data length; task number (61), logging flags (56), argument (66, 67)
//   43     payload
//
// ServerReply prefix (offset size field):
//    0  1  type 0 data, 1 error with text, 2 error, 8 error with lock
//          holder; plus the flags 0x04 and 0x10
//    1  3  data: payload length; error: 0, 0, low 8 bits of the error number
//    4     payload; error replies have fixed sizes 36, 6 and 22
//
// Resynchronisation record: "SYNCREQ" or "SYNCACK", then a 16-bit count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/cipher.h"
#include "values/memory.h"

// ---- frames ------------------------------------------------------------------
constexpr size_t WIRE_PREFIX_SIZE = 4;
constexpr size_t WIRE_HEADER_SIZE = 43;
constexpr size_t WIRE_MAX_REQUEST = 196605;   // the server's request buffer
constexpr size_t WIRE_REPLY_BUFFER = 65535;   // the client's reply buffer
constexpr size_t WIRE_PIECE_SIZE = 1472;      // largest piece handed to one send
constexpr size_t WIRE_MAX_ZERO_COUNT = 65535; // a compression count is 16-bit
constexpr size_t WIRE_MIN_COMPRESS = 7;       // frames of 6 bytes or less stay
constexpr size_t WIRE_MIN_ZEROS = 3;
constexpr uint8_t WIRE_FLAG_COMPRESSED = 0x04;
constexpr uint8_t WIRE_FLAG_SCRAMBLED = CRYPT_RECORD_FLAG;
constexpr uint8_t WIRE_FLAGS = WIRE_FLAG_COMPRESSED | WIRE_FLAG_SCRAMBLED;

constexpr size_t WIRE_SYNC_SIZE = 9;
constexpr char WIRE_SYNCREQ[] = "SYNCREQ";
constexpr char WIRE_SYNCACK[] = "SYNCACK";
constexpr size_t WIRE_SYNC_LETTERS = 7;

constexpr uint8_t WIRE_CLIENT_LEVEL = 2;
constexpr uint8_t WIRE_SERVER_LEVEL = 3;
constexpr char WIRE_VERSION[] = "8.7.0";
constexpr uint8_t WIRE_SERVER_OS = 'W';
constexpr uint8_t WIRE_CLIENT_OS = 'W';

// ---- request header offsets -------------------------------------------------
constexpr size_t RQ_FLAGS = 0, RQ_TOTAL = 1, RQ_SEQUENCE = 4, RQ_CODE = 6, RQ_CHANNEL = 8,
                 RQ_KEY_COUNT = 10, RQ_KEY_SIZE = 14, RQ_COUNT_A = 15, RQ_LINK_KEYED = 15,
                 RQ_LINK_INDEXED = 16, RQ_COUNT_B = 19, RQ_SELECTOR = 23, RQ_OPTIONS = 24,
                 RQ_POSITION = 25, RQ_SIZE = 31, RQ_NAME_LEN = 35, RQ_NAME2_LEN = 36,
                 RQ_KEY_LEN = 37, RQ_SRT_LEN = 38, RQ_DATA_LEN = 39;
static_assert(RQ_DATA_LEN + 4 == WIRE_HEADER_SIZE);

// Option flags of the I/O requests (9-20, 69).
constexpr uint8_t RQ_OPT_IND = 0x01, RQ_OPT_KEY = 0x02, RQ_OPT_SRT = 0x04, RQ_OPT_DOM = 0x08,
                  RQ_OPT_LOCK = 0x10, RQ_OPT_ARGUMENT = 0x20, RQ_OPT_APPEND = 0x40;
// Option flags of OPEN and ADD (7, 43).
constexpr uint8_t RQ_OPEN_TEXT = 0x01, RQ_OPEN_OLIB = 0x02, RQ_OPEN_INITTAB = 0x04,
                  RQ_OPEN_TABLE = 0x08, RQ_OPEN_LINK_BLOCK = 0x10, RQ_OPEN_CANDIDATES = 0x20,
                  RQ_OPEN_LINK_INDEXED = 0x40, RQ_OPEN_LINK_KEYED = 0x80;
constexpr uint32_t RQ_SIZ_OPTIONS = 65000;  // SIZ=/ISZ= value that makes OPT= words count

// Header fields a request code uses (column 4 of request_codes.def).
enum WireField : uint32_t {
  WF_CHANNEL = 1u << 0,
  WF_KEY_COUNT = 1u << 1,
  WF_KEY_SIZE = 1u << 2,
  WF_COUNT_A = 1u << 3,
  WF_LINK_FLAGS = 1u << 4,  // bytes 15 and 16 as two flags (69)
  WF_COUNT_B = 1u << 5,
  WF_SELECTOR = 1u << 6,
  WF_OPTIONS = 1u << 7,
  WF_POSITION = 1u << 8,
  WF_SIZE = 1u << 9,
  WF_SIZ = 1u << 10,  // bytes 31-32 alone (reads)
  WF_NAME_LEN = 1u << 11,
  WF_NAME2_LEN = 1u << 12,
  WF_KEY_LEN = 1u << 13,
  WF_SRT_LEN = 1u << 14,
  WF_DATA_LEN = 1u << 15,
  WF_READ = WF_CHANNEL | WF_OPTIONS | WF_POSITION | WF_SIZ | WF_KEY_LEN | WF_SRT_LEN,
  WF_DLINK = WF_READ | WF_LINK_FLAGS | WF_COUNT_B | WF_SELECTOR | WF_DATA_LEN,
};

// Payload shapes (column 5).
enum WirePayload : uint8_t {
  WP_NONE,
  WP_NAME,          // name (35)
  WP_NAME2,         // name (35), second name (36)
  WP_NAME_KEYS,     // name (35), key count (10-13) ServerKeyDefinitions
  WP_NAME_SRT,      // name (35), SRT= text (38)
  WP_OPEN,          // link block (option 0x10), then name or candidate list (0x20)
  WP_KEY_SRT,       // key (37), SRT= text (38)
  WP_KEY_DATA,      // key (37), data (39-42)
  WP_SRT,           // SRT= text (38)
  WP_KEY_SRT_DATA,  // key (37), SRT= text (38), data (39-42)
  WP_DATA,          // data (39-42)
  WP_EXTRA,         // data (39-42), sent after the header as a second send
  WP_PASSWORD,      // 8 bytes
  WP_SWITCHES,      // 32 bytes, one per PRM switch
  WP_DICTIONARY,    // 30-byte block, then a path (35)
  WP_CLIENT_INFO,   // version, OS letter, host name, user name
  WP_UNKNOWN,       // codes 58-60
};

// Reply payload a request code expects (column 6).
enum WireReplyKind : uint8_t {
  WR_NONE,
  WR_STATUS,
  WR_EMPTY,
  WR_RECORD,
  WR_KEY,
  WR_POSITION,
  WR_STRING,
  WR_FILE_DESCRIPTION,
  WR_IMAGE,
  WR_NESTED,
  WR_VALUE,
  WR_DATA,
  WR_LOGON,
  WR_DICTIONARY,
  WR_PER_OPERATION,
};

// ---- payload layouts ----------------------------------------------------------
// ServerKeyDefinition (offset size field):
//    0  2  key flags word (non-zero: duplicates allowed)
//    2  2  segment count (at most 16)
//    4  2  a further word of the key description (not read by the server)
//    6  4  a further 32-bit value (not read by the server)
//   10  2  key-name length (at most 20; 0 for SISAM)
//   12 20  key name
//   32  8  per segment: start, length, order word, segment value word
constexpr size_t WIRE_KEYDEF_SIZE = 160;
constexpr size_t WIRE_KEYDEF_SEGMENTS = 16;
constexpr size_t WIRE_KEYDEF_NAME = 20;
constexpr size_t WIRE_KEYDEF_SEGMENT0 = 32;
static_assert(WIRE_KEYDEF_SEGMENT0 + WIRE_KEYDEF_SEGMENTS * 8 == WIRE_KEYDEF_SIZE);

constexpr size_t WIRE_SWITCH_COUNT = 32;    // request 64
constexpr size_t WIRE_PASSWORD_SIZE = 8;    // request 46
constexpr size_t WIRE_DICT_BLOCK_SIZE = 30; // requests 66, 67: block before the path
constexpr size_t WIRE_SRT_MAX = 20;         // REMSORT's SRT= text
// Request 70 payload (offset size field):
//    0  6  version text with its zero      10  1  client OS letter
//   12 64  host name, zero-terminated      76 16  user name (15 + zero)
constexpr size_t WIRE_INFO_OS = 10, WIRE_INFO_HOST = 12, WIRE_INFO_HOST_SIZE = 64,
                 WIRE_INFO_USER = 76, WIRE_INFO_USER_MAX = 15, WIRE_INFO_SIZE = 92;

// ---- replies ----------------------------------------------------------------
enum WireReplyType : uint8_t {
  REPLY_DATA = 0,
  REPLY_ERROR_TEXT = 1,  // 36 bytes: 30 characters of dictionary error text
  REPLY_ERROR = 2,       // 6 bytes: low 16 bits of the OS error number
  REPLY_ERROR_LOCK = 8,  // 22 bytes: four 32-bit lock-holder values
};
constexpr size_t REPLY_ERROR_TEXT_SIZE = 36;
constexpr size_t REPLY_ERROR_SIZE = 6;
constexpr size_t REPLY_ERROR_LOCK_SIZE = 22;
constexpr size_t REPLY_ERROR_TEXT_LEN = 30;
// The fixed size of an error reply of a type; 0 for a data reply or an
// unknown type.
constexpr size_t wire_error_reply_size(uint8_t type) {
  return type == REPLY_ERROR_TEXT   ? REPLY_ERROR_TEXT_SIZE
         : type == REPLY_ERROR      ? REPLY_ERROR_SIZE
         : type == REPLY_ERROR_LOCK ? REPLY_ERROR_LOCK_SIZE
                                    : 0;
}
constexpr size_t REPLY_LOCK_VALUES = 4;

// ServerLogonReply (offset size field, from the frame start):
//    0  4  prefix, payload length = list length + 28
//    4  6  version text with its zero
//   14  1  server OS letter
//   16  1  scrambling seed (a reserved byte of the defined layout)
//   31  1  server protocol level
//   32     ClientAccessList: {length byte, text}..., a zero length byte
constexpr size_t LOGON_VERSION = 4, LOGON_OS = 14, LOGON_SEED = 16, LOGON_LEVEL = 31,
                 LOGON_LIST = 32, LOGON_PAYLOAD = 28;
constexpr size_t LOGON_REFUSAL_SIZE = 32;
constexpr char LOGON_REFUSAL[] = "NOTALLOWED";

// ---- byte helpers -------------------------------------------------------------
// Big-endian stores of the wire's 16-, 24-, 32- and 48-bit numbers, in
// line (every header field is one); the 16- and 32-bit loads are the value
// core's (mem_load_be_word, mem_load_be_dword).
inline void wire_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void wire_put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t wire_get24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline void wire_put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline uint64_t wire_get48(const uint8_t* p) {
  return static_cast<uint64_t>(mem_load_be_word(p)) << 32 | mem_load_be_dword(p + 2);
}
inline void wire_put48(uint8_t* p, uint64_t v) {
  wire_put16(p, static_cast<uint16_t>(v >> 32));
  wire_put32(p + 2, static_cast<uint32_t>(v));
}
