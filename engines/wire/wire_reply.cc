// ServerReply codec (see wire_reply.h).
#include "engines/wire/wire_reply.h"

#include <cstring>

namespace {

// Needs its own mapping when sent: the low byte of 32767 is 255, not 0.
constexpr int ERROR_INTERNAL_ZERO = 32767;  // BASIC error 0 inside the session
}  // namespace

size_t wire_put_empty_reply(uint8_t* out) {
  // Four zero bytes already form a valid data reply, type 0 with length 0.
  std::memset(out, 0, WIRE_PREFIX_SIZE);
  return WIRE_PREFIX_SIZE;
}

size_t wire_put_value_reply(uint8_t* out, uint32_t value) {
  wire_put_data_prefix(out, 4);
  wire_put32(out + WIRE_PREFIX_SIZE, value);
  return WIRE_PREFIX_SIZE + 4;
}

void wire_put_data_prefix(uint8_t* out, uint32_t n) {
  out[0] = REPLY_DATA;
  // n excludes the prefix and must fit 24 bits; higher bits are dropped.
  wire_put24(out + 1, n);
}

// The error number alone picks the reply type, and the type fixes the size, so out must have room
// for the largest form, 36 bytes. Only the context field belonging to that type is read.
size_t wire_put_error_reply(uint8_t* out, int error, const WireErrorContext& context) {
  uint8_t type = REPLY_ERROR;
  if (error == 107) type = REPLY_ERROR_LOCK;
  if (error == 166 || error == 167 || error == 169) type = REPLY_ERROR_TEXT;
  const size_t size = wire_error_reply_size(type);
  // Clearing the whole reply first also settles the bytes no branch fills, such as the last two of
  // the text and lock forms.
  std::memset(out, 0, size);
  out[0] = type;
  out[3] = static_cast<uint8_t>(error == ERROR_INTERNAL_ZERO ? 0 : error);
  if (type == REPLY_ERROR) {
    wire_put16(out + 4, static_cast<uint16_t>(context.os_errno));
  } else if (type == REPLY_ERROR_TEXT) {
    if (context.dict_text != nullptr) {
      // Copies exactly 30 characters without looking for a terminator, so dict_text must supply
      // that many.
      std::memcpy(out + 4, context.dict_text, REPLY_ERROR_TEXT_LEN);
    } else {
      std::memset(out + 4, ' ', REPLY_ERROR_TEXT_LEN);
    }
  } else {
    for (size_t i = 0; i < REPLY_LOCK_VALUES; ++i) wire_put32(out + 4 + 4 * i, context.lock[i]);
  }
  return size;
}

size_t wire_put_logon_reply(uint8_t* out, size_t cap, uint8_t seed, const uint8_t* list,
                            size_t list_len) {
  // Testing cap against the fixed part first keeps the subtraction from wrapping. A return of 0
  // means nothing was written.
  if (cap < LOGON_LIST || list_len > cap - LOGON_LIST) return 0;
  std::memset(out, 0, LOGON_LIST);
  // A 5-byte list gives payload length 33 and a frame of 37 bytes.
  wire_put_data_prefix(out, static_cast<uint32_t>(LOGON_PAYLOAD + list_len));
  std::memcpy(out + LOGON_VERSION, WIRE_VERSION, sizeof WIRE_VERSION);
  out[LOGON_OS] = WIRE_SERVER_OS;
  out[LOGON_SEED] = seed;
  out[LOGON_LEVEL] = WIRE_SERVER_LEVEL;
  if (list_len != 0) std::memcpy(out + LOGON_LIST, list, list_len);
  return LOGON_LIST + list_len;
}

// The refusal is an ordinary data frame of the same 32 bytes as a log-on reply without a list;
// wire_parse_logon tells them apart by the text after the prefix.
size_t wire_put_logon_refusal(uint8_t* out) {
  std::memset(out, 0, LOGON_REFUSAL_SIZE);
  wire_put_data_prefix(out, LOGON_PAYLOAD);
  std::memcpy(out + WIRE_PREFIX_SIZE, LOGON_REFUSAL, sizeof LOGON_REFUSAL - 1);
  return LOGON_REFUSAL_SIZE;
}

