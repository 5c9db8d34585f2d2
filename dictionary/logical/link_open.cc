// OPEN with OPT="LINK" or "DLINK": the logical file gives the physical
// names, which the file layer resolves and opens like a file's; a DLINK
// channel may open a second file beside its data file.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/link_files.h"
#include "dictionary/logical/logical_file.h"
#include "files/device_hooks.h"
#include "files/names.h"
#include "files/open_options.h"
#include "files/open_verb.h"
#include "interpreter/cursor.h"
#include "values/errors.h"

namespace {

constexpr int ERR_NOT_FOUND = 12;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_MEMORY = 33;

// A name into the cell: 0, or 33 when the string area is full (the
// caller's clean-up then closes the logical file).
int set_name(ValueCell* cell, const char* bytes, uint32_t n) {
  ErrGuard guard;
  val_set_string(cell, bytes, n);
  return guard.failed() ? ERR_MEMORY : 0;
}

// CHECK: the opened file fits the definition. A text-linked channel's
// file is the text file that holds whole records beside a pair.
bool dlink_type_matches(const LogicalFileEntry* e, bool second_side, bool text = false) {
  const FileType type = static_cast<FileType>(g_cur_file_type);
  if (text) {
    return type == FILE_SORT && g_cur_rec_len == dict_link_text_rec_len(e) &&
           g_cur_key_len == dict_link_text_key_len(e);
  }
  if (second_side) {
    if (e->type_letter == 'I') return type == FILE_SORT && g_cur_rec_len == 0 && g_cur_key_len == e->sort_key_len;
    if (e->type_letter == 'M' || e->type_letter == 'T') {
      return type == FILE_SORT && g_cur_rec_len == dict_link_text_rec_len(e) &&
             g_cur_key_len == dict_link_text_key_len(e);
    }
    return type == FILE_SORT;
  }
  if (g_cur_rec_len != e->data_rec_len) return false;
  switch (e->type_letter) {
    case 'I': return e->primary_len != 0 ? type == FILE_SORT && g_cur_key_len == e->data_key_len : type == FILE_INDEXED;
    case 'M': return type == FILE_MSORT;
    case 'T': return type == FILE_SISAM;
    case 'U': return type == FILE_TEXT;
    default: return true;
  }
}

}  // namespace

