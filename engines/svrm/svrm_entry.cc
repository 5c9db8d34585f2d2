// The one entry libsvrm exports. Nothing thrown inside may cross it: an
// allocation failure becomes status 18 (out of resources), as a full disk.
#include <new>

#include "engines/svrm/svrm_internal.h"

extern "C" __attribute__((visibility("default"))) int BTRCALL(uint16_t op, void* pos_block, void* data,
                                                               uint32_t* data_len, void* key, uint8_t key_len,
                                                               int8_t key_num) {
  try {
    return svrm_call(op, pos_block, data, data_len, key, key_len, key_num);
  } catch (const std::bad_alloc&) {
    return SVRM_DISK_FULL;
  }
}
