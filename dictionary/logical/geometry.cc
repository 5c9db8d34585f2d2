// The physical geometry of a logical file (key and record lengths of its
// files, the default second-file names), the field-position table T4 of
// delimited files, the data-name map T3 and the format's field groups.
#include <cstring>
#include <vector>

#include "dictionary/logical/logical_file.h"
#include "values/memory.h"

namespace {

constexpr int ERR_MEMORY = 33;
constexpr int ERR_FORMAT_CORRUPT = 169;
constexpr int ERR_BAD_KEY_LAYOUT = 174;
constexpr uint8_t ATTR_FIELD_END = 0x01;
constexpr uint8_t ATTR_OCCURS = 0x10;

const FormatBlock* node_format() {
  const LogicalFileChannelNode* node = g_cur_logical_file->cached_node;
  return node != nullptr ? node->format : nullptr;
}

// Occurrences of data name n (0 without them) and whether they repeat as
// fields of their own: item list 0 holds {FE, number, BE16 count, 'Y'/'N'}.
// An item that has occurrences but no whole entry is a damaged format.
uint32_t occurrences(const FormatBlock* f, uint32_t n, const uint8_t* a, bool* repeated) {
  *repeated = false;
  if ((a[4] & ATTR_OCCURS) == 0) return 0;
  const uint8_t* p;
  uint32_t len;
  if (dict_item_list(f, 0, &p, &len)) {
    for (uint32_t i = 0; i < len;) {
      if (p[i] != 0xFE) {
        ++i;
        continue;
      }
      if (i + 5 > len) break;
      if (p[i + 1] == n) {
        *repeated = p[i + 4] == 'Y';
        return static_cast<uint32_t>(p[i + 2] << 8 | p[i + 3]);
      }
      i += 5;
    }
  }
  dict_error(ERR_FORMAT_CORRUPT);
  return 0;
}

// A sort-file key holds the key number, the secondary value and the
// record's identity; one that cannot be a key refuses the layout.
uint8_t sort_key_length(uint32_t n) {
  if (n > 255) dict_error(ERR_BAD_KEY_LAYOUT);
  return static_cast<uint8_t>(n);
}

uint8_t* copy_out(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  uint8_t* p = static_cast<uint8_t*>(mem_alloc(bytes.size()));
  if (p == nullptr) dict_error(ERR_MEMORY);
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

void set_table(LogicalFileEntry* e, int t, const std::vector<uint8_t>& bytes) {
  uint8_t* p = copy_out(bytes);
  mem_free(e->table[t]);
  e->table[t] = p;
  e->table_len[t] = static_cast<uint32_t>(bytes.size());
}

// The data-file name with `tail` added, before a final '@' when it has one.
void derive_name(LogicalFileNames* names, int slot, char* field, const char* tail) {
  const size_t tail_len = std::strlen(tail);
  size_t len = names->name_len[0];
  if (len + tail_len > LF_NAME_FIELD) return;  // no room: the name stays undefined
  std::memset(field, ' ', LF_NAME_FIELD);
  const bool at_end = len > 0 && names->data_file[len - 1] == '@';
  if (at_end) --len;
  std::memcpy(field, names->data_file, len);
  std::memcpy(field + len, tail, tail_len);
  if (at_end) field[len + tail_len] = '@';
  names->name_len[slot] = static_cast<uint8_t>(len + tail_len + (at_end ? 1 : 0));
}

}  // namespace

void dict_logical_file_geometry() {
  LogicalFileEntry* e = g_cur_logical_file;
  const FormatBlock* f = node_format();
  // Every variant's buffer has the record's length; a logical file may use
  // any of them.
  uint32_t rec_len = 0;
  for (int v = FSEC_RECORD_GLOBAL; f != nullptr && v <= FSEC_RECORD_LINK && rec_len == 0; ++v) rec_len = f->sec_len[v];
  const uint32_t start = f != nullptr ? f->data_start : 0;
  uint32_t data_rec_len = rec_len;
  e->data_key_len = e->primary_len;
  if (f != nullptr && f->y_flag) {
    // Four more key bytes; the record keeps room for its header.
    e->data_key_len = static_cast<uint8_t>(e->primary_len + 4 > 255 ? 255 : e->primary_len + 4);
    if (data_rec_len < 64) data_rec_len = 64;
  }
  if (e->type_letter == 'I' && e->primary_len == 0) {
    data_rec_len = data_rec_len > start ? data_rec_len - start : 0;
    if (e->file_size == 0) e->file_size = 300;
    if (e->key_count == 0) {
      e->sort_key_len = 0;
    } else if (e->sort_key_len == 0) {
      e->sort_key_len = sort_key_length(start + e->max_secondary_len + 1);
    }
  } else if (e->type_letter == 'I') {
    if (data_rec_len == e->primary_len) data_rec_len = 0;
    else if (data_rec_len != 0 && data_rec_len < 6 && e->file_size == 0) data_rec_len = 6;
    if (e->key_count < 2) {
      e->sort_key_len = 0;
    } else if (e->sort_key_len == 0) {
      e->sort_key_len = sort_key_length(static_cast<uint32_t>(e->max_secondary_len) + e->primary_len + 1);
    }
  } else if (e->type_letter == 'M' && e->fixed_flag && f != nullptr) {
    std::vector<uint8_t> t4;
    uint32_t field = 1, position = 1;
    for (uint32_t n = 1; n <= f->count; ++n) {
      const uint8_t* a = dict_attr_of(f, n);
      if (a == nullptr) break;
      t4.insert(t4.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(field), static_cast<uint8_t>(position >> 8),
                           static_cast<uint8_t>(position)});
      bool repeated;
      const uint32_t count = occurrences(f, n, a, &repeated);
      if ((a[1] & ATTR_FIELD_END) != 0 || (repeated && count != 0)) {
        ++field;
        position = 1;
      } else {
        position += !repeated && count != 0 ? count * a[0] : a[0];
      }
      if (repeated && count > 1) field += count - 1;
    }
    set_table(e, LF_T4_FIELDS, t4);
  }
  e->data_rec_len = static_cast<uint16_t>(data_rec_len > 0xFFFF ? 0xFFFF : data_rec_len);
  if (e->cached_node != nullptr) dict_default_second_names(e, e->cached_node);
  e->geometry_done = 1;
}

