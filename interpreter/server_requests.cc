// The words a data-server request is sent with and its reply leaves. They
// stand below the client (remote/) so that the folders which fill them
// before a request, or read them after, need not reach up to it.
#include "interpreter/server_requests.h"

uint32_t g_ds_reply_first = 0;
uint32_t g_ds_reply_second = 0;
uint32_t g_ds_reply_third = 0;
uint32_t g_ds_reply_fourth = 0;
uint32_t g_ds_arg = 0;
uint8_t* g_ds_extra = nullptr;
uint32_t g_ds_extra_len = 0;
uint64_t g_ds_offset = 0;
uint32_t g_ds_reply_value = 0;
uint32_t g_ds_size = 0;
