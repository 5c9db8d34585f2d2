// The journal reader: checks framing only, never trusts a length before it
// is bounded by the bytes at hand.
#include "engines/journal/journal_reader.h"

#include <vector>

namespace {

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
  if (!jrn_log_header_sound(bytes, size, 'a')) return JRN_READ_HEADER;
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
      jrn_decode_record(bytes, size, at, &v);
      if (compressed && !jrn_type_has_extension(v.type) && v.body_len > 0) {
        if (scratch.empty()) scratch.resize(EXPAND_CAP);
        if (jrn_record_body(v, true, scratch.data(), EXPAND_CAP) < 0) fault = JRN_READ_BODY;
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
