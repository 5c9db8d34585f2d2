// I/O-list items of a dictionary-linked channel: each item is matched, in
// order, with the next field of the linked format (a field is one data
// name, a group of data names, or one occurrence of a repeated one, as
// the format's field-group table lists them). Output items are assigned
// to the fields and the format's record is written; input targets take
// the fields of the record read.
//
// The walk runs the data-name fetch and assignment in dictionary state 6,
// which take the next field-group entry at g_dict_walk; the walk is kept
// here between items and bounded by the table's end.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/record_text.h"
#include "values/errors.h"
#include "values/value_cell.h"

namespace {

constexpr int ERR_END_OF_RECORD = 1;
constexpr int ERR_MEMORY = 33;
constexpr int ERR_NO_LOGICAL_FILE = 171;
constexpr int ERR_LINKED_ITEM = 172;

FormatBlock* s_format = nullptr;
const uint8_t* s_cursor = nullptr;
const uint8_t* s_end = nullptr;
uint16_t s_flags = 0;

// The next field-group entry's size; 0 when the table is used up.
uint32_t entry_size() {
  if (s_cursor == nullptr || s_end - s_cursor < 2) return 0;
  const uint32_t n = s_cursor[0] != 0 && s_cursor[0] == s_cursor[1] ? 4 : 2;
  return s_end - s_cursor < static_cast<ptrdiff_t>(n) ? 0 : n;
}

// Runs fn with the references of field `number` in state 6, the walk at
// the cursor; the walk moves on by the entry the dictionary took.
template <class Fn>
int in_field_walk(Fn fn) {
  if (entry_size() == 0) return ERR_END_OF_RECORD;
  const uint8_t state = g_dict_state;
  g_dict_state = 6;
  g_dict_walk = s_cursor;
  int32_t e;
  {
    ErrGuard guard;
    fn();
    e = guard.result();
  }
  // The walk never passes the table's end: a single step is taken.
  const uint8_t* next = s_cursor + entry_size();
  s_cursor = g_dict_walk == s_cursor + 2 || g_dict_walk == s_cursor + 4 ? g_dict_walk : next;
  if (s_cursor > s_end) s_cursor = s_end;
  g_dict_walk = nullptr;
  g_dict_state = state;
  g_fmt_local = g_fmt_link = 0;
  ++g_io_state.dlink_field_no;
  return e == ERR_GUARD_ARMED ? 0 : e;
}

void make_refs(ValueCell* dn, ValueCell* format, uint16_t extra) {
  dict_make_dataname_ref(dn, static_cast<uint8_t>(g_io_state.dlink_field_no > 255 ? 255 : g_io_state.dlink_field_no),
                         0, 0, 1, 0);
  dict_make_format_ref(format, 0, s_format->number, static_cast<uint16_t>(s_flags | FREF_DATANAME | extra));
}

bool has_field_table() { return s_format->sec_len[FSEC_FIELD_PAIRS] != 0 && s_format->sec[FSEC_FIELD_PAIRS] != nullptr; }

int convert(ValueCell* (*fn)(ValueCell*), const std::string& in, std::string* out) {
  return dict_dlink_convert(fn, s_format->sec[FSEC_FIELD_PAIRS], s_format->sec_len[FSEC_FIELD_PAIRS],
                            g_cur_chan_ctx.terminator, in, out);
}

}  // namespace

int dict_dlink_convert(ValueCell* (*fn)(ValueCell*), const uint8_t* fields, uint32_t fields_len, uint8_t separator,
                       const std::string& in, std::string* out) {
  ValueCell* saved = g_vstack_top;
  ValueCell* t = g_vstack_top - 2;
  if (t < g_vstack_limit) return ERR_MEMORY;
  const uint8_t keep_separator = g_field_separator;
  int32_t e;
  {
    ErrGuard guard;
    val_set_string(&t[1], in.data(), static_cast<uint32_t>(in.size()));
    if (!guard.failed()) val_set_string(&t[0], fields, fields_len);
    if (!guard.failed()) {
      g_vstack_top = t;
      g_field_separator = separator;
      ValueCell* r = fn(t);
      if (!guard.failed()) out->assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    }
    e = guard.result();
  }
  g_field_separator = keep_separator;
  g_vstack_top = saved;
  return e == ERR_GUARD_ARMED ? 0 : e;
}

std::string dict_dlink_fields_text(const std::string& record, uint8_t separator) {
  // Every field was written followed by the separator; the text of the
  // fields ends before the last one (and before any zero padding).
  std::string rec = record;
  if (const size_t z = rec.find('\0'); z != std::string::npos) rec.resize(z);
  if (!rec.empty() && static_cast<uint8_t>(rec.back()) == separator) rec.pop_back();
  return rec;
}

