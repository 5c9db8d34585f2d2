// Loading a format from the local dictionary file into the current block.
//
// Every count, width, length and offset read from QKDBD is checked against
// the section that holds it before it is used: a damaged dictionary is
// refused with 169 and never read or written outside a block.
#include <cstring>

#include "dictionary/dataname_internal.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "interpreter/record_text.h"
#include "values/errors.h"
#include "values/memory.h"

namespace {

constexpr uint32_t RECORD_MAX = 65535;  // field offsets are 16-bit

// Set while the language table of a variant in use is read again (mode
// 5): its record and values are not the load's to remove.
bool g_load_keeps_block = false;

// Raises a load error in the form that removes the block being loaded.
void load_error(int n) { dict_error(g_load_keeps_block ? n : -n); }

// A failed access: `missing` for an absent record, 33 when the joined
// record found no room, 169 for a chain that cannot be joined, else the
// status's own error.
bool mapped_error(ErrorFlagWord st, int missing) {
  if (st == 0) return false;
  if ((st & (ERRF_KEY | ERRF_NOT_FOUND | ERRF_END_OF_FILE)) != 0) load_error(missing);
  else if ((st & ERRF_CAPACITY) != 0) load_error(33);
  else if ((st & ERRF_CORRUPT) != 0) load_error(169);
  else load_error(err_flags_to_basic(st));
  return true;
}

// Reads section `letter` part '1' and joins its chain; null (after a
// raised error, or quietly when `optional`) when it is missing or bad.
const uint8_t* read_section(const char* name, uint8_t letter, bool optional, uint32_t* total) {
  uint8_t key[QKDBD_KEY_LEN];
  key[0] = 'F';
  std::memcpy(key + 1, name, FMT_NAME_LEN);
  key[9] = letter;
  key[10] = '1';
  dict_request_key(key, QKDBD_KEY_LEN);
  dict_file_access(3);
  if (g_io_status != 0) {
    if (optional && (g_io_status & (ERRF_KEY | ERRF_END_OF_FILE)) != 0) return nullptr;
    mapped_error(g_io_status, 169);
    return nullptr;
  }
  uint32_t len;
  const uint8_t* d = dict_record_data(&len);
  if (len < QKDBD_SECTION_HEAD || d[0] != 0xFF || d[1] != 0xFF || d[QKS_KIND] != 'F' || d[QKS_LETTER] != letter ||
      qk_get16(d + QKS_TOTAL) != len) {
    load_error(169);
    return nullptr;
  }
  *total = len;
  return d;
}

// A copy of n bytes as a section of the block; false after 33.
bool take_section(FormatBlock* b, int s, const uint8_t* from, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(mem_alloc(n == 0 ? 1 : n));
  if (p == nullptr) {
    load_error(33);
    return false;
  }
  std::memcpy(p, from, n);
  b->sec[s] = p;
  b->sec_len[s] = n;
  return true;
}

// A table section: width at 15, count at 16 (attributes only), entries
// from 17. The count is the block's for the names.
bool take_table(FormatBlock* b, int s, const uint8_t* d, uint32_t total, int min_width, bool with_count) {
  if (total < QKS_TABLE) {
    load_error(169);
    return false;
  }
  const uint32_t width = d[QKS_WIDTH];
  const uint32_t count = with_count ? d[QKS_COUNT] : b->count;
  if (width < static_cast<uint32_t>(min_width) || QKS_TABLE + count * width > total) {
    load_error(169);
    return false;
  }
  if (with_count) {
    b->count = static_cast<uint8_t>(count);
    b->attr_width = static_cast<uint8_t>(width);
  } else if (s == FSEC_NAMES) {
    b->name_width = static_cast<uint8_t>(width);
  } else {
    b->lang_width = static_cast<uint8_t>(width);
  }
  return take_section(b, s, d + QKS_TABLE, count * width);
}

// Every list inside section 4 and every item inside its list.
bool item_lists_sound(FormatBlock* b) {
  const uint32_t n = b->sec_len[FSEC_ITEM_LISTS];
  const uint8_t* s = b->sec[FSEC_ITEM_LISTS];
  uint32_t off = 0;
  for (int k = 0; k < FMT_ITEM_LISTS; ++k) {
    if (off + 2 > n) {
      // Missing trailing lists read as empty.
      for (int j = k; j < FMT_ITEM_LISTS; ++j) b->item_off[j] = static_cast<uint16_t>(n);
      return n < 2 ? n == 0 : true;
    }
    b->item_off[k] = static_cast<uint16_t>(off);
    const uint32_t len = qk_get16(s + off);
    if (off + 2 + len > n) return false;
    const uint8_t* p = s + off + 2;
    for (uint32_t i = 0; i < len;) {
      if (k == 0 && p[i] == 0xFE) {
        if (i + 5 > len) return false;
        i += 5;
      } else if (k == 3) {
        if (i + 3 > len || i + 3 + p[i + 2] > len) return false;
        i += 3u + p[i + 2];
      } else if (p[i] == 0xFF) {
        if (i + 3 > len || i + 3 + p[i + 2] > len) return false;
        i += 3u + p[i + 2];
      } else {
        ++i;
      }
    }
    off += 2 + len;
    if (off > 0xFFFF) return false;
  }
  return true;
}

}  // namespace

