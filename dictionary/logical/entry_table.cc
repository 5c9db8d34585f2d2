// The table of logical files and the per-channel node lists of its entries.
#include <cstring>

#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "interpreter/cursor.h"
#include "values/memory.h"
#include "values/value_cell.h"

// Hands out logical-file entries from a table of pointers and keeps, for each entry, a list of
// nodes sorted by channel number that carry that channel's names and format. A caller takes a free
// entry, which becomes g_cur_logical_file, and adds a node per channel; later lookups by name or
// number make the entry and its channel's format current again. The node last added or found stays
// in cached_node, which the geometry code reads as its current node, so a lookup must come before
// that work.
LogicalFileEntry* g_logical_table[LF_TABLE_MAX];
uint32_t g_logical_entries = 0;
// Counts freed entries too: resetting an entry does not lower it, so the slots below it are
// searched for reuse.
uint32_t g_logicals_in_use = 0;

namespace {

constexpr int ERR_NODE_MEMORY = 32;
constexpr int ERR_MEMORY = 33;
constexpr int ERR_TABLE_FULL = 37;

void blank_names(LogicalFileEntry* e) {
  std::memset(e->code3, ' ', sizeof e->code3);
  std::memset(e->logical_name, ' ', sizeof e->logical_name);
  std::memset(e->name_b, ' ', sizeof e->name_b);
  std::memset(e->name_c, ' ', sizeof e->name_c);
  std::memset(e->link_program, ' ', sizeof e->link_program);
  std::memset(e->server_name, ' ', sizeof e->server_name);
  LogicalFileNames& n = e->names;
  std::memset(n.format_name, ' ', sizeof n.format_name);
  std::memset(n.data_file, ' ', sizeof n.data_file);
  std::memset(n.sort_file, ' ', sizeof n.sort_file);
  std::memset(n.text_file, ' ', sizeof n.text_file);
  std::memset(n.table_name, ' ', sizeof n.table_name);
}

// Frees nothing: tables and nodes the entry still owns must be released first, or their pointers
// are lost.
void clear_entry(LogicalFileEntry* e, uint32_t number, uint8_t last) {
  std::memset(e, 0, sizeof *e);
  e->number = static_cast<uint16_t>(number);
  e->last = last;
}

}  // namespace

bool dict_logical_table_init() {
  auto* first = static_cast<LogicalFileEntry*>(mem_alloc(LF_TABLE_START * sizeof(LogicalFileEntry)));
  if (first == nullptr) return false;
  std::memset(g_logical_table, 0, sizeof g_logical_table);
  for (int i = 0; i < LF_TABLE_START; ++i) {
    g_logical_table[i] = first + i;
    clear_entry(first + i, static_cast<uint32_t>(i + 1), 0);
  }
  first->last = 1;
  g_logical_entries = LF_TABLE_START;
  g_logicals_in_use = 1;
  g_cur_logical_file = nullptr;
  return true;
}

// With no entry in use, the next dict_get_free_logical_file builds the table anew.
void dict_logical_table_reset() {
  std::memset(g_logical_table, 0, sizeof g_logical_table);
  g_logical_entries = 0;
  g_logicals_in_use = 0;
  g_cur_logical_file = nullptr;
}

void dict_append_logical_file() {
  LogicalFileEntry* old_last = g_logicals_in_use > 0 ? g_logical_table[g_logicals_in_use - 1] : nullptr;
  const uint32_t n = g_logicals_in_use + 1;
  if (n > LF_TABLE_MAX) dict_error(ERR_TABLE_FULL);
  if (n > g_logical_entries) {
    // One more entry of its own: the entries handed out never move.
    auto* e = static_cast<LogicalFileEntry*>(mem_alloc(sizeof(LogicalFileEntry)));
    if (e == nullptr) dict_error(ERR_MEMORY);
    g_logical_table[n - 1] = e;
    ++g_logical_entries;
  }
  LogicalFileEntry* e = g_logical_table[n - 1];
  clear_entry(e, n, 1);
  // Only now does the old entry lose its mark, so a failed allocation leaves the table as it was.
  if (old_last != nullptr) old_last->last = 0;
  g_logicals_in_use = n;
  g_cur_logical_file = e;
}

void dict_get_free_logical_file() {
  if (g_logicals_in_use == 0 && !dict_logical_table_init()) dict_error(ERR_MEMORY);
  for (uint32_t i = 0; i < g_logicals_in_use; ++i) {
    LogicalFileEntry* e = g_logical_table[i];
    // A fresh entry (kind 0) holds zero bytes in its names, a reset one (kind 1) blanks. Either is
    // returned again by the next call until its kind changes.
    if (e->kind == 0 || e->kind == 1) {
      g_cur_logical_file = e;
      return;
    }
  }
  if (g_logicals_in_use >= LF_TABLE_MAX) dict_error(ERR_TABLE_FULL);
  dict_append_logical_file();
}

