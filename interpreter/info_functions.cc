// Built-ins that report the session's surroundings (see info_functions.h).
// Each takes its operands from the stack and leaves its result in the first
// operand's cell.
#include "interpreter/info_functions.h"

#include <cstring>
#include <string>

#include "interpreter/native_info_format.h"
#include "interpreter/call_level.h"
#include "interpreter/cursor.h"
#include "interpreter/device.h"
#include "interpreter/info_device_hooks.h"
#include "interpreter/os_env.h"
#include "interpreter/prm.h"
#include "language/program_area.h"
#include "interpreter/program_cursor.h"
#include "interpreter/program_file_hooks.h"
#include "interpreter/recovery.h"
#include "interpreter/server_requests.h"
#include "interpreter/var_store.h"
#include "language/program_store.h"
#include "values/errors.h"
#include "values/values.h"

namespace {

// Raises nothing and leaves v unset when the cell is no integer. Callers therefore test the result
// before they use v, and pick the error number themselves.
bool int_arg(const ValueCell* c, int32_t* v) {
  if (c->kind != VALUE_INT) return false;
  *v = val_int(c);
  return true;
}

// A SETERR or SETESC target: a label reference (-k) reads as the line the
// label stands on in the current program.
int32_t target_line(int32_t stored) {
  // A line number is zero or positive and is returned as it stands. A negative value such as -5
  // looks up label 5 in the current program, or in the console program when none is current.
  if (stored >= 0) return stored;
  const uint8_t* program = g_cur_program != nullptr ? g_cur_program : g_console_program;
  if (program == nullptr) return 0;
  return static_cast<int32_t>(prog_label_line(program, static_cast<uint32_t>(-stored)));
}

// Fills from the last byte backwards, so bits that do not fit in n bytes are dropped: 0x12345 with
// n 2 is stored as 23 45.
void put_be(uint8_t* p, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The disk "D0".."D9", "DA".."DZ", "Da".."Dz" of a number 0-61.
void disk_name(int n, char out[2]) {
  // Digits take 0-9, capitals 10-35 and small letters 36-61, so 9 gives "D9", 10 gives "DA", 35
  // gives "DZ" and 36 gives "Da". The caller keeps n within 0-61; no terminator is written.
  out[0] = 'D';
  out[1] = static_cast<char>(n < 10 ? '0' + n : n < 36 ? 'A' + (n - 10) : 'a' + (n - 36));
}

// Shared by SSZ( and HSA(: the figure is a constant, and the table search only decides whether the
// disk may report it. The order of the tests fixes the error: 41 for the number, 17 for a missing
// or disabled disk, then 13 for access_flag.
ValueCell* disk_figure(ValueCell* top, int32_t figure) {
  int32_t n;
  if (!int_arg(top, &n) || n < 0 || n > 61) {
    err_raise(41);
    return top;
  }
  char name[2];
  disk_name(n, name);
  const DeviceEntry* dev = nullptr;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    const DeviceEntry& d = g_device_table[i];
    // The zero third byte keeps a longer name with the same two leading characters from matching.
    if (d.in_use && d.name[0] == name[0] && d.name[1] == name[1] && d.name[2] == 0) {
      dev = &d;
      break;
    }
  }
  if (dev == nullptr || dev->disabled) {
    err_raise(17);
    return top;
  }
  if (dev->access_flag) {
    err_raise(13);
    return top;
  }
  val_set_int(top, figure);
  return top;
}

}  // namespace

