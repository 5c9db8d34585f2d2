// verb_open: OPEN binds a channel to a file or device; ADD opens a file on
// the internal channel and keeps it open for the session.
//
// Contract on failure: every error leaves no index entry for the channel
// and no use of an open-file state taken by this statement. The road in
// use records what it took in an OpenRun; fail() gives it back (a printer's
// DEV= settings, the file opened here, the state's use, the index entry)
// and then raises.
#include <cstring>

#include "files/device_hooks.h"
#include "files/files.h"
#include "files/names.h"
#include "files/native.h"
#include "files/open_library.h"
#include "files/open_options.h"
#include "files/open_verb.h"
#include "interpreter/cursor.h"
#include "interpreter/dde.h"
#include "interpreter/option_clauses.h"
#include "interpreter/prm.h"
#include "interpreter/server_requests.h"
#include "values/errors.h"

uint8_t g_open_reversed = 0;
int (*g_open_printer_table)(DeviceEntry* printer, const uint8_t* name, uint32_t len) = nullptr;

namespace {

constexpr int ERR_BUSY = ERR_ZERO_CARRIER;  // error 0, told apart from success
constexpr int ERR_CHANNEL = 14;
constexpr int ERR_PARAMETER = 17;
constexpr int ERR_OPTION = 20;
constexpr int ERR_RANGE = 41;
constexpr int ERR_INDEX_FULL = 16;
constexpr int ERR_MEMORY = 33;
constexpr int ERR_STRING_SIZE = 46;
constexpr uint16_t TEXT_RECORD_SIZE = 65000;
constexpr uint32_t OOIO_LOGICAL_NAME = 8;
constexpr uint32_t LOCKED_BY_TXN_LOG = 2;

// Tells the data server of an OPEN (or ADD) of a state that is open here
// already: 0, or the error of its refusal.
int open_on_server(OpenRun& run) {
  g_io_status = 0;
  g_file_remote_hooks.request(nullptr, g_stmt_opcode == STMT_ADD ? DS_REQUEST_ADD : DS_REQUEST_OPEN);
  if (g_io_status != 0) return err_flags_to_basic(g_io_status);
  run.server_open = g_cur_device;
  return 0;
}

// The common clean-up, then the error (which returns only under the guard).
void fail(OpenRun& run, int error) {
  if (run.printer != nullptr) chan_printer_restore(run.printer);
  g_file_dict_hooks.end_link_side();
  if (run.second != nullptr) {
    // The second file: closed when this open was its only use.
    ChannelContext keep = g_cur_chan_ctx;
    g_cur_chan_ctx = g_cur_chan_ext;
    // A state the disk search released has left the second copy already.
    if (g_cur_file == run.second) {
      if (run.second->use_count == 1 && run.second->os_mode != 0 && g_cur_driver != nullptr) {
        g_io_status = 0;
        chan_driver_call(CHAN_OP_CLOSE);
      }
      file_state_unref(2, run.second);
    }
    g_cur_chan_ctx = keep;
    std::memset(&g_cur_chan_ext, 0, sizeof g_cur_chan_ext);
  }
  if (run.logical) {
    // The resolution may have cleared the working copy's link fields.
    run.logical = false;
    g_cur_chan_ctx.dict_id = run.dict_id;
    g_file_dict_hooks.logical_close(run.link_flag_a, run.link_flag_b);
  }
  OpenFileState* state = run.state;
  if (run.server_open != nullptr) {
    // The state stays open here for its other channels.
    DeviceEntry* keep = g_cur_device;
    g_cur_device = run.server_open;
    g_file_remote_hooks.request(state, DS_REQUEST_CLOSE);
    g_cur_device = keep;
  }
  // A state released by the disk search already cleared the working copy.
  if (state != nullptr && g_cur_file == state) {
    if (run.opened_here && state->use_count == 1 && state->os_mode != 0 && g_cur_driver != nullptr) {
      g_io_status = 0;
      chan_driver_call(CHAN_OP_CLOSE);
    }
    file_state_unref(2, state);
  }
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  if (run.entry_made || (run.entry_late && chan_index_lookup() != nullptr)) chan_table_op(4);
  g_io_status = 0;
  err_raise(error);
}

bool is_sql_disk(const DeviceEntry* d) {
  return d != nullptr && (d->device_class == DEVCLASS_FOREIGN || d->device_class == DEVCLASS_ODBC);
}

// Steps 2-4 of the resolution: the refusals that need the resolved state.
int check_resolved(int result, OpenOptionBits opts, OpenRun& run) {
  OpenFileState* state = g_cur_file;
  if (state->locked == LOCKED_BY_TXN_LOG || (state->locked != 0 && g_prm_lockbychannel)) return ERR_BUSY;
  const bool text_road = (opts & (OPT_TEXT | OPT_OLIB)) != 0;
  if (text_road && (state->directory || state->os_kind == FILE_DIRECTORY)) return ERR_PARAMETER;
  if (g_opt_dev_given) {
    DeviceEntry* d = g_cur_device;
    bool idle_printer = result == 0 && d != nullptr && d->device_class == DEVCLASS_PRINTER &&
                        !d->settings_saved && d->printer_open_count == 0;
    if (!idle_printer) return ERR_PARAMETER;
  }
  (void)run;
  return 0;
}

// A printer (resolution result 0): its DEV= list first, then the device
// opened unless another channel has it open already. 0 or the error.
int open_printer(DeviceEntry* device, OpenFileState* state, OpenRun& run) {
  if (g_opt_dev_given) {
    run.printer = device;
    if (int e = chan_open_parse_size_options(); e != 0) return e;
  }
  // The device-level state counts every channel of the printer: with
  // another use the device is open already.
  if (state->use_count <= 1) {
    if (int e = file_find_on_disks(6); e != 0) return e;
  } else if (int e = file_find_on_disks(2); e != 0) {
    return e;
  }
  ++device->printer_open_count;
  run.printer = nullptr;
  return 0;
}

// The plain, TEXT and OLIB roads, and the device roads: resolution and
// open. 0 on success with the channel saved (OPEN) or cleared (ADD).
int resolve_and_open(ValueCell* name, OpenOptionBits opts, OpenRun& run) {
  const int result = file_resolve(name, -1);
  if (g_result_is_error) return result;
  run.state = g_cur_file;
  run.opened_here = result == 2;
  if (int e = check_resolved(result, opts, run); e != 0) return e;
  const bool text_road = (opts & (OPT_TEXT | OPT_OLIB)) != 0;
  OpenFileState* state = g_cur_file;
  if (result == 0) {
    DeviceEntry* device = g_cur_device;
    if (text_road) return ERR_PARAMETER;
    if (device->device_class == DEVCLASS_PRINTER) return open_printer(device, state, run);
    if (is_sql_disk(device)) {
      state->access_kind = device->device_class == DEVCLASS_ODBC ? ACCESS_ODBC : ACCESS_FOREIGN;
      g_cur_driver = device->driver;
    }
    return file_find_on_disks(2);
  }
  if (result == 2) {
    if (state->directory && is_sql_disk(g_cur_device)) {
      DeviceEntry* disk = g_cur_device;
      state->device_class = static_cast<uint32_t>(disk->device_class);
      state->access_kind = disk->device_class == DEVCLASS_ODBC ? ACCESS_ODBC : ACCESS_FOREIGN;
      g_cur_driver = disk->driver;
      int e = file_find_on_disks(5);
      if (e != 0) disk->open_state = nullptr;
      return e;
    }
    int e = file_find_on_disks(text_road ? 0 : 1);
    if (e != 0) return e;
    if (!text_road) return 0;
    // Only the open tells a directory found on a disk.
    if (state->directory || state->os_kind == FILE_DIRECTORY) return ERR_PARAMETER;
  } else {
    if (g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_SERVER) {
      // The data server opens the channel on its own state of the file.
      if (int e = open_on_server(run); e != 0) return e;
    }
    if (!text_road) return file_find_on_disks(2);
  }
  // The TEXT and OLIB roads: the channel reads the file as a byte stream.
  g_cur_chan_ctx.terminator = g_field_separator;
  g_field_separator = g_opt_sep_char;
  state->device = g_cur_device;
  g_cur_file_type = FILE_TEXT;
  g_cur_driver = file_text_driver;
  g_cur_lock_ops = lock_pair_for_type(0);
  g_io_status = 0;
  if (chan_driver_call(CHAN_OP_COMPLETE_OPEN) != 0) return err_flags_to_basic(g_io_status);
  if (opts & OPT_OLIB) {
    if (int e = chan_open_library(); e != 0) return e;
  }
  return chan_table_op(2);
}

}  // namespace

