// Frames of the DDE conversation over a session's Unix-domain socket.
//
// Every frame is an 8-byte header and two parts; numbers big-endian:
//
//   OFFSET SIZE DESCRIPTION
//        0    1 code (DdeFrameCode)
//        1    1 0
//        2    2 name length n (topic or item), at most DDE_NAME_MAX
//        4    4 data length d, at most DDE_DATA_MAX
//        8    n name
//      8+n    d data
//
// A client opens with CONNECT (name: the topic) and is answered ACK or
// REFUSE; then EXECUTE (data), POKE (name: the item, data), REQUEST and
// ADVISE (name: the item) are each answered with ACK, DATA (the answer) or
// REFUSE (data: the 16-bit error number); DISCONNECT ends the
// conversation, and the server sends it too when the session ends.
// Lengths are checked against the caps before anything is allocated; a
// frame that breaks them ends its connection only.
#pragma once

#include <cstddef>
#include <cstdint>

enum DdeFrameCode : uint8_t {
  DDE_CONNECT = 1,
  DDE_EXECUTE = 2,
  DDE_POKE = 3,
  DDE_REQUEST = 4,
  DDE_ADVISE = 5,
  DDE_DISCONNECT = 6,
  DDE_ACK = 0x81,
  DDE_REFUSE = 0x82,
  DDE_DATA = 0x83,
};

constexpr size_t DDE_HEADER_SIZE = 8;
constexpr uint32_t DDE_NAME_MAX = 255;
constexpr uint32_t DDE_DATA_MAX = 65535;

struct DdeFrameHeader {
  uint8_t code;
  uint16_t name_len;
  uint32_t data_len;
};

inline void dde_put_header(uint8_t* out, const DdeFrameHeader& h) {
  out[0] = h.code;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(h.name_len >> 8);
  out[3] = static_cast<uint8_t>(h.name_len);
  out[4] = static_cast<uint8_t>(h.data_len >> 24);
  out[5] = static_cast<uint8_t>(h.data_len >> 16);
  out[6] = static_cast<uint8_t>(h.data_len >> 8);
  out[7] = static_cast<uint8_t>(h.data_len);
}

// Reads a header; false when a length is over its cap or the code unknown.
inline bool dde_get_header(const uint8_t* in, DdeFrameHeader* h) {
  h->code = in[0];
  h->name_len = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h->data_len = static_cast<uint32_t>(in[4]) << 24 | static_cast<uint32_t>(in[5]) << 16 |
                static_cast<uint32_t>(in[6]) << 8 | in[7];
  const bool known = (h->code >= DDE_CONNECT && h->code <= DDE_DISCONNECT) ||
                     (h->code >= DDE_ACK && h->code <= DDE_DATA);
  return known && in[1] == 0 && h->name_len <= DDE_NAME_MAX && h->data_len <= DDE_DATA_MAX;
}