// Each figure is gathered in 64 bits first and stored in the cell at the end, so an error leaves
// through err_raise with the operand cell not yet overwritten.
ValueCell* bif_tcb(ValueCell* top) {
  int32_t n;
  if (!int_arg(top, &n)) {
    err_raise(41);
    return top;
  }
  int64_t v;
  // This range reads no state: 1001 answers 0, and 1002 to 1030 answer 1.
  if (n >= 1001 && n <= 1030) {
    v = n == 1001 ? 0 : 1;
  } else {
    switch (n) {
      case 0: v = 0; break;
      case 1: {
        v = 0;
        // The comparison adds 1 for each node whose state is 0, so nodes in another state are left
        // out of the count.
        for (uint32_t i = 0; i < g_workspace_node_count; ++i) v += g_workspace_nodes[i].state == 0;
        break;
      }
      case 2: v = g_failing_channel; break;
      case 3: v = g_os_errno; break;
      case 4: v = g_line_no; break;
      case 5: v = g_failing_line; break;
      case 6: v = target_line(g_setesc_line); break;
      // While the error branch runs, the SETERR line waits in its saved
      // word until RETRY or RETURN arms it again.
      case 7: v = target_line(g_seterr_line != 0 ? g_seterr_line : g_seterr_saved_line); break;
      case 8: v = g_shell_result[1]; break;
      case 9: v = g_shell_result[0]; break;
      case 13: v = g_call_depth; break;
      // The data server has no foreign or SQL replies to report.
      case 20:
        if (g_files_server_profile) {
          err_raise(41);
          return top;
        }
        v = *g_info_devices.sql_native_error;
        break;
      case 40: v = g_ds_reply_first; break;
      case 41: v = g_ds_reply_second; break;
      case 42: v = g_ds_reply_third; break;
      case 43: v = g_ds_reply_fourth; break;
      default: err_raise(41); return top;
    }
  }
  // A figure above 2147483647 would turn negative in an integer cell, so it is stored as a decimal
  // instead.
  if (v > INT32_MAX) {
    val_set_decimal(top, v, 0);
  } else {
    val_set_int(top, static_cast<int32_t>(v));
  }
  return top;
}

// The last operand lies at top and the one before it at top + 1. Returning first therefore drops
// one cell and leaves the result where the group number was. The text is built in out, and a bad
// group or item ends in one shared error 41.
ValueCell* bif_inf(ValueCell* top) {
  ValueCell* first = top + 1;
  int32_t group, item;
  if (!int_arg(first, &group) || !int_arg(top, &item)) {
    err_raise(41);
    return first;
  }
  std::string out;
  uint8_t b[8] = {};
  const uint32_t task = static_cast<uint32_t>(g_process_task_no);
  bool ok = true;
  switch (group) {
    case 0:
      if (item == 0) out = "Windows XP";
      else if (item == 1) out = "5.1.2600";
      else ok = false;
      break;
    case 1:
      if (item == 0) out = "INTEL 80386";
      else ok = false;
      break;
    case 3:
      switch (item) {
        case 0: put_be(b, task, 2); out.assign(reinterpret_cast<char*>(b), 2); break;
        // Only the first two bytes hold the task number; the other six are the zeros b was
        // initialized with. Task 5 gives 00 05 and six zero bytes.
        case 1: put_be(b, task, 2); out.assign(reinterpret_cast<char*>(b), 8); break;
        case 2: {
          char name[64];
          const size_t n = os_user_name(name, sizeof name);
          if (n == 0) {
            err_raise(103);
            return first;
          }
          out.assign(name, n);
          break;
        }
        case 3: out = "NO NAMES IN DOS"; break;
        case 4: put_be(b, task, 4); out.assign(reinterpret_cast<char*>(b), 4); break;
        default: ok = false;
      }
      break;
    case 4: {
      char** env = os_env_entries();
      // The walk stops at the wanted entry or at the list's closing null, whichever comes first.
      // An item past the end thus lands on the null and becomes error 41, and item 0 is the first
      // entry.
      int32_t i = 0;
      while (item >= 0 && env != nullptr && env[i] != nullptr && i < item) ++i;
      if (item < 0 || env == nullptr || env[i] == nullptr) ok = false;
      else out = env[i];
      break;
    }
    default: ok = false;
  }
  if (!ok) {
    err_raise(41);
    return first;
  }
  // An environment entry has no length limit of its own here, so the size is tested before the
  // text goes into a string cell.
  if (out.size() > STRING_MAX_LEN) {
    err_raise(46);
    return first;
  }
  val_set_string(first, out.data(), static_cast<uint32_t>(out.size()));
  return first;
}

