// What the configuration reader asks of the file layer (see
// interpreter/ipl_devices.h).
#include "files/ipl_devices.h"

#include "files/files.h"
#include "files/names.h"
#include "files/native.h"
#include "interpreter/ipl_devices.h"
#include "values/memory.h"

namespace {

// The states, then one record-lock node a state, put on the free pool in
// front of what it holds.
int open_files(uint32_t count) {
  if (file_state_setup(count) != 0) return 1;
  auto* nodes = static_cast<RecordLockNode*>(mem_alloc(count * sizeof(RecordLockNode)));
  if (nodes == nullptr) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    nodes[i].owner = 0xFFFF;
    nodes[i].next = i + 1 < count ? &nodes[i + 1] : g_lock_free_list;
  }
  g_lock_free_list = nodes;
  return 0;
}

// The last PREFIX disk's path is the list.
void prefix_list(const char* path, size_t length) {
  g_prefix_count = 0;
  g_prefix_text_len = 0;
  file_parse_prefix_list(reinterpret_cast<const uint8_t*>(path), length);
}

int resolve_device(ValueCell* name) { return file_resolve(name, -1); }

}  // namespace

void file_ipl_devices_install() {
  g_ipl_device_kinds[IPL_KIND_DISK] = {file_local_driver, nullptr, nullptr};
  g_ipl_device_hooks.host_path = file_os_native_path;
  g_ipl_device_hooks.open_files = open_files;
  g_ipl_device_hooks.prefix_list = prefix_list;
  g_ipl_device_hooks.high_lock_volume = file_os_is_ntfs;
  g_ipl_device_hooks.resolve_device = resolve_device;
}
