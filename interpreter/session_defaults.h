// The session vellum runs until the configuration reader sizes it from an
// IPL file (session_defaults.cc holds every default size, in one place).
#pragma once

#include "interpreter/device.h"

// The console terminal's channel driver (line or raw mode), set by the
// channel layer before the session starts; null leaves channel 0 without
// a device and the console on the seam of console_io.h alone.
extern ChannelDriver g_console_driver;

// Allocates the partition, the CALL stack, the variable heap, the work
// program, the I/O buffer, the channel table and the device table (D0 on
// the current folder, T0 the console on channel 0), installs the console
// and the signal handlers, and leaves the main loop at the console
// prompt. 0, or the BASIC error that stopped it.
int sys_session_start_defaults();
