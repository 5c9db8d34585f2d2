// The record-manager access method's file-level operations: create (a
// single-key file, or a multi-key file with its key file), INITFILE,
// ADDSORT and REMSORT, ERASE and RENAME, and the page-size rules.
//
// A multi-key file made here keeps its key descriptions (names, segments,
// record parts) in a key file beside it, named with the extension ".dat";
// a file made elsewhere has none and is described by its Stat. The key
// file and the record manager's indexes change together: an index is
// added or dropped first, then the key file is replaced whole.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engines/isam/isam.h"
#include "files/local_driver.h"
#include "files/native.h"
#include "interpreter/option_clauses.h"
#include "remote/btrieve.h"
#include "remote/btrieve_keys.h"
#include "remote/remote.h"

namespace {

constexpr ErrorFlagWord BAD_OPTION = ERRF_FAILED | ERRF_PARAMETER;
constexpr uint16_t SPEC_KEY0 = 0x100;         // extended type, not modifiable
constexpr uint16_t SPEC_SUPPLEMENTAL = 0x102;  // extended type, modifiable
constexpr int KEY_FILE_KEYS = 16;             // keys a key file describes
constexpr int STAT_ONLY_KEYS = 24;

const uint16_t PAGE_SIZES[] = {512, 1024, 1536, 2048, 2560, 3072, 3584, 4096};

OpenFileState* file() { return g_cur_file; }
uint8_t* desc(int k) { return g_cur_chan_ctx.btr_keys + k * BTR_KEY_DESC; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void give_to(ChannelDriver local) {
  btr_free_channel();
  file()->access_kind = ACCESS_LOCAL;
  g_cur_driver = local;
  local();
}

// The language path's file, as Linux sees it, unlinked (a failed create).
void erase_made(const char* lang_path) {
  char native[OS_PATH_MAX];
  if (file_os_native_path(lang_path, strlen(lang_path), native, sizeof native) == 0) unlink(native);
}

// A single-key file: key, data and an auto-increment number per record.
void create_single(OpenFileState* s) {
  uint32_t klen = s->key_len, dlen = s->rec_len;
  if (klen + dlen + 8 > 4096 || klen > CHAN_KEY_AREA) {
    give_to(file_local_driver);
    return;
  }
  uint16_t page = std::max(file_btrieve_page_size_for_record(klen + dlen + 6, false),
                           file_btrieve_page_size_for_keys(klen, false));
  uint8_t* d = btr_io_data();
  memset(d, 0, 48);
  put_le16(d, klen + dlen + 4);
  put_le16(d + 2, page);
  d[4] = 2;
  uint8_t* k0 = d + 16;
  put_le16(k0, 1);
  put_le16(k0 + 2, klen);
  put_le16(k0 + 4, SPEC_KEY0);
  uint8_t* k1 = d + 32;
  put_le16(k1, klen + dlen + 1);
  put_le16(k1 + 2, 4);
  put_le16(k1 + 4, SPEC_KEY0);
  k1[10] = 15;  // auto-increment
  btr_set_io_len(48);
  if (!file_btrieve_open_file(s, 3, -1) && (g_io_status & ERRF_GENERAL) && g_os_errno == 20) {
    g_io_status = 0;
    give_to(file_local_driver);
  }
}

// A multi-key file from the create description (MSORT's sorts): key 0
// with the file, the others as supplemental indexes, then the key file.
void create_multi(OpenFileState* s) {
  const auto* block = reinterpret_cast<const IsamCreateBlock*>(s->sort_table);
  int count = block != nullptr ? block->indexes : 0;
  uint32_t reclen = s->rec_len;
  std::vector<uint8_t> descs(static_cast<size_t>(std::max(count, 1)) * BTR_KEY_DESC, 0);
  for (int k = 0; k < count && k < KEY_FILE_KEYS; ++k) file_btrieve_desc_from_isam(block->keys[k], &descs[k * BTR_KEY_DESC]);
  if (count < 1 || count > KEY_FILE_KEYS || reclen + 8 > 4096 ||
      !file_btrieve_keys_creatable(descs.data(), count, reclen)) {
    give_to(file_sisam_driver);
    return;
  }
  const uint8_t* k0 = descs.data();
  uint16_t page = std::max(file_btrieve_page_size_for_record(reclen + 2, true),
                           file_btrieve_page_size_for_keys(le16(k0 + 152), (le16(k0) & 1) != 0));
  uint8_t* d = btr_io_data();
  memset(d, 0, 16);
  put_le16(d, reclen);
  put_le16(d + 2, page);
  d[4] = 1;
  uint32_t len = 16 + file_btrieve_key_spec(k0, SPEC_KEY0, d + 16);
  btr_set_io_len(static_cast<uint16_t>(len));
  if (!file_btrieve_open_file(s, 3, -1)) {
    if ((g_io_status & ERRF_GENERAL) && g_os_errno == 20) {
      g_io_status = 0;
      give_to(file_sisam_driver);
    }
    return;
  }
  bool ok = file_btrieve_open_file(s, 1, 0) == 1;
  for (int k = 1; ok && k < count; ++k) {
    const uint8_t* dk = &descs[k * BTR_KEY_DESC];
    for (int j = 0; j < k; ++j) {
      if (memcmp(dk + 4, &descs[j * BTR_KEY_DESC + 4], 20) == 0) {
        g_io_status = BAD_OPTION;  // two sorts of one name
        ok = false;
      }
    }
    if (ok) ok = file_btrieve_create_index(file_btrieve_key_spec(dk, SPEC_SUPPLEMENTAL, btr_io_data())) == 1;
  }
  ErrorFlagWord status = g_io_status;
  file_btrieve_close_file();
  char key_file[OS_PATH_MAX];
  if (ok && !file_btrieve_key_file_name(s, nullptr, key_file)) {
    status = ERRF_FAILED | ERRF_NAME_OR_KEY;
    ok = false;
  }
  if (ok && !file_btrieve_write_key_file(key_file, descs.data(), count)) {
    status = ERRF_FAILED | ERRF_GENERAL;
    ok = false;
  }
  if (!ok) erase_made(s->full_path);
  g_io_status = ok ? 0 : status;
}

// The record manager's create of a new file at a Linux path, from a Stat
// buffer (which is a create description of the same file): its status.
int create_at(const std::string& path, const std::vector<uint8_t>& spec) {
  uint8_t key[BTR_PATH_BUFFER] = {};
  if (path.size() >= sizeof key) return 11;
  memcpy(key, path.data(), path.size());
  unlink(path.c_str());
  uint16_t len = static_cast<uint16_t>(spec.size());
  memcpy(btr_io_data(), spec.data(), spec.size());
  uint8_t pos[BTR_POS_BLOCK] = {};
  return file_btrieve_btrcall(14, pos, btr_io_data(), &len, key, BTR_PATH_BUFFER - 1, -1);
}

// The first two-digit name no key of the channel has.
void unused_name(uint8_t* name) {
  for (int n = 0; n < 100; ++n) {
    memset(name, 0, 20);
    name[0] = static_cast<uint8_t>('0' + n / 10);
    name[1] = static_cast<uint8_t>('0' + n % 10);
    if (file_btrieve_key_by_name(name) < 0) return;
  }
}

// Rewrites the key file from the channel's descriptions.
bool rewrite_key_file() {
  char path[OS_PATH_MAX];
  if (!file_btrieve_key_file_name(file(), nullptr, path) ||
      !file_btrieve_write_key_file(path, g_cur_chan_ctx.btr_keys, g_cur_chan_ctx.key_count)) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return false;
  }
  return true;
}

}  // namespace

