// net_ffs_driver: the channel driver of tables behind the foreign file
// server (access kind 5, every DEV line of server type 1, 4 or 5). Each
// ChannelOp becomes the requests of ffs_format.h; the open, reads and
// writes live in ffs_driver_open.cc, ffs_driver_read.cc and
// ffs_driver_write.cc. Drivers never raise: the status is g_io_status.
#include "remote/ffs_driver.h"

#include <cstring>

#include "dictionary/logical/logical_file.h"
#include "files/files.h"
#include "files/io.h"
#include "remote/ffs_request.h"
#include "remote/remote.h"

KeyPosPending g_ffs_pending = {0, 0};

// The context holds the state as an untyped pointer, so the cast is right only while nothing but
// this driver fills foreign_keys. It is set near the end of a successful net_ffs_open and cleared
// by net_ffs_close, and a null result is how the rest of the driver tells that no table is open.
FfsChannel* ffs_channel() { return static_cast<FfsChannel*>(g_cur_chan_ctx.foreign_keys); }

namespace {

// The open-file state stands for the device itself, not a table.
bool device_itself(const OpenFileState* s) {
  // The null test comes first because the other terms read through s; it also means that code past
  // this check in net_ffs_driver may use g_cur_file without testing it.
  return s == nullptr || s->device_class != 0 || s->directory || s->device_owned;
}

// Answered locally, with no request to the server: an open only marks the file as a directory, a
// read is at its end at once, and a close keeps the zero status set by net_ffs_driver.
void device_op() {
  switch (g_io_op) {
    case CHAN_OP_OPEN:
    case CHAN_OP_COMPLETE_OPEN:
      if (g_cur_file != nullptr) g_cur_file->file_type = FILE_DIRECTORY;
      g_cur_file_type = FILE_DIRECTORY;
      break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
      g_io_status = FFS_EOF;
      break;
    case CHAN_OP_CLOSE:
    case CHAN_OP_END_OF_USE:
      break;
    default:
      g_io_status = FFS_LINK_FAILED;
      break;
  }
}

// A name that fills its whole array has no terminator, so the scan stops at cap.
size_t name_of(const char* p, size_t cap) { return strnlen(p, cap); }

// ERASE (36) and INITFILE (40) of the channel's table.
void table_request(uint16_t code) {
  const OpenFileState* s = g_cur_file;
  if (buf_io_reserve(4096) != 0) {
    g_io_status = FFS_NO_ROOM;
    return;
  }
  const size_t n = net_ffs_table_frame(
      g_io_buffer, g_io_buffer_cap, code, reinterpret_cast<const uint8_t*>(s->name),
      name_of(s->name, sizeof s->name), reinterpret_cast<const uint8_t*>(s->short_name),
      name_of(s->short_name, sizeof s->short_name));
  // A length of 0 means that no frame was built, so nothing may be sent.
  if (n == 0) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  net_ffs_transact();
}

// The new table name into one set of a logical file's names.
void take_table_name(LogicalFileNames* names, const char* name, size_t n) {
  // Clearing the whole field first keeps the tail of a longer old name from surviving: ORD over
  // ORDERS would otherwise still read ORDERS. The copy itself is unchecked, so the caller must
  // bound n.
  std::memset(names->table_name, 0, sizeof names->table_name);
  std::memcpy(names->table_name, name, n);
  names->name_len[3] = static_cast<uint8_t>(n);
}

// After a rename on the server, the logical files whose physical file the
// table was (the channel's, else every SQL-linked one naming it) name the
// new table, so that their next OPEN finds it.
void rename_logical_files(const OpenFileState* s) {
  const size_t old_len = name_of(s->name, sizeof s->name);
  size_t n = name_of(s->new_name, sizeof s->new_name);
  if (n > LF_TABLE_NAME_FIELD) n = LF_TABLE_NAME_FIELD;
  for (uint32_t i = 1; i <= g_logicals_in_use; ++i) {
    LogicalFileEntry* e = dict_logical_by_number(i);
    if (e == nullptr || e->kind != 2) continue;
    // The channel's own logical file is renamed without comparing names; id 0 means that the
    // channel has none, and must not match an entry.
    const bool channel_file = g_cur_chan_dict_id != 0 && e->number == g_cur_chan_dict_id;
    // Lengths are compared before bytes, so a shared prefix is no match: ORD (3) does not take the
    // rename of ORDERS (6).
    const bool names_it = e->sql_link && e->names.name_len[3] == old_len &&
                          std::memcmp(e->names.table_name, s->name, old_len) == 0;
    if (!channel_file && !names_it) continue;
    take_table_name(&e->names, s->new_name, n);
    // Each channel node carries its own copy of the names, which has to change together with the
    // entry's.
    for (LogicalFileChannelNode* node = e->nodes; node != nullptr; node = node->next) {
      take_table_name(&node->names, s->new_name, n);
    }
  }
}

void rename_request() {
  const OpenFileState* s = g_cur_file;
  if (buf_io_reserve(4096) != 0) {
    g_io_status = FFS_NO_ROOM;
    return;
  }
  const size_t n = net_ffs_rename_frame(
      g_io_buffer, g_io_buffer_cap, reinterpret_cast<const uint8_t*>(s->name),
      name_of(s->name, sizeof s->name), reinterpret_cast<const uint8_t*>(s->new_name),
      name_of(s->new_name, sizeof s->new_name));
  if (n == 0) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  net_ffs_transact();
  // Only a rename the server accepted may touch the dictionary. s->name must still hold the old
  // name here, since the search compares against it.
  if (g_io_status == 0) rename_logical_files(s);
}

// Serves the requests that carry nothing beyond the code and the channel number, so the minimum
// frame is all the buffer space needed.
void bare_request(uint16_t code) {
  if (buf_io_reserve(FFS_MIN_FRAME) != 0) {
    g_io_status = FFS_NO_ROOM;
    return;
  }
  net_ffs_bare_frame(g_io_buffer, code, g_channel_no);
  net_ffs_transact();
}

}  // namespace

