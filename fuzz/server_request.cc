// Fuzz target: one expanded request frame through QVSERV's request check
// and the walkers of its payload sections (candidate parts, key
// definitions, the link record's compiled key sections, converted in place
// on a copy). A request the check passes must have every piece of its
// code's row inside the frame, and the dictionary requests' names and
// folders within the places they are copied to; a walker that accepts a section must have
// stayed inside it.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dictionary/dictionary.h"
#include "remote/srv_codec.h"
#include "remote/wire_request.h"
#include "server/server.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_inside(WireBytes b, const uint8_t* base, size_t n) {
  if (b.n == 0) return;
  check(b.p >= base && b.p + b.n <= base + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > WIRE_MAX_REQUEST) return 0;
  // The frame in a buffer of its own size: any read past it is caught.
  std::vector<uint8_t> frame(data, data + size);
  for (uint8_t level : {uint8_t{1}, uint8_t{2}}) {
    g_srv_wire.level = level;
    if (srv_request_check(frame.data(), frame.size()) != 0) continue;
    ServerRequestHeader h;
    WireRequestParts parts;
    if (wire_decode_request(frame.data(), frame.size(), &h, &parts) != WIRE_DECODE_OK) continue;
    for (WireBytes b : {parts.link, parts.name, parts.name2, parts.keydefs, parts.key, parts.srt, parts.data,
                        parts.fixed}) {
      check_inside(b, frame.data(), frame.size());
    }
    // What the dictionary requests copy into fixed places fits them.
    if (h.code == DS_REQUEST_FORMAT_INCLUDE || h.code == DS_REQUEST_LINK_INCLUDE) {
      check(parts.fixed.n == WIRE_DICT_BLOCK_SIZE && mem_load_be_word(parts.fixed.p + 16) <= 9);
      check(parts.name.n <= DICT_SERVER_FOLDER_MAX);
    }
    if (h.code == DS_REQUEST_PRINTER_TABLE) {
      check(parts.name2.n <= DICT_SERVER_FOLDER_MAX && parts.name.n <= 6);
    }
    if (h.code == DS_REQUEST_DLINK_IO) check(parts.data.n <= 0xFFFF);
    if (parts.link.n != 0) {
      std::vector<uint8_t> link(parts.link.p, parts.link.p + parts.link.n);
      chan_dlink_keys_from_wire(link.data(), link.size());
    }
  }
  // The walkers on the raw bytes, whatever the header says.
  const unsigned count = size != 0 ? data[0] : 0;
  srv_walk_candidates(frame.data(), frame.size(), count);
  srv_walk_keydefs(frame.data(), frame.size(), count);
  std::vector<uint8_t> link(data, data + size);
  if (srv_walk_link_block(link.data(), link.size())) chan_dlink_keys_from_wire(link.data(), link.size());
  return 0;
}
