// Fuzz target: one expanded request frame through QVSERV's request check
// and the walkers of its payload sections (candidate parts, key
// definitions, the link record and its compiled key code, converted in
// place on a copy; a sound code converted there and back is unchanged). A request the check passes must have every piece of its
// code's row inside the frame, and the dictionary requests' names and
// folders within the places they are copied to; a walker that accepts a section must have
// stayed inside it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "remote/srv_codec.h"
#include "engines/wire/wire_request.h"
#include "server/server.h"
#include "values/memory.h"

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
      // A checked link record keeps its parts and code inside its bytes.
      check(dict_link_record_sound(parts.link.p, static_cast<uint32_t>(parts.link.n)));
      uint8_t* kept = dict_link_record_keep(parts.link.p, static_cast<uint32_t>(parts.link.n));
      DlinkLinkView view;
      if (kept != nullptr && dict_link_record_view(kept, &view)) {
        chan_dlink_keys_from_wire(const_cast<uint8_t*>(view.code), view.code_len);
      }
      mem_free(kept);
    }
  }
  // The walkers on the raw bytes, whatever the header says.
  const unsigned count = size != 0 ? data[0] : 0;
  srv_walk_candidates(frame.data(), frame.size(), count);
  srv_walk_keydefs(frame.data(), frame.size(), count);
  std::vector<uint8_t> code(data, data + size);
  if (dict_dlink_code_sound(code.data(), static_cast<uint32_t>(code.size()))) {
    chan_dlink_keys_from_wire(code.data(), static_cast<uint32_t>(code.size()));
    chan_dlink_keys_to_wire(code.data(), static_cast<uint32_t>(code.size()));
    check(std::equal(code.begin(), code.end(), data));
  }
  dict_link_record_sound(data, static_cast<uint32_t>(size));
  return 0;
}
