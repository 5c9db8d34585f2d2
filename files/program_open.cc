#include "files/program_open.h"

#include "files/device_hooks.h"
#include "files/files.h"
#include "interpreter/channel.h"
#include "interpreter/server_requests.h"

int file_open_program(ValueCell* name) {
  int r = file_resolve(name, -1);
  if (g_result_is_error) return r;
  if (g_cur_file == nullptr || g_cur_file->device_class != 0 || r == 0) {
    if (g_cur_file != nullptr && g_cur_file->use_count > 0) --g_cur_file->use_count;
    return 17;
  }
  // An existing state is opened on the internal channel (its context is
  // kept in the channel index); a new one stays in the working context.
  const int mode = r == 1 ? 2 : 3;
  int e = file_find_on_disks(mode);
  if (e == 0 && mode == 2) e = chan_table_op(1);
  return e;
}

int file_release_program_name(ValueCell* name, bool* dropped_add) {
  int r = file_resolve(name, -1);
  if (g_result_is_error) return r;
  OpenFileState* s = g_cur_file;
  if (s == nullptr) return 0;
  if (r == 1) {
    // A data server keeps what its ADD opened, and a program it loaded,
    // until it is told of the DROP too.
    if (s->device != nullptr && s->device->device_class == DEVCLASS_SERVER) {
      g_file_remote_hooks.request(nullptr, DS_REQUEST_DROP);
      g_io_status = 0;
    }
    if (s->added) {
      // A file opened by ADD: its own use goes with the added flag.
      s->added = 0;
      *dropped_add = true;
      file_state_unref(3, s);
    }
    file_state_unref(3, s);
  } else {
    file_state_unref(2, s);
  }
  return 0;
}
