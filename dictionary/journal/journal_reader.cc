// The journal reader: checks framing only, never trusts a length before it
// is bounded by the bytes at hand.
#include "dictionary/journal/journal_reader.h"

#include <cstring>
#include <vector>

#include "dictionary/journal/journal_format.h"
#include "values/encodings.h"

namespace {

constexpr const char* KNOWN_TYPES[] = {"LO", "OP", "TB", "TC", "TR", "LC", "WR", "IN", "RM", "CI",
                                       "CS", "CD", "CX", "CP", "CM", "CT", "ER", "IF", "RN", "AS",
                                       "RS", "FX", "EN", "CA", "CF", "BI"};

// Largest expansion a body may claim: a whole record section twice over.
constexpr uint32_t EXPAND_CAP = 1u << 22;

}  // namespace

bool jrn_known_record_type(const char type[2]) {
  for (const char* t : KNOWN_TYPES) {
    if (t[0] == type[0] && t[1] == type[1]) return true;
  }
  return false;
}

int jrn_read_journal(const uint8_t* bytes, uint64_t size, JournalRecordFn fn, void* context,
                     uint64_t* bad_offset) {
  *bad_offset = 0;
  if (size < LOGH_SIZE_BYTES || mem_load_be_dword(bytes + LOGH_MAGIC) != LOGH_MAGIC_VALUE ||
      bytes[LOGH_M] != 'M' || bytes[LOGH_KIND] != 'a') {
    return JRN_READ_HEADER;
  }
  const bool compressed = bytes[LOGH_COMPRESSION] != 0 && bytes[LOGH_COMPRESSION] != 0xFF;
  std::vector<uint8_t> scratch;
  uint64_t at = LOGH_SIZE_BYTES;
  while (at < size) {
    *bad_offset = at;
    if (size - at < JRN_RECORD_MIN) return JRN_READ_LENGTH;
    const uint8_t* r = bytes + at;
    const uint32_t length = mem_load_be_dword(r + JRH_LENGTH);
    if (length < JRN_RECORD_MIN || length > size - at) return JRN_READ_LENGTH;
    JournalRecordView v{};
    v.offset = at;
    v.length = length;
    std::memcpy(v.type, r + JRH_TYPE, 2);
    if (!jrn_known_record_type(v.type)) return JRN_READ_TYPE;
    v.channel = mem_load_be_word(r + JRH_CHANNEL);
    v.counter = mem_load_be_dword(r + JRH_COUNTER);
    v.program_len = r[length - 1];
    if (static_cast<uint32_t>(v.program_len) + 3 > length - JRH_SIZE) return JRN_READ_TRAILER;
    const uint32_t trailer = v.program_len + 3u;
    v.program = r + length - 1 - v.program_len;
    v.line = mem_load_be_word(r + length - trailer);
    v.body = r + JRH_SIZE;
    v.body_len = length - JRH_SIZE - trailer;
    const bool extended = std::memcmp(v.type, "WR", 2) == 0 || std::memcmp(v.type, "IN", 2) == 0 ||
                          std::memcmp(v.type, "RM", 2) == 0;
    if (compressed && !extended && v.body_len > 0) {
      if (scratch.empty()) scratch.resize(EXPAND_CAP);
      if (enc_rle_expand(v.body, v.body_len, scratch.data(), EXPAND_CAP) < 0) return JRN_READ_BODY;
    }
    if (fn != nullptr && !fn(v, context)) break;
    at += length;
  }
  *bad_offset = 0;
  return JRN_READ_OK;
}