// Expects a frame already through wire_unpack, since a type byte still carrying a flag is
// rejected. The payload and dict_text pointers refer into frame, so they last only as long as its
// buffer.
bool wire_parse_reply(const uint8_t* frame, size_t len, WireReply* reply) {
  *reply = WireReply{};
  if (len < WIRE_PREFIX_SIZE) return false;
  reply->type = frame[0];
  if (reply->type == REPLY_DATA) {
    const uint32_t n = wire_get24(frame + 1);
    // The announced length must match exactly; both truncated frames and trailing bytes fail.
    if (len != WIRE_PREFIX_SIZE + n) return false;
    reply->payload = frame + WIRE_PREFIX_SIZE;
    reply->length = n;
    return true;
  }
  const size_t size = wire_error_reply_size(reply->type);
  if (size == 0 || len != size) return false;
  // Only the low byte of the error number travels, so this is always 0 to 255.
  reply->error = frame[3];
  if (reply->type == REPLY_ERROR) {
    reply->os_errno = mem_load_be_word(frame + 4);
  } else if (reply->type == REPLY_ERROR_TEXT) {
    reply->dict_text = frame + 4;
  } else {
    for (size_t i = 0; i < REPLY_LOCK_VALUES; ++i) reply->lock[i] = mem_load_be_dword(frame + 4 + 4 * i);
  }
  return true;
}

bool wire_parse_position(const uint8_t* p, size_t n, uint64_t* position) {
  if (n != 6) return false;
  *position = wire_get48(p);
  return true;
}

bool wire_parse_value(const uint8_t* p, size_t n, uint32_t* value) {
  if (n != 4) return false;
  *value = mem_load_be_dword(p);
  return true;
}

bool wire_parse_file_description(const uint8_t* p, size_t n, bool candidates,
                                 WireFileDescription* out) {
  *out = WireFileDescription{};
  size_t at = 0;
  if (candidates) {
    // The name must end inside the payload, which also keeps n - at below from wrapping.
    if (n < 2 || p[1] > n - 2) return false;
    out->has_candidate = true;
    out->disk = p[0];
    out->name_len = p[1];
    out->name = p + 2;
    at = 2 + out->name_len;
  }
  if (n - at < WIRE_FILE_DESCRIPTION_SIZE) return false;
  const uint8_t* d = p + at;
  out->type = d[0];
  out->records = mem_load_be_dword(d + 1);
  out->key_len = d[5];
  out->rec_len = mem_load_be_word(d + 6);
  out->block_size = mem_load_be_word(d + 8);
  out->block_count = mem_load_be_dword(d + 10);
  at += WIRE_FILE_DESCRIPTION_SIZE;
  // These two types take all remaining bytes as key text, possibly none; every other type must end
  // exactly after the fixed description.
  if (out->type == 6 || out->type == 7) {  // MSORT, SISAM: the key description text
    out->keys = p + at;
    out->keys_len = n - at;
  } else if (at != n) {
    return false;
  }
  return true;
}

bool wire_parse_nested(const uint8_t* p, size_t n, WireNestedReply* out) {
  *out = WireNestedReply{};
  size_t at = 0;
  // An error block may precede the data block. The bytes 01 00 00 0B 00 00 00 02 41 42 give error
  // 11 and then two data bytes starting at offset 8.
  if (n >= 4 && p[0] == 1) {
    out->error = static_cast<int>(wire_get24(p + 1));
    at = 4;
  }
  if (n - at < 4 || p[at] != 0) return false;
  const uint32_t len = wire_get24(p + at + 1);
  if (len != n - at - 4) return false;
  out->data = p + at + 4;
  out->length = len;
  return true;
}

bool wire_parse_logon(const uint8_t* frame, size_t len, WireLogonReply* out) {
  *out = WireLogonReply{};
  WireReply reply;
  if (!wire_parse_reply(frame, len, &reply) || reply.type != REPLY_DATA) return false;
  // Checked before the version is read, because the refusal text occupies the same bytes.
  if (len == LOGON_REFUSAL_SIZE &&
      std::memcmp(frame + WIRE_PREFIX_SIZE, LOGON_REFUSAL, sizeof LOGON_REFUSAL - 1) == 0) {
    out->refused = true;
    return true;
  }
  if (reply.length < LOGON_PAYLOAD) return false;
  std::memcpy(out->version, frame + LOGON_VERSION, sizeof out->version);
  // Forces a terminator, as the peer's version bytes may contain none.
  out->version[sizeof out->version - 1] = 0;
  out->os = frame[LOGON_OS];
  out->seed = frame[LOGON_SEED];
  out->level = frame[LOGON_LEVEL];
  if (len == LOGON_LIST) return true;
  // {length, text}... closed by a zero length byte, all inside the frame.
  size_t at = LOGON_LIST;
  while (at < len && frame[at] != 0) at += 1 + frame[at];
  // Reaching the end means the closing zero is absent or a text overruns the frame. For 03 41 42
  // 43 00 the walk goes from 32 to 36 and list_len becomes 5, closing zero included.
  if (at >= len) return false;
  out->list = frame + LOGON_LIST;
  out->list_len = at + 1 - LOGON_LIST;
  return true;
}
