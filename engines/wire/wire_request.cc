// ServerRequest codec (see wire_request.h).
#include "engines/wire/wire_request.h"

#include <cstring>

namespace {

// clang-format off
constexpr WireRequestInfo REQUEST_TABLE[] = {
#define X(id, code, name, fields, payload, reply) {name, static_cast<uint32_t>(fields), payload, reply},
#include "engines/wire/request_codes.def"
#undef X
};
// clang-format on
static_assert(sizeof(REQUEST_TABLE) / sizeof(REQUEST_TABLE[0]) == DS_REQUEST_COUNT);

// The rows must stand in code order: the table is indexed by the code.
constexpr bool table_in_order() {
  // Each table row expands to one comparison with a running counter, so the first row must have
  // code 0 and each later row one more. A gap, a duplicate or a swapped pair makes this return
  // false and stops the build at the assertion below.
  int i = 0;
#define X(id, code, name, fields, payload, reply) \
  if (code != i++) return false;
#include "engines/wire/request_codes.def"
#undef X
  return true;
}
static_assert(table_in_order());

bool is_open(unsigned code) { return code == DS_REQUEST_OPEN || code == DS_REQUEST_ADD; }

// These shape tests drive both the builder and the decoder, so a new payload shape added here
// changes both sides together. WP_DICTIONARY also has a fixed piece, which goes before its name.
bool uses_name(WirePayload p) {
  return p == WP_NAME || p == WP_NAME2 || p == WP_NAME_KEYS || p == WP_NAME_SRT || p == WP_OPEN ||
         p == WP_DICTIONARY;
}
bool uses_key(WirePayload p) { return p == WP_KEY_SRT || p == WP_KEY_DATA || p == WP_KEY_SRT_DATA; }
bool uses_srt(WirePayload p) {
  return p == WP_NAME_SRT || p == WP_KEY_SRT || p == WP_SRT || p == WP_KEY_SRT_DATA;
}
// WP_EXTRA counts as data so that the header gets its data_len, although the builder does not copy
// its bytes into the frame.
bool uses_data(WirePayload p) {
  return p == WP_KEY_DATA || p == WP_KEY_SRT_DATA || p == WP_DATA || p == WP_EXTRA;
}
// 0 means that the shape has no piece of constant size. WP_CLIENT_INFO falls there too: its piece
// varies in length and is handled separately by the builder and the decoder.
size_t fixed_size(WirePayload p) {
  switch (p) {
    case WP_PASSWORD: return WIRE_PASSWORD_SIZE;
    case WP_SWITCHES: return WIRE_SWITCH_COUNT;
    case WP_DICTIONARY: return WIRE_DICT_BLOCK_SIZE;
    default: return 0;
  }
}

// Appends payload pieces while checking the room left.
struct Writer {
  // at never passes cap, so cap - at cannot wrap; a test of at + b.n could overflow. Once ok is
  // false it stays false and later puts do nothing, which lets the builder test it once after the
  // last piece.
  uint8_t* out;
  size_t cap;
  size_t at;
  bool ok;
  void put(WireBytes b) {
    if (!ok || b.n > cap - at) {
      ok = false;
      return;
    }
    // An empty piece may have a null pointer, which memcpy must not be given even for zero bytes.
    if (b.n != 0) std::memcpy(out + at, b.p, b.n);
    at += b.n;
  }
};

// Takes payload pieces from a received frame while checking the total.
struct Reader {
  const uint8_t* frame;
  size_t total;
  size_t at;
  bool ok;
  // n is 64 bits wide so that a computed length is compared before it is narrowed. On failure the
  // result has a null pointer, so a caller that reads through it must test ok first.
  WireBytes take(uint64_t n) {
    if (!ok || n > total - at) {
      ok = false;
      return {};
    }
    WireBytes b{frame + at, static_cast<size_t>(n)};
    at += static_cast<size_t>(n);
    return b;
  }
};

}  // namespace

const WireRequestInfo* wire_request_info(unsigned code) {
  return code < static_cast<unsigned>(DS_REQUEST_COUNT) ? &REQUEST_TABLE[code] : nullptr;
}

