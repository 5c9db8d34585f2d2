// A record made into bytes and taken apart: the framing is checked before
// any field is read, and every length is bounded by the bytes at hand.
#include "engines/journal/journal_record.h"

#include <cstring>
#include <string>

#include "values/encodings.h"
#include "values/memory.h"

namespace {

// Turns a record's values into one run of bytes, header, body, optional extension and trailer, and
// takes such a run apart again. When encoding, the room for extension and trailer is set aside
// first, the body gets what is left, and the total goes into the header last. When reading,
// jrn_record_frame has to accept the bytes before jrn_decode_record takes any field from them. The
// view it fills points into the caller's bytes, so they must outlive it. Nothing is kept between
// calls.
constexpr const char* KNOWN_TYPES[] = {"LO", "OP", "TB", "TC", "TR", "LC", "WR", "IN", "RM", "CI",
                                       "CS", "CD", "CX", "CP", "CM", "CT", "ER", "IF", "RN", "AS",
                                       "RS", "FX", "EN", "CA", "CF", "BI"};

// Compares exactly two characters, because the type field of a record has no zero byte after it.
bool type_is(const char type[2], const char* want) { return type[0] == want[0] && type[1] == want[1]; }

// The tail a "CF" body's number is looked for in.
constexpr size_t CF_TEXT_TAIL = 64;
// The largest "CF" body expanded: a journal's name and its number.
constexpr uint32_t CF_EXPAND_CAP = 70000;

}  // namespace

// jrn_record_body asks this before it expands anything: the body of these types is read back with
// its extension, which is stored plain, so it cannot be expanded as one piece.
bool jrn_type_has_extension(const char type[2]) {
  return type_is(type, "WR") || type_is(type, "IN") || type_is(type, "RM");
}

bool jrn_known_record_type(const char type[2]) {
  for (const char* t : KNOWN_TYPES) {
    if (type_is(type, t)) return true;
  }
  return false;
}

void jrn_put_record_head(uint8_t* out, const JournalRecordHead& head) {
  jrn_put16(out + JRH_CHANNEL, head.channel);
  out[JRH_TYPE] = static_cast<uint8_t>(head.type[0]);
  out[JRH_TYPE + 1] = static_cast<uint8_t>(head.type[1]);
  jrn_put32(out + JRH_TIME, head.time);
  jrn_put16(out + JRH_OP_CHANNEL, head.op_channel);
  jrn_put32(out + JRH_COUNTER, head.counter);
}

void jrn_put_record_length(uint8_t* out, uint32_t total) { jrn_put32(out + JRH_LENGTH, total); }

int jrn_put_body(uint8_t* out, uint32_t cap, const uint8_t* body, uint32_t n, bool compress, uint32_t* stored) {
  *stored = 0;
  if (compress) {
    // Only the compressed size has to fit in cap.
    const int32_t k = enc_rle_compress(body, n, out, cap);
    if (k < 0) return JRN_WRITE_COMPRESS_ROOM;
    *stored = static_cast<uint32_t>(k);
    return JRN_WRITE_OK;
  }
  if (n > cap) return JRN_WRITE_BODY_ROOM;
  // memmove, because a plain body may overlap its destination; an empty body is not touched at
  // all.
  if (n > 0) std::memmove(out, body, n);
  *stored = n;
  return JRN_WRITE_OK;
}

uint32_t jrn_extension_size(const JournalExtension& ext) {
  // With a logical name and a 5-byte file name this is 8 + 1 + 2 + 5 + 2 = 18; a 4-byte sort file
  // adds 10 + 4 + 2 = 16. The sum must match what jrn_put_extension writes, since
  // jrn_encode_record sets aside room by it.
  uint32_t n = (ext.logical != nullptr ? 8 : 0) + 1 + 2 + ext.file_len + 2;
  if (ext.sort_file != nullptr) n += 10 + ext.sort_len + 2;
  return n;
}

