// OPEN with OPT="DLINK|CREATE": the files of the logical file's definition
// made when the disk search finds no data file, through the creation
// statements (their errors stored, never raised), on the data-files disk.
#include <cstring>
#include <string>
#include <vector>

#include "dictionary/dataname_internal.h"
#include "dictionary/dictionary.h"
#include "dictionary/format_table.h"
#include "dictionary/logical/link_files.h"
#include "dictionary/logical/logical_file.h"
#include "dictionary/qkdbd_format.h"
#include "files/create.h"
#include "files/open_verb.h"
#include "interpreter/cursor.h"
#include "interpreter/token_table.h"
#include "values/errors.h"

namespace {

constexpr int ERR_EXISTS = 12;
constexpr int ERR_PARAMETER = 17;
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

// A second file of the definition (its sort or text file): the node's
// name through the dictionary's name rules, in a cell just below the
// stack top, then the creating statement on it. 0 or the error.
int create_second(const char* text, uint8_t len, uint8_t stmt, int32_t disk, int32_t rec_len, int32_t records,
                  int32_t key_len) {
  ValueCell* cell = g_vstack_top - 1;
  if (cell < g_vstack_limit) return ERR_MEMORY;
  ValueCell* const keep_top = g_vstack_top;
  g_vstack_top = cell;
  int err = 0;
  {
    ErrGuard guard;
    val_set_string(cell, text, len);
    if (guard.failed()) err = ERR_MEMORY;
  }
  if (err == 0) {
    g_io_status = 0;
    dict_resolve_physical_name(cell, nullptr, nullptr);
    err = g_io_status != 0 ? err_flags_to_basic(g_io_status) : 0;
  }
  if (err == 0) err = create(stmt, *cell, disk, rec_len, records, key_len);
  g_vstack_top = keep_top;
  return err;
}

// One part of an MSORT or SISAM sort, from a data-name segment of the key
// layout.
struct SortPart {
  int32_t field, offset, length;
  bool descending;
};
struct SortKey {
  uint8_t number;
  std::vector<SortPart> parts;
};

// T4 of a fixed 'M' file: the data name's field and its position there.
bool t4_position(const LogicalFileEntry* e, uint8_t number, int32_t* field, int32_t* position) {
  const uint8_t* t4 = e->table[LF_T4_FIELDS];
  for (uint32_t i = 0; t4 != nullptr && i + 4 <= e->table_len[LF_T4_FIELDS]; i += 4) {
    if (t4[i] != number) continue;
    *field = t4[i + 1];
    *position = t4[i + 2] << 8 | t4[i + 3];
    return true;
  }
  return false;
}

// The sorts of an 'M' or 'T' file, one per key of the compiled layout (T0)
// in its order: each data-name segment gives a part at the data name's
// place in the record (its field and position in a fixed 'M' record, else
// its start), of the segment's length or the data name's, descending with
// the D option. Literals are the same in every key and order nothing. 0,
// or 17 for a segment whose data name the format does not have.
int layout_sorts(const LogicalFileEntry* e, const FormatBlock* f, std::vector<SortKey>* keys) {
  const uint8_t* t = e->table[LF_T0_LAYOUT];
  const uint32_t n = t != nullptr ? e->table_len[LF_T0_LAYOUT] : 0;
  uint32_t p = 0;
  while (p + 3 <= n && t[p] == KL_HEADER && t[p + 1] == KL_HEADER) {
    SortKey key{t[p + 2], {}};
    p += 3;
    for (;;) {
      if (p >= n) return ERR_PARAMETER;
      if (t[p] == 0 && (p + 1 == n || t[p + 1] == KL_HEADER)) {
        ++p;
        break;
      }
      if (p + 1 >= n) return ERR_PARAMETER;
      if (t[p + 1] == KL_SEG_DATANAME) {
        if (p + 5 > n) return ERR_PARAMETER;
        const uint8_t* a = dict_attr_of(f, t[p]);
        if (a == nullptr) return ERR_PARAMETER;
        SortPart part{0, dict_attr_start(a), t[p + 4] != 0 ? t[p + 4] : dict_attr_stored_len(a),
                      (t[p + 2] & KL_OPT_D) != 0};
        if (e->type_letter == 'M' && e->fixed_flag) t4_position(e, t[p], &part.field, &part.offset);
        key.parts.push_back(part);
        p += 5;
      } else if (p + 3 <= n && (t[p + 1] == KL_SEG_TEXT || t[p + 1] == KL_SEG_HEX)) {
        p += 3u + t[p + 2];
      } else {
        return ERR_PARAMETER;
      }
    }
    keys->push_back(std::move(key));
  }
  return 0;
}

// MSORT ('M') or SISAM ('T') through the statement's own handler, on its
// cells: from the deepest, the name, per sort {sort name, per part {field,
// offset, length, order letters}, duplicate letters, part count}, the
// number of sorts, records, record length, disk and variant. Sort 0 (the
// primary key) is unique, the others allow duplicates; an MSORT sort is
// named by its key number, which SRT= gives. 0, or the error stored.
int create_pair(const LogicalFileEntry* e, const std::vector<SortKey>& keys, const ValueCell& name, int32_t disk) {
  const bool sisam = e->type_letter == 'T';
  size_t count = 1 + 5;
  for (const SortKey& k : keys) count += 3 + 4 * k.parts.size();
  ValueCell* const keep_top = g_vstack_top;
  ValueCell* t = g_vstack_top - count;
  if (t < g_vstack_limit) return ERR_MEMORY;
  // The letters the cells share, and one name per sort, in the string
  // work area until the statement is done.
  const uint32_t area_top = g_strarea_top;
  ValueCell letters[3]{};
  std::vector<ValueCell> sort_names(keys.size());
  {
    ErrGuard guard;
    val_set_string(&letters[0], "A", 1);
    val_set_string(&letters[1], "D", 1);
    val_set_string(&letters[2], "", 0);
    for (size_t i = 0; i < keys.size() && !guard.failed(); ++i) {
      const std::string number = sisam ? std::string() : std::to_string(keys[i].number);
      val_set_string(&sort_names[i], number.data(), static_cast<uint32_t>(number.size()));
    }
    if (guard.failed()) {
      g_strarea_top = area_top;
      return ERR_MEMORY;
    }
  }
  // Filled from the deepest cell up.
  ValueCell* c = t + count - 1;
  *c-- = name;
  for (size_t i = 0; i < keys.size(); ++i) {
    *c-- = sort_names[i];
    for (const SortPart& part : keys[i].parts) {
      val_set_int(c--, part.field);
      val_set_int(c--, part.offset);
      val_set_int(c--, part.length);
      *c-- = letters[part.descending ? 1 : 0];
    }
    *c-- = letters[2];
    val_set_int(c--, static_cast<int32_t>(keys[i].parts.size()));
  }
  val_set_int(c--, static_cast<int32_t>(keys.size()));
  val_set_int(c--, static_cast<int32_t>(e->file_size));
  val_set_int(c--, e->data_rec_len);
  val_set_int(c--, disk);
  val_set_int(c, 0);
  g_vstack_top = t;
  const uint8_t keep_stmt = g_stmt_opcode;
  g_stmt_opcode = sisam ? TOK_SISAM : TOK_MSORT;
  g_create_err_slot = 1;
  const ValueCell* r = verb_msort(t);
  const int error = r == nullptr ? g_create_err_slot : 0;
  g_create_err_slot = 0;
  g_stmt_opcode = keep_stmt;
  g_vstack_top = keep_top;
  g_strarea_top = area_top;
  return error == ERR_EXISTS ? 0 : error;
}

}  // namespace