// The fields left out stay zero from the memset. For a code outside the table, the flags, total,
// sequence and code are still written and nothing else.
void wire_encode_header(const ServerRequestHeader& h, uint8_t* out) {
  std::memset(out, 0, WIRE_HEADER_SIZE);
  out[RQ_FLAGS] = h.flags;
  wire_put24(out + RQ_TOTAL, h.total);
  wire_put16(out + RQ_SEQUENCE, h.sequence);
  wire_put16(out + RQ_CODE, h.code);
  const WireRequestInfo* info = wire_request_info(h.code);
  if (info == nullptr) return;
  const uint32_t f = info->fields;
  if (f & WF_CHANNEL) wire_put16(out + RQ_CHANNEL, h.channel);
  if (f & WF_KEY_COUNT) wire_put32(out + RQ_KEY_COUNT, h.key_count);
  if (f & WF_KEY_SIZE) out[RQ_KEY_SIZE] = h.key_size;
  if (f & WF_COUNT_A) wire_put32(out + RQ_COUNT_A, h.count_a);
  if (f & WF_LINK_FLAGS) {
    out[RQ_LINK_KEYED] = h.link_keyed;
    out[RQ_LINK_INDEXED] = h.link_indexed;
  }
  // OPEN and ADD: an option byte of exactly TEXT leaves the SIZ= field empty.
  if ((f & WF_COUNT_B) && !(is_open(h.code) && h.options == RQ_OPEN_TEXT)) {
    wire_put32(out + RQ_COUNT_B, h.count_b);
  }
  if (f & WF_SELECTOR) out[RQ_SELECTOR] = h.selector;
  if (f & WF_OPTIONS) out[RQ_OPTIONS] = h.options;
  if (f & WF_POSITION) wire_put48(out + RQ_POSITION, h.position);
  if (f & WF_SIZE) wire_put32(out + RQ_SIZE, h.size);
  // siz shares its offset with the 32-bit size and covers just the first two of those bytes, so a
  // table row should select one of the two fields.
  if (f & WF_SIZ) wire_put16(out + RQ_SIZE, h.siz);
  if (f & WF_NAME_LEN) out[RQ_NAME_LEN] = h.name_len;
  if (f & WF_NAME2_LEN) out[RQ_NAME2_LEN] = h.name2_len;
  if (f & WF_KEY_LEN) out[RQ_KEY_LEN] = h.key_len;
  if (f & WF_SRT_LEN) out[RQ_SRT_LEN] = h.srt_len;
  if (f & WF_DATA_LEN) wire_put32(out + RQ_DATA_LEN, h.data_len);
}