// The operand counts drives from 0 while the hook counts from 1, with 0 for the current drive.
// DSK(2) therefore asks for drive 3 and gives "C:". Every refused operand leaves drive at -1 and
// ends in error 17.
ValueCell* bif_dsk(ValueCell* top) {
  int drive = -1;  // 0 = A
  int32_t n;
  if (int_arg(top, &n)) {
    if (n >= 0 && n < 26 && g_info_devices.drive(n + 1) >= 0) drive = n;
  } else if (top->kind == VALUE_STRING) {
    const uint32_t len = val_string_len(top);
    const uint8_t* s = val_string_bytes(top);
    if (len == 0) {
      drive = g_info_devices.drive(0);
    } else if (len == 2 && s[1] == ':' && ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) {
      // Setting bit 0x20 folds capitals onto small letters, so "C:" and "c:" both give 2.
      const int d = (s[0] | 0x20) - 'a';
      if (g_info_devices.drive(d + 1) >= 0) drive = d;
    }
  }
  // The upper bound also covers a current drive reported by the hook that has no letter A-Z.
  if (drive < 0 || drive >= 26) {
    err_raise(17);
    return top;
  }
  const char text[2] = {static_cast<char>('A' + drive), ':'};
  val_set_string(top, text, 2);
  return top;
}

ValueCell* bif_ssz(ValueCell* top) { return disk_figure(top, 512); }
ValueCell* bif_hsa(ValueCell* top) { return disk_figure(top, 2147483647); }

// Item 1 adds g_heap_free to the gap between g_heap_tail and g_strarea_limit. Items 2 to 7 are
// accepted and give 0.
ValueCell* bif_bsz(ValueCell* top) {
  int32_t item;
  if (!int_arg(top, &item) || item < 1 || item > 7) {
    err_raise(41);
    return top;
  }
  val_set_int(top, item == 1 ? static_cast<int32_t>(g_heap_free + (g_strarea_limit - g_heap_tail)) : 0);
  return top;
}

// Form 2 is answered by the program file hook, form 1 builds 12-byte entries from the workspace
// list, and forms 3 to 7 give an empty string.
ValueCell* bif_pub(ValueCell* top) {
  int32_t n;
  if (!int_arg(top, &n) || n < 1 || n > 7) {
    err_raise(41);
    return top;
  }
  if (n == 2) {
    g_program_files.ooio_names(top);
    return top;
  }
  std::string out;
  if (n == 1) {
    // Positions and sizes are 16-bit fields of the entry; larger areas
    // keep their low 16 bits.
    uint32_t position = g_main_area_size;
    // The position is a running sum that starts behind the main area. With a main area of 1024 and
    // programs of 512 and 256 bytes, the entries show 1024 and 1536, and the first one begins 04
    // 00 02 00.
    for (const WorkspaceNode* w = g_workspace_list; w != nullptr; w = w->next) {
      uint8_t e[12];
      put_be(e, position, 2);
      put_be(e + 2, w->size, 2);
      const char* name = w->name;
      for (const char* p = w->name; *p != 0; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
      }
      size_t len = std::strlen(name);
      // The name field is exactly 8 bytes: directories are dropped, a longer name is cut and a
      // shorter one is padded with blanks.
      if (len > 8) len = 8;
      std::memset(e + 4, ' ', 8);
      std::memcpy(e + 4, name, len);
      out.append(reinterpret_cast<char*>(e), sizeof e);
      position += w->size;
    }
  }
  // Cutting to a multiple of 12 keeps the last entry whole.
  if (out.size() > STRING_MAX_LEN) out.resize(STRING_MAX_LEN - STRING_MAX_LEN % 12);
  val_set_string(top, out.data(), static_cast<uint32_t>(out.size()));
  return top;
}

