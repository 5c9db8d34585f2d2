// ServerReply codec: the frames QVSERV answers with, and the client's
// decoders of each reply kind of the request table. Every decoder checks
// its lengths against what arrived; none reads past it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/wire/wire_format.h"

// ---- server side: frames ------------------------------------------------------
// The empty reply (4 bytes) and the value reply (8 bytes).
size_t wire_put_empty_reply(uint8_t* out);
size_t wire_put_value_reply(uint8_t* out, uint32_t value);
// The prefix of a data reply of n payload bytes.
void wire_put_data_prefix(uint8_t* out, uint32_t n);
// Session values an error reply carries.
struct WireErrorContext {
  uint32_t os_errno = 0;                     // type 2: its low 16 bits
  const uint8_t* dict_text = nullptr;        // type 1: 30 characters (null: blanks)
  uint32_t lock[REPLY_LOCK_VALUES] = {};     // type 8: the refused lock's holder
};
// The error reply for a BASIC error number: 107 gives type 8 (22 bytes),
// 166, 167 and 169 type 1 (36), any other type 2 (6). Byte 3 holds the low
// 8 bits of the number; error 0 (internal value 32767) goes out as 0.
size_t wire_put_error_reply(uint8_t* out, int error, const WireErrorContext& context);
// The log-on reply with the seed and the client's access list (list_len
// bytes including its closing zero; none when 0). Returns its size, or 0
// when it does not fit cap.
size_t wire_put_logon_reply(uint8_t* out, size_t cap, uint8_t seed, const uint8_t* list,
                            size_t list_len);
size_t wire_put_logon_refusal(uint8_t* out);  // 32 bytes

// ---- client side: decoders ----------------------------------------------------
// A complete reply frame after unscrambling and expansion.
struct WireReply {
  uint8_t type = 0;             // REPLY_DATA or an error type
  int error = 0;                // error replies: byte 3
  const uint8_t* payload = nullptr;  // data replies
  size_t length = 0;
  uint16_t os_errno = 0;        // type 2
  const uint8_t* dict_text = nullptr;  // type 1: 30 bytes
  uint32_t lock[REPLY_LOCK_VALUES] = {};  // type 8
};
// False when the frame's type is unknown, or its size disagrees with its
// prefix (a data reply must be exactly 4 + n bytes, an error reply its
// fixed size).
bool wire_parse_reply(const uint8_t* frame, size_t len, WireReply* reply);

// Position reply (25): exactly 6 bytes.
bool wire_parse_position(const uint8_t* p, size_t n, uint64_t* position);
// 32-bit value replies (50-53, 55, 61, 71): exactly 4 bytes.
bool wire_parse_value(const uint8_t* p, size_t n, uint32_t* value);

// File description (7, 43).
struct WireFileDescription {
  bool has_candidate = false;
  uint8_t disk = 0;             // the part that opened (candidate lists)
  const uint8_t* name = nullptr;
  uint8_t name_len = 0;
  uint8_t type = 0;
  uint32_t records = 0;
  uint8_t key_len = 0;
  uint16_t rec_len = 0;
  uint16_t block_size = 0;
  uint32_t block_count = 0;
  const uint8_t* keys = nullptr;  // key description text of types 6 and 7
  size_t keys_len = 0;
};
constexpr size_t WIRE_FILE_DESCRIPTION_SIZE = 14;
bool wire_parse_file_description(const uint8_t* p, size_t n, bool candidates,
                                 WireFileDescription* out);

// Nested reply of request 42: {0, n, data}, or {1, error}{0, n, data}.
struct WireNestedReply {
  int error = 0;  // 0 when the first part is the data
  const uint8_t* data = nullptr;
  size_t length = 0;
};
bool wire_parse_nested(const uint8_t* p, size_t n, WireNestedReply* out);

// Log-on reply (65) or its refusal.
struct WireLogonReply {
  bool refused = false;
  char version[6] = {};
  uint8_t os = 0;
  uint8_t seed = 0;
  uint8_t level = 0;
  const uint8_t* list = nullptr;  // ClientAccessList, null when absent
  size_t list_len = 0;            // including the closing zero
};
// frame: the whole reply (prefix included), len its size.
bool wire_parse_logon(const uint8_t* frame, size_t len, WireLogonReply* out);
