// The dictionary file QKDBD: one access routine on the internal channel,
// which opens, reads by key or by key prefix, joins chained records and
// closes, and always gives the caller's channel back.
#include <cstdio>
#include <cstring>

#include "dictionary/device_hooks.h"
#include "dictionary/dictionary.h"
#include "dictionary/qkdbd_format.h"
#include "files/files.h"
#include "files/names.h"
#include "interpreter/option_clauses.h"
#include "interpreter/server_requests.h"
#include "values/errors.h"
#include "values/memory.h"

uint8_t g_qkdbd_open = 0;
uintptr_t g_qkdbd_server = 0;
uintptr_t g_qkdbd_disk = 0;
uint8_t g_qkdbd_request[QKDBD_KEY_LEN];
ErrorFlagWord (*g_qkdbd_server_request)(void* block, int request_code) = dict_no_server_request;

namespace {

constexpr ErrorFlagWord ST_NOT_FOUND = ERRF_FAILED | ERRF_NOT_FOUND;
constexpr ErrorFlagWord ST_KEY = ERRF_FAILED | ERRF_KEY;

// The open file's key length: the key area in front of every record the
// access leaves in the I/O buffer, read again after the caller's channel
// is back.
uint32_t s_key_len = QKDBD_KEY_LEN;

uint32_t key_len() { return s_key_len; }

// Resolves "QKDBD" over every disk and opens it on the internal channel.
void file_open() {
  g_qkdbd_server = 0;
  ValueCell* name = g_vstack_top - 1;
  if (name < g_vstack_limit) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  if (g_files_server_profile) {
    // A data server opens the client's folder on its own disks, no disk
    // preselected; the name passes the server's confinement like any other.
    char path[DICT_SERVER_FOLDER_MAX + 8];
    const int n = std::snprintf(path, sizeof path, "%s\\QKDBD", g_srv_dict_folder);
    val_set_string(name, path, static_cast<uint32_t>(n));
  } else {
    val_set_string(name, "QKDBD", 5);
  }
  if (name->kind != VALUE_STRING) {
    g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    return;
  }
  g_channel_no = CHAN_INTERNAL;
  ValueCell* saved_top = g_vstack_top;
  g_vstack_top = name;
  g_result_is_error = 0;
  const int r = file_resolve(name, -1);
  g_vstack_top = saved_top;
  val_string_release(name);
  if (g_result_is_error) {
    g_result_is_error = 0;
    g_io_status = ST_NOT_FOUND;
    return;
  }
  if (r == 0 || g_cur_file == nullptr || g_cur_file->device_class != 0) {
    if (g_cur_file != nullptr && g_cur_file->use_count > 0) --g_cur_file->use_count;
    g_cur_file = nullptr;
    g_io_status = ST_NOT_FOUND;
    return;
  }
  const bool server = g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_SERVER;
  if (server) {
    // Definitions on a data-server disk come from that server as a whole.
    g_qkdbd_server = static_cast<uintptr_t>(file_disk_number(static_cast<uint8_t>(g_cur_device->name[1]))) + 1;
  }
  g_io_status = 0;
  // A state already open on a data-server disk is opened there again.
  if (r == 1 && server && g_qkdbd_server_request(nullptr, DS_REQUEST_OPEN) != 0) {
    file_state_unref(2, g_cur_file);
    g_cur_file = nullptr;
    g_qkdbd_server = 0;
    return;
  }
  const int mode = r == 1 ? 2 : 3;
  // The dictionary file is never a linked channel's file, even while a
  // LINK or DLINK open reads it: mode 2 saves the internal channel, which
  // op 1 then loads (another user of the internal channel, a program
  // loaded or dropped, has changed its saved context since).
  const uint8_t via_dictionary = g_open_via_dictionary;
  g_open_via_dictionary = 0;
  int e = file_find_on_disks(mode);
  g_open_via_dictionary = via_dictionary;
  if (e == 0 && mode == 2) e = chan_table_op(1);
  if (e != 0) {
    if (g_io_status == 0) g_io_status = e == 14 || e == 12 ? ST_NOT_FOUND : ERRF_FAILED | ERRF_GENERAL;
    if (g_cur_file != nullptr) file_state_unref(2, g_cur_file);
    g_cur_file = nullptr;
    g_qkdbd_server = 0;
    return;
  }
  g_io_status = 0;
  // A first open finds the disk only now: definitions on a data-server
  // disk come from that server from the first load on.
  const DeviceEntry* found = g_cur_file != nullptr && g_cur_file->device != nullptr ? g_cur_file->device : g_cur_device;
  if (!server && found != nullptr && found->device_class == DEVCLASS_SERVER) {
    g_qkdbd_server = static_cast<uintptr_t>(file_disk_number(static_cast<uint8_t>(found->name[1]))) + 1;
  }
  g_qkdbd_open = 1;
  s_key_len = g_cur_key_len < CHAN_KEY_AREA ? g_cur_key_len : CHAN_KEY_AREA;
}

void file_close() {
  const ErrorFlagWord keep = g_io_status;
  if (g_qkdbd_open && g_cur_file != nullptr) chan_close_current();
  g_qkdbd_open = 0;
  g_qkdbd_server = 0;
  g_io_status = keep;
}

ErrorFlagWord read_key(const uint8_t* key, uint32_t significant) {
  const uint32_t kl = key_len();
  if (buf_io_reserve(kl + 2 + 256) != 0) return g_io_status = ERRF_FAILED | ERRF_CAPACITY;
  std::memset(g_io_buffer, 0, kl);
  std::memcpy(g_io_buffer, key, significant < kl ? significant : kl);
  g_opt_key_given = 1;
  const ErrorFlagWord st = chan_driver_call(CHAN_OP_READ);
  g_opt_key_given = 0;
  return st;
}

// The next record in key order when its key agrees with the request in
// its first (key length - 1 - prefix_only) bytes.
ErrorFlagWord file_next(int prefix_only) {
  const uint32_t kl = key_len();
  if (buf_io_reserve(kl + 2 + 256) != 0) return g_io_status = ERRF_FAILED | ERRF_CAPACITY;
  if (chan_driver_call(CHAN_OP_NEXT_KEY) != 0) return g_io_status;
  uint8_t got[QKDBD_KEY_LEN] = {};
  std::memcpy(got, g_io_buffer, g_io_data_len < QKDBD_KEY_LEN ? g_io_data_len : QKDBD_KEY_LEN);
  const uint32_t n = static_cast<uint32_t>(QKDBD_KEY_LEN - 1 - prefix_only);
  if (std::memcmp(got, g_qkdbd_request, n) != 0) return g_io_status = ST_KEY;
  return read_key(got, QKDBD_KEY_LEN);
}

uint16_t stored_len() {
  uint16_t n;
  std::memcpy(&n, g_io_buffer + key_len(), 2);
  return n;
}

// Joins a chained section: the request key, T bytes and length T.
ErrorFlagWord record_join() {
  const uint32_t kl = key_len();
  uint16_t l = stored_len();
  const uint8_t* d = g_io_buffer + kl + 2;
  if (l < 2 || d[0] != 0xFF || d[1] != 0xFF) return 0;
  if (l < QKS_TOTAL + 2) return g_io_status = ERRF_FAILED | ERRF_CORRUPT;
  const uint16_t total = qk_get16(d + QKS_TOTAL);
  if (l >= total) {
    std::memcpy(g_io_buffer + kl, &total, 2);
    return 0;
  }
  // Collected outside the string work area's reach of the reads below.
  uint8_t* collected = static_cast<uint8_t*>(mem_alloc(total));
  if (collected == nullptr) return g_io_status = ERRF_FAILED | ERRF_CAPACITY;
  uint32_t have = 0;
  ErrorFlagWord st = 0;
  for (;;) {
    l = stored_len();
    const uint32_t take = l < total - have ? l : total - have;
    std::memcpy(collected + have, g_io_buffer + kl + 2, take);
    have += take;
    if (have >= total) break;
    st = file_next(0);
    if (st != 0) break;
    if (stored_len() == 0) {
      st = g_io_status = ERRF_FAILED | ERRF_CORRUPT;  // an empty part never ends a chain
      break;
    }
  }
  if (st == 0) {
    // The joined record needs room for the key, the length and T bytes.
    if (buf_io_reserve(kl + 2 + total) != 0) {
      mem_free(collected);
      return g_io_status = ERRF_FAILED | ERRF_CAPACITY;
    }
    std::memset(g_io_buffer, 0, kl);
    std::memcpy(g_io_buffer, g_qkdbd_request, kl < QKDBD_KEY_LEN ? kl : QKDBD_KEY_LEN);
    std::memcpy(g_io_buffer + kl, &total, 2);
    std::memcpy(g_io_buffer + kl + 2, collected, total);
    g_io_status = 0;
  }
  mem_free(collected);
  return st;
}

ErrorFlagWord keyed_read(bool or_next) {
  if (!g_qkdbd_open) return g_io_status = ST_NOT_FOUND;
  ErrorFlagWord st = read_key(g_qkdbd_request, g_io_data_len);
  if (st != 0 && or_next && (st & ERRF_KEY) != 0) st = file_next(1);
  if (st != 0) return st;
  return record_join();
}

// Puts the caller's channel back whatever way the access ends, and closes
// what op 0 opened: a raised error must leave neither the internal channel
// current nor the file open.
class AccessScope {
 public:
  explicit AccessScope(bool close_at_end) : close_(close_at_end) {
    saved_channel_ = g_channel_no;
    previous_ = chan_select(CHAN_INTERNAL | (g_qkdbd_open ? 0 : CHAN_SELECT_CLEAR));
    if (g_result_is_error) {
      g_result_is_error = 0;
      previous_ = saved_channel_ | 0x10000;
    }
    saved_len_ = g_io_data_len;
  }
  ~AccessScope() {
    if (close_ && g_qkdbd_open) file_close();
    if (!g_qkdbd_open) std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
    chan_select(previous_);
    g_result_is_error = 0;
    g_channel_no = saved_channel_;
  }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;
  void keep_open() { close_ = false; }
  void close_at_end() { close_ = true; }

