// FID(, XFD(, IND( and the key functions (see channel_info.h).
#include "interpreter/channel_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "interpreter/channel_describe.h"
#include "interpreter/channel_dict.h"
#include "interpreter/channel_restore.h"
#include "interpreter/native_info_format.h"
#include "interpreter/option_clauses.h"
#include "interpreter/server_requests.h"
#include "language/program_format.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

// Without a data-server client no channel is a server's.
ErrorFlagWord no_server(void*, int) { return STATUS_NOT_AVAILABLE; }
// Give the two pointers below something to point at, so *g_chan_info_arg can be written and
// *g_chan_info_reply read before a client installs its own words.
uint32_t s_no_arg = 0;
uint32_t s_no_reply = 0;

}  // namespace

// Sends one request for the current channel and returns a status word, 0 on success. The callers
// then take the reply from g_io_buffer and its length from *g_chan_info_reply, capped at
// g_io_buffer_cap.
ErrorFlagWord (*g_chan_info_request)(void* block, int request_code) = no_server;
uint32_t* g_chan_info_arg = &s_no_arg;
uint32_t* g_chan_info_reply = &s_no_reply;

namespace {

constexpr uint32_t FID_ROOM = 142;
constexpr uint32_t OS_FID_ROOM = 277;
constexpr uint32_t DEV_FID_ROOM = 173;
constexpr uint32_t KEY_DESC_ROOM = 2716;
// The sum of the two parts and the zero between them: 142 + 1 + 2716 = 2859.
constexpr uint32_t FID_KEY_DESC_ROOM = 2859;
constexpr uint32_t LINK_DESC_ROOM = 915;
// chan_fid_record writes at most 14 + 65 = 79 bytes, so buffers of this size (111) have 32 to
// spare.
constexpr uint32_t FID_MAX = 14 + OFS_NAME_MAX + 32;

// Stores the low n bytes of v, most significant first, and drops higher bits without notice:
// 0x12345 in 2 bytes becomes 23 45. Callers cap or choose the width themselves.
void put_be(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The channel argument: an integer 0..65531, at most 32764 outside an OOIO
// method. -1 after raising 41 (under the error guard).
int32_t channel_arg(const ValueCell* c) {
  // The data server passes the channel of the request as it stands (0 as
  // 65534 where the request says so): no range to test.
  if (g_files_server_profile && c->kind == VALUE_INT && val_int(c) >= 0) return val_int(c);
  const int32_t limit = g_ooio_depth != 0 ? CHAN_OOIO_MAX : CHAN_PROGRAM_MAX;
  if (c->kind != VALUE_INT || val_int(c) < 0 || val_int(c) > limit) {
    err_raise(41);
    return -1;
  }
  return val_int(c);
}

// Selects the argument's channel in scope; false after raising.
bool select_arg(ChannelRestore& scope, const ValueCell* c) {
  // The scope belongs to the caller, so it lives as long as the caller still uses the selected
  // channel.
  const int32_t channel = channel_arg(c);
  if (channel < 0) return false;
  const int e = scope.select(static_cast<uint32_t>(channel));
  if (e != 0) {
    err_raise(e);
    return false;
  }
  return true;
}

// Every successful string result ends here. It also clears g_opt_err_line_fn, which raise_status
// may set.
void set_result(ValueCell* cell, const uint8_t* bytes, uint32_t n) {
  val_set_string(cell, bytes, n);
  g_opt_err_line_fn = 0;
}

// Callers return at once on false and raise nothing themselves. They reserve before building a
// record, so no work is done for a string that cannot be stored.
bool room_for(uint32_t n) { return val_string_reserve(n) != nullptr; }

// A channel whose open file is a file (not the device's own state) on a
// disk, a foreign file server or an ODBC source.
bool disk_channel() {
  // A data server's channel is not ruled out here, so a caller that must treat it differently has
  // to ask server_channel as well.
  const DeviceEntry* d = g_cur_device;
  return d != nullptr && g_cur_file != nullptr && g_cur_file->device_class == 0 &&
         d->device_class != DEVCLASS_PRINTER && d->device_class != DEVCLASS_TERMINAL;
}

bool server_channel() { return g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_SERVER; }

bool foreign_access(const OpenFileState* s) { return s->access_kind == ACCESS_FOREIGN || s->access_kind == ACCESS_ODBC; }

// The device name of a device-level channel: two characters, and up to two
// more for a serial terminal.
uint32_t device_name(uint8_t* out) {
  // Writes 2 to 4 bytes without a closing zero, or none when no device is current; only the
  // returned length tells how much of out is filled.
  const DeviceEntry* d = g_cur_device;
  if (d == nullptr) return 0;
  uint32_t n = 2;
  std::memcpy(out, d->name, 2);
  if (d->device_class == DEVCLASS_TERMINAL && d->port > 0) {
    while (n < 4 && d->name[n] != 0) {
      out[n] = static_cast<uint8_t>(d->name[n]);
      ++n;
    }
  }
  return n;
}

// Size of the open file, 0 when unknown.
uint64_t file_size(const OpenFileState* s) {
  // A closed handle (-1) and a failed fstat both give 0, so callers cannot tell them from an empty
  // file.
  struct stat st;
  if (s->data_handle < 0 || fstat(s->data_handle, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The bytes behind the program header, capped because the descriptions hold this length in two
// bytes: 70000 bytes of body show as 65535, not as the low 16 bits, 4464.
uint32_t program_record_length(const OpenFileState* s) {
  const uint64_t size = file_size(s);
  const uint64_t body = size > PROGRAM_FILE_HEADER_POS ? size - PROGRAM_FILE_HEADER_POS : 0;
  return static_cast<uint32_t>(std::min<uint64_t>(body, 65535));
}

// Takes the second character of the device name as one digit: '0' to '9' give 0 to 9, 'A' to 'Z'
// 10 to 35, 'a' to 'z' 36 to 61. Anything else, or no device, gives 0xFF.
uint8_t disk_number(const DeviceEntry* d) {
  if (d == nullptr) return 0xFF;
  const char c = d->name[1];
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 36);
  return 0xFF;
}

// The file type the descriptions show: a channel that reads its file as a
// byte stream (OPEN with TEXT) describes a text file, whatever the file is
// to the other channels that share its state.
uint8_t shown_type(const OpenFileState* s) { return g_cur_file_type == FILE_TEXT ? uint8_t{FILE_TEXT} : s->file_type; }

// The key description of a type 6 or 7 file into out: its length, 0 for
// other channels.
int key_description(uint8_t* out) {
  // Needs an open file: callers test disk_channel first, and give out at least KEY_DESC_ROOM
  // bytes.
  const OpenFileState* s = g_cur_file;
  const uint8_t type = shown_type(s);
  if (s->access_kind == ACCESS_DDE || (type != FILE_MSORT && type != FILE_SISAM)) return 0;
  // The describing functions leave a status of their own. It is put back so that asking for a
  // description does not change what the last driver call reported, and a failure shows as length
  // 0.
  const ErrorFlagWord saved = g_io_status;
  const int n = s->access_kind == ACCESS_BTRIEVE ? g_channel_descriptions.manager_keys(g_cur_file, out)
                                                 : g_channel_descriptions.pair_keys(g_cur_file, out);
  g_io_status = saved;
  return std::max(n, 0);
}

void raise_status(ErrorFlagWord status) {
  // The line is stored before the raise, so it is already in place when the error is handled.
  // Other errors leave g_opt_err_line_fn as it was.
  if ((status & ERRF_END_OF_FILE) && g_opt_end_line != 0) g_opt_err_line_fn = g_opt_end_line;
  err_raise(err_flags_to_basic(status));
}

// The name FID( and XFD( 6 show for the channel's file: the logical
// file's for a foreign-server or ODBC file that is not a listing (its open
// name when no logical file is known), else the open file's.
uint32_t shown_name(const char** name, char* logical) {
  // The result may point into the caller's logical buffer, which must therefore outlive its use.
  // Neither name is sure to end in a zero, so only the returned length counts.
  const OpenFileState* s = g_cur_file;
  if (foreign_access(s) && (s->type_flags & OFS_FLAG_LISTING) == 0) {
    const uint32_t n = g_channel_dictionary.logical_name(g_cur_chan_dict_id, logical);
    if (n != 0) {
      *name = logical;
      return n;
    }
  }
  *name = s->name;
  return std::min<uint32_t>(s->name_len, OFS_NAME_MAX);
}

}  // namespace

// Builds the record of the current file: bytes 0-2 access tag, 3-8 the first six characters of the
// name, 9 type, 10 key byte, 11-13 record count, 14-15 record length, 16-18 block count, 19 disk
// number, 20 onwards the rest of the name. Numbers are big-endian. It needs g_cur_file set, and
// bif_fid and two selectors of bif_xfd share it.
uint32_t chan_fid_record(uint8_t* out) {
  const OpenFileState* s = g_cur_file;
  const bool dde = s->access_kind == ACCESS_DDE;
  const bool wide = s->directory && (s->type_flags & OFS_FLAG_WIDE);
  char logical[8];
  const char* name = nullptr;
  const uint32_t name_len = shown_name(&name, logical);
  // The name is split around 14 other bytes, so a 10-character name makes 24 bytes, its last four
  // at 20 to 23. Shorter names still get room for 8 characters, or 32 in a wide directory.
  const uint32_t len = 14 + std::max<uint32_t>(name_len, wide ? 32 : 8);
  std::memset(out, 0, len);
  // Blanks pad a short name in both of its places; the tag in front stays zero unless the access
  // kind sets it below.
  std::memset(out + 3, ' ', len - 3);
  switch (s->access_kind) {
    case ACCESS_COBOL: {
      // The variant: 1 without the key-description block's flag, else 2
      // when its two length words agree, 3 when they differ.
      const uint8_t* k = g_cur_key_descs;
      uint8_t variant = 1;
      if (k != nullptr && k[0] != 0) variant = (k[1] == k[3] && k[2] == k[4]) ? 2 : 3;
      out[0] = 'C';
      out[1] = variant;
      break;
    }
    case ACCESS_BTRIEVE: out[0] = 'B'; break;
    case ACCESS_FOREIGN:
    case ACCESS_ODBC:
      out[0] = 'S';
      if (g_cur_device != nullptr) std::memcpy(out + 1, g_cur_device->argument, 2);
      break;
    case ACCESS_DDE: std::memcpy(out, "DDE", 3); break;
    default: break;
  }
  std::memcpy(out + 3, name, std::min<uint32_t>(name_len, 6));
  if (name_len > 6) std::memcpy(out + 20, name + 6, name_len - 6);
  if (dde) {
    // Service and topic are joined by "|" at the first zero after the
    // sixth character.
    for (uint32_t i = 6; i < name_len; ++i) {
      // The rest of the name starts at byte 20 with its character 6, so a zero at name[8] is found
      // at out[22].
      if (name[i] == 0) {
        out[20 + i - 6] = '|';
        break;
      }
    }
  }
  const uint8_t type = shown_type(s);
  const bool listing = foreign_access(s) && (s->type_flags & OFS_FLAG_LISTING);
  // Only the byte shown is replaced. The branches below still go by type, so a listing gets its
  // counts like the file it is.
  out[9] = dde ? uint8_t{FILE_TEXT} : listing ? uint8_t{FILE_DIRECTORY} : type;
  // A program counts as one record that holds the whole body.
  if (type == FILE_PROGRAM) {
    const uint64_t body = program_record_length(s);
    const uint32_t block = s->block_size != 0 ? s->block_size : 512;
    out[10] = 0;
    put_be(out + 11, 1, 3);
    put_be(out + 14, body, 2);
    // The size is taken again because program_record_length is capped at 65535, while the block
    // count must cover the whole body.
    const uint64_t size = file_size(s);
    const uint64_t rest = size > PROGRAM_FILE_HEADER_POS ? size - PROGRAM_FILE_HEADER_POS : 0;
    // Adding a full block before dividing makes the count at least 1: with 512-byte blocks a body
    // of 0 gives 1, 1000 gives 2 and 1024 gives 3.
    put_be(out + 16, (rest + block) / block, 3);
  } else if (type == FILE_TEXT || dde) {
    std::memset(out + 10, 0, 8);
  } else {
    uint8_t key = 0;
    const uint32_t key_len = g_cur_key_len;
    // Sorted files of types 6 and 7 keep 0 here, since key_description covers their keys. For the
    // others a key of 10 bytes shows as 14 up to 32767 records and as 16 from 32768.
    if (type != FILE_MSORT && type != FILE_SISAM && key_len != 0) {
      key = static_cast<uint8_t>(key_len + (s->max_records > 32767 ? 6 : 4));
    }
    out[10] = key;
    put_be(out + 11, s->max_records, 3);
    uint32_t rec_len = s->rec_len;
    // A foreign file opened as text through its link has no fixed record, so its length shows as
    // 1.
    if (g_cur_chan_dlink_text && s->access_kind == ACCESS_FOREIGN) rec_len = 1;
    put_be(out + 14, rec_len, 2);
    put_be(out + 16, s->blocks, 3);
  }
  // The file's own device is preferred; the channel's stands in when the file state names none.
  out[19] = disk_number(s->device != nullptr ? s->device : g_cur_device);
  return len;
}

// Replaces the channel number in top with the description: the server's reply for a server
// channel, the record of chan_fid_record for a file, and otherwise the bare device name.
ValueCell* bif_fid(ValueCell* top) {
  ChannelRestore scope;
  if (!select_arg(scope, top)) return top;
  // Tested before disk_channel, which would accept a server's channel too and describe it from
  // local state.
  if (server_channel()) {
    const ErrorFlagWord st = g_chan_info_request(nullptr, DS_REQUEST_FID);
    if (st != 0) {
      raise_status(st);
      return top;
    }
    set_result(top, g_io_buffer, std::min<uint32_t>(*g_chan_info_reply, g_io_buffer_cap));
    return top;
  }
  uint8_t out[FID_MAX];
  if (disk_channel()) {
    if (!room_for(FID_ROOM)) return top;
    // The record is built while the arguments are evaluated, so out is filled before set_result
    // reads it. The same form is used throughout bif_xfd.
    set_result(top, out, chan_fid_record(out));
    return top;
  }
  set_result(top, out, device_name(out));
  return top;
}

namespace {

// XFD( 6: type, key byte, maximum (32-bit), record length (16-bit), name.
uint32_t xfd_layout(uint8_t* out) {
  const OpenFileState* s = g_cur_file;
  const uint8_t type = shown_type(s);
  out[0] = type;
  if (type == FILE_TEXT || type == FILE_SERIAL) {
    // Bytes 1 to 7, the key byte, maximum and record length, have no meaning for these types and
    // are all 0xFF.
    std::memset(out + 1, 0xFF, 7);
  } else {
    out[1] = type == FILE_MSORT || type == FILE_SISAM ? 0 : static_cast<uint8_t>(g_cur_key_len);
    const bool program = type == FILE_PROGRAM;
    put_be(out + 2, program ? 1 : s->max_records, 4);
    put_be(out + 6, program ? program_record_length(s) : s->rec_len, 2);
  }
  // A logical name always fills 8 bytes, so the result is 16 long. Without one the open name is
  // written over the blanks and only its own length is counted.
  if (foreign_access(s)) {
    // The logical file's name, all eight characters.
    std::memset(out + 8, ' ', 8);
    char logical[8];
    const uint32_t n = g_channel_dictionary.logical_name(g_cur_chan_dict_id, logical);
    if (n != 0) {
      std::memcpy(out + 8, logical, n);
      return 16;
    }
  }
  const uint32_t n = std::min<uint32_t>(s->name_len, OFS_NAME_MAX);
  std::memcpy(out + 8, s->name, n);
  return 8 + n;
}

// XFD( 10: 0 and the 32-bit record count, or 0xFF bytes where there is none.
uint32_t xfd_count(uint8_t* out) {
  // Returns 5, or 0 after an error has been raised, which the caller must tell apart from a
  // result.
  const OpenFileState* s = g_cur_file;
  out[0] = 0;
  switch (shown_type(s)) {
    case FILE_INDEXED:
    case FILE_SERIAL:
    case FILE_DIRECTORY: put_be(out + 1, s->max_records, 4); return 5;
    case FILE_PROGRAM: put_be(out + 1, 1, 4); return 5;
    case FILE_SISAM: std::memset(out, 0xFF, 5); return 5;
    case FILE_MSORT:
      // Without a maximum the count is unknown and even the first byte is 0xFF; with one, the
      // driver is asked as for a type that falls in the next case.
      if (s->max_records == 0) {
        std::memset(out, 0xFF, 5);
        return 5;
      }
      [[fallthrough]];
    case FILE_SORT: {
      // The operation leaves the number in the count field of the file state, which is read only
      // after a zero status.
      const ErrorFlagWord st = chan_driver_call(CHAN_OP_FILE_INFO);
      if (st != 0) {
        raise_status(st);
        return 0;
      }
      put_be(out + 1, g_cur_file->count, 4);
      return 5;
    }
    default: std::memset(out + 1, 0xFF, 4); return 5;
  }
}

// XFD( 4 of a channel opened without a dictionary link.
uint32_t xfd_no_link(uint8_t* out) {
  // 68 blanks and 15 zeros, 83 bytes in all, stand for the empty description.
  std::memset(out, ' ', 68);
  std::memset(out + 68, 0, 15);
  return 83;
}

}  // namespace

// The selector is in top and the channel in the cell after it. The result replaces the channel,
// and returning that cell drops the selector, on errors too.
ValueCell* bif_xfd(ValueCell* top) {
  ValueCell* first = top + 1;
  if (top->kind != VALUE_INT || val_int(top) < 0 || val_int(top) > 10) {
    err_raise(41);
    return first;
  }
  const int32_t selector = val_int(top);
  // These lie within the range tested above but have no description, so they raise the same error.
  if (selector == 2 || selector == 8 || selector == 9) {
    err_raise(41);
    return first;
  }
  ChannelRestore scope;
  if (!select_arg(scope, first)) return first;
  // Selector 4 is answered on this side, from the dictionary link of the working channel.
  if (server_channel() && selector != 4) {
    *g_chan_info_arg = static_cast<uint32_t>(selector);
    // The selector travels in the shared argument word. It is set back to 0 straight after the
    // call, before the status is tested, so a failed request leaves nothing behind for the next
    // one.
    const ErrorFlagWord st = g_chan_info_request(nullptr, DS_REQUEST_XFD);
    *g_chan_info_arg = 0;
    if (st != 0) {
      raise_status(st);
      return first;
    }
    const uint32_t n = std::min<uint32_t>(*g_chan_info_reply, g_io_buffer_cap);
    // The device name of this side replaces the server's, where the reply
    // is long enough to hold it.
    if (selector == 1 && n >= 3) std::memcpy(g_io_buffer + 1, g_cur_device->name, 2);
    set_result(first, g_io_buffer, n);
    return first;
  }
  const bool disk = disk_channel();
  // Holds the short results, of which the 83 bytes of xfd_no_link are the longest.
  uint8_t small[FID_MAX + 8];
  // Selectors 0, 3, 4 and 5 need a file and break out to the empty string for other channels.
  // Selector 1 describes any device, and 6, 7 and 10 have a separate answer for channels without a
  // file.
  switch (selector) {
    case 0: {
      if (!disk) break;
      if (!room_for(OS_FID_ROOM)) return first;
      uint8_t out[OS_FID_ROOM + 8];
      const ErrorFlagWord saved = g_io_status;
      const int n = g_channel_descriptions.native_file(g_cur_file, out);
      g_io_status = saved;
      set_result(first, out, static_cast<uint32_t>(std::max(n, 0)));
      return first;
    }
    case 1: {
      if (!room_for(DEV_FID_ROOM)) return first;
      uint8_t out[DEV_FID_ROOM + DEVICE_ARGUMENT_MAX];
      // Channels without a state of their own are described by their device.
      OpenFileState device_only{};
      OpenFileState* s = g_cur_file;
      if (s == nullptr || s->device == nullptr) {
        device_only.device = g_cur_device;
        s = &device_only;
      }
      const ErrorFlagWord saved = g_io_status;
      const int n = g_channel_descriptions.device(s, out);
      g_io_status = saved;
      set_result(first, out, static_cast<uint32_t>(std::max(n, 0)));
      return first;
    }
    case 3: {
      if (!disk) break;
      if (!room_for(KEY_DESC_ROOM)) return first;
      uint8_t out[KEY_DESC_ROOM];
      set_result(first, out, static_cast<uint32_t>(key_description(out)));
      return first;
    }
    case 4: {
      if (!disk) break;
      if (!room_for(LINK_DESC_ROOM)) return first;
      // Either flag means the channel was opened through the dictionary, so its description comes
      // from there.
      if (g_cur_chan_linked || g_cur_chan_dlink) {
        uint8_t out[CHAN_LINK_DESC_MAX];
        set_result(first, out, g_channel_dictionary.link_description(out));
        return first;
      }
      set_result(first, small, xfd_no_link(small));
      return first;
    }
    case 5: {
      if (!disk) break;
      if (!room_for(FID_ROOM + 1)) return first;
      const uint8_t type = shown_type(g_cur_file);
      const bool keyed = type == FILE_MSORT || type == FILE_SISAM;
      // Only types 6 and 7 can add a key description, so only they need the larger reservation.
      if (keyed && !room_for(FID_KEY_DESC_ROOM)) return first;
      uint8_t out[FID_MAX + 1 + KEY_DESC_ROOM];
      uint32_t n = chan_fid_record(out);
      // The zero separates the two parts and is present even when no key description follows.
      out[n++] = 0;
      n += static_cast<uint32_t>(key_description(out + n));
      set_result(first, out, n);
      return first;
    }
    case 6:
      if (!disk) {
        set_result(first, small, device_name(small));
        return first;
      }
      set_result(first, small, xfd_layout(small));
      return first;
    case 7: {
      if (!disk) {
        const DeviceEntry* d = g_cur_device;
        uint32_t n = device_name(small);
        // A printer's name is 2 bytes, so with the 30 zeros the argument starts at byte 32, the
        // same place where a file's path starts below.
        if (d != nullptr && d->device_class == DEVCLASS_PRINTER && (d->spool_mode == 2 || d->spool_mode == 3)) {
          uint8_t out[4 + 30 + DEVICE_ARGUMENT_MAX];
          std::memcpy(out, small, n);
          std::memset(out + n, 0, 30);
          std::memcpy(out + n + 30, d->argument, d->argument_length);
          set_result(first, out, n + 30 + d->argument_length);
          return first;
        }
        set_result(first, small, n);
        return first;
      }
      if (!room_for(OS_FID_ROOM)) return first;
      uint8_t out[32 + OS_FID_ROOM + FID_MAX];
      uint8_t os[OS_FID_ROOM + 8];
      uint32_t n = chan_fid_record(out);
      // The access tag is not part of this form, so its three bytes are cleared again.
      std::memset(out, 0, 3);
      const ErrorFlagWord saved = g_io_status;
      const int m = g_channel_descriptions.native_file(g_cur_file, os);
      g_io_status = saved;
      if (g_cur_file->directory) {
        // A directory: its name follows byte 32, the device name takes its
        // place, and the counts describe one 19-byte entry per record.
        uint8_t name[FID_MAX];
        const uint32_t name_len = n - 3;
        std::memcpy(name, out + 3, name_len);
        std::memset(out + 3, ' ', 29);
        std::memcpy(out + 3, g_cur_device->name, 2);
        const uint8_t counts[9] = {'O', 0, 0, 0, 1, 19, 0, 0, 0};
        std::memcpy(out + 10, counts, sizeof counts);
        std::memcpy(out + 32, name, name_len);
        n = 32 + name_len;
      } else if (n < 32) {
        // Blanks fill a short record up to byte 32, where the path belongs.
        std::memset(out + n, ' ', 32 - n);
        n = 32;
      }
      // The path overwrites whatever lies from byte 32 on, and n is computed afresh, so the tail
      // of a longer record is not returned. A description of 20 bytes beyond FID_PATH gives n =
      // 52. One that ends before the path leaves the record as built.
      if (m > static_cast<int>(FID_PATH)) {
        std::memcpy(out + 32, os + FID_PATH, static_cast<uint32_t>(m) - FID_PATH);
        n = 32 + static_cast<uint32_t>(m) - FID_PATH;
      }
      set_result(first, out, n);
      return first;
    }
    case 10:
      if (!disk) {
        std::memset(small, 0xFF, 5);
        small[0] = 0;
        set_result(first, small, 5);
        return first;
      }
      {
        const uint32_t n = xfd_count(small);
        // The error is already raised, so the cell is left alone.
        if (n == 0) return first;
        set_result(first, small, n);
      }
      return first;
    default: break;
  }
  // The length is 0, so the unfilled buffer is never read.
  set_result(first, small, 0);
  return first;
}

// Gives the index of the record the next access would take. It comes from the driver where the
// working copy cannot tell, otherwise from the saved position, which is then checked against the
// end of the file. The position itself is not meant to move.
ValueCell* bif_ind(ValueCell* top) {
  ChannelRestore scope;
  if (!select_arg(scope, top)) return top;
  if (!disk_channel()) {
    err_raise(0);
    return top;
  }
  // The driver returns its answer in these same two fields, so the position is kept here and put
  // back before the result is stored.
  const uint32_t saved_lo = g_cur_rec_index;
  const uint32_t saved_hi = g_cur_rec_index_hi;
  const DeviceEntry* d = g_cur_device;
  const bool sql = d->device_class == DEVCLASS_FOREIGN || d->device_class == DEVCLASS_ODBC;
  // A keyed channel with neither a position nor a current key has no index of its own, so the
  // driver must find it.
  const bool unpositioned_keyed =
      g_cur_key_len != 0 && !g_cur_chan_pos_flag && !g_cur_key_valid && !g_cur_chan_ctx.size_given;
  uint64_t index;
  if (g_cur_file_type == FILE_TEXT || sql || unpositioned_keyed) {
    const ErrorFlagWord st = chan_driver_call(CHAN_OP_RECORD_INDEX);
    if (st != 0) {
      raise_status(st);
      return top;
    }
    index = static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index;
  } else {
    if (server_channel()) {
      const ErrorFlagWord st = g_chan_info_request(nullptr, DS_REQUEST_IND);
      if (st != 0) {
        // Any failure raises 2 here; the status is not mapped as it is for FID( and XFD(.
        err_raise(2);
        return top;
      }
    }
    index = static_cast<uint64_t>(g_cur_rec_index_hi) << 32 | g_cur_rec_index;
    // With a valid current key the index already names the record wanted. Otherwise it names the
    // last one, and the next is one further.
    if (!g_cur_key_valid) {
      index += 1;
      // A keyed channel with a position skips the range test; the others must still lie inside the
      // file.
      if (!(g_cur_chan_pos_flag && g_cur_key_len != 0)) {
        const OpenFileState* s = g_cur_file;
        // With a given record length the test is in bytes: 10 blocks of 512 hold 5120, so with
        // length 100 index 51 (5100) is inside and 52 is not. Otherwise the index must be below
        // the maximum: of 100 records the last is 99.
        const bool inside = g_cur_chan_ctx.size_given
                                ? index * g_cur_rec_len < static_cast<uint64_t>(s->blocks) * s->block_size
                                : index < s->max_records;
        if (!inside) {
          g_cur_rec_index = saved_lo;
          g_cur_rec_index_hi = saved_hi;
          // No driver was called, so the status is made up here; raise_status then treats it like
          // a driver's end of file, including the line to go to.
          raise_status(ERRF_FAILED | ERRF_END_OF_FILE);
          return top;
        }
      }
    }
  }
  g_cur_rec_index = saved_lo;
  g_cur_rec_index_hi = saved_hi;
  if (g_cur_rec_len == 0) index = 0;
  // An integer cell holds 32 bits, so 2147483648 is the first index returned as a decimal, made
  // from its low 48 bits.
  if (index > INT32_MAX) {
    val_set_decimal(top, static_cast<int64_t>(index & 0xFFFFFFFFFFFFull), 0);
  } else {
    val_set_int(top, static_cast<int32_t>(index));
  }
  g_opt_err_line_fn = 0;
  return top;
}

namespace {

// The key functions: op is the channel operation of the function asked for.
ValueCell* key_function(ValueCell* top, uint32_t op) {
  // Must come before select_arg, which itself makes a device current: the key functions are
  // refused while a statement already has a channel.
  if (g_cur_device != nullptr) {
    err_raise(20);
    return top;
  }
  if (g_opt_ind_given) {
    err_raise(17);
    return top;
  }
  ChannelRestore scope;
  if (!select_arg(scope, top)) return top;
  // A channel opened through DLINK may pass without a key length, since the call then goes through
  // the dictionary.
  if (!g_cur_chan_dlink && g_cur_key_len == 0) {
    err_raise(13);
    return top;
  }
  // On a reversed channel the directions change places, so the rest of the function and the driver
  // see only the real operation. The default case is the first key, which becomes the last.
  if (g_cur_chan_ctx.reversed) {
    switch (op) {
      case CHAN_OP_NEXT_KEY: op = CHAN_OP_PREVIOUS_KEY; break;
      case CHAN_OP_PREVIOUS_KEY: op = CHAN_OP_NEXT_KEY; break;
      case CHAN_OP_LAST_KEY: op = CHAN_OP_FIRST_KEY; break;
      default: op = CHAN_OP_LAST_KEY; break;
    }
  }
  const uint8_t type = g_cur_file_type;
  const uint8_t* key;
  uint32_t n;
  const bool stepping = op == CHAN_OP_NEXT_KEY || op == CHAN_OP_PREVIOUS_KEY;
  // When the key to be accessed next is already known, it is returned without a driver call. A
  // sort given in the call, a position without a link, or a type 6 or 7 file makes the driver find
  // it instead.
  if (stepping && g_cur_key_valid && !g_opt_srt_given && (!g_cur_chan_pos_flag || (g_cur_chan_dlink && type == 0)) &&
      type != FILE_MSORT && type != FILE_SISAM) {
    if (server_channel()) {
      // The request follows the operation after the swap above, so a reversed channel asks the
      // server for the opposite key.
      const ErrorFlagWord st = g_chan_info_request(nullptr, op == CHAN_OP_NEXT_KEY ? DS_REQUEST_KEY : DS_REQUEST_PKY);
      if (st != 0) {
        raise_status(st);
        return top;
      }
      key = g_io_buffer;
      n = std::min<uint32_t>(*g_chan_info_reply, g_io_buffer_cap);
    } else {
      key = g_cur_key;
      // The key area is 144 bytes, so a greater key length must not read past it.
      n = std::min<uint32_t>(g_cur_key_len, CHAN_KEY_AREA);
    }
  } else {
    // The operation is handed over in g_io_op because link_io takes no argument; the status, the
    // key bytes and their length come back in globals.
    g_io_op = op;
    g_channel_dictionary.link_io();
    if (g_io_status != 0) {
      raise_status(g_io_status);
      return top;
    }
    key = g_io_buffer;
    n = std::min<uint32_t>(g_io_data_len, g_io_buffer_cap);
  }
  while (n > 0 && key[n - 1] == 0) --n;
  // The zero padding has been cut off by now: a key of "AB" in a 4-byte field gives a string of 2.
  set_result(top, key, n);
  return top;
}

}  // namespace

// Each passes the operation for a channel read forwards; key_function turns it round where needed.
ValueCell* bif_key(ValueCell* top) { return key_function(top, CHAN_OP_NEXT_KEY); }
ValueCell* bif_pky(ValueCell* top) { return key_function(top, CHAN_OP_PREVIOUS_KEY); }
ValueCell* bif_lky(ValueCell* top) { return key_function(top, CHAN_OP_LAST_KEY); }
ValueCell* bif_fky(ValueCell* top) { return key_function(top, CHAN_OP_FIRST_KEY); }
