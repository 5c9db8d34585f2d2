// Writes and removes of the ODBC-linked driver. Both act on key 0 only,
// after a locking existence read by key 0 in the same operation: a WRITE
// inserts only when that read answered "not found", and a REMOVE deletes
// by key 0's segments whichever key the channel last read by.
#include <cstring>
#include <string>

#include "dictionary/format_table.h"
#include "dictionary/journal/journal.h"
#include "files/io.h"
#include "remote/ffs_format.h"
#include "interpreter/option_clauses.h"
#include "remote/foreign_locks.h"
#include "remote/odbc.h"
#include "remote/remote.h"
#include "remote/sql_road.h"

namespace {

constexpr ErrorFlagWord NO_KEY = ERRF_FAILED | ERRF_KEY;

// The locking existence read by key 0: 1 the row exists (and is held),
// 0 not found (status cleared), -1 another failure (status set).
int exists(const std::string& key_text) {
  const ErrorFlagWord s = sql_odbc_read_request(22 + 200, 0, &key_text);
  if (s == 0) return 1;
  if ((s & ~(ERRF_FAILED | ERRF_KEY)) == 0) {
    g_io_status = 0;
    return 0;
  }
  return -1;
}

ErrorFlagWord send_record(int code, const std::string& image) {
  std::vector<uint8_t>& fr = sql_odbc_frame();
  fr.assign(6, 0);
  sql_odbc_append(&fr, image.data(), image.size());
  sql_odbc_request(code);
  return g_io_status;
}

// The KEY= value as key 0 (text-linked: after its prefix byte).
void given_key(uint8_t* key0, uint32_t len0) {
  if (g_cur_chan_dlink_text) {
    key0[0] = 255;
    std::memcpy(key0 + 1, g_io_buffer + 1, len0 > 1 ? len0 - 1 : 0);
  } else {
    std::memcpy(key0, g_io_buffer, len0);
  }
}

// Resets the position after a write or remove.
void settle(int key_no, bool key_set, bool clear_before_first) {
  uint8_t f = g_cur_chan_ctx.pos_state;
  f = static_cast<uint8_t>(f & ~(KPS_VALID | KPS_KEY_SET));
  if (clear_before_first) f = static_cast<uint8_t>(f & ~KPS_BEFORE_FIRST);
  if (key_set) f |= KPS_KEY_SET;
  g_cur_chan_ctx.pos_state = f;
  g_cur_chan_ctx.sql_key_no = static_cast<uint16_t>(key_no);
  g_cur_key_len = sql_odbc_key_length(key_no);
  sql_odbc_sync_flags();
}

}  // namespace

