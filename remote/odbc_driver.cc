// The ODBC-linked file driver: the channel driver of access kind 6. Each
// ChannelOp becomes request frames in the foreign file server's layout,
// answered in process by the SQL mapper; the channel keeps its key
// position the way the keyed local files do. This file holds the op
// switch, OPEN and CLOSE and the request plumbing; reads and key
// functions are in odbc_driver_read.cc, writes and removes in
// odbc_driver_write.cc, the key table in odbc_driver_keys.cc.
#include <cstring>
#include <memory>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/logical_file.h"
#include "files/io.h"
#include "interpreter/option_clauses.h"
#include "files/native.h"
#include "remote/foreign_locks.h"
#include "remote/net_client.h"
#include "remote/odbc.h"
#include "remote/remote.h"
#include "remote/sql_mapper.h"
#include "remote/sql_road.h"

namespace {

constexpr ErrorFlagWord BAD_OP = ERRF_FAILED | ERRF_GENERAL;
constexpr uint32_t TEXT_ROW = 66000;

std::vector<uint8_t> s_frame;
std::unique_ptr<uint8_t[]> s_room;  // where the mapper answers
size_t s_room_cap = 0;

// The logical file of the working channel, from the dictionary.
int link_from_dictionary(SqlOdbcLink* out) {
  LogicalFileEntry* e = dict_logical_by_number(g_cur_chan_dict_id);
  if (e == nullptr) return 0;
  LogicalFileChannelNode* node = dict_find_channel_node(e, g_channel_no);
  if (node == nullptr || node->format == nullptr) return 0;
  out->format = node->format;
  out->keys = e->table[LF_T0_LAYOUT];
  out->keys_len = e->table_len[LF_T0_LAYOUT];
  out->server[0] = e->server_name[0];
  out->server[1] = e->server_name[1];
  OpenFileState* s = g_cur_file;
  out->table.assign(s->name, strnlen(s->name, s->name_len < OFS_NAME_MAX ? s->name_len : OFS_NAME_MAX));
  // A text-linked channel opened the text file by its name; a main
  // table's open names the text table its text-link fields fill.
  out->physical = g_cur_chan_dlink_text ? out->table : sql_link_text_name(node, out->table);
  return 1;
}

// The first SERVER.MAP entry whose name begins with the two-character
// server field: its index, or -1.
int map_entry_of(const char server[2]) {
  net_read_server_map();
  for (int i = 0; i < g_server_map_count; ++i) {
    const char* name = g_server_map[i].name;
    if (name != nullptr && std::strlen(name) >= 2 && name[0] == server[0] && name[1] == server[1]) return i;
  }
  return -1;
}

// Whether ODBC disk d's DEV line names SERVER.MAP entry m.
bool disk_names_entry(const DeviceEntry* d, int m) {
  const char* name = g_server_map[m].name;
  if (name == nullptr || !d->in_use || d->disabled || d->device_class != DEVCLASS_ODBC) return false;
  const size_t n = std::strlen(name);
  return sql_odbc_entry_name_length(d->argument, d->argument_length) == n && std::memcmp(d->argument, name, n) == 0;
}

// The ODBC disk a DEV line bound to SERVER.MAP entry m, or null.
DeviceEntry* disk_of_entry(int m) {
  for (uint32_t i = 0; i < g_device_count; ++i) {
    if (disk_names_entry(&g_device_table[i], m)) return &g_device_table[i];
  }
  return nullptr;
}

void free_channel() {
  OdbcChannel* ch = sql_odbc_channel();
  if (ch != nullptr) {
    fmt_call_let_go(&ch->held);
    sql_text_format_release(&ch->text_block);
  }
  if (g_cur_chan_ctx.foreign_keys != nullptr) mem_free(g_cur_chan_ctx.foreign_keys);
  g_cur_chan_ctx.foreign_keys = nullptr;
  g_cur_chan_ctx.key_count = 0;
}

// The working channel connected to the data source its disk's DEV line
// names: true when a connection was made for the caller to close.
bool connect_to_disk() {
  if (g_sql_odbc_mapper != sql_process_request) return false;  // a test's mapper needs none
  int entry = -1;
  if (g_cur_device != nullptr) {
    net_read_server_map();
    for (int i = 0; i < g_server_map_count && entry < 0; ++i) {
      if (disk_names_entry(g_cur_device, i)) entry = i;
    }
  }
  if (entry < 0) {
    g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
    return false;
  }
  g_io_status = 0;
  if (!sql_odbc_channel_connect(entry)) {
    if (g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return false;
  }
  return true;
}

// The open request (0 or 43) or the create (14): status in g_io_status.
void open_table(const SqlOdbcLink& link, int code) {
  std::vector<uint8_t>& f = s_frame;
  f.assign(6, 0);
  if (code == 43 || code == SQL_CREATE_TEXT) {
    // A text table: its name and the text-key length.
    const size_t n = link.physical.size() > 255 ? 255 : link.physical.size();
    f.push_back(static_cast<uint8_t>(n));
    sql_odbc_append(&f, link.physical.data(), n);
    const uint32_t key_len = g_cur_key_len - 1;
    f.push_back(static_cast<uint8_t>(key_len >> 8));
    f.push_back(static_cast<uint8_t>(key_len));
  } else {
    const std::vector<uint8_t> p = sql_odbc_open_payload(link);
    sql_odbc_append(&f, p.data(), p.size());
  }
  sql_odbc_request(code);
}

}  // namespace

int (*g_sql_odbc_link_of)(SqlOdbcLink* out) = link_from_dictionary;
void (*g_sql_odbc_mapper)(uint8_t* frame, size_t cap, int code) = sql_process_request;
KeyPosPending g_sql_odbc_pending{};

DeviceEntry* sql_odbc_disk_for_server(const char* server) {
  const int m = map_entry_of(server);
  return m < 0 ? nullptr : disk_of_entry(m);
}

OdbcChannel* sql_odbc_channel() { return static_cast<OdbcChannel*>(g_cur_chan_ctx.foreign_keys); }

std::string sql_link_text_name(const LogicalFileChannelNode* node, const std::string& table) {
  const uint8_t n = node != nullptr ? node->names.name_len[2] : 0;
  if (n == 0) return table + ".TXT";
  std::string name(node->names.text_file, n);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? table + ".TXT" : name;
}

FormatBlock* sql_odbc_format() {
  if (g_cur_chan_dlink_text) {
    const OdbcChannel* ch = sql_odbc_channel();
    return ch != nullptr ? sql_text_format_of(ch->text_block) : nullptr;
  }
  SqlOdbcLink link;
  return g_sql_odbc_link_of(&link) ? link.format : nullptr;
}

std::vector<uint8_t>& sql_odbc_frame() { return s_frame; }

void sql_odbc_request(int code) {
  std::vector<uint8_t>& f = s_frame;
  if (f.size() < 6) f.resize(6, 0);
  const size_t len = f.size();
  if (len > 0xFFFF) {
    g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
    return;
  }
  // The mapper answers in place, with room for the longest reply (a text
  // row of a text table, or the image). The room is kept from request to
  // request and never cleared: clearing 66 KB cost more than a sequential
  // read's whole conversion.
  const size_t room = len + TEXT_ROW + 16;
  if (s_room_cap < room) {
    s_room = std::make_unique_for_overwrite<uint8_t[]>(room);
    s_room_cap = room;
  }
  uint8_t* r = s_room.get();
  std::memcpy(r, f.data(), len);
  std::memset(r + len, 0, 10 > len ? 10 - len : 0);  // a header however short the request
  // The word holds the whole frame, as the mapper reads it.
  r[0] = static_cast<uint8_t>(len >> 8);
  r[1] = static_cast<uint8_t>(len);
  r[2] = static_cast<uint8_t>(code >> 8);
  r[3] = static_cast<uint8_t>(code);
  r[4] = static_cast<uint8_t>(g_channel_no >> 8);
  r[5] = static_cast<uint8_t>(g_channel_no);
  g_io_status = 0;
  // WAITLOCK may have changed since the last request: the bound follows it.
  if (g_sql_odbc_mapper == sql_process_request) sql_odbc_lock_wait(sql_odbc_conn(g_cur_odbc_conn), g_waitlock);
  g_sql_odbc_mapper(r, room, code);
  const size_t reply = static_cast<size_t>(r[0] << 8 | r[1]);
  f.assign(r, r + (reply >= 10 && reply <= room ? reply : 10));
}

void sql_odbc_open(int op) {
  OpenFileState* s = g_cur_file;
  if (s->locked != 0 && s->lock_owner != g_channel_no) {
    g_io_status = ERRF_FAILED | ERRF_BUSY;
    return;
  }
  OdbcChannel* open = sql_odbc_channel();
  if (open != nullptr) {
    // The search's open (op 1) made the table ready; the complete open
    // that follows on the same channel keeps it.
    g_cur_driver = sql_odbc_driver;
    g_cur_file_type = FILE_MSORT;
    g_cur_rec_len = s->rec_len;
    if (!g_cur_chan_dlink_text) g_cur_key_len = open->keys[g_cur_chan_ctx.sql_key_no & 15].total;
    return;
  }
  // QKSV1, until the channel holds it.
  struct TextHold {
    uint8_t block = 0;
    ~TextHold() { sql_text_format_release(&block); }
  } text;
  SqlOdbcLink link;
  if (!g_sql_odbc_link_of(&link) || link.format == nullptr) {
    // A table is reached through a dictionary link only.
    g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
    return;
  }
  if (g_cur_chan_dlink_text) {
    // The text key: the logical file's key fields, then the prefix byte
    // and a line number's room.
    uint32_t fields = 0;
    for (uint32_t n = 1; n <= link.format->count; ++n) {
      const uint8_t* a = dict_attr_of(link.format, n);
      if (a != nullptr && (a[4] & 0x40) != 0) fields += a[0];
    }
    g_cur_key_len = fields + 2 <= ODBC_KEY_AREA ? fields + 2 : 0;
    if (g_cur_key_len != 0) sql_text_format_link(&text.block);
    if (text.block == 0) {
      g_io_status = BAD_OP;
      return;
    }
    link.format = dict_format_by_number(text.block);
  }
  // The key table first: a definition the table cannot hold sends nothing.
  OdbcChannel* ch = nullptr;
  int nkeys = 0;
  if (!g_cur_chan_dlink_text) {
    ch = static_cast<OdbcChannel*>(mem_alloc(sizeof(OdbcChannel)));
    if (ch == nullptr) {
      g_io_status = BAD_OP;
      return;
    }
    if (sql_odbc_build_keys(link.format, link.keys, link.keys_len, ch->keys, &nkeys) != 0) {
      mem_free(ch);
      g_io_status = BAD_OP;
      return;
    }
  } else {
    ch = static_cast<OdbcChannel*>(mem_alloc(sizeof(OdbcChannel)));
    if (ch == nullptr) {
      g_io_status = BAD_OP;
      return;
    }
  }
  const uint32_t image = g_cur_chan_dlink_text ? TEXT_ROW : sql_odbc_image_length(link.format);
  const uint32_t stored = sql_odbc_record_length(link.format);
  const uint32_t key_len = g_cur_chan_dlink_text ? g_cur_key_len : ch->keys[0].total;
  // The reply is a 10-byte header and the text image, in which numbers and
  // dates take their text width: the buffer holds that, the key area and
  // the length word, not only the stored record.
  const uint32_t need = 10 + (image > stored ? image : stored) + CHAN_KEY_AREA + 2;
  if (buf_io_reserve(need) != 0) {
    mem_free(ch);
    g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
    return;
  }
  const bool real = g_sql_odbc_mapper == sql_process_request;
  if (real && op == CHAN_OP_COMPLETE_OPEN && g_odbc_env == nullptr && sql_odbc_connect(g_cur_device) != 0) {
    mem_free(ch);
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  const int entry = map_entry_of(link.server);
  if (entry < 0) {
    mem_free(ch);
    g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
    return;
  }
  g_io_status = 0;
  if (real && !sql_odbc_channel_connect(entry)) {
    mem_free(ch);
    if (g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  open_table(link, g_cur_chan_dlink_text ? 43 : 0);
  if (g_io_status != 0 && g_cur_chan_link_create && (g_io_status & ERRF_NOT_FOUND) != 0) {
    g_io_status = 0;
    // A text-linked channel creates its text table alone.
    open_table(link, g_cur_chan_dlink_text ? SQL_CREATE_TEXT : 14);
    if (g_io_status != 0) g_io_status |= ERRF_FAILED | ERRF_GENERAL;
  }
  if (g_io_status != 0) {
    mem_free(ch);
    if (real) {
      const ErrorFlagWord failed = g_io_status;
      sql_odbc_close_channel();
      g_io_status = failed;
    }
    return;
  }
  std::memset(ch->key0, 0, sizeof ch->key0);
  ch->key0_len = 0;
  ch->key0_valid = 0;
  // Records convert in the format's global variant, which a program that
  // never included the format has not loaded.
  ch->held.block = 0;
  if (!g_cur_chan_dlink_text) fmt_call_hold(link.format, &ch->held);
  free_channel();
  ch->text_block = text.block;
  text.block = 0;
  g_cur_chan_ctx.foreign_keys = ch;
  g_cur_chan_ctx.key_count = static_cast<uint8_t>(nkeys);
  g_cur_chan_ctx.sql_key_no = 0;
  g_cur_driver = sql_odbc_driver;
  s->file_type = FILE_MSORT;
  s->access_kind = ACCESS_ODBC;
  g_cur_file_type = FILE_MSORT;
  s->index_type = 0x83;
  s->rec_len = stored & 0xFFFF;
  s->key_len = static_cast<uint8_t>(key_len);
  g_cur_rec_len = stored;
  if (!g_cur_chan_dlink_text) g_cur_key_len = key_len;
  g_cur_key_valid = 0;
  g_cur_chan_key_changed = 0;
  g_cur_chan_ctx.pos_state = KPS_BEFORE_FIRST;
  g_cur_rec_index = 0xFFFFFFFFu;
  g_cur_rec_index_hi = 0xFFFFFFFFu;
  std::memset(g_cur_key, 0, CHAN_KEY_AREA);
}

void sql_odbc_close() {
  g_io_status = 0;
  if (g_sql_odbc_mapper == sql_process_request) {
    if (!sql_odbc_close_channel()) return;
  } else {
    s_frame.assign(6, 0);
    sql_odbc_request(1);
    if (g_io_status != 0) return;
  }
  // The channel layer counts the state's uses (file_state_unref): a
  // second decrement here would free it under another channel.
  lock_foreign_clear();
  free_channel();
}

void sql_odbc_driver() {
  g_io_status = 0;
  g_io_op_flags.bits = 0;
  OpenFileState* s = g_cur_file;
  if (s == nullptr) {
    g_io_status = BAD_OP;
    return;
  }
  s->device = g_cur_device;
  const uint32_t op = g_io_op;
  if (s->device_owned || s->directory) {
    // The device itself was opened: it lists no tables.
    if (op == CHAN_OP_OPEN || op == CHAN_OP_COMPLETE_OPEN) s->file_type = FILE_DIRECTORY;
    else if (op == CHAN_OP_READ || op == CHAN_OP_READ_RECORD) g_io_status = ERRF_FAILED | ERRF_END_OF_FILE;
    else if (op != CHAN_OP_CLOSE && op != CHAN_OP_END_OF_USE) g_io_status = BAD_OP;
    return;
  }
  if (g_io_state.opt_lock) {
    g_io_state.opt_lock = 0;
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  switch (op) {
    case CHAN_OP_OPEN:
    case CHAN_OP_COMPLETE_OPEN: sql_odbc_open(static_cast<int>(op)); break;
    case CHAN_OP_CLOSE:
    case CHAN_OP_END_OF_USE: sql_odbc_close(); break;
    case CHAN_OP_WRITE: sql_odbc_write(); break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD: sql_odbc_read(); break;
    case CHAN_OP_REMOVE: sql_odbc_remove(); break;
    case CHAN_OP_ERASE:
    case CHAN_OP_INITIALISE: {
      // The table is opened first, so that the request has its connection.
      // ERASE and INITFILE with DLINK come on an internal channel that has
      // no logical file to open by: the channel then connects to its
      // disk's data source for the one request.
      bool for_the_request = false;
      if (sql_odbc_channel() == nullptr) {
        SqlOdbcLink link;
        if (g_sql_odbc_link_of(&link) && link.format != nullptr) {
          sql_odbc_open(CHAN_OP_OPEN);
        } else {
          for_the_request = connect_to_disk();
        }
        if (g_io_status != 0) break;
      }
      // The file name, and for a drop the second name (the text table).
      std::vector<uint8_t>& f = s_frame;
      f.assign(6, 0);
      sql_odbc_append(&f, s->name, s->name_len < OFS_NAME_MAX ? s->name_len : OFS_NAME_MAX);
      if (op == CHAN_OP_ERASE) {
        f.push_back(0);
        size_t n = 0;
        while (n < 16 && n < OFS_NAME_MAX && s->new_name[n] != 0) ++n;
        sql_odbc_append(&f, s->new_name, n);
      }
      sql_odbc_request(op == CHAN_OP_ERASE ? 36 : 40);
      if (for_the_request) {
        const ErrorFlagWord status = g_io_status;
        sql_odbc_close_channel();
        g_io_status = status;
      }
      break;
    }
    case CHAN_OP_NEXT_KEY: sql_odbc_key_op(0); break;
    case CHAN_OP_PREVIOUS_KEY: sql_odbc_key_op(1); break;
    case CHAN_OP_LAST_KEY: sql_odbc_key_op(2); break;
    case CHAN_OP_FIRST_KEY: sql_odbc_key_op(3); break;
    case CHAN_OP_RENAME: {
      s_frame.assign(6, 0);
      sql_odbc_request(41);
      break;
    }
    case CHAN_OP_LOCK:
    case CHAN_OP_UNLOCK:
      s_frame.assign(6, 0);
      sql_odbc_request(op == CHAN_OP_LOCK ? 37 : 27);
      break;
    case CHAN_OP_RECORD_INDEX: sql_odbc_record_index(); break;
    case CHAN_OP_BEFORE_IMAGE: sql_odbc_restore(); break;
    case CHAN_OP_LOAD:
    case CHAN_OP_SAVE_PROGRAM: g_io_status = BAD_OP; break;
    default: break;
  }
}
