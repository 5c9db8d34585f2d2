// Request checks: every length and count of a request is verified against
// what arrived before any handler reads it. The codec's decoder checks the
// payload pieces of the code's row; the walkers here check what lies inside
// them (candidate parts, key definitions, the link record and its key code).
// A failure is error 32, the answer to a request that cannot be unpacked,
// and nothing of the request runs.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "files/files.h"
#include "interpreter/server_requests.h"
#include "remote/srv_codec.h"
#include "engines/wire/wire_request.h"
#include "server/server.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

constexpr size_t DICT_BLOCK_NAME_LEN = 16;  // bytes 59-60 of the request
constexpr size_t DICT_BLOCK_NAME = 9;
constexpr size_t PRINTER_TABLE_NAME = 6;
constexpr size_t PRINTER_DEVICE_NAME = 5;
constexpr uint32_t IMAGE_MAX = 0xFFFFFF - WIRE_PREFIX_SIZE;  // what a 24-bit reply carries

}  // namespace

bool srv_walk_candidates(const uint8_t* p, size_t n, unsigned count) {
  size_t at = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (n - at < 2) return false;
    const size_t len = p[at + 1];
    at += 2;
    if (n - at < len) return false;
    at += len;
  }
  return at == n;
}

bool srv_walk_keydefs(const uint8_t* p, size_t n, uint32_t count) {
  if (n / WIRE_KEYDEF_SIZE < count) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* k = p + static_cast<size_t>(i) * WIRE_KEYDEF_SIZE;
    if (mem_load_be_word(k + 2) > WIRE_KEYDEF_SEGMENTS) return false;
    if (mem_load_be_word(k + 10) > WIRE_KEYDEF_NAME) return false;
  }
  return true;
}

int srv_request_check(const uint8_t* frame, size_t length, ServerRequestHeader* decoded_h,
                      WireRequestParts* decoded_parts, WireDecodeResult* decoded) {
  ServerRequestHeader own_h;
  WireRequestParts own_parts;
  ServerRequestHeader& h = decoded_h != nullptr ? *decoded_h : own_h;
  WireRequestParts& parts = decoded_parts != nullptr ? *decoded_parts : own_parts;
  const WireDecodeResult r = wire_decode_request(frame, length, &h, &parts);
  if (decoded != nullptr) *decoded = r;
  if (r == WIRE_DECODE_UNKNOWN) return 0;  // the dispatch ends the session on it
  if (r != WIRE_DECODE_OK) return 32;
  switch (h.code) {
    case DS_REQUEST_OPEN:
    case DS_REQUEST_ADD:
      // The link record must hold its parts and a sound key code at every
      // level (the code's lengths are big-endian at every level; only its
      // value cells differ).
      if ((h.options & RQ_OPEN_LINK_BLOCK) &&
          !dict_link_record_sound(parts.link.p, static_cast<uint32_t>(parts.link.n))) {
        return 32;
      }
      if ((h.options & RQ_OPEN_CANDIDATES) && !srv_walk_candidates(parts.name.p, parts.name.n, h.name_len)) {
        return 32;
      }
      break;
    case DS_REQUEST_MSORT:
    case DS_REQUEST_SISAM:
    case DS_REQUEST_ADDSORT:
      if (!srv_walk_keydefs(parts.keydefs.p, parts.keydefs.n, h.key_count)) return 32;
      break;
    case DS_REQUEST_LOAD:
      if (h.size > IMAGE_MAX) return 32;
      break;
    // Fields the dictionary requests copy into fixed places: the 9-byte
    // name, the folder, the table and device names of a key.
    case DS_REQUEST_FORMAT_INCLUDE:
    case DS_REQUEST_LINK_INCLUDE:
      if (mem_load_be_word(parts.fixed.p + DICT_BLOCK_NAME_LEN) > DICT_BLOCK_NAME) return 32;
      if (parts.name.n > DICT_SERVER_FOLDER_MAX) return 32;
      break;
    // A DLINK write's record goes behind a 16-bit length word, and the
    // operation is one the DLINK layer carries out: any other would reach
    // the channel's driver as the client chose it (a close, an erase).
    case DS_REQUEST_DLINK_IO:
      if (parts.data.n > 0xFFFF) return 32;
      switch (h.count_b) {
        case CHAN_OP_WRITE: case CHAN_OP_READ: case CHAN_OP_READ_RECORD: case CHAN_OP_REMOVE:
        case CHAN_OP_NEXT_KEY: case CHAN_OP_PREVIOUS_KEY: case CHAN_OP_FIRST_KEY: case CHAN_OP_LAST_KEY:
        case CHAN_OP_RELEASE_LOCK: break;
        default: return 32;
      }
      break;
    case DS_REQUEST_PRINTER_TABLE:
      if (parts.name2.n > DICT_SERVER_FOLDER_MAX) return 32;
      if (parts.name.n > (h.options != 0 ? PRINTER_TABLE_NAME : PRINTER_DEVICE_NAME)) return 32;
      break;
    default:
      break;
  }
  return 0;
}