 private:
  bool close_;
  uint16_t saved_channel_ = 0;
  uint32_t previous_ = 0;
  uint32_t saved_len_ = 0;
};

}  // namespace

void dict_file_access(int op) {
  if (op < 0 || op > 5) return;
  const uint32_t significant = g_io_data_len;
  AccessScope scope(op == 0);
  g_io_data_len = significant;
  switch (op) {
    case 0:
      file_open();
      if (g_io_status != 0) return;
      g_io_data_len = significant;
      keyed_read(false);
      return;
    case 1:
      if (g_qkdbd_open) {
        g_io_status = 0;
        return;
      }
      file_open();
      return;
    case 2:
      file_close();
      return;
    case 3:
      keyed_read(false);
      return;
    case 4:
      keyed_read(true);
      return;
    case 5:
      if (g_qkdbd_open && g_cur_device != nullptr) g_qkdbd_disk = static_cast<uintptr_t>(file_disk_number(static_cast<uint8_t>(g_cur_device->name[1])));
      return;
    default: return;
  }
}

void dict_request_key(const uint8_t* key, uint32_t significant) {
  std::memset(g_qkdbd_request, ' ', sizeof g_qkdbd_request);
  std::memcpy(g_qkdbd_request, key, significant < QKDBD_KEY_LEN ? significant : QKDBD_KEY_LEN);
  g_io_data_len = significant;
}

const uint8_t* dict_record_data(uint32_t* length) {
  const uint32_t kl = key_len();
  *length = stored_len();
  return g_io_buffer + kl + 2;
}
