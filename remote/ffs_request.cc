// Request frames of the foreign file server (see ffs_request.h).
#include "remote/ffs_request.h"

#include <cstdio>
#include <cstring>

#include "remote/ffs_format.h"

namespace {

// Lays out request frames in the caller's buffer: a common header, then the payload the request
// code calls for. The builders that take a capacity work out the full length first and return 0
// before writing anything if it exceeds the buffer or the 16-bit length field. Positions travel as
// fixed-width hexadecimal text, converted by the last two functions.
constexpr size_t TABLE_SECOND_MAX = 31;
constexpr size_t RENAME_NAME_MAX = 64;

void head(uint8_t* buf, size_t len, uint16_t code, uint16_t channel) {
  ffs_put_request(buf, {static_cast<uint16_t>(len), code, channel});
}

}  // namespace

// Takes no capacity, so buf must have room for the header.
size_t net_ffs_bare_frame(uint8_t* buf, uint16_t code, uint16_t channel) {
  head(buf, FFS_RQ_PAYLOAD, code, channel);
  return FFS_RQ_PAYLOAD;
}

size_t net_ffs_read_frame(uint8_t* buf, size_t cap, uint16_t code, uint16_t channel, uint32_t key_no,
                          const uint8_t* key, size_t key_len, const uint8_t* position) {
  // A locked read is its plain code plus the lock offset, so 505 is handled as 105 and carries a
  // position.
  const uint16_t base = code >= FFS_LOCK_OFFSET ? static_cast<uint16_t>(code - FFS_LOCK_OFFSET) : code;
  size_t extra = 0;
  if (base == FFS_READ_POSITION) {
    extra = FFS_POSITION_TEXT;
  } else if (ffs_read_sends_key(code)) {
    extra = key_len;
  }
  const size_t len = FFS_RQ_KEY + extra;
  if (len > cap || len > UINT16_MAX) return 0;
  head(buf, len, code, channel);
  be32_put(buf + FFS_RQ_KEY_NO, key_no);
  if (base == FFS_READ_POSITION) {
    std::memcpy(buf + FFS_RQ_KEY, position, FFS_POSITION_TEXT);
  } else if (extra > 0) {
    std::memcpy(buf + FFS_RQ_KEY, key, key_len);
  }
  return len;
}

size_t net_ffs_data_frame(uint8_t* buf, size_t cap, uint16_t code, uint16_t channel, const uint8_t* data,
                          size_t n) {
  const size_t len = FFS_RQ_PAYLOAD + n;
  if (len > cap || len > UINT16_MAX) return 0;
  head(buf, len, code, channel);
  // The data may already lie in buf, hence memmove; the header is written first, so the data must
  // not begin inside it.
  if (n > 0) std::memmove(buf + FFS_RQ_PAYLOAD, data, n);
  return len;
}

size_t net_ffs_table_frame(uint8_t* buf, size_t cap, uint16_t code, const uint8_t* name, size_t name_len,
                           const uint8_t* second, size_t second_len) {
  // A longer second name is cut, not refused. It has no terminator: the frame length marks its
  // end.
  if (second_len > TABLE_SECOND_MAX) second_len = TABLE_SECOND_MAX;
  const size_t len = FFS_RQ_PAYLOAD + name_len + 1 + second_len;
  if (len > cap || len > UINT16_MAX) return 0;
  head(buf, len, code, 0);
  uint8_t* p = buf + FFS_RQ_PAYLOAD;
  std::memcpy(p, name, name_len);
  p[name_len] = 0;
  std::memcpy(p + name_len + 1, second, second_len);
  return len;
}

size_t net_ffs_rename_frame(uint8_t* buf, size_t cap, const uint8_t* name, size_t name_len, const uint8_t* new_name,
                            size_t new_len) {
  if (new_len > RENAME_NAME_MAX) new_len = RENAME_NAME_MAX;
  const size_t len = FFS_RQ_PAYLOAD + 2 + name_len + 2 + new_len;
  if (len > cap || len > UINT16_MAX) return 0;
  head(buf, len, FFS_RENAME, 0);
  uint8_t* p = buf + FFS_RQ_PAYLOAD;
  // The length check above also ensures that both name lengths fit 16 bits. Names of 3 and 4 bytes
  // make a frame of 6 + 2 + 3 + 2 + 4 = 17.
  be16_put(p, static_cast<uint16_t>(name_len));
  std::memcpy(p + 2, name, name_len);
  p += 2 + name_len;
  be16_put(p, static_cast<uint16_t>(new_len));
  std::memcpy(p + 2, new_name, new_len);
  return len;
}

void net_ffs_position_text(uint16_t high, uint32_t low, uint8_t* out) {
  // snprintf adds a zero byte that out has no room for, so the text is built here first. High 1
  // and low 0xAB give "0001000000AB".
  char text[FFS_POSITION_TEXT + 1];
  std::snprintf(text, sizeof text, "%04X%08X", high, low);
  std::memcpy(out, text, FFS_POSITION_TEXT);
}

bool net_ffs_position_value(const uint8_t* text, uint16_t* high, uint32_t* low) {
  uint64_t v = 0;
  for (size_t i = 0; i < FFS_POSITION_TEXT; ++i) {
    const uint8_t c = text[i];
    // Only upper-case letters count as digits, matching what the formatter writes. On a bad
    // character high and low stay untouched.
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *high = static_cast<uint16_t>(v >> 32);
  *low = static_cast<uint32_t>(v);
  return true;
}