// Finds the array by name in the program's own tables, then reads its dimensions from the variable
// store. Every miss on the way, such as an unknown name, an unused slot or too few dimensions,
// leaves the result at 0 and raises nothing.
ValueCell* bif_nea(ValueCell* top) {
  ValueCell* first = top + 1;
  int32_t item;
  if (!int_arg(top, &item) || item < -3 || item > 3 || first->kind != VALUE_STRING) {
    err_raise(41);
    return first;
  }
  constexpr uint32_t NAME_MAX = 34;
  int32_t result = 0;
  const uint32_t len = val_string_len(first);
  const uint8_t* program = g_cur_program != nullptr ? g_cur_program : g_console_program;
  if (len <= NAME_MAX && program != nullptr) {
    // The array is listed under its name and "[" in the program's
    // variable names; entry i of the reference table holds its slot.
    std::string want(reinterpret_cast<const char*>(val_string_bytes(first)), len);
    want.push_back('[');
    const ProgramHeader* h = prog_header(const_cast<uint8_t*>(program));
    const uint8_t* names = program + h->var_names_offset;
    uint32_t pos = 0;
    uint16_t slot = 0;
    // Names are stored as a length byte and the text, in the order of the reference table, so i
    // counts both tables together. A zero length ends the list.
    for (uint32_t i = 0; i < h->var_refs_count && pos < h->var_names_length && names[pos] != 0; ++i) {
      const uint32_t n = names[pos];
      // A length that would run past the name table stops the search before its bytes are read.
      if (pos + 1 + n > h->var_names_length) break;
      // A name that begins with "]" also takes an entry that ends in "$"
      // in place of the "[".
      const uint8_t last = names[pos + n];
      // The length n includes the closing mark, so array "A" is stored with n 2. The first n - 1
      // bytes are compared here and the mark is tested apart.
      if (n == want.size() && std::memcmp(names + pos + 1, want.data(), n - 1) == 0 &&
          (last == '[' || (last == '$' && want[0] == ']'))) {
        std::memcpy(&slot, program + h->var_refs_offset + 4 * i, 2);
        break;
      }
      pos += 1 + n;
    }
    // Slot 0 stands for a name not found. The bound on the highest slot comes before
    // var_slot_entry, so a slot not yet in the store reads as no array.
    const uint32_t b = slot != 0 && slot <= var_highest_slot() ? var_slot_entry(slot) : 0;
    if (b != 0 && (var_block_type(b) == VAR_NUM_ARRAY || var_block_type(b) == VAR_STR_ARRAY)) {
      const int32_t dims = static_cast<int32_t>(var_u32(b + VA_DIMS));
      if (dims >= 1) {
        if (item == 0) {
          result = dims;
        } else if ((item < 0 ? -item : item) <= dims) {
          // Dimension numbers count from 1 and the bounds lie 8 bytes apart. Item 2 reads VA_EXT1
          // + 8 and item -2 reads VA_LB1 + 8; item 3 on an array of two dimensions stays 0.
          const uint32_t k = static_cast<uint32_t>((item < 0 ? -item : item) - 1);
          result = item > 0 ? static_cast<int32_t>(var_u32(b + VA_EXT1 + 8 * k))
                            : static_cast<int32_t>(var_u32(b + VA_LB1 + 8 * k));
        }
      }
    }
  }
  val_set_int(first, result);
  return first;
}

// An operand that is no string counts as length 0 and so falls under error 17. The two leading
// name bytes go into the record first, and the hook adds its part behind them.
ValueCell* bif_dsd(ValueCell* top) {
  const uint32_t len = top->kind == VALUE_STRING ? val_string_len(top) : 0;
  if (len < 2 || len > 4) {
    err_raise(17);
    return top;
  }
  const uint8_t* name = val_string_bytes(top);
  uint8_t out[DISK_RECORD + 8] = {};
  std::memcpy(out, name, 2);
  int n = 0;
  // The probe may change the status word, so it is put back before the result is judged and the
  // program sees no trace of the probe.
  const ErrorFlagWord saved_status = g_io_status;
  if (name[1] == ':') {
    const char path[3] = {static_cast<char>(name[0]), ':', 0};
    n = g_info_devices.drive_record(path, out);
  } else {
    for (uint32_t i = 0; i < g_device_count; ++i) {
      DeviceEntry& d = g_device_table[i];
      if (std::memcmp(d.name, name, len) == 0) {
        n = g_info_devices.disk_record(out, &d);
        break;
      }
    }
  }
  g_io_status = saved_status;
  if (n <= 0) {
    err_raise(17);
    return top;
  }
  val_set_string(top, out, static_cast<uint32_t>(n));
  return top;
}

