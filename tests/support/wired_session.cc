// Every test binary wires the device floors into the interpreter as the
// programs do at start-up, before its first test.
#include "apps/wiring.h"

namespace {

[[maybe_unused]] const bool wired = (app_wire_devices(), true);

}  // namespace
