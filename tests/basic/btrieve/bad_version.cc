// A record manager whose Version operation answers status 1: the binding
// at start-up must refuse it.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int BTRCALL(uint16_t op, void*, void*, uint32_t*, void*, uint8_t,
                                                                int8_t) {
  return op == 26 ? 1 : 0;
}