// The language letter chosen by QKSV: the first character of its
// LANGUAGE-SUFFIX value plus 4, when QKSV is included by a program in its
// global variant and has that data name; else 0. Reads no dictionary.
uint8_t dict_language_letter() {
  // A data server loads in the language its client asks for.
  if (g_files_server_profile) return g_srv_dict_request.language;
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* b = g_format_table[i];
    if (std::memcmp(b->name, "QKSV    ", FMT_NAME_LEN) != 0) continue;
    if (dict_variant_released(b, FVAR_GLOBAL) || (b->users & FUSE_GLOBAL_PROGRAM) == 0) return 0;
    const int n = dict_find_dataname_quietly(b, "LANGUAGE-SUFFIX");
    if (n == 0) return 0;
    const uint8_t* a = dict_attr_of(b, static_cast<uint32_t>(n));
    const uint32_t at = dict_attr_start(a);
    const uint8_t* rec = b->sec[FSEC_RECORD_GLOBAL];
    if (rec == nullptr || at == 0 || a[0] == 0 || at > b->sec_len[FSEC_RECORD_GLOBAL]) return 0;
    return static_cast<uint8_t>(rec[at - 1] + 4);
  }
  return 0;
}

namespace {

// Step 10: the current variant's language table, read by the letter QKSV
// chooses, else the first section from letter '5' on. A letter of the
// format's own attribute, item-lists or names section is never taken for
// a language table. False after a raised error.
bool read_language(FormatBlock* b, const char* name, const uint8_t own[3]) {
  const uint8_t letter = dict_language_letter();
  if (letter == 0) return true;
  uint32_t total;
  const uint8_t* d = read_section(name, letter, true, &total);
  uint8_t found = letter;
  if (d == nullptr) {
    if (g_io_status != 0 && (g_io_status & (ERRF_KEY | ERRF_END_OF_FILE | ERRF_NOT_FOUND)) == 0) {
      mapped_error(g_io_status, 169);
      return false;
    }
    uint8_t key[QKDBD_KEY_LEN - 1];
    key[0] = 'F';
    std::memcpy(key + 1, name, FMT_NAME_LEN);
    key[9] = '5';
    dict_request_key(key, sizeof key);
    dict_file_access(4);
    if (g_io_status != 0) {
      if ((g_io_status & (ERRF_KEY | ERRF_END_OF_FILE | ERRF_NOT_FOUND)) != 0) return true;
      mapped_error(g_io_status, 169);
      return false;
    }
    uint32_t len;
    d = dict_record_data(&len);
    found = len > QKS_LETTER ? d[QKS_LETTER] : 0;
    if (found == own[0] || found == own[1] || found == own[2]) return true;
    if (len < QKDBD_SECTION_HEAD || d[0] != 0xFF || d[1] != 0xFF || d[QKS_KIND] != 'F' ||
        qk_get16(d + QKS_TOTAL) != len) {
      load_error(169);
      return false;
    }
    total = len;
  }
  const FormatVariant v = dict_cur_variant();
  if (!take_table(b, FSEC_LANGUAGE_GLOBAL + v, d, total, 1, false)) return false;
  b->lang_flag[v] = static_cast<uint8_t>(found - 4);
  return true;
}

// Step 11's field-pair table through PRA('s walk: the attribute table,
// its width and item list 0 without its count. An empty result leaves no
// table and a count of 0.
bool build_field_pairs(FormatBlock* b) {
  b->pair_count = 0;
  if (b->sec_len[FSEC_ATTRIBUTES] == 0) return true;
  const uint8_t* occ = nullptr;
  uint32_t occ_len = 0;
  if (!dict_item_list(b, 0, &occ, &occ_len)) {
    occ = nullptr;
    occ_len = 0;
  }
  std::string out;
  const int e = rec_field_positions(b->sec[FSEC_ATTRIBUTES], b->sec_len[FSEC_ATTRIBUTES], b->attr_width, occ,
                                    occ_len, &out);
  if (e != 0) {
    load_error(e);
    return false;
  }
  b->pair_count = 0;
  if (out.empty()) return true;
  if (out.size() / 4 > 255) {
    load_error(169);
    return false;
  }
  if (!take_section(b, FSEC_FIELD_PAIRS, reinterpret_cast<const uint8_t*>(out.data()),
                    static_cast<uint32_t>(out.size())))
    return false;
  b->pair_count = static_cast<uint8_t>(out.size() / 4);
  return true;
}

}  // namespace

