// The compiled key expressions on the data-server wire: the client sends
// its DlinkKeyCode with the OPEN of a DLINK channel and the server keeps
// it with the channel. Both sides walk the code the same way (one walker
// here): the 3-byte header, then per key its entry length (BE16, counting
// the length itself), the key number and the operations, up to 00 00 or
// the end of the block. Only the value cells of op 4 differ between the
// wire and memory: kind, exponent, then the 16- and 32-bit words,
// big-endian on the wire and in host order in memory.
#include <cstring>

#include "dictionary/logical/dlink_code.h"
#include "values/memory.h"

namespace {

enum class CellWay { NONE, TO_WIRE, FROM_WIRE };

void convert_cell(uint8_t* v, CellWay way) {
  uint16_t high;
  uint32_t low;
  if (way == CellWay::TO_WIRE) {
    std::memcpy(&high, v + 2, 2);
    std::memcpy(&low, v + 4, 4);
    v[2] = static_cast<uint8_t>(high >> 8);
    v[3] = static_cast<uint8_t>(high);
    mem_store_be_dword(v + 4, low);
  } else {
    high = mem_load_be_word(v + 2);
    low = mem_load_be_dword(v + 4);
    std::memcpy(v + 2, &high, 2);
    std::memcpy(v + 4, &low, 4);
  }
}

// Walks the whole code; with a way other than NONE converts the cells as
// it goes (callers walk once without converting first, so that a damaged
// block is never half converted). False when an entry or an operand
// reaches past the block.
bool walk(uint8_t* code, uint32_t n, CellWay way) {
  if (n == 0) return true;  // a logical file without key code
  if (n < DK_HEADER || code[0] != 1) return false;
  uint32_t at = DK_HEADER;
  while (at < n) {
    if (n - at < 2) return false;
    const uint32_t len = mem_load_be_word(code + at);
    if (len == 0) return true;  // what follows the end mark is not code
    if (len < 3 || len > n - at) return false;
    uint8_t* p = code + at + 3;
    uint8_t* const end = code + at + len;
    while (p < end) {
      const uint8_t op = *p++;
      const uint32_t left = static_cast<uint32_t>(end - p);
      uint32_t skip = 0;
      if (op == DK_OP_FIELD) {
        skip = 4;
      } else if (op == DK_OP_LITERAL) {
        if (left < 2) return false;
        skip = 2u + mem_load_be_word(p);
      } else if (op == DK_OP_CELL) {
        if (left < 1) return false;
        skip = 1u + p[0];
        if (skip <= left && p[0] >= DK_CELL_SIZE && way != CellWay::NONE) convert_cell(p + 1, way);
      }
      if (skip > left) return false;
      p += skip;
    }
    at += len;
  }
  return true;
}

}  // namespace

bool dict_dlink_code_sound(const uint8_t* code, uint32_t n) {
  return walk(const_cast<uint8_t*>(code), n, CellWay::NONE);
}

void chan_dlink_keys_to_wire(uint8_t* code, uint32_t n) {
  if (code != nullptr && walk(code, n, CellWay::NONE)) walk(code, n, CellWay::TO_WIRE);
}

void chan_dlink_keys_from_wire(uint8_t* code, uint32_t n) {
  if (code != nullptr && walk(code, n, CellWay::NONE)) walk(code, n, CellWay::FROM_WIRE);
}

namespace {

constexpr uint32_t LINK_HEAD = 3;
constexpr uint32_t KEPT_LENGTH = 4;

bool split(const uint8_t* record, uint32_t n, DlinkLinkView* out) {
  if (record == nullptr || n < LINK_HEAD) return false;
  const uint32_t m = mem_load_be_word(record + 1);
  if (m > n - LINK_HEAD) return false;
  out->separator = record[0];
  out->fields = record + LINK_HEAD;
  out->fields_len = m;
  out->code = record + LINK_HEAD + m;
  out->code_len = n - LINK_HEAD - m;
  return dict_dlink_code_sound(out->code, out->code_len);
}

}  // namespace

bool dict_link_record_sound(const uint8_t* record, uint32_t n) {
  DlinkLinkView v;
  return split(record, n, &v);
}

uint8_t* dict_link_record_keep(const uint8_t* record, uint32_t n) {
  auto* block = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(n) + KEPT_LENGTH));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, KEPT_LENGTH);
  if (n != 0) std::memcpy(block + KEPT_LENGTH, record, n);
  return block;
}

uint8_t* dict_link_record_bytes(uint8_t* block, uint32_t* n) {
  *n = 0;
  if (block == nullptr) return nullptr;
  std::memcpy(n, block, KEPT_LENGTH);
  return block + KEPT_LENGTH;
}

bool dict_link_record_view(const uint8_t* block, DlinkLinkView* out) {
  uint32_t n = 0;
  const uint8_t* record = dict_link_record_bytes(const_cast<uint8_t*>(block), &n);
  return split(record, n, out);
}