// Fills in h's length fields, then writes the payload, then the header, because the total is known
// last. A return of 0 can leave h and out partly changed, so neither should be used then. The
// pieces must not overlap out, since they are copied with memcpy.
size_t wire_build_request(uint8_t* out, size_t cap, ServerRequestHeader* h,
                          const WireRequestParts& parts) {
  const WireRequestInfo* info = wire_request_info(h->code);
  if (info == nullptr || info->payload == WP_UNKNOWN || cap < WIRE_HEADER_SIZE) return 0;
  const WirePayload shape = info->payload;
  WireBytes srt = parts.srt;
  // The cut is made on a local copy, so parts is unchanged and srt_len below matches what is sent:
  // 25 bytes become 20 for REMSORT. Other codes keep up to 255 bytes and fail above that.
  if (h->code == DS_REQUEST_REMSORT && srt.n > WIRE_SRT_MAX) srt.n = WIRE_SRT_MAX;
  const bool link = shape == WP_OPEN && (h->options & RQ_OPEN_LINK_BLOCK);
  const bool candidates = shape == WP_OPEN && (h->options & RQ_OPEN_CANDIDATES);

  if (uses_name(shape)) {
    // With candidates, name_len carries the number of parts instead of a byte count, so the
    // 255-byte limit does not apply to the joined parts.
    if (!candidates && parts.name.n > 0xFF) return 0;
    h->name_len = static_cast<uint8_t>(candidates ? parts.candidates : parts.name.n);
  }
  if (shape == WP_NAME2) {
    if (parts.name2.n > 0xFF) return 0;
    h->name2_len = static_cast<uint8_t>(parts.name2.n);
  }
  if (shape == WP_NAME_KEYS) {
    // A partial key definition is refused, since the count is all the decoder gets: 320 bytes give
    // key_count 2, while 200 bytes return 0.
    if (parts.keydefs.n % WIRE_KEYDEF_SIZE != 0) return 0;
    h->key_count = static_cast<uint32_t>(parts.keydefs.n / WIRE_KEYDEF_SIZE);
  }
  if (uses_key(shape)) {
    if (parts.key.n > 0xFF) return 0;
    h->key_len = static_cast<uint8_t>(parts.key.n);
  }
  if (uses_srt(shape)) {
    if (srt.n > 0xFF) return 0;
    h->srt_len = static_cast<uint8_t>(srt.n);
  }
  if (uses_data(shape)) h->data_len = static_cast<uint32_t>(parts.data.n);
  if (fixed_size(shape) != 0 && parts.fixed.n != fixed_size(shape)) return 0;

  Writer w{out, cap, WIRE_HEADER_SIZE, true};
  if (link) {
    // The link length is a 24-bit prefix inside the payload, not a header field. The room for its
    // three bytes is tested here because they are written without Writer::put.
    if (parts.link.n > 0xFFFFFF || cap - w.at < 3) return 0;
    wire_put24(out + w.at, static_cast<uint32_t>(parts.link.n));
    w.at += 3;
    w.put(parts.link);
  }
  // The payload carries no offsets, so the order of the pieces from here on must stay the same as
  // in wire_decode_request.
  if (shape == WP_DICTIONARY || shape == WP_PASSWORD || shape == WP_SWITCHES ||
      shape == WP_CLIENT_INFO) {
    w.put(parts.fixed);
  }
  if (uses_name(shape)) w.put(parts.name);
  if (shape == WP_NAME2) w.put(parts.name2);
  if (shape == WP_NAME_KEYS) w.put(parts.keydefs);
  if (uses_key(shape)) w.put(parts.key);
  if (uses_srt(shape)) w.put(srt);
  if (uses_data(shape) && shape != WP_EXTRA) w.put(parts.data);
  if (!w.ok) return 0;
  // For WP_EXTRA the total and the return value differ: with a 43-byte header and 100 extra bytes
  // the header says 143 and the function returns 43. The caller sends the other 100 itself.
  const uint64_t total = w.at + (shape == WP_EXTRA ? parts.data.n : 0);
  if (total > 0xFFFFFF) return 0;
  h->total = static_cast<uint32_t>(total);
  wire_encode_header(*h, out);
  return w.at;
}

