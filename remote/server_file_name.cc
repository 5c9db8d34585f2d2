// The name a data server knows a file by, for the journal's records and
// Master.Log slots (the dictionary's jrn_server_file_name, wired to this).
#include <cstring>

#include "dictionary/journal/journal.h"
#include "remote/net_client.h"
#include "remote/remote.h"

static_assert(JRN_SERVER_NAME_MAX == 3 + NET_SERVER_NAME_MAX && JRN_SERVER_NAME_MAX <= OFS_FULL_PATH_MAX,
              "a server's name fits where a full path does");

uint32_t net_server_file_name(OpenFileState* state, uint8_t* out) {
  DeviceEntry* device = state->device;
  if (device == nullptr || device->argument_length < 3) return 0;
  const int index = net_slot_index(device->name[1]);
  if (index < 0) return 0;
  char name[NET_SERVER_NAME_MAX + 1];
  const NetFileMemo* memo = net_file_memo(state);
  int n = memo->name_len;
  if (n > 0) {
    std::memcpy(name, memo->name, static_cast<size_t>(n));
  } else {
    DeviceEntry* saved = g_cur_device;
    g_cur_device = device;
    n = net_remote_file_name(state, &g_net_slots[index], name);
    g_cur_device = saved;
  }
  if (n <= 0) return 0;
  std::memcpy(out, device->argument, 3);
  std::memcpy(out + 3, name, static_cast<size_t>(n));
  return 3 + static_cast<uint32_t>(n);
}
