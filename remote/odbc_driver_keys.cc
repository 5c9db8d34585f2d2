// The ODBC-linked driver's key table, its key description record (XFD(
// and FID() and the open request's payload, all from the logical file's
// format and its compiled key descriptions.
#include <cstdio>
#include <cstring>

#include "dictionary/format_table.h"
#include "remote/ffs_keys.h"
#include "remote/remote.h"
#include "remote/sql_convert.h"
#include "remote/sql_road.h"

namespace {

constexpr ErrorFlagWord BAD_KEYS = ERRF_FAILED | ERRF_GENERAL;

// High byte first, the same order sql_odbc_request uses for the header words: 300 goes out as 0,
// 0, 1, 44.
void push32(std::vector<uint8_t>* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<uint8_t>(v >> s));
}

// A field's stored width times its occurrences (0: an array without its
// count).
uint32_t field_bytes(const FormatBlock* f, uint32_t n, const uint8_t* a) {
  // Bit 0x10 of the fifth descriptor byte marks an array; without it the width byte alone is the
  // size. A width of 8 with 3 occurrences gives 24.
  if ((a[4] & 0x10) == 0) return a[0];
  const int c = dict_occurrences_of(f, n);
  return c <= 0 ? 0 : a[0] * static_cast<uint32_t>(c);
}

// True for a field whose key text is counted by sql_text_width instead of by its stored bytes.
bool converts(const uint8_t* a) { return dict_attr_storage_code(a) > 2 || dict_attr_value_kind(a) > 4; }

// Each field's record part and its offset in the record: a field whose
// descriptor has bit 0 of its second byte ends a part.
struct FieldPlace {
  uint16_t part;
  uint32_t at;  // offset in the stored record
};
// Indexed by field number from 1; slot 0 is a filler, so callers use the field number as it
// stands.
std::vector<FieldPlace> field_places(const FormatBlock* f) {
  std::vector<FieldPlace> out(f->count + 1u, FieldPlace{0, 0});
  uint16_t part = 0;
  for (uint32_t n = 1; n <= f->count; ++n) {
    const uint8_t* a = dict_attr_of(f, n);
    const uint32_t start = a != nullptr ? dict_attr_start(a) : 0;
    out[n].part = part;
    // Descriptor starts count from 1 and include data_start: with data_start 4, a start of 5 is
    // offset 0 and a start of 12 is offset 7. A start at or below data_start gives 0, which keeps
    // the unsigned subtraction from wrapping.
    out[n].at = start > f->data_start ? start - 1u - f->data_start : 0;
    // Raised after the field has been placed, so the field with the bit still belongs to the part
    // it ends.
    if (a != nullptr && (a[1] & 1) != 0) ++part;
  }
  return out;
}

}  // namespace

uint32_t sql_odbc_record_length(FormatBlock* f) {
  uint32_t n = 0;
  for (uint32_t i = 1; f != nullptr && i <= f->count; ++i) {
    const uint8_t* a = dict_attr_of(f, i);
    if (a != nullptr) n += field_bytes(f, i, a);
  }
  return n;
}

uint32_t sql_odbc_image_length(FormatBlock* f) {
  uint32_t n = 0;
  for (uint32_t i = 1; f != nullptr && i <= f->count; ++i) {
    const uint8_t* a = dict_attr_of(f, i);
    if (a == nullptr) continue;
    const uint32_t bytes = field_bytes(f, i, a);
    // bytes / a[0] recovers the occurrence count: 24 stored bytes of width 8 are 3 elements, each
    // taking the text width. A zero width is tested first because it would divide by zero.
    n += a[0] == 0 ? 0 : bytes / a[0] * sql_text_width(a);
  }
  return n;
}

