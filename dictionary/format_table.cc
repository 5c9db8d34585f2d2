// The format table: allocation, growth, variant states, release and drop.
#include <cstring>
#include <initializer_list>

#include "dictionary/format_table.h"
#include "values/errors.h"
#include "values/memory.h"

// Keeps the table of format blocks and the state of each block's global, local and link variants.
// The first allocation builds a starting set in one piece; after that a free block is reused or
// one more is appended, up to the table's limit. Most functions act on g_cur_format and on the
// variant chosen by g_fmt_local and g_fmt_link, so callers set these first. Releasing empties a
// block but keeps it in the table, so block numbers stay valid as table index plus one.
FormatBlock* g_format_table[FMT_TABLE_MAX];
uint32_t g_format_blocks = 0;
uint32_t g_formats_in_use = 0;

namespace {

// The name is blank-filled rather than zeroed, in the same form that a release leaves it.
void clear_block(FormatBlock* b, uint8_t number, uint8_t last) {
  std::memset(b, 0, sizeof *b);
  b->number = number;
  b->last = last;
  std::memset(b->name, ' ', FMT_NAME_LEN);
}

// Clearing pointer and length together makes a second call on the same section harmless.
void free_section(FormatBlock* b, int s) {
  if (b->sec[s] != nullptr) mem_free(b->sec[s]);
  b->sec[s] = nullptr;
  b->sec_len[s] = 0;
}

}  // namespace

bool dict_format_table_init() {
  auto* first = static_cast<FormatBlock*>(mem_alloc(FMT_TABLE_START * sizeof(FormatBlock)));
  if (first == nullptr) return false;
  std::memset(g_format_table, 0, sizeof g_format_table);
  for (int i = 0; i < FMT_TABLE_START; ++i) {
    g_format_table[i] = first + i;
    clear_block(first + i, static_cast<uint8_t>(i + 1), 0);
  }
  // Only block 1 counts as in use at first, so it alone carries the end mark; the others wait for
  // dict_append_format.
  first->last = 1;
  g_format_blocks = FMT_TABLE_START;
  g_formats_in_use = 1;
  g_cur_format = nullptr;
  g_cur_format_no = 0;
  return true;
}

// Frees nothing itself; with the in-use count at 0, the next dict_alloc_format builds a new table.
void dict_format_table_reset() {
  std::memset(g_format_table, 0, sizeof g_format_table);
  g_format_blocks = 0;
  g_formats_in_use = 0;
  g_cur_format = nullptr;
  g_cur_format_no = 0;
}

// The caller must have checked g_formats_in_use against FMT_TABLE_MAX, as dict_alloc_format does.
void dict_append_format() {
  FormatBlock* old_last = g_formats_in_use > 0 ? g_format_table[g_formats_in_use - 1] : nullptr;
  const uint32_t n = g_formats_in_use + 1;
  if (n > g_format_blocks) {
    // One more block of its own: the blocks already handed out never move.
    auto* b = static_cast<FormatBlock*>(mem_alloc(sizeof(FormatBlock)));
    if (b == nullptr) {
      dict_error(33);
      return;
    }
    g_format_table[n - 1] = b;
    ++g_format_blocks;
  }
  FormatBlock* b = g_format_table[n - 1];
  clear_block(b, static_cast<uint8_t>(n), 1);
  // The end mark moves only once the new block exists, so a failed allocation leaves the old last
  // block marked.
  if (old_last != nullptr) old_last->last = 0;
  g_formats_in_use = n;
  g_cur_format = b;
  g_cur_format_no = b->number;
}

void dict_alloc_format() {
  if (g_formats_in_use == 0 && !dict_format_table_init()) {
    dict_error(33);
    return;
  }
  // A reused block does not pass through clear_block, so it keeps its number and end mark.
  for (uint32_t i = 0; i < g_formats_in_use; ++i) {
    FormatBlock* b = g_format_table[i];
    if (dict_state_free(b->state[FVAR_GLOBAL])) {
      g_cur_format = b;
      g_cur_format_no = b->number;
      return;
    }
  }
  if (g_formats_in_use >= FMT_TABLE_MAX) {
    dict_error(37);
    return;
  }
  dict_append_format();
}

void dict_set_format_type(uint8_t state) {
  FormatBlock* b = g_cur_format;
  if (b == nullptr) return;
  b->state[dict_cur_variant()] = state;
  // When the global variant itself is not loaded, its state tells which others are: 6 local, 7
  // link, 8 both. Setting the local variant to 3 while global is 4 and link is free turns global
  // into 6.
  uint8_t& g = b->state[FVAR_GLOBAL];
  if (g == 0 || g == 4 || (g >= 6 && g <= 8)) {
    const bool local = !dict_state_free(b->state[FVAR_LOCAL]);
    const bool link = !dict_state_free(b->state[FVAR_LINK]);
    if (local && link) g = 8;
    else if (local) g = 6;
    else if (link) g = 7;
  }
}

