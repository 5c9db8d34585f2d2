// The dictionary's hooks to the rooms above it, as they answer before the
// wiring installs the data-server client: a request fails exactly as one to
// a server that is not connected, so a dictionary linked without remote/
// meets the same status words and leaves the request block as clean.
#include <gtest/gtest.h>

#include "dictionary/device_hooks.h"
#include "interpreter/server_requests.h"
#include "remote/remote.h"

namespace {

struct Answer {
  ErrorFlagWord status;
  ErrorFlagWord io_status;
  uint32_t arg, extra_len;
  uint64_t offset;
  const uint8_t* extra;
};

Answer ask(ErrorFlagWord (*request)(void*, int), int code) {
  static uint8_t payload[8];
  OpenFileState state{};
  DeviceEntry* saved_device = g_cur_device;
  g_cur_device = nullptr;
  g_io_status = 0;
  g_ds_arg = 5;
  g_ds_extra = payload;
  g_ds_extra_len = sizeof payload;
  g_ds_offset = 4096;
  const ErrorFlagWord status = request(&state, code);
  const Answer a{status, g_io_status, g_ds_arg, g_ds_extra_len, g_ds_offset, g_ds_extra};
  g_cur_device = saved_device;
  g_ds_extra = nullptr;
  return a;
}

TEST(DictionaryDeviceHooks, UnwiredRequestAnswersAsAServerNotConnected) {
  for (int code : {static_cast<int>(DS_REQUEST_OPEN), static_cast<int>(DS_REQUEST_LOG_READ),
                   static_cast<int>(DS_REQUEST_FORMAT_INCLUDE), static_cast<int>(DS_REQUEST_DLINK_IO)}) {
    const Answer unwired = ask(dict_no_server_request, code);
    const Answer client = ask(net_request, code);
    EXPECT_NE(unwired.status, 0u) << code;
    EXPECT_EQ(unwired.status, client.status) << code;
    EXPECT_EQ(unwired.io_status, client.io_status) << code;
    EXPECT_EQ(unwired.arg, client.arg) << code;
    EXPECT_EQ(unwired.extra_len, client.extra_len) << code;
    EXPECT_EQ(unwired.offset, client.offset) << code;
    EXPECT_EQ(unwired.extra, client.extra) << code;
  }
}

}  // namespace