// Names on a data server are sent there as they stand. Other names pass the refusal check, then
// the status probe, and with selector 1 an ordinary file's kind is refined by its contents. A
// first operand that is no string has length 0 and gives error 41.
ValueCell* bif_fst(ValueCell* top) {
  ValueCell* first = top + 1;
  constexpr uint32_t NAME_MAX = 192;
  constexpr uint16_t ORDINARY_FILE = 11;
  int32_t selector;
  const uint32_t len = first->kind == VALUE_STRING ? val_string_len(first) : 0;
  if (!int_arg(top, &selector) || selector < 0 || selector > 1 || len < 1 || len > NAME_MAX) {
    err_raise(41);
    return first;
  }
  std::string name(reinterpret_cast<const char*>(val_string_bytes(first)), len);
  // On the data server every name is a path of its own system.
  const bool on_server = !g_files_server_profile &&
                         ((len >= 2 && ((name[0] == '\\' && name[1] == '\\') || (name[0] == '/' && name[1] == '/'))) ||
                          (len >= 3 && name[2] == ':'));
  if (on_server) {
    // The server: a two-letter prefix before ':', else the leading name
    // after the two separators; its connected disk asks request 35.
    size_t at = 0, n = 2;
    // For "//srv/data" this gives at 2 and n 3, the name "srv". For "AB:file" the initial values
    // stand and select "AB".
    if (name[2] != ':') {
      at = 2;
      n = 0;
      while (at + n < len && name[at + n] != '\\' && name[at + n] != '/') ++n;
    }
    DeviceEntry* server = g_info_devices.find_server(name.data() + at, n);
    if (server == nullptr) {
      err_raise(12);
      return first;
    }
    // The request finds its server through g_cur_device. The old device is put back before the
    // status is looked at, so the error path restores it too.
    DeviceEntry* const saved = g_cur_device;
    g_cur_device = server;
    g_ds_arg = static_cast<uint32_t>(selector);
    // The request takes this pointer to the local name and leaves its reply in the same variable,
    // so name must live until the call returns.
    g_ds_extra = reinterpret_cast<uint8_t*>(name.data());
    g_ds_extra_len = static_cast<uint32_t>(len);
    const ErrorFlagWord status = g_info_devices.server_request(nullptr, DS_REQUEST_FST);
    g_cur_device = saved;
    if (status != 0) {
      err_raise(12);
      return first;
    }
    // The reply stays in the client's reply buffer until the next request:
    // it is checked against the free string work area before it is copied.
    const uint8_t* reply = g_ds_extra;
    const uint32_t reply_len = g_ds_reply_value;
    g_ds_extra = nullptr;
    g_ds_reply_value = 0;
    if (val_string_reserve(reply_len) == nullptr) {
      err_raise(33);
      return first;
    }
    val_set_string(first, reply, reply_len);
    return first;
  }
  // This comes after the server branch, so a name sent to a server keeps its "*".
  for (char& c : name) {
    if (c == '*') c = '#';
  }
  // The data server's confinement and access list judge the name before
  // anything probes it, so an outside name answers alike, there or not.
  if (const int refused = g_info_devices.path_refusal(name.c_str(), name.size()); refused != 0) {
    err_raise(refused);
    return first;
  }
  uint8_t out[STAT_CLEARED];
  const ErrorFlagWord saved_status = g_io_status;
  const int n = g_info_devices.path_status(name.c_str(), out);
  g_io_status = saved_status;
  if (n <= 0) {
    err_raise(12);
    return first;
  }
  // The kind is a big-endian 16-bit field, so an ordinary file reads 00 0B. Other kinds are
  // reported unchanged.
  if (selector == 1 && (out[STAT_KIND] << 8 | out[STAT_KIND + 1]) == ORDINARY_FILE) {
    if (g_cur_device != nullptr) {
      err_raise(20);
      return first;
    }
    // The Btrieve layer is asked first, and only in its mode and off the data server. When it
    // gives -1 the local formats are tried, and when they give -1 as well the kind stays 11.
    int type = g_btrieve_mode && !g_files_server_profile ? g_info_devices.btrieve_file_type(name.c_str()) : -1;
    if (type < 0) type = g_info_devices.file_type(name.c_str());
    if (type < 0) type = ORDINARY_FILE;
    out[STAT_KIND] = static_cast<uint8_t>(type >> 8);
    out[STAT_KIND + 1] = static_cast<uint8_t>(type);
  }
  val_set_string(first, out, static_cast<uint32_t>(n));
  return first;
}
