// WRITE and REMOVE of a foreign-file channel. The server decides by key 0:
// a write without DOM= reads the key with a lock first (422) and rewrites
// (3) or inserts (2); a remove reads with a lock (422) and removes (4), or
// lets the read's lock go (28) when the read failed.
#include <cstring>
#include <string>

#include "dictionary/journal/journal.h"
#include "files/files.h"
#include "files/io.h"
#include "interpreter/option_clauses.h"
#include "remote/ffs_driver.h"
#include "remote/ffs_request.h"
#include "remote/foreign_locks.h"

namespace {

// The channel's key number and key length for the operation on key 0,
// put back on every way out.
struct OnKeyZero {
  FfsChannel& ch;
  int32_t key_no;
  uint32_t key_len;
  explicit OnKeyZero(FfsChannel& c) : ch(c), key_no(c.key_no), key_len(g_cur_key_len) {
    ch.key_no = 0;
    g_cur_key_len = net_ffs_key_length(ch);
  }
  ~OnKeyZero() {
    ch.key_no = key_no;
    g_cur_key_len = key_len;
  }
};

// Sends a frame built in the I/O buffer: false when it could not be built.
bool send_data(uint16_t code, const uint8_t* data, size_t n) {
  const size_t len = FFS_RQ_PAYLOAD + n;
  if (len > UINT16_MAX || buf_io_reserve(len > 4096 ? len : 4096) != 0) {
    g_io_status = FFS_NO_ROOM;
    return false;
  }
  net_ffs_data_frame(g_io_buffer, g_io_buffer_cap, code, g_channel_no, data, n);
  net_ffs_transact();
  return true;
}

// The locking read by key 0 that decides a write or a remove: 1 the
// record exists, 0 it does not (status cleared), -1 another failure.
int read_for_update(const FfsChannel& ch, const uint8_t* key, uint32_t key_len) {
  if (buf_io_reserve(FFS_RQ_KEY + FFS_KEY_AREA) != 0) {
    g_io_status = FFS_NO_ROOM;
    return -1;
  }
  uint8_t position[FFS_POSITION_TEXT] = {};
  const uint32_t skip = ch.text && key_len > 0 ? 1 : 0;  // a text-linked key's prefix stays home
  net_ffs_read_frame(g_io_buffer, g_io_buffer_cap, FFS_READ_UPDATE + FFS_LOCK_OFFSET, g_channel_no,
                     static_cast<uint32_t>(ch.key_no), key + skip, key_len - skip, position);
  net_ffs_transact();
  if (g_io_status == 0) return 1;
  if ((g_io_status & ~ERRF_FAILED) == ERRF_KEY) {
    g_io_status = 0;
    return 0;
  }
  return -1;
}

}  // namespace

void net_ffs_write(uint16_t more) {
  FfsChannel& ch = *ffs_channel();
  struct ItemsUsed {
    ~ItemsUsed() { g_io_text_items.clear(); }
  } items_used;
  if (ch.pos.flags & KPS_VALID) lock_foreign_remove(1);
  if (g_opt_ind_given) {
    g_io_status = FFS_BAD_OPTION;
    return;
  }
  uint16_t given = 0;
  std::memcpy(&given, g_io_buffer + CHAN_KEY_AREA, 2);
  const size_t room =
      g_io_buffer_cap > CHAN_KEY_AREA + 2u ? g_io_buffer_cap - CHAN_KEY_AREA - 2u : 0;
  const std::string rec(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2),
                        given < room ? given : room);
  const uint8_t given_key0 = g_io_buffer[0];
  std::string given_key(reinterpret_cast<const char*>(g_io_buffer), CHAN_KEY_AREA);
  OnKeyZero on_zero(ch);
  uint8_t key[FFS_KEY_AREA] = {};
  uint32_t key_len = 0;
  if (ch.text) {
    if (g_opt_key_given) {
      std::memset(g_cur_key, ' ', g_cur_key_len);
      std::memcpy(g_cur_key, given_key.data(), g_cur_key_len);
      (void)given_key0;
    } else if ((ch.pos.flags & KPS_VALID) == 0) {
      g_io_status = FFS_NO_KEY;
      return;
    }
    key_len = g_cur_key_len;
    std::memcpy(key, g_cur_key, key_len);
  } else {
    key_len = net_ffs_key_from_record(ch, ch.keys[0], reinterpret_cast<const uint8_t*>(rec.data()),
                                      static_cast<uint32_t>(rec.size()), key);
  }
  uint8_t stored_key[FFS_KEY_AREA];
  std::memcpy(stored_key, key, FFS_KEY_AREA);
  if (!net_ffs_key_to_wire(ch, ch.keys[0], key, &key_len, ch.text ? 1 : 0)) {
    g_io_status = FFS_NO_KEY;
    return;
  }
  std::string wire;
  // A text-linked WRITE's items go in batches: the first with the write,
  // the others after it (145, the last 45). An item that no batch holds
  // fails the write before anything is sent.
  const std::vector<std::string>& items = g_io_text_items;
  size_t next = 0;
  if (ch.text) {
    std::string first = rec;
    if (!items.empty()) {
      if (!net_ffs_text_items_fit(items)) {
        g_io_status = FFS_NO_ROOM;
        return;
      }
      next = net_ffs_pack_text_items(items, 0, &first);
    }
    if (!net_ffs_text_record_to_wire(ch, key + 1, key_len > 0 ? key_len - 1 : 0,
                                     reinterpret_cast<const uint8_t*>(first.data()),
                                     static_cast<uint32_t>(first.size()), &wire)) {
      g_io_status = FFS_BAD_RECORD;
      return;
    }
    if (next < items.size()) more = FFS_MORE_OFFSET;
  } else if (!net_ffs_record_to_wire(ch, reinterpret_cast<const uint8_t*>(rec.data()),
                                     static_cast<uint32_t>(rec.size()), true, &wire)) {
    g_io_status = FFS_BAD_RECORD;
    return;
  }
  uint16_t code = FFS_WRITE_NEW;
  if (g_opt_dom_line != 0) {
    if (send_data(static_cast<uint16_t>(code + more), reinterpret_cast<const uint8_t*>(wire.data()),
                  wire.size()) &&
        g_io_status != 0) {
      g_io_status = FFS_NO_KEY;  // the DOM= branch
    }
  } else {
    const int exists = read_for_update(ch, key, key_len);
    if (exists >= 0) {
      code = exists == 1 ? FFS_REWRITE : FFS_WRITE_NEW;
      send_data(static_cast<uint16_t>(code + more), reinterpret_cast<const uint8_t*>(wire.data()),
                wire.size());
    }
  }
  while (g_io_status == 0 && more != 0 && next < items.size()) {
    std::string batch;
    next = net_ffs_pack_text_items(items, next, &batch);
    send_data(next < items.size() ? FFS_TEXT_MORE : FFS_TEXT_LAST,
              reinterpret_cast<const uint8_t*>(batch.data()), batch.size());
  }
  if (g_io_status == 0 && g_txn_in_progress) lock_foreign_add(2);
  // The current key is the record's key in the key in use: key 0's bytes
  // under another key would send the next read from a place of another
  // order.
  if (!ch.text && on_zero.key_no > 0 && static_cast<size_t>(on_zero.key_no) < ch.keys.size()) {
    net_ffs_key_from_record(ch, ch.keys[static_cast<size_t>(on_zero.key_no)],
                            reinterpret_cast<const uint8_t*>(rec.data()), static_cast<uint32_t>(rec.size()),
                            stored_key);
  }
  std::memcpy(g_cur_key, stored_key, FFS_KEY_AREA);
  // The next read goes on from the key written, not from where an earlier
  // read by key left the server.
  g_ffs_pending = {0, 0};
  ch.pos.flags = 0;  // key valid, key number set and the key flags reset
  g_cur_key_valid = 0;
}

