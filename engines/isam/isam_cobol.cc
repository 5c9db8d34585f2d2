// The data file of the COBOL variable-record variant: its header record,
// record headers, slots and free space.
//
// Records are addressed by their byte offset. A slot is header + length
// rounded up to 4 and at least 8 bytes, so that a free slot always holds
// the offset of the next one. Fixed-length pairs list free slots on the
// free-record list as the other variants do; variable-length pairs chain
// free slots per slot size from a free-space record made at creation.
//
// Crash order: a new slot is written (as a free slot beyond the data end)
// before the end is advanced; a freed slot is written before it is
// linked, and a reused one unlinked before it is handed out. A crash
// leaks a slot, never hands one out twice.
#include <ctime>
#include <cstring>
#include <vector>

#include "engines/isam/isam.h"
#include "values/date.h"

namespace {

using Bytes = std::vector<uint8_t>;

int fail(int error) {
  g_isam_error = error;
  return -1;
}

uint32_t header_width() { return g_isam.fc->header_width; }

void put_record_header(uint8_t* p, int state, uint32_t length) {
  if (header_width() == 2) {
    // A free slot's length (slot size - 2) may pass 12 bits for the
    // longest records; any value that rounds to the same slot serves.
    uint32_t len = length > COBOL_SHORT_HEADER_MAX ? COBOL_SHORT_HEADER_MAX : length;
    put_be16(p, static_cast<uint32_t>(state) << 12 | len);
  } else {
    p[0] = static_cast<uint8_t>(state << 4);
    p[1] = 0;
    put_be16(p + 2, length);
  }
}

int data_end(uint32_t* end) {
  if (isam_header_get(IH_HIGH_RECORD, end) != 0) return -1;
  if (*end < CH_DATA_HEADER) return fail(434);
  return 0;
}

// Where the head of the chain of free slots of slot size s lies: inside
// the free-space record at offset space.
uint64_t chain_head(uint32_t space, uint32_t s) {
  return static_cast<uint64_t>(space) + header_width() + (s - 8);
}

int read_word(uint64_t at, uint32_t* value) {
  uint8_t b[4];
  if (file_isam_os_read_at(at, b, 4, 1) != 4) return fail(ISAM_BAD_FILE);
  *value = get_be32(b);
  return 0;
}

int write_word(uint64_t at, uint32_t value, int error) {
  uint8_t b[4];
  put_be32(b, value);
  return file_isam_os_write_at(at, b, 4, 1) == 4 ? 0 : fail(error);
}

// The slot a free slot's stored length (slot size - 2) names; 0 when the
// length is too short to name one.
uint32_t free_slot_size(uint32_t len) {
  return len + 2 < header_width() + 4 ? 0 : isam_cobol_slot_size(len + 2 - header_width());
}

// The free-space record of a variable pair, checked against the data end.
int free_space(uint32_t* space) {
  uint32_t end = 0;
  if (isam_header_get(IH_FREE_RECORDS, space) != 0 || data_end(&end) != 0) return -1;
  uint32_t top = chain_head(*space, isam_cobol_slot_size(g_isam.fc->rec_len)) + 4;
  if (*space < CH_DATA_HEADER || top > end) return fail(ISAM_BAD_LIST);
  return 0;
}

}  // namespace

uint32_t isam_cobol_slot_size(uint32_t length) {
  uint32_t s = (header_width() + length + 3) & ~3u;
  return s < 8 ? 8 : s;
}

void isam_cobol_stamp(uint8_t* out) {
  time_t now = static_cast<time_t>(sys_clock_now());
  struct tm t {};
  localtime_r(&now, &t);
  int parts[7] = {t.tm_year % 100, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0};
  for (int i = 0; i < 7; ++i) {
    out[2 * i] = static_cast<uint8_t>('0' + parts[i] / 10);
    out[2 * i + 1] = static_cast<uint8_t>('0' + parts[i] % 10);
  }
}