int chan_dlink_items_begin(const uint8_t* record, uint32_t len, bool input) {
  s_format = nullptr;
  s_cursor = s_end = nullptr;
  g_io_state.dlink_field_no = 1;
  LogicalFileEntry* e = dict_logical_by_number(g_cur_chan_dict_id);
  LogicalFileChannelNode* node = e != nullptr ? dict_find_channel_node(e, g_channel_no) : nullptr;
  if (node == nullptr || node->format == nullptr) return ERR_NO_LOGICAL_FILE;
  s_format = node->format;
  // A format without a field table lays its record out by position: its
  // items stay the channel's separated fields.
  if (!has_field_table()) return -1;
  s_flags = static_cast<uint16_t>(FREF_DIRECT | (g_cur_chan_ctx.link_flag_a ? FREF_LOCAL : 0) |
                                  (!g_cur_chan_ctx.link_flag_a && g_cur_chan_ctx.link_flag_b ? FREF_LINK : 0));
  s_cursor = s_format->sec[FSEC_SERVER_B];
  s_end = s_cursor != nullptr ? s_cursor + s_format->sec_len[FSEC_SERVER_B] : nullptr;
  if (!input) return 0;
  // The record read becomes the format's record.
  std::string rec = dict_dlink_fields_text(std::string(reinterpret_cast<const char*>(record), len),
                                           g_cur_chan_ctx.terminator);
  {
    if (int err = convert(bif_rtd, rec, &rec); err != 0) return err;
  }
  ValueCell* saved = g_vstack_top;
  ValueCell* t = g_vstack_top - 2;
  if (t < g_vstack_limit) return ERR_MEMORY;
  int32_t err;
  {
    ErrGuard guard;
    val_set_string(&t[0], rec.data(), static_cast<uint32_t>(rec.size()));
    dict_make_format_ref(&t[1], 0, s_format->number, static_cast<uint16_t>(s_flags | FREF_TARGET));
    g_vstack_top = t;
    if (!guard.failed()) dict_eval_dataname(t);
    err = guard.result();
  }
  g_fmt_local = g_fmt_link = 0;
  g_vstack_top = saved;
  return err == ERR_GUARD_ARMED ? 0 : err;
}

int chan_dlink_next_field(const ValueCell* value) {
  ValueCell* saved = g_vstack_top;
  ValueCell* t = g_vstack_top - 3;
  if (t < g_vstack_limit) return ERR_MEMORY;
  t[0] = *value;
  make_refs(&t[1], &t[2], FREF_TARGET);
  g_vstack_top = t;
  const int e = in_field_walk([t] { dict_eval_dataname(t); });
  g_vstack_top = saved;
  return e;
}

int chan_dlink_input_field(ValueCell* out) {
  ValueCell* saved = g_vstack_top;
  ValueCell* t = g_vstack_top - 2;
  if (t < g_vstack_limit) return ERR_MEMORY;
  make_refs(&t[0], &t[1], 0);
  g_vstack_top = t;
  ValueCell* r = nullptr;
  const int e = in_field_walk([t, &r] { r = dict_fetch_dataname(t); });
  if (e == 0 && r != nullptr) *out = *r;
  g_vstack_top = saved;
  return e;
}

void chan_dlink_skip_field() {
  s_cursor += entry_size();
  ++g_io_state.dlink_field_no;
}

int chan_dlink_items_record(std::string* out) {
  ValueCell* saved = g_vstack_top;
  ValueCell* t = g_vstack_top - 1;
  if (t < g_vstack_limit) return ERR_MEMORY;
  dict_make_format_ref(t, 0, s_format->number, s_flags);
  g_vstack_top = t;
  int32_t e;
  {
    ErrGuard guard;
    ValueCell* r = dict_fetch_dataname(t);
    if (!guard.failed()) out->assign(reinterpret_cast<const char*>(val_string_bytes(r)), val_string_len(r));
    e = guard.result();
  }
  g_fmt_local = g_fmt_link = 0;
  g_vstack_top = saved;
  if (e != ERR_GUARD_ARMED) return e;
  if (has_field_table()) return convert(bif_dtr, *out, out);
  return 0;
}

int chan_dlink_input_record(ValueCell* target) {
  // Only the linked format itself, on a DLINK channel without ALIAS=.
  if (target->kind != VALUE_FORMAT_REF || s_format == nullptr || !g_cur_chan_ctx.link_flag_b) return ERR_LINKED_ITEM;
  const uint16_t flags = dict_ref_flags(target);
  uint8_t block = dict_ref_block(target);
  if (block == 0) {
    const uint8_t local = g_fmt_local, link = g_fmt_link;
    g_fmt_local = (flags & FREF_LOCAL) ? 1 : 0;
    g_fmt_link = !g_fmt_local && (flags & FREF_LINK) ? 1 : 0;
    {
      ErrGuard guard;
      FormatBlock* f = dict_find_format(target);
      if (!guard.failed() && f != nullptr) block = f->number;
    }
    g_fmt_local = local;
    g_fmt_link = link;
  }
  if (block != s_format->number) return ERR_LINKED_ITEM;
  // The record read lies in the link variant's record already.
  const int from = FSEC_RECORD_LINK;
  const int to = (flags & FREF_LOCAL) ? FSEC_RECORD_LOCAL : (flags & FREF_LINK) ? FSEC_RECORD_LINK : FSEC_RECORD_GLOBAL;
  if (to == from) return 0;
  uint8_t* dst = s_format->sec[to];
  const uint8_t* src = s_format->sec[from];
  if (dst == nullptr || src == nullptr) return ERR_LINKED_ITEM;
  const uint32_t n = s_format->sec_len[to] < s_format->sec_len[from] ? s_format->sec_len[to] : s_format->sec_len[from];
  std::memmove(dst, src, n);
  return 0;
}
