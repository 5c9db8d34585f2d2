// The request transaction: choosing the connection, building the request
// from the channel state, the server-side name, sending, receiving with
// resends after a resynchronisation, and the not-found retries.
#include <cstring>
#include <vector>

#include "dictionary/dictionary.h"
#include "dictionary/format_definition_format.h"
#include "dictionary/logical/dlink_code.h"
#include "dictionary/logical/logical_file.h"
#include "files/io.h"
#include "engines/isam/isam.h"
#include "engines/keyindex/local_format.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/net_client.h"
#include "engines/wire/wire_frame.h"
#include "engines/wire/wire_request.h"

namespace {

// The node size a SISAM statement gives its pair without its last operand.
constexpr uint16_t SISAM_DEFAULT_NODE = 1024;

uint8_t s_request[WIRE_MAX_REQUEST];
uint8_t s_reply[WIRE_REPLY_BUFFER + WIRE_PREFIX_SIZE];
// The extra bytes of request 38, sent after the header.
const uint8_t* s_extra = nullptr;
size_t s_extra_len = 0;

bool has_usr(const char* s, size_t n) {
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (s[i] == 'U' && s[i + 1] == 'S' && s[i + 2] == 'R') return true;
  }
  return false;
}

// The text after the first ':' (all of it when there is none).
void after_colon(const char* p, size_t n, const char** out, size_t* out_n) {
  const void* c = std::memchr(p, ':', n);
  if (c == nullptr) {
    *out = p;
    *out_n = n;
    return;
  }
  const size_t skip = static_cast<size_t>(static_cast<const char*>(c) - p) + 1;
  *out = p + skip;
  *out_n = n - skip;
}

struct NameWriter {
  char* out;
  size_t at = 0;
  bool ok = true;
  void put(const char* p, size_t n) {
    if (!ok || n > NET_SERVER_NAME_MAX - at) {
      ok = false;
      return;
    }
    std::memcpy(out + at, p, n);
    at += n;
  }
  void put(char c) { put(&c, 1); }
};

DeviceEntry* request_device(OpenFileState* state) {
  if (g_cur_device != nullptr) return g_cur_device;
  return state != nullptr ? state->device : nullptr;
}

// The current 48-bit position of the channel.
uint64_t channel_position() {
  return (static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index) & 0xFFFFFFFFFFFFull;
}

WireBytes srt_text() {
  size_t n = 0;
  while (n < OPT_SRT_SIZE && g_opt_srt[n] != 0) ++n;
  return {g_opt_srt, n};
}

uint8_t io_options() {
  uint8_t o = 0;
  if (g_opt_ind_given) o |= RQ_OPT_IND;
  if (g_opt_key_given) o |= RQ_OPT_KEY;
  if (g_opt_srt_given) o |= RQ_OPT_SRT;
  if (g_opt_dom_line != 0) o |= RQ_OPT_DOM;
  if (g_io_state.opt_lock) o |= RQ_OPT_LOCK;
  if (g_ds_arg != 0) o |= RQ_OPT_ARGUMENT;
  if (g_io_state.opt_append && g_cur_file_type == FILE_TEXT) o |= RQ_OPT_APPEND;
  return o;
}

// Key definitions of a create block, in the wire form of the code.
size_t put_keydefs(const OpenFileState* state, int code, uint8_t* out, size_t cap) {
  const auto* block = reinterpret_cast<const IsamCreateBlock*>(state->sort_table);
  if (block == nullptr) return 0;
  size_t n = 0;
  for (int k = 0; k < block->indexes && k < ISAM_MAX_INDEXES; ++k) {
    if (cap - n < WIRE_KEYDEF_SIZE) return 0;
    const IsamKeyDescriptor& d = block->keys[k];
    WireKeyDef w;
    w.flags = static_cast<uint16_t>(d.flags);
    w.segment_count = static_cast<uint16_t>(d.parts);
    w.spare_word = static_cast<uint16_t>(d.key_len);
    w.spare_value = static_cast<uint32_t>(d.root);
    if (code != DS_REQUEST_SISAM) {
      size_t nl = 0;
      while (nl < WIRE_KEYDEF_NAME && d.name[nl] != 0) ++nl;
      w.name_len = static_cast<uint8_t>(nl);
      std::memcpy(w.name, d.name, nl);
    }
    for (int s = 0; s < d.parts && s < static_cast<int>(WIRE_KEYDEF_SEGMENTS); ++s) {
      w.segments[s].start = static_cast<uint16_t>(d.part[s].start);
      w.segments[s].length = static_cast<uint16_t>(d.part[s].length);
      w.segments[s].type = static_cast<uint16_t>(d.part[s].type);
      w.segments[s].value = static_cast<uint16_t>(d.part[s].field);
    }
    wire_put_keydef(out + n, w, code);
    n += WIRE_KEYDEF_SIZE;
  }
  return n;
}