int isam_cobol_header_read(uint32_t offset, int* state, uint32_t* length) {
  uint8_t h[4];
  uint32_t w = header_width();
  if (file_isam_os_read_at(offset, h, w, 1) != static_cast<int64_t>(w)) return fail(ISAM_BAD_FILE);
  if (w == 2) {
    uint32_t v = get_be16(h);
    *state = static_cast<int>(v >> 12);
    *length = v & 0x0FFF;
  } else {
    *state = h[0] >> 4;
    *length = get_be16(h + 2);
  }
  return 0;
}

int isam_cobol_build_headers(uint8_t* node, uint16_t nsize, uint16_t max_len, int16_t min_len,
                             uint8_t counter_width, bool keyed) {
  bool variable = min_len != static_cast<int16_t>(max_len);
  g_isam.fc->rec_len = max_len;
  g_isam.fc->header_width = max_len > COBOL_SHORT_HEADER_MAX ? 4 : 2;
  std::memset(node, 0, nsize);
  node[0] = '0';
  node[1] = '~';
  isam_cobol_stamp(node + CH_STAMP);
  std::memcpy(node + CH_STAMP_AGAIN, node + CH_STAMP, CH_STAMP_LEN);
  node[CH_ARROW] = '>';
  node[CH_TWO] = 2;
  node[CH_VARIABLE] = 1;
  put_be16(node + CH_MAX_LEN, max_len);
  put_be16(node + CH_MIN_LEN, static_cast<uint16_t>(min_len));
  node[CH_FOUR] = 4;
  std::memcpy(node + CH_TAG, COBOL_FORMAT_TAG, 4);
  if (file_isam_os_write_at(0, node, CH_DATA_HEADER, 1) != CH_DATA_HEADER) return fail(g_isam_error);
  uint32_t end = CH_DATA_HEADER;
  uint32_t space = 0;
  if (variable) {
    // The free-space record: every chain head inside it starts empty.
    uint32_t s = isam_cobol_slot_size(max_len);
    Bytes slot(s, 0);
    put_record_header(slot.data(), COBOL_STATE_SPACE, max_len);
    if (file_isam_os_write_at(end, slot.data(), s, 1) != static_cast<int64_t>(s)) return fail(g_isam_error);
    space = end;
    end += s;
  }
  // The index file's header node on the same bytes.
  node[0] = COBOL_MAGIC[0];
  node[1] = COBOL_MAGIC[1];
  node[CH_VARIABLE] = variable ? 1 : 0;
  put_be32(node + CH_COUNTER, 1);
  std::memcpy(node + CH_TAG_AGAIN, COBOL_FORMAT_TAG, 4);
  put_be32(node + CH_INDEX_END, static_cast<uint32_t>(nsize) * (keyed ? 3 : 2));
  put_be32(node + CH_DATA_END, end);
  std::memcpy(node + CH_VERSION, ISAM_VERSION, 4);
  put_be16(node + CH_INDEXES, 1);
  node[CH_COUNTER_WIDTH] = counter_width;
  put_be32(node + CH_FIRST_DESC, nsize);
  put_be32(node + CH_FREE_RECORDS, space);
  put_be16(node + CH_NODE_SIZE, nsize - 2u);
  return 0;
}

int isam_cobol_open_fields(const uint8_t* h, IsamFileControl* fc) {
  uint32_t max = get_be16(h + CH_MAX_LEN);
  uint32_t min = get_be16(h + CH_MIN_LEN);
  if (max > ISAM_MAX_RECLEN || max == 0 || min > max) return fail(ISAM_BAD_DESCRIPTION);
  uint32_t size = get_be16(h + CH_NODE_SIZE) + 2;
  if (size < ISAM_HEADER_READ || size > 0x8000) return fail(ISAM_BAD_FILE);
  fc->rec_len = static_cast<uint16_t>(max);
  fc->min_rec_len = static_cast<int16_t>(min);
  fc->var_records = h[CH_VARIABLE] != 0 ? 1 : 0;
  fc->header_width = max > COBOL_SHORT_HEADER_MAX ? 4 : 2;
  fc->node_size = static_cast<uint16_t>(size);
  fc->counter_width = h[CH_COUNTER_WIDTH];
  fc->max_records = 0;
  return 0;
}

