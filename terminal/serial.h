// The serial terminal driver's output (terminal/serial_driver.cc): text
// with output mnemonics written to a DEV type 7 terminal's port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interpreter/device.h"

// Writes n bytes of output text to the serial terminal: mnemonics become
// the definition's sequences; status in g_io_status (bit 30 with cause
// 0x80 for an undefined or cut mnemonic unless BM is in force). The text
// may be changed in place (a definition load decodes it).
void serial_write(DeviceEntry* device, uint8_t* text, size_t n);