// The pieces in parts point into frame and copy nothing, so frame must outlive them. The flags,
// total, sequence and code are already set when WIRE_DECODE_UNKNOWN is returned. After an overrun,
// pieces taken before the failure remain set, so the result must be checked before parts is used.
WireDecodeResult wire_decode_request(const uint8_t* frame, size_t len, ServerRequestHeader* h,
                                     WireRequestParts* parts) {
  *h = ServerRequestHeader{};
  *parts = WireRequestParts{};
  if (len < WIRE_HEADER_SIZE) return WIRE_DECODE_SHORT;
  h->flags = frame[RQ_FLAGS];
  h->total = wire_get24(frame + RQ_TOTAL);
  h->sequence = mem_load_be_word(frame + RQ_SEQUENCE);
  h->code = mem_load_be_word(frame + RQ_CODE);
  // Later reads are bounded by h->total, so it must equal the bytes really held. Together with the
  // test above this also makes it at least the header size, as Reader needs.
  if (h->total != len) return WIRE_DECODE_SHORT;
  const WireRequestInfo* info = wire_request_info(h->code);
  if (info == nullptr || info->payload == WP_UNKNOWN) return WIRE_DECODE_UNKNOWN;
  const uint32_t f = info->fields;
  if (f & WF_CHANNEL) h->channel = mem_load_be_word(frame + RQ_CHANNEL);
  if (f & WF_KEY_COUNT) h->key_count = mem_load_be_dword(frame + RQ_KEY_COUNT);
  if (f & WF_KEY_SIZE) h->key_size = frame[RQ_KEY_SIZE];
  if (f & WF_COUNT_A) h->count_a = mem_load_be_dword(frame + RQ_COUNT_A);
  if (f & WF_LINK_FLAGS) {
    h->link_keyed = frame[RQ_LINK_KEYED];
    h->link_indexed = frame[RQ_LINK_INDEXED];
  }
  if (f & WF_COUNT_B) h->count_b = mem_load_be_dword(frame + RQ_COUNT_B);
  if (f & WF_SELECTOR) h->selector = frame[RQ_SELECTOR];
  if (f & WF_OPTIONS) h->options = frame[RQ_OPTIONS];
  if (f & WF_POSITION) h->position = wire_get48(frame + RQ_POSITION);
  if (f & WF_SIZE) h->size = mem_load_be_dword(frame + RQ_SIZE);
  if (f & WF_SIZ) h->siz = mem_load_be_word(frame + RQ_SIZE);
  if (f & WF_NAME_LEN) h->name_len = frame[RQ_NAME_LEN];
  if (f & WF_NAME2_LEN) h->name2_len = frame[RQ_NAME2_LEN];
  if (f & WF_KEY_LEN) h->key_len = frame[RQ_KEY_LEN];
  if (f & WF_SRT_LEN) h->srt_len = frame[RQ_SRT_LEN];
  if (f & WF_DATA_LEN) h->data_len = mem_load_be_dword(frame + RQ_DATA_LEN);

  const WirePayload shape = info->payload;
  Reader r{frame, h->total, WIRE_HEADER_SIZE, true};
  if (shape == WP_OPEN && (h->options & RQ_OPEN_LINK_BLOCK)) {
    WireBytes length = r.take(3);
    // A failed take returns a null pointer, so the length may be read only while ok holds.
    if (r.ok) parts->link = r.take(wire_get24(length.p));
  }
  if (fixed_size(shape) != 0) parts->fixed = r.take(fixed_size(shape));
  // No header field gives this length; the piece is whatever follows the header.
  if (shape == WP_CLIENT_INFO) parts->fixed = r.take(h->total - WIRE_HEADER_SIZE);
  if (shape == WP_OPEN && (h->options & RQ_OPEN_CANDIDATES)) {
    // {disk, length, name} per part; the pieces together form parts->name.
    parts->candidates = h->name_len;
    const size_t start = r.at;
    // name_len is the number of parts here. With 2 parts of name lengths 4 and 2, the loop takes 2
    // + 4 and 2 + 2 bytes, and parts->name covers all 10, including the disk and length bytes.
    for (int i = 0; i < h->name_len && r.ok; ++i) {
      WireBytes head = r.take(2);
      if (r.ok) r.take(head.p[1]);
    }
    if (r.ok) parts->name = {frame + start, r.at - start};
  } else if (uses_name(shape)) {
    parts->name = r.take(h->name_len);
  }
  if (shape == WP_NAME2) parts->name2 = r.take(h->name2_len);
  if (shape == WP_NAME_KEYS) {
    // The product needs 64 bits: a received count of 134217728 times 160 would wrap to 0 in 32
    // bits and pass the check.
    parts->keydefs = r.take(static_cast<uint64_t>(h->key_count) * WIRE_KEYDEF_SIZE);
  }
  if (uses_key(shape)) parts->key = r.take(h->key_len);
  if (uses_srt(shape)) parts->srt = r.take(h->srt_len);
  // For WP_EXTRA the data must be in frame too, since the total counts it: both sends have to be
  // joined before decoding.
  if (uses_data(shape)) parts->data = r.take(h->data_len);
  return r.ok ? WIRE_DECODE_OK : WIRE_DECODE_OVERRUN;
}

