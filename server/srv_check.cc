// Request checks: every length and count of a request is verified against
// what arrived before any handler reads it. The codec's decoder checks the
// payload pieces of the code's row; the walkers here check what lies inside
// them (candidate parts, key definitions, the link record's sections).
// A failure is error 32, the answer to a request that cannot be unpacked,
// and nothing of the request runs.
#include <cstring>

#include "dictionary/dictionary.h"
#include "interpreter/server_requests.h"
#include "remote/srv_codec.h"
#include "remote/wire_request.h"
#include "server/server.h"
#include "values/memory.h"
#include "values/value_cell.h"

namespace {

constexpr size_t LINK_KEY_HEADER = 5;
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

// The walk of the compiled key expressions after the logical-file data.
// With `convert`, numeric constants (code 4 with at least 8 value bytes)
// are rewritten from wire order into the native ValueCell layout.
static bool walk_link(uint8_t* mutable_p, const uint8_t* p, size_t n, bool convert) {
  if (n < 3) return false;
  const size_t m = mem_load_be_word(p + 1);
  size_t at = 3;
  if (n - at < m) return false;
  at += m;
  if (n - at < LINK_KEY_HEADER) return false;
  at += LINK_KEY_HEADER;
  while (n - at >= 2) {
    const size_t section = mem_load_be_word(p + at);
    at += 2;
    if (section == 0) return true;
    if (n - at < section) return false;
    const size_t end = at + section;
    while (at < end) {
      const uint8_t code = p[at];
      if (code == 1) {
        if (end - at < 5) return false;
        at += 5;
      } else if (code == 3) {
        if (end - at < 3) return false;
        const size_t len = mem_load_be_word(p + at + 1);
        if (end - at - 3 < len) return false;
        at += 3 + len;
      } else if (code == 4) {
        if (end - at < 2) return false;
        const size_t c = p[at + 1];
        if (end - at - 2 < c) return false;
        if (convert && c >= 8) {
          uint8_t* v = mutable_p + at + 2;
          ValueCell cell;
          cell.kind = v[0];
          cell.exponent = static_cast<int8_t>(v[1]);
          cell.high = mem_load_be_word(v + 2);
          cell.low = mem_load_be_dword(v + 4);
          std::memcpy(v, &cell, sizeof cell);
        }
        at += 2 + c;
      } else {
        ++at;
      }
    }
  }
  // The sections end at the record's end or at a zero length.
  return at == n;
}

bool srv_walk_link_block(const uint8_t* p, size_t n) { return walk_link(nullptr, p, n, false); }

void chan_dlink_keys_from_wire(uint8_t* link, size_t n) {
  if (walk_link(link, link, n, false)) walk_link(link, link, n, true);
}

int srv_request_check(const uint8_t* frame, size_t length) {
  ServerRequestHeader h;
  WireRequestParts parts;
  const WireDecodeResult r = wire_decode_request(frame, length, &h, &parts);
  if (r == WIRE_DECODE_UNKNOWN) return 0;  // the dispatch ends the session on it
  if (r != WIRE_DECODE_OK) return 32;
  switch (h.code) {
    case DS_REQUEST_OPEN:
    case DS_REQUEST_ADD:
      // The link record is walked (and converted) for clients above level 1
      // only; a lower level's record is stored as it came.
      if ((h.options & RQ_OPEN_LINK_BLOCK) && g_srv_wire.level > 1 &&
          !srv_walk_link_block(parts.link.p, parts.link.n)) {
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
    // A DLINK write's record goes behind a 16-bit length word.
    case DS_REQUEST_DLINK_IO:
      if (parts.data.n > 0xFFFF) return 32;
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