uint16_t file_btrieve_page_size_for_record(uint32_t n, bool multi_key) {
  double best = 1e9;
  uint16_t pick = 4096;
  for (uint16_t p : PAGE_SIZES) {
    if (multi_key && p == 512) continue;
    uint32_t room = p - 6u;
    double waste = room < n || n == 0 ? 100.0 : static_cast<double>((room % n) + 6) / p;
    if (waste <= best) {  // a tie goes to the larger page
      best = waste;
      pick = p;
    }
  }
  return pick;
}

uint16_t file_btrieve_page_size_for_keys(uint32_t key_len, bool dup) {
  uint32_t need = 8 * (key_len + 8 + (dup ? 4 : 0)) + 12;
  for (uint16_t p : PAGE_SIZES) {
    if (p >= need) return p;
  }
  return 4096;
}

void file_btrieve_create() {
  OpenFileState* s = file();
  bool own_block = g_cur_chan_ctx.btr_block == nullptr;
  if (own_block) {
    g_cur_chan_ctx.btr_block = calloc(1, sizeof(BtrChannel));
    if (g_cur_chan_ctx.btr_block == nullptr) {
      g_io_status = ERRF_FAILED | 0x4;
      return;
    }
  }
  if (s->file_type == FILE_SORT) {
    create_single(s);
  } else {
    create_multi(s);
  }
  if (own_block && s->access_kind == ACCESS_BTRIEVE) btr_free_channel();
}

// INITFILE: a new empty file is made from the old one's Stat (every index
// with it) under a name of its own beside it and renamed over the old one
// while this channel holds the old file exclusively, so that a failure at
// any step leaves the old file as it was. A key file describes the new
// file as it did the old one and stays.
void file_btrieve_initfile() {
  OpenFileState* s = file();
  if (s->index_type == 0x83) {
    btr_close_channel();
    g_io_status = ERRF_FAILED | ERRF_PROGRAM_FORMAT;  // no key file to make it from
    return;
  }
  file_btrieve_close_file();
  if (!file_btrieve_open_file(s, 1, 0)) {
    ErrorFlagWord st = g_io_status;
    btr_free_channel();
    s->os_mode = 0;
    g_io_status = st;
    return;
  }
  bool ok = file_btrieve_stat() == 1;
  std::vector<uint8_t> spec(btr_io_data(), btr_io_data() + btr_io_len());
  char native[OS_PATH_MAX];
  ok = ok && file_os_native_path(s->full_path, strnlen(s->full_path, OFS_FULL_PATH_MAX), native, sizeof native) == 0;
  std::string target = native, fresh = target + "~init";
  if (ok) {
    int st = create_at(fresh, spec);
    if (st != 0) file_btrieve_status_to_flags(st);
    ok = st == 0;
  }
  if (ok && rename(fresh.c_str(), target.c_str()) != 0) {
    g_os_errno = static_cast<uint32_t>(errno);
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    ok = false;
  }
  if (!ok) unlink(fresh.c_str());
  ErrorFlagWord st = g_io_status;
  btr_close_channel();
  g_io_status = st;
}

