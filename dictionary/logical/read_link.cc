// Loading a logical file's definition into the current entry: from the
// link records of the local QKDBD, or in one reply of the data server that
// holds it. Every length read from a record or a reply is checked against
// the bytes that are there and the field it fills before anything is
// copied: what does not lie inside is a corrupt link definition (173).
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/logical/link_format.h"
#include "dictionary/logical/logical_file.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "interpreter/server_requests.h"
#include "values/memory.h"
#include "values/numtext.h"
#include "values/bytes_numeric.h"
#include "values/strings.h"

namespace {

constexpr int ERR_MEMORY = 33;
constexpr int ERR_NO_DICTIONARY = 168;
constexpr int ERR_UNDEFINED_LINK = 171;
constexpr int ERR_LINK_CORRUPT = 173;
constexpr uint32_t CVT_LAYOUT = 24;  // leading blanks off, runs of blanks and tabs one blank

// Errors while the open runs undo it; dict_error knows the state.
void fail(int error) { dict_error(g_dict_state == 4 ? -error : error); }

void fail_status(ErrorFlagWord st) {
  fail(err_flags_to_basic(st));
}

// The name of the cell, blank-filled or cut to 8.
void link_name(ValueCell* cell, char* name) {
  std::memset(name, ' ', 8);
  const uint32_t n = val_string_len(cell);
  std::memcpy(name, val_string_bytes(cell), n < 8 ? n : 8);
}

uint8_t trimmed_len(const char* s, int n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return static_cast<uint8_t>(n);
}

// A default name of 8 characters, or '/' and the 14-character long form.
void take_name(const uint8_t* r, int at, int long_at, char* field, uint8_t* len, uint8_t* long_flag) {
  std::memset(field, ' ', LF_NAME_FIELD);
  const bool is_long = r[at] == '/';
  const int n = is_long ? LDR_LONG_NAME : LDR_SHORT_NAME;
  std::memcpy(field, r + (is_long ? long_at : at), static_cast<size_t>(n));
  *long_flag = is_long ? 1 : 0;
  *len = trimmed_len(field, n);
}

bool digits_value(const uint8_t* t, uint16_t n, uint32_t* out) {
  ValueCell v{};
  if (num_parse_text(t, n, &v) != 0) return false;
  uint8_t b[4];
  if (num_to_binary(&v, b, 4) != 0) return false;
  *out = mem_load_be_dword(b);
  return true;
}

// The first seven characters when they parse, all ten when those do.
uint32_t file_size(const uint8_t* t) {
  if (t[0] == 0) return 0;
  bool blank = true;
  for (int i = 0; i < LDR_FILE_SIZE_LEN; ++i) blank = blank && t[i] == ' ';
  if (blank) return 0;
  uint32_t size = 0;
  digits_value(t, 7, &size);
  digits_value(t, LDR_FILE_SIZE_LEN, &size);
  return size;
}

uint8_t* copy_block(const uint8_t* from, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(mem_alloc(n == 0 ? 1 : n));
  if (p == nullptr) fail(ERR_MEMORY);
  if (n != 0) std::memcpy(p, from, n);
  return p;
}

void set_table(LogicalFileEntry* e, int t, uint8_t* p, uint32_t n) {
  mem_free(e->table[t]);
  e->table[t] = n == 0 ? nullptr : p;
  e->table_len[t] = n;
  if (n == 0) mem_free(p);
}

// Fills the entry from the main link record (r: LDR_SIZE bytes, blanks
// where the record was shorter).
void take_definition(LogicalFileEntry* e, const uint8_t* r) {
  std::memcpy(e->logical_name, r + LDR_NAME, 8);
  LogicalFileNames& n = e->names;
  take_name(r, LDR_DATA_FILE, LDR_LONG_DATA, n.data_file, &n.name_len[0], &e->data_name_long);
  take_name(r, LDR_SORT_FILE, LDR_LONG_SORT, n.sort_file, &n.name_len[1], &e->sort_name_long);
  std::memset(n.text_file, ' ', LF_NAME_FIELD);
  std::memcpy(n.text_file, r + LDR_TEXT_FILE, LDR_LONG_NAME);
  n.name_len[2] = trimmed_len(n.text_file, LDR_LONG_NAME);
  std::memcpy(n.format_name, r + LDR_FORMAT, 8);
  e->fixed_flag = r[LDR_FIXED] == 'Y' ? 1 : 0;
  std::memcpy(e->code3, r + LDR_CODE3, 3);
  std::memcpy(e->server_name, r + LDR_SERVER, 2);
  e->sql_link = (r[LDR_SERVER] != ' ' || r[LDR_SERVER + 1] != ' ') ? 1 : 0;
  e->type_letter = r[LDR_TYPE];
  e->file_size = file_size(r + LDR_FILE_SIZE);
  std::memcpy(e->name_c, r + LDR_NAME_C, 8);
  std::memcpy(e->link_program, r + LDR_LINK_PROGRAM, 8);
  std::memset(n.table_name, ' ', LF_TABLE_NAME_FIELD);
  n.name_len[3] = 0;
  if (e->sql_link) {
    std::memcpy(n.table_name, r + LDR_TABLE, LDR_TABLE_LEN);
    n.name_len[3] = trimmed_len(n.table_name, LDR_TABLE_LEN);
  }
}

// The joined key section in the I/O buffer: T0's text and, for type 'I',
// T1's definition.
void take_key_section(LogicalFileEntry* e, char letter) {
  uint32_t len;
  const uint8_t* s = dict_record_data(&len);
  if (len < LKS_ITEMS || s[0] != 0xFF || s[1] != 0xFF || s[LKS_KIND] != 'B' || s[LKS_LETTER] != static_cast<uint8_t>(letter)) {
    fail(ERR_LINK_CORRUPT);
    return;
  }
  const uint64_t skip = uint64_t{s[LKS_L1]} + s[LKS_L2] + qk_get16(s + LKS_L3);
  const uint64_t at = LKS_ITEMS + skip;
  // A record that ends before its two lengths holds neither text.
  if (at + 4 > len) {
    if (at > len) fail(ERR_LINK_CORRUPT);
    return;
  }
  const uint32_t a = qk_get16(s + at);
  const uint32_t b = qk_get16(s + at + 2);
  const uint64_t text_at = at + 4;
  if (text_at + a > len || (e->type_letter == 'I' && text_at + a + b + 1 > len)) {
    fail(ERR_LINK_CORRUPT);
    return;
  }
  // Copied out of the I/O buffer before anything else can use it.
  uint8_t* t0 = copy_block(s + text_at, a);
  if (t0 == nullptr) return;
  uint8_t* t1 = nullptr;
  uint32_t t1_len = 0;
  if (e->type_letter == 'I') {
    t1_len = b + 2;
    t1 = static_cast<uint8_t*>(mem_alloc(t1_len));
    if (t1 == nullptr) {
      mem_free(t0);
      fail(ERR_MEMORY);
      return;
    }
    t1[0] = 0;  // not compiled
    std::memcpy(t1 + 1, s + text_at + a, b + 1);
  }
  const uint32_t t0_len = str_convert(t0, a, CVT_LAYOUT);
  set_table(e, LF_T0_LAYOUT, t0, t0_len);
  if (t1 != nullptr) set_table(e, LF_T1_KEYS, t1, t1_len);
}

void request_block(uint8_t* q, ValueCell* name) {
  std::memset(q, 0, LRQ_SIZE);
  const uint32_t n = val_string_len(name);
  const uint32_t take = n < LRQ_NAME_FIELD ? n : LRQ_NAME_FIELD;
  std::memcpy(q + LRQ_NAME, val_string_bytes(name), take);
  qk_put16(q + LRQ_NAME_LEN, static_cast<uint16_t>(take));
}

// Every length of the reply inside the reply and inside its field.
bool reply_sound(const uint8_t* r, uint32_t n) {
  if (r == nullptr || n < LDP_NAMES) return false;
  static const int widths[4] = {LF_NAME_FIELD, LF_NAME_FIELD, LF_NAME_FIELD, LF_TABLE_NAME_FIELD};
  uint64_t total = 0;
  for (int i = 0; i < 4; ++i) {
    if (r[LDP_NAME_LENS + i] > widths[i]) return false;
    total += r[LDP_NAME_LENS + i];
  }
  for (int t = 0; t < LF_TABLES; ++t) total += mem_load_be_dword(r + LDP_TABLE_LENS + 4 * t);
  return total <= n - LDP_NAMES;
}

void take_reply(LogicalFileEntry* e, const uint8_t* r) {
  uint8_t* flags[9] = {&e->data_name_long, &e->sort_name_long, &e->sql_link,   &e->layout_built, &e->fixed_flag,
                       &e->geometry_done,  &e->t2_entry_size,  &e->primary_len, &e->sort_key_len};
  for (int i = 0; i < 9; ++i) *flags[i] = r[LDP_FLAGS + i];
  e->max_secondary_len = r[LDP_GEOMETRY];
  e->key_count = r[LDP_GEOMETRY + 1];
  e->max_segments = r[LDP_GEOMETRY + 2];
  e->data_key_len = r[LDP_GEOMETRY + 3];
  std::memcpy(e->code3, r + LDP_CODE3, 3);
  e->type_letter = r[LDP_TYPE];
  e->data_rec_len = qk_get16(r + LDP_REC_LEN);
  e->file_size = mem_load_be_dword(r + LDP_FILE_SIZE);
  std::memcpy(e->logical_name, r + LDP_LOGICAL, 8);
  std::memcpy(e->names.format_name, r + LDP_FORMAT, 8);
  std::memcpy(e->name_b, r + LDP_NAME_B, 8);
  std::memcpy(e->name_c, r + LDP_NAME_C, 8);
  std::memcpy(e->link_program, r + LDP_LINK_PROGRAM, 8);
  std::memcpy(e->server_name, r + LDP_SERVER, 2);
  char* fields[4] = {e->names.data_file, e->names.sort_file, e->names.text_file, e->names.table_name};
  const int widths[4] = {LF_NAME_FIELD, LF_NAME_FIELD, LF_NAME_FIELD, LF_TABLE_NAME_FIELD};
  uint32_t at = LDP_NAMES;
  for (int i = 0; i < 4; ++i) {
    const uint8_t len = r[LDP_NAME_LENS + i];
    std::memset(fields[i], ' ', static_cast<size_t>(widths[i]));
    std::memcpy(fields[i], r + at, len);
    e->names.name_len[i] = len;
    at += len;
  }
  for (int t = 0; t < LF_TABLES; ++t) {
    const uint32_t len = mem_load_be_dword(r + LDP_TABLE_LENS + 4 * t);
    if (len != 0) {
      uint8_t* p = copy_block(r + at, len);
      if (p == nullptr) return;
      set_table(e, t, p, len);
    }
    at += len;
  }
}

}  // namespace

