// Keys of the indexed engine: building a key from a record part by part,
// and the typed comparison that orders every index.
//
// A typed part is never compared with memcmp: its elements compare as
// their type says (signed big-endian integers, little-endian doubles and
// singles, signed little-endian 32-bit numbers, zero-ended strings), and
// only where the compare length ends inside an element do the remaining
// bytes compare as unsigned bytes. MSORT indexes compare every part as
// unsigned bytes, descending parts reversed.
#include <cmath>
#include <cstring>

#include "engines/isam/isam.h"

namespace {

int element_size(int type) {
  switch (type & 0x7F) {
    case 1: return 2;
    case 2: case 4: case 5: case 6: return 4;
    case 3: return 8;
    default: return 0;  // the whole part
  }
}

int sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int32_t load_le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// NaN has one fixed place: above every number, all NaNs equal.
int compare_real(double a, double b) {
  bool na = std::isnan(a);
  bool nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : a > b ? 1 : 0;
}

int compare_element(int type, const uint8_t* a, const uint8_t* b) {
  switch (type & 0x7F) {
    case 1:
      return sign(static_cast<int16_t>(get_be16(a)) - static_cast<int16_t>(get_be16(b)));
    case 2:
      return sign(static_cast<int64_t>(static_cast<int32_t>(get_be32(a))) -
                  static_cast<int32_t>(get_be32(b)));
    case 3: {
      uint64_t ua = 0;
      uint64_t ub = 0;
      for (int i = 7; i >= 0; --i) {
        ua = ua << 8 | a[i];
        ub = ub << 8 | b[i];
      }
      double da;
      double db;
      std::memcpy(&da, &ua, 8);
      std::memcpy(&db, &ub, 8);
      return compare_real(da, db);
    }
    case 4: {
      uint32_t ua = static_cast<uint32_t>(load_le32(a));
      uint32_t ub = static_cast<uint32_t>(load_le32(b));
      float fa;
      float fb;
      std::memcpy(&fa, &ua, 4);
      std::memcpy(&fb, &ub, 4);
      return compare_real(fa, fb);
    }
    case 5:
    case 6:
      return sign(static_cast<int64_t>(load_le32(a)) - load_le32(b));
    default:
      return 0;
  }
}

int compare_unsigned(const uint8_t* a, const uint8_t* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// A zero-ended string: the comparison stops at the first 0 byte.
int compare_string(const uint8_t* a, const uint8_t* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

}  // namespace

int isam_compare_key(const IsamKeyDescriptor* d, bool msort, const uint8_t* a, const uint8_t* b,
                     int length) {
  int at = 0;
  for (int i = 0; i < d->parts && at < length; ++i) {
    const IsamKeyPart& p = d->part[i];
    int n = p.length < length - at ? p.length : length - at;
    int type = p.type;
    const uint8_t* pa = a + at;
    const uint8_t* pb = b + at;
    at += p.length;
    int c;
    if (msort || (type & 0x7F) == 0) {
      c = compare_unsigned(pa, pb, n);
    } else if ((type & 0x7F) == 7) {
      c = compare_string(pa, pb, n);
    } else {
      long diff = mem_mismatch(pa, pb, static_cast<size_t>(n));
      if (diff < 0) continue;
      int e = element_size(type);
      int start = static_cast<int>(diff) / e * e;
      if (start + e <= n) {
        c = compare_element(type, pa + start, pb + start);
      } else {
        c = compare_unsigned(pa + diff, pb + diff, n - static_cast<int>(diff));
      }
    }
    if (c != 0) return (type & PART_DESCENDING) ? -c : c;
  }
  return 0;
}

int file_isam_build_key(const uint8_t* record, uint32_t length, uint8_t* key) {
  const IsamKeyDescriptor* d = g_isam.desc;
  bool msort = g_isam.fc->file_type == ISAM_TYPE_MSORT;
  std::memset(key, 0, static_cast<size_t>(d->key_len) + 1);
  uint8_t* out = key;
  for (int i = 0; i < d->parts; ++i) {
    const IsamKeyPart& p = d->part[i];
    uint32_t plen = static_cast<uint32_t>(p.length);
    if (p.field == 0) {
      uint32_t start = static_cast<uint16_t>(p.start);
      uint32_t avail = start < length ? length - start : 0;
      uint32_t n = plen < avail ? plen : avail;
      if (!msort && (p.type & 0x7F) == 7) {
        // A string part: real bytes up to the first 0, zeros after it.
        const uint8_t* src = record + start;
        uint32_t k = 0;
        while (k < n && src[k] != 0) ++k;
        std::memcpy(out, src, k);
      } else {
        std::memcpy(out, record + start, n);
      }
    } else {
      // Field k of the record (fields end with the terminator); from it,
      // up to the part length starting at byte start, never past its end.
      uint8_t term = g_isam.fc->terminator;
      uint32_t pos = 0;
      for (int f = 1; f < p.field; ++f) {
        const uint8_t* t = static_cast<const uint8_t*>(std::memchr(record + pos, term, length - pos));
        if (t == nullptr) {
          g_isam_error = ISAM_NO_FIELD;
          return -1;
        }
        pos = static_cast<uint32_t>(t - record) + 1;
      }
      const uint8_t* end = pos < length ? static_cast<const uint8_t*>(std::memchr(record + pos, term, length - pos)) : nullptr;
      if (end == nullptr) {
        g_isam_error = ISAM_NO_FIELD;
        return -1;
      }
      uint32_t flen = static_cast<uint32_t>(end - (record + pos));
      uint32_t start = static_cast<uint16_t>(p.start);
      if (start < flen) {
        uint32_t n = flen - start < plen ? flen - start : plen;
        std::memcpy(out, record + pos + start, n);
      }
    }
    out += plen;
  }
  return 0;
}
