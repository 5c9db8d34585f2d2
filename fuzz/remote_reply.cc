// Fuzz target: arbitrary bytes as a data-server reply stored by the
// client's parser. Byte 0 picks the request code, byte 1 the XFD(
// selector (bit 7: the OPEN carried a candidate list), the rest is the
// reply frame. A parse may fail, but it must never write past the reply
// or its target, and what it reports must lie inside the I/O buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "files/files.h"
#include "remote/net_client.h"
#include "remote/remote_keys.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static DeviceEntry device;
  static OpenFileState state;
  std::memset(&device, 0, sizeof device);
  std::memset(&state, 0, sizeof state);
  std::memset(&g_cur_chan_ctx, 0, sizeof g_cur_chan_ctx);
  device.name[0] = 'D';
  device.name[1] = 'Z';
  device.device_class = DEVCLASS_SERVER;
  state.device = &device;
  state.name_len = 12;
  std::memcpy(state.name, "FUZZEDNAME12", 12);
  g_cur_device = &device;
  g_cur_file = &state;
  if (buf_io_reserve(256) != 0) return 0;
  g_cur_key_len = data[1] & 0x0F;
  g_ds_arg = data[1] & 0x7F;
  g_net_sent_candidates = data[1] >> 7;
  std::vector<uint8_t> reply(data + 2, data + size);  // exactly the bytes given
  g_io_status = 0;
  g_ds_reply_value = 0;
  net_parse_reply(data[0] % DS_REQUEST_COUNT, &state, reply.data(), reply.size());
  const int code = data[0] % DS_REQUEST_COUNT;
  if (g_io_status == 0 && (code == DS_REQUEST_FID || code == DS_REQUEST_XFD || code == DS_REQUEST_KEY)) {
    check(g_ds_reply_value <= g_io_buffer_cap);
  }
  if (g_io_status == 0 && (code == DS_REQUEST_FST || code == DS_REQUEST_LOG_READ)) {
    check(g_ds_extra >= reply.data() && g_ds_extra + g_ds_reply_value <= reply.data() + reply.size());
  }
  net_free_key_table();
  g_ds_extra = nullptr;
  g_ds_arg = 0;
  return 0;
}