void wire_put_keydef(uint8_t* out, const WireKeyDef& key, int code) {
  std::memset(out, 0, WIRE_KEYDEF_SIZE);
  const bool named = code != DS_REQUEST_SISAM;
  // A start of 4 is sent as 5 by ADDSORT and as 4 by the other codes. wire_get_keydef adds the
  // missing 1 for those, so the server sees 5 either way, and a put followed by a get does not
  // return the original start.
  const uint16_t base = code == DS_REQUEST_ADDSORT ? 1 : 0;
  wire_put16(out + 0, key.flags);
  wire_put16(out + 2, key.segment_count);
  wire_put16(out + 4, key.spare_word);
  wire_put32(out + 6, key.spare_value);
  if (named) {
    const uint8_t n = key.name_len > WIRE_KEYDEF_NAME ? WIRE_KEYDEF_NAME : key.name_len;
    wire_put16(out + 10, n);
    std::memcpy(out + 12, key.name, n);
  }
  // The limit applies to the segments written, while the count word above goes out as given.
  const int segments = key.segment_count > WIRE_KEYDEF_SEGMENTS ? WIRE_KEYDEF_SEGMENTS : key.segment_count;
  for (int i = 0; i < segments; ++i) {
    uint8_t* s = out + WIRE_KEYDEF_SEGMENT0 + 8 * i;
    wire_put16(s + 0, static_cast<uint16_t>(key.segments[i].start + base));
    wire_put16(s + 2, key.segments[i].length);
    wire_put16(s + 4, key.segments[i].type);
    wire_put16(s + 6, key.segments[i].value);
  }
}

void wire_get_keydef(const uint8_t* in, int code, WireKeyDef* key) {
  *key = WireKeyDef{};
  const uint16_t add = code == DS_REQUEST_ADDSORT ? 0 : 1;
  key->flags = mem_load_be_word(in + 0);
  key->segment_count = mem_load_be_word(in + 2);
  key->spare_word = mem_load_be_word(in + 4);
  key->spare_value = mem_load_be_dword(in + 6);
  const uint16_t n = mem_load_be_word(in + 10);
  // The 16-bit length is limited before it is narrowed; narrowing first would turn 300 into 44.
  key->name_len = static_cast<uint8_t>(n > WIRE_KEYDEF_NAME ? WIRE_KEYDEF_NAME : n);
  std::memcpy(key->name, in + 12, key->name_len);
  // segment_count keeps the received value, so other loops over segments need this same limit.
  const int segments = key->segment_count > WIRE_KEYDEF_SEGMENTS ? WIRE_KEYDEF_SEGMENTS : key->segment_count;
  for (int i = 0; i < segments; ++i) {
    const uint8_t* s = in + WIRE_KEYDEF_SEGMENT0 + 8 * i;
    key->segments[i].start = static_cast<uint16_t>(mem_load_be_word(s + 0) + add);
    key->segments[i].length = mem_load_be_word(s + 2);
    key->segments[i].type = mem_load_be_word(s + 4);
    key->segments[i].value = mem_load_be_word(s + 6);
  }
}

uint8_t wire_open_options(uint32_t siz, const char* opt, size_t len) {
  if (siz != RQ_SIZ_OPTIONS) return 0;
  // Whole words compare with their terminating zero; TABLE= is a prefix.
  struct Word {
    const char* text;
    size_t n;
    bool whole;
    uint8_t bit;
  };
  static constexpr Word WORDS[] = {{"TEXT", 4, true, RQ_OPEN_TEXT},
                                   {"OLIB", 4, true, RQ_OPEN_OLIB},
                                   {"INITTAB", 7, true, RQ_OPEN_INITTAB},
                                   {"TABLE=", 6, false, RQ_OPEN_TABLE}};
  // At most one bit is returned, and the comparison is case-sensitive. "TEXT" gives RQ_OPEN_TEXT,
  // "TEXT1" gives 0 because the length differs, and "TABLE=X" gives RQ_OPEN_TABLE.
  for (const Word& w : WORDS) {
    if (len < w.n || std::memcmp(opt, w.text, w.n) != 0) continue;
    if (w.whole && len != w.n) continue;
    return w.bit;
  }
  return 0;
}

