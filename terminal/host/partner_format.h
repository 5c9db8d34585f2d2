// Frames of the front-end partner's messages over the session's partner
// socket (a Unix-domain socket in the user's runtime folder, mode 0600,
// named by the session's task id; its path is in the environment of the
// session's children as VELLUM_PARTNER).
//
// Every frame is an 8-byte header and a payload; numbers big-endian:
//
//   OFFSET SIZE DESCRIPTION
//        0    4 code (GuiPartnerMessage: 0-18, 99)
//        4    4 payload length n, at most PARTNER_PAYLOAD_MAX
//        8    n payload: the text of code 1 (code page 1252); empty else
//
// The length is checked against the cap before anything is read into
// memory; a frame over it, or a connection that ends inside a frame,
// closes that connection only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/memory.h"

enum GuiPartnerMessage : uint32_t {
  PARTNER_NOTHING = 0,
  PARTNER_TEXT = 1,       // type the text (partner text rules)
  PARTNER_REGISTER = 2,   // this connection is the partner
  PARTNER_FORGET = 3,     // forget the partner; sent to it at the end
  PARTNER_SHOW = 5,
  PARTNER_PRINT_SETUP = 15,
  PARTNER_HIDE = 16,
  PARTNER_RELEASE = 17,   // the session ends (RELEASE)
  PARTNER_REGISTER_HIDE = 18,
};

constexpr size_t PARTNER_HEADER_SIZE = 8;
constexpr uint32_t PARTNER_PAYLOAD_MAX = 2048;  // the text of an atom

struct PartnerHeader {
  uint32_t code;
  uint32_t length;
};

inline PartnerHeader partner_get_header(const uint8_t* p) {
  return PartnerHeader{mem_load_be_dword(p), mem_load_be_dword(p + 4)};
}

inline void partner_put_header(uint8_t* p, uint32_t code, uint32_t length) {
  mem_store_be_dword(p, code);
  mem_store_be_dword(p + 4, length);
}