void net_ffs_driver() {
  // Cleared before dispatch, so an operation that sets no status of its own reports success.
  g_io_status = 0;
  g_io_op_flags.bits = 0;
  if (g_cur_file != nullptr && g_cur_file->device == nullptr) g_cur_file->device = g_cur_device;
  if (device_itself(g_cur_file)) {
    device_op();
    return;
  }
  if (g_io_state.opt_lock) {
    // The option is used up by the refusal; left set, it would refuse the channel's following
    // operations as well.
    g_io_state.opt_lock = 0;
    g_io_status = FFS_BAD_OPTION;
    return;
  }
  const bool open_op = g_io_op == CHAN_OP_OPEN || g_io_op == CHAN_OP_COMPLETE_OPEN;
  const bool file_op = g_io_op == CHAN_OP_ERASE || g_io_op == CHAN_OP_RENAME ||
                       g_io_op == CHAN_OP_INITIALISE || g_io_op == CHAN_OP_CLOSE ||
                       g_io_op == CHAN_OP_END_OF_USE;
  // Opens create the channel state, a close without one simply returns, and erase, rename and
  // initialise work from the names in g_cur_file. Every other operation is stopped here before a
  // handler can dereference a null state.
  if (!open_op && !file_op && ffs_channel() == nullptr) {
    g_io_status = FFS_LINK_FAILED;
    return;
  }
  switch (g_io_op) {
    case CHAN_OP_OPEN:
    case CHAN_OP_COMPLETE_OPEN:
      // Both opens share this call: once the state exists, net_ffs_open sends nothing and only
      // sets the key length again.
      net_ffs_open();
      break;
    case CHAN_OP_CLOSE:
    case CHAN_OP_END_OF_USE:
      net_ffs_close();
      break;
    case CHAN_OP_WRITE:
      net_ffs_write(0);
      break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
      net_ffs_read();
      break;
    case CHAN_OP_REMOVE:
      net_ffs_remove();
      break;
    case CHAN_OP_ERASE:
      table_request(FFS_ERASE);
      break;
    case CHAN_OP_NEXT_KEY:
      net_ffs_key_op(0);
      break;
    case CHAN_OP_PREVIOUS_KEY:
      net_ffs_key_op(1);
      break;
    case CHAN_OP_LAST_KEY:
      net_ffs_key_op(2);
      break;
    case CHAN_OP_FIRST_KEY:
      net_ffs_key_op(3);
      break;
    case CHAN_OP_RENAME:
      rename_request();
      break;
    case CHAN_OP_LOCK:
      bare_request(FFS_LOCK);
      break;
    case CHAN_OP_UNLOCK:
      bare_request(FFS_UNLOCK);
      break;
    case CHAN_OP_RECORD_INDEX:
      net_ffs_record_position();
      break;
    case CHAN_OP_INITIALISE:
      table_request(FFS_INITFILE);
      break;
    case CHAN_OP_LOAD:
    case CHAN_OP_SAVE_PROGRAM:
      g_io_status = FFS_LINK_FAILED;
      break;
    default:
      break;
  }
}

int net_ffs_describe_file(OpenFileState* state, uint8_t* out) {
  // The channel state describes the current file only; for another file the key in use, the text
  // flag and the key table are left out rather than borrowed from the wrong table.
  const FfsChannel* ch = g_cur_file == state ? ffs_channel() : nullptr;
  FfsDescribe d{};
  d.access_kind = state->access_kind;
  d.index_type = state->index_type;
  d.key_count = g_cur_chan_ctx.key_count;
  d.key_in_use = ch != nullptr ? static_cast<uint8_t>(ch->key_no) : 0;
  d.block_size = state->block_size;
  d.text = ch != nullptr && ch->text;
  d.field_offset_flag = g_cur_chan_ctx.link_field_flag != 0;
  d.key_length = static_cast<uint16_t>(g_cur_key_len);
  const size_t n =
      net_ffs_describe_keys(d, ch != nullptr ? ch->keys.data() : nullptr,
                            ch != nullptr ? static_cast<int>(ch->keys.size()) : 0, out);
  return static_cast<int>(n);
}