// Sends the packed request (and request 38's extra bytes) on conn.
bool send_packed(NetConnection* conn, const uint8_t* frame, size_t n) {
  if (!net_send_frame(&conn->wire, frame, n)) return false;
  if (s_extra != nullptr && s_extra_len != 0) return net_send_frame(&conn->wire, s_extra, s_extra_len);
  return true;
}

// LOAD (39): the image is received straight into the caller's buffer
// (g_ds_extra, g_ds_extra_len bytes). The program loader's buffer has 4
// bytes before it, where the reply's prefix lands and which are kept;
// SYMTAB's (g_ds_size, the record length, non-zero) has 4 bytes more after
// it, and the image moves down over the prefix. The reply must be a data
// reply of exactly the image size: anything else is a failed link, with
// nothing written outside the buffer and its 4 bytes.
ErrorFlagWord receive_image(NetConnection* conn, size_t sent) {
  const size_t size = g_ds_extra_len;
  uint8_t* image = g_ds_extra;
  if (image == nullptr) return NET_LINK_FAILED;
  const bool symtab = g_ds_size != 0;
  uint8_t* at = symtab ? image : image - WIRE_PREFIX_SIZE;
  uint8_t saved[WIRE_PREFIX_SIZE];
  std::memcpy(saved, at, WIRE_PREFIX_SIZE);
  size_t len = 0;
  NetRecvResult r;
  while ((r = net_recv_reply(&conn->wire, at, size + WIRE_PREFIX_SIZE, conn->sequence, &len)) == NET_RECV_RESYNC) {
    if (!send_packed(conn, s_request, sent)) break;
  }
  ErrorFlagWord status = 0;
  if (r != NET_RECV_COMPLETE || len < WIRE_PREFIX_SIZE) {
    status = NET_LINK_FAILED;
  } else if (at[0] != REPLY_DATA) {
    // An error reply is small: parse it from a copy, then put back what
    // the prefix covered.
    uint8_t copy[REPLY_ERROR_TEXT_SIZE];
    const size_t n = len < sizeof copy ? len : sizeof copy;
    std::memcpy(copy, at, n);
    net_parse_reply(DS_REQUEST_LOCK, nullptr, copy, n);
    status = g_io_status != 0 ? g_io_status : NET_LINK_FAILED;
  } else if (len != size + WIRE_PREFIX_SIZE || wire_get24(at + 1) != size) {
    status = NET_LINK_FAILED;
  }
  if (symtab) {
    if (status == 0) std::memmove(image, image + WIRE_PREFIX_SIZE, size);
  } else {
    std::memcpy(at, saved, WIRE_PREFIX_SIZE);
  }
  return status;
}

// The OPEN link block of a DLINK channel's data file: the statement's
// separator, the key-field table (the RTD( field pairs, by which the server
// lays delimited records out for their keys) of the format the channel's
// node has loaded, and the logical file's compiled key code in the server's order
// (a level-1 server takes the cells as they lie in memory). Empty when it
// cannot be built.
std::vector<uint8_t> s_link_block;
WireBytes link_block(uint8_t level) {
  const LogicalFileEntry* e = g_cur_logical_file;
  WireBytes fields;
  std::vector<uint8_t> code;
  if (e != nullptr) {
    const LogicalFileChannelNode* node = dict_find_channel_node(const_cast<LogicalFileEntry*>(e), g_channel_no);
    const FormatBlock* f = node != nullptr ? node->format : nullptr;
    if (f != nullptr && f->sec[FSEC_FIELD_PAIRS] != nullptr) fields = {f->sec[FSEC_FIELD_PAIRS], f->sec_len[FSEC_FIELD_PAIRS]};
    const uint8_t* t1 = e->table[LF_T1_KEYS];
    if (t1 != nullptr && e->table_len[LF_T1_KEYS] >= DK_HEADER && t1[0] == 1) {
      code.assign(t1, t1 + e->table_len[LF_T1_KEYS]);
      if (level > 1) chan_dlink_keys_to_wire(code.data(), static_cast<uint32_t>(code.size()));
    }
  }
  s_link_block.resize(3 + fields.n + code.size());
  const size_t n = wire_put_link_block(s_link_block.data(), s_link_block.size(), g_field_separator, fields,
                                       {code.data(), code.size()});
  return {s_link_block.data(), n};
}

