// The record wire form of the foreign file server (remote/ffs_format.h):
// trailing blanks of a field become one terminator byte, and back.
//
// Both directions bound every write by the caller's capacity, so a reply
// from a broken or hostile server can never write past the target.
#include <cstring>

#include "remote/ffs_format.h"

long net_ffs_compress_record(const FfsWireField* fields, size_t count, const uint8_t* image, size_t image_len,
                         uint8_t* out, size_t cap) {
  size_t at = 0;   // in the image
  size_t put = 0;  // in out
  for (size_t i = 0; i < count; ++i) {
    const size_t width = fields[i].width;
    const size_t have = at < image_len ? (image_len - at < width ? image_len - at : width) : 0;
    const uint8_t* text = image + (at < image_len ? at : 0);
    at += width;
    if (fields[i].full) {
      if (cap - put < width) return -1;
      if (have > 0) std::memcpy(out + put, text, have);
      std::memset(out + put + have, ' ', width - have);
      put += width;
      continue;
    }
    if (width == 0) continue;  // nothing to say about an empty field
    size_t used = have;
    while (used > 0 && text[used - 1] == ' ') --used;
    // The terminator inside a field would end it early at the other end
    // (and, at full width, silently): such a record cannot travel.
    if (used > 0 && std::memchr(text, FFS_FIELD_END, used) != nullptr) return -1;
    const bool whole = used == width;
    const size_t n = whole ? width : used + 1;
    if (cap - put < n) return -1;
    if (used > 0) std::memcpy(out + put, text, used);
    if (!whole) out[put + used] = FFS_FIELD_END;
    put += n;
  }
  return static_cast<long>(put);
}

long net_ffs_expand_record(const FfsWireField* fields, size_t count, const uint8_t* wire, size_t wire_len,
                       uint8_t* out, size_t cap) {
  size_t at = 0;   // in the wire bytes
  size_t put = 0;  // in out
  for (size_t i = 0; i < count; ++i) {
    const size_t width = fields[i].width;
    if (cap - put < width) return -1;
    const size_t room = wire_len - at < width ? wire_len - at : width;
    size_t text = room;
    size_t used = room;
    if (!fields[i].full && room > 0) {
      const void* end = std::memchr(wire + at, FFS_FIELD_END, room);
      if (end != nullptr) {
        text = static_cast<size_t>(static_cast<const uint8_t*>(end) - (wire + at));
        used = text + 1;
      }
    }
    if (text > 0) std::memcpy(out + put, wire + at, text);
    if (width > text) std::memset(out + put + text, ' ', width - text);
    at += used;
    put += width;
  }
  if (at != wire_len) return -1;
  return static_cast<long>(put);
}
