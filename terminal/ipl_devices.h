// The terminal layer's part of the configuration reader's device table
// (interpreter/ipl_devices.h).
#pragma once

// Fills the kinds of the printers, the windowed terminal and the serial
// terminals.
void term_ipl_devices_install();
