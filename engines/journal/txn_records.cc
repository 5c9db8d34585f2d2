// The transaction log read back: the state of its latest transaction and
// the parts of a change record.
#include "engines/journal/txn_records.h"

#include <cstring>

#include "engines/journal/journal_record.h"
#include "values/memory.h"

namespace {

// Reads a transaction log at two levels. txn_scan_log walks the record headers through the
// caller's read function and reports how the latest transaction stands and where the records end.
// txn_parse_image splits one change record, already whole in memory, into its prefix and sections.
// The scan checks only length and type, so a record it counted can still be refused by the parser.
// A parsed image points into the record's bytes, which must outlive it.
bool type_is(const uint8_t* p, const char* want) { return p[0] == want[0] && p[1] == want[1]; }

}  // namespace

bool txn_is_change_type(const char type[2]) {
  const auto* t = reinterpret_cast<const uint8_t*>(type);
  return type_is(t, "WR") || type_is(t, "IN") || type_is(t, "RM");
}

int txn_scan_log(TxnReadFn read, void* context, uint64_t size, TxnLogReport* report) {
  std::memset(report, 0, sizeof *report);
  report->state = TXN_LOG_NONE;
  if (size == 0) return TXN_LOG_NONE;
  uint8_t header[LOGH_SIZE_BYTES];
  if (size < LOGH_SIZE_BYTES || read(context, 0, header, LOGH_SIZE_BYTES) != LOGH_SIZE_BYTES ||
      !jrn_log_header_is(header, LOGH_SIZE_BYTES, 'r')) {
    report->state = TXN_LOG_NOT_A_LOG;
    return report->state;
  }
  bool begun = false;
  bool ended = false;
  uint64_t at = LOGH_SIZE_BYTES;
  // A torn or stale record ends the walk as the end marker does.
  while (size - at >= JRN_END_MARKER) {
    uint8_t head[JRH_SIZE];
    // With 10 bytes left only the 4 of a possible end marker are read; the test of want below then
    // stops before the unread rest of head is used.
    const uint32_t want = size - at >= JRH_SIZE ? JRH_SIZE : JRN_END_MARKER;
    if (read(context, at, head, want) != want) break;
    const uint32_t length = mem_load_be_dword(head + JRH_LENGTH);
    if (length == 0xFFFFFFFF || want < JRH_SIZE) break;
    // The lower bound makes each step move forward, and the upper one keeps at within size, so
    // size - at cannot wrap.
    if (length < JRN_RECORD_MIN || length > size - at) break;
    const char type[2] = {static_cast<char>(head[JRH_TYPE]), static_cast<char>(head[JRH_TYPE + 1])};
    if (!jrn_known_record_type(type)) break;
    if (type_is(head + JRH_TYPE, "TB")) {
      begun = true;
      ended = false;
      report->tb_offset = at;
      report->tb_time = mem_load_be_dword(head + JRH_TIME);
      // Counting starts over at each "TB": after "TB", "WR", "TC", "TB" the count is 0 and the
      // state stays TXN_LOG_NONE.
      report->changes = 0;
    } else if (type_is(head + JRH_TYPE, "TC") || type_is(head + JRH_TYPE, "TR")) {
      ended = true;
    } else if (begun && txn_is_change_type(type)) {
      ++report->changes;
    }
    at += length;
  }
  report->end = at;
  if (begun && ended) report->state = TXN_LOG_FINISHED;
  if (begun && !ended && report->changes > 0) report->state = TXN_LOG_UNFINISHED;
  return report->state;
}

bool txn_parse_image(const uint8_t* r, uint32_t length, TxnImage* v) {
  // On a false return the image may be partly filled, so it is usable only after true.
  std::memset(v, 0, sizeof *v);
  if (length < JRN_RECORD_MIN || mem_load_be_dword(r + JRH_LENGTH) != length) return false;
  std::memcpy(v->type, r + JRH_TYPE, 2);
  if (!txn_is_change_type(v->type)) return false;
  v->channel = mem_load_be_word(r + JRH_CHANNEL);
  v->op_channel = mem_load_be_word(r + JRH_OP_CHANNEL);
  const uint32_t trailer = r[length - 1] + 3u;
  if (trailer > length - JRH_SIZE) return false;
  const uint8_t* body = r + JRH_SIZE;
  const uint32_t n = length - JRH_SIZE - trailer;
  // The 7-byte prefix and the length word of the first section are the least a body can hold.
  if (n < 7 + 2) return false;
  v->letter = body[0] & 0x7F;
  v->lock_text = (body[0] & 0x80) != 0 ? 1 : 0;
  if (v->letter != 'T' && v->letter != 'W' && v->letter != 'U' && v->letter != 'V') return false;
  const bool by_key = v->letter == 'T' || v->letter == 'W';
  if (by_key) {
    v->key_len = body[6];
  } else {
    // Six bytes, highest first: 0, 0, 0, 0, 1, 2 give 258.
    for (int i = 1; i <= 6; ++i) v->position = v->position << 8 | body[i];
  }
  uint32_t p = 7;
  if (v->lock_text != 0) {
    const void* zero = std::memchr(body + p, 0, n - p);
    if (zero == nullptr) return false;
    // Moves past the option text and its zero byte: "AB" at 7 and 8 with the zero at 9 gives 10.
    p = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - body) + 1;
  }
  if (n - p < 2) return false;
  const uint32_t s1 = mem_load_be_word(body + p);
  // A section's length counts its own two bytes, so 12 stands for 10 bytes of data.
  if (s1 < 2 || s1 > n - p) return false;
  v->section1 = body + p + 2;
  v->section1_len = s1 - 2;
  p += s1;
  if (by_key && (v->key_len > v->section1_len || v->key_len > TXN_KEY_MAX)) return false;
  if (p < n) {
    if (n - p < 2) return false;
    const uint32_t s2 = mem_load_be_word(body + p);
    // The second section must fill the rest of the body exactly; when nothing follows the first,
    // section2 stays null.
    if (s2 < 2 || s2 != n - p) return false;
    v->section2 = body + p + 2;
    v->section2_len = s2 - 2;
  }
  return true;
}