// Parses the compiled descriptions: FF FF and the key number, then five-byte segments, then a 0
// byte. Entries sit at their key number, so keys 0 and 3 leave a gap and a count of 2. Returns 0
// on success; after an error the table and the count may be half filled, and sql_odbc_open frees
// the channel that holds them.
ErrorFlagWord sql_odbc_build_keys(FormatBlock* f, const uint8_t* d, size_t len, OdbcKeyEntry* table, int* count) {
  // The caller hands over freshly allocated memory: clearing all ODBC_KEYS entries makes unused
  // key numbers read as no segments and starts each nseg at 0.
  std::memset(table, 0, sizeof(OdbcKeyEntry) * ODBC_KEYS);
  *count = 0;
  if (f == nullptr) return BAD_KEYS;
  const std::vector<FieldPlace> places = field_places(f);
  bool seen[ODBC_KEYS] = {};
  size_t k = 0;
  while (k < len) {
    if (k + 3 > len || d[k] != 0xFF || d[k + 1] != 0xFF) return BAD_KEYS;
    const uint8_t key_no = d[k + 2];
    // The key number indexes both arrays, so it is checked before use; a repeated number would
    // append its segments to the earlier key.
    if (key_no >= ODBC_KEYS || seen[key_no]) return BAD_KEYS;
    seen[key_no] = true;
    k += 3;
    OdbcKeyEntry& e = table[key_no];
    e.flags = key_no != 0 ? ODBC_KEY_ALTERNATE : 0;
    std::snprintf(e.name, sizeof e.name, "%u", static_cast<unsigned>(key_no));
    uint32_t stored = 0, text = 0;
    for (;;) {
      if (k >= len) return BAD_KEYS;  // a key without its end byte
      if (d[k] == 0) {
        // The end byte, unless a literal segment follows its leading 0:
        // the next key's marker or the end of the descriptions.
        if (k + 1 < len && d[k + 1] != 0xFF) return BAD_KEYS;
        ++k;
        break;
      }
      // Checked before the five bytes are read and before e.seg is written. A segment holds the
      // field number, a byte not used here, the order, the start and the length.
      if (k + 5 > len || e.nseg >= ODBC_KEY_SEGS) return BAD_KEYS;
      const uint8_t field = d[k];
      const uint8_t* a = dict_attr_of(f, field);
      if (a == nullptr) return BAD_KEYS;
      const uint32_t width = field_bytes(f, field, a);
      const uint8_t start = d[k + 3];
      uint32_t seg_len = d[k + 4];
      // Starts count from 1, and 0 also means the beginning of the field.
      const uint32_t offset = start == 0 ? 0 : start - 1u;
      if (width == 0 || offset >= width) return BAD_KEYS;
      // Length 0 takes the rest of the field, and a longer one is cut to it: in a field of width
      // 10, start 4 gives offset 3, and a length of 0 or 9 becomes 7.
      if (seg_len == 0 || offset + seg_len > width) seg_len = width - offset;
      OdbcKeySeg& s = e.seg[e.nseg++];
      s.pos = static_cast<uint16_t>(places[field].at + offset);
      s.len = static_cast<uint16_t>(seg_len);
      s.order = d[k + 2];
      s.part = places[field].part;
      s.field = field;
      s.start = static_cast<uint16_t>(offset);
      stored += seg_len;
      if (converts(a)) {
        e.flags |= ODBC_KEY_CONVERTS;
        // The text width is added whole, even when the segment covers only part of the stored
        // field.
        text += sql_text_width(a);
      } else {
        text += seg_len;
      }
      k += 5;
    }
    // The key must fit the key area in both forms, stored and text, and a key with no segments is
    // refused.
    if (e.nseg == 0 || stored > ODBC_KEY_AREA || text > ODBC_KEY_AREA) return BAD_KEYS;
    e.total = static_cast<uint16_t>(stored);
    ++*count;
  }
  if (!seen[0]) {
    // Key 0 of the key fields, as the mapper makes it when none came.
    OdbcKeyEntry& e = table[0];
    std::snprintf(e.name, sizeof e.name, "0");
    uint32_t stored = 0, text = 0;
    for (uint32_t n = 1; n <= f->count; ++n) {
      const uint8_t* a = dict_attr_of(f, n);
      // Bit 0x40 marks a key field, the same test sql_odbc_open uses to size a text key. The
      // segments follow field order.
      if (a == nullptr || (a[4] & 0x40) == 0) continue;
      if (e.nseg >= ODBC_KEY_SEGS) return BAD_KEYS;
      const uint32_t width = field_bytes(f, n, a);
      OdbcKeySeg& s = e.seg[e.nseg++];
      // Order 0 and start 0: each segment is ascending and covers its field from the first byte.
      s = OdbcKeySeg{static_cast<uint16_t>(places[n].at), static_cast<uint16_t>(width), 0, places[n].part,
                     static_cast<uint16_t>(n), 0};
      stored += width;
      text += converts(a) ? sql_text_width(a) : width;
      if (converts(a)) e.flags |= ODBC_KEY_CONVERTS;
    }
    if (e.nseg == 0 || stored > ODBC_KEY_AREA || text > ODBC_KEY_AREA) return BAD_KEYS;
    e.total = static_cast<uint16_t>(stored);
    ++*count;
  }
  return 0;
}

