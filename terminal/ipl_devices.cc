// The printers and terminals a DEV line makes (see
// interpreter/ipl_devices.h).
#include "terminal/ipl_devices.h"

#include "interpreter/ipl_devices.h"
#include "terminal/term_def.h"
#include "terminal/terminal.h"

namespace {

// A terminal is ready once its definition is prepared.
int prepare_definition(DeviceEntry* device) { return term_definition_setup(device) != 0 ? 0 : 1; }

}  // namespace

void term_ipl_devices_install() {
  g_ipl_device_kinds[IPL_KIND_PRINTER] = {prt_driver, nullptr, nullptr};
  g_ipl_device_kinds[IPL_KIND_TERMINAL] = {term_driver, nullptr, prepare_definition};
  g_ipl_device_kinds[IPL_KIND_SERIAL] = {serial_driver, nullptr, prepare_definition};
}