void net_ffs_remove() {
  FfsChannel& ch = *ffs_channel();
  if (g_opt_ind_given || g_opt_srt_given) {
    g_io_status = FFS_BAD_OPTION;
    return;
  }
  const bool held = (ch.pos.flags & KPS_VALID) != 0;
  uint8_t given[FFS_KEY_AREA];
  std::memcpy(given, g_io_buffer, FFS_KEY_AREA);
  // The position of another key in use stays as it was: key 0's bytes in
  // its current key would send the next read from a key of another order.
  const bool other_key = ch.key_no != 0;
  uint8_t kept[FFS_KEY_AREA];
  std::memcpy(kept, g_cur_key, FFS_KEY_AREA);
  OnKeyZero on_zero(ch);
  const uint32_t klen = g_cur_key_len;
  bool held_key = held;
  if (!g_opt_key_given) {
    if (!held) {
      g_io_status = FFS_NO_KEY;
      return;
    }
  } else if (!held || std::memcmp(given, ch.read_key0, klen) != 0) {
    if (held) lock_foreign_remove(1);
    held_key = false;
    std::memset(g_cur_key, 0, CHAN_KEY_AREA);
    std::memcpy(g_cur_key, given, klen);
  }
  // The record goes by its key 0: the one given, or the held record's,
  // never the key of the sort that read it (which stays in g_cur_key
  // when KEY= names the held record).
  uint8_t key[FFS_KEY_AREA] = {};
  if (g_opt_key_given) {
    std::memcpy(key, given, klen);
  } else {
    std::memcpy(key, ch.read_key0, FFS_KEY_AREA);
  }
  uint32_t key_len = klen;
  if (!net_ffs_key_to_wire(ch, ch.keys[0], key, &key_len, ch.text ? 1 : 0)) {
    g_io_status = FFS_NO_KEY;
    return;
  }
  // The key goes without the prefix byte of a text-linked channel.
  const uint32_t skip = ch.text ? 1 : 0;
  if (held_key) {
    send_data(FFS_REMOVE, key + skip, key_len - skip);
  } else {
    const int exists = read_for_update(ch, key, key_len);
    if (exists == 1) {
      send_data(FFS_REMOVE, key + skip, key_len - skip);
    } else {
      const ErrorFlagWord failure = exists == 0 ? FFS_NO_KEY : g_io_status;
      if (buf_io_reserve(FFS_MIN_FRAME) == 0) {
        net_ffs_bare_frame(g_io_buffer, FFS_REMOVE_FAILED, g_channel_no);
        net_ffs_transact();
      }
      g_io_status = failure;
    }
  }
  if (held) lock_foreign_remove(1);
  if (other_key) std::memcpy(g_cur_key, kept, FFS_KEY_AREA);
  g_ffs_pending = {0, 0};  // as after a write: the removed key is the position
  ch.pos.flags = 0;
  g_cur_key_valid = 0;
  g_cur_chan_pos_flag = 0;
}
