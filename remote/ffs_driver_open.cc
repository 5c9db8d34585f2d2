// OPEN and CLOSE of a foreign-file channel: the three open requests (46,
// then 0 or 43, then 14 with CREATE), their payloads from the channel's
// logical file and format, and the key table from the open reply.
#include <cstring>
#include <new>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "interpreter/prm.h"
#include "remote/ffs_driver.h"
#include "remote/foreign_locks.h"
#include "remote/remote.h"
#include "remote/sql_road.h"

namespace {

constexpr uint8_t KEY_FIELD_BIT = 0x40;  // descriptor byte 4: a key field
constexpr uint32_t NAME_MAX = 255;       // what a length byte holds

std::string trimmed(const char* p, size_t n) {
  std::string s(p, strnlen(p, n));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The name of the OPEN: the logical file's name, after its first ':' when
// it has one.
std::string open_name(const LogicalFileEntry* e) {
  std::string name = e != nullptr ? trimmed(e->logical_name, sizeof e->logical_name)
                                  : trimmed(g_cur_file->name, sizeof g_cur_file->name);
  const size_t colon = name.find(':');
  if (colon != std::string::npos) name.erase(0, colon + 1);
  return name;
}

void put_counted(std::string* out, const std::string& text) {
  const size_t n = text.size() < NAME_MAX ? text.size() : NAME_MAX;
  out->push_back(static_cast<char>(n));
  out->append(text, 0, n);
}

void put_be32(std::string* out, uint32_t v) {
  uint8_t b[4];
  be32_put(b, v);
  out->append(reinterpret_cast<const char*>(b), 4);
}

// The whole format for requests 0 and 14: options, counts, names,
// occurrence counts, descriptors and the logical file's key descriptions
// (under UNIQUE-KEYS rewritten). False when the key blob cannot be had.
bool format_payload(const FfsChannel& ch, const LogicalFileEntry* e, std::string* out) {
  const FormatBlock* f = ch.format;
  std::string keys;
  if (e != nullptr && e->table[LF_T0_LAYOUT] != nullptr) {
    keys.assign(reinterpret_cast<const char*>(e->table[LF_T0_LAYOUT]), e->table_len[LF_T0_LAYOUT]);
  }
  if (g_prm_unique_keys && !keys.empty()) {
    std::string rewritten(keys.size() * 2 + 64, '\0');
    const long n =
        net_ffs_unique_key_blob(reinterpret_cast<const uint8_t*>(keys.data()), keys.size(),
                                reinterpret_cast<uint8_t*>(rewritten.data()), rewritten.size());
    if (n < 0) return false;
    rewritten.resize(static_cast<size_t>(n));
    keys = std::move(rewritten);
  }
  out->push_back(static_cast<char>(g_prm_creatwdbattr ? 1 : 0));
  out->push_back(static_cast<char>(g_prm_ora_nvlnulls ? 1 : 0));
  out->push_back(static_cast<char>(g_prm_ora_dontwritenulls ? 1 : 0));
  out->push_back(static_cast<char>(f->count));
  out->push_back(static_cast<char>(f->name_width));
  out->push_back(static_cast<char>(f->attr_width));
  put_be32(out, 2u * f->count);
  put_be32(out, static_cast<uint32_t>(keys.size()));
  out->append(reinterpret_cast<const char*>(f->sec[FSEC_NAMES]), size_t{f->count} * f->name_width);
  for (const FfsConvField& s : ch.fields) {
    uint8_t b[2];
    be16_put(b, s.count);
    out->append(reinterpret_cast<const char*>(b), 2);
  }
  out->append(reinterpret_cast<const char*>(f->sec[FSEC_ATTRIBUTES]),
              size_t{f->count} * f->attr_width);
  out->append(keys);
  return true;
}

// The key fields for requests 43 and 14 with TEXT: the sum of their text
// widths and widths, their count, names and descriptors.
void text_payload(const FfsChannel& ch, std::string* out) {
  const FormatBlock* f = ch.format;
  uint32_t sum = 0;
  std::string names, descs;
  int count = 0;
  for (const FfsConvField& s : ch.fields) {
    const uint8_t* a = dict_attr_of(f, s.n);
    if ((a[4] & KEY_FIELD_BIT) == 0) continue;
    const uint32_t text = s.date_kind != 0 || s.numeric_kind > 2 ? s.text : 0;
    sum += text + uint32_t{s.width} * s.count;
    ++count;
    names.append(
        reinterpret_cast<const char*>(f->sec[FSEC_NAMES]) + size_t{s.n - 1u} * f->name_width,
        f->name_width);
    descs.append(reinterpret_cast<const char*>(a), f->attr_width);
  }
  out->push_back(static_cast<char>(sum));
  out->push_back(static_cast<char>(count));
  *out += names;
  *out += descs;
}

// One open request: true when the server answered success.
bool open_request(uint16_t code, const std::string& payload) {
  const size_t len = FFS_RQ_PAYLOAD + payload.size();
  if (len > UINT16_MAX || buf_io_reserve(len < 4096 ? 4096 : len) != 0) {
    g_io_status = FFS_NO_ROOM;
    return false;
  }
  ffs_put_request(g_io_buffer, {static_cast<uint16_t>(len), code, g_channel_no});
  std::memcpy(g_io_buffer + FFS_RQ_PAYLOAD, payload.data(), payload.size());
  net_ffs_transact();
  return g_io_status == 0;
}

void free_channel() {
  delete ffs_channel();
  g_cur_chan_ctx.foreign_keys = nullptr;
}

}  // namespace

void net_ffs_open() {
  OpenFileState* s = g_cur_file;
  if (FfsChannel* open = ffs_channel(); open != nullptr) {
    // The complete-open after the open: the channel layer has set the
    // lengths from the state; the key length is the key in use's.
    g_cur_key_len = net_ffs_key_length(*open);
    return;
  }
  if (s->use_count > 1) {
    g_io_status = FFS_IN_USE;
    return;
  }
  LogicalFileEntry* e =
      g_cur_chan_dict_id != 0 ? dict_logical_by_number(g_cur_chan_dict_id) : nullptr;
  LogicalFileChannelNode* node = e != nullptr ? dict_find_channel_node(e, g_channel_no) : nullptr;
  if (node == nullptr || node->format == nullptr) {
    // A table is described field by field by its logical file's format.
    g_io_status = FFS_BAD_OPTION;
    return;
  }
  auto* ch = new (std::nothrow) FfsChannel;
  if (ch == nullptr) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  ch->format = node->format;
  ch->text = g_cur_chan_dlink_text;
  struct Undo {
    FfsChannel*& ch;
    ~Undo() {
      if (ch == nullptr) return;
      net_ffs_text_release(ch);
      fmt_call_let_go(&ch->held);
      delete ch;
    }
  } undo{ch};
  // Numbers and dates convert in the format's global variant, which a
  // program that never included the format has not loaded.
  if (!ch->text) fmt_call_hold(ch->format, &ch->held);
  if (!net_ffs_format_fields(ch->format, &ch->fields, &ch->rec_len)) {
    g_io_status = FFS_BAD_RECORD;
    return;
  }
  // A text-linked channel's records are described by QKSV1, held from the
  // open to the close; nothing is sent without it.
  if (ch->text && !net_ffs_text_link(ch)) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  // 46 asks for the table by the OPEN's name (the physical name on a
  // text-linked channel). The table itself is the definition's: the
  // physical name the dictionary gave the open (the link's table), as the
  // ODBC-linked driver names it, so that a table one road made opens by
  // the other whatever the link is called.
  const std::string physical = trimmed(s->name, sizeof s->name);
  std::string first, rest;
  put_counted(&first, ch->text ? physical : open_name(e));
  // 0 and 14 carry the table name and the name of the text table that the
  // table's text-link fields fill (the logical file's text-file name, as
  // the in-process driver names it); 43 (and 14 with TEXT) the physical
  // name alone, then the key fields.
  if (!ch->text) put_counted(&rest, physical);
  put_counted(&rest, ch->text ? physical : sql_link_text_name(node, physical));
  if (ch->text) {
    text_payload(*ch, &rest);
  } else if (!format_payload(*ch, e, &rest)) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  bool ok = open_request(FFS_OPEN_FIRST, first);
  if (!ok && (g_io_status & ERRF_FAILED) && g_io_status != FFS_LINK_FAILED) {
    ok = open_request(ch->text ? FFS_OPEN_TEXT : FFS_OPEN_AGAIN, rest);
    if (!ok && (g_io_status & ERRF_NOT_FOUND) && g_cur_chan_link_create) {
      g_io_status = 0;
      ok = open_request(FFS_OPEN_CREATE, rest);
    }
  }
  if (!ok) return;
  // The key table comes from the reply: the server knows its indexes.
  const uint16_t reply_len = mem_load_be_word(g_io_buffer + FFS_RP_LENGTH);
  std::vector<FfsField> kf;
  for (const FfsConvField& f : ch->fields) {
    kf.push_back({f.part, f.part_at, uint32_t{f.width} * f.count, f.numeric_kind, f.date_kind});
  }
  ch->keys.assign(ch->text ? 1 : FFS_KEY_ENTRIES, FfsKeyEntry{});
  if (!net_ffs_build_keys(g_io_buffer + FFS_RP_BODY, reply_len - FFS_REPLY_HEADER, kf.data(),
                          kf.size(), ch->text, ch->keys.data(),
                          static_cast<int>(ch->keys.size()))) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  g_cur_chan_ctx.foreign_keys = ch;
  ch = nullptr;  // the channel's now
  FfsChannel* const open = ffs_channel();
  s->rec_len = open->text ? (g_io_buffer_cap > 4 ? static_cast<uint16_t>(g_io_buffer_cap - 4) : 0)
                        : open->rec_len;
  uint32_t key_len = 0;
  for (const FfsConvField& f : open->fields) {
    const uint8_t* a = dict_attr_of(open->format, f.n);
    if (a[4] & KEY_FIELD_BIT) key_len += uint32_t{f.width} * f.count;
  }
  if (open->text) key_len += 2;
  s->key_len = static_cast<uint8_t>(key_len < FFS_KEY_AREA ? key_len : FFS_KEY_AREA);
  s->file_type = FILE_MSORT;
  s->index_type = 0x83;
  s->access_kind = ACCESS_FOREIGN;
  s->os_mode = 2;
  s->logging_file = 0;
  g_cur_driver = net_ffs_driver;
  g_cur_file_type = FILE_MSORT;
  g_cur_rec_len = s->rec_len;
  g_cur_key_len = net_ffs_key_length(*open);
  g_cur_key_valid = 0;
  g_cur_chan_pos_flag = 0;
  open->pos.flags = KPS_BEFORE_FIRST;
  open->key_no = 0;
  g_cur_rec_index = 0xFFFFFFFF;
  g_cur_rec_index_hi = 0xFFFF;
  std::memset(g_cur_key, 0, CHAN_KEY_AREA);
  g_cur_chan_ctx.key_count = 0;
  for (const FfsKeyEntry& k : open->keys) g_cur_chan_ctx.key_count += k.length != 0 ? 1 : 0;
  const size_t need = open->text ? FFS_TEXT_BUFFER : CHAN_KEY_AREA + open->rec_len + 2u;
  if (buf_io_reserve(need) != 0) g_io_status |= FFS_NO_ROOM;
}

void net_ffs_close() {
  FfsChannel* ch = ffs_channel();
  if (ch == nullptr) return;
  g_io_status = 0;
  if (buf_io_reserve(FFS_MIN_FRAME) == 0) {
    ffs_put_request(g_io_buffer, {FFS_RQ_PAYLOAD, FFS_CLOSE, g_channel_no});
    net_ffs_transact();
  }
  // The channel lets go of its state whatever the server answered: a
  // broken connection must not keep the channel open for ever.
  if (g_cur_file != nullptr) {
    g_cur_file->os_mode = 0;
  }
  lock_foreign_clear();
  // QKSV1 is let go as a logical file's close lets its format go.
  if (ch->text) net_ffs_text_release(ch);
  fmt_call_let_go(&ch->held);
  free_channel();
  g_cur_chan_ctx.key_count = 0;
}
