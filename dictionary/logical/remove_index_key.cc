// REMOVE with IND= on a dictionary-linked channel whose file has no key:
// the record goes by its number, and the key that the link's I/O and the
// journal see is the one of the format's default record.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/link_files.h"
#include "files/io.h"
#include "interpreter/record_text.h"
#include "values/memory.h"

namespace {

constexpr int ERR_NO_LINK = 13;
constexpr int ERR_MEMORY = 33;

}  // namespace

int dict_remove_index_key(int32_t index) {
  ValueCell ref{};
  val_set_int(&ref, g_cur_chan_ctx.dict_id);
  if (dict_find_logical_file(&ref) == nullptr || g_cur_format == nullptr) return ERR_NO_LINK;
  FormatBlock* b = g_cur_format;
  // The record buffer of the channel's variant: '%' with a local alias,
  // the link's own for DLINK, else the global one.
  const uint8_t keep_local = g_fmt_local, keep_link = g_fmt_link;
  g_fmt_local = g_cur_chan_ctx.link_flag_a;
  g_fmt_link = !g_cur_chan_ctx.link_flag_a && g_cur_chan_ctx.link_flag_b;
  const FormatVariant v = dict_cur_variant();
  dict_format_create(2);
  g_fmt_local = keep_local;
  g_fmt_link = keep_link;
  const uint8_t* rec = b->sec[FSEC_RECORD_GLOBAL + v];
  const uint32_t rec_len = b->sec_len[FSEC_RECORD_GLOBAL + v];
  // The buffer holds the record alone (no header in front of it).
  if (rec == nullptr) return ERR_NO_LINK;
  std::string key;
  const uint8_t* table = b->sec[FSEC_FIELD_PAIRS];
  const uint32_t table_len = b->sec_len[FSEC_FIELD_PAIRS];
  if (table != nullptr && table_len != 0) {
    if (int e = rec_fields_joined(rec, rec_len, table, table_len, g_field_separator, &key);
        e != 0) {
      return e;
    }
  } else {
    key.assign(reinterpret_cast<const char*>(rec), rec_len);
  }
  if (buf_io_reserve(key.size() + 1) != 0) return ERR_MEMORY;
  std::memcpy(g_io_buffer, key.data(), key.size());
  g_io_data_len = static_cast<uint32_t>(key.size());
  g_cur_rec_index = static_cast<uint32_t>(index);
  g_cur_rec_index_hi = 0;
  return 0;
}