uint8_t s_key_area[WIRE_KEYDEF_SIZE * ISAM_MAX_INDEXES];
uint8_t s_text_mode = 0;  // request 68: 0 a device name, 1 a table name
uint8_t s_dict_block[WIRE_DICT_BLOCK_SIZE];

// The format loader's parameter block (format_definition_format.h) in its
// wire form: the seven state bytes, the reference cut to 9 bytes, and the
// stamps and mode big-endian. A block already in wire form goes as it is.
WireBytes dict_block_of(const uint8_t* q, size_t n) {
  if (n != FDP_SIZE) return {q, n};
  WireDictBlock w;
  std::memcpy(w.head, q, sizeof w.head);
  const size_t len = q[FDP_REFERENCE_LEN] < sizeof w.name ? q[FDP_REFERENCE_LEN] : sizeof w.name;
  std::memcpy(w.name, q + FDP_REFERENCE, len);
  w.name_len = static_cast<uint16_t>(len);
  for (int i = 0; i < 3; ++i) std::memcpy(&w.values[i], q + FDP_DAY + 4 * i, 4);
  wire_put_dict_block(s_dict_block, w);
  return {s_dict_block, sizeof s_dict_block};
}

// The server's name in a device argument: the text before its first ':'.
size_t server_name_len(const DeviceEntry* d) {
  const void* c = std::memchr(d->argument, ':', d->argument_length);
  return c == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(c) - d->argument);
}

// A disk that may join the candidate list after prev: a usable
// data-server disk of the same driver, server and connection, searched by
// name (no PREFIX flag) and inside the statement's DISK= range.
bool candidate_follows(const DeviceEntry* prev, const DeviceEntry* next, const NetConnection* conn) {
  if (!next->in_use || next->device_class != DEVCLASS_SERVER || next->foreign_type != 0) return false;
  if (next->driver != prev->driver || next->prefix_or_links != 0) return false;
  if (next->reserved != 0 || next->disabled != 0 || next->locked != 0 || file_disk_range_skip(next)) return false;
  const size_t n = server_name_len(prev);
  if (n == 0 || server_name_len(next) != n || std::memcmp(prev->argument, next->argument, n) != 0) return false;
  const int index = net_slot_index(next->name[1]);
  return index >= 0 && net_slot_conn(&g_net_slots[index]) == conn;
}

uint8_t s_candidates[WIRE_MAX_REQUEST - WIRE_HEADER_SIZE];

// The OPEN candidate list from the current disk on: one part per disk
// {disk number, length, server-side name}, and a second in the "USR" form
// when the disk has sub-directory characters and the name no "USR". The
// current device is left on the last disk included. Returns the bytes, 0
// when not even the first disk's parts fit.
size_t candidate_list(OpenFileState* state, ServerSlot* slot, const NetConnection* conn, uint8_t* count) {
  DeviceEntry* d = g_cur_device;
  if (d == nullptr || d < g_device_table || d >= g_device_table + g_device_count) return 0;
  size_t at = 0;
  uint8_t parts = 0;
  char name[NET_SERVER_NAME_MAX + 1];
  auto put = [&](uint8_t disk, bool alt) {
    g_net_alt_path = alt ? 1 : 0;
    const int n = net_remote_file_name(state, slot, name);
    g_net_alt_path = 0;
    if (n < 0 || parts == 0xFF) return -1;
    const size_t len = wire_put_candidate(s_candidates + at, sizeof s_candidates - at, disk,
                                          {reinterpret_cast<const uint8_t*>(name), static_cast<size_t>(n)});
    if (len == 0) return -1;
    at += len;
    ++parts;
    return n;
  };
  for (DeviceEntry* prev = nullptr;;) {
    const size_t index = static_cast<size_t>(d - g_device_table);
    const size_t keep_at = at;
    const uint8_t keep_parts = parts;
    g_cur_device = d;
    bool ok = index < 0xFF;
    if (ok) {
      const int n = put(static_cast<uint8_t>(index + 1), false);
      ok = n >= 0;
      if (ok && d->subdir_chars != 0 && !has_usr(name, static_cast<size_t>(n))) {
        ok = put(static_cast<uint8_t>(index + 1), true) >= 0;
      }
    }
    if (!ok) {
      at = keep_at;
      parts = keep_parts;
      if (prev != nullptr) g_cur_device = prev;
      break;
    }
    g_open_candidate_last = static_cast<uint32_t>(index);
    if (index + 1 >= g_device_count || !candidate_follows(d, &g_device_table[index + 1], conn)) break;
    prev = d;
    d = &g_device_table[index + 1];
  }
  *count = parts;
  return parts == 0 ? 0 : at;
}

}  // namespace

