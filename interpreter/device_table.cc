// The device table (see device.h); the configuration reader fills it.
#include "interpreter/device.h"

DeviceEntry* g_device_table = nullptr;
uint32_t g_device_count = 0;