uint32_t dict_link_text_rec_len(const LogicalFileEntry* e) {
  return e->data_rec_len < TEXT_FILE_MIN_REC_LEN ? TEXT_FILE_MIN_REC_LEN : e->data_rec_len;
}

uint32_t dict_link_text_key_len(const LogicalFileEntry* e) {
  return e->sort_key_len != 0 ? e->sort_key_len : e->primary_len + 1u;
}

int dict_link_datafiles_disk() {
  const int32_t from_qksv = qksv_disk();
  if (from_qksv >= 0) return from_qksv;
  const int32_t from_dictionary = qkdbd_disk();
  return from_dictionary >= 0 ? from_dictionary : 0;
}

ValueCell* dict_link_autocreate(ValueCell* name, int* error) {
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
  const int32_t disk = dict_link_datafiles_disk();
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
        err = create_second(node->names.sort_file, node->names.name_len[1], TOK_SORT, disk, 0, records,
                            e->sort_key_len);
      }
      break;
    }
    case 'M':
    case 'T': {
      std::vector<SortKey> keys;
      err = layout_sorts(e, node != nullptr ? node->format : nullptr, &keys);
      if (err == 0) err = create_pair(e, keys, *name, disk);
      // The whole records of a keyed channel live in a DIRECT text file
      // beside the pair, keyed by 0xFF and the primary key.
      if (err == 0 && node != nullptr && node->names.name_len[2] != 0) {
        err = create_second(node->names.text_file, node->names.name_len[2], TOK_DIRECT, disk,
                            static_cast<int32_t>(dict_link_text_rec_len(e)), records,
                            static_cast<int32_t>(dict_link_text_key_len(e)));
      }
      break;
    }
    case 'U':
      err = create(TOK_TEXT, *name, disk, 0, 0, 0);
      break;
    default:
      // Other type letters name no files to make: the search that follows
      // gives its own "not found".
      break;
  }
  g_cur_chan_ctx = keep;
  g_channel_no = keep_channel;
  *error = err;
  return name;
}