// One file of a LINK or DLINK channel, for the dictionary's road.
int chan_open_linked_file(ValueCell* name, OpenFileState** state, OpenRun* run) {
  const int result = file_resolve(name, -1);
  if (g_result_is_error) return result;
  *state = g_cur_file;
  if (result == 0) return ERR_PARAMETER;
  if (g_cur_file->locked == LOCKED_BY_TXN_LOG || (g_cur_file->locked != 0 && g_prm_lockbychannel)) return ERR_BUSY;
  if (result == 2) return file_find_on_disks(3);
  if (g_cur_device != nullptr && g_cur_device->device_class == DEVCLASS_SERVER) {
    OpenRun scratch;
    if (int e = open_on_server(run != nullptr ? *run : scratch); e != 0) return e;
  }
  return file_find_on_disks(2);
}

namespace {

// INITTAB and TABLE=: printers only (20 otherwise). The table is loaded
// into the printer, which is then opened as any printer channel.
int printer_table_road(ValueCell* name, OpenOptionBits opts, OpenRun& run) {
  const int result = file_resolve(name, -1);
  if (g_result_is_error) return result;
  run.state = g_cur_file;
  run.opened_here = result == 2;
  DeviceEntry* device = g_cur_device;
  if (result != 0 || device == nullptr || device->device_class != DEVCLASS_PRINTER) return ERR_OPTION;
  if (int e = check_resolved(result, opts, run); e != 0) return e;
  if (g_open_printer_table == nullptr) return ERR_NOT_AVAIL;
  const bool inittab = (opts & OPT_INITTAB) != 0;
  const uint8_t* table = inittab ? nullptr : g_opt_table_name;
  const uint32_t len = inittab ? 0 : static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(g_opt_table_name),
                                                                     sizeof g_opt_table_name));
  // The dictionary is read on the internal channel, which gives back the
  // working context of this statement.
  if (int e = g_open_printer_table(device, table, len); e != 0) return e;
  g_cur_device = device;
  return open_printer(device, g_cur_file, run);
}