uint8_t* g_net_request_buffer = s_request;
uint8_t g_net_alt_path = 0;
uint8_t g_net_rename_attempt = 0;
char g_net_last_name[NET_SERVER_NAME_MAX + 1];
uint8_t g_net_sent_candidates = 0;
uint8_t g_net_first_candidate_disk = 0;
uint8_t g_net_last_candidate_disk = 0;
uint8_t g_net_request42_done = 0;

int net_remote_file_name(OpenFileState* state, ServerSlot* slot, char* out) {
  DeviceEntry* device = request_device(state);
  NameWriter w{out};
  if (device == nullptr || state == nullptr) return -1;
  const bool unix_server = slot->os_letter == 'U';
  const char sep = slot->os_letter == 'W' ? '\\' : '/';
  const char* path;
  size_t path_n;
  after_colon(device->argument, device->argument_length, &path, &path_n);
  const char* name;
  size_t name_n;
  after_colon(state->name, state->name_len < OFS_NAME_MAX ? state->name_len : OFS_NAME_MAX, &name, &name_n);
  bool convert = true;
  if (device->prefix_or_links != 0) {
    if (!(path_n == 0 || (path_n == 1 && path[0] == '.'))) {
      w.put(path, path_n);
      w.put(sep);
    }
    w.put(name, name_n);
  } else if (state->device_owned) {
    w.put(path, path_n);
    convert = false;
  } else {
    w.put(path, path_n);
    const size_t n = device->subdir_chars;
    if (n > 0) {
      for (size_t i = name_n; i > 0; --i) {
        if (name[i - 1] != sep) continue;
        w.put(sep);
        w.put(name, i - 1);
        name += i;
        name_n -= i;
        break;
      }
      w.put(sep);
      const bool dot = name_n >= n && name[n - 1] == '.';
      if (name_n >= n && (unix_server || !dot) && !g_net_alt_path) {
        w.put(name, n);
      } else {
        w.put("USR", 3);
        if (!unix_server && dot) g_net_alt_path = 1;
      }
    }
    w.put(sep);
    w.put(name, name_n);
  }
  if (!w.ok) return -1;
  if (convert) {
    for (size_t i = 0; i < w.at; ++i) {
      char& c = out[i];
      if (unix_server) {
        if (c == '\\') c = '/';
      } else if (slot->os_letter == 'W') {
        if (c == '/') c = '\\';
        if (c == '*') c = '#';
      }
    }
  }
  out[w.at] = 0;
  return static_cast<int>(w.at);
}

