// ServerRequest codec: the 43-byte header with each code's field reuse, the
// payload shapes of the request table, and the pieces of payload that the
// client's builder and the server's dispatch share. Layouts: wire_format.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/wire/request_codes.h"
#include "engines/wire/wire_format.h"

// Header fields in host form. A field that the code does not use is 0 after
// decoding and is not written by encoding.
struct ServerRequestHeader {
  uint8_t flags = 0;
  uint32_t total = 0;
  uint16_t sequence = 0;
  uint16_t code = 0;
  uint16_t channel = 0;  // the second size value (5), the caller's channel (57)
  uint32_t key_count = 0;
  uint8_t key_size = 0;
  uint32_t count_a = 0;
  uint8_t link_keyed = 0;    // byte 15 of request 69
  uint8_t link_indexed = 0;  // byte 16 of request 69
  uint32_t count_b = 0;
  uint8_t selector = 0;
  uint8_t options = 0;
  uint64_t position = 0;  // 48 bits
  uint32_t size = 0;
  uint16_t siz = 0;  // bytes 31-32 of reads
  uint8_t name_len = 0;
  uint8_t name2_len = 0;
  uint8_t key_len = 0;
  uint8_t srt_len = 0;
  uint32_t data_len = 0;
};

// Payload pieces. Building reads them (and sets the header's length fields
// from them); decoding points them into the received frame.
struct WireBytes {
  const uint8_t* p = nullptr;
  size_t n = 0;
};
struct WireRequestParts {
  WireBytes link;        // OPEN link block content, L bytes (option 0x10)
  WireBytes name;        // or, with option 0x20, the candidate parts
  WireBytes name2;
  WireBytes keydefs;     // key_count ServerKeyDefinitions
  WireBytes key;
  WireBytes srt;
  WireBytes data;
  WireBytes fixed;       // password, switches, dictionary block, client information
  uint8_t candidates = 0;  // number of candidate parts in name (option 0x20)
};

struct WireRequestInfo {
  const char* name;  // null: reported without a name
  uint32_t fields;   // WireField bits
  WirePayload payload;
  WireReplyKind reply;
};
// The table row of a code; null for a code outside 0..71.
const WireRequestInfo* wire_request_info(unsigned code);

// Builds a request into out (cap bytes): the header from h (total and the
// length fields are set from parts), then the payload. Request 38's extra
// bytes are counted in the total but not copied: they go as a second send.
// REMSORT's SRT= text is cut to 20. Returns the frame length, or 0 when the
// frame does not fit, a length does not fit its field, or the code is not
// one of 0..71.
size_t wire_build_request(uint8_t* out, size_t cap, ServerRequestHeader* h,
                          const WireRequestParts& parts);

// Writes the 43 header bytes of h (cleared first, only the code's fields).
void wire_encode_header(const ServerRequestHeader& h, uint8_t* out);

enum WireDecodeResult : int {
  WIRE_DECODE_OK = 0,
  WIRE_DECODE_SHORT = 1,    // fewer than 43 bytes, or a total that disagrees
  WIRE_DECODE_UNKNOWN = 2,  // a code outside the table, or 58-60
  WIRE_DECODE_OVERRUN = 3,  // the payload lengths reach past the total
};
// Decodes an expanded, unscrambled request of len bytes (its total must be
// len). Every payload piece is checked against the total.
WireDecodeResult wire_decode_request(const uint8_t* frame, size_t len, ServerRequestHeader* h,
                                     WireRequestParts* parts);

// ---- payload pieces ---------------------------------------------------------
// One key of a create block, in host form.
struct WireKeySegment {
  uint16_t start = 0;  // 0-based
  uint16_t length = 0;
  uint16_t type = 0;   // segment type word; 0x80 = descending
  uint16_t value = 0;
};
struct WireKeyDef {
  uint16_t flags = 0;
  uint16_t segment_count = 0;
  uint16_t spare_word = 0;    // key length of the descriptor; not read by the server
  uint32_t spare_value = 0;   // root node of the descriptor; not read by the server
  uint8_t name_len = 0;
  uint8_t name[WIRE_KEYDEF_NAME] = {};
  WireKeySegment segments[WIRE_KEYDEF_SEGMENTS];
};
// Writes one 160-byte ServerKeyDefinition. Requests 4 and 5 send 0-based
// positions, 32 adds 1; 5 (SISAM) sends no names.
void wire_put_keydef(uint8_t* out, const WireKeyDef& key, int code);
// Reads one back as the server sees it: positions 1-based for every code.
void wire_get_keydef(const uint8_t* in, int code, WireKeyDef* key);

// The option bits of OPEN and ADD from the SIZ=/ISZ= value and the OPT=
// text (0 unless the value is 65000; the first match of "TEXT", "OLIB",
// "INITTAB" and "TABLE=" with its terminating zero).
uint8_t wire_open_options(uint32_t siz, const char* opt, size_t len);

// Content of the OPEN link block: the separator byte, 16-bit n, n bytes of
// the key-field table, the wire form of the key expressions. Returns its
// length L, or 0 when it does not fit cap. wire_build_request puts the
// 24-bit L in front, so the name follows at payload offset 3 + L.
size_t wire_put_link_block(uint8_t* out, size_t cap, uint8_t separator, WireBytes key_fields,
                           WireBytes key_code);
// One candidate part {disk, length, name}; returns its size or 0.
size_t wire_put_candidate(uint8_t* out, size_t cap, uint8_t disk, WireBytes name);

// FST('s argument reduced to the path part that is sent.
WireBytes wire_fst_path(const char* arg, size_t len);

// Request 70 payload; returns its length (at most WIRE_INFO_SIZE).
size_t wire_put_client_info(uint8_t* out, const char* host, const char* user);

// Requests 66 and 67: the wire form of a DictionaryRequestBlock.
struct WireDictBlock {
  uint8_t head[7] = {};
  uint8_t name[9] = {};
  uint16_t name_len = 0;
  uint32_t values[3] = {};
};
void wire_put_dict_block(uint8_t* out, const WireDictBlock& block);  // 30 bytes
void wire_get_dict_block(const uint8_t* in, WireDictBlock* block);