uint32_t jrn_put_extension(uint8_t* out, const JournalExtension& ext) {
  uint8_t* p = out;
  if (ext.logical != nullptr) {
    std::memcpy(p, ext.logical, 8);
    p += 8;
  }
  *p++ = ext.letter;
  jrn_put16(p, ext.record_length);
  p += 2;
  // The caller may have put the name in its place already.
  if (ext.file_len > 0) std::memmove(p, ext.file, ext.file_len);
  p += ext.file_len;
  jrn_put16(p, ext.file_len);
  p += 2;
  if (ext.sort_file != nullptr) {
    std::memcpy(p, "SORT-FILE=", 10);
    if (ext.sort_len > 0) std::memcpy(p + 10, ext.sort_file, ext.sort_len);
    // The stored length counts the 10 bytes of the prefix too: a 4-byte sort file stores 14, and p
    // moves on by 16 with the length word.
    jrn_put16(p + 10 + ext.sort_len, ext.sort_len + 10);
    p += 12 + ext.sort_len;
  }
  return static_cast<uint32_t>(p - out);
}

// The name's length is the very last byte, so a reader can find the trailer from the record's end.
// A 4-byte name makes a trailer of 7 bytes.
uint32_t jrn_put_trailer(uint8_t* out, uint16_t line, const uint8_t* program, uint8_t program_len) {
  jrn_put16(out, line);
  if (program_len > 0) std::memcpy(out + 2, program, program_len);
  out[2 + program_len] = program_len;
  return program_len + 3u;
}

int jrn_encode_record(uint8_t* out, uint32_t cap, const JournalRecordHead& head, const uint8_t* body,
                      uint32_t body_len, bool compress, const JournalExtension* ext, uint16_t line,
                      const uint8_t* program, uint8_t program_len, uint32_t* length) {
  *length = 0;
  const uint64_t after_body = (ext != nullptr ? jrn_extension_size(*ext) : 0) + program_len + 3u;
  // Must come before the subtraction below, which would wrap if the fixed parts alone were larger
  // than cap.
  if (cap < JRH_SIZE + after_body) return JRN_WRITE_RECORD_ROOM;
  // With cap 100, no extension and a 4-byte program name, the body may take 100 - 18 - 7 = 75
  // bytes.
  const uint32_t room = static_cast<uint32_t>(cap - JRH_SIZE - after_body);
  uint32_t stored = 0;
  const int status = jrn_put_body(out + JRH_SIZE, room, body, body_len, compress, &stored);
  if (status != JRN_WRITE_OK) return status;
  // Written after the body: a plain body may overlap out, and the header could overwrite it before
  // it was moved.
  jrn_put_record_head(out, head);
  uint32_t total = JRH_SIZE + stored;
  if (ext != nullptr) total += jrn_put_extension(out + total, *ext);
  total += jrn_put_trailer(out + total, line, program, program_len);
  jrn_put_record_length(out, total);
  *length = total;
  return JRN_WRITE_OK;
}

int jrn_record_frame(const uint8_t* bytes, uint64_t size, uint64_t at, uint32_t* length, bool* past_end) {
  *past_end = false;
  *length = 0;
  if (at >= size) {
    *past_end = true;
    return JRN_READ_LENGTH;
  }
  // With 10 bytes left, a length field of 40 means a record cut short, while 5 means damage. With
  // fewer than 4 bytes left the length itself is cut off.
  if (size - at < JRN_RECORD_MIN) {
    // A length that is there and says less than a record is damage, not
    // a record cut short.
    *past_end = size - at < 4 || mem_load_be_dword(bytes + at + JRH_LENGTH) >= JRN_RECORD_MIN;
    return JRN_READ_LENGTH;
  }
  const uint8_t* r = bytes + at;
  const uint32_t n = mem_load_be_dword(r + JRH_LENGTH);
  if (n < JRN_RECORD_MIN) return JRN_READ_LENGTH;
  // Compared with size - at, which cannot wrap here, rather than by adding n to at.
  if (n > size - at) {
    *past_end = true;
    return JRN_READ_LENGTH;
  }
  const char type[2] = {static_cast<char>(r[JRH_TYPE]), static_cast<char>(r[JRH_TYPE + 1])};
  if (!jrn_known_record_type(type)) return JRN_READ_TYPE;
  // In a 30-byte record 12 bytes follow the header, so the last byte may be at most 9. This bound
  // keeps the body length in jrn_decode_record from wrapping below zero.
  if (static_cast<uint32_t>(r[n - 1]) + 3 > n - JRH_SIZE) return JRN_READ_TRAILER;
  *length = n;
  return JRN_READ_OK;
}