size_t net_build_request(int code, OpenFileState* state, ServerSlot* slot) {
  ServerRequestHeader h;
  WireRequestParts parts;
  h.code = static_cast<uint16_t>(code);
  h.channel = g_channel_no;
  if (code == DS_REQUEST_CLOSE && g_channel_no == CHAN_INTERNAL && state != nullptr) {
    NetFileMemo* memo = net_file_memo(state);
    if (memo->has_channel) h.channel = memo->channel;
    memo->has_channel = 0;
  }
  s_extra = nullptr;
  s_extra_len = 0;
  g_net_sent_candidates = 0;
  char name[NET_SERVER_NAME_MAX + 1];
  char name2[NET_SERVER_NAME_MAX + 1];
  bool name_failed = false;
  // The name of a request: as written when it begins with a separator
  // (where the code allows it), else the server-side name.
  auto take_name = [&](bool as_written_allowed) {
    if (state == nullptr) {
      name_failed = true;
      return;
    }
    const size_t n = state->name_len < OFS_NAME_MAX ? state->name_len : OFS_NAME_MAX;
    if (as_written_allowed && n > 0 && (state->name[0] == '/' || state->name[0] == '\\')) {
      std::memcpy(name, state->name, n);
      name[n] = 0;
      parts.name = {reinterpret_cast<const uint8_t*>(name), n};
      return;
    }
    const int len = net_remote_file_name(state, slot, name);
    if (len < 0) {
      name_failed = true;
      return;
    }
    std::memcpy(g_net_last_name, name, static_cast<size_t>(len) + 1);
    parts.name = {reinterpret_cast<const uint8_t*>(name), static_cast<size_t>(len)};
  };
  const uint32_t key_len_file = state != nullptr ? state->key_len : g_cur_key_len;
  if (net_is_read_request(code) || code == DS_REQUEST_DLINK_IO) {
    h.options = io_options();
    if (g_cur_file_type == FILE_TEXT || g_cur_file_type == FILE_INDEXED || g_opt_ind_given) {
      h.position = channel_position();
    }
    h.siz = g_opt_siz;
    if (g_opt_key_given) {
      const uint32_t n = g_key_len_given ? g_io_data_len : key_len_file;
      parts.key = {g_io_buffer, n < g_io_buffer_cap ? n : g_io_buffer_cap};
    }
    if (g_opt_srt_given) parts.srt = srt_text();
  }
  switch (code) {
    case DS_REQUEST_DIRECT:
    case DS_REQUEST_INDEXED:
    case DS_REQUEST_SERIAL:
    case DS_REQUEST_SORT:
    case DS_REQUEST_TEXT:
    case DS_REQUEST_PROGRAM:
      take_name(false);
      if (state != nullptr) {
        h.key_size = state->key_len;
        h.count_a = state->max_records;
        h.count_b = state->rec_len;
      }
      break;
    case DS_REQUEST_MSORT:
    case DS_REQUEST_SISAM:
    case DS_REQUEST_ADDSORT: {
      take_name(code == DS_REQUEST_ADDSORT);
      if (state == nullptr || state->sort_table == nullptr) break;
      const auto* block = reinterpret_cast<const IsamCreateBlock*>(state->sort_table);
      h.count_a = block->max_records;
      h.count_b = block->rec_len;
      // The server takes SISAM's bytes 8-9 as the statement's last operand,
      // the node size (0: its default). A SISAM has no minimum record
      // length, so the node size goes there, or the file would be made
      // with the default nodes whatever the statement asked.
      if (code == DS_REQUEST_SISAM) h.channel = block->node_size == SISAM_DEFAULT_NODE ? 0 : block->node_size;
      parts.keydefs = {s_key_area, put_keydefs(state, code, s_key_area, sizeof s_key_area)};
      break;
    }
    case DS_REQUEST_OPEN:
    case DS_REQUEST_ADD: {
      h.count_b = g_opt_siz;
      h.options = wire_open_options(g_opt_siz, reinterpret_cast<const char*>(g_opt_opt),
                                    g_opt_opt_len > 0 ? g_opt_opt_len - 1 : 0);
      if (g_cur_chan_dlink) {
        // The data file of a DLINK channel carries the link block; its
        // second file says how it belongs to the channel.
        if (!g_cur_chan_link_physical) {
          if (slot->level == 0) {
            g_io_status = STATUS_NOT_AVAILABLE;
            return 0;
          }
          parts.link = link_block(slot->level);
          if (parts.link.n == 0) {
            g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;  // error 32
            return 0;
          }
          h.options |= RQ_OPEN_LINK_BLOCK;
        } else {
          // Both, for a keyed 'I' file with secondary keys.
          if (g_cur_chan_link_indexed) h.options |= RQ_OPEN_LINK_INDEXED;
          if (g_cur_chan_link_keyed) h.options |= RQ_OPEN_LINK_KEYED;
        }
      }
      NetFileMemo* memo = state != nullptr ? net_file_memo(state) : nullptr;
      const bool as_written =
          state != nullptr && state->name_len > 0 && (state->name[0] == '/' || state->name[0] == '\\');
      uint8_t count = 0;
      size_t list = 0;
      const DeviceEntry* first = g_cur_device;
      if (memo != nullptr && state->os_mode == 2 && memo->name_len > 0) {
        std::memcpy(name, memo->name, memo->name_len);
        parts.name = {reinterpret_cast<const uint8_t*>(name), memo->name_len};
      } else if (g_open_ask_candidates && slot->level != 0 && !g_cur_chan_dlink && state != nullptr &&
                 !state->device_owned && !as_written &&
                 (list = candidate_list(state, slot, net_slot_conn(slot), &count)) != 0) {
        // One request asks this disk and the following disks of the server.
        parts.name = {s_candidates, list};
        parts.candidates = count;
        h.options |= RQ_OPEN_CANDIDATES;
        g_net_sent_candidates = 1;
        g_net_first_candidate_disk = static_cast<uint8_t>(first - g_device_table + 1);
        g_net_last_candidate_disk = static_cast<uint8_t>(g_open_candidate_last + 1);
      } else {
        take_name(true);
      }
      if (!g_net_sent_candidates) g_open_ask_candidates = 0;
      break;
    }
    case DS_REQUEST_WRITE_RECORD:
    case DS_REQUEST_WRITE: {
      h.options = io_options();
      if (g_opt_ind_given) h.position = channel_position();
      const uint32_t kl = g_cur_key_len;
      if (kl + 2 > g_io_buffer_cap) {
        g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
        return 0;
      }
      uint16_t rec;
      std::memcpy(&rec, g_io_buffer + kl, 2);
      const uint32_t room = g_io_buffer_cap - kl - 2;
      parts.data = {g_io_buffer + kl + 2, rec < room ? rec : room};
      if (g_opt_key_given) parts.key = {g_io_buffer, kl};
      break;
    }
    case DS_REQUEST_FKY:
    case DS_REQUEST_PKY:
    case DS_REQUEST_KEY:
    case DS_REQUEST_LKY:
      if (g_opt_srt_given) parts.srt = srt_text();
      break;
    case DS_REQUEST_ERASE:
    case DS_REQUEST_INITFILE: take_name(true); break;
    case DS_REQUEST_DROP: take_name(false); break;
    case DS_REQUEST_RENAME: {
      if (state == nullptr) {
        name_failed = true;
        break;
      }
      // Attempt 0 both normal, 1 the new name in the "USR" form, 2 the old
      // one, 3 both.
      const uint8_t attempt = g_net_rename_attempt;
      g_net_alt_path = attempt == 2 || attempt == 3;
      take_name(true);
      char old_name[OFS_NAME_MAX];
      const uint8_t old_len = state->name_len;
      std::memcpy(old_name, state->name, OFS_NAME_MAX);
      size_t nl = 0;
      while (nl < OFS_NAME_MAX && state->new_name[nl] != 0) ++nl;
      std::memcpy(state->name, state->new_name, OFS_NAME_MAX);
      state->name_len = static_cast<uint8_t>(nl);
      g_net_alt_path = attempt == 1 || attempt == 3;
      int len2;
      if (nl > 0 && (state->name[0] == '/' || state->name[0] == '\\')) {
        std::memcpy(name2, state->name, nl);
        len2 = static_cast<int>(nl);
      } else {
        len2 = net_remote_file_name(state, slot, name2);
      }
      std::memcpy(state->name, old_name, OFS_NAME_MAX);
      state->name_len = old_len;
      g_net_alt_path = 0;
      if (len2 < 0) {
        name_failed = true;
        break;
      }
      parts.name2 = {reinterpret_cast<const uint8_t*>(name2), static_cast<size_t>(len2)};
      break;
    }
    case DS_REQUEST_REMOVE: parts.key = {g_io_buffer, key_len_file}; break;
    case DS_REQUEST_REMSORT:
      take_name(true);
      parts.srt = srt_text();
      break;
    case DS_REQUEST_FST:
      h.selector = static_cast<uint8_t>(g_ds_arg);
      parts.name = wire_fst_path(reinterpret_cast<const char*>(g_ds_extra), g_ds_extra_len);
      break;
    case DS_REQUEST_XFD: h.selector = static_cast<uint8_t>(g_ds_arg); break;
    case DS_REQUEST_SAVE:
      h.position = g_ds_arg;
      parts.data = {g_ds_extra, g_ds_extra_len};
      s_extra = g_ds_extra;
      s_extra_len = g_ds_extra_len;
      break;
    case DS_REQUEST_LOAD:
      h.count_b = g_ds_size;
      h.size = g_ds_extra_len;
      if (g_ds_arg != 0) h.options = RQ_OPT_ARGUMENT;
      if (g_ds_extra_len > WIRE_MAX_REQUEST) {  // no reply can carry it
        g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
        return 0;
      }
      break;
    case DS_REQUEST_RESTORE_ACCESS:
      h.options = static_cast<uint8_t>(g_ds_arg);
      parts.data = {g_io_buffer, g_ds_extra_len < g_io_buffer_cap ? g_ds_extra_len : g_io_buffer_cap};
      break;
    case DS_REQUEST_PASSWORD: parts.fixed = {g_ds_extra, g_ds_extra_len}; break;
    case DS_REQUEST_LOG_SEEK: h.size = static_cast<uint32_t>(g_ds_offset); break;
    case DS_REQUEST_LOG_READ:
      h.position = g_ds_offset & 0xFFFFFFFFFFFFull;
      h.data_len = g_ds_extra_len;
      break;
    case DS_REQUEST_LOG_WRITE:
      h.position = g_ds_offset & 0xFFFFFFFFFFFFull;
      parts.data = {g_ds_extra, g_ds_extra_len};
      break;
    case DS_REQUEST_LOGGING_FLAGS: h.data_len = g_log_flags; break;
    case DS_REQUEST_RELEASE_LOCKS: h.channel = static_cast<uint16_t>(g_ds_arg); break;
    case DS_REQUEST_TASK_NUMBER: h.data_len = g_ds_arg; break;
    case DS_REQUEST_SESSION_OPTIONS:
      h.size = g_waitlock;
      parts.fixed = {g_ds_extra, g_ds_extra_len};
      break;
    case DS_REQUEST_LOGON: h.selector = WIRE_CLIENT_LEVEL; break;
    case DS_REQUEST_CLIENT_INFO: parts.fixed = {g_ds_extra, g_ds_extra_len}; break;
    case DS_REQUEST_FORMAT_INCLUDE:
    case DS_REQUEST_LINK_INCLUDE: {
      h.data_len = g_ds_arg;
      parts.fixed = dict_block_of(g_ds_extra, g_ds_extra_len);
      DeviceEntry* d = request_device(state);
      if (d != nullptr) {
        const char* p;
        size_t n;
        after_colon(d->argument, d->argument_length, &p, &n);
        parts.name = {reinterpret_cast<const uint8_t*>(p), n};
      }
      break;
    }
    case DS_REQUEST_PRINTER_TABLE: {
      h.options = s_text_mode;
      parts.name = {g_ds_extra, g_ds_extra_len};
      DeviceEntry* d = request_device(state);
      if (d != nullptr) {
        const char* p;
        size_t n;
        after_colon(d->argument, d->argument_length, &p, &n);
        parts.name2 = {reinterpret_cast<const uint8_t*>(p), n};
      }
      break;
    }
    case DS_REQUEST_PROCESS_ID: h.data_len = g_ds_arg; break;  // bytes 39-42, where the server reads it
    case DS_REQUEST_DLINK_IO: {
      h.link_keyed = g_cur_chan_link_keyed;
      h.link_indexed = g_cur_chan_link_indexed;
      h.count_b = g_io_op;
      h.selector = g_stmt_opcode;
      h.position = channel_position();
      // A DLINK key counts as given: the server searches with what the
      // statement gave.
      if (g_opt_key_given) parts.key = {g_io_buffer, g_io_data_len < g_io_buffer_cap ? g_io_data_len : g_io_buffer_cap};
      if (g_io_op == CHAN_OP_REMOVE && g_cur_key_len == 0) {
        // REMOVE on a data file without a key: the default record that
        // takes the record's place, laid out where REMOVE leaves it.
        parts.data = {g_io_buffer, g_io_data_len < g_io_buffer_cap ? g_io_data_len : g_io_buffer_cap};
      } else if (g_io_op == CHAN_OP_WRITE) {
        // The record behind the key area, or with no record length the
        // key area itself.
        const uint32_t area = chan_io_key_area();
        if (g_cur_rec_len == 0) {
          parts.data = {g_io_buffer, area < g_io_buffer_cap ? area : g_io_buffer_cap};
        } else if (area + 2 <= g_io_buffer_cap) {
          uint16_t rec;
          std::memcpy(&rec, g_io_buffer + area, 2);
          const uint32_t room = g_io_buffer_cap - area - 2;
          parts.data = {g_io_buffer + area + 2, rec < room ? rec : room};
        }
      }
      break;
    }
    default: break;
  }
  if (name_failed) {
    g_io_status = ERRF_FAILED | ERRF_NAME_OR_KEY;  // error 10
    return 0;
  }
  const size_t n = wire_build_request(s_request, sizeof s_request, &h, parts);
  if (n == 0) {
    // What cannot be framed cannot be sent: the server would read what
    // follows as new requests.
    g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;  // error 32
    return 0;
  }
  return n;
}

