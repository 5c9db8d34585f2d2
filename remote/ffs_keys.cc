// The foreign-file key table (see ffs_keys.h). Every count, number and
// length read from the server's reply is checked before it is used: the
// reply comes from outside and may be broken or hostile.
#include "remote/ffs_keys.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "engines/keyindex/local_format.h"

namespace {

// Turns the key descriptions of a server reply into a table indexed by key number, answers name
// lookups and listings from that table, and rewrites the descriptions an open sends. Building and
// rewriting walk their bytes through the same scanner, which checks a description's bounds before
// its segments are used. The name search and the listing skip entries of length 0, so the table
// must be filled or cleared before either reads it.
constexpr size_t DESC_HEAD = 3;  // two bytes not read, the key number
constexpr size_t SEG_SIZE = 5;   // field, not read, order, start, length

// One key description of a blob: where it starts, its segments, and the
// offset after its terminating byte. False when the blob is cut.
struct Description {
  size_t at;
  size_t segs;
  size_t end;
};
// Needs at <= n, because n - at is unsigned. Only a zero where a segment would begin ends the
// description; zeros inside a segment are stepped over. Two segments take 3 + 10 + 1 = 14 bytes,
// so from offset 0 end becomes 14.
bool next_description(const uint8_t* p, size_t n, size_t at, Description* d) {
  if (n - at < DESC_HEAD + 1) return false;
  d->at = at;
  size_t s = at + DESC_HEAD;
  d->segs = 0;
  while (s < n && p[s] != 0) {
    if (n - s < SEG_SIZE) return false;
    s += SEG_SIZE;
    ++d->segs;
  }
  if (s >= n) return false;
  d->end = s + 1;
  return true;
}

}  // namespace

// Ranges from 0 to 15: byte 4 = 0x02 and byte 1 = 0x06 give 8 + 3 = 11.
uint8_t net_ffs_numeric_kind(const uint8_t* desc) {
  return static_cast<uint8_t>(8 * ((desc[4] >> 1) & 1) + ((desc[1] >> 1) & 7));
}

// Ranges from 0 to 14: byte 4 = 0x01 and byte 2 = 0x02 give 7 + 2 = 9.
uint8_t net_ffs_date_kind(const uint8_t* desc) {
  return static_cast<uint8_t>(7 * (desc[4] & 1) + (desc[2] & 7));
}

bool net_ffs_build_keys(const uint8_t* body, size_t n, const FfsField* fields, size_t field_count, bool text,
                        FfsKeyEntry* table, int entries) {
  std::memset(table, 0, sizeof(FfsKeyEntry) * static_cast<size_t>(entries));
  for (size_t at = 0; at < n;) {
    Description d;
    if (!next_description(body, n, at, &d) || d.segs > FFS_KEY_SEGMENTS) break;
    const int number = body[at + 2];
    if (number >= entries) break;
    FfsKeyEntry& e = table[number];
    // A key number that comes twice starts afresh here, so the later description replaces the
    // earlier one.
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.name, sizeof e.name, "%d", number);
    if (number != 0) e.flags |= FFS_KEY_NOT_PRIMARY;
    uint32_t total = 0;
    bool bad = false;
    for (size_t i = 0; i < d.segs && !bad; ++i) {
      const uint8_t* s = body + at + DESC_HEAD + i * SEG_SIZE;
      const size_t f = s[0];
      if (f > field_count) {
        bad = true;
        break;
      }
      // The scanner stops at a zero field byte, so f is at least 1 and f - 1 cannot wrap.
      const FfsField& field = fields[f - 1];
      // The start byte counts from 1, and 0 also means the field's beginning. With offset 20,
      // width 10, start byte 4 and length byte 0, start is 3, the length 10 is cut to 7 and the
      // position is 23.
      const uint32_t start = s[3] == 0 ? 0 : s[3] - 1u;
      if (start >= field.width && field.width > 0) {
        bad = true;
        break;
      }
      uint32_t len = s[4] == 0 || s[4] > field.width ? field.width : s[4];
      if (len > field.width - start) len = field.width - start;
      FfsKeySegment& g = e.seg[i];
      g.position = static_cast<uint16_t>(field.offset + start);
      g.length = static_cast<uint16_t>(len);
      g.order = s[2];
      g.part = field.part;
      g.field = static_cast<uint16_t>(f);
      g.start = static_cast<uint16_t>(start);
      if (field.numeric_kind > 2 || field.date_kind != 0) e.flags |= FFS_KEY_CONVERTS;
      total += len;
    }
    e.segments = static_cast<uint16_t>(d.segs);
    // With text the last segment is not part of the key: its length leaves the total and its slot
    // is zeroed.
    if (text && e.segments > 0) {
      --e.segments;
      total -= e.seg[e.segments].length;
      e.seg[e.segments] = FfsKeySegment{};
    }
    // The area limit is tested on the 32-bit total before it is narrowed. Leaving the loop here
    // reaches the clearing below, so keys already built are dropped too.
    if (bad || total > FFS_KEY_AREA) break;
    e.length = static_cast<uint16_t>(total);
    at = d.end;
    if (at == n) return true;
  }
  std::memset(table, 0, sizeof(FfsKeyEntry) * static_cast<size_t>(entries));
  return n == 0;
}