// A load stamp counts as later than the change stamp only past the end of
// the change's second: the change text has whole seconds and stands for
// the start of its second, which lasts 11.57 millionths of a day.
bool dict_loaded_after_change(const FormatBlock* b) {
  return b->stamp_day > g_def_change_day ||
         (b->stamp_day == g_def_change_day && b->stamp_millionths > g_def_change_millionths + 12);
}

// Step 11: the record length of the current variant, and its buffer.
bool dict_alloc_record(FormatBlock* b) {
  uint64_t len = 0;
  b->flagged_count = 0;
  for (uint32_t n = 1; n <= b->count; ++n) {
    const uint8_t* a = dict_attr_of(b, n);
    const DnAttr d = dict_attr_decode(a);
    if (n == 1) {
      b->data_start = (a[4] & 0x40) == 0 && d.start > 0 ? static_cast<uint16_t>(d.start - 1) : 0;
      len = b->data_start;
    }
    if (a[4] & 0x40) ++b->flagged_count;
    uint64_t occurrences = 1;
    if (d.occurs) {
      const int c = dict_occurrences_of(b, n);
      if (c < 0) {
        load_error(169);
        return false;
      }
      occurrences = static_cast<uint64_t>(c);
    }
    len += static_cast<uint64_t>(d.length) * occurrences;
  }
  if (len > RECORD_MAX) {
    load_error(169);
    return false;
  }
  const int s = FSEC_RECORD_GLOBAL + dict_cur_variant();
  if (b->sec[s] != nullptr) mem_free(b->sec[s]);
  b->sec[s] = static_cast<uint8_t*>(mem_alloc(len == 0 ? 1 : static_cast<size_t>(len)));
  if (b->sec[s] == nullptr) {
    b->sec_len[s] = 0;
    load_error(33);
    return false;
  }
  b->sec_len[s] = static_cast<uint32_t>(len);
  return true;
}