// DDE: a new state with the DDE driver; its operation 1 opens the
// conversation ("service|topic") during the disk walk.
int dde_road(ValueCell* name, OpenRun& run) {
  const int result = file_resolve(name, -1);
  if (g_result_is_error) return result;
  run.state = g_cur_file;
  run.opened_here = result == 2;
  // A conversation is never shared: a name that is open already as a
  // file is refused.
  if (result != 2) return ERR_PARAMETER;
  OpenFileState* state = g_cur_file;
  state->access_kind = ACCESS_DDE;
  state->file_type = FILE_MSORT;
  g_cur_file_type = FILE_MSORT;
  g_cur_driver = dde_driver;
  if (int e = file_find_on_disks(0); e != 0) return e;
  g_cur_chan_ctx.terminator = g_field_separator;
  g_field_separator = g_opt_sep_char;
  state->device = g_cur_device;
  g_cur_chan_ctx.size_given = 1;
  // The driver's open left record length 0 and the 144-byte key area:
  // KEY= (the item) lies in it, and the record a WRITE builds, or a READ
  // answer, lies behind it, where the driver takes and puts them. SIZ=
  // is the started program's show state, not a record length.
  return chan_table_op(2);
}

}  // namespace

ValueCell* verb_open(ValueCell* top) {
  OpenRun run;
  // The data server runs OPEN and ADD alike on the client's channel: the
  // client has checked the number, and the server's session loop answers
  // an OPEN of a channel it has open.
  const bool server = g_files_server_profile != 0;
  const bool add = !server && g_stmt_opcode == STMT_ADD;
  ValueCell* name = top;
  if (name >= g_vstack_base || (name->kind & 0xE0) != VALUE_STRING) {
    err_raise(ERR_OPTION);
    return top;
  }
  uint16_t channel = add ? CHAN_INTERNAL : g_channel_no;
  const uint16_t max = g_ooio_depth > 0 ? CHAN_OOIO_MAX : CHAN_PROGRAM_MAX;
  if (!server && !add && channel > max) {
    err_raise(ERR_RANGE);
    return top;
  }
  if (!server && !add && channel == CHAN_CONSOLE) {
    err_raise(ERR_CHANNEL);
    return top;
  }
  chan_select(channel | CHAN_SELECT_CLEAR);
  g_channel_no = channel;
  if (server) {
    // Its entry is made when the opened context is saved; a full index
    // refuses the OPEN rather than growing.
    if (g_chan_index != nullptr && g_chan_index_end - g_chan_index >= static_cast<ptrdiff_t>(g_chan_index_cap)) {
      g_opt_err_line_fn = 0;
      err_raise(ERR_INDEX_FULL);
      return top;
    }
    run.entry_late = channel != CHAN_INTERNAL && chan_index_lookup() == nullptr;
  } else if (!add) {
    if (int e = chan_table_op(3); e != 0) {
      g_opt_err_line_fn = 0;
      err_raise(e);
      return top;
    }
    run.entry_made = true;
  }
  g_opt_err_line_fn = 0;

  // A file name with an OOIO 'D' definition opens as a DLINK of its
  // logical name; the data server's OPEN has no OOIO and never looks.
  if (!server && !g_opt_opt_given) {
    if (const uint8_t* logical = chan_ooio_dlink_entry(name); logical != nullptr) {
      if (g_strarea_limit - g_strarea_top < OOIO_LOGICAL_NAME + 16) {
        fail(run, ERR_MEMORY);
        return top;
      }
      val_set_string(name, logical, OOIO_LOGICAL_NAME);
      std::memcpy(g_opt_opt, "DLINK", 6);
      g_opt_opt_len = 6;
      g_opt_opt_given = 1;
    }
  }
  OpenOptionBits opts = 0;
  if (g_opt_opt_given) {
    opts = server ? chan_open_parse_options_srv() : chan_open_parse_options();
    if (opts & OPT_ERR_CONFLICT) {
      fail(run, ERR_PARAMETER);
      return top;
    }
    if (opts & OPT_ERR_UNKNOWN) {
      fail(run, ERR_OPTION);
      return top;
    }
    if (opts & OPT_ERR_TOO_LONG) {
      fail(run, ERR_STRING_SIZE);
      return top;
    }
    if (opts & OPT_ERR_NOT_AVAILABLE) {
      fail(run, ERR_NOT_AVAIL);
      return top;
    }
  } else {
    g_opt_disk_rel = 0;
    g_opt_disk_id = 0;
  }
  g_open_reversed = (opts & OPT_REVERSED) != 0;
  g_open_via_dictionary = 0;
  int error = 0;
  if (opts & (OPT_SHMEM | OPT_SOCKET)) {
    // These roads own their channel entry from here.
    chan_table_op(4);
    run.entry_made = false;
    error = (opts & OPT_SHMEM) ? chan_open_shmem(name) : chan_open_socket(name);
  } else if (opts & (OPT_LINK | OPT_DLINK)) {
    error = g_file_dict_hooks.open_linked(name, opts, &run);
  } else if (opts & (OPT_INITTAB | OPT_TABLE)) {
    error = printer_table_road(name, opts, run);
  } else if (opts & OPT_DDE) {
    error = dde_road(name, run);
  } else {
    if (opts & (OPT_TEXT | OPT_OLIB)) g_opt_siz = TEXT_RECORD_SIZE;
    error = resolve_and_open(name, opts, run);
  }
  g_open_reversed = 0;
  g_open_via_dictionary = 0;
  if (error != 0) {
    fail(run, error);
    return top;
  }
  g_opt_err_line = 0;
  return g_vstack_base;
}