LogicalFileChannelNode* dict_add_channel_node(LogicalFileEntry* e, uint16_t channel) {
  auto* node = static_cast<LogicalFileChannelNode*>(mem_alloc(sizeof(LogicalFileChannelNode)));
  if (node == nullptr) dict_error(-ERR_NODE_MEMORY);
  std::memset(node, 0, sizeof *node);
  node->channel = channel;
  node->names = e->names;
  LogicalFileChannelNode* after = nullptr;
  LogicalFileChannelNode* before = e->nodes;
  // With channels 2 and 5 listed, adding 3 stops with after at 2 and before at 5. An equal channel
  // number goes behind the one already there.
  while (before != nullptr && before->channel <= channel) {
    after = before;
    before = before->next;
  }
  node->prev = after;
  node->next = before;
  if (after != nullptr) after->next = node;
  else e->nodes = node;
  if (before != nullptr) before->prev = node;
  ++e->node_count;
  e->cached_node = node;
  return node;
}

LogicalFileChannelNode* dict_find_channel_node(LogicalFileEntry* e, uint16_t channel) {
  if (e->cached_node != nullptr && e->cached_node->channel == channel) return e->cached_node;
  // The ascending order lets the search end at the first higher channel. A miss leaves cached_node
  // unchanged.
  for (LogicalFileChannelNode* n = e->nodes; n != nullptr && n->channel <= channel; n = n->next) {
    if (n->channel == channel) {
      e->cached_node = n;
      return n;
    }
  }
  return nullptr;
}

void dict_delete_channel_node(LogicalFileEntry* e, uint16_t channel) {
  LogicalFileChannelNode* n = dict_find_channel_node(e, channel);
  if (n == nullptr) return;
  if (n->prev != nullptr) n->prev->next = n->next;
  else e->nodes = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  mem_free(n);
  --e->node_count;
  // The lookup above made the freed node the cached one, so the pointer must go.
  e->cached_node = nullptr;
}

void dict_logical_file_reset() {
  LogicalFileEntry* e = g_cur_logical_file;
  if (e == nullptr) return;
  for (int t = 0; t < LF_TABLES; ++t) mem_free(e->table[t]);
  for (LogicalFileChannelNode* n = e->nodes; n != nullptr;) {
    LogicalFileChannelNode* next = n->next;
    mem_free(n);
    n = next;
  }
  // Number and last mark are passed by value before the entry is zeroed, so it keeps its place in
  // the table.
  clear_entry(e, e->number, e->last);
  blank_names(e);
  e->kind = 1;
}

LogicalFileEntry* dict_find_logical_file(ValueCell* cell) {
  LogicalFileEntry* found = nullptr;
  if (cell->kind == VALUE_STRING) {
    char name[8];
    std::memset(name, ' ', sizeof name);
    const uint32_t len = val_string_len(cell);
    // Names compare on eight bytes: "ABC" is padded with five blanks, and a longer name is cut to
    // its first eight.
    std::memcpy(name, val_string_bytes(cell), len < sizeof name ? len : sizeof name);
    for (uint32_t i = 0; i < g_logicals_in_use && found == nullptr; ++i) {
      LogicalFileEntry* e = g_logical_table[i];
      if (e->kind == 2 && std::memcmp(e->logical_name, name, sizeof name) == 0) found = e;
    }
  } else if (cell->kind == VALUE_INT) {
    found = dict_logical_by_number(static_cast<uint32_t>(val_int(cell)));
  }
  if (found == nullptr) return nullptr;
  LogicalFileChannelNode* node = dict_find_channel_node(found, g_channel_no);
  // A data server keeps no channel nodes: any definition found is current.
  if (g_files_server_profile) {
    g_cur_logical_file = found;
    g_dataname_index = 0;
    g_cur_dataname = nullptr;
    return found;
  }
  // Outside state 4 a definition counts as found only if the current channel has a node for it.
  if (g_dict_state != 4 && node == nullptr) return nullptr;
  g_cur_logical_file = found;
  // Without a node the entry still becomes current, but the format and data name stay those of
  // before.
  if (found->kind == 2 && node != nullptr) {
    g_cur_format = node->format;
    g_cur_format_no = node->format != nullptr ? node->format->number : 0;
    g_dataname_index = 0;
    g_cur_dataname = nullptr;
  }
  return found;
}