int32_t isam_cobol_append(uint32_t s) {
  uint32_t end = 0;
  if (data_end(&end) != 0) return -1;
  if (end > 0x7FFFFFFFu - s) return fail(ISAM_LIMIT);
  // The slot is written beyond the end first, as a free slot, so that the
  // end never covers bytes that are not a slot.
  Bytes slot(s, 0);
  put_record_header(slot.data(), COBOL_STATE_FREE, s - 2);
  if (file_isam_os_write_at(end, slot.data(), s, 1) != static_cast<int64_t>(s)) return fail(g_isam_error);
  if (isam_header_put(IH_HIGH_RECORD, end + s) != 0) return -1;
  return static_cast<int32_t>(end);
}

int32_t isam_cobol_slot_alloc(uint32_t length) {
  if (length == 0) length = g_isam.fc->rec_len;
  if (length > g_isam.fc->rec_len) return fail(432);
  uint32_t s = isam_cobol_slot_size(length);
  uint32_t space = 0;
  if (free_space(&space) != 0) return -1;
  uint32_t end = 0;
  uint32_t first = 0;
  uint64_t head = chain_head(space, s);
  if (data_end(&end) != 0 || read_word(head, &first) != 0) return -1;
  if (first == 0) return isam_cobol_append(s);
  int state = 0;
  uint32_t len = 0;
  uint32_t next = 0;
  if (first < CH_DATA_HEADER || first >= end || isam_cobol_header_read(first, &state, &len) != 0 ||
      state != COBOL_STATE_FREE) {
    return fail(549);
  }
  if (read_word(static_cast<uint64_t>(first) + header_width(), &next) != 0) return -1;
  if (next != 0 && (next < CH_DATA_HEADER || next >= end)) return fail(549);
  if (write_word(head, next, ISAM_LIST_UPDATE) != 0) return -1;
  return static_cast<int32_t>(first);
}

int isam_cobol_slot_release(uint32_t offset, bool relist) {
  if (offset < CH_DATA_HEADER) return fail(ISAM_BAD_NODE);
  int state = 0;
  uint32_t len = 0;
  if (isam_cobol_header_read(offset, &state, &len) != 0) return -1;
  uint32_t s = 0;
  if (relist && state == COBOL_STATE_FREE) {
    s = isam_cobol_slot_span(state, len);
    if (s == 0) return fail(ISAM_BAD_LIST);
  } else {
    if (state != COBOL_STATE_LIVE) return fail(456);
    if (len > g_isam.fc->rec_len) return fail(432);
    s = g_isam.fc->var_records != 0 ? isam_cobol_slot_size(len) : isam_cobol_slot_size(g_isam.fc->rec_len);
  }
  uint8_t freed[8] = {};
  put_record_header(freed, COBOL_STATE_FREE, s - 2);
  if (g_isam.fc->var_records == 0) {
    uint32_t w = header_width();
    return file_isam_os_write_at(offset, freed, w, 1) == static_cast<int64_t>(w) ? 0 : fail(ISAM_LIST_UPDATE);
  }
  uint32_t space = 0;
  uint32_t first = 0;
  if (free_space(&space) != 0) return -1;
  uint64_t head = chain_head(space, s);
  if (read_word(head, &first) != 0) return -1;
  // The slot takes the old head, then the head names the slot.
  put_be32(freed + header_width(), first);
  uint32_t n = header_width() + 4;
  if (file_isam_os_write_at(offset, freed, n, 1) != static_cast<int64_t>(n)) return fail(ISAM_LIST_UPDATE);
  return write_word(head, offset, ISAM_LIST_UPDATE);
}

int isam_cobol_record_read(uint8_t* buffer, uint32_t offset) {
  int state = 0;
  uint32_t len = 0;
  if (isam_cobol_header_read(offset, &state, &len) != 0) return -1;
  if (state != COBOL_STATE_LIVE) return fail(456);
  if (len > g_isam.fc->rec_len) return fail(432);
  int64_t n = file_isam_os_read_at(static_cast<uint64_t>(offset) + header_width(), buffer, len, 1);
  if (n != static_cast<int64_t>(len)) return fail(ISAM_BAD_FILE);
  g_isam.record_len = len;
  return 0;
}

