// The reader's device table and hooks, unwired (see ipl_devices.h).
#include "interpreter/ipl_devices.h"

#include <cerrno>
#include <cstring>

namespace {

// The terminator needs a byte of its own, so a length equal to `cap` is refused: with 4096 bytes
// of room, 4095 is the longest name. On failure `out` is left unwritten.
int name_as_written(const char* name, size_t length, char* out, size_t cap) {
  if (length >= cap) return ENAMETOOLONG;
  std::memcpy(out, name, length);
  out[length] = 0;
  return 0;
}
int no_open_files(uint32_t) { return 0; }
void no_prefix_list(const char*, size_t) {}
bool no_high_lock_volume(const char*, size_t) { return false; }
int no_device(ValueCell*) { return -1; }
bool no_servers_to_log_in() { return true; }
void no_server_slots() {}

constexpr IplDeviceHooks UNWIRED_HOOKS = {
    name_as_written,      no_open_files,        no_prefix_list,  no_high_lock_volume,
    no_device,            no_servers_to_log_in, no_server_slots,
};

}  // namespace

IplDeviceKind g_ipl_device_kinds[IPL_KIND_COUNT] = {};
// Filled from a constant before any start-up code runs, and with no null member, so callers invoke
// hooks without a check.
IplDeviceHooks g_ipl_device_hooks = UNWIRED_HOOKS;

void ipl_devices_unwire() {
  // Value-initialising nulls all three pointers.
  for (IplDeviceKind& k : g_ipl_device_kinds) k = IplDeviceKind{};
  g_ipl_device_hooks = UNWIRED_HOOKS;
}