void dict_read_format(ValueCell* reference, int mode) {
  g_load_keeps_block = mode == 5;
  FormatBlock* b = g_cur_format;
  if (b == nullptr || reference->kind != VALUE_STRING) {
    load_error(161);
    return;
  }
  dict_file_access(1);
  if (g_io_status != 0) {
    mapped_error(g_io_status, 168);
    return;
  }
  if (g_qkdbd_server != 0) {
    // Definitions held by a data server arrive in one reply.
    g_fmt_server_disk = static_cast<uint32_t>(g_qkdbd_server - 1);
    dict_file_access(2);
    dict_load_format_remote(reference, mode);
    return;
  }
  // Step 3: the main record, key 'F' and the name without its prefix.
  const uint8_t* t = val_string_bytes(reference);
  uint32_t tl = val_string_len(reference);
  if (tl > 0 && (t[0] == '#' || t[0] == '%' || t[0] == '&')) {
    ++t;
    --tl;
  }
  char name[FMT_NAME_LEN];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, t, tl < FMT_NAME_LEN ? tl : FMT_NAME_LEN);
  uint8_t key[QKDBD_NAME_KEY_LEN];
  key[0] = 'F';
  std::memcpy(key + 1, name, FMT_NAME_LEN);
  dict_request_key(key, QKDBD_NAME_KEY_LEN);
  dict_file_access(3);
  if (mapped_error(g_io_status, 161)) return;
  uint32_t mlen;
  const uint8_t* m = dict_record_data(&mlen);
  if (mlen < QKM_MIN_LEN) {
    load_error(169);
    return;
  }
  std::memcpy(b->name, name, FMT_NAME_LEN);
  b->main_byte = m[QKM_MAIN_BYTE];
  b->main_word = static_cast<int16_t>(qk_get16(m + QKM_MAIN_WORD));
  const uint8_t pair_marker = m[QKM_PAIR_MARKER];
  const uint8_t letters[3] = {m[QKM_ATTR_LETTER], m[QKM_ITEMS_LETTER], m[QKM_NAMES_LETTER]};
  const uint8_t language = m[QKM_LANGUAGE];
  const FormatVariant v = dict_cur_variant();
  if ((mode == 5 || mode == 7) && g_files_server_profile) {
    // A data server checks its client's copy by the client's stamps (equal
    // stamps count as changed); a changed format goes back whole and
    // flagged, an unchanged one with its language table read again, as
    // does a further variant of a format already flagged.
    bool changed = false;
    if ((b->users & FUSE_REPLACING) == 0 && !g_srv_dict_request.reload) {
      dict_stamp_from_text();
      b->stamp_day = g_srv_dict_request.stamp_day;
      b->stamp_millionths = g_srv_dict_request.stamp_millionths;
      changed = g_def_change_day > b->stamp_day ||
                (g_def_change_day == b->stamp_day && g_def_change_millionths >= b->stamp_millionths);
    }
    if (changed) {
      b->users = static_cast<uint8_t>(b->users | FUSE_REPLACING);
      mode = 0;
    } else {
      if (b->sec[FSEC_LANGUAGE_GLOBAL + v] != nullptr) mem_free(b->sec[FSEC_LANGUAGE_GLOBAL + v]);
      b->sec[FSEC_LANGUAGE_GLOBAL + v] = nullptr;
      b->sec_len[FSEC_LANGUAGE_GLOBAL + v] = 0;
      b->lang_flag[v] = 0;
      if (language != ' ') {
        // The language table has one entry per data name: a block loaded
        // for this check alone takes the count from the attribute section.
        uint32_t total;
        const uint8_t* d = read_section(name, letters[0], false, &total);
        if (d == nullptr) return;
        if (b->count == 0 && total > QKS_COUNT) b->count = d[QKS_COUNT];
        if (!read_language(b, name, letters)) return;
      }
      dict_file_access(2);
      // A block loaded for this check alone is in use like any load.
      if (mode == 7 || dict_variant_released(b, v)) dict_set_format_type(1);
      return;
    }
  }
  if (mode == 5 || mode == 7) {
    // A further variant, or the language table again: the block keeps its
    // tables and its field-pair count.
    if (b->lang_flag[FVAR_GLOBAL] != 0 || language != ' ') {
      dict_stamp_from_text();
      // The refresh's own include of a further variant reads the block it
      // has just loaded: never compared again.
      if (!g_fmt_refreshing && !dict_loaded_after_change(b)) {
        // The refresh includes the new definition, which opens QKDBD on
        // the internal channel again.
        dict_file_access(2);
        const int e = dict_refresh_format();
        if (e != 0) dict_error(e);
        return;
      }
      if (b->sec[FSEC_LANGUAGE_GLOBAL + v] != nullptr) mem_free(b->sec[FSEC_LANGUAGE_GLOBAL + v]);
      b->sec[FSEC_LANGUAGE_GLOBAL + v] = nullptr;
      b->sec_len[FSEC_LANGUAGE_GLOBAL + v] = 0;
      b->lang_flag[v] = 0;
      if (language != ' ' && !read_language(b, name, letters)) return;
    }
    dict_file_access(2);
    if (mode == 5) return;  // the record and its state stay as they are
    if (!dict_alloc_record(b)) return;
    dict_set_format_type(1);
    return;
  }
  b->y_flag = m[QKM_Y_FLAG] == 'Y' ? 1 : 0;
  b->pair_count = 0;
  if (!dict_now_stamp(&b->stamp_day, &b->stamp_millionths)) {
    load_error(103);
    return;
  }
  uint32_t total;
  const uint8_t* d = read_section(name, letters[0], false, &total);
  if (d == nullptr || !take_table(b, FSEC_ATTRIBUTES, d, total, FMT_ATTR_MIN, true)) return;
  if (letters[1] != ' ') {
    d = read_section(name, letters[1], true, &total);
    if (d != nullptr) {
      if (!take_section(b, FSEC_ITEM_LISTS, d + QKDBD_SECTION_HEAD, total - QKDBD_SECTION_HEAD)) return;
      if (!item_lists_sound(b)) {
        load_error(169);
        return;
      }
    } else if (g_io_status != 0 && (g_io_status & (ERRF_KEY | ERRF_END_OF_FILE)) == 0) {
      return;
    }
  }
  d = read_section(name, letters[2], false, &total);
  if (d == nullptr || !take_table(b, FSEC_NAMES, d, total, FMT_DATANAME_LEN, false)) return;
  if (language != ' ' && !read_language(b, name, letters)) return;
  if (!dict_alloc_record(b)) return;
  if (pair_marker != 0 && !build_field_pairs(b)) return;
  dict_file_access(2);
  dict_set_format_type(1);
}