int sql_odbc_describe_keys(const OpenFileState* state, const OdbcKeyEntry* table, int nkeys, int key_no,
                           uint8_t terminator, uint8_t* out) {
  FfsDescribe d{};
  d.access_kind = state->access_kind;
  d.index_type = state->index_type;
  d.key_count = static_cast<uint8_t>(nkeys);
  d.key_in_use = static_cast<uint8_t>(key_no);
  d.block_size = state->block_size;
  // A null table asks for the text table's description, and no key entries are passed along.
  d.text = table == nullptr;
  d.field_offset_flag = terminator != 0;
  d.key_length = state->key_len;
  // The foreign file server's describer reads bit 7 as descending; the
  // compiled layout's D option is bit 0 (value 1).
  FfsKeyEntry keys[ODBC_KEYS] = {};
  // Runs over every slot rather than nkeys, because key numbers may have gaps: with keys 0 and 3,
  // nkeys is 2 but the second key is in slot 3.
  for (int k = 0; table != nullptr && k < ODBC_KEYS; ++k) {
    const OdbcKeyEntry& e = table[k];
    FfsKeyEntry& f = keys[k];
    f.flags = e.flags;
    f.segments = e.nseg;
    std::memcpy(f.name, e.name, sizeof f.name);
    f.length = e.total;
    for (int i = 0; i < e.nseg && i < ODBC_KEY_SEGS; ++i) {
      const OdbcKeySeg& g = e.seg[i];
      f.seg[i] = FfsKeySegment{g.pos, g.len, static_cast<uint16_t>((g.order & 1) ? 0x80 : 0), g.part, g.field,
                               g.start};
    }
  }
  return static_cast<int>(net_ffs_describe_keys(d, table != nullptr ? keys : nullptr, ODBC_KEYS, out));
}

// Builds what open_table puts behind the six header bytes: two counted names, the counts and
// sizes, then field names, occurrences, descriptors and key descriptions. link.format must not be
// null.
std::vector<uint8_t> sql_odbc_open_payload(const SqlOdbcLink& link) {
  std::vector<uint8_t> out;
  FormatBlock* f = link.format;
  const size_t table = link.table.size() > 255 ? 255 : link.table.size();
  out.push_back(static_cast<uint8_t>(table));
  sql_odbc_append(&out, link.table.data(), table);
  // The physical name's length is one byte: cut at 255.
  const size_t physical = link.physical.size() > 255 ? 255 : link.physical.size();
  out.push_back(static_cast<uint8_t>(physical));
  sql_odbc_append(&out, link.physical.data(), physical);
  const uint32_t count = f->count;
  const uint32_t name_w = f->name_width, desc_w = f->attr_width;
  std::vector<uint8_t> occ;
  for (uint32_t n = 1; n <= count; ++n) {
    const uint8_t* a = dict_attr_of(f, n);
    // Only arrays get an entry, two bytes each in field order, so a reader has to pair them with
    // the descriptors that carry bit 0x10.
    if (a == nullptr || (a[4] & 0x10) == 0) continue;
    const int c = dict_occurrences_of(f, n);
    occ.push_back(static_cast<uint8_t>((c > 0 ? c : 0) >> 8));
    occ.push_back(static_cast<uint8_t>(c > 0 ? c : 0));
  }
  out.push_back(static_cast<uint8_t>(count));
  out.push_back(static_cast<uint8_t>(name_w));
  out.push_back(static_cast<uint8_t>(desc_w));
  // A size in bytes, not entries: two arrays give 4.
  push32(&out, static_cast<uint32_t>(occ.size()));
  push32(&out, link.keys_len);
  const uint8_t* names = f->sec[FSEC_NAMES];
  for (uint32_t n = 0; n < count; ++n) {
    // A name beyond the section's end is sent as blanks, so each field still fills name_w bytes
    // and what follows keeps its offset.
    if (names != nullptr && (n + 1) * name_w <= f->sec_len[FSEC_NAMES]) {
      sql_odbc_append(&out, names + n * name_w, name_w);
    } else {
      out.resize(out.size() + name_w, ' ');
    }
  }
  sql_odbc_append(&out, occ.data(), occ.size());
  for (uint32_t n = 1; n <= count; ++n) {
    const uint8_t* a = dict_attr_of(f, n);
    // A missing descriptor goes out as zeros; its array bit is then clear, which agrees with the
    // occurrence list having no entry for it.
    if (a != nullptr) sql_odbc_append(&out, a, desc_w);
    else out.resize(out.size() + desc_w, 0);
  }
  if (link.keys != nullptr) sql_odbc_append(&out, link.keys, link.keys_len);
  return out;
}

int sql_odbc_describe_file(OpenFileState* state, uint8_t* out) {
  const OdbcChannel* ch = sql_odbc_channel();
  const bool text = g_cur_chan_dlink_text != 0;
  // A text-linked channel, or one with no OdbcChannel yet, passes no table and is described in the
  // text form.
  return sql_odbc_describe_keys(state, ch != nullptr && !text ? ch->keys : nullptr, g_cur_chan_ctx.key_count,
                                g_cur_chan_ctx.sql_key_no, g_cur_chan_ctx.terminator, out);
}
