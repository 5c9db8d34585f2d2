// What the channel information built-ins read of a channel's logical file
// (see dictionary.h): XFD( selector 4 of a channel opened through a
// dictionary link, and the logical-file name that FID(, XFD( 6 and UNT(
// show for files of foreign-server and ODBC disks.
#include <algorithm>
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/logical/logical_file.h"
#include "files/files.h"

namespace {

constexpr uint32_t FIXED_PART = 79;

void put_name(uint8_t* out, uint32_t* at, const OpenFileState* s) {
  const uint32_t n = s != nullptr ? std::min<uint32_t>(s->name_len, OFS_NAME_MAX) : 0;
  out[(*at)++] = static_cast<uint8_t>(n);
  if (n != 0) std::memcpy(out + *at, s->name, n);
  *at += n;
}

}  // namespace

uint32_t dict_link_description(uint8_t* out) {
  const ChannelContext& c = g_cur_chan_ctx;
  const LogicalFileEntry* e = dict_logical_by_number(c.dict_id);
  std::memset(out, ' ', FIXED_PART);
  out[0] = c.dlink ? 'D' : 'L';
  const uint8_t options[6] = {c.dlink_text, c.link_create, c.opt_alias, c.opt_data_file, c.opt_sort_file,
                              c.opt_text_file};
  const char letters[] = "TCADST";
  for (int i = 0; i < 6; ++i) {
    if (options[i]) out[1 + i] = static_cast<uint8_t>(letters[i]);
  }
  // The variant of the logical file's format: '%' for an ALIAS= naming a
  // '%' format, '&' for the link variant a DLINK without ALIAS= uses.
  out[24] = c.link_flag_a ? '%' : c.link_flag_b ? '&' : '#';
  std::memset(out + 68, 0, FIXED_PART - 68);
  if (e != nullptr) {
    const LogicalFileChannelNode* node = dict_find_channel_node(const_cast<LogicalFileEntry*>(e), g_channel_no);
    const LogicalFileNames& names = node != nullptr ? node->names : e->names;
    std::memcpy(out + 16, e->logical_name, 8);
    std::memcpy(out + 25, names.format_name, 8);
    std::memcpy(out + 49, e->name_c, 8);
    std::memcpy(out + 57, e->link_program, 8);
    std::memcpy(out + 65, e->server_name, 2);
    out[67] = e->type_letter;
    out[68] = e->fixed_flag;
    out[69] = static_cast<uint8_t>(e->data_rec_len >> 8);
    out[70] = static_cast<uint8_t>(e->data_rec_len);
    for (int i = 0; i < 4; ++i) out[71 + i] = static_cast<uint8_t>(e->file_size >> (24 - 8 * i));
    // The key geometry as the definition stores it: primary and sort key
    // lengths, then the key count before the longest secondary key.
    out[75] = e->primary_len;
    out[76] = e->sort_key_len;
    out[77] = e->key_count;
    out[78] = e->max_secondary_len;
  }
  uint32_t at = FIXED_PART;
  put_name(out, &at, g_cur_file);
  const bool second = c.dlink && g_cur_chan_ext_name != nullptr;
  if (second && c.link_indexed) {
    put_name(out, &at, g_cur_chan_ext_name);
    out[at++] = 0;
  } else if (second && e != nullptr && e->key_count != 0 && (e->type_letter == 'M' || e->type_letter == 'T')) {
    out[at++] = 0;
    put_name(out, &at, g_cur_chan_ext_name);
  } else {
    out[at++] = 0;
    out[at++] = 0;
  }
  // The format's description text is not kept with an included format:
  // an empty one.
  out[at++] = 0;
  return at;
}

uint32_t dict_logical_name(uint16_t number, char* out) {
  const LogicalFileEntry* e = dict_logical_by_number(number);
  if (e == nullptr || e->kind != 2) return 0;
  uint32_t n = 0;
  while (n < sizeof e->logical_name && e->logical_name[n] != ' ' && e->logical_name[n] != 0) ++n;
  std::memcpy(out, e->logical_name, n);
  return n;
}
