// Byte primitives: copy, fill, compare, search, skip, big-endian store,
// hexadecimal decoding, the 32-bit add/sub flag helpers and CRC-16.
//
// Contracts the callers are written against:
//  - a count of 0 does nothing: searches return null, compares "equal"
//    (0, or -1 for the mismatch indexes);
//  - the upward searches return a pointer ONE PAST the byte found, the
//    downward ones a pointer ONE BELOW it (so a hit on the first byte of a
//    downward range yields the address just below the range);
//  - routines taking a "last" pointer work downward over the n bytes that
//    end at it.
#include <bit>
#include <cstring>

#include "values/errors.h"
#include "values/memory.h"

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Index (0..7) in memory order of the first differing byte of two unequal
// 8-byte words loaded from memory.
inline int first_diff_byte(uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(x) / 8;
  } else {
    return std::countl_zero(x) / 8;
  }
}

// Index (0..7) in memory order of the LAST differing byte.
inline int last_diff_byte(uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return 7 - std::countl_zero(x) / 8;
  } else {
    return 7 - std::countr_zero(x) / 8;
  }
}

inline uint8_t ascii_upper(uint8_t c) {
  return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 0x20) : c;
}

inline int hex_digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reflected polynomial 0x8005 (0xA001), one entry per byte value.
constexpr auto make_crc16_table() {
  struct Table {
    uint16_t v[256];
  } t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    t.v[i] = crc;
  }
  return t;
}
constexpr auto CRC16_TABLE = make_crc16_table();

}  // namespace

void mem_copy(const void* src, void* dst, size_t n) {
  if (n != 0) std::memmove(dst, src, n);
}

void mem_copy_dwords(const void* src, void* dst, size_t n) { mem_copy(src, dst, n & ~size_t{3}); }

void mem_copy_backward(const void* src_last, void* dst_last, size_t n) {
  if (n == 0) return;
  const uint8_t* src = static_cast<const uint8_t*>(src_last) - (n - 1);
  uint8_t* dst = static_cast<uint8_t*>(dst_last) - (n - 1);
  std::memmove(dst, src, n);
}

void mem_zero(void* dst, size_t n) {
  if (n != 0) std::memset(dst, 0, n);
}

void mem_zero_dwords(void* dst, size_t n) { mem_zero(dst, n & ~size_t{3}); }

void mem_fill(uint8_t byte, void* dst, size_t n) {
  if (n != 0) std::memset(dst, byte, n);
}

int mem_compare(const void* a, const void* b, size_t n) {
  if (n == 0) return 0;
  int r = std::memcmp(a, b, n);
  return (r > 0) - (r < 0);
}

long mem_mismatch(const void* a, const void* b, size_t n) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load64(pa + i) ^ load64(pb + i);
    if (x != 0) return static_cast<long>(i + first_diff_byte(x));
  }
  for (; i < n; ++i) {
    if (pa[i] != pb[i]) return static_cast<long>(i);
  }
  return -1;
}

long mem_rmismatch(const void* a_last, const void* b_last, size_t n) {
  if (n == 0) return -1;
  const uint8_t* pa = static_cast<const uint8_t*>(a_last) - (n - 1);
  const uint8_t* pb = static_cast<const uint8_t*>(b_last) - (n - 1);
  size_t end = n;  // bytes [0, end) still to compare, walking down from end
  while (end >= 8) {
    uint64_t x = load64(pa + end - 8) ^ load64(pb + end - 8);
    if (x != 0) return static_cast<long>(n - 1 - (end - 8 + last_diff_byte(x)));
    end -= 8;
  }
  while (end > 0) {
    --end;
    if (pa[end] != pb[end]) return static_cast<long>(n - 1 - end);
  }
  return -1;
}

long mem_mismatch_nocase(const void* a, const void* b, size_t n) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i] && ascii_upper(pa[i]) != ascii_upper(pb[i])) return static_cast<long>(i);
  }
  return -1;
}