int net_ffs_key_by_name(const FfsKeyEntry* table, int entries, const uint8_t* text, size_t n) {
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(text, 0, n));
  if (zero != nullptr) n = static_cast<size_t>(zero - text);
  for (int i = 0; i < entries; ++i) {
    if (table[i].length == 0) continue;
    const size_t len = strnlen(table[i].name, FFS_KEY_NAME);
    if (len == n && std::memcmp(table[i].name, text, n) == 0) return i;
  }
  // No name matched, so the text is tried as a number: "007" misses the name "7" but still yields
  // 7. This path does not look at the entry's length, so the number of an absent key can be
  // returned.
  if (n == 0) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
    // Testing after each digit keeps v below entries, so a long run of digits cannot overflow it.
    if (v >= entries) return -1;
  }
  return v;
}

size_t net_ffs_describe_keys(const FfsDescribe& d, const FfsKeyEntry* table, int entries, uint8_t* out) {
  std::memset(out, 0, FFS_DESCRIBE_HEADER);
  out[0] = d.access_kind;
  out[1] = d.index_type;
  out[2] = d.key_count;
  out[3] = d.key_in_use;
  out[4] = 'N';
  out[5] = 'N';
  out[6] = 'Y';
  be16_put(out + 12, d.block_size);
  size_t at = FFS_DESCRIBE_HEADER;
  if (d.text || table == nullptr) {
    out[at++] = static_cast<uint8_t>(d.key_length);
    return at;
  }
  for (int k = 0; k < entries; ++k) {
    const FfsKeyEntry& e = table[k];
    if (e.length == 0) continue;
    const size_t need = 3 + FFS_KEY_NAME + 16 + 8u * e.segments;
    // A key with one segment needs 47 bytes, so 56 of them fit after the header (44 + 56 * 47 =
    // 2676). The first key that does not fit ends the list, even if a later one is shorter.
    if (at + need > FFS_DESCRIBE_MAX) break;
    uint8_t* p = out + at;
    std::memset(p, 0, need);
    p[0] = static_cast<uint8_t>(e.length);
    p[1] = static_cast<uint8_t>(e.segments);
    std::memcpy(p + 3, e.name, FFS_KEY_NAME);
    p[23] = 'Y';
    p[24] = (e.flags & FFS_KEY_NOT_PRIMARY) ? 'Y' : 'N';
    uint8_t* s = p + 39;
    for (int i = 0; i < e.segments; ++i, s += 8) {
      const FfsKeySegment& g = e.seg[i];
      s[0] = static_cast<uint8_t>(g.part + (d.field_offset_flag ? 1 : 0));
      be16_put(s + 1, static_cast<uint16_t>(g.position + 1));
      // Fits one byte, since a built key's lengths add up to at most 144.
      s[3] = static_cast<uint8_t>(g.length);
      s[4] = (g.order & 0x80) ? 'D' : 'A';
    }
    at += need;
  }
  return at;
}

long net_ffs_unique_key_blob(const uint8_t* blob, size_t n, uint8_t* out, size_t cap) {
  std::vector<Description> keys;
  bool marked = true;
  for (size_t at = 0; at < n;) {
    Description d;
    if (!next_description(blob, n, at, &d)) return -1;
    // One description without the FF FF start turns off the rewrite for the whole blob, yet the
    // scan goes on so that a cut blob still gives -1.
    if (blob[at] != 0xFF || blob[at + 1] != 0xFF) marked = false;
    keys.push_back(d);
    at = d.end;
  }
  if (!marked || keys.empty()) {
    if (n > cap) return -1;
    std::memcpy(out, blob, n);
    return static_cast<long>(n);
  }
  const Description& k0 = keys[0];
  size_t put = 0;
  auto copy = [&](const uint8_t* p, size_t len) {
    // put never passes cap, so the subtraction cannot wrap.
    if (cap - put < len) return false;
    std::memcpy(out + put, p, len);
    put += len;
    return true;
  };
  if (!copy(blob + k0.at, k0.end - k0.at)) return -1;
  for (size_t k = 1; k < keys.size(); ++k) {
    const Description& d = keys[k];
    if (!copy(blob + d.at, d.end - 1 - d.at)) return -1;  // all but the terminator
    for (size_t i = 0; i < k0.segs; ++i) {
      const uint8_t* s0 = blob + k0.at + DESC_HEAD + i * SEG_SIZE;
      bool present = false;
      // Segments are matched by field number alone, whatever their start or length. If key 0 has
      // fields 1 and 2 and key 1 only field 2, key 1 gains the segment of field 1 and grows from 9
      // to 14 bytes.
      for (size_t j = 0; j < d.segs && !present; ++j) present = blob[d.at + DESC_HEAD + j * SEG_SIZE] == s0[0];
      if (!present && !copy(s0, SEG_SIZE)) return -1;
    }
    const uint8_t end = 0;
    if (!copy(&end, 1)) return -1;
  }
  return static_cast<long>(put);
}