void sql_odbc_write() {
  OdbcChannel* ch = nullptr;
  FormatBlock* f = nullptr;
  if (!sql_odbc_ready(&ch, &f)) return;
  const int key_no = g_cur_chan_ctx.sql_key_no;
  const bool held = (g_cur_chan_ctx.pos_state & KPS_VALID) != 0;
  if (held) lock_foreign_remove(1);
  if (g_opt_ind_given) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  uint16_t given = 0;
  std::memcpy(&given, g_io_buffer + CHAN_KEY_AREA, 2);
  const std::string rec(reinterpret_cast<const char*>(g_io_buffer + CHAN_KEY_AREA + 2), given);
  uint8_t key0[CHAN_KEY_AREA] = {};
  uint32_t len0 = sql_odbc_key_length(0);
  if (g_cur_chan_dlink_text) {
    if (g_opt_key_given) {
      given_key(key0, len0);
    } else if (held) {
      std::memcpy(key0, g_cur_key, CHAN_KEY_AREA);
    } else {
      g_io_status = NO_KEY;
      return;
    }
  } else {
    len0 = sql_odbc_key_of_record(f, 0, rec, key0);
  }
  std::string key_text;
  if (!sql_odbc_key_text(f, 0, key0, len0, &key_text)) {
    g_io_status = NO_KEY;
    return;
  }
  // A text-linked WRITE's items go in batches (see ffs_format.h): the
  // first with the write, the others with 145 and, the last, 45.
  const std::vector<std::string>& items = g_io_text_items;
  std::string first = rec;
  size_t next = 0;
  if (g_cur_chan_dlink_text && !items.empty()) {
    if (!net_ffs_text_items_fit(items)) {
      g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
      return;
    }
    next = net_ffs_pack_text_items(items, 0, &first);
  }
  const int more = next < items.size() ? 100 : 0;
  std::string image;
  const uint8_t* r = reinterpret_cast<const uint8_t*>(first.data());
  const uint32_t rn = static_cast<uint32_t>(first.size());
  const int ok = g_cur_chan_dlink_text ? sql_text_record_to_text(f, r, rn, &image)
                                       : sql_record_to_text(f, r, rn, &image);
  // 0x8A ends a field in the mapper's record form (as on the foreign file
  // server's wire): a field holding it would be stored cut, its rest in the
  // next field. Refused as svsqlgate's road refuses it.
  if (!ok || (!g_cur_chan_dlink_text && image.find(static_cast<char>(FFS_FIELD_END)) != std::string::npos)) {
    g_io_status = ERRF_FAILED | ERRF_DATANAME_VALUE;
    return;
  }
  // A text table's row begins with its key.
  if (g_cur_chan_dlink_text) image.insert(0, key_text);
  const bool dom = g_opt_dom_line != 0;
  ErrorFlagWord status = 0;
  int found = exists(key_text);
  if (found == 0) {
    status = send_record(2 + more, image);
    if (status != 0 && more == 0) {
      // Another session may have inserted the key meanwhile: look once
      // more, and go on as the update (or the DOM= branch) it now is.
      const ErrorFlagWord insert_failed = status;
      found = exists(key_text);
      if (found == 0) status = insert_failed;
      else if (found < 0) status = g_io_status;
      else status = 0;
    }
  }
  if (found > 0 && dom) {
    // The DOM= branch: the row the existence read held is let go.
    sql_odbc_end_transaction(sql_odbc_conn(g_cur_odbc_conn), 1);
    status = NO_KEY;
  } else if (found > 0) {
    status = send_record(3 + more, image);
  }
  else if (found < 0) status = g_io_status;
  while (status == 0 && more != 0 && next < items.size()) {
    std::string batch;
    next = net_ffs_pack_text_items(items, next, &batch);
    status = send_record(next < items.size() ? 145 : 45, batch);
  }
  g_io_status = status;
  if (status == 0 && g_txn_in_progress) lock_foreign_add(2);
  if (status == 0) {
    std::memcpy(ch->key0, key0, CHAN_KEY_AREA);
    ch->key0_len = static_cast<uint16_t>(len0);
    ch->key0_valid = 1;
  }
  settle(key_no, status == 0, false);
}

void sql_odbc_remove() {
  OdbcChannel* ch = nullptr;
  FormatBlock* f = nullptr;
  if (!sql_odbc_ready(&ch, &f)) return;
  const int key_no = g_cur_chan_ctx.sql_key_no;
  if (g_opt_ind_given || g_opt_srt_given) {
    g_io_status = ERRF_FAILED | ERRF_PARAMETER;
    return;
  }
  const uint32_t len0 = sql_odbc_key_length(0);
  uint8_t key0[CHAN_KEY_AREA] = {};
  const bool held = (g_cur_chan_ctx.pos_state & KPS_VALID) != 0;
  if (g_opt_key_given) {
    given_key(key0, len0);
    if (held && (!ch->key0_valid || std::memcmp(key0, ch->key0, len0) != 0)) lock_foreign_remove(1);
  } else if (ch->key0_valid) {
    // Key 0 of the record last read, whichever key it was read by.
    std::memcpy(key0, ch->key0, CHAN_KEY_AREA);
  } else {
    g_io_status = NO_KEY;
    return;
  }
  std::string key_text;
  ErrorFlagWord status = NO_KEY;
  if (sql_odbc_key_text(f, 0, key0, len0, &key_text)) {
    const int found = exists(key_text);
    if (found > 0) {
      std::vector<uint8_t>& fr = sql_odbc_frame();
      fr.assign(6, 0);
      sql_odbc_append(&fr, key_text.data(), key_text.size());
      sql_odbc_request(4);
      status = g_io_status;
    } else {
      status = found == 0 ? NO_KEY : g_io_status;
    }
  }
  g_io_status = status;
  if (held) lock_foreign_remove(1);
  ch->key0_valid = 0;
  settle(key_no, false, true);
}
