// The local file driver: the operation switch, the data path under the
// per-operation use lock with its WAITLOCK retry, opening with the header
// check (a header that is not plausible opens the file as a plain OS file),
// create and truncate-rebuild, rename with roll-back, INITFILE, the type
// probe, the offset rule and the record transfer.
//
// Invariants:
//   1. At the driver's exit the use lock is not held unless the logging
//      hook keeps it (g_keep_use_lock), whatever the operation's outcome.
//   2. A record region taken by a transfer stays locked only when the
//      operation asked for a record lock (modifier bits 1, 2, 4) and the
//      node is then linked into the file's lock list.
//   3. A failed rename leaves the file under its old name with its old
//      header; a failed create leaves the state closed.
#include "files/local_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "files/io.h"
#include "engines/isam/isam.h"
#include "files/change_segment.h"
#include "files/file_cache.h"
#include "files/held_writes.h"
#include "files/record_cache.h"
#include "files/names.h"
#include "files/pair.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"


uint64_t g_target_record = 0;

namespace {

// States written since their last flush. The end of use flushes a file
// only when it may hold unflushed bytes of this process: every write of
// the local file types (records, keys, headers, SERIAL and large-format
// data, program images) passes file_local_write, and a create's
// truncation is followed by its header write. A flush of an unchanged
// file still costs a journal commit on Linux file systems, so a read-only
// OPEN and CLOSE no longer pays one.
std::unordered_set<const OpenFileState*> g_unflushed;
// The state last added to it, while it is there: the writes of one
// operation (node, header, record) add the same state again and again.
const OpenFileState* g_unflushed_last = nullptr;

void unflushed_erase(const OpenFileState* state) {
  g_unflushed.erase(state);
  if (g_unflushed_last == state) g_unflushed_last = nullptr;
}

// A create's header and empty structure, gathered while they are built and
// then written in one call: they lie in the file's first blocks (SERIAL:
// the header and its control bytes; SORT and DIRECT: the header, the index
// header and the root node). Bytes between them are zero, as the file
// would read there anyway, so the file is the same byte for byte.
struct CreateImage {
  bool on = false;
  uint32_t end = 0;
  uint8_t bytes[3 * 1024] = {};
};
CreateImage s_create_image;

// Gathers the writes of a create while it lives; done() writes them.
class CreateGather {
 public:
  CreateGather() {
    s_create_image.on = true;
    s_create_image.end = 0;
    std::memset(s_create_image.bytes, 0, sizeof s_create_image.bytes);
  }
  ~CreateGather() { s_create_image.on = false; }
  CreateGather(const CreateGather&) = delete;
  CreateGather& operator=(const CreateGather&) = delete;
  bool done() {
    s_create_image.on = false;
    if (file_local_write(0, s_create_image.bytes, s_create_image.end)) return true;
    g_io_status |= ERRF_FAILED;
    return false;
  }
};

bool needs_flush(const OpenFileState* state) { return g_unflushed.count(state) != 0; }

bool is_pread_statement() {
  return g_stmt_opcode == local_stmt::PREAD || g_stmt_opcode == local_stmt::PREAD_RECORD ||
         g_stmt_opcode == local_stmt::PEXTRACT || g_stmt_opcode == local_stmt::PEXTRACT_RECORD;
}

// A directory is read by entry: the IND= entry number, or the channel's
// next entry.
uint64_t directory_position(uint64_t record) {
  return g_opt_ind_given ? record : SEQ_NOT_STARTED;
}

uint32_t header_area(const OpenFileState* state) {
  return state->file_type == FILE_SORT ? state->block_size : LFH_SIZE;
}

}  // namespace

bool file_header_plausible(const LocalFileHeader& h) {
  if (h.type != FILE_INDEXED && h.type != FILE_SERIAL && h.type != FILE_SORT &&
      h.type != FILE_PROGRAM) {
    return false;
  }
  if (h.rec_len > LFH_MAX_REC_LEN || h.key_len > LFH_MAX_KEY_LEN) return false;
  if (h.type == FILE_SORT) {
    if (h.key_len == 0) return false;
    if (h.rec_len != 0 && h.rec_len < 4) return false;
    if (h.block_size != 512 && h.block_size != 1024) return false;
  } else if (h.type == FILE_PROGRAM) {
    if (h.key_len != 0 || h.rec_len < 4) return false;
  } else if (h.key_len != 0 || (h.rec_len == 0 && h.type != FILE_SERIAL)) {
    // A SERIAL file's records are variable: SERIAL makes one with record
    // length 0, and it must open as what it is.
    return false;
  }
  if (h.max_records == 0 && h.block_count != 0) return false;
  if (h.max_records > LFH_MAX_RECORD_COUNT) return false;
  return h.block_size != 0;
}

namespace {

// The geometry of an OS file or a directory: what the size queries say.
void take_os_geometry(OpenFileState* state) {
  state->key_len = static_cast<uint8_t>(file_os_size_info(6));
  state->rec_len = file_os_size_info(1);
  state->max_records = file_os_size_info(2);
  state->block_size = static_cast<uint16_t>(file_os_size_info(4));
  state->blocks = file_os_size_info(5);
}

// Closes the first free open-file state's file when it is still open (a
// deferred close), through the driver of its kind and type.
void close_free_state(OpenFileState* free_state) {
  if (free_state->data_handle < 0 || free_state->in_use) return;
  ChannelContext saved_ctx = g_cur_chan_ctx;
  OpModifierBits saved_flags = g_io_op_flags;
  KeyWorkArea saved_work = g_key_work;
  uint32_t saved_op = g_io_op;
  ErrorFlagWord saved_status = g_io_status;
  bool btrieve = free_state->access_kind == ACCESS_BTRIEVE;
  int type = btrieve ? static_cast<int>(FILE_OS) : free_state->file_type;
  ChannelDriver driver =
      chan_driver_for(btrieve ? static_cast<int>(ACCESS_LOCAL) : free_state->access_kind, type);
  g_cur_file = free_state;
  g_cur_device = free_state->device;
  g_cur_file_type = static_cast<uint8_t>(type);
  g_cur_lock_node = nullptr;
  g_io_op = CHAN_OP_CLOSE;
  if (driver != nullptr) {
    driver();
  } else {
    file_os_close(free_state);
  }
  free_state->deferred_close = 0;
  g_cur_chan_ctx = saved_ctx;
  g_io_op_flags = saved_flags;
  g_key_work = saved_work;
  g_io_op = saved_op;
  g_io_status = saved_status;
}

}  // namespace

// Steps 1-3 of a create: block size, geometry and the type's fixed values.
void file_local_create_geometry(OpenFileState* state) {
  if (state->file_type == FILE_SORT) state->block_size = state->key_len < 79 ? 512 : 1024;
  key_geometry_init();
  if (state->file_type == FILE_SERIAL) {
    state->blocks = 1;
  } else if (state->file_type == FILE_SORT) {
    state->blocks += state->index_blocks;
  } else if (state->file_type == FILE_PROGRAM) {
    state->rec_len = state->block_size;
    state->max_records = 1;
  }
}

