// The session start of vellum: after the IPL configuration and before the
// recovery point. Terminal models for every terminal, printer defaults,
// the SID list, the program state, the banner, journaling, libraries and
// triggers, and where execution begins.
#pragma once

#include <cstddef>
#include <cstdint>

// What the program around the session start adds to it.
struct SessionStartHooks {
  // The folder of the configuration copy shipped with the program (the
  // fallback when no configured disk holds the configuration file).
  const char* shipped_dir;
  // After the models are loaded: channel 0's driver and the front end.
  void (*console)();
  // Writes the banner on the console; true when it was shown.
  bool (*banner)();
};

// The I/O buffer the session gets when it has none.
constexpr size_t SESSION_IO_BUFFER = 40000;

// Runs every step. Errors raised inside unwind to start-up's handler; a
// session without an I/O buffer ends at once (exit phase 5).
void session_start(const SessionStartHooks& hooks);


// The SID list: "SID=", then for every device that carries a SID its
// two-character name, a length byte and the text, then a zero byte; null
// (length 0) when no device carries one. A block of its own, never the
// ORACLE-LOGIN= text's array, which the list replaces.
extern uint8_t* g_sid_list;
extern uint32_t g_sid_list_len;
// Builds it (step 8): error 32 when memory runs out.
void session_sid_list();