// Clears the view first, so after a fault its pointers are null and its lengths 0.
int jrn_decode_record(const uint8_t* bytes, uint64_t size, uint64_t at, JournalRecordView* v) {
  *v = JournalRecordView{};
  uint32_t length = 0;
  bool past_end = false;
  const int fault = jrn_record_frame(bytes, size, at, &length, &past_end);
  if (fault != JRN_READ_OK) return fault;
  const uint8_t* r = bytes + at;
  v->offset = at;
  v->length = length;
  std::memcpy(v->type, r + JRH_TYPE, 2);
  v->channel = mem_load_be_word(r + JRH_CHANNEL);
  v->time = mem_load_be_dword(r + JRH_TIME);
  v->op_channel = mem_load_be_word(r + JRH_OP_CHANNEL);
  v->counter = mem_load_be_dword(r + JRH_COUNTER);
  v->program_len = r[length - 1];
  // In a 30-byte record with a 4-byte name the trailer is 7 bytes: the name starts at byte 25, the
  // line number at 23, and the body is the 5 bytes from 18 on.
  const uint32_t trailer = v->program_len + 3u;
  v->program = r + length - 1 - v->program_len;
  v->line = mem_load_be_word(r + length - trailer);
  v->body = r + JRH_SIZE;
  v->body_len = length - JRH_SIZE - trailer;
  return JRN_READ_OK;
}

int64_t jrn_record_body(const JournalRecordView& v, bool compressed, uint8_t* out, uint32_t cap) {
  // An empty body skips the expansion and comes back as length 0.
  if (compressed && !jrn_type_has_extension(v.type) && v.body_len > 0) {
    const int32_t k = enc_rle_expand(v.body, v.body_len, out, cap);
    return k < 0 ? -1 : k;
  }
  if (v.body_len > cap) return -1;
  if (v.body_len > 0) std::memcpy(out, v.body, v.body_len);
  return v.body_len;
}

bool jrn_continued_number(const uint8_t* body, uint32_t n, bool compressed, uint32_t* number) {
  std::string text(reinterpret_cast<const char*>(body), n);
  if (compressed) {
    std::string out(CF_EXPAND_CAP, '\0');
    const int32_t k = enc_rle_expand(body, n, reinterpret_cast<uint8_t*>(out.data()), CF_EXPAND_CAP);
    if (k < 0) return false;
    text.assign(out.data(), static_cast<size_t>(k));
  }
  // Cut only after expansion, so the limit applies to the text itself and not to its stored form.
  if (text.size() > CF_TEXT_TAIL) text = text.substr(text.size() - CF_TEXT_TAIL);
  const size_t dot = text.rfind('.');
  // A dot as the last character counts as no number.
  if (dot == std::string::npos || dot + 1 >= text.size()) return false;
  uint32_t v = 0;
  for (size_t i = dot + 1; i < text.size(); ++i) {
    // The bound is tested before the next digit is added, so the largest value accepted is
    // 1000000009 and v cannot overflow 32 bits. On a false return *number is left as it was.
    if (text[i] < '0' || text[i] > '9' || v > 100000000) return false;
    v = v * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  *number = v;
  return true;
}