size_t wire_put_link_block(uint8_t* out, size_t cap, uint8_t separator, WireBytes key_fields,
                           WireBytes key_code) {
  // The order of these tests matters: each subtraction is reached only after the test before it
  // has shown that it cannot wrap.
  if (key_fields.n > 0xFFFF || cap < 3 || key_fields.n > cap - 3 ||
      key_code.n > cap - 3 - key_fields.n) {
    return 0;
  }
  out[0] = separator;
  wire_put16(out + 1, static_cast<uint16_t>(key_fields.n));
  if (key_fields.n != 0) std::memcpy(out + 3, key_fields.p, key_fields.n);
  // The length of key_code is not stored; a reader gets it as L - 3 - n. With 10 bytes of key
  // fields and 5 of key code, L is 18.
  if (key_code.n != 0) std::memcpy(out + 3 + key_fields.n, key_code.p, key_code.n);
  return 3 + key_fields.n + key_code.n;
}

// Parts written one after another form WireRequestParts::name, and their number goes into its
// candidates field. A successful result is at least 2, so 0 is always a failure, even for an empty
// name.
size_t wire_put_candidate(uint8_t* out, size_t cap, uint8_t disk, WireBytes name) {
  if (name.n > 0xFF || cap < 2 || name.n > cap - 2) return 0;
  out[0] = disk;
  out[1] = static_cast<uint8_t>(name.n);
  if (name.n != 0) std::memcpy(out + 2, name.p, name.n);
  return 2 + name.n;
}

// Returns a view into arg, not a copy. The first colon decides before the double separator is
// looked at: "C:\DIR\F" gives "\DIR\F".
WireBytes wire_fst_path(const char* arg, size_t len) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(arg);
  if (const void* colon = std::memchr(arg, ':', len); colon != nullptr) {
    const size_t at = static_cast<size_t>(static_cast<const char*>(colon) - arg) + 1;
    return {p + at, len - at};
  }
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (len >= 2 && sep(arg[0]) && sep(arg[1])) {
    // Skips the server name but keeps the separator after it: "\\SRV\SHARE\F" gives "\SHARE\F".
    // With nothing after the server name the path is empty.
    for (size_t i = 2; i < len; ++i) {
      if (sep(arg[i])) return {p + i, len - i};
    }
    return {p + len, 0};
  }
  return {p, len};
}

// out must have room for WIRE_INFO_SIZE bytes whatever length is returned, because the whole block
// is cleared first. That clearing also supplies the zero after host and user.
size_t wire_put_client_info(uint8_t* out, const char* host, const char* user) {
  std::memset(out, 0, WIRE_INFO_SIZE);
  std::memcpy(out, WIRE_VERSION, sizeof WIRE_VERSION);
  out[WIRE_INFO_OS] = WIRE_CLIENT_OS;
  const size_t host_len = strnlen(host, WIRE_INFO_HOST_SIZE - 1);
  std::memcpy(out + WIRE_INFO_HOST, host, host_len);
  size_t user_len = strnlen(user, WIRE_INFO_USER_MAX);
  if (user_len == 0) {
    user = "UNKNOWN";
    user_len = 7;
  }
  std::memcpy(out + WIRE_INFO_USER, user, user_len);
  // The closing zero of the user name is counted, so a 5-character name returns WIRE_INFO_USER +
  // 6.
  return WIRE_INFO_USER + user_len + 1;
}

// The offsets are written out because the wire form has no padding: 7 + 9 + 2 + 3 * 4 = 30 bytes.
// wire_get_dict_block must use the same ones.
void wire_put_dict_block(uint8_t* out, const WireDictBlock& block) {
  std::memcpy(out, block.head, 7);
  std::memcpy(out + 7, block.name, 9);
  wire_put16(out + 16, block.name_len);
  for (int i = 0; i < 3; ++i) wire_put32(out + 18 + 4 * i, block.values[i]);
}

void wire_get_dict_block(const uint8_t* in, WireDictBlock* block) {
  std::memcpy(block->head, in, 7);
  std::memcpy(block->name, in + 7, 9);
  // The length is stored as received and is not limited to the 9 bytes of name.
  block->name_len = mem_load_be_word(in + 16);
  for (int i = 0; i < 3; ++i) block->values[i] = mem_load_be_dword(in + 18 + 4 * i);
}