void dict_default_second_names(const LogicalFileEntry* e, LogicalFileChannelNode* node) {
  const FormatBlock* f = node->format;
  LogicalFileNames* n = &node->names;
  if (e->type_letter == 'I' && e->sort_key_len != 0 && n->name_len[1] == 0) derive_name(n, 1, n->sort_file, "sk");
  if ((e->type_letter == 'M' || e->type_letter == 'T') && f != nullptr && f->y_flag && n->name_len[2] == 0) {
    derive_name(n, 2, n->text_file, ".TXT");
  }
}

void dict_build_field_groups() {
  LogicalFileChannelNode* node = g_cur_logical_file->cached_node;
  FormatBlock* f = node != nullptr ? node->format : nullptr;
  if (f == nullptr) return;
  if (f->count != 0 && f->sec[FSEC_ITEM_LISTS] == nullptr) dict_error(ERR_FORMAT_CORRUPT);
  std::vector<uint8_t> groups;
  uint32_t open = 0;
  for (uint32_t i = 1; i <= f->count; ++i) {
    const uint8_t* a = dict_attr_of(f, i);
    if (a == nullptr) dict_error(ERR_FORMAT_CORRUPT);
    if (open == 0) open = i;
    bool repeated;
    const uint32_t count = occurrences(f, i, a, &repeated);
    if (repeated && count != 0) {
      for (uint32_t j = 1; j <= count; ++j) {
        groups.insert(groups.end(), {static_cast<uint8_t>(open), static_cast<uint8_t>(i)});
        if (open == i) groups.insert(groups.end(), {static_cast<uint8_t>(j >> 8), static_cast<uint8_t>(j)});
        open = i;
      }
      open = 0;
    } else if ((a[1] & ATTR_FIELD_END) != 0) {
      groups.insert(groups.end(), {static_cast<uint8_t>(open == i ? 0 : open), static_cast<uint8_t>(i)});
      open = 0;
    }
  }
  if (open != 0) {
    groups.insert(groups.end(), {static_cast<uint8_t>(open == f->count ? 0 : open), static_cast<uint8_t>(f->count)});
  }
  uint8_t* p = copy_out(groups);
  mem_free(f->sec[FSEC_SERVER_B]);
  f->sec[FSEC_SERVER_B] = p;
  f->sec_len[FSEC_SERVER_B] = static_cast<uint32_t>(groups.size());
}

void dict_build_dataname_map() {
  LogicalFileEntry* e = g_cur_logical_file;
  const FormatBlock* f = node_format();
  if (f == nullptr) return;
  if (f->count != 0 && f->sec[FSEC_ITEM_LISTS] == nullptr) dict_error(ERR_FORMAT_CORRUPT);
  std::vector<uint8_t> map;
  for (uint32_t n = 1; n <= f->count; ++n) {
    const uint8_t* a = dict_attr_of(f, n);
    if (a == nullptr) dict_error(ERR_FORMAT_CORRUPT);
    bool repeated;
    const uint32_t count = occurrences(f, n, a, &repeated);
    map.insert(map.end(), count == 0 ? 1 : count, static_cast<uint8_t>(n));
  }
  set_table(e, LF_T3_NAME_MAP, map);
}
