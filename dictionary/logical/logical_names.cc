// LINK and DLINK on ERASE, INITFILE and RENAME: the files a logical file
// stands for, read from an open of it on a private channel.
#include <cstring>
#include <string>

#include "dictionary/dictionary.h"
#include "dictionary/logical/link_files.h"
#include "dictionary/logical/logical_file.h"
#include "files/device_hooks.h"
#include "files/names.h"
#include "files/open_options.h"
#include "interpreter/cursor.h"
#include "values/errors.h"

int dict_logical_names(ValueCell* cell, uint32_t bits, std::string* names, int* count, DeviceEntry** sql_disk) {
  *count = 0;
  const uint16_t keep_channel = g_channel_no;
  const auto channel = static_cast<uint16_t>(chan_free_high());
  if (channel == 0) return 14;  // every channel is open
  // The statement's channel comes back however this ends, a raised error
  // included (dict_error deletes the private channel first).
  struct Restore {
    uint32_t previous;
    uint16_t channel;
    ~Restore() {
      chan_select(previous);
      g_channel_no = channel;
    }
  } restore{chan_select(channel | CHAN_SELECT_CLEAR), keep_channel};
  g_channel_no = channel;
  if (int e = chan_table_op(3); e != 0) return e;
  const bool alias = (bits & OPT_ALIAS) != 0;
  const uint8_t flag_a = alias && g_opt_alias[0] == '%' ? 1 : 0;
  const uint8_t flag_b = !alias && (bits & OPT_DLINK) != 0 ? 1 : 0;
  struct ViaDictionary {
    ViaDictionary() { g_open_via_dictionary = 1; }
    ~ViaDictionary() { g_open_via_dictionary = 0; }
  } via;
  g_fmt_local = flag_a;
  g_fmt_link = !flag_a && flag_b;
  // The logical file works below every operand of the statement.
  ValueCell* const keep_top = g_vstack_top;
  ValueCell* work = (cell < g_vstack_top ? cell : g_vstack_top) - 1;
  if (work - 2 < g_vstack_limit) return 33;
  *work = *cell;
  g_vstack_top = work;
  struct TopBack {
    ValueCell* top;
    ~TopBack() { g_vstack_top = top; }
  } top_back{keep_top};
  cell = work;
  g_dict_state = 4;
  g_io_status = 0;
  ValueCell* physical = dict_logical_file_open_close(cell);
  g_dict_state = 0;
  LogicalFileEntry* e = g_cur_logical_file;
  ErrorFlagWord status = g_io_status;
  if (sql_disk != nullptr && status == 0 && e->sql_link) {
    // A table on a foreign file server, else on an ODBC data source.
    *sql_disk = g_file_remote_hooks.sql_disk_for_server(e->server_name);
    if (*sql_disk == nullptr) status = ERRF_FAILED | ERRF_NOT_FOUND;
  }
  if (status == 0) {
    names[(*count)++].assign(reinterpret_cast<const char*>(val_string_bytes(physical)), val_string_len(physical));
    const LogicalFileChannelNode* node = dict_find_channel_node(e, channel);
    for (int slot = 1; slot <= 2 && node != nullptr; ++slot) {
      const uint8_t len = node->names.name_len[slot];
      const char* field = slot == 1 ? node->names.sort_file : node->names.text_file;
      if (len == 0 || (len == node->names.name_len[0] && std::memcmp(field, node->names.data_file, len) == 0)) continue;
      {
        ErrGuard guard;
        val_set_string(cell, field, len);
        if (guard.failed()) {
          status = ERRF_FAILED | ERRF_CAPACITY;
          break;
        }
      }
      dict_resolve_physical_name(cell, nullptr, nullptr);
      if (g_io_status != 0) {
        status = g_io_status;
        break;
      }
      names[(*count)++].assign(reinterpret_cast<const char*>(val_string_bytes(cell)), val_string_len(cell));
    }
  }
  g_cur_chan_ctx.dict_id = e->number;
  dict_logical_close(flag_a, flag_b);
  chan_table_op(4);
  return status != 0 ? err_flags_to_basic(status) : 0;
}
