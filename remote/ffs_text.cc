// Text-linked channels (OPEN with DLINK and TEXT) of a foreign-file
// channel: the items of a WRITE packed into batches, the reserved format
// QKSV1 that describes the records, and the parts of a long text read into
// a string array.
//
// A text-linked record on the wire is the key (its bytes after the prefix
// byte) followed by the record: the row's two dates (fields 2 and 3 of
// QKSV1, stored over the record's first bytes) as 14 characters each, then
// the rest as it is. Requests and replies carry the same form, so a record
// reads back as it was written. A WRITE whose items pass one batch sends
// the first batch with 102 or 103 and the others with 145, the last with
// 45; a read followed by a whole string array takes the text's further
// parts with 44 until a reply carries none.
#include <cstring>

#include "dictionary/format_table.h"
#include "files/io.h"
#include "remote/ffs_driver.h"
#include "remote/ffs_request.h"
#include "remote/format_calls.h"
#include "remote/sql_road.h"

namespace {

constexpr char TEXT_FORMAT[] = "QKSV1   ";

}  // namespace

size_t net_ffs_pack_text_items(const std::vector<std::string>& items, size_t from, std::string* batch) {
  batch->clear();
  size_t i = from;
  while (i < items.size() && batch->size() + items[i].size() <= FFS_TEXT_BATCH) *batch += items[i++];
  return i;
}

bool net_ffs_text_items_fit(const std::vector<std::string>& items) {
  for (const std::string& t : items) {
    if (t.size() > FFS_TEXT_BATCH) return false;
  }
  return true;
}

FormatBlock* sql_text_format_of(uint8_t block) {
  FormatBlock* f = block != 0 ? dict_format_by_number(block) : nullptr;
  return f != nullptr && std::memcmp(f->name, TEXT_FORMAT, FMT_NAME_LEN) == 0 ? f : nullptr;
}

bool sql_text_format_link(uint8_t* block) {
  *block = 0;
  if (!fmt_call_link("#QKSV1", block, false)) return false;
  if (sql_text_format_of(*block) != nullptr) return true;
  // Another format under the name: not the records' description.
  if (*block != 0) fmt_call_link(std::string(), block, true);
  *block = 0;
  return false;
}

void sql_text_format_release(uint8_t* block) {
  if (sql_text_format_of(*block) != nullptr) fmt_call_link(std::string(), block, true);
  *block = 0;
}

FormatBlock* net_ffs_text_format(const FfsChannel& ch) { return sql_text_format_of(ch.text_block); }

bool net_ffs_text_link(FfsChannel* ch) { return sql_text_format_link(&ch->text_block); }

void net_ffs_text_release(FfsChannel* ch) { sql_text_format_release(&ch->text_block); }

bool net_ffs_text_record_to_wire(const FfsChannel& ch, const uint8_t* key, uint32_t key_len,
                                 const uint8_t* rec, uint32_t n, std::string* out) {
  std::string image;
  if (!net_ffs_text_to_wire(net_ffs_text_format(ch), rec, n, &image)) return false;
  out->assign(reinterpret_cast<const char*>(key), key_len);
  *out += image;
  return true;
}

bool net_ffs_text_record_from_wire(const FfsChannel& ch, const uint8_t* wire, uint32_t n,
                                   std::string* rec) {
  const uint32_t k = net_ffs_key_length(ch) > 0 ? net_ffs_key_length(ch) - 1 : 0;
  if (n < k) return false;
  rec->assign(reinterpret_cast<const char*>(wire), k);
  // A reply of the key alone (a read for update) has no dates.
  if (n - k < 2 * FFS_DATE_TEXT) {
    rec->append(reinterpret_cast<const char*>(wire + k), n - k);
    return true;
  }
  std::string tail;
  if (!net_ffs_text_from_wire(net_ffs_text_format(ch), wire + k, n - k, &tail)) return false;
  *rec += tail;
  return true;
}

ErrorFlagWord net_ffs_text_parts(const FfsChannel& ch, const std::string& rec) {
  const uint32_t k = net_ffs_key_length(ch) > 0 ? net_ffs_key_length(ch) - 1 : 0;
  std::vector<std::string> parts;
  parts.push_back(rec.size() > k ? rec.substr(k) : std::string());
  for (;;) {
    if (buf_io_reserve(FFS_MIN_FRAME) != 0) return FFS_NO_ROOM;
    net_ffs_bare_frame(g_io_buffer, FFS_TEXT_NEXT, g_channel_no);
    net_ffs_transact();
    if (g_io_status != 0) return g_io_status;
    const uint32_t n = mem_load_be_word(g_io_buffer + FFS_RP_LENGTH) - FFS_REPLY_HEADER;
    if (n == 0) break;
    if (parts.size() >= IO_TEXT_PARTS_MAX) return FFS_BAD_ARRAY;
    parts.emplace_back(reinterpret_cast<const char*>(g_io_buffer + FFS_RP_BODY), n);
  }
  g_io_text_items = std::move(parts);
  return 0;
}