uint8_t* mem_find_byte(uint8_t byte, const void* p, size_t n) {
  if (n == 0) return nullptr;
  const void* hit = std::memchr(p, byte, n);
  return hit == nullptr ? nullptr : static_cast<uint8_t*>(const_cast<void*>(hit)) + 1;
}

uint8_t* mem_rfind_byte(uint8_t byte, const void* p_last, size_t n) {
  if (n == 0) return nullptr;
  const uint8_t* first = static_cast<const uint8_t*>(p_last) - (n - 1);
  const void* hit = memrchr(first, byte, n);
  return hit == nullptr ? nullptr : static_cast<uint8_t*>(const_cast<void*>(hit)) - 1;
}

uint8_t* mem_find_byte_at_least(uint8_t byte, const void* p, size_t n) {
  uint8_t* q = static_cast<uint8_t*>(const_cast<void*>(p));
  for (size_t i = 0; i < n; ++i) {
    if (q[i] >= byte) return q + i + 1;
  }
  return nullptr;
}

uint8_t* mem_skip_byte(uint8_t byte, const void* p, size_t n) {
  uint8_t* q = static_cast<uint8_t*>(const_cast<void*>(p));
  for (size_t i = 0; i < n; ++i) {
    if (q[i] != byte) return q + i + 1;
  }
  return nullptr;
}

uint8_t* mem_rskip_byte(uint8_t byte, const void* p_last, size_t n) {
  uint8_t* q = static_cast<uint8_t*>(const_cast<void*>(p_last));
  for (size_t i = 0; i < n; ++i, --q) {
    if (*q != byte) return q - 1;
  }
  return nullptr;
}

int mem_compare_counted(const void* a, uint16_t len_a, const void* b, uint16_t len_b) {
  int r = mem_compare(a, b, len_a < len_b ? len_a : len_b);
  if (r != 0) return r;
  return (len_a > len_b) - (len_a < len_b);
}

uint8_t* mem_store_be_dword(void* dst, uint32_t value) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  d[0] = static_cast<uint8_t>(value >> 24);
  d[1] = static_cast<uint8_t>(value >> 16);
  d[2] = static_cast<uint8_t>(value >> 8);
  d[3] = static_cast<uint8_t>(value);
  return d + 4;
}

uint8_t* mem_hex_to_bytes(uint8_t* text, size_t n) {
  // Every digit is checked before the first byte is written, so a guarded
  // error 26 leaves the text as it was (and nothing decoded).
  for (size_t i = 0; i < n; ++i) {
    if (hex_digit_value(text[i]) < 0) {
      err_raise(26);
      return text;
    }
  }
  // The bytes never overtake the digits still to be read: byte k is written
  // after digits up to 2k (or 2k+1) have been consumed.
  uint8_t* out = text;
  size_t i = 0;
  if (n & 1) {
    *out++ = static_cast<uint8_t>(hex_digit_value(text[0]));
    i = 1;
  }
  for (; i < n; i += 2) {
    *out++ = static_cast<uint8_t>(hex_digit_value(text[i]) << 4 | hex_digit_value(text[i + 1]));
  }
  return out;
}

uint32_t num_add_flags(uint32_t a, uint32_t b, uint8_t* flags_out) {
  uint32_t sum = a + b;
  uint8_t flags = 0;
  if (sum < a) flags |= 1;                   // unsigned carry
  if (((a ^ sum) & (b ^ sum)) >> 31) flags |= 2;  // signed overflow
  *flags_out = flags;
  return sum;
}

uint32_t num_sub_flags(uint32_t a, uint32_t b, uint8_t* flags_out) {
  uint32_t diff = b - a;
  // b - a overflows when the operands' signs differ and the result's sign
  // differs from b's.
  *flags_out = (((b ^ a) & (b ^ diff)) >> 31) ? 0xFF : 0;
  return diff;
}

uint16_t buf_crc16_update(const void* data, size_t n, uint16_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ CRC16_TABLE.v[(crc ^ p[i]) & 0xFF]);
  return crc;
}
