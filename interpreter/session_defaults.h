// The session vellum runs until the configuration reader sizes it from an
// IPL file (session_defaults.cc holds every default size, in one place).
#pragma once

// Allocates the partition, the CALL stack, the variable heap, the work
// program, the I/O buffer, the channel table and the device table (D0 on
// the current folder), opens channel 0 on the console terminal, installs
// the console and the signal handlers, and leaves the main loop at the
// console prompt. 0, or the BASIC error that stopped it.
int sys_session_start_defaults();