void file_btrieve_add_index() {
  OpenFileState* s = file();
  const auto* block = reinterpret_cast<const IsamCreateBlock*>(s->sort_table);
  int count = g_cur_chan_ctx.key_count;
  bool key_file = s->index_type == FILE_MSORT;
  if (block == nullptr || (!key_file && s->index_type != 0x83)) {
    g_io_status = BAD_OPTION;
    return;
  }
  uint8_t d[BTR_KEY_DESC];
  file_btrieve_desc_from_isam(block->keys[0], d);
  bool named = d[4] != 0;
  if (!file_btrieve_keys_creatable(d, 1, s->rec_len) || count >= (key_file ? KEY_FILE_KEYS : STAT_ONLY_KEYS) ||
      (key_file && named && file_btrieve_key_by_name(d + 4) >= 0) || (!key_file && named)) {
    g_io_status = BAD_OPTION;
    return;
  }
  if (!named && key_file) unused_name(d + 4);
  if (!named && !key_file) {
    d[4] = static_cast<uint8_t>('0' + count / 10);
    d[5] = static_cast<uint8_t>('0' + count % 10);
  }
  if (!file_btrieve_create_index(file_btrieve_key_spec(d, SPEC_SUPPLEMENTAL, btr_io_data()))) return;
  auto* grown = static_cast<uint8_t*>(realloc(g_cur_chan_ctx.btr_keys, static_cast<size_t>(count + 1) * BTR_KEY_DESC));
  if (grown == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  memcpy(grown + count * BTR_KEY_DESC, d, BTR_KEY_DESC);
  g_cur_chan_ctx.btr_keys = grown;
  g_cur_chan_ctx.key_count = static_cast<uint8_t>(count + 1);
  if (key_file) rewrite_key_file();
}

void file_btrieve_drop_index() {
  OpenFileState* s = file();
  int k = s->file_type == FILE_MSORT ? file_btrieve_key_by_name(g_opt_srt) : -1;
  if (k < 0) {
    g_io_status = BAD_OPTION;
    return;
  }
  bool key_file = s->index_type == FILE_MSORT;
  if (!file_btrieve_drop_index_op(k)) {
    if (k == 0 && key_file) g_io_status = ERRF_FAILED | ERRF_PRIMARY_SORT;
    return;
  }
  int count = g_cur_chan_ctx.key_count;
  memmove(desc(k), desc(k + 1), static_cast<size_t>(count - k - 1) * BTR_KEY_DESC);
  g_cur_chan_ctx.key_count = static_cast<uint8_t>(count - 1);
  BtrChannel* ch = btr_channel();
  if (ch->key_no == k) {
    ch->key_no = 0;
    ch->key_no_set = 0;
    ch->before_first = 1;
  } else if (ch->key_no > k) {
    ch->key_no--;
  }
  if (key_file) rewrite_key_file();
}

// ERASE and RENAME. A key file goes with its file: a rename that cannot
// move the key file moves the file back, so the two never part.
void file_btrieve_erase_or_rename(bool to_new_name) {
  OpenFileState* s = file();
  bool key_file = s->file_type == FILE_MSORT && s->index_type == FILE_MSORT;
  char keys_from[OS_PATH_MAX] = {}, keys_to[OS_PATH_MAX] = {};
  if (key_file) {
    file_btrieve_key_file_name(s, nullptr, keys_from);
    if (to_new_name) file_btrieve_key_file_name(s, s->new_name, keys_to);
  }
  btr_close_channel();
  if (!to_new_name) {
    if (!file_os_erase(s)) {
      if (g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_NOT_FOUND;
      return;
    }
    if (key_file && keys_from[0] != 0) unlink(keys_from);
    return;
  }
  if (!file_btrieve_os_rename(s) || !key_file || keys_from[0] == 0) return;
  int e = keys_to[0] != 0 ? os_rename_noreplace(keys_from, keys_to) : ENAMETOOLONG;
  if (e == 0) return;
  // Back to where it was: the file keeps its key file.
  char from[OS_PATH_MAX], to[OS_PATH_MAX];
  if (file_os_native_path(s->full_path, strnlen(s->full_path, OFS_FULL_PATH_MAX), from, sizeof from) == 0 &&
      file_os_native_path(s->new_name, strnlen(s->new_name, OFS_NAME_MAX - 1), to, sizeof to) == 0) {
    os_rename_noreplace(to, from);
  }
  g_os_errno = static_cast<uint32_t>(e);
  g_io_status = ERRF_FAILED | (e == EEXIST ? ERRF_GENERAL : ERRF_NOT_FOUND);
}