// LINK and DLINK: the logical file gives the physical name, which is
// resolved and opened like a file's; a DLINK channel on an 'I' file with
// secondary keys opens its sort file as the channel's second side.
int dict_open_linked(ValueCell* name, uint32_t opts, OpenRun* open_run) {
  OpenRun& run = *open_run;
  const bool dlink = (opts & OPT_DLINK) != 0;
  const bool alias = (opts & OPT_ALIAS) != 0;
  run.link_flag_a = alias && g_opt_alias[0] == '%' ? 1 : 0;
  run.link_flag_b = !alias && dlink ? 1 : 0;
  struct ViaDictionary {
    ViaDictionary() { g_open_via_dictionary = 1; }
    ~ViaDictionary() { g_open_via_dictionary = 0; }
  } via;
  g_fmt_local = run.link_flag_a;
  g_fmt_link = !run.link_flag_a && run.link_flag_b;
  g_dict_state = 4;
  g_io_status = 0;
  name = dict_logical_file_open_close(name);
  g_dict_state = 0;
  LogicalFileEntry* e = g_cur_logical_file;
  run.logical = true;
  run.dict_id = e->number;
  g_cur_chan_ctx.dict_id = e->number;
  if (g_io_status != 0) return err_flags_to_basic(g_io_status);
  // A data server never compiles key expressions: a client's DLINK
  // channel brings its compiled keys with the OPEN request.
  if (dlink && e->type_letter == 'I' && !g_files_server_profile) {
    if (int err = dict_dlink_compile_keys(); err != 0) return err;
  }
  const LogicalFileChannelNode* node = dict_find_channel_node(e, g_channel_no);
  if ((opts & OPT_TEXT) != 0 && node != nullptr) {
    if (int err = set_name(name, node->names.text_file, node->names.name_len[2]); err != 0) return err;
    name = dict_resolve_physical_name(name, nullptr, nullptr);
  }
  // A logical file on a foreign server opens on the disk that serves it:
  // a foreign file server's disk first, else an ODBC data source's. Its
  // driver reads TEXT and CREATE from the channel.
  struct SqlDisk {
    SqlDisk() { g_open_sql_disk = nullptr; }
    ~SqlDisk() { g_open_sql_disk = nullptr; }
  } sql_disk;
  if (e->sql_link) {
    g_open_sql_disk = g_file_remote_hooks.sql_disk_for_server(e->server_name);
    if (g_open_sql_disk == nullptr || file_disk_range_skip(g_open_sql_disk)) return ERR_NOT_FOUND;
    g_cur_chan_ctx.dlink_text = dlink && (opts & OPT_TEXT) ? 1 : 0;
    g_cur_chan_ctx.link_create = (opts & OPT_CREATE) != 0;
  }
  // Marked before the open: a data server told of it receives the link
  // block of a DLINK channel with it.
  g_cur_chan_ctx.dlink = dlink ? 1 : 0;
  int opened = chan_open_linked_file(name, &run.state, &run);
  if (opened == ERR_NOT_FOUND && dlink && (opts & OPT_CREATE) != 0 && g_open_sql_disk == nullptr) {
    // The search gave the state back: the definition's files are made and
    // the name resolved again.
    run.state = nullptr;
    int made = 0;
    name = dict_link_autocreate(name, &made);
    if (made != 0) return made;
    g_cur_chan_ctx.dlink = 1;
    opened = chan_open_linked_file(name, &run.state, &run);
  }
  if (opened != 0) return opened;
  run.opened_here = true;
  ChannelContext& c = g_cur_chan_ctx;
  c.linked = 1;
  c.dlink = dlink ? 1 : 0;
  c.dlink_text = dlink && (opts & OPT_TEXT) ? 1 : 0;
  c.link_flag_a = run.link_flag_a;
  c.link_flag_b = run.link_flag_b;
  c.opt_alias = alias ? 1 : 0;
  c.opt_data_file = (opts & OPT_DATA_FILE) != 0;
  c.opt_sort_file = (opts & OPT_SORT_FILE) != 0;
  c.opt_text_file = (opts & OPT_TEXT_FILE) != 0;
  c.link_create = (opts & OPT_CREATE) != 0;
  c.dict_id = e->number;
  const bool text = (opts & OPT_TEXT) != 0;
  if ((opts & OPT_CHECK) != 0 && !dlink_type_matches(e, false, text)) return ERR_PARAMETER;
  // The second side: the sort file of an 'I' file with secondary keys, or
  // the text file that holds the whole records of an MSORT or SISAM file
  // whose format keeps its records keyed (the format's 'Y' flag). A table
  // on a foreign server keeps every key itself: it has no second side.
  // A text-linked channel is its text file alone, keys and all.
  c.link_indexed =
      dlink && !text && !e->sql_link && e->type_letter == 'I' && e->sort_key_len != 0 && node != nullptr ? 1 : 0;
  // A format with the 'Y' flag keeps whole records as well: beside a pair
  // in its text file, in the data file of a keyed 'I' file.
  const bool pair_type = e->type_letter == 'M' || e->type_letter == 'T';
  const bool whole =
      dlink && !text && !e->sql_link && node != nullptr && node->format != nullptr && node->format->y_flag;
  c.link_keyed = whole && ((pair_type && node->names.name_len[2] != 0) || (e->type_letter == 'I' && e->primary_len != 0))
                     ? 1
                     : 0;
  if (c.link_indexed || (c.link_keyed && pair_type)) {
    const bool keyed = !c.link_indexed;
    const uint8_t link_indexed = c.link_indexed, link_keyed = c.link_keyed;
    dict_swap_link_context(1);
    std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    g_cur_chan_ctx.linked = 1;
    g_cur_chan_ctx.dlink = 1;
    g_cur_chan_ctx.link_indexed = link_indexed;
    g_cur_chan_ctx.link_keyed = link_keyed;
    g_cur_chan_ctx.link_flag_a = run.link_flag_a;
    g_cur_chan_ctx.link_flag_b = run.link_flag_b;
    g_cur_chan_ctx.dict_id = e->number;
    g_cur_chan_ctx.link_physical = 1;  // the second side: in use, and "]PFX$" kept
    const char* second_name = keyed ? node->names.text_file : node->names.sort_file;
    const uint8_t second_len = node->names.name_len[keyed ? 2 : 1];
    if (int err = set_name(name, second_name, second_len); err != 0) return err;
    name = dict_resolve_physical_name(name, nullptr, nullptr);
    if (g_io_status != 0) return err_flags_to_basic(g_io_status);
    OpenFileState* second = nullptr;
    const int err = chan_open_linked_file(name, &second, nullptr);
    run.second = second;
    if (err == 0 && (opts & OPT_CHECK) != 0 && !dlink_type_matches(e, true)) return ERR_PARAMETER;
    g_cur_chan_ctx.link_physical = 1;
    dict_swap_link_context(0);
    if (err != 0) return err;
  }
  return chan_table_op(2);
}

void dict_end_link_side() {
  if (g_link_side != 0) dict_swap_link_context(0);
}
