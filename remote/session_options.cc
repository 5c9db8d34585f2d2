/*
 * Points g_cur_device at each server device in use, passes the flag bytes through the g_ds_extra
 * globals for one request, and clears them so that no later request carries them.
 */
#include "remote/session_options.h"

#include "interpreter/channel.h"
#include "interpreter/device.h"
#include "interpreter/server_requests.h"
#include "remote/remote.h"

void net_send_session_options(uint8_t* flags, uint32_t count) {
  DeviceEntry* saved = g_cur_device;
  for (uint32_t i = 0; i < g_device_count; ++i) {
    DeviceEntry* d = &g_device_table[i];
    if (!d->in_use || d->device_class != DEVCLASS_SERVER) continue;
    g_cur_device = d;
    g_ds_extra = flags;
    g_ds_extra_len = count;
    net_request(nullptr, DS_REQUEST_SESSION_OPTIONS);
    g_ds_extra = nullptr;
    g_ds_extra_len = 0;
  }
  g_cur_device = saved;
}
