// "OP" records name the files behind channels, so that every change record
// after them can be traced to a file: one for each OPEN while the
// transaction log is open, and one for every open channel when a log opens.
#include <cstring>

#include "dictionary/dictionary.h"
#include "dictionary/journal/journal.h"
#include "files/native.h"

namespace {

// The channel kind letter of an OPEN: by the dictionary options when the
// OPEN went through the dictionary, else by the channel's own kind.
uint8_t open_letter(const ChannelContext& c) {
  if (c.linked != 0 || c.dlink != 0) {
    if (c.dlink != 0) return 'D';
    if (c.link_create != 0) return 'c';
    if (c.dlink_text != 0) return 't';
    return 'L';
  }
  return jrn_unlinked_letter(c);
}

// Letter, record length from SIZ= (16-bit, else 0), the logical name (8
// bytes, zeros while the dictionary names none) for a linked or DLINK
// channel, then the file's name.
uint32_t open_body(const ChannelContext& c, uint8_t* out) {
  uint8_t* p = out;
  *p++ = open_letter(c);
  be16_put(p, c.size_given != 0 ? c.rec_len : 0);
  p += 2;
  if (c.linked != 0 || c.dlink != 0) {
    std::memset(p, 0, 8);
    p += 8;
  }
  OpenFileState* saved = g_cur_file;
  g_cur_file = c.file;
  p += jrn_copy_file_name(p);
  g_cur_file = saved;
  return static_cast<uint32_t>(p - out);
}

// One "OP" to `log`, the current log restored after it: 0, or the
// transaction log's failed write.
int write_open(LogState* log, const ChannelContext& c) {
  uint8_t body[16 + OFS_FULL_PATH_MAX];
  const uint32_t n = open_body(c, body);
  LogState* saved = g_cur_log;
  g_cur_log = log;
  const int status = jrn_write_record(n, "OP", body, 0);
  g_cur_log = saved;
  return status;
}

// The record buffer may have to follow an I/O buffer that grew.
void grow_after_open() {
  if (jrn_grow_buffers() != 0) jrn_report_error(33, 21);
}

}  // namespace

void jrn_log_open() {
  if ((g_log_flags & 0x01) == 0 || g_txn_log.file == nullptr) return;
  // Without its "OP" no change record could be traced to the file after a
  // crash: the file is then not changed inside a transaction (error 64).
  if (write_open(&g_txn_log, g_cur_chan_ctx) != 0 && g_cur_file != nullptr) g_cur_file->logging_file = 0;
  // The record outlives the transaction: COMMIT and ROLLBACK return to
  // the position after it.
  g_txn_log.saved_position = g_txn_log.write_position;
  grow_after_open();
}

void jrn_log_open_channels(LogState* log) {
  if (g_chan_index == nullptr || log->file == nullptr) return;
  const uint16_t saved_channel = g_channel_no;
  for (const ChannelIndexEntry* e = g_chan_index; e < g_chan_index_end; ++e) {
    const uint16_t ch = e->channel;
    if (ch == CHAN_INTERNAL || ch == CHAN_JOURNAL || ch == CHAN_TXN_LOG || ch == CHAN_FREE) continue;
    const ChannelContext* c = e->block;
    if (c == nullptr || c->file == nullptr || c->file->device_class != 0 || c->file->full_path[0] == 0) {
      continue;
    }
    g_channel_no = ch;
    write_open(log, *c);
  }
  g_channel_no = saved_channel;
  log->saved_position = log->write_position;
  grow_after_open();
}