namespace {

// The header and the empty structure of the type, on g_cur_file.
bool file_local_create_parts() {
  OpenFileState* state = g_cur_file;
  const uint32_t block = state->block_size;
  if (!file_write_header(1)) return false;
  if (state->file_type == FILE_SORT) {
    uint8_t node[1024] = {};
    if (!file_local_write(2ull * block, node, block)) return false;
    state->keyed_state[0] = 0;  // next record
    state->keyed_state[1] = 0;  // free-record list head
    state->keyed_state[2] = 2;  // next free node
    state->keyed_state[3] = 0;  // free-node list head
    state->keyed_state[4] = 0;  // record count
    state->count = 0;
    state->index_type = KIH_TYPE_CLASSIC;
    state->format_letter = KIH_MARKER_F;
    if (!key_write_index_header()) return false;
  } else if (state->file_type == FILE_SERIAL) {
    if (!file_local_write(SERIAL_CONTROL_POS, SERIAL_CONTROL_INITIAL, SERIAL_CONTROL_SIZE)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Step 5 of a create: the header and the empty structure of the type, on
// g_cur_file.
bool file_local_create_structure() {
  OpenFileState* state = g_cur_file;
  if (state->file_type == FILE_OS) return true;
  uint32_t block = state->block_size;
  if (state->file_type == FILE_SORT && g_opt_alloc != 0) {
    uint8_t zeros[512] = {};
    uint64_t end = static_cast<uint64_t>(state->index_blocks + 2) * block;
    for (uint64_t at = 0; at < end; at += sizeof zeros) {
      if (!file_local_write(at, zeros, sizeof zeros)) return false;
    }
  }
  // Without ALLOC's zeros the structure fits the gathering image.
  const bool sort = state->file_type == FILE_SORT;
  if ((sort && g_opt_alloc == 0 && 3ull * block <= sizeof s_create_image.bytes) ||
      state->file_type == FILE_SERIAL) {
    CreateGather gather;
    return file_local_create_parts() && gather.done();
  }
  return file_local_create_parts();
}

bool file_local_write(uint64_t position, const uint8_t* buffer, uint32_t length) {
  CreateImage& image = s_create_image;
  if (image.on && position <= sizeof image.bytes && length <= sizeof image.bytes - position) {
    std::memcpy(image.bytes + position, buffer, length);
    if (position + length > image.end) image.end = static_cast<uint32_t>(position + length);
    return true;
  }
  if (g_cur_file != nullptr && g_cur_file != g_unflushed_last) {
    g_unflushed.insert(g_cur_file);
    g_unflushed_last = g_cur_file;
  }
  return file_os_write_at(position, buffer, length) == static_cast<int64_t>(length);
}

// ---- header codec ---------------------------------------------------------------

void file_parse_header(OpenFileState* state, const uint8_t header[LFH_SIZE]) {
  LocalFileHeader h = lfh_get(header);
  state->file_type = h.type;
  state->key_len = h.key_len;
  state->rec_len = h.rec_len;
  state->max_records = h.max_records;
  state->block_size = h.block_size;
  state->blocks = h.block_count;
}

void file_build_header(const OpenFileState* state, uint8_t out[LFH_SIZE], int kind) {
  LocalFileHeader h;
  if (kind == 2) {
    file_name_tail(state->new_name, strnlen(state->new_name, OFS_NAME_MAX), h.name);
  } else {
    std::memcpy(h.name, state->short_name, LFH_NAME_SIZE);
  }
  h.type = state->file_type;
  h.key_len = state->key_len;
  h.rec_len = static_cast<uint16_t>(state->rec_len);
  h.max_records = state->max_records;
  h.block_size = state->block_size;
  h.block_count = state->blocks;
  lfh_put(out, h);
}

bool file_write_header(int kind) {
  uint8_t header[LFH_SIZE];
  file_build_header(g_cur_file, header, kind);
  if (file_local_write(0, header, LFH_SIZE)) return true;
  g_io_status |= ERRF_FAILED;
  return false;
}

bool key_write_index_header() {
  key_select_file(g_cur_file);
  return key_classic_store_header();
}

// ---- offsets and transfers -----------------------------------------------------------

bool file_io_buffer_room(size_t n, bool keep) {
  if (g_io_buffer != nullptr && g_io_buffer_cap >= n) return true;
  // Growing the buffer drops its contents: a record to write would be lost.
  if (!keep && buf_io_reserve(n) == 0) return true;
  g_io_status |= ERRF_FAILED | ERRF_END_OF_RECORD;
  return false;
}

uint64_t file_local_offset(uint64_t n, int kind) {
  OpenFileState* state = g_cur_file;
  uint64_t offset;
  if (kind == 1) {
    offset = n * state->block_size;
  } else if (kind == 2) {
    offset = n;
  } else {
    return n;
  }
  if ((g_io_op_flags.bits & OPMOD_NO_HEADER) == 0) offset += header_area(state);
  return offset;
}

namespace {

// A record's write. A new large-format slot's number goes out in the same
// write, in front of the record (the key area's end and the length word
// before the record make room for it for the call, or a copy does).
bool record_write(uint64_t offset, uint8_t* record, uint32_t length, bool new_slot_possible) {
  uint8_t number[4];
  if (!new_slot_possible || !key_is_large() || offset != g_record_ptr || !key_big_slot_number_due(offset, number)) {
    if (g_hold_record_writes != 0 && !key_is_large()) {
      if (held_put(g_cur_file, offset, record, length)) return true;
      g_io_status |= ERRF_FAILED | ERRF_GENERAL;
      return false;
    }
    return file_local_write(offset, record, length);
  }
  const uint32_t n = sizeof number;
  bool ok;
  if (record - g_io_buffer >= static_cast<ptrdiff_t>(n)) {
    uint8_t saved[n];
    std::memcpy(saved, record - n, n);
    std::memcpy(record - n, number, n);
    ok = file_local_write(offset - n, record - n, length + n);
    std::memcpy(record - n, saved, n);
  } else {
    std::vector<uint8_t> slot(length + n);
    std::memcpy(slot.data(), number, n);
    std::memcpy(slot.data() + n, record, length);
    ok = file_local_write(offset - n, slot.data(), length + n);
  }
  // Kept as the engine's own write of it would be (files/key_host.cc): the
  // READ of the new key finds it with the record.
  OpenFileState* state = g_cur_file;
  if (ok && state->change_segment != nullptr) rcache_put(state, offset - n, number, n);
  return ok;
}

}  // namespace

void file_local_record_io(uint32_t length, uint64_t record, int write) {
  OpenFileState* state = g_cur_file;
  uint32_t& bits = g_io_op_flags.bits;
  int type = state->access_kind == ACCESS_BTRIEVE ? static_cast<int>(FILE_OS) : g_cur_file_type;
  bool fixed = g_cur_chan_ctx.size_given != 0;
  bool keyed = state->file_type == FILE_SORT && state->key_len != 0;
  bool serial = type == FILE_SERIAL && !fixed && (bits & OPMOD_LOAD_PROGRAM) == 0;
  uint32_t key_len = g_cur_key_len;
  uint8_t* buffer;
  uint64_t offset;
  if (bits & OPMOD_LOAD_PROGRAM) {
    buffer = g_prog_xfer;
    length = g_prog_xfer_len;
    offset = g_cur_rec_len;
    if (buffer == nullptr) {
      g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
      return;
    }
  } else {
    if (!file_io_buffer_room(static_cast<size_t>(key_len) + 2 + length, write != 0)) return;
    buffer = g_io_buffer + key_len + 2;
    // Record numbers are unsigned; one whose offset does not fit a file
    // position lies beyond the end.
    if (length != 0 && record > (INT64_MAX >> 1) / length) {
      g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
      return;
    }
    offset = record * length;
    if (serial) offset = static_cast<uint64_t>(g_cur_chan_lock_hi) << 32 | g_cur_chan_lock_lo;
    if (keyed && state->access_kind != ACCESS_BTRIEVE) {
      offset += static_cast<uint64_t>(state->block_size) * state->index_blocks;
    }
    // A large-format record lies at the data offset its index entry or
    // directory entry gave (no header area to add).
    if (keyed && !fixed && key_is_large()) offset = g_record_ptr - header_area(state);
  }
  if (fixed) {
    if (type == FILE_SERIAL || type == FILE_PROGRAM || type == FILE_OS) {
      if (!write) {
        int64_t size = file_os_size(state);
        uint64_t header = (bits & OPMOD_NO_HEADER) ? 0 : header_area(state);
        if (size < 0) return;
        if (offset + header >= static_cast<uint64_t>(size)) {
          g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
          return;
        }
      }
    } else {
      uint64_t limit = state->blocks != 0
                           ? static_cast<uint64_t>(state->blocks) * state->block_size
                           : state->keyed_state[0];
      if (offset >= limit) {
        g_io_status |= ERRF_FAILED | ERRF_END_OF_FILE;
        return;
      }
    }
  }
  if (type == FILE_PROGRAM && !fixed && write && state->block_size != 0) {
    uint32_t whole = length / state->block_size;
    uint64_t need = record + whole - ((length % state->block_size) != 0 && whole > 0 ? 1 : 0);
    if (static_cast<uint16_t>(state->blocks) < static_cast<uint16_t>(need)) {
      state->blocks = static_cast<uint32_t>(need);
      if (!file_write_header(1)) return;
    }
  }
  if ((bits & OPMOD_NO_HEADER) == 0) offset += header_area(state);

  // The record region: taken for a write, for a read outside READONLY
  // sessions, or when the operation asks for a lock.
  RecordLockNode* node = g_cur_lock_node;
  bool took = false;
  // A keyed record whose region nobody holds (the change segment's count)
  // is read without taking it: the take would have met nothing, and no
  // write of the record can run, since a writer holds the update use lock
  // and announces its change. A write under that lock skips it likewise.
  bool region_clear = false;
  const bool cached = keyed && !fixed && !write && state->directory == 0 && chg_records_kept(state);
  if (node != nullptr && node->mode == 0) {
    bool token = state->file_type == FILE_SORT && state->lock_placement[0] == 'T';
    node->region = token ? state->lock_base - record : offset;
    region_clear = keyed && (bits & 7) == 0 &&
                   (write ? lock_record_region_needless(state, node->region)
                          : state->locked == 0 && chg_region_free(state, node->region));
    if (!region_clear && (write || g_opt_readonly == 0 || (bits & 7) != 0)) {
      if (unlocked_read_refuses()) {
        g_io_status |= ERRF_FAILED | ERRF_BUSY;
        return;
      }
      if (!lock_record_region(0)) {
        if (g_io_status & ERRF_BUSY) g_io_op_flags.wait_lock = 1;
        return;
      }
      took = true;
    }
  }
  uint8_t* length_word = g_io_buffer + key_len;
  // The record lock held here keeps every writer of the record out: the
  // record's read needs no transfer lock of its own.
  const bool region_held = state->locked == 0 && node != nullptr && (took || node->mode != 0 || region_clear);
  const TransferCover cover(region_held ? TRANSFER_HELD_RECORD : TRANSFER_UNCOVERED);
  if (write) {
    uint8_t link[4] = {};
    bool ok = true;
    if (bits & OPMOD_CORE_INTERNAL) {
      if (file_os_read_retry(offset, link, 4) == 0) {
        ok = false;
      } else if (link[0] != 0) {
        g_io_status |= ERRF_FAILED | ERRF_CORRUPT;
        ok = false;
      }
    }
    if (ok && record_write(offset, buffer, length, keyed && !fixed && (bits & OPMOD_CORE_INTERNAL) == 0)) {
      if (keyed && !fixed && state->change_segment != nullptr) rcache_put(state, offset, buffer, length);
      if (bits & OPMOD_CORE_INTERNAL) state->keyed_state[1] = mem_load_be_dword(link);
      if (serial) file_serial_after_write(length);
    }
  } else if (keyed && !fixed && !state->directory && g_opt_ind_given == 0 &&
             (bits & OPMOD_LOAD_PROGRAM) == 0) {
    // A record a key leads to lies inside the file: one the file does not
    // hold whole (a file cut short) is damage, never an empty record. A
    // record addressed by IND= may lie past what was ever written.
    int64_t got;
    if (cached && rcache_get(state, offset, buffer, length)) {
      got = length;
    } else {
      got = file_os_read_retry(offset, buffer, length);
      // The file lags behind this process's held writes of the record.
      if (got == static_cast<int64_t>(length) && held_by(state)) held_overlay(state, offset, buffer, length);
      if (got == static_cast<int64_t>(length) && cached) rcache_put(state, offset, buffer, length);
    }
    if (got == 0 && g_io_status != 0) {
      // the read failed; its status is set
    } else if (got < static_cast<int64_t>(length)) {
      g_io_status |= ERRF_FAILED | ERRF_CORRUPT;
    } else {
      uint16_t now = static_cast<uint16_t>(length);
      std::memcpy(length_word, &now, 2);
    }
  } else if (file_os_read_or_dir(state->directory ? directory_position(record) : offset, buffer,
                                 length) != 0 &&
             (bits & OPMOD_LOAD_PROGRAM) == 0) {
    if (!state->directory && held_by(state)) held_overlay(state, offset, buffer, length);
    if (type == FILE_DIRECTORY) {
      if (fixed) {
        uint16_t had;
        std::memcpy(&had, length_word, 2);
        if (had < length) std::memset(buffer + had, 0, length - had);
        uint16_t now = static_cast<uint16_t>(length);
        std::memcpy(length_word, &now, 2);
      }
    } else if (serial) {
      file_serial_after_read(buffer, length);
    } else {
      uint16_t now = static_cast<uint16_t>(length);
      std::memcpy(length_word, &now, 2);
    }
  }
  if (g_io_status == 0 && (bits & 7) != 0) {
    lock_add_current();
  } else if (took) {
    ErrorFlagWord saved = g_io_status;
    lock_record_unregion();
    g_io_status |= saved;
  }
}

namespace {
void end_change(OpenFileState* state, ErrorFlagWord status);
}  // namespace

// The held record writes go out file by file, each file's as one change
// under its update use lock, as the driver's own writes would: readers of
// the file meet them whole, and the change segment tells the caches of
// other processes. Their record locks are still held (the writer lets the
// writes go before it lets the locks go), so no transfer lock is taken.
// On a failure the writes stay held (writing them again writes the same
// bytes) and the status is returned.
ErrorFlagWord file_local_write_held() {
  if (!held_any()) return 0;
  OpenFileState* const saved_file = g_cur_file;
  const ErrorFlagWord caller = g_io_status;
  const uint32_t saved_op = g_io_op;
  const uint8_t keep = g_keep_use_lock;
  const bool cache_current = g_file_cache_current;
  g_keep_use_lock = 0;
  ErrorFlagWord status = 0;
  const uint32_t n = held_count();
  for (uint32_t f = 0; f < held_file_count() && status == 0; ++f) {
    OpenFileState* state = held_file_at(f);
    g_cur_file = state;
    g_io_op = CHAN_OP_WRITE;
    g_io_status = 0;
    const bool take = state->use_lock_held == 0;
    if (take && !lock_file_use(1)) {
      status = g_io_status != 0 ? g_io_status : ERRF_FAILED | ERRF_BUSY;
      break;
    }
    g_file_cache_current = chg_op_start(state, CHG_PROOF_WRITE);
    {
      const TransferCover cover(TRANSFER_HELD_RECORD);
      for (uint32_t j = 0; j < n && g_io_status == 0; ++j) {
        const HeldWrite w = held_at(j);
        if (w.state == state && !file_local_write(w.offset, w.bytes, w.length)) g_io_status |= ERRF_FAILED;
      }
    }
    status = g_io_status;
    end_change(state, status);
    if (take) lock_file_use(0);
  }
  if (status == 0) held_clear();
  g_cur_file = saved_file;
  g_io_op = saved_op;
  g_keep_use_lock = keep;
  g_file_cache_current = cache_current;
  g_io_status = caller;
  return status;
}

void file_local_drop_held() {
  for (uint32_t i = 0; i < held_count(); ++i) {
    const HeldWrite w = held_at(i);
    rcache_forget(w.state, w.offset, w.length);
  }
  held_clear();
}

void chan_reserve_io_buffer() {
  OpenFileState* state = g_cur_file;
  size_t want;
  if (g_opt_siz != 0) {
    want = static_cast<size_t>(g_opt_siz) + 2;
  } else if (state->file_type == FILE_SORT) {
    want = static_cast<size_t>(state->key_len) + state->rec_len + 8;
  } else if (state->file_type == FILE_SERIAL) {
    return;
  } else {
    want = static_cast<size_t>(state->rec_len) + 2;
  }
  if (buf_io_reserve(want) != 0) g_io_status |= ERRF_FAILED | ERRF_END_OF_RECORD;
}

// ---- opening ----------------------------------------------------------------------------

namespace {

// The state whose header (and index header) the last operation 1 of the
// local driver read; any later call of the driver forgets it.
OpenFileState* s_header_read = nullptr;

}  // namespace

namespace {

// The first bytes of the file the open's pair check read a moment ago,
// for the header check that follows it (null: read the header).
const uint8_t* s_open_head = nullptr;
// The same read's bytes for the index header after it (s_open_index_len
// bytes from the file's start; null: read the index header).
const uint8_t* s_open_index = nullptr;
int64_t s_open_index_len = 0;
// What the open reads at once: the file header and, on a SORT/DIRECT
// file, the index header in the block after it (blocks are 512 or 1024).
constexpr uint32_t OPEN_HEAD_READ = 2048;

}  // namespace

bool file_local_check_header(bool fresh) {
  OpenFileState* state = g_cur_file;
  uint8_t type;
  if (state->directory) {
    type = FILE_DIRECTORY;
  } else if (fresh) {
    // Read and parsed by the open of this statement.
    if (g_opt_siz != 0) g_cur_chan_ctx.size_given = 1;
    type = state->file_type;
  } else {
    uint8_t header[LFH_SIZE];
    state->file_type = FILE_OS;  // no range locks around this read
    if (s_open_head != nullptr) {
      std::memcpy(header, s_open_head, LFH_SIZE);
      s_open_head = nullptr;
    } else if (file_os_read_retry(0, header, LFH_SIZE) == 0) {
      return false;
    }
    if (g_opt_siz != 0) g_cur_chan_ctx.size_given = 1;
    LocalFileHeader h = lfh_get(header);
    if (file_header_plausible(h)) {
      file_parse_header(state, header);
      type = h.type;
    } else {
      type = FILE_OS;
    }
  }
  if (type == FILE_DIRECTORY || type == FILE_OS) {
    g_io_op_flags.bits |= OPMOD_NO_HEADER;
    take_os_geometry(state);
  }
  state->file_type = type;
  g_cur_file_type = type > FILE_OS ? uint8_t{0} : type;
  g_cur_driver = chan_driver_for(ACCESS_LOCAL, g_cur_file_type);
  g_cur_lock_ops = lock_pair_for_type(g_cur_file_type);
  g_cur_key_len = state->key_len;
  if (g_cur_chan_ctx.size_given == 0) g_cur_rec_len = state->rec_len;
  return true;
}

bool file_local_open_header(bool fresh) {
  OpenFileState* state = g_cur_file;
  g_cur_rec_index = 0xFFFFFFFF;
  g_cur_rec_index_hi = 0xFFFFFFFF;
  g_cur_chan_lock_lo = 11;
  g_cur_chan_lock_hi = 0;
  g_cur_chan_ctx.seq_pos = SEQ_NOT_STARTED;
  if (!file_local_check_header(fresh)) return false;
  if (state->file_type != FILE_SORT) return true;
  if (fresh) {
    // The index header is the state's already, and was checked.
    const bool raw = g_cur_chan_ctx.size_given != 0;
    if (raw) return true;
    if (state->index_type == 5 || state->index_type == 6) g_cur_driver = key_big_driver;
    key_reset_position();
    return true;
  }
  uint32_t block = state->block_size;
  uint8_t buffer[1024] = {};
  uint64_t at = (state->max_records != 0 && state->blocks != 0) ? block : LFH_SIZE;
  bool got = false;
  {
    const TransferCover cover(TRANSFER_INDEX);
    if (s_open_index != nullptr && block <= sizeof buffer && s_open_index_len >= static_cast<int64_t>(at + block) &&
        lock_transfer_type(state, false) == 0) {
      // Read with the file header a moment ago, under the locks that keep
      // the index's writers out now.
      std::memcpy(buffer, s_open_index + at, block);
      got = true;
    } else {
      got = file_os_read_retry(at, buffer, block) != 0;
    }
  }
  s_open_index = nullptr;
  if (!got) return false;
  bool raw = g_cur_chan_ctx.size_given != 0;
  // Type 0 in a classic index block that agrees with the file header is a
  // free-node conversion stopped part-way: the index check finishes it.
  bool converting = buffer[0] == 0 && at == block && buffer[1] == state->key_len &&
                    mem_load_be_word(buffer + 2) == state->rec_len &&
                    mem_load_be_dword(buffer + 4) == state->max_records;
  if (buffer[0] == KIH_TYPE_CLASSIC || (converting && !raw)) {
    KeyedIndexHeader h = kih_get(buffer);
    // The index header's geometry replaces the file header's: it must be
    // one the file header could hold (node buffers are one block).
    if (h.block_size != block || h.key_len == 0 || h.key_len > LFH_MAX_KEY_LEN ||
        h.rec_len > LFH_MAX_REC_LEN) {
      g_io_status |= ERRF_FAILED | ERRF_CORRUPT;
      return false;
    }
    state->index_type = h.type;
    state->key_len = h.key_len;
    state->rec_len = h.rec_len;
    state->max_records = h.max_records;
    state->keyed_state[0] = h.next_record;
    state->keyed_state[1] = h.free_record_head;
    state->keyed_state[2] = h.next_free_node;
    state->keyed_state[3] = h.free_node_head;
    state->keyed_state[4] = h.record_count;
    state->count = h.record_count;
    state->block_size = h.block_size;
    state->index_blocks = h.index_blocks;
    state->format_letter = h.marker;
    key_geometry_init();
  } else if (buffer[0] == 5 || buffer[0] == 6) {
    state->index_type = buffer[0];
    if (!key_big_open_header(buffer)) return false;
    if (!raw) g_cur_driver = key_big_driver;
  } else {
    if (raw) return true;
    g_io_status |= ERRF_FAILED | ERRF_PROGRAM_FORMAT;
    return false;
  }
  state->blocks += state->index_blocks;
  if (raw) return true;
  key_reset_position();
  if (g_io_op != CHAN_OP_RENAME && state->index_type != 5 && state->index_type != 6 &&
      (state->format_letter != KIH_MARKER_F || state->index_type == 0)) {
    return key_check_index();
  }
  return true;
}

bool file_local_open(int mode) {
  OpenFileState* state = g_cur_file;
  int os_mode = mode == 1 ? 1 : 2;
  // A shared open takes its file lock and the header read's use lock in
  // one call where it can.
  auto open_file = [state, os_mode] {
    return os_mode == 2 ? file_os_open_to_read(state) : file_os_open(state, os_mode);
  };
  if (!open_file()) return false;
  bool reopened = false;
  for (;;) {
    state->access_kind = ACCESS_LOCAL;
    if (state->os_kind == FILE_DIRECTORY || state->os_kind == FILE_OS) {
      // ERASE's open holds the file alone: no writer can be inside it, and
      // the header needs no use lock to be read whole.
      const bool alone = mode == 1 && state->file_lock_held == 1 && g_stmt_opcode == local_stmt::ERASE;
      if (!alone && !lock_file_use(2)) {
        file_os_close(state);
        return false;
      }
      bool program_load = g_stmt_opcode == local_stmt::RUN || g_stmt_opcode == local_stmt::CALL ||
                          g_stmt_opcode == local_stmt::LOAD;
      // ERASE needs the head only to find a pair, whose two files go
      // together: a file that can have no partner is erased unread.
      if (alone && !program_load && state->os_kind == FILE_OS && g_log_flags == 0 &&
          g_cur_driver == file_local_driver && file_isam_os_no_partner(state)) {
        state->file_type = FILE_OS;
        g_cur_file_type = FILE_OS;
        g_cur_driver = chan_driver_for(ACCESS_LOCAL, FILE_OS);
        g_cur_lock_ops = lock_pair_for_type(FILE_OS);
        return true;
      }
      uint8_t head[OPEN_HEAD_READ];
      int64_t head_len = -1;
      if (!program_load) {
        int pair = file_isam_os_open_check(head, sizeof head, &head_len);
        if (pair > 0) {
          g_cur_file_type = state->file_type;
          g_cur_driver = chan_driver_for(ACCESS_LOCAL, FILE_MSORT);
          g_cur_lock_ops = lock_pair_for_type(FILE_MSORT);
          return true;
        }
        // A pair that could not be taken (busy, no partner handle) must
        // never go on as a plain file.
        if (g_io_status & ERRF_FAILED) {
          lock_file_use(0);
          file_isam_os_close(state);
          return false;
        }
      }
      s_open_head = head_len >= static_cast<int64_t>(LFH_SIZE) ? head : nullptr;
      s_open_index = s_open_head;
      s_open_index_len = head_len;
      const bool header_ok = file_local_open_header(false);
      s_open_head = nullptr;
      s_open_index = nullptr;
      if (!header_ok) {
        g_io_status |= ERRF_FAILED | ERRF_GENERAL;
        lock_file_use(0);
        file_os_close(state);
        return false;
      }
      // A file that is empty may be being created by another process:
      // look once more before taking it as a plain OS file.
      if (state->file_type == FILE_OS && !reopened && file_os_size_info(3) == 0) {
        reopened = true;
        lock_file_use(0);
        file_os_close(state);
        if (!open_file()) return false;
        continue;
      }
      lock_file_use(0);
      s_header_read = state;
      return true;
    }
    bool stream = g_opt_siz == 0 || g_opt_siz == SIZ_TEXT_STREAM || g_stmt_opcode == local_stmt::ERASE;
    if (state->os_kind >= 64 && state->os_kind <= 79 && stream) {
      state->file_type = FILE_TEXT;
      g_cur_file_type = FILE_TEXT;
      g_cur_driver = file_text_driver;
      g_cur_lock_ops = lock_pair_for_type(0);
      g_opt_siz = SIZ_TEXT_STREAM + 1;
      g_opts_present = 1;
      if (file_hold(state)) return true;
      g_io_status |= ERRF_FAILED | ERRF_ACCESS;
    } else {
      g_io_status |= ERRF_FAILED | (g_opt_siz != 0 ? ERRF_ACCESS : ERRF_GENERAL);
    }
    file_os_close(state);
    return false;
  }
}

// ---- create, rename, INITFILE ---------------------------------------------------------------

bool file_local_create_open(bool& over) {
  OpenFileState* state = g_cur_file;
  over = (g_io_op_flags.bits & OPMOD_PROGRAM_REWRITE) != 0 || g_stmt_opcode == local_stmt::INITFILE;
  if (over) {
    OpenFileState* free_state = g_fdt_free_head;
    if (free_state == nullptr) {
      g_io_status |= ERRF_FAILED | ERRF_CAPACITY;
      return false;
    }
    if (free_state != state && free_state->data_handle >= 0 && !free_state->in_use) {
      close_free_state(free_state);
      file_state_unref(0, free_state);
    }
    if (!file_os_truncate(state)) {
      g_io_status |= ERRF_FAILED;
      return false;
    }
    return true;
  }
  if (int e = file_local_fault(LOCAL_FAULT_CREATE); e != 0) {
    errno = e;
    file_os_errno_to_status();
    return false;
  }
  if (!file_os_open(state, 3)) {
    g_io_status |= ERRF_FAILED;
    return false;
  }
  state->created = 1;
  return true;
}

bool file_local_create_fail(bool over) {
  g_io_status |= ERRF_FAILED;
  if (!over) {
    file_os_close(g_cur_file);
    // The file this create made is no file of its kind: it goes again
    // (unless another process opened it meanwhile).
    const ErrorFlagWord status = g_io_status;
    file_os_erase(g_cur_file);
    g_io_status = status;
  }
  return false;
}

bool file_local_create() {
  OpenFileState* state = g_cur_file;
  file_local_create_geometry(state);
  bool over;
  if (!file_local_create_open(over)) return false;
  if (!file_local_create_structure()) return file_local_create_fail(over);
  state->in_use = 1;
  return true;
}

bool file_local_rename() {
  OpenFileState* state = g_cur_file;
  uint8_t type = state->file_type;
  if (!file_os_rename_file(state)) {
    g_io_status |= ERRF_FAILED;
    return false;
  }
  if (type == FILE_OS) return true;
  bool ok = file_local_open(1);
  if (ok) {
    if (!file_write_header(1)) {
      ok = false;
    } else if (state->file_type == FILE_PROGRAM && !file_local_store_prog_name(state)) {
      file_write_header(2);
      ok = false;
    }
    file_os_close(state);
  }
  if (ok) return true;
  // Back to the old name: the native rename swaps the names again.
  ErrorFlagWord status = g_io_status;
  file_os_rename_file(state);
  g_io_status = status | ERRF_FAILED;
  return false;
}

bool file_local_reinit() {
  OpenFileState* state = g_cur_file;
  bool ok = false;
  if (!lock_file_mode(1)) {
    g_io_status |= ERRF_FAILED | ERRF_BUSY;
  } else if (state->directory) {
    g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
  } else {
    uint8_t saved = g_stmt_opcode;
    g_stmt_opcode = local_stmt::INITFILE;  // create cuts the file back to its header
    ok = state->max_records != 0 ? file_local_create() : key_big_create();
    g_stmt_opcode = saved;
  }
  file_os_close(state);
  state->os_mode = 0;
  state->in_use = 0;
  return ok;
}

// ---- the type probe -----------------------------------------------------------------------

int file_probe_type(const char* name) {
  ChannelContext saved_ctx = g_cur_chan_ctx;
  OpModifierBits saved_flags = g_io_op_flags;
  ErrorFlagWord saved_status = g_io_status;
  OpenFileState probe{};
  probe.data_handle = -1;
  probe.index_handle = -1;
  probe.file_type = FILE_OS;
  int type = -1;
  if (file_os_open_path(&probe, name, 2)) {
    g_cur_file = &probe;
    g_cur_chan_ctx.size_given = 0;
    // Enough bytes for every pair variant (the COBOL data file is known by
    // byte 37); the detector tests only the bytes it is given.
    uint8_t header[ISAM_PROBE_BYTES];
    int64_t got = file_os_read_at(0, header, ISAM_PROBE_BYTES);
    if (got < static_cast<int64_t>(LFH_SIZE)) {
      type = FILE_OS;
    } else {
      std::snprintf(probe.full_path, sizeof probe.full_path, "%s", name);
      int pair = file_isam_os_detect_type(header, static_cast<size_t>(got));
      if (pair > 0 && file_isam_os_open_partner_variant(&probe, pair)) {
        type = pair;
      } else if (file_local_check_header(false)) {
        type = probe.file_type > FILE_OS ? static_cast<int>(FILE_OS) : probe.file_type;
      } else {
        type = FILE_OS;
      }
    }
    if (probe.index_handle >= 0) file_isam_os_close(&probe);
    file_os_close_path(&probe);
  }
  g_cur_chan_ctx = saved_ctx;
  g_io_op_flags = saved_flags;
  g_io_status = saved_status;
  return type;
}

// ---- the driver ------------------------------------------------------------------------------

namespace {

void run_data_op(uint32_t op) {
  uint32_t& bits = g_io_op_flags.bits;
  switch (op) {
    case CHAN_OP_WRITE:
      file_local_read_write(1);
      break;
    case CHAN_OP_READ:
    case CHAN_OP_READ_RECORD:
      if (is_pread_statement()) bits |= OPMOD_BACKWARDS;
      file_local_read_write(0);
      break;
    case CHAN_OP_REMOVE:
      // Only a keyed file has entries to remove: the key code must never
      // run on another file (REMOVE with IND= reaches here on a linked
      // INDEXED channel).
      if (g_cur_file->file_type != FILE_SORT || g_cur_key_len == 0) {
        g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
        break;
      }
      key_remove();
      break;
    case CHAN_OP_NEXT_KEY:
      key_step();
      break;
    case CHAN_OP_PREVIOUS_KEY:
      bits |= OPMOD_BACKWARDS;
      key_step();
      break;
    case CHAN_OP_LOAD:
      bits |= OPMOD_LOAD_PROGRAM;
      file_local_read_write(0);
      break;
    case CHAN_OP_SAVE_PROGRAM:
      file_local_save_program();
      break;
    case CHAN_OP_RECORD_INDEX:
      key_record_index();
      break;
    case CHAN_OP_LAST_KEY:
    case CHAN_OP_FIRST_KEY:
      chan_nested_op();
      break;
    default:
      break;  // only the use lock is taken and dropped
  }
}

// Ends the operation's change: a change that failed may leave the file
// other than this process's words say, so nothing kept is trusted after it.
// The index header's words go on being trusted after the operation when
// they were the file's in it (loaded, stored, or trusted at its start) and
// what the caches hold is stamped with the file's change number.
void end_change(OpenFileState* state, ErrorFlagWord status) {
  const bool changed = (state->change_flags & CHG_CHANGING) != 0;
  const bool words = g_key_file.identity == state && g_key_file.counts_current && (!changed || status == 0);
  chg_op_end(state);
  if (changed && status != 0) chg_forget(state);
  if (words && (state->change_flags & CHG_EPOCH)) {
    state->change_flags |= CHG_WORDS;
  } else {
    state->change_flags &= static_cast<uint8_t>(~CHG_WORDS);
  }
}

// The key position the operation starts from, from the channel.
void load_key_work(const OpenFileState* state) {
  if (state->file_type == FILE_SORT && g_cur_key_len != 0) {
    g_key_work.geometry = key_geometry_load(state);
    g_key_work.node = g_cur_chan_ctx.rec_number;
    g_key_work.entry = g_cur_chan_ctx.key_count;
    g_key_work.work[3] = 0;
  }
}

// Calls of the driver in progress: a call made inside another (a linked
// file's sort index within its data file's operation) is at depth 2.
int s_driver_depth = 0;

// A keyed file whose plain READs the unlocked road may serve: outside
// every lock this channel or process holds on the file, on a change
// segment whose word can be trusted.
bool unlocked_file_fits(const OpenFileState* state) {
  return state->file_type == FILE_SORT && state->key_len != 0 && state->directory == 0 &&
         state->os_kind == FILE_OS && state->locked == 0 && state->use_lock_held == 0 && g_keep_use_lock == 0 &&
         (state->change_flags & CHG_TRUSTED) != 0 && g_cur_key_valid == 0 && g_io_state.opt_lock == 0;
}

// A keyed file this process has LOCKed: the exclusive file lock is granted
// only while no other process has the file open, and keeps every other
// process from opening it, so nobody else changes it or holds a record
// region of it until UNLOCK (which forgets what the caches hold).
bool held_alone_fits(const OpenFileState* state) {
  return state->file_type == FILE_SORT && state->key_len != 0 && state->directory == 0 &&
         state->os_kind == FILE_OS && state->locked != 0 && state->file_lock_held == 1 && state->read_only == 0 &&
         g_keep_use_lock == 0 && g_cur_key_valid == 0 && g_io_state.opt_lock == 0;
}

// A plain READ (or key step) of a keyed file that the unlocked road may
// serve.
bool unlocked_read_fits(const OpenFileState* state, uint32_t op) {
  if (op != CHAN_OP_READ && op != CHAN_OP_READ_RECORD && op != CHAN_OP_NEXT_KEY && op != CHAN_OP_PREVIOUS_KEY) {
    return false;
  }
  return s_driver_depth == 1 && unlocked_file_fits(state);
}

struct UnlockedRoad {
  UnlockedRoad() { g_unlocked_read = UNLOCKED_RUNNING; }
  ~UnlockedRoad() { g_unlocked_read = 0; }
  UnlockedRoad(const UnlockedRoad&) = delete;
  UnlockedRoad& operator=(const UnlockedRoad&) = delete;
};

// The READ without the use lock. The use lock of a read only keeps
// writers out while it runs; here the change segment tells afterwards
// whether one ran (a writer moves the change number before its first byte
// and no writer was in progress at the start), and the record region is
// not needed when nobody holds one in its bucket. An answer that met a
// change is thrown away with everything read meanwhile, and so is one
// that needs a lock: false, with the channel as it was, and the READ runs
// again on the locked road.
bool unlocked_read(OpenFileState* state, uint32_t op, uint32_t entry_bits) {
  g_file_cache_current = chg_op_start(state);
  if (!(state->change_flags & CHG_SEEN)) return false;  // a change in progress
  const ChannelContext saved = g_cur_chan_ctx;
  const uint32_t data_len = g_io_data_len;
  bool refused;
  {
    const UnlockedRoad road;
    load_key_work(state);
    run_data_op(op);
    refused = g_unlocked_read == UNLOCKED_REFUSED;
  }
  if (g_unlocked_read_hook != nullptr) g_unlocked_read_hook();
  const bool unchanged = chg_op_unchanged(state);
  if (unchanged && chg_op_in_lease(state) && !refused && g_io_op_flags.wait_lock == 0) return true;
  if (!unchanged) {
    chg_forget(state);
    key_cache_clear();
    rcache_clear();
  }
  state->change_flags &= static_cast<uint8_t>(~CHG_SEEN);
  g_cur_chan_ctx = saved;
  g_io_data_len = data_len;
  g_io_status = 0;
  g_io_op_flags = {};
  g_io_op_flags.bits = entry_bits;
  g_key_work = {};
  g_target_record = 0;
  g_record_ptr = 0;
  g_file_cache_current = false;
  return false;
}

void data_path(uint32_t op) {
  OpenFileState* state = g_cur_file;
  uint32_t entry_bits = g_io_op_flags.bits;
  if (unlocked_read_fits(state, op) && unlocked_read(state, op, entry_bits)) return;
  for (;;) {
    g_io_op_flags.bits = entry_bits;
    load_key_work(state);
    int mode = 2;
    if (op == CHAN_OP_REMOVE) {
      mode = 1;
    } else if (op == CHAN_OP_WRITE) {
      if (g_opt_key_given != 0 || g_cur_key_valid == 0) {
        mode = 1;
      } else {
        g_io_op_flags.bits |= OPMOD_REUSE_KEY;
        // A change the journal records keeps the use lock until its record
        // is written: held shared, another task could read the new record
        // and journal its own change first, out of the changes' order.
        if (g_keep_use_lock != 0) mode = 1;
      }
    }
    if (!lock_file_use(mode)) return;
    g_io_op_flags.bits |= OPMOD_USE_LOCK;
    g_file_cache_current =
        chg_op_start(state, op == CHAN_OP_WRITE || op == CHAN_OP_REMOVE ? CHG_PROOF_WRITE : CHG_PROOF_READ);
    run_data_op(op);
    if (g_io_op_flags.wait_lock == 0 || g_waitlock == 0) return;
    // Another process holds the record: wait for its region with the use
    // lock dropped, then run the whole operation again.
    g_io_status = 0;
    g_io_op_flags.wait_lock = 0;
    end_change(state, ERRF_BUSY);  // whatever it began, it begins again
    lock_file_use(0);
    g_io_op_flags.bits &= ~OPMOD_USE_LOCK;
    if (!lock_record_region(1)) return;
    lock_record_unregion();
  }
}

void data_path_exit() {
  uint32_t& bits = g_io_op_flags.bits;
  ErrorFlagWord saved = g_io_status;
  g_io_status = 0;
  if (g_cur_lock_node != nullptr) {
    if (bits & OPMOD_RELEASE_LOCK) {
      lock_release_checked(1);
      g_cur_key_valid = 0;
    } else if (g_cur_lock_node->mode == 0) {
      g_cur_lock_node = nullptr;
    }
  }
  // A change ends before the use lock goes: the next writer then finds
  // none in progress.
  if (g_cur_file != nullptr) end_change(g_cur_file, saved);
  if (bits & OPMOD_USE_LOCK) lock_file_use(0);
  g_io_status |= saved;
}

}  // namespace

void file_local_select(OpenFileState* state, DeviceEntry* disk) {
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  g_cur_file = state;
  g_cur_device = disk;
  g_cur_driver = file_local_driver;
  g_cur_file_type = state->file_type;
  g_channel_no = 1;
  g_cur_key_len = state->key_len;
  g_cur_rec_len = state->rec_len;
}

ErrorFlagWord file_local_run(uint32_t op) {
  g_io_op = op;
  g_io_status = 0;
  file_local_driver();
  return g_io_status;
}

void file_btrieve_refresh() {
  OpenFileState* s = g_cur_file;
  g_cur_rec_index = 0xFFFFFFFF;
  g_cur_rec_index_hi = 0xFFFFFFFF;
  g_cur_chan_lock_lo = 11;
  g_cur_chan_lock_hi = 0;
  g_cur_file_type = s->file_type;
  g_cur_key_len = s->file_type == FILE_MSORT ? CHAN_KEY_AREA : s->key_len;
  g_cur_rec_len = s->rec_len;
  if (g_opt_siz != 0) g_cur_chan_ctx.size_given = 1;
  uint32_t block = s->block_size != 0 ? s->block_size : (s->device != nullptr && s->device->buffer_size > 0
                                                             ? static_cast<uint32_t>(s->device->buffer_size)
                                                             : 512u);
  s->blocks = static_cast<uint32_t>((uint64_t{s->count} * s->rec_len + block - 1) / block);
}

namespace {

// The caches' words belong to one operation of one file: a driver call
// made inside another (a linked file's sort index written or read within
// the data file's operation) starts with its own and gives the outer
// operation back its words.
struct CacheWordsScope {
  bool current = g_file_cache_current;
  uint8_t unlocked = g_unlocked_read;
  CacheWordsScope() {
    g_file_cache_current = false;
    g_unlocked_read = 0;
    ++s_driver_depth;
  }
  ~CacheWordsScope() {
    g_file_cache_current = current;
    g_unlocked_read = unlocked;
    --s_driver_depth;
  }
  CacheWordsScope(const CacheWordsScope&) = delete;
  CacheWordsScope& operator=(const CacheWordsScope&) = delete;
};

}  // namespace

namespace {

// The next record of a scan, taken from the node images kept
// (files/key_scan.cc), before anything of the general road: a READ called
// outside any other driver call, on this disk's own driver, of a file the
// unlocked road could serve or that this process has LOCKed. Everything
// the general road would set at its start is set here too, and its end
// would find nothing to do: no lock node, no change, no use lock, and the
// change segment's word checked (or the file held alone).
bool scan_next_road() {
  if ((g_io_op != CHAN_OP_READ && g_io_op != CHAN_OP_READ_RECORD) || s_driver_depth != 0) return false;
  OpenFileState* state = g_cur_file;
  const DeviceEntry* device = g_cur_device;
  if (state == nullptr || device == nullptr || state->device != device || device->device_class == DEVCLASS_SERVER ||
      g_cur_file_type >= 8 || !(unlocked_file_fits(state) || held_alone_fits(state)) || held_by(state)) {
    return false;
  }
  const bool current = g_file_cache_current;
  const bool served = key_scan_next(state);
  g_file_cache_current = current;
  if (!served) return false;
  s_header_read = nullptr;
  return true;
}

void general_driver();

}  // namespace

// Every operation but the scan's next READ goes the general road, out of
// line: the scan's READ does not pay for its frame.
void file_local_driver() {
  if (!scan_next_road()) general_driver();
}

namespace {

void general_driver() {
  const CacheWordsScope cache_words;
  DeviceEntry* device = g_cur_device;
  if (device != nullptr && device->device_class == DEVCLASS_SERVER && device->driver != nullptr &&
      device->driver != file_local_driver) {
    device->driver();
    return;
  }
  g_io_op_flags = {};
  g_io_status = 0;
  g_key_work = {};
  g_target_record = 0;
  g_record_ptr = 0;
  OpenFileState* state = g_cur_file;
  if (state == nullptr) {
    g_io_status = ERRF_FAILED | ERRF_GENERAL;
    return;
  }
  if (device != nullptr) state->device = device;
  OpenFileState* const header_read = s_header_read;
  s_header_read = nullptr;
  if (g_cur_file_type >= 8) g_io_op_flags.bits |= OPMOD_NO_HEADER;
  bool directory = state->directory != 0;
  // Index blocks kept between the data operations of a LOCKed file are
  // forgotten by anything else (open, close, LOCK, UNLOCK, create).
  if (g_io_op < CHAN_OP_WRITE || g_io_op == CHAN_OP_CREATE || g_io_op == CHAN_OP_COMPLETE_OPEN ||
      g_io_op == CHAN_OP_LOCK || g_io_op == CHAN_OP_UNLOCK || g_io_op == CHAN_OP_INITIALISE ||
      g_io_op == CHAN_OP_END_OF_USE || g_io_op == CHAN_OP_RENAME) {
    key_cache_clear();
    rcache_clear();
  }
  switch (g_io_op) {
    case CHAN_OP_OPEN:
      // ERASE's disk search opens the file exclusively at once: its erase
      // must hold it so, and the shared open's locks would only be taken
      // and dropped before that. A file another process has open is then
      // opened shared as before, which answers busy or not as it did.
      if (g_stmt_opcode == local_stmt::ERASE && file_local_open(1)) break;
      if (g_stmt_opcode == local_stmt::ERASE && (g_io_status & ERRF_BUSY) == 0) break;
      g_io_status = 0;
      file_local_open(2);
      break;
    case CHAN_OP_CLOSE:
      // Closing the handle gives back every lock it holds (no other
      // descriptor shares its open file description: each is opened
      // close-on-exec and never duplicated), so no unlock goes first.
      file_os_close(state);
      unflushed_erase(state);
      g_io_op_flags.bits &= ~OPMOD_USE_LOCK;
      break;
    case CHAN_OP_CREATE:
      if (state->max_records != 0) {
        file_local_create();
      } else {
        key_big_create();
      }
      break;
    case CHAN_OP_ERASE:
      if (directory) {
        g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
      } else {
        file_os_erase(state);
      }
      break;
    case CHAN_OP_COMPLETE_OPEN:
      if (!file_hold(state)) {
        g_io_status |= ERRF_FAILED | ERRF_GENERAL;
        break;
      }
      if (state->access_kind == ACCESS_BTRIEVE) {
        file_btrieve_refresh();
      } else {
        // Right after the disk search's open of this state, its headers
        // are read already: the file need not be read again.
        file_local_open_header(header_read == state && g_open_after_search != 0);
        // A keyed file announces its changes from now on; what this
        // process kept of it before this hold is not trusted.
        if (g_io_status == 0 && state->file_type == FILE_SORT && state->key_len != 0) chg_attach(state);
        chg_forget(state);
      }
      if (g_io_status == 0) chan_reserve_io_buffer();
      break;
    case CHAN_OP_RENAME:
      if (directory) {
        g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
      } else {
        file_local_rename();
      }
      break;
    case CHAN_OP_LOCK:
      if (state->read_only) {
        g_io_status |= ERRF_FAILED | ERRF_ACCESS;
      } else if (lock_file_mode(1)) {
        lock_unapply_all();
      }
      break;
    case CHAN_OP_UNLOCK:
      lock_apply_all();
      lock_file_mode(2);
      break;
    case CHAN_OP_ENCRYPT:
      prog_encrypt_file();
      break;
    case CHAN_OP_END_OF_USE:
      lock_release_channel(7);
      if (state->hold_marker == '$') {
        if (needs_flush(state)) {
          file_os_flush();
          unflushed_erase(state);
        }
        if (!file_unhold()) g_io_status |= ERRF_FAILED | ERRF_GENERAL;
      }
      if (state->use_count == 1) lock_file_set(5);
      break;
    case CHAN_OP_INITIALISE:
      if (directory) {
        g_io_status |= ERRF_FAILED | ERRF_NOT_FOUND;
      } else {
        file_local_reinit();
      }
      break;
    case CHAN_OP_ADD_SORT:
    case CHAN_OP_REMOVE_SORT:
      g_io_status |= ERRF_FAILED | ERRF_PARAMETER;
      break;
    case CHAN_OP_FILE_INFO:
      if (state->index_type == 5 || state->index_type == 6) {
        key_select_file(state);
        key_big_load_header();
      } else if (state->file_type == FILE_SORT) {
        key_refresh_counts();
      }
      break;
    case CHAN_OP_RELEASE_LOCK:
      if (g_cur_lock_node != nullptr) {
        lock_release_checked(1);
        g_cur_key_valid = 0;
      }
      break;
    default:
      data_path(g_io_op);
      data_path_exit();
      break;
  }
  // Writes outside the data operations (a create, a check at open) end
  // their change with the operation.
  if (state->change_flags & CHG_CHANGING) end_change(state, g_io_status);
}

}  // namespace
