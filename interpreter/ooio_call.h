// An OOIO method program runs as a CALL inside the I/O statement it
// interrupted. The CALL keeps that statement's count of completed input
// items across the method, and a method that does not end normally
// abandons its operation. Both words are the channel layer's, which
// installs these at start-up (apps/wiring.cc); unwired, no method can run,
// so there is nothing to keep or abandon.
#pragma once

#include <cstdint>

// Puts `items` in as the statement's completed input items and returns
// the count it held.
extern uint32_t (*exec_io_items_exchange)(uint32_t items);
// Drops the call context of a method program that ended by an error or
// otherwise than by EXIT, putting back the interrupted statement's option
// clauses first (chan_ooio_abandon).
extern void (*exec_ooio_abandon)();
