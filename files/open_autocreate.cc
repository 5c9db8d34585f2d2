// OPEN with OPT="DLINK|CREATE": the files of the logical file's definition
// made when the disk search finds no data file, through the creation
// statements (their errors stored, never raised), on the data-files disk.
#include <cstring>
#include <string>

#include "dictionary/dataname_internal.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/logical_file.h"
#include "dictionary/qkdbd_format.h"
#include "files/create.h"
#include "files/open_verb.h"
#include "interpreter/cursor.h"
#include "interpreter/token_table.h"
#include "values/errors.h"

namespace {

constexpr int ERR_EXISTS = 12;
constexpr int ERR_MEMORY = 33;
constexpr int DISK_NUMBER_WIDTH = 8;

// Digits of a number field (leading blanks, trailing blanks and tabs cut);
// -1 when it holds anything else.
int32_t field_number(const uint8_t* p, uint32_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  while (n > 0 && *p == ' ') {
    ++p;
    --n;
  }
  if (n == 0 || n > 9) return -1;
  int32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// QKSV's DISK-NBR-DATAFILES when the format is in the table: its value,
// or -1.
int32_t qksv_disk() {
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  return dict_qksv_field("DISK-NBR-DATAFILES", &bytes, &length) ? field_number(bytes, length) : -1;
}

// The dictionary's 'B' record "UTDATFIL": its first 8 data bytes, or -1.
int32_t qkdbd_disk() {
  const uint8_t key[9] = {'B', 'U', 'T', 'D', 'A', 'T', 'F', 'I', 'L'};
  const bool was_open = g_qkdbd_open != 0;
  g_io_status = 0;
  dict_file_access(1);
  int32_t disk = -1;
  if (g_io_status == 0 && g_qkdbd_open && g_qkdbd_server == 0) {
    dict_request_key(key, sizeof key);
    dict_file_access(3);
    uint32_t n = 0;
    const uint8_t* data = g_io_status == 0 ? dict_record_data(&n) : nullptr;
    if (data != nullptr && n >= DISK_NUMBER_WIDTH) disk = field_number(data, DISK_NUMBER_WIDTH);
  }
  if (!was_open && g_qkdbd_open) dict_file_access(2);
  g_io_status = 0;
  return disk;
}

// One creation statement on the cells {variant, disk, record length,
// records, key length, name} (TEXT: {variant, disk, name}), run below
// every cell in use: 0, or the error it stored.
int create(uint8_t stmt, const ValueCell& name, int32_t disk, int32_t rec_len, int32_t records, int32_t key_len) {
  const bool text = stmt == TOK_TEXT;
  const int count = text ? 3 : 6;
  ValueCell* const keep_top = g_vstack_top;
  ValueCell* t = g_vstack_top - count;
  if (t < g_vstack_limit) return ERR_MEMORY;
  val_set_int(&t[0], 0);
  val_set_int(&t[1], disk);
  if (text) {
    t[2] = name;
  } else {
    val_set_int(&t[2], rec_len);
    val_set_int(&t[3], records);
    val_set_int(&t[4], key_len);
    t[5] = name;
  }
  g_vstack_top = t;
  const uint8_t keep_stmt = g_stmt_opcode;
  g_stmt_opcode = stmt;
  g_create_err_slot = 1;
  const ValueCell* r = text ? verb_text(t) : file_create_common(t);
  const int error = r == nullptr ? g_create_err_slot : 0;
  g_create_err_slot = 0;
  g_stmt_opcode = keep_stmt;
  g_vstack_top = keep_top;
  // A file another process made meanwhile is as good as one made here.
  return error == ERR_EXISTS ? 0 : error;
}

}  // namespace

int chan_open_datafiles_disk() {
  const int32_t from_qksv = qksv_disk();
  if (from_qksv >= 0) return from_qksv;
  const int32_t from_dictionary = qkdbd_disk();
  return from_dictionary >= 0 ? from_dictionary : 0;
}

ValueCell* chan_open_autocreate(ValueCell* name, int* error) {
  *error = 0;
  const LogicalFileEntry* e = g_cur_logical_file;
  if (e == nullptr) {
    *error = ERR_NOT_AVAIL;
    return name;
  }
  const LogicalFileChannelNode* node = dict_find_channel_node(const_cast<LogicalFileEntry*>(e), g_channel_no);
  // The statement's channel keeps its working context: the creators run
  // on the internal channel in contexts of their own.
  const ChannelContext keep = g_cur_chan_ctx;
  const uint16_t keep_channel = g_channel_no;
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  const int32_t disk = chan_open_datafiles_disk();
  const int32_t records = static_cast<int32_t>(e->file_size);
  int err = 0;
  switch (e->type_letter) {
    case 'I': {
      if (e->primary_len == 0) {
        err = create(TOK_INDEXED, *name, disk, e->data_rec_len, records, 0);
      } else if (e->data_rec_len == 0) {
        err = create(TOK_SORT, *name, disk, 0, records, e->data_key_len);
      } else {
        err = create(TOK_DIRECT, *name, disk, e->data_rec_len, records, e->data_key_len);
      }
      // The extra keys live in a sort file of their own, named by the
      // dictionary's rules.
      if (err == 0 && e->sort_key_len != 0 && node != nullptr && node->names.name_len[1] != 0) {
        ValueCell* cell = g_vstack_top - 1;
        if (cell < g_vstack_limit) {
          err = ERR_MEMORY;
          break;
        }
        ValueCell* const keep_top = g_vstack_top;
        g_vstack_top = cell;
        {
          ErrGuard guard;
          val_set_string(cell, node->names.sort_file, node->names.name_len[1]);
          if (guard.failed()) err = ERR_MEMORY;
        }
        if (err == 0) {
          g_io_status = 0;
          dict_resolve_physical_name(cell, nullptr, nullptr);
          err = g_io_status != 0 ? err_flags_to_basic(g_io_status) : 0;
        }
        if (err == 0) err = create(TOK_SORT, *cell, disk, 0, records, e->sort_key_len);
        g_vstack_top = keep_top;
      }
      break;
    }
    case 'U':
      err = create(TOK_TEXT, *name, disk, 0, 0, 0);
      break;
    default:
      // MSORT and SISAM definitions build their sorts from the format's
      // fields: they come with the indexed engine's link layout.
      err = ERR_NOT_AVAIL;
      break;
  }
  g_cur_chan_ctx = keep;
  g_channel_no = keep_channel;
  *error = err;
  return name;
}