void dict_read_file_definition(ValueCell* name, uint32_t disk) {
  LogicalFileEntry* e = g_cur_logical_file;
  uint8_t q[LRQ_SIZE];
  request_block(q, name);
  DeviceEntry* saved = g_cur_device;
  g_cur_device = file_dev_by_disk(static_cast<int>(disk));
  g_ds_extra = q;
  g_ds_extra_len = LRQ_SIZE;
  g_ds_arg = LRQ_ARGUMENT;
  g_ds_reply_value = 0;
  const ErrorFlagWord st = g_qkdbd_server_request(nullptr, DS_REQUEST_LINK_INCLUDE);
  const uint8_t* r = g_ds_extra;
  const uint32_t n = g_ds_reply_value;
  g_cur_device = saved;
  g_ds_extra = nullptr;
  g_ds_extra_len = 0;
  g_ds_arg = 0;
  if (st != 0) {
    fail_status(st);
    return;
  }
  if (r == q || !reply_sound(r, n)) {
    fail(ERR_LINK_CORRUPT);
    return;
  }
  take_reply(e, r);
}

void dict_read_link(ValueCell* name) {
  LogicalFileEntry* e = g_cur_logical_file;
  dict_file_access(1);
  if (g_io_status != 0) {
    if (g_io_status == (ERRF_FAILED | ERRF_NOT_FOUND)) fail(ERR_NO_DICTIONARY);
    else fail_status(g_io_status);
    return;
  }
  if (g_qkdbd_server != 0) {
    // A dictionary on a data server is never read here.
    const uint32_t disk = static_cast<uint32_t>(g_qkdbd_server - 1);
    dict_file_access(2);
    dict_read_file_definition(name, disk);
    e->kind = 2;
    return;
  }
  char link[8];
  link_name(name, link);
  uint8_t key[QKDBD_KEY_LEN];
  key[0] = 'B';
  std::memcpy(key + 1, link, 8);
  dict_request_key(key, QKDBD_NAME_KEY_LEN);
  dict_file_access(3);
  if (g_io_status != 0) {
    if (g_io_status == (ERRF_FAILED | ERRF_KEY)) fail(ERR_UNDEFINED_LINK);
    else fail_status(g_io_status);
    return;
  }
  uint32_t len;
  const uint8_t* d = dict_record_data(&len);
  uint8_t r[LDR_SIZE];
  std::memset(r, ' ', sizeof r);
  std::memcpy(r, d, len < LDR_SIZE ? len : LDR_SIZE);
  take_definition(e, r);
  e->link_state = 0;
  const char letter = static_cast<char>(r[LDR_KEY_LETTER]);
  if (letter != ' ') {
    key[9] = static_cast<uint8_t>(letter);
    key[10] = '1';
    dict_request_key(key, QKDBD_KEY_LEN);
    dict_file_access(3);
    if (g_io_status == 0) {
      take_key_section(e, letter);
    } else if (g_io_status == (ERRF_FAILED | ERRF_KEY) && e->names.name_len[1] == 0) {
      // A file without secondary keys needs no key section.
      g_io_status = 0;
    }
  }
  const ErrorFlagWord keep = g_io_status;
  dict_file_access(2);
  g_io_status = keep;
  e->kind = 2;
}