// Callers resume with the last block's number plus one. Kinds 1 and 2 pass over states 2 and 3,
// which initialising and defaulting would set again; kind 3 wants blocks the program still uses.
FormatBlock* dict_next_format_of_kind(uint32_t start, int kind) {
  g_cur_format = nullptr;
  g_cur_format_no = 0;
  g_cur_dataname = nullptr;
  g_dataname_index = 0;
  g_dict_state = 0;
  g_dict_assigning = 0;
  g_fmt_copy_count = 0;
  const FormatVariant v = dict_cur_variant();
  // A start of 0 is raised to 1 because the index n - 1 would wrap.
  for (uint32_t n = start < 1 ? 1 : start; n <= g_formats_in_use; ++n) {
    FormatBlock* b = g_format_table[n - 1];
    const uint8_t s = b->state[v];
    bool match = false;
    switch (kind) {
      case 1: match = !(s == 0 || s == 2 || s == 4 || (s >= 6 && s <= 8)); break;
      case 2: match = !(s == 0 || s == 3 || s == 4 || (s >= 6 && s <= 8)); break;
      case 3: match = !dict_state_free(s) && (b->users & dict_program_bit(v)) != 0; break;
      default: break;
    }
    if (match) {
      g_cur_format = b;
      g_cur_format_no = b->number;
      return b;
    }
  }
  return nullptr;
}

void dict_format_release_buffers() {
  FormatBlock* b = g_cur_format;
  if (b == nullptr) return;
  const FormatVariant v = dict_cur_variant();
  free_section(b, FSEC_RECORD_GLOBAL + v);
  free_section(b, FSEC_LANGUAGE_GLOBAL + v);
  if (v == FVAR_LINK) b->lang_flag[FVAR_LINK] = 0;
  for (int s : {3, 4, 5, 9, 10, 11}) free_section(b, s);
  std::memset(b->item_off, 0, sizeof b->item_off);
  b->alias = b->count = b->attr_width = b->name_width = b->lang_width = 0;
  b->reserved = b->main_byte = b->flagged_count = b->pair_count = 0;
  b->lang_flag[FVAR_GLOBAL] = b->lang_flag[FVAR_LOCAL] = 0;
  b->y_flag = 0;
  b->data_start = 0;
  b->main_word = 0;
  b->stamp_day = b->stamp_millionths = 0;
  std::memset(b->name, ' ', FMT_NAME_LEN);
  // All three variants are marked released at once, which is why callers first check that no user
  // bit is left.
  b->state[0] = b->state[1] = b->state[2] = 4;
}

void dict_format_drop_variant() {
  FormatBlock* b = g_cur_format;
  if (b == nullptr) return;
  const FormatVariant v = dict_cur_variant();
  free_section(b, FSEC_RECORD_GLOBAL + v);
  free_section(b, FSEC_LANGUAGE_GLOBAL + v);
  b->lang_flag[v] = 0;
  // Dropping the global variant while a local one is live writes 4 here, which then becomes 6.
  dict_set_format_type(4);
}

void dict_format_release_or_drop() {
  if (g_cur_format == nullptr) return;
  // Only the low seven user bits count as uses; bit 0x80 alone does not keep the buffers.
  if ((g_cur_format->users & 0x7F) == 0) dict_format_release_buffers();
  else dict_format_drop_variant();
}

// On false the outputs stay untouched, so callers preset the length or test the result.
bool dict_item_list(const FormatBlock* b, int k, const uint8_t** items, uint32_t* length) {
  const uint8_t* s = b->sec[FSEC_ITEM_LISTS];
  if (s == nullptr || k < 0 || k >= FMT_ITEM_LISTS) return false;
  const uint32_t off = b->item_off[k];
  // The load checked every list against the section; stay inside anyway.
  if (off + 2u > b->sec_len[FSEC_ITEM_LISTS]) return false;
  // The length is big-endian and excludes its own two bytes: at offset 10, bytes 00 05 need a
  // section of at least 17 bytes.
  const uint32_t n = static_cast<uint32_t>(s[off] << 8 | s[off + 1]);
  if (off + 2u + n > b->sec_len[FSEC_ITEM_LISTS]) return false;
  *items = s + off + 2;
  *length = n;
  return true;
}

// Returns -1 when the list is absent, the item is cut short or the name has no entry;
// dict_format_create refuses the format then.
int dict_occurrences_of(const FormatBlock* b, uint32_t n) {
  const uint8_t* p;
  uint32_t len;
  if (!dict_item_list(b, 0, &p, &len)) return -1;
  // Items {0xFE, number, BE16 count}; the next tag is looked for four
  // bytes after the number byte.
  uint32_t i = 0;
  while (i < len) {
    if (p[i] != 0xFE) {
      ++i;
      continue;
    }
    if (i + 4 > len) return -1;
    // The count is big-endian: bytes 01 2C give 300 occurrences.
    if (p[i + 1] == n) return p[i + 2] << 8 | p[i + 3];
    i += 5;
  }
  return -1;
}
