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

// Sound records in a row that mark a place to go on from after damage,
// unless they reach the end (or a torn tail) first.
constexpr int RESYNC_RUN = 3;

bool sound(const uint8_t* b, uint64_t size, uint64_t at, uint32_t* length) {
  bool past = false;
  return jrn_record_frame(b, size, at, length, &past) == JRN_READ_OK;
}

// Sound records from `at` on reach the end of the bytes, a torn tail, or
// RESYNC_RUN records in a row.
bool resumes_at(const uint8_t* b, uint64_t size, uint64_t at) {
  int run = 0;
  while (at < size) {
    uint32_t length = 0;
    bool past = false;
    const int f = jrn_record_frame(b, size, at, &length, &past);
    if (f != JRN_READ_OK) return run > 0 && (past || run >= RESYNC_RUN);
    if (++run >= RESYNC_RUN) return true;
    at += length;
  }
  return run > 0;
}

bool all_zero(const uint8_t* b, uint64_t from, uint64_t size) {
  for (uint64_t i = from; i < size; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Marks, from the end down, every offset whose sound records end exactly
// at n.
std::vector<bool> ends_at_end(const uint8_t* b, uint64_t n) {
  std::vector<bool> reach(n + 1, false);
  reach[n] = true;
  for (uint64_t o = n; o-- > 0;) {
    uint32_t length = 0;
    reach[o] = sound(b, n, o, &length) && reach[o + length];
  }
  return reach;
}

}  // namespace

bool jrn_known_record_type(const char type[2]) {
  for (const char* t : KNOWN_TYPES) {
    if (t[0] == type[0] && t[1] == type[1]) return true;
  }
  return false;
}

int jrn_record_frame(const uint8_t* bytes, uint64_t size, uint64_t at, uint32_t* length, bool* past_end) {
  *past_end = false;
  *length = 0;
  if (at >= size) {
    *past_end = true;
    return JRN_READ_LENGTH;
  }
  if (size - at < JRN_RECORD_MIN) {
    // A length that is there and says less than a record is damage, not
    // a record cut short.
    *past_end = size - at < 4 || mem_load_be_dword(bytes + at + JRH_LENGTH) >= JRN_RECORD_MIN;
    return JRN_READ_LENGTH;
  }
  const uint8_t* r = bytes + at;
  const uint32_t n = mem_load_be_dword(r + JRH_LENGTH);
  if (n < JRN_RECORD_MIN) return JRN_READ_LENGTH;
  if (n > size - at) {
    *past_end = true;
    return JRN_READ_LENGTH;
  }
  const char type[2] = {static_cast<char>(r[JRH_TYPE]), static_cast<char>(r[JRH_TYPE + 1])};
  if (!jrn_known_record_type(type)) return JRN_READ_TYPE;
  if (static_cast<uint32_t>(r[n - 1]) + 3 > n - JRH_SIZE) return JRN_READ_TRAILER;
  *length = n;
  return JRN_READ_OK;
}

uint64_t jrn_stretch_sound_end(const uint8_t* bytes, uint64_t n) {
  uint64_t at = 0;
  uint32_t length = 0;
  while (at < n && sound(bytes, n, at, &length)) at += length;
  if (at >= n) return n;
  const std::vector<bool> reach = ends_at_end(bytes, n);
  for (uint64_t o = at + 1; o < n; ++o) {
    if (reach[o]) return n;
  }
  return at;
}

bool jrn_stretch_ends_sound(const uint8_t* bytes, uint64_t n) {
  // From the end down: a sound tail shows within its last record.
  std::vector<bool> reach(n + 1, false);
  reach[n] = true;
  for (uint64_t o = n; o-- > 0;) {
    uint32_t length = 0;
    reach[o] = sound(bytes, n, o, &length) && reach[o + length];
    if (reach[o]) return true;
  }
  return n == 0;
}

int jrn_read_journal(const uint8_t* bytes, uint64_t size, JournalRecordFn fn, void* context,
                     uint64_t* bad_offset, JournalReadReport* report) {
  *bad_offset = 0;
  JournalReadReport own{};
  JournalReadReport& rep = report != nullptr ? *report : own;
  rep = JournalReadReport{};
  if (size < LOGH_SIZE_BYTES || mem_load_be_dword(bytes + LOGH_MAGIC) != LOGH_MAGIC_VALUE ||
      bytes[LOGH_M] != 'M' || bytes[LOGH_KIND] != 'a') {
    return JRN_READ_HEADER;
  }
  const bool compressed = bytes[LOGH_COMPRESSION] != 0 && bytes[LOGH_COMPRESSION] != 0xFF;
  std::vector<uint8_t> scratch;
  int first = JRN_READ_OK;
  uint64_t at = LOGH_SIZE_BYTES;
  while (at < size) {
    uint32_t length = 0;
    bool past_end = false;
    int fault = jrn_record_frame(bytes, size, at, &length, &past_end);
    JournalRecordView v{};
    if (fault == JRN_READ_OK) {
      const uint8_t* r = bytes + at;
      v.offset = at;
      v.length = length;
      std::memcpy(v.type, r + JRH_TYPE, 2);
      v.channel = mem_load_be_word(r + JRH_CHANNEL);
      v.counter = mem_load_be_dword(r + JRH_COUNTER);
      v.program_len = r[length - 1];
      const uint32_t trailer = v.program_len + 3u;
      v.program = r + length - 1 - v.program_len;
      v.line = mem_load_be_word(r + length - trailer);
      v.body = r + JRH_SIZE;
      v.body_len = length - JRH_SIZE - trailer;
      const bool extended = std::memcmp(v.type, "WR", 2) == 0 || std::memcmp(v.type, "IN", 2) == 0 ||
                            std::memcmp(v.type, "RM", 2) == 0;
      if (compressed && !extended && v.body_len > 0) {
        if (scratch.empty()) scratch.resize(EXPAND_CAP);
        if (enc_rle_expand(v.body, v.body_len, scratch.data(), EXPAND_CAP) < 0) fault = JRN_READ_BODY;
      }
    }
    if (fault == JRN_READ_OK) {
      if (fn != nullptr && !fn(v, context)) break;
      at += length;
      continue;
    }
    uint64_t next = at + 1;
    while (next < size && !resumes_at(bytes, size, next)) ++next;
    if (next >= size && (past_end || all_zero(bytes, at, size))) {
      rep.tail = at;
      break;
    }
    if (first == JRN_READ_OK) {
      first = fault;
      *bad_offset = at;
    }
    if (next >= size) break;
    ++rep.skipped;
    at = next;
  }
  return first;
}
