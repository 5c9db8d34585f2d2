// SETCTC value, disk: the foreign file server's 16-bit value for one of
// its disks, as CTC( reads it back.
#include <cstdint>

#include "interpreter/channel.h"
#include "interpreter/device_functions.h"
#include "interpreter/set_verbs.h"
#include "remote/remote.h"
#include "values/errors.h"

ValueCell* verb_setctc(ValueCell* top) {
  int64_t v;
  if (!set_integer_operand(top, &v) || v < 0 || v > UINT16_MAX) {
    err_raise(41);
    return top;
  }
  DeviceEntry* device = dev_find_foreign_disk(top + 1);
  if (device == nullptr) {
    err_raise(14);
    return top;
  }
  // The request goes to the named disk's server; the current device is
  // put back before any error is raised.
  DeviceEntry* const saved = g_cur_device;
  g_cur_device = device;
  g_io_status = 0;
  const int failed = net_ffs_set_ctc(static_cast<uint16_t>(v));
  g_cur_device = saved;
  if (failed != 0) {
    err_raise(150);
    return top;
  }
  return top + 2;
}