NetConnection* net_state_conn(OpenFileState* state) {
  DeviceEntry* device = request_device(state);
  const int index = device != nullptr ? net_slot_index(device->name[1]) : -1;
  return index >= 0 ? net_slot_conn(&g_net_slots[index]) : nullptr;
}

ErrorFlagWord net_request(void* block, int code) {
  auto* state = static_cast<OpenFileState*>(block);
  if (state == nullptr) state = g_cur_file;
  g_io_status = 0;
  g_net_alt_path = 0;
  g_net_rename_attempt = 0;
  g_net_request42_done = 0;
  g_net_last_name[0] = 0;
  DeviceEntry* device = request_device(state);
  const int index = device != nullptr ? net_slot_index(device->name[1]) : -1;
  ServerSlot* slot = index >= 0 ? &g_net_slots[index] : nullptr;
  NetConnection* conn = slot != nullptr ? net_slot_conn(slot) : nullptr;
  auto finish = [&](ErrorFlagWord status) {
    g_io_status = status;
    g_ds_arg = 0;
    g_ds_extra_len = 0;
    g_ds_offset = 0;
    // After the reply of these codes g_ds_extra points at its payload.
    const bool payload = code == DS_REQUEST_FST || code == DS_REQUEST_LOG_READ || code == DS_REQUEST_LOGON ||
                         code == DS_REQUEST_FORMAT_INCLUDE || code == DS_REQUEST_LINK_INCLUDE;
    if (status != 0 || !payload) g_ds_extra = nullptr;
    s_extra = nullptr;
    s_extra_len = 0;
    return status;
  };
  if (conn == nullptr) return finish(NET_LINK_FAILED);
  net_internal_note(conn, code, state, false);
  for (;;) {
    size_t n = net_build_request(code, state, slot);
    if (n == 0) return finish(g_io_status);
    conn->wire.level = slot->level;
    conn->wire.key_table = slot->has_key_table ? slot->key_table : nullptr;
    ++conn->sequence;
    be16_put(s_request + RQ_SEQUENCE, conn->sequence);
    if (s_extra == nullptr || s_extra_len == 0) {
      n = wire_pack(s_request, n, WIRE_REQUEST, conn->wire.level, conn->wire.key_table, conn->sequence);
    }
    if (!send_packed(conn, s_request, n)) return finish(NET_LINK_FAILED);
    if (code == DS_REQUEST_RELEASE) return finish(0);
    if (code == DS_REQUEST_LOAD) return finish(receive_image(conn, n));
    size_t len = 0;
    for (;;) {
      const NetRecvResult r = net_recv_reply(&conn->wire, s_reply, sizeof s_reply, conn->sequence, &len);
      if (r == NET_RECV_COMPLETE) break;
      if (r == NET_RECV_FAILED) return finish(NET_LINK_FAILED);
      if (!send_packed(conn, s_request, n)) return finish(NET_LINK_FAILED);
    }
    g_io_status = 0;
    net_parse_reply(code, state, s_reply, len);
    const ErrorFlagWord status = g_io_status;
    if (status == 0) net_internal_note(conn, code, state, true);
    if (status == 0 || !(status & ERRF_NOT_FOUND)) return finish(status);
    if (code == DS_REQUEST_FST || device->subdir_chars == 0 || g_net_sent_candidates) {
      return finish(status);
    }
    if (code == DS_REQUEST_RENAME) {
      if (g_net_rename_attempt >= 3) return finish(status);
      ++g_net_rename_attempt;
      continue;
    }
    const size_t last = std::strlen(g_net_last_name);
    if (state == nullptr || state->device_owned || g_net_alt_path || last == 0 ||
        has_usr(g_net_last_name, last)) {
      return finish(status);
    }
    g_net_alt_path = 1;
  }
}

ErrorFlagWord net_send_text_request(DeviceEntry* device, int disk, const uint8_t* text,
                                    size_t len) {
  // The request goes to the server of the disk (the dictionary's disk);
  // the device only names itself when no text is given, so a printer asks
  // for its own table through the disk that holds the dictionary.
  DeviceEntry* route = disk >= 0 ? file_dev_by_disk(disk) : device;
  if (route == nullptr) return NET_LINK_FAILED;
  const bool named = text != nullptr;
  if (!named) {
    if (device == nullptr) return NET_LINK_FAILED;
    text = reinterpret_cast<const uint8_t*>(device->name);
    len = strnlen(device->name, 2);
  }
  DeviceEntry* saved = g_cur_device;
  g_cur_device = route;
  g_ds_extra = const_cast<uint8_t*>(text);
  g_ds_extra_len = static_cast<uint32_t>(len);
  s_text_mode = named ? 1 : 0;
  const ErrorFlagWord status = net_request(nullptr, DS_REQUEST_PRINTER_TABLE);
  s_text_mode = 0;
  g_cur_device = saved;
  return status;
}
