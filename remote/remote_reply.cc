// Storing a data-server reply: the error table, the file description of
// OPEN with the key table of MSORT and SISAM files, records, keys,
// positions, the texts of FID( and XFD(, and the values of the journal
// and log-in requests.
//
// Every count and offset in a reply is checked against the reply's length
// and the size of where it goes: a reply that does not hold what it
// announces is a failed link (error 103), with nothing written.
#include <algorithm>
#include <cstring>

#include "dictionary/dictionary.h"
#include "values/errors.h"
#include "files/io.h"
#include "engines/isam/isam.h"
#include "interpreter/cursor.h"
#include "interpreter/option_clauses.h"
#include "remote/net_client.h"
#include "remote/remote_keys.h"
#include "engines/wire/wire_reply.h"

namespace {

// The I/O buffer holds at least n bytes; false (status of error 32) when
// it cannot be made to.
bool io_room(size_t n) {
  if (n <= g_io_buffer_cap) return true;
  if (buf_io_reserve(n) == 0 && n <= g_io_buffer_cap) return true;
  g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
  return false;
}

uint8_t server_id_number(const DeviceEntry* device) {
  const int i = device != nullptr ? net_slot_index(device->name[1]) : -1;
  return static_cast<uint8_t>(i < 0 ? 0 : i);
}

// Fills the name field (bytes 3-8) and the continuation (from byte 20,
// cont bytes) of a FID(/XFD( text with the name as the program gave it.
void put_program_name(uint8_t* text, const OpenFileState* state, size_t cont) {
  const size_t n = std::min<size_t>(state->name_len, OFS_NAME_MAX);
  std::memset(text + 3, ' ', 6);
  std::memcpy(text + 3, state->name, std::min<size_t>(n, 6));
  std::memset(text + 20, ' ', cont);
  if (n > 6) std::memcpy(text + 20, state->name + 6, std::min(n - 6, cont));
}

constexpr size_t FID_TEXT_MAX = 142;
constexpr size_t FID_CONT_MAX = 122;

bool store_fid(const uint8_t* p, size_t n, OpenFileState* state, const DeviceEntry* device) {
  if (state == nullptr || n < 20) return false;
  uint8_t text[FID_TEXT_MAX];
  std::memset(text, 0, sizeof text);
  std::memcpy(text, p, std::min(n, FID_TEXT_MAX));
  const size_t name_n = std::min<size_t>(state->name_len, OFS_NAME_MAX);
  put_program_name(text, state, FID_CONT_MAX);
  text[19] = server_id_number(device);
  size_t len;
  if (name_n < 9) {
    len = 22;
  } else if (state->device_owned && name_n <= 32) {
    len = 46;
  } else {
    len = std::min(name_n + 14, FID_TEXT_MAX);
  }
  if (!io_room(len)) return true;
  std::memcpy(g_io_buffer, text, len);
  g_ds_reply_value = static_cast<uint32_t>(len);
  return true;
}

bool store_xfd5(const uint8_t* p, size_t n, OpenFileState* state, const DeviceEntry* device) {
  if (state == nullptr || n < 21) return false;
  const void* zero = std::memchr(p + 20, 0, n - 20);
  if (zero == nullptr) return false;
  const size_t z = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
  const size_t tail = n - z;
  const size_t name_n = std::min<size_t>(state->name_len, OFS_NAME_MAX);
  const size_t cont = std::clamp<size_t>(name_n > 6 ? name_n - 6 : 0, 2, FID_CONT_MAX);
  const size_t at = std::max<size_t>(22, name_n + 14);
  const size_t len = at + tail + 1;
  if (!io_room(len)) return true;
  // The tail may overlap the buffer only through p, which is the reply
  // buffer: build in order, tail first.
  std::memmove(g_io_buffer + at, p + z, tail);
  std::memcpy(g_io_buffer, p, 20);
  put_program_name(g_io_buffer, state, cont);
  g_io_buffer[19] = server_id_number(device);
  g_io_buffer[len - 1] = 0;
  g_ds_reply_value = static_cast<uint32_t>(len);
  return true;
}

bool store_record(int code, const uint8_t* p, size_t n) {
  const uint32_t kl = g_cur_key_len;
  if (g_cur_file_type == FILE_SORT && kl != 0 && g_cur_rec_len == 0) {
    // A SORT file's key is its record, as the local driver leaves it: the
    // key at the start (and as the current key), then as the record.
    const size_t k = std::min<size_t>(n, kl);
    if (!io_room(2 * kl + 2)) return true;
    std::memset(g_io_buffer, 0, kl);
    std::memcpy(g_io_buffer, p, k);
    std::memcpy(g_cur_key, g_io_buffer, std::min<size_t>(kl, CHAN_KEY_AREA));
    const uint16_t len16 = static_cast<uint16_t>(k);
    std::memcpy(g_io_buffer + kl, &len16, 2);
    std::memcpy(g_io_buffer + kl + 2, p, k);
  } else {
    // A grown buffer starts empty; the key area before the record stays.
    uint8_t key[CHAN_KEY_AREA];
    const size_t kept = std::min<size_t>({kl, sizeof key, g_io_buffer_cap});
    if (kept != 0) std::memcpy(key, g_io_buffer, kept);
    if (n > 0xFFFF || !io_room(kl + 2 + n)) {
      if (g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
      return true;
    }
    if (kept != 0) std::memcpy(g_io_buffer, key, kept);
    const uint16_t len16 = static_cast<uint16_t>(n);
    std::memcpy(g_io_buffer + kl, &len16, 2);
    std::memcpy(g_io_buffer + kl + 2, p, n);
  }
  if (g_cur_file_type == FILE_TEXT) {
    const uint64_t pos = (static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index) +
                         (g_opt_siz != 0 ? g_opt_siz : n);
    g_cur_rec_index = static_cast<uint32_t>(pos);
    g_cur_rec_index_hi = static_cast<uint32_t>(pos >> 32);
  }
  if (code == DS_REQUEST_EXTRACT || code == DS_REQUEST_EXTRACT_RECORD ||
      code == DS_REQUEST_PEXTRACT || code == DS_REQUEST_PEXTRACT_RECORD) {
    g_cur_key_valid = 1;
  }
  g_io_op_flags.bits &= ~OPMOD_BACKWARDS;
  if (g_cur_file_type == FILE_MSORT || g_cur_file_type == FILE_SISAM) g_opt_srt_given = 0;
  return true;
}

bool store_description(const uint8_t* p, size_t n, OpenFileState* state) {
  WireFileDescription d;
  if (!wire_parse_file_description(p, n, g_net_sent_candidates != 0, &d)) return false;
  NetKeyTable keys;
  const bool keyed = d.type == FILE_MSORT || d.type == FILE_SISAM;
  if (keyed && !net_parse_key_text(d.keys, d.keys_len, &keys)) return false;
  if (d.has_candidate) {
    // The part that opened names its disk: the current device steps back
    // from the last disk of the list to it. A number outside the list is
    // a reply this request cannot have.
    if (d.disk < g_net_first_candidate_disk || d.disk > g_net_last_candidate_disk || g_cur_device == nullptr ||
        g_cur_device - g_device_table != g_net_last_candidate_disk - 1) {
      return false;
    }
    g_cur_device -= g_net_last_candidate_disk - d.disk;
    if (state != nullptr) state->device = g_cur_device;
  }
  if (d.has_candidate && state != nullptr) {
    NetFileMemo* memo = net_file_memo(state);
    if (memo != nullptr) {
      memo->name_len = d.name_len;
      std::memcpy(memo->name, d.name, d.name_len);
    }
  }
  g_cur_file_type = d.type;
  g_cur_key_len = d.key_len;
  g_cur_rec_len = d.rec_len;
  if (state != nullptr) {
    state->file_type = d.type;
    state->max_records = d.records;
    state->count = d.records;
    state->key_len = d.key_len;
    state->rec_len = d.rec_len;
    state->block_size = d.block_size;
    state->blocks = d.block_count;
  }
  if (keyed) {
    const int largest = net_store_key_table(keys);
    if (largest < 0) {
      g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
      return true;
    }
    g_cur_key_len = static_cast<uint32_t>(largest);
    if (state != nullptr) state->key_len = static_cast<uint8_t>(largest);
  }
  return true;
}

// A data reply by code; false when it is malformed.
bool store_data(int code, const uint8_t* p, size_t n, OpenFileState* state) {
  const DeviceEntry* device = g_cur_device != nullptr ? g_cur_device : state != nullptr ? state->device : nullptr;
  if (net_is_read_request(code)) return store_record(code, p, n);
  switch (code) {
    case DS_REQUEST_OPEN:
    case DS_REQUEST_ADD: return store_description(p, n, state);
    case DS_REQUEST_DLINK_IO:
      // The key operations answer a key, the others a record.
      if (g_io_op != CHAN_OP_NEXT_KEY && g_io_op != CHAN_OP_PREVIOUS_KEY && g_io_op != CHAN_OP_FIRST_KEY &&
          g_io_op != CHAN_OP_LAST_KEY) {
        // The record goes behind the statement's key area, which on a
        // channel with a sort file is the longer of the two keys.
        const uint32_t area = chan_io_key_area();
        if (n > 0xFFFF || !io_room(area + 2 + n)) {
          if (g_io_status == 0) g_io_status = ERRF_FAILED | ERRF_END_OF_RECORD;
          return true;
        }
        const uint16_t len16 = static_cast<uint16_t>(n);
        std::memcpy(g_io_buffer + area, &len16, 2);
        if (n != 0) std::memcpy(g_io_buffer + area + 2, p, n);
        // The server holds the record as an EXTRACT leaves it: REMOVE and
        // the key functions of this side then address it there.
        g_cur_key_valid = code == DS_REQUEST_DLINK_IO && (g_stmt_opcode == STMT_EXTRACT ||
                                                          g_stmt_opcode == STMT_EXTRACT_RECORD ||
                                                          g_stmt_opcode == STMT_PEXTRACT ||
                                                          g_stmt_opcode == STMT_PEXTRACT_RECORD);
        return true;
      }
      [[fallthrough]];
    case DS_REQUEST_FKY:
    case DS_REQUEST_PKY:
    case DS_REQUEST_KEY:
    case DS_REQUEST_LKY:
      if (!io_room(n)) return true;
      std::memcpy(g_io_buffer, p, n);
      g_io_data_len = static_cast<uint32_t>(n);
      g_ds_reply_value = static_cast<uint32_t>(n);
      if (g_cur_file_type == FILE_MSORT || g_cur_file_type == FILE_SISAM) g_opt_srt_given = 0;
      return true;
    case DS_REQUEST_IND: {
      uint64_t pos;
      if (!wire_parse_position(p, n, &pos)) return false;
      if (g_cur_file_type != FILE_TEXT && (g_cur_key_len == 0 || g_cur_chan_flag_a || g_cur_chan_pos_flag) &&
          !g_cur_key_valid) {
        --pos;
      }
      g_cur_rec_index = static_cast<uint32_t>(pos);
      g_cur_rec_index_hi = static_cast<uint32_t>(pos >> 32) & 0xFFFF;
      return true;
    }
    case DS_REQUEST_FID: return store_fid(p, n, state, device);
    case DS_REQUEST_XFD:
      if (g_ds_arg == 5) return store_xfd5(p, n, state, device);
      [[fallthrough]];
    case DS_REQUEST_PRINTER_TABLE:
      if (!io_room(n)) return true;
      std::memcpy(g_io_buffer, p, n);
      g_ds_reply_value = static_cast<uint32_t>(n);
      return true;
    case DS_REQUEST_FST:
    case DS_REQUEST_LOG_READ:
    case DS_REQUEST_LOGON:
    case DS_REQUEST_FORMAT_INCLUDE:
    case DS_REQUEST_LINK_INCLUDE:
      g_ds_reply_value = static_cast<uint32_t>(n);
      g_ds_extra = const_cast<uint8_t*>(p);
      return true;
    case DS_REQUEST_RESTORE_ACCESS: {
      WireNestedReply nested;
      if (!wire_parse_nested(p, n, &nested)) return false;
      if (!io_room(nested.length)) return true;
      std::memcpy(g_io_buffer, nested.data, nested.length);
      g_net_request42_done = 1;
      g_ds_reply_value = static_cast<uint32_t>(nested.length);
      if (nested.error != 0) g_io_status = net_error_status(nested.error);
      return true;
    }
    case DS_REQUEST_LOG_LOCK:
    case DS_REQUEST_LOG_UNLOCK:
    case DS_REQUEST_LOG_SEEK:
    case DS_REQUEST_LOG_WRITE:
    case DS_REQUEST_TASK_NUMBER:
    case DS_REQUEST_PROCESS_ID: return wire_parse_value(p, n, &g_ds_reply_value);
    case DS_REQUEST_LOG_SIZE: return wire_parse_value(p, n, &g_ds_size);
    default: return true;
  }
}

}  // namespace

ErrorFlagWord net_error_status(int error) {
  ErrorFlagWord bits;
  switch (error) {
    case 0: bits = ERRF_TIMEOUT | ERRF_BUSY; break;
    case 1:
    case 32: bits = ERRF_END_OF_RECORD; break;
    case 2: bits = ERRF_END_OF_FILE; break;
    case 7: bits = ERRF_CORRUPT; break;
    case 10: bits = ERRF_NAME_OR_KEY; break;
    case 11: bits = ERRF_KEY; break;
    case 12: bits = ERRF_NOT_FOUND; break;
    case 13: bits = ERRF_ACCESS; break;
    case 14:
      // A channel the server does not hold, or already holds: the program
      // sees the server's own error, as it would locally, not a failed link.
      bits = ERRF_NUMBER_A;
      g_io_error_number = 14;
      break;
    case 15: bits = ERRF_DISK_FULL; break;
    case 16: bits = ERRF_CAPACITY; break;
    case 17: bits = ERRF_PARAMETER; break;
    case 19: bits = ERRF_PROGRAM_FORMAT; break;
    case 29: bits = ERRF_MNEMONIC; break;
    case 46:
      bits = ERRF_CHAR_CODE;
      g_last_error = 46;
      break;
    case 50: bits = ERRF_PRIMARY_SORT; break;
    case 58: bits = ERRF_NO_FIELD; break;
    case 61: bits = ERRF_TRANSACTION; break;
    case 107:
      bits = ERRF_NUMBER_C;
      g_io_error_number = 107;
      break;
    // 41: a DLINK record number or key selector out of range, which only
    // the server can tell (request 69).
    case 41:
    case 161: case 162: case 163: case 164: case 165: case 168: case 170: case 171: case 172: case 173:
    case 174: case 175: case 176: case 177: case 178: case 179:
      bits = ERRF_NUMBER_A;
      g_io_error_number = static_cast<int16_t>(error);
      break;
    case 166: case 167: case 169:
      bits = ERRF_NUMBER_B;
      g_io_error_number = static_cast<int16_t>(error);
      break;
    default: bits = ERRF_GENERAL; break;
  }
  return ERRF_FAILED | bits;
}

void net_parse_reply(int code, OpenFileState* state, uint8_t* reply, size_t len) {
  WireReply r;
  if (!wire_parse_reply(reply, len, &r)) {
    g_io_status = NET_LINK_FAILED;
    return;
  }
  if (r.type != REPLY_DATA) {
    const ErrorFlagWord status = net_error_status(r.error);
    if (r.type == REPLY_ERROR) g_os_errno = r.os_errno;
    if ((status & ERRF_NUMBER_B) && r.type == REPLY_ERROR_TEXT) {
      std::memcpy(g_dict_error_text, r.dict_text, DICT_ERROR_TEXT_LEN);
    }
    if ((status & ERRF_NUMBER_C) && r.type == REPLY_ERROR_LOCK) {
      g_ds_reply_first = r.lock[0];
      g_ds_reply_second = r.lock[1];
      g_ds_reply_third = r.lock[2];
      g_ds_reply_fourth = r.lock[3];
    }
    g_io_status = status;
    return;
  }
  if (!store_data(code, r.payload, r.length, state)) g_io_status = NET_LINK_FAILED;
}