int isam_cobol_record_write(const uint8_t* buffer, uint32_t offset, uint32_t length) {
  if (offset < CH_DATA_HEADER) return fail(588);
  if (length > g_isam.fc->rec_len) return fail(432);
  // Shorter than the minimum would make the slot unreadable to the count.
  if (length < static_cast<uint32_t>(g_isam.fc->min_rec_len)) return fail(ISAM_BAD_ARGUMENT);
  // The slot must hold the record: a free or live slot of its size.
  int state = 0;
  uint32_t len = 0;
  if (isam_cobol_header_read(offset, &state, &len) != 0) return fail(589);
  uint32_t room = state == COBOL_STATE_FREE ? free_slot_size(len) : isam_cobol_slot_size(len);
  if ((state != COBOL_STATE_FREE && state != COBOL_STATE_LIVE) || isam_cobol_slot_size(length) > room) {
    return fail(ISAM_BAD_ARGUMENT);
  }
  // The bytes first, then the header that makes them live.
  int64_t n = file_isam_os_write_at(static_cast<uint64_t>(offset) + header_width(), buffer, length, 1);
  if (n != static_cast<int64_t>(length)) return fail(590);
  uint8_t h[4];
  put_record_header(h, COBOL_STATE_LIVE, length);
  uint32_t w = header_width();
  return file_isam_os_write_at(offset, h, w, 1) == static_cast<int64_t>(w) ? 0 : fail(589);
}

int isam_cobol_record_live(uint32_t offset) {
  int state = 0;
  uint32_t len = 0;
  if (offset < CH_DATA_HEADER || isam_cobol_header_read(offset, &state, &len) != 0) return fail(ISAM_BAD_NODE);
  return state == COBOL_STATE_LIVE ? 1 : 0;
}

uint32_t isam_cobol_slot_span(int state, uint32_t len) {
  uint32_t max = g_isam.fc->rec_len;
  if (state == COBOL_STATE_LIVE) {
    return len < static_cast<uint32_t>(g_isam.fc->min_rec_len) || len > max ? 0 : isam_cobol_slot_size(len);
  }
  if (state == COBOL_STATE_SPACE) return len > max ? 0 : isam_cobol_slot_size(len);
  if (state == COBOL_STATE_FREE) {
    uint32_t s = free_slot_size(len);
    return s > isam_cobol_slot_size(max) ? 0 : s;
  }
  return 0;
}

int64_t isam_cobol_record_count() {
  uint32_t end = 0;
  if (data_end(&end) != 0) return -1;
  int64_t live = 0;
  // Every slot is at least 8 bytes: the walk ends.
  for (uint32_t at = CH_DATA_HEADER; at < end;) {
    int state = 0;
    uint32_t len = 0;
    if (isam_cobol_header_read(at, &state, &len) != 0) return -1;
    uint32_t s = isam_cobol_slot_span(state, len);
    if (s == 0) return fail(ISAM_BAD_LIST);
    if (state == COBOL_STATE_LIVE) ++live;
    at += s;
  }
  return live;
}

bool isam_cobol_parity_even(const uint8_t* node) {
  uint32_t used = get_be16(node) & 0x7FFF;
  uint32_t size = g_isam.node_size;
  uint8_t a = node[size - 4];
  uint8_t b = node[size - 3] & 0x7F;
  uint32_t per = 4;
  bool list = (a == MARK_COBOL_FREE_RECORDS.a && b == (MARK_COBOL_FREE_RECORDS.b & 0x7F)) ||
              (a == MARK_DESCRIPTIONS.a && b == MARK_DESCRIPTIONS.b);
  const IsamKeyDescriptor* d = g_isam.desc;
  if (!list && d != nullptr) {
    per = static_cast<uint32_t>(d->key_len) + 4;
    if ((d->flags & KEY_DUPLICATES) != 0) per += g_isam.fc->counter_width;
  }
  uint32_t count = used >= 2 ? (used - 2) / per : 0;
  return count % 2 == 0;
}
